#pragma once
// The strict pull reader under the record mapping of json_read.h. Most code
// never touches it directly; record readers and the todo-store style "read
// this text with positions" callers go through json_read.h.
//
// Two modes:
//  - Text: reading a JSON text as it arrives. Errors carry " at line L
//    column C"; a positional record with elements left over fails with
//    "trailing characters".
//  - Collected: re-reading a value that was already read once (a tagged
//    union's members, a value handed in as json::Value). Errors carry no
//    position; elements left over fail with "invalid length N, expected
//    fewer elements in array"; a single-key enum map is counted first.
//
// Arrays and objects nest at most 127 levels; the 128th fails with
// "recursion limit exceeded".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace velk::platform::json {

enum class ReadMode : std::uint8_t { Text, Collected };

struct Number {
  enum class Kind : std::uint8_t { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Negative
  double f = 0;         // Float
};

// Description of a number for "invalid type"/"invalid value" errors:
// "integer `5`", "integer `-1`", "floating point `2.5`".
[[nodiscard]] std::string describe_number(const Number& n);

inline constexpr int k_max_depth = 128;

// What a \u escape of a surrogate without its other half becomes.
enum class LoneSurrogates : std::uint8_t {
  Reject,   // an error, as standard JSON asks
  Replace,  // U+FFFD
  // U+FFFD, except a high half that ends a string or a low half that starts
  // one: kept in its three-byte form (which is not UTF-8), for a stream
  // whose server cut a character between two pieces to join the halves
  // again (SurrogateJoiner), or to replace them (replace_edge_surrogates).
  KeepAtEdges,
};

// The value of the \u escape of a low surrogate at byte `i` of `text`
// (the second half of an escaped pair), else 0.
[[nodiscard]] char32_t low_surrogate_escape_at(std::string_view text, std::size_t i);

// A half kept by LoneSurrogates::KeepAtEdges is 0xED, then 0xB0..0xBF for
// a low half (at a string's start) or 0xA0..0xAF for a high one (at its
// end): never part of UTF-8. Inline: every streamed delta is looked at.
namespace detail {
[[nodiscard]] inline bool starts_with_low_half(std::string_view text) {
  return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xED &&
         static_cast<unsigned char>(text[1]) >= 0xB0;
}
[[nodiscard]] inline bool ends_with_high_half(std::string_view text) {
  const std::size_t n = text.size();
  return n >= 3 && static_cast<unsigned char>(text[n - 3]) == 0xED &&
         (static_cast<unsigned char>(text[n - 2]) & 0xF0) == 0xA0;
}
void replace_edge_halves(std::string& text);
}  // namespace detail

[[nodiscard]] inline bool has_edge_surrogate(std::string_view text) {
  return detail::starts_with_low_half(text) || detail::ends_with_high_half(text);
}

// Makes the pieces of one text, read with LoneSurrogates::KeepAtEdges,
// valid UTF-8 in order: a high half that ends a piece is held back and
// joined with the low half that starts the next one; any other half
// becomes U+FFFD.
class SurrogateJoiner {
 public:
  // An empty piece leaves a held half held.
  void join(std::string& piece) {
    if ((held_ != 0 && !piece.empty()) || has_edge_surrogate(piece)) join_halves(piece);
  }
  // What is held, as U+FFFD (empty when nothing is): for the end of the text.
  [[nodiscard]] std::string flush();
  [[nodiscard]] bool holding() const { return held_ != 0; }

 private:
  void join_halves(std::string& piece);

  char32_t held_ = 0;
};

// A string read with LoneSurrogates::KeepAtEdges that is no piece of a
// longer text: a kept half at either end becomes U+FFFD.
inline void replace_edge_surrogates(std::string& text) {
  if (has_edge_surrogate(text)) detail::replace_edge_halves(text);
}

// Told by Reader::skip_value where each string, number, array and object
// it passes over that takes `min_size` bytes or more starts and ends:
// inner values before the ones that hold them.
class SkipNotes {
 public:
  explicit SkipNotes(std::size_t min_size) : min_size_(min_size) {}
  [[nodiscard]] std::size_t min_size() const { return min_size_; }
  virtual void note(std::size_t start, std::size_t end) noexcept = 0;

 protected:
  ~SkipNotes() = default;

 private:
  std::size_t min_size_;
};

// Thread-compatible: one reader per text, no shared state.
class Reader {
 public:
  explicit Reader(std::string_view text, ReadMode mode = ReadMode::Text)
      : text_(text), mode_(mode), scratch_(&thread_scratch()) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  [[nodiscard]] ReadMode mode() const { return mode_; }
  [[nodiscard]] LoneSurrogates lone_surrogates() const { return lone_surrogates_; }
  void set_lone_surrogates(LoneSurrogates mode) { lone_surrogates_ = mode; }
  [[nodiscard]] std::string_view text() const { return text_; }
  [[nodiscard]] std::size_t offset() const { return pos_; }
  void rewind(std::size_t offset) { pos_ = offset; }

  // Skips whitespace and returns the next byte, or -1 at the end.
  int peek() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return -1;
  }
  void eat() { ++pos_; }

  // An error at the last byte taken / at the next byte. Over collected
  // values errors carry no position.
  [[nodiscard]] Error error(std::string message) const;
  [[nodiscard]] Error peek_error(std::string message) const;
  // Gives an error raised over a collected value the current position when
  // this reader reads text.
  [[nodiscard]] Error fix(Error e) const;

  // The rest of a literal after its first byte was taken ("ull" of null).
  [[nodiscard]] std::expected<void, Error> parse_literal(std::string_view rest);
  // At '"': reads a string. The view lives until the next parse_string of
  // a reader on this thread (decoded strings share one buffer per thread).
  [[nodiscard]] std::expected<std::string_view, Error> parse_string();
  // At '"': checks a string and drops it.
  [[nodiscard]] std::expected<void, Error> skip_string();
  // At '-' or a digit.
  [[nodiscard]] std::expected<Number, Error> parse_number();
  // Reads and validates one value of any kind and drops it.
  [[nodiscard]] std::expected<void, Error> skip_value() { return skip_any<false>(); }
  // The same, telling `notes` of the long values in it, itself included.
  [[nodiscard]] std::expected<void, Error> skip_value(SkipNotes& notes);
  // Reads one value of any kind into a general value.
  [[nodiscard]] std::expected<Value, Error> parse_tree();

  // "invalid type: {found}, expected {expected}" for the value at the
  // cursor; a scalar is taken first so the error stands after it. A byte
  // that starts no value gives "expected value".
  [[nodiscard]] Error invalid_type(std::string_view expected);

  // Containers. At '[' or '{': checks the nesting limit and takes the byte.
  [[nodiscard]] std::expected<void, Error> enter();
  void leave() { ++depth_left_; }
  // Sequence: true when an element follows (the cursor stands at it).
  [[nodiscard]] std::expected<bool, Error> next_element(bool& first);
  [[nodiscard]] std::expected<void, Error> end_seq();
  // Map: the next key, or none at '}'.
  [[nodiscard]] std::expected<std::optional<std::string_view>, Error> next_key(bool& first);
  [[nodiscard]] std::expected<void, Error> colon();
  [[nodiscard]] std::expected<void, Error> end_map();
  // After the top-level value: only whitespace may follow.
  [[nodiscard]] std::expected<void, Error> end();

 private:
  [[nodiscard]] Error error_at(std::size_t index, std::string message) const;
  [[nodiscard]] std::expected<std::string_view, Error> parse_string_slow(std::size_t start);
  // After the backslash; `at_start`: the escape opens the string.
  [[nodiscard]] std::expected<void, Error> parse_escape(bool at_start);
  [[nodiscard]] std::expected<void, Error> check_utf8(std::size_t& i);
  // skip_value, with notes_ or without.
  template <bool Noting>
  [[nodiscard]] std::expected<void, Error> skip_any();

  std::string_view text_;
  std::size_t pos_ = 0;
  ReadMode mode_;
  LoneSurrogates lone_surrogates_ = LoneSurrogates::Reject;
  int depth_left_ = k_max_depth;
  std::string* scratch_;
  SkipNotes* notes_ = nullptr;

  static std::string& thread_scratch();
};

}  // namespace velk::platform::json
