#pragma once
// The marks a terminal puts around a bracketed paste, and the one reading
// of them that the readers of terminal input share (inside platform/ only):
// the key decoder, a question's typed answer, and a plain read of what was
// typed ahead.

#include <cstdint>
#include <string_view>

namespace velk::platform {

inline constexpr std::string_view k_paste_start = "\x1b[200~";
inline constexpr std::string_view k_paste_end = "\x1b[201~";

// The marks a reading looks for: inside a paste only its end counts, and a
// start mark there is pasted text.
enum class PasteMarks : std::uint8_t { Start, End, Both };

// Bytes split at the first mark looked for: the text before it, the mark,
// and what follows it. Where the bytes hold none, `mark` is empty and
// `rest` is their end when it begins a mark looked for without finishing
// it (shorter than a mark): bytes to hold back until the next read tells,
// and text where no more input comes.
struct PasteMarkSplit {
  std::string_view text;
  std::string_view mark;
  std::string_view rest;
};

// Views into `bytes`; allocates nothing, so what the callers do when
// memory fails stays theirs.
[[nodiscard]] PasteMarkSplit split_at_paste_mark(std::string_view bytes,
                                                 PasteMarks wanted) noexcept;

}  // namespace velk::platform
