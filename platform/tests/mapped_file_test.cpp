#include "platform/mapped_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>

#include "platform/crash.h"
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

// A file cut short under its mapping is no crash, whenever the crash
// handler came: the read goes on over zeros and no crash step runs. A
// SIGBUS a process sends is no fault of a mapping: it has its effect as
// anywhere, the crash steps first.
TEST(MappedFile, AFileCutShortIsNoCrashWhileASentSigbusIsOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const auto path = dir.path() / "big.txt";
  const std::string text(std::size_t{1} << 20, 'x');
  testing::write_text(path, text);
  for (const bool crash_handler_first : {true, false}) {
    auto scenario = [&] {
      const auto crash_step = [] {
        constexpr char said[] = "crash steps ran\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, said, sizeof said - 1);
      };
      if (crash_handler_first) set_crash_step(CrashStep::EndChildren, crash_step);
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      auto mapped = MappedFile::map(fd, text.size());
      ::close(fd);
      if (!mapped) ::_exit(2);
      if (!crash_handler_first) set_crash_step(CrashStep::EndChildren, crash_step);
      if (::truncate(path.c_str(), 4096) != 0) ::_exit(4);
      const std::string_view seen = mapped->text();
      const bool zeros = std::count(seen.begin(), seen.end(), 'x') == 4096 && mapped->shrank();
      if (!zeros) ::_exit(5);
      constexpr char read[] = "read on\n";
      [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, read, sizeof read - 1);
      ::kill(::getpid(), SIGBUS);
      ::_exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::KilledBySignal(SIGBUS), "^read on\ncrash steps ran\n$")
        << crash_handler_first;
    testing::write_text(path, text);
  }
}

}  // namespace
}  // namespace velk::platform
