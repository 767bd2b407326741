#include "platform/mapped_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <utility>

#include "platform/crash.h"

namespace velk::platform {

// The mappings in use, where the crash handler can find them without a
// lock: a slot is taken by setting `end` last and freed by clearing `begin`
// first.
struct MappedFileSlot {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> shrank{false};
  std::atomic<bool> taken{false};
  // The pages past the file's end that read as zeros now.
  std::atomic<std::uintptr_t> zeros_begin{0};
  std::atomic<std::uintptr_t> zeros_end{0};
};

namespace {

constexpr std::size_t k_slots = 256;
std::array<MappedFileSlot, k_slots>& slots() {
  static std::array<MappedFileSlot, k_slots> all;
  return all;
}
std::uintptr_t g_page_size = 4096;
// Zeros mapped at a time past the end of a file cut short.
constexpr std::uintptr_t k_zero_window = std::uintptr_t{8} << 20;

// Whether `addr` lies in a mapping of ours; the read then goes on.
bool read_on_as_zeros(std::uintptr_t addr) {
  for (MappedFileSlot& slot : slots()) {
    const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    const std::uintptr_t end = slot.end.load(std::memory_order_acquire);
    if (begin == 0 || addr < begin || addr >= end) continue;
    // Past the file's new end: the read goes on over a window of zeros.
    // The window before goes back (it reads as zeros again if touched), so
    // a search that runs on to the end of the mapping costs a window of
    // memory, not what was cut off.
    const std::uintptr_t page = addr & ~(g_page_size - 1);
    const std::uintptr_t window_end = end - page > k_zero_window ? page + k_zero_window : end;
    void* zeros = ::mmap(reinterpret_cast<void*>(page), window_end - page, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros == MAP_FAILED) return false;
    const std::uintptr_t old_begin = slot.zeros_begin.load(std::memory_order_relaxed);
    const std::uintptr_t old_end = slot.zeros_end.load(std::memory_order_relaxed);
    if (old_begin != old_end && (old_end <= page || old_begin >= window_end)) {
      (void)::madvise(reinterpret_cast<void*>(old_begin), old_end - old_begin, MADV_DONTNEED);
    }
    slot.zeros_begin.store(page, std::memory_order_relaxed);
    slot.zeros_end.store(window_end, std::memory_order_relaxed);
    slot.shrank.store(true, std::memory_order_relaxed);
    return true;
  }
  return false;
}

// A bus fault in a mapping of ours is no crash: the read goes on.
bool recover_bus_fault(const siginfo_t* info) {
  return read_on_as_zeros(reinterpret_cast<std::uintptr_t>(info->si_addr));
}

void install_handler() {
  g_page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  set_bus_fault_recovery(recover_bus_fault);
}

MappedFileSlot* take_slot() {
  for (MappedFileSlot& slot : slots()) {
    bool free = false;
    if (slot.taken.compare_exchange_strong(free, true, std::memory_order_acquire)) return &slot;
  }
  return nullptr;
}

}  // namespace

std::expected<MappedFile, int> MappedFile::map(int fd, std::size_t size) {
  static std::once_flag installed;
  std::call_once(installed, install_handler);
  MappedFile out;
  if (size == 0) return out;
  MappedFileSlot* slot = take_slot();
  if (slot == nullptr) return std::unexpected(EMFILE);
  const std::size_t mapped = (size + g_page_size - 1) & ~(g_page_size - 1);
  void* data = ::mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) {
    const int error = errno;
    slot->taken.store(false, std::memory_order_release);
    return std::unexpected(error);
  }
  ::madvise(data, mapped, MADV_SEQUENTIAL);
  slot->shrank.store(false, std::memory_order_relaxed);
  slot->zeros_begin.store(0, std::memory_order_relaxed);
  slot->zeros_end.store(0, std::memory_order_relaxed);
  slot->begin.store(reinterpret_cast<std::uintptr_t>(data), std::memory_order_release);
  slot->end.store(reinterpret_cast<std::uintptr_t>(data) + mapped, std::memory_order_release);
  out.data_ = static_cast<char*>(data);
  out.size_ = size;
  out.mapped_ = mapped;
  out.slot_ = slot;
  return out;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      slot_(std::exchange(other.slot_, nullptr)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

MappedFile::~MappedFile() { reset(); }

void MappedFile::reset() {
  if (slot_ != nullptr) {
    slot_->begin.store(0, std::memory_order_release);
    slot_->end.store(0, std::memory_order_release);
  }
  if (data_ != nullptr) ::munmap(data_, mapped_);
  if (slot_ != nullptr) slot_->taken.store(false, std::memory_order_release);
  data_ = nullptr;
  size_ = mapped_ = 0;
  slot_ = nullptr;
}

std::string_view MappedFile::text() const { return {data_, size_}; }

void MappedFile::release_before(std::size_t offset) const {
  const std::size_t whole = offset & ~(g_page_size - 1);
  if (data_ != nullptr && whole > 0) ::madvise(data_, std::min(whole, mapped_), MADV_DONTNEED);
}

bool MappedFile::shrank() const {
  return slot_ != nullptr && slot_->shrank.load(std::memory_order_relaxed);
}

}  // namespace velk::platform
