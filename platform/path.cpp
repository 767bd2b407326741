#include "platform/path.h"

#include "platform/utf8.h"

namespace velk::platform {

std::optional<std::filesystem::path> lexical_parent(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path trimmed(text);
  if (!trimmed.has_filename()) return std::nullopt;  // empty or a root
  return trimmed.parent_path();
}

std::string path_display(const std::filesystem::path& path) {
  return decode_utf8_lossy(path.native());
}

}  // namespace velk::platform
