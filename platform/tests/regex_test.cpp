#include "platform/regex.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velk::platform {
namespace {

TEST(Regex, RefusesWhatALinearEngineCannotDo) {
  struct Case {
    const char* pattern;
    const char* error;
  };
  const Case cases[] = {
      {"(a)\\1", "backreferences are not supported"},
      {"a(?=b)", "look-around, including look-ahead and look-behind, is not supported"},
      {"a(?!b)", "look-around, including look-ahead and look-behind, is not supported"},
      {"(?<=a)b", "look-around, including look-ahead and look-behind, is not supported"},
      {"(?<!a)b", "look-around, including look-ahead and look-behind, is not supported"},
  };
  for (const auto& c : cases) {
    auto r = Regex::compile(c.pattern);
    ASSERT_FALSE(r.has_value()) << c.pattern;
    EXPECT_EQ(r.error(), c.error);
  }
  auto bad = Regex::compile("(abc");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("regex parse error: ")) << bad.error();
}

TEST(Regex, PerlClassesAreUnicodeAware) {
  auto digit = Regex::compile("^\\d+$");
  ASSERT_TRUE(digit.has_value());
  EXPECT_TRUE(digit->is_match("١٢٣"));  // Arabic-Indic digits
  auto word = Regex::compile("^\\w+$");
  ASSERT_TRUE(word.has_value());
  EXPECT_TRUE(word->is_match("Grüße_ß"));
  EXPECT_FALSE(word->is_match("a-b"));
  auto space = Regex::compile("a\\sb");
  ASSERT_TRUE(space.has_value());
  EXPECT_TRUE(space->is_match("a\u3000b"));
  auto non_space = Regex::compile("^[\\S]+$");
  ASSERT_TRUE(non_space.has_value());
  EXPECT_TRUE(non_space->is_match("ab\u00e9"));
  EXPECT_FALSE(non_space->is_match("a\u00a0b"));
  auto named = Regex::compile("(?<year>\\d{4})");
  ASSERT_TRUE(named.has_value());
  EXPECT_TRUE(named->is_match("in 2026"));
}

TEST(Regex, OptionsFoldCaseAndLetDotCrossLines) {
  auto folded = Regex::compile("straße", {.case_insensitive = true});
  ASSERT_TRUE(folded.has_value());
  EXPECT_TRUE(folded->is_match("STRASSE straSSe StraßE"));
  auto plain = Regex::compile("a.b");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->count_matches("a\nb"), 0u);
  auto dotall = Regex::compile("a.b", {.dot_matches_new_line = true});
  ASSERT_TRUE(dotall.has_value());
  EXPECT_EQ(dotall->count_matches("a\nb"), 1u);
  // Multi-line does not change the line-by-line search.
  EXPECT_TRUE(dotall->matching_lines("a\nb", false).empty());
}

TEST(Regex, CountsEmptyMatchesLikeFindAll) {
  struct Case {
    const char* pattern;
    const char* text;
    std::size_t count;
  };
  const Case cases[] = {
      {"", "", 1},     {"", "abc", 4},   {"", "é", 2},    {"a*", "baaab", 3},
      {"a", "aaa", 3}, {"aa", "aaa", 1}, {"x", "abc", 0}, {"^", "a\nb", 1},
  };
  for (const auto& c : cases) {
    auto r = Regex::compile(c.pattern);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->count_matches(c.text), c.count) << c.pattern << " in " << c.text;
  }
}

TEST(Regex, MatchingLinesSearchEachLineByItself) {
  using Lines = std::vector<std::size_t>;
  struct Case {
    const char* pattern;
    std::string text;
    Lines lines;
  };
  const Case cases[] = {
      {"b", "a\nb\nc\nb", {1, 3}},
      {"^b$", "b\nab\nb\n", {0, 2}},
      {"^$", "a\n\nb\n", {1}},  // the empty rest after the last "\n" is no line
      {"^$", "", {}},
      {"x*", "", {}},  // no lines, nothing matches
      {"x*", "a\nb", {0, 1}},
      {"a$", "a\r\nb\r\na", {0, 2}},  // "\r" before "\n" is not part of the line
      {"a\\s", "a\nb", {}},           // a line holds no line feed
      {"\\Ab", "a\nb", {1}},          // anchors are per line
      {"a\\z", "a\nb", {0}},
      {"a\rb", "a\rb\n", {0}},  // a lone "\r" stays in its line
      {"(?m)^b", "a\nb", {1}},
      {"[^x]$", "a\n", {0}},
  };
  for (const auto& c : cases) {
    auto r = Regex::compile(c.pattern);
    ASSERT_TRUE(r.has_value()) << c.pattern;
    EXPECT_EQ(r->matching_lines(c.text, false), c.lines) << c.pattern;
    const Lines first = c.lines.empty() ? Lines{} : Lines{c.lines.front()};
    EXPECT_EQ(r->matching_lines(c.text, true), first) << c.pattern;
    const Lines two(c.lines.begin(), c.lines.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, c.lines.size())));
    EXPECT_EQ(r->first_matching_lines(c.text, 2), two) << c.pattern;
  }
}

}  // namespace
}  // namespace velk::platform
