// Whole readouts in-process against the device emulator on loopback: the
// archive, its metadata, what is printed and logged, the selection rules,
// failures and the archive's recovery.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <stdexcept>

#include "common/ctrlc-handler.h"
#include "common/logger.h"
#include "fsp/fsp-packet.h"
#include "fsp/fsp-status.h"
#include "fsp/fsp-udp.h"
#include "platform/process.h"
#include "readout/arch-processor.h"
#include "readout/archive-file.h"
#include "readout/filedb.h"
#include "tests/readout/readout-test-util.h"
#include "zip/reader.h"
#include "zip/writer.h"

namespace trv {
namespace {

using testing::Abandoned;
using testing::Archive;
using testing::EntryName;
using testing::FileExists;
using testing::LeaveKilledAppend;
using testing::OnWindows;
using testing::Params;
using testing::ReadArchive;
using testing::ReadFileBytes;
using testing::RunReadout;
using testing::RunResult;
using testing::TempDir;
using testing::TestDevice;

const char* const kFirmware = "EJ0/FIRMWARE.DAT";

std::string Local(int64_t t) { return TimePoint::FromUnix(t, 0, Zone::Local()).ClockText(); }

// The device files a readout takes: all but firmware.
std::vector<std::string> Taken(const TestDevice& d) {
  std::vector<std::string> out;
  for (const std::string& f : d.Files()) {
    if (f != kFirmware) out.push_back(f);
  }
  return out;
}

// Checks that every taken device file is in the archive byte for byte,
// with the device's time as the local clock shows it.
// Two readouts of one device archived the same files with the same bytes
// and times (device.json differs: it holds the port).
void ExpectSameDeviceFiles(const std::string& want_path, const std::string& got_path) {
  Archive x = ReadArchive(want_path), y = ReadArchive(got_path);
  ASSERT_TRUE(x.ok && y.ok) << x.error << y.error;
  ASSERT_EQ(x.Names(), y.Names());
  for (size_t i = 0; i < x.entries.size(); i++) {
    if (x.entries[i].name == "device.json") continue;
    const std::string &want = x.entries[i].data, &got = y.entries[i].data;
    size_t at =
        std::mismatch(want.begin(), want.begin() + std::min(want.size(), got.size()), got.begin()).first - want.begin();
    EXPECT_TRUE(want == got) << x.entries[i].name << ": " << got.size() << " bytes for " << want.size()
                             << ", first difference at " << at;
    EXPECT_EQ(x.entries[i].modified.ClockText(), y.entries[i].modified.ClockText()) << x.entries[i].name;
  }
}

void ExpectDeviceFilesIn(const Archive& a, const TestDevice& d, uint32_t volume) {
  ASSERT_TRUE(a.ok) << a.error;
  for (const std::string& f : Taken(d)) {
    const testing::Entry* e = a.Find(EntryName(f, volume));
    ASSERT_NE(e, nullptr) << f;
    std::string bytes = d.Read(f);
    EXPECT_TRUE(e->data == bytes) << f;
    EXPECT_EQ(e->method, bytes.size() < 100 ? 0 : 8) << f;
    EXPECT_EQ(e->modified.ClockText(), Local(d.MTime(f))) << f;
  }
  EXPECT_EQ(a.Find(EntryName(kFirmware, volume)), nullptr);
  std::vector<std::string> names = a.Names();
  for (const std::string& n : names) EXPECT_EQ(std::count(names.begin(), names.end(), n), 1) << n;
}

std::string TimestampsFor(const TestDevice& d, const std::vector<std::string>& files, uint32_t volume) {
  std::vector<std::pair<std::string, int64_t>> items;
  for (const std::string& f : files) items.push_back({EntryName(f, volume), d.MTime(f)});
  std::sort(items.begin(), items.end());
  std::string out = "{\"timestampdb\":[";
  for (size_t i = 0; i < items.size(); i++) {
    out += (i ? "," : "") +
           Format("{\"f\":\"%s\",\"t\":%lld}", items[i].first.c_str(), static_cast<long long>(items[i].second));
  }
  return out + "]}";
}

std::string DeviceJson(uint16_t port, bool fm, const std::string& name, bool pm, const std::string& uniq,
                       const std::string& volids, bool oldtype, int type) {
  return Format(
      "{\n  \"comm\": {\n    \"ip\": \"127.0.0.1\",\n    \"port\": %u,\n    \"type\": \"ip\"\n  },\n"
      "  \"fm\": %s,\n  \"name\": \"%s\",\n  \"pm\": %s,\n  \"uniq\": \"%s\",\n  \"volids\": %s,\n"
      "  \"oldtype\": %s,\n  \"type\": %d\n}",
      port, fm ? "true" : "false", name.c_str(), pm ? "true" : "false", uniq.c_str(), volids.c_str(),
      oldtype ? "true" : "false", type);
}

// `text` as raw deflate data at `level`; a low `mem_level` ends a block
// every few hundred symbols.
std::string DeflatedAt(const std::string& text, int level, int mem_level = 8) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, mem_level, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, text.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Appends an entry `name` holding `text` to the archive at `path`, as
// another writer would: the entry of that name it had is superseded. With
// a `level`, the text is deflated at that level rather than the archive's.
void AppendEntry(const std::string& path, const std::string& name, const std::string& text, int level = -1) {
  std::unique_ptr<File> f;
  ASSERT_TRUE(Env::Default()->OpenFile(path, OpenMode::kReadWrite, &f).ok());
  uint64_t size = 0;
  ASSERT_TRUE(f->Size(&size).ok());
  zip::FileReaderAt src(f.get());
  auto reader = zip::NewReader(&src, static_cast<int64_t>(size));
  ASSERT_TRUE(reader.ok());
  uint64_t end;
  f->SeekEnd(&end).IgnoreError();
  zip::FileSink sink(f.get());
  auto w = (*reader)->Append(&sink);
  if (level < 0) {
    auto e = w->Create(name);
    ASSERT_TRUE(e.ok());
    ASSERT_TRUE((*e)->Write(text.data(), text.size()).ok());
  } else {
    std::string data = DeflatedAt(text, level);
    auto fh = std::make_shared<zip::FileHeader>();
    fh->Name = name;
    fh->Method = zip::kDeflate;
    fh->CRC32 =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
    fh->UncompressedSize64 = text.size();
    fh->CompressedSize64 = data.size();
    auto e = w->CreateRaw(fh);
    ASSERT_TRUE(e.ok());
    ASSERT_TRUE((*e)->Write(data.data(), data.size()).ok());
  }
  ASSERT_TRUE(w->Close().ok());
}

struct Layout {
  const char* label;
  bool old_layout;
  const char* descriptor;
  const char* uniq;  // given to the generator
  uint32_t type;
  uint32_t volume;
  const char* display;  // what the readout shows
};

class LayoutTest : public ::testing::TestWithParam<Layout> {};

// First readout, then a second that finds nothing new.
TEST_P(LayoutTest, FirstReadoutArchivesEveryFileAndSecondDownloadsNothing) {
  const Layout& l = GetParam();
  SampleDeviceOptions o;
  o.old_layout = l.old_layout;
  o.descriptor = l.descriptor;
  o.uniq = l.uniq;
  o.dev_type = l.type;
  o.volume = l.volume;
  o.documents = 24;
  TestDevice dev(o);
  TempDir out;
  std::string path = out.File("a.zip");
  ReadoutParams p = Params(dev, path);
  p.DeviceName = "Kasa <1>";
  RunResult r = RunReadout(p);
  ASSERT_TRUE(r.status.ok()) << r.status.message() << r.log;

  std::vector<std::string> taken = Taken(dev);
  int n = static_cast<int>(taken.size());
  int fmem = 5, ej = n - fmem;
  std::string expected_out = "Odczytuję listę plików z urządzenia\n" + Format("Odnaleziono: %d       \r", fmem) +
                             Format("Odnaleziono: %d       \r", fmem + ej - 24) +
                             Format("Odnaleziono: %d       \r", n) + "Utworzono plik archiwum: " + path + "\n" +
                             "Wyznaczanie zestawu plików do pobrania\n" +
                             Format("Plików do pobrania: %d, Plików do pominięcia: 0\n", n) + "Pobieranie plików\n";
  for (int i = 10; i <= n; i += 10) expected_out += Format("Postęp plików: %d of %d       \r", i, n);
  expected_out += "Zakończono poprawnie\n";
  EXPECT_EQ(r.out, expected_out);

  Archive a = ReadArchive(path);
  ExpectDeviceFilesIn(a, dev, l.volume);
  ASSERT_EQ(a.entries.size(), taken.size() + 2);
  EXPECT_EQ(a.entries[a.entries.size() - 2].name, "device.json");
  EXPECT_EQ(a.entries.back().name, "timestamps.json");
  EXPECT_EQ(a.Find("device.json")->data,
            DeviceJson(dev.port(), true, "Kasa \\u003c1\\u003e", true, l.display, "null", l.old_layout, l.type));
  EXPECT_EQ(a.Find("timestamps.json")->data, TimestampsFor(dev, taken, l.volume));
  EXPECT_NE(r.log.find(Format("msg=\"Wolumin nr %u dla urządzenia o nr. unikatowym %s\"", l.volume, l.display)),
            std::string::npos)
      << r.log;
  EXPECT_NE(r.log.find("msg=\"{\\n \\\"comm\\\": {\\n  \\\"ip\\\""), std::string::npos) << r.log;
  EXPECT_FALSE(FileExists(ArchiveFile::RecordPath(path)));

  std::string before = ReadFileBytes(path);
  RunResult second = RunReadout(p);
  ASSERT_TRUE(second.status.ok()) << second.status.message();
  EXPECT_NE(second.out.find("Odczytuję zawartość pliku archiwum: " + path + "\n"), std::string::npos);
  EXPECT_NE(second.out.find(Format("Plików do pobrania: 0, Plików do pominięcia: %d\n", n)), std::string::npos)
      << second.out;
  EXPECT_EQ(second.out.find("Pobieranie plików"), std::string::npos);
  EXPECT_TRUE(ReadFileBytes(path) == before);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutTest,
    ::testing::Values(Layout{"NewTrelvo", false, "TRELVO.DAT", "ABC 12345678", 5, 1, "ABC 12345678  "},
                      Layout{"NewMedium", false, "MEDIUM.DAT", "XYZ 00000042", 21, 4, "XYZ 00000042  "},
                      Layout{"OldPlain", true, "START.DAT", "ABC 12345678", 5, 7, "ABC 12345678"},
                      Layout{"OldCoded", true, "START.DAT", "ABC 123456789", 20, 2, "ABC 0123456789"}),
    [](const ::testing::TestParamInfo<Layout>& i) { return i.param.label; });

class ReadoutTest : public ::testing::Test {
 protected:
  void TearDown() override { SetInterruptedForTest(false); }

  static SampleDeviceOptions Small(int docs = 12) {
    SampleDeviceOptions o;
    o.documents = docs;
    return o;
  }
  TempDir out_;
};

TEST_F(ReadoutTest, ChangedFilesAreAppendedAgainAndSupersedeTheOldCopy) {
  TestDevice dev(Small());
  std::string path = out_.File("a.zip");
  ReadoutParams p = Params(dev, path);
  ASSERT_TRUE(RunReadout(p).status.ok());
  std::string doc = "EJ0/DOC/00000005.XML";
  dev.Write(doc, "nowa treść dokumentu, dłuższa niż sto bajtów......................................................",
            dev.MTime(doc) + 3600);
  // A fiscal-memory file of equal size is current whatever its time; a .SIG
  // file goes through the time comparison.
  std::string ecr = dev.Read("FMEM/ECR_DATA.DAT");
  ecr[0] ^= 1;
  dev.Write("FMEM/ECR_DATA.DAT", ecr, dev.MTime("FMEM/ECR_DATA.DAT") + 100);
  dev.Write("FMEM/CERT.DAT.SIG", dev.Read("FMEM/CERT.DAT.SIG"), dev.MTime("FMEM/CERT.DAT.SIG") + 100);
  RunResult r = RunReadout(p);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_NE(r.out.find("Plików do pobrania: 2, Plików do pominięcia: 16\n"), std::string::npos) << r.out;
  Archive a = ReadArchive(path);
  ASSERT_TRUE(a.ok) << a.error;
  std::vector<std::string> names = a.Names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "1/EJ0/DOC/00000005.XML"), 1);
  EXPECT_EQ(a.Find("1/EJ0/DOC/00000005.XML")->data, dev.Read(doc));
  EXPECT_NE(a.Find("FMEM/ECR_DATA.DAT")->data, ecr);
  EXPECT_EQ(names.size(), 18u + 2);
  // The two new files, then the metadata, close the directory.
  EXPECT_EQ(names[names.size() - 4], "1/EJ0/DOC/00000005.XML");
  EXPECT_EQ(names[names.size() - 3], "FMEM/CERT.DAT.SIG");
  EXPECT_NE(a.Find("device.json")->data.find("\"volids\": [\n    1\n  ],"), std::string::npos);
  std::string ts = a.Find("timestamps.json")->data;
  EXPECT_NE(ts.find(Format("{\"f\":\"1/EJ0/DOC/00000005.XML\",\"t\":%lld}", static_cast<long long>(dev.MTime(doc)))),
            std::string::npos);
}

TEST_F(ReadoutTest, UnreadableTimestampsFallBackToClockTexts) {
  TestDevice dev(Small());
  std::string path = out_.File("a.zip");
  ReadoutParams p = Params(dev, path);
  ASSERT_TRUE(RunReadout(p).status.ok());
  // Replace timestamps.json by text that is not JSON.
  AppendEntry(path, "timestamps.json", "{nope");
  RunResult r = RunReadout(p, testing::ShortUdpFactory(), "trace");
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_NE(r.log.find("msg=\"Niepoprawny plik JSON - Plik timestamps.json niepoprawny, użyte zostaną nowe "
                       "znaczniki czasu plików\""),
            std::string::npos)
      << r.log;
  EXPECT_NE(r.out.find("Plików do pobrania: 0, Plików do pominięcia: 18\n"), std::string::npos) << r.out;
  // The trace comparison line for a journal file, compared by clock text.
  TimePoint nm = TimePoint::FromUnix(dev.MTime("EJ0/DOC/00000003.XML"), 0, Zone::Local());
  std::string line = "NM: " + nm.ToString() +
                     Format(" ZOfs: %d F: EJ0/DOC/00000003.XML R: true U:", nm.OffsetSeconds()) + inUTC(nm).ToString();
  EXPECT_NE(r.log.find(line), std::string::npos) << line << "\n" << r.log.substr(0, 3000);
}

TEST_F(ReadoutTest, TimestampsInTheWrittenFormAndInAnyOtherSelectAndRecordAlike) {
  // The written form is matched to the listing as it streams by; any other
  // form goes through the database. Both must take the same files and
  // write the same timestamps.json.
  std::string d3 = "EJ0/DOC/00000003.XML", d4 = "EJ0/DOC/00000004.XML", d5 = "EJ0/DOC/00000005.XML";
  std::string added = "EJ0/DOC/00000099.XML";
  std::string results[2];
  for (int plain = 0; plain < 2; plain++) {
    SCOPED_TRACE(plain ? "written form" : "other form");
    TestDevice dev(Small());
    std::string path = out_.File(plain ? "plain.zip" : "other.zip");
    ReadoutParams p = Params(dev, path);
    ASSERT_TRUE(RunReadout(p).status.ok());
    auto element = [&](const std::string& f, int64_t t) {
      return Format("{\"f\":\"%s\",\"t\":%lld}", EntryName(f, 1).c_str(), static_cast<long long>(t));
    };
    std::string ts = ReadArchive(path).Find("timestamps.json")->data;
    // d3 has no element: compared by its clock text, and recorded.
    size_t at = ts.find(element(d3, dev.MTime(d3)) + ",");
    ASSERT_NE(at, std::string::npos) << ts;
    ts.erase(at, element(d3, dev.MTime(d3)).size() + 1);
    // d4's element is stale but a later one of its name is right: current.
    at = ts.find(element(d4, dev.MTime(d4)));
    ASSERT_NE(at, std::string::npos);
    ts.replace(at, element(d4, dev.MTime(d4)).size(), element(d4, dev.MTime(d4) - 7));
    // d5's element is right but a later one of its name is stale: taken.
    ts.insert(ts.size() - 2, "," + element(d4, dev.MTime(d4)) + "," + element(d5, dev.MTime(d5) + 9));
    if (!plain) ts.insert(ts.find(':') + 1, " ");
    AppendEntry(path, "timestamps.json", ts);
    dev.Write(added, "nowy dokument", dev.MTime(d5) + 60);

    RunResult r = RunReadout(p);
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    EXPECT_NE(r.out.find("Plików do pobrania: 2, Plików do pominięcia: 17\n"), std::string::npos) << r.out;
    std::string written = ReadArchive(path).Find("timestamps.json")->data;
    // The stale d4 stays as it was; the later d5 takes the time now taken;
    // d3, recorded by the selection, comes before the new document.
    EXPECT_NE(written.find(element(d4, dev.MTime(d4) - 7)), std::string::npos) << written;
    std::string tail = "," + element(d4, dev.MTime(d4)) + "," + element(d5, dev.MTime(d5)) + "," +
                       element(d3, dev.MTime(d3)) + "," + element(added, dev.MTime(d5) + 60) + "]}";
    EXPECT_EQ(written.substr(written.size() - std::min(written.size(), tail.size())), tail);
    results[plain] = r.out.substr(r.out.find("Wyznaczanie")) + written;
  }
  EXPECT_EQ(results[0], results[1]);
}

// Two device names that differ only in a byte that is not UTF-8 (as two
// names in a one-byte code page that differ in a national letter) are one
// text in timestamps.json. Neither may be judged by that element: a change
// of one of them that keeps its size and takes the other's time is fetched,
// and a readout that finds nothing new fetches nothing.
TEST_F(ReadoutTest, NamesThatRepairToOneTextShareNoTimestamp) {
  if (OnWindows()) GTEST_SKIP() << "file names that are not UTF-8 exist on Linux only";
  const std::string ff = "EJ0/DOC/\xff.XML", fe = "EJ0/DOC/\xfe.XML";
  for (bool changed_ff : {false, true}) {
    SCOPED_TRACE(changed_ff ? "the \\xff name changed" : "the \\xfe name changed");
    TestDevice dev(Small());
    const int64_t t_ff = 1700001000, t_fe = 1700002000;
    dev.Write(ff, std::string(150, 'f'), t_ff);
    dev.Write(fe, std::string(150, 'e'), t_fe);
    std::string path = out_.File(changed_ff ? "ff.zip" : "fe.zip");
    ReadoutParams p = Params(dev, path);
    ASSERT_TRUE(RunReadout(p).status.ok());
    RunResult again = RunReadout(p);
    ASSERT_TRUE(again.status.ok()) << again.status.message();
    EXPECT_NE(again.out.find("Plików do pobrania: 0, Plików do pominięcia: 20\n"), std::string::npos) << again.out;

    const std::string& changed = changed_ff ? ff : fe;
    std::string bytes(150, changed_ff ? 'F' : 'E');
    dev.Write(changed, bytes, changed_ff ? t_fe : t_ff);
    RunResult r = RunReadout(p);
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    EXPECT_NE(r.out.find("Plików do pobrania: 1, Plików do pominięcia: 19\n"), std::string::npos) << r.out;
    Archive a = ReadArchive(path);
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_NE(a.Find(EntryName(changed, 1)), nullptr);
    EXPECT_EQ(a.Find(EntryName(changed, 1))->data, bytes);
    EXPECT_EQ(a.Find(EntryName(changed_ff ? fe : ff, 1))->data, std::string(150, changed_ff ? 'e' : 'f'));

    r = RunReadout(p);
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    EXPECT_NE(r.out.find("Plików do pobrania: 0, Plików do pominięcia: 20\n"), std::string::npos) << r.out;
  }
}

// The compressed bytes of the last entry `name` of the archive at `path`.
std::string RawEntryData(const std::string& path, const std::string& name) {
  std::unique_ptr<File> f;
  if (!Env::Default()->OpenFile(path, OpenMode::kRead, &f).ok()) return "";
  uint64_t size = 0;
  f->Size(&size).IgnoreError();
  zip::FileReaderAt src(f.get());
  auto reader = zip::NewReader(&src, static_cast<int64_t>(size));
  if (!reader.ok()) return "";
  const zip::File* last = nullptr;
  for (const zip::File& e : (*reader)->files()) {
    if (e.name() == name) last = &e;
  }
  std::unique_ptr<zip::ReadCloser> raw;
  if (last == nullptr || !last->OpenRaw(&raw).ok()) return "";
  std::string out(static_cast<size_t>(last->compressed_size()), '\0');
  size_t got = 0;
  raw->Read(out.data(), out.size(), &got).IgnoreError();
  out.resize(got);
  return out;
}

TEST_F(ReadoutTest, NewDocumentsContinueTimestampsJsonAsItWasCompressed) {
  for (bool marked : {false, true}) {
    // A name with '&' is written escaped: that text is written whole again.
    SCOPED_TRACE(marked ? "a name written escaped" : "names written as they are");
    TestDevice dev(Small());
    std::string path = out_.File(marked ? "marked.zip" : "plain.zip");
    ReadoutParams p = Params(dev, path);
    ASSERT_TRUE(RunReadout(p).status.ok());
    // A timestamps.json long enough to be compressed in several blocks (the
    // elements of another volume's journal come first), deflated at another
    // level than the archive's: what is carried over is told from what is
    // compressed again.
    std::string ts = ReadArchive(path).Find("timestamps.json")->data;
    std::string others;
    for (int i = 1; i <= 20000; i++) {
      others += Format("{\"f\":\"9/EJ0/DOC/%08d.XML\",\"t\":%d},", i, 1600000000 + i);
    }
    if (marked) others += "{\"f\":\"9/EJ0/A&B.XML\",\"t\":7},";
    ts.insert(ts.find('[') + 1, others);
    AppendEntry(path, "timestamps.json", ts, 1);
    std::string old_raw = RawEntryData(path, "timestamps.json");
    std::string added = "EJ0/DOC/00000013.XML";
    dev.Write(added, "nowy dokument", dev.MTime("EJ0/DOC/00000012.XML") + 60);

    RunResult r = RunReadout(p);
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    EXPECT_NE(r.out.find("Plików do pobrania: 1, Plików do pominięcia: 18\n"), std::string::npos) << r.out;
    std::string want = ts.substr(0, ts.size() - 2) + Format(",{\"f\":\"1/EJ0/DOC/00000013.XML\",\"t\":%lld}]}",
                                                            static_cast<long long>(dev.MTime(added)));
    if (marked) want.replace(want.find("A&B"), 3, "A\\u0026B");
    Archive a = ReadArchive(path);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_TRUE(a.Find("timestamps.json")->data == want);
    // The old compressed data is carried over, not compressed again at the
    // archive's level.
    std::string new_raw = RawEntryData(path, "timestamps.json");
    size_t same = 0;
    while (same < old_raw.size() && same < new_raw.size() && old_raw[same] == new_raw[same]) same++;
    if (marked) {
      EXPECT_LT(same, old_raw.size() / 2) << same << " of " << old_raw.size();
    } else {
      EXPECT_GT(same, old_raw.size() / 2) << same << " of " << old_raw.size();
    }
    if (!OnWindows() && FileExists("/usr/bin/python3")) {
      ProcessResult py;
      const char kScript[] =
          "import json, sys, zipfile\n"
          "z = zipfile.ZipFile(sys.argv[1])\n"
          "assert z.testzip() is None\n"
          "print(len(json.loads(z.read('timestamps.json'))['timestampdb']))\n";
      ASSERT_TRUE(RunProcess({"/usr/bin/python3", "-c", kScript, path}, "", "", &py).ok());
      EXPECT_EQ(py.exit_code, 0) << py.out << py.err;
      EXPECT_EQ(py.out, marked ? "20020\n" : "20019\n");
    }
  }
}

// An Env whose archive file (named `name`) fails reads that touch bytes
// [from, to) once armed, as a disk that stops reading part of a file does:
// of the reads counted from arming, those numbered first to last (from 1)
// fail.
class ReadFaultEnv : public testing::CaptureEnv {
 public:
  ReadFaultEnv(std::string name, uint64_t from, uint64_t to, int first, int last)
      : name_(std::move(name)), from_(from), to_(to), first_(first), last_(last) {}
  Status OpenFile(const std::string& p, OpenMode m, std::unique_ptr<File>* f) override {
    Status s = testing::CaptureEnv::OpenFile(p, m, f);
    bool archive = p.size() >= name_.size() && p.compare(p.size() - name_.size(), name_.size(), name_) == 0;
    if (s.ok() && archive) *f = std::make_unique<Faulty>(std::move(*f), this, p);
    return s;
  }
  std::atomic<bool> armed{false};
  std::atomic<int> reads{0};  // of the bytes, since arming
  std::atomic<int> failed{0};

 private:
  class Faulty : public FileWrapper {
   public:
    Faulty(std::unique_ptr<File> f, ReadFaultEnv* env, std::string path)
        : FileWrapper(std::move(f)), env_(env), path_(std::move(path)) {}
    Status ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
      if (env_->armed && offset < env_->to_ && offset + n > env_->from_) {
        int k = ++env_->reads;
        if (k >= env_->first_ && k <= env_->last_) {
          env_->failed++;
          *got = 0;
          return Status::Error("read " + path_ + ": Input/output error");
        }
      }
      return FileWrapper::ReadAt(offset, buf, n, got);
    }

   private:
    ReadFaultEnv* env_;
    std::string path_;
  };
  std::string name_;
  uint64_t from_, to_;
  int first_, last_;
};

// Where the archive's last timestamps.json lies: its local header to the
// end of its data.
void TimestampsBytes(const std::string& path, uint64_t* from, uint64_t* to) {
  std::string bytes = ReadFileBytes(path);
  zip::StringReaderAt src(&bytes);
  auto r = zip::NewReader(&src, static_cast<int64_t>(bytes.size()));
  ASSERT_TRUE(r.ok());
  for (const zip::File& f : (*r)->files()) {
    if (f.name() != "timestamps.json") continue;
    *from = static_cast<uint64_t>(f.header_offset());
    *to = *from + 30 + f.name().size() + f.extra().size() + f.compressed_size();
  }
}

// Appends to the archive at `path` `n` small documents the device no longer
// holds ("1/EJ0/OLD/...") and a timestamps.json whose elements of them come
// before those it had, deflated in many small blocks; returns that text.
std::string AppendOlderDocuments(const std::string& path, int n) {
  std::string ts = ReadArchive(path).Find("timestamps.json")->data;
  std::string others;
  std::unique_ptr<File> f;
  EXPECT_TRUE(Env::Default()->OpenFile(path, OpenMode::kReadWrite, &f).ok());
  uint64_t size = 0, end = 0;
  f->Size(&size).IgnoreError();
  zip::FileReaderAt src(f.get());
  auto reader = zip::NewReader(&src, static_cast<int64_t>(size));
  EXPECT_TRUE(reader.ok());
  f->SeekEnd(&end).IgnoreError();
  zip::FileSink sink(f.get());
  auto w = (*reader)->Append(&sink);
  for (int i = 1; i <= n; i++) {
    std::string name = Format("1/EJ0/OLD/%08d.XML", i);
    others += Format("{\"f\":\"%s\",\"t\":%d},", name.c_str(), 1600000000 + i);
    auto fh = std::make_shared<zip::FileHeader>();
    fh->Name = name;
    fh->Method = zip::kStore;
    fh->SetModTime(TimePoint::FromUnix(1600000000 + i, 0, Zone::UTC()));
    auto e = w->CreateHeader(fh);
    EXPECT_TRUE(e.ok() && (*e)->Write("x", 1).ok());
  }
  ts.insert(ts.find('[') + 1, others);
  std::string data = DeflatedAt(ts, 1, 1);
  auto fh = std::make_shared<zip::FileHeader>();
  fh->Name = "timestamps.json";
  fh->Method = zip::kDeflate;
  fh->CRC32 = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(ts.data()), static_cast<uInt>(ts.size())));
  fh->UncompressedSize64 = ts.size();
  fh->CompressedSize64 = data.size();
  auto e = w->CreateRaw(fh);
  EXPECT_TRUE(e.ok() && (*e)->Write(data.data(), data.size()).ok());
  EXPECT_TRUE(w->Close().ok());
  return ts;
}

// An archive that reads back whole (the system's own reader, journcheck and,
// on Linux, Python's zipfile) with a timestamps.json of at least `elements`
// elements.
void ExpectSoundArchive(const std::string& path, size_t elements) {
  Archive a = ReadArchive(path);
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_NE(a.Find("timestamps.json"), nullptr);
  FileDB db;
  ASSERT_TRUE(db.FromJson(a.Find("timestamps.json")->data).ok());
  EXPECT_GE(db.size(), elements);
  ProcessResult check = testing::RunProgram("journcheck", {path});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  if (!OnWindows() && FileExists("/usr/bin/python3")) {
    ProcessResult py;
    const char kScript[] =
        "import json, sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "json.loads(z.read('timestamps.json'))\n";
    ASSERT_TRUE(RunProcess({"/usr/bin/python3", "-c", kScript, path}, "", "", &py).ok());
    EXPECT_EQ(py.exit_code, 0) << py.out << py.err;
  }
}

// A read error while the old timestamps.json is read again to be continued
// or written whole never leaves a broken timestamps.json in the archive:
// the text is written whole after all, or the old entry is kept, or the
// append is undone. Every read of the old entry after the download began
// is failed in turn, once and for good; the next readouts then find a sound
// archive and fetch what they must, and then nothing. A read that fails
// while the commit reads the bytes before the append back (the old entry
// lies among them) cannot tell the append was not changed by another
// program: the run fails with the record kept, and the next readout keeps
// the complete append.
TEST_F(ReadoutTest, AReadErrorOfTheOldTimestampsNeverLeavesABrokenOne) {
  struct Scenario {
    const char* what;
    bool continued;  // only new elements: the old text is continued
  } scenarios[] = {{"continued", true}, {"written whole", false}};
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.what);
    TestDevice dev(Small());
    std::string path = out_.File(sc.continued ? "cont.zip" : "whole.zip");
    ReadoutParams p = Params(dev, path);
    ASSERT_TRUE(RunReadout(p).status.ok());
    // A timestamps.json of many blocks, deflated at another level: the
    // elements of 20000 documents the device no longer holds come first.
    std::string ts = AppendOlderDocuments(path, 200);
    std::string doc = sc.continued ? "EJ0/DOC/00000013.XML" : "EJ0/DOC/00000005.XML";
    dev.Write(doc, "nowa treść dokumentu", dev.MTime("EJ0/DOC/00000012.XML") + 60);
    const std::string before = ReadFileBytes(path);
    uint64_t from = 0, to = 0;
    TimestampsBytes(path, &from, &to);
    ASSERT_LT(from, to);
    auto arm = [](ReadFaultEnv* env) {
      // Armed once the download fetches its first document: the archive's
      // scan is over.
      return testing::HookedUdpFactory([env](uint8_t cmd, const std::string& path, uint32_t) {
        if (cmd == kFspCmdGetFile && path != "EJ0/TRELVO.DAT") env->armed = true;
        return -1;
      });
    };
    // How many reads of the old entry a clean readout makes after that.
    int reads = 0;
    {
      ReadFaultEnv env("whole.zip", from, to, 0, -1);
      ReadFaultEnv cont("cont.zip", from, to, 0, -1);
      ReadFaultEnv* e = sc.continued ? &cont : &env;
      std::string old_raw = RawEntryData(path, "timestamps.json");
      RunResult r = RunReadout(p, arm(e), "info", e);
      ASSERT_TRUE(r.status.ok()) << r.status.message();
      reads = e->reads;
      if (sc.continued) {
        std::string new_raw = RawEntryData(path, "timestamps.json");
        EXPECT_EQ(new_raw.compare(0, old_raw.size() / 2, old_raw, 0, old_raw.size() / 2), 0) << "continued";
      }
      testing::WriteFileBytes(path, before);
    }
    ASSERT_GE(reads, 2);
    int undone = 0, kept = 0, written = 0, unverified = 0;
    for (int first = 1; first <= reads; first++) {
      for (bool for_good : {false, true}) {
        SCOPED_TRACE(Format("read %d failed%s", first, for_good ? " and every one after it" : ""));
        testing::WriteFileBytes(path, before);
        ReadFaultEnv env(sc.continued ? "cont.zip" : "whole.zip", from, to, first, for_good ? 1 << 30 : first);
        RunResult r = RunReadout(p, arm(&env), "info", &env);
        ASSERT_GT(env.failed, 0);
        bool read_back = r.status.message().rfind("Nie można odczytać z powrotem zapisanego pliku archiwum ", 0) == 0;
        EXPECT_EQ(FileExists(ArchiveFile::RecordPath(path)), read_back);
        if (read_back) {
          unverified++;
          RunResult keep = RunReadout(p);
          ASSERT_TRUE(keep.status.ok()) << keep.status.message();
          EXPECT_NE(keep.log.find("Zachowano dane dopisane przez ukończony odczyt"), std::string::npos) << keep.log;
          EXPECT_FALSE(FileExists(ArchiveFile::RecordPath(path)));
        } else if (r.status.ok()) {
          written++;
        } else if (ReadFileBytes(path) == before) {
          undone++;
          EXPECT_EQ(
              r.status.message().rfind(
                  "Zapis archiwum nie powiódł się:  nie można ponownie odczytać pliku timestamps.json z archiwum", 0),
              0u)
              << r.status.message();
        } else {
          kept++;
          EXPECT_EQ(r.status.message(),
                    "Nie pobrano części plików:\n Zapis do archiwum nie powiódł się: timestamps.json\n");
          Archive a = ReadArchive(path);
          const testing::Entry* kept_ts = a.Find("timestamps.json");
          EXPECT_TRUE(kept_ts != nullptr && kept_ts->data == ts) << "the old one stays " << a.error;
        }
        ExpectSoundArchive(path, 200);
        RunResult next = RunReadout(p);
        ASSERT_TRUE(next.status.ok()) << next.status.message();
        Archive a = ReadArchive(path);
        ASSERT_TRUE(a.ok) << a.error;
        ASSERT_NE(a.Find(EntryName(doc, 1)), nullptr);
        EXPECT_EQ(a.Find(EntryName(doc, 1))->data, "nowa treść dokumentu");
        std::string element =
            Format("{\"f\":\"1/%s\",\"t\":%lld}", doc.c_str(), static_cast<long long>(dev.MTime(doc)));
        ASSERT_NE(a.Find("timestamps.json"), nullptr);
        EXPECT_NE(a.Find("timestamps.json")->data.find(element), std::string::npos);
        next = RunReadout(p);
        ASSERT_TRUE(next.status.ok()) << next.status.message();
        EXPECT_NE(next.out.find("Plików do pobrania: 0,"), std::string::npos) << next.out;
      }
    }
    // Each way out was taken: a failure before the new entry starts is
    // written otherwise, one after it is undone.
    EXPECT_GT(undone, 0);
    EXPECT_GT(unverified, 0) << "the commit reads the bytes before the append back";
    if (sc.continued) {
      EXPECT_GT(written, 0) << "a continuation that cannot start is written whole";
    } else {
      EXPECT_GT(kept, 0) << "an old text that no longer reads before the new one starts is kept";
    }
  }
}

struct FmemCase {
  const char* label;
  int how;  // 0 -bezfm, 1 FMEM refused, 2 FMEM listed empty
};

class FmemTest : public ::testing::TestWithParam<FmemCase> {};

TEST_P(FmemTest, WithoutFiscalMemoryTheFourNamesAreFetchedByName) {
  TestDevice dev([] {
    SampleDeviceOptions o;
    o.documents = 12;
    return o;
  }());
  TempDir out;
  ReadoutParams p = Params(dev, out.File("a.zip"));
  const char* added[] = {"FMEM/CERT.DAT", "FMEM/CERT.DAT.SIG", "FMEM/ECR_DATA.DAT", "FMEM/ECR_DATA.DAT.SIG"};
  int how = GetParam().how;
  if (how == 0) p.NoFM = true;
  std::map<std::string, std::string> content;
  for (const char* f :
       {"FMEM/CERT.DAT", "FMEM/CERT.DAT.SIG", "FMEM/ECR_DATA.DAT", "FMEM/ECR_DATA.DAT.SIG", "FMEM/RECIDX.DAT"}) {
    dev.Remove(f);
  }
  if (how == 1) {
    std::filesystem::remove(testing::U8(dev.File("FMEM")));
  } else {
    if (how == 2) {
      dev.Restart({}, false);  // an empty listing without "." and ".."
      p.ConnectionParams = dev.address();
    }
    // The device serves the four names although it does not list them.
    for (const char* f : added) {
      content[f] = std::string("zawartość ") + f;
    }
  }
  // Listing the fiscal memory is bypassed by name: write the files after
  // the listing would have been taken (for -bezfm they are simply present).
  testing::RequestHook hook = [&](uint8_t cmd, const std::string& path, uint32_t) -> int {
    if (cmd == kFspCmdGetFile && content.count(path) && !FileExists(dev.File(path))) {
      std::filesystem::create_directories(testing::U8(dev.File("FMEM")));
      dev.Write(path, content[path], 1700000000);
    }
    return -1;
  };
  RunResult r = RunReadout(p, testing::HookedUdpFactory(hook));
  Archive a = ReadArchive(p.ArchiveFile);
  ASSERT_TRUE(a.ok) << a.error << r.status.message();
  if (how == 1) {
    std::string want = "Nie pobrano części plików:\n ";
    for (size_t i = 0; i < 4; i++)
      want += std::string(i ? ";" : "") + "Pobieranie zakończone niepowodzeniem: " + added[i];
    EXPECT_EQ(r.status.message(), want + "\n");
    for (const char* f : added) EXPECT_EQ(a.Find(f), nullptr);
    EXPECT_EQ(a.Find("timestamps.json")->data.find("FMEM/"), std::string::npos);
  } else {
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    for (const char* f : added) {
      ASSERT_NE(a.Find(f), nullptr) << f;
      EXPECT_EQ(a.Find(f)->data, content[f]);
      EXPECT_EQ(a.Find(f)->method, 0) << "listed with size 0: stored";
      EXPECT_EQ(a.Find(f)->modified.ClockText(), Local(0));
    }
    EXPECT_NE(a.Find("timestamps.json")->data.find("{\"f\":\"FMEM/CERT.DAT\",\"t\":0}"), std::string::npos);
  }
  EXPECT_NE(a.Find("1/EJ0/DOC/00000001.XML"), nullptr) << "EJ0 is still walked";
  EXPECT_NE(a.Find("device.json")->data.find("\"fm\": false"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Fmem, FmemTest,
                         ::testing::Values(FmemCase{"NoFM", 0}, FmemCase{"Refused", 1}, FmemCase{"Empty", 2}),
                         [](const ::testing::TestParamInfo<FmemCase>& i) { return i.param.label; });

TEST_F(ReadoutTest, MissingDescriptorLeavesTheJournalOut) {
  TestDevice dev(Small());
  dev.Remove("EJ0/TRELVO.DAT");
  ReadoutParams p = Params(dev, out_.File("a.zip"));
  RunResult r = RunReadout(p);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_NE(r.log.find("level=warning msg=\"Brakujący plik opisu medium, kopia zostanie pominięta\""),
            std::string::npos);
  EXPECT_NE(r.out.find("Plików do pobrania: 5, Plików do pominięcia: 12\n"), std::string::npos) << r.out;
  Archive a = ReadArchive(p.ArchiveFile);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.entries.size(), 5u + 2);
  EXPECT_EQ(a.Find("device.json")->data, DeviceJson(dev.port(), true, "", false, "", "null", false, 0));
}

// The text that ends a readout that left the journal out because its
// descriptor could not be fetched.
std::string JournalLeftOut(int status) {
  return Format(
      "Nie pobrano pliku opisu medium EJ0/TRELVO.DAT (błąd %d): pominięto elektroniczny dziennik (EJ0), bo "
      "bez tego pliku nie wiadomo, do którego woluminu należą jego pliki",
      status);
}

TEST_F(ReadoutTest, DescriptorThatCannotBeFetchedLeavesTheJournalOut) {
  TestDevice dev(Small());
  ReadoutParams p = Params(dev, out_.File("a.zip"));
  RunResult r =
      RunReadout(p, testing::HookedUdpFactory([](uint8_t cmd, const std::string& path, uint32_t) {
                   return cmd == kFspCmdGetFile && path == "EJ0/TRELVO.DAT" ? FspStatusNumber(kFspNoReply) : -1;
                 }));
  EXPECT_EQ(r.status.message(), JournalLeftOut(11));
  EXPECT_EQ(r.out.find("Zakończono poprawnie"), std::string::npos) << r.out;
  EXPECT_NE(r.log.find("msg=\"Pobieranie zakończone błędem: EJ0/TRELVO.DAT\""), std::string::npos) << r.log;
  Archive a = ReadArchive(p.ArchiveFile);
  ASSERT_TRUE(a.ok);
  for (const auto& e : a.entries) EXPECT_EQ(e.name.find("0/EJ0"), std::string::npos) << e.name;
  EXPECT_EQ(a.entries.size(), 5u + 2);
  EXPECT_EQ(a.Find("device.json")->data, DeviceJson(dev.port(), true, "", true, "", "null", false, 0));
}

// The device's tree served by an emulator of its own whose request numbers
// count from the readout's first request, so that a fault can be aimed at
// one of them.
class FaultyEmulator {
 public:
  FaultyEmulator(const TestDevice& dev, FaultOptions faults) : server_(Options(dev), faults) {
    if (!server_.Bind("127.0.0.1:0").ok()) throw std::runtime_error("bind");
    server_.Start();
  }
  ~FaultyEmulator() { server_.Stop(); }
  std::string address() const { return server_.address(); }

 private:
  static ServerOptions Options(const TestDevice& dev) {
    ServerOptions o;
    o.root = dev.root();
    return o;
  }
  UdpFspServer server_;
};

// Three error replies to the descriptor's fetch: the journal is left out
// (its volume is unknown) and the run fails saying so; with an archive of
// the device, the unknown number is told as such, never as a mismatch.
TEST_F(ReadoutTest, ThreeErrorRepliesToTheDescriptorEndTheRunWithWhatFailed) {
  TestDevice dev(Small());
  // Which request fetches the descriptor: counted on a clean readout.
  int64_t requests = 0, descriptor = -1;
  TempDir scratch;
  ASSERT_TRUE(RunReadout(Params(dev, scratch.File("x.zip")),
                         testing::HookedUdpFactory([&](uint8_t cmd, const std::string& path, uint32_t) {
                           if (descriptor < 0 && cmd == kFspCmdGetFile && path == "EJ0/TRELVO.DAT") {
                             descriptor = requests;
                           }
                           requests++;
                           return -1;
                         }))
                  .status.ok());
  ASSERT_GE(descriptor, 0);
  FaultOptions f;
  f.error.at = descriptor;
  f.error.count = 3;
  // Waits long enough that no request is ever sent twice.
  FSPTransportFactory patient = testing::ShortUdpFactory(3000, 30000);

  {
    SCOPED_TRACE("a new archive");
    FaultyEmulator emu(dev, f);
    ReadoutParams p = Params(dev, out_.File("new.zip"));
    p.ConnectionParams = emu.address();
    RunResult r = RunReadout(p, patient);
    EXPECT_EQ(r.status.message(), JournalLeftOut(14));
    EXPECT_NE(r.log.find("level=error msg=\"" + JournalLeftOut(14) + "\""), std::string::npos) << r.log;
    EXPECT_EQ(r.out.find("Zakończono poprawnie"), std::string::npos) << r.out;
    Archive a = ReadArchive(p.ArchiveFile);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.Names(),
              (std::vector<std::string>{"FMEM/CERT.DAT", "FMEM/CERT.DAT.SIG", "FMEM/ECR_DATA.DAT",
                                        "FMEM/ECR_DATA.DAT.SIG", "FMEM/RECIDX.DAT", "device.json", "timestamps.json"}));
  }
  {
    SCOPED_TRACE("an archive of the device");
    std::string path = out_.File("a.zip");
    ASSERT_TRUE(RunReadout(Params(dev, path)).status.ok());
    dev.Write("EJ0/DOC/00000013.XML", "nowy dokument", 1800000000);
    std::string before = ReadFileBytes(path);
    FaultyEmulator emu(dev, f);
    ReadoutParams p = Params(dev, path);
    p.ConnectionParams = emu.address();
    RunResult r = RunReadout(p, patient);
    std::string want =
        "Nie pobrano pliku opisu medium EJ0/TRELVO.DAT (błąd 14): bez numeru unikatowego urządzenia "
        "nie można sprawdzić, czy archiwum " +
        path +
        " (numer unikatowy w archiwum: ABC 12345678  ) należy do tego urządzenia. Archiwum "
        "pozostawiono bez zmian";
    EXPECT_EQ(r.status.message(), want);
    EXPECT_EQ(r.log.find("Niezgodność"), std::string::npos) << r.log;
    EXPECT_TRUE(ReadFileBytes(path) == before);
    EXPECT_FALSE(FileExists(ArchiveFile::RecordPath(path)));
  }
  {
    SCOPED_TRACE("a folder of archives");
    TempDir folder;
    FaultyEmulator emu(dev, f);
    ReadoutParams p = Params(dev, "");
    p.ArchivesFolder = folder.path();
    p.ConnectionParams = emu.address();
    RunResult r = RunReadout(p, patient);
    EXPECT_EQ(r.status.message(),
              "Nie pobrano pliku opisu medium EJ0/TRELVO.DAT (błąd 14): brak numeru unikatowego urządzenia, nie "
              "można nadać nazwy plikowi archiwum w katalogu archiwów");
    EXPECT_TRUE(std::filesystem::is_empty(testing::U8(folder.path())));
  }
}

TEST_F(ReadoutTest, InvalidDescriptorEndsTheReadout) {
  TestDevice dev(Small());
  dev.Write("EJ0/TRELVO.DAT", std::string(27, 'x'), 1700000000);
  ReadoutParams p = Params(dev, out_.File("a.zip"));
  RunResult r = RunReadout(p);
  EXPECT_EQ(r.status.message(), "Deskryptor nośnika (EJ0/TRELVO.DAT) jest niepoprawny");
  EXPECT_NE(r.log.find("level=error msg=\"Deskryptor nośnika niepoprawny (nowy rodzaj)\" filename=EJ0/TRELVO.DAT"),
            std::string::npos);
  EXPECT_FALSE(FileExists(p.ArchiveFile));
}

TEST_F(ReadoutTest, UniqueNumberMismatchLeavesTheArchiveUnchanged) {
  TestDevice first(Small());
  SampleDeviceOptions o = Small();
  o.uniq = "XYZ 87654321";
  TestDevice second(o);
  std::string path = out_.File("a.zip");
  ASSERT_TRUE(RunReadout(Params(first, path)).status.ok());
  std::string before = ReadFileBytes(path);
  RunResult r = RunReadout(Params(second, path));
  EXPECT_EQ(r.status.message(),
            "Niezgodność numerów unikatowych. W archiwum " + path + " - ABC 12345678  , urządzenie XYZ 87654321  ");
  EXPECT_NE(r.log.find("level=error msg=\"Niezgodność numerów unikatowych. W archiwum ABC 12345678  , urządzenie "
                       "XYZ 87654321  \" archive="),
            std::string::npos);
  EXPECT_TRUE(ReadFileBytes(path) == before);
  EXPECT_FALSE(FileExists(ArchiveFile::RecordPath(path)));
  // A device without a descriptor has an empty number: a mismatch too.
  second.Remove("EJ0/TRELVO.DAT");
  second.Restart({});  // the emulator lets go of the file it served last
  r = RunReadout(Params(second, path));
  EXPECT_EQ(r.status.message(),
            "Niezgodność numerów unikatowych. W archiwum " + path + " - ABC 12345678  , urządzenie ");
  EXPECT_TRUE(ReadFileBytes(path) == before);
}

TEST_F(ReadoutTest, UniqueNumbersWithZeroBytesArePrintedWhole) {
  // Two numbers equal up to a zero byte: both texts show them whole.
  std::string first_uniq("AB\0C 1234\0", 10), second_uniq("AB\0C 5678\0", 10);
  SampleDeviceOptions o1 = Small(), o2 = Small();
  o1.uniq = first_uniq;
  o2.uniq = second_uniq;
  TestDevice first(o1), second(o2);
  std::string path = out_.File("a.zip");
  RunResult r1 = RunReadout(Params(first, path));
  ASSERT_TRUE(r1.status.ok()) << r1.status.message();
  EXPECT_NE(r1.log.find("msg=\"Wolumin nr 1 dla urządzenia o nr. unikatowym AB\\x00C 1234\\x00    \""),
            std::string::npos)
      << r1.log;
  RunResult r = RunReadout(Params(second, path));
  EXPECT_EQ(r.status.message(), "Niezgodność numerów unikatowych. W archiwum " + path + " - " + first_uniq +
                                    "    , urządzenie " + second_uniq + "    ");
  EXPECT_NE(r.log.find("level=error msg=\"Niezgodność numerów unikatowych. W archiwum AB\\x00C 1234\\x00    , "
                       "urządzenie AB\\x00C 5678\\x00    \" archive="),
            std::string::npos)
      << r.log;
}

TEST_F(ReadoutTest, UniqueNumberWithBytesThatAreNotUtf8MatchesItsOwnArchive) {
  SampleDeviceOptions o = Small();
  o.uniq = "AB\xff 1234";
  TestDevice dev(o);
  std::string path = out_.File("a.zip");
  ASSERT_TRUE(RunReadout(Params(dev, path)).status.ok());
  EXPECT_NE(ReadArchive(path).Find("device.json")->data.find("\"uniq\": \"AB\\ufffd 1234"), std::string::npos);
  RunResult r = RunReadout(Params(dev, path));
  EXPECT_TRUE(r.status.ok()) << r.status.message();
}

TEST_F(ReadoutTest, NumberAndDateRanges) {
  TestDevice dev(Small());
  ReadoutParams p = Params(dev, out_.File("n.zip"));
  p.RangeNum = true;
  p.NumFrom = 5;
  p.NumTo = 10;
  RunResult r = RunReadout(p);
  ASSERT_TRUE(r.status.ok());
  Archive a = ReadArchive(p.ArchiveFile);
  std::vector<std::string> docs;
  for (const auto& e : a.entries) {
    if (e.name.find("/DOC/") != std::string::npos) docs.push_back(e.name);
  }
  std::vector<std::string> want;
  for (int i = 5; i <= 10; i++) want.push_back(Format("1/EJ0/DOC/%08d.XML", i));
  EXPECT_EQ(docs, want);
  EXPECT_NE(a.Find("1/EJ0/TRELVO.DAT"), nullptr) << "outside the document folder: passes";
  EXPECT_NE(r.out.find("Plików do pobrania: 12, Plików do pominięcia: 6\n"), std::string::npos) << r.out;

  // Dates: bounds equal to file times keep those files.
  ReadoutParams d = Params(dev, out_.File("d.zip"));
  d.RangeDate = true;
  d.DateFrom = TimePoint::FromUnix(dev.MTime("EJ0/DOC/00000003.XML"), 0, Zone::UTC());
  d.DateTo = TimePoint::FromUnix(dev.MTime("EJ0/DOC/00000006.XML"), 0, Zone::Fixed(7200));
  ASSERT_TRUE(RunReadout(d).status.ok());
  Archive b = ReadArchive(d.ArchiveFile);
  std::vector<std::string> names = b.Names();
  EXPECT_EQ(names,
            (std::vector<std::string>{"1/EJ0/DOC/00000003.XML", "1/EJ0/DOC/00000004.XML", "1/EJ0/DOC/00000005.XML",
                                      "1/EJ0/DOC/00000006.XML", "device.json", "timestamps.json"}));
}

TEST_F(ReadoutTest, EmptyDownloadSetOnANewArchiveLeavesAValidEmptyArchive) {
  TestDevice dev(Small());
  ReadoutParams p = Params(dev, out_.File("a.zip"));
  p.RangeDate = true;
  p.DateFrom = TimePoint::FromUnix(1000, 0);
  p.DateTo = TimePoint::FromUnix(2000, 0);
  RunResult r = RunReadout(p);
  ASSERT_TRUE(r.status.ok());
  EXPECT_NE(r.out.find("Plików do pobrania: 0, Plików do pominięcia: 18\nZakończono poprawnie\n"), std::string::npos);
  Archive a = ReadArchive(p.ArchiveFile);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(a.entries.empty());
  EXPECT_EQ(ReadFileBytes(p.ArchiveFile).size(), 22u);
  p.RangeDate = false;
  ASSERT_TRUE(RunReadout(p).status.ok());
  ExpectDeviceFilesIn(ReadArchive(p.ArchiveFile), dev, 1);
}

TEST_F(ReadoutTest, AutomaticNaming) {
  SampleDeviceOptions o = Small();
  o.uniq = "ABC 12345678";
  TestDevice dev(o);
  ReadoutParams p = Params(dev, "");
  p.ArchivesFolder = out_.path() + "/./sub/..";
  RunResult r = RunReadout(p);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  std::string path = out_.File("ABC_12345678__.zip");
  EXPECT_NE(r.out.find("Utworzono plik archiwum: " + path + "\n"), std::string::npos) << r.out;
  ExpectDeviceFilesIn(ReadArchive(path), dev, 1);
}

TEST_F(ReadoutTest, AutomaticNamingRefusesUnsafeOrEmptyUniqueNumbers) {
  for (const char* uniq : {"AB/../../x", "AB\\x", "C:AB", "AB..", "AB\x01"}) {
    SampleDeviceOptions o = Small(10);
    o.uniq = uniq;
    TestDevice dev(o);
    TempDir folder;
    ReadoutParams p = Params(dev, "");
    p.ArchivesFolder = folder.path();
    RunResult r = RunReadout(p);
    EXPECT_FALSE(r.status.ok()) << uniq;
    EXPECT_NE(r.status.message().find("nie może być nazwą pliku archiwum"), std::string::npos) << r.status.message();
    EXPECT_TRUE(std::filesystem::is_empty(testing::U8(folder.path()))) << uniq;
  }
  TestDevice dev(Small(10));
  dev.Remove("EJ0/TRELVO.DAT");
  TempDir folder;
  ReadoutParams p = Params(dev, "");
  p.ArchivesFolder = folder.path();
  RunResult r = RunReadout(p);
  EXPECT_NE(r.status.message().find("Brak numeru unikatowego urządzenia"), std::string::npos) << r.status.message();
  EXPECT_TRUE(std::filesystem::is_empty(testing::U8(folder.path())));
}

TEST_F(ReadoutTest, FaultsOnTheLineGiveTheSameArchive) {
  SampleDeviceOptions o = Small(30);
  TestDevice clean(o);
  FaultOptions f;
  f.drop.rate = 0.05;
  f.corrupt.rate = 0.05;
  f.duplicate.rate = 0.1;
  f.stale.rate = 0.05;
  f.delay.rate = 0.05;
  f.delay_ms = 60;
  f.seed = 7;
  TestDevice faulty(o, f);
  ReadoutParams a = Params(clean, out_.File("clean.zip"));
  ReadoutParams b = Params(faulty, out_.File("faulty.zip"));
  ASSERT_TRUE(RunReadout(a).status.ok());
  RunResult r = RunReadout(b, testing::ShortUdpFactory(40, 5000));
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  ExpectSameDeviceFiles(a.ArchiveFile, b.ArchiveFile);
}

TEST_F(ReadoutTest, ShortOrFailedFetchesAreFailuresAndKeepTheirOldTimestamp) {
  TestDevice dev(Small());
  std::string path = out_.File("a.zip");
  ReadoutParams p = Params(dev, path);
  ASSERT_TRUE(RunReadout(p).status.ok());
  std::string doc2 = "EJ0/DOC/00000002.XML", doc10 = "EJ0/DOC/00000010.XML";
  int64_t old2 = dev.MTime(doc2);
  std::string old10 = dev.Read(doc10);
  // Doc 2 changed (same size, new time) and its fetch fails; doc 10 changed
  // and is cut short on the device between the listing and the fetch.
  std::string new2 = dev.Read(doc2);
  std::reverse(new2.begin(), new2.end());
  dev.Write(doc2, new2, old2 + 60);
  dev.Write(doc10, std::string(old10.size(), 'n'), dev.MTime(doc10) + 60);
  RunResult r = RunReadout(p, testing::HookedUdpFactory([&](uint8_t cmd, const std::string& path, uint32_t pos) {
                             if (cmd == kFspCmdGetFile && path == doc2) return FspStatusNumber(kFspFileFailed);
                             if (cmd == kFspCmdGetFile && path == doc10 && pos == 0)
                               dev.Write(doc10, std::string(500, 'n'), dev.MTime(doc10));
                             return -1;
                           }));
  EXPECT_EQ(r.status.message(), "Nie pobrano części plików:\n Pobieranie zakończone niepowodzeniem: " + doc2 +
                                    ";Pobieranie zakończone niepowodzeniem: " + doc10 + "\n");
  EXPECT_NE(r.log.find("level=warning msg=\"Pobieranie zakończone niepowodzeniem\" filename=EJ0/DOC/00000002.XML"),
            std::string::npos);
  Archive a = ReadArchive(path);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.Find("1/" + doc10)->data, old10) << "the complete old copy stays";
  EXPECT_NE(a.Find("timestamps.json")
                ->data.find(Format("{\"f\":\"1/%s\",\"t\":%lld}", doc2.c_str(), static_cast<long long>(old2))),
            std::string::npos);
  // The next readout takes the new version.
  dev.Write(doc10, std::string(old10.size(), 'n'), dev.MTime(doc10));
  r = RunReadout(p);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_NE(r.out.find("Plików do pobrania: 2,"), std::string::npos) << r.out;
  a = ReadArchive(path);
  EXPECT_EQ(a.Find("1/" + doc2)->data, new2);
  EXPECT_EQ(a.Find("1/" + doc10)->data, std::string(old10.size(), 'n'));
}

TEST_F(ReadoutTest, InterruptionDuringTheDownloadCompletesTheArchive) {
  TestDevice dev(Small());
  ReadoutParams p = Params(dev, out_.File("a.zip"));
  RunResult r = RunReadout(p, testing::HookedUdpFactory([](uint8_t cmd, const std::string& path, uint32_t) {
                             if (cmd == kFspCmdGetFile && path == "EJ0/DOC/00000001.XML") SetInterruptedForTest(true);
                             return -1;
                           }));
  EXPECT_EQ(r.status.message(), kInterruptedText);
  Archive a = ReadArchive(p.ArchiveFile);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.Names(), (std::vector<std::string>{"1/EJ0/DOC/00000001.XML", "device.json", "timestamps.json"}));
  SetInterruptedForTest(false);
}

TEST_F(ReadoutTest, InterruptionBeforeTheDownloadRemovesANewArchive) {
  TestDevice dev(Small());
  ReadoutParams p = Params(dev, out_.File("a.zip"));
  RunResult r = RunReadout(p, testing::HookedUdpFactory([](uint8_t cmd, const std::string& path, uint32_t) {
                             if (cmd == kFspCmdGetFile && path == "EJ0/TRELVO.DAT") SetInterruptedForTest(true);
                             return -1;
                           }));
  EXPECT_EQ(r.status.message(), kInterruptedText);
  EXPECT_FALSE(FileExists(p.ArchiveFile));
}

TEST_F(ReadoutTest, ASecondReadoutOfALockedArchiveTouchesNothing) {
  TestDevice dev(Small());
  std::string path = out_.File("a.zip");
  ASSERT_TRUE(RunReadout(Params(dev, path)).status.ok());
  dev.Write("EJ0/DOC/00000001.XML", "changed", 1800000000);
  std::string before = ReadFileBytes(path);
  std::unique_ptr<File> holder;
  ASSERT_TRUE(Env::Default()->OpenFile(path, OpenMode::kReadWrite, &holder).ok());
  bool locked = false;
  ASSERT_TRUE(holder->TryLockExclusive(&locked).ok());
  ASSERT_TRUE(locked);
  // A record as a running readout keeps it: the refused run must not use it.
  testing::WriteFileBytes(ArchiveFile::RecordPath(path), "record of the running readout");
  RunResult r = RunReadout(Params(dev, path));
  EXPECT_EQ(
      r.status.message(),
      "Plik archiwum " + path + " jest właśnie używany przez inne uruchomienie journfetch, journrezip lub journcheck");
  EXPECT_TRUE(ReadFileBytes(path) == before);
  EXPECT_EQ(ReadFileBytes(ArchiveFile::RecordPath(path)), "record of the running readout");
  holder->Close().IgnoreError();
}

TEST_F(ReadoutTest, AReadoutKilledWhileAppendingIsUndoneByTheNextOne) {
  TestDevice dev(Small(20));
  std::string path = out_.File("a.zip");
  ReadoutParams half = Params(dev, path);
  half.RangeNum = true;
  half.NumFrom = 1;
  half.NumTo = 10;
  ASSERT_TRUE(RunReadout(half).status.ok());
  std::vector<std::string> earlier = ReadArchive(path).Names();
  std::string before = ReadFileBytes(path);
  LeaveKilledAppend(path, 100000);
  EXPECT_FALSE(ReadArchive(path).ok) << "junk past the search window";
  RunResult r = RunReadout(Params(dev, path));
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_NE(r.log.find("Przywrócono plik archiwum do stanu sprzed nieukończonego odczytu"), std::string::npos);
  Archive a = ReadArchive(path);
  ExpectDeviceFilesIn(a, dev, 1);
  EXPECT_EQ(ReadFileBytes(path).compare(0, before.size(), before), 0) << "old bytes kept";
  EXPECT_FALSE(FileExists(ArchiveFile::RecordPath(path)));

  // A new archive whose first readout was killed starts afresh.
  std::string fresh = out_.File("b.zip");
  {
    ArchiveFile* b = Abandoned();
    ArchiveFile::Failure failure;
    ASSERT_TRUE(b->Open(fresh, &failure).ok());
    ASSERT_TRUE(b->created());
    ASSERT_TRUE(b->BeginWrite().ok());
    ASSERT_TRUE(b->file()->Write("PK\3\4partial", 11).ok());
    b->file()->Close().IgnoreError();
  }
  r = RunReadout(Params(dev, fresh));
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  ExpectDeviceFilesIn(ReadArchive(fresh), dev, 1);
}

TEST_F(ReadoutTest, ATornRecoveryRecordIsDroppedWithoutTouchingTheArchive) {
  TestDevice dev(Small(10));
  std::string path = out_.File("a.zip");
  ASSERT_TRUE(RunReadout(Params(dev, path)).status.ok());
  std::string before = ReadFileBytes(path);
  // A record cut short by a power loss: nothing was appended behind it.
  testing::WriteFileBytes(ArchiveFile::RecordPath(path), "TRVODZ1\n\x05");
  RunResult r = RunReadout(Params(dev, path));
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_TRUE(ReadFileBytes(path) == before);
  EXPECT_FALSE(FileExists(ArchiveFile::RecordPath(path)));
}

// An Env whose files stop taking bytes once `quota` bytes were written to
// paths containing `match`, as a full disk does.
class FullDiskEnv : public testing::CaptureEnv {
 public:
  FullDiskEnv(std::string match, int64_t quota) : match_(std::move(match)), left_(quota) {}
  Status OpenFile(const std::string& p, OpenMode m, std::unique_ptr<File>* f) override {
    Status s = testing::CaptureEnv::OpenFile(p, m, f);
    if (s.ok() && p.find(match_) != std::string::npos) *f = std::make_unique<Quota>(std::move(*f), &left_);
    return s;
  }

 private:
  class Quota : public FileWrapper {
   public:
    Quota(std::unique_ptr<File> f, int64_t* left) : FileWrapper(std::move(f)), left_(left) {}
    Status Write(const void* b, size_t n) override {
      size_t take = static_cast<size_t>(std::min<int64_t>(*left_, static_cast<int64_t>(n)));
      if (take > 0) target()->Write(b, take).IgnoreError();
      *left_ -= static_cast<int64_t>(take);
      return take < n ? Status::Error("write: No space left on device") : Status::OK();
    }

   private:
    int64_t* left_;
  };
  std::string match_;
  int64_t left_;
};

TEST_F(ReadoutTest, AFullDiskLeavesTheArchiveAsItWas) {
  TestDevice dev(Small(20));
  std::string path = out_.File("a.zip");
  ReadoutParams half = Params(dev, path);
  half.RangeNum = true;
  half.NumFrom = 1;
  half.NumTo = 10;
  ASSERT_TRUE(RunReadout(half).status.ok());
  std::string before = ReadFileBytes(path);
  for (int64_t quota : {0, 5000, 20000}) {
    FullDiskEnv env("a.zip", quota);
    RunResult r = RunReadout(Params(dev, path), testing::ShortUdpFactory(), "info", &env);
    EXPECT_FALSE(r.status.ok()) << quota;
    EXPECT_TRUE(ReadFileBytes(path) == before) << quota << " " << r.status.message();
    EXPECT_FALSE(FileExists(ArchiveFile::RecordPath(path)));
  }
  {
    FullDiskEnv env("a.zip", 15000);
    RunResult r = RunReadout(Params(dev, path), testing::ShortUdpFactory(), "info", &env);
    EXPECT_EQ(r.status.message().rfind("Zapis archiwum nie powiódł się:  ", 0), 0u) << r.status.message() << r.log;
    EXPECT_NE(r.log.find("level=error msg=\"Zapis archiwum nie powiódł się\" error="), std::string::npos);
  }
  RunResult r = RunReadout(Params(dev, path));
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  ExpectDeviceFilesIn(ReadArchive(path), dev, 1);

  // A new archive that cannot be written is removed.
  FullDiskEnv env("b.zip", 30000);
  std::string fresh = out_.File("b.zip");
  r = RunReadout(Params(dev, fresh), testing::ShortUdpFactory(), "info", &env);
  EXPECT_FALSE(r.status.ok());
  EXPECT_FALSE(FileExists(fresh));
  EXPECT_FALSE(FileExists(ArchiveFile::RecordPath(fresh)));
}

// The text with which a readout refuses an archive whose newest end record
// is not its last bytes.
std::string DamagedEndText(const std::string& path) {
  return "Archiwum " + path +
         " jest uszkodzone: nie kończy się zapisem końca katalogu (koniec pliku jest ucięty lub uszkodzony), więc "
         "katalog może pomijać najnowsze pliki. Do archiwum niczego nie dopisano; odzyskaj je poleceniem: "
         "journcheck -odzyskaj " +
         path + " NOWE.zip";
}

TEST_F(ReadoutTest, AnArchiveWhoseNewestEndRecordIsNotItsEndIsRefusedUntouched) {
  // Two readouts leave two end records; the reader's search takes the
  // earlier one when the newest is cut short or claims a comment that is
  // not there. Appending on that directory would drop documents 11 to 20.
  TestDevice dev(Small(20));
  std::string path = out_.File("a.zip");
  ReadoutParams half = Params(dev, path);
  half.RangeNum = true;
  half.NumFrom = 1;
  half.NumTo = 10;
  ASSERT_TRUE(RunReadout(half).status.ok());
  ASSERT_TRUE(RunReadout(Params(dev, path)).status.ok());
  const std::string whole = ReadFileBytes(path);
  ASSERT_EQ(whole.compare(whole.size() - 22, 4, "PK\5\6"), 0);
  std::vector<std::pair<std::string, std::string>> cases;
  for (size_t cut = 1; cut <= 22; cut++)
    cases.push_back({Format("cut by %zu", cut), whole.substr(0, whole.size() - cut)});
  std::string claims = whole;
  claims[claims.size() - 2] = 5;  // a comment of 5 bytes, none there
  cases.push_back({"comment length beyond the end", claims});
  std::string short_comment = whole;
  short_comment[short_comment.size() - 2] = 9;
  cases.push_back({"comment one byte short", short_comment + "kopia 1."});
  for (const auto& [label, bytes] : cases) {
    SCOPED_TRACE(label);
    testing::WriteFileBytes(path, bytes);
    RunResult r = RunReadout(Params(dev, path));
    EXPECT_EQ(r.status.message(), DamagedEndText(path));
    EXPECT_NE(r.log.find("level=error msg=\"Archiwum "), std::string::npos) << r.log;
    EXPECT_EQ(r.out.find("Pobieranie plików"), std::string::npos) << r.out;
    EXPECT_TRUE(ReadFileBytes(path) == bytes);
    EXPECT_FALSE(FileExists(ArchiveFile::RecordPath(path)));
  }
  // A comment that is there whole ends the archive: it is taken as it is.
  std::string commented = whole;
  commented[commented.size() - 2] = 8;
  testing::WriteFileBytes(path, commented + "kopia 1.");
  RunResult r = RunReadout(Params(dev, path));
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_NE(r.out.find("Plików do pobrania: 0, Plików do pominięcia: 26\n"), std::string::npos) << r.out;
}

TEST_F(ReadoutTest, ConnectionFailures) {
  ReadoutParams p;
  p.ConnectionType = kSessionUdp;
  p.ConnectionParams = "127.0.0.1:70000";
  p.ArchiveFile = out_.File("a.zip");
  RunResult r = RunReadout(p);
  EXPECT_EQ(r.status.message(), "Niewłaściwy numer portu :  70000\n");
  EXPECT_NE(r.log.find("level=error msg=\"Niewłaściwy numer portu\" port=70000"), std::string::npos);
  EXPECT_EQ(r.out, "");
  p.ConnectionType = 9;
  r = RunReadout(p);
  EXPECT_EQ(r.status.message(), "Nie można połączyć się z urządzeniem");
  EXPECT_NE(r.log.find("msg=\"Nie można połączyć się z urządzeniem\" connparams=\"127.0.0.1:70000\" conntype=9"),
            std::string::npos)
      << r.log;
  EXPECT_FALSE(FileExists(p.ArchiveFile));
  // A listing that fails.
  TestDevice dev(Small(10));
  r = RunReadout(Params(dev, p.ArchiveFile),
                 testing::HookedUdpFactory([](uint8_t cmd, const std::string& path, uint32_t) {
                   return cmd == kFspCmdGetDir && path == "EJ0/DOC" ? FspStatusNumber(kFspNoReply) : -1;
                 }));
  EXPECT_EQ(r.status.message(), "Przeszukiwanie katalogu nie powiodło się: EJ0/DOC, błąd 11");
  EXPECT_NE(r.log.find("msg=\"Przeszukiwanie katalogu nie powiodło się\" archive=EJ0/DOC code=11"), std::string::npos);
}

TEST_F(ReadoutTest, ArchiveThatIsNotAZipIsNotTouched) {
  TestDevice dev(Small(10));
  std::string path = out_.File("a.zip");
  testing::WriteFileBytes(path, "not a zip");
  RunResult r = RunReadout(Params(dev, path));
  EXPECT_EQ(r.status.message(),
            "Nie można odczytać zawartości archiwum:  " + path + "  :  zip: not a valid zip file\n");
  EXPECT_EQ(ReadFileBytes(path), "not a zip");
}

TEST_F(ReadoutTest, ALateReplyToAnEarlierTransactionIsNeverTakenForALaterOne) {
  // A late reply stays on the way while later transactions run. A random
  // source that alternates between two numbers hands each transaction the
  // number of the one before last: the request for the next file's first
  // block would take the previous file's first block.
  SampleDeviceOptions o = Small(20);
  TestDevice clean(o);
  FaultOptions f;
  f.delay.rate = 0.3;
  f.delay_ms = 30;
  f.seed = 7;
  TestDevice faulty(o, f);
  ReadoutParams a = Params(clean, out_.File("clean.zip"));
  ReadoutParams b = Params(faulty, out_.File("faulty.zip"));
  ASSERT_TRUE(RunReadout(a).status.ok());
  auto draws = std::make_shared<int>(0);
  FSPTransportFactory cycling = [draws](int64_t type) -> std::unique_ptr<FSPConnection> {
    if (type != kSessionUdp) return nullptr;
    auto c = std::make_unique<FSPConnectionUDP>();
    c->transactor().timing() = TransactionTiming{20, 5000, 5, 500};
    c->transactor().setRandomSource([draws] { return static_cast<uint16_t>(((*draws)++ % 2 + 1) << 3); });
    return c;
  };
  RunResult r = RunReadout(b, cycling);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  ExpectSameDeviceFiles(a.ArchiveFile, b.ArchiveFile);
}

}  // namespace
}  // namespace trv
