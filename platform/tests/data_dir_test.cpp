// Where velk's data folder is found.

#include "platform/data_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "platform/tests/support/text_file.h"
#include "platform/tests/temp_dir.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

// The first place that is a folder (through links) wins: beside the
// program first, then the configured one.
TEST(DataDir, TheFirstCandidateThatIsAFolderWins) {
  TempDir temp;
  const fs::path beside = temp.path() / "app" / "share" / "velk";
  const fs::path configured = temp.path() / "prefix" / "share" / "velk";
  const std::vector<fs::path> candidates = {beside, configured};
  EXPECT_EQ(first_existing_dir(candidates), std::nullopt);

  fs::create_directories(configured);
  EXPECT_EQ(first_existing_dir(candidates), configured);
  velk::testing::write_text(beside, "a file is no data folder");
  EXPECT_EQ(first_existing_dir(candidates), configured);

  fs::remove(beside);
  fs::create_directory_symlink(configured, beside);
  EXPECT_EQ(first_existing_dir(candidates), beside);
}

}  // namespace
}  // namespace velk::platform
