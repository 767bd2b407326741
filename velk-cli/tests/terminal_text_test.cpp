#include "velk-cli/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace velk::cli {
namespace {

// Every byte value at every place of a text longer than two words (the
// check reads eight bytes at a time, then the rest one by one): the text is
// plain exactly when that byte is printable ASCII, a line feed or a tab.
TEST(IsPlainText, EveryByteAtEveryPlace) {
  const std::string base = "plain text, 19 b\tx\n";
  for (int b = 0; b < 256; ++b) {
    const auto c = static_cast<unsigned char>(b);
    const bool plain = c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7f);
    for (std::size_t at = 0; at < base.size(); ++at) {
      std::string text = base;
      text[at] = static_cast<char>(c);
      EXPECT_EQ(is_plain_text(text), plain) << "byte " << b << " at " << at;
      if (plain) {
        EXPECT_EQ(strip_control_chars(text), text);
      }
    }
  }
  EXPECT_TRUE(is_plain_text(""));
}

TEST(StripControlChars, DropsControlsKeepsTextAndUtf8) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\x1b[2Jb\r\n", "a[2Jb\n"},
      {"caf\xc3\xa9 \xe2\x80\xa2 \x7f!", "caf\xc3\xa9 \xe2\x80\xa2 !"},
      {"\xc2\x9b" "31m", "31m"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(is_plain_text(c.in)) << c.in;
    EXPECT_EQ(strip_control_chars(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace velk::cli
