#pragma once
// Which characters show nothing where they stand. A joiner (U+200C, U+200D)
// or the emoji presentation selector (U+FE0F) shows nothing of itself, but
// where a script or an emoji sequence needs it, it changes how the text
// around it is drawn; anywhere else it only hides a break between the
// characters around it ("PW\u200DNED" looks like "PWNED"). One reading for
// every place that asks: plugin names, the tool-call box, the permission
// question. The properties come from libunistring's Unicode tables.

#include <cstddef>
#include <string_view>

namespace velk::platform {

// One scalar of a text: its value and the bytes [start, end) it takes.
struct ScalarAt {
  char32_t value;
  std::size_t start;
  std::size_t end;
};

// The scalar of `text` that starts at byte `pos` (U+FFFD for bytes that are
// not UTF-8). REQUIRES: pos < text.size().
[[nodiscard]] ScalarAt scalar_at(std::string_view text, std::size_t pos);

// Whether the joiner or selector `c` of `text` does its work where it
// stands:
// - U+200C or U+200D after a virama ("क्‍ष", "ශ්‍රී");
// - U+200D between a letter and a virama of its script ("র‍্য");
// - U+200C or U+200D between two letters that join (Arabic, Persian,
//   Syriac, Mongolian…: "می‌خواهم"), the marks between them aside;
// - U+200D between an emoji (a pictograph, its skin tone or its
//   presentation selector) and a pictograph ("👩‍💻", "🏳️‍🌈");
// - U+FE0F after a pictograph ("❤️") or in a keycap ("1️⃣").
// Latin, Greek or Cyrillic letters never join: a joiner between them does
// nothing. False for any other character.
[[nodiscard]] bool joins_where_it_stands(std::string_view text, ScalarAt c);

// Whether `c` looks blank where it stands: white space, a default-ignorable
// code point that does no work there (Hangul fillers, zero-width and
// direction marks, tags, joiners that join nothing…), a braille pattern
// without dots (U+2800), or an interlinear annotation mark (U+FFF9..U+FFFB,
// they hide the text between them). Controls other than white space are
// not: they are the control filter's.
[[nodiscard]] bool looks_blank(std::string_view text, ScalarAt c);

}  // namespace velk::platform
