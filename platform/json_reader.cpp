/*
 * Implements Reader, a cursor that callers drive token by token over a JSON text. enter and leave
 * track bracket nesting against a depth budget. next_element and next_key walk container members
 * using a first flag held by the caller, while colon, end_seq and end_map check punctuation.
 * parse_string, parse_number and parse_literal take scalars, validating strings as UTF-8:
 * unescaped strings come back as views into the text, and escaped ones are decoded into the
 * reader's scratch string. skip_value and parse_tree consume whole values, and only Text mode adds
 * line and column to errors. SurrogateJoiner and replace_edge_halves rejoin or replace surrogate
 * halves kept at the edges of string pieces.
 */
#include "platform/json_reader.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/utf8.h"

namespace velk::platform::json {
namespace {

// Bytes a string scan must stop at: the quote, the backslash, control
// bytes and the start of a multi-byte sequence.
constexpr std::array<bool, 256> make_special() {
  // Marks the bytes below 0x20 and from 0x80 upward, plus the quote and the backslash. The byte
  // loop in skip_plain stops wherever this table is true.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
constexpr std::array<bool, 256> k_special = make_special();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Skips bytes that need no attention in a string, eight at a time: stops at
// the first quote, backslash, control byte or non-ASCII byte (or near the end).
std::size_t skip_plain(std::string_view text, std::size_t i) {
  // Each 64-bit load tests eight bytes at once. XOR with a broadcast byte zeroes the bytes equal
  // to it, and (v - ones) & ~v sets the high bit of such a zero byte. The x - 0x20 term does the
  // same for control bytes, and x itself carries the high bit of non-ASCII bytes.
  constexpr std::uint64_t k_ones = 0x0101010101010101ULL;
  constexpr std::uint64_t k_high = 0x8080808080808080ULL;
  const std::size_t n = text.size();
  while (i + 8 <= n) {
    std::uint64_t x;
    std::memcpy(&x, text.data() + i, 8);
    const std::uint64_t quote = x ^ (k_ones * '"');
    const std::uint64_t slash = x ^ (k_ones * '\\');
    const std::uint64_t attention =
        ((quote - k_ones) & ~quote) | ((slash - k_ones) & ~slash) | ((x - k_ones * 0x20) & ~x) | x;
    // Any flagged high bit ends the word loop. The byte loop below then finds the exact stop
    // within that word, or within a tail shorter than eight bytes.
    if (attention & k_high) break;
    i += 8;
  }
  while (i < n && !k_special[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

}  // namespace

// Renders a number for error messages. For example, Negative -5 gives "integer `-5`", and floats
// go through format_float.
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Negative:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float:
      return "floating point `" + format_float(n.f) + "`";
  }
  return {};
}

// Returns one string per thread, which every caller on that thread shares.
std::string& Reader::thread_scratch() {
  thread_local std::string scratch;
  return scratch;
}

Error Reader::error_at(std::size_t index, std::string message) const {
  Error e{std::move(message)};
  if (mode_ != ReadMode::Text) return e;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  e.line = line;
  e.column = index - line_start;
  return e;
}

// pos_ usually sits just past the byte that was consumed, so the column counts that byte 1-based.
Error Reader::error(std::string message) const { return error_at(pos_, std::move(message)); }

Error Reader::peek_error(std::string message) const {
  return error_at(std::min(text_.size(), pos_ + 1), std::move(message));
}

// Gives a nested read's unpositioned error the current cursor position, and does so only in Text
// mode. An error that already has a position keeps it.
Error Reader::fix(Error e) const {
  if (mode_ != ReadMode::Text || e.has_position()) return e;
  return error(std::move(e.message));
}

// The caller has already consumed the first letter. On a mismatch, pos_ is left just past the bad
// byte so the error points at it.
std::expected<void, Error> Reader::parse_literal(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    const char c = text_[pos_++];
    if (c != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

// i is at a lead byte of 0x80 or above. Only the second byte's range depends on the lead. For
// example, ED A0 80 fails because A0 is above 9F, and E0 80 80 fails because 80 is below A0. Leads
// from 0x80 to 0xC1 and above 0xF4 leave len at 0 and fail.
std::expected<void, Error> Reader::check_utf8(std::size_t& i) {
  // Well-formed sequences only: no overlongs, no surrogates, nothing above
  // U+10FFFF.
  const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t n = text_.size();
  const unsigned char lead = s[i];
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  }
  // A sequence cut short by the end of the text also fails.
  bool ok = len != 0 && i + len <= n;
  if (ok) {
    ok = s[i + 1] >= lo && s[i + 1] <= hi;
    for (std::size_t k = 2; ok && k < len; ++k) ok = s[i + k] >= 0x80 && s[i + k] <= 0xBF;
  }
  if (!ok) {
    // pos_ is moved only on failure, to place the error just past the lead byte. On success, only
    // i advances.
    pos_ = i + 1;
    return std::unexpected(error("invalid unicode code point"));
  }
  i += len;
  return {};
}

// Precondition: the cursor is on the opening quote. The returned view points into the text and
// stays valid as long as the text does. The first backslash hands control to parse_string_slow.
std::expected<std::string_view, Error> Reader::parse_string() {
  ++pos_;  // the opening quote
  const std::size_t start = pos_;
  std::size_t i = pos_;
  const std::size_t n = text_.size();
  while (i < n) {
    i = skip_plain(text_, i);
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '"') {
      pos_ = i + 1;
      return text_.substr(start, i - start);
    }
    if (c == '\\') {
      // The cursor is left at the backslash so that the slow path can copy the plain prefix
      // [start, pos_).
      pos_ = i;
      return parse_string_slow(start);
    }
    if (c < 0x20) {
      pos_ = i + 1;
      return std::unexpected(
          error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (auto r = check_utf8(i); !r) return std::unexpected(std::move(r.error()));
  }
  pos_ = n;
  return std::unexpected(error("EOF while parsing a string"));
}

// Applies the same checks as parse_string, including escape and UTF-8 validation, but produces
// nothing. Only the position and any error matter.
std::expected<void, Error> Reader::skip_string() {
  ++pos_;  // the opening quote
  const std::size_t n = text_.size();
  std::size_t i = pos_;
  while (i < n) {
    i = skip_plain(text_, i);
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '"') {
      pos_ = i + 1;
      return {};
    }
    if (c == '\\') {
      // Escapes are rare in skipped values: check them the decoding way.
      pos_ = i + 1;
      // Decoding appends to the scratch string, so it is cut back to mark afterwards. The skip
      // then leaves the scratch at the length it had.
      const std::size_t mark = scratch_->size();
      auto r = parse_escape(/*at_start=*/false);
      scratch_->resize(mark);
      if (!r) return r;
      i = pos_;
      continue;
    }
    if (c < 0x20) {
      pos_ = i + 1;
      return std::unexpected(
          error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (auto r = check_utf8(i); !r) return r;
  }
  pos_ = n;
  return std::unexpected(error("EOF while parsing a string"));
}

// Entered with pos_ at the first backslash. The string is rebuilt in the scratch from start,
// alternating plain runs with decoded escapes. The returned view into the scratch lasts until the
// scratch is next changed.
std::expected<std::string_view, Error> Reader::parse_string_slow(std::size_t start) {
  scratch_->assign(text_.substr(start, pos_ - start));
  const std::size_t n = text_.size();
  while (pos_ < n) {
    std::size_t i = skip_plain(text_, pos_);
    scratch_->append(text_.substr(pos_, i - pos_));
    pos_ = i;
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '"') {
      ++pos_;
      return std::string_view(*scratch_);
    }
    if (c == '\\') {
      ++pos_;
      // i == start only when the backslash is the string's first byte. KeepAtEdges needs this to
      // keep a lone low half.
      if (auto r = parse_escape(i == start); !r) return std::unexpected(std::move(r.error()));
      continue;
    }
    if (c < 0x20) {
      pos_ = i + 1;
      return std::unexpected(
          error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // check_utf8 has moved i past the whole sequence, and those bytes are appended unchanged.
    if (auto r = check_utf8(i); !r) return std::unexpected(std::move(r.error()));
    scratch_->append(text_.substr(pos_, i - pos_));
    pos_ = i;
  }
  pos_ = n;
  return std::unexpected(error("EOF while parsing a string"));
}

// Entered with pos_ just past the backslash. The decoded bytes are appended to the scratch string.
std::expected<void, Error> Reader::parse_escape(bool at_start) {
  const std::size_t n = text_.size();
  if (pos_ >= n) return std::unexpected(error("EOF while parsing a string"));
  const char c = text_[pos_++];
  switch (c) {
    case '"':
      scratch_->push_back('"');
      return {};
    case '\\':
      scratch_->push_back('\\');
      return {};
    case '/':
      scratch_->push_back('/');
      return {};
    case 'b':
      scratch_->push_back('\b');
      return {};
    case 'f':
      scratch_->push_back('\f');
      return {};
    case 'n':
      scratch_->push_back('\n');
      return {};
    case 'r':
      scratch_->push_back('\r');
      return {};
    case 't':
      scratch_->push_back('\t');
      return {};
    case 'u':
      break;
    default:
      return std::unexpected(error("invalid escape"));
  }
  // Reads four hex digits, most significant first. hex_value returns a negative value for a
  // non-hex byte.
  auto hex4 = [&]() -> std::expected<char32_t, Error> {
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= n) return std::unexpected(error("EOF while parsing a string"));
      const int h = hex_value(text_[pos_++]);
      if (h < 0) return std::unexpected(error("invalid escape"));
      v = v * 16 + static_cast<char32_t>(h);
    }
    return v;
  };
  auto first = hex4();
  if (!first) return std::unexpected(std::move(first.error()));
  char32_t cp = *first;
  if (cp < 0xD800 || cp > 0xDFFF) {
    append_utf8(*scratch_, cp);
    return {};
  }
  const bool high = cp <= 0xDBFF;
  if (high) {
    // A pair: the low half's escape follows at once.
    if (const char32_t low = low_surrogate_escape_at(text_, pos_); low != 0) {
      pos_ += 6;
      append_utf8(*scratch_, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
      return {};
    }
  }
  // Reject fails on any lone half. KeepAtEdges keeps the half only as a high half just before the
  // closing quote, or as a low half at the string's start. Every other lone half becomes the
  // replacement character, and so does every lone half under Replace.
  switch (lone_surrogates_) {
    case LoneSurrogates::Reject:
      return std::unexpected(error(high ? "lone leading surrogate in hex escape"
                                        : "lone trailing surrogate in hex escape"));
    case LoneSurrogates::KeepAtEdges:
      if (high ? pos_ < n && text_[pos_] == '"' : at_start) {
        append_utf8(*scratch_, cp);  // the three-byte form
        return {};
      }
      break;
    case LoneSurrogates::Replace:
      break;
  }
  append_utf8(*scratch_, k_replacement_char);
  return {};
}

// Returns 0 to mean no low half, since 0 never lies in DC00–DFFF. i must point at the backslash.
char32_t low_surrogate_escape_at(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return 0;
  char32_t v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = hex_value(text[k]);
    if (h < 0) return 0;
    v = v * 16 + static_cast<char32_t>(h);
  }
  return v >= 0xDC00 && v <= 0xDFFF ? v : 0;
}

// Precondition: the cursor is on '-' or a digit. Integer digits build mantissa, while fraction and
// exponent digits are only checked. A float result re-parses the whole span from start.
std::expected<Number, Error> Reader::parse_number() {
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= n) return std::unexpected(error("invalid number"));
  std::uint64_t mantissa = 0;
  bool overflow = false;
  const char first = text_[pos_++];
  if (first == '0') {
    // A leading zero may not be followed by a digit: "01" fails at the '1', while "0" and "0.5"
    // pass.
    if (pos_ < n && is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
  } else if (first >= '1' && first <= '9') {
    mantissa = static_cast<std::uint64_t>(first - '0');
    while (pos_ < n && is_digit(text_[pos_])) {
      const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Flags when mantissa * 10 + d would exceed UINT64_MAX, as with 18446744073709551616. The
      // wrapped mantissa is then ignored, because overflow routes the number to Float.
      if (mantissa > (UINT64_MAX - d) / 10) overflow = true;
      mantissa = mantissa * 10 + d;
      ++pos_;
    }
  } else {
    return std::unexpected(error("invalid number"));
  }
  bool is_float = false;
  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= n) return std::unexpected(peek_error("EOF while parsing a value"));
    // A fraction needs at least one digit: "1." at the end of the text is an EOF error, and "1.e5"
    // is an invalid number.
    if (!is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    is_float = true;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    // The exponent's sign is optional, but a digit must follow. "1e+x" fails with pos_ just past
    // the x.
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) {
      ++pos_;
      return std::unexpected(error("invalid number"));
    }
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    is_float = true;
  }
  Number out;
  if (!is_float && !overflow) {
    if (!negative) {
      out.kind = Number::Kind::Unsigned;
      out.u = mantissa;
      return out;
    }
    // -0 and magnitudes beyond the signed range are floats.
    if (mantissa != 0 && mantissa <= (std::uint64_t{1} << 63)) {
      out.kind = Number::Kind::Negative;
      out.i = static_cast<std::int64_t>(0 - mantissa);
      return out;
    }
  }
  out.kind = Number::Kind::Float;
  const char* begin = text_.data() + start;
  const char* end = text_.data() + pos_;
  auto [ptr, ec] = std::from_chars(begin, end, out.f);
  // from_chars gives out_of_range for both overflow and underflow, so strtod settles which one it
  // is. 1e400 yields infinity and fails, while 1e-400 reads as 0.
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is an error.
    const std::string copy(begin, end);
    const double v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return std::unexpected(error("number out of range"));
    out.f = v;
  } else if (ec != std::errc() || ptr != end) {
    return std::unexpected(error("invalid number"));
  }
  return out;
}

// depth_left_ is a nesting budget. A call that would bring it to 0 fails and restores it, so the
// count stays consistent. On success, the opening bracket is consumed. Callers here follow each
// successful enter with leave after the closing bracket.
std::expected<void, Error> Reader::enter() {
  if (--depth_left_ == 0) {
    ++depth_left_;
    return std::unexpected(peek_error("recursion limit exceeded"));
  }
  ++pos_;
  return {};
}

// first is owned by the caller and starts true. The result is true when an element starts at the
// cursor, and false at ']', which is left for end_seq. For example, "[]" gives false at once,
// "[1,]" is a trailing comma, and "[1 2]" asks for a comma or bracket.
std::expected<bool, Error> Reader::next_element(bool& first) {
  int c = peek();
  if (c == ']') return false;
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
    if (c == ']') return std::unexpected(peek_error("trailing comma"));
    if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
    return true;
  }
  if (c < 0) return std::unexpected(peek_error("EOF while parsing a list"));
  if (!first) return std::unexpected(peek_error("expected `,` or `]`"));
  first = false;
  return true;
}

std::expected<void, Error> Reader::end_seq() {
  const int c = peek();
  if (c == ']') {
    ++pos_;
    return {};
  }
  // This branch serves callers that stop before every element is read, such as a fixed-length
  // record. Reading "[1,2,3]" as two fields leaves ",3]", which gives trailing characters.
  // "[1,2,]" gives trailing comma instead.
  if (c == ',') {
    ++pos_;
    if (peek() == ']') return std::unexpected(peek_error("trailing comma"));
    return std::unexpected(peek_error("trailing characters"));
  }
  if (c < 0) return std::unexpected(peek_error("EOF while parsing a list"));
  return std::unexpected(peek_error("trailing characters"));
}

// Returns an empty optional at '}', which is left for end_map. A comma is required between
// members. The key view comes from parse_string, so it may point into the scratch string.
std::expected<std::optional<std::string_view>, Error> Reader::next_key(bool& first) {
  int c = peek();
  if (c == '}') return std::optional<std::string_view>();
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (c < 0) {
    return std::unexpected(peek_error("EOF while parsing an object"));
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error("expected `,` or `}`"));
  }
  if (c == '"') {
    auto key = parse_string();
    if (!key) return std::unexpected(std::move(key.error()));
    return std::optional<std::string_view>(*key);
  }
  // Reached for input such as {"a":1,}.
  if (c == '}') return std::unexpected(peek_error("trailing comma"));
  if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
  return std::unexpected(peek_error("key must be a string"));
}

std::expected<void, Error> Reader::colon() {
  const int c = peek();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c < 0) return std::unexpected(peek_error("EOF while parsing an object"));
  return std::unexpected(peek_error("expected `:`"));
}

std::expected<void, Error> Reader::end_map() {
  const int c = peek();
  if (c == '}') {
    ++pos_;
    return {};
  }
  // The non-brace branches report errors for callers that stop before reaching the object's end.
  if (c == ',') return std::unexpected(peek_error("trailing comma"));
  if (c < 0) return std::unexpected(peek_error("EOF while parsing an object"));
  return std::unexpected(peek_error("trailing characters"));
}

std::expected<void, Error> Reader::end() {
  // Any byte that peek still finds after the value fails.
  if (peek() >= 0) return std::unexpected(peek_error("trailing characters"));
  return {};
}

std::expected<void, Error> Reader::skip_value(SkipNotes& notes) {
  // notes_ is set only for this call and is cleared whether the skip succeeds or fails.
  notes_ = &notes;
  auto skipped = skip_any<true>();
  notes_ = nullptr;
  return skipped;
}

// A template so that a skip without notes pays nothing for them.
template <bool Noting>
std::expected<void, Error> Reader::skip_any() {
  const int c = peek();
  [[maybe_unused]] const std::size_t start = pos_;
  // Records the span of a string, number, array or object of at least min_size bytes. Inner values
  // are noted before the container that holds them, and literals are never noted.
  const auto noted = [&] {
    if constexpr (Noting) {
      if (pos_ - start >= notes_->min_size()) notes_->note(start, pos_);
    }
  };
  switch (c) {
    case 'n':
      ++pos_;
      return parse_literal("ull");
    case 't':
      ++pos_;
      return parse_literal("rue");
    case 'f':
      ++pos_;
      return parse_literal("alse");
    case '"':
      if constexpr (Noting) {
        if (auto r = skip_string(); !r) return r;
        noted();
        return {};
      } else {
        return skip_string();
      }
    case '[': {
      if (auto r = enter(); !r) return r;
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (auto r = skip_any<Noting>(); !r) return r;
      }
      if (auto r = end_seq(); !r) return r;
      leave();
      noted();
      return {};
    }
    case '{': {
      if (auto r = enter(); !r) return r;
      bool first = true;
      for (;;) {
        auto key = next_key(first);
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        if (auto r = colon(); !r) return r;
        if (auto r = skip_any<Noting>(); !r) return r;
      }
      if (auto r = end_map(); !r) return r;
      leave();
      noted();
      return {};
    }
    case -1:
      return std::unexpected(peek_error("EOF while parsing a value"));
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        auto num = parse_number();
        if (!num) return std::unexpected(std::move(num.error()));
        noted();
        return {};
      }
      return std::unexpected(peek_error("expected value"));
  }
}

// The plain skip_value, which callers reach straight from its inline body.
template std::expected<void, Error> Reader::skip_any<false>();

// Builds a Value from the text while keeping the integer kinds apart. Unsigned becomes an unsigned
// number, Negative a signed integer, and Float a double. Nesting counts against the same depth
// budget as enter.
std::expected<Value, Error> Reader::parse_tree() {
  const int c = peek();
  switch (c) {
    case 'n': {
      ++pos_;
      if (auto r = parse_literal("ull"); !r) return std::unexpected(std::move(r.error()));
      return Value(nullptr);
    }
    case 't': {
      ++pos_;
      if (auto r = parse_literal("rue"); !r) return std::unexpected(std::move(r.error()));
      return Value(true);
    }
    case 'f': {
      ++pos_;
      if (auto r = parse_literal("alse"); !r) return std::unexpected(std::move(r.error()));
      return Value(false);
    }
    case '"': {
      auto s = parse_string();
      if (!s) return std::unexpected(std::move(s.error()));
      return Value(std::string(*s));
    }
    case '[': {
      if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
      Value array = Value::array();
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto element = parse_tree();
        if (!element) return element;
        array.get_ref<Value::array_t&>().push_back(std::move(*element));
      }
      if (auto r = end_seq(); !r) return std::unexpected(std::move(r.error()));
      leave();
      return array;
    }
    case '{': {
      if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
      Value object = Value::object();
      auto& members = object.get_ref<Value::object_t&>();
      bool first = true;
      for (;;) {
        auto key = next_key(first);
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        std::string name(**key);
        if (auto r = colon(); !r) return std::unexpected(std::move(r.error()));
        auto member = parse_tree();
        if (!member) return member;
        // A repeated key keeps its last value.
        members.insert_or_assign(std::move(name), std::move(*member));
      }
      if (auto r = end_map(); !r) return std::unexpected(std::move(r.error()));
      leave();
      return object;
    }
    case -1:
      return std::unexpected(peek_error("EOF while parsing a value"));
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        auto num = parse_number();
        if (!num) return std::unexpected(std::move(num.error()));
        switch (num->kind) {
          case Number::Kind::Unsigned:
            return Value(num->u);
          case Number::Kind::Negative:
            return Value(num->i);
          case Number::Kind::Float:
            return Value(num->f);
        }
      }
      return std::unexpected(peek_error("expected value"));
  }
}

// Consumes a scalar so that the error lands after it. For an array or object, nothing is consumed
// and the error is at the bracket. A malformed scalar returns its own syntax error instead. For
// example, 42 where "a string" is expected is described as "integer `42`".
Error Reader::invalid_type(std::string_view expected) {
  const int c = peek();
  std::string found;
  switch (c) {
    case 'n':
      ++pos_;
      if (auto r = parse_literal("ull"); !r) return std::move(r.error());
      found = "null";
      break;
    case 't':
      ++pos_;
      if (auto r = parse_literal("rue"); !r) return std::move(r.error());
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (auto r = parse_literal("alse"); !r) return std::move(r.error());
      found = "boolean `false`";
      break;
    case '"': {
      auto s = parse_string();
      if (!s) return std::move(s.error());
      found = describe_string(*s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    case -1:
      return peek_error("EOF while parsing a value");
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        auto num = parse_number();
        if (!num) return std::move(num.error());
        found = describe_number(*num);
        break;
      }
      return peek_error("expected value");
  }
  return error(messages::invalid_type(found, expected));
}

namespace {

// The value of a kept half, from its three bytes.
char32_t half_value(const char* bytes) {
  // A kept half is stored in its three-byte form, and the low six bits of its second and third
  // bytes give its low twelve bits. For example, ED A0 BD yields 0xD000 | 0x800 | 0x3D = 0xD83D.
  return 0xD000 | ((static_cast<char32_t>(bytes[1]) & 0x3F) << 6) |
         (static_cast<char32_t>(bytes[2]) & 0x3F);
}

constexpr std::string_view k_replacement_utf8 = "\xEF\xBF\xBD";

}  // namespace

// Pieces must be passed in order, with flush after the last one. held_ carries a high half cut
// from the end of the previous piece. With held_ 0xD83D and a piece that opens with 0xDE00, those
// three bytes become the four-byte form of 0x1F600.
void SurrogateJoiner::join_halves(std::string& piece) {
  if (detail::starts_with_low_half(piece)) {
    std::string joined(k_replacement_utf8);
    if (held_ != 0) {
      joined.clear();
      append_utf8(joined, 0x10000 + ((held_ - 0xD800) << 10) + (half_value(piece.data()) - 0xDC00));
    }
    piece.replace(0, 3, joined);
  } else if (held_ != 0) {
    // A held half that is not followed by a low half becomes the replacement bytes at the front of
    // this piece.
    piece.insert(0, k_replacement_utf8);
  }
  // held_ is cleared before this piece's end is examined, so a half is held across one piece
  // boundary only.
  held_ = 0;
  if (detail::ends_with_high_half(piece)) {
    held_ = half_value(piece.data() + piece.size() - 3);
    piece.resize(piece.size() - 3);
  }
}

std::string SurrogateJoiner::flush() {
  // A high half still held after the last piece has no partner, so it is emitted as the
  // replacement bytes.
  if (held_ == 0) return {};
  held_ = 0;
  return std::string(k_replacement_utf8);
}

// A single complete text has no neighbouring piece to join with, so a half at either edge is
// replaced.
void detail::replace_edge_halves(std::string& text) {
  if (ends_with_high_half(text)) text.replace(text.size() - 3, 3, k_replacement_utf8);
  if (starts_with_low_half(text)) text.replace(0, 3, k_replacement_utf8);
}

}  // namespace velk::platform::json
