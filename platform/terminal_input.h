#pragma once
// What the readers of terminal input share (inside platform/ only): the
// marks a terminal puts around a bracketed paste.

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace velk::platform {

inline constexpr std::string_view k_paste_start = "\x1b[200~";
inline constexpr std::string_view k_paste_end = "\x1b[201~";

// The length of the longest end of `text` that begins `mark` and is shorter
// than it: bytes to hold back until the next read tells.
inline std::size_t partial_mark(std::string_view text, std::string_view mark) {
  for (std::size_t n = std::min(text.size(), mark.size() - 1); n > 0; --n) {
    if (text.substr(text.size() - n) == mark.substr(0, n)) return n;
  }
  return 0;
}

}  // namespace velk::platform
