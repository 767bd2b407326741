/*
 * Draws the spinner with ANSI escapes on a stream. Each tick saves the cursor, clears the line,
 * writes the next frame and label in the active color, then restores the cursor. Finish and fail
 * clear the line for a mark, the label and a line feed. Off a terminal, ticks only advance the
 * frame index. Each write is flushed.
 */
#include "velk-cli/spinner.h"

#include <array>
#include <ostream>
#include <string>

#include "velk-cli/terminal_text.h"

namespace velk::cli {

namespace {

// Frames cycle by frame_index modulo 10, so index 10 shows the first frame again.
constexpr std::array<std::string_view, 10> k_frames = {"\u280B", "\u2819", "\u2839", "\u2838", "\u283C",
                                                       "\u2834", "\u2826", "\u2827", "\u2807", "\u280F"};

std::string color(const TerminalColor& c) {
  // When no_color() holds, a bare attribute reset stands where the 256-color code would go.
  if (no_color()) return "\x1b[m";
  return "\x1b[38;5;" + std::to_string(c.index) + "m";
}

// The stream is checked after both writing and flushing; either failure gives io_errc::stream.
std::error_code write(std::ostream& out, const std::string& text) {
  out << text;
  if (!out) return std::make_error_code(std::io_errc::stream);
  out.flush();
  if (!out) return std::make_error_code(std::io_errc::stream);
  return {};
}

std::error_code end_line(Spinner& spinner, const TerminalColor& c, std::string_view mark, std::string_view label,
                         std::ostream& out) {
  // Reset before the terminal check, so the next turn starts from the first frame even when
  // nothing is drawn.
  spinner.frame_index = 0;
  if (!spinner.on_terminal) return {};
  std::string text = "\x1b[1G\x1b[2K" + color(c);
  text.append(mark).append(" ").append(label).append("\n\x1b[0m");
  return write(out, text);
}

}  // namespace

Spinner::Spinner(bool terminal) : on_terminal(terminal) {}
Spinner::Spinner() : Spinner(stdout_is_terminal()) {}

std::error_code spinner_tick(Spinner& spinner, std::string_view label, const ColorTheme& theme, std::ostream& out) {
  const std::string_view frame = k_frames[spinner.frame_index % k_frames.size()];
  ++spinner.frame_index;
  if (!spinner.on_terminal) return {};
  // "\x1b" "7" is split so the 7 is not read as part of the hex escape.
  std::string text = "\x1b" "7\x1b[1G\x1b[2K" + color(theme.spinner_active);
  text.append(frame).append(" ").append(label).append("\x1b[0m\x1b" "8");
  return write(out, text);
}

std::error_code spinner_finish(Spinner& spinner, std::string_view label, const ColorTheme& theme,
                               std::ostream& out) {
  return end_line(spinner, theme.spinner_done, "\u2714", label, out);
}

std::error_code spinner_fail(Spinner& spinner, std::string_view label, const ColorTheme& theme, std::ostream& out) {
  return end_line(spinner, theme.spinner_failed, "\u2718", label, out);
}

}  // namespace velk::cli
