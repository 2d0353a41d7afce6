// The Env's renames and the identity of an open file, on the real file
// system (under Wine for the Windows build).
#include <gtest/gtest.h>

#include "platform/env.h"
#include "tests/support/test-util.h"

namespace trv {
namespace {

using testing::FileExists;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

TEST(EnvRenameNoReplace, MovesOntoAFreeNameAndNeverOverAFile) {
  Env* env = Env::Default();
  TempDir dir;
  std::string from = dir.File("nowy.tmp"), to = dir.File("archiwum ąę.zip");

  // Onto a free name: moved.
  WriteFileBytes(from, "pierwszy");
  ASSERT_TRUE(env->RenameNoReplace(from, to).ok());
  EXPECT_FALSE(FileExists(from));
  EXPECT_EQ(ReadFileBytes(to), "pierwszy");

  // Onto a file: refused as existing, both left as they were.
  WriteFileBytes(from, "drugi");
  Status s = env->RenameNoReplace(from, to);
  EXPECT_TRUE(s.IsExists()) << s.message();
  EXPECT_EQ(ReadFileBytes(from), "drugi");
  EXPECT_EQ(ReadFileBytes(to), "pierwszy");

  // Onto a folder: refused as well.
  std::string folder = dir.File("folder");
  ASSERT_TRUE(env->CreateDir(folder).ok());
  s = env->RenameNoReplace(from, folder);
  EXPECT_TRUE(s.IsExists()) << s.message();
  EXPECT_EQ(ReadFileBytes(from), "drugi");

  // A missing source is not found; nothing appears.
  s = env->RenameNoReplace(dir.File("brak"), dir.File("cel"));
  EXPECT_TRUE(s.IsNotFound()) << s.message();
  EXPECT_FALSE(FileExists(dir.File("cel")));
}

TEST(EnvRenameNoReplace, AnOpenFileIsRenamedAndKeepsItsHandle) {
  Env* env = Env::Default();
  TempDir dir;
  std::string from = dir.File("a.tmp"), to = dir.File("a.zip");
  std::unique_ptr<File> f;
  ASSERT_TRUE(env->OpenFile(from, OpenMode::kCreateExclusive, &f).ok());
  bool locked = false;
  ASSERT_TRUE(f->TryLockExclusive(&locked).ok());
  ASSERT_TRUE(locked);
  ASSERT_TRUE(f->Write("abc", 3).ok());
  ASSERT_TRUE(env->RenameNoReplace(from, to).ok());
  ASSERT_TRUE(f->Write("def", 3).ok());
  // The lock went with the file to its new name.
  std::unique_ptr<File> other;
  ASSERT_TRUE(env->OpenFile(to, OpenMode::kRead, &other).ok());
  ASSERT_TRUE(other->TryLockExclusive(&locked).ok());
  EXPECT_FALSE(locked);
  other->Close().IgnoreError();
  ASSERT_TRUE(f->Close().ok());
  EXPECT_EQ(ReadFileBytes(to), "abcdef");
  EXPECT_FALSE(FileExists(from));
}

TEST(FileGetId, TellsTheOpenFileFromWhatItsPathNamesNow) {
  Env* env = Env::Default();
  TempDir dir;
  std::string path = dir.File("a.zip"), other = dir.File("b.zip");
  WriteFileBytes(path, "a");
  WriteFileBytes(other, "b");
  std::unique_ptr<File> f;
  ASSERT_TRUE(env->OpenFile(path, OpenMode::kRead, &f).ok());
  FileId open_id, path_id, other_id;
  ASSERT_TRUE(f->GetId(&open_id).ok());
  ASSERT_TRUE(env->GetFileId(path, &path_id).ok());
  ASSERT_TRUE(env->GetFileId(other, &other_id).ok());
  EXPECT_TRUE(open_id == path_id);
  EXPECT_FALSE(open_id == other_id);
  // The open file moved aside and another moved to its path (Windows
  // replaces no open file): the path names the other, the open file is
  // still the first.
  ASSERT_TRUE(env->RenameFile(path, dir.File("stary.zip")).ok());
  ASSERT_TRUE(env->RenameFile(other, path).ok());
  ASSERT_TRUE(f->GetId(&open_id).ok());
  ASSERT_TRUE(env->GetFileId(path, &path_id).ok());
  EXPECT_FALSE(open_id == path_id);
  EXPECT_TRUE(path_id == other_id);
  f->Close().IgnoreError();
}

}  // namespace
}  // namespace trv
