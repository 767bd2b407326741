#include "platform/match_length.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/regex.h"

namespace velk::platform {
namespace {

constexpr std::optional<std::size_t> k_none = std::nullopt;

TEST(MatchLengthTest, TheMostCharactersAMatchTakes) {
  const struct {
    const char* pattern;
    std::optional<std::size_t> chars;
  } cases[] = {
      {"", 0},
      {"needle", 6},
      {"[ae].{50}Q[0-9]", 53},
      {"foo|barbaz|x", 6},
      {"(?:ab|c){2,5}d?", 11},
      {"a{3}b{2,}", k_none},
      {"a{3,}", k_none},
      {"colou?r", 6},
      {"\\bword\\b", 4},
      {"^start$", 5},
      {"\\Aall\\z", 3},
      {"[]a-z]x", 2},
      {"[^\\]]{4}", 4},
      {"[[:alpha:][:digit:]]{2}", 2},
      {"\\d\\w\\s\\D\\W\\S\\pL\\p{Greek}\\PN\\x41\\x{263a}\\012\\n\\.\\C", 15},
      {"\\Qa.b*\\E", 4},
      {"\\Qab\\E*", k_none},
      {"(?i)Kelvin", 6},
      {"(?i:ab)(?s).", 3},
      {"(?P<year>\\d{4})-(?<month>\\d{2})", 7},
      {"a{,3}", 5},  // "{,3}" stands for itself
      {"x{2}y{1,2}?", 4},
      {"é{3}", 3},
      {"((a{2}){3}){4}", 24},
      {"a*", k_none},
      {"(a+)?", k_none},
      {".*needle", k_none},
      {"(?=a)b", k_none},  // not the engine's syntax: not read
      {"\\e", k_none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(longest_match_chars(c.pattern), c.chars) << c.pattern;
    if (c.chars) {
      EXPECT_TRUE(Regex::compile(c.pattern).has_value()) << c.pattern;
    }
  }
}

}  // namespace
}  // namespace velk::platform
