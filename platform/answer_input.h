#pragma once
// The answer to a question typed on the terminal, apart from what is
// pasted at it.

#include <termios.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/keys.h"

namespace velk::platform {

// Reads the answer to a question on the terminal, which only typed keys
// give. While an instance lives, line mode and echo are off (the caller
// shows what is typed), signals stay on (Ctrl-C is SIGINT, or a key where
// the terminal reports it so), and when standard output is the terminal
// too, raw mode's modes are on, bracketed paste among them; all is taken
// back at the end, and on the way out as raw mode's are. A paste never reaches the
// caller: bracketed, or a burst that typing does not make (one read that
// holds a line end with more after it, or more than k_typed_burst bytes;
// the rest of it follows within a moment), it goes whole to the
// typed-ahead store, in order with the keys typed ahead, and waits for
// the next prompt as a paste. A paste of one line, unmarked and shorter
// than that, cannot be told from typing. Main thread; on other input it
// does nothing.
class TypedAnswerInput {
 public:
  static constexpr std::size_t k_typed_burst = 64;
  // No one types a key this soon after Enter; a paste's next line comes
  // sooner, so an Enter is taken once this long has brought nothing more.
  static constexpr int k_after_line_end_ms = 20;

  struct Input {
    std::vector<KeyEvent> keys;  // typed, in order; none after a line end
    bool paste_kept = false;
    bool ended = false;  // end of input: nothing more comes
  };

  TypedAnswerInput();
  ~TypedAnswerInput();
  TypedAnswerInput(const TypedAnswerInput&) = delete;
  TypedAnswerInput& operator=(const TypedAnswerInput&) = delete;

  // Waits for input; a signal ends the wait with nothing read.
  [[nodiscard]] std::expected<Input, IoError> wait();

 private:
  std::string take_pastes(std::string_view bytes, bool& kept);
  void keep_burst(std::string_view typed);

  bool active_ = false;
  bool paste_marks_ = false;
  bool was_line_mode_changed_ = false;
  struct termios previous_ {};
  KeyDecoder decoder_;
  std::string held_;  // bytes that may begin a paste's mark
  bool in_paste_ = false;
};

}  // namespace velk::platform
