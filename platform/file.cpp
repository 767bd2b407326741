#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/fd.h"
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

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_error_from_errno(errno, path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_from_errno(errno, path));
  if (S_ISDIR(st.st_mode)) return std::unexpected(io_error_from_errno(EISDIR, path));
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno, path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::string, IoError> read_utf8_file(const std::filesystem::path& path) {
  auto data = read_file(path);
  if (!data) return data;
  if (!is_valid_utf8(*data)) {
    IoError e;
    e.kind = IoError::Kind::InvalidData;
    e.message = path.string() + ": stream did not contain valid UTF-8";
    return std::unexpected(std::move(e));
  }
  return data;
}

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path,
                                               std::string_view data,
                                               AtomicWriteOptions options) {
  auto file = AtomicFileWriter::open(path, options);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = file->write(data); !written) return written;
  return file->commit();
}

std::expected<AtomicFileWriter, IoError> AtomicFileWriter::open(const std::filesystem::path& path,
                                                                AtomicWriteOptions options) {
  std::string tmpl = path.string() + ".tmp.XXXXXX";
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_error_from_errno(errno, path));
  AtomicFileWriter file(path, tmpl, fd.release());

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
      fd_(std::exchange(other.fd_, -1)) {}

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
  if (::rename(tmp_path_.c_str(), path_.c_str()) != 0) return fail(errno);
  return {};
}

std::expected<void, IoError> create_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error_from_errno(ec.value(), dir));
  return {};
}

}  // namespace velk::platform
