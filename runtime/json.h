#pragma once
// The runtime's own small JSON value, objects ordered by key. It reads and
// writes session files and reads settings files; every other JSON in the
// program goes through the platform codec.
//
// The reader takes every standard JSON document and is a little more
// lenient (trailing commas, leading zeros, raw control characters in
// strings). Integers that fit 64 bits are read as integers; any other
// number is kept as its text, so settings other tools wrote load and are
// shown and written back as they were.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk::runtime {

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr std::size_t k_json_max_depth = 128;

struct JsonError {
  std::string message;  // ends with " at line L column C" (column in characters)

  bool operator==(const JsonError&) const = default;
};

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  // Byte-wise ascending keys (std::string compares as unsigned bytes).
  using Object = std::map<std::string, JsonValue, std::less<>>;

  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  // A number that is no 64-bit integer (a fraction, an exponent, or too
  // many digits), as written but without leading zeros: valid JSON.
  struct NumberText {
    std::string text;
    bool operator==(const NumberText&) const = default;
  };

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool value) : value_(value) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonValue(T value) : value_(static_cast<std::int64_t>(value)) {}
  JsonValue(std::string value) : value_(std::move(value)) {}
  JsonValue(std::string_view value) : value_(std::string(value)) {}
  JsonValue(const char* value) : value_(std::string(value)) {}
  JsonValue(Array value) : value_(std::move(value)) {}
  JsonValue(Object value) : value_(std::move(value)) {}
  JsonValue(NumberText value) : value_(std::move(value)) {}

  [[nodiscard]] static JsonValue array() { return JsonValue(Array{}); }
  [[nodiscard]] static JsonValue object() { return JsonValue(Object{}); }

  [[nodiscard]] Kind kind() const {
    return value_.index() == k_number_text ? Kind::Number : static_cast<Kind>(value_.index());
  }
  [[nodiscard]] bool is_null() const { return kind() == Kind::Null; }
  [[nodiscard]] bool is_bool() const { return kind() == Kind::Bool; }
  [[nodiscard]] bool is_number() const { return kind() == Kind::Number; }
  [[nodiscard]] bool is_string() const { return kind() == Kind::String; }
  [[nodiscard]] bool is_array() const { return kind() == Kind::Array; }
  [[nodiscard]] bool is_object() const { return kind() == Kind::Object; }

  // Each accessor returns nullptr when the value is of another kind.
  [[nodiscard]] const bool* as_bool() const { return std::get_if<bool>(&value_); }
  // A Number that is a 64-bit integer.
  [[nodiscard]] const std::int64_t* as_number() const { return std::get_if<std::int64_t>(&value_); }
  // Any other Number.
  [[nodiscard]] const NumberText* as_number_text() const {
    return std::get_if<NumberText>(&value_);
  }
  [[nodiscard]] const std::string* as_string() const { return std::get_if<std::string>(&value_); }
  [[nodiscard]] std::string* as_string() { return std::get_if<std::string>(&value_); }
  [[nodiscard]] const Array* as_array() const { return std::get_if<Array>(&value_); }
  [[nodiscard]] Array* as_array() { return std::get_if<Array>(&value_); }
  [[nodiscard]] const Object* as_object() const { return std::get_if<Object>(&value_); }
  [[nodiscard]] Object* as_object() { return std::get_if<Object>(&value_); }

  // Member lookup by exact key; nullptr when absent or when this is no object.
  [[nodiscard]] const JsonValue* find(std::string_view key) const;
  [[nodiscard]] JsonValue* find(std::string_view key);

  bool operator==(const JsonValue&) const = default;

 private:
  // Alternatives in the order of Kind; NumberText last, of kind Number.
  static constexpr std::size_t k_number_text = 6;
  std::variant<std::monostate, bool, std::int64_t, std::string, Array, Object, NumberText> value_;
};

// Reads one whole document. Text that is not valid UTF-8 is read as if each
// invalid sequence were U+FFFD. Nesting deeper than k_json_max_depth fails.
// An escaped surrogate pair is the one character it encodes; a surrogate
// escape without its other half fails.
[[nodiscard]] std::expected<JsonValue, JsonError> parse_json(std::string_view text);

// The compact form: no white space anywhere, object members in key order.
[[nodiscard]] std::string render_json(const JsonValue& value);
void render_json_to(std::string& out, const JsonValue& value);

// The quoted string literal, as render_json writes strings and keys.
[[nodiscard]] std::string escape_json_string(std::string_view text);
void escape_json_string_to(std::string& out, std::string_view text);
// The same without the quotes. The text may be given in slices cut before
// any byte that is not a UTF-8 continuation byte.
void escape_json_text_to(std::string& out, std::string_view text);

}  // namespace velk::runtime
