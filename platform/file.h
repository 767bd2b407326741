#pragma once
// Whole-file reads and replacing writes. Files the program owns (sessions,
// credentials) are replaced with write_file_atomic so a crash or a full disk
// never leaves a truncated file behind; files it rewrites whole that the
// user may keep as links (settings, the plugin registry, the todo store)
// with write_file_atomic_through_links; files of the user's that a tool
// writes go through replace_file_contents, which keeps what the file is.
// Reads take regular files only and never block: a FIFO, a device or a socket
// is refused before anything could wait on it. A Folder held open lets a
// caller that checked where a path leads read and write there by name from
// the folder, so a folder on the way swapped for a link meanwhile cannot
// send the write elsewhere.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace velk::platform {

// A FIFO, device or socket where a regular file was needed is an Other
// error with the message "{path}: not a regular file"; a file larger than the
// caller's limit is an Other error with code EFBIG.
struct IoError {
  enum class Kind { NotFound, InvalidData, Other };
  Kind kind = Kind::Other;
  int code = 0;         // errno, 0 when not from the OS
  std::string message;  // "{path}: {reason}"

  [[nodiscard]] bool not_found() const { return kind == Kind::NotFound; }
};

[[nodiscard]] IoError io_error_from_errno(int code, const std::filesystem::path& path);

// A path that holds a NUL byte fails here ("…: path contains a NUL byte",
// the NUL shown as "\0"): the system calls would silently cut it at the NUL
// and act on another file. Every function of this header checks its paths
// with it. `what` names another kind of text handed to the system the same
// way ("command").
[[nodiscard]] std::expected<void, IoError> check_no_nul(std::string_view path,
                                                        std::string_view what = "path");

class Folder;

namespace detail {
// Folder::open_beneath's road where openat2 is missing; exposed for its test.
[[nodiscard]] std::expected<Folder, IoError> open_beneath_by_walk(
    const Folder& base, const std::filesystem::path& relative, bool create);
}  // namespace detail

// A folder held open (O_PATH): files in it are reached by name from it
// (the *at calls), not by a path looked up again each time.
class Folder {
 public:
  // The folder at `path`; a link there is not followed (ENOTDIR), so a
  // caller that checks what it opened checks the folder itself.
  [[nodiscard]] static std::expected<Folder, IoError> open(const std::filesystem::path& path);

  // The folder `relative` (parts without "..", not absolute) beneath this
  // one, with its missing folders made when `create`. The kernel keeps the
  // lookup beneath this folder (openat2 RESOLVE_BENEATH; where that is
  // missing, a walk that follows no link): a link leading out of it fails
  // with EXDEV (ELOOP where the walk met a link), nothing made outside.
  [[nodiscard]] std::expected<Folder, IoError> open_beneath(const std::filesystem::path& relative,
                                                            bool create) const;

  [[nodiscard]] int fd() const { return fd_.get(); }
  // Its path, for messages.
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  friend std::expected<Folder, IoError> detail::open_beneath_by_walk(
      const Folder& base, const std::filesystem::path& relative, bool create);
  Folder(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
};

inline constexpr std::size_t k_no_size_limit = std::numeric_limits<std::size_t>::max();

// One piece of a file in reading order: bytes read from it, or `zeros` zero
// bytes standing for a hole of a sparse file, which is never read.
struct FilePiece {
  std::string_view data;
  std::uint64_t zeros = 0;
};

// A regular file open for reading. open() refuses anything else ("not a
// regular file") without blocking: the type is checked before the open,
// which is itself non-blocking, and again on the open descriptor.
class RegularFile {
 public:
  [[nodiscard]] static std::expected<RegularFile, IoError> open(const std::filesystem::path& path);
  // The file `name` (one part) in `folder`; a link there is not followed
  // ("is a symbolic link").
  [[nodiscard]] static std::expected<RegularFile, IoError> open_in(const Folder& folder,
                                                                   std::string_view name);

  // Size when opened.
  [[nodiscard]] std::uint64_t size() const { return size_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Hands the file to `sink` from the start to the end, piece by piece, in
  // a buffer of `chunk` bytes; holes are skipped with SEEK_DATA/SEEK_HOLE, so
  // memory and time follow the data, not the size. Stops early, with
  // success, once `sink` returns false.
  [[nodiscard]] std::expected<void, IoError> scan(const std::function<bool(FilePiece)>& sink,
                                                  std::size_t chunk = 1 << 20) const;

 private:
  RegularFile(UniqueFd fd, std::filesystem::path path, std::uint64_t size)
      : fd_(std::move(fd)), path_(std::move(path)), size_(size) {}
  static std::expected<RegularFile, IoError> from_open(UniqueFd fd, std::filesystem::path path);
  UniqueFd fd_;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
  bool sparse_ = false;
};

// Reads the whole file as bytes. Regular files only (see RegularFile); a
// file larger than `max_bytes` fails (EFBIG) before it is read.
[[nodiscard]] std::expected<std::string, IoError> read_file(
    const std::filesystem::path& path, std::size_t max_bytes = k_no_size_limit);

// read_file of the file `name` in `folder` (RegularFile::open_in).
[[nodiscard]] std::expected<std::string, IoError> read_file_in(
    const Folder& folder, std::string_view name, std::size_t max_bytes = k_no_size_limit);

// Reads the whole file and checks it is UTF-8 (InvalidData otherwise).
[[nodiscard]] std::expected<std::string, IoError> read_utf8_file(
    const std::filesystem::path& path, std::size_t max_bytes = k_no_size_limit);

// read_utf8_file's check of bytes already read from `path`: InvalidData
// "{path}: stream did not contain valid UTF-8 …" naming where.
[[nodiscard]] std::expected<void, IoError> check_utf8(std::string_view data,
                                                      const std::filesystem::path& path);

struct AtomicWriteOptions {
  // Mode of a newly created file; an existing file keeps its own mode.
  // The process umask applies to the default.
  unsigned mode = 0666;
  bool apply_umask = true;
  // Also keep an existing file's mode (false forces `mode`, e.g. for secrets).
  bool keep_existing_mode = true;
  // Commit only if `path` still does not exist (EEXIST otherwise), so a file
  // that appeared meanwhile is never replaced.
  bool no_replace = false;
  // fsync before the rename. Only scratch files whose loss in a crash does
  // not matter (a fuzzer's) go without.
  bool sync = true;
};

// Writes `data` to a temporary file in the same directory, fsyncs it and
// renames it over `path`. The parent directory must exist.
[[nodiscard]] std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path,
                                                             std::string_view data,
                                                             AtomicWriteOptions options = {});

// write_file_atomic for a file the user may have made a link (a settings
// file kept with the dotfiles, the plugin registry, the todo store): a link
// to an existing file is followed to its final target, which is replaced,
// and the link stays a link. A dangling link is not followed (that would
// let a planted link make a file anywhere): the link itself is replaced.
// An existing file keeps its mode.
[[nodiscard]] std::expected<void, IoError> write_file_atomic_through_links(
    const std::filesystem::path& path, std::string_view data, AtomicWriteOptions options = {});

// An exclusive lock (flock) on the file `path`, made if missing, held while
// the object lives: velk processes that read, change and rewrite one file
// take it around that, so none loses another's change. Waits while another
// process holds it, up to a minute (then fails saying so). Two locks of one
// file in one process wait for each other too.
class FileLock {
 public:
  [[nodiscard]] static std::expected<FileLock, IoError> acquire(const std::filesystem::path& path);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Which file a path leads to and what it was: a file replaced by rename
// (as every atomic write does) or written since has another stamp.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of what `path` leads to now; none when nothing is there.
[[nodiscard]] std::expected<std::optional<FileStamp>, IoError> file_stamp(
    const std::filesystem::path& path);

// An exclusive lock (flock) on a folder, held while the object lives, around
// a look at a file in it and the rename that acts on that look, so two velk
// processes cannot both act on one look. It never stops its holder for
// long: where the folder cannot be locked, or another process keeps it past
// `wait` (one stopped with Ctrl-Z), the holder goes on without it. A lock
// dies with its process, so a killed one leaves none behind.
class FolderLock {
 public:
  [[nodiscard]] static FolderLock acquire(const std::filesystem::path& folder,
                                          std::chrono::milliseconds wait);
  [[nodiscard]] bool held() const { return fd_.valid(); }

 private:
  explicit FolderLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// write_file_atomic for content made in pieces, so a large file need not be
// held whole in memory: open, write each piece, commit (fsync and rename).
// Dropped before a successful commit, or after any failure, it removes its
// temporary file and leaves `path` as it was.
class AtomicFileWriter {
 public:
  [[nodiscard]] static std::expected<AtomicFileWriter, IoError> open(
      const std::filesystem::path& path, AtomicWriteOptions options = {});
  // The file `name` (one part) in `folder`, which must outlive the writer:
  // the temporary file is made there and renamed there. A link at `name`
  // is not followed for the existing mode.
  [[nodiscard]] static std::expected<AtomicFileWriter, IoError> open_in(
      const Folder& folder, std::string_view name, AtomicWriteOptions options = {});
  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  ~AtomicFileWriter();

  [[nodiscard]] std::expected<void, IoError> write(std::string_view data);
  // Ends the writing: fsync (unless options.sync is false) and close. The
  // stamp is the file's as it will stand once committed (a rename keeps
  // it). Optional before a commit, which otherwise does this itself.
  [[nodiscard]] std::expected<FileStamp, IoError> finish();
  [[nodiscard]] std::expected<void, IoError> commit();
  // Commits under `name` (one part, in the same folder) only where nothing
  // has that name yet, even a file another process made a moment ago:
  // false when something has, and the writer stays ready for another name.
  [[nodiscard]] std::expected<bool, IoError> commit_new(std::string_view name);

 private:
  AtomicFileWriter() = default;
  // `dir`: AT_FDCWD with `name` the whole path, or a folder's descriptor.
  static std::expected<AtomicFileWriter, IoError> open_at(int dir, std::string name,
                                                          std::filesystem::path path,
                                                          AtomicWriteOptions options,
                                                          bool follow_link);
  std::unexpected<IoError> fail(int code);
  // Gives the temporary file `name` where nothing has it: false if taken.
  std::expected<bool, IoError> place_new(const std::string& name);

  std::filesystem::path path_;  // for messages
  int dir_ = -1;
  std::string name_;
  std::string tmp_name_;
  int fd_ = -1;       // -1 once finished, committed or failed
  bool done_ = true;  // committed or failed: no temporary file left
  bool no_replace_ = false;
  bool sync_ = true;
};

struct ReplaceOptions {
  // The contents the file had, when the caller holds them: written back if
  // an in-place write fails half-way.
  std::optional<std::string_view> previous;
  // False for a caller that resolved `path` itself and checked where it
  // leads: a symbolic link found there now is refused (ELOOP), not written
  // through.
  bool follow_last_link = true;
  // Refuse (EMLINK) a file with more than one link, judged on the
  // descriptor that would be written: another name for it may lie where
  // the caller must not write. A file replaced by rename has one link.
  bool single_link = false;
};

// Writes `data` as the whole contents of the file at `path` and keeps what
// the file is, for writing the user's files (tools, notebooks):
// - a file that does not exist is created by an atomic write (mode 0666
//   less the umask), never over something that appeared meanwhile;
// - an existing file is replaced by rename (atomic, mode kept) only when
//   nothing about it changes by that: a regular file with one link, owned
//   by the effective user and writable by its owner, without extended
//   attributes (ACLs, labels), whose group is the one a new file there
//   gets, in a folder the user may write;
// - every other file is written in place (open, write, truncate, fsync), so
//   its owner, group, mode, hard links and attributes stay, and a file the
//   user may not write fails with the system's "Permission denied";
// - a symbolic link is written through; the link stays a link (unless
//   options.follow_last_link is false);
// - a FIFO, device or socket is refused ("not a regular file")
//   without being opened; a folder fails with the system's "Is a directory".
// The parent folder must exist.
[[nodiscard]] std::expected<void, IoError> replace_file_contents(const std::filesystem::path& path,
                                                                 std::string_view data,
                                                                 ReplaceOptions options = {});

// replace_file_contents of the file `name` (one part) in `folder`: every
// step (the look, the temporary file, the rename, the open of an in-place
// write) happens in that folder by name, and a link there is refused
// (ELOOP), whatever options.follow_last_link says.
[[nodiscard]] std::expected<void, IoError> replace_file_contents_in(const Folder& folder,
                                                                    std::string_view name,
                                                                    std::string_view data,
                                                                    ReplaceOptions options = {});

// Creates `dir` and its missing parents.
[[nodiscard]] std::expected<void, IoError> create_directories(const std::filesystem::path& dir);

}  // namespace velk::platform
