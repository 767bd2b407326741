#pragma once
// The general JSON value and the error of the JSON reader.
//
// The value is nlohmann::json: objects are std::map, so their keys stay
// sorted by bytes and a key repeated in the source keeps its last value;
// non-negative integers are unsigned 64-bit, negative ones signed 64-bit,
// numbers with a fraction or an exponent are doubles.
//
// Reading typed records: platform/json_record.h (how to declare a record)
// and platform/json_read.h (reading). Compact writing: platform/json_write.h.
// Pretty writing: platform/pretty_json.h.

#include <cstddef>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace velk::platform::json {

using Value = nlohmann::json;

// The reader's error. Errors found while reading a JSON text carry the
// position where the reader stood (line from 1, column in bytes from 1, or
// 0 for an empty text); errors found over a value collected earlier carry
// none.
struct Error {
  std::string message;
  std::size_t line = 0;  // 0: no position
  std::size_t column = 0;

  [[nodiscard]] bool has_position() const { return line != 0; }
  // The message, followed by " at line L column C" when positioned.
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// Reads one whole JSON text into a value: only whitespace may follow it,
// nesting stops at 128 levels, duplicate keys keep the last value.
[[nodiscard]] std::expected<Value, Error> parse_value(std::string_view text);

// Compact JSON text of a value: no whitespace, object keys in sorted order,
// the float form of format_float. Never throws: invalid UTF-8 inside a
// string is replaced by U+FFFD.
[[nodiscard]] std::string to_compact_text(const Value& value);

// The one float form of our JSON output: shortest round-trip digits, plain
// notation with at least one fractional digit for decimal exponents -5..15
// (2.0, 0.00001), otherwise d[.ddd]e±x (1e+16, 1e-6). NaN and infinities
// give "null".
[[nodiscard]] std::string format_float(double value);

// Appends `text` as a quoted JSON string: ", \ and control bytes escaped
// (\b \t \n \f \r, others as \u00xx), everything else as is. Invalid UTF-8
// is replaced by U+FFFD.
void append_quoted(std::string& out, std::string_view text);
// What append_quoted writes between the quotes, for valid UTF-8. Each byte
// is escaped by itself, so a long text may be escaped in slices cut
// anywhere.
void append_escaped(std::string& out, std::string_view text);

// The number of bytes append_quoted adds for `text`, quotes included, when
// `text` is valid UTF-8: lets a writer reserve once for a large value.
[[nodiscard]] std::size_t quoted_size(std::string_view text);

// Descriptions of a found value in "invalid type" errors.
// `text` in double quotes with the debug escapes: \" \\ \n \r \t \0, other
// control, format, separator, private-use and unassigned characters and the
// combining marks as \u{1b} (lower-case hex); everything else as it is.
[[nodiscard]] std::string debug_quoted(std::string_view text);
[[nodiscard]] std::string describe_string(std::string_view text);  // string "…"
[[nodiscard]] std::string describe_value(const Value& value);

// Message texts of the record mapping, shared by every reader.
namespace messages {
[[nodiscard]] std::string invalid_type(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_value(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_length(std::size_t length, std::string_view expected);
[[nodiscard]] std::string missing_field(std::string_view key);
[[nodiscard]] std::string duplicate_field(std::string_view key);
// "unknown variant `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`".
[[nodiscard]] std::string unknown_variant(std::string_view name, const std::string_view* names,
                                          std::size_t count);
}  // namespace messages

}  // namespace velk::platform::json
