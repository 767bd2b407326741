#pragma once
// The one-line spinner a REPL turn draws before it starts and replaces with
// a success or failure line when it ends. Used by one thread only.

#include <cstdint>
#include <iosfwd>
#include <string_view>
#include <system_error>

#include "velk-cli/render.h"

namespace velk::cli {

struct Spinner {
  // Only a terminal gets the spinner: anywhere else its escape sequences
  // would be debris, so every operation then writes nothing.
  explicit Spinner(bool on_terminal);
  // Decides by whether standard output is a terminal.
  Spinner();

  std::uint64_t frame_index = 0;
  bool on_terminal = false;
};

// Draws the next frame with `label` and puts the cursor back where it was.
[[nodiscard]] std::error_code spinner_tick(Spinner& spinner, std::string_view label, const ColorTheme& theme,
                                           std::ostream& out);
// Replaces the line with "✔ {label}" and a line feed.
[[nodiscard]] std::error_code spinner_finish(Spinner& spinner, std::string_view label, const ColorTheme& theme,
                                             std::ostream& out);
// Replaces the line with "✘ {label}" and a line feed.
[[nodiscard]] std::error_code spinner_fail(Spinner& spinner, std::string_view label, const ColorTheme& theme,
                                           std::ostream& out);

}  // namespace velk::cli
