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
  // fresh repository), kept in an unnamed file beside it, a copy of the
  // shared index file when the index is split, and what HEAD and the
  // branch it names hold.
  [[nodiscard]] static std::expected<IndexSnapshot, std::string> take(IndexPlace place);

  // Notes what the index holds once /commit has staged: the copy goes
  // back only over that.
  void note_staged();

  // Puts the index back as it was taken: as git writes it, through
  // `index.lock` made with O_EXCL and renamed over the index, with the
  // file's mode; a missing one is removed again. The index is left alone,
  // with the reason, when another git holds `index.lock`, when HEAD or its
  // branch changed since (a commit was made: the old index would undo it in
  // the next one), or when what it holds is no longer what /commit staged
  // (the user staged or unstaged meanwhile: theirs is kept). Where no index
  // is left at all, nothing of anyone's is in the way and the copy goes
  // back. What is at the index and is no regular file (a FIFO a hook left)
  // holds nothing staged, and is replaced; a link that leads nowhere, a
  // link loop or a folder is left, and said. The shared index file of a
  // split index goes back too, as git writes it, where it no longer holds
  // what it held. The work done while `index.lock` is held is bounded by
  // the copies and by what /commit staged, whatever is found there.
  [[nodiscard]] std::expected<void, std::string> restore() const;

 private:
  // A file that says which commit HEAD is, and what it held (none when
  // missing).
  using RefFile = std::pair<std::filesystem::path, std::optional<std::string>>;

  // The shared index file a split index needs, where git found it, and a
  // copy of it. Its name is the checksum of what it holds: any other
  // content under that name breaks every git command.
  struct SharedIndex {
    std::filesystem::path path;
    mode_t mode = 0;
    platform::UniqueFd copy;
    off_t size = 0;
  };

  // The shared index file `name` as git finds it, in the git folder or
  // else beside the index, and a copy of it.
  static std::expected<SharedIndex, std::string> keep_shared_index(const IndexPlace& place,
                                                                   const std::string& name);
  // Puts `shared` back where it no longer holds what it held.
  static std::expected<void, std::string> put_back(const SharedIndex& shared);

  IndexSnapshot(IndexPlace place, std::optional<mode_t> mode, platform::UniqueFd copy,
                std::optional<SharedIndex> shared, std::vector<RefFile> refs)
      : place_(std::move(place)),
        mode_(mode),
        copy_(std::move(copy)),
        shared_(std::move(shared)),
        refs_(std::move(refs)) {}

  IndexPlace place_;
  std::optional<mode_t> mode_;  // none: there was no index
  platform::UniqueFd copy_;
  std::optional<SharedIndex> shared_;  // none: the index is not split
  std::vector<RefFile> refs_;
  // What the index held once /commit staged, or why that is unknown;
  // nothing noted: /commit staged nothing.
  std::optional<std::expected<std::optional<IndexContent>, std::string>> staged_;
};

}  // namespace velk::cli
