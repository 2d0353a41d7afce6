/*
 * Checks that MakeSiblingName makes names that IsSiblingName recognises for the same base and
 * suffix only, and that repeated calls vary. Recognition accepts exactly the base name, a dot,
 * eight lower-case hex digits and the suffix.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/sibling-name.h"

namespace trv {
namespace {

TEST(SiblingName, AMadeNameIsKnownAgainAndOnlyForItsBaseAndSuffix) {
  std::set<std::string> made;
  // With sixteen draws, a random part that works should not repeat every time, so the set-size
  // check below catches a constant part.
  for (int i = 0; i < 16; ++i) {
    std::string name;
    ASSERT_TRUE(MakeSiblingName(Env::Default(), "C:\\Archiwa\\a.zip", ".tmp", &name).ok());
    EXPECT_TRUE(IsSiblingName("C:\\Archiwa\\a.zip", name, ".tmp")) << name;
    EXPECT_FALSE(IsSiblingName("C:\\Archiwa\\a.zip", name, ".odlozone")) << name;
    EXPECT_FALSE(IsSiblingName("C:\\Archiwa\\b.zip", name, ".tmp")) << name;
    made.insert(name);
  }
  EXPECT_GT(made.size(), 1u) << "the random part never changed";
}

// Each row keeps base a.zip and suffix .tmp and varies one thing: the separator, the digit count,
// the letter case, the hex range or the trailing suffix.
TEST(SiblingName, OnlyTheExactFormIsOne) {
  struct Case {
    const char* name;
    bool sibling;
  } cases[] = {
      {"a.zip.0123abcd.tmp", true},
      {"a.zip.ffffffff.tmp", true},
      {"a.zip.0123ABCD.tmp", false},   // made names are lower case
      {"a.zip.0123abc.tmp", false},    // seven digits
      {"a.zip.0123abcde.tmp", false},  // nine
      {"a.zip.0123abcg.tmp", false},
      {"a.zip-0123abcd.tmp", false},
      {"a.zip.0123abcd.tmp.tmp", false},
      {"a.zip.0123abcd.tm", false},
      {"a.zip.0123abcd.zip", false},  // another suffix of the same length
      {"b.zip.0123abcd.tmp", false},
      {"a.zip", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSiblingName("a.zip", c.name, ".tmp"), c.sibling) << c.name;
}

}  // namespace
}  // namespace trv
