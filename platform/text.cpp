/*
 * Small text helpers: joining, padding by Unicode scalar count, splitting lines and NUL-ended
 * records, counting and finding line feeds, and printing byte sizes. The split functions return
 * views into the caller's text, so their results must not outlive it. The line-feed scans take
 * sixteen bytes at a time with SSE2, or eight with 64-bit word arithmetic without it, and finish
 * the leftover bytes one at a time.
 */
#include "platform/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/scan_stats.h"
#include "platform/utf8.h"

namespace velk::platform {

std::string join(std::span<const std::string> parts, std::string_view separator) {
  std::size_t size = 0;
  // One separator is counted per part, one more than the output holds, so the reserve is never
  // short and appending never reallocates.
  for (const auto& part : parts) size += part.size() + separator.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string join(std::initializer_list<std::string> parts, std::string_view separator) {
  return join(std::span<const std::string>(parts.begin(), parts.size()), separator);
}

std::string join(std::span<const std::string_view> parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  // Width is measured in scalars, not bytes: "é" is two bytes but counts as one, so pad_right("é",
  // 3) adds two spaces.
  const std::size_t chars = count_scalars(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  const std::size_t chars = count_scalars(text);
  std::string out;
  if (chars < width) out.append(width - chars, ' ');
  out += text;
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The "<=" yields a last piece after the final line feed even when that piece is empty; an empty
  // text gives one empty piece.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::size_t count_newlines(std::string_view text) {
  // Every byte passed in is added to the scan statistics, whichever path counts it.
  t_scan_stats.newline_bytes += text.size();
  std::size_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: each line feed adds one to its lane, and the
  // lanes are summed before any can pass 255.
  const __m128i feed = _mm_set1_epi8('\n');
  while (i + 16 <= text.size()) {
    __m128i lanes = _mm_setzero_si128();
    // A lane gains at most one per load, so at most 255 loads run before the lanes are summed; the
    // bound of size - 15 keeps every load inside the text (i + 16 <= size).
    const std::size_t end = std::min(text.size() - 15, i + 255 * 16);
    for (; i < end; i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      // cmpeq gives 0xFF (minus one) in each matching byte, so subtracting it adds one to that
      // lane.
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, feed));
    }
    // SAD against zero sums the eight lane bytes of each half into a 64-bit value, and the two
    // halves are then added.
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#else
  constexpr std::uint64_t k_ones = 0x0101010101010101ULL;
  constexpr std::uint64_t k_low7 = 0x7F7F7F7F7F7F7F7FULL;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    const std::uint64_t x = word ^ (k_ones * '\n');  // zero bytes where the line feeds are
    // 0x80 in each byte that was zero, then the bytes summed by one multiply.
    const std::uint64_t zeros = ~(((x & k_low7) + k_low7) | x | k_low7);
    // (zeros >> 7) leaves 1 in each matching byte, and multiplying by k_ones sums all eight into
    // the top byte. The sum is at most 8, so nothing carries out, and >> 56 reads it: two line
    // feeds in the word add 2.
    count += static_cast<std::size_t>(((zeros >> 7) * k_ones) >> 56);
  }
#endif
  // Bytes left over after the last whole block are counted one at a time.
  for (; i < text.size(); ++i) count += text[i] == '\n';
  return count;
}

std::size_t after_newlines(std::string_view text, std::size_t from, std::size_t n) {
  // For n == 0 the answer is `from` itself.
  if (n == 0) return from;
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i feed = _mm_set1_epi8('\n');
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, feed)));
    // The bits set in a 16-bit mask (no popcnt instruction in the base
    // instruction set).
    unsigned x = bits - ((bits >> 1) & 0x5555u);
    x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
    x = (x + (x >> 4)) & 0x0F0Fu;
    const std::size_t here = (x + (x >> 8)) & 0x1Fu;
    // When this block holds fewer line feeds than are still wanted, they are subtracted and the
    // scan moves on.
    if (here < n) {
      n -= here;
      continue;
    }
    // Clears the lowest n - 1 set bits, so the lowest bit left marks the nth line feed. With n = 2
    // and bits 0b10100, 0b10000 is left and the result is i + 4 + 1.
    for (; n > 1; --n) bits &= bits - 1;
    return i + static_cast<std::size_t>(__builtin_ctz(bits)) + 1;
  }
#endif
  for (; i < text.size(); ++i) {
    if (text[i] == '\n' && --n == 0) return i + 1;
  }
  // This is also the result when `from` lies past the end.
  return std::string_view::npos;
}

std::vector<std::string_view> split_nul_terminated(std::string_view text) {
  std::vector<std::string_view> records;
  while (!text.empty()) {
    // A last record without a NUL ends at the end of the text, because find gives npos.
    const std::size_t end = std::min(text.find('\0'), text.size());
    records.push_back(text.substr(0, end));
    // The min stops an unterminated last record from skipping past the end. "a\0\0b" gives "a", ""
    // and "b", and a final NUL adds no empty record.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return records;
}

std::string format_byte_size(std::size_t bytes) {
  constexpr std::size_t k_kib = 1024;
  // Only exact multiples take the larger unit: 1536 prints "1536 bytes", 2048 "2 KiB", 1048576 "1
  // MiB" and 0 "0 bytes".
  if (bytes >= k_kib * k_kib && bytes % (k_kib * k_kib) == 0) {
    return std::to_string(bytes / (k_kib * k_kib)) + " MiB";
  }
  if (bytes >= k_kib && bytes % k_kib == 0) return std::to_string(bytes / k_kib) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace velk::platform
