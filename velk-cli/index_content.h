#pragma once
// What a git index holds, told apart from how git last wrote it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/crypto.h"

namespace velk::cli {

// A digest of what an index holds. Two are equal when the index holds the
// same entries (path, mode, object, stage and flags) and the same
// extensions that are no cache, however git last wrote it: `git status`
// refreshes the file data of entries (times, sizes, inode) and `git commit`
// adds the tree cache before its hooks run, and neither changes what is
// staged. An index of a form not read here (another version, cut short) is
// taken byte for byte.
struct IndexContent {
  platform::Sha256Digest digest{};
  // Taken byte for byte, not read as an index.
  bool as_bytes = false;
  // The bytes read to tell it (the bodies of cache extensions are passed
  // over unread): a look for the same content needs no more than these and
  // the heads of the cache extensions git may have added since.
  std::uint64_t bytes_read = 0;

  friend bool operator==(const IndexContent& a, const IndexContent& b) {
    return a.digest == b.digest;
  }
};

// What the index at `index` holds; none when there is no index. A path
// that is not a regular file (a FIFO, a device, or a link to one) is never
// opened and fails with "…: not a regular file". `object_id_bytes`: 20 in a SHA-1
// repository, 32 in a SHA-256 one. Read in pieces of bounded size; no
// process starts.
[[nodiscard]] std::expected<std::optional<IndexContent>, std::string> index_content(
    const std::filesystem::path& index, std::size_t object_id_bytes);

// What the index at `index` holds now, against `staged` (what it held
// before): the same, something else (another content, or none), or a path
// that is not a regular file (never opened: git writes only regular files
// there, so nothing staged is in it). Reads no more than telling needs:
// what reading `staged` took, whatever the size of the file now.
enum class IndexNow { Same, Changed, NotAFile };
[[nodiscard]] std::expected<IndexNow, std::string> index_now(
    const std::filesystem::path& index, std::size_t object_id_bytes,
    const std::optional<IndexContent>& staged);

// The name of the shared index file that a split index read from `fd`
// needs beside it ("sharedindex.{hex}"); none for an index that is not
// split or not read as one.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> shared_index_name(
    int fd, std::size_t object_id_bytes);

}  // namespace velk::cli
