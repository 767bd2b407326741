#pragma once
// A tool's output as the terminal's summary of it reads it. The text is
// checked as JSON once, and that pass notes where each long value ends;
// after that values are found where they stand in it, a long one passed
// over without being read again, and strings are decoded only as far as a
// summary shows them, their control characters dropped as
// strip_control_chars drops them. Nothing is copied whole, so a result of
// a hundred MB costs one reading and what its summary shows.
//
// It reads what the general JSON reader reads (a text it refuses is taken
// as one string), and sees what that reader's value would show once every
// string and key in it had its control characters dropped: an object
// keeps one member per key as shown, the one whose key sorts last as
// written (the last of equal keys).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::cli {

// Where the long values of a text end, noted as the text is checked.
class LongValueEnds;

class ShownValue {
 public:
  enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

  ShownValue() = default;

  // `text` as JSON or, when it is not JSON, the whole text as a string. The
  // value refers into `text`, which must outlive it.
  [[nodiscard]] static ShownValue read(std::string_view text);
  // `text` itself as a string, not read as JSON.
  [[nodiscard]] static ShownValue plain(std::string_view text);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_string() const { return kind_ == Kind::String; }
  [[nodiscard]] bool is_true() const { return kind_ == Kind::Boolean && raw_ == "true"; }
  // A non-negative integer.
  [[nodiscard]] std::optional<std::uint64_t> as_unsigned() const;
  // A null, boolean or number as compact JSON.
  [[nodiscard]] std::string scalar_json() const;
  // A string's shown text whole: for names and paths, not for outputs.
  [[nodiscard]] std::string text() const;

 private:
  friend class ShownScalars;
  friend class ShownElements;
  friend class ShownObject;

  ShownValue(std::string_view raw, Kind kind, bool plain, std::shared_ptr<const LongValueEnds> ends)
      : raw_(raw), ends_(std::move(ends)), kind_(kind), plain_(plain) {}
  // A value whose JSON text (checked already) is `raw`, in the text of
  // `ends`.
  [[nodiscard]] static ShownValue of_json(std::string_view raw, std::shared_ptr<const LongValueEnds> ends);

  std::string_view raw_ = "null";
  // None when the text holds no long value.
  std::shared_ptr<const LongValueEnds> ends_;
  Kind kind_ = Kind::Null;
  // A string that is the output itself, not JSON: its bytes are the text.
  bool plain_ = false;
};

// A string's scalars as shown, one at a time: none for other values.
class ShownScalars {
 public:
  explicit ShownScalars(const ShownValue& value);
  // The next scalar, or none at the end.
  [[nodiscard]] std::optional<char32_t> next();

 private:
  std::string_view raw_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool plain_ = false;
};

// An array's elements in order, one at a time: none for other values.
class ShownElements {
 public:
  explicit ShownElements(const ShownValue& value);
  [[nodiscard]] std::optional<ShownValue> next();

 private:
  std::string_view raw_;
  std::shared_ptr<const LongValueEnds> ends_;
  std::size_t pos_ = 0;
  bool first_ = true;
};

struct ShownMember {
  std::string key;  // as shown
  ShownValue value;
};

// An object's members in the order of their keys as shown: none for other
// values.
class ShownObject {
 public:
  explicit ShownObject(const ShownValue& value);
  [[nodiscard]] std::optional<ShownValue> find(std::string_view key) const;
  [[nodiscard]] const std::vector<ShownMember>& members() const { return members_; }

 private:
  std::vector<ShownMember> members_;
};

}  // namespace velk::cli
