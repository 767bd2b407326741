// The marks around a bracketed paste, read in one place.
#include "platform/paste_marks.h"

#include <algorithm>

namespace velk::platform {

namespace {

static_assert(k_paste_start.size() == k_paste_end.size());
constexpr std::size_t k_mark = k_paste_start.size();

// Where the first whole mark looked for begins, or npos.
std::size_t find_mark(std::string_view bytes, PasteMarks wanted) {
  if (wanted == PasteMarks::Start) return bytes.find(k_paste_start);
  if (wanted == PasteMarks::End) return bytes.find(k_paste_end);
  for (std::size_t at = bytes.find('\x1b');
       at != std::string_view::npos && bytes.size() - at >= k_mark;
       at = bytes.find('\x1b', at + 1)) {
    const std::string_view from = bytes.substr(at, k_mark);
    if (from == k_paste_start || from == k_paste_end) return at;
  }
  return std::string_view::npos;
}

}  // namespace

PasteMarkSplit split_at_paste_mark(std::string_view bytes, PasteMarks wanted) noexcept {
  if (const std::size_t at = find_mark(bytes, wanted); at != std::string_view::npos)
    return {bytes.substr(0, at), bytes.substr(at, k_mark), bytes.substr(at + k_mark)};
  // No whole mark: the bytes may end in the start of one, from an ESC on.
  for (std::size_t at = bytes.size() - std::min(bytes.size(), k_mark - 1); at < bytes.size();
       ++at) {
    const std::string_view from = bytes.substr(at);
    if ((wanted != PasteMarks::End && k_paste_start.starts_with(from)) ||
        (wanted != PasteMarks::Start && k_paste_end.starts_with(from)))
      return {bytes.substr(0, at), {}, from};
  }
  return {bytes, {}, {}};
}

}  // namespace velk::platform
