#include "platform/memory.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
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

// Under a limit on address space, what is left of it is the limit less
// what the process maps: a mapping made takes its size from it.
TEST(AddressSpace, WhatIsLeftIsTheLimitLessWhatIsMapped) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
  if (saved.rlim_cur == RLIM_INFINITY) {
    EXPECT_FALSE(address_space_left().has_value());
  }
  // Far above what is mapped, within the hard limit.
  rlimit limit = saved;
  limit.rlim_cur = std::min<rlim_t>(saved.rlim_max, rlim_t{64} << 30);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
  const auto before = address_space_left();
  GrowableBuffer buf;
  const bool grown = buf.reserve(64 * k_mib);
  const auto after = address_space_left();
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
  ASSERT_TRUE(grown);
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(after.has_value());
  EXPECT_LT(*before, static_cast<std::size_t>(limit.rlim_cur));
  EXPECT_GT(*before, static_cast<std::size_t>(limit.rlim_cur) / 2);
  EXPECT_EQ(*before - *after, 64 * k_mib);
}

}  // namespace
}  // namespace velk::platform
