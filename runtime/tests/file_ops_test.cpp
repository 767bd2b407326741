/*
 * Tests the file tools: the line-splitting rule, windowed text reads, whole-file writes,
 * exact-string edits, tool path resolution, workspace-confined write targets and structured
 * patches. FileOpsTest moves the working directory into a temporary folder for each test and moves
 * it back in TearDown, so relative tool paths land there; root_ keeps that folder's canonical
 * form, against which reported paths are compared. put and get write and read raw bytes. Reads
 * over large files are checked against reference_window, which applies split_text_lines to the
 * whole text, and further cases cover special files, NUL bytes in paths and symbolic links inside
 * and outside a workspace.
 */
#include "runtime/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>

#include "platform/tests/special_files.h"
#include "platform/tests/temp_dir.h"
#include "runtime/search.h"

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
    // Canonical so that it matches the fully resolved absolute paths the tools report, even when
    // the temporary folder is reached through a link.
    root_ = std::filesystem::canonical(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(old_); }
  TempDir dir_;
  std::filesystem::path old_;
  std::filesystem::path root_;
};

// Only "\n" ends a line, and one final "\n" adds no empty line; a CR directly before LF is
// dropped, while lone CRs stay, even at the end ("b\rc\r").
TEST(SplitTextLines, FollowsTheLineRule) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(split_text_lines(""), Lines{});
  EXPECT_EQ(split_text_lines("a"), Lines{"a"});
  EXPECT_EQ(split_text_lines("a\n"), Lines{"a"});
  EXPECT_EQ(split_text_lines("\n"), Lines{""});
  EXPECT_EQ(split_text_lines("a\n\n"), (Lines{"a", ""}));
  EXPECT_EQ(split_text_lines("a\r\nb\rc\r"), (Lines{"a", "b\rc\r"}));
}

// offset counts lines skipped from zero and start_line is 1-based, clamped to one past the last
// line (offset 10 on five lines gives 6); limit 0 gives empty content, the maximum limit causes no
// overflow, and content joins lines with "\n" without a trailing one, so CRLF becomes LF.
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

// Content that is not UTF-8 gets a fixed message, a missing file passes the system error text
// through, and a folder is refused.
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

// Links are resolved before "..", as the kernel does: link becomes a/b, ".." goes to a, and
// b/./f.txt leads to a/b/f.txt.
TEST_F(FileOpsTest, ResolveToolPathIsCanonical) {
  std::filesystem::create_directories("a/b");
  put("a/b/f.txt", "x");
  std::filesystem::create_symlink("a/b", "link");
  auto p = resolve_tool_path("link/../b/./f.txt");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, root_ / "a/b/f.txt");
}

// A new file reports "create", gets its missing parent folders, has no original, and yields one
// hunk from 0 to 2 lines with every line prefixed "+".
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

// Even unchanged content lists every old line as removed and every new line as added, so the patch
// is a full replacement, not a minimal diff.
TEST_F(FileOpsTest, WriteOverTextReportsUpdateWithEveryLine) {
  put("f.txt", "a\nb\n");
  auto out = write_text_file("f.txt", "a\nb\n");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->type, "update");
  EXPECT_EQ(out->original_file, "a\nb\n");
  EXPECT_EQ(out->structured_patch[0].lines, (std::vector<std::string>{"-a", "-b", "+a", "+b"}));
}

// A file that is not UTF-8 still counts as an update, but no original is kept and the hunk has
// zero old lines.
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

// Without replace_all only the first match changes; with it matches are replaced left to right
// without overlap ("aaa" with "aa" gives "ba"). The "must differ" check precedes the search, since
// "z" to "z" does not report "not found", and any failure leaves the file untouched.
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

// The file is read before the strings are compared, so identical strings on a missing file report
// the read error, not "must differ".
TEST_F(FileOpsTest, EditOfMissingFileReportsTheReadErrorFirst) {
  auto out = edit_text_file("missing.txt", "a", "a", false);
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().message.find("No such file or directory"), std::string::npos);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The window as the line rule cuts the whole text.
std::string reference_window(std::string_view text, std::uint64_t offset, std::uint64_t limit) {
  const auto lines = split_text_lines(text);
  std::string out;
  for (std::uint64_t i = offset; i < lines.size() && i - offset < limit; ++i) {
    if (i != offset) out += '\n';
    out += lines[i];
  }
  return out;
}

// Files larger than one read, with a CRLF, a multi-byte character and a
// line boundary placed across each read's edge.
TEST_F(FileOpsTest, ReadWindowsOfLargeFilesMatchTheLineRule) {
  // text_with pads with numbered lines and then 'x' bytes so that at_edge begins exactly `before`
  // bytes ahead of edge; with before 1 and "\r\nafter", the CR is the last byte before edge and
  // the LF the first at edge.
  const std::size_t edge = std::size_t{1} << 20;
  auto text_with = [&](std::string_view at_edge, std::size_t before) {
    std::string text;
    for (int i = 0; text.size() < edge - before - 200; ++i)
      text += "line " + std::to_string(i) + "\n";
    text.append(edge - before - text.size(), 'x');
    text += at_edge;
    for (int i = 0; i < 50; ++i) text += "tail " + std::to_string(i) + "\r\n";
    return text;
  };
  const std::string texts[] = {
      text_with("\r\nafter", 1),              // CR ends one read, LF starts the next
      text_with("\xE2\x82\xAC and on\n", 2),  // the euro sign is split
      text_with("\n\nempty line\n", 0),
      text_with("no final line feed\r", 3),
  };
  for (const std::string& text : texts) {
    put("big.txt", text);
    const auto lines = split_text_lines(text);
    // The line that crosses the edge of the first read.
    const std::uint64_t k = static_cast<std::uint64_t>(
        std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(edge), '\n'));
    // The windows start before, on and after line k; UINT64_MAX marks "no limit", and k + 500 lies
    // past the 50 tail lines, testing the clamp at the end.
    const std::uint64_t windows[][2] = {{0, UINT64_MAX}, {0, 3},      {k - 1, 3},
                                        {k, 1},          {k + 1, 2},  {k - 2, UINT64_MAX},
                                        {k + 40, 100},   {k + 500, 1}};
    for (const auto& w : windows) {
      auto out =
          read_text_file("big.txt", w[0], w[1] == UINT64_MAX ? std::nullopt : std::optional(w[1]));
      ASSERT_TRUE(out.has_value()) << out.error().message;
      EXPECT_EQ(out->file.content, reference_window(text, w[0], w[1])) << w[0];
      EXPECT_EQ(out->file.total_lines, lines.size());
      // The expected start clamps the offset to the line count, and num_lines is whichever is
      // smaller, the lines left or the limit.
      const std::uint64_t start = std::min<std::uint64_t>(w[0], lines.size());
      EXPECT_EQ(out->file.start_line, start + 1);
      EXPECT_EQ(out->file.num_lines, std::min<std::uint64_t>(lines.size() - start, w[1]));
    }
  }
  // Invalid UTF-8 anywhere fails the read, however small the window.
  put("late.txt", text_with("\xFF\n", 1));
  // The bad byte lies past the first read, yet a one-line window from the top still fails, so the
  // whole file is validated, not only the lines returned.
  auto late = read_text_file("late.txt", 0, 1);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "stream did not contain valid UTF-8");
}

// A sparse file: a few lines, then a hole of 300 MiB that forms the last line.
TEST_F(FileOpsTest, LargeFilesNeedAWindow) {
  {
    // Eight bytes, then ftruncate to 300 MiB: the hole reads back as zero bytes with no newline
    // and forms a third line, so total_lines is 3.
    const int fd = ::open("huge.log", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "one\ntwo\n", 8), 8);
    ASSERT_EQ(::ftruncate(fd, off_t{300} << 20), 0);
    ::close(fd);
  }
  // An unbounded read is refused with a hint; a two-line window still succeeds and counts every
  // line, but a window holding just the hole line exceeds the size limit.
  auto whole = read_text_file("huge.log", {}, {});
  ASSERT_FALSE(whole.has_value());
  EXPECT_TRUE(contains(whole.error().message, "too large")) << whole.error().message;
  EXPECT_TRUE(contains(whole.error().message, "pass offset and limit"));

  auto head = read_text_file("huge.log", {}, 2);
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->file.content, "one\ntwo");
  EXPECT_EQ(head->file.total_lines, 3u);

  auto hole_line = read_text_file("huge.log", 2, 1);
  ASSERT_FALSE(hole_line.has_value());
  EXPECT_TRUE(contains(hole_line.error().message, "pass a smaller limit"));

  // Edit holds the whole file, so it refuses; write still replaces it.
  auto edited = edit_text_file("huge.log", "one", "1", false);
  ASSERT_FALSE(edited.has_value());
  EXPECT_TRUE(contains(edited.error().message, "too large"));
  auto written = write_text_file("huge.log", "small\n");
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(written->type, "update");
  EXPECT_FALSE(written->original_file.has_value());
  EXPECT_EQ(get("huge.log"), "small\n");
}

TEST_F(FileOpsTest, FifosAndDevicesAreRefusedAtOnce) {
  ASSERT_TRUE(platform::make_fifo(root_ / "fifo"));
  std::vector<std::string> specials = {"fifo"};
  if (platform::make_null_device(root_ / "null")) specials.push_back("null");
  // Each call must fail with "not a regular file" without blocking, where a true from the
  // watchdog's stop() is reported as a block; the device case runs only when make_null_device
  // succeeds, and the final stat shows the write did not replace the FIFO.
  for (const std::string& name : specials) {
    platform::FifoWatchdog watchdog(root_ / "fifo");
    auto read = read_text_file(name, {}, 1);
    auto edited = edit_text_file(name, "a", "b", false);
    auto written = write_text_file(name, "data");
    EXPECT_FALSE(watchdog.stop()) << name << " blocked";
    for (const FileError* error :
         {read ? nullptr : &read.error(), edited ? nullptr : &edited.error(),
          written ? nullptr : &written.error()}) {
      ASSERT_NE(error, nullptr) << name;
      EXPECT_EQ(error->message, (root_ / name).string() + ": not a regular file");
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat("fifo", &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A path ending in "/", "/." or "/.." names a folder, and it is refused before any parent folder
// is created.
TEST_F(FileOpsTest, WriteToAFolderPathMakesNothing) {
  for (const char* path : {"out/", "deep/out/", "out/.", "out/.."}) {
    auto out = write_text_file(path, "x");
    ASSERT_FALSE(out.has_value()) << path;
    EXPECT_EQ(out.error().message,
              std::string(path) + ": names a folder, not a file; nothing was written");
  }
  EXPECT_FALSE(std::filesystem::exists("out"));
  EXPECT_FALSE(std::filesystem::exists("deep"));
}

// Every tool refuses an embedded NUL, including a glob pattern and a grep path; passed on as a C
// string the path would end at the NUL and act on "a" or "dir", which the unchanged "keep" rules
// out.
TEST_F(FileOpsTest, NulInAToolPathIsRefused) {
  put("a", "keep");
  std::filesystem::create_directory("dir");
  const std::string bad = std::string("a") + '\0' + "b";
  const std::string bad_dir = std::string("dir") + '\0' + "x";
  auto message = [](const auto& result) {
    return result.has_value() ? std::string("succeeded") : result.error().message;
  };
  GrepSearchInput grep;
  grep.pattern = "keep";
  grep.path = bad_dir;
  const std::string errors[] = {
      message(read_text_file(bad, {}, {})),
      message(write_text_file(bad, "lost")),
      message(edit_text_file(bad, "keep", "lost", false)),
      message(glob_search_files("*", bad_dir)),
      message(glob_search_files(root_.string() + '\0' + "/*", std::nullopt)),
      message(grep_search_files(grep)),
  };
  for (const std::string& message : errors) {
    EXPECT_TRUE(message.ends_with(": path contains a NUL byte")) << message;
  }
  EXPECT_EQ(get("a"), "keep");
}

// Link targets resolve relative to the link's folder, chains are followed, and ".." applies after
// the component before it is resolved, even when that component is a folder that does not exist
// yet; any path that ends up outside ws is refused, and a link loop yields ELOOP.
TEST_F(FileOpsTest, ConfinedWritesFollowLinksAsTheKernelWould) {
  namespace fs = std::filesystem;
  const fs::path ws = root_ / "ws";
  fs::create_directories(ws / "sub");
  fs::create_directories(root_ / "out");
  fs::create_directories(root_ / "ws2");
  fs::create_symlink("../out", ws / "link_out");
  fs::create_symlink("chain2", ws / "chain");
  fs::create_symlink("../out/f", ws / "chain2");
  fs::create_symlink("loop", ws / "loop");
  fs::create_symlink("./sub/../a.txt", ws / "rel_in");
  fs::create_symlink(ws / "b.txt", ws / "abs_in");
  fs::create_symlink(root_ / "ws2", ws / "abs_out");
  struct Case {
    std::string path;
    std::optional<fs::path> lands;  // none: refused as outside
  };
  const Case cases[] = {
      {"ws/a.txt", ws / "a.txt"},
      {"ws/../ws/sub/c.txt", ws / "sub" / "c.txt"},
      {"ws/rel_in", ws / "a.txt"},
      {"ws/abs_in", ws / "b.txt"},
      {"ws/new/deeper/d.txt", ws / "new" / "deeper" / "d.txt"},
      {(ws / "sub" / ".." / "e.txt").string(), ws / "e.txt"},
      // A folder that does not exist yet does not hide a link after "..".
      {"ws/new/../link_out/x", std::nullopt},
      {"ws/chain", std::nullopt},
      {"ws/abs_out/y", std::nullopt},
      {"ws2/z", std::nullopt},
      {"ws/../out/w", std::nullopt},
  };
  for (const auto& c : cases) {
    auto target = confined_write_target(c.path, ws);
    if (c.lands) {
      ASSERT_TRUE(target.has_value()) << c.path << ": " << target.error().message;
      EXPECT_EQ(*target, *c.lands) << c.path;
    } else {
      ASSERT_FALSE(target.has_value()) << c.path << " gave " << target->string();
      EXPECT_NE(target.error().message.find(", outside the workspace " + ws.string() + ";"),
                std::string::npos)
          << target.error().message;
    }
  }
  auto loop = confined_write_target("ws/loop", ws);
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().code, ELOOP);
}

// Links that stay inside the workspace, relative or absolute, to a file or
// to a folder, are written through and stay links; missing folders are
// made; a missing file is named as such.
TEST_F(FileOpsTest, ConfinedWritesKeepLinksThatStayInside) {
  namespace fs = std::filesystem;
  const fs::path ws = root_ / "ws";
  fs::create_directories(ws / "sub");
  put(ws / "a.txt", "a");
  put(ws / "b.txt", "b");
  put(ws / "sub" / "c.txt", "c");
  fs::create_symlink("./sub/../a.txt", ws / "rel_in");
  fs::create_symlink(ws / "b.txt", ws / "abs_in");
  fs::create_directory_symlink("sub", ws / "dir_in");
  fs::create_directory_symlink(ws / "sub", ws / "abs_dir_in");
  // Writes through scope follow links that stay inside ws to their targets and leave the links in
  // place.
  const WriteScope scope{ws};

  ASSERT_TRUE(write_text_file("ws/rel_in", "A", scope).has_value());
  ASSERT_TRUE(write_text_file("ws/abs_in", "B", scope).has_value());
  ASSERT_TRUE(edit_text_file("ws/dir_in/c.txt", "c", "C", false, scope).has_value());
  ASSERT_TRUE(edit_text_file("ws/abs_dir_in/c.txt", "C", "CC", false, scope).has_value());
  // Missing folders under a linked folder are created, and file_path reports the resolved
  // location, not the linked spelling.
  auto made = write_text_file("ws/abs_dir_in/new/d.txt", "D", scope);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(made->file_path, (ws / "sub" / "new" / "d.txt").string());
  EXPECT_EQ(get(ws / "a.txt"), "A");
  EXPECT_EQ(get(ws / "b.txt"), "B");
  EXPECT_EQ(get(ws / "sub" / "c.txt"), "CC");
  EXPECT_EQ(get(ws / "sub" / "new" / "d.txt"), "D");
  for (const char* link : {"rel_in", "abs_in", "dir_in", "abs_dir_in"}) {
    EXPECT_TRUE(fs::is_symlink(ws / link)) << link;
  }

  // A missing folder makes the edit fail with the resolved path, and the edit creates no folder.
  auto missing = edit_text_file("ws/sub/none/e.txt", "x", "y", false, scope);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            (ws / "sub" / "none" / "e.txt").string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(ws / "sub" / "none"));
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
