/*
 * Checks the web text helpers against fixed tables of input and expected output, plus one
 * randomized comparison. html_to_text drops tags without inserting space, keeps script and style
 * bodies as text, decodes entities and collapses white space. decode_html_entities is held to six
 * literal replacements in a fixed order, which decode_by_passes restates one pass at a time.
 * collapse_whitespace and truncate_chars are checked to work on Unicode White_Space and code
 * points rather than bytes.
 */
#include "tools/web_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace velk::tools {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(HtmlToText, KeepsTheTextOutsideTagsOnOneLine) {
  // A tag runs from a '<' to the first '>' after it, so "< 2;</script" vanishes and a comment ends
  // at its first '>'. A stray '>' is dropped, and a tag with no '>' swallows the rest of the text.
  // Entities are decoded after stripping, so a decoded "<" survives.
  const Case cases[] = {
      {"a<br>b", "ab"},
      {"a <b> c", "a c"},
      {"  <p>Hello,\n\t <em>world</em>!</p>  ", "Hello, world!"},
      {"x &amp;lt; y", "x < y"},
      {"&amp;nbsp;", ""},
      {"a&nbsp;&nbsp;b", "a b"},
      {"&copy; &#169; &#x27; &apos;", "&copy; &#169; &#x27; &apos;"},
      {"1 > 0", "1 0"},
      {"<script>var a = 1 < 2;</script>after", "var a = 1 after"},
      {"<script>if (x) { y(); }</script><style>p { color: red }</style>",
       "if (x) { y(); }p { color: red }"},
      {"<!-- note -->kept<!-- a > b -->", "kept b --"},
      {"<a href='x'>never closed", "never closed"},
      {"before<a href='x' never closed", "before"},
      {"<<b>>text", "text"},
      {"a\u00a0\u3000\u2028b\u0085c", "a b c"},
      {"zero\u200bwidth", "zero\u200bwidth"},  // not White_Space
      {"caf\u00e9 \u65e5\u672c", "caf\u00e9 \u65e5\u672c"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.input), c.expected) << c.input;
}

TEST(DecodeHtmlEntities, SixReplacementsInOrder) {
  const Case cases[] = {
      {"&amp;&lt;&gt;&quot;&#39;&nbsp;", "&<>\"' "},
      {"&amp;lt;", "<"},
      {"&amp;amp;", "&amp;"},
      {"&amp;#39;", "'"},
      {"&AMP; &Lt; &#x26; &#38;", "&AMP; &Lt; &#x26; &#38;"},
      {"&ampx &lt", "&ampx &lt"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_html_entities(c.input), c.expected) << c.input;
}

// The six replacements done literally, one whole-text pass each.
std::string decode_by_passes(std::string text) {
  // The order matters because "&amp;" goes first: "&amp;lt;" becomes "&lt;" in that pass and then
  // "<" in the next.
  const std::pair<std::string_view, std::string_view> passes[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}};
  for (const auto& [from, to] : passes) {
    std::string out;
    std::size_t done = 0;
    // Each search resumes at done, past the inserted replacement, so a pass never rescans its own
    // output: "&amp;amp;" yields "&amp;", not "&".
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, done)) {
      out.append(text, done, at - done);
      out += to;
      done = at + from.size();
    }
    out.append(text, done);
    text = out;
  }
  return text;
}

TEST(DecodeHtmlEntities, MatchesTheSixPassesOnMixedEntityText) {
  const char* pieces[] = {"&", "amp;", "lt;", "gt;", "quot;", "#39;", "nbsp;", "x", ";", "#", "a"};
  std::mt19937 random(20260331);
  // The fixed seed makes any failure repeat, and ASSERT_EQ stops at the first mismatch with the
  // text in the message.
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) text += pieces[random() % std::size(pieces)];
    ASSERT_EQ(decode_html_entities(text), decode_by_passes(text)) << text;
  }
}

TEST(CollapseWhitespace, JoinsWordsWithSingleSpaces) {
  // The literal is split after "\x1c" because a hex escape would otherwise also consume the
  // following "b".
  const Case cases[] = {
      {"  one \t two\r\n\nthree  ", "one two three"},
      {"\u00a0a\u2003b\u3000", "a b"},
      {" \n\t ", ""},
      {"word", "word"},
      {"a\x1c" "b", "a\x1c" "b"},  // information separators are not White_Space
  };
  for (const auto& c : cases) EXPECT_EQ(collapse_whitespace(c.input), c.expected) << c.input;
}

TEST(TruncateChars, CutsCharactersNotBytes) {
  struct Cut {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // The ellipsis is added past the limit, and trailing white space of the cut is trimmed before
  // it. For "abc   def" at 5, the cut is "abc  ", which is trimmed to "abc" and then gets the
  // ellipsis. A zero limit on non-empty text leaves only the ellipsis.
  const Cut cases[] = {
      {"hello", 5, "hello"},
      {"hello!", 5, "hello\u2026"},
      {"abc   def", 5, "abc\u2026"},  // trailing white space of the cut goes
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9\u2026"},
      {"\U0001F600\U0001F600", 1, "\U0001F600\u2026"},
      {"", 0, ""},
      {"x", 0, "\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_chars(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
  }
  const std::string exact(900, 'x');
  EXPECT_EQ(truncate_chars(exact, 900), exact);
  EXPECT_EQ(truncate_chars(exact + "y", 900), exact + "\u2026");
}

}  // namespace
}  // namespace velk::tools
