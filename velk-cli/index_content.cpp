#include "velk-cli/index_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/file.h"
#include "platform/path.h"

namespace velk::cli {
namespace fs = std::filesystem;

namespace {

// What git adds, drops and rewrites without a change to what is staged:
// the tree cache, the untracked cache, the file-system monitor's token and
// the offsets of entries and extensions.
constexpr std::array<std::string_view, 5> k_cache_extensions = {"TREE", "UNTR", "FSMN", "EOIE",
                                                                "IEOT"};
constexpr std::uint64_t k_extension_head = 8;  // the name, then the length
constexpr std::uint64_t k_no_limit = std::numeric_limits<std::uint64_t>::max();

std::uint32_t big_endian(const unsigned char* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// A file read from its start in pieces of bounded size, each piece handed
// to a digest or passed over; no more than `budget` bytes are taken.
class PieceReader {
 public:
  PieceReader(int fd, std::uint64_t size, std::uint64_t budget = k_no_limit)
      : fd_(fd), size_(size), budget_(budget) {}

  // The next `count` bytes: into `digest` when given, copied to `copy`
  // when given. False at the end of the file, on a read error (error())
  // or past the budget.
  bool take(std::uint64_t count, platform::Sha256Stream* digest, unsigned char* copy = nullptr) {
    if (!spend(count)) return false;
    while (count > 0) {
      if (at_ == end_ && !fill()) return false;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, end_ - at_));
      if (digest != nullptr) digest->add({buffer_.data() + at_, n});
      if (copy != nullptr) copy = std::copy_n(buffer_.data() + at_, n, copy);
      at_ += n;
      count -= n;
    }
    return true;
  }

  // The bytes up to and including the next NUL, into `digest` when given;
  // `length`: how many stood before it.
  bool through_nul(platform::Sha256Stream* digest, std::uint64_t& length) {
    length = 0;
    for (;;) {
      if (at_ == end_ && !fill()) return false;
      const char* start = buffer_.data() + at_;
      const void* nul = std::memchr(start, '\0', end_ - at_);
      const std::size_t n = nul == nullptr ? end_ - at_ : static_cast<const char*>(nul) - start + 1;
      if (!spend(n)) return false;
      if (digest != nullptr) digest->add({start, n});
      at_ += n;
      length += n;
      if (nul != nullptr) {
        --length;
        return true;
      }
    }
  }

  // Moves `count` bytes on without reading them, nor counting them
  // against the budget.
  void pass(std::uint64_t count) {
    if (count <= end_ - at_) {
      at_ += static_cast<std::size_t>(count);
      return;
    }
    read_ = position() + count;
    at_ = end_ = 0;
  }

  [[nodiscard]] std::uint64_t position() const { return read_ - (end_ - at_); }
  [[nodiscard]] std::uint64_t taken() const { return taken_; }
  [[nodiscard]] int error() const { return error_; }

 private:
  bool spend(std::uint64_t count) {
    if (count > budget_ - taken_) return false;
    taken_ += count;
    return true;
  }

  bool fill() {
    if (read_ >= size_) return false;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), size_ - read_));
    ssize_t got = 0;
    do {
      got = ::pread(fd_, buffer_.data(), want, static_cast<off_t>(read_));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      if (got < 0) error_ = errno;
      return false;
    }
    read_ += static_cast<std::uint64_t>(got);
    at_ = 0;
    end_ = static_cast<std::size_t>(got);
    return true;
  }

  int fd_;
  std::uint64_t size_;
  std::uint64_t budget_;
  std::uint64_t taken_ = 0;
  std::uint64_t read_ = 0;  // bytes of the file in the buffer or before it
  std::vector<char> buffer_ = std::vector<char>(std::size_t{64} << 10);
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  int error_ = 0;
};

// Walks an index from its start: hands what it holds to `digest` (when
// given) — the header, each entry but for its file data (times, device,
// inode, owner, size), and each extension that is no cache — and copies
// the shared index's object name out of a split index's link extension to
// `shared` (when given). False where the file is not an index as read
// here.
bool read_entries(PieceReader& reader, std::uint64_t size, std::size_t object_id_bytes,
                  platform::Sha256Stream* digest, std::vector<unsigned char>* shared = nullptr) {
  unsigned char header[12];
  if (!reader.take(sizeof header, digest, header) || std::memcmp(header, "DIRC", 4) != 0) {
    return false;
  }
  const std::uint32_t version = big_endian(header + 4, 4);
  const std::uint32_t entries = big_endian(header + 8, 4);
  if (version < 2 || version > 4) return false;
  constexpr std::uint64_t k_file_data = 24;  // ctime, mtime, device, inode
  constexpr std::uint64_t k_owner_and_size = 12;
  for (std::uint32_t i = 0; i < entries; ++i) {
    unsigned char flags[2];
    if (!reader.take(k_file_data, nullptr) || !reader.take(4, digest) ||  // mode
        !reader.take(k_owner_and_size, nullptr) || !reader.take(object_id_bytes, digest) ||
        !reader.take(sizeof flags, digest, flags)) {
      return false;
    }
    std::uint64_t fixed = k_file_data + 4 + k_owner_and_size + object_id_bytes + sizeof flags;
    constexpr std::uint32_t k_extended = 0x4000;
    if (version >= 3 && (big_endian(flags, 2) & k_extended) != 0) {
      if (!reader.take(2, digest)) return false;
      fixed += 2;
    }
    if (version == 4) {
      // How much of the previous path the name keeps, as a number whose
      // last byte has the high bit clear.
      for (unsigned char byte = 0x80; (byte & 0x80) != 0;) {
        if (!reader.take(1, digest, &byte)) return false;
      }
    }
    std::uint64_t name = 0;
    if (!reader.through_nul(digest, name)) return false;
    // Up to version 3, NULs pad each entry to a multiple of 8 bytes.
    if (version < 4 &&
        !reader.take(((fixed + name + 8) & ~std::uint64_t{7}) - fixed - name - 1, nullptr)) {
      return false;
    }
  }
  // The extensions, then the checksum of all before it.
  if (size < reader.position() + object_id_bytes) return false;
  const std::uint64_t end = size - object_id_bytes;
  while (reader.position() < end) {
    unsigned char head[k_extension_head];
    if (end - reader.position() < sizeof head || !reader.take(sizeof head, nullptr, head)) {
      return false;
    }
    const std::string_view name(reinterpret_cast<char*>(head), 4);
    const std::uint32_t length = big_endian(head + 4, 4);
    if (end - reader.position() < length) return false;
    if (std::ranges::find(k_cache_extensions, name) != k_cache_extensions.end()) {
      reader.pass(length);
      continue;
    }
    if (digest != nullptr) digest->add({reinterpret_cast<char*>(head), sizeof head});
    std::uint64_t rest = length;
    if (name == "link" && shared != nullptr && length >= object_id_bytes) {
      shared->resize(object_id_bytes);
      if (!reader.take(object_id_bytes, digest, shared->data())) return false;
      rest -= object_id_bytes;
    }
    if (!reader.take(rest, digest)) return false;
  }
  return true;
}

// The index at a path, open for reading when it is a regular file (a link
// to one is followed, as git follows it). What is there is looked at
// before it is opened (opening a FIFO waits for a writer, opening a device
// can act on it) and again once it is open.
struct IndexFile {
  enum class State { Open, Missing, NotAFile };
  State state = State::Missing;
  platform::UniqueFd fd;
  std::uint64_t size = 0;
};

std::expected<IndexFile, int> open_index(const fs::path& index) {
  IndexFile file;
  struct stat st {};
  if (::stat(index.c_str(), &st) != 0) {
    if (errno == ENOENT) return file;
    return std::unexpected(errno);
  }
  file.state = IndexFile::State::NotAFile;
  if (!S_ISREG(st.st_mode)) return file;
  file.fd.reset(::open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.fd) {
    if (errno != ENOENT) return std::unexpected(errno);
    file.state = IndexFile::State::Missing;
    return file;
  }
  if (::fstat(file.fd.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return file;
  file.state = IndexFile::State::Open;
  file.size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

// What the open index holds, read no further than `budget` bytes; none
// where it is not an index as read here or telling would take more. ENOMEM
// when no digest could be set up.
std::expected<std::optional<IndexContent>, int> entries_content(int fd, std::uint64_t size,
                                                                std::size_t object_id_bytes,
                                                                std::uint64_t budget) {
  auto digest = platform::Sha256Stream::start();
  if (!digest) return std::unexpected(ENOMEM);
  digest->add(std::string_view("entries", sizeof "entries"));
  PieceReader reader(fd, size, budget);
  if (read_entries(reader, size, object_id_bytes, &*digest)) {
    return IndexContent{digest->finish(), false, reader.taken()};
  }
  if (reader.error() != 0) return std::unexpected(reader.error());
  return std::nullopt;
}

// The open file's bytes as they are, for a form not read here.
std::expected<IndexContent, int> bytes_content(int fd, std::uint64_t size) {
  auto digest = platform::Sha256Stream::start();
  if (!digest) return std::unexpected(ENOMEM);
  digest->add(std::string_view("bytes", sizeof "bytes"));
  PieceReader reader(fd, size);
  if (!reader.take(size, &*digest))
    return std::unexpected(reader.error() != 0 ? reader.error() : EIO);
  return IndexContent{digest->finish(), true, size};
}

std::string failure(int code, const fs::path& index) {
  if (code == ENOMEM) return platform::path_display(index) + ": not enough memory to read it";
  return platform::io_error_from_errno(code, index).message;
}

}  // namespace

std::expected<std::optional<IndexContent>, std::string> index_content(const fs::path& index,
                                                                      std::size_t object_id_bytes) {
  try {
    auto file = open_index(index);
    if (!file) return std::unexpected(failure(file.error(), index));
    if (file->state == IndexFile::State::Missing) return std::nullopt;
    if (file->state == IndexFile::State::NotAFile) {
      return std::unexpected(platform::path_display(index) + ": not a regular file");
    }
    auto content = entries_content(file->fd.get(), file->size, object_id_bytes, k_no_limit);
    if (!content) return std::unexpected(failure(content.error(), index));
    if (*content) return *content;
    auto bytes = bytes_content(file->fd.get(), file->size);
    if (!bytes) return std::unexpected(failure(bytes.error(), index));
    return *bytes;
  } catch (const std::bad_alloc&) {
    return std::unexpected(failure(ENOMEM, index));
  }
}

std::expected<IndexNow, std::string> index_now(const fs::path& index, std::size_t object_id_bytes,
                                               const std::optional<IndexContent>& staged) {
  try {
    auto file = open_index(index);
    if (!file) return std::unexpected(failure(file.error(), index));
    if (file->state == IndexFile::State::NotAFile) return IndexNow::NotAFile;
    if (file->state == IndexFile::State::Missing || !staged) {
      const bool both_missing = file->state == IndexFile::State::Missing && !staged;
      return both_missing ? IndexNow::Same : IndexNow::Changed;
    }
    const auto same = [&](const IndexContent& now) {
      return now == *staged ? IndexNow::Same : IndexNow::Changed;
    };
    if (staged->as_bytes) {
      if (file->size != staged->bytes_read) return IndexNow::Changed;
      auto bytes = bytes_content(file->fd.get(), file->size);
      if (!bytes) return std::unexpected(failure(bytes.error(), index));
      return same(*bytes);
    }
    // The same content takes as many bytes to tell, but for the heads of
    // cache extensions git added since: each of them once at most.
    const std::uint64_t budget = staged->bytes_read + k_cache_extensions.size() * k_extension_head;
    auto content = entries_content(file->fd.get(), file->size, object_id_bytes, budget);
    if (!content) return std::unexpected(failure(content.error(), index));
    return *content ? same(**content) : IndexNow::Changed;
  } catch (const std::bad_alloc&) {
    return std::unexpected(failure(ENOMEM, index));
  }
}

std::expected<std::optional<std::string>, std::string> shared_index_name(
    int fd, std::size_t object_id_bytes) {
  try {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    PieceReader reader(fd, size);
    std::vector<unsigned char> shared;
    if (!read_entries(reader, size, object_id_bytes, nullptr, &shared)) {
      if (reader.error() != 0) return std::unexpected(std::string(std::strerror(reader.error())));
      return std::nullopt;
    }
    // A split index that names no shared index holds every entry itself.
    if (std::ranges::all_of(shared, [](unsigned char byte) { return byte == 0; })) {
      return std::nullopt;
    }
    std::string name = "sharedindex.";
    constexpr std::string_view k_hex = "0123456789abcdef";
    for (const unsigned char byte : shared) {
      name += k_hex[byte >> 4];
      name += k_hex[byte & 0xf];
    }
    return name;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(std::strerror(ENOMEM)));
  }
}

}  // namespace velk::cli
