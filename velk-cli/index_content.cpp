#include "velk-cli/index_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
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

std::uint32_t big_endian(const unsigned char* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// A file read from its start in pieces of bounded size, each piece handed
// to a digest or passed over.
class PieceReader {
 public:
  PieceReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  // The next `count` bytes: into `digest` when given, copied to `copy`
  // when given. False at the end of the file or on a read error (error()).
  bool take(std::uint64_t count, platform::Sha256Stream* digest, unsigned char* copy = nullptr) {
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

  // The bytes up to and including the next NUL, into `digest`; `length`:
  // how many stood before it.
  bool through_nul(platform::Sha256Stream& digest, std::uint64_t& length) {
    length = 0;
    for (;;) {
      if (at_ == end_ && !fill()) return false;
      const char* start = buffer_.data() + at_;
      const void* nul = std::memchr(start, '\0', end_ - at_);
      const std::size_t n = nul == nullptr ? end_ - at_ : static_cast<const char*>(nul) - start + 1;
      digest.add({start, n});
      at_ += n;
      length += n;
      if (nul != nullptr) {
        --length;
        return true;
      }
    }
  }

  [[nodiscard]] std::uint64_t position() const { return read_ - (end_ - at_); }
  [[nodiscard]] int error() const { return error_; }

 private:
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
  std::uint64_t read_ = 0;  // bytes of the file in the buffer or before it
  std::vector<char> buffer_ = std::vector<char>(std::size_t{64} << 10);
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  int error_ = 0;
};

// Hands what the index holds to `digest`: the header, each entry but for
// its file data (times, device, inode, owner, size), and each extension
// that is no cache. False where the file is not an index as read here.
bool read_entries(PieceReader& reader, std::uint64_t size, std::size_t object_id_bytes,
                  platform::Sha256Stream& digest) {
  unsigned char header[12];
  if (!reader.take(sizeof header, &digest, header) || std::memcmp(header, "DIRC", 4) != 0) {
    return false;
  }
  const std::uint32_t version = big_endian(header + 4, 4);
  const std::uint32_t entries = big_endian(header + 8, 4);
  if (version < 2 || version > 4) return false;
  constexpr std::uint64_t k_file_data = 24;  // ctime, mtime, device, inode
  constexpr std::uint64_t k_owner_and_size = 12;
  for (std::uint32_t i = 0; i < entries; ++i) {
    unsigned char flags[2];
    if (!reader.take(k_file_data, nullptr) || !reader.take(4, &digest) ||  // mode
        !reader.take(k_owner_and_size, nullptr) || !reader.take(object_id_bytes, &digest) ||
        !reader.take(sizeof flags, &digest, flags)) {
      return false;
    }
    std::uint64_t fixed = k_file_data + 4 + k_owner_and_size + object_id_bytes + sizeof flags;
    constexpr std::uint32_t k_extended = 0x4000;
    if (version >= 3 && (big_endian(flags, 2) & k_extended) != 0) {
      if (!reader.take(2, &digest)) return false;
      fixed += 2;
    }
    if (version == 4) {
      // How much of the previous path the name keeps, as a number whose
      // last byte has the high bit clear.
      for (unsigned char byte = 0x80; (byte & 0x80) != 0;) {
        if (!reader.take(1, &digest, &byte)) return false;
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
    unsigned char head[8];
    if (end - reader.position() < sizeof head || !reader.take(sizeof head, nullptr, head)) {
      return false;
    }
    const std::uint32_t length = big_endian(head + 4, 4);
    if (end - reader.position() < length) return false;
    const bool cache =
        std::ranges::find(k_cache_extensions, std::string_view(reinterpret_cast<char*>(head), 4)) !=
        k_cache_extensions.end();
    if (!cache) digest.add({reinterpret_cast<char*>(head), sizeof head});
    if (!reader.take(length, cache ? nullptr : &digest)) return false;
  }
  return true;
}

}  // namespace

std::expected<IndexContent, std::string> index_content(const fs::path& index,
                                                       std::size_t object_id_bytes) {
  auto failure = [&](int code) {
    return std::unexpected(platform::io_error_from_errno(code, index).message);
  };
  const platform::UniqueFd fd(::open(index.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return failure(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure(errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const auto no_memory = [&] {
    return std::unexpected(platform::path_display(index) + ": not enough memory to read it");
  };
  try {
    auto digest = platform::Sha256Stream::start();
    if (!digest) return no_memory();
    digest->add(std::string_view("entries", sizeof "entries"));
    PieceReader entries(fd.get(), size);
    if (read_entries(entries, size, object_id_bytes, *digest)) return digest->finish();
    if (entries.error() != 0) return failure(entries.error());
    // A form not read here: its bytes as they are.
    digest = platform::Sha256Stream::start();
    if (!digest) return no_memory();
    digest->add(std::string_view("bytes", sizeof "bytes"));
    PieceReader bytes(fd.get(), size);
    if (!bytes.take(size, &*digest)) return failure(bytes.error() != 0 ? bytes.error() : EIO);
    return digest->finish();
  } catch (const std::bad_alloc&) {
    return no_memory();
  }
}

}  // namespace velk::cli
