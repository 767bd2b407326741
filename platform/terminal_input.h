#pragma once
// What the readers of terminal input share (inside platform/ only): the
// wait that tells a lone ESC, and their errors. The marks around a
// bracketed paste are read by platform/paste_marks.h.

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "platform/file.h"

namespace velk::platform {

// The length of the longest end of `text` that begins `mark` and is shorter
// than it: bytes to hold back until the next read tells.
inline std::size_t partial_mark(std::string_view text, std::string_view mark) {
  for (std::size_t n = std::min(text.size(), mark.size() - 1); n > 0; --n) {
    if (text.substr(text.size() - n) == mark.substr(0, n)) return n;
  }
  return 0;
}

// A lone ESC is the Esc key when nothing follows it this soon.
inline constexpr int k_escape_wait_ms = 40;

// The error `code` (an errno value) while doing `what`.
[[nodiscard]] IoError errno_error(int code, std::string_view what);

}  // namespace velk::platform
