#include "velk-cli/index_content.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/tests/support/text_file.h"
#include "platform/tests/temp_dir.h"

namespace velk::cli {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_text;
using velk::testing::write_text;

// A repository with a.txt committed, then changed, and new.txt, both
// staged as /commit stages them.
class Repository {
 public:
  explicit Repository(const std::string& object_format) {
    git({"init", "-q", "-b", "main", "--object-format=" + object_format, "."});
    write_text(dir_.path() / "a.txt", "a\n");
    git({"add", "a.txt"});
    git({"commit", "-q", "-m", "Start"});
    write_text(dir_.path() / "a.txt", "a\nchanged\n");
    write_text(dir_.path() / "new.txt", "new\n");
    git({"add", "-A"});
  }

  [[nodiscard]] fs::path path() const { return dir_.path(); }
  [[nodiscard]] fs::path index() const { return dir_.path() / ".git" / "index"; }

  // Whether git exited with 0.
  bool git(std::vector<std::string> args) const {
    platform::ProcessOptions options;
    options.argv = {"git"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = dir_.path();
    options.set_environment = {{"HOME", dir_.path().string()},
                               {"GIT_CONFIG_NOSYSTEM", "1"},
                               {"GIT_CONFIG_GLOBAL", "/dev/null"},
                               {"GIT_CEILING_DIRECTORIES", dir_.path().parent_path().string()},
                               {"GIT_AUTHOR_NAME", "Tess Ter"},
                               {"GIT_AUTHOR_EMAIL", "tess@example.invalid"},
                               {"GIT_COMMITTER_NAME", "Tess Ter"},
                               {"GIT_COMMITTER_EMAIL", "tess@example.invalid"}};
    auto run = platform::run_process(options);
    return run && run->success();
  }

  // The file's modification time a minute later: git's refresh rewrites
  // its entry's file data.
  void touch(const std::string& name) const {
    const fs::path file = dir_.path() / name;
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::minutes(1));
  }

 private:
  platform::TempDir dir_;
};

// What git does to the index after /commit staged, and whether what it
// holds is then the same: git rewrites the file for its own bookkeeping
// (file data refreshed, caches added) without a change to what is staged;
// a user who stages, unstages or changes a mode changes it.
TEST(IndexContent, TellsWhatIsStagedFromHowGitWroteIt) {
  using Step = std::function<bool(const Repository&)>;
  // `git status` rewrites the file data of a touched file's entry.
  const Step refresh = [](const Repository& r) {
    r.touch("a.txt");
    return r.git({"status", "--short"});
  };
  // An entry with an extended flag: the index is written as version 3.
  const Step add_with_intent = [](const Repository& r) {
    write_text(r.path() / "later.txt", "later\n");
    return r.git({"add", "-N", "later.txt"});
  };
  const struct {
    const char* name;
    const char* object_format;
    Step before;  // before the first look, if any
    Step meanwhile;
    bool same;
  } cases[] = {
      {"status refreshes a touched file", "sha1", nullptr, refresh, true},
      {"a commit a hook refused added the tree cache", "sha1", nullptr,
       [](const Repository& r) {
         write_text(r.path() / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nexit 1\n");
         fs::permissions(r.path() / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
         return !r.git({"commit", "-q", "-m", "Refused"});
       },
       true},
      {"status added the untracked cache", "sha1", nullptr,
       [](const Repository& r) {
         write_text(r.path() / "untracked" / "u.txt", "u\n");
         return r.git({"-c", "core.untrackedCache=true", "status", "--short", "-uall"});
       },
       true},
      {"version 4, status refreshes a touched file", "sha1",
       [](const Repository& r) {
         return r.git({"update-index", "--index-version", "4"});
       },
       [](const Repository& r) {
         r.touch("new.txt");
         return r.git({"status", "--short"});
       },
       true},
      {"SHA-256, status refreshes a touched file", "sha256", nullptr, refresh, true},
      {"the user stages an edited file", "sha1", nullptr,
       [](const Repository& r) {
         write_text(r.path() / "a.txt", "a\nchanged again\n");
         return r.git({"add", "a.txt"});
       },
       false},
      {"the user unstages a file", "sha1", nullptr,
       [](const Repository& r) {
         return r.git({"reset", "-q", "new.txt"});
       },
       false},
      {"the user stages a mode", "sha1", nullptr,
       [](const Repository& r) {
         return r.git({"update-index", "--chmod=+x", "a.txt"});
       },
       false},
      {"the user adds a file with intent to add", "sha1", nullptr, add_with_intent, false},
      {"version 3 (intent to add), status refreshes a touched file", "sha1", add_with_intent,
       refresh, true},
      {"version 3, the user marks a file skip-worktree beside intent to add", "sha1",
       add_with_intent,
       [](const Repository& r) {
         return r.git({"update-index", "--skip-worktree", "later.txt"});
       },
       false},
      {"version 4, the user stages an edited file", "sha1",
       [](const Repository& r) {
         return r.git({"update-index", "--index-version", "4"});
       },
       [](const Repository& r) {
         write_text(r.path() / "new.txt", "newer\n");
         return r.git({"add", "new.txt"});
       },
       false},
      {"SHA-256, the user stages an edited file", "sha256", nullptr,
       [](const Repository& r) {
         write_text(r.path() / "a.txt", "a\nchanged again\n");
         return r.git({"add", "a.txt"});
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Repository repo(c.object_format);
    const std::size_t id_bytes = std::string(c.object_format) == "sha1" ? 20 : 32;
    if (c.before) {
      ASSERT_TRUE(c.before(repo));
    }
    const std::string bytes = read_text(repo.index());
    const auto staged = index_content(repo.index(), id_bytes);
    ASSERT_TRUE(staged.has_value()) << staged.error();
    ASSERT_TRUE(staged->has_value());
    ASSERT_TRUE(c.meanwhile(repo));
    // Each case rewrote the file.
    ASSERT_NE(read_text(repo.index()), bytes);
    const auto now = index_content(repo.index(), id_bytes);
    ASSERT_TRUE(now.has_value()) << now.error();
    ASSERT_TRUE(now->has_value());
    EXPECT_EQ(**now == **staged, c.same);
    // Read as an index, never as bytes: a misreading that fell back to the
    // bytes would tell any rewrite from what was staged, and hide here.
    EXPECT_FALSE((*staged)->as_bytes);
    EXPECT_FALSE((*now)->as_bytes);
    const auto looked = index_now(repo.index(), id_bytes, *staged);
    ASSERT_TRUE(looked.has_value()) << looked.error();
    EXPECT_EQ(*looked, c.same ? IndexNow::Same : IndexNow::Changed);
  }
}

// No index, and a file that is no index as read here (cut short, or of a
// version not read here): none, and the bytes as they are.
TEST(IndexContent, AnIndexNotReadAsOneIsTakenByteForByte) {
  const Repository repo("sha1");
  const fs::path other = repo.path() / "other";
  const auto none = index_content(other, 20);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value());

  const auto looked = [&](const std::string& bytes) {
    write_text(other, bytes);
    auto content = index_content(other, 20);
    EXPECT_TRUE(content.has_value() && content->has_value() && (*content)->as_bytes);
    return content.value_or(std::nullopt);
  };
  const std::string whole = read_text(repo.index());
  const std::string version_5 = std::string("DIRC\0\0\0\x05", 8) + whole.substr(8);
  for (const std::string& bytes : {whole.substr(0, whole.size() / 2), version_5}) {
    const std::optional<IndexContent> first = looked(bytes);
    EXPECT_EQ(looked(bytes), first);
    EXPECT_EQ(index_now(other, 20, first), IndexNow::Same);
    std::string changed = bytes;
    changed.back() ^= 1;
    EXPECT_NE(looked(changed), first);
    write_text(other, bytes + "longer");
    EXPECT_EQ(index_now(other, 20, first), IndexNow::Changed);
  }
}

// What stands at the index may be no regular file, or an index of any
// size: a look never waits on it (a FIFO, a link to one) and reads no
// more of it than what /commit staged took, however big it grew. A link
// to the index is followed, as git follows it.
TEST(IndexContent, ALookNeverWaitsNorReadsPastWhatWasStaged) {
  const Repository repo("sha1");
  const auto staged = index_content(repo.index(), 20);
  ASSERT_TRUE(staged.has_value() && staged->has_value());

  const fs::path fifo = repo.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path to_fifo = repo.path() / "to-fifo";
  fs::create_symlink(fifo, to_fifo);
  for (const fs::path& path : {fifo, to_fifo}) {
    SCOPED_TRACE(path.filename().string());
    const auto content = index_content(path, 20);
    ASSERT_FALSE(content.has_value());
    EXPECT_EQ(content.error(), path.string() + ": not a regular file");
    EXPECT_EQ(index_now(path, 20, *staged), IndexNow::NotAFile);
  }
  const fs::path to_index = repo.path() / "to-index";
  fs::create_symlink(repo.index(), to_index);
  EXPECT_EQ(index_now(to_index, 20, *staged), IndexNow::Same);

  // Grown by a hole of a TiB: another content, told at once. Grown by a
  // cache git may add (a tree cache of 4 GiB, never read): the same.
  const std::string whole = read_text(repo.index());
  const std::string entries = whole.substr(0, whole.size() - 20);
  const fs::path grown = repo.path() / "grown";
  write_text(grown, whole);
  ASSERT_EQ(::truncate(grown.c_str(), static_cast<off_t>(whole.size()) + (off_t{1} << 40)), 0);
  EXPECT_EQ(index_now(grown, 20, *staged), IndexNow::Changed);
  const std::uint32_t cache_length = 0xffffff00;
  std::string tree = "TREE";
  for (int shift = 24; shift >= 0; shift -= 8) tree += static_cast<char>(cache_length >> shift);
  write_text(grown, entries + tree);
  const off_t end = static_cast<off_t>(entries.size() + tree.size() + cache_length + 20);
  ASSERT_EQ(::truncate(grown.c_str(), end), 0);
  EXPECT_EQ(index_now(grown, 20, *staged), IndexNow::Same);
}

}  // namespace
}  // namespace velk::cli
