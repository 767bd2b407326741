#pragma once
// The git index as /commit found it, kept so that a /commit that fails or
// is cut short once it has staged puts it back. Putting it back starts no
// process: once velk quits none may start, and a git that might still run
// would be one more thing to end.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "velk-cli/index_content.h"

namespace velk::cli {

// Where git keeps what a commit changes, as git names it (`git rev-parse
// --path-format=absolute --git-path index --git-path HEAD
// --git-common-dir`, which heeds GIT_INDEX_FILE, worktrees and a `.git`
// file that points elsewhere), and the length of its object names.
struct IndexPlace {
  std::filesystem::path index;
  std::filesystem::path head;
  std::filesystem::path common_dir;
  std::size_t object_id_bytes = 20;  // 32 in a SHA-256 repository
};

class IndexSnapshot {
 public:
  // A copy of the index file (or the note that there is none, as in a
  // fresh repository), kept in an unnamed file beside it, and what HEAD and
  // the branch it names hold.
  [[nodiscard]] static std::expected<IndexSnapshot, std::string> take(IndexPlace place);

  // Notes what the index holds once /commit has staged: the copy goes
  // back only over that.
  void note_staged();

  // Puts the index back as it was taken: as git writes it, through
  // `index.lock` made with O_EXCL and renamed over the index, with the
  // file's mode; a missing one is removed again. The index is left alone,
  // with the reason, when another git holds `index.lock`, when HEAD or its
  // branch changed since (a commit was made: the old index would undo it in
  // the next one), when what it holds is no longer what /commit staged
  // (the user staged or unstaged meanwhile: theirs is kept), or when the
  // copy is a split index whose shared index file git has removed since
  // (no git could read it). What is at the index and is no regular file
  // (a FIFO a hook left) holds nothing staged, and is replaced. The
  // work done while `index.lock` is held is bounded by the copy and by
  // what /commit staged, whatever is found there.
  [[nodiscard]] std::expected<void, std::string> restore() const;

 private:
  // A file that says which commit HEAD is, and what it held (none when
  // missing).
  using RefFile = std::pair<std::filesystem::path, std::optional<std::string>>;

  IndexSnapshot(IndexPlace place, std::optional<mode_t> mode, platform::UniqueFd copy,
                std::vector<RefFile> refs)
      : place_(std::move(place)), mode_(mode), copy_(std::move(copy)), refs_(std::move(refs)) {}

  IndexPlace place_;
  std::optional<mode_t> mode_;  // none: there was no index
  platform::UniqueFd copy_;
  std::vector<RefFile> refs_;
  // What the index held once /commit staged, or why that is unknown;
  // nothing noted: /commit staged nothing.
  std::optional<std::expected<std::optional<IndexContent>, std::string>> staged_;
};

}  // namespace velk::cli
