/*
 * Lists where the data folder may be and picks the first that exists; both are computed once per
 * process in function-local statics.
 */
#include "platform/data_dir.h"

#include <algorithm>
#include <system_error>

#if !defined(VELK_DATA_DIR_FROM_BIN) || !defined(VELK_INSTALLED_DATA_DIR)
#error "VELK_DATA_DIR_FROM_BIN and VELK_INSTALLED_DATA_DIR must place the data folder"
#endif

namespace velk::platform {

namespace fs = std::filesystem;

const std::vector<fs::path>& program_data_dir_candidates() {
  static const std::vector<fs::path> candidates = [] {
    std::vector<fs::path> out;
    // The program's file with every link resolved, so a link to it from
    // another folder leads to the same data.
    std::error_code ec;
    // If the link cannot be read, or yields a relative path, only the configured folder remains.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && self.is_absolute()) {
      // lexically_normal folds dot segments, so for example bin/../share/velk under /opt/velk
      // becomes /opt/velk/share/velk and compares equal to the same configured folder.
      out.push_back((self.parent_path() / VELK_DATA_DIR_FROM_BIN).lexically_normal());
    }
    const fs::path configured = fs::path(VELK_INSTALLED_DATA_DIR).lexically_normal();
    if (std::ranges::find(out, configured) == out.end()) out.push_back(configured);
    return out;
  }();
  return candidates;
}

std::optional<fs::path> first_existing_dir(const std::vector<fs::path>& candidates) {
  for (const fs::path& dir : candidates) {
    std::error_code ec;
    // An error while checking counts as not a folder, and the next candidate is tried.
    if (fs::is_directory(dir, ec)) return dir;
  }
  return std::nullopt;
}

const std::optional<fs::path>& program_data_dir() {
  static const std::optional<fs::path> dir = first_existing_dir(program_data_dir_candidates());
  return dir;
}

}  // namespace velk::platform
