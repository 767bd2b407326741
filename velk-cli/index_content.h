#pragma once
// What a git index holds, told apart from how git last wrote it.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/crypto.h"

namespace velk::cli {

// A digest of what the index at a path holds; none when there is no index.
// Two are equal when the index holds the same entries (path, mode, object,
// stage and flags) and the same extensions that are no cache, however git
// last wrote it: `git status` refreshes the file data of entries (times,
// sizes, inode) and `git commit` adds the tree cache before its hooks run,
// and neither changes what is staged. An index of a form not read here
// (another version, cut short) is taken byte for byte.
using IndexContent = std::optional<platform::Sha256Digest>;

// `object_id_bytes`: 20 in a SHA-1 repository, 32 in a SHA-256 one. Read
// in pieces of bounded size; no process starts.
[[nodiscard]] std::expected<IndexContent, std::string> index_content(
    const std::filesystem::path& index, std::size_t object_id_bytes);

}  // namespace velk::cli
