#include "velk-cli/terminal_text.h"

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/utf8.h"

namespace velk::cli {

namespace {

bool is_shown(char32_t scalar) {
  if (scalar == U'\n' || scalar == U'\t') return true;
  if (scalar < 0x20 || scalar == 0x7f) return false;
  return scalar < 0x80 || scalar > 0x9f;
}

bool plain_bytes(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x7f || (c < 0x20 && c != '\n' && c != '\t')) return false;
  }
  return true;
}

}  // namespace

bool is_plain_text(std::string_view text) {
  // Eight bytes at a time: a word with a byte below 0x20, DEL or a byte
  // above 0x7f (never missed, at times a line feed or tab) is looked at
  // byte by byte.
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, text.data() + i, 8);
    const std::uint64_t del = w ^ (ones * 0x7f);
    const std::uint64_t suspect = ((w - ones * 0x20) & ~w) | ((del - ones) & ~del) | w;
    if ((suspect & highs) != 0 && !plain_bytes(text.substr(i, 8))) return false;
  }
  return plain_bytes(text.substr(i));
}

std::string strip_control_chars(std::string_view text) {
  if (is_plain_text(text)) return std::string(text);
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
