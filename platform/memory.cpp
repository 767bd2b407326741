#include "platform/memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/scan_stats.h"

namespace velk::platform {
namespace {

constexpr std::size_t k_huge_page = std::size_t{2} << 20;

std::size_t page_rounded(std::size_t size) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

}  // namespace

void advise_huge_pages(void* data, std::size_t size) {
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + k_huge_page - 1) & ~(k_huge_page - 1);
  const std::uintptr_t end = (start + size) & ~(k_huge_page - 1);
  if (first >= end) return;
  // A kernel without transparent huge pages says no; the buffer works the same.
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

std::optional<std::size_t> address_space_left() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  // The first number of statm is the pages mapped; read without the heap,
  // which may be what is short.
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  char* end = nullptr;
  const unsigned long long pages = std::strtoull(text, &end, 10);
  if (end == text) return std::nullopt;
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t mapped = static_cast<std::size_t>(pages) * page;
  const auto most = static_cast<std::size_t>(limit.rlim_cur);
  return most > mapped ? most - mapped : 0;
}

GrowableBuffer::GrowableBuffer(GrowableBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

GrowableBuffer& GrowableBuffer::operator=(GrowableBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

GrowableBuffer::~GrowableBuffer() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

bool GrowableBuffer::reserve(std::size_t size) {
  if (size <= capacity_) return true;
  const std::size_t want = page_rounded(size);
  void* got = data_ == nullptr ? MAP_FAILED : ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
  if (got == MAP_FAILED) {
    got = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
    if (got == MAP_FAILED) return false;
    if (data_ != nullptr) {
      std::memcpy(got, data_, capacity_);
      ::munmap(data_, capacity_);
    }
  }
  data_ = static_cast<char*>(got);
  capacity_ = want;
  ++t_scan_stats.buffer_growths;
  // A long line is written into megabytes of fresh pages. The advice goes
  // to the whole mapping: advice to a part would split it in two, and a
  // mapping in two parts cannot be moved or grown as one.
  if (want >= 2 * k_huge_page) (void)::madvise(data_, want, MADV_HUGEPAGE);
  return true;
}

void GrowableBuffer::shrink_to(std::size_t size) {
  const std::size_t keep = page_rounded(size);
  if (data_ == nullptr || keep >= capacity_) return;
  if (keep == 0) {
    ::munmap(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
    return;
  }
  // Shrinking in place never moves and never fails short of a bug.
  if (::mremap(data_, capacity_, keep, 0) != MAP_FAILED) capacity_ = keep;
}

}  // namespace velk::platform
