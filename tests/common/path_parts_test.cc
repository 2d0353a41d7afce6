/*
 * Checks how FolderOfPath and BaseNameOfPath split a path at the last separator the given platform
 * reads, with "." as the folder of a bare name. Under '/' a backslash is an ordinary byte; under
 * '\\' both slashes separate. It also checks that JoinPath drops an empty or "." folder and adds a
 * separator only where the folder lacks one.
 */
#include <gtest/gtest.h>

#include "common/path-parts.h"

namespace trv {
namespace {

TEST(PathParts, SplitAndJoinAsEachPlatformReadsAPath) {
  struct Case {
    char sep;
    const char* path;
    const char* folder;
    const char* base;
  } cases[] = {
      {'/', "a.zip", ".", "a.zip"},
      {'/', "/a.zip", "/", "a.zip"},
      {'/', "/srv/kasy/a.zip", "/srv/kasy", "a.zip"},
      {'/', "kasy\\a.zip", ".", "kasy\\a.zip"},  // a backslash is a name's byte
      {'/', "c:/a.zip", "c:", "a.zip"},
      {'\\', "C:\\Archiwa\\a.zip", "C:\\Archiwa", "a.zip"},
      {'\\', "C:/Archiwa/a.zip", "C:/Archiwa", "a.zip"},
      {'\\', "\\a.zip", "\\", "a.zip"},
      {'\\', "a.zip", ".", "a.zip"},
  };
  for (const Case& c : cases) {
    // The trace names the separator and the path, so a failing row can be told apart inside the
    // loop.
    SCOPED_TRACE(std::string(1, c.sep) + " " + c.path);
    EXPECT_EQ(FolderOfPath(c.path, c.sep), c.folder);
    EXPECT_EQ(BaseNameOfPath(c.path, c.sep), c.base);
  }
  EXPECT_EQ(JoinPath("", "a.zip", '\\'), "a.zip");
  EXPECT_EQ(JoinPath(".", "a.zip", '/'), "a.zip");
  // Under the backslash separator a bare drive takes the name directly, which makes a
  // drive-relative path rather than one at the drive's root.
  EXPECT_EQ(JoinPath("C:", "a.zip", '\\'), "C:a.zip");
  EXPECT_EQ(JoinPath("D:\\Kopie", "a.zip", '\\'), "D:\\Kopie\\a.zip");
  EXPECT_EQ(JoinPath("D:\\Kopie\\", "a.zip", '\\'), "D:\\Kopie\\a.zip");
  EXPECT_EQ(JoinPath("/srv/kasy/", "a.zip", '/'), "/srv/kasy/a.zip");
  EXPECT_EQ(JoinPath("kasy:", "a.zip", '/'), "kasy:/a.zip");  // a colon ends no folder here
}

}  // namespace
}  // namespace trv
