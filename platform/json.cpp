/*
 * Turns JSON values and raw strings into text: compact JSON, a single float form, JSON string
 * escaping, and the debug-quoted descriptions used in reader error messages. to_compact_text walks
 * a value recursively through append_compact, which sends floats to format_float and strings and
 * keys to append_quoted. append_quoted repairs invalid UTF-8 before calling append_escaped, so
 * quoted_size's count matches only valid input. debug_quoted decodes each non-ASCII scalar and
 * looks it up in the sorted range table k_debug_escapes. parse_value runs the Reader over the text
 * and then requires Reader::end to succeed.
 */
#include "platform/json.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/json_reader.h"
#include "platform/utf8.h"

namespace velk::platform::json {

std::string Error::to_string() const {
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string format_float(double value) {
  // Non-finite values are caught first: to_chars would write "inf" or "nan" with no 'e', and
  // everything below assumes an exponent is present.
  if (!std::isfinite(value)) return "null";
  char buf[64];
  // Shortest digits that read back as the same double.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  // The mantissa loses its point: "1.2345e+03" gives digits "12345", while "2e+00" gives just "2".
  const std::size_t e_pos = s.find('e');
  std::string digits(1, s[0]);
  if (s.size() > 1 && s[1] == '.') digits.append(s.substr(2, e_pos - 2));
  int exponent = 0;
  // to_chars always writes a sign after 'e'. from_chars does not accept '+', so the sign is read
  // and stripped by hand.
  std::string_view exp_text = s.substr(e_pos + 1);
  const bool exp_negative = exp_text.front() == '-';
  exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (exp_negative) exponent = -exponent;

  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      // The number of digits before the decimal point. For 1.2345e+03 it is 4, so the output is
      // "1234" + "." + "5".
      const auto int_digits = static_cast<std::size_t>(exponent) + 1;
      // All digits fall in the integer part, so the rest is padded with zeros and ".0" is added.
      // For example, 1.5e+03 becomes "1500.0" and 2e+00 becomes "2.0".
      if (digits.size() <= int_digits) {
        out += digits;
        out.append(int_digits - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_digits);
        out.push_back('.');
        out.append(digits, int_digits);
      }
    } else {
      out += "0.";
      // There are -exponent-1 zeros between "0." and the digits. For example, 1.25e-03 becomes
      // "0.00125".
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  // Exponent form. to_string drops to_chars' leading zero, so 1e-06 becomes "1e-6" and 1.5e+20
  // stays "1.5e+20".
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  out += std::to_string(std::abs(exponent));
  return out;
}

std::size_t quoted_size(std::string_view text) {
  std::size_t size = text.size() + 2;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    switch (c) {
      case '"':
      case '\\':
      case '\b':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
        size += 1;
        break;
      default:
        size += 5;
    }
  }
  return size;
}

void append_quoted(std::string& out, std::string_view text) {
  std::string repaired;
  // repaired owns the lossy copy for as long as `text` views it.
  if (!is_valid_utf8(text)) {
    repaired = decode_utf8_lossy(text);
    text = repaired;
  }
  out.push_back('"');
  append_escaped(out, text);
  out.push_back('"');
}

// Unescaped bytes are copied in bulk runs; `run` marks where the pending run starts. Bytes 0x80
// and above always pass through, so a UTF-8 sequence is never split by escaping.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char k_hex[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(k_hex[c >> 4]);
        out.push_back(k_hex[c & 0xF]);
    }
  }
  out.append(text.substr(run));
}

namespace {

// An inclusive range of scalars, first..last.
struct ScalarRange {
  char32_t first;
  char32_t last;
};

// The lookup below relies on these ranges being in ascending order of `first` and not overlapping.
constexpr ScalarRange k_debug_escapes[] = {
#include "platform/debug_escapes.inc"
};

// Non-printable characters and grapheme extenders: written as \u{…} so that
// a quoted text shows every character it holds and nothing joins the quote.
bool debug_escaped(char32_t c) {
  const auto* end = std::end(k_debug_escapes);
  // Finds the first range starting above c. Only the range just before it can contain c. With
  // ranges {10,20},{30,40}: c=35 checks {30,40} and matches; c=25 checks {10,20} and fails because
  // 25 > 20.
  const auto* it = std::upper_bound(std::begin(k_debug_escapes), end, c,
                                    [](char32_t v, const ScalarRange& r) { return v < r.first; });
  return it != std::begin(k_debug_escapes) && c <= (it - 1)->last;
}

void append_unicode_escape(std::string& out, char32_t c) {
  static constexpr char k_hex[] = "0123456789abcdef";
  out += "\\u{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const unsigned digit = (c >> shift) & 0xF;
    if (digit == 0 && !started && shift > 0) continue;
    started = true;
    out.push_back(k_hex[digit]);
  }
  out.push_back('}');
}

}  // namespace

// ASCII is handled byte by byte. Non-ASCII bytes are decoded as whole scalars so that escaping
// works per character, not per byte.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c >= 0x80) {
          const std::size_t start = pos;
          const char32_t scalar = next_scalar(text, pos);
          if (debug_escaped(scalar)) {
            append_unicode_escape(out, scalar);
          } else {
            out.append(text.substr(start, pos - start));
          }
          // next_scalar has already moved pos past the scalar, so the ++pos at the end of the loop
          // must be skipped.
          continue;
        }
        if (c < 0x20 || c == 0x7F) {
          append_unicode_escape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++pos;
  }
  out.push_back('"');
  return out;
}

std::string describe_string(std::string_view text) { return "string " + debug_quoted(text); }

// Floats use the same form as the JSON output. Objects, binary and discarded values are all
// described as "map", and the return after the switch covers any type value outside the listed
// cases.
std::string describe_value(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Value::value_t::number_float:
      return "floating point `" + format_float(value.get<double>()) + "`";
    case Value::value_t::string:
      return describe_string(value.get_ref<const std::string&>());
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
    case Value::value_t::binary:
    case Value::value_t::discarded:
      return "map";
  }
  return "map";
}

namespace messages {

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  std::string out = "invalid length " + std::to_string(length) + ", expected ";
  out += expected;
  return out;
}

std::string missing_field(std::string_view key) {
  std::string out = "missing field `";
  out += key;
  out += '`';
  return out;
}

std::string duplicate_field(std::string_view key) {
  std::string out = "duplicate field `";
  out += key;
  out += '`';
  return out;
}

// `names` must point to `count` entries. One name gives "expected `a`", two give "`a` or `b`", and
// three or more give "one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view name, const std::string_view* names,
                            std::size_t count) {
  std::string out = "unknown variant `";
  out += name;
  if (count == 0) return out + "`, there are no variants";
  out += "`, expected ";
  if (count == 2) {
    out += '`';
    out += names[0];
    out += "` or `";
    out += names[1];
    out += '`';
    return out;
  }
  if (count > 2) out += "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

}  // namespace messages

// parse_tree reads a single value. end() then fails if anything but whitespace follows, so "1 2"
// is rejected even though "1" parsed.
std::expected<Value, Error> parse_value(std::string_view text) {
  Reader reader(text);
  auto value = reader.parse_tree();
  if (!value) return value;
  if (auto end = reader.end(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

namespace {

// Recursion depth follows the nesting of the value. Objects are written in map order, which sorts
// the keys by bytes.
void append_compact(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Value::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Value::value_t::number_float:
      out += format_float(value.get<double>());
      return;
    case Value::value_t::string:
      append_quoted(out, value.get_ref<const std::string&>());
      return;
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_ref<const Value::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_compact(out, element);
      }
      out.push_back(']');
      return;
    }
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Value::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_quoted(out, key);
        out.push_back(':');
        append_compact(out, member);
      }
      out.push_back('}');
      return;
    }
    case Value::value_t::binary:
    // Binary and discarded values have no JSON form, so they are written as null to keep the
    // output valid JSON.
    case Value::value_t::discarded:
      out += "null";
      return;
  }
}

}  // namespace

std::string to_compact_text(const Value& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

}  // namespace velk::platform::json
