// Paths beyond 260 characters: the extended-length form made for the
// Windows file functions, and the file operations of the Env on such paths
// (under Wine for the Windows build).
#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/long-path.h"
#include "tests/support/test-util.h"

namespace trv {
namespace {

// Concatenates n copies of s; an n of zero or less gives an empty string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each case goes through ExtendedLengthPath with cwd passed explicitly, so relative inputs resolve
// against it and not against the process's real folder. Short paths come back untouched, even with
// / or .., while long ones gain the P prefix, get backslashes, lose . and .. segments and doubled
// separators, and UNC paths become UNC\server\share.
TEST(ExtendedLengthPath, Table) {
  const std::string cwd = "C:\\Users\\technik";
  // L is over the limit on its own, so every case built on it needs the prefix, and its three
  // folders give .. something to climb.
  const std::string L = Repeat("Archiwa kas Łódź ", 5) + "A\\" + Repeat("Paragony ąęść ", 6) + "B\\" +
                        Repeat("dziennik ", 12) + "C";  // about 280 characters
  const std::string P = "\\\\?\\";
  // Worked limit: "C:\" is 3 units, so 244 ą make 247 and stay short while 245 make 248; 122 emoji
  // are 244 units, and with "C:\" and "a" they also make 248.
  struct Case {
    std::string label, path, want;
  } cases[] = {
      {"short absolute", "C:\\Archiwa\\kasa.zip", "C:\\Archiwa\\kasa.zip"},
      {"short relative", "kasa.zip", "kasa.zip"},
      {"short with / and ..", "C:/Archiwa/../kasa.zip", "C:/Archiwa/../kasa.zip"},
      {"already extended", P + "C:\\" + L, P + "C:\\" + L},
      {"device", "\\\\.\\COM12", "\\\\.\\COM12"},
      {"absolute", "C:\\" + L + "\\kasa.zip", P + "C:\\" + L + "\\kasa.zip"},
      {"forward slashes, . and ..", "C:/" + L + "/./sub//../kasa.zip", P + "C:\\" + L + "\\kasa.zip"},
      {"relative to the current folder", L + "\\kasa.zip", P + cwd + "\\" + L + "\\kasa.zip"},
      {"relative, going up", "..\\" + L, P + "C:\\Users\\" + L},
      {"rooted on the current drive", "\\" + L, P + "C:\\" + L},
      {"current folder of the same drive", "c:" + L, P + cwd + "\\" + L},
      {"another drive's root", "D:" + L, P + "D:\\" + L},
      {"UNC", "\\\\serwer\\udział\\" + L + "\\a.zip", P + "UNC\\serwer\\udział\\" + L + "\\a.zip"},
      {"UNC with /, .. stops at the share", "//serwer/udział/../../" + L, P + "UNC\\serwer\\udział\\" + L},
      {".. above the root", "C:\\..\\..\\" + L, P + "C:\\" + L},
      {"trailing dots and spaces", "C:\\" + L + "\\nazwa. .\\a.zip", P + "C:\\" + L + "\\nazwa\\a.zip"},
      // The limit counts UTF-16 units: a Polish letter is one, an emoji two.
      {"247 units", "C:\\" + Repeat("ą", 244), "C:\\" + Repeat("ą", 244)},
      {"248 units", "C:\\" + Repeat("ą", 245), P + "C:\\" + Repeat("ą", 245)},
      {"248 units with emoji", "C:\\" + Repeat("😀", 122) + "a", P + "C:\\" + Repeat("😀", 122) + "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtendedLengthPath(c.path, cwd), c.want) << c.label;
}

TEST(EnvLongPaths, FileOperationsPastTheLimit) {
  Env* env = Env::Default();
  testing::TempDir dir;
  const char sep = env->PathSeparator();
  // MakeLongFolder gives an empty string when it cannot build the folder, and the test then stops
  // instead of going on with a short path.
  std::string folder = testing::MakeLongFolder(dir.path(), 300);
  ASSERT_NE(folder, "");
  ASSERT_TRUE(env->CreateDir(folder + sep + "pod").ok());
  const std::string file = folder + sep + "kasa.zip";
  std::unique_ptr<File> f;
  ASSERT_TRUE(env->OpenFile(file, OpenMode::kCreateExclusive, &f).ok());
  ASSERT_TRUE(f->Write("PK", 2).ok());
  ASSERT_TRUE(f->Close().ok());

  uint64_t size = 0;
  bool is_dir = true;
  ASSERT_TRUE(env->Stat(file, &size, &is_dir).ok());
  EXPECT_EQ(size, 2u);
  EXPECT_FALSE(is_dir);
  // Another spelling of the same file: through a folder and back.
  std::string other = folder + sep + "pod" + sep + ".." + sep + "kasa.zip";
  // On Windows the second spelling is turned to forward slashes, so the Env must normalise a long
  // path with both / and .. before the identity check can match.
  if (testing::OnWindows()) {
    for (char& c : other) c = c == '\\' ? '/' : c;
  }
  FileId a, b;
  ASSERT_TRUE(env->GetFileId(file, &a).ok());
  ASSERT_TRUE(env->GetFileId(other, &b).ok());
  // Equal ids show that the two spellings reach the same file, not merely names that compare
  // alike.
  EXPECT_TRUE(a == b);
  ASSERT_TRUE(env->OpenFile(other, OpenMode::kRead, &f).ok());
  char buf[4];
  size_t got = 0;
  ASSERT_TRUE(f->ReadAt(0, buf, sizeof buf, &got).ok());
  EXPECT_EQ(std::string(buf, got), "PK");
  f->Close().IgnoreError();  // only read; a handle left open fails the rename below

  const std::string moved = folder + sep + "pod" + sep + "kopia.zip";
  // After the rename the old long name must report NotFound, and after the removal the moved name
  // must too.
  ASSERT_TRUE(env->RenameFile(file, moved).ok());
  EXPECT_TRUE(env->Stat(file, nullptr, nullptr).IsNotFound());
  ASSERT_TRUE(env->RemoveFile(moved).ok());
  EXPECT_TRUE(env->Stat(moved, nullptr, nullptr).IsNotFound());
}

}  // namespace
}  // namespace trv
