#include "platform/mapped_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>

#include "platform/tests/support/text_file.h"
#include "platform/tests/temp_dir.h"

namespace velk::platform {
namespace {

TEST(MappedFile, ReadsTheFileAndEmptyFilesNeedNoMapping) {
  TempDir dir;
  const auto path = dir.path() / "a.txt";
  testing::write_text(path, "hello\nworld\n");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto mapped = MappedFile::map(fd, 12);
  ::close(fd);
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->text(), "hello\nworld\n");
  EXPECT_FALSE(mapped->shrank());
  MappedFile moved = std::move(*mapped);
  EXPECT_EQ(moved.text(), "hello\nworld\n");
  auto empty = MappedFile::map(-1, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->text().empty());
}

// Another program shortens the file while it is mapped: what lay past the
// new end reads as zeros instead of ending the process, and the mapping
// says so. A fault outside every mapping still ends the process.
TEST(MappedFile, AFileCutShortUnderItReadsAsZeros) {
  TempDir dir;
  const auto path = dir.path() / "big.txt";
  const std::string text(std::size_t{1} << 20, 'x');
  testing::write_text(path, text);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto mapped = MappedFile::map(fd, text.size());
  ::close(fd);
  ASSERT_TRUE(mapped.has_value());
  ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
  const std::string_view seen = mapped->text();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 'x'), 4096);
  EXPECT_EQ(seen.back(), '\0');
  EXPECT_TRUE(mapped->shrank());
  mapped->release_before(1 << 19);
  EXPECT_EQ(mapped->text()[0], 'x');

  EXPECT_EXIT(
      {
        const int f = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        void* page = ::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, f, 0);
        volatile const char* past = static_cast<const char*>(page) + 4096;
        (void)*past;
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGBUS), ".*");
}

// A SIGBUS sent by another process is no fault of a mapping: it leaves the
// mappings as they are and the handler in place, so a file cut short
// later still reads as zeros.
TEST(MappedFile, ASentSigbusLeavesTheHandlerForLaterFiles) {
  TempDir dir;
  const auto path = dir.path() / "big.txt";
  const std::string text(std::size_t{1} << 20, 'x');
  testing::write_text(path, text);
  EXPECT_EXIT(
      {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        auto mapped = MappedFile::map(fd, text.size());
        ::close(fd);
        if (!mapped) ::_exit(2);
        ::kill(::getpid(), SIGBUS);
        if (mapped->text() != text || mapped->shrank()) ::_exit(3);
        if (::truncate(path.c_str(), 4096) != 0) ::_exit(4);
        const std::string_view seen = mapped->text();
        const bool zeros = std::count(seen.begin(), seen.end(), 'x') == 4096 && mapped->shrank();
        ::_exit(zeros ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), ".*");
}

}  // namespace
}  // namespace velk::platform
