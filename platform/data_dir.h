#pragma once
// Where velk's run-time data lives.

#include <filesystem>
#include <optional>
#include <vector>

namespace velk::platform {

// The places velk's data folder may be, in the order they are tried:
// share/velk beside the program's own file (found through its links, so an
// install moved elsewhere as a whole still finds its data), then the folder
// configured when velk was built (where a copied program finds the data
// of the install it came from). The same place is named once.
[[nodiscard]] const std::vector<std::filesystem::path>& program_data_dir_candidates();

// The first of the candidates that is a folder; none when no candidate is.
// Looked up once per run, when first asked.
[[nodiscard]] const std::optional<std::filesystem::path>& program_data_dir();

// The first of `candidates` that is a folder (links followed).
[[nodiscard]] std::optional<std::filesystem::path> first_existing_dir(
    const std::vector<std::filesystem::path>& candidates);

}  // namespace velk::platform
