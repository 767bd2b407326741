#include "platform/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/fd.h"
#include "platform/path.h"
#include "platform/utf8.h"

namespace velk::platform {
namespace {

mode_t current_umask() {
  // umask can only be read by setting it; done once, before threads matter.
  static const mode_t mask = [] {
    const mode_t m = ::umask(022);
    ::umask(m);
    return m;
  }();
  return mask;
}

}  // namespace

IoError io_error_from_errno(int code, const std::filesystem::path& path) {
  IoError e;
  e.code = code;
  e.kind = (code == ENOENT || code == ENOTDIR) ? IoError::Kind::NotFound : IoError::Kind::Other;
  e.message = path.string() + ": " + std::strerror(code);
  return e;
}

namespace {

IoError not_regular(const std::filesystem::path& path) {
  IoError e;
  e.kind = IoError::Kind::Other;
  e.message = path.string() + ": not a regular file";
  return e;
}

// `size` is unknown for a file that grew past the limit while being read.
IoError too_large(const std::filesystem::path& path, std::size_t max,
                  std::optional<std::uint64_t> size) {
  IoError e;
  e.kind = IoError::Kind::Other;
  e.code = EFBIG;
  e.message = path.string() + ": file is too large (" +
              (size ? std::to_string(*size) : "over " + std::to_string(max)) + " bytes; at most " +
              std::to_string(max) + " are read at once)";
  return e;
}

// The type check of every read and write: folders get the system's own
// error, everything but a regular file is refused.
std::expected<void, IoError> require_regular(const struct stat& st,
                                             const std::filesystem::path& path) {
  if (S_ISDIR(st.st_mode)) return std::unexpected(io_error_from_errno(EISDIR, path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(path));
  return {};
}

std::expected<void, IoError> check_path(const std::filesystem::path& path) {
  return check_no_nul(path.native());
}

}  // namespace

std::expected<void, IoError> check_no_nul(std::string_view path, std::string_view what) {
  if (path.find('\0') == std::string_view::npos) return {};
  std::string shown;
  for (char c : path) {
    if (c == '\0')
      shown += "\\0";
    else
      shown.push_back(c);
  }
  IoError e;
  e.code = EINVAL;
  e.message = shown + ": " + std::string(what) + " contains a NUL byte";
  return std::unexpected(std::move(e));
}

std::expected<RegularFile, IoError> RegularFile::open(const std::filesystem::path& path) {
  if (auto ok = check_path(path); !ok) return std::unexpected(std::move(ok.error()));
  // Look before opening: opening a FIFO waits for a writer, and opening a
  // device can act on it (a tape rewinds, a watchdog arms).
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(io_error_from_errno(errno, path));
  if (auto ok = require_regular(st, path); !ok) return std::unexpected(std::move(ok.error()));
  // Non-blocking in case the name was swapped for a FIFO meanwhile; for a
  // regular file the flag changes nothing.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(io_error_from_errno(errno, path));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_from_errno(errno, path));
  if (auto ok = require_regular(st, path); !ok) return std::unexpected(std::move(ok.error()));
  RegularFile file(std::move(fd), path, static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)));
  // Only a file with fewer blocks than its size has holes; files of /proc
  // and /sys claim sizes that SEEK_DATA would take at their word.
  file.sparse_ = st.st_size > 0 && static_cast<std::uint64_t>(st.st_blocks) * 512 <
                                       static_cast<std::uint64_t>(st.st_size);
  return file;
}

std::expected<void, IoError> RegularFile::scan(const std::function<bool(FilePiece)>& sink,
                                               std::size_t chunk) const {
  chunk = std::max<std::size_t>(chunk, 4096);
  const std::unique_ptr<char[]> buffer(new char[chunk]);
  const int fd = fd_.get();
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(io_error_from_errno(errno, path_));
  off_t pos = 0;
  bool holes = sparse_;
  for (;;) {
    off_t data_end = -1;  // unknown: read to the end of the file
    if (holes) {
      const off_t data = ::lseek(fd, pos, SEEK_DATA);
      if (data < 0 && errno == ENXIO) {
        // Nothing but a hole from here to the end.
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::unexpected(io_error_from_errno(errno, path_));
        if (st.st_size > pos) sink({{}, static_cast<std::uint64_t>(st.st_size - pos)});
        return {};
      }
      if (data < 0) {
        holes = false;  // not supported here: read everything
      } else {
        if (data > pos && !sink({{}, static_cast<std::uint64_t>(data - pos)})) return {};
        pos = data;
        const off_t hole = ::lseek(fd, pos, SEEK_HOLE);
        if (hole > pos) data_end = hole;
      }
      if (::lseek(fd, pos, SEEK_SET) < 0) return std::unexpected(io_error_from_errno(errno, path_));
    }
    for (;;) {
      std::size_t want = chunk;
      if (data_end >= 0) {
        if (pos >= data_end) break;
        want = std::min<std::size_t>(want, static_cast<std::size_t>(data_end - pos));
      }
      const ssize_t n = ::read(fd, buffer.get(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_error_from_errno(errno, path_));
      }
      if (n == 0) return {};
      pos += n;
      if (!sink({std::string_view(buffer.get(), static_cast<std::size_t>(n)), 0})) return {};
    }
  }
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              std::size_t max_bytes) {
  auto file = RegularFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (file->size() > max_bytes) return std::unexpected(too_large(path, max_bytes, file->size()));
  std::string out;
  out.reserve(static_cast<std::size_t>(file->size()));
  bool grew_too_large = false;
  auto scanned = file->scan([&](FilePiece piece) {
    const std::uint64_t n = piece.zeros + piece.data.size();
    if (n > max_bytes - out.size()) {
      grew_too_large = true;
      return false;
    }
    if (piece.zeros > 0)
      out.append(static_cast<std::size_t>(piece.zeros), '\0');
    else
      out.append(piece.data);
    return true;
  });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  if (grew_too_large) return std::unexpected(too_large(path, max_bytes, std::nullopt));
  return out;
}

std::expected<std::string, IoError> read_utf8_file(const std::filesystem::path& path,
                                                   std::size_t max_bytes) {
  auto data = read_file(path, max_bytes);
  if (!data) return data;
  if (!is_valid_utf8(*data)) {
    // Only a failure pays for finding where.
    const std::size_t valid = valid_utf8_prefix(*data);
    IoError e;
    e.kind = IoError::Kind::InvalidData;
    e.message = path.string() + ": stream did not contain valid UTF-8" +
                position_suffix(*data, valid);
    return std::unexpected(std::move(e));
  }
  return data;
}

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path,
                                               std::string_view data, AtomicWriteOptions options) {
  auto file = AtomicFileWriter::open(path, options);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = file->write(data); !written) return written;
  return file->commit();
}

std::expected<void, IoError> write_file_atomic_through_links(const std::filesystem::path& path,
                                                             std::string_view data,
                                                             AtomicWriteOptions options) {
  if (auto ok = check_path(path); !ok) return std::unexpected(std::move(ok.error()));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
    if (real) return write_file_atomic(real.get(), data, options);
  }
  return write_file_atomic(path, data, options);
}

std::expected<AtomicFileWriter, IoError> AtomicFileWriter::open(const std::filesystem::path& path,
                                                                AtomicWriteOptions options) {
  if (auto ok = check_path(path); !ok) return std::unexpected(std::move(ok.error()));
  std::string tmpl = path.string() + ".tmp.XXXXXX";
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_error_from_errno(errno, path));
  AtomicFileWriter file(path, tmpl, fd.release(), options.no_replace);

  mode_t mode = static_cast<mode_t>(options.mode);
  if (options.apply_umask) mode &= ~current_umask();
  struct stat st {};
  if (options.keep_existing_mode && ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (::fchmod(file.fd_, mode) != 0) return file.fail(errno);
  return file;
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : path_(std::move(other.path_)),
      tmp_path_(std::move(other.tmp_path_)),
      fd_(std::exchange(other.fd_, -1)),
      no_replace_(other.no_replace_) {}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(tmp_path_.c_str());
}

std::unexpected<IoError> AtomicFileWriter::fail(int code) {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  ::unlink(tmp_path_.c_str());
  return std::unexpected(io_error_from_errno(code, path_));
}

std::expected<void, IoError> AtomicFileWriter::write(std::string_view data) {
  if (fd_ < 0) return std::unexpected(io_error_from_errno(EBADF, path_));
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, IoError> AtomicFileWriter::commit() {
  if (fd_ < 0) return std::unexpected(io_error_from_errno(EBADF, path_));
  if (::fsync(fd_) != 0) return fail(errno);
  if (::close(std::exchange(fd_, -1)) != 0) return fail(errno);
  if (no_replace_) {
    if (::renameat2(AT_FDCWD, tmp_path_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) == 0)
      return {};
    // Only a file system without the flag falls back to a plain rename.
    if (errno != EINVAL) return fail(errno);
  }
  if (::rename(tmp_path_.c_str(), path_.c_str()) != 0) return fail(errno);
  return {};
}

namespace {

// Every file that is not renamed over: written where it is, so whatever
// it is (owner, group, mode, links, attributes) stays. The new bytes go
// over the old ones before the file is cut to size, so a full disk can
// only strike past the old end; the caller's copy of the old contents, if
// any, is put back when the write fails.
std::expected<void, IoError> write_in_place(const std::filesystem::path& path,
                                            std::string_view data,
                                            std::optional<std::string_view> previous, bool create,
                                            bool follow_link = true) {
  const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (create ? O_CREAT : 0) |
                    (follow_link ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), flags, 0666));
  if (!fd) {
    // ENXIO: a FIFO without a reader, put there since we looked.
    if (errno == ENXIO) return std::unexpected(not_regular(path));
    return std::unexpected(io_error_from_errno(errno, path));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_from_errno(errno, path));
  if (auto ok = require_regular(st, path); !ok) return std::unexpected(std::move(ok.error()));
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);

  auto put = [&](std::string_view bytes) -> int {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n =
          ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += static_cast<std::size_t>(n);
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) return errno;
    return 0;
  };
  if (const int code = put(data); code != 0) {
    if (previous && put(*previous) == 0) ::fsync(fd.get());
    return std::unexpected(io_error_from_errno(code, path));
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(io_error_from_errno(errno, path));
  if (::close(fd.release()) != 0) return std::unexpected(io_error_from_errno(errno, path));
  return {};
}

bool has_extended_attributes(const std::filesystem::path& path) {
  const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
  if (size < 0) return errno != ENOTSUP;  // unknown: assume there are some
  return size > 0;
}

// Whether replacing the file by rename leaves everything about it as it
// was (vim's "backupcopy=auto" test).
bool rename_keeps_the_file(const std::filesystem::path& path, const struct stat& st) {
  if (st.st_nlink != 1 || st.st_uid != ::geteuid() || (st.st_mode & S_IWUSR) == 0) return false;
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  struct stat dir_st {};
  if (::stat(dir.c_str(), &dir_st) != 0) return false;
  // A file mounted over (a bind mount) cannot be renamed over.
  if (dir_st.st_dev != st.st_dev) return false;
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
  const gid_t new_file_group = (dir_st.st_mode & S_ISGID) != 0 ? dir_st.st_gid : ::getegid();
  if (st.st_gid != new_file_group) return false;
  return !has_extended_attributes(path);
}

}  // namespace

std::expected<void, IoError> replace_file_contents(const std::filesystem::path& path,
                                                   std::string_view data, ReplaceOptions options) {
  if (auto ok = check_path(path); !ok) return std::unexpected(std::move(ok.error()));
  std::filesystem::path target = path;
  struct stat st {};
  // Twice at most: a file that appears while a new one is being made is
  // then handled as an existing one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::lstat(target.c_str(), &st) == 0) break;
    if (errno != ENOENT) return std::unexpected(io_error_from_errno(errno, path));
    auto file = AtomicFileWriter::open(target, {.no_replace = true});
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto written = file->write(data); !written) return written;
    auto committed = file->commit();
    if (committed || committed.error().code != EEXIST) return committed;
    if (attempt == 1) return committed;
  }
  if (S_ISLNK(st.st_mode)) {
    if (!options.follow_last_link) {
      IoError e = io_error_from_errno(ELOOP, path);
      e.message = path.string() + ": became a symbolic link; nothing was written";
      return std::unexpected(std::move(e));
    }
    std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
    if (!real) {
      // A link to nothing yet: the write creates what it points to.
      if (errno == ENOENT) return write_in_place(path, data, options.previous, true);
      return std::unexpected(io_error_from_errno(errno, path));
    }
    target = real.get();
    if (::lstat(target.c_str(), &st) != 0) return std::unexpected(io_error_from_errno(errno, path));
  }
  if (auto ok = require_regular(st, path); !ok) return std::unexpected(std::move(ok.error()));

  if (rename_keeps_the_file(target, st)) {
    auto file = AtomicFileWriter::open(
        target, {.mode = st.st_mode & 07777, .apply_umask = false, .keep_existing_mode = false});
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto written = file->write(data); !written) return written;
    auto committed = file->commit();
    // A same-device bind mount shows only when the rename is refused.
    if (committed || (committed.error().code != EBUSY && committed.error().code != EXDEV))
      return committed;
  }
  return write_in_place(target, data, options.previous, false, options.follow_last_link);
}

std::expected<void, IoError> create_directories(const std::filesystem::path& dir) {
  if (auto ok = check_path(dir); !ok) return std::unexpected(std::move(ok.error()));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error_from_errno(ec.value(), dir));
  return {};
}

std::expected<FileLock, IoError> FileLock::acquire(const std::filesystem::path& path) {
  if (auto ok = check_no_nul(path.native()); !ok) return std::unexpected(std::move(ok.error()));
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd) return std::unexpected(io_error_from_errno(errno, path));
  // Holders keep it for a few file operations; a minute means one is stuck.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(io_error_from_errno(errno, path));
    if (std::chrono::steady_clock::now() >= give_up) {
      IoError e;
      e.message =
          path_display(path) + ": another velk has held this lock for a minute; try again once it is done";
      return std::unexpected(std::move(e));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return FileLock(std::move(fd));
}

}  // namespace velk::platform
