#include "platform/literal_alternation.h"

#include <gtest/gtest.h>

namespace velk::platform {
namespace {

using Literals = std::optional<std::vector<std::string>>;

TEST(LiteralAlternation, ReadsOnlyWhatIsNothingButLiterals) {
  struct Case {
    const char* pattern;
    bool fold;
    Literals literals;
  };
  const Case cases[] = {
      {"foo|bar_baz|x", false, std::vector<std::string>{"foo", "bar_baz", "x"}},
      {"needle", false, std::vector<std::string>{"needle"}},
      {R"(a\.b|c\(\)|\|)", false, std::vector<std::string>{"a.b", "c()", "|"}},
      {"\xC3\xA9t\xC3\xA9|x y", false, std::vector<std::string>{"\xC3\xA9t\xC3\xA9", "x y"}},
      {"FOO|Bar_1", true, std::vector<std::string>{"foo", "bar_1"}},
      // Empty branches match everywhere; operators, classes, groups and
      // escapes of letters are not literals.
      {"a||b", false, std::nullopt},
      {"a|", false, std::nullopt},
      {"", false, std::nullopt},
      {"ab*|c", false, std::nullopt},
      {"a.b", false, std::nullopt},
      {"(ab)|c", false, std::nullopt},
      {"[ab]|c", false, std::nullopt},
      {"^ab|c", false, std::nullopt},
      {R"(\d|c)", false, std::nullopt},
      {R"(\Qab\E)", false, std::nullopt},
      {"a\\", false, std::nullopt},
      // A line end cannot be in a line.
      {"a\nb|c", false, std::nullopt},
      {"a\rb|c", false, std::nullopt},
      // Under "-i" only ASCII without k or s folds as the engine folds.
      {"Kelvin|x", true, std::nullopt},
      {"long s|x", true, std::nullopt},
      {"\xC3\xA9t\xC3\xA9|x", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const auto read = LiteralAlternation::read(c.pattern, c.fold);
    ASSERT_EQ(read.has_value(), c.literals.has_value());
    if (read) {
      EXPECT_EQ(read->literals(), *c.literals);
    }
  }
}

// The first listed literal that begins at a place, ending by `to`.
TEST(LiteralAlternation, TheFirstListedLiteralMatches) {
  const auto read = LiteralAlternation::read("pre|prefix|fix|p", false);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->match_at("prefix", 0, 6), 3u);
  EXPECT_EQ(read->match_at("prefix", 3, 6), 3u);
  EXPECT_EQ(read->match_at("prefix", 0, 2), 1u);  // only "p" ends by 2
  EXPECT_EQ(read->match_at("prefix", 1, 6), 0u);
  const auto folded = LiteralAlternation::read("prefix|pre", true);
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->match_at("PreFIX", 0, 6), 6u);
  EXPECT_EQ(folded->match_at("PreFIX", 0, 5), 3u);
}

}  // namespace
}  // namespace velk::platform
