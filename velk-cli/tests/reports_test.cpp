/*
 * Tests the REPL report renderers and the helpers behind them: usage sums, branch parsing from a
 * git status snapshot, the status, cost, help, config, memory, permissions and diff reports, and
 * transcript export naming and writing. Renderers that only format their arguments are checked
 * with plain TEST cases on fixed inputs. Anything that reads the environment, the filesystem or
 * git uses the ReportsTest fixture, which moves HOME and the config home into a temp dir and makes
 * a fresh work dir the current directory for each test. The free helpers run git with a
 * fail-on-error check, read files back, and build user or assistant messages.
 */
#include "velk-cli/reports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/slash_commands.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/tests/support/scoped_env.h"
#include "platform/tests/support/text_file.h"
#include "platform/tests/temp_dir.h"

namespace velk::cli {
namespace {

namespace fs = std::filesystem;
using runtime::ContentBlock;
using runtime::ConversationMessage;
using runtime::MessageRole;
using runtime::TokenUsage;
using velk::testing::write_text;

// Returns a fixed marker when the read fails, so an equality check reports a mismatch instead of
// dereferencing an empty result.
std::string read(const fs::path& path) {
  auto text = platform::read_file(path);
  return text ? *text : "<unreadable>";
}

// The argv is "git" followed by the given arguments, run with cwd set to dir; on failure the
// assertion message carries git's stderr, or the spawn error when no process ran.
void git(const fs::path& dir, std::vector<std::string> args) {
  platform::ProcessOptions options;
  options.argv = {"git"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = dir;
  auto run = platform::run_process(options);
  ASSERT_TRUE(run && run->success()) << (run ? run->stderr_data : run.error().message);
}

ConversationMessage user(std::string text) { return ConversationMessage::user_text(std::move(text)); }

// The single "ok" text block only gives the message a body; the usage field is what the sum
// functions read.
ConversationMessage assistant_with_usage(TokenUsage usage) {
  ConversationMessage message;
  message.role = MessageRole::Assistant;
  message.blocks.push_back(ContentBlock::Text{"ok"});
  message.usage = usage;
  return message;
}

// A workspace of its own: the process works in `work_`, the config home and
// HOME point into the temp dir, git ignores the user's configuration and
// never looks above the temp dir.
class ReportsTest : public ::testing::Test {
 protected:
  // The old cwd is saved before the chdir so TearDown can restore it, and every variable is set
  // before any git call so no git run sees the user's own settings.
  void SetUp() override {
    home_ = tmp_.path() / "home";
    work_ = tmp_.path() / "work";
    fs::create_directories(home_);
    fs::create_directories(work_);
    env_.set("HOME", home_.string());
    env_.set("VELK_CONFIG_HOME", (home_ / ".velk").string());
    env_.set("GIT_CONFIG_GLOBAL", "/dev/null");
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("GIT_CEILING_DIRECTORIES", tmp_.path().string());
    // A commit needs an author and committer identity, and with the global and system config
    // switched off, git would have none; these four supply it.
    env_.set("GIT_AUTHOR_NAME", "t");
    env_.set("GIT_AUTHOR_EMAIL", "t@example.com");
    env_.set("GIT_COMMITTER_NAME", "t");
    env_.set("GIT_COMMITTER_EMAIL", "t@example.com");
    saved_cwd_ = fs::current_path();
    fs::current_path(work_);
    // getcwd's form, which the reports show.
    work_ = fs::current_path();
  }
  // TearDown runs before the members are destroyed, so the process has left the temp tree before
  // tmp_ removes it.
  void TearDown() override { fs::current_path(saved_cwd_); }

  // The branch is named explicitly so branch expectations do not depend on git's default, and the
  // one commit gives HEAD a base for later diffs.
  void init_repo() {
    git(work_, {"init", "-q", "-b", "main"});
    write_text(work_ / "tracked.txt", "one\n");
    git(work_, {"add", "tracked.txt"});
    git(work_, {"commit", "-q", "-m", "first"});
  }

  // Declared first, so it is built before env_ and destroyed after it; env_ is torn down while the
  // temp paths it points at still exist.
  platform::TempDir tmp_;
  velk::testing::ScopedEnv env_;
  fs::path home_;
  fs::path work_;
  fs::path saved_cwd_;
};

// Each field fits in 32 bits on its own (4e9 is below 2^32), but two messages give 8e9 input
// tokens and a total of 2 × (4e9+3e9+2e9+1e9) = 20e9, so the sums need wider fields.
TEST(UsageSumsTest, SumsPastThirtyTwoBits) {
  runtime::Session session;
  const TokenUsage big{4'000'000'000u, 3'000'000'000u, 2'000'000'000u, 1'000'000'000u};
  session.messages.push_back(user("hi"));
  session.messages.push_back(assistant_with_usage(big));
  session.messages.push_back(assistant_with_usage(big));
  const UsageSums sums = session_usage_sums(session);
  EXPECT_EQ(sums.input_tokens, 8'000'000'000u);
  EXPECT_EQ(sums.total(), 20'000'000'000u);
  // One usage alone already passes 2^32 in total.
  EXPECT_EQ(UsageSums::of(big).total(), 10'000'000'000u);

  const std::string cost = render_cost_report(sums);
  EXPECT_NE(cost.find("  Input tokens     8000000000\n"), std::string::npos) << cost;
  EXPECT_NE(cost.find("  Total tokens     20000000000\n"), std::string::npos) << cost;

  // Latest is one usage (10e9) and cumulative is two (20e9); cumulative output is 2 × 3e9 = 6e9,
  // which the second check looks for.
  StatusUsage usage{UsageSums::of(big), sums, 3, 0, 2};
  const std::string status = render_status_report("m", "read-only", usage, StatusContext{});
  EXPECT_NE(status.find("  Tokens           est 0 · latest 10000000000 · total 20000000000\n"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("  Cumulative output 6000000000\n"), std::string::npos) << status;
}

// Only the first line counts and it must start with "## ": the branch is the text before "..." or
// the line end, with a trailing CR dropped. The unborn forms "No commits yet on X" and "Initial
// commit on X" give X, and an empty name gives nullopt.
TEST(GitBranchTest, FirstStatusLine) {
  struct Case {
    std::string_view snapshot;
    std::optional<std::string> branch;
  };
  const Case cases[] = {
      {"## main...origin/main", "main"},
      {"## main...origin/main [ahead 1]\n M a.txt", "main"},
      {"## feature/x", "feature/x"},
      {"## feature/x\r\n?? new.txt", "feature/x"},
      {"## HEAD (no branch)", "HEAD"},
      {"## release.1.2...origin/release.1.2", "release.1.2"},
      {"## No commits yet on main", "main"},
      {"## Initial commit on trunk", "trunk"},
      {"##", std::nullopt},
      {"## ", std::nullopt},
      {"## ...origin/main", std::nullopt},
      {"# main", std::nullopt},
      {" M a.txt\n## main", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(git_branch_from_status(c.snapshot), c.branch) << c.snapshot;
}

// With no project root or branch, both lines read "unknown"; the context's 0 and 5 show up as
// "loaded 0/5" and the last 0 as the memory count.
TEST(StatusReportTest, WholeReportForAnEmptySession) {
  StatusContext context{"/w/proj", "/w/proj/.velk/sessions/s.json", std::nullopt, std::nullopt, 0,
                        5, 0};
  EXPECT_EQ(render_status_report("claude-opus-4-6", "danger-full-access", StatusUsage{}, context),
            "Session\n"
            "  Model            claude-opus-4-6\n"
            "  Permissions      danger-full-access\n"
            "  Activity         0 messages · 0 turns\n"
            "  Tokens           est 0 · latest 0 · total 0\n"
            "\n"
            "Usage\n"
            "  Cumulative input 0\n"
            "  Cumulative output 0\n"
            "  Cache create     0\n"
            "  Cache read       0\n"
            "\n"
            "Workspace\n"
            "  Folder           /w/proj\n"
            "  Project root     unknown\n"
            "  Git branch       unknown\n"
            "  Session file     /w/proj/.velk/sessions/s.json\n"
            "  Config files     loaded 0/5\n"
            "  Memory files     0\n"
            "\n"
            "Next\n"
            "  /help            Browse commands\n"
            "  /session list    Inspect saved sessions\n"
            "  /diff            Review current workspace changes");
}

TEST(StatusReportTest, ShowsKnownRootBranchAndDisplayPaths) {
  // The byte 0xff is not valid UTF-8, so the folder is shown with the replacement character U+FFFD
  // (EF BF BD) in its place.
  StatusContext context{fs::path("/w/caf\xff"), "s.json", fs::path("/w"), "main", 2, 5, 3};
  const std::string report = render_status_report("m", "read-only", StatusUsage{}, context);
  EXPECT_NE(report.find("  Folder           /w/caf\xEF\xBF\xBD\n"), std::string::npos) << report;
  EXPECT_NE(report.find("  Project root     /w\n  Git branch       main\n"), std::string::npos);
  EXPECT_NE(report.find("  Config files     loaded 2/5\n  Memory files     3\n"),
            std::string::npos);
}

// Outside git there is no root or branch; the five discovered config files are the five paths the
// config report lists, and the session path stays as relative as it was passed.
TEST_F(ReportsTest, StatusContextOutsideGit) {
  auto context = load_status_context("session.json");
  ASSERT_TRUE(context) << context.error().message;
  EXPECT_EQ(context->cwd, work_);
  EXPECT_EQ(context->session_path, fs::path("session.json"));
  EXPECT_FALSE(context->project_root);
  EXPECT_FALSE(context->git_branch);
  EXPECT_EQ(context->loaded_config_files, 0u);
  EXPECT_EQ(context->discovered_config_files, 5u);
  EXPECT_EQ(context->memory_file_count, 0u);
}

// The context is loaded from a sub-directory of a repository on a non-default branch, and the
// project root is compared in canonical form.
TEST_F(ReportsTest, StatusContextInsideARepository) {
  init_repo();
  git(work_, {"checkout", "-q", "-b", "feature/x"});
  write_text(work_ / "VELK.md", "Be brief.\n");
  write_text(work_ / ".velk.json", R"({"model":"sonnet"})");
  fs::create_directories(work_ / "sub");
  fs::current_path(work_ / "sub");

  auto context = load_status_context(work_ / "s.json");
  ASSERT_TRUE(context) << context.error().message;
  EXPECT_EQ(context->cwd, work_ / "sub");
  EXPECT_EQ(context->project_root, fs::canonical(work_));
  EXPECT_EQ(context->git_branch, "feature/x");
  // The sub-directory sees the parent's VELK.md but not its .velk.json.
  EXPECT_EQ(context->memory_file_count, 1u);
  EXPECT_EQ(context->loaded_config_files, 0u);
  // Back in the directory that holds .velk.json, that file counts as loaded.
  fs::current_path(work_);
  context = load_status_context(work_ / "s.json");
  ASSERT_TRUE(context);
  EXPECT_EQ(context->loaded_config_files, 1u);
}

// With no commit yet, the branch name has to come from the unborn form of the status line.
TEST_F(ReportsTest, StatusContextInAnUnbornRepositoryNamesTheBranch) {
  git(work_, {"init", "-q", "-b", "trunk"});
  auto context = load_status_context("s.json");
  ASSERT_TRUE(context) << context.error().message;
  EXPECT_EQ(context->git_branch, "trunk");
  EXPECT_EQ(context->project_root, fs::canonical(work_));
}

// A malformed settings file makes the status and config paths fail alike, with one message that
// names the file.
TEST_F(ReportsTest, BrokenSettingsFailStatusAndConfig) {
  write_text(work_ / ".velk" / "settings.json", "{not json");
  auto context = load_status_context("s.json");
  ASSERT_FALSE(context);
  EXPECT_NE(context.error().message.find("settings.json"), std::string::npos)
      << context.error().message;
  auto config = render_config_report(std::nullopt);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message, context.error().message);
}

// The total is 10 + 20 + 3 + 4 = 37.
TEST(CostReportTest, WholeReport) {
  EXPECT_EQ(render_cost_report(UsageSums{10, 20, 3, 4}),
            "Cost\n"
            "  Input tokens     10\n"
            "  Output tokens    20\n"
            "  Cache create     3\n"
            "  Cache read       4\n"
            "  Total tokens     37\n"
            "\n"
            "Next\n"
            "  /status          See session + workspace context\n"
            "  /compact         Trim local history if the session is getting large");
}

// The help is this fixed head, a blank line, then the slash-command help verbatim, so a change to
// the command list does not require an edit here.
TEST(HelpReportTest, QuickLinesThenTheCommandHelp) {
  const std::string head =
      "Interactive REPL\n"
      "  Quick start          Ask a task in plain English or use one of the core commands "
      "below.\n"
      "  Core commands        /help · /status · /model · /permissions · /compact\n"
      "  Exit                 /exit or /quit\n"
      "  Vim mode             /vim toggles modal editing\n"
      "  History              Up/Down recalls previous prompts\n"
      "  Completion           Tab cycles slash command matches\n"
      "  Cancel               Ctrl-C clears input (or exits on an empty prompt)\n"
      "  Multiline            Shift+Enter or Ctrl+J inserts a newline\n"
      "\n";
  EXPECT_EQ(render_repl_help(), head + commands::render_slash_command_help());
}

// With no settings files, each of the five candidate paths is listed as missing, user ones under
// HOME and the rest under the work dir, and the merged JSON is an empty object.
TEST_F(ReportsTest, ConfigWithoutSettingsFiles) {
  auto report = render_config_report(std::nullopt);
  ASSERT_TRUE(report) << report.error().message;
  const std::string w = work_.string();
  const std::string h = home_.string();
  EXPECT_EQ(*report, "Config\n"
                     "  Working directory " + w + "\n"
                     "  Loaded files      0\n"
                     "  Merged keys       0\n"
                     "Discovered files\n"
                     "  user    missing " + h + "/.velk.json\n"
                     "  user    missing " + h + "/.velk/settings.json\n"
                     "  project missing " + w + "/.velk.json\n"
                     "  project missing " + w + "/.velk/settings.json\n"
                     "  local   missing " + w + "/.velk/settings.local.json\n"
                     "Merged JSON\n"
                     "  {}");
}

// Two keys survive the merge: model from the user file, and env with A from the user file and B
// from the local file. In the output env comes before model, although the user file lists model
// first.
TEST_F(ReportsTest, ConfigMarksLoadedFilesAndMergesThem) {
  // The trailing slash and doubled separator still name the same files.
  env_.set("VELK_CONFIG_HOME", home_.string() + "//.velk/");
  write_text(home_ / ".velk" / "settings.json", R"({"model":"opus","env":{"A":"1"}})");
  write_text(work_ / ".velk" / "settings.local.json", R"({"env":{"B":"2"}})");
  auto report = render_config_report(std::nullopt);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_NE(report->find("  Loaded files      2\n  Merged keys       2\n"), std::string::npos)
      << *report;
  EXPECT_NE(report->find("  user    loaded  " + home_.string() + "//.velk/settings.json\n"),
            std::string::npos)
      << *report;
  EXPECT_NE(report->find("  local   loaded  " + work_.string() + "/.velk/settings.local.json\n"),
            std::string::npos);
  EXPECT_TRUE(report->ends_with("\nMerged JSON\n  {\"env\":{\"A\":\"1\",\"B\":\"2\"},\"model\":\"opus\"}"))
      << *report;
}

// A named section replaces the "Merged JSON" block and follows the discovered-file list directly.
// Section names match case-sensitively: "Env" still yields a report, just with the
// unsupported-section text. "plugins" shows enabledPlugins when no plugins key exists, and an
// absent key shows "<unset>".
TEST_F(ReportsTest, ConfigSections) {
  write_text(work_ / ".velk.json",
             R"({"env":{"K":"v"},"enabledPlugins":{"p@m":true},"hooks":{"PreToolUse":["x"]}})");
  struct Case {
    std::string section;
    std::string tail;
  };
  const Case cases[] = {
      {"env", "Merged section: env\n  {\"K\":\"v\"}"},
      {"hooks", "Merged section: hooks\n  {\"PreToolUse\":[\"x\"]}"},
      {"model", "Merged section: model\n  <unset>"},
      {"plugins", "Merged section: plugins\n  {\"p@m\":true}"},
      {"Env",
       "Merged section: Env\n  Unsupported config section 'Env'. Use env, hooks, model, or "
       "plugins."},
  };
  for (const Case& c : cases) {
    auto report = render_config_report(c.section);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_TRUE(report->ends_with("/.velk/settings.local.json\n" + c.tail)) << *report;
    EXPECT_EQ(report->find("Merged JSON"), std::string::npos);
  }
  // "plugins" itself wins over "enabledPlugins".
  write_text(work_ / ".velk" / "settings.json", R"({"plugins":{"enabled":{}}})");
  auto report = render_config_report("plugins");
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ends_with("Merged section: plugins\n  {\"enabled\":{}}")) << *report;
}

// With no instruction files anywhere up the ancestry, the list holds a single explanatory line
// instead of entries.
TEST_F(ReportsTest, MemoryWithoutInstructionFiles) {
  auto report = render_memory_report();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(*report, "Memory\n"
                     "  Working directory " + work_.string() + "\n"
                     "  Instruction files 0\n"
                     "Discovered files\n"
                     "  No VELK instruction files discovered in the current directory ancestry.");
}

// VELK.md has two CRLF lines, and its preview is the first line with surrounding spaces trimmed.
// instructions.md has four lines, but its first line is empty, so the preview is "<empty>"; only
// the first line is used for the preview, not the first non-empty one.
TEST_F(ReportsTest, MemoryListsFilesWithLinesAndPreview) {
  write_text(work_ / "VELK.md", "  Use tabs.  \r\nSecond\r\n");
  write_text(work_ / ".velk" / "instructions.md", "\n\nLater text\nlast");
  auto report = render_memory_report();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(*report, "Memory\n"
                     "  Working directory " + work_.string() + "\n"
                     "  Instruction files 2\n"
                     "Discovered files\n"
                     "  1. " + work_.string() + "/VELK.md\n"
                     "     lines=2 preview=Use tabs.\n"
                     "  2. " + work_.string() + "/.velk/instructions.md\n"
                     "     lines=4 preview=<empty>");
}

// The current mode gets the filled marker and "current"; the other two keep "available".
TEST(PermissionsReportTest, WorkspaceWriteWholeReport) {
  EXPECT_EQ(render_permissions_report("workspace-write"),
            "Permissions\n"
            "  Active mode      workspace-write\n"
            "  Effect           Editing tools can modify files in the workspace\n"
            "\n"
            "Modes\n"
            "  read-only          ○ available Read/search tools only\n"
            "  workspace-write    ● current   Edit files inside the workspace\n"
            "  danger-full-access ○ available Unrestricted tool access\n"
            "\n"
            "Next\n"
            "  /permissions              Show the current mode\n"
            "  /permissions <mode>       Switch modes for subsequent tool calls");
}

// A known mode leaves two "○ available" markers and takes the third, while an unknown mode,
// including a case variant of a real one, leaves all three available.
TEST(PermissionsReportTest, EffectsAndMarkers) {
  struct Case {
    std::string_view mode;
    std::string_view effect;
    std::size_t current_markers;
  };
  const Case cases[] = {
      {"read-only", "Only read/search tools can run automatically", 1},
      {"danger-full-access", "All tools can run without additional sandbox limits", 1},
      {"prompt", "Unknown permission mode", 0},
      {"allow", "Unknown permission mode", 0},
      {"Read-Only", "Unknown permission mode", 0},
  };
  for (const Case& c : cases) {
    const std::string report = render_permissions_report(c.mode);
    EXPECT_NE(report.find("  Effect           " + std::string(c.effect) + "\n"),
              std::string::npos)
        << report;
    std::size_t available = 0;
    // The next search starts one past the last match, so the same occurrence is not counted twice.
    for (std::size_t at = report.find("○ available"); at != std::string::npos;
         at = report.find("○ available", at + 1)) {
      ++available;
    }
    EXPECT_EQ(available, 3 - c.current_markers) << c.mode;
  }
}

// After a committed file under .pkz is changed, the report still reads clean, so changes under
// that directory are left out.
TEST_F(ReportsTest, DiffCleanAndPkzOnlyChanges) {
  init_repo();
  const std::string clean =
      "Diff\n"
      "  Result           clean working tree\n"
      "  Detail           no current changes";
  auto report = render_diff_report();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(*report, clean);

  write_text(work_ / ".pkz" / "state.txt", "a\n");
  git(work_, {"add", ".pkz/state.txt"});
  git(work_, {"commit", "-q", "-m", "pkz"});
  write_text(work_ / ".pkz" / "state.txt", "b\n");
  report = render_diff_report();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(*report, clean);
}

// The diff follows "Diff" and a blank line, and the final newline of git's output is dropped, so
// the report ends on "+two".
TEST_F(ReportsTest, DiffShowsChangesWithTrailingSpaceRemoved) {
  init_repo();
  write_text(work_ / "tracked.txt", "one\ntwo\n");
  auto report = render_diff_report();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_TRUE(report->starts_with("Diff\n\ndiff --git a/tracked.txt b/tracked.txt\n")) << *report;
  EXPECT_TRUE(report->ends_with(" one\n+two")) << *report;
}

// The message is a fixed prefix followed by git's own non-empty error text, with its trailing
// newline removed.
TEST_F(ReportsTest, DiffOutsideARepositoryFailsWithGitsMessage) {
  auto report = render_diff_report();
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().message.starts_with("git diff failed: ")) << report.error().message;
  EXPECT_GT(report.error().message.size(), std::string_view("git diff failed: ").size());
  EXPECT_FALSE(report.error().message.ends_with("\n"));
}

// The transcript is the header, a blank line, then each message as "## N. role" with its text and
// a closing newline.
TEST(ExportTranscriptTest, OneUserMessage) {
  const ConversationMessage messages[] = {user("hi")};
  EXPECT_EQ(render_export_transcript(messages), "# Conversation Export\n\n## 1. user\nhi\n");
}

// Messages are numbered from 1 and separated by blank lines. A tool use prints its id, name and
// raw input, and a tool result also prints its error flag. An empty list gives the header line
// alone.
TEST(ExportTranscriptTest, EveryBlockKind) {
  ConversationMessage assistant;
  assistant.role = MessageRole::Assistant;
  assistant.blocks.push_back(ContentBlock::Text{"Let me look.\nOne moment."});
  assistant.blocks.push_back(ContentBlock::ToolUse{"tu_1", "read_file", R"({"path":"a"})"});
  ConversationMessage tool;
  tool.role = MessageRole::Tool;
  tool.blocks.push_back(ContentBlock::ToolResult{"tu_1", "read_file", "no such file", true});
  ConversationMessage system;
  system.role = MessageRole::System;
  system.blocks.push_back(ContentBlock::Text{"summary"});
  const ConversationMessage messages[] = {system, user("read a"), assistant, tool};
  EXPECT_EQ(render_export_transcript(messages),
            "# Conversation Export\n\n"
            "## 1. system\nsummary\n\n"
            "## 2. user\nread a\n\n"
            "## 3. assistant\nLet me look.\nOne moment.\n"
            "[tool_use id=tu_1 name=read_file] {\"path\":\"a\"}\n\n"
            "## 4. tool\n[tool_result id=tu_1 name=read_file error=true] no such file\n");
  EXPECT_EQ(render_export_transcript({}), "# Conversation Export\n");
}

// A derived name comes from the first line of the first user message that holds text. It is
// lowercased, each run of non-ASCII-alphanumeric bytes becomes one hyphen with hyphens trimmed at
// both ends, and only the first eight words are kept. When nothing usable is left, the name is
// "conversation". A requested name gains ".txt" unless it ends in ".txt" in any case. A bare
// ".txt" is treated as a stem, and a dot in a directory name does not count.
TEST_F(ReportsTest, ExportTargetNames) {
  struct Case {
    std::optional<std::string> requested;
    std::vector<ConversationMessage> messages;
    fs::path name;
  };
  ConversationMessage tool_only;
  tool_only.blocks.push_back(ContentBlock::ToolResult{"t", "bash", "out", false});
  ConversationMessage assistant;
  assistant.role = MessageRole::Assistant;
  assistant.blocks.push_back(ContentBlock::Text{"Hello there"});
  const std::vector<Case> cases = {
      {std::nullopt, {user("Add a login page!")}, "add-a-login-page.txt"},
      {std::nullopt, {user("What's new in release 2.0?")}, "what-s-new-in-release-2-0.txt"},
      {std::nullopt, {user("one two three four five six seven eight nine ten")},
       "one-two-three-four-five-six-seven-eight.txt"},
      {std::nullopt, {user("Fix the bug\r\nin the parser")}, "fix-the-bug.txt"},
      {std::nullopt, {user("Ünïcödé wörds")}, "n-c-d-w-rds.txt"},
      {std::nullopt, {user("日本語")}, "conversation.txt"},
      {std::nullopt, {user("")}, "conversation.txt"},
      {std::nullopt, {user("\nsecond line only")}, "conversation.txt"},
      {std::nullopt, {}, "conversation.txt"},
      {std::nullopt, {assistant}, "conversation.txt"},
      // The first user message holding text, past one without.
      {std::nullopt, {assistant, tool_only, user("Second Prompt")}, "second-prompt.txt"},
      {"notes", {user("x")}, "notes.txt"},
      {"notes.TXT", {}, "notes.TXT"},
      {"notes.md", {}, "notes.md.txt"},
      {".txt", {}, ".txt.txt"},
      {"dir.v2/notes", {}, "dir.v2/notes.txt"},
      {"out/log.txt", {}, "out/log.txt"},
  };
  for (const Case& c : cases) {
    auto path = export_target_path(c.requested, c.messages);
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, work_ / c.name) << c.requested.value_or("<derived>");
  }
  // An absolute request is kept as given instead of being joined to the working directory.
  auto absolute = export_target_path("/elsewhere/t.txt", {});
  ASSERT_TRUE(absolute);
  EXPECT_EQ(*absolute, fs::path("/elsewhere/t.txt"));
}

// The two existing files take the plain name and "-2", so the first export gets "-3" and the next
// one "-4"; the earlier files keep their contents.
TEST_F(ReportsTest, ExportDerivedNameNeverOverwrites) {
  const ConversationMessage messages[] = {user("Add a login page")};
  write_text(work_ / "add-a-login-page.txt", "keep me");
  write_text(work_ / "add-a-login-page-2.txt", "keep me too");

  auto first = write_export(std::nullopt, messages);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, work_ / "add-a-login-page-3.txt");
  auto second = write_export(std::nullopt, messages);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, work_ / "add-a-login-page-4.txt");

  EXPECT_EQ(read(work_ / "add-a-login-page.txt"), "keep me");
  EXPECT_EQ(read(work_ / "add-a-login-page-2.txt"), "keep me too");
  EXPECT_EQ(read(*first), render_export_transcript(messages));
  EXPECT_EQ(read(*second), render_export_transcript(messages));

  // A free name is used as derived; a dangling link still takes the name.
  fs::create_symlink(work_ / "nowhere", work_ / "conversation.txt");
  // The dangling link counts as taken, so the export moves to "-2" and the link's target is never
  // created.
  auto third = write_export(std::nullopt, {});
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(*third, work_ / "conversation-2.txt");
  EXPECT_FALSE(fs::exists(work_ / "nowhere"));
}

// A requested name that already exists is overwritten and shortened to the transcript, with none
// of the longer old text left behind.
TEST_F(ReportsTest, ExportRequestedNameReplaces) {
  const ConversationMessage messages[] = {user("hi")};
  write_text(work_ / "notes.txt", "old contents that are longer than the transcript itself");
  auto written = write_export("notes", messages);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, work_ / "notes.txt");
  EXPECT_EQ(read(work_ / "notes.txt"), "# Conversation Export\n\n## 1. user\nhi\n");
}

// The error message is the resolved path, then ": ", then the system's reason; the missing
// directory is not created.
TEST_F(ReportsTest, ExportWriteFailuresNameThePath) {
  const ConversationMessage messages[] = {user("hi")};
  auto requested = write_export("missing/notes.txt", messages);
  ASSERT_FALSE(requested);
  EXPECT_TRUE(requested.error().message.starts_with((work_ / "missing/notes.txt").string() + ": "))
      << requested.error().message;

  // A single word longer than a file name may be: works as root too.
  const std::string word(300, 'a');
  const ConversationMessage long_prompt[] = {user(word)};
  auto derived = write_export(std::nullopt, long_prompt);
  ASSERT_FALSE(derived);
  // A 300-character word gives a 300-character stem, which exceeds the file-name limit, and the
  // write fails with that path named.
  EXPECT_EQ(derived.error().message, (work_ / (word + ".txt")).string() + ": File name too long");
}

// The confirmation reports the file path and message count exactly as they were passed in.
TEST(ExportReportTest, Confirmation) {
  EXPECT_EQ(render_export_report("/w/notes.txt", 12),
            "Export\n"
            "  Result           wrote transcript\n"
            "  File             /w/notes.txt\n"
            "  Messages         12");
}

// The command name is shown with a leading slash, followed by the feature text and a fixed tip.
TEST(UnavailableCommandTest, FourLines) {
  EXPECT_EQ(render_unavailable_command("worktree", "git worktree commands"),
            "Command unavailable in this REPL mode\n"
            "  Command          /worktree\n"
            "  Feature          git worktree commands\n"
            "  Tip              Use /help to find currently wired REPL commands");
}

}  // namespace
}  // namespace velk::cli
