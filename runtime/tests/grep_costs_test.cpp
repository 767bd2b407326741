// What a search costs where real trees hold awkward files: one very long
// line, a file cut short while it is counted, a rare literal, a deep page.
// Memory is read from the kernel's peak for this process, reset before each
// search; the work from what this thread handed to the engine (a search of
// fewer than 16 files runs on the calling thread, and a piece no longer
// than 1 MiB is searched there too).

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/scan_stats.h"
#include "platform/tests/support/text_file.h"
#include "platform/tests/temp_dir.h"
#include "runtime/search.h"

namespace velk::runtime {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The peak resident memory since the last reset_peak, in bytes.
std::uint64_t peak_memory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
std::uint64_t resident_memory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);) {
    if (line.starts_with("rchar: ")) return std::stoull(line.substr(7));
  }
  return 0;
}

constexpr std::uint64_t k_mib = std::uint64_t{1} << 20;

class GrepCostsTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = fs::canonical(dir_.path()); }

  std::string abs(const std::string& rel) const { return (root_ / rel).string(); }

  GrepSearchOutput grep(GrepSearchInput in) {
    if (in.path) in.path = abs(*in.path);
    auto out = grep_search_files(in);
    EXPECT_TRUE(out.has_value()) << out.error().message;
    return out.value_or(GrepSearchOutput{});
  }

  // The peak memory a search adds to what the process holds before it.
  std::uint64_t memory_of(const GrepSearchInput& in, GrepSearchOutput* out = nullptr) {
    const std::uint64_t before = resident_memory();
    reset_peak();
    GrepSearchOutput got = grep(in);
    const std::uint64_t peak = peak_memory();
    if (out != nullptr) *out = std::move(got);
    return peak > before ? peak - before : 0;
  }

  platform::TempDir dir_;
  fs::path root_;
};

// A line of a GiB (a disk image's zeros, a one-line dump) without the
// literal is looked through, not held: a piece of memory in every mode.
TEST_F(GrepCostsTest, ALongLineWithoutTheLiteralIsNotHeld) {
  ASSERT_TRUE(velk::testing::write_sparse(root_ / "wide/zeros.img", std::uint64_t{1} << 30, 0,
                                          "no line feed here"));
  testing::write_text(root_ / "wide/notes.txt", "the needle\n");
  for (const char* mode : {"files_with_matches", "content", "count"}) {
    SCOPED_TRACE(mode);
    GrepSearchOutput out;
    EXPECT_LT(memory_of({.pattern = "needle", .path = "wide", .output_mode = mode}, &out),
              32 * k_mib);
    EXPECT_EQ(out.filenames, Strings{abs("wide/notes.txt")});
  }
}

// A long line that holds the literal is held once, in room that grew
// without copying: about the line, not twice it.
TEST_F(GrepCostsTest, ALongLineWithTheLiteralIsHeldOnce) {
  const std::uint64_t line = 256 * k_mib;
  ASSERT_TRUE(
      velk::testing::write_sparse(root_ / "wide/dump.json", line + 1, line - 6, "needle\n"));
  for (const char* mode : {"files_with_matches", "count"}) {
    SCOPED_TRACE(mode);
    GrepSearchOutput out;
    const std::uint64_t used =
        memory_of({.pattern = "needle", .path = "wide", .output_mode = mode}, &out);
    EXPECT_LT(used, line + 48 * k_mib);
    EXPECT_EQ(out.filenames, Strings{abs("wide/dump.json")});
  }
}

// Minified bundles of a few MiB, one line each (a node_modules tree): the
// room the first one grew is kept for the next, whose line goes into pages
// already there, and a line whose literal comes late is read once.
TEST_F(GrepCostsTest, BundlesOfOneLineShareTheRoomTheFirstGrew) {
  constexpr int k_bundles = 12;  // fewer than 16: this thread reads them all
  const std::uint64_t line = 3 * k_mib;
  for (int k = 0; k < k_bundles; ++k) {
    const fs::path path = root_ / ("node_modules/p" + std::to_string(k) + "/index.min.js");
    ASSERT_TRUE(velk::testing::write_sparse(path, line, line - 512 * 1024, "needle"));
    std::ofstream(path, std::ios::binary | std::ios::app) << "\n";
  }
  platform::t_scan_stats = {};
  const std::uint64_t read_before = bytes_read();
  GrepSearchOutput out;
  const std::uint64_t used =
      memory_of({.pattern = "needle", .path = "node_modules", .head_limit = 0}, &out);
  const std::uint64_t read = bytes_read() - read_before;
  EXPECT_EQ(out.num_files, static_cast<std::size_t>(k_bundles));
  EXPECT_LE(platform::t_scan_stats.buffer_growths, 3u);
  // The first line is read twice (its literal comes past the first piece),
  // the others once.
  EXPECT_LT(read, (k_bundles + 3) * line);
  EXPECT_LT(used, 32 * k_mib);
}

// A tree of minified bundles (one line of a few MiB each, holding the
// literal) does not start a thread for each file's step: the steps over
// long lines share step threads, which wait a while for the next step.
TEST_F(GrepCostsTest, LongLinesDoNotStartAThreadEach) {
  std::string line;
  while (line.size() < 3 * k_mib / 2) line += "var a=function(){return b.velkneedle(c)};";
  line += '\n';
  for (int i = 0; i < 12; ++i) {
    testing::write_text(root_ / ("node_modules/p" + std::to_string(i) + "/index.min.js"), line);
  }
  for (const char* pattern : {"velkneedle", "return [a-z]\\.velkneedle", "velkneedle.*\\}"}) {
    for (const char* mode : {"files_with_matches", "count"}) {
      SCOPED_TRACE(std::string(pattern) + " " + mode);
      platform::t_scan_stats = {};
      const auto out =
          grep({.pattern = pattern, .path = "node_modules", .output_mode = mode, .head_limit = 0});
      EXPECT_EQ(out.num_files, 12u);
      EXPECT_LE(platform::t_scan_stats.step_threads, 1u);
    }
  }
}

// A log cut to nothing while it is counted over its mapping (logrotate's
// copytruncate): the count stops, the file is left out, and what was cut
// off costs no memory.
TEST_F(GrepCostsTest, AFileCutShortWhileCountedCostsNothingMore) {
  std::string lines;
  while (lines.size() < k_mib) lines += "#include <x> then return 1;\n";
  const std::uint64_t size = std::uint64_t{4} << 30;
  ASSERT_TRUE(velk::testing::write_sparse(root_ / "logs/app.log", size, 0, lines));
  testing::write_text(root_ / "logs/other.log", "#include\nreturn\n");
  std::atomic<bool> searching{true};
  const std::uint64_t read_before = bytes_read();
  // Once the file has been read through, the count runs over its mapping.
  std::thread rotate([&] {
    while (searching && bytes_read() - read_before < size) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_EQ(::truncate((root_ / "logs/app.log").c_str(), 0), 0);
  });
  GrepSearchOutput out;
  const std::uint64_t used = memory_of(
      {.pattern = "include.{0,80}return", .path = "logs", .output_mode = "count", .multiline = true},
      &out);
  searching = false;
  rotate.join();
  EXPECT_LT(used, 256 * k_mib);
  EXPECT_EQ(out.filenames, Strings{abs("logs/other.log")});
  EXPECT_EQ(out.num_matches, 1u);
}

// The same log counted line by line (the pattern holds no line feed), cut
// to nothing once the count is a GiB in: what was counted before the cut is
// not the file's count, and it is left out. Appended to instead, as a log
// is, it is counted to its new end.
TEST_F(GrepCostsTest, AFileCutShortWhileCountedByLinesIsLeftOutAndOneThatGrowsIsCounted) {
  std::string lines;
  std::uint64_t matching = 0;
  for (; lines.size() < k_mib; ++matching) lines += "#include <x> then return 1;\n";
  const fs::path log = root_ / "logs/app.log";
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "cut" : "grown");
    ASSERT_TRUE(velk::testing::write_sparse(log, std::uint64_t{4} << 30, 0, lines));
    testing::write_text(root_ / "logs/other.log", "#include\nreturn\n#include then return\n");
    std::atomic<bool> searching{true};
    const std::uint64_t read_before = bytes_read();
    std::thread change([&] {
      while (searching && bytes_read() - read_before < (std::uint64_t{1} << 30)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (cut) {
        ASSERT_EQ(::truncate(log.c_str(), 0), 0);
      } else {
        std::ofstream(log, std::ios::app) << "\n#include then return\n";
      }
    });
    const auto out =
        grep({.pattern = "include.{0,80}return", .path = "logs", .output_mode = "count"});
    searching = false;
    change.join();
    Strings listed = out.filenames;
    std::sort(listed.begin(), listed.end());
    if (cut) {
      EXPECT_EQ(listed, Strings{abs("logs/other.log")});
      EXPECT_EQ(out.num_matches, 1u);
    } else {
      EXPECT_EQ(listed, (Strings{abs("logs/app.log"), abs("logs/other.log")}));
      EXPECT_EQ(out.num_matches, matching + 2);
    }
  }
  // A file of /sys says 4096 bytes whatever it holds, and was not cut.
  for (const char* sys : {"/sys/devices/system/cpu/online", "/sys/kernel/uevent_seqnum"}) {
    std::ifstream in(sys);
    std::string text;
    if (!std::getline(in, text) || text.empty()) continue;
    const auto out = grep({.pattern = ".", .path = sys, .output_mode = "count"});
    EXPECT_EQ(out.filenames, Strings{sys});
    EXPECT_EQ(out.num_matches, text.size()) << text;
    break;
  }
}

// A count of a pattern that holds no line feed hands the engine the lines
// that hold its literal, not the text from one match to the next.
TEST_F(GrepCostsTest, ACountLooksOnlyAtTheLinesHoldingARareLiteral) {
  std::string text;
  std::uint64_t rare = 0;
  for (int i = 0; text.size() < 4 * k_mib; ++i) {
    const bool marked = i % 20000 == 7;
    rare += marked ? 1 : 0;
    text += marked ? "the rare one: a12345Q and e-----Q\n"
                   : "plain words of the example, line " + std::to_string(i) + "\n";
  }
  testing::write_text(root_ / "src/big.txt", text);
  platform::t_scan_stats = {};
  const auto out = grep({.pattern = "[ae].{5}Q", .path = "src", .output_mode = "count"});
  EXPECT_EQ(out.num_matches, 2 * rare);
  EXPECT_LT(platform::t_scan_stats.engine_bytes, 64u * 1024);
}

// Where nothing matches, a content search does the work of a search for
// files: no lines are counted.
TEST_F(GrepCostsTest, ContentWithoutAMatchCountsNoLines) {
  for (int i = 0; i < 10; ++i) {
    std::string text;
    for (int k = 0; k < 2000; ++k) text += "line " + std::to_string(k) + " of a source file\n";
    testing::write_text(root_ / ("tree/f" + std::to_string(i) + ".txt"), text);
  }
  for (const char* mode : {"files_with_matches", "content"}) {
    SCOPED_TRACE(mode);
    platform::t_scan_stats = {};
    const auto out = grep({.pattern = "velkneedle", .path = "tree", .output_mode = mode});
    EXPECT_EQ(out.num_files, 0u);
    EXPECT_EQ(platform::t_scan_stats.newline_bytes, 0u);
  }
}

// A deep page (offset half the lines of a file where every line matches)
// holds the page, not every line before it.
TEST_F(GrepCostsTest, ADeepPageHoldsThePageNotTheLinesBeforeIt) {
  std::string text;
  text.reserve(64 * k_mib);
  for (int i = 0; text.size() < 48 * k_mib; ++i) text += "match " + std::to_string(i) + "\n";
  std::uint64_t lines = 0;
  for (const char c : text) lines += c == '\n';
  testing::write_text(root_ / "deep/all.txt", text);
  text = {};
  GrepSearchOutput out;
  const std::uint64_t used = memory_of({.pattern = "match",
                                        .path = "deep",
                                        .output_mode = "content",
                                        .head_limit = 20,
                                        .offset = lines / 2},
                                       &out);
  EXPECT_LT(used, 32 * k_mib);
  ASSERT_TRUE(out.content.has_value());
  EXPECT_EQ(out.num_lines, 20u);
  EXPECT_TRUE(out.content->starts_with(abs("deep/all.txt") + ":" + std::to_string(lines / 2 + 1) +
                                       ":match " + std::to_string(lines / 2) + "\n"))
      << out.content->substr(0, 200);
}

// A deep page over several files where every line matches, beginning half
// way down the first file searched: the files after it hold what the page
// can still use, not every line up to the page's end, with context or
// without; so do the files searched ahead of those before them (eighteen
// files are searched on several threads). Lines of two bytes make result
// lines some twenty times longer.
TEST_F(GrepCostsTest, ADeepPageOverSeveralFilesHoldsThePageNotTheFilesAfterIt) {
  struct Tree {
    int files;
    int lines;
  };
  for (const Tree tree : {Tree{2, 3000000}, Tree{18, 400000}}) {
    std::string text;
    text.reserve(2 * static_cast<std::size_t>(tree.lines));
    for (int i = 0; i < tree.lines; ++i) text += "m\n";
    const std::string folder = "deep" + std::to_string(tree.files);
    for (int f = 0; f < tree.files; ++f) {
      testing::write_text(root_ / folder / ("f" + std::to_string(f) + ".txt"), text);
    }
    // With -C 1 the lines of the file's windows are 2, 3, 3, ...: the page
    // begins with the window of the line half way.
    const std::uint64_t half = static_cast<std::uint64_t>(tree.lines) / 2;
    for (const std::uint64_t context : {0, 1}) {
      SCOPED_TRACE(folder + " -C " + std::to_string(context));
      const std::uint64_t offset = context == 0 ? half : 2 + 3 * (half - 1);
      GrepSearchOutput out;
      const std::uint64_t used = memory_of({.pattern = "m",
                                            .path = folder,
                                            .output_mode = "content",
                                            .context_short = context,
                                            .head_limit = 20,
                                            .offset = offset},
                                           &out);
      EXPECT_LT(used, 32 * k_mib);
      ASSERT_TRUE(out.content.has_value());
      EXPECT_EQ(out.num_lines, 20u);
      const std::string first = out.content->substr(0, out.content->find('\n'));
      EXPECT_TRUE(first.starts_with(abs(folder + "/f")) &&
                  first.ends_with(".txt:" + std::to_string(context == 0 ? half + 1 : half) + ":m"))
          << first;
    }
  }
}

}  // namespace
}  // namespace velk::runtime
