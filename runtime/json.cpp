/*
 * Turns JSON text into JsonValue trees and writes them back as compact JSON. parse_json replaces
 * invalid UTF-8 before a Reader walks the bytes with one cursor. On failure the Reader records
 * only a message and a byte offset; the line and column are worked out once the whole read has
 * failed. Integers that fit std::int64_t become numbers, and every other number keeps its text
 * (leading zeros dropped), so rendering writes it back as it came. Rendering copies plain runs of
 * bytes and escapes only ASCII controls, the quote, the backslash, DEL and the C1 controls.
 */
#include "runtime/json.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/json_reader.h"
#include "platform/utf8.h"

namespace velk::runtime {

// Gives nullptr both when the value is not an object and when the key is absent, so callers need
// no separate kind check; the pointer is to the member held inside the object itself.
const JsonValue* JsonValue::find(std::string_view key) const {
  const Object* object = as_object();
  if (object == nullptr) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &it->second;
}

// The non-const twin lets a caller change a member in place through the returned pointer.
JsonValue* JsonValue::find(std::string_view key) {
  Object* object = as_object();
  if (object == nullptr) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &it->second;
}

namespace {

// Works over UTF-8 bytes: every structural character is ASCII, so only the
// texts of error messages need whole scalars.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // One value, then nothing but white space: "1 2" reads the 1 and then fails with "unexpected
  // trailing content" at the 2.
  std::expected<JsonValue, JsonError> document() {
    JsonValue value;
    if (!read_value(value, 0) || !at_document_end()) return std::unexpected(located_error());
    return value;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  // fail always returns false, so this is true only when the cursor reached the end after white
  // space.
  bool at_document_end() {
    skip_white_space();
    return at_end() || fail("unexpected trailing content");
  }

  void skip_white_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // The whole scalar at the cursor, for messages; one that would not show
  // (a byte-order mark, a control) as its code point.
  std::string scalar_here() const {
    // next_scalar moves only the local copy `p`, so building a message never shifts the cursor
    // that error positions rely on.
    std::size_t p = pos_;
    std::string out;
    platform::append_utf8(out, platform::next_scalar(text_, p));
    return platform::escape_invisible(out);
  }

  // Errors stand where the cursor is, unless told where the fault began.
  bool fail(std::string message) { return fail_at(pos_, std::move(message)); }
  // Returning false lets every caller write `return fail(...)`. Each failure unwinds at once, so
  // the first fault found is the one reported.
  bool fail_at(std::size_t at, std::string message) {
    error_.message = std::move(message);
    error_at_ = at;
    return false;
  }

  // Only a failed read pays for counting lines.
  JsonError located_error() const {
    return JsonError{error_.message + platform::position_suffix(text_, error_at_)};
  }

  bool expect(char wanted) {
    if (at_end()) return fail(std::string("expected '") + wanted + "', found end of input");
    if (peek() != wanted)
      return fail(std::string("expected '") + wanted + "', found '" + scalar_here() + "'");
    ++pos_;
    return true;
  }

  // `depth` counts the containers already open around this value. The top value is read at 0, and
  // each array or object reads its elements at depth + 1. A bracket met when depth equals
  // k_json_max_depth is rejected, so at most that many containers nest.
  bool read_value(JsonValue& out, std::size_t depth) {
    skip_white_space();
    if (at_end()) return fail("unexpected end of input");
    switch (const char c = peek()) {
      case '"': {
        std::string s;
        if (!read_string(s)) return false;
        out = JsonValue(std::move(s));
        return true;
      }
      case '[':
      case '{':
        // Deep documents would otherwise exhaust the stack.
        if (depth >= k_json_max_depth) {
          return fail("nesting exceeds the limit of " + std::to_string(k_json_max_depth) +
                      " levels");
        }
        return c == '[' ? read_array(out, depth + 1) : read_object(out, depth + 1);
      case 'n':
        return read_literal("null", out, JsonValue());
      case 't':
        return read_literal("true", out, JsonValue(true));
      case 'f':
        return read_literal("false", out, JsonValue(false));
      default:
        if (c == '-' || is_digit(c)) return read_number(out);
        return fail("unexpected character: " + scalar_here());
    }
  }

  // The error points at the word's first byte, so "nul" or "tru" is reported where the literal
  // began. A longer word such as "nullx" reads null, and the next step then fails at the x.
  bool read_literal(std::string_view word, JsonValue& out, JsonValue value) {
    const std::size_t start = pos_;
    for (char c : word) {
      if (at_end() || peek() != c) {
        return fail_at(start, "invalid literal: expected " + std::string(word));
      }
      ++pos_;
    }
    out = std::move(value);
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Takes a run of digits; false when there is none.
  bool take_digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return pos_ != start;
  }

  // A lone "-", "1." and "1e" all fail at the number's start. Leading zeros are let through,
  // unlike strict JSON.
  bool read_number(JsonValue& out) {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    const std::size_t digits = pos_;
    if (!take_digits()) return fail_at(start, "invalid number");
    bool integer = true;
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (!take_digits()) return fail_at(start, "invalid number");
      integer = false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!take_digits()) return fail_at(start, "invalid number");
      integer = false;
    }
    // Leading zeros are accepted but not kept (007 is 7, 00.5 is 0.5).
    std::size_t first = digits;
    while (first + 1 < pos_ && text_[first] == '0' && is_digit(text_[first + 1])) ++first;
    // from_chars gets the digits without the sign, so `value` is never negative before it is
    // negated. "-0" becomes the integer 0 and renders as "0".
    if (integer) {
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(text_.data() + first, text_.data() + pos_, value);
      if (ec == std::errc() && end == text_.data() + pos_) {
        out = JsonValue(negative ? -value : value);
        return true;
      }
      // The smallest integer has no positive counterpart.
      if (negative && std::string_view(text_.data() + first, pos_ - first) == "9223372036854775808") {
        out = JsonValue(std::numeric_limits<std::int64_t>::min());
        return true;
      }
    }
    // Fractions, exponents and integers out of range keep their text: "1.50e3" and
    // "18446744073709551616" render back exactly so.
    std::string text(negative ? "-" : "");
    text.append(text_.data() + first, pos_ - first);
    out = JsonValue(JsonValue::NumberText{std::move(text)});
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // `start` is the opening quote, where an unterminated string is reported. Bytes below 0x20
  // inside a string are copied as they stand.
  bool read_string(std::string& out) {
    const std::size_t start = pos_;
    if (!expect('"')) return false;
    for (;;) {
      // Copy the plain run up to the next quote or backslash in one piece.
      const std::size_t run = pos_;
      while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\') ++pos_;
      out.append(text_.data() + run, pos_ - run);
      if (at_end()) return fail_at(start, "unterminated string");
      // The backslash's offset, used for every error about this escape.
      const std::size_t escape = pos_;
      if (text_[pos_++] == '"') return true;
      if (at_end()) return fail_at(escape, "unexpected end of input in escape sequence");
      const char e = text_[pos_];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        // Exactly four hex digits are read. `continue` skips the shared ++pos_ below because the
        // cursor is already past them.
        case 'u': {
          ++pos_;
          char32_t code = 0;
          for (int i = 0; i < 4; ++i) {
            if (at_end()) return fail_at(escape, "unexpected end of input in unicode escape");
            const int d = hex_digit(text_[pos_]);
            if (d < 0) return fail_at(escape, "invalid unicode escape");
            code = code * 16 + static_cast<char32_t>(d);
            ++pos_;
          }
          if (code >= 0xD800 && code <= 0xDFFF) {
            // Other tools write characters beyond U+FFFF as a UTF-16 pair.
            const char32_t low =
                code <= 0xDBFF ? platform::json::low_surrogate_escape_at(text_, pos_) : 0;
            if (low == 0) return fail_at(escape, "invalid unicode scalar value");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            pos_ += 6;
          }
          platform::append_utf8(out, code);
          continue;
        }
        default:
          return fail_at(escape, "invalid escape sequence: " + scalar_here());
      }
      // Steps past the one-letter escape just decoded.
      ++pos_;
    }
  }

  // After an element: white space, then the closing bracket or a comma.
  // Returns nullopt on error, true when the container is closed.
  std::optional<bool> read_separator(char close) {
    // An input that ends where a separator is expected names only the comma, even when the closing
    // bracket would also have been valid.
    skip_white_space();
    if (at_end()) {
      fail("expected ',', found end of input");
      return std::nullopt;
    }
    if (peek() == close) {
      ++pos_;
      return true;
    }
    if (!expect(',')) return std::nullopt;
    return false;
  }

  // The caller has already seen the '['. The closing-bracket check at the top of each pass also
  // accepts a comma just before ']', so [1,] reads as [1], while [,] fails on the comma.
  bool read_array(JsonValue& out, std::size_t depth) {
    ++pos_;  // '['
    JsonValue::Array items;
    for (;;) {
      skip_white_space();
      if (!at_end() && peek() == ']') {
        ++pos_;
        break;
      }
      JsonValue item;
      if (!read_value(item, depth)) return false;
      items.push_back(std::move(item));
      const auto closed = read_separator(']');
      if (!closed) return false;
      if (*closed) break;
    }
    out = JsonValue(std::move(items));
    return true;
  }

  // Keys must be strings. As with arrays, {"a":1,} is accepted because ']' or '}' is checked
  // before each member.
  bool read_object(JsonValue& out, std::size_t depth) {
    ++pos_;  // '{'
    JsonValue::Object members;
    for (;;) {
      skip_white_space();
      if (!at_end() && peek() == '}') {
        ++pos_;
        break;
      }
      std::string key;
      if (!read_string(key)) return false;
      skip_white_space();
      if (!expect(':')) return false;
      JsonValue value;
      if (!read_value(value, depth)) return false;
      // A repeated key keeps the later value.
      members.insert_or_assign(std::move(key), std::move(value));
      const auto closed = read_separator('}');
      if (!closed) return false;
      if (*closed) break;
    }
    out = JsonValue(std::move(members));
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  JsonError error_;
  std::size_t error_at_ = 0;
};

constexpr char k_hex[] = "0123456789abcdef";

// Bytes that end a plain run when writing a string: ASCII controls, the
// quote, the backslash, DEL, and 0xC2 (the lead byte of U+0080..U+009F).
constexpr std::array<bool, 256> k_escape_attention = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 0x20; ++b) table[b] = true;
  table['"'] = table['\\'] = table[0x7F] = table[0xC2] = true;
  return table;
}();

// An upper bound close enough to the rendered size to reserve once.
std::size_t estimated_size(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::String:
      return value.as_string()->size() + 8;
    case JsonValue::Kind::Array: {
      std::size_t size = 2;
      for (const JsonValue& item : *value.as_array()) size += estimated_size(item) + 1;
      return size;
    }
    case JsonValue::Kind::Object: {
      std::size_t size = 2;
      for (const auto& [key, member] : *value.as_object()) {
        size += key.size() + 4 + estimated_size(member);
      }
      return size;
    }
    default:
      return 20;
  }
}

void append_unicode_escape(std::string& out, unsigned code) {
  const char buf[6] = {'\\', 'u', '0', '0', k_hex[(code >> 4) & 0xF], k_hex[code & 0xF]};
  out.append(buf, 6);
}

}  // namespace

// Strings are appended into the tree's own std::string values, so the lossy copy may end when
// document returns. Error positions then count bytes of the decoded copy.
std::expected<JsonValue, JsonError> parse_json(std::string_view text) {
  if (!platform::is_valid_utf8(text)) {
    const std::string decoded = platform::decode_utf8_lossy(text);
    return Reader(decoded).document();
  }
  return Reader(text).document();
}

void escape_json_string_to(std::string& out, std::string_view text) {
  out.push_back('"');
  escape_json_text_to(out, text);
  out.push_back('"');
}

// `run` marks the first byte not yet copied; each escape first flushes the bytes before it. An
// 0xC2 that ends the text or is not followed by 0x80..0x9F is left inside the run, being no C1
// control.
void escape_json_text_to(std::string& out, std::string_view text) {
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t run = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const auto b = static_cast<unsigned char>(data[i]);
    // Only ASCII specials, DEL and the C1 controls (U+0080..U+009F, lead byte
    // 0xC2) need escaping; everything else is copied in runs.
    if (!k_escape_attention[b]) continue;
    if (b == 0xC2) {
      if (i + 1 >= size) continue;
      const auto next = static_cast<unsigned char>(data[i + 1]);
      if (next < 0x80 || next > 0x9F) continue;
      out.append(data + run, i - run);
      append_unicode_escape(out, next);
      ++i;
      // Both bytes of the pair are consumed, so the run resumes after the second.
      run = i + 1;
      continue;
    }
    out.append(data + run, i - run);
    run = i + 1;
    switch (b) {
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      default:
        append_unicode_escape(out, b);
        break;
    }
  }
  out.append(data + run, size - run);
}

std::string escape_json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  escape_json_string_to(out, text);
  return out;
}

void render_json_to(std::string& out, const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      out.append("null");
      return;
    case JsonValue::Kind::Bool:
      out.append(*value.as_bool() ? "true" : "false");
      return;
    case JsonValue::Kind::Number: {
      // Text kept by read_number is written verbatim, never reparsed.
      if (const auto* number = value.as_number_text()) {
        out.append(number->text);
        return;
      }
      char buf[24];
      const auto end = std::to_chars(buf, buf + sizeof buf, *value.as_number()).ptr;
      out.append(buf, end);
      return;
    }
    case JsonValue::Kind::String:
      escape_json_string_to(out, *value.as_string());
      return;
    case JsonValue::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& item : *value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        render_json_to(out, item);
      }
      out.push_back(']');
      return;
    }
    case JsonValue::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : *value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        escape_json_string_to(out, key);
        out.push_back(':');
        render_json_to(out, member);
      }
      out.push_back('}');
      return;
    }
  }
}

// Output has no white space between tokens, so it is also the form written when rendering nested
// values.
std::string render_json(const JsonValue& value) {
  std::string out;
  out.reserve(estimated_size(value));
  render_json_to(out, value);
  return out;
}

}  // namespace velk::runtime
