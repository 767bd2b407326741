// A long line searched a window at a time (where a stop is given and the
// pattern's longest match is bounded) gives what one search of it gives,
// and the stop is heeded within the line.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/regex.h"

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

}  // namespace
}  // namespace velk::platform
