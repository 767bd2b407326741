#pragma once
// Text from outside (the model, tools, tool inputs) is shown only after its
// control characters are gone, so it cannot move the cursor, recolour or
// hide what the terminal shows.

#include <string>
#include <string_view>

namespace velk::cli {

// Drops the C0 controls but line feed and tab, DEL and the C1 controls
// (U+0080..U+009F); invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string strip_control_chars(std::string_view text);

// Whether `text` is printable ASCII, line feeds and tabs only: what
// strip_control_chars leaves as it is.
[[nodiscard]] bool is_plain_text(std::string_view text);

// Whether standard output is a terminal.
[[nodiscard]] bool stdout_is_terminal();

// Whether standard output leads to a pipe, socket or terminal whose other
// end has gone (`velk … | head -1` after head quit): writing there fails.
[[nodiscard]] bool stdout_reader_gone();

}  // namespace velk::cli
