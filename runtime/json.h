#pragma once
// The runtime's own small JSON value: integers only, objects ordered by key.
// It reads and writes session files and reads settings files; every other
// JSON in the program goes through the platform codec.
//
// The reader is a little more lenient than standard JSON (trailing commas,
// leading zeros, raw control characters in strings) and stricter elsewhere
// (no fractions or exponents, no escaped surrogates).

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
  std::string message;

  bool operator==(const JsonError&) const = default;
};

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  // Byte-wise ascending keys (std::string compares as unsigned bytes).
  using Object = std::map<std::string, JsonValue, std::less<>>;

  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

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

  [[nodiscard]] static JsonValue array() { return JsonValue(Array{}); }
  [[nodiscard]] static JsonValue object() { return JsonValue(Object{}); }

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(value_.index()); }
  [[nodiscard]] bool is_null() const { return kind() == Kind::Null; }
  [[nodiscard]] bool is_bool() const { return kind() == Kind::Bool; }
  [[nodiscard]] bool is_number() const { return kind() == Kind::Number; }
  [[nodiscard]] bool is_string() const { return kind() == Kind::String; }
  [[nodiscard]] bool is_array() const { return kind() == Kind::Array; }
  [[nodiscard]] bool is_object() const { return kind() == Kind::Object; }

  // Each accessor returns nullptr when the value is of another kind.
  [[nodiscard]] const bool* as_bool() const { return std::get_if<bool>(&value_); }
  [[nodiscard]] const std::int64_t* as_number() const { return std::get_if<std::int64_t>(&value_); }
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
  std::variant<std::monostate, bool, std::int64_t, std::string, Array, Object> value_;
};

// Reads one whole document. Text that is not valid UTF-8 is read as if each
// invalid sequence were U+FFFD. Nesting deeper than k_json_max_depth fails.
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
