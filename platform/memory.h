#pragma once
// Hints about how large buffers should be backed, and a buffer that grows
// without copying.

#include <cstddef>
#include <optional>
#include <string>

namespace velk::platform {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + size)
// with huge pages where it allows that on request: writing megabytes into
// fresh memory then takes a page fault per 2 MiB instead of one per 4 KiB.
// Only a hint, for buffers of several MiB; nothing else changes.
void advise_huge_pages(void* data, std::size_t size);

// The same for the room a string has reserved.
inline void advise_huge_pages(std::string& text) { advise_huge_pages(text.data(), text.capacity()); }

// The bytes of address space the process may still map under a limit on
// it (RLIMIT_AS, `ulimit -v`): none when there is no limit, or what the
// process maps cannot be read.
std::optional<std::size_t> address_space_left();

// Bytes in memory of their own, for a buffer that may have to grow to
// hundreds of MiB: growing moves pages instead of copying bytes, and room
// that nothing was written to costs no memory (nor is it zero-filled by
// hand). Room reserved but never touched is free, so it can be reserved
// generously.
class GrowableBuffer {
 public:
  GrowableBuffer() = default;
  GrowableBuffer(GrowableBuffer&& other) noexcept;
  GrowableBuffer& operator=(GrowableBuffer&& other) noexcept;
  GrowableBuffer(const GrowableBuffer&) = delete;
  GrowableBuffer& operator=(const GrowableBuffer&) = delete;
  ~GrowableBuffer();

  [[nodiscard]] char* data() const { return data_; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

  // Room for at least `size` bytes, the bytes held kept (the data may
  // move). False where the memory cannot be had; the buffer is then as it
  // was.
  bool reserve(std::size_t size);
  // Gives back the room past `size` bytes (rounded up to whole pages).
  void shrink_to(std::size_t size);

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
};

}  // namespace velk::platform
