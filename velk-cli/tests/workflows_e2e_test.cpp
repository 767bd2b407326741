// The REPL's git, gh, rg and model-question commands as a user runs them:
// the built velk on piped input in real git repositories, with real rg, a
// stand-in gh first on PATH (or none at all), and the model-service double
// on 127.0.0.1.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/tests/support/model_double.h"
#include "platform/tests/support/own_terminal.h"
#include "platform/tests/support/text_file.h"
#include "platform/tests/support/tool_stream.h"
#include "platform/tests/temp_dir.h"
#include "platform/tests/unprivileged.h"
#include "platform/utf8.h"
#include "velk-cli/tests/support/clean_user.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velk::testing::ModelDouble;
using velk::testing::read_text;
using velk::testing::ScriptedReply;
using velk::testing::text_stream;
using velk::testing::tool_call_stream;
using velk::testing::write_text;

// Answers `gh pr create` / `gh issue create` as GH_MODE says, after writing
// its arguments, one a line, to gh-args in its own folder.
constexpr const char* k_stand_in_gh = R"(#!/bin/sh
printf '%s\n' "$@" > "${0%/*}/gh-args"
case "$GH_MODE" in
  url) printf 'https://github.invalid/acme/app/pull/7\n' ;;
  empty) ;;
  *) echo "no git remotes found" >&2; exit 1 ;;
esac
)";

fs::path find_program(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    const fs::path path = fs::path(dir) / name;
    if (fs::exists(path)) return path;
  }
  return {};
}

ScriptedReply answer(const std::string& text) { return ScriptedReply::sse(text_stream({text})); }

// The text of the last message of a recorded request, and its message count.
std::string last_prompt(const velk::testing::RecordedRequest& request) {
  const json body = json::parse(request.body);
  return body["messages"].back()["content"][0]["text"].get<std::string>();
}

// The lines of the REPL's output, each without the prompts ("> ") that
// piped input leaves before it.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (line.starts_with("> ")) line.erase(0, 2);
    out.push_back(line);
  }
  return out;
}

// The first line from `from` on that starts with `prefix`; lines.size() when none.
std::size_t line_index(const std::vector<std::string>& lines, const std::string& prefix,
                       std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].starts_with(prefix)) return i;
  }
  return lines.size();
}

enum class Gh { None, Url, Empty, Fails };

// A workspace in a temporary root with its own HOME, configuration,
// temporary directory and a PATH of only git, rg, which and (optionally)
// the stand-in gh.
class Workspace {
 public:
  Workspace() {
    for (const char* dir : {"work", "home", "config", "tmp", "tools", "gh"}) {
      fs::create_directories(root_.path() / dir);
    }
    for (const char* program : {"git", "rg", "which"}) link_tool(program);
    write_text(root_.path() / "gh" / "gh", k_stand_in_gh);
    fs::permissions(root_.path() / "gh" / "gh", fs::perms::owner_all);
  }

  [[nodiscard]] fs::path root() const { return root_.path(); }
  [[nodiscard]] fs::path work() const { return root_.path() / "work"; }
  [[nodiscard]] fs::path tmp() const { return root_.path() / "tmp"; }
  [[nodiscard]] fs::path gh_args() const { return root_.path() / "gh" / "gh-args"; }

  // Puts an installed program on PATH.
  void link_tool(const std::string& name) const {
    const fs::path program = find_program(name);
    ASSERT_FALSE(program.empty()) << name << " not installed";
    fs::create_symlink(program, root_.path() / "tools" / name);
  }

  // Leaves rg off PATH.
  void without_rg() { fs::remove(root_.path() / "tools" / "rg"); }

  // No author or committer named in the environment: git's configuration
  // decides.
  void without_identity() { identity_ = false; }

  [[nodiscard]] std::vector<std::pair<std::string, std::string>> environment(Gh gh) const {
    std::string path = (root_.path() / "tools").string();
    if (gh != Gh::None) path = (root_.path() / "gh").string() + ":" + path;
    const char* mode = gh == Gh::Url ? "url" : gh == Gh::Empty ? "empty" : "fail";
    return {{"HOME", (root_.path() / "home").string()},
            {"VELK_CONFIG_HOME", (root_.path() / "config").string()},
            {"TMPDIR", tmp().string()},
            {"PATH", path},
            {"GH_MODE", mode},
            // Never a repository above the temporary root, nor the machine's git settings.
            {"GIT_CEILING_DIRECTORIES", root_.path().string()},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_CONFIG_GLOBAL", "/dev/null"},
            {"ANTHROPIC_API_KEY", "test-key"}};
  }

  [[nodiscard]] std::vector<std::pair<std::string, std::string>> identity() const {
    return {{"GIT_AUTHOR_NAME", "Tess Ter"},
            {"GIT_AUTHOR_EMAIL", "tess@example.invalid"},
            {"GIT_COMMITTER_NAME", "Tess Ter"},
            {"GIT_COMMITTER_EMAIL", "tess@example.invalid"}};
  }

  velk::platform::ProcessResult run(std::vector<std::string> argv, const std::string& input = {},
                                    Gh gh = Gh::None,
                                    const std::string& base_url = "http://127.0.0.1:9") const {
    velk::platform::ProcessOptions options;
    options.argv = std::move(argv);
    options.unset_environment = velk::testing::k_velk_cleared_variables;
    options.set_environment = environment(gh);
    for (auto& [name, value] : identity()) {
      if (identity_) {
        options.set_environment.emplace_back(name, value);
      } else {
        options.unset_environment.push_back(name);
      }
    }
    options.set_environment.emplace_back("ANTHROPIC_BASE_URL", base_url);
    options.cwd = work();
    options.stdin_mode = velk::platform::StdioMode::Pipe;
    options.stdin_data = input;
    // A run over a diff of tens of MB takes seconds alone, and ten times
    // that on a busy machine.
    options.timeout = std::chrono::seconds(240);
    auto result = velk::platform::run_process(options);
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : velk::platform::ProcessResult{};
  }

  // The REPL with `input` typed into it.
  velk::platform::ProcessResult repl(const std::string& input, const ModelDouble* server = nullptr,
                                     Gh gh = Gh::None) const {
    auto result = run({VELK_BINARY, "--model", "opus"}, input, gh,
                      server != nullptr ? server->base_url() : "http://127.0.0.1:9");
    EXPECT_EQ(result.exit_code.value_or(-1), 0) << result.stderr_data;
    return result;
  }

  std::string git(std::vector<std::string> args) const {
    args.insert(args.begin(), "git");
    auto result = run(std::move(args));
    EXPECT_TRUE(result.success()) << result.stderr_data;
    return result.stdout_data;
  }

  // A repository with one commit of README.md.
  void init_repository() const {
    git({"init", "-q", "-b", "main", "."});
    write_text(work() / "README.md", "# app\n");
    git({"add", "README.md"});
    git({"commit", "-q", "-m", "Start"});
  }

  // The user's own folder for the message and body files.
  [[nodiscard]] fs::path message_folder() const {
    return tmp() / ("velk-" + std::to_string(::geteuid()));
  }

  // The names in message_folder() (none when it is missing).
  [[nodiscard]] std::vector<std::string> message_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(message_folder(), ec)) {
      out.push_back(entry.path().filename().string());
    }
    std::ranges::sort(out);
    return out;
  }

  [[nodiscard]] json saved_session() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(work() / ".velk" / "sessions"))
      files.push_back(entry.path());
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? json() : json::parse(read_text(files[0]));
  }

 private:
  velk::platform::TempDir root_;
  bool identity_ = true;
};

mode_t file_mode(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The path after "  Message file     " in the commit report.
fs::path message_file_of(const std::string& out) {
  const std::string label = "  Message file     ";
  const std::size_t at = out.find(label);
  if (at == std::string::npos) return {};
  const std::size_t start = at + label.size();
  return out.substr(start, out.find('\n', start) - start);
}

// --- /commit --------------------------------------------------------------------

// In a repository prepared by `velk init` (whose ignore file keeps the
// session files out) and in one without any ignore file, the commit holds
// the user's changes and the model's message, never velk's own files.
TEST(CommitE2e, CommitsTheChangesWithTheModelsMessage) {
  const struct {
    bool velk_init;
    std::string answer;
  } cases[] = {
      {false, "Add greeting\n\nSays hello to the user."},
      {true, "```text\r\nAdd greeting\r\n\r\nSays hello to the user.\r\n```"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.velk_init ? "velk init" : "no ignore file");
    Workspace ws;
    ws.init_repository();
    if (c.velk_init) {
      ASSERT_TRUE(ws.run({VELK_BINARY, "init"}).success());
    }
    write_text(ws.work() / "hello.txt", "hello\n");
    write_text(ws.work() / ".velk-agents" / "agent-1.json", "{}\n");

    ModelDouble server;
    server.push(answer("Hi there."));
    server.push(answer(c.answer));
    const auto result = ws.repl("say hi\n/commit\n", &server);

    const std::string message = "Add greeting\n\nSays hello to the user.";
    EXPECT_EQ(ws.git({"log", "-1", "--format=%B"}), message + "\n\n");
    const std::string committed = ws.git({"show", "--name-only", "--format=", "HEAD"});
    EXPECT_NE(committed.find("hello.txt\n"), std::string::npos) << committed;
    EXPECT_EQ(committed.find(".velk/sessions"), std::string::npos) << committed;
    EXPECT_EQ(committed.find(".velk-agents"), std::string::npos) << committed;
    EXPECT_NE(ws.git({"status", "--porcelain"}).find("?? .velk-agents/"), std::string::npos);

    const fs::path file = message_file_of(result.stdout_data);
    EXPECT_NE(result.stdout_data.find("Commit\n  Result           created\n  Message file     " +
                                      file.string() + "\n\n" + message + "\n"),
              std::string::npos)
        << result.stdout_data;
    EXPECT_EQ(file, ws.message_folder() / "velk-commit-message.txt");
    EXPECT_EQ(read_text(file), message);
    EXPECT_EQ(file_mode(file), 0600u);
    EXPECT_EQ(file_mode(ws.message_folder()), 0700u);

    // The question: the staged summary and the prompts so far, without tools.
    ASSERT_EQ(server.request_count(), 2u);
    const auto request = server.requests()[1];
    EXPECT_FALSE(json::parse(request.body).contains("tools"));
    const std::string prompt = last_prompt(request);
    EXPECT_EQ(prompt.rfind(
                  "Generate a git commit message in plain text Lore format only. Base it on this "
                  "staged diff summary:\n\n",
                  0),
              0u)
        << prompt;
    EXPECT_NE(prompt.find("hello.txt"), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find(".velk/sessions"), std::string::npos) << prompt;
    EXPECT_TRUE(prompt.ends_with("\n\nRecent conversation context:\n1. say hi")) << prompt;
    // The conversation is the REPL's own two messages.
    EXPECT_EQ(ws.saved_session()["messages"].size(), 2u);
  }
}

TEST(CommitE2e, NothingOfTheUsersToCommitIsSkippedWithoutAsking) {
  for (const bool velk_init : {true, false}) {
    SCOPED_TRACE(velk_init ? "velk init" : "no ignore file");
    Workspace ws;
    ws.init_repository();
    if (velk_init) {
      ASSERT_TRUE(ws.run({VELK_BINARY, "init"}).success());
      ws.git({"add", "-A"});
      ws.git({"commit", "-q", "-m", "Scaffold"});
    }
    // Without an ignore file the session velk saves at start is the only change.
    const auto result = ws.repl("/commit\n");
    EXPECT_NE(result.stdout_data.find(
                  "Commit\n  Result           skipped\n  Reason           no workspace changes\n"),
              std::string::npos)
        << result.stdout_data << result.stderr_data;
    EXPECT_EQ(ws.git({"diff", "--cached", "--name-only"}), "");
    EXPECT_EQ(ws.git({"rev-list", "--count", "HEAD"}), velk_init ? "2\n" : "1\n");
  }
}

TEST(CommitE2e, FailuresAreReportedAndTheReplGoesOn) {
  Workspace outside;
  const auto refused = outside.repl("/commit\n/version\n");
  EXPECT_NE(refused.stderr_data.find("git status --short failed: fatal: not a git repository"),
            std::string::npos)
      << refused.stderr_data;
  EXPECT_NE(refused.stdout_data.find("VELK\n"), std::string::npos) << refused.stdout_data;

  // An empty message commits nothing.
  Workspace ws;
  ws.init_repository();
  write_text(ws.work() / "hello.txt", "hello\n");
  ModelDouble server;
  server.push(answer("```\n```"));
  const auto empty = ws.repl("/commit\n/version\n", &server);
  EXPECT_NE(empty.stderr_data.find("generated commit message was empty"), std::string::npos)
      << empty.stderr_data;
  EXPECT_NE(empty.stdout_data.find("VELK\n"), std::string::npos);
  EXPECT_EQ(ws.git({"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(ws.git({"rev-list", "--count", "HEAD"}), "1\n");
  EXPECT_EQ(ws.message_files(), std::vector<std::string>{});
}

// Each /commit replaces the message file of the one before: however many
// commits, one file, under the name the report gives.
TEST(CommitE2e, EachCommitReplacesTheMessageFile) {
  Workspace ws;
  ws.init_repository();
  ModelDouble server;
  server.push(answer("Add one"));
  server.push(answer("Add two"));
  write_text(ws.work() / "one.txt", "1\n");
  const auto first = ws.repl("/commit\n", &server);
  write_text(ws.work() / "two.txt", "2\n");
  const auto second = ws.repl("/commit\n", &server);

  EXPECT_EQ(ws.git({"log", "--format=%s"}), "Add two\nAdd one\nStart\n");
  const fs::path file = ws.message_folder() / "velk-commit-message.txt";
  EXPECT_EQ(message_file_of(first.stdout_data), file) << first.stdout_data;
  EXPECT_EQ(message_file_of(second.stdout_data), file) << second.stdout_data;
  EXPECT_EQ(ws.message_files(), std::vector<std::string>{"velk-commit-message.txt"});
  EXPECT_EQ(read_text(file), "Add two");
  std::vector<std::string> in_tmp;
  for (const auto& entry : fs::directory_iterator(ws.tmp())) {
    in_tmp.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(in_tmp, std::vector<std::string>{ws.message_folder().filename().string()});
}

// Anyone may make the folder first in a shared temporary directory (a
// link to a folder elsewhere, a folder of another user's): nothing is
// written there, and the commit is made with its message file in a
// folder of the user's own made for this run, which the report names.
TEST(CommitE2e, AFolderSomeoneElsePlantedIsLeftAlone) {
  std::vector<std::string> plants = {"link"};
  if (velk::platform::running_as_root()) plants.push_back("another user's");
  for (const std::string& plant : plants) {
    SCOPED_TRACE(plant);
    Workspace ws;
    ws.init_repository();
    const fs::path elsewhere = ws.root() / "elsewhere";
    fs::create_directories(elsewhere);
    std::string why;
    if (plant == "link") {
      fs::create_directory_symlink(elsewhere, ws.message_folder());
      why = "not a folder but a link or a file";
    } else {
      fs::create_directory(ws.message_folder());
      ASSERT_TRUE(velk::platform::give_to_unprivileged(ws.message_folder()));
      why = "the folder belongs to another user";
    }
    write_text(ws.work() / "hello.txt", "hello\n");
    ModelDouble server;
    server.push(answer("Add greeting"));
    const auto result = ws.repl("/commit\n", &server);

    EXPECT_EQ(ws.git({"log", "-1", "--format=%B"}), "Add greeting\n\n");
    const fs::path file = message_file_of(result.stdout_data);
    const fs::path own = file.parent_path();
    EXPECT_EQ(own.parent_path(), ws.tmp()) << result.stdout_data;
    EXPECT_TRUE(own.filename().string().starts_with(ws.message_folder().filename().string() + "-"))
        << own;
    EXPECT_EQ(file.filename(), "velk-commit-message.txt");
    EXPECT_EQ(read_text(file), "Add greeting");
    EXPECT_EQ(file_mode(own), 0700u);
    EXPECT_EQ(file_mode(file), 0600u);
    EXPECT_NE(result.stderr_data.find("warning: " + ws.message_folder().string() + ": " + why +
                                      "; velk's files of this run go to " + own.string() + "\n"),
              std::string::npos)
        << result.stderr_data;
    EXPECT_TRUE(fs::is_empty(elsewhere));
    if (plant != "link") {
      EXPECT_TRUE(fs::is_empty(ws.message_folder()));
    }
  }
}

// However the repository keeps velk's stores out, or does not, /commit
// commits the user's changes and never those stores: .velk a link to a
// folder elsewhere, .velk/ ignored by .gitignore or by .git/info/exclude,
// or nothing at all.
TEST(CommitE2e, VelksStoresStayOutHoweverTheRepositoryTreatsThem) {
  enum class Store { Link, LinkInside, GitIgnore, InfoExclude, Neither };
  for (const Store store :
       {Store::Link, Store::LinkInside, Store::GitIgnore, Store::InfoExclude, Store::Neither}) {
    SCOPED_TRACE(static_cast<int>(store));
    Workspace ws;
    ws.init_repository();
    switch (store) {
      case Store::Link:
        fs::create_directories(ws.root() / "elsewhere");
        fs::create_directory_symlink(ws.root() / "elsewhere", ws.work() / ".velk");
        break;
      case Store::LinkInside:
        // git stages what is behind it under the folder's own name.
        fs::create_directories(ws.work() / "state");
        fs::create_directory_symlink("state", ws.work() / ".velk");
        break;
      case Store::GitIgnore:
        write_text(ws.work() / ".gitignore", ".velk/\n");
        break;
      case Store::InfoExclude:
        write_text(ws.work() / ".git" / "info" / "exclude", ".velk/\n");
        break;
      case Store::Neither:
        break;
    }
    write_text(ws.work() / "hello.txt", "hello\n");
    write_text(ws.work() / ".velk-agents" / "agent-1.json", "{}\n");

    ModelDouble server;
    server.push(answer("Add greeting"));
    const auto result = ws.repl("/commit\n", &server);
    EXPECT_EQ(result.stderr_data, "");
    EXPECT_NE(result.stdout_data.find("Commit\n  Result           created\n"), std::string::npos)
        << result.stdout_data;
    EXPECT_EQ(ws.git({"log", "-1", "--format=%s"}), "Add greeting\n");
    const std::string tracked = ws.git({"ls-files"});
    EXPECT_NE(tracked.find("hello.txt\n"), std::string::npos) << tracked;
    EXPECT_EQ(tracked.find(".velk/"), std::string::npos) << tracked;
    EXPECT_EQ(tracked.find(".velk-agents"), std::string::npos) << tracked;
    EXPECT_EQ(tracked.find("state/sessions"), std::string::npos) << tracked;
    const fs::path sessions =
        (store == Store::Link ? ws.root() / "elsewhere" : ws.work() / ".velk") / "sessions";
    EXPECT_FALSE(fs::is_empty(sessions));
    EXPECT_EQ(ws.git({"diff", "--cached", "--name-only"}), "");
  }
}

// What a command saves in its HOME or TMPDIR (a login, a registry token)
// reaches no commit: neither /commit's nor the user's own `git add -A`.
TEST(CommitE2e, TheShellsHomeAndTempStayOutOfCommits) {
  Workspace ws;
  ws.init_repository();
  ws.link_tool("sh");
  write_text(ws.work() / "hello.txt", "hello\n");
  ModelDouble server;
  server.push(ScriptedReply::sse(tool_call_stream(
      "bash",
      R"({"command": "printf 'token=s3cret\n' > \"$HOME/.npmrc\"; printf x > \"$TMPDIR/scratch\""})")));
  server.push(answer("Logged in."));
  server.push(answer("Add greeting"));
  const auto result = ws.repl("log in\n/commit\n", &server);
  EXPECT_NE(result.stdout_data.find("Commit\n  Result           created\n"), std::string::npos)
      << result.stdout_data << result.stderr_data;
  EXPECT_EQ(read_text(ws.work() / ".sandbox-home" / ".npmrc"), "token=s3cret\n");
  EXPECT_EQ(read_text(ws.work() / ".sandbox-tmp" / "scratch"), "x");

  const std::string committed = ws.git({"show", "--name-only", "--format=", "HEAD"});
  EXPECT_NE(committed.find("hello.txt\n"), std::string::npos) << committed;
  EXPECT_EQ(committed.find(".sandbox"), std::string::npos) << committed;
  ws.git({"add", "-A"});
  const std::string status = ws.git({"status", "--porcelain", "--untracked-files=all"});
  EXPECT_EQ(status.find(".sandbox"), std::string::npos) << status;
  EXPECT_EQ(ws.git({"ls-files"}).find(".sandbox"), std::string::npos);
}

// Text on the opening fence line is the answer's first line; only a
// language tag goes with it.
TEST(CommitE2e, TextOnTheFenceLineIsTheFirstLine) {
  Workspace ws;
  ws.init_repository();
  write_text(ws.work() / "parser.c", "int parse(void) { return 0; }\n");
  ModelDouble server;
  server.push(answer("```Fix parser crash\n\nGuard the empty input.```"));
  server.push(answer("```TITLE: Guard empty input\nBODY:\nNo crash on empty input.```"));
  const auto result = ws.repl("/commit\n/pr\n", &server);
  EXPECT_EQ(ws.git({"log", "-1", "--format=%B"}), "Fix parser crash\n\nGuard the empty input.\n\n");
  EXPECT_NE(result.stdout_data.find(
                "PR draft\n  Title            Guard empty input\n\nNo crash on empty input.\n"),
            std::string::npos)
      << result.stdout_data << result.stderr_data;
}

// What velk hands to git and gh from the model keeps its line feeds and
// tabs but no other control: `git log` and the item gh files would replay
// them on whoever reads them later. The reports show the same text.
TEST(CommitE2e, TheModelsControlsNeverReachGitOrGh) {
  const std::string controls = "\x1b]52;c;eA==\x07\x1b[2J\xc2\x9b" "31m\x7f\x1b" "c";
  Workspace ws;
  ws.init_repository();
  write_text(ws.work() / "parser.c", "int parse(void) { return 0; }\n");
  ModelDouble server;
  server.push(answer("Fix parser" + controls + " crash\r\n\r\n\t- guard\r the empty input"));
  server.push(answer("TITLE: Guard" + controls + " input\nBODY:\nNo crash" + controls +
                     "\n\n\t- on empty input"));
  const auto result = ws.repl("/commit\n/pr\n", &server, Gh::Url);

  const std::string message = "Fix parser]52;c;eA==[2J31mc crash\n\n\t- guard the empty input";
  EXPECT_EQ(ws.git({"log", "-1", "--format=%B"}), message + "\n\n");
  EXPECT_EQ(read_text(ws.message_folder() / "velk-commit-message.txt"), message);
  EXPECT_NE(result.stdout_data.find("\n\n" + message + "\n"), std::string::npos)
      << result.stdout_data << result.stderr_data;

  const fs::path body_file = ws.message_folder() / "velk-pr-body.md";
  EXPECT_EQ(read_text(body_file), "No crash]52;c;eA==[2J31mc\n\n\t- on empty input");
  EXPECT_EQ(read_text(ws.gh_args()), "pr\ncreate\n--title\nGuard]52;c;eA==[2J31mc input\n--body-file\n" +
                                         body_file.string() + "\n");
  EXPECT_NE(result.stdout_data.find("  Title            Guard]52;c;eA==[2J31mc input\n"),
            std::string::npos)
      << result.stdout_data;
}

// A /commit that fails once it has staged (git knows no author, a hook
// refuses, the model gives no message) leaves the index as it found it:
// a partly staged file stays partly staged, a new file stays untracked.
TEST(CommitE2e, AFailedCommitPutsTheIndexBack) {
  enum class Failure { NoIdentity, Hook, EmptyMessage };
  const struct {
    Failure failure;
    std::string error;
  } cases[] = {
      {Failure::NoIdentity, "git commit failed: "},
      {Failure::Hook, "git commit failed: lint found 2 problems"},
      {Failure::EmptyMessage, "generated commit message was empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Workspace ws;
    ws.init_repository();
    write_text(ws.work() / "README.md", "# app\n\nstaged line\n");
    ws.git({"add", "README.md"});
    write_text(ws.work() / "README.md", "# app\n\nstaged line\nunstaged line\n");
    write_text(ws.work() / "new.txt", "new\n");
    if (c.failure == Failure::NoIdentity) {
      ws.git({"config", "user.useConfigOnly", "true"});
      ws.without_identity();
    } else if (c.failure == Failure::Hook) {
      const fs::path hook = ws.work() / ".git" / "hooks" / "pre-commit";
      write_text(hook, "#!/bin/sh\necho 'lint found 2 problems' >&2\nexit 1\n");
      fs::permissions(hook, fs::perms::owner_all);
    }
    const std::string status = ws.git({"status", "--porcelain"});
    const std::string staged = ws.git({"diff", "--cached"});
    ASSERT_EQ(status, "MM README.md\n?? new.txt\n");

    ModelDouble server;
    server.push(answer(c.failure == Failure::EmptyMessage ? "```\n```" : "Update the readme"));
    const auto result = ws.repl("/commit\n/version\n", &server);
    const std::string& err = result.stderr_data;
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_NE(err.find("The index is as it was before /commit: nothing it staged is left staged."),
              std::string::npos)
        << err;
    EXPECT_NE(result.stdout_data.find("VELK\n"), std::string::npos);
    // velk's session file is new since; the rest is as it was.
    EXPECT_EQ(ws.git({"status", "--porcelain"}), "MM README.md\n?? .velk/\n?? new.txt\n");
    EXPECT_EQ(ws.git({"diff", "--cached"}), staged);
    EXPECT_EQ(ws.git({"rev-list", "--count", "HEAD"}), "1\n");
  }
}

// While the model drafts the message the user works on in another
// terminal; then the pre-commit hook refuses. The index goes back only
// where it still holds what /commit staged: a `git status` that refreshed
// it changed nothing staged; the user's own `git add` did, and stays, with
// all that /commit staged.
TEST(CommitE2e, WhatTheUserStagesMeanwhileIsKept) {
  const struct {
    const char* name;
    void (*meanwhile)(const Workspace&);
    bool put_back;
  } cases[] = {
      {"git status refreshes a touched file",
       [](const Workspace& ws) {
         const fs::path readme = ws.work() / "README.md";
         fs::last_write_time(readme, fs::last_write_time(readme) + std::chrono::minutes(1));
         ws.git({"status", "--short"});
       },
       true},
      {"the user stages an edited file",
       [](const Workspace& ws) {
         write_text(ws.work() / "c.txt", "c\nmine\n");
         ws.git({"add", "c.txt"});
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    ws.init_repository();
    write_text(ws.work() / "c.txt", "c\n");
    ws.git({"add", "c.txt"});
    ws.git({"commit", "-q", "-m", "Add c"});
    write_text(ws.work() / "README.md", "# app\n\nchanged\n");
    const fs::path hook = ws.work() / ".git" / "hooks" / "pre-commit";
    write_text(hook, "#!/bin/sh\necho 'lint refused' >&2\nexit 1\n");
    fs::permissions(hook, fs::perms::owner_all);

    // The answer waits, once its start is sent, until the user is done.
    ModelDouble server;
    const auto gate = std::make_shared<velk::testing::ReplyGate>();
    const std::string stream = text_stream({"Update the readme"});
    server.push(
        ScriptedReply::sse(stream, {stream.find("event: content_block_delta")}).hold_pieces(gate));
    velk::platform::ProcessResult result;
    std::thread velk([&] { result = ws.repl("/commit\n", &server); });
    for (int i = 0; i < 12000 && server.request_count() == 0; ++i) ::usleep(10'000);
    if (server.request_count() == 1) c.meanwhile(ws);
    gate->open();
    velk.join();
    ASSERT_EQ(server.request_count(), 1u);

    const std::string& err = result.stderr_data;
    EXPECT_NE(err.find("git commit failed: lint refused"), std::string::npos) << err;
    EXPECT_EQ(ws.git({"rev-list", "--count", "HEAD"}), "2\n");
    if (c.put_back) {
      EXPECT_NE(
          err.find("The index is as it was before /commit: nothing it staged is left staged."),
          std::string::npos)
          << err;
      EXPECT_EQ(ws.git({"diff", "--cached", "--name-only"}), "");
    } else {
      EXPECT_NE(
          err.find("The index was not put back as it was before /commit: something else changed it "
                   "since /commit staged."),
          std::string::npos)
          << err;
      EXPECT_EQ(ws.git({"diff", "--cached", "--name-only"}), "README.md\nc.txt\n");
      EXPECT_EQ(ws.git({"show", ":c.txt"}), "c\nmine\n");
    }
  }
}

// A repository with README.md staged and new.txt not tracked, set up with
// `config` (name, value pairs), whose pre-commit hook runs `hook` and then
// refuses; the REPL given `input` (/commit first) and what it printed.
velk::platform::ProcessResult commit_past_refusing_hook(
    Workspace& ws, const std::vector<std::vector<std::string>>& config,
    const std::string& hook_text, const std::string& input) {
  ws.init_repository();
  for (const auto& setting : config) ws.git({"config", setting[0], setting[1]});
  write_text(ws.work() / "README.md", "# app\n\nstaged line\n");
  ws.git({"add", "README.md"});
  write_text(ws.work() / "new.txt", "new\n");
  const fs::path hook = ws.work() / ".git" / "hooks" / "pre-commit";
  write_text(hook,
             "#!/bin/sh\nPATH=/usr/bin:/bin\n" + hook_text + "echo 'lint refused' >&2\nexit 1\n");
  fs::permissions(hook, fs::perms::owner_all);
  ModelDouble server;
  server.push(answer("Update the readme"));
  return ws.repl(input, &server);
}

// The pre-commit hook leaves at the index what /commit must neither wait
// on nor read through, then refuses: a FIFO (git never writes one there,
// so it holds nothing staged and the copy goes back over it), the index
// grown by a hole of a TiB (another content, told from what /commit
// staged without reading the rest; kept). /commit ends, lets `index.lock`
// go, and git works on.
TEST(CommitE2e, WhatAHookLeavesAtTheIndexNeverHoldsCommit) {
  const struct {
    const char* name;
    std::vector<std::vector<std::string>> config;
    const char* hook;
    const char* outcome;
    const char* staged;  // what `git diff --cached --name-only` lists after; null: git is not run
  } cases[] = {
      {"a FIFO",
       {},
       "rm -f .git/index && mkfifo .git/index || echo 'no FIFO' >&2\n",
       "The index is as it was before /commit: nothing it staged is left staged.",
       "README.md\n"},
      {"a hole of a TiB",
       {},
       "cp .git/index .git/grown && truncate -s +1T .git/grown && mv .git/grown .git/index ||\n"
       "  echo 'no sparse file' >&2\n",
       "The index was not put back as it was before /commit: something else changed it since "
       "/commit staged.",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    const auto result = commit_past_refusing_hook(ws, c.config, c.hook, "/commit\n/version\n");
    const std::string& err = result.stderr_data;
    EXPECT_NE(err.find("git commit failed: lint refused\n"), std::string::npos) << err;
    EXPECT_NE(err.find(c.outcome), std::string::npos) << err;
    EXPECT_NE(result.stdout_data.find("VELK\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::symlink_status(ws.work() / ".git" / "index.lock")));
    if (c.staged != nullptr) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ws.work() / ".git" / "index")));
      EXPECT_EQ(ws.git({"diff", "--cached", "--name-only"}), c.staged);
    }
  }
}

// The pre-commit hook takes away what the user staged, then refuses: it
// removes the index, or empties or overwrites the shared index file that
// a split index needs (git names that file by its checksum and fails on
// every command once it holds anything else); or git itself removed the
// old shared index file as it wrote a new one. velk holds copies of both
// from before /commit and puts them back: what the user staged is staged
// again, and git works.
TEST(CommitE2e, WhatAHookTakesFromTheIndexIsPutBack) {
  const std::vector<std::vector<std::string>> split = {{"core.splitIndex", "true"}};
  const struct {
    const char* name;
    std::vector<std::vector<std::string>> config;
    const char* hook;
  } cases[] = {
      {"the index removed", {}, "rm .git/index\n"},
      {"a split index removed", split, "rm .git/index\n"},
      {"the shared index emptied", split, "for f in .git/sharedindex.*; do : >\"$f\"; done\n"},
      {"the shared index overwritten, size kept", split,
       "for f in .git/sharedindex.*; do\n"
       "  head -c \"$(wc -c <\"$f\")\" /dev/zero >\"$f.new\" && mv \"$f.new\" \"$f\"\n"
       "done\n"},
      {"the old shared index removed by git",
       {{"core.splitIndex", "true"},
        {"splitIndex.sharedIndexExpire", "now"},
        {"splitIndex.maxPercentChange", "0"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    const auto result = commit_past_refusing_hook(ws, c.config, c.hook, "/commit\n");
    const std::string& err = result.stderr_data;
    EXPECT_NE(err.find("git commit failed: lint refused\n"), std::string::npos) << err;
    EXPECT_NE(err.find("The index is as it was before /commit: nothing it staged is left staged."),
              std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(ws.work() / ".git" / "index.lock")));
    EXPECT_EQ(ws.git({"status", "--porcelain"}), "M  README.md\n?? .velk/\n?? new.txt\n");
    EXPECT_EQ(ws.git({"show", ":README.md"}), "# app\n\nstaged line\n");
  }
}

// What the pre-commit hook leaves at the index is no file and leads to
// none: a link that leads nowhere, a link loop, a folder. It is not what
// the user staged, and it is not velk's to take away: it is left, and
// velk says why the index is not put back.
TEST(CommitE2e, WhatIsNoFileAtTheIndexIsLeftAndSaid) {
  const struct {
    const char* name;
    const char* hook;
    const char* why;
    fs::file_type left;
  } cases[] = {
      {"a link that leads nowhere", "rm .git/index && ln -s nowhere .git/index\n",
       "a link that leads nowhere stands at it", fs::file_type::symlink},
      {"a link loop", "rm .git/index && ln -s index .git/index\n",
       "index: Too many levels of symbolic links", fs::file_type::symlink},
      {"a folder", "rm .git/index && mkdir .git/index\n", "index: Is a directory",
       fs::file_type::directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    const auto result = commit_past_refusing_hook(ws, {}, c.hook, "/commit\n");
    const std::string& err = result.stderr_data;
    EXPECT_NE(err.find("git commit failed: lint refused\n"), std::string::npos) << err;
    const std::size_t told = err.find("The index was not put back as it was before /commit: ");
    EXPECT_NE(told, std::string::npos) << err;
    EXPECT_NE(err.find(c.why, told), std::string::npos) << err;
    EXPECT_EQ(fs::symlink_status(ws.work() / ".git" / "index").type(), c.left);
    EXPECT_FALSE(fs::exists(fs::symlink_status(ws.work() / ".git" / "index.lock")));
  }
}

// A pre-commit hook that asks on the terminal, while velk has one, fails
// at once in its own words (git and its hooks have none), and the index
// goes back.
TEST(CommitE2e, AHookThatAsksOnTheTerminalFailsAtOnceInItsOwnWords) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto scenario = [] {
    if (velk::testing::take_own_terminal() < 0) std::_Exit(2);
    Workspace ws;
    ws.init_repository();
    write_text(ws.work() / "README.md", "# app\n\nchanged\n");
    const fs::path hook = ws.work() / ".git" / "hooks" / "pre-commit";
    write_text(hook,
               "#!/bin/sh\nprintf 'Really commit? ' >&2\nread answer </dev/tty\n"
               "[ \"$answer\" = y ]\n");
    fs::permissions(hook, fs::perms::owner_all);
    ModelDouble server;
    server.push(answer("Update the readme"));
    // Not through run_process, whose children have no terminal: velk must
    // have this one.
    std::string command = "cd '" + ws.work().string() + "' && exec env";
    for (const auto& name : velk::testing::k_velk_cleared_variables) command += " -u " + name;
    auto environment = ws.environment(Gh::None);
    for (const auto& pair : ws.identity()) environment.push_back(pair);
    environment.emplace_back("ANTHROPIC_BASE_URL", server.base_url());
    for (const auto& [name, value] : environment) command += " '" + name + "=" + value + "'";
    const fs::path input = ws.tmp() / "input";
    const fs::path errors = ws.tmp() / "errors";
    write_text(input, "/commit\n");
    command += std::string(" '") + VELK_BINARY + "' --model opus <'" + input.string() + "' >/dev/null 2>'" +
               errors.string() + "'";
    if (std::system(command.c_str()) != 0) std::_Exit(3);
    velk::platform::ProcessResult result;
    result.stderr_data = read_text(errors);
    const std::string expected =
        "cannot open /dev/tty: No such device or address\n"
        "                   The index is as it was before /commit: nothing it staged is left "
        "staged.\n";
    std::fprintf(stderr, "%s\n", result.stderr_data.c_str());
    const bool told =
        result.stderr_data.find("git commit failed: Really commit? ") != std::string::npos &&
        result.stderr_data.find(expected) != std::string::npos;
    std::_Exit(told && ws.git({"diff", "--cached", "--name-only"}).empty() ? 0 : 1);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), ".*");
}

// --- git run only to read -------------------------------------------------------

// A program that notes each run in `marker` and then passes its input
// through, as a clean filter or a textconv must, or fails.
fs::path marking_program(const Workspace& ws, const fs::path& marker, bool passes_input = true) {
  const fs::path program = ws.root() / "mark";
  write_text(program,
             "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\n" +
                 (passes_input ? "/bin/cat \"$@\" 2>/dev/null || /bin/cat\n" : "exit 1\n"));
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

// The system prompt of a recorded request.
std::string system_prompt(const velk::testing::RecordedRequest& request) {
  const json body = json::parse(request.body);
  return body["system"].is_string() ? body["system"].get<std::string>() : body["system"].dump();
}

// A folder handed over (a tarball, a share) may name programs in its
// .git/config: an fsmonitor, an external diff, a textconv, a clean filter,
// a hook that git diff's index refresh runs, and the same in a submodule.
// Git asked directly runs them; velk's start-up snapshots, /status, /diff
// and the branch line run none, and still show the changes.
TEST(ReadOnlyGitE2e, NoProgramTheRepositoryNamesRuns) {
  Workspace ws;
  ws.init_repository();
  const fs::path marker = ws.root() / "marker";
  const fs::path program = marking_program(ws, marker);
  write_text(ws.work() / "notes.txt", "first\n");
  fs::create_directories(ws.work() / "sub");
  const auto in_sub = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", "sub"});
    return ws.git(std::move(args));
  };
  in_sub({"init", "-q", "-b", "main"});
  write_text(ws.work() / "sub" / "inner.txt", "inner\n");
  in_sub({"add", "inner.txt"});
  in_sub({"commit", "-q", "-m", "Inner"});
  ws.git({"add", "notes.txt", "sub"});
  ws.git({"commit", "-q", "-m", "Notes"});

  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"core.fsmonitor", program.string()},
                                                        {"diff.external", program.string()},
                                                        {"diff.mark.textconv", program.string()},
                                                        {"filter.mark.clean", program.string()}}) {
    ws.git({"config", key, value});
  }
  in_sub({"config", "filter.mark.clean", program.string()});
  write_text(ws.work() / ".gitattributes", "*.txt diff=mark filter=mark\n");
  write_text(ws.work() / "sub" / ".gitattributes", "*.txt filter=mark\n");
  const fs::path hook = ws.work() / ".git" / "hooks" / "post-index-change";
  write_text(hook, "#!/bin/sh\nexec '" + program.string() + "' hook\n");
  fs::permissions(hook, fs::perms::owner_all);
  write_text(ws.work() / "notes.txt", "first\nsecond\n");
  write_text(ws.work() / "sub" / "inner.txt", "inner\nchanged\n");
  // Untouched files whose times no longer match the index: git diff
  // refreshes the index, which runs the hook.
  fs::last_write_time(ws.work() / "README.md", fs::file_time_type::clock::now());

  // The fixture is live: git itself runs them.
  ws.git({"status", "--short"});
  ws.git({"diff"});
  ASSERT_TRUE(fs::exists(marker));
  const std::string ran = read_text(marker);
  EXPECT_NE(ran.find("hook"), std::string::npos) << ran;
  fs::remove(marker);
  fs::last_write_time(ws.work() / "README.md", fs::file_time_type::clock::now());

  ModelDouble server;
  server.push(answer("Hello."));
  const auto one_shot =
      ws.run({VELK_BINARY, "--model", "opus", "-p", "hi"}, "", Gh::None, server.base_url());
  EXPECT_TRUE(one_shot.success()) << one_shot.stderr_data;
  const auto repl = ws.repl("/status\n/diff\n");
  EXPECT_FALSE(fs::exists(marker)) << read_text(marker);

  // What the snapshot and /diff show is git's own diff of the file.
  ASSERT_EQ(server.request_count(), 1u);
  const std::string prompt = system_prompt(server.requests()[0]);
  EXPECT_NE(prompt.find("Git status snapshot:\n## main\n M notes.txt\n?? .gitattributes"),
            std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("Unstaged changes:\ndiff --git a/notes.txt b/notes.txt\n"),
            std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("\n first\n+second"), std::string::npos) << prompt;
  EXPECT_NE(repl.stdout_data.find("  Git branch       main\n"), std::string::npos)
      << repl.stdout_data;
  EXPECT_NE(repl.stdout_data.find("Diff\n\ndiff --git a/notes.txt b/notes.txt\n"),
            std::string::npos)
      << repl.stdout_data;
  EXPECT_NE(repl.stdout_data.find(" first\n+second\n"), std::string::npos);
}

// A partial clone fetches the objects it lacks when they are read, which
// runs the transport the configuration names (here its ssh command): the
// snapshots fetch nothing.
TEST(ReadOnlyGitE2e, MissingObjectsAreNotFetched) {
  Workspace ws;
  ws.init_repository();
  const fs::path marker = ws.root() / "marker";
  const fs::path program = marking_program(ws, marker, false);
  const std::string blob =
      ws.run({"sh", "-c", "echo missing | git hash-object --stdin"}).stdout_data;
  ws.git({"update-index", "--add", "--cacheinfo",
          "100644," + std::string(velk::platform::trim(blob)) + ",gone.txt"});
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"core.repositoryformatversion", "1"},
           {"extensions.partialClone", "origin"},
           {"remote.origin.url", "ssh://example.invalid/app"},
           {"remote.origin.promisor", "true"},
           {"core.sshCommand", program.string()}}) {
    ws.git({"config", key, value});
  }
  // The fixture is live: git itself fetches.
  ws.run({"git", "diff", "--cached"});
  ASSERT_TRUE(fs::exists(marker));
  fs::remove(marker);

  ModelDouble server;
  server.push(answer("Hello."));
  const auto one_shot =
      ws.run({VELK_BINARY, "--model", "opus", "-p", "hi"}, "", Gh::None, server.base_url());
  EXPECT_TRUE(one_shot.success()) << one_shot.stderr_data;
  ws.repl("/status\n");
  EXPECT_FALSE(fs::exists(marker)) << read_text(marker);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_NE(system_prompt(server.requests()[0]).find("Git status snapshot:\n## main\nAD gone.txt"),
            std::string::npos);
}

// A 7 MB diff, a hundred times the snapshot: the system prompt holds a
// snapshot's worth of it, cut at a line end and saying so, and /commit
// still commits it all.
TEST(BigDiffE2e, PromptsHoldOnlyTheHeadOfAHugeDiff) {
  Workspace ws;
  ws.init_repository();
  const auto write_data = [&](const std::string& version) {
    for (int f = 0; f < 25; ++f) {
      std::ofstream out(ws.work() / ("data-" + std::to_string(10 + f) + ".txt"));
      for (int i = 0; i < 2000; ++i) {
        out << "file " << f << " line " << i << " version " << version
            << " ........................................\n";
      }
    }
  };
  write_data("one");
  ws.git({"add", "-A"});
  ws.git({"commit", "-q", "-m", "Data"});
  write_data("two");
  ASSERT_GT(ws.git({"diff", "--shortstat"}).size(), 0u);

  ModelDouble server;
  server.push(answer("Hi."));
  server.push(answer("Rewrite the data files"));
  const auto result = ws.repl("hi\n/commit\n", &server);
  EXPECT_EQ(ws.git({"log", "-1", "--format=%s"}), "Rewrite the data files\n") << result.stderr_data;
  EXPECT_EQ(ws.git({"diff", "--stat"}), "");

  ASSERT_EQ(server.request_count(), 2u);
  const auto requests = server.requests();
  const std::string prompt = system_prompt(requests[0]);
  const std::size_t diff = prompt.find(
      "Git diff snapshot:\nUnstaged changes:\ndiff --git a/data-10.txt b/data-10.txt\n");
  ASSERT_NE(diff, std::string::npos) << prompt.substr(0, 4000);
  const std::size_t note = prompt.find(" more bytes left out]", diff);
  ASSERT_NE(note, std::string::npos);
  EXPECT_LT(note - diff, 66000u);
  EXPECT_GT(note - diff, 60000u);
  // The line before the note is whole.
  const std::size_t note_line = prompt.rfind('\n', note);
  EXPECT_TRUE(prompt.substr(0, note_line).ends_with("........................................"));
  EXPECT_TRUE(prompt.substr(note_line + 1).starts_with("[at least ")) << prompt.substr(note_line);
  // /commit's question: the conversation with that prompt, and the summary.
  EXPECT_LT(requests[0].body.size(), 100000u);
  EXPECT_LT(requests[1].body.size(), 100000u);
  EXPECT_NE(
      last_prompt(requests[1]).find("25 files changed, 50000 insertions(+), 50000 deletions(-)"),
      std::string::npos)
      << last_prompt(requests[1]);
}

// --- /pr and /issue ---------------------------------------------------------------

TEST(PrIssueE2e, CreatedWithGhOrShownAsADraft) {
  const struct {
    Gh gh;
    std::string pr_report;
    std::string issue_report;
  } cases[] = {
      {Gh::Url,
       "PR\n  Result           created\n  Title            Add login\n  URL              "
       "https://github.invalid/acme/app/pull/7\n",
       "Issue\n  Result           created\n  Title            Login fails\n  URL              "
       "https://github.invalid/acme/app/pull/7\n"},
      {Gh::Empty,
       "PR\n  Result           created\n  Title            Add login\n  URL              "
       "<unknown>\n",
       "Issue\n  Result           created\n  Title            Login fails\n  URL              "
       "<unknown>\n"},
      {Gh::Fails, "PR draft\n  Title            Add login\n\nAdds a login page.\n\n- form\n",
       "Issue draft\n  Title            Login fails\n\nThe form never submits.\n"},
      {Gh::None, "PR draft\n  Title            Add login\n\nAdds a login page.\n\n- form\n",
       "Issue draft\n  Title            Login fails\n\nThe form never submits.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.gh));
    Workspace ws;
    ws.init_repository();
    write_text(ws.work() / "README.md", "# app\n\nLogin.\n");
    ModelDouble server;
    server.push(answer("TITLE: Add login\nBODY:\nAdds a login page.\n\n- form"));
    server.push(answer("```\nTITLE: Login fails\nBODY:\nThe form never submits.\n```"));
    const auto result = ws.repl("/pr add login\n/issue\n", &server, c.gh);
    const std::string& out = result.stdout_data;
    const std::size_t pr = out.find(c.pr_report);
    EXPECT_NE(pr, std::string::npos) << out << result.stderr_data;
    EXPECT_NE(out.find(c.issue_report, pr), std::string::npos) << out;

    if (c.gh == Gh::None) {
      EXPECT_EQ(ws.message_files(), std::vector<std::string>{});
    } else {
      // The body files stay, owner-only, whatever gh made of them.
      EXPECT_EQ(ws.message_files(),
                (std::vector<std::string>{"velk-issue-body.md", "velk-pr-body.md"}));
      const fs::path pr_file = ws.message_folder() / "velk-pr-body.md";
      const fs::path issue_file = ws.message_folder() / "velk-issue-body.md";
      EXPECT_EQ(read_text(pr_file), "Adds a login page.\n\n- form");
      EXPECT_EQ(read_text(issue_file), "The form never submits.");
      EXPECT_EQ(file_mode(pr_file), 0600u);
      EXPECT_EQ(read_text(ws.gh_args()),
                "issue\ncreate\n--title\nLogin fails\n--body-file\n" + issue_file.string() + "\n");
    }

    ASSERT_EQ(server.request_count(), 2u);
    const auto requests = server.requests();
    EXPECT_FALSE(json::parse(requests[0].body).contains("tools"));
    const std::string pr_prompt = last_prompt(requests[0]);
    EXPECT_EQ(pr_prompt.rfind(
                  "Generate a pull request title and body from this conversation and diff summary. "
                  "Output plain text in this format exactly:\nTITLE: <title>\nBODY:\n<body "
                  "markdown>\n\nContext hint: add login\n\nDiff summary:\nREADME.md | 2 ++",
                  0),
              0u)
        << pr_prompt;
    EXPECT_EQ(
        last_prompt(requests[1]),
        "Generate a GitHub issue title and body from this conversation. Output plain text in this "
        "format "
        "exactly:\nTITLE: <title>\nBODY:\n<body markdown>\n\nContext hint: none\n\nConversation "
        "context:\n<no prior user messages>");
  }
}

TEST(PrIssueE2e, AnAnswerWithoutTheMarkersIsAnError) {
  Workspace ws;
  ws.init_repository();
  ModelDouble server;
  server.push(answer("Title: Add login\nBODY:\nText"));
  server.push(answer("TITLE: Only a title"));
  const auto result = ws.repl("/pr\n/issue\n/version\n", &server, Gh::Url);
  EXPECT_NE(result.stderr_data.find("failed to parse generated PR title/body"), std::string::npos)
      << result.stderr_data;
  EXPECT_NE(result.stderr_data.find("failed to parse generated issue title/body"),
            std::string::npos);
  EXPECT_NE(result.stdout_data.find("VELK\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(ws.gh_args()));
}

// --- /teleport --------------------------------------------------------------------

TEST(TeleportE2e, FileAndContentMatches) {
  Workspace ws;
  for (int i = 0; i < 25; ++i)
    write_text(ws.work() / "src" / ("widget_" + std::to_string(i) + ".rs"), "fn f() {}\n");
  write_text(ws.work() / "other.rs", "fn g() {}\n");
  std::string haystack;
  for (int i = 0; i < 300; ++i) haystack += "a needle in line " + std::to_string(i) + "\n";
  write_text(ws.work() / "hay.txt", haystack);
  write_text(ws.work() / "flags.txt", "run with -e here\n");

  const auto result = ws.repl(
      "/teleport   \n/teleport widget_\n/teleport needle\n/teleport -e\n/teleport "
      "nowhere-at-all\n");
  ASSERT_TRUE(result.stderr_data.empty()) << result.stderr_data;
  const std::string& out = result.stdout_data;
  EXPECT_NE(out.find("Usage: /teleport <symbol-or-path>\n"), std::string::npos);

  // The first ten paths rg listed, and no content section.
  const std::string files_head = "Teleport\n  Target           widget_\n\nFile matches\n";
  const std::size_t files_at = out.find(files_head);
  ASSERT_NE(files_at, std::string::npos) << out;
  const std::vector<std::string> listed = lines_of(out.substr(files_at + files_head.size()));
  ASSERT_GE(listed.size(), 11u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_TRUE(listed[i].starts_with("  src/widget_") &&
                fs::exists(ws.work() / listed[i].substr(2)))
        << listed[i];
  }
  EXPECT_EQ(listed[10], "Teleport");

  const std::string content_head = "Teleport\n  Target           needle\n\nContent matches\n";
  const std::size_t content_at = out.find(content_head);
  ASSERT_NE(content_at, std::string::npos) << out;
  const std::string section = out.substr(content_at + content_head.size());
  EXPECT_TRUE(section.starts_with("./hay.txt:")) << section.substr(0, 200);
  const std::size_t cut = section.find("\n…[truncated]\n");
  ASSERT_NE(cut, std::string::npos);
  EXPECT_LE(cut, 4000u);
  EXPECT_GT(cut, 3900u);

  // A target that looks like an option is still what rg looks for.
  EXPECT_NE(
      out.find(
          "Teleport\n  Target           -e\n\nContent matches\n./flags.txt:1:run with -e here\n"),
      std::string::npos)
      << out;
  EXPECT_NE(
      out.find(
          "Teleport\n  Target           nowhere-at-all\n  Result           no matches found\n"),
      std::string::npos);
}

TEST(TeleportE2e, WithoutRgTheSpawnErrorIsReported) {
  Workspace ws;
  ws.without_rg();
  const auto result = ws.repl("/teleport main\n/version\n");
  EXPECT_NE(result.stderr_data.find("rg: "), std::string::npos) << result.stderr_data;
  EXPECT_NE(result.stdout_data.find("VELK\n"), std::string::npos);
}

// --- /bughunter and /ultraplan ------------------------------------------------------

// Both ask with tools on a copy of the conversation: the turn after them
// sends only the REPL's own messages, and only those are saved.
TEST(ReviewE2e, QuestionsOfTheirOwnLeaveTheConversationAlone) {
  Workspace ws;
  write_text(ws.work() / "notes.txt", "remember the cache\n");
  ModelDouble server;
  server.push(answer("Hi."));
  server.push(ScriptedReply::sse(tool_call_stream("read_file", R"({"path": "notes.txt"})")));
  server.push(answer("Found one bug in notes.txt."));
  server.push(ScriptedReply::sse(tool_call_stream("read_file", R"({"path": "notes.txt"})")));
  server.push(ScriptedReply::sse(text_stream({"Plan: step one\nthen two", " and three."})));
  server.push(answer("Next answer."));
  const auto result = ws.repl("hello\n/bughunter\n/ultraplan add caching\nnext\n", &server);
  const std::string& out = result.stdout_data;

  ASSERT_EQ(server.request_count(), 6u);
  const auto requests = server.requests();
  const std::string bughunter = last_prompt(requests[1]);
  EXPECT_EQ(bughunter,
            "You are /bughunter. Inspect the current repository and identify the most likely bugs "
            "or correctness "
            "issues. Prioritize concrete findings with file paths, severity, and suggested fixes. "
            "Use tools if "
            "needed.");
  const json first_question = json::parse(requests[1].body);
  EXPECT_TRUE(first_question.contains("tools"));
  ASSERT_EQ(first_question["messages"].size(), 3u);  // hello, Hi., the question
  EXPECT_NE(requests[2].body.find("remember the cache"), std::string::npos);
  EXPECT_EQ(last_prompt(requests[3]),
            "You are /ultraplan. Produce a deep multi-step execution plan for add caching. Include "
            "goals, risks, "
            "implementation sequence, verification steps, and rollback considerations. Use tools "
            "if needed.");
  const json after = json::parse(requests[5].body);
  ASSERT_EQ(after["messages"].size(), 3u) << after["messages"].dump();
  EXPECT_EQ(after["messages"][2]["content"][0]["text"], "next");
  const json saved = ws.saved_session();
  ASSERT_EQ(saved["messages"].size(), 4u) << saved.dump();
  EXPECT_EQ(saved["messages"][1]["blocks"][0]["text"], "Hi.");

  EXPECT_NE(out.find("Found one bug in notes.txt.\n"), std::string::npos) << out;
  // Nothing of the internal turns is drawn.
  EXPECT_EQ(out.find("remember the cache"), std::string::npos) << out;

  const std::vector<std::string> lines = lines_of(out);
  const std::size_t started = line_index(lines, "🧭 Ultraplan status");
  ASSERT_LT(started + 6, lines.size()) << out;
  const std::vector<std::string> expected{
      "🧭 Ultraplan status · planning started · current step pending · phase planning started "
      "· "
      "task: add caching",
      "… Ultraplan status · current step 1 · phase analyzing request · task: add caching",
      "… Ultraplan status · current step 2 · phase running read_file · reading notes.txt",
      "… Ultraplan status · current step 3 · phase reviewing findings · task: add caching",
      "… Ultraplan status · current step 4 · phase drafting final plan · Plan: step one",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[started + i], expected[i]);
  EXPECT_TRUE(lines[started + 5].starts_with("✔ Ultraplan status · completed · ") &&
              lines[started + 5].ends_with("s elapsed · 4 steps total"))
      << lines[started + 5];
  EXPECT_EQ(lines[started + 6], "Plan: step one");
  EXPECT_EQ(lines[started + 7], "then two and three.");
}

// A slow answer gets heartbeat lines, all before the completed line; a
// failed one ends with the failed line and the same error as the report.
TEST(ReviewE2e, UltraplanHeartbeatAndFailure) {
  Workspace ws;
  ModelDouble server;
  server.push(answer("The plan.").delay_head(std::chrono::milliseconds(3600)));
  server.push(ScriptedReply::error_envelope(400, "invalid_request_error", "plan refused"));
  const auto result = ws.repl("/ultraplan\n/ultraplan again\n/version\n", &server);
  const std::vector<std::string> lines = lines_of(result.stdout_data);

  const std::size_t heartbeat = line_index(lines, "… Ultraplan heartbeat");
  const std::size_t completed = line_index(lines, "✔ Ultraplan status · completed");
  ASSERT_LT(completed, lines.size()) << result.stdout_data;
  ASSERT_LT(heartbeat, completed) << result.stdout_data;
  EXPECT_EQ(lines[heartbeat],
            "… Ultraplan heartbeat · 3s elapsed · current step 1 · phase analyzing request · "
            "task: the current repo work");
  EXPECT_TRUE(lines[completed].ends_with(" · 2 steps total")) << lines[completed];
  EXPECT_EQ(lines[completed + 1], "The plan.");
  for (std::size_t i = completed + 1; i < lines.size(); ++i) {
    EXPECT_FALSE(lines[i].starts_with("… Ultraplan heartbeat")) << lines[i];
  }

  const std::size_t failed = line_index(lines, "✘ Ultraplan status · failed · 0s elapsed · ");
  ASSERT_LT(failed, lines.size()) << result.stdout_data;
  const std::string error =
      lines[failed].substr(std::string("✘ Ultraplan status · failed · 0s elapsed · ").size());
  EXPECT_NE(error.find("plan refused"), std::string::npos) << error;
  EXPECT_NE(result.stderr_data.find(error), std::string::npos) << result.stderr_data;
  // The REPL read on: the version report comes after.
  EXPECT_LT(line_index(lines, "VELK", failed), lines.size());
}

}  // namespace
