#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace velk::platform {
namespace {

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},              // é
      {"\xE2\x82\xAC", true},          // €
      {"\xF0\x9F\x98\x80", true},      // 😀
      {"\xC0\xAF", false},             // overlong
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xE2\x82", false},             // truncated
      {"\x80", false},                 // lone continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(valid_utf8_prefix(c.bytes) == c.bytes.size(), c.valid) << c.bytes;
  }
  EXPECT_EQ(valid_utf8_prefix("ascii run \xC3\xA9\xE2\x82x"), 12u);
}

TEST(Utf8, PositionSuffixCountsLinesAndCharacters) {
  EXPECT_EQ(position_suffix("", 0), " at line 1 column 1");
  EXPECT_EQ(position_suffix("ab\ncd", 4), " at line 2 column 2");
  EXPECT_EQ(position_suffix("\xC3\xA9\xF0\x9F\x98\x80x", 6), " at line 1 column 3");
  EXPECT_EQ(position_suffix("a\r\n\nb", 4), " at line 3 column 1");
}

// Whatever the cut, pieces are judged as the whole text is.
TEST(Utf8, StreamValidatorAgreesWithTheWholeTextAtEveryCut) {
  const std::string_view texts[] = {
      "",
      "a\xC3\xA9" "b\xE2\x82\xAC\xF0\x9F\x98\x80" "z",
      "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
      "ok\xE2\x82",            // ends inside a sequence
      "\xE2\x82ok",            // sequence broken by ASCII
      "\xC0\xAF",              // overlong
      "\xED\xA0\x80",         // surrogate
      "x\xF4\x90\x80\x80",    // above U+10FFFF
      "\x80" "abc",
      "abc\xFF",
      "\xF0\x9F\x98",          // three of four bytes
  };
  for (std::string_view text : texts) {
    const bool whole = is_valid_utf8(text);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      Utf8StreamValidator v;
      v.feed(text.substr(0, cut));
      v.feed(text.substr(cut));
      EXPECT_EQ(v.finish(), whole) << "cut " << cut << " of " << text;
    }
    Utf8StreamValidator bytes;
    for (char c : text) bytes.feed(std::string_view(&c, 1));
    EXPECT_EQ(bytes.finish(), whole) << text;
  }
}

TEST(Utf8, IncompleteTailCountsOnlyAnUnfinishedSequence) {
  EXPECT_EQ(incomplete_utf8_tail(""), 0u);
  EXPECT_EQ(incomplete_utf8_tail("abc"), 0u);
  EXPECT_EQ(incomplete_utf8_tail("a\xC3\xA9"), 0u);
  EXPECT_EQ(incomplete_utf8_tail("a\xC3"), 1u);
  EXPECT_EQ(incomplete_utf8_tail("a\xE2\x82"), 2u);
  EXPECT_EQ(incomplete_utf8_tail("a\xF0\x9F\x98"), 3u);
  EXPECT_EQ(incomplete_utf8_tail("\xF0\x9F\x98\x80"), 0u);
  EXPECT_EQ(incomplete_utf8_tail("a\xFF"), 0u);  // never a lead: invalid, not unfinished
}

TEST(Utf8, LossyDecodeUsesMaximalSubparts) {
  // Each maximal subpart becomes one U+FFFD: a truncated 3-byte sequence is
  // one replacement, a bad lead byte is one each.
  EXPECT_EQ(decode_utf8_lossy("a\xE2\x82z"), "a\uFFFDz");
  EXPECT_EQ(decode_utf8_lossy("\xF0\x80\x80"), "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(decode_utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(decode_utf8_lossy("\xC3\xA9\xFF"), "\xC3\xA9\uFFFD");
  EXPECT_EQ(decode_utf8_lossy("ok"), "ok");
}

TEST(Utf8, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(trim("\u3000\u00A0x\u2003\u0085"), "x");
  EXPECT_EQ(trim("\u200Bx"), "\u200Bx");  // zero-width space is not White_Space
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("   "), "");
  const auto parts = split_white_space("  a\u3000b\t\tc ");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "a");
  EXPECT_EQ(parts[1], "b");
  EXPECT_EQ(parts[2], "c");
}

TEST(Utf8, CountsAndCutsByScalar) {
  EXPECT_EQ(count_scalars("h\xC3\xA9\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(take_scalars("h\xC3\xA9\xF0\x9F\x98\x80", 2), "h\xC3\xA9");
  EXPECT_EQ(take_scalars("abc", 10), "abc");
  EXPECT_EQ(take_scalars("abc", 0), "");
}

// Whether the control filter would drop something, read eight bytes at a
// time: a control anywhere in a word is found, and the filter agrees.
TEST(HoldsControls, FindsWhatTheControlFilterDrops) {
  struct Case {
    std::string_view text;
    bool holds;
  };
  const Case cases[] = {
      {"", false},
      {"plain text\nand a\ttab, long enough for words", false},
      {"caf\u00E9 \u00A0 \u2800\u200D \U0001F469 and more words", false},
      {"\xff\xc2 bytes that are not UTF-8 \xc2", false},
      {"a\x07", true},
      {"seven b\x1b[2J in the second word", true},
      {"eight bytes, then DEL \x7f", true},
      {"0123456789abcde\r", true},
      {"a C1 control \u009b in a word", true},
      {"1234567\u009b across two words", true},
      {"next line \u0085", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(holds_controls(c.text), c.holds) << c.text;
    EXPECT_EQ(strip_control_chars(c.text) != decode_utf8_lossy(c.text), c.holds) << c.text;
  }
}

// What a terminal shows as nothing, or uses to reorder the text around it,
// is written as its code; controls and visible text pass as they are.
TEST(MarkFormatChars, DirectionAndZeroWidthCharactersShowTheirCodes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"rm -rf \u202Eexample", "rm -rf <U+202E>example"},              // right-to-left override
      {"\u2066ls\u2069 x", "<U+2066>ls<U+2069> x"},                     // isolates
      {"a\u200Bb\u200Dc\u2060d", "a<U+200B>b<U+200D>c<U+2060>d"},       // zero-width
      {"one\u2028two\u2029", "one<U+2028>two<U+2029>"},                 // separators
      {"\uFEFFbom\u00ADsoft\u061C", "<U+FEFF>bom<U+00AD>soft<U+061C>"},
      {"\x1b[1mbold\x1b[0m\n\t", "\x1b[1mbold\x1b[0m\n\t"},           // controls untouched
      {"caf\u00E9 \u4E2D \U0001F600 \u270F\uFE0F", "caf\u00E9 \u4E2D \U0001F600 \u270F\uFE0F"},
      {"bad \xff byte", "bad \uFFFD byte"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mark_format_chars(c.in), c.out) << c.in;
}

// A joiner where a script or an emoji sequence needs it is part of how the
// text is drawn and shows as written; where it joins nothing it only hides
// a break between the letters around it, and shows as its code.
TEST(MarkFormatChars, JoinersShowAsWrittenWhereTheyJoin) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      // The shapes of `echo '👩‍💻 🏳️‍🌈 می‌خواهم ශ්‍රී क्‍ष'`.
      {"\U0001F469\u200D\U0001F4BB", "\U0001F469\u200D\U0001F4BB"},              // emoji sequence
      {"\U0001F3F3\uFE0F\u200D\U0001F308", "\U0001F3F3\uFE0F\u200D\U0001F308"},  // after the selector
      {"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645", "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645"},
      {"\u0DC1\u0DCA\u200D\u0DBB\u0DD3", "\u0DC1\u0DCA\u200D\u0DBB\u0DD3"},      // after a virama
      {"\u0915\u094D\u200D\u0937", "\u0915\u094D\u200D\u0937"},
      {"echo \U0001F469\u200D\U0001F4BB \u0915\u094D\u200D\u0937", "echo \U0001F469\u200D\U0001F4BB \u0915\u094D\u200D\u0937"},
      // More that join.
      {"\U0001F44D\U0001F3FD\u200D\u2642", "\U0001F44D\U0001F3FD\u200D\u2642"},  // after a skin tone
      {"\u0628\u064E\u200C\u0628", "\u0628\u064E\u200C\u0628"},                  // a mark between letters
      {"\u0644\u200D\u0627", "\u0644\u200D\u0627"},                              // lam and alef, unligated
      {"\u0930\u200D\u094D\u092F", "\u0930\u200D\u094D\u092F"},                  // letter, joiner, virama
      // Joining nothing.
      {"PW\u200DNED", "PW<U+200D>NED"},
      {"PW\u200CNED \u0391\u200D\u0392 \u0416\u200C\u0416", "PW<U+200C>NED \u0391<U+200D>\u0392 \u0416<U+200C>\u0416"},
      {"\u200D\U0001F4BB \U0001F469\u200D \U0001F469\u200Dx x\u200D\U0001F4BB",
       "<U+200D>\U0001F4BB \U0001F469<U+200D> \U0001F469<U+200D>x x<U+200D>\U0001F4BB"},
      {"a\u200D\u094D", "a<U+200D>\u094D"},  // a virama of another script
      {"\xff\u200D\U0001F4BB", "\uFFFD<U+200D>\U0001F4BB"},
      // Direction controls, zero-width spaces and the soft hyphen stay codes
      // between letters that join.
      {"\u0628\u200B\u0628 \u0628\u2066\u0628 \u0628\u00AD\u0628", "\u0628<U+200B>\u0628 \u0628<U+2066>\u0628 \u0628<U+00AD>\u0628"},
      {"\U0001F469\u200B\U0001F4BB \U0001F469\u202E\U0001F4BB", "\U0001F469<U+200B>\U0001F4BB \U0001F469<U+202E>\U0001F4BB"},
      {"\u0628\u200D\u202E\u0628", "\u0628\u200D<U+202E>\u0628"},
  };
  for (const auto& c : cases) EXPECT_EQ(mark_format_chars(c.in), c.out) << c.in;
}

TEST(UnicodeLower, MapsEveryScriptNotJustAscii) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"VERIFY Output", "verify output"},
      {"\u00C9T\u00C9", "\u00e9t\u00e9"},            // Latin-1
      {"\u0394\u0399\u039A", "\u03b4\u03b9\u03ba"},  // Greek
      {"\u212A", "k"},                               // Kelvin sign
      {"VER\u0130F", "veri\u0307f"},                 // dotted capital I: two scalars
      {"\U00010400", "\U00010428"},                   // outside the BMP
      {"a\xff"
       "b",
       "a\uFFFDb"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velk::platform
