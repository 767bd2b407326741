/*
 * UTF-8 validation, decoding and text helpers built on one checker, sequence_length, which accepts
 * only well-formed sequences (no overlong forms, surrogates or scalars above U+10FFFF) and
 * otherwise reports the length of the maximal invalid subpart. next_scalar and previous_scalar
 * step through text one scalar at a time and turn each invalid subpart into U+FFFD. The trimming,
 * splitting, counting, lower-casing and escaping functions are layered on them. Several scans skip
 * ASCII eight or sixteen bytes at a time and decode only where a high bit or suspect byte shows
 * up. Utf8StreamValidator holds a sequence cut between pieces until the next feed completes it.
 */
#include "platform/utf8.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/invisible.h"

namespace velk::platform {
namespace {

// Length of the valid sequence at `pos`, or 0 with `bad` set to the length of
// the maximal invalid subpart (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  // bad starts at 1 so that a lead byte failing on its own is skipped alone; each accepted
  // continuation byte raises it, so F0 90 80 at the end of the text returns 0 with bad 3.
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  // Only the first continuation byte gets a narrower range: E0 needs A0–BF (no overlong forms), ED
  // 80–9F (no surrogates), F0 90–BF (no overlong forms) and F4 80–8F (nothing above U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5–FF and a stray continuation byte can never start a sequence.
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // Text that ends inside a sequence is invalid, and bad covers the bytes seen so far.
    if (pos + i >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    bad = i + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Fast path over ASCII runs, sixteen or eight bytes at a time.
#if defined(__SSE2__)
    while (pos + 16 <= text.size() &&
           _mm_movemask_epi8(
               _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos))) == 0) {
      // _mm_movemask_epi8 gathers the sixteen high bits, so zero means the whole block is ASCII.
      pos += 16;
    }
#endif
    while (pos + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + pos, 8);
      // A high bit in any of the eight bytes stops the word scan, and the byte loop below then
      // walks up to that byte.
      if ((word & 0x8080808080808080ULL) != 0) break;
      pos += 8;
    }
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
    if (pos >= text.size()) break;
    std::size_t bad;
    const std::size_t len = sequence_length(text, pos, bad);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

// Only error paths ask where the text stops being UTF-8.
std::size_t valid_utf8_prefix(std::string_view text) {
  std::size_t pos = 0;
  std::size_t bad;
  while (pos < text.size()) {
    const std::size_t len = sequence_length(text, pos, bad);
    // The result is the offset of the first invalid sequence, or the size when all is valid; a
    // sequence cut off at the end counts as invalid.
    if (len == 0) break;
    pos += len;
  }
  return pos;
}

std::string position_suffix(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t line_start = before.rfind('\n') + 1;  // npos + 1 == 0
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const std::size_t column = count_scalars(before.substr(line_start)) + 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// Bytes a sequence that starts with `lead` has; 1 for ASCII and for bytes
// that can never start one (they fail validation on their own).
std::size_t lead_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

}  // namespace

// Counts the bytes at the end that begin a sequence the text cuts off, or 0 for a whole or invalid
// ending. For text ending E2 82, the byte 82 is passed over and the lead E2 needs three bytes
// where two are present, so it returns 2.
std::size_t incomplete_utf8_tail(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto b = static_cast<unsigned char>(text[text.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return lead_length(b) > back ? back : 0;
  }
  return 0;
}

// Once a piece fails, every later call returns false. For pieces E2 82 and AC 21, the first leaves
// E2 82 pending; the second completes E2 82 AC, checks it, then checks "!".
bool Utf8StreamValidator::feed(std::string_view piece) {
  if (!ok_) return false;
  if (pending_size_ > 0) {
    const std::size_t need = lead_length(static_cast<unsigned char>(pending_[0]));
    const std::size_t take = std::min(need - pending_size_, piece.size());
    std::memcpy(pending_ + pending_size_, piece.data(), take);
    pending_size_ += take;
    piece.remove_prefix(take);
    // The piece was too short to finish the held sequence, so the bytes wait for the next one.
    if (pending_size_ < need) return true;
    pending_size_ = 0;
    // The completed sequence is checked on its own, so a non-continuation byte taken into it fails
    // the stream.
    if (!is_valid_utf8(std::string_view(pending_, need))) return ok_ = false;
  }
  const std::size_t tail = incomplete_utf8_tail(piece);
  if (!is_valid_utf8(piece.substr(0, piece.size() - tail))) return ok_ = false;
  std::memcpy(pending_, piece.data() + piece.size() - tail, tail);
  pending_size_ = tail;
  return true;
}

// Decodes the scalar at pos and moves past it. On an invalid sequence it returns U+FFFD and skips
// the maximal invalid subpart, so E2 82 41 gives U+FFFD with pos two further on, then 'A'.
char32_t next_scalar(std::string_view text, std::size_t& pos) {
  std::size_t bad;
  const std::size_t len = sequence_length(text, pos, bad);
  if (len == 0) {
    pos += bad;
    return k_replacement_char;
  }
  const auto b0 = static_cast<unsigned char>(text[pos]);
  char32_t c;
  switch (len) {
    case 1: c = b0; break;
    case 2: c = b0 & 0x1F; break;
    case 3: c = b0 & 0x0F; break;
    default: c = b0 & 0x07; break;
  }
  // Each continuation byte shifts its low six bits in under the lead's payload bits.
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  pos += len;
  return c;
}

// Moves pos back over the scalar ending there; pos must be above 0. It steps back over at most
// three continuation bytes to a candidate start, then decodes forward to check that the scalar
// ends at pos.
char32_t previous_scalar(std::string_view text, std::size_t& pos) {
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t end = start;
  const char32_t c = next_scalar(text, end);
  if (end != pos) {
    // No well-formed scalar ends here: the last byte stands alone.
    --pos;
    return k_replacement_char;
  }
  pos = start;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Valid sequences are copied byte for byte, and each maximal invalid subpart becomes one U+FFFD,
// so C3 28 turns into EF BF BD 28.
std::string decode_utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t bad;
    const std::size_t len = sequence_length(text, pos, bad);
    if (len == 0) {
      append_utf8(out, k_replacement_char);
      pos += bad;
    } else {
      out.append(text.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

// The scalars with Unicode's White_Space property: tab to carriage return, space, NEL, the
// no-break spaces, ogham space mark, U+2000–U+200A, the line and paragraph separators and the
// ideographic space.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// ASCII bytes are their own scalars: white space is tab to carriage return
// and the space. Lets the trims skip decoding in the common case.
bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

}  // namespace

// Only non-ASCII leads are decoded; an invalid sequence decodes to U+FFFD, which is not white
// space, so trimming stops there.
std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
      if (!is_ascii_white_space(lead)) break;
      ++pos;
      continue;
    }
    std::size_t next = pos;
    if (!is_white_space(next_scalar(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

// Works like trim_start from the end, using previous_scalar; the end > 0 test meets its
// precondition.
std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const auto last = static_cast<unsigned char>(text[end - 1]);
    if (last < 0x80) {
      if (!is_ascii_white_space(last)) break;
      --end;
      continue;
    }
    std::size_t start = end;
    if (!is_white_space(previous_scalar(text, start))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

// Returns views of the runs between white space, in order. Leading, trailing or repeated white
// space yields no empty pieces, and empty or all-white text yields none. start is npos outside a
// run.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t next = pos;
    const bool ws = is_white_space(next_scalar(text, next));
    if (ws && start != std::string_view::npos) {
      out.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!ws && start == std::string_view::npos) {
      start = pos;
    }
    pos = next;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// An invalid subpart counts as one scalar, as next_scalar steps over it whole.
std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0, pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) >= 0x80) {
      next_scalar(text, pos);
      ++n;
      continue;
    }
    // ASCII eight bytes at a time where it comes in runs: each byte is a
    // scalar.
    std::uint64_t word = 0x80;
    // word starts as 0x80 so that, with fewer than eight bytes left, the test fails and the loop
    // steps one byte.
    if (pos + 8 <= text.size()) std::memcpy(&word, text.data() + pos, 8);
    const std::size_t step = (word & 0x8080808080808080ULL) == 0 ? 8 : 1;
    pos += step;
    n += step;
  }
  return n;
}

// Gives the byte length of the first count scalars, or the whole size when there are fewer. The
// prefix never ends inside a sequence.
std::size_t scalar_prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  while (count > 0 && pos < text.size()) {
    next_scalar(text, pos);
    --count;
  }
  return pos;
}

std::string_view take_scalars(std::string_view text, std::size_t count) {
  return text.substr(0, scalar_prefix_bytes(text, count));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Only A–Z are folded; every other byte, UTF-8 included, must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// ASCII is lowered by hand and other scalars through towlower_l; an invalid sequence comes out as
// U+FFFD.
std::string unicode_lower(std::string_view text) {
  // The C.UTF-8 locale carries the Unicode case tables whatever the user's
  // locale is.
  static const locale_t k_utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a')
                                               : static_cast<char>(byte));
      ++pos;
      continue;
    }
    const char32_t scalar = next_scalar(text, pos);
    // towlower maps one scalar to one, but U+0130 lowers to "i" plus a combining dot above.
    if (scalar == U'\u0130') {
      out += "i\u0307";
    } else if (k_utf8 != locale_t{}) {
      append_utf8(out, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(scalar), k_utf8)));
    } else {
      append_utf8(out, scalar);
    }
  }
  return out;
}

// Covers controls (C0, DEL, C1) and scalars that take no visible space: the soft hyphen,
// zero-width spaces and joiners, direction marks and overrides, line and paragraph separators,
// U+2060–U+206F and the byte order mark.
bool is_invisible(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xad || c == 0x61c || c == 0x180e ||
         (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) ||
         (c >= 0x2060 && c <= 0x206f) || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb);
}

namespace {

void append_code(std::string& out, char32_t c) {
  char code[16];
  // At least four upper-case hex digits: a tab gives "<U+0009>".
  std::snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned>(c));
  out += code;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

}  // namespace

// Every invisible scalar, tab and line feed included, becomes its code, and the rest is
// re-encoded; "a\tb" gives "a<U+0009>b".
std::string escape_invisible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = next_scalar(text, pos);
    if (is_invisible(c)) {
      append_code(out, c);
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

namespace {

// The first byte at or after `pos` that is not ASCII, or the size.
std::size_t next_non_ascii(std::string_view text, std::size_t pos) {
  constexpr std::uint64_t highs = 0x8080808080808080;
  for (; pos + 8 <= text.size(); pos += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, text.data() + pos, 8);
    if ((w & highs) != 0) break;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

// Unlike escape_invisible, controls stay as they are, and a joiner or non-joiner is kept where
// joins_where_it_stands accepts it. out is only filled after the first change.
std::string mark_format_chars(std::string_view text) {
  std::string out;
  std::size_t copied = 0;  // bytes of `text` already in `out` or passed over
  // ASCII is never marked: it is copied in runs, escape sequences included.
  for (std::size_t pos = next_non_ascii(text, 0); pos < text.size(); pos = next_non_ascii(text, pos)) {
    const std::size_t start = pos;
    const char32_t c = next_scalar(text, pos);
    const bool mark = is_invisible(c) && !is_control(c) &&
                      !((c == 0x200C || c == 0x200D) && joins_where_it_stands(text, {c, start, pos}));
    // An invalid sequence becomes U+FFFD.
    const bool invalid = c == k_replacement_char && text.substr(start, pos - start) != "\xEF\xBF\xBD";
    // A literal U+FFFD decodes the same way, so the byte comparison above keeps it from counting
    // as invalid.
    if (!mark && !invalid) continue;
    if (out.empty()) out.reserve(text.size() + 16);
    out.append(text, copied, start - copied);
    if (mark) {
      append_code(out, c);
    } else {
      append_utf8(out, c);
    }
    copied = pos;
  }
  // copied lies past the end of any changed scalar, so 0 means nothing changed.
  if (copied == 0) return std::string(text);
  out.append(text, copied);
  return out;
}

// Keeps line feed, tab and every scalar except the C0, DEL and C1 controls.
bool kept_by_strip(char32_t scalar) {
  if (scalar == U'\n' || scalar == U'\t') return true;
  if (scalar < 0x20 || scalar == 0x7f) return false;
  return scalar < 0x80 || scalar > 0x9f;
}

namespace {

// Any byte from 0x7F up fails, so all non-ASCII text is not plain.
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
    // A byte's high bit is set when it is below 0x20 (the subtraction borrows), is DEL (its byte
    // in del is zero) or is 0x80 or above (w itself).
    const std::uint64_t suspect = ((w - ones * 0x20) & ~w) | ((del - ones) & ~del) | w;
    if ((suspect & highs) != 0 && !plain_bytes(text.substr(i, 8))) return false;
  }
  return plain_bytes(text.substr(i));
}

namespace {

// Whether bytes [from, to) of `text` hold a control that
// strip_control_chars drops: C0 but line feed and tab, DEL, C1.
bool bytes_hold_control(std::string_view text, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F) return true;
    // A C1 control is C2 followed by 80–9F. The follower is read even past `to`, so a C2 ending
    // one word is judged with the next word's first byte.
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool holds_controls(std::string_view text) {
  // Eight bytes at a time: a word with a byte below 0x20, DEL or 0xC2 (the
  // lead of a C1 control) is looked at byte by byte.
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  // Sets a byte's high bit where that byte of w is zero; XOR with 0x7F or 0xC2 turns those bytes
  // into zeros.
  auto has_zero = [](std::uint64_t w) { return (w - ones) & ~w & highs; };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, text.data() + i, 8);
    const std::uint64_t suspect = ((w - ones * 0x20) & ~w & highs) | has_zero(w ^ (ones * 0x7F)) |
                                  has_zero(w ^ (ones * 0xC2));
    if (suspect != 0 && bytes_hold_control(text, i, i + 8)) return true;
  }
  return bytes_hold_control(text, i, text.size());
}

// Only plain ASCII is returned unchanged. Any other text is decoded and re-encoded, so invalid
// sequences come out as U+FFFD even when nothing is stripped.
std::string strip_control_chars(std::string_view text) {
  if (is_plain_text(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t scalar = next_scalar(text, pos);
    if (kept_by_strip(scalar)) append_utf8(out, scalar);
  }
  return out;
}

}  // namespace velk::platform
