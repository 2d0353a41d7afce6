// Interoperability with Info-ZIP zip/unzip, 7-Zip and Python's zipfile:
// archives this library writes pass their tests, and theirs read back here
// with the same bytes and times.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/env.h"
#include "tests/support/temp-dir.h"
#include "tests/zip/zip_test_util.h"
#include "zip/reader.h"
#include "zip/writer.h"

namespace trv {
namespace zip {
namespace {

using namespace testing;  // NOLINT

// The exit status of a shell command, or -1 when popen fails or the child did not exit normally,
// with its stdout and stderr together in `text`.
struct Output {
  int code;
  std::string text;
};

// Runs `cmd` through popen and reads the pipe to its end before pclose, so all output is collected
// before the exit status is taken.
Output Shell(const std::string& cmd) {
  Output o{-1, ""};
  // Appending " 2>&1" sends the tool's error messages into the same pipe, so failed expectations
  // can print them.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return o;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) o.text.append(buf, n);
  int st = pclose(p);
  // pclose gives a wait status, not an exit code; a child ended by a signal is reported as -1.
  o.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

// Binary mode keeps the bytes unchanged; write errors are not reported.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened yields an empty string, since nothing is extracted from the
// unopened buffer.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Each test gets its own temporary directory; `tmp_` is declared before `dir_` so it exists when
// `dir_` is initialised from it.
class Interop : public ::testing::Test {
 public:
  std::string Path(const std::string& name) { return dir_ + "/" + name; }

  // The archive opened through the platform's file, as the programs do.
  struct Opened {
    std::unique_ptr<trv::File> file;
    std::unique_ptr<FileReaderAt> src;
    std::unique_ptr<Reader> reader;
  };
  // Members of Opened are destroyed in reverse order, so the reader goes before the FileReaderAt
  // it reads through, and that before the file it wraps. A failure is reported through EXPECT and
  // leaves the later members null, so callers must check `reader`.
  Opened OpenArchive(const std::string& path, OpenMode mode = OpenMode::kRead) {
    Opened o;
    EXPECT_TRUE(Env::Default()->OpenFile(path, mode, &o.file).ok()) << path;
    if (!o.file) return o;
    uint64_t size = 0;
    EXPECT_TRUE(o.file->Size(&size).ok());
    o.src = std::make_unique<FileReaderAt>(o.file.get());
    auto r = NewReader(o.src.get(), static_cast<int64_t>(size));
    EXPECT_TRUE(r.ok()) << path << ": " << r.status().message();
    if (r.ok()) o.reader = std::move(r.value());
    return o;
  }

  // Python's view: testzip() result, then per entry name, size, date_time
  // and the CRC-32 of the bytes it extracted.
  std::string PythonListing(const std::string& archive) {
    // The script is rewritten into the temporary directory on every call; its output is compared
    // as text with lines built by PyLine.
    std::string script = Path("list.py");
    WriteFile(script,
              "import sys, zipfile, zlib\n"
              "z = zipfile.ZipFile(sys.argv[1])\n"
              "print('testzip', z.testzip())\n"
              "for i in z.infolist():\n"
              "    d = z.read(i)\n"
              "    print(repr(i.filename), i.file_size, '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time,\n"
              "          '%08x' % (zlib.crc32(d) & 0xffffffff), len(d))\n");
    // Paths are wrapped in single quotes for the shell.
    Output o = Shell("python3 '" + script + "' '" + archive + "'");
    EXPECT_EQ(o.code, 0) << o.text;
    return o.text;
  }

  trv::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

// What Python prints for one of our entries: the UTC clock of the time set
// (MS-DOS fields), or 1980-00-00 for an entry without time.
std::string PyLine(const std::string& pyname, const std::string& data, int64_t t) {
  // Odd seconds are cleared because MS-DOS time counts in two-second units: a clock second of 59
  // prints as 58. The size is printed twice, once as file_size and once as the length of the
  // extracted bytes.
  char when[64];
  if (t == 0) {
    snprintf(when, sizeof(when), "1980-00-00 00:00:00");
  } else {
    Civil c = TimePoint::FromUnix(t).ToCivil();
    snprintf(when, sizeof(when), "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(c.year), c.month, c.day, c.hour,
             c.minute, c.second & ~1);
  }
  char crc[16];
  // Lowercase eight-digit hex, the same format the script uses.
  snprintf(crc, sizeof(crc), "%08x", Crc(data));
  return pyname + " " + std::to_string(data.size()) + " " + when + " " + crc + " " + std::to_string(data.size()) + "\n";
}

// `pyname` is the name as Python's repr prints it, quotes included.
struct Entry {
  std::string name, pyname, data;
  int64_t t;  // 0: Create without time
};

// An entry with `t` of 0 goes through Create; any other goes through CreateHeader, stored when
// under 100 bytes and deflated otherwise. The first failing step returns its status without Close.
Status WriteEntries(Writer* w, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    std::shared_ptr<Sink> out;
    if (e.t == 0) {
      auto c = w->Create(e.name);
      if (!c.ok()) return c.status();
      out = *c;
    } else {
      auto fh = std::make_shared<FileHeader>();
      fh->Name = e.name;
      fh->Method = e.data.size() < 100 ? kStore : kDeflate;
      // As the agent does: the device's clock shown in the local zone, taken as UTC.
      fh->SetModTime(TimePoint::FromUnix(e.t, 0, Zone::Fixed(7200)));
      auto c = w->CreateHeader(fh);
      if (!c.ok()) return c.status();
      out = *c;
    }
    // Data goes out in pieces of at most 5000 bytes: the 300000-byte entry takes 60 writes, a
    // 5000-byte one a single write.
    for (size_t i = 0; i < e.data.size(); i += 5000) {
      Status s = out->Write(e.data.data() + i, std::min<size_t>(5000, e.data.size() - i));
      if (!s.ok()) return s;
    }
  }
  return w->Close();
}

// Needs unzip, 7z and python3 on the PATH; each tool must exit with 0 and print its success
// phrase.
void ExpectToolsAccept(Interop* t, const std::string& archive, const std::string& want_py) {
  Output u = Shell("unzip -t '" + archive + "'");
  EXPECT_EQ(u.code, 0) << u.text;
  EXPECT_NE(u.text.find("No errors detected"), std::string::npos) << u.text;
  Output s = Shell("7z t '" + archive + "'");
  EXPECT_EQ(s.code, 0) << s.text;
  EXPECT_NE(s.text.find("Everything is Ok"), std::string::npos) << s.text;
  // "testzip None" is what testzip prints when every entry's CRC matched.
  EXPECT_EQ(t->PythonListing(archive), "testzip None\n" + want_py);
}

TEST_F(Interop, ToolsAcceptNewAndAppendedArchives) {
  std::string big(300000, '\0');
  // Each byte is one of eight letters shifted by (i / 1000) % 3, so at i = 1000 the 'a' becomes
  // 'b'; the data compresses without being uniform.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>("abcdefgh"[i % 8] + (i / 1000) % 3);
  const int64_t t1 = 1700000000, t2 = 1710000001, t3 = 1720000000;
  std::vector<Entry> first = {
      {"FMEM/FM.BIN", "'FMEM/FM.BIN'", big, t1},
      {"EJ0/12/00000001.TXT", "'EJ0/12/00000001.TXT'", "short", t1},
      {"EJ0/12/za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87.txt", "'EJ0/12/zażółć.txt'", std::string(150, 'z'), t2},
      {"EJ0/empty/", "'EJ0/empty/'", "", t2},
      {"device.json", "'device.json'", "{\"a\":1}", 0},
      {"timestamps.json", "'timestamps.json'", "{}", 0},
  };
  std::string path = Path("new.zip");
  {
    std::unique_ptr<trv::File> f;
    ASSERT_TRUE(Env::Default()->OpenFile(path, OpenMode::kCreateTruncate, &f).ok());
    FileSink sink(f.get());
    auto w = NewWriter(&sink);
    ASSERT_TRUE(WriteEntries(w.get(), first).ok());
    ASSERT_TRUE(f->Close().ok());
  }
  std::string want;
  for (const Entry& e : first) want += PyLine(e.pyname, e.data, e.t);
  ExpectToolsAccept(this, path, want);

  // Append as the agent does: read, seek to the end, continue; two runs.
  std::vector<Entry> second = {
      {"EJ0/12/00000001.TXT", "'EJ0/12/00000001.TXT'", std::string(5000, 'n'), t3},
      {"EJ0/12/00000002.TXT", "'EJ0/12/00000002.TXT'", "two", t3},
      {"device.json", "'device.json'", "{\"a\":2}", 0},
      {"timestamps.json", "'timestamps.json'", "{\"b\":2}", 0},
  };
  std::string before = ReadFile(path);
  for (int run = 0; run < 2; run++) {
    // Read-write mode lets the same file be read as an archive and then written at its end.
    Opened o = OpenArchive(path, OpenMode::kReadWrite);
    ASSERT_TRUE(o.reader);
    uint64_t end;
    // The file position is moved to the end so the FileSink writes after the old bytes.
    ASSERT_TRUE(o.file->SeekEnd(&end).ok());
    FileSink sink(o.file.get());
    auto w = o.reader->Append(&sink);
    ASSERT_TRUE(WriteEntries(w.get(), second).ok());
    ASSERT_TRUE(o.file->Close().ok());
  }
  std::string after = ReadFile(path);
  EXPECT_EQ(after.substr(0, before.size()), before);  // old bytes untouched
  // Entries whose names come again in `second` are left out of the listing, and after two runs
  // each name still appears once: three old entries and four new ones.
  want = PyLine(first[0].pyname, first[0].data, t1) + PyLine(first[2].pyname, first[2].data, t2) +
         PyLine(first[3].pyname, "", t2);
  for (const Entry& e : second) want += PyLine(e.pyname, e.data, e.t);
  ExpectToolsAccept(this, path, want);

  // And this library reads its own archive the same way.
  Opened o = OpenArchive(path);
  ASSERT_TRUE(o.reader);
  // 7 = the 3 old entries not replaced + the 4 of `second`.
  ASSERT_EQ(o.reader->files().size(), 7u);
  std::string got;
  EXPECT_TRUE(ReadEntry(o.reader->files()[0], &got).IsEndOfData());
  EXPECT_EQ(got, big);
  // Index 3 is the first entry of `second`, written with time t3 and a fixed-offset zone.
  EXPECT_EQ(o.reader->files()[3].header().Modified.Unix(), t3);
  EXPECT_EQ(o.reader->files()[3].header().Modified.zone().kind, Zone::Kind::kFixed);
}

// The entry of `path` named `name`, or nullptr.
const File* Find(const Reader& r, const std::string& name) {
  // Linear scan; the first entry with that name wins.
  for (const File& f : r.files()) {
    if (f.header().Name == name) return &f;
  }
  return nullptr;
}

TEST_F(Interop, ReadsInfoZipArchives) {
  std::string data(70000, '\0');
  // Byte values stay in the range 20 to 116, a pattern deflate can compress.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 31 % 97 + 20);
  WriteFile(Path("in.bin"), data);
  std::string name = "za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87.txt";
  WriteFile(Path(name), "utf-8 name");
  const int64_t mtime = 1612345678;  // 2021-02-03T09:47:58Z, winter in Warsaw
  ASSERT_EQ(Shell("cd '" + dir_ + "' && touch -d @" + std::to_string(mtime) + " in.bin '" + name + "'").code, 0);
  // TZ sets the zone zip uses for the local MS-DOS time fields, and the UTF-8 locale lets the
  // non-ASCII name through.
  std::string env = "cd '" + dir_ + "' && TZ=Europe/Warsaw LC_ALL=C.UTF-8 ";
  struct Case {
    const char* what;
    std::string cmd;
    std::string entry;
    std::string data;
    bool descriptor;
    bool zip64_field;
    bool unix_time;  // the zip carries the file's mtime (UT field)
  } cases[] = {
      {"stored from stdin", "zip -q -0 - - < in.bin | cat > a.zip", "-", data, true, false, false},
      {"deflated from stdin", "zip -q -6 - - < in.bin | cat > a.zip", "-", data, true, false, false},
      {"deflated file", "zip -q a.zip in.bin", "in.bin", data, false, false, true},
      {"forced zip64", "zip -q -fz a.zip in.bin", "in.bin", data, false, true, true},
      {"UTF-8 name", "zip -q a.zip '" + name + "'", name, "utf-8 name", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The old archive is removed so zip creates a new one rather than updating it.
    Shell("rm -f '" + Path("a.zip") + "'");
    // In the stdin cases zip writes to a pipe through cat, which it cannot seek back in; those
    // cases expect flag bit 3, the data descriptor.
    Output o = Shell(env + c.cmd);
    ASSERT_EQ(o.code, 0) << o.text;
    Opened a = OpenArchive(Path("a.zip"));
    ASSERT_TRUE(a.reader);
    const File* f = Find(*a.reader, c.entry);
    ASSERT_NE(f, nullptr);
    std::string got;
    EXPECT_TRUE(ReadEntry(*f, &got).IsEndOfData());
    EXPECT_EQ(got, c.data);
    const FileHeader& h = f->header();
    EXPECT_EQ((h.Flags & 8) != 0, c.descriptor);
    // A zip64 extra field is recognised by its little-endian tag 1, either at the start of the
    // extra data or followed by a data size of 16, 8 or 24.
    EXPECT_EQ(h.Extra.find(std::string("\x01\x00", 2)) == 0 ||
                  h.Extra.find(std::string("\x01\x00\x10\x00", 4)) != std::string::npos ||
                  h.Extra.find(std::string("\x01\x00\x08\x00", 4)) != std::string::npos ||
                  h.Extra.find(std::string("\x01\x00\x18\x00", 4)) != std::string::npos,
              c.zip64_field);
    if (c.unix_time) {
      // The UT field gives the instant; the local MS-DOS fields the zone.
      EXPECT_EQ(h.Modified.Unix(), mtime);
      EXPECT_EQ(h.Modified.zone().kind, Zone::Kind::kFixed);
      // The local clock reads 10:47:58 and the instant is 09:47:58 UTC, so the offset is 3600
      // seconds.
      EXPECT_EQ(h.Modified.zone().offset, 3600);
      EXPECT_EQ(h.Modified.ClockText(), "2021-02-03T10:47:58");
    }
  }

  // Archive and entry comments.
  Shell("rm -f '" + Path("a.zip") + "'");
  // zip -c reads the entry comment and -z the archive comment from stdin; the expected comments
  // carry no trailing newline.
  ASSERT_EQ(Shell(env + "zip -q a.zip in.bin && printf 'entry note\\n' | zip -q -c a.zip in.bin && "
                        "printf 'archive note\\n' | zip -q -z a.zip")
                .code,
            0);
  Opened a = OpenArchive(Path("a.zip"));
  ASSERT_TRUE(a.reader);
  EXPECT_EQ(a.reader->comment(), "archive note");
  ASSERT_EQ(a.reader->files().size(), 1u);
  EXPECT_EQ(a.reader->files()[0].header().Comment, "entry note");
}

TEST_F(Interop, Reads7ZipNtfsTimes) {
  WriteFile(Path("f.txt"), std::string(1000, 'f'));
  // -mtc=on makes 7-Zip store NTFS times, the extra field with tag 0x000a checked below.
  ASSERT_EQ(Shell("cd '" + dir_ +
                  "' && touch -d '2021-05-06 07:08:09.123456789Z' f.txt && "
                  "TZ=Europe/Warsaw 7z a -tzip -mtc=on a.zip f.txt")
                .code,
            0);
  Opened a = OpenArchive(Path("a.zip"));
  ASSERT_TRUE(a.reader);
  const FileHeader& h = a.reader->files()[0].header();
  EXPECT_NE(h.Extra.find(std::string("\x0a\x00", 2)), std::string::npos);
  EXPECT_EQ(h.Modified.UTC().RFC3339(), "2021-05-06T07:08:09Z");
  // 123456789 ns truncates to 1234567 ticks of 100 ns, which is 123456700 ns.
  EXPECT_EQ(h.Modified.Nanos(), 123456700);  // 100-ns ticks
  EXPECT_EQ(h.Modified.zone().kind, Zone::Kind::kFixed);
  // Any offset found must be a whole number of 15-minute steps.
  EXPECT_EQ(h.Modified.zone().offset % 900, 0);
  std::string got;
  EXPECT_TRUE(ReadEntry(a.reader->files()[0], &got).IsEndOfData());
  EXPECT_EQ(got, std::string(1000, 'f'));
}

TEST_F(Interop, ReadsPythonZip64WithManyEntries) {
  std::string script = Path("make.py");
  WriteFile(script,
            "import sys, zipfile\n"
            "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, allowZip64=True) as z:\n"
            "    for i in range(66000):\n"
            "        zi = zipfile.ZipInfo('e/%06d' % i, (2020, 1 + i % 12, 1 + i % 28, i % 24, i % 60, (i % 30) * 2))\n"
            "        zi.compress_type = zipfile.ZIP_DEFLATED if i % 2 else zipfile.ZIP_STORED\n"
            "        z.writestr(zi, ('entry %d ' % i) * (i % 7))\n");
  Output o = Shell("python3 '" + script + "' '" + Path("p.zip") + "'");
  ASSERT_EQ(o.code, 0) << o.text;
  std::string bytes = ReadFile(Path("p.zip"));
  // 66000 entries exceed a 16-bit count, so zip64 end records are written; the locator starts 42
  // bytes from the end, its 20 bytes followed by the 22-byte end record with no comment.
  ASSERT_EQ(Get32(bytes, bytes.size() - 42), kDirectory64LocSignature);  // zip64 end records
  Opened a = OpenArchive(Path("p.zip"));
  ASSERT_TRUE(a.reader);
  ASSERT_EQ(a.reader->files().size(), 66000u);
  // Indices on both sides of 65535 and 65536 check the entries past the 16-bit limit.
  for (int i : {0, 1, 6, 12345, 65534, 65535, 65536, 65999}) {
    const File& f = a.reader->files()[i];
    char name[16];
    snprintf(name, sizeof(name), "e/%06d", i);
    EXPECT_EQ(f.header().Name, name);
    std::string want;
    for (int k = 0; k < i % 7; k++) want += "entry " + std::to_string(i) + " ";
    std::string got;
    EXPECT_TRUE(ReadEntry(f, &got).IsEndOfData());
    EXPECT_EQ(got, want);
    // Python writes only the MS-DOS fields, so the time reads back in UTC; seconds are always
    // even, matching the two-second units.
    TimePoint t = TimePoint::FromCivil(2020, 1 + i % 12, 1 + i % 28, i % 24, i % 60, (i % 30) * 2, 0, Zone::UTC());
    EXPECT_EQ(f.header().Modified.Unix(), t.Unix());
    EXPECT_EQ(f.header().Modified.zone().kind, Zone::Kind::kUTC);
  }
}

// 65536 entries is one more than a 16-bit count can hold, so the writer must give the counts in
// zip64 form.
TEST_F(Interop, ToolsAcceptZip64CountArchives) {
  std::string path = Path("many.zip");
  std::vector<Entry> entries;
  {
    std::unique_ptr<trv::File> f;
    ASSERT_TRUE(Env::Default()->OpenFile(path, OpenMode::kCreateTruncate, &f).ok());
    FileSink sink(f.get());
    auto w = NewWriter(&sink);
    for (int i = 0; i < 65536; i++) {
      auto fh = std::make_shared<FileHeader>();
      fh->Name = "n/" + std::to_string(i);
      fh->SetModTime(TimePoint::FromUnix(1600000000 + i * 2));
      auto e = w->CreateHeader(fh);
      ASSERT_TRUE(e.ok());
      // Every entry holds only the decimal text of its own index, so the archive is small and
      // 'n/65535' must read back as b'65535'.
      std::string d = std::to_string(i);
      ASSERT_TRUE((*e)->Write(d.data(), d.size()).ok());
    }
    ASSERT_TRUE(w->Close().ok());
    ASSERT_TRUE(f->Close().ok());
  }
  Output u = Shell("unzip -tqq '" + path + "'");
  // Tool output is cut to 2000 characters in failure messages.
  EXPECT_EQ(u.code, 0) << u.text.substr(0, 2000);
  Output s = Shell("7z t '" + path + "'");
  EXPECT_EQ(s.code, 0) << s.text.substr(0, 2000);
  EXPECT_NE(s.text.find("Files: 65536"), std::string::npos) << s.text.substr(0, 2000);
  Output p = Shell(
      "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
      "print(z.testzip(), len(z.infolist()), z.read('n/65535'))\" '" +
      path + "'");
  EXPECT_EQ(p.text, "None 65536 b'65535'\n");
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// 200000 entries with no data, named across 200 folders, make the central directory large.
TEST_F(Interop, Opens200000EntriesAboutAsFastAsUnzipLists) {
  std::string path = Path("big.zip");
  {
    std::unique_ptr<trv::File> f;
    ASSERT_TRUE(Env::Default()->OpenFile(path, OpenMode::kCreateTruncate, &f).ok());
    FileSink sink(f.get());
    auto w = NewWriter(&sink);
    for (int i = 0; i < 200000; i++) {
      auto fh = std::make_shared<FileHeader>();
      fh->Name = "EJ0/" + std::to_string(i / 1000) + "/" + std::to_string(100000000 + i) + ".TXT";
      fh->SetModTime(TimePoint::FromUnix(1600000000 + i));
      // Nothing is written to the entries, so each is empty.
      ASSERT_TRUE(w->CreateHeader(fh).ok());
    }
    ASSERT_TRUE(w->Close().ok());
    ASSERT_TRUE(f->Close().ok());
  }
  Shell("cat '" + path + "' > /dev/null");  // both read from the page cache
  auto t0 = std::chrono::steady_clock::now();
  Output u = Shell("unzip -Z1 '" + path + "' > /dev/null");
  double unzip_s = Seconds(t0);
  ASSERT_EQ(u.code, 0) << u.text;
  t0 = std::chrono::steady_clock::now();
  Opened a = OpenArchive(path);
  double ours_s = Seconds(t0);
  ASSERT_TRUE(a.reader);
  EXPECT_EQ(a.reader->files().size(), 200000u);
  printf("opening 200,000 entries: this library %.3f s, unzip -Z1 %.3f s\n", ours_s, unzip_s);
  // The library may take up to three times unzip's listing time plus half a second of slack.
  EXPECT_LT(ours_s, 3 * unzip_s + 0.5);
}

}  // namespace
}  // namespace zip
}  // namespace trv
