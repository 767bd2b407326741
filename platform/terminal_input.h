#pragma once
// What the readers of terminal input share (inside platform/ only): the
// wait that tells a lone ESC, and their errors. The marks around a
// bracketed paste are read by platform/paste_marks.h.

#include <string_view>

#include "platform/file.h"

namespace velk::platform {

// A lone ESC is the Esc key when nothing follows it this soon.
inline constexpr int k_escape_wait_ms = 40;

// The error `code` (an errno value) while doing `what`.
[[nodiscard]] IoError errno_error(int code, std::string_view what);

}  // namespace velk::platform
