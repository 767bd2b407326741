#include "platform/data_dir.h"

#include <system_error>

#if !defined(VELK_DATA_DIR_FROM_BIN) || !defined(VELK_INSTALLED_DATA_DIR)
#error "VELK_DATA_DIR_FROM_BIN and VELK_INSTALLED_DATA_DIR must place the data folder"
#endif

namespace velk::platform {

namespace fs = std::filesystem;

const fs::path& program_data_dir() {
  static const fs::path dir = [] {
    // The program's file with every link resolved, so a link to it from
    // another folder leads to the same data.
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !self.is_absolute()) return fs::path(VELK_INSTALLED_DATA_DIR);
    return (self.parent_path() / VELK_DATA_DIR_FROM_BIN).lexically_normal();
  }();
  return dir;
}

}  // namespace velk::platform
