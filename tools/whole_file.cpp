#include "tools/whole_file.h"

#include <system_error>

namespace velk::tools {

std::expected<void, platform::IoError> replace_whole_file(const std::filesystem::path& path,
                                                          std::string_view text) {
  // Follow links to the file they name (hops capped like the kernel's
  // ELOOP), so renaming replaces that file and not the link. A dangling
  // link gets its target created, as a plain write through it would.
  std::filesystem::path target = path;
  std::error_code ec;
  for (int hops = 0; hops < 40 && std::filesystem::is_symlink(target, ec); ++hops) {
    std::filesystem::path link = std::filesystem::read_symlink(target, ec);
    if (ec) break;
    target = link.is_absolute() ? std::move(link) : target.parent_path() / link;
  }
  return platform::write_file_atomic(target, text);
}

}  // namespace velk::tools
