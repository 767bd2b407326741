/*
 * Linux file access that reports failures as IoError values. It reads whole files up to a size
 * cap, opens folders without leaving a base folder, writes atomically through a temporary file and
 * a rename, and writes in place when a rename would change the file's owner, group, links or
 * attributes. It also takes advisory locks with flock. Each entry point first refuses paths
 * holding a NUL byte, and reads check the file type with stat before opening. Reads go through
 * RegularFile::scan, which reports holes as counts of zeros. Writes go through AtomicFileWriter,
 * whose temporary file is removed unless a commit renames it into place.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// Gives the process umask as read on the first call; a umask changed later is not seen.
mode_t current_umask() {
  // umask can only be read by setting it; done once, before threads matter.
  static const mode_t mask = [] {
    // Sets 022 only to learn the old mask, then puts the old mask straight back.
    const mode_t m = ::umask(022);
    ::umask(m);
    return m;
  }();
  return mask;
}

}  // namespace

// Only ENOENT and ENOTDIR count as NotFound, so a missing file, or a missing folder on the way,
// can be told apart from every other failure. The message is the path, then the system's text for
// the code, e.g. "a/b: No such file or directory".
IoError io_error_from_errno(int code, const std::filesystem::path& path) {
  IoError e;
  e.code = code;
  e.kind = (code == ENOENT || code == ENOTDIR) ? IoError::Kind::NotFound : IoError::Kind::Other;
  e.message = path.string() + ": " + std::strerror(code);
  return e;
}

namespace {

// Used for FIFOs, sockets and devices; no system call failed, so the message is built directly
// rather than from an errno.
IoError not_regular(const std::filesystem::path& path) {
  IoError e;
  e.kind = IoError::Kind::Other;
  e.message = path.string() + ": not a regular file";
  return e;
}

// A link where a caller that resolved the path itself expects none.
IoError is_a_link(const std::filesystem::path& path) {
  // Keeps ELOOP as the code, the same one an O_NOFOLLOW open gives for a link, and replaces only
  // the wording.
  IoError e = io_error_from_errno(ELOOP, path);
  e.message = path.string() + ": is a symbolic link; not followed here";
  return e;
}

// `size` is unknown for a file that grew past the limit while being read.
IoError too_large(const std::filesystem::path& path, std::size_t max,
                  std::optional<std::uint64_t> size) {
  IoError e;
  e.kind = IoError::Kind::Other;
  e.code = EFBIG;
  // With the size known: "f: file is too large (5000 bytes; at most 4096 are read at once)".
  // Without it the count reads "over 4096".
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

// Checks the whole native string, so a NUL in any part is caught before a c_str call would
// silently cut the path short at it.
std::expected<void, IoError> check_path(const std::filesystem::path& path) {
  return check_no_nul(path.native());
}

}  // namespace

// Each NUL is shown as a backslash and a 0 so the message stays printable: "a<NUL>b" becomes
// "a\0b: <what> contains a NUL byte", with code EINVAL.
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

namespace {

// O_PATH gives a handle that only serves to name things beneath the folder; O_DIRECTORY refuses
// anything that is not a folder.
constexpr int k_folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Set once openat2 turned out to be missing.
std::atomic<bool> g_no_openat2{false};

// EXDEV comes from openat2 refusing to leave the base, and ELOOP from a link refused on the way.
// Only these two get a message naming the cause; other codes keep the system text.
IoError folder_error(int code, const std::filesystem::path& wanted,
                     const std::filesystem::path& base) {
  IoError e = io_error_from_errno(code, wanted);
  if (code == EXDEV)
    e.message = wanted.string() + ": a link on the way leads out of " + base.string();
  if (code == ELOOP) e.message = wanted.string() + ": a link on the way is not followed here";
  return e;
}

// Parts without "." and without a final separator; none of them "..".
std::expected<std::filesystem::path, IoError> plain_relative(const std::filesystem::path& relative,
                                                             const std::filesystem::path& base) {
  // Rebuilds the path from its parts: "a/./b/" becomes "a/b". An absolute path or any ".." is
  // refused with EINVAL, so by its text alone the result names nothing above the base. "" or "."
  // gives an empty result, which callers take as the base itself.
  std::filesystem::path out;
  if (relative.is_absolute()) return std::unexpected(io_error_from_errno(EINVAL, relative));
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(io_error_from_errno(EINVAL, base / relative));
    out /= part;
  }
  return out;
}

// The folder `relative` beneath `base` by one openat2, -1 with errno set.
int openat2_beneath(int base, const std::filesystem::path& relative) {
  // RESOLVE_BENEATH makes the kernel refuse, with EXDEV, any lookup that would leave base through
  // "..", an absolute link or a link pointing outside. RESOLVE_NO_MAGICLINKS also refuses
  // /proc-style magic links.
  struct open_how how {};
  how.flags = k_folder_flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // An empty path opens base itself again, giving a fresh descriptor for it.
  const char* name = relative.empty() ? "." : relative.c_str();
  // At most 17 calls, attempts 0 to 16; after that, EAGAIN is left in errno as the failure.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, base, name, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename or a mount raced the lookup; it may be tried again.
    if (errno != EAGAIN || attempt == 16) return -1;
  }
}

// One part below `at`, no link followed: ELOOP for a link.
int open_part_no_link(int at, const std::filesystem::path& part) {
  // The fstatat runs only after ENOTDIR, to tell a link opened as itself apart from a plain file;
  // a link is then reported as ELOOP.
  const int fd = ::openat(at, part.c_str(), k_folder_flags | O_NOFOLLOW);
  if (fd < 0 && errno == ENOTDIR) {
    struct stat st {};
    if (::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      errno = ELOOP;
    }
  }
  return fd;
}

}  // namespace

// Refuses a link only as the last part; links in earlier parts are followed as the system resolves
// them. The result keeps the path as given, for messages.
std::expected<Folder, IoError> Folder::open(const std::filesystem::path& path) {
  if (auto ok = check_path(path); !ok) return std::unexpected(std::move(ok.error()));
  // O_PATH with O_NOFOLLOW would open a link itself: O_DIRECTORY then
  // refuses it (ENOTDIR).
  UniqueFd fd(::open(path.c_str(), k_folder_flags | O_NOFOLLOW));
  if (!fd) return std::unexpected(io_error_from_errno(errno, path));
  return Folder(std::move(fd), path);
}

// Resolves relative inside this folder and can make missing folders. Once openat2 has been found
// missing, later calls in the process go straight to the part-by-part walk. Relaxed order is
// enough: a thread that misses the store just tries openat2 once more and falls back on its own.
std::expected<Folder, IoError> Folder::open_beneath(const std::filesystem::path& relative,
                                                    bool create) const {
  if (g_no_openat2.load(std::memory_order_relaxed)) {
    return detail::open_beneath_by_walk(*this, relative, create);
  }
  if (auto ok = check_path(relative); !ok) return std::unexpected(std::move(ok.error()));
  auto rel = plain_relative(relative, path_);
  if (!rel) return std::unexpected(std::move(rel.error()));
  // The path kept by the result and shown in messages: the base itself for an empty relative.
  const std::filesystem::path wanted = rel->empty() ? path_ : path_ / *rel;
  int fd = openat2_beneath(fd_.get(), *rel);
  if (fd >= 0) return Folder(UniqueFd(fd), wanted);
  // ENOSYS: a kernel before 5.6; EPERM: a seccomp filter that does not
  // know the call (opening a folder with O_PATH is never refused so).
  if (errno == ENOSYS || errno == EPERM) {
    g_no_openat2.store(true, std::memory_order_relaxed);
    return detail::open_beneath_by_walk(*this, relative, create);
  }
  // Any failure other than a missing part, or a missing part without create, is returned at once.
  if (errno != ENOENT || !create) return std::unexpected(folder_error(errno, wanted, path_));
  // Made a folder at a time, each made in its parent as opened, each
  // looked up again beneath this folder.
  std::filesystem::path prefix;
  // Holds the deepest folder opened so far. While empty, the first part is made directly in this
  // folder.
  UniqueFd at;
  for (const auto& part : *rel) {
    prefix /= part;
    // Each prefix is opened from the base again by openat2, not from the last folder. A part
    // swapped for an escaping link after it was made is then still refused by RESOLVE_BENEATH.
    fd = openat2_beneath(fd_.get(), prefix);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST is accepted because another process may have made the same folder since the failed
      // open, and the open that follows picks it up. Mode 0777 is cut by the umask.
      if (::mkdirat(at ? at.get() : fd_.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(folder_error(errno, wanted, path_));
      }
      fd = openat2_beneath(fd_.get(), prefix);
    }
    if (fd < 0) return std::unexpected(folder_error(errno, wanted, path_));
    at.reset(fd);
  }
  // For "a/b/c" with only "a" present: "a" opens, then "b" is made in a and opened as "a/b", then
  // "c" likewise; the result holds "a/b/c".
  return Folder(std::move(at), wanted);
}

namespace detail {

// Opens one part at a time with O_NOFOLLOW, so any link on the way fails with ELOOP rather than
// being followed. Unlike openat2, this also refuses links that would stay inside the base.
std::expected<Folder, IoError> open_beneath_by_walk(const Folder& base,
                                                    const std::filesystem::path& relative,
                                                    bool create) {
  if (auto ok = check_path(relative); !ok) return std::unexpected(std::move(ok.error()));
  auto rel = plain_relative(relative, base.path());
  if (!rel) return std::unexpected(std::move(rel.error()));
  const std::filesystem::path wanted = rel->empty() ? base.path() : base.path() / *rel;
  // A close-on-exec duplicate, so the loop can replace at freely while the base keeps its own
  // descriptor. An empty relative returns this duplicate.
  UniqueFd at(::fcntl(base.fd(), F_DUPFD_CLOEXEC, 0));
  if (!at) return std::unexpected(io_error_from_errno(errno, wanted));
  for (const auto& part : *rel) {
    int fd = open_part_no_link(at.get(), part);
    // A part that exists but is not a folder fails with ENOTDIR; only ENOENT leads to mkdirat.
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(at.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(folder_error(errno, wanted, base.path()));
      }
      fd = open_part_no_link(at.get(), part);
    }
    if (fd < 0) return std::unexpected(folder_error(errno, wanted, base.path()));
    at.reset(fd);
  }
  return Folder(std::move(at), wanted);
}

}  // namespace detail

// Follows links, since both stat and open resolve the whole path. from_open checks the type again
// on the descriptor itself.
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
  return from_open(std::move(fd), path);
}

// Opens one name in folder without following a link there. The AT_SYMLINK_NOFOLLOW fstatat refuses
// a link with worded text, and O_NOFOLLOW refuses a link put there afterwards.
std::expected<RegularFile, IoError> RegularFile::open_in(const Folder& folder,
                                                         std::string_view name) {
  const std::string part(name);
  // Used only for messages and the result; the system calls use folder.fd() with part.
  std::filesystem::path path = folder.path() / part;
  if (auto ok = check_path(path); !ok) return std::unexpected(std::move(ok.error()));
  struct stat st {};
  if (::fstatat(folder.fd(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(io_error_from_errno(errno, path));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(is_a_link(path));
  if (auto ok = require_regular(st, path); !ok) return std::unexpected(std::move(ok.error()));
  UniqueFd fd(::openat(folder.fd(), part.c_str(),
                       O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return std::unexpected(io_error_from_errno(errno, path));
  return from_open(std::move(fd), std::move(path));
}

// Takes over an open descriptor, checks its type with fstat, which a rename cannot race, and
// records its size. A negative st_size counts as 0.
std::expected<RegularFile, IoError> RegularFile::from_open(UniqueFd fd,
                                                           std::filesystem::path path) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_from_errno(errno, path));
  if (auto ok = require_regular(st, path); !ok) return std::unexpected(std::move(ok.error()));
  RegularFile file(std::move(fd), std::move(path),
                   static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)));
  // Only a file with fewer blocks than its size has holes; files of /proc
  // and /sys claim sizes that SEEK_DATA would take at their word.
  file.sparse_ = st.st_size > 0 && static_cast<std::uint64_t>(st.st_blocks) * 512 <
                                       static_cast<std::uint64_t>(st.st_size);
  return file;
}

// Feeds the file from its start to sink in pieces. A piece is either bytes read (zeros 0) or a run
// of zeros standing for a hole (empty data). When sink returns false the scan stops early and
// still succeeds. The descriptor's offset moves, so two scans of one file at once would disturb
// each other.
std::expected<void, IoError> RegularFile::scan(const std::function<bool(FilePiece)>& sink,
                                               std::size_t chunk) const {
  // Chunks below 4096 bytes are raised to 4096; the buffer is made once and reused for every read.
  chunk = std::max<std::size_t>(chunk, 4096);
  const std::unique_ptr<char[]> buffer(new char[chunk]);
  const int fd = fd_.get();
  // Rewinds first, so a second scan of the same file also starts at byte 0.
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(io_error_from_errno(errno, path_));
  off_t pos = 0;
  // Starts from sparse_ and drops to false for the rest of the scan once SEEK_DATA fails for any
  // reason but ENXIO.
  bool holes = sparse_;
  for (;;) {
    off_t data_end = -1;  // unknown: read to the end of the file
    if (holes) {
      // SEEK_DATA gives the first byte of data at or after pos; ENXIO means no data remains.
      const off_t data = ::lseek(fd, pos, SEEK_DATA);
      if (data < 0 && errno == ENXIO) {
        // Nothing but a hole from here to the end.
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::unexpected(io_error_from_errno(errno, path_));
        // The trailing hole goes out as one zero run; sink's answer is ignored because nothing
        // follows.
        if (st.st_size > pos) sink({{}, static_cast<std::uint64_t>(st.st_size - pos)});
        return {};
      }
      if (data < 0) {
        holes = false;  // not supported here: read everything
      } else {
        // With data at 8192 and pos 0, a run of 8192 zeros goes out first, then reading starts at
        // 8192.
        if (data > pos && !sink({{}, static_cast<std::uint64_t>(data - pos)})) return {};
        pos = data;
        // When SEEK_HOLE gives a later offset, reading stops there so the next round can skip the
        // hole that follows. Otherwise data_end stays -1 and reading runs to the end of the file.
        const off_t hole = ::lseek(fd, pos, SEEK_HOLE);
        if (hole > pos) data_end = hole;
      }
      // Moves the offset back to pos, because the SEEK_DATA and SEEK_HOLE calls moved it.
      if (::lseek(fd, pos, SEEK_SET) < 0) return std::unexpected(io_error_from_errno(errno, path_));
    }
    for (;;) {
      std::size_t want = chunk;
      if (data_end >= 0) {
        // Leaving the inner loop at data_end restarts the outer loop, which looks for the next
        // data from pos.
        if (pos >= data_end) break;
        want = std::min<std::size_t>(want, static_cast<std::size_t>(data_end - pos));
      }
      const ssize_t n = ::read(fd, buffer.get(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_error_from_errno(errno, path_));
      }
      // A read of 0 is the end of the file and ends the scan with success.
      if (n == 0) return {};
      pos += n;
      if (!sink({std::string_view(buffer.get(), static_cast<std::size_t>(n)), 0})) return {};
    }
  }
}

namespace {

// Checks the size recorded at open first, so an oversized file fails before any byte is read. The
// sink checks again against what is already gathered, which catches a file that grew during the
// read.
std::expected<std::string, IoError> read_whole(std::expected<RegularFile, IoError> file,
                                               std::size_t max_bytes) {
  if (!file) return std::unexpected(std::move(file.error()));
  const std::filesystem::path& path = file->path();
  if (file->size() > max_bytes) return std::unexpected(too_large(path, max_bytes, file->size()));
  std::string out;
  // Reserves the stat size, already known to be within max_bytes.
  out.reserve(static_cast<std::size_t>(file->size()));
  bool grew_too_large = false;
  auto scanned = file->scan([&](FilePiece piece) {
    const std::uint64_t n = piece.zeros + piece.data.size();
    // Written as max_bytes - out.size() so nothing can overflow, since out never grows past
    // max_bytes. With max 100, 90 bytes held and a 20-byte piece, 20 > 10 stops the scan.
    if (n > max_bytes - out.size()) {
      grew_too_large = true;
      return false;
    }
    // scan makes each piece either zeros or data, never both.
    if (piece.zeros > 0)
      out.append(static_cast<std::size_t>(piece.zeros), '\0');
    else
      out.append(piece.data);
    return true;
  });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  // An I/O error from the scan is reported before the size error.
  if (grew_too_large) return std::unexpected(too_large(path, max_bytes, std::nullopt));
  return out;
}

}  // namespace

std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              std::size_t max_bytes) {
  return read_whole(RegularFile::open(path), max_bytes);
}

// Unlike read_file, does not follow a link at name.
std::expected<std::string, IoError> read_file_in(const Folder& folder, std::string_view name,
                                                 std::size_t max_bytes) {
  return read_whole(RegularFile::open_in(folder, name), max_bytes);
}

// Checks the encoding only after the whole file is in memory, so a file over max_bytes fails on
// size whatever its bytes are.
std::expected<std::string, IoError> read_utf8_file(const std::filesystem::path& path,
                                                   std::size_t max_bytes) {
  auto data = read_file(path, max_bytes);
  if (!data) return data;
  if (auto ok = check_utf8(*data, path); !ok) return std::unexpected(std::move(ok.error()));
  return data;
}

// Kind InvalidData tells bad text apart from failed I/O.
std::expected<void, IoError> check_utf8(std::string_view data, const std::filesystem::path& path) {
  if (is_valid_utf8(data)) return {};
  // Only a failure pays for finding where.
  const std::size_t valid = valid_utf8_prefix(data);
  IoError e;
  e.kind = IoError::Kind::InvalidData;
  e.message = path.string() + ": stream did not contain valid UTF-8" + position_suffix(data, valid);
  return std::unexpected(std::move(e));
}

// Writes data to a temporary file beside path, then renames it over path. If the write or the
// rename fails, the writer removes the temporary file, so path keeps its old contents or stays
// absent.
std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path,
                                               std::string_view data, AtomicWriteOptions options) {
  auto file = AtomicFileWriter::open(path, options);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = file->write(data); !written) return written;
  return file->commit();
}

// When path itself is a link, replaces the file the link finally leads to, so the link stays a
// link. If the target cannot be resolved, the link itself is replaced by a regular file.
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

namespace {

// Where a file is reached: by name from a folder held open, or, with `dir`
// AT_FDCWD, by its whole path.
struct Place {
  int dir = AT_FDCWD;
  std::string name;             // one part in `dir`, or the whole path
  std::filesystem::path shown;  // for messages
  // rename_keeps_the_file checks this folder for write access and device; it is "." when the name
  // lies directly in dir.
  std::string folder;           // the folder holding it, as the *at calls reach it
  // Set when reached from a folder: a link there is then not followed.
  const Folder* in_folder = nullptr;
};

// "f" gets folder ".", "/f" gets "/", and "a/b" gets "a".
Place place_of(const std::filesystem::path& path) {
  std::string folder = path.parent_path().native();
  if (folder.empty()) folder = ".";
  return {AT_FDCWD, path.native(), path, std::move(folder), nullptr};
}

// The folder is "." because the *at calls resolve it from dir, which is the open folder itself.
Place place_in(const Folder& folder, std::string_view name) {
  return {folder.fd(), std::string(name), folder.path() / name, ".", &folder};
}

// The names only need to differ (O_EXCL refuses one that is taken), as
// mkostemp's do: a generator per thread (xorshift64*), seeded once from
// the system, spares a system call per file.
std::uint64_t temp_name_bits() {
  // The seed is made odd so the state is never zero, the one value xorshift would keep forever.
  thread_local std::uint64_t state = [] {
    std::uint64_t seed = 0;
    ::arc4random_buf(&seed, sizeof seed);
    return seed | 1;
  }();
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1DULL;
}

// mkostemp in `dir`: "{name}.tmp.XXXXXX", made only where nothing is.
int make_temp_file(int dir, const std::string& name, std::string& tmp_name) {
  static constexpr char k_chars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Each try takes six bytes of the random bits and maps each onto 62 letters and digits; byte 200
  // gives index 200 % 62 = 14, 'O'. O_CREAT with O_EXCL fails with EEXIST on a taken name, and
  // only that case leads to another try.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint64_t bits = temp_name_bits();
    tmp_name = name + ".tmp.";
    for (int i = 0; i < 6; ++i, bits >>= 8)
      tmp_name.push_back(k_chars[(bits & 0xff) % (sizeof k_chars - 1)]);
    // 0600 keeps the file private until open_at sets its final mode with fchmod.
    const int fd = ::openat(dir, tmp_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  // After 100 taken names in a row, the caller sees EEXIST.
  errno = EEXIST;
  return -1;
}

}  // namespace

// follow_link is true here, so keep_existing_mode reads the mode through a link at path.
std::expected<AtomicFileWriter, IoError> AtomicFileWriter::open(const std::filesystem::path& path,
                                                                AtomicWriteOptions options) {
  return open_at(AT_FDCWD, path.native(), path, options, true);
}

std::expected<AtomicFileWriter, IoError> AtomicFileWriter::open_in(const Folder& folder,
                                                                   std::string_view name,
                                                                   AtomicWriteOptions options) {
  return open_at(folder.fd(), std::string(name), folder.path() / name, options, false);
}

// Makes the temporary file in dir first. done_ is set false only once that file exists, and from
// then on fail and the destructor remove it.
std::expected<AtomicFileWriter, IoError> AtomicFileWriter::open_at(int dir, std::string name,
                                                                   std::filesystem::path path,
                                                                   AtomicWriteOptions options,
                                                                   bool follow_link) {
  if (auto ok = check_path(path); !ok) return std::unexpected(std::move(ok.error()));
  AtomicFileWriter file;
  file.fd_ = make_temp_file(dir, name, file.tmp_name_);
  if (file.fd_ < 0) return std::unexpected(io_error_from_errno(errno, path));
  file.done_ = false;
  file.path_ = std::move(path);
  file.dir_ = dir;
  file.name_ = std::move(name);
  file.no_replace_ = options.no_replace;
  file.sync_ = options.sync;

  // Mode 0644 with umask 027 gives 0640. With keep_existing_mode, an existing file's permission
  // bits win over both, set-id and sticky bits included.
  mode_t mode = static_cast<mode_t>(options.mode);
  if (options.apply_umask) mode &= ~current_umask();
  struct stat st {};
  if (options.keep_existing_mode &&
      ::fstatat(dir, file.name_.c_str(), &st, follow_link ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISLNK(st.st_mode)) {
    mode = st.st_mode & 07777;
  }
  // fchmod is not cut by the umask, so this mode is final. On failure the temporary file is
  // removed.
  if (::fchmod(file.fd_, mode) != 0) return file.fail(errno);
  return file;
}

// The source is left closed and marked done, so its destructor neither closes the moved descriptor
// nor removes the temporary file that now belongs to the new owner.
AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : path_(std::move(other.path_)),
      dir_(other.dir_),
      name_(std::move(other.name_)),
      tmp_name_(std::move(other.tmp_name_)),
      fd_(std::exchange(other.fd_, -1)),
      done_(std::exchange(other.done_, true)),
      no_replace_(other.no_replace_),
      sync_(other.sync_) {}

// Dropping a writer without a commit removes its temporary file and leaves the target untouched.
AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_) ::unlinkat(dir_, tmp_name_.c_str(), 0);
}

// The exchanges make the close and the removal happen at most once, so a second call or the
// destructor later does nothing more.
std::unexpected<IoError> AtomicFileWriter::fail(int code) {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!std::exchange(done_, true)) ::unlinkat(dir_, tmp_name_.c_str(), 0);
  return std::unexpected(io_error_from_errno(code, path_));
}

// Loops until every byte is written and retries on EINTR. A failed write closes and removes the
// temporary file, so later write and commit calls get EBADF.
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

namespace {

// Modification time in nanoseconds: 2 s and 5 ns give 2000000005.
FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

// commit and commit_new call this only while the descriptor is open, so it can be called before
// them to get the stamp. After it, write fails with EBADF.
std::expected<FileStamp, IoError> AtomicFileWriter::finish() {
  if (fd_ < 0) return std::unexpected(io_error_from_errno(EBADF, path_));
  if (sync_ && ::fsync(fd_) != 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(errno);
  // close is checked because some file systems report write errors only there.
  if (::close(std::exchange(fd_, -1)) != 0) return fail(errno);
  return stamp_of(st);
}

// Gives the temporary file the name only if nothing has it. Returns true when placed and false
// when the name is taken, keeping the temporary file; other failures are errors.
std::expected<bool, IoError> AtomicFileWriter::place_new(const std::string& name) {
  if (::renameat2(dir_, tmp_name_.c_str(), dir_, name.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // EINVAL is taken to mean the file system lacks RENAME_NOREPLACE.
  if (errno != EINVAL) return fail(errno);
  // A file system without the flag: the name is taken with O_EXCL, which
  // every one honours, and then renamed over.
  const int fd = ::openat(dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return fail(errno);
  }
  ::close(fd);
  // If the rename fails, the placeholder is removed so no empty file is left at name.
  if (::renameat(dir_, tmp_name_.c_str(), dir_, name.c_str()) != 0) {
    const int code = errno;
    ::unlinkat(dir_, name.c_str(), 0);
    return fail(code);
  }
  return true;
}

// Renames the temporary file to the target, replacing an existing one unless no_replace_ is set.
// With no_replace_, a taken name fails with EEXIST and removes the temporary file. A second call
// gives EBADF.
std::expected<void, IoError> AtomicFileWriter::commit() {
  if (done_) return std::unexpected(io_error_from_errno(EBADF, path_));
  if (fd_ >= 0) {
    if (auto finished = finish(); !finished) return std::unexpected(std::move(finished.error()));
  }
  if (no_replace_) {
    auto placed = place_new(name_);
    if (!placed) return std::unexpected(std::move(placed.error()));
    if (!*placed) return fail(EEXIST);
  } else if (::renameat(dir_, tmp_name_.c_str(), dir_, name_.c_str()) != 0) {
    return fail(errno);
  }
  done_ = true;
  return {};
}

// Places the file under another name in the same folder without replacing anything. false means
// the name is taken; the writer stays usable, so another name can be tried.
std::expected<bool, IoError> AtomicFileWriter::commit_new(std::string_view name) {
  if (done_) return std::unexpected(io_error_from_errno(EBADF, path_));
  if (fd_ >= 0) {
    if (auto finished = finish(); !finished) return std::unexpected(std::move(finished.error()));
  }
  // Changed before the attempt, so messages from this and later attempts name the new target.
  path_ = path_.parent_path() / name;
  // Without a folder held open, the temporary file's name is a whole path.
  std::string target(name);
  // For a writer opened by path, name_ "d/f.txt" and name "g.txt" give "d/g.txt".
  if (dir_ == AT_FDCWD) target = (std::filesystem::path(name_).parent_path() / name).native();
  auto placed = place_new(target);
  if (placed && *placed) done_ = true;
  return placed;
}

namespace {

IoError more_than_one_link(const std::filesystem::path& path, nlink_t links) {
  IoError e = io_error_from_errno(EMLINK, path);
  e.message = path.string() + ": the file has " + std::to_string(links) +
              " links (other names may lie elsewhere); nothing was written";
  return e;
}

// Every file that is not renamed over: written where it is, so whatever
// it is (owner, group, mode, links, attributes) stays. The new bytes go
// over the old ones before the file is cut to size, so a full disk can
// only strike past the old end; the caller's copy of the old contents, if
// any, is put back when the write fails.
std::expected<void, IoError> write_in_place(const Place& place, std::string_view data,
                                            const ReplaceOptions& options, bool create,
                                            bool follow_link) {
  const std::filesystem::path& path = place.shown;
  // O_NONBLOCK keeps a FIFO put in place of the file from blocking the open; it is cleared again
  // before writing.
  const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (create ? O_CREAT : 0) |
                    (follow_link ? 0 : O_NOFOLLOW);
  // 0666 matters only when create makes the file, and the umask then cuts it.
  UniqueFd fd(::openat(place.dir, place.name.c_str(), flags, 0666));
  if (!fd) {
    // ENXIO: a FIFO without a reader, put there since we looked.
    if (errno == ENXIO) return std::unexpected(not_regular(path));
    return std::unexpected(io_error_from_errno(errno, path));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_from_errno(errno, path));
  if (auto ok = require_regular(st, path); !ok) return std::unexpected(std::move(ok.error()));
  // Refused because writing in place changes what every other name of the file shows.
  if (options.single_link && st.st_nlink > 1) {
    return std::unexpected(more_than_one_link(path, st.st_nlink));
  }
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);

  // Writes from offset 0 with pwrite, so the descriptor's offset does not matter, then cuts the
  // file to the new length. Returns 0 or the first errno. Old 1000 bytes replaced by 600 have
  // their first 600 overwritten, then the rest cut off.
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
    // Puts back the caller's copy of the old contents and syncs it only if that rewrite succeeds;
    // the first error is reported either way.
    if (options.previous && put(*options.previous) == 0) ::fsync(fd.get());
    return std::unexpected(io_error_from_errno(code, path));
  }
  // Synced before reporting success, because no rename protects the old contents here.
  if (::fsync(fd.get()) != 0) return std::unexpected(io_error_from_errno(errno, path));
  if (::close(fd.release()) != 0) return std::unexpected(io_error_from_errno(errno, path));
  return {};
}

// Asks only for the size of the name list, and 0 means none. Any failure but ENOTSUP counts as
// having some, which steers replace_at to writing in place.
bool has_extended_attributes(const Place& place) {
  ssize_t size = -1;
  if (place.in_folder == nullptr) {
    size = ::llistxattr(place.name.c_str(), nullptr, 0);
  } else {
    // By descriptor: a path could lead elsewhere by now.
    const UniqueFd fd(::openat(place.dir, place.name.c_str(),
                               O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) return true;  // unknown (a file we may only write): written in place
    size = ::flistxattr(fd.get(), nullptr, 0);
  }
  if (size < 0) return errno != ENOTSUP;  // unknown: assume there are some
  return size > 0;
}

// Whether replacing the file by rename leaves everything about it as it
// was (vim's "backupcopy=auto" test).
bool rename_keeps_the_file(const Place& place, const struct stat& st) {
  // A file made by rename would lose other hard links and the owner, so such files are written in
  // place, as are files without owner write permission.
  if (st.st_nlink != 1 || st.st_uid != ::geteuid() || (st.st_mode & S_IWUSR) == 0) return false;
  struct stat dir_st {};
  // fstatat follows a link here, so the folder is the one a link leads to.
  if (::fstatat(place.dir, place.folder.c_str(), &dir_st, 0) != 0) return false;
  // A file mounted over (a bind mount) cannot be renamed over.
  if (dir_st.st_dev != st.st_dev) return false;
  // Making and renaming a file needs write and search permission on the folder, checked with the
  // effective ids.
  if (::faccessat(place.dir, place.folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
  // A new file takes the folder's group when the folder has set-group-ID, and the effective group
  // otherwise. A file in any other group would change group on rename.
  const gid_t new_file_group = (dir_st.st_mode & S_ISGID) != 0 ? dir_st.st_gid : ::getegid();
  if (st.st_gid != new_file_group) return false;
  return !has_extended_attributes(place);
}

std::expected<AtomicFileWriter, IoError> open_writer(const Place& place,
                                                     AtomicWriteOptions options) {
  // Keeps the route the caller chose: a name in an open folder stays relative to that folder.
  return place.in_folder ? AtomicFileWriter::open_in(*place.in_folder, place.name, options)
                         : AtomicFileWriter::open(place.shown, options);
}

// Picks one of three ways. A missing file is made by a no-replace atomic write, a file that a
// rename keeps as it is gets an atomic replace, and anything else is written in place.
std::expected<void, IoError> replace_at(Place place, std::string_view data,
                                        const ReplaceOptions& options) {
  if (auto ok = check_path(place.shown); !ok) return std::unexpected(std::move(ok.error()));
  // The last link is followed only for a whole path, never for a name inside an open folder.
  const bool follow = options.follow_last_link && place.in_folder == nullptr;
  struct stat st {};
  // Twice at most: a file that appears while a new one is being made is
  // then handled as an existing one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Does not follow a link, so a link is seen as itself and handled below.
    if (::fstatat(place.dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) break;
    if (errno != ENOENT) return std::unexpected(io_error_from_errno(errno, place.shown));
    auto file = open_writer(place, {.no_replace = true});
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto written = file->write(data); !written) return written;
    auto committed = file->commit();
    // EEXIST means a file appeared before the rename. The loop then stats it and carries on as for
    // an existing file; a second EEXIST is returned.
    if (committed || committed.error().code != EEXIST) return committed;
    if (attempt == 1) return committed;
  }
  if (S_ISLNK(st.st_mode)) {
    const std::filesystem::path& path = place.shown;
    if (!follow) {
      IoError e = io_error_from_errno(ELOOP, path);
      e.message = path.string() + ": became a symbolic link; nothing was written";
      return std::unexpected(std::move(e));
    }
    // realpath resolves every link, so the place becomes the final target by whole path.
    std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
    if (!real) {
      // A link to nothing yet: the write creates what it points to.
      if (errno == ENOENT) return write_in_place(place, data, options, true, true);
      return std::unexpected(io_error_from_errno(errno, path));
    }
    place = place_of(real.get());
    if (::lstat(place.name.c_str(), &st) != 0) {
      return std::unexpected(io_error_from_errno(errno, path));
    }
  }
  if (auto ok = require_regular(st, place.shown); !ok)
    return std::unexpected(std::move(ok.error()));

  if (rename_keeps_the_file(place, st)) {
    // Gives the new file exactly the old file's permission bits, with no umask and no second look
    // at the old file.
    auto file = open_writer(
        place, {.mode = st.st_mode & 07777, .apply_umask = false, .keep_existing_mode = false});
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto written = file->write(data); !written) return written;
    // EBUSY or EXDEV from the rename falls through to writing in place; the failed writer has
    // already removed its temporary file.
    auto committed = file->commit();
    // A same-device bind mount shows only when the rename is refused.
    if (committed || (committed.error().code != EBUSY && committed.error().code != EXDEV))
      return committed;
  }
  // Follows a link only when follow allows it.
  return write_in_place(place, data, options, false, follow);
}

}  // namespace

std::expected<void, IoError> replace_file_contents(const std::filesystem::path& path,
                                                   std::string_view data, ReplaceOptions options) {
  return replace_at(place_of(path), data, options);
}

// The name is looked up through folder's open descriptor.
std::expected<void, IoError> replace_file_contents_in(const Folder& folder, std::string_view name,
                                                      std::string_view data,
                                                      ReplaceOptions options) {
  return replace_at(place_in(folder, name), data, options);
}

// Folders that already exist are not an error, and the error_code's value is passed on as an
// errno.
std::expected<void, IoError> create_directories(const std::filesystem::path& dir) {
  if (auto ok = check_path(dir); !ok) return std::unexpected(std::move(ok.error()));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error_from_errno(ec.value(), dir));
  return {};
}

// Follows links. A missing file gives an empty stamp, while any other failure, ENOTDIR on the way
// included, is an error.
std::expected<std::optional<FileStamp>, IoError> file_stamp(const std::filesystem::path& path) {
  if (auto ok = check_path(path); !ok) return std::unexpected(std::move(ok.error()));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(io_error_from_errno(errno, path));
  }
  return stamp_of(st);
}

// Failure is silent: a folder that cannot be opened, any flock error but EWOULDBLOCK, or waiting
// past wait each give a lock that holds nothing, for the caller to check.
FolderLock FolderLock::acquire(const std::filesystem::path& folder, std::chrono::milliseconds wait) {
  // An empty path means the working folder.
  const std::string name = folder.empty() ? std::string(".") : folder.native();
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return FolderLock(UniqueFd());
  const auto give_up = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::microseconds(200);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= give_up) {
      return FolderLock(UniqueFd());
    }
    std::this_thread::sleep_for(pause);
    // Backs off from 200 µs, doubling up to 10 ms: 200, 400, 800, 1600, 3200, 6400, then 10000 µs.
    pause = std::min(pause * 2, std::chrono::microseconds(10'000));
  }
  return FolderLock(std::move(fd));
}

// Creates the lock file if it is missing and leaves it there. flock locks belong to the open file,
// so the lock ends when that descriptor is closed.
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
      // No errno lies behind this error; only its message is set.
      IoError e;
      e.message =
          path_display(path) + ": another velk has held this lock for a minute; try again once it is done";
      return std::unexpected(std::move(e));
    }
    std::this_thread::sleep_for(pause);
    // Polls from 1 ms, doubling up to 20 ms: 1, 2, 4, 8, 16, then 20 ms each time until the minute
    // has passed.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return FileLock(std::move(fd));
}

}  // namespace velk::platform
