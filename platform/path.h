#pragma once
// Lexical path helpers: nothing here touches the file system.

#include <filesystem>
#include <optional>
#include <string>

namespace velk::platform {

// The path without its last component, from the text alone: "/a/b" and
// "/a/b/" give "/a", "a" gives the empty path, while "/" and the empty path
// have no parent.
[[nodiscard]] std::optional<std::filesystem::path> lexical_parent(
    const std::filesystem::path& path);

// Whether `path` begins with every component of `prefix`, compared one by
// one ("/a/bc" does not begin with "/a/b"); a trailing separator of
// `prefix` is ignored.
[[nodiscard]] bool path_starts_with(const std::filesystem::path& path,
                                    const std::filesystem::path& prefix);

// The path as text for messages and prompts; bytes that are not UTF-8
// become U+FFFD.
[[nodiscard]] std::string path_display(const std::filesystem::path& path);

}  // namespace velk::platform
