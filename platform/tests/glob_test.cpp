/*
 * Tests glob patterns as text and on disk. GlobPattern::compile reports errors with a position and
 * a reason, and matching runs against the whole text, with wildcards crossing separators.
 * glob_escape makes a name match only itself. glob_paths lists matches depth first in name order,
 * follows links to folders without going round a loop, and stops early when asked.
 */
#include "platform/glob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/tests/temp_dir.h"

namespace velk::platform {
namespace {

// Positions count characters, not bytes: the "[" after "é" is near position 1.
TEST(GlobPattern, SyntaxErrorsCarryPositionAndReason) {
  struct Case {
    const char* pattern;
    const char* message;
  };
  const Case cases[] = {
      {"a***",
       "Pattern syntax error near position 3: wildcards are either regular `*` or recursive `**`"},
      {"a**/b",
       "Pattern syntax error near position 0: recursive wildcards must form a single path "
       "component"},
      {"a/**b",
       "Pattern syntax error near position 4: recursive wildcards must form a single path "
       "component"},
      {"x[ab", "Pattern syntax error near position 1: invalid range pattern"},
      {"[!]", "Pattern syntax error near position 0: invalid range pattern"},
      {"é[", "Pattern syntax error near position 1: invalid range pattern"},
  };
  for (const auto& c : cases) {
    auto p = GlobPattern::compile(c.pattern);
    ASSERT_FALSE(p.has_value()) << c.pattern;
    EXPECT_EQ(p.error().message(), c.message) << c.pattern;
  }
}

TEST(GlobPattern, MatchesWholeTextWithWildcardsCrossingSeparators) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"*.txt", "/a/b/c.txt", true},
      {"*.txt", "c.txt.bak", false},
      {"docs/*.txt", "/base/docs/a.txt", false},
      {"?", "é", true},
      {"a?c", "a/c", true},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"**/b", "b", true},
      {"**/b", "x/y/b", true},
      {"a/**", "a/x/y", true},
      {".*", ".hidden", true},
      {"*", ".hidden", true},
      {"\\*", "\\x", true},
      {"A*", "abc", false},
      {"[*]", "*", true},
  };
  for (const auto& c : cases) {
    auto p = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(p.has_value()) << c.pattern;
    EXPECT_EQ(p->matches(c.text), c.matches) << c.pattern << " vs " << c.text;
  }
}

// Each of [, ], * and ? is wrapped in brackets, and other characters, "/" among them, stay as they
// are.
TEST(GlobEscape, WrapsMetacharacters) {
  EXPECT_EQ(glob_escape("/w/a[1]*?"), "/w/a[[]1[]][*][?]");
  auto p = GlobPattern::compile(glob_escape("a[1]*?"));
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->matches("a[1]*?"));
  EXPECT_FALSE(p->matches("a1xx"));
}

// Creates the parent folders first, then a one-byte file.
void touch(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Names sort by byte, so ".h" comes before "a", and a folder's matches come out before later names
// at the same level. A trailing slash matches folders only, a literal path comes back as itself,
// and a missing folder gives an empty success.
TEST(GlobPaths, ListsDepthFirstInNameOrder) {
  TempDir dir;
  const auto& d = dir.path();
  touch(d / "b.txt");
  touch(d / "a" / "z.txt");
  touch(d / "a" / "y.md");
  touch(d / ".h" / "c.txt");
  touch(d / "c.txt");
  auto all = glob_paths(d.string() + "/**/*.txt");
  ASSERT_TRUE(all.has_value());
  const std::string root = d.string();
  EXPECT_EQ(*all, (std::vector<std::string>{root + "/.h/c.txt", root + "/a/z.txt", root + "/b.txt",
                                            root + "/c.txt"}));
  auto top = glob_paths(root + "/*.txt");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(*top, (std::vector<std::string>{root + "/b.txt", root + "/c.txt"}));
  auto folders = glob_paths(root + "/*/");
  ASSERT_TRUE(folders.has_value());
  EXPECT_EQ(*folders, (std::vector<std::string>{root + "/.h", root + "/a"}));
  auto literal = glob_paths(root + "/a/y.md");
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(*literal, (std::vector<std::string>{root + "/a/y.md"}));
  auto none = glob_paths(root + "/missing/*");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// alias lists real's file a second time, so the same folder reached twice is listed twice. up and
// up2 both lead back to the root, and nothing is listed through them.
TEST(GlobPaths, FollowsLinksToFoldersButNotRoundALoop) {
  TempDir dir;
  const std::string root = dir.path().string();
  touch(dir.path() / "real" / "a.txt");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
  std::filesystem::create_directory_symlink(dir.path(), dir.path() / "real" / "up");
  std::filesystem::create_directory_symlink(dir.path(), dir.path() / "real" / "up2");
  auto out = glob_paths(root + "/**/*.txt");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (std::vector<std::string>{root + "/alias/a.txt", root + "/real/a.txt"}));
}

// Asked to stop, the listing ends with what it has found so far.
TEST(GlobPaths, StopsWhenAsked) {
  TempDir dir;
  for (const char* name : {"a/1.txt", "a/2.txt", "b/3.txt", "b/4.txt", "c/5.txt", "c/6.txt"}) {
    touch(dir.path() / name);
  }
  const std::string pattern = dir.path().string() + "/**/*.txt";
  auto all = glob_paths(pattern);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 6u);
  int asked = 0;
  // The callback is asked during the walk and says stop from its fifth call on. The result is then
  // a shorter prefix of the full listing, in the same order.
  auto cut = glob_paths(pattern, [&] { return ++asked > 4; });
  ASSERT_TRUE(cut.has_value());
  EXPECT_LT(cut->size(), all->size());
  EXPECT_TRUE(std::equal(cut->begin(), cut->end(), all->begin()));
}

}  // namespace
}  // namespace velk::platform
