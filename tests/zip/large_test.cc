// An entry of more than 4 GiB, written to a real file and checked by the
// real tools and by this library. Labelled large: out of the default run.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>

#include "platform/env.h"
#include "tests/support/temp-dir.h"
#include "tests/zip/zip_test_util.h"
#include "zip/reader.h"
#include "zip/writer.h"

namespace trv {
namespace zip {
namespace {

using namespace testing;  // NOLINT

// Runs cmd through the shell and returns its exit code. It returns -1 when the child did not exit
// normally, so a crashed tool never counts as success.
int Shell(const std::string& cmd) {
  int st = system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(Large, DeflatedEntryOver4GiB) {
  trv::testing::TempDir tmp;
  std::string dir = tmp.path(), path = dir + "/large.zip";
  // 4 GiB plus 12345 bytes, so the sizes cannot fit 32-bit fields. The write loop hands over 4096
  // full 1 MiB blocks, then one last piece of 12345 bytes.
  const uint64_t size = (uint64_t{4} << 30) + 12345;
  std::string block(1 << 20, '\0');
  // Each 4096-byte stretch starts with its index in the block (0 to 255) and is otherwise zero.
  // The data deflates well but is not uniform, so a misplaced block would show in the CRC.
  for (size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(i / 4096);
  // zlib CRC-32 kept alongside the writes, starting from 0. It is compared with what the reader
  // stores.
  uLong crc = 0;
  {
    std::unique_ptr<trv::File> f;
    ASSERT_TRUE(Env::Default()->OpenFile(path, OpenMode::kCreateTruncate, &f).ok());
    FileSink sink(f.get());
    auto w = NewWriter(&sink);
    auto fh = std::make_shared<FileHeader>();
    fh->Name = "huge.bin";
    fh->Method = kDeflate;
    fh->SetModTime(TimePoint::FromUnix(1700000000));
    auto e = w->CreateHeader(fh);
    ASSERT_TRUE(e.ok());
    for (uint64_t left = size; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      // The CRC covers exactly the n bytes handed to the writer, not the whole block, so the short
      // last piece is counted right.
      crc = crc32(crc, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(n));
      ASSERT_TRUE((*e)->Write(block.data(), n).ok());
      left -= n;
    }
    // A second entry after the large one, so every tool must also get past the large entry's data
    // to a header that follows it.
    ASSERT_TRUE(w->Create("after.txt").ok());
    ASSERT_TRUE(w->Close().ok());
    // The file is closed before the outside tools open it by path.
    ASSERT_TRUE(f->Close().ok());
  }
  // Three independent readers must each exit with 0: unzip's quiet test, 7z's test, and Python's
  // zipfile. Python also checks that the declared size equals size.
  EXPECT_EQ(Shell("unzip -tqq '" + path + "'"), 0);
  EXPECT_EQ(Shell("7z t '" + path + "' > /dev/null"), 0);
  EXPECT_EQ(Shell("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                  "assert z.testzip() is None; assert z.getinfo('huge.bin').file_size == " +
                  std::to_string(size) + "\" '" + path + "'"),
            0);

  std::unique_ptr<trv::File> f;
  ASSERT_TRUE(Env::Default()->OpenFile(path, OpenMode::kRead, &f).ok());
  uint64_t fsize;
  ASSERT_TRUE(f->Size(&fsize).ok());
  FileReaderAt src(f.get());
  auto r = NewReader(&src, static_cast<int64_t>(fsize));
  ASSERT_TRUE(r.ok()) << r.status().message();
  // The library's own reader on the same file.
  const FileHeader& h = r.value()->files()[0].header();
  EXPECT_EQ(h.UncompressedSize64, size);
  // The 32-bit size field holds the 0xffffffff marker, and the real size sits only in the 64-bit
  // field.
  EXPECT_EQ(h.UncompressedSize, 0xffffffffu);
  // 45 is the version needed to extract zip64 entries.
  EXPECT_EQ(h.ReaderVersion, 45);
  // uLong may be wider than 32 bits, so the running CRC is cut to 32 bits before comparing.
  EXPECT_EQ(h.CRC32, static_cast<uint32_t>(crc));
  std::unique_ptr<ReadCloser> rc;
  ASSERT_TRUE(r.value()->files()[0].Open(&rc).ok());
  std::string buf(1 << 20, '\0');
  uint64_t total = 0;
  Status s;
  // got is added even on the read that ends the loop, since that call may still carry bytes.
  do {
    size_t got;
    s = rc->Read(buf.data(), buf.size(), &got);
    total += got;
  } while (s.ok());
  // The stream must end with a clean end-of-data, and the total must match the declared size.
  EXPECT_TRUE(s.IsEndOfData()) << s.message();
  EXPECT_EQ(total, size);
  f->Close().IgnoreError();
}

}  // namespace
}  // namespace zip
}  // namespace trv
