/*
 * Tests glob_search_files and grep_search_files against real files in a temporary folder. The
 * SearchTest fixture makes that folder the working directory for each test and restores the old
 * one afterwards. Its put helper writes each file byte for byte and stamps it with a chosen
 * modification time, so newest-first orders can be predicted. Its grep helper turns an error into
 * a test failure and carries on with an empty result. The tests cover ordering, caps, filters,
 * context windows, paging against the whole result, error texts, reading big or non-UTF-8 files,
 * and stopping on SIGINT through a derived fixture that installs interrupt forwarding.
 */
#include "runtime/search.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>

#include "platform/process.h"
#include "platform/tests/support/text_file.h"
#include "platform/tests/temp_dir.h"

namespace velk::runtime {
namespace {

using platform::TempDir;
using Strings = std::vector<std::string>;

// Each test runs with the current directory set to a fresh temporary folder, so relative patterns,
// relative paths and an absent path all resolve against root_.
class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old directory is saved before switching, and TearDown restores it. The working directory
    // is process-wide, so these tests cannot share a process with anything that relies on the
    // current directory.
    old_ = std::filesystem::current_path();
    // canonical resolves any symlinks in the temporary path, so the names that abs builds are
    // spelled the way the searches report them.
    root_ = std::filesystem::canonical(dir_.path());
    std::filesystem::current_path(root_);
  }
  void TearDown() override { std::filesystem::current_path(old_); }

  // The default time of 1'000'000 seconds gives every file the same stamp, so only tests that pass
  // their own times depend on the newest-first order.
  std::string put(const std::string& rel, std::string_view text, time_t mtime = 1'000'000) {
    const auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    // Access and modification times are both set to whole seconds; the result of utimensat is not
    // checked.
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    return p.string();
  }
  std::string abs(const std::string& rel) const { return (root_ / rel).string(); }

  // On failure the error message goes into the test log and an empty output is returned, so later
  // checks fail on the values instead of crashing.
  GrepSearchOutput grep(GrepSearchInput in) {
    auto out = grep_search_files(in);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
    return out ? *out : GrepSearchOutput{};
  }

  TempDir dir_;
  std::filesystem::path old_;
  std::filesystem::path root_;
};

TEST_F(SearchTest, GlobListsNewestFirstAndKeepsNameOrderOnTies) {
  put("b.txt", "", 10 * 3600);
  put("a.txt", "", 11 * 3600);
  put("c.txt", "", 9 * 3600);
  put("d.txt", "", 10 * 3600);
  put("sub/e.txt", "", 1);
  auto out = glob_search_files("*.txt", std::nullopt);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->filenames, (Strings{abs("a.txt"), abs("b.txt"), abs("d.txt"), abs("c.txt")}));
  EXPECT_EQ(out->num_files, 4u);
  EXPECT_FALSE(out->truncated);
  auto deep = glob_search_files("**/*.txt", std::nullopt);
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(deep->num_files, 5u);
  EXPECT_EQ(deep->filenames.back(), abs("sub/e.txt"));
}

// 150 matches are capped at 100 and marked truncated. Exactly 100 matches are not truncated, so
// the flag means more files existed than were listed.
TEST_F(SearchTest, GlobCapsAtOneHundred) {
  for (int i = 0; i < 150; ++i) put("many/f" + std::to_string(i) + ".txt", "");
  for (int i = 0; i < 100; ++i) put("exact/f" + std::to_string(i) + ".txt", "");
  auto many = glob_search_files("*.txt", "many");
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->num_files, 100u);
  EXPECT_EQ(many->filenames.size(), 100u);
  EXPECT_TRUE(many->truncated);
  auto exact = glob_search_files("*.txt", "exact");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->num_files, 100u);
  EXPECT_FALSE(exact->truncated);
}

// dir.txt is a folder whose name matches and broken.txt points at nothing; neither is listed. The
// link to a file is listed under its own name. The list is sorted because link and target share a
// modification time.
TEST_F(SearchTest, GlobSkipsFoldersAndBrokenLinksButFollowsFileLinks) {
  put("real.txt", "");
  std::filesystem::create_directory(root_ / "dir.txt");
  std::filesystem::create_symlink(root_ / "real.txt", root_ / "link.txt");
  std::filesystem::create_symlink(root_ / "gone", root_ / "broken.txt");
  auto out = glob_search_files("*.txt", std::nullopt);
  ASSERT_TRUE(out.has_value());
  std::sort(out->filenames.begin(), out->filenames.end());
  EXPECT_EQ(out->filenames, (Strings{abs("link.txt"), abs("real.txt")}));
}

// The position counts characters of the base path joined with the pattern. For example, if root_
// is "/tmp/r" (6 chars), the joined text is "/tmp/r/a**" and the reported position is 7, the index
// of the bad component.
TEST_F(SearchTest, GlobErrorsCountThePositionInTheJoinedPattern) {
  auto out = glob_search_files("a**", std::nullopt);
  ASSERT_FALSE(out.has_value());
  const std::size_t base_chars = root_.string().size() + 1;  // ASCII temp path plus "/"
  EXPECT_EQ(out.error().message, "Pattern syntax error near position " +
                                     std::to_string(base_chars) +
                                     ": recursive wildcards must form a single path component");
  // A base folder that does not exist is an error, not an empty list.
  auto missing = glob_search_files("*", "no-such-dir");
  ASSERT_FALSE(missing.has_value());
}

// Read as a pattern, the base would also match "we1ird-x"; only the file under the literal folder
// may come back.
TEST_F(SearchTest, GlobBaseWithMetacharactersIsTakenLiterally) {
  put("we[1]ird*/f.txt", "");
  put("we1ird-x/g.txt", "");
  auto out = glob_search_files("*.txt", "we[1]ird*");
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->filenames, (Strings{abs("we[1]ird*/f.txt")}));
}

// The pattern is a regular expression. Without output_mode, only file names are given and every
// count and page field stays absent.
TEST_F(SearchTest, GrepDefaultModeListsFilesOnly) {
  put("a.txt", "hello\n");
  put("b.txt", "nothing\n");
  auto out = grep({.pattern = "hel+o"});
  EXPECT_EQ(out.mode, "files_with_matches");
  EXPECT_EQ(out.filenames, Strings{abs("a.txt")});
  EXPECT_EQ(out.num_files, 1u);
  EXPECT_FALSE(out.content.has_value());
  EXPECT_FALSE(out.num_lines.has_value());
  EXPECT_FALSE(out.num_matches.has_value());
  EXPECT_FALSE(out.applied_limit.has_value());
  EXPECT_FALSE(out.applied_offset.has_value());
}

TEST_F(SearchTest, GrepContentWindowsRepeatOverlappingLines) {
  std::string text;
  for (int i = 1; i <= 10; ++i)
    text += (i == 5 || i == 6 ? "hit" : "line") + std::to_string(i) + "\n";
  const std::string f = put("f.txt", text);
  auto out = grep({.pattern = "hit", .output_mode = "content", .context_short = 1});
  EXPECT_EQ(*out.content, f + ":4:line4\n" + f + ":5:hit5\n" + f + ":6:hit6\n" + f + ":5:hit5\n" +
                              f + ":6:hit6\n" + f + ":7:line7");
  EXPECT_EQ(out.num_lines, 6u);
  // With line_numbers false, each line is only "path:text".
  auto plain = grep({.pattern = "hit5", .output_mode = "content", .line_numbers = false});
  EXPECT_EQ(*plain.content, f + ":hit5");
}

TEST_F(SearchTest, GrepContextPrecedenceAndFileEdges) {
  const std::string f = put("f.txt", "m1\nx\nx\nx\nm5\n");
  struct Case {
    GrepSearchInput input;
    Strings lines;
  };
  auto lines_of = [&](std::initializer_list<int> ns) {
    Strings out;
    // Entry 0 is a placeholder so that text[n] is the text of line n.
    const char* text[] = {"", "m1", "x", "x", "x", "m5"};
    for (int n : ns) out.push_back(f + ":" + std::to_string(n) + ":" + text[n]);
    return out;
  };
  // The cases in order: before and after clip at the file's edges, and a huge after stops at the
  // last line. context overrides context_short (0 beats 3). An explicit after 0 still lets
  // context_short give three lines before. An explicit before 0 still lets context_short give one
  // line after.
  const Case cases[] = {
      {{.pattern = "m1", .before = 5}, lines_of({1})},
      {{.pattern = "m5", .after = 5}, lines_of({5})},
      {{.pattern = "m1", .after = 1000000}, lines_of({1, 2, 3, 4, 5})},
      {{.pattern = "x", .context_short = 3, .context = 0}, lines_of({2, 3, 4})},
      {{.pattern = "m5", .after = 0, .context_short = 3}, lines_of({2, 3, 4, 5})},
      {{.pattern = "m1", .before = 0, .context_short = 1}, lines_of({1, 2})},
  };
  // Each case is taken by copy so output_mode can be set on it.
  for (auto c : cases) {
    c.input.output_mode = "content";
    auto out = grep(c.input);
    std::string expected;
    for (std::size_t i = 0; i < c.lines.size(); ++i) expected += (i ? "\n" : "") + c.lines[i];
    EXPECT_EQ(*out.content, expected) << c.input.pattern;
  }
}

// Count mode counts matches, not lines: three on a.txt's single line plus four in b.txt make 7.
TEST_F(SearchTest, GrepCountsMatchesOverWholeText) {
  put("a.txt", "x x x");
  put("b.txt", "x\nx\nx\nx\n");
  put("empty.txt", "");
  auto out = grep({.pattern = "x", .output_mode = "count"});
  EXPECT_EQ(out.num_matches, 7u);
  std::sort(out.filenames.begin(), out.filenames.end());
  EXPECT_EQ(out.filenames, (Strings{abs("a.txt"), abs("b.txt")}));
  // "^$" matches an empty file once when counting, yet the default line-based mode does not list
  // that file.
  auto empty_pattern = grep({.pattern = "^$", .path = "empty.txt", .output_mode = "count"});
  EXPECT_EQ(empty_pattern.num_matches, 1u);
  EXPECT_EQ(empty_pattern.filenames, Strings{abs("empty.txt")});
  auto lines_mode = grep({.pattern = "^$", .path = "empty.txt"});
  EXPECT_TRUE(lines_mode.filenames.empty());
  put("ml.txt", "a\nb");
  // With multiline, "a.b" matches across the line feed when counting over the whole text, but
  // content mode lists no file.
  EXPECT_EQ(grep({.pattern = "a.b", .path = "ml.txt", .output_mode = "count", .multiline = true})
                .num_matches,
            1u);
  EXPECT_TRUE(
      grep({.pattern = "a.b", .path = "ml.txt", .output_mode = "content", .multiline = true})
          .filenames.empty());
}

// Mode words are case-sensitive. "Count" is echoed back unchanged, yields no match count, and
// still lists the matching file.
TEST_F(SearchTest, GrepModeWordsAreExact) {
  put("a.txt", "x");
  auto out = grep({.pattern = "x", .output_mode = "Count"});
  EXPECT_EQ(out.mode, "Count");
  EXPECT_FALSE(out.num_matches.has_value());
  EXPECT_EQ(out.num_files, 1u);
}

// type "md" keeps only notes.md: not the upper-case extension, not a name that is only ".md", and
// not Makefile. An unknown type name matches nothing. bad.txt holds a byte that is invalid in
// UTF-8 and is absent from "*.txt".
TEST_F(SearchTest, GrepTypeAndGlobFilters) {
  put("notes.md", "x");
  put("NOTES.MD", "x");
  put("Makefile", "x");
  put(".md", "x");
  put("deep/a/b.txt", "x");
  put("top.txt", "x");
  put("bad.txt", "x\xff");
  auto md = grep({.pattern = "x", .type = "md"});
  EXPECT_EQ(md.filenames, Strings{abs("notes.md")});
  EXPECT_TRUE(grep({.pattern = "x", .type = "markdown"}).filenames.empty());
  auto txt = grep({.pattern = "x", .glob = "*.txt"});
  std::sort(txt.filenames.begin(), txt.filenames.end());
  EXPECT_EQ(txt.filenames, (Strings{abs("deep/a/b.txt"), abs("top.txt")}));
  EXPECT_TRUE(grep({.pattern = "x", .glob = "deep/*.txt"}).filenames.empty());
}

TEST_F(SearchTest, GrepPaginates) {
  for (int i = 0; i < 300; ++i) put("p/f" + std::to_string(i), "x");
  // Without head_limit, 250 of 300 files come back and applied_limit reports the cut. head_limit 0
  // removes the cap.
  auto def = grep({.pattern = "x", .path = "p"});
  EXPECT_EQ(def.num_files, 250u);
  EXPECT_EQ(def.applied_limit, 250u);
  auto all = grep({.pattern = "x", .path = "p", .head_limit = 0});
  EXPECT_EQ(all.num_files, 300u);
  EXPECT_FALSE(all.applied_limit.has_value());
  // Offset 290 leaves 10 files, fewer than the limit, so applied_limit stays absent. Offset 0 is
  // not reported as applied.
  auto tail = grep({.pattern = "x", .path = "p", .offset = 290});
  EXPECT_EQ(tail.num_files, 10u);
  EXPECT_EQ(tail.applied_offset, 290u);
  EXPECT_FALSE(tail.applied_limit.has_value());
  auto zero = grep({.pattern = "x", .path = "p", .offset = 0});
  EXPECT_FALSE(zero.applied_offset.has_value());
  // In content mode the limit counts lines. Each file has one line, so skipping one and taking
  // five gives five lines from five files.
  auto content =
      grep({.pattern = "x", .path = "p", .output_mode = "content", .head_limit = 5, .offset = 1});
  EXPECT_EQ(content.num_lines, 5u);
  EXPECT_EQ(content.num_files, 5u);
  EXPECT_EQ(content.applied_limit, 5u);
}

// Spreading 500 files over 7 folders gives a walk big enough for several threads. Repeated runs
// must give identical names and text.
TEST_F(SearchTest, GrepResultsFollowTheWalkOrder) {
  // Many files so the search runs on several threads; the order must still
  // be the walk's.
  for (int i = 0; i < 500; ++i)
    put("o/d" + std::to_string(i % 7) + "/f" + std::to_string(i), "hit\n");
  auto first = grep({.pattern = "hit", .path = "o", .output_mode = "content", .head_limit = 0});
  for (int i = 0; i < 3; ++i) {
    auto again = grep({.pattern = "hit", .path = "o", .output_mode = "content", .head_limit = 0});
    EXPECT_EQ(again.filenames, first.filenames);
    EXPECT_EQ(again.content, first.content);
  }
  EXPECT_EQ(first.num_files, 500u);
}

// A search stops reading files once the page it gives is known; every page
// must be the one cut from the whole result.
TEST_F(SearchTest, GrepPagesAreCutsOfTheWholeResult) {
  for (int i = 0; i < 600; ++i) {
    std::string text;
    for (int line = 0; line < 8; ++line) {
      text += ((i * 7 + line * 3) % 11 < (i % 4) ? "hit " : "miss ") + std::to_string(line) + "\n";
    }
    put("w/d" + std::to_string(i % 9) + "/f" + std::to_string(i), text);
  }
  // Splits on line feeds with no final one expected; absent or empty content gives no lines.
  auto lines_of = [](const std::optional<std::string>& content) {
    Strings lines;
    if (!content || content->empty()) return lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = content->find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(content->substr(start, nl - start));
    }
    lines.push_back(content->substr(start));
    return lines;
  };
  // Offset and end are clamped to the size, so Page{5000, 1} is expected to be empty.
  auto cut = [](const Strings& all, std::uint64_t offset, std::uint64_t limit) {
    const auto from = std::min<std::size_t>(offset, all.size());
    const auto to = std::min<std::size_t>(from + limit, all.size());
    return Strings(all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to));
  };
  struct Page {
    std::uint64_t offset;
    std::uint64_t limit;
  };
  for (const char* mode : {"content", "files_with_matches"}) {
    // Each mode is checked with and without one line of context, since context lines count toward
    // a content page.
    for (const std::optional<std::uint64_t> context : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1}}) {
      GrepSearchInput whole_input{.pattern = "hit", .path = "w", .output_mode = mode, .head_limit = 0};
      whole_input.context = context;
      const auto whole = grep(whole_input);
      const Strings all_lines = lines_of(whole.content);
      for (const Page page : {Page{0, 250}, Page{1, 5}, Page{10, 3}, Page{0, 1}, Page{430, 10}, Page{0, 5000},
                              Page{5000, 1}}) {
        SCOPED_TRACE(std::string(mode) + " context " + std::to_string(context.value_or(0)) + " offset " +
                     std::to_string(page.offset) + " limit " + std::to_string(page.limit));
        GrepSearchInput input{.pattern = "hit", .path = "w", .output_mode = mode, .head_limit = page.limit,
                              .offset = page.offset};
        input.context = context;
        const auto got = grep(input);
        EXPECT_EQ(got.filenames, cut(whole.filenames, page.offset, page.limit));
        EXPECT_EQ(got.num_files, got.filenames.size());
        // A page is cut from output lines in content mode and from file names otherwise.
        const Strings& results = std::string(mode) == "content" ? all_lines : whole.filenames;
        // applied_limit is expected only when results remain beyond the page. For Page{5000, 1}
        // nothing remains, so it must be absent.
        const bool more = results.size() > page.offset && results.size() - page.offset > page.limit;
        EXPECT_EQ(got.applied_limit, more ? std::optional<std::uint64_t>(page.limit) : std::nullopt);
        if (std::string(mode) == "content") {
          EXPECT_EQ(lines_of(got.content), cut(all_lines, page.offset, page.limit));
          EXPECT_EQ(got.num_lines, cut(all_lines, page.offset, page.limit).size());
        }
      }
    }
  }
}

// A backreference gets its own message. When both the regex and the glob are bad, the regex error
// is the one reported. A bad glob reports position 0.
TEST_F(SearchTest, GrepErrorTexts) {
  put("a.txt", "x");
  auto backref = grep_search_files({.pattern = "(a)\\1"});
  ASSERT_FALSE(backref.has_value());
  EXPECT_EQ(backref.error().message, "backreferences are not supported");
  auto syntax = grep_search_files({.pattern = "(", .glob = "[x"});
  ASSERT_FALSE(syntax.has_value());
  EXPECT_TRUE(syntax.error().message.starts_with("regex parse error:"));
  auto glob = grep_search_files({.pattern = "x", .glob = "[x"});
  ASSERT_FALSE(glob.has_value());
  EXPECT_EQ(glob.error().message, "Pattern syntax error near position 0: invalid range pattern");
}

TEST_F(SearchTest, GrepFailsOnUnreadableFolder) {
  // root ignores folder modes, so the unreadable folder would be read and the test would prove
  // nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  put("locked/a.txt", "x");
  std::filesystem::permissions(root_ / "locked", std::filesystem::perms::none);
  auto out = grep_search_files({.pattern = "x"});
  // Modes are restored before the assertion so the folder can still be removed if the check fails.
  std::filesystem::permissions(root_ / "locked", std::filesystem::perms::owner_all);
  ASSERT_FALSE(out.has_value());
  // grep fails the whole search with an IO error that names the locked folder.
  EXPECT_TRUE(out.error().message.starts_with("IO error for operation on " + abs("locked") + ": "));
}

// Unlike grep, glob passes over the locked folder and lists the rest.
TEST_F(SearchTest, GlobSkipsUnreadableFolders) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  put("open/a.txt", "");
  put("locked/b.txt", "");
  std::filesystem::permissions(root_ / "locked", std::filesystem::perms::none);
  auto out = glob_search_files("**/*.txt", std::nullopt);
  std::filesystem::permissions(root_ / "locked", std::filesystem::perms::owner_all);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->filenames, Strings{abs("open/a.txt")});
}

// A big file is read in pieces, and whole: marks at its start, across the
// pieces' seams and at its end all count.
TEST_F(SearchTest, GrepReadsABigFileWhole) {
  // Nine MiB of dots. The needles sit at the very start, straddle the 4 MiB and 8 MiB offsets
  // (beginning 3 bytes and 1 byte before them), and end on the last byte, so a count of 4 shows
  // that none was lost.
  std::string big(std::size_t{9} << 20, '.');
  for (const std::size_t at :
       {std::size_t{0}, (std::size_t{4} << 20) - 3, (std::size_t{8} << 20) - 1, big.size() - 6}) {
    big.replace(at, 6, "needle");
  }
  put("big.txt", big);
  const auto out = grep({.pattern = "needle", .output_mode = "count"});
  EXPECT_EQ(out.num_matches, 4u);
  EXPECT_FALSE(out.interrupted.has_value());
}

// Bytes this process has read so far, by every thread.
std::uint64_t bytes_read() {
  // rchar in Linux's /proc/self/io counts bytes returned by read calls of the whole process,
  // including those never stored. Without that line, the function returns 0.
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);) {
    if (line.starts_with("rchar: ")) return std::stoull(line.substr(7));
  }
  return 0;
}

// A file that is not UTF-8 (model weights, an archive) costs the piece
// where that shows, not its size, in every mode.
TEST_F(SearchTest, AFileThatIsNotUtf8CostsOnlyItsFirstPiece) {
  const auto weights = root_ / "model.bin";
  ASSERT_TRUE(testing::write_sparse_lines(weights, std::uint64_t{1} << 30, 1 << 20));
  // Overwrites the first byte with 0xFF, which never appears in UTF-8, so the file is invalid from
  // its start.
  std::fstream(weights, std::ios::in | std::ios::out | std::ios::binary).write("\xff", 1);
  put("notes.txt", "a needle\n");
  for (const char* mode : {"files_with_matches", "content", "count"}) {
    const std::uint64_t before = bytes_read();
    const auto out = grep({.pattern = "needle", .output_mode = mode});
    // Each search must read under 4 MiB in total, far less than the big file.
    EXPECT_LT(bytes_read() - before, std::uint64_t{4} << 20) << mode;
    EXPECT_EQ(out.filenames, Strings{abs("notes.txt")}) << mode;
  }
}

// Ctrl-C as the thread that runs a search sees it.
class SearchInterruptTest : public SearchTest {
 protected:
  // Forwarding is installed after the base setup and removed before the base teardown, so it
  // exists only while the test body runs.
  void SetUp() override {
    SearchTest::SetUp();
    forwarding_.emplace(platform::InterruptNotice::Quiet);
  }
  void TearDown() override {
    forwarding_.reset();
    SearchTest::TearDown();
  }

  std::optional<platform::InterruptForwarding> forwarding_;
};

// Before the listing ends: nothing is searched, and the results say so. A
// search on a thread that Ctrl-C does not concern (a sub-agent's) and its
// helper threads run on to the end.
TEST_F(SearchInterruptTest, ACtrlCBeforeTheListingEndsStopsBoth) {
  // 40 matching files spread over 4 folders give the listing something to walk.
  for (int i = 0; i < 40; ++i)
    put("d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt", "x\n");
  ::kill(::getpid(), SIGINT);
  ASSERT_TRUE(platform::interrupt_requested());

  // Interrupted while listing, the search reports listing true, no searched-file count, no files,
  // and still names the default mode.
  const auto grep_out = grep({.pattern = "x"});
  ASSERT_TRUE(grep_out.interrupted.has_value());
  EXPECT_TRUE(grep_out.interrupted->listing);
  EXPECT_FALSE(grep_out.interrupted->files_searched.has_value());
  EXPECT_EQ(grep_out.num_files, 0u);
  EXPECT_EQ(grep_out.mode, "files_with_matches");
  // A single-file path needs no listing, so the interruption shows as 0 of 1 files searched.
  const auto one_file = grep({.pattern = "x", .path = "d0/f0.txt"});
  ASSERT_TRUE(one_file.interrupted.has_value());
  EXPECT_FALSE(one_file.interrupted->listing);
  EXPECT_EQ(one_file.interrupted->files_searched, (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
  // Glob does not fail; it returns an empty list marked interrupted.
  const auto glob_out = glob_search_files("**/*.txt", std::nullopt);
  ASSERT_TRUE(glob_out.has_value());
  EXPECT_TRUE(glob_out->interrupted.has_value());
  EXPECT_EQ(glob_out->num_files, 0u);

  std::optional<GrepSearchOutput> beside;
  std::optional<GlobSearchOutput> beside_glob;
  std::thread([&] {
    // After detaching, this thread ignores the pending Ctrl-C, and both searches return all 40
    // files.
    platform::detach_thread_from_interrupts();
    beside = grep({.pattern = "x"});
    beside_glob = *glob_search_files("**/*.txt", std::nullopt);
  }).join();
  EXPECT_FALSE(beside->interrupted.has_value());
  EXPECT_EQ(beside->num_files, 40u);
  EXPECT_FALSE(beside_glob->interrupted.has_value());
  EXPECT_EQ(beside_glob->num_files, 40u);
}

// During the search: a file that would take a minute to read stops part
// way, and the result holds the files searched by then, all of which match
// here. Counting, where the file is read through before the engine counts,
// stops the same way.
TEST_F(SearchInterruptTest, ACtrlCDuringTheSearchKeepsWhatWasFound) {
  ASSERT_TRUE(testing::write_sparse_lines(root_ / "big.txt", std::uint64_t{64} << 30, 16 << 20));
  // One "a", fifty dashes and "Q" match "[ae].{50}Q".
  const std::string hit = "a" + std::string(50, '-') + "Q\n";
  for (int i = 0; i < 20; ++i) put("small/" + std::to_string(i) + ".txt", hit);
  for (const char* mode : {"files_with_matches", "count"}) {
    SCOPED_TRACE(mode);
    // The signal comes 300 ms in, while the big file is still being read.
    std::thread interrupter([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::kill(::getpid(), SIGINT);
    });
    const auto out = grep({.pattern = "[ae].{50}Q", .output_mode = mode});
    interrupter.join();
    ASSERT_TRUE(out.interrupted.has_value());
    ASSERT_TRUE(out.interrupted->files_searched.has_value());
    // 21 files means the 20 small ones plus big.txt. Fewer than 21 were searched because big.txt
    // was cut short. Since every small file matches, the files found equal the files searched.
    EXPECT_EQ(out.interrupted->files_searched->second, 21u);
    EXPECT_LT(out.interrupted->files_searched->first, 21u);
    EXPECT_EQ(out.num_files, out.interrupted->files_searched->first);
    for (const std::string& name : out.filenames)
      EXPECT_TRUE(name.starts_with(abs("small/"))) << name;
    // A fresh forwarding for the next mode, so the Ctrl-C recorded in this round does not stop the
    // next search before it starts.
    forwarding_.reset();
    forwarding_.emplace(platform::InterruptNotice::Quiet);
  }
}

}  // namespace
}  // namespace velk::runtime
