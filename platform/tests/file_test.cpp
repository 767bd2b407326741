#include "platform/file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/tests/temp_dir.h"

namespace velk::platform {
namespace {

TEST(File, AtomicWriteReplacesWholeFileAndLeavesNoTemporary) {
  TempDir dir;
  const auto path = dir.path() / "session.json";
  ASSERT_TRUE(write_file_atomic(path, "first version, long").has_value());
  ASSERT_TRUE(write_file_atomic(path, "second").has_value());
  EXPECT_EQ(read_file(path).value(), "second");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(File, AtomicWriteModes) {
  TempDir dir;
  const auto secret = dir.path() / "secret";
  ASSERT_TRUE(write_file_atomic(secret, "x", {.mode = 0600, .apply_umask = false,
                                              .keep_existing_mode = false}).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto plain = dir.path() / "plain";
  ASSERT_TRUE(write_file_atomic(plain, "x").has_value());
  ::chmod(plain.c_str(), 0640);
  ASSERT_TRUE(write_file_atomic(plain, "y").has_value());
  ASSERT_EQ(::stat(plain.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(File, AtomicWriterInPiecesCommitsOrLeavesTheOldFile) {
  TempDir dir;
  const auto path = dir.path() / "session.json";
  ASSERT_TRUE(write_file_atomic(path, "old").has_value());
  auto entries = [&] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
    return n;
  };
  {
    auto dropped = AtomicFileWriter::open(path);
    ASSERT_TRUE(dropped.has_value());
    ASSERT_TRUE(dropped->write("never ").has_value());
    EXPECT_EQ(entries(), 2);
  }
  EXPECT_EQ(read_file(path).value(), "old");
  EXPECT_EQ(entries(), 1);

  auto file = AtomicFileWriter::open(path);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->write("new ").has_value());
  ASSERT_TRUE(file->write("").has_value());
  ASSERT_TRUE(file->write("text").has_value());
  EXPECT_EQ(read_file(path).value(), "old");
  ASSERT_TRUE(file->commit().has_value());
  EXPECT_EQ(read_file(path).value(), "new text");
  EXPECT_EQ(entries(), 1);
  EXPECT_FALSE(file->write("late").has_value());
  EXPECT_FALSE(file->commit().has_value());
  EXPECT_EQ(read_file(path).value(), "new text");

  auto no_parent = AtomicFileWriter::open(dir.path() / "a" / "b");
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_TRUE(no_parent.error().not_found());
}

TEST(File, ErrorsTellNotFoundApart) {
  TempDir dir;
  auto missing = read_file(dir.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  auto is_dir = read_file(dir.path());
  ASSERT_FALSE(is_dir);
  EXPECT_FALSE(is_dir.error().not_found());
  auto no_parent = write_file_atomic(dir.path() / "a" / "b", "x");
  ASSERT_FALSE(no_parent);

  ASSERT_TRUE(write_file_atomic(dir.path() / "bad", "\xFF").has_value());
  auto bad = read_utf8_file(dir.path() / "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoError::Kind::InvalidData);
}

}  // namespace
}  // namespace velk::platform
