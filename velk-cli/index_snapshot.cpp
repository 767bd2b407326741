#include "velk-cli/index_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/file.h"
#include "platform/path.h"

namespace velk::cli {
namespace fs = std::filesystem;

namespace {

// What a file that names a commit or a ref holds at most.
constexpr std::size_t k_max_ref_file_bytes = 4096;

std::string failure(int code, const fs::path& path) { return platform::io_error_from_errno(code, path).message; }

// Copies all of `from` (from its start, whatever its offset) to `to`.
std::expected<void, int> copy_all(int from, int to) {
  char buffer[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(from, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    if (got == 0) return {};
    at += got;
    for (ssize_t put = 0; put < got;) {
      const ssize_t n = ::write(to, buffer + put, static_cast<std::size_t>(got - put));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno);
      put += n;
    }
  }
}

// A file of its own in `dir` that no name leads to, gone when closed.
std::expected<platform::UniqueFd, int> unnamed_file_in(const fs::path& dir) {
  platform::UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  // A file system without O_TMPFILE: a name of its own, taken away at once.
  std::string name = (dir / ".velk-index-XXXXXX").string();
  fd.reset(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  ::unlink(name.c_str());
  return fd;
}

// `path` open for reading where it is a regular file (a link to one is
// followed, as git follows it), with what `st` tells of it; an empty fd
// where it is something else. What is there is looked at before it is
// opened (opening a FIFO waits for a writer, opening a device can act on
// it) and again once it is open.
std::expected<platform::UniqueFd, int> open_regular(const fs::path& path, struct stat& st) {
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return platform::UniqueFd();
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(errno);
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return platform::UniqueFd();
  return fd;
}

// Reads `count` bytes at `at`; false on an error or at the end of the file.
bool read_at(int fd, char* into, std::size_t count, off_t at) {
  while (count > 0) {
    const ssize_t got = ::pread(fd, into, count, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    count -= static_cast<std::size_t>(got);
    at += got;
  }
  return true;
}

// Whether the file at `path` holds what `copy` holds (`size` bytes), read
// no further than that, whatever is there.
bool holds_copy(const fs::path& path, int copy, off_t size) {
  struct stat st {};
  auto file = open_regular(path, st);
  if (!file || !*file || st.st_size != size) return false;
  char theirs[1 << 15];
  char ours[1 << 15];
  for (off_t at = 0; at < size;) {
    const auto count = static_cast<std::size_t>(std::min<off_t>(sizeof ours, size - at));
    if (!read_at(file->get(), theirs, count, at) || !read_at(copy, ours, count, at) ||
        std::memcmp(theirs, ours, count) != 0) {
      return false;
    }
    at += static_cast<off_t>(count);
  }
  return true;
}

std::optional<std::string> ref_file_contents(const fs::path& path) {
  auto read = platform::read_file(path, k_max_ref_file_bytes);
  if (read) return std::move(*read);
  if (read.error().not_found()) return std::nullopt;
  return "unreadable: " + read.error().message;
}

}  // namespace

std::expected<IndexSnapshot, std::string> IndexSnapshot::take(IndexPlace place) {
  std::optional<mode_t> mode;
  platform::UniqueFd copy;
  std::optional<SharedIndex> shared;
  // Non-blocking: a FIFO there is refused below, never waited on.
  platform::UniqueFd index(
      ::open(place.index.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!index && errno != ENOENT) return std::unexpected(failure(errno, place.index));
  if (index) {
    struct stat st {};
    if (::fstat(index.get(), &st) != 0) return std::unexpected(failure(errno, place.index));
    if (!S_ISREG(st.st_mode)) return std::unexpected(platform::path_display(place.index) + ": not a regular file");
    mode = st.st_mode & 07777;
    // Beside the index: on its file system, with its room.
    auto made = unnamed_file_in(place.index.parent_path());
    if (!made) return std::unexpected(failure(made.error(), place.index.parent_path()));
    copy = std::move(*made);
    if (auto copied = copy_all(index.get(), copy.get()); !copied) {
      return std::unexpected(failure(copied.error(), place.index));
    }
    // A split index holds only what changed since its shared index.
    auto named = shared_index_name(copy.get(), place.object_id_bytes);
    if (!named) return std::unexpected(platform::path_display(place.index) + ": " + named.error());
    if (*named) {
      auto kept = keep_shared_index(place, **named);
      if (!kept) return std::unexpected(std::move(kept.error()));
      shared = std::move(*kept);
    }
  }
  // HEAD, and the branch it names (a commit writes one of them).
  std::vector<RefFile> refs;
  refs.emplace_back(place.head, ref_file_contents(place.head));
  constexpr std::string_view k_symbolic = "ref: ";
  if (const auto& head = refs.front().second; head && head->starts_with(k_symbolic)) {
    std::string name = head->substr(k_symbolic.size());
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    const fs::path branch = place.common_dir / name;
    refs.emplace_back(branch, ref_file_contents(branch));
  }
  const fs::path table_list = place.common_dir / "reftable" / "tables.list";
  refs.emplace_back(table_list, ref_file_contents(table_list));
  return IndexSnapshot(std::move(place), mode, std::move(copy), std::move(shared), std::move(refs));
}

std::expected<IndexSnapshot::SharedIndex, std::string> IndexSnapshot::keep_shared_index(
    const IndexPlace& place, const std::string& name) {
  for (const fs::path& dir : {place.head.parent_path(), place.index.parent_path()}) {
    const fs::path path = dir / name;
    struct stat st {};
    auto file = open_regular(path, st);
    if (!file && file.error() == ENOENT) continue;
    if (!file) return std::unexpected(failure(file.error(), path));
    if (!*file) return std::unexpected(platform::path_display(path) + ": not a regular file");
    auto copy = unnamed_file_in(dir);
    if (!copy) return std::unexpected(failure(copy.error(), dir));
    if (auto copied = copy_all(file->get(), copy->get()); !copied) {
      return std::unexpected(failure(copied.error(), path));
    }
    struct stat copied {};
    if (::fstat(copy->get(), &copied) != 0) return std::unexpected(failure(errno, path));
    return SharedIndex{path, st.st_mode & 07777, std::move(*copy), copied.st_size};
  }
  return std::unexpected(failure(ENOENT, place.head.parent_path() / name));
}

std::expected<void, std::string> IndexSnapshot::put_back(const SharedIndex& shared) {
  if (holds_copy(shared.path, shared.copy.get(), shared.size)) return {};
  // As git writes it: a file of its own beside it, renamed over it.
  std::string temp = (shared.path.parent_path() / "sharedindex_XXXXXX").string();
  platform::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(failure(errno, shared.path.parent_path()));
  auto give_up = [&](int code, const fs::path& path) {
    ::unlink(temp.c_str());
    return std::unexpected(failure(code, path));
  };
  if (::fchmod(fd.get(), shared.mode) != 0) return give_up(errno, temp);
  if (auto copied = copy_all(shared.copy.get(), fd.get()); !copied)
    return give_up(copied.error(), temp);
  if (::close(fd.release()) != 0) return give_up(errno, temp);
  if (::rename(temp.c_str(), shared.path.c_str()) != 0) return give_up(errno, shared.path);
  return {};
}

void IndexSnapshot::note_staged() { staged_ = index_content(place_.index, place_.object_id_bytes); }

std::expected<void, std::string> IndexSnapshot::restore() const {
  for (const auto& [path, held] : refs_) {
    if (ref_file_contents(path) != held) {
      return std::unexpected("HEAD has moved since (a commit was made)");
    }
  }
  // Taken as git takes it: no other git writes the index meanwhile, and one
  // that holds it now is never overwritten.
  const fs::path lock = place_.index.string() + ".lock";
  platform::UniqueFd fd(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EEXIST) {
      return std::unexpected("another git holds the index (" + platform::path_display(lock) + " exists)");
    }
    return std::unexpected(failure(errno, lock));
  }
  // Whatever way this leaves (memory that runs out included), a lock left
  // behind would stop every later git.
  struct LockHeld {
    const fs::path& path;
    bool held = true;
    ~LockHeld() {
      if (held) ::unlink(path.c_str());
    }
  } held{lock};
  auto give_up = [&](int code, const fs::path& path) {
    return std::unexpected(failure(code, path));
  };
  auto leave = [&](std::string why) { return std::unexpected(std::move(why)); };
  // Looked at under the lock: no git changes it between the look and the
  // rename.
  struct stat st {};
  const bool missing = ::lstat(place_.index.c_str(), &st) != 0 && errno == ENOENT;
  if (S_ISLNK(st.st_mode) && ::stat(place_.index.c_str(), &st) != 0 && errno == ENOENT) {
    return leave("a link that leads nowhere stands at it");
  }
  // Nothing at all where the index was (a hook removed it): putting the
  // copy back takes nothing from anyone.
  if (staged_ && !missing) {
    auto now = index_now(place_.index, place_.object_id_bytes, staged_->value_or(std::nullopt));
    if (!now || *now != IndexNow::NotAFile) {
      if (!*staged_) {
        return leave("what /commit staged could not be read (" + staged_->error() + ")");
      }
      if (!now) return leave("it could not be read (" + now.error() + ")");
      if (*now == IndexNow::Changed) return leave("something else changed it since /commit staged");
    }
  }
  // Git removes an old shared index once it wrote a newer one, and writes
  // one only while it holds the lock; a hook may empty or overwrite it.
  if (shared_) {
    if (auto put = put_back(*shared_); !put) {
      return leave("the shared index file it needs could not be put back (" + put.error() + ")");
    }
  }
  if (!mode_) {
    if (::unlink(place_.index.c_str()) != 0 && errno != ENOENT) return give_up(errno, place_.index);
    return {};
  }
  if (::fchmod(fd.get(), *mode_) != 0) return give_up(errno, lock);
  // Not synced, as git does not sync the index it writes.
  if (auto copied = copy_all(copy_.get(), fd.get()); !copied) return give_up(copied.error(), lock);
  if (::close(fd.release()) != 0) return give_up(errno, lock);
  if (::rename(lock.c_str(), place_.index.c_str()) != 0) return give_up(errno, place_.index);
  held.held = false;
  return {};
}

}  // namespace velk::cli
