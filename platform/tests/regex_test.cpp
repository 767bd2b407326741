#include "platform/regex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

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

// Quoted text stands for itself: the Perl classes in it are not rewritten,
// a bracket in it opens no class, and a digit after a backslash is no
// back-reference.
TEST(Regex, QuotedTextStandsForItself) {
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"\\Q\\d\\E", "\\d", true},
      {"\\Q\\d\\E", "7", false},
      {"\\Q[\\E\\w", "[a", true},
      {"\\Q[\\E\\s", "[ ", true},
      {"\\Qa\\1\\E", "a\\1", true},
      {"\\Q\\w", "x\\w", true},  // to the end without "\E"
      {"\\Q(?<n>\\E", "(?<n>", true},
      {"\\Q\\E\\d", "5", true},
  };
  for (const auto& c : cases) {
    auto re = Regex::compile(c.pattern);
    ASSERT_TRUE(re.has_value()) << c.pattern << ": " << re.error();
    EXPECT_EQ(re->is_match(c.text), c.matches) << c.pattern << " on " << c.text;
    EXPECT_EQ(re->count_matches(c.text), c.matches ? 1u : 0u) << c.pattern;
    EXPECT_EQ(re->matching_lines(c.text, false).size(), c.matches ? 1u : 0u) << c.pattern;
  }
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
      // "\C" is any byte, a line feed too: a match that runs on into the
      // next line does not make its line match.
      {".\\C", "a\nbb", {1}},
      {"a\\C", "a\nbb", {}},
      {"x\\C", "yx\nxz\nx", {1}},
      {"\\C$", "\n\nab\n", {2}},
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

// With a stop to ask, a long text is searched a piece at a time: the lines
// found are those a search of the whole text finds, matches at the cut
// points included, and a stop ends the search early with what it has.
TEST(Regex, AStoppableSearchFindsTheSameAndStopsWhenAsked) {
  std::string text;
  for (int i = 0; text.size() < (std::size_t{2} << 20); ++i) {
    text +=
        i % 1000 == 0 ? std::string() : "line " + std::to_string(i) + (i % 7 == 0 ? " end" : "");
    text += '\n';
  }
  const std::function<bool()> never = [] { return false; };
  for (const char* pattern : {"7$", "^line 1", "\\b\\d+99\\b", "^$", "end$", "x*", "[^\\n]$"}) {
    auto r = Regex::compile(pattern);
    ASSERT_TRUE(r.has_value()) << pattern;
    const auto whole = r->first_matching_lines(text, static_cast<std::size_t>(-1));
    ASSERT_FALSE(whole.empty()) << pattern;
    EXPECT_EQ(r->first_matching_lines(text, static_cast<std::size_t>(-1), never), whole) << pattern;
    EXPECT_EQ(r->first_matching_lines(text, 3, never),
              std::vector<std::size_t>(whole.begin(),
                                       whole.begin() + std::min<std::size_t>(3, whole.size())))
        << pattern;
    EXPECT_EQ(r->count_matches(text, never), r->count_matches(text)) << pattern;

    int asked = 0;
    const std::function<bool()> at_once = [&] { return ++asked > 0; };
    const auto cut = r->first_matching_lines(text, static_cast<std::size_t>(-1), at_once);
    EXPECT_EQ(asked, 1) << pattern;
    EXPECT_LT(cut.size(), whole.size()) << pattern;
    EXPECT_TRUE(std::equal(cut.begin(), cut.end(), whole.begin())) << pattern;
  }
  // A piece ends at a line end: a long line where a piece would end is
  // searched whole.
  const std::string long_line =
      text.substr(0, 100'000) + "\n" + std::string(400'000, 'Z') + "\n" + "tail\n";
  auto zs = Regex::compile("^Z+$");
  ASSERT_TRUE(zs.has_value());
  const auto z_line = zs->first_matching_lines(long_line, static_cast<std::size_t>(-1));
  ASSERT_EQ(z_line.size(), 1u);
  EXPECT_EQ(zs->first_matching_lines(long_line, static_cast<std::size_t>(-1), never), z_line);

  // Lines ending in "\r\n" are searched one by one, and stop as well.
  std::string crlf;
  for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto ends = Regex::compile("end$");
  ASSERT_TRUE(ends.has_value());
  const auto crlf_whole = ends->first_matching_lines(crlf, static_cast<std::size_t>(-1));
  EXPECT_EQ(crlf_whole, ends->first_matching_lines(text, static_cast<std::size_t>(-1)));
  EXPECT_EQ(ends->first_matching_lines(crlf, static_cast<std::size_t>(-1), never), crlf_whole);
  int asked = 0;
  EXPECT_LT(
      ends->first_matching_lines(crlf, static_cast<std::size_t>(-1), [&] { return ++asked > 0; })
          .size(),
      crlf_whole.size());
  EXPECT_EQ(asked, 1);

  for (const char* pattern : {"line", "7\\n", "x*"}) {
    auto r = Regex::compile(pattern);
    ASSERT_TRUE(r.has_value()) << pattern;
    int asked = 0;
    const std::function<bool()> at_once = [&] { return ++asked > 0; };
    EXPECT_LT(r->count_matches(text, at_once), r->count_matches(text)) << pattern;
    EXPECT_EQ(asked, 1) << pattern;
  }
}

// The engine looks first for the literals every match holds, and only at
// the lines holding one. What it finds must be what it finds without them:
// "\Q\E" quotes nothing, and the literal reader gives up on it.
TEST(Regex, LookingForLiteralsFirstFindsTheSame) {
  std::string text;
  for (int i = 0; i < 4000; ++i) {
    text += i % 37 == 0 ? "an Error here QQ " : "plain words ";
    text += i % 11 == 0 ? "lambda x: return x\r\n" : "line " + std::to_string(i) + "\n";
  }
  text += "KELVIN \u212A and long \u017F end Q";
  struct Case {
    const char* pattern;
    bool fold;
  };
  const Case cases[] = {
      {"Error", false},      {"\\w+Error", false},
      {"[ae].{5}Q", false},  {"lambda.{0,40}return", false},
      {"^line 1", false},    {"return x$", false},
      {"error here", true},  {"ERROR|Lambda", true},
      {"kelvin k", true},    {"long s end", true},
      {"LONG \u017F", true}, {"Q$", false},
      {"a\\nb", false},      {"(?i)ERROR", false},
      {"QQ|zz", false},      {"needle", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const RegexOptions options{.case_insensitive = c.fold};
    auto fast = Regex::compile(c.pattern, options);
    auto plain = Regex::compile(std::string("\\Q\\E") + c.pattern, options);
    ASSERT_TRUE(fast.has_value());
    ASSERT_TRUE(plain.has_value());
    const auto all = static_cast<std::size_t>(-1);
    EXPECT_EQ(fast->first_matching_lines(text, all), plain->first_matching_lines(text, all));
    EXPECT_EQ(fast->first_matching_lines(text, 3), plain->first_matching_lines(text, 3));
    EXPECT_EQ(fast->count_matches(text), plain->count_matches(text));
    if (plain->count_matches(text) > 0) {
      EXPECT_TRUE(fast->may_match(text));
    }
  }
  // No literal in the text: nothing can match, and the pieces of a text
  // read in parts are asked with the overlap in front.
  auto needle = Regex::compile("needle");
  ASSERT_TRUE(needle.has_value());
  EXPECT_FALSE(needle->may_match(text));
  EXPECT_EQ(needle->literal_overlap(), 5u);
  EXPECT_TRUE(
      needle->may_match("a nee"
                        "dle"));
}

// Whether a match may hold a line feed, read from the pattern; anything
// not read for sure counts as yes.
TEST(Regex, KnowsWhenNoMatchCanHoldALineFeed) {
  struct Case {
    const char* pattern;
    bool dot_nl;
    bool crosses;
  };
  const Case cases[] = {
      {"needle", false, false},     {"a.b", false, false},          {"a.b", true, true},
      {"(?s)a.b", false, true},     {"(?s:a.b)", false, true},      {"a\\nb", false, true},
      {"a\\sb", false, true},       {"a\\Sb", false, false},        {"\\w+\\d", false, false},
      {"\\W", false, true},         {"\\D", false, true},           {"[^a]", false, true},
      {"[a-z\\t]", false, false},   {"[\\x00-\\x7f]", false, true}, {"[\\t-\\r]", false, true},
      {"[ -~]", false, false},      {"\\x0a", false, true},         {"\\x{A}", false, true},
      {"\\012", false, true},       {"\\p{Greek}+", false, false},  {"\\pL", false, false},
      {"\\pC", false, true},        {"\\p{Cc}", false, true},       {"\\P{L}", false, true},
      {"\\p{Common}", false, true}, {"[[:alpha:]]", false, false},  {"[[:space:]]", false, true},
      {"^a$", false, false},        {"(?i)needle", false, false},   {"a\\C", false, true},
      {"\\v", false, false},        {"[\\n]", false, true},
      // Quoted text is itself: a line feed only where one is written.
      {"\\Qa\\E", false, false},    {"\\QERROR\\E.*OK", false, false},
      {"\\Q(?s)\\E.", false, false}, {"\\Q\\n[^a]\\E", false, false},
      {"\\Qa", false, false},       {"\\Q\\E\\s", false, true},
      {"\\Qa\n\\E", false, true},
      // "s" turns "." to line feeds, "-s" away from them, for the rest of
      // the group the flags stand in, or for the group they open.
      {"ERROR(?-s:.*)OK", false, false}, {"(?-s:.)", true, false},
      {"(?-s).", true, false},           {"(?s-s).", false, false},
      {"(?s:a).", false, false},         {"((?s)a).", false, false},
      {"((?s)a.)", false, true},         {"(?s)a|.", false, true},
      {"(?s:(?-s:.))", false, false},    {"(?-s:(?s:.))", false, true},
      {"(?-s:a)(?s:.)", false, true},    {"(?i)s.", false, false},
      {"(?P<s>a).", false, false},       {"(?<s>.)", false, false},
      {"(?mU)^a.*$", false, false},      {"(?is)a.", false, true},
      {"(?i-s:a.)", true, false},        {"(?i-s:a.).", true, true},
  };
  for (const auto& c : cases) {
    auto r = Regex::compile(c.pattern, {.dot_matches_new_line = c.dot_nl});
    ASSERT_TRUE(r.has_value()) << c.pattern;
    EXPECT_EQ(r->may_cross_lines(), c.crosses) << c.pattern;
  }
}

// Looking for literals with ASCII letters in either case is sound only
// where no letter outside ASCII folds to an ASCII one: true of the engine
// for every letter but k and s (the Kelvin sign, the long s).
TEST(Regex, OnlyKAndSFoldToLettersOutsideAscii) {
  std::string beyond;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (c < 0x800) {
      beyond += static_cast<char>(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
      beyond += static_cast<char>(0xE0 | (c >> 12));
      beyond += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    } else {
      beyond += static_cast<char>(0xF0 | (c >> 18));
      beyond += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      beyond += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    beyond += static_cast<char>(0x80 | (c & 0x3F));
  }
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    auto r = Regex::compile(std::string("\\Q\\E") + letter, {.case_insensitive = true});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->count_matches(beyond), letter == 'k' || letter == 's' ? 1u : 0u) << letter;
  }
}

}  // namespace
}  // namespace velk::platform
