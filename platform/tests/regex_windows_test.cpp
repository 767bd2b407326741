// A long line searched a window at a time (where a stop is given and the
// pattern's longest match is bounded) gives what one search of it gives,
// and the stop is heeded within the line.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/regex.h"
#include "platform/tests/support/match_length_check.h"

namespace velk::platform {
namespace {

// Windows of a MiB, so that texts of a few MiB have several.
RegexOptions windowed(RegexOptions options = {}) {
  options.engine_window = std::size_t{1} << 20;
  return options;
}

// `size` bytes of letters from `alphabet`, a line feed (or "\r\n") every
// `line` bytes or so: a few long lines.
std::string random_text(std::size_t size, std::string_view alphabet, std::size_t line,
                        bool crlf = false) {
  std::string out;
  out.reserve(size);
  unsigned seed = 1;
  while (out.size() < size) {
    seed = seed * 1103515245u + 12345u;
    if ((seed >> 8) % line == 0) {
      out += crlf ? "\r\n" : "\n";
    } else {
      out += alphabet[(seed >> 16) % alphabet.size()];
    }
  }
  return out;
}

TEST(RegexWindowsTest, ALongLineSearchedByWindowsGivesWhatOneSearchGives) {
  const std::function<bool()> never = [] { return false; };
  const std::string texts[] = {
      random_text(4 << 20, "aabceQZ09 x_", 1'600'000),
      random_text(3 << 20, "aabceQZ09 x_", 1'200'000, true),
      random_text(5 << 19, "aeQ0 ", 0x7fffffff),  // one line
  };
  const char* patterns[] = {
      "a.{3}Q[0-9]",  "[ae].{6}Z",   "\\bQ\\w{2}\\b", "^a",       "a$",
      "(?:ab|abc)e?", "9_.{0,80}Z0", "b{2,3}",        "0[0-9]?Z", "(?i)qz",
      "x\\s?a",       "[^a]{30}",    "e.{5}e.{5}e",   "Q",        "(?:^|x)Q0",
  };
  for (const bool dot_nl : {false, true}) {
    RegexOptions options = windowed();
    options.dot_matches_new_line = dot_nl;
    for (const char* pattern : patterns) {
      auto re = Regex::compile(pattern, options);
      ASSERT_TRUE(re.has_value()) << pattern;
      for (std::size_t t = 0; t < std::size(texts); ++t) {
        SCOPED_TRACE(std::string(pattern) + " text " + std::to_string(t) +
                     (dot_nl ? " dot_nl" : ""));
        const std::string& text = texts[t];
        EXPECT_EQ(re->count_matches(text, never), re->count_matches(text));
        const auto half = text.find('\n', text.size() / 2);
        if (half != std::string::npos) {
          EXPECT_EQ(re->count_matches_in(text, 0, half, never),
                    re->count_matches_in(text, 0, half));
        }
        std::vector<std::size_t> starts;
        std::vector<std::size_t> starts_whole;
        EXPECT_EQ(re->first_matching_lines(text, SIZE_MAX, never, &starts),
                  re->first_matching_lines(text, SIZE_MAX, {}, &starts_whole));
        EXPECT_EQ(starts, starts_whole);
      }
    }
  }
}

// Matches planted across the edges of windows of a line.
TEST(RegexWindowsTest, MatchesAcrossTheEdgesOfTheWindowsAreFound) {
  const std::function<bool()> never = [] { return false; };
  auto re = Regex::compile("a.{10}c", windowed());
  auto either = Regex::compile("a.{10}c|b", windowed());
  ASSERT_TRUE(re.has_value() && either.has_value());
  for (const std::size_t edge : {std::size_t{1} << 20, std::size_t{3} << 20}) {
    const std::string match = "a0123456789c";
    for (std::size_t back = 0; back <= match.size(); ++back) {
      SCOPED_TRACE(std::to_string(edge) + " less " + std::to_string(back));
      const std::string line = std::string(edge - back, 'x') + match + std::string(100, 'x');
      EXPECT_EQ(re->first_matching_lines(line, 1, never).size(), 1u);
      EXPECT_EQ(re->count_matches(line, never), 1u);
    }
    // A match that begins near a window's end and ends past what that
    // window's search sees holds two shorter ones: it is still the first.
    const std::string line = std::string(edge + 40, 'x') + "a0b2b456789c" + std::string(100, 'x');
    EXPECT_EQ(either->count_matches(line, never), 1u);
  }
}

// Shapes whose longest match was once read short: a match of each, planted
// across a window's edge at every offset, is found in every mode.
TEST(RegexWindowsTest, ShapesReadAgainstExpectationAreFoundAcrossAnEdge) {
  const std::function<bool()> never = [] { return false; };
  const struct {
    const char* pattern;
    const char* match;
  } cases[] = {
      {"x{001}{001}", "x{001}{001}"},
      {"y{0001}", "y{0001}"},
      {"x{0,01}", "x{0,01}"},
      {"a|b{001}", "b{001}"},
      {"xa(?i)+y", "xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaay"},
      {"x(?i){30}", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      {"qa\\Q\\E{20}", "qaaaaaaaaaaaaaaaaaaaa"},
  };
  const std::size_t edge = std::size_t{1} << 20;
  for (const auto& c : cases) {
    auto re = Regex::compile(c.pattern, windowed());
    ASSERT_TRUE(re.has_value()) << c.pattern;
    const std::string match = c.match;
    for (std::size_t back = 1; back < match.size(); ++back) {
      SCOPED_TRACE(std::string(c.pattern) + " less " + std::to_string(back));
      // Spaces: nothing else of the line is a match, nor holds its literals.
      const std::string line = std::string(edge - back, ' ') + match + std::string(100, ' ');
      EXPECT_EQ(re->count_matches(line, never), 1u);
      EXPECT_EQ(re->first_matching_lines(line, 1, never).size(), 1u);
      EXPECT_EQ(re->count_matches_in(line, 0, line.size(), never), 1u);
    }
  }
}

// A line of 16 MiB in which the engine must look everywhere (its literal
// is everywhere, a match nowhere): a stop is asked within it, and once it
// says so the search ends.
TEST(RegexWindowsTest, AStopIsHeededWithinALongLine) {
  const std::string line = random_text(16 << 20, "aeQx ", 0x7fffffff);
  auto re = Regex::compile("[ae].{5}Q[0-9]", windowed());
  ASSERT_TRUE(re.has_value());
  int asked = 0;
  const std::function<bool()> counting = [&] { return ++asked, false; };
  EXPECT_TRUE(re->first_matching_lines(line, 1, counting).empty());
  EXPECT_GE(asked, 4);
  asked = 0;
  EXPECT_EQ(re->count_matches(line, counting), 0u);
  EXPECT_GE(asked, 4);

  const std::function<bool()> at_once = [] { return true; };
  const std::string with_match = line + " a12345Q7";
  EXPECT_TRUE(re->first_matching_lines(with_match, 1, at_once).empty());
  EXPECT_EQ(re->count_matches(with_match, at_once), 0u);
  EXPECT_EQ(re->first_matching_lines(with_match, 1).size(), 1u);
}

// A text of `size` bytes or so, of tokens that give "\\s", "\\b", "^", "$"
// and characters of two, three and four bytes something to do.
std::string mixed_text(std::size_t size, unsigned seed) {
  static constexpr std::string_view k_tokens[] = {
      "a",  "b",    "ab",   " ",     "x",      "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x99\x82",
      "\n", "\r\n", "\n\n", "miss ", "miss\n", "Z",        "\t",           "0"};
  std::string out;
  while (out.size() < size) {
    seed = seed * 1103515245u + 12345u;
    out += k_tokens[(seed >> 16) % std::size(k_tokens)];
  }
  return out;
}

// A text read a piece at a time is counted as one count of it counts,
// whatever the pieces: matches, empty ones among them, that cross a
// piece's edge or lie near it, anchors and word edges at it, and patterns
// that may take line feeds.
TEST(RegexWindowsTest, ATextCountedByPiecesGivesWhatOneCountGives) {
  const char* patterns[] = {
      // Line feeds and spaces.
      "miss\\s",
      "\\s",
      "\\s\\S",
      "\\n\\n",
      "\\r?\\n",
      "[a-z]{2}\\n",
      "(?:a|\\n){2}",
      "[^a]{3}",
      "(?s)a.{0,6}b",
      "a.{0,80}Z",
      ".",
      // Which of two that begin at one place.
      "a\\sb|a",
      "ab|a",
      "a|ab",
      "miss|ab|b",
      "(?i)MISS\\s",
      "\\x{e9}\\s?",
      // Empty matches, anchors and word edges.
      "x?",
      "",
      "\\b",
      "^",
      "$",
      "(?m)^",
      "(?m)$",
      "(?m)^a",
      "a$",
      "\\Aa",
      "b\\z",
      "\\W\\w",
      "\\b\\s?b",
  };
  const std::string texts[] = {mixed_text(6000, 1), mixed_text(6000, 7),
                               "a" + mixed_text(3000, 3) + "b", "miss\n", ""};
  for (const bool dot_nl : {false, true}) {
    RegexOptions options;
    options.dot_matches_new_line = dot_nl;
    for (const char* pattern : patterns) {
      auto re = Regex::compile(pattern, options);
      ASSERT_TRUE(re.has_value()) << pattern;
      const std::size_t reach = re->piece_reach();
      ASSERT_NE(reach, 0u) << pattern;
      for (std::size_t t = 0; t < std::size(texts); ++t) {
        const std::uint64_t whole = re->count_matches(texts[t]);
        for (const std::size_t room : {reach + 2, reach + 7, 2 * reach + 1, std::size_t{4096}}) {
          SCOPED_TRACE(std::string(pattern) + " text " + std::to_string(t) + " room " +
                       std::to_string(room) + (dot_nl ? " dot_nl" : ""));
          EXPECT_EQ(checks::count_by_pieces(*re, texts[t], room), whole);
        }
      }
    }
  }
  // Without a bound on a match there is no reach: no piece would do.
  EXPECT_EQ(Regex::compile("miss\\s+")->piece_reach(), 0u);
}

}  // namespace
}  // namespace velk::platform
