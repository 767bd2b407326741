#include "velk-cli/terminal_text.h"

#include <poll.h>
#include <unistd.h>

#include "platform/utf8.h"

namespace velk::cli {

namespace {

bool is_shown(char32_t scalar) {
  if (scalar == U'\n' || scalar == U'\t') return true;
  if (scalar < 0x20 || scalar == 0x7f) return false;
  return scalar < 0x80 || scalar > 0x9f;
}

bool plain_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x7f || (c < 0x20 && c != '\n' && c != '\t')) return false;
  }
  return true;
}

}  // namespace

std::string strip_control_chars(std::string_view text) {
  if (plain_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t scalar = platform::next_scalar(text, pos);
    if (is_shown(scalar)) platform::append_utf8(out, scalar);
  }
  return out;
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool stdout_reader_gone() {
  pollfd out{STDOUT_FILENO, 0, 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace velk::cli
