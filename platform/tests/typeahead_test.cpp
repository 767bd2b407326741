#include "platform/typeahead.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <exception>
#include <fstream>
#include <limits>
#include <string>

namespace velk::platform {
namespace {

// Runs `body` in a forked child, so that a limit it sets and the process's
// one type-ahead store stay there; returns what it returned, and how it
// ended when it did not end by itself.
std::string in_child(std::string (*body)()) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    ::close(out[0]);
    // An exception ends the child here, not in the test runner it copied.
    std::string result;
    try {
      result = body();
    } catch (const std::exception& e) {
      result = std::string("<threw ") + e.what() + ">";
    }
    const bool written =
        ::write(out[1], result.data(), result.size()) == static_cast<ssize_t>(result.size());
    ::_exit(written ? 0 : 5);
  }
  ::close(out[1]);
  std::string result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    result.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return result + "<not waited for>";
  if (WIFSIGNALED(status))
    return result + "<ended by signal " + std::to_string(WTERMSIG(status)) + ">";
  return result;
}

// The bytes of address space this process maps.
std::size_t mapped_bytes() {
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// All that is kept, taken as the editor takes it.
std::string take_all() {
  std::string text;
  constexpr std::size_t k_any = std::numeric_limits<std::size_t>::max();
  for (auto piece = typeahead_front(k_any); !piece.empty(); piece = typeahead_front(k_any)) {
    text.append(piece.data(), piece.size());
    consume_typeahead(piece.size());
  }
  return text;
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

// Typed-ahead text is kept in blocks of memory of their own, 1 MiB each.
// Where the next block cannot be had, the piece that did not fit goes
// whole (the part of it already copied into the last block too), and so
// does all that comes after it, though a short piece would fit in the room
// the last block has left: what is kept is what came first, without a gap,
// and what went is counted in characters. Once the store was taken, what
// is typed ahead is kept again. What fails is the mapping of the next
// block, under a limit on address space a little above what the child
// maps: a new mapping is never served from room the process holds already.
TEST(Typeahead, WhatComesOnceMemoryFailsIsCountedAndWhatCameFirstIsKeptWhole) {
  constexpr std::size_t k_read = 4096;  // a read of the terminal's worth
  const std::string out = in_child([]() -> std::string {
    (void)take_all();
    (void)take_typeahead_dropped();
    const std::string piece = repeated("é", k_read / 2);
    // 1,000 bytes first, so that a piece of 4 KiB straddles the end of the
    // second block; then a block and a half.
    append_typeahead(repeated("é", 500));
    for (int i = 0; i < 384; ++i) append_typeahead(piece);
    rlimit was{};
    if (::getrlimit(RLIMIT_AS, &was) != 0) return "no limit read";
    rlimit tight = was;
    tight.rlim_cur = mapped_bytes() + (std::size_t{256} << 10);
    if (::setrlimit(RLIMIT_AS, &tight) != 0) return "no limit set";
    // 127 fill the second block, the 128th straddles its end.
    for (int i = 0; i < 256; ++i) append_typeahead(piece);
    append_typeahead("tail");
    if (::setrlimit(RLIMIT_AS, &was) != 0) return "limit not lifted";
    const std::string kept = take_all();
    std::string said = kept == repeated("é", 500) + repeated(piece, 384 + 127)
                           ? "kept what came first"
                           : "kept " + std::to_string(kept.size()) + " bytes";
    said += ", dropped " + std::to_string(take_typeahead_dropped());
    append_typeahead("again");
    return said + ", then kept " + take_all();
  });
  EXPECT_EQ(out, "kept what came first, dropped " + std::to_string((256 - 127) * (k_read / 2) + 4) +
                     ", then kept again");
}

}  // namespace
}  // namespace velk::platform
