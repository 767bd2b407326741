// grep_search reads files in pieces, skips what cannot match by the
// pattern's literals and counts over a mapping: its results must be those
// of the plain search that reads each file whole and tests every line by
// itself. That plain search is written out here and run on the same tree.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/glob.h"
#include "platform/regex.h"
#include "platform/tests/support/text_file.h"
#include "platform/tests/temp_dir.h"
#include "platform/utf8.h"
#include "platform/walk.h"
#include "runtime/search.h"

namespace velk::runtime {
namespace {

using Strings = std::vector<std::string>;

void cut_page(Strings& items, std::uint64_t offset, std::uint64_t limit,
              std::optional<std::uint64_t>& applied_limit) {
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(
                                                 std::min<std::uint64_t>(offset, items.size())));
  applied_limit.reset();
  if (limit != 0 && items.size() > limit) {
    items.resize(static_cast<std::size_t>(limit));
    applied_limit = limit;
  }
}

// A file of the tree as the plain search sees it. The tree does not change
// while the tests run, and many rows search the same files with the same
// pattern: each file is read and split once, each pattern tested on its
// lines once, and the rows after take what was found.
struct PlainFile {
  std::string text;
  bool valid = false;
  std::vector<std::string_view> lines;  // into `text`
  std::map<std::string, std::vector<std::size_t>> hits;  // by pattern and options
  std::map<std::string, std::size_t> counts;
};

PlainFile& plain_file(const std::string& path) {
  static std::map<std::string, PlainFile> files;
  auto [it, added] = files.try_emplace(path);
  PlainFile& file = it->second;
  if (added) {
    file.text = testing::read_text(path);
    file.valid = platform::is_valid_utf8(file.text);
    if (file.valid) file.lines = split_text_lines(file.text);
  }
  return file;
}

// Every file read whole, every line tested by itself, every result line
// built before the page is cut.
GrepSearchOutput plain_grep(const GrepSearchInput& in) {
  platform::RegexOptions options;
  options.case_insensitive = in.case_insensitive.value_or(false);
  options.dot_matches_new_line = in.multiline.value_or(false);
  // "\Q\E" quotes nothing; the literal reader gives up on it, so this
  // engine looks at every byte.
  auto regex = platform::Regex::compile("\\Q\\E" + in.pattern, options);
  EXPECT_TRUE(regex.has_value());
  const std::string key = std::string(options.case_insensitive ? "i" : "-") +
                          (options.dot_matches_new_line ? "s" : "-") + in.pattern;
  std::optional<platform::GlobPattern> glob;
  if (in.glob) glob = *platform::GlobPattern::compile(*in.glob);
  const std::string base = std::filesystem::canonical(in.path.value_or(".")).string();
  Strings files;
  if (std::filesystem::is_regular_file(base)) {
    files.push_back(base);
  } else {
    EXPECT_TRUE(platform::walk_regular_files(base, files).has_value());
  }
  const std::string mode = in.output_mode.value_or("files_with_matches");
  const std::uint64_t offset = in.offset.value_or(0);
  const std::uint64_t limit = in.head_limit.value_or(250);
  const std::uint64_t ctx = in.context ? *in.context : in.context_short.value_or(0);
  const std::uint64_t before = in.before.value_or(ctx);
  const std::uint64_t after = in.after.value_or(ctx);
  Strings matched;
  // Result lines from the page's start on; those before it are counted.
  Strings lines_out;
  std::uint64_t lines_before_page = 0;
  // For each result line, the file of the match it is the line of; -1 for
  // a context line.
  std::vector<std::ptrdiff_t> match_of;
  std::uint64_t total = 0;
  for (const std::string& file : files) {
    if (glob && !glob->matches(file)) continue;
    if (in.type) {
      const std::string name = std::filesystem::path(file).filename().string();
      const auto dot = name.rfind('.');
      if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != *in.type) continue;
    }
    PlainFile& seen = plain_file(file);
    if (!seen.valid) continue;
    if (mode == "count") {
      auto [count, added] = seen.counts.try_emplace(key);
      if (added) count->second = regex->count_matches(seen.text);
      const auto n = count->second;
      if (n == 0) continue;
      matched.push_back(file);
      total += n;
      continue;
    }
    const auto& lines = seen.lines;
    auto [found, added] = seen.hits.try_emplace(key);
    std::vector<std::size_t>& hits = found->second;
    if (added) {
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (regex->is_match(lines[i])) hits.push_back(i);
      }
    }
    if (hits.empty()) continue;
    matched.push_back(file);
    if (mode != "content") continue;
    for (const std::size_t m : hits) {
      const std::size_t from = m > before ? m - static_cast<std::size_t>(before) : 0;
      const std::size_t to = static_cast<std::size_t>(std::min<std::uint64_t>(
          m + std::min<std::uint64_t>(after, lines.size()), lines.size() - 1));
      for (std::size_t k = from; k <= to; ++k) {
        // Lines past the page change nothing but the time this takes.
        if (limit != 0 && lines_out.size() >= limit + 1) break;
        if (lines_before_page < offset) {
          ++lines_before_page;
          continue;
        }
        std::string line = file + ":";
        if (in.line_numbers.value_or(true)) line += std::to_string(k + 1) + ":";
        line.append(lines[k]);
        lines_out.push_back(std::move(line));
        match_of.push_back(k == m ? static_cast<std::ptrdiff_t>(matched.size()) : -1);
      }
    }
  }
  GrepSearchOutput out;
  out.mode = mode;
  cut_page(matched, offset, limit, out.applied_limit);
  if (offset > 0) out.applied_offset = offset;
  if (mode == "content") {
    GrepContentMatches counted;
    std::ptrdiff_t last_file = -1;
    for (std::size_t i = 0; i < match_of.size() && (limit == 0 || i < limit); ++i) {
      const std::ptrdiff_t f = match_of[i];
      if (f < 0) continue;
      ++counted.lines;
      if (f != last_file) ++counted.files;
      last_file = f;
    }
    out.content_matches = counted;
    cut_page(lines_out, 0, limit, out.applied_limit);
    std::string joined;
    for (std::size_t i = 0; i < lines_out.size(); ++i) joined += (i ? "\n" : "") + lines_out[i];
    out.content = joined;
    out.num_lines = lines_out.size();
  }
  if (mode == "count") out.num_matches = total;
  out.num_files = matched.size();
  out.filenames = matched;
  return out;
}

// grep_search_files gives for `c` what the plain search gives.
void expect_plain_results(const GrepSearchInput& c) {
  auto got = grep_search_files(c);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  const GrepSearchOutput want = plain_grep(c);
  EXPECT_EQ(got->mode, want.mode);
  EXPECT_EQ(got->filenames, want.filenames);
  EXPECT_EQ(got->num_files, want.num_files);
  EXPECT_EQ(got->num_matches, want.num_matches);
  EXPECT_EQ(got->num_lines, want.num_lines);
  EXPECT_EQ(got->applied_limit, want.applied_limit);
  EXPECT_EQ(got->applied_offset, want.applied_offset);
  ASSERT_EQ(got->content_matches.has_value(), want.content_matches.has_value());
  if (got->content_matches) {
    EXPECT_EQ(got->content_matches->lines, want.content_matches->lines);
    EXPECT_EQ(got->content_matches->files, want.content_matches->files);
  }
  ASSERT_EQ(got->content.has_value(), want.content.has_value());
  if (got->content && *got->content != *want.content) {
    ADD_FAILURE() << "content differs at byte "
                  << std::mismatch(got->content->begin(), got->content->end(),
                                   want.content->begin(), want.content->end())
                             .first -
                         got->content->begin();
  }
}

const std::string k_filler = "filler text for the search, nothing to see\n";

// An alternation of 1000 literals, some of them prefixes of others, some
// found in the tree.
std::string many_literals() {
  std::string out = "needle";
  for (int i = 0; i < 999; ++i) {
    out += "|" + std::string(i % 3 == 0 ? "plain line " : i % 3 == 1 ? "text line " : "word ") +
           std::to_string(i * 37);
  }
  return out;
}

std::string repeat_lines(std::size_t bytes, const std::string& line) {
  std::string out;
  out.reserve(bytes + line.size());
  while (out.size() < bytes) out += line;
  return out;
}

// repeat_lines(bytes, line) + tail, written a block at a time rather than
// held whole.
void write_repeated_lines(const std::filesystem::path& path, std::size_t bytes,
                          const std::string& line, const std::string& tail) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  const std::size_t lines = (bytes + line.size() - 1) / line.size();
  const std::size_t per_block = 4096;
  const std::string block = repeat_lines(per_block * line.size(), line);
  for (std::size_t i = 0; i < lines / per_block; ++i) out << block;
  out << repeat_lines((lines % per_block) * line.size(), line) << tail;
}

// The tree is made folder by folder, as the tests ask for them: a part of
// the table writes only the folders it searches.
class GrepPiecesTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new platform::TempDir();
    root_ = new std::filesystem::path(std::filesystem::canonical(dir_->path()));
    made_ = new std::set<std::string>();
  }
  // Writes the files of `folder`, or of every folder for ".", unless they
  // are there.
  static void make(const std::string& folder) {
    if (made_->contains(".") || !made_->insert(folder).second) return;
    const std::filesystem::path& root = *root_;
    auto wanted = [&](const std::string& rel) {
      return folder == "." || rel.starts_with(folder + "/");
    };
    auto put = [&](const std::string& rel, const std::string& text) {
      if (wanted(rel)) testing::write_text(root / rel, text);
    };
    const std::string& filler = k_filler;
    put("a/early.bin", "\xff\xfe" + repeat_lines(3 << 20, "needle in a binary\n"));
    put("a/late.txt", repeat_lines(3 << 20, "a needle line\n") + "\xc3");
    put("a/middle.txt", repeat_lines(2 << 20, "needle before\n") + "\xff\n" + "needle after\n");
    put("b/nul.txt", std::string("zero\0needle here\nsecond line\n", 29));
    put("b/crlf.txt", "first\r\nthe needle at end\r\nlast\r\n\r\nlone\rcarriage\r\nfinal\r");
    // A match after 70 MB, with lines of context around it.
    if (wanted("far/far.txt")) {
      write_repeated_lines(root / "far/far.txt", 70 << 20, filler,
                           "before 2\nbefore 1\nthe needle is here\nafter 1\n");
    }
    // Lines of 1 MB: longer than a piece.
    put("long/long.txt", std::string(1 << 20, 'x') + "\n" + std::string(1 << 20, 'y') + "needle\n" +
                             std::string(1 << 20, 'z') + " NEEDLE");
    put("e/empty.txt", "");
    put("e/empty.md", "");
    put("m/multi.txt", "a\nb\nxa\nbx a\nb\n");
    put("t/notes.md", "needle in notes\n");
    put("t/NOTES.MD", "needle in NOTES\n");
    put("t/.md", "needle in dot md\n");
    put("t/Makefile", "needle: in make\n");
    put("u/unicode.txt", "KELVIN \u212A\nlong \u017F here\nFOLD Needle\n");
    // Matches every few lines across several pieces, so windows reach from
    // one piece into the next.
    std::string dense;
    for (int i = 0; dense.size() < (std::size_t{5} << 19); ++i) {
      dense += (i % 7 == 3 ? "line with needle " : "plain line ") + std::to_string(i) + "\n";
    }
    put("dense/dense.txt", dense);
    // Lines longer than a piece: without the literal (looked through, not
    // held), with it late in the line (read again and held), first in the
    // line, as the last line without a line feed, ended by CRLF, of NULs.
    put("wide/min.js", "a short needle line\n" + std::string(3 << 20, 'x') +
                           "\nneedle after the long one\n" + std::string(5 << 19, 'y') +
                           "needle\nneedle" + std::string(2 << 20, 'z') + "\nlast short\n" +
                           std::string(3 << 19, 'w'));
    put("wide/crlf.txt", std::string(2 << 20, 'q') + "\r\nneedle\r\n" + std::string(2 << 20, 'q'));
    put("wide/nul.bin", std::string(4 << 20, '\0') + "\nneedle\n");
    // Long lines after one that grew the buffer, looked through in the room
    // it has: without the literal, with it across the end of a piece.
    put("kept/bundle.js", "needle first " + std::string(3 << 20, 'a') + "\n" +
                              std::string(2 << 20, 'b') + "\nshort needle line\n" +
                              std::string((2 << 20) - 3, 'c') + "needle" +
                              std::string(1 << 20, 'c') + "\r\n" + std::string(3 << 20, 'f') +
                              "\nlast needle");
    // A literal on few lines, where a count must look at those alone.
    std::string rare;
    for (int i = 0; rare.size() < (std::size_t{3} << 20); ++i) {
      rare += i % 5000 == 11 ? "then a123Q and e---Q, Q\n" : "plain text line " + std::to_string(i) + "\n";
    }
    put("rare/rare.txt", rare);
    // Two files of a deep page, each with more matching lines than a file
    // holds before it knows the lines before it, and small ones around.
    for (int f = 0; f < 20; ++f) {
      std::string text;
      const int lines = f < 2 ? 200000 : 3;
      for (int i = 0; i < lines; ++i) text += "match " + std::to_string(f) + "." + std::to_string(i) + "\n";
      put("deep/" + std::to_string(f) + ".txt", text);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete root_;
    delete made_;
  }
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(*root_);
  }
  void TearDown() override { std::filesystem::current_path(old_); }

  static platform::TempDir* dir_;
  static std::filesystem::path* root_;
  static std::set<std::string>* made_;
  std::filesystem::path old_;
};

platform::TempDir* GrepPiecesTest::dir_ = nullptr;
std::filesystem::path* GrepPiecesTest::root_ = nullptr;
std::set<std::string>* GrepPiecesTest::made_ = nullptr;

// Each row searches one folder of the tree, or all of it.
const std::vector<GrepSearchInput>& table() {
  // Most rows search a few folders; the far file (70 MB) is read by the
  // rows that search the whole tree or its folder.
  static const std::vector<GrepSearchInput> cases = {
      {.pattern = "needle"},
      {.pattern = "needle", .output_mode = "content", .head_limit = 0},
      {.pattern = "needle", .output_mode = "count"},
      {.pattern = "NEEDLE", .output_mode = "content", .case_insensitive = true, .head_limit = 0},
      {.pattern = "needle", .head_limit = 2, .offset = 1},
      // Context reaching back past the lines kept before a far match: they
      // are read again.
      {.pattern = "is here",
       .path = "far",
       .output_mode = "content",
       .before = 1000,
       .head_limit = 5},
      {.pattern = "is here",
       .path = "far",
       .output_mode = "content",
       .before = 2,
       .after = 9,
       .head_limit = 0},
      {.pattern = "needle",
       .path = "a",
       .output_mode = "content",
       .context_short = 2,
       .head_limit = 0},
      {.pattern = "needle",
       .path = "dense",
       .output_mode = "content",
       .before = 3,
       .after = 1,
       .head_limit = 40,
       .offset = 7},
      {.pattern = "needle",
       .path = "dense",
       .output_mode = "content",
       .before = 4,
       .after = 40,
       .head_limit = 3000,
       .offset = 100},
      {.pattern = "needle",
       .path = "dense",
       .output_mode = "content",
       .after = 100000,
       .head_limit = 500},
      // Windows that reach into the next piece with matches behind them, in
      // a page that begins and ends inside the file.
      {.pattern = "needle",
       .path = "dense",
       .output_mode = "content",
       .after = 30,
       .head_limit = 300000,
       .offset = 200000},
      {.pattern = "needle",
       .path = "b",
       .output_mode = "content",
       .after = 100000,
       .head_limit = 0},
      {.pattern = "needle",
       .path = "long",
       .output_mode = "content",
       .context_short = 1,
       .line_numbers = false,
       .head_limit = 0},
      {.pattern = "needle$", .path = "long", .output_mode = "count", .case_insensitive = true},
      {.pattern = "long S here", .path = "u", .output_mode = "content", .case_insensitive = true},
      {.pattern = "kelvin k", .path = "u", .output_mode = "count", .case_insensitive = true},
      {.pattern = "a.b", .path = "m", .output_mode = "count", .multiline = true},
      {.pattern = "a.b", .path = "m", .output_mode = "count"},
      {.pattern = "a.b", .path = "m", .output_mode = "content", .multiline = true},
      {.pattern = "o\\x00n", .path = "b", .output_mode = "content"},
      {.pattern = "end$", .path = "b", .output_mode = "content"},
      {.pattern = "^$", .path = "b", .output_mode = "content", .head_limit = 0},
      {.pattern = "", .path = "e", .output_mode = "count"},
      {.pattern = "", .path = "b", .output_mode = "count"},
      {.pattern = "\\d{3}", .path = "dense", .output_mode = "count"},
      {.pattern = "e", .path = "dense", .output_mode = "count"},
      {.pattern = "x*", .path = "dense", .output_mode = "count"},
      {.pattern = "^plain|\\d$|\\bline", .path = "dense", .output_mode = "count"},
      {.pattern = "needle\\s+\\d", .path = "dense", .output_mode = "count"},
      {.pattern = "[ae].{5}needle", .path = "dense", .output_mode = "content", .head_limit = 0},
      {.pattern = "needle", .path = "t", .glob = "*.md"},
      {.pattern = "needle", .path = "t", .type = "md"},
      {.pattern = "needle", .path = "wide"},
      {.pattern = "needle", .path = "wide", .output_mode = "content", .head_limit = 0},
      {.pattern = "needle", .path = "wide", .output_mode = "count"},
      {.pattern = "needle$", .path = "wide", .output_mode = "count"},
      {.pattern = "NEEDLE", .path = "wide", .output_mode = "content", .case_insensitive = true},
      {.pattern = "needle", .path = "wide", .output_mode = "content", .after = 1, .head_limit = 0},
      {.pattern = "needle", .path = "wide", .output_mode = "content", .before = 1, .head_limit = 0},
      {.pattern = "short", .path = "wide", .output_mode = "content", .line_numbers = false},
      {.pattern = "needle", .path = "kept", .output_mode = "content", .head_limit = 0},
      {.pattern = "needle", .path = "kept", .output_mode = "count"},
      {.pattern = "NEEDLE", .path = "kept", .output_mode = "content", .after = 1,
       .case_insensitive = true, .head_limit = 0},
      {.pattern = "[ae].{3}Q", .path = "rare", .output_mode = "count"},
      {.pattern = "[ae].{3}Q", .path = "rare", .output_mode = "content", .head_limit = 0},
      {.pattern = "Q\\b", .path = "rare", .output_mode = "count"},
      {.pattern = many_literals(), .path = "dense", .output_mode = "count"},
      {.pattern = many_literals(), .path = "dense", .output_mode = "content", .head_limit = 0},
      {.pattern = many_literals(), .path = "rare", .case_insensitive = true},
      {.pattern = "match", .path = "deep", .output_mode = "content", .head_limit = 20, .offset = 150000},
      {.pattern = "match", .path = "deep", .output_mode = "content", .head_limit = 20, .offset = 300000},
      {.pattern = "match", .path = "deep", .output_mode = "content", .after = 2, .head_limit = 7, .offset = 400001},
      {.pattern = "match", .path = "deep", .output_mode = "content", .head_limit = 0, .offset = 399990},
      // With context, a page early in the tree, one past the first file of
      // 200000 lines, and one reaching into the small files.
      {.pattern = "match", .path = "deep", .output_mode = "content", .context_short = 1, .head_limit = 30, .offset = 1000},
      {.pattern = "match", .path = "deep", .output_mode = "content", .before = 3, .after = 1, .head_limit = 25, .offset = 1000500},
      {.pattern = "match", .path = "deep", .output_mode = "content", .context_short = 2, .head_limit = 0, .offset = 1999000},
  };
  return cases;
}

// The folders the rows search, each once.
std::vector<std::string> searched_folders() {
  std::vector<std::string> out;
  for (const GrepSearchInput& c : table()) {
    const std::string folder = c.path.value_or(".");
    if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(folder);
  }
  return out;
}

// The rows of one folder: a test of its own, so that the parts of the
// table run side by side.
TEST_P(GrepPiecesTest, ResultsAreThoseOfThePlainSearch) {
  make(GetParam());
  for (const GrepSearchInput& c : table()) {
    if (c.path.value_or(".") != GetParam()) continue;
    SCOPED_TRACE(c.pattern + " " + c.output_mode.value_or("files") + " in " + c.path.value_or("."));
    expect_plain_results(c);
  }
}

INSTANTIATE_TEST_SUITE_P(Folder, GrepPiecesTest, ::testing::ValuesIn(searched_folders()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param == "." ? std::string("whole_tree") : info.param;
                         });

// What the table above must show, so that it cannot pass on an empty tree.
TEST_F(GrepPiecesTest, TheTreeHoldsWhatTheTableIsAbout) {
  make(".");
  const auto files = grep_search_files({.pattern = "needle", .head_limit = 0});
  ASSERT_TRUE(files.has_value());
  auto listed = [&](const std::string& rel) {
    return std::find(files->filenames.begin(), files->filenames.end(), (*root_ / rel).string()) !=
           files->filenames.end();
  };
  EXPECT_FALSE(listed("a/early.bin"));
  EXPECT_FALSE(listed("a/late.txt"));
  EXPECT_FALSE(listed("a/middle.txt"));
  EXPECT_TRUE(listed("b/nul.txt"));
  EXPECT_TRUE(listed("far/far.txt"));
  EXPECT_TRUE(listed("long/long.txt"));
  const auto far = grep_search_files({.pattern = "is here", .output_mode = "content"});
  ASSERT_TRUE(far.has_value());
  const std::size_t fillers = ((std::size_t{70} << 20) + k_filler.size() - 1) / k_filler.size();
  const std::size_t line = fillers + 3;
  EXPECT_EQ(*far->content,
            (*root_ / "far/far.txt").string() + ":" + std::to_string(line) + ":the needle is here");
  const auto multi =
      grep_search_files({.pattern = "a.b", .path = "m", .output_mode = "count", .multiline = true});
  ASSERT_TRUE(multi.has_value());
  EXPECT_EQ(multi->num_matches, 3u);
  const auto folded = grep_search_files(
      {.pattern = "kelvin k", .path = "u", .output_mode = "count", .case_insensitive = true});
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->num_matches, 1u);  // the Kelvin sign is a k
  // The long line whose literal comes last is held, and shown whole.
  const auto wide = grep_search_files(
      {.pattern = "needle$", .path = "wide/min.js", .output_mode = "content", .head_limit = 0});
  ASSERT_TRUE(wide.has_value());
  const std::string held = (*root_ / "wide/min.js").string() + ":4:" + std::string(5 << 19, 'y') + "needle";
  EXPECT_NE(wide->content->find(held), std::string::npos);
  // The deep rows reach far into the second of the files of 200000 lines.
  const auto deep = grep_search_files({.pattern = "match",
                                       .path = "deep",
                                       .output_mode = "content",
                                       .head_limit = 1,
                                       .offset = 300000});
  ASSERT_TRUE(deep.has_value());
  const std::string& first = *deep->content;
  EXPECT_TRUE(first.starts_with((*root_ / "deep/0.txt").string()) ||
              first.starts_with((*root_ / "deep/1.txt").string()))
      << first;
  EXPECT_GT(std::stoull(first.substr(first.find(".txt:") + 5)), 90000u) << first;
}

// A line longer than the room a buffer keeps, after one that grew it: it is
// looked through in that room, then only its end is kept, and its literal,
// late, has it read again from its start.
TEST(GrepPiecesLateTest, ALineLongerThanTheRoomKeptIsReadAgainWhole) {
  platform::TempDir dir;
  const auto file = std::filesystem::canonical(dir.path()) / "late.js";
  testing::write_text(file, "needle first " + std::string(3 << 20, 'a') + "\n" +
                                std::string(20 << 20, 'e') + "needle late\nlast needle\n");
  const GrepSearchInput cases[] = {
      {.pattern = "needle", .path = file.string(), .output_mode = "content", .head_limit = 0},
      {.pattern = "needle", .path = file.string(), .output_mode = "count"},
      {.pattern = "late", .path = file.string()},
  };
  for (const GrepSearchInput& c : cases) {
    SCOPED_TRACE(c.pattern + " " + c.output_mode.value_or("files"));
    expect_plain_results(c);
  }
}

}  // namespace
}  // namespace velk::runtime
