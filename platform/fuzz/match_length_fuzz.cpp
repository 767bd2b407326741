// libFuzzer target holding the longest-match reader to the engine: for any
// pattern the engine takes and any text, no match it finds takes more
// characters than the reader's bound, none holds a line feed where the
// pattern is read as taking none, and a search a window at a time finds
// what one search finds (checks::check_match_length).
//
// Input: one byte of flags (1: case-insensitive, 2: "." takes line feeds,
// 4: the pattern's own text is put before the text), then the pattern up
// to a zero byte, then the text. In the pattern a byte from 0x80 on picks
// a piece of the engine's syntax (checks::k_pattern_pieces), so that
// mutations move whole pieces; other bytes stand for themselves.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/tests/support/match_length_check.h"

namespace {

namespace checks = velk::platform::checks;

constexpr std::size_t k_most_text = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::size_t i = 1;
  std::string pattern;
  for (; i < size && data[i] != 0; ++i) {
    const std::size_t piece = data[i] - 0x80u;
    if (data[i] >= 0x80 && piece < checks::k_pattern_pieces.size()) {
      pattern += checks::k_pattern_pieces[piece];
    } else {
      pattern.push_back(static_cast<char>(data[i]));
    }
  }
  if (i < size) ++i;  // the zero byte
  std::string text = (flags & 4) ? pattern : std::string();
  text.append(reinterpret_cast<const char*>(data + i), size - i);
  if (text.size() > k_most_text) text.resize(k_most_text);

  const std::string fault = checks::check_match_length(pattern, text, flags & 1, flags & 2);
  if (!fault.empty()) {
    std::fprintf(stderr, "pattern %s\ntext %s\n%s\n", pattern.c_str(), text.c_str(),
                 fault.c_str());
    std::abort();
  }
  return 0;
}
