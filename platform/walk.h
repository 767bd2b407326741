#pragma once
// Depth-first directory walker for content search: a folder before its
// contents, each folder's entries in the order the system lists them, hidden
// entries included, no ignore files, symbolic links below the root not
// followed (the root itself is).

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace velk::platform {

struct WalkError {
  std::string message;  // "IO error for operation on {path}: {reason}"
};

// Appends the path of every entry below `root` whose own type is a regular
// file. The first folder or entry that cannot be read ends the walk. Once
// `stop` (asked at every entry; none: never) returns true, the walk ends
// early, with success and what it has appended so far.
[[nodiscard]] std::expected<void, WalkError> walk_regular_files(
    const std::string& root, std::vector<std::string>& out, const std::function<bool()>& stop = {});

}  // namespace velk::platform
