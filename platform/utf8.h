#pragma once
// UTF-8 and Unicode text helpers shared by every subsystem. Budgets and cuts
// count Unicode scalar values, never bytes; trimming uses the Unicode
// White_Space set.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velk::platform {

inline constexpr char32_t k_replacement_char = U'\uFFFD';

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text);
// Byte length of the longest well-formed prefix (the whole size when valid).
[[nodiscard]] std::size_t valid_utf8_prefix(std::string_view text);

// " at line L column C" for byte `offset` of `text`, for the messages of
// readers: lines counted by line feeds, columns in characters, both from 1.
[[nodiscard]] std::string position_suffix(std::string_view text, std::size_t offset);

// Number of bytes at the end of `text` that begin a multi-byte sequence
// without finishing it (0 to 3), as when UTF-8 is cut at a byte count.
[[nodiscard]] std::size_t incomplete_utf8_tail(std::string_view text);

// Checks UTF-8 that arrives in pieces, a sequence possibly split between
// two of them.
class Utf8StreamValidator {
 public:
  // False from the first byte that cannot be part of valid UTF-8 on.
  bool feed(std::string_view piece);
  // Whether everything fed was valid and no sequence was left open.
  [[nodiscard]] bool finish() const { return ok_ && pending_size_ == 0; }

 private:
  char pending_[4] = {};
  std::size_t pending_size_ = 0;
  bool ok_ = true;
};

// Decodes `text`, replacing each maximal invalid subpart with U+FFFD (the
// W3C/Unicode "maximal subpart" practice).
[[nodiscard]] std::string decode_utf8_lossy(std::string_view text);

// Decodes the scalar starting at `pos` of well-formed or lossy text and
// advances `pos`; an invalid sequence yields U+FFFD and skips its maximal
// subpart. REQUIRES: pos < text.size().
char32_t next_scalar(std::string_view text, std::size_t& pos);

// Decodes the scalar that ends at `pos` and moves `pos` back to its start;
// a byte that does not end a well-formed sequence yields U+FFFD on its own.
// REQUIRES: pos > 0.
char32_t previous_scalar(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t scalar);

// Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t scalar);

[[nodiscard]] std::string_view trim(std::string_view text);
[[nodiscard]] std::string_view trim_start(std::string_view text);
[[nodiscard]] std::string_view trim_end(std::string_view text);

// Splits on runs of White_Space; no empty pieces.
[[nodiscard]] std::vector<std::string_view> split_white_space(std::string_view text);

// Number of scalar values in `text` (invalid bytes count as one each
// maximal subpart, as decode_utf8_lossy would).
[[nodiscard]] std::size_t count_scalars(std::string_view text);

// Byte length of the first `count` scalars of `text` (the whole text when it
// is shorter).
[[nodiscard]] std::size_t scalar_prefix_bytes(std::string_view text, std::size_t count);

// The first `count` scalars of `text`.
[[nodiscard]] std::string_view take_scalars(std::string_view text, std::size_t count);

// Whether the scalar shows nothing of itself on a terminal: the C0 and C1
// controls, DEL, and format characters such as the byte-order mark,
// zero-width and direction marks.
[[nodiscard]] bool is_invisible(char32_t scalar);

// Text from outside (the model, tools, plugin manifests) is shown only after
// this: drops the C0 controls but line feed and tab, DEL and the C1 controls
// (U+0080..U+009F), so it cannot move the cursor, recolour or hide what the
// terminal shows; invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string strip_control_chars(std::string_view text);
// Whether strip_control_chars keeps the scalar: for text stripped as it is
// read.
[[nodiscard]] bool kept_by_strip(char32_t scalar);

// Whether `text` is printable ASCII, line feeds and tabs only: what
// strip_control_chars leaves as it is.
[[nodiscard]] bool is_plain_text(std::string_view text);
// Whether `text` holds a control that strip_control_chars drops (C0 but
// line feed and tab, DEL, C1); bytes that are not UTF-8 do not count.
[[nodiscard]] bool holds_controls(std::string_view text);

// `text` with each invisible scalar written as "<U+XXXX>", for quoting
// outside text in a message without sending it to the terminal raw.
[[nodiscard]] std::string escape_invisible(std::string_view text);

// `text` with each invisible scalar that is not a control character (the
// zero-width and direction marks, the line and paragraph separators, the
// byte-order mark, the soft hyphen, …) written as "<U+XXXX>": a terminal
// shows nothing of these, or reorders the text around them. A joiner
// (U+200C, U+200D) where a script or an emoji sequence needs it is left as
// it is (joins_where_it_stands of platform/invisible.h): there it changes
// how the text around it is drawn. Controls are left as they are (outside
// text has them stripped first), so the program's own escape sequences in
// `text` pass unchanged.
[[nodiscard]] std::string mark_format_chars(std::string_view text);

// ASCII-only case mapping, for keys and words that are ASCII by contract.
[[nodiscard]] std::string ascii_lower(std::string_view text);
[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b);
// The value of an ASCII hex digit, -1 for any other byte.
[[nodiscard]] constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unicode lower-casing for case-blind matching: every scalar takes its
// lower-case mapping, U+0130 becomes "i" with U+0307 as the full mapping
// says; the final-sigma context rule is not applied. Invalid bytes become
// U+FFFD.
[[nodiscard]] std::string unicode_lower(std::string_view text);

}  // namespace velk::platform
