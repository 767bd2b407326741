#include "tools/whole_file.h"

#include <system_error>

namespace velk::tools {

std::expected<void, platform::IoError> replace_whole_file(const std::filesystem::path& path,
                                                         std::string_view text) {
  // A link to an existing file is followed, so the rename replaces that file
  // and the link stays. A dangling link is not followed: creating its target
  // would let a planted link (a workspace's .velk-todos.json, say) make a new
  // file anywhere; the link itself is replaced instead.
  std::filesystem::path target = path;
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    std::filesystem::path resolved = std::filesystem::canonical(path, ec);
    if (!ec) target = std::move(resolved);
  }
  return platform::write_file_atomic(target, text);
}

}  // namespace velk::tools
