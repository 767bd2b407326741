#include "platform/walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/tests/temp_dir.h"

namespace velk::platform {
namespace {

// Asked to stop, the walk ends at once, with success and the files it had
// listed so far.
TEST(WalkRegularFiles, StopsWhenAsked) {
  TempDir dir;
  for (const char* folder : {"a", "b", "c"}) {
    std::filesystem::create_directories(dir.path() / folder);
    for (const char* name : {"1", "2", "3"}) std::ofstream(dir.path() / folder / name) << "x";
  }
  std::vector<std::string> all;
  ASSERT_TRUE(walk_regular_files(dir.path().string(), all).has_value());
  ASSERT_EQ(all.size(), 9u);
  for (const int asks : {1, 6}) {
    int asked = 0;
    std::vector<std::string> cut;
    ASSERT_TRUE(
        walk_regular_files(dir.path().string(), cut, [&] { return ++asked >= asks; }).has_value());
    EXPECT_LT(cut.size(), all.size());
    EXPECT_TRUE(std::equal(cut.begin(), cut.end(), all.begin()));
  }
}

}  // namespace
}  // namespace velk::platform
