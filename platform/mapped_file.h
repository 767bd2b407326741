#pragma once
// A read-only mapping of a file's bytes, for searches that need a whole
// text without holding it on the heap.
//
// Another program may shorten the file while it is mapped. Reading the
// pages past the new end would kill the process with SIGBUS; here they read
// as zeros instead, and `shrank()` says so, so the caller can throw away
// what it made of the text.

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>

namespace velk::platform {

struct MappedFileSlot;

class MappedFile {
 public:
  // Maps the first `size` bytes of the file open on `fd` (which may be
  // closed afterwards). Errors are errno values.
  [[nodiscard]] static std::expected<MappedFile, int> map(int fd, std::size_t size);

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  [[nodiscard]] std::string_view text() const;
  // Lets the system drop the pages before `offset` from memory (they are
  // read again if touched), so a long scan does not keep the whole file
  // resident.
  void release_before(std::size_t offset) const;
  // Whether a read met the end of a file that had become shorter: the text
  // then holds zeros from there on.
  [[nodiscard]] bool shrank() const;

 private:
  void reset();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // whole pages
  MappedFileSlot* slot_ = nullptr;
};

}  // namespace velk::platform
