#include "runtime/file_ops.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <limits>

#include "platform/tests/temp_dir.h"

namespace velk::runtime {
namespace {

using platform::TempDir;

void put(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string get(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the test body with the working directory inside a temp dir.
class FileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    root_ = std::filesystem::canonical(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(old_); }
  TempDir dir_;
  std::filesystem::path old_;
  std::filesystem::path root_;
};

TEST(SplitTextLines, FollowsTheLineRule) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(split_text_lines(""), Lines{});
  EXPECT_EQ(split_text_lines("a"), Lines{"a"});
  EXPECT_EQ(split_text_lines("a\n"), Lines{"a"});
  EXPECT_EQ(split_text_lines("\n"), Lines{""});
  EXPECT_EQ(split_text_lines("a\n\n"), (Lines{"a", ""}));
  EXPECT_EQ(split_text_lines("a\r\nb\rc\r"), (Lines{"a", "b\rc\r"}));
}

TEST_F(FileOpsTest, ReadWindowTable) {
  put("five.txt", "1\n2\n3\n4\n5\n");
  put("crlf.txt", "a\r\nb\r\n");
  put("empty.txt", "");
  struct Case {
    const char* file;
    std::optional<std::uint64_t> offset, limit;
    const char* content;
    std::uint64_t num_lines, start_line, total_lines;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"empty.txt", {}, {}, "", 0, 1, 0},    {"five.txt", {}, {}, "1\n2\n3\n4\n5", 5, 1, 5},
      {"five.txt", 1, 2, "2\n3", 2, 2, 5},   {"five.txt", 1, 0, "", 0, 2, 5},
      {"five.txt", 10, {}, "", 0, 6, 5},     {"five.txt", 3, max, "4\n5", 2, 4, 5},
      {"crlf.txt", {}, {}, "a\nb", 2, 1, 2},
  };
  for (const auto& c : cases) {
    auto out = read_text_file(c.file, c.offset, c.limit);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->type, "text");
    EXPECT_EQ(out->file.file_path, (root_ / c.file).string());
    EXPECT_EQ(out->file.content, c.content) << c.file;
    EXPECT_EQ(out->file.num_lines, c.num_lines) << c.file;
    EXPECT_EQ(out->file.start_line, c.start_line) << c.file;
    EXPECT_EQ(out->file.total_lines, c.total_lines) << c.file;
  }
}

TEST_F(FileOpsTest, ReadErrors) {
  put("bad.bin", "a\xff");
  auto bad = read_text_file("bad.bin", {}, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "stream did not contain valid UTF-8");
  auto missing = read_text_file("nope.txt", {}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos);
  std::filesystem::create_directory("folder");
  EXPECT_FALSE(read_text_file("folder", {}, {}).has_value());
}

TEST_F(FileOpsTest, ResolveToolPathIsCanonical) {
  std::filesystem::create_directories("a/b");
  put("a/b/f.txt", "x");
  std::filesystem::create_symlink("a/b", "link");
  auto p = resolve_tool_path("link/../b/./f.txt");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, root_ / "a/b/f.txt");
}

TEST_F(FileOpsTest, WriteCreatesFoldersAndReportsCreate) {
  auto out = write_text_file("x/y/new.txt", "one\ntwo\n");
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->type, "create");
  EXPECT_EQ(out->file_path, (root_ / "x/y/new.txt").string());
  EXPECT_FALSE(out->original_file.has_value());
  ASSERT_EQ(out->structured_patch.size(), 1u);
  EXPECT_EQ(out->structured_patch[0].old_lines, 0u);
  EXPECT_EQ(out->structured_patch[0].new_lines, 2u);
  EXPECT_EQ(out->structured_patch[0].lines, (std::vector<std::string>{"+one", "+two"}));
  EXPECT_EQ(get("x/y/new.txt"), "one\ntwo\n");
}

TEST_F(FileOpsTest, WriteOverTextReportsUpdateWithEveryLine) {
  put("f.txt", "a\nb\n");
  auto out = write_text_file("f.txt", "a\nb\n");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->type, "update");
  EXPECT_EQ(out->original_file, "a\nb\n");
  EXPECT_EQ(out->structured_patch[0].lines, (std::vector<std::string>{"-a", "-b", "+a", "+b"}));
}

TEST_F(FileOpsTest, WriteOverNonUtf8FileIsAnUpdateWithoutOriginal) {
  put("bin.dat", "\xff\xfe");
  auto out = write_text_file("bin.dat", "text");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->type, "update");
  EXPECT_FALSE(out->original_file.has_value());
  EXPECT_EQ(out->structured_patch[0].old_lines, 0u);
  EXPECT_EQ(get("bin.dat"), "text");
}

TEST_F(FileOpsTest, WriteOntoAFolderFails) {
  std::filesystem::create_directory("folder");
  EXPECT_FALSE(write_text_file("folder", "x").has_value());
  EXPECT_TRUE(std::filesystem::is_directory("folder"));
}

TEST_F(FileOpsTest, EditTable) {
  struct Case {
    const char* before;
    const char* old_string;
    const char* new_string;
    bool replace_all;
    const char* after;  // null: fails with `error`
    const char* error;
  };
  const Case cases[] = {
      {"x x x", "x", "y", false, "y x x", nullptr},
      {"x x x", "x", "y", true, "y y y", nullptr},
      {"aaa", "aa", "b", true, "ba", nullptr},
      {"abc", "z", "y", false, nullptr, "old_string not found in file"},
      {"abc", "z", "z", false, nullptr, "old_string and new_string must differ"},
      {"abc", "", "X", false, nullptr, "old_string must not be empty"},
      {"abc", "", "X", true, nullptr, "old_string must not be empty"},
  };
  for (const auto& c : cases) {
    put("e.txt", c.before);
    auto out = edit_text_file("e.txt", c.old_string, c.new_string, c.replace_all);
    if (c.after == nullptr) {
      ASSERT_FALSE(out.has_value()) << c.before;
      EXPECT_EQ(out.error().message, c.error);
      EXPECT_EQ(get("e.txt"), c.before);
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(get("e.txt"), c.after);
    EXPECT_EQ(out->original_file, c.before);
    EXPECT_EQ(out->replace_all, c.replace_all);
    EXPECT_FALSE(out->user_modified);
    EXPECT_EQ(out->file_path, (root_ / "e.txt").string());
  }
}

TEST_F(FileOpsTest, EditOfMissingFileReportsTheReadErrorFirst) {
  auto out = edit_text_file("missing.txt", "a", "a", false);
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().message.find("No such file or directory"), std::string::npos);
}

TEST(StructuredPatch, ListsOldThenNewLines) {
  const auto hunks = make_structured_patch("a\nb\n", "a\nc\n");
  ASSERT_EQ(hunks.size(), 1u);
  EXPECT_EQ(hunks[0].old_start, 1u);
  EXPECT_EQ(hunks[0].new_start, 1u);
  EXPECT_EQ(hunks[0].old_lines, 2u);
  EXPECT_EQ(hunks[0].new_lines, 2u);
  EXPECT_EQ(hunks[0].lines, (std::vector<std::string>{"-a", "-b", "+a", "+c"}));
  const auto empty = make_structured_patch("", "");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[0].lines.empty());
}

}  // namespace
}  // namespace velk::runtime
