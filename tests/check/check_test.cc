// journcheck run as a program against archives the agent wrote over several
// readouts of an emulated device: intact ones, a repacked one, a table of
// damages (checked and rescued), an archive a readout holds, an unfinished
// readout's recovery record, the JSON report and the Graylog summary.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>

#include "check/salvage.h"
#include "readout/archive-file.h"
#include "tests/readout/readout-test-util.h"
#include "tests/support/gelf-receive.h"
#include "zip/reader.h"
#include "zip/scan.h"
#include "zip/writer.h"

namespace trv {
namespace {

using namespace trv::testing;

// The documents rewritten on the device between readouts: the archive
// holds older copies of them.
const std::vector<std::string> kChanged = {"EJ0/DOC/00000003.XML", "EJ0/DOC/00000007.XML"};

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The line journcheck printed for an archive.
std::string LineOf(const std::string& out, const std::string& path) {
  // Searching for the path followed by ": " finds the line journcheck printed for that file. Tests
  // use the empty result to assert that a file got no line of its own.
  size_t at = out.find(path + ": ");
  if (at == std::string::npos) return "";
  // When the last line has no newline, find returns npos and substr takes the rest of the output.
  return out.substr(at, out.find('\n', at) - at);
}

// A listed entry's local record: [offset, end) in the archive file.
struct Span {
  std::string name;
  int64_t offset = 0;
  int64_t end = 0;
};

// The listed entries with their records' spans, and where the directory
// starts.
std::vector<Span> Layout(const std::string& bytes, int64_t* directory) {
  std::vector<Span> out;
  zip::StringReaderAt at(&bytes);
  // The archive is read through its central directory. If that fails, the test records a failure
  // and gets no spans, and *directory stays as the caller set it.
  auto r = zip::NewReader(&at, static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return out;
  *directory = 0;
  for (const zip::File& f : r.value()->files()) {
    const zip::FileHeader& h = f.header();
    // Points at the entry's local header inside the archive bytes.
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + f.header_offset();
    // A local header has 30 fixed bytes, then the name and the extra field. Their lengths are
    // little-endian 16-bit values at offsets 26 and 28, so a 22-byte name and no extra field give
    // 52.
    int64_t head = 30 + (p[26] | p[27] << 8) + (p[28] | p[29] << 8);
    // Flag bit 3 (value 8) means a data descriptor follows the data. It is 16 bytes (signature,
    // CRC-32 and two 4-byte sizes), or 24 when Zip64 makes the sizes 8 bytes.
    int64_t desc = (h.Flags & 8) ? (h.IsZip64() ? 24 : 16) : 0;
    // end is one past the record. The largest end over all entries is taken as where the directory
    // starts, since the records lie end to end before it.
    int64_t end = f.header_offset() + head + static_cast<int64_t>(h.CompressedSize64) + desc;
    out.push_back({h.Name, f.header_offset(), end});
    *directory = std::max(*directory, end);
  }
  return out;
}

// The agent's archives of one emulated device, written once for all tests.
class JournCheck : public ::testing::Test {
 protected:
  // Runs once for all JournCheck tests. The tests only read archive_ and work on copies of its
  // bytes, so the archive stays as built here.
  static void SetUpTestSuite() {
    device_ = new TestDevice();
    dir_ = new TempDir();
    // Three readouts into the folder of automatically named archives, with
    // documents rewritten in between.
    ReadoutParams p = Params(*device_, "");
    // An empty archive name plus ArchivesFolder makes the readout choose the archive's name
    // itself.
    p.ArchivesFolder = dir_->path();
    // Run 0 reads the device as it is. Runs 1 and 2 first rewrite kChanged[0] and kChanged[1], so
    // each later readout adds a newer copy of one document.
    for (int run = 0; run < 3; ++run) {
      if (run > 0) {
        const std::string& doc = kChanged[run - 1];
        // The appended comment changes the content, and the modification time moves 100 past the
        // old one.
        device_->Write(doc, device_->Read(doc) + "<!-- poprawka " + std::to_string(run) + " -->",
                       device_->MTime(doc) + 100);
      }
      RunResult r = RunReadout(p);
      ASSERT_TRUE(r.status.ok()) << r.status.message() << r.out;
    }
    std::vector<std::string> names;
    ASSERT_TRUE(Env::Default()->ListDir(dir_->path(), &names).ok());
    // All three readouts must have gone to one automatically named archive, the only file in the
    // folder.
    ASSERT_EQ(names.size(), 1u);
    // archive_ holds the archive's path, not its bytes.
    archive_ = new std::string(dir_->File(names[0]));
  }
  static void TearDownTestSuite() {
    delete archive_;
    delete dir_;
    delete device_;
  }

  static TestDevice* device_;
  static TempDir* dir_;
  static std::string* archive_;
};

TestDevice* JournCheck::device_ = nullptr;
TempDir* JournCheck::dir_ = nullptr;
std::string* JournCheck::archive_ = nullptr;

// After a first readout device.json lists no volume yet (it lists those the
// archive had when the readout began); the archive is intact all the same.
TEST(JournCheckFirstReadout, AnArchiveOfOneReadoutIsIntact) {
  TestDevice device;
  TempDir dir;
  std::string archive = dir.File("pierwszy.zip");
  RunResult first = RunReadout(Params(device, archive));
  ASSERT_TRUE(first.status.ok()) << first.status.message();
  // An intact archive gives exit code 0 and the word nienaruszone on its own line.
  ProcessResult r = RunProgram("journcheck", {archive});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(LineOf(r.out, archive), ": nienaruszone")) << r.out;
}

TEST_F(JournCheck, ArchivesOfSeveralReadoutsAndARepackAreIntactAndTheReportReadsBack) {
  TempDir out;
  std::string repacked = out.File("rezip.zip"), json = out.File("raport.json");
  // journrezip writes the repacked copy to a second path. The JSON below shows it holds no older
  // copies.
  ProcessResult rz = RunProgram("journrezip", {*archive_, repacked});
  ASSERT_EQ(rz.exit_code, 0) << rz.out << rz.err;

  // Checks the agent's folder, which holds only the agent's archive, and the repacked file, and
  // also writes the JSON report.
  ProcessResult r = RunProgram("journcheck", {"-json", json, "-katalog", dir_->path(), repacked});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  Archive agent = ReadArchive(*archive_), rezip = ReadArchive(repacked);
  ASSERT_TRUE(agent.ok && rezip.ok);
  // Both lines are expected to show the same entry count, that of the agent's archive.
  for (const std::string& path : {*archive_, repacked}) {
    EXPECT_TRUE(Contains(LineOf(r.out, path), ": nienaruszone - wpisów: " + std::to_string(agent.entries.size())))
        << r.out;
  }
  EXPECT_TRUE(Contains(r.out, "Podsumowanie: archiwów 2, nienaruszonych 2, uszkodzonych 0, niesprawdzonych 0\n"));

  // The report is keyed by plik below, so the order of archiwa in the report does not matter.
  auto j = nlohmann::json::parse(ReadFileBytes(json));
  ASSERT_EQ(j["archiwa"].size(), 2u);
  std::map<std::string, nlohmann::json> by_path;
  for (const auto& a : j["archiwa"]) by_path[a["plik"].get<std::string>()] = a;
  ASSERT_EQ(by_path.count(*archive_), 1u);
  ASSERT_EQ(by_path.count(repacked), 1u);
  const auto& a = by_path[*archive_];
  const auto& z = by_path[repacked];
  EXPECT_EQ(a["stan"], "nienaruszone");
  EXPECT_EQ(a["wpisy"], agent.entries.size());
  size_t documents = 0, fiscal = 0;
  // Counts the document names (those containing /EJ0/DOC/) and the names starting with FMEM/, to
  // compare with the report's own counts.
  for (const Entry& e : agent.entries) {
    documents += Contains(e.name, "/EJ0/DOC/");
    fiscal += e.name.rfind("FMEM/", 0) == 0;
  }
  EXPECT_EQ(a["dokumenty"], documents) << "the journal's documents";
  EXPECT_EQ(a["plikiPamieciFiskalnej"], fiscal);
  // Only volume 1 exists in these archives.
  EXPECT_EQ(a["woluminy"], nlohmann::json::array({1}));
  // Each rewritten document and each readout's two records left an older
  // copy behind; the repack leaves none.
  EXPECT_EQ(a["starszeKopie"], kChanged.size() + 2 * 2);
  // Only the agent's archive has older copies, so doZwolnienia is positive there and 0 for the
  // repack.
  EXPECT_GT(a["doZwolnienia"].get<uint64_t>(), 0u);
  EXPECT_EQ(z["starszeKopie"], 0);
  EXPECT_EQ(z["doZwolnienia"], 0);
  EXPECT_EQ(a["rozmiar"], ReadFileBytes(*archive_).size());
  // The repack keeps the time of the oldest entry (najstarszy) unchanged.
  EXPECT_EQ(a["najstarszy"], z["najstarszy"]);
  EXPECT_EQ(j["podsumowanie"]["nienaruszone"], 2);
  // The summary's entry total adds both archives' listings.
  EXPECT_EQ(j["podsumowanie"]["wpisy"], agent.entries.size() + rezip.entries.size());
}

// One damage of the table: what it does to the archive's bytes, and the
// byte range [from, to) it spoils.
struct Damage {
  const char* name;
  // apply leaves its input alone and returns a damaged copy. It sets from and to, which the test
  // uses to tell which entries must survive.
  std::function<std::string(const std::string&, const std::vector<Span>&, int64_t dir, const Span& victim,
                            int64_t* from, int64_t* to)>
      apply;
};

// The table is built on the first call and reused afterwards.
const std::vector<Damage>& Damages() {
  static const std::vector<Damage> kTable = {
      {"cut in the middle of an entry",
       [](const std::string& b, const std::vector<Span>&, int64_t, const Span& v, int64_t* from, int64_t* to) {
         *from = (v.offset + v.end) / 2;
         *to = static_cast<int64_t>(b.size());
         // A victim at [1000, 1400) gives from = 1200. Everything from byte 1200 to the old end is
         // cut off and counts as spoiled.
         return b.substr(0, static_cast<size_t>(*from));
       }},
      {"cut inside the central directory",
       [](const std::string& b, const std::vector<Span>&, int64_t dir, const Span&, int64_t* from, int64_t* to) {
         *from = dir + 100;
         *to = static_cast<int64_t>(b.size());
         // Keeps every local record and only the first 100 bytes of the central directory.
         return b.substr(0, static_cast<size_t>(*from));
       }},
      {"central directory overwritten",
       [](const std::string& b, const std::vector<Span>&, int64_t dir, const Span&, int64_t* from, int64_t* to) {
         *from = dir;
         *to = static_cast<int64_t>(b.size());
         std::string d = b;
         // The directory and everything after it become a repeating i*7+1 byte pattern. Every
         // local record stays as it was.
         for (size_t i = static_cast<size_t>(dir); i < d.size(); ++i) d[i] = static_cast<char>(i * 7 + 1);
         return d;
       }},
      {"bytes flipped inside one entry",
       [](const std::string& b, const std::vector<Span>&, int64_t, const Span& v, int64_t* from, int64_t* to) {
         *from = (v.offset + v.end) / 2;
         *to = *from + 4;
         // Four bytes at the victim's midpoint are XORed with 0x5a. The length and all headers
         // stay, so only the entry's data is spoiled.
         std::string d = b;
         for (int64_t i = *from; i < *to; ++i) d[static_cast<size_t>(i)] ^= 0x5a;
         return d;
       }},
      {"junk longer than 66,560 bytes appended",
       [](const std::string& b, const std::vector<Span>&, int64_t, const Span&, int64_t* from, int64_t* to) {
         *from = *to = static_cast<int64_t>(b.size());
         // 70000 bytes exceed the 66,560 named in the case. Since from = to = old size, no listed
         // record falls inside the range and every entry counts as spared.
         std::string junk(70000, '\0');
         for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 31 + 7);
         return b + junk;
       }},
      {"an entry's local header destroyed",
       [](const std::string& b, const std::vector<Span>&, int64_t, const Span& v, int64_t* from, int64_t* to) {
         *from = v.offset;
         *to = v.offset + 30;
         // The 30 fixed bytes of the victim's local header, signature included, become 'x'. Its
         // name and data stay.
         std::string d = b;
         for (int64_t i = *from; i < *to; ++i) d[static_cast<size_t>(i)] = 'x';
         return d;
       }},
  };
  return kTable;
}

// The names of which a tool's output still reads a copy whole (Python's
// zipfile), or -1.
int PythonReadable(const std::string& path) {
  // The script counts the distinct names whose data zipfile reads without an exception. An archive
  // it cannot open at all prints 0.
  static const char kScript[] =
      "import sys, zipfile\n"
      "n = set()\n"
      "try:\n"
      "    z = zipfile.ZipFile(sys.argv[1])\n"
      "    for i in z.infolist():\n"
      "        try:\n"
      "            z.read(i); n.add(i.filename)\n"
      "        except Exception: pass\n"
      "except Exception: pass\n"
      "print(len(n))\n";
  ProcessResult r;
  // A process that cannot be started or that exits nonzero gives -1, which callers tell apart from
  // 0 readable names.
  if (!RunProcess({"/usr/bin/python3", "-c", kScript, path}, "", "", &r).ok() || r.exit_code != 0) return -1;
  return std::atoi(r.out.c_str());
}

TEST_F(JournCheck, EachDamageIsReportedAndEverySparedEntryIsRescuedByteForByte) {
  const std::string original = ReadFileBytes(*archive_);
  int64_t dir = 0;
  // The spans come from the intact archive, and each damage is applied to these same original
  // bytes.
  std::vector<Span> spans = Layout(original, &dir);
  Archive listed = ReadArchive(*archive_);
  ASSERT_TRUE(listed.ok);
  // A document in the middle of the archive with no older copy.
  std::vector<Span> docs;
  // Only documents under /EJ0/ that kChanged does not name qualify.
  for (const Span& s : spans) {
    if (Contains(s.name, "/EJ0/") &&
        std::none_of(kChanged.begin(), kChanged.end(), [&](const std::string& c) { return Contains(s.name, c); })) {
      docs.push_back(s);
    }
  }
  ASSERT_GT(docs.size(), 4u);
  // Sorting by offset makes the pick below lie in the middle of the file, not in the middle of the
  // directory's order.
  std::sort(docs.begin(), docs.end(), [](const Span& a, const Span& b) { return a.offset < b.offset; });
  // With 11 documents, for example, index 5 is taken.
  const Span victim = docs[docs.size() / 2];
  // External tools run only off Windows and only when unzip and python3 are installed. zip -FF is
  // compared only when zip is present as well.
  bool tools = !OnWindows() && FileExists("/usr/bin/unzip") && FileExists("/usr/bin/python3");
  bool zipff = tools && FileExists("/usr/bin/zip");

  for (const Damage& d : Damages()) {
    SCOPED_TRACE(d.name);
    TempDir t;
    std::string damaged = t.File("uszkodzone.zip"), rescued = t.File("nowe.zip");
    int64_t from = 0, to = 0;
    WriteFileBytes(damaged, d.apply(original, spans, dir, victim, &from, &to));

    ProcessResult c = RunProgram("journcheck", {damaged});
    // Every damage must make the plain check fail with exit code 1 and USZKODZONE on the archive's
    // line.
    EXPECT_EQ(c.exit_code, 1) << c.out << c.err;
    EXPECT_TRUE(Contains(LineOf(c.out, damaged), ": USZKODZONE - ")) << c.out;

    // -odzyskaj writes a new archive from what survives in the damaged one. Exit 0 is expected for
    // every damage in the table.
    ProcessResult s = RunProgram("journcheck", {"-odzyskaj", damaged, rescued});
    ASSERT_EQ(s.exit_code, 0) << s.out << s.err;
    Archive back = ReadArchive(rescued);
    ASSERT_TRUE(back.ok) << back.error;
    size_t spared = 0;
    for (const Span& sp : spans) {
      // An entry is spared when its record lies wholly outside [from, to). With from = to, as for
      // the appended junk, every entry is spared.
      if (sp.end <= from || sp.offset >= to) {
        ++spared;
        const Entry* e = back.Find(sp.name);
        const Entry* o = listed.Find(sp.name);
        ASSERT_NE(e, nullptr) << sp.name;
        // The rescue rewrites timestamps.json, so it is compared item by item. Exactly the
        // original items whose f names an entry of the rescued archive must remain, in their
        // original order.
        if (sp.name == "timestamps.json") {
          // It no longer names what the rescued archive lacks.
          auto kept = nlohmann::json::parse(e->data)["timestampdb"];
          auto all = nlohmann::json::parse(o->data)["timestampdb"];
          nlohmann::json want = nlohmann::json::array();
          for (const auto& item : all) {
            if (back.Find(item["f"].get<std::string>()) != nullptr) want.push_back(item);
          }
          EXPECT_EQ(kept, want);
        } else {
          EXPECT_TRUE(e->data == o->data) << sp.name;
        }
        // Both the Unix time and the clock text must match, so the rescue keeps each entry's
        // stored modification time.
        EXPECT_EQ(e->modified.Unix(), o->modified.Unix()) << sp.name;
        EXPECT_EQ(e->modified.ClockText(), o->modified.ClockText()) << sp.name;
      }
    }
    // The printed count of rescued entries must match what the rescued archive lists.
    EXPECT_TRUE(Contains(s.out, "Odzyskano wpisów: " + std::to_string(back.entries.size()) + ", "));

    // The agent's next readout of the device accepts the rescued archive
    // and fetches what was lost; then journcheck finds it intact.
    std::string before = ReadFileBytes(rescued);
    RunResult next = RunReadout(Params(*device_, rescued));
    EXPECT_TRUE(next.status.ok()) << next.status.message();
    Archive after = ReadArchive(rescued);
    // Listing as many entries as the undamaged archive shows that the readout restored every lost
    // entry.
    EXPECT_TRUE(after.ok && after.entries.size() == listed.entries.size()) << after.error;
    ProcessResult again = RunProgram("journcheck", {rescued});
    EXPECT_EQ(again.exit_code, 0) << again.out;
    // The rescue's own output is put back, so the tools below test what journcheck wrote, not what
    // the readout added.
    WriteFileBytes(rescued, before);

    if (tools) {
      ProcessResult u, p;
      ASSERT_TRUE(RunProcess({"/usr/bin/unzip", "-tqq", rescued}, "", "", &u).ok());
      EXPECT_EQ(u.exit_code, 0) << u.out << u.err;
      // Python must read whole every entry that journcheck put in the rescued archive.
      EXPECT_EQ(PythonReadable(rescued), static_cast<int>(back.entries.size()));
      if (FileExists("/usr/bin/7z")) {
        ProcessResult z;
        ASSERT_TRUE(RunProcess({"/usr/bin/7z", "t", rescued}, "", "", &z).ok());
        EXPECT_EQ(z.exit_code, 0) << z.out;
      }
    }
    int ff = -1;
    std::string ff_unzip = "n/a";
    if (zipff) {
      std::string fixed = t.File("ff.zip");
      ProcessResult z;
      ASSERT_TRUE(RunProcess({"/usr/bin/zip", "-FF", damaged, "--out", fixed}, "", "y\n", &z).ok());
      // A run that writes no output file counts as 0 readable names.
      ff = FileExists(fixed) ? PythonReadable(fixed) : 0;
      // journcheck must rescue at least as many entries as there are readable ones in zip -FF's
      // result.
      EXPECT_GE(static_cast<int>(back.entries.size()), ff);
      ProcessResult u;
      ASSERT_TRUE(RunProcess({"/usr/bin/unzip", "-tqq", fixed}, "", "", &u).ok());
      ff_unzip = u.exit_code == 0 ? "passes" : "fails";
    }
    // The printed line and the recorded property only report figures for each damage; the EXPECTs
    // above decide the test.
    std::cout << "[ damage ] " << d.name << ": listed " << spans.size() << ", spared " << spared
              << ", journcheck rescued " << back.entries.size() << ", zip -FF readable "
              << (ff < 0 ? std::string("n/a") : std::to_string(ff)) << " (unzip -t " << ff_unzip << ")\n";
    ::testing::Test::RecordProperty(std::string(d.name),
                                    std::to_string(back.entries.size()) + "/" + std::to_string(ff));
  }
}

// The rescue copies an entry's compressed bytes as stored, with the CRC-32
// and lengths its data proves: a later copy whose data is whole but whose
// data descriptor gives another CRC-32 or length is lost, and the earlier
// whole copy wins.
TEST(JournCheckRescue, ACopyWhoseDataDescriptorLiesIsLostAndTheWholeOneCopiedAsStored) {
  const std::string name = "1/EJ0/DOC/00000001.XML";
  std::vector<std::string> versions;
  // The three versions differ in their numbers (i*v), so each has its own data and CRC-32.
  for (int v = 1; v <= 3; ++v) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "<pozycja>" + std::to_string(i * v) + "</pozycja>\n";
    versions.push_back(text);
  }
  std::string bytes;
  zip::StringSink out(&bytes);
  std::unique_ptr<zip::Writer> w = zip::NewWriter(&out);
  // All three copies share one name. The assertion below counts 4 descriptors, so each streamed
  // entry, device.json included, got a data descriptor.
  for (const std::string& text : versions) {
    auto fh = std::make_shared<zip::FileHeader>();
    fh->Name = name;
    fh->Method = zip::kDeflate;
    fh->Modified = TimePoint::FromUnix(1704110400);
    auto sink = w->CreateHeader(fh);
    ASSERT_TRUE(sink.ok());
    ASSERT_TRUE(sink.value()->Write(text.data(), text.size()).ok());
  }
  auto stored = std::make_shared<zip::FileHeader>();
  stored->Name = "device.json";
  stored->Method = zip::kStore;
  auto sink = w->CreateHeader(stored);
  ASSERT_TRUE(sink.ok());
  ASSERT_TRUE(sink.value()->Write("{}", 2).ok());
  ASSERT_TRUE(w->Close().ok());
  // The data descriptors, in the order of the entries.
  std::vector<size_t> desc;
  // Each data descriptor starts with PK\x07\x08, and the search resumes one byte past each hit.
  for (size_t at = bytes.find("PK\x07\x08"); at != std::string::npos; at = bytes.find("PK\x07\x08", at + 1)) {
    desc.push_back(at);
  }
  // In a 16-byte descriptor the CRC-32 lies at +4, the compressed size at +8 and the uncompressed
  // size at +12. The two edits below hit those fields of copies 2 and 3.
  ASSERT_EQ(desc.size(), 4u);
  bytes[desc[1] + 4] ^= 1;   // the second copy's CRC-32
  bytes[desc[2] + 12] += 1;  // the third copy's uncompressed length

  TempDir t;
  std::string damaged = t.File("uszkodzone.zip"), rescued = t.File("nowe.zip");
  WriteFileBytes(damaged, bytes);
  ProcessResult r = RunProgram("journcheck", {"-odzyskaj", damaged, rescued});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The figures are 2 kept (copy 1 and device.json) and 2 lost (copies 2 and 3). No older copy is
  // counted as skipped, since no newer copy survived to replace it.
  EXPECT_TRUE(Contains(r.out, "Odzyskano wpisów: 2, utracono: 2, pominięto starszych kopii: 0\n")) << r.out;
  Archive back = ReadArchive(rescued);
  ASSERT_TRUE(back.ok) << back.error;
  ASSERT_EQ(back.entries.size(), 2u);
  const Entry* doc = back.Find(name);
  ASSERT_NE(doc, nullptr);
  EXPECT_TRUE(doc->data == versions[0]);
  EXPECT_EQ(doc->method, zip::kDeflate);
  // 1704110400 is the time given to every copy above.
  EXPECT_EQ(doc->modified.Unix(), 1704110400);
  const Entry* dev = back.Find("device.json");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->data, "{}");
  EXPECT_EQ(dev->method, zip::kStore);

  // The winner's compressed bytes are the first copy's, unchanged.
  auto raw = [](const std::string& archive, size_t index, std::string* data) {
    zip::StringReaderAt at(&archive);
    auto reader = zip::NewReader(&at, static_cast<int64_t>(archive.size()));
    ASSERT_TRUE(reader.ok());
    std::unique_ptr<zip::ReadCloser> in;
    ASSERT_TRUE(reader.value()->files().at(index).OpenRaw(&in).ok());
    char buf[4096];
    for (;;) {
      size_t got = 0;
      Status s = in->Read(buf, sizeof buf, &got);
      data->append(buf, got);
      // The last chunk comes with the status that ends the loop, so it is appended before the
      // check.
      if (!s.ok()) break;
    }
  };
  std::string before, after;
  // Index 0 is the first copy in the damaged archive's directory. The comparison expects the
  // rescued archive to list the document first as well.
  raw(bytes, 0, &before);
  raw(ReadFileBytes(rescued), 0, &after);
  EXPECT_FALSE(before.empty());
  EXPECT_TRUE(before == after);

  if (!OnWindows() && FileExists("/usr/bin/unzip") && FileExists("/usr/bin/python3")) {
    ProcessResult u;
    ASSERT_TRUE(RunProcess({"/usr/bin/unzip", "-tqq", rescued}, "", "", &u).ok());
    EXPECT_EQ(u.exit_code, 0) << u.out << u.err;
    EXPECT_EQ(PythonReadable(rescued), 2);
  }
}

// A zip of stored entries with their sizes in the local headers, as zip
// tools write one that a document or an attachment may be.
std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string bytes;
  zip::StringSink out(&bytes);
  std::unique_ptr<zip::Writer> w = zip::NewWriter(&out);
  for (const auto& [name, data] : entries) {
    auto fh = std::make_shared<zip::FileHeader>();
    fh->Name = name;
    fh->Method = zip::kStore;
    // CreateRaw takes the data as already stored, so the CRC-32 and both sizes are computed here.
    // With method store, the compressed size equals the data's length.
    fh->SetModTime(TimePoint::FromUnix(1704110400));
    fh->CRC32 = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    fh->CompressedSize64 = fh->UncompressedSize64 = data.size();
    auto sink = w->CreateRaw(fh);
    // EXPECT is used instead of ASSERT because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(sink.ok());
    if (sink.ok()) {
      EXPECT_TRUE(sink.value()->Write(data.data(), data.size()).ok());
    }
  }
  EXPECT_TRUE(w->Close().ok());
  return bytes;
}

// Bytes that deflate keeps as they are (in stored blocks).
std::string Noise(size_t n, uint32_t seed) {
  // A fixed seed makes the bytes the same on every run.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

size_t CountOf(const std::string& s, const std::string& part) {
  size_t n = 0;
  // Overlapping matches count too, since the search resumes one byte after each hit.
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

// True only for names starting with niepotwierdzone/.
bool Unconfirmed(const std::string& name) { return name.rfind("niepotwierdzone/", 0) == 0; }

// A document that is a zip holding an entry named as another document of
// the archive: once the document around it is damaged, the zip's local
// headers show. The rescue keeps the archive's own document, and what only
// the zip holds goes under niepotwierdzone/.
TEST(JournCheckRescue, AZipInsideADamagedDocumentNeverReplacesADocument) {
  TestDevice device;
  TempDir t;
  const std::string doc3 = "1/EJ0/DOC/00000003.XML";
  const std::string real3 = device.Read("EJ0/DOC/00000003.XML");
  // The 20000 bytes of noise on each side of doc3's inner entry keep deflate from compressing the
  // zip. The assertion below checks that doc3's name then shows in the archive's bytes.
  const std::string inner =
      StoredZip({{"zalacznik.bin", Noise(20000, 1)}, {doc3, Noise(400, 2)}, {"zalacznik2.bin", Noise(20000, 3)}});
  // The zip becomes document 20's content, and its modification time stays as it was.
  device.Write("EJ0/DOC/00000020.XML", inner, device.MTime("EJ0/DOC/00000020.XML"));
  std::string archive = t.File("a.zip"), damaged = t.File("uszkodzone.zip"), rescued = t.File("nowe.zip");
  ASSERT_TRUE(RunReadout(Params(device, archive)).status.ok());
  std::string bytes = ReadFileBytes(archive);
  int64_t dir = 0;
  std::vector<Span> spans = Layout(bytes, &dir);
  auto holder = std::find_if(spans.begin(), spans.end(), [](const Span& s) { return Contains(s.name, "00000020"); });
  ASSERT_NE(holder, spans.end());
  std::string span = bytes.substr(holder->offset, holder->end - holder->offset);
  ASSERT_NE(span.find(doc3), std::string::npos) << "deflate stored the zip's local header as it is";
  bytes[holder->offset + 120] ^= 0x21;  // inside the document, before the zip's headers
  WriteFileBytes(damaged, bytes);

  ProcessResult r = RunProgram("journcheck", {"-odzyskaj", damaged, rescued});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  Archive back = ReadArchive(rescued), listed = ReadArchive(archive);
  ASSERT_TRUE(back.ok) << back.error;
  const Entry* e = back.Find(doc3);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->data == real3) << "the document of the archive, not the one inside the attachment";
  size_t unconfirmed = 0;
  for (const Entry& b : back.entries) {
    if (Unconfirmed(b.name)) {
      ++unconfirmed;
    } else {
      // Any name outside niepotwierdzone/ must be one the intact archive lists, so nothing from
      // inside the attachment passes as a document.
      EXPECT_NE(listed.Find(b.name), nullptr) << b.name << " is no entry of the archive";
    }
  }
  // At least one entry must land in niepotwierdzone/, and the printed count must equal how many
  // the rescued archive holds there.
  EXPECT_GE(unconfirmed, 1u);
  EXPECT_TRUE(Contains(r.out,
                       "Wpisów zapisanych w folderze niepotwierdzone/ (niepotwierdzonych przez katalog "
                       "centralny ani układ archiwum albo o nazwie nie do zapisania): " +
                           std::to_string(unconfirmed) + "\n"))
      << r.out;
}

// With the directory gone as well, only the structure around an entry
// vouches for it: entries up to the damaged one follow each other from the
// file's start; behind it nothing tells a document from what the stored zip
// holds, so all of it goes under niepotwierdzone/.
TEST(JournCheckRescue, WithoutTheDirectoryTheStructureVouchesForTheEntriesBeforeTheDamage) {
  // The inner zip holds a stored entry named like the archive's second document, with other data.
  const std::string inner = StoredZip({{"1/EJ0/DOC/00000003.XML", "fantom"}, {"wewnetrzny.txt", "tylko w srodku"}});
  std::string bytes;
  {
    zip::StringSink out(&bytes);
    std::unique_ptr<zip::Writer> w = zip::NewWriter(&out);
    auto add = [&](const std::string& name, const std::string& data, uint16_t method) {
      auto fh = std::make_shared<zip::FileHeader>();
      fh->Name = name;
      fh->Method = method;
      fh->Modified = TimePoint::FromUnix(1704110400);
      auto sink = w->CreateHeader(fh);
      ASSERT_TRUE(sink.ok());
      ASSERT_TRUE(sink.value()->Write(data.data(), data.size()).ok());
    };
    add("1/EJ0/DOC/00000001.XML", std::string(500, 'a'), zip::kDeflate);
    add("1/EJ0/DOC/00000003.XML", std::string(500, 'c'), zip::kDeflate);
    // Stored with the prefix naglowek, so the inner zip's headers lie unchanged inside document
    // 5's data.
    add("1/EJ0/DOC/00000005.ZIP", "naglowek" + inner, zip::kStore);
    add("1/EJ0/DOC/00000004.XML", std::string(500, 'd'), zip::kDeflate);
    ASSERT_TRUE(w->Close().ok());
  }
  // Changing the first byte of naglowek spoils document 5's data while its headers stay.
  bytes[bytes.find("naglowek")] = 'N';
  // rfind finds the last end-of-central-directory signature, the one at the file's end.
  size_t end = bytes.rfind("PK\x05\x06");
  ASSERT_NE(end, std::string::npos);
  auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
  // Offset 16 of that record holds the directory's start as a little-endian 32-bit value.
  size_t directory = at(end + 16) | at(end + 17) << 8 | at(end + 18) << 16 | at(end + 19) << 24;
  ASSERT_LT(directory, end);
  // Everything from the directory on, the end record included, becomes 'x', so no directory is
  // left.
  for (size_t i = directory; i < bytes.size(); ++i) bytes[i] = 'x';
  TempDir t;
  std::string damaged = t.File("uszkodzone.zip"), rescued = t.File("nowe.zip");
  WriteFileBytes(damaged, bytes);
  ProcessResult r = RunProgram("journcheck", {"-odzyskaj", damaged, rescued});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  Archive back = ReadArchive(rescued);
  ASSERT_TRUE(back.ok) << back.error;
  std::vector<std::string> names;
  for (const Entry& e : back.entries) {
    // niepotwierdzone/ has 16 characters, so find('/', 16) skips the next path part. That part is
    // replaced by ..., and only the name after it is compared.
    names.push_back(Unconfirmed(e.name) ? "niepotwierdzone/.../" + e.name.substr(e.name.find('/', 16) + 1) : e.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "1/EJ0/DOC/00000001.XML", "1/EJ0/DOC/00000003.XML", "niepotwierdzone/.../1/EJ0/DOC/00000003.XML",
                       "niepotwierdzone/.../wewnetrzny.txt", "niepotwierdzone/.../1/EJ0/DOC/00000004.XML"}));
  // The confirmed 00000003.XML must be the archive's own 500 'c' bytes, not the inner entry's
  // fantom.
  const Entry* e = back.Find("1/EJ0/DOC/00000003.XML");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->data, std::string(500, 'c'));
}

TEST_F(JournCheck, ADamagedLocalNameIsRescuedUnderTheDirectorysName) {
  std::string bytes = ReadFileBytes(*archive_);
  int64_t dir = 0;
  std::vector<Span> spans = Layout(bytes, &dir);
  Archive listed = ReadArchive(*archive_);
  const std::string name = "1/EJ0/DOC/00000012.XML";
  auto victim = std::find_if(spans.begin(), spans.end(), [&](const Span& s) { return s.name == name; });
  ASSERT_NE(victim, spans.end());
  bytes[victim->offset + 30 + 3] ^= 0x01;  // "1/EJ0" becomes "1/EK0" in the local header
  TempDir t;
  std::string damaged = t.File("uszkodzone.zip"), rescued = t.File("nowe.zip");
  WriteFileBytes(damaged, bytes);
  ProcessResult r = RunProgram("journcheck", {"-odzyskaj", damaged, rescued});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  Archive back = ReadArchive(rescued);
  ASSERT_TRUE(back.ok) << back.error;
  const Entry* e = back.Find(name);
  ASSERT_NE(e, nullptr);
  // The rescued entry takes the directory's name. No entry appears under the damaged local name,
  // and the entry count stays the same.
  EXPECT_TRUE(e->data == listed.Find(name)->data);
  EXPECT_EQ(back.Find("1/EK0/DOC/00000012.XML"), nullptr);
  EXPECT_EQ(back.entries.size(), listed.entries.size());
}

// The newest copy of a document is lost and an older one kept: the rescue
// names it, and timestamps.json no longer claims the lost version, so that
// the agent's next readout takes the newest version again.
TEST(JournCheckRescue, AnOlderCopyKeptInPlaceOfALostNewestOneIsNamedAndFetchedAgain) {
  TestDevice device;
  TempDir t;
  std::string archive = t.File("a.zip"), damaged = t.File("uszkodzone.zip"), rescued = t.File("nowe.zip");
  ASSERT_TRUE(RunReadout(Params(device, archive)).status.ok());
  const std::string doc = "EJ0/DOC/00000005.XML", name = "1/" + doc;
  std::string older = device.Read(doc), newest = older;
  // Swapping one middle character between x and y keeps the size, so only the content and the time
  // tell the versions apart.
  newest[newest.size() / 2] = newest[newest.size() / 2] == 'x' ? 'y' : 'x';  // the same size
  device.Write(doc, newest, device.MTime(doc) + 100);
  ASSERT_TRUE(RunReadout(Params(device, archive)).status.ok());

  std::string bytes = ReadFileBytes(archive);
  int64_t dir = 0;
  std::vector<Span> spans = Layout(bytes, &dir);
  auto listed = std::find_if(spans.begin(), spans.end(), [&](const Span& s) { return s.name == name; });
  ASSERT_NE(listed, spans.end());
  // find returns the first occurrence of the name, which must be an older local header before the
  // listed, newest record.
  ASSERT_LT(bytes.find(name), static_cast<size_t>(listed->offset)) << "an older copy lies before the newest";
  // Spoiling the newest record's midpoint leaves the older copy as the only one to rescue.
  bytes[(listed->offset + listed->end) / 2] ^= 0x5a;
  WriteFileBytes(damaged, bytes);

  ProcessResult r = RunProgram("journcheck", {"-odzyskaj", damaged, rescued});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out,
                       "Zachowano starsze kopie wpisów, których najnowsze kopie utracono (timestamps.json ich "
                       "nie obejmuje, następny odczyt pobierze je ponownie): 1\n  " +
                           name + "\n"))
      << r.out;
  // The same event goes to standard error as a key=value log line naming the entry.
  EXPECT_TRUE(Contains(r.err, "msg=\"Zachowano starszą kopię wpisu: najnowsza utracona\" filename=" + name)) << r.err;
  Archive back = ReadArchive(rescued);
  ASSERT_TRUE(back.ok) << back.error;
  ASSERT_NE(back.Find(name), nullptr);
  EXPECT_TRUE(back.Find(name)->data == older);
  const Entry* stamps = back.Find("timestamps.json");
  ASSERT_NE(stamps, nullptr);
  // The kept copy's name leaves timestamps.json, while other documents, such as 00000006.XML,
  // remain.
  EXPECT_FALSE(Contains(stamps->data, name)) << stamps->data;
  EXPECT_TRUE(Contains(stamps->data, "1/EJ0/DOC/00000006.XML"));

  RunResult next = RunReadout(Params(device, rescued));
  ASSERT_TRUE(next.status.ok()) << next.status.message();
  Archive after = ReadArchive(rescued);
  ASSERT_TRUE(after.ok) << after.error;
  ASSERT_NE(after.Find(name), nullptr);
  EXPECT_TRUE(after.Find(name)->data == newest) << "the next readout takes the newest version";
  ProcessResult again = RunProgram("journcheck", {rescued});
  EXPECT_EQ(again.exit_code, 0) << again.out;
}

// An entry with a folder's name and data is written under niepotwierdzone/;
// the rest of the rescue goes on.
TEST(JournCheckRescue, AnEntryWithAFolderNameAndDataDoesNotEndTheRescue) {
  std::string bytes;
  {
    zip::StringSink out(&bytes);
    std::unique_ptr<zip::Writer> w = zip::NewWriter(&out);
    // The slash goes into folderx only after writing, so the writer never sees a folder name with
    // data.
    for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{
             {"a.txt", "pierwszy"}, {"folderx", "dane w folderze"}, {"b.txt", "drugi"}}) {
      auto fh = std::make_shared<zip::FileHeader>();
      fh->Name = name;
      fh->Method = zip::kDeflate;
      auto sink = w->CreateHeader(fh);
      ASSERT_TRUE(sink.ok());
      ASSERT_TRUE(sink.value()->Write(data.data(), data.size()).ok());
    }
    ASSERT_TRUE(w->Close().ok());
  }
  // The name appears twice: once in the local header and once in the central directory.
  ASSERT_EQ(CountOf(bytes, "folderx"), 2u);
  // Index 6 is the x, so both occurrences become folder/. The search resumes at the same spot,
  // which no longer matches once it is changed.
  for (size_t at = bytes.find("folderx"); at != std::string::npos; at = bytes.find("folderx", at)) bytes[at + 6] = '/';
  TempDir t;
  std::string damaged = t.File("uszkodzone.zip"), rescued = t.File("nowe.zip");
  WriteFileBytes(damaged, bytes);
  ProcessResult r = RunProgram("journcheck", {"-odzyskaj", damaged, rescued});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  Archive back = ReadArchive(rescued);
  ASSERT_TRUE(back.ok) << back.error;
  ASSERT_EQ(back.entries.size(), 3u);
  EXPECT_EQ(back.entries[0].name, "a.txt");
  // The folder-named entry keeps its data under niepotwierdzone/ with a name ending in /folder,
  // and it stays second in order.
  EXPECT_TRUE(Unconfirmed(back.entries[1].name) && back.entries[1].name.size() > 7 &&
              back.entries[1].name.substr(back.entries[1].name.size() - 7) == "/folder")
      << back.entries[1].name;
  EXPECT_EQ(back.entries[1].data, "dane w folderze");
  EXPECT_EQ(back.entries[2].name, "b.txt");
  EXPECT_TRUE(Contains(r.err, "error=\"nazwa folderu, a wpis ma dane\"")) << r.err;
}

// A file that holds no whole entry is no archive to rescue: exit code 1,
// one line, and no new archive.
TEST(JournCheckRescue, AFileWithoutAWholeEntryIsAFailure) {
  std::string headers;
  // Three 30-byte local headers whose other bytes are all 0x01. Each claims a 257-byte name
  // (0x0101) that the 90-byte file cannot hold, so none is whole.
  for (int i = 0; i < 3; ++i) headers += std::string("PK\x03\x04", 4) + std::string(26, '\x01');
  struct Case {
    const char* what;
    std::string bytes;
    std::string line;  // after "Błąd wykonania:  " and the path
  } cases[] = {
      {"zeros", std::string(65536, '\0'), " nie jest archiwum ZIP: nie ma w nim żadnego nagłówka wpisu"},
      {"random bytes", Noise(65536, 7), " nie jest archiwum ZIP: nie ma w nim żadnego nagłówka wpisu"},
      {"local headers of no whole entry", headers, " nie ma żadnego całego wpisu (uszkodzonych: 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    std::string source = t.File("dane.zip"), target = t.File("nowe.zip");
    WriteFileBytes(source, c.bytes);
    ProcessResult r = RunProgram("journcheck", {"-odzyskaj", source, target});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Błąd wykonania:  ")) << r.out;
    EXPECT_TRUE(Contains(r.out, source + c.line + " - nie ma czego odzyskać\n")) << r.out;
    // When nothing can be rescued, the target must not be created at all.
    EXPECT_FALSE(FileExists(target));
  }
}

TEST_F(JournCheck, AnArchiveHeldByAReadoutIsNotChecked) {
  TempDir t;
  std::string held = t.File("a.zip");
  WriteFileBytes(held, ReadFileBytes(*archive_));
  // The lock exactly as a running readout holds it.
  std::unique_ptr<File> readout;
  // The lock lasts only while readout stays open, which is why closing it below lets the same file
  // be checked intact.
  ASSERT_TRUE(Env::Default()->OpenFile(held, OpenMode::kReadWrite, &readout).ok());
  bool locked = false;
  ASSERT_TRUE(readout->TryLockExclusive(&locked).ok());
  ASSERT_TRUE(locked);
  ProcessResult r = RunProgram("journcheck", {held, *archive_});
  // One archive intact and one not checked give exit code 1.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(LineOf(r.out, held), held +
                                     ": NIESPRAWDZONE - archiwum jest właśnie używane przez inne uruchomienie "
                                     "journfetch, journrezip lub journcheck")
      << r.out;
  EXPECT_TRUE(Contains(LineOf(r.out, *archive_), ": nienaruszone - "));
  EXPECT_TRUE(Contains(r.out, "Podsumowanie: archiwów 2, nienaruszonych 1, uszkodzonych 0, niesprawdzonych 1\n"));
  readout->Close().IgnoreError();
  r = RunProgram("journcheck", {held});
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

// A recovery record beside an archive, in each state a killed readout and
// what came after it leave: journcheck gives it its own status word (exit
// 1) and says what the next readout will do; the next readout then does
// exactly that.
TEST(JournCheckUnfinished, TheLineSaysWhatTheNextReadoutDoesWithTheRecord) {
  // kCut and kSetAside expect the archive cut back to its earlier length. kUntouched expects it
  // left whole, and kKept expects a finished append kept.
  enum class After { kCut, kUntouched, kKept, kSetAside };
  struct Case {
    const char* label;
    std::function<void(const std::string& path, const std::string& other, const TestDevice& dev)> leave;
    std::string says;  // a part of the line
    After after;
  };
  // Opens the archive as an abandoned ArchiveFile and starts a write, which leaves the recovery
  // record each case checks. It then appends the archive's own first 5000 bytes at its end and
  // closes without finishing.
  auto killed_append = [](const std::string& path) {
    ArchiveFile* a = Abandoned();
    ArchiveFile::Failure failure;
    ASSERT_TRUE(a->Open(path, &failure).ok());
    ASSERT_TRUE(a->BeginWrite().ok());
    uint64_t end = 0;
    ASSERT_TRUE(a->file()->SeekEnd(&end).ok());
    std::string part = ReadFileBytes(path).substr(0, 5000);
    ASSERT_TRUE(a->file()->Write(part.data(), part.size()).ok());
    a->file()->Close().IgnoreError();
  };
  // Adds a space to two documents and gives them time t, so the next readout has new copies to
  // append.
  auto change = [](const TestDevice& dev, int64_t t) {
    for (const char* doc : {"EJ0/DOC/00000003.XML", "EJ0/DOC/00000007.XML"}) dev.Write(doc, dev.Read(doc) + " ", t);
  };
  const std::vector<Case> cases = {
      {"an unfinished write", [&](const std::string& p, const std::string&, const TestDevice&) { killed_append(p); },
       "następny odczyt obetnie archiwum do LENGTH B, usuwając 5000 B niedokończonego zapisu przerwanego odczytu "
       "(urządzenie nadal ma te pliki), i usunie ten plik",
       After::kCut},
      {"a record written for another file",
       [&](const std::string& p, const std::string& o, const TestDevice&) {
         // The record is made for inne.zip and then renamed to a.zip's record path, so it
         // describes another file.
         killed_append(o);
         ASSERT_TRUE(Env::Default()->RenameFile(ArchiveFile::RecordPath(o), ArchiveFile::RecordPath(p)).ok());
       },
       "zapis dotyczy innego pliku (archiwum zastąpiono innym plikiem); następny odczyt tylko usunie ten plik, "
       "archiwum pozostawi bez zmian",
       After::kUntouched},
      {"the archive it was written for replaced by another's bytes",
       [&](const std::string& p, const std::string& o, const TestDevice& dev) {
         // After the killed append, a.zip's content is swapped for inne.zip's, so the record no
         // longer fits the file it names.
         killed_append(p);
         WriteFileBytes(p, ReadFileBytes(o));
       },
       "archiwum, dla którego go zapisano, już nie istnieje (plik zastąpiono inną zawartością); następny odczyt "
       "tylko usunie ten plik, archiwum pozostawi bez zmian",
       After::kUntouched},
      {"a complete append",
       [&](const std::string& p, const std::string&, const TestDevice& dev) {
         std::string record;
         killed_append(p);
         record = ReadFileBytes(ArchiveFile::RecordPath(p));
         // Drops the 5000 unfinished bytes and the record, and lets a full readout append the
         // changed documents. The old record is then put back, so it describes an append that
         // finished.
         WriteFileBytes(p, ReadFileBytes(p).substr(0, ReadFileBytes(p).size() - 5000));
         ASSERT_TRUE(Env::Default()->RemoveFile(ArchiveFile::RecordPath(p)).ok());
         change(dev, 1800000000);
         ASSERT_TRUE(RunReadout(Params(dev, p)).status.ok());
         WriteFileBytes(ArchiveFile::RecordPath(p), record);
       },
       "B dopisanych przez odczyt, który zdążył je zapisać w całości, i usunie ten plik", After::kKept},
      {"an append that does not read whole",
       [&](const std::string& p, const std::string&, const TestDevice& dev) {
         std::string record;
         killed_append(p);
         record = ReadFileBytes(ArchiveFile::RecordPath(p));
         std::string before = ReadFileBytes(p).substr(0, ReadFileBytes(p).size() - 5000);
         WriteFileBytes(p, before);
         ASSERT_TRUE(Env::Default()->RemoveFile(ArchiveFile::RecordPath(p)).ok());
         change(dev, 1800000000);
         ASSERT_TRUE(RunReadout(Params(dev, p)).status.ok());
         // The first half of the appended data zeroed, the directory whole:
         // a torn append.
         std::string appended = ReadFileBytes(p);
         int64_t dir = 0;
         Layout(appended, &dir);
         int64_t from = static_cast<int64_t>(before.size());
         // Zeroes the first half of the appended bytes between the old end and the directory. With
         // the old end at 40000 and the directory at 50000, [40000, 45000) becomes zero.
         std::fill(appended.begin() + from, appended.begin() + from + (dir - from) / 2, '\0');
         WriteFileBytes(p, appended);
         WriteFileBytes(ArchiveFile::RecordPath(p), record);
       },
       "(nie wszystkie dają się odczytać w całości) do pliku odłożonego <archiwum>.XXXXXXXX.odlozone, obetnie "
       "archiwum do LENGTH B i usunie ten plik",
       After::kSetAside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestDevice dev;
    // A device with 60 documents gives inne.zip other bytes than a.zip's.
    SampleDeviceOptions more;
    more.documents = 60;
    TestDevice bigger(more);
    TempDir t;
    std::string path = t.File("a.zip"), other = t.File("inne.zip");
    ASSERT_TRUE(RunReadout(Params(dev, path)).status.ok());
    // Another archive, of other bytes and longer.
    ASSERT_TRUE(RunReadout(Params(bigger, other)).status.ok());
    // a.zip's length after its first readout, taken before leave changes anything. It replaces the
    // word LENGTH in the expected text.
    std::string length = std::to_string(ReadFileBytes(path).size());
    c.leave(path, other, dev);
    // An ASSERT inside leave returns only from the lambda, so the case ends here if one failed.
    if (HasFatalFailure()) return;
    std::string record = ArchiveFile::RecordPath(path);
    ASSERT_TRUE(FileExists(record));
    std::string before = ReadFileBytes(path);

    ProcessResult r = RunProgram("journcheck", {path});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    std::string says = c.says;
    size_t at = says.find("LENGTH");
    // 6 is the length of the word LENGTH.
    if (at != std::string::npos) says.replace(at, 6, length);
    std::string line = LineOf(r.out, path);
    EXPECT_EQ(line.rfind(
                  path + ": NIEDOKOŃCZONY ODCZYT - nieukończony odczyt zostawił plik odzyskiwania " + record + ": ", 0),
              0u)
        << r.out;
    EXPECT_TRUE(Contains(line, says)) << r.out;
    EXPECT_FALSE(Contains(line, "USZKODZONE")) << r.out;
    EXPECT_TRUE(Contains(r.out, "z nieukończonym odczytem 1\n")) << r.out;
    // journcheck only reports: both the archive's bytes and the record must stay as they were.
    EXPECT_TRUE(ReadFileBytes(path) == before) << "journcheck changes nothing";
    EXPECT_TRUE(FileExists(record));

    // The next readout does what the line said.
    RunResult next = RunReadout(Params(dev, path));
    ASSERT_TRUE(next.status.ok()) << next.status.message();
    EXPECT_FALSE(FileExists(record));
    std::string now = ReadFileBytes(path);
    std::vector<std::string> sides;
    // Side files are found by their .odlozone suffix (9 characters) in the temporary folder.
    for (const auto& e : std::filesystem::directory_iterator(U8(t.path()))) {
      // The cast turns the UTF-8 name into a std::string whether u8string returns std::string or
      // std::u8string.
      std::string n = reinterpret_cast<const char*>(e.path().filename().u8string().c_str());
      if (n.size() > 9 && n.compare(n.size() - 9, 9, ".odlozone") == 0) sides.push_back(t.File(n));
    }
    switch (c.after) {
      case After::kCut:
      case After::kSetAside:
        EXPECT_TRUE(Contains(next.log, "Przywrócono plik archiwum do stanu sprzed nieukończonego odczytu")) << next.log;
        // The first length bytes, those from before the killed write, must be unchanged. Anything
        // after them is what this readout wrote.
        EXPECT_EQ(now.compare(0, std::stoul(length), before.substr(0, std::stoul(length))), 0);
        break;
      case After::kUntouched:
        EXPECT_FALSE(Contains(next.log, "Przywrócono plik archiwum")) << next.log;
        // Nothing is cut: the whole file as it was before this readout stays at the start of the
        // new one.
        EXPECT_EQ(now.compare(0, before.size(), before), 0) << "not cut";
        break;
      case After::kKept:
        EXPECT_TRUE(Contains(next.log, "Zachowano dane dopisane przez ukończony odczyt")) << next.log;
        EXPECT_EQ(now.compare(0, before.size(), before), 0);
        break;
    }
    // Only a set-aside case leaves exactly one .odlozone file.
    EXPECT_EQ(sides.size(), c.after == After::kSetAside ? 1u : 0u);
    r = RunProgram("journcheck", {path});
    EXPECT_FALSE(Contains(r.out, "NIEDOKOŃCZONY ODCZYT")) << r.out;
    if (c.after != After::kSetAside) {
      EXPECT_EQ(r.exit_code, 0) << r.out;
      continue;
    }
    // The side file: reported beside its archive (exit 1), never taken for
    // an archive, and its whole entries rescued.
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(Contains(LineOf(r.out, path), ": nienaruszone - ")) << r.out;
    EXPECT_TRUE(Contains(LineOf(r.out, path), "(dane odłożone przez odczyt: " + sides[0] + ", ")) << r.out;
    EXPECT_TRUE(Contains(LineOf(r.out, path), "odzyskaj z nich całe wpisy: journcheck -odzyskaj " + sides[0] +
                                                  " NOWE.zip, a po sprawdzeniu usuń ten plik)"))
        << r.out;
    // The folder check counts a.zip and inne.zip as its two archives. The side file gets no line
    // of its own but appears on a.zip's line.
    ProcessResult k = RunProgram("journcheck", {"-katalog", t.path()});
    EXPECT_EQ(k.exit_code, 1) << k.out;
    EXPECT_TRUE(Contains(k.out, "Podsumowanie: archiwów 2, ")) << k.out;
    EXPECT_EQ(LineOf(k.out, sides[0]), "") << k.out;
    EXPECT_TRUE(Contains(LineOf(k.out, path), "(dane odłożone przez odczyt: " + sides[0] + ", ")) << k.out;
    std::string rescued = t.File("nowe.zip");
    ProcessResult s = RunProgram("journcheck", {"-odzyskaj", sides[0], rescued});
    EXPECT_EQ(s.exit_code, 0) << s.out << s.err;
    std::string side = ReadFileBytes(sides[0]);
    zip::StringReaderAt side_at(&side);
    zip::LocalScanner scan(&side_at, static_cast<int64_t>(side.size()));
    int whole = 0;
    // Counts the intact local entries the scanner finds in the side file, stopping at the first
    // status that is not OK.
    for (zip::LocalEntry e; scan.Next(&e).ok();) whole += e.intact;
    EXPECT_GE(whole, 2) << "device.json and timestamps.json at least";
    EXPECT_TRUE(Contains(s.out, "Odzyskano wpisów: " + std::to_string(whole) + ", ")) << s.out;
  }
}

// Files that killed runs left beside the archives: each is named with
// what the next run does with it; a file another run holds is in use and
// not named. Bytes set aside, an unfinished first readout and a record
// without its archive end the check with exit code 1; a stale copy only
// takes room.
TEST_F(JournCheck, FilesLeftBesideTheArchivesAreReported) {
  TempDir t;
  // Under its automatic name, as in the folder of the agent's archives.
  const std::string name = archive_->substr(archive_->find_last_of("/\\") + 1);
  std::string a = t.File(name);
  WriteFileBytes(a, ReadFileBytes(*archive_));
  // Two leftovers beside it: a copy named as the archive plus .1a2b3c4d.tmp, and a first readout's
  // file named as the archive plus .nowy.
  const std::string copy = t.File(name + ".1a2b3c4d.tmp"), first = t.File(name + ".nowy");
  WriteFileBytes(copy, std::string(1000, 'c'));
  WriteFileBytes(first, std::string(10, 'n'));
  ProcessResult r = RunProgram("journcheck", {"-katalog", t.path()});
  // Leftovers beside an intact archive still give exit 0 and are only noted on its line.
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::string line = LineOf(r.out, a);
  EXPECT_TRUE(Contains(line, ": nienaruszone - ")) << r.out;
  EXPECT_TRUE(Contains(line, " (pozostałość przerwanej kopii journrezip lub journcheck -odzyskaj: " + copy +
                                 ", 1000 B; usunie ją następna kopia do tego pliku, można ją też usunąć ręcznie)"))
      << r.out;
  EXPECT_TRUE(Contains(
      line, " (pozostałość nieukończonego pierwszego odczytu: " + first + ", 10 B; następny odczyt ją usunie)"))
      << r.out;

  // Without their archives.
  const std::string b_first = t.File("b.zip.nowy"), c_copy = t.File("c.zip.0badc0de.tmp"),
                    d_record = t.File("d.zip.odzysk"), e_side = t.File("e.zip.12345678.odlozone"),
                    f_held = t.File("f.zip.nowy");
  // With only a stray copy and no archive for it, the exit code stays 0.
  WriteFileBytes(c_copy, "kopia");
  ProcessResult only_copy = RunProgram("journcheck", {"-katalog", t.path()});
  EXPECT_EQ(only_copy.exit_code, 0) << only_copy.out;
  EXPECT_EQ(LineOf(only_copy.out, c_copy),
            c_copy + ": POZOSTAŁOŚĆ - przerwana kopia journrezip lub journcheck -odzyskaj do " + t.File("c.zip") +
                " (5 B); usunie ją następna kopia do tego pliku, można ją też usunąć ręcznie");
  // A .nowy, a record and a side file, each without its archive, are added here, and any of them
  // makes the exit code 1. A held .nowy follows below.
  WriteFileBytes(b_first, "PK\3\4");
  WriteFileBytes(d_record, "rekord");
  WriteFileBytes(e_side, std::string(7, 'e'));
  std::unique_ptr<File> held;
  // Created and locked exclusively, as a running first readout would hold it, so journcheck leaves
  // it unnamed.
  ASSERT_TRUE(Env::Default()->OpenFile(f_held, OpenMode::kCreateExclusive, &held).ok());
  bool locked = false;
  ASSERT_TRUE(held->TryLockExclusive(&locked).ok());
  ASSERT_TRUE(locked);
  r = RunProgram("journcheck", {"-katalog", t.path()});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(LineOf(r.out, b_first), b_first + ": NIEDOKOŃCZONY ODCZYT - pierwszy odczyt archiwum " + t.File("b.zip") +
                                        " nie został ukończony (4 B); następny odczyt usunie ten plik i zapisze "
                                        "archiwum od nowa z plików, które urządzenie nadal ma");
  EXPECT_EQ(LineOf(r.out, d_record), d_record + ": NIEDOKOŃCZONY ODCZYT - plik odzyskiwania archiwum " +
                                         t.File("d.zip") +
                                         ", którego nie ma w katalogu; następny odczyt tego archiwum tylko go usunie");
  EXPECT_EQ(LineOf(r.out, e_side),
            e_side + ": DANE ODŁOŻONE - 7 B odłożonych przez odczyt archiwum " + t.File("e.zip") +
                ", którego nie ma w katalogu; odzyskaj z nich całe wpisy: journcheck -odzyskaj " + e_side +
                " NOWE.zip");
  EXPECT_EQ(LineOf(r.out, f_held), "") << "in use";
  // Only the copied archive counts as an archive; the leftovers do not.
  EXPECT_TRUE(Contains(r.out, "Podsumowanie: archiwów 1, nienaruszonych 1,")) << r.out;
  held->Close().IgnoreError();
}

// The rescue's target is held as a readout holds an archive: one a readout
// is writing is never replaced; a killed rescue's copy is removed.
TEST_F(JournCheck, ARescueNeverReplacesAnArchiveInUseAndRemovesKilledCopies) {
  TempDir t;
  std::string damaged = t.File("uszkodzone.zip"), target = t.File("a.zip");
  // The first 20000 bytes of the archive make a damaged source that still has whole entries to
  // rescue.
  WriteFileBytes(damaged, ReadFileBytes(*archive_).substr(0, 20000));
  WriteFileBytes(target, ReadFileBytes(*archive_));
  std::string before = ReadFileBytes(target);
  std::unique_ptr<File> readout;
  ASSERT_TRUE(Env::Default()->OpenFile(target, OpenMode::kReadWrite, &readout).ok());
  bool locked = false;
  ASSERT_TRUE(readout->TryLockExclusive(&locked).ok());
  ASSERT_TRUE(locked);
  // -nadpisz allows replacing an existing target, but the target is locked, so nothing may change.
  ProcessResult r = RunProgram("journcheck", {"-odzyskaj", "-nadpisz", damaged, target});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(
      Contains(r.out, "Plik archiwum " + target +
                          " jest właśnie używany przez inne uruchomienie journfetch, journrezip lub journcheck"))
      << r.out;
  EXPECT_TRUE(ReadFileBytes(target) == before);
  readout->Close().IgnoreError();

  // A file named like a killed rescue's temporary copy of the target, which the next rescue into
  // a.zip must remove.
  const std::string killed = t.File("a.zip.0badc0de.tmp");
  WriteFileBytes(killed, "przerwane odzyskiwanie");
  r = RunProgram("journcheck", {"-odzyskaj", "-nadpisz", damaged, target});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(FileExists(killed));
  // With the lock gone, -nadpisz lets the rescued archive replace the target.
  EXPECT_FALSE(ReadFileBytes(target) == before);
}

// Runs `at_create` once, when the rescue's temporary file is created.
class CreateHookEnv : public CaptureEnv {
 public:
  explicit CreateHookEnv(std::function<void()> at_create) : at_create_(std::move(at_create)) {}
  Status OpenFile(const std::string& p, OpenMode m, std::unique_ptr<File>* f) override {
    Status s = CaptureEnv::OpenFile(p, m, f);
    // Fires only for a file created exclusively whose name ends in .tmp, which the test uses to
    // catch the rescue's temporary file.
    if (s.ok() && m == OpenMode::kCreateExclusive && p.size() > 4 && p.compare(p.size() - 4, 4, ".tmp") == 0 &&
        at_create_) {
      // The hook is moved out and cleared before it runs, so it fires at most once, even if it
      // opens files through this env.
      auto run = std::move(at_create_);
      at_create_ = nullptr;
      run();
    }
    return s;
  }

 private:
  std::function<void()> at_create_;
};

// A file that appears at the rescue's target meanwhile (a first readout's
// new archive) is never replaced when there was none at the start.
TEST_F(JournCheck, ARescueNeverReplacesATargetThatAppearsMeanwhile) {
  // Without and with -nadpisz, a target that appears during the rescue must be kept.
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "-nadpisz" : "without -nadpisz");
    TempDir t;
    std::string damaged = t.File("uszkodzone.zip"), target = t.File("a.zip");
    WriteFileBytes(damaged, ReadFileBytes(*archive_).substr(0, 20000));
    const std::string appeared = ReadFileBytes(*archive_);
    check::SalvageReport report;
    Status s;
    {
      // The hook writes the target when the temporary file is created, so the target exists before
      // the rescue finishes.
      CreateHookEnv env([&] { WriteFileBytes(target, appeared); });
      ScopedDefaultEnv use(&env);
      s = check::SalvageArchive(damaged, target, overwrite, &report);
    }
    EXPECT_EQ(s.message(), "Plik docelowy " + target +
                               " pojawił się w trakcie odzyskiwania i pozostawiono go bez zmian; odzyskanych wpisów "
                               "nie zapisano");
    EXPECT_TRUE(ReadFileBytes(target) == appeared);
    std::vector<std::string> names;
    ASSERT_TRUE(Env::Default()->ListDir(t.path(), &names).ok());
    // Only uszkodzone.zip and a.zip remain, so the temporary file was removed.
    EXPECT_EQ(names.size(), 2u) << "no temporary file left";
  }
}

TEST_F(JournCheck, TheSummaryReachesGraylogWithItsFigures) {
  std::unique_ptr<UdpSocket> server;
  // Port 0 lets the system choose a free port, and LocalAddress gives the address passed as
  // -graylog.
  ASSERT_TRUE(Env::Default()->UdpBind("127.0.0.1", 0, &server).ok());
  std::string address = server->LocalAddress();
  ProcessResult r = RunProgram("journcheck", {"-graylog", address, *archive_});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The archive's own message comes first, then the summary.
  Received a = ReceiveMessage(server.get());
  ASSERT_FALSE(a.compressed.empty());
  // Each message arrives gzip-compressed. The first one names the archive's path in _archive.
  EXPECT_EQ(nlohmann::json::parse(Gunzip(a.compressed))["_archive"], *archive_);
  Received m = ReceiveMessage(server.get());
  ASSERT_FALSE(m.compressed.empty());
  auto j = nlohmann::json::parse(Gunzip(m.compressed));
  EXPECT_EQ(j["_trelvo"], "journcheck");
  EXPECT_TRUE(Contains(j["short_message"].get<std::string>(), "Podsumowanie: archiwów 1, nienaruszonych 1"));
  EXPECT_EQ(j["_archives"], 1);
  EXPECT_EQ(j["_intact"], 1);
  EXPECT_EQ(j["_damaged"], 0);
  EXPECT_EQ(j["_entries"], ReadArchive(*archive_).entries.size());
  // _entries and _bytes must match the archive's listing and its file size.
  EXPECT_EQ(j["_bytes"], ReadFileBytes(*archive_).size());
}

// Exit codes: 2 for every refused command line, 1 for what the run finds
// (an archive not checked, a folder without archives), 0 for the version.
TEST(JournCheckCli, ExitCodesOfCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // a line expected on standard output, or ""
  };
  // -odzyskaj needs exactly two file names. The names given with -katalog don't count toward them,
  // and the two names must differ.
  const std::vector<Case> cases = {
      {{"-nieznana"}, 2, ""},
      {{"-wersja"}, 0, "Wersja: 1.0.0.0, Git: "},
      {{}, 2, "Nie podano archiwów do sprawdzenia - podaj nazwy plików lub -katalog\n"},
      {{"-poziomlogu", "GADATLIWY", "a.zip"},
       2,
       "Niewłaściwy poziom informacji diagnostycznych -> GADATLIWY dopuszczalne: ERROR,WARN,INFO,DEBUG,TRACE\n"},
      {{"-odzyskaj", "a.zip"}, 2, "Niewłaściwa ilość nazw plików archiwów - oczekiwano 2 - uszkodzone nowe\n"},
      {{"-odzyskaj", "a.zip", "b.zip", "c.zip"},
       2,
       "Niewłaściwa ilość nazw plików archiwów - oczekiwano 2 - uszkodzone nowe\n"},
      {{"-odzyskaj", "-katalog", ".", "a.zip", "b.zip"},
       2,
       "Niewłaściwa ilość nazw plików archiwów - oczekiwano 2 - uszkodzone nowe\n"},
      {{"-odzyskaj", "a.zip", "a.zip"}, 2, "Nazwy archiwum docelowego i źródłowego muszą być różne\n"},
      {{"-katalog", "C:\\Archiwa\" a.zip"}, 2, "Ścieżka w opcji -katalog zawiera znak \""},
      {{"brak.zip"}, 1, "brak.zip: NIESPRAWDZONE - nie można otworzyć pliku"},
      {{"-katalog", "."}, 1, "nie ma żadnego archiwum (pliku *.zip)\n"},
  };
  TempDir t;
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    // The run starts in the empty temporary folder, so -katalog . finds no archive and brak.zip
    // does not exist.
    ProcessResult r = RunProgram("journcheck", c.args, t.path());
    EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
    // A refused command line with no message of its own is expected to print the usage text to
    // standard error.
    if (c.code == 2 && c.out.empty()) {
      EXPECT_TRUE(Contains(r.err, "Użycie journcheck")) << r.err;
      EXPECT_TRUE(Contains(r.err, "Katalog archiwów - sprawdzany jest każdy plik *.zip w tym katalogu")) << r.err;
      EXPECT_TRUE(Contains(r.err, "Nadpisz archiwum docelowe, jeśli istnieje")) << r.err;
    }
    if (!c.out.empty()) {
      EXPECT_TRUE(Contains(r.out, c.out)) << r.out;
    }
  }
}

}  // namespace
}  // namespace trv
