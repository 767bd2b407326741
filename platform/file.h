#pragma once
// Whole-file reads and replacing writes. Every file the program replaces
// goes through write_file_atomic so a crash or a full disk never leaves a
// truncated file behind.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velk::platform {

struct IoError {
  enum class Kind { NotFound, InvalidData, Other };
  Kind kind = Kind::Other;
  int code = 0;         // errno, 0 when not from the OS
  std::string message;  // "{path}: {reason}"

  [[nodiscard]] bool not_found() const { return kind == Kind::NotFound; }
};

[[nodiscard]] IoError io_error_from_errno(int code, const std::filesystem::path& path);

// Reads the whole file as bytes.
[[nodiscard]] std::expected<std::string, IoError> read_file(const std::filesystem::path& path);

// Reads the whole file and checks it is UTF-8 (InvalidData otherwise).
[[nodiscard]] std::expected<std::string, IoError> read_utf8_file(const std::filesystem::path& path);

struct AtomicWriteOptions {
  // Mode of a newly created file; an existing file keeps its own mode.
  // The process umask applies to the default.
  unsigned mode = 0666;
  bool apply_umask = true;
  // Also keep an existing file's mode (false forces `mode`, e.g. for secrets).
  bool keep_existing_mode = true;
};

// Writes `data` to a temporary file in the same directory, fsyncs it and
// renames it over `path`. The parent directory must exist.
[[nodiscard]] std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path,
                                                             std::string_view data,
                                                             AtomicWriteOptions options = {});

// write_file_atomic for content made in pieces, so a large file need not be
// held whole in memory: open, write each piece, commit (fsync and rename).
// Dropped before a successful commit, or after any failure, it removes its
// temporary file and leaves `path` as it was.
class AtomicFileWriter {
 public:
  [[nodiscard]] static std::expected<AtomicFileWriter, IoError> open(
      const std::filesystem::path& path, AtomicWriteOptions options = {});
  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  ~AtomicFileWriter();

  [[nodiscard]] std::expected<void, IoError> write(std::string_view data);
  [[nodiscard]] std::expected<void, IoError> commit();

 private:
  AtomicFileWriter(std::filesystem::path path, std::filesystem::path tmp_path, int fd)
      : path_(std::move(path)), tmp_path_(std::move(tmp_path)), fd_(fd) {}
  std::unexpected<IoError> fail(int code);

  std::filesystem::path path_;
  std::filesystem::path tmp_path_;
  int fd_ = -1;  // -1 once committed or failed
};

// Creates `dir` and its missing parents.
[[nodiscard]] std::expected<void, IoError> create_directories(const std::filesystem::path& dir);

}  // namespace velk::platform
