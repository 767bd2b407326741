#pragma once
// Key decoding: the bytes terminals send, as key, paste and other events.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velk::platform {

enum class KeyCode : std::uint8_t {
  Char,  // `ch` holds the character
  Enter,
  Tab,
  BackTab,
  Backspace,
  Delete,
  Insert,
  Esc,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  F,  // function key; `ch` holds its number
};

namespace key_mod {
inline constexpr std::uint8_t k_none = 0;
inline constexpr std::uint8_t k_shift = 1;
inline constexpr std::uint8_t k_alt = 2;
inline constexpr std::uint8_t k_control = 4;
}  // namespace key_mod

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;
  std::uint8_t modifiers = key_mod::k_none;
  KeyKind kind = KeyKind::Press;

  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// A bracketed paste: the whole pasted block as one event. One that memory
// could not hold comes without its text, as the count of its characters.
struct PasteEvent {
  std::string text;
  std::size_t dropped = 0;
  friend bool operator==(const PasteEvent&, const PasteEvent&) = default;
};

struct ResizeEvent {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const ResizeEvent&, const ResizeEvent&) = default;
};

// Focus reports, mouse reports and sequences we do not know.
struct OtherEvent {
  friend bool operator==(const OtherEvent&, const OtherEvent&) = default;
};

using TerminalEvent = std::variant<KeyEvent, PasteEvent, ResizeEvent, OtherEvent>;

// Turns terminal input bytes into events. Bytes may arrive split anywhere,
// even inside an escape sequence or a UTF-8 character: an incomplete tail is
// kept until more bytes come. A lone ESC cannot be told from the start of a
// sequence by bytes alone, so the reader calls `flush` when no further byte
// arrives shortly after one.
class KeyDecoder {
 public:
  void feed(std::string_view bytes);
  // The next complete event, if any.
  [[nodiscard]] std::optional<TerminalEvent> next();
  // True when the pending bytes are an unfinished escape sequence that a
  // quiet moment should end (not inside a paste, which waits for its end).
  [[nodiscard]] bool wants_flush() const;
  // Ends an unfinished escape sequence: the bytes are read as keys
  // (a lone ESC is the Esc key, ESC + x is Alt+x).
  void flush();

 private:
  [[nodiscard]] std::string_view rest() const { return std::string_view(pending_).substr(head_); }

  std::string pending_;
  std::size_t head_ = 0;  // bytes of pending_ already decoded
  bool flushing_ = false;
  void hold_paste(std::string_view piece);

  bool in_paste_ = false;
  std::string paste_;
  // Characters of the paste, once memory could not hold it.
  std::optional<std::size_t> paste_dropped_;
};

}  // namespace velk::platform
