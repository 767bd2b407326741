#include "velk-cli/index_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

bool regular_file_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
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
  return IndexSnapshot(std::move(place), mode, std::move(copy), std::move(refs));
}

void IndexSnapshot::note_staged() { staged_ = index_content(place_.index, place_.object_id_bytes); }

std::expected<void, std::string> IndexSnapshot::restore() const {
  for (const auto& [path, held] : refs_) {
    if (ref_file_contents(path) != held) {
      return std::unexpected("HEAD has moved since (a commit was made)");
    }
  }
  // A split index holds only what changed since its shared index, which
  // git removes once it writes a newer one and the old one expires.
  std::optional<std::string> shared;
  if (mode_) {
    auto named = shared_index_name(copy_.get(), place_.object_id_bytes);
    if (!named) return std::unexpected("its copy could not be read (" + named.error() + ")");
    shared = std::move(*named);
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
  auto give_up = [&](int code, const fs::path& path) {
    ::unlink(lock.c_str());
    return std::unexpected(failure(code, path));
  };
  auto leave = [&](std::string why) {
    ::unlink(lock.c_str());
    return std::unexpected(std::move(why));
  };
  // Looked at under the lock: no git changes it between the look and the
  // rename.
  if (staged_) {
    auto now = index_now(place_.index, place_.object_id_bytes, staged_->value_or(std::nullopt));
    if (!now || *now != IndexNow::NotAFile) {
      if (!*staged_) {
        return leave("what /commit staged could not be read (" + staged_->error() + ")");
      }
      if (!now) return leave("it could not be read (" + now.error() + ")");
      if (*now == IndexNow::Changed) return leave("something else changed it since /commit staged");
    }
  }
  // Git looks for it in the git folder, then beside the index; it removes
  // one only while it holds the lock.
  if (shared && !regular_file_at(place_.index.parent_path() / *shared) &&
      !regular_file_at(place_.head.parent_path() / *shared)) {
    return leave("the shared index file it needs was removed since (" + *shared + ")");
  }
  if (!mode_) {
    if (::unlink(place_.index.c_str()) != 0 && errno != ENOENT) return give_up(errno, place_.index);
    ::unlink(lock.c_str());
    return {};
  }
  if (::fchmod(fd.get(), *mode_) != 0) return give_up(errno, lock);
  // Not synced, as git does not sync the index it writes.
  if (auto copied = copy_all(copy_.get(), fd.get()); !copied) return give_up(copied.error(), lock);
  if (::close(fd.release()) != 0) return give_up(errno, lock);
  if (::rename(lock.c_str(), place_.index.c_str()) != 0) return give_up(errno, place_.index);
  return {};
}

}  // namespace velk::cli
