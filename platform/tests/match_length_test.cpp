#include "platform/match_length.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "platform/regex.h"
#include "platform/tests/support/match_length_check.h"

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

// Shapes the engine reads against expectation. Each bounded row comes with
// a text in which the engine's longest match takes just that many
// characters; each unbounded one with a text whose match is longer than
// any guess from a misreading.
TEST(MatchLengthTest, ReadsEachShapeAsTheEngineDoes) {
  const struct {
    const char* pattern;
    std::optional<std::size_t> chars;
    const char* text;
  } cases[] = {
      // A count with a leading zero is text; "0" alone is a count.
      {"x{001}{001}", 11, "x{001}{001}"},
      {"y{0001}", 7, "y{0001}"},
      {"x{0,01}", 7, "x{0,01}"},
      {"a|b{001}", 6, "b{001}"},
      {"a{00}", 5, "a{00}"},
      {"ab{0}c", 2, "ac"},
      {"a{0,0}b", 1, "b"},
      {"a{1000}", 1000, nullptr},
      // A repetition after flags repeats what stands before them.
      {"xa(?i)+y", k_none, "xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaay"},
      {"a(?i)*", k_none, "aaaaaaaaaaaaaaaa"},
      {"x(?i){30}", 30, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      {"a(?i)(?s){3}", 3, "aaaa"},
      {"(ab)(?i){2}", 4, "ababab"},
      {"a(?i:b){2}", 3, "abbb"},
      // An empty quote adds nothing; a quote's last character is what a
      // repetition after it repeats.
      {"a\\Q\\E{5}", 5, "aaaaaa"},
      {"\\Qab\\E{3}", 4, "abbbb"},
      {"\\Q\\E", 0, "x"},
      {"a\\Q(?i)\\E*", k_none, "a(?i))))))))))))))))))"},
      // The end of a range is one character, "[" too: the class ends at
      // the first "]", and the one after it is text.
      {"[M-[:alpha:]]", 2, "Maaa]"},
      {"[\\x41-[:alpha:]]", 2, "B]"},
      {"[\\101-[:alpha:]]{2}", 3, "B]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(longest_match_chars(c.pattern), c.chars);
    auto re = Regex::compile(c.pattern);
    ASSERT_TRUE(re.has_value()) << re.error();
    if (c.text == nullptr) continue;
    const std::string text = c.text;
    EXPECT_EQ(checks::check_match_length(c.pattern, text, false, false), "");
    // The longest match the engine finds in the text.
    RE2::Options options;
    options.set_longest_match(true);
    const RE2 engine(c.pattern, options);
    std::size_t longest = 0;
    for (std::size_t start = 0; start <= text.size(); ++start) {
      re2::StringPiece m;
      if (engine.Match(text, start, text.size(), RE2::ANCHOR_START, &m, 1)) {
        longest = std::max(longest, checks::characters(std::string_view(m.data(), m.size())));
      }
    }
    if (c.chars) {
      EXPECT_EQ(longest, *c.chars);
    } else {
      EXPECT_GT(longest, 10u);
    }
  }
}

// Patterns made of pieces of the engine's syntax at random, over texts made
// of pieces of the pattern: the reader never gives less than the engine
// takes, and the windowed search finds what one search finds. (The fuzz
// target match_length_fuzz does the same from any bytes.)
TEST(MatchLengthTest, RandomPatternsNeverTakeMoreThanTheBound) {
  std::mt19937 random(20261216);
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  std::size_t read = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string pattern;
    const std::size_t pieces = 1 + pick(10);
    for (std::size_t i = 0; i < pieces; ++i) pattern += checks::k_pattern_pieces[pick(checks::k_pattern_pieces.size())];
    std::string text;
    while (text.size() < 200) {
      if (pick(3) == 0 && !pattern.empty()) {
        const std::size_t at = pick(pattern.size());
        text += pattern.substr(at, 1 + pick(pattern.size() - at));
      } else {
        text += checks::k_text_letters[pick(checks::k_text_letters.size())];
      }
    }
    const bool case_insensitive = pick(4) == 0;
    const bool dot_nl = pick(4) == 0;
    read += RE2(pattern, RE2::Quiet).ok();
    EXPECT_EQ(checks::check_match_length(pattern, text, case_insensitive, dot_nl), "")
        << "pattern " << pattern << (case_insensitive ? " -i" : "") << (dot_nl ? " dot_nl" : "")
        << "\ntext " << text;
  }
  // Most of them are patterns the engine takes, or the check holds nothing.
  EXPECT_GT(read, 1500u);
}

}  // namespace
}  // namespace velk::platform
