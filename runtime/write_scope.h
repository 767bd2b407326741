#pragma once
// Where the tools that write files may write.

#include <filesystem>
#include <optional>

namespace velk::runtime {

// Anywhere, or (in workspace-write mode) only inside `workspace`, a
// canonical folder: a target whose resolved path lies elsewhere is refused.
struct WriteScope {
  std::optional<std::filesystem::path> workspace;
};

}  // namespace velk::runtime
