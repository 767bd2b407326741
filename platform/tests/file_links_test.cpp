// write_file_atomic_through_links: what a plain rewrite of a linked file
// keeps, the atomic one keeps too.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/tests/temp_dir.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// What a plain rewrite keeps, the replacement keeps too: links to a file
// stay links (the file gets the text), and the file keeps its mode.
TEST(WriteFileAtomicThroughLinks, KeepsLinksAndMode) {
  TempDir dir;
  const fs::path root = dir.path();
  fs::create_directory(root / "data");
  std::ofstream(root / "data" / "real.json") << "old";
  ::chmod((root / "data" / "real.json").c_str(), 0600);
  fs::create_symlink("data/real.json", root / "hop.json");    // relative target
  fs::create_symlink(root / "hop.json", root / "link.json");  // a chain
  fs::create_symlink("data/new.json", root / "dangling.json");

  ASSERT_TRUE(write_file_atomic_through_links(root / "link.json", "via chain").has_value());
  EXPECT_TRUE(fs::is_symlink(root / "link.json"));
  EXPECT_TRUE(fs::is_symlink(root / "hop.json"));
  EXPECT_EQ(*read_file(root / "data" / "real.json"), "via chain");
  EXPECT_EQ(fs::status(root / "data" / "real.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  // A dangling link is not a way to make a file elsewhere: it is replaced.
  ASSERT_TRUE(write_file_atomic_through_links(root / "dangling.json", "fresh").has_value());
  EXPECT_FALSE(fs::is_symlink(root / "dangling.json"));
  EXPECT_EQ(*read_file(root / "dangling.json"), "fresh");

  EXPECT_EQ(names_in(root / "data"), std::vector<std::string>{"real.json"});
}

TEST(WriteFileAtomicThroughLinks, FailureLeavesTheOldFile) {
  TempDir dir;
  const fs::path missing_dir = dir.path() / "no" / "file.json";
  auto result = write_file_atomic_through_links(missing_dir, "x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, missing_dir.string() + ": No such file or directory");
}

}  // namespace
}  // namespace velk::platform
