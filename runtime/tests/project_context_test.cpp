/*
 * Tests project context discovery: collecting instruction files along the directory chain,
 * normalising, hashing and truncating their text, and taking git status and diff snapshots with
 * size caps, filter handling and crash handling on worker threads. Git-backed tests share
 * GitSnapshotTest, which keeps git away from the user's configuration and gives each test a fresh
 * repository. The write and git helpers assert success, so a setup step that fails is reported at
 * once.
 */
#include "runtime/project_context.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/crash.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/tests/support/run_out_of_stack.h"
#include "platform/tests/temp_dir.h"
#include "platform/utf8.h"

namespace velk::runtime {
namespace {

namespace fs = std::filesystem;
using platform::TempDir;

void write(const fs::path& path, std::string_view text) {
  // Missing parents are created first, because the atomic write needs the directory to exist.
  fs::create_directories(path.parent_path());
  // An ASSERT in a void helper returns only from the helper, but the failure is still recorded on
  // the test.
  ASSERT_TRUE(platform::write_file_atomic(path, text));
}

void git(const fs::path& cwd, std::vector<std::string> args) {
  platform::ProcessOptions options;
  options.argv = {"git"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = cwd;
  auto run = platform::run_process(options);
  // On failure, prints git's stderr, or the spawn error if git never ran.
  ASSERT_TRUE(run && run->success()) << (run ? run->stderr_data : run.error().message);
}

TEST(InstructionFilesTest, DiscoversOutermostFirstAndDropsDuplicates) {
  TempDir tmp;
  const fs::path work = tmp.path() / "work";
  const fs::path app = work / "app";
  write(work / "VELK.md", "# Rules\n\nUse tabs.\n");
  write(work / ".velk" / "instructions.md", "outer dot-velk");
  // The same text as work/VELK.md with trailing blanks, CRLF and doubled
  // blank lines: a duplicate, so the outer copy stays.
  write(app / ".velk" / "instructions.md", "\r\n# Rules   \r\n\r\n\r\n\r\nUse tabs.\t\r\n\r\n");
  write(app / "VELK.local.md", "local notes");
  write(app / "VELK.md", " \n\t\n");  // blank: skipped
  write(app / ".velk" / "VELK.md", "app dot-velk");
  auto files = discover_instruction_files(app);
  ASSERT_TRUE(files) << files.error().message;
  // Files come back with their raw text; normalisation is used only to spot duplicates, so the
  // outer VELK.md keeps its trailing newline. The expected list also fixes the order of candidates
  // within a directory.
  EXPECT_EQ(*files,
            (std::vector<InstructionFile>{{work / "VELK.md", "# Rules\n\nUse tabs.\n"},
                                          {work / ".velk" / "instructions.md", "outer dot-velk"},
                                          {app / "VELK.local.md", "local notes"},
                                          {app / ".velk" / "VELK.md", "app dot-velk"}}));
}

TEST(InstructionFilesTest, UnreadableCandidatesEndTheDiscovery) {
  TempDir tmp;
  write(tmp.path() / "VELK.md", "fine");
  // Bytes that are not UTF-8 make the whole discovery fail, and the error names the file.
  write(tmp.path() / "app" / "VELK.md", "bad \xff bytes");
  auto files = discover_instruction_files(tmp.path() / "app");
  ASSERT_FALSE(files);
  EXPECT_NE(files.error().message.find("VELK.md"), std::string::npos);

  // A directory where a file is expected also fails the discovery, and the error is not a
  // not-found error.
  fs::create_directories(tmp.path() / "dir" / "VELK.local.md");
  files = discover_instruction_files(tmp.path() / "dir");
  ASSERT_FALSE(files);
  EXPECT_FALSE(files.error().not_found());

  // A directory that does not exist is just an empty chain member.
  files = discover_instruction_files(tmp.path() / "missing" / "deeper");
  ASSERT_TRUE(files);
  // The one file is the temp directory's own VELK.md; "missing" and "deeper" add nothing.
  EXPECT_EQ(files->size(), 1u);
}

TEST(InstructionFilesTest, RootHasAChainOfOne) {
  auto files = discover_instruction_files("/");
  ASSERT_TRUE(files);
  // The date string is passed through unchanged.
  auto context = discover_project_context("/", "2026-01-02");
  ASSERT_TRUE(context);
  EXPECT_EQ(context->cwd, fs::path("/"));
  EXPECT_EQ(context->current_date, "2026-01-02");
  EXPECT_FALSE(context->git_status);
  EXPECT_FALSE(context->git_diff);
}

// Line endings lose CR, lines lose trailing whitespace, lines of only whitespace count as blank,
// runs of blank lines shrink to one, and the whole text is trimmed at both ends.
TEST(InstructionFilesTest, Normalisation) {
  const std::pair<const char*, const char*> cases[] = {
      {"a  \r\nb\t\n", "a\nb"},
      {"\n\n\na\n\n\n\nb\n\n", "a\n\nb"},
      {"a\n  \n\t\nb", "a\n\nb"},
      {"  indented\n", "indented"},
      {"x\r", "x"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(normalize_instruction_content(input), expected) << input;
  // Texts that are equal after normalisation hash equal, so the hash is taken of normalised text.
  EXPECT_EQ(instruction_content_hash("a\n\nb"),
            instruction_content_hash(normalize_instruction_content("a\r\n\r\n\r\nb ")));
  EXPECT_NE(instruction_content_hash("a"), instruction_content_hash("b"));
}

TEST(TruncateInstructionContentTest, CountsCharactersNotBytes) {
  const std::string marker = "\n\n[truncated]";
  struct Case {
    std::string input;
    std::size_t limit;
    std::string expected;
  };
  const std::string e4000 = [] {
    std::string s;
    for (int i = 0; i < 4000; ++i) s += "é";
    return s;
  }();
  // With limit 12000 the cut still falls after 4000 characters, for 'a' and for 'é' (8000 bytes)
  // alike. A smaller limit cuts at the limit. The input is trimmed before the cut, and the marker
  // is appended after it.
  const Case cases[] = {
      {std::string(4000, 'a'), 12000, std::string(4000, 'a')},
      {std::string(4001, 'a'), 12000, std::string(4000, 'a') + marker},
      {e4000, 12000, e4000},
      {e4000 + "é", 12000, e4000 + marker},
      {"  \n hello \n", 12000, "hello"},
      {"abcdef", 3, "abc" + marker},
      {"abc", 3, "abc"},
      {"abc", 0, marker},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate_instruction_content(c.input, c.limit), c.expected)
        << c.input.substr(0, 20) << " " << c.limit;
  }
  // 4000 kept characters plus the 13 characters of the marker give 4013.
  EXPECT_EQ(platform::count_scalars(truncate_instruction_content(std::string(4001, 'a'), 12000)),
            4013u);
}

class GitSnapshotTest : public ::testing::Test {
 protected:
  // The variables are set before git init so that the init itself ignores user configuration.
  // GIT_CEILING_DIRECTORIES stops git from finding a repository above the temp directory. They are
  // not restored, so they stay set for the rest of the process.
  void SetUp() override {
    // Keep the user's git configuration out of the snapshots.
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CEILING_DIRECTORIES", tmp_.path().c_str(), 1);
    repo_ = tmp_.path() / "repo";
    fs::create_directories(repo_);
    git(repo_, {"init", "-q", "-b", "main"});
  }
  // The diff snapshot as start-up takes it.
  std::optional<std::string> start_up_diff() const {
    // value() throws if discovery fails, so a failure ends the test rather than passing as an
    // empty diff.
    return discover_project_context_with_git(repo_, "d").value().git_diff;
  }
  TempDir tmp_;
  fs::path repo_;
};

// The snapshot's git runs on threads of their own: each holds a crash
// stack, so a stack that runs out there still has velk's crash steps run
// (and the git it started ended) before velk dies.
TEST_F(GitSnapshotTest, ItsThreadsHoldACrashStack) {
  // Threadsafe style runs the death test in a fresh process, which is needed because the scenario
  // starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  write(repo_ / "f.txt", "one\n");
  auto scenario = [&] {
    platform::set_crash_step(platform::CrashStep::EndChildren, [] {
      constexpr char said[] = "crash steps ran\n";
      // A bare write(2), since this runs while the process is crashing.
      [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, said, sizeof said - 1);
    });
    // Right after a git starts on a thread other than the main one.
    platform::test_hooks::set_after_spawn([] {
      // On the main thread gettid equals getpid, so only the snapshot's own threads exhaust their
      // stack.
      if (::gettid() != ::getpid()) (void)velk::test::run_out_of_stack(nullptr);
    });
    (void)discover_project_context_with_git(repo_, "d");
    // If nothing crashes the child exits 0, and EXPECT_EXIT then fails because it requires
    // SIGSEGV.
    std::_Exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::KilledBySignal(SIGSEGV), "crash steps ran");
}

TEST_F(GitSnapshotTest, CleanTreeHasOnlyTheBranchLine) {
  auto context = discover_project_context_with_git(repo_, "d");
  ASSERT_TRUE(context);
  // A repository with no changes gives just the branch line of git's short status, and no diff at
  // all.
  EXPECT_EQ(context->git_status, "## No commits yet on main");
  EXPECT_FALSE(context->git_diff);
}

TEST_F(GitSnapshotTest, StagedAndUnstagedParts) {
  write(repo_ / "f.txt", "hello\n");
  git(repo_, {"add", "f.txt"});
  auto diff = start_up_diff();
  ASSERT_TRUE(diff);
  // Each part starts with its heading and the parts are separated by a blank line. An empty part
  // is left out, and the final newline is trimmed.
  EXPECT_TRUE(diff->starts_with("Staged changes:\ndiff --git a/f.txt b/f.txt\n")) << *diff;
  EXPECT_TRUE(diff->ends_with("+hello")) << *diff;
  EXPECT_EQ(diff->find("Unstaged"), std::string::npos);
  EXPECT_EQ(read_git_status(repo_), "## No commits yet on main\nA  f.txt");

  write(repo_ / "f.txt", "hello\nworld\n");
  diff = start_up_diff();
  ASSERT_TRUE(diff);
  const auto split = diff->find("\n\nUnstaged changes:\ndiff --git a/f.txt b/f.txt\n");
  ASSERT_NE(split, std::string::npos) << *diff;
  EXPECT_TRUE(diff->ends_with("+world")) << *diff;

  // Only unstaged changes.
  git(repo_, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-qam", "c"});
  write(repo_ / "f.txt", "changed\n");
  diff = start_up_diff();
  ASSERT_TRUE(diff);
  EXPECT_TRUE(diff->starts_with("Unstaged changes:\n")) << *diff;
  EXPECT_EQ(read_git_status(repo_), "## main\n M f.txt");
}

TEST_F(GitSnapshotTest, OutputThatIsNotUtf8GivesNoSnapshot) {
  write(repo_ / "bin.txt", "bad \xff byte\n");
  git(repo_, {"add", "bin.txt"});
  auto capture = read_git(repo_, {"diff", "--cached"});
  ASSERT_FALSE(capture);
  // The error names the git command. The context as a whole still succeeds, without a diff.
  EXPECT_EQ(capture.error(), "git diff --cached output is not valid UTF-8");
  EXPECT_FALSE(start_up_diff());
}

// Git is asked wherever it could find a repository: from a folder deep
// inside one, and from anywhere when GIT_DIR names one.
TEST_F(GitSnapshotTest, FoundFromBelowAndThroughGitDir) {
  const fs::path deep = repo_ / "a" / "b";
  fs::create_directories(deep);
  auto context = discover_project_context_with_git(deep, "d");
  ASSERT_TRUE(context);
  EXPECT_EQ(context->git_status, "## No commits yet on main");

  const fs::path plain = tmp_.path() / "plain";
  fs::create_directories(plain);
  ::setenv("GIT_DIR", (repo_ / ".git").c_str(), 1);
  ::setenv("GIT_WORK_TREE", repo_.c_str(), 1);
  // The variables are cleared straight after the call, before any assertion, so later tests don't
  // inherit them.
  context = discover_project_context_with_git(plain, "d");
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_WORK_TREE");
  ASSERT_TRUE(context);
  EXPECT_EQ(context->git_status, "## No commits yet on main");
}

TEST_F(GitSnapshotTest, OutsideARepositoryOrWithoutGit) {
  const fs::path plain = tmp_.path() / "plain";
  fs::create_directories(plain);
  auto context = discover_project_context_with_git(plain, "d");
  ASSERT_TRUE(context);
  // Outside a repository, discovery succeeds and both git fields are empty.
  EXPECT_FALSE(context->git_status);
  EXPECT_FALSE(context->git_diff);

  const char* old_path = ::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", plain.c_str(), 1);
  context = discover_project_context_with_git(repo_, "d");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(context);
  EXPECT_FALSE(context->git_status);
  EXPECT_FALSE(context->git_diff);
}

// Text is kept up to the last newline within the limit, and a note gives total minus kept bytes.
// For "a\nb\n" with limit 3 and total 4, "a\n" is kept and 2 bytes are reported. When reading
// stopped, a partial last line is dropped even if it fits, and the count becomes "at least": 13 -
// 8 = 5. A line longer than the limit is cut before a split character, so "caf" keeps 3 bytes and
// reports 10.
TEST(CutAtLineEndTest, KeepsWholeLinesAndSaysWhatWasLeftOut) {
  const struct {
    std::string text;
    std::size_t limit;
    std::uint64_t total;
    bool stopped;
    std::string expected;
  } cases[] = {
      {"a\nb\n", 4, 4, false, "a\nb\n"},
      {"a\nb\n", 3, 4, false, "a\n[2 more bytes left out]"},
      // Reading stopped: there was more than was read.
      {"one\ntwo\nthr", 12, 13, true, "one\ntwo\n[at least 5 more bytes left out]"},
      {"one\ntwo\n", 8, 8, true, "one\ntwo\n[at least 0 more bytes left out]"},
      // One line longer than the limit: cut at a character boundary.
      {"caf\xC3\xA9 au lait", 4, 13, false, "caf\n[10 more bytes left out]"},
      {"", 0, 5, true, "[at least 5 more bytes left out]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_at_line_end(c.text, c.limit, c.total, c.stopped), c.expected) << c.text;
  }
}

// Lines of a diff: `count` numbered lines of about 50 bytes.
std::string numbered_lines(const std::string& tag, int count) {
  std::string text;
  // Each line is about 30 to 40 bytes, depending on tag and number.
  for (int i = 0; i < count; ++i) text += tag + " line " + std::to_string(i) + " of the file\n";
  return text;
}

// Each snapshot stays within the cap, whatever git would print; the two
// parts of the diff share it, a small part kept whole.
TEST_F(GitSnapshotTest, SnapshotsAreCappedAtLineEnds) {
  write(repo_ / "big.txt", numbered_lines("staged", 40000));  // about 1.3 MB
  git(repo_, {"add", "big.txt"});
  write(repo_ / "small.txt", "small\n");
  git(repo_, {"add", "small.txt"});
  git(repo_, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-qm", "c"});
  write(repo_ / "big.txt", numbered_lines("unstaged", 40000));
  write(repo_ / "staged.txt", "new\n");
  git(repo_, {"add", "staged.txt"});
  // Thousands of long untracked names push the status output past the cap.
  for (int i = 0; i < 3000; ++i)
    std::ofstream(repo_ / ("untracked-file-with-a-long-name-" + std::to_string(i)));

  auto context = discover_project_context_with_git(repo_, "d");
  ASSERT_TRUE(context);
  ASSERT_TRUE(context->git_status && context->git_diff);
  const std::string& status = *context->git_status;
  // The slack leaves room for the note added after the cut.
  EXPECT_LE(status.size(), k_max_git_output_bytes + 64);
  EXPECT_TRUE(status.starts_with("## main\n M big.txt\nA  staged.txt\n?? untracked-"))
      << status.substr(0, 200);
  EXPECT_TRUE(status.ends_with(" more bytes left out]")) << status.substr(status.size() - 200);

  const std::string& diff = *context->git_diff;
  EXPECT_LE(diff.size(), k_max_git_output_bytes + 128);
  EXPECT_TRUE(diff.starts_with("Staged changes:\ndiff --git a/staged.txt b/staged.txt\n"))
      << diff.substr(0, 200);
  // The small staged part is whole; the unstaged one gets the rest, cut
  // after a whole line.
  const std::size_t unstaged = diff.find("\n\nUnstaged changes:\ndiff --git a/big.txt b/big.txt\n");
  ASSERT_NE(unstaged, std::string::npos) << diff.substr(0, 400);
  // The small staged part is kept whole.
  EXPECT_TRUE(diff.substr(0, unstaged).ends_with("+new")) << diff.substr(0, unstaged);
  const std::size_t note = diff.rfind('\n');
  EXPECT_TRUE(diff.substr(note + 1).starts_with("[at least ")) << diff.substr(note + 1);
  EXPECT_TRUE(diff.substr(0, note).ends_with(" of the file")) << diff.substr(note - 100);
  // The unstaged part takes the rest of the budget, so the diff ends up close to the cap.
  EXPECT_GT(diff.size(), k_max_git_output_bytes - 200);

  // Both parts big: half each.
  git(repo_, {"add", "big.txt"});
  write(repo_ / "small.txt", numbered_lines("small", 40000));
  const std::string both = start_up_diff().value_or("");
  const std::size_t split = both.find("\n\nUnstaged changes:\n");
  ASSERT_NE(split, std::string::npos);
  // When both parts are large, the split falls within 200 bytes of half the cap.
  EXPECT_GT(split, k_max_git_output_bytes / 2 - 200);
  EXPECT_LT(split, k_max_git_output_bytes / 2 + 200);
  EXPECT_LE(both.size(), k_max_git_output_bytes + 128);
}

// Only what the repository's own configuration names is turned off.
TEST_F(GitSnapshotTest, RepositoryFiltersAreThoseOfItsOwnConfig) {
  const fs::path global = tmp_.path() / "global-config";
  write(global,
        "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tprocess = git-lfs filter-process\n");
  ::setenv("GIT_CONFIG_GLOBAL", global.c_str(), 1);
  write(tmp_.path() / "included", "[filter \"from=include\"]\n\tprocess = included-program\n");
  git(repo_, {"config", "filter.own.clean", "own-program"});
  git(repo_, {"config", "filter.own.smudge", "own-program"});
  git(repo_, {"config", "filter.nothing.required", "true"});
  git(repo_, {"config", "include.path", (tmp_.path() / "included").string()});
  auto filters = repository_filters(repo_);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ASSERT_TRUE(filters) << filters.error();
  // Global filters are ignored, while those from the repository's includes count, in config order.
  // A filter with only "required" set is not listed, and names may contain '='.
  EXPECT_EQ(filters->names, (std::vector<std::string>{"own", "from=include"}));

  write(repo_ / ".git" / "config", "[filter\n");
  filters = repository_filters(repo_);
  ASSERT_FALSE(filters);
  EXPECT_TRUE(filters.error().starts_with("git config failed: fatal: bad config line 1"))
      << filters.error();
  // A config that git can't parse makes repository_filters fail with git's own message, and the
  // snapshot then has no status at all.
  EXPECT_FALSE(discover_project_context_with_git(repo_, "d")->git_status);
  write(repo_ / ".git" / "config", "[core\n");
  EXPECT_FALSE(discover_project_context_with_git(repo_, "d")->git_status);
}

// Most starts ask no process about filters; whatever git would find is
// still found: a filter only an include names, from a folder below whose
// ".git" git passes over, or from a linked work tree.
TEST_F(GitSnapshotTest, RepositoryFiltersFoundWhereverGitFindsThem) {
  // The sentinel "?" tells a failure apart from an empty list.
  EXPECT_EQ(repository_filters(repo_).value_or(RepositoryFilters{{"?"}}).names,
            std::vector<std::string>{});

  write(tmp_.path() / "included", "[filter \"inc\"]\n\tclean = included-program\n");
  git(repo_, {"config", "include.path", (tmp_.path() / "included").string()});
  const fs::path below = repo_ / "below";
  // This ".git" has no HEAD, so git passes over it and finds the repository above.
  fs::create_directories(below / ".git" / "objects");
  write(below / ".git" / "config", "");
  // A commit is made first because adding a work tree needs a HEAD to check out.
  git(repo_, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "b"});
  git(repo_, {"worktree", "add", "-q", (tmp_.path() / "linked").string()});
  for (const fs::path& dir : {repo_, below, tmp_.path() / "linked"}) {
    auto filters = repository_filters(dir);
    ASSERT_TRUE(filters) << dir << ": " << filters.error();
    EXPECT_EQ(filters->names, std::vector<std::string>{"inc"}) << dir;
  }
}

}  // namespace
}  // namespace velk::runtime
