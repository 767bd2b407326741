#pragma once
// Display widths of characters.

#include <cstddef>
#include <string_view>

namespace velk::platform {

// Display columns of one character: 0 for combining marks and other
// zero-width characters, 2 for East Asian wide and fullwidth characters and
// emoji, 1 otherwise (control characters count 0).
[[nodiscard]] int char_columns(char32_t ch);
// Sum of char_columns over the scalars of `text`.
[[nodiscard]] std::size_t text_columns(std::string_view text);

}  // namespace velk::platform
