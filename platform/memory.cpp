#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace velk::platform {

void advise_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t k_huge = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + k_huge - 1) & ~(k_huge - 1);
  const std::uintptr_t end = (start + size) & ~(k_huge - 1);
  if (first >= end) return;
  // A kernel without transparent huge pages says no; the buffer works the same.
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace velk::platform
