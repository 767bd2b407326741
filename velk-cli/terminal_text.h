#pragma once
// Text from outside (the model, tools, tool inputs) is shown only after its
// control characters are gone, so it cannot move the cursor, recolour or
// hide what the terminal shows.

#include <iosfwd>
#include <string>
#include <string_view>

#include "platform/utf8.h"

namespace velk::cli {

using platform::is_plain_text;
using platform::strip_control_chars;

// Whether standard output is a terminal.
[[nodiscard]] bool stdout_is_terminal();

// Whether standard output leads to a pipe, socket or terminal whose other
// end has gone (`velk … | head -1` after head quit): writing there fails.
[[nodiscard]] bool stdout_reader_gone();

// Reports and notices quote what velk did not write: names and values read
// from files, paths, branches, session ids, tool calls. They reach the
// terminal, or a pipe, only through these, which run the control filter
// over the whole text; such a text holds no escape of velk's own. Both
// flush.
void write_shown(std::ostream& out, std::string_view text);
// The text and a line end.
void print_shown(std::ostream& out, std::string_view text);

// What velk says when it ends after output it could not write in full.
inline constexpr std::string_view k_stdout_lost_text = "standard output could not be written in full";

}  // namespace velk::cli
