#pragma once
// Whole files read and written as text by tests.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace velk::testing {

// The file's bytes; empty when it cannot be opened. Reads to the end, so
// files under /proc, whose size shows as 0, come whole.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Makes the folders above `path` as needed.
inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file of `size` bytes that takes almost no disk: lines of NUL bytes,
// each `line_length` long with its line feed (only the line feeds are
// written). Reading it still costs time, about a second for each GiB.
inline bool write_sparse_lines(const std::filesystem::path& path, std::uint64_t size,
                               std::uint64_t line_length) {
  std::filesystem::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  for (std::uint64_t at = line_length - 1; ok && at < size; at += line_length) {
    ok = ::pwrite(fd, "\n", 1, static_cast<off_t>(at)) == 1;
  }
  return ::close(fd) == 0 && ok;
}

// A file of `size` bytes that takes almost no disk: NUL bytes, with `text`
// written at `at`.
inline bool write_sparse(const std::filesystem::path& path, std::uint64_t size, std::uint64_t at,
                         std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
                  ::pwrite(fd, text.data(), text.size(), static_cast<off_t>(at)) ==
                      static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

}  // namespace velk::testing
