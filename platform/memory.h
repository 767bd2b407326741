#pragma once
// Hints about how large buffers should be backed.

#include <cstddef>
#include <string>

namespace velk::platform {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + size)
// with huge pages where it allows that on request: writing megabytes into
// fresh memory then takes a page fault per 2 MiB instead of one per 4 KiB.
// Only a hint, for buffers of several MiB; nothing else changes.
void advise_huge_pages(void* data, std::size_t size);

// The same for the room a string has reserved.
inline void advise_huge_pages(std::string& text) { advise_huge_pages(text.data(), text.capacity()); }

}  // namespace velk::platform
