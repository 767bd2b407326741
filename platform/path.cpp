/*
 * Reads paths as text only, touching no file system: a parent, a component-wise prefix test, and a
 * lossy UTF-8 form for display.
 */
#include "platform/path.h"

#include "platform/utf8.h"

namespace velk::platform {

std::optional<std::filesystem::path> lexical_parent(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // With trailing slashes dropped, "/a/b/" gives "/a" rather than "/a/b"; a lone "/" is kept, so
  // it stays a root.
  const std::filesystem::path trimmed(text);
  if (!trimmed.has_filename()) return std::nullopt;  // empty or a root
  return trimmed.parent_path();
}

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto it = path.begin();
  for (const auto& part : prefix) {
    if (part.empty()) continue;  // a trailing separator
    // Whole components compare, so "/ab" does not start with "/a".
    if (it == path.end() || *it != part) return false;
    ++it;
  }
  return true;
}

std::string path_display(const std::filesystem::path& path) {
  return decode_utf8_lossy(path.native());
}

}  // namespace velk::platform
