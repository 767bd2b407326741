#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace velk::platform {
namespace {

constexpr std::size_t k_mib = std::size_t{1} << 20;

// Grown and given back again and again, as a search's buffer is from one
// long line to the next: the bytes held stay, whatever the kernel did with
// the pages (huge pages, a move).
TEST(GrowableBuffer, GrowsAndShrinksKeepingItsBytes) {
  GrowableBuffer buf;
  ASSERT_TRUE(buf.reserve(k_mib));
  const std::string mark = "the first megabyte ends here";
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::memcpy(buf.data() + k_mib - mark.size(), mark.data(), mark.size());
    const std::size_t big = (4 + round % 7) * 2 * k_mib + 4096 * round;
    ASSERT_TRUE(buf.reserve(big));
    ASSERT_GE(buf.capacity(), big);
    EXPECT_EQ(std::string(buf.data() + k_mib - mark.size(), mark.size()), mark);
    std::memset(buf.data() + k_mib, 'x', big - k_mib);  // touch the new room
    buf.shrink_to(k_mib);
    EXPECT_EQ(buf.capacity(), k_mib);
    EXPECT_EQ(std::string(buf.data() + k_mib - mark.size(), mark.size()), mark);
  }
  GrowableBuffer moved = std::move(buf);
  EXPECT_EQ(buf.data(), nullptr);
  EXPECT_EQ(std::string(moved.data() + k_mib - mark.size(), mark.size()), mark);
}

}  // namespace
}  // namespace velk::platform
