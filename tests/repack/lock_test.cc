// journrezip and a readout of the same archive: the repack never reads an
// archive a readout is appending to, nor replaces one under it.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/repack/repack_test_util.h"

namespace trv::repack {
namespace {

using trv::testing::FileExists;
using trv::testing::ReadFileBytes;
using trv::testing::RunProgram;
using trv::testing::TempDir;
using trv::testing::WriteFileBytes;
using namespace repack::testing;

TEST(RepackLock, AnArchiveHeldByAReadoutIsRefusedAndLeftAsItIs) {
  for (bool held_source : {true, false}) {
    SCOPED_TRACE(held_source ? "source held" : "target held");
    TempDir dir;
    std::string src = dir.File("src.zip"), tgt = dir.File("t.zip");
    WriteFileBytes(src, NewArchive({{"EJ0/1.txt", TextBytes(300, 1), 1546300800}}));
    WriteFileBytes(tgt, NewArchive({{"EJ0/2.txt", TextBytes(300, 2), 1546300800}}));
    std::string src_before = ReadFileBytes(src), tgt_before = ReadFileBytes(tgt);
    std::string held = held_source ? src : tgt;

    // The lock exactly as a running readout holds it.
    std::unique_ptr<File> readout;
    ASSERT_TRUE(Env::Default()->OpenFile(held, OpenMode::kReadWrite, &readout).ok());
    bool locked = false;
    ASSERT_TRUE(readout->TryLockExclusive(&locked).ok());
    ASSERT_TRUE(locked);
    ProcessResult r = RunProgram("journrezip", {"-nadpisz", src, tgt});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("Błąd wykonania:  Plik archiwum " + held +
                         " jest właśnie używany przez inne uruchomienie journfetch, journrezip lub journcheck\n"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_TRUE(ReadFileBytes(src) == src_before);
    EXPECT_TRUE(ReadFileBytes(tgt) == tgt_before);
    std::vector<std::string> names;
    ASSERT_TRUE(Env::Default()->ListDir(dir.path(), &names).ok());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"src.zip", "t.zip"})) << "no temporary file left";
    readout->Close().IgnoreError();

    // Once the readout has ended, the same command replaces the target.
    r = RunProgram("journrezip", {"-nadpisz", src, tgt});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(ReadFileBytes(tgt) == tgt_before);
  }
}

}  // namespace
}  // namespace trv::repack
