// Memory and time of large copies: 100,000 small entries, and one entry of
// 1 GiB. journrezip's peak resident memory must not follow the entry sizes,
// and may follow the entry count only by the directory's small records.
// The same copy by Python's zipfile (same level, same store/deflate rule) is
// timed beside it. Figures are printed; run with the label "large".
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "tests/repack/repack_test_util.h"

namespace trv::repack {
namespace {

using trv::testing::TempDir;
using namespace repack::testing;

struct Measure {
  int exit_code = -1;
  long peak_kb = 0;
  double seconds = 0;
  std::string out;
};

// Runs the command under /usr/bin/time; its last line of standard error
// holds the peak resident set (KiB) and the elapsed seconds.
Measure Timed(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%M %e"});
  ProcessResult r;
  EXPECT_TRUE(RunProcess(argv, "", "", &r).ok());
  Measure m;
  m.exit_code = r.exit_code;
  m.out = r.out + r.err;
  std::string err = r.err;
  while (!err.empty() && err.back() == '\n') err.pop_back();
  std::istringstream last(err.substr(err.find_last_of('\n') + 1));
  last >> m.peak_kb >> m.seconds;
  return m;
}

// The same copy with Python's zipfile: entries streamed, stored below 100
// bytes, deflated at level 5 otherwise, names and times kept.
const char kPythonCopy[] = R"(
import shutil, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as src, zipfile.ZipFile(sys.argv[2], 'w') as dst:
    for info in src.infolist():
        out = zipfile.ZipInfo(info.filename, info.date_time)
        if info.file_size < 100:
            out.compress_type = zipfile.ZIP_STORED
        else:
            out.compress_type, out._compresslevel = zipfile.ZIP_DEFLATED, 5
        with src.open(info) as r, dst.open(out, 'w', force_zip64=info.file_size > 2**31) as w:
            shutil.copyfileobj(r, w, 65536)
)";

void WriteManySmall(const std::string& path, int n) {
  std::unique_ptr<File> f;
  ASSERT_TRUE(Env::Default()->OpenFile(path, OpenMode::kCreateTruncate, &f).ok());
  zip::FileSink sink(f.get());
  auto w = zip::NewWriter(&sink);
  for (int i = 0; i < n; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "EJ0/%04d/DOC%06d.TXT", i / 1000, i);
    AddEntries(w.get(), {{name, TextBytes(150 + i % 200, i), 1546300800 + i, zip::kDeflate}});
  }
  ASSERT_TRUE(w->Close().ok());
  ASSERT_TRUE(f->Close().ok());
}

void WriteOneHuge(const std::string& path, uint64_t size) {
  std::unique_ptr<File> f;
  ASSERT_TRUE(Env::Default()->OpenFile(path, OpenMode::kCreateTruncate, &f).ok());
  zip::FileSink sink(f.get());
  auto w = zip::NewWriter(&sink);
  auto fh = std::make_shared<zip::FileHeader>();
  fh->Name = "FMEM/HUGE.BIN";
  fh->Method = zip::kDeflate;
  fh->SetModTime(TimePoint::FromUnix(1546300800));
  auto out = w->CreateHeader(fh);
  ASSERT_TRUE(out.ok());
  std::vector<std::string> blocks;
  for (uint32_t i = 0; i < 16; ++i) blocks.push_back(TextBytes(1 << 20, i + 1));
  for (uint64_t done = 0, i = 0; done < size; done += 1 << 20, ++i) {
    ASSERT_TRUE(out.value()->Write(blocks[(i * 7) % 16].data(), 1 << 20).ok());
  }
  ASSERT_TRUE(w->Close().ok());
  ASSERT_TRUE(f->Close().ok());
}

void Compare(const char* label, const std::string& src, TempDir* dir, long max_peak_kb) {
  std::string tgt = dir->File(std::string(label) + "-rezip.zip"), py = dir->File(std::string(label) + "-py.zip");
  Measure m = Timed({trv::testing::ProgramPath("journrezip"), src, tgt});
  ASSERT_EQ(m.exit_code, 0) << m.out;
  Measure p = Timed({"/usr/bin/python3", "-c", kPythonCopy, src, py});
  ASSERT_EQ(p.exit_code, 0) << p.out;
  uint64_t src_size = 0, tgt_size = 0, py_size = 0;
  Env::Default()->Stat(src, &src_size, nullptr).IgnoreError();
  Env::Default()->Stat(tgt, &tgt_size, nullptr).IgnoreError();
  Env::Default()->Stat(py, &py_size, nullptr).IgnoreError();
  std::printf(
      "%-22s journrezip: peak %6ld KiB, %7.2f s, %llu bytes | python zipfile: peak %6ld KiB, %7.2f s, %llu bytes"
      " | source %llu bytes\n",
      label, m.peak_kb, m.seconds, static_cast<unsigned long long>(tgt_size), p.peak_kb, p.seconds,
      static_cast<unsigned long long>(py_size), static_cast<unsigned long long>(src_size));
  EXPECT_LT(m.peak_kb, max_peak_kb) << label;
  ProcessResult t;
  ASSERT_TRUE(RunProcess({"/usr/bin/unzip", "-tq", tgt}, "", "", &t).ok());
  EXPECT_EQ(t.exit_code, 0) << t.out << t.err;
  Env::Default()->RemoveFile(tgt).IgnoreError();
  Env::Default()->RemoveFile(py).IgnoreError();
}

TEST(RepackLarge, MemoryStaysFlat) {
  TempDir dir;
  std::string tiny = dir.File("1k.zip"), small = dir.File("10k.zip"), many = dir.File("100k.zip"),
              huge = dir.File("1g.zip");
  WriteManySmall(tiny, 1000);
  WriteManySmall(small, 10000);
  WriteManySmall(many, 100000);
  // Memory may grow with the count only by the directory's records: a
  // few hundred bytes per entry, reader and writer together.
  Compare("1,000 small entries", tiny, &dir, 16 * 1024);
  Compare("10,000 small entries", small, &dir, 24 * 1024);
  Compare("100,000 small entries", many, &dir, 96 * 1024);
  Env::Default()->RemoveFile(tiny).IgnoreError();
  Env::Default()->RemoveFile(small).IgnoreError();
  Env::Default()->RemoveFile(many).IgnoreError();
  WriteOneHuge(huge, uint64_t{1} << 30);
  Compare("one entry of 1 GiB", huge, &dir, 16 * 1024);
}

}  // namespace
}  // namespace trv::repack
