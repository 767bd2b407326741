#pragma once
// Where velk's run-time data lives.

#include <filesystem>

namespace velk::platform {

// velk's data folder (share/velk of an install), found from the program's
// own file: an install moved elsewhere as a whole still finds its data.
// The configured install location when the program's file cannot be read.
[[nodiscard]] const std::filesystem::path& program_data_dir();

}  // namespace velk::platform
