// The marks around a bracketed paste, read in one place.
#include "platform/paste_marks.h"

namespace velk::platform {

PasteMarkSplit split_at_paste_mark(std::string_view bytes, PasteMarks wanted) noexcept {
  static_assert(k_paste_start.size() == k_paste_end.size());
  constexpr std::size_t k_mark = k_paste_start.size();
  for (std::size_t at = bytes.find('\x1b'); at != std::string_view::npos; at = bytes.find('\x1b', at + 1)) {
    // A whole mark, or one cut short by the end of the bytes.
    const std::string_view from = bytes.substr(at, k_mark);
    if ((wanted == PasteMarks::End || !k_paste_start.starts_with(from)) &&
        (wanted == PasteMarks::Start || !k_paste_end.starts_with(from)))
      continue;
    if (from.size() < k_mark) return {bytes.substr(0, at), {}, from};
    return {bytes.substr(0, at), from, bytes.substr(at + k_mark)};
  }
  return {bytes, {}, {}};
}

}  // namespace velk::platform
