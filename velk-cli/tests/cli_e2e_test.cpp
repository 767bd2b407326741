// End-to-end tests of the velk program: each test runs the built binary with
// a temporary HOME, config home and working directory, as a user would.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/tests/support/text_file.h"
#include "platform/tests/temp_dir.h"
#include "velk-cli/tests/support/clean_user.h"

namespace {

namespace fs = std::filesystem;
using velk::platform::TempDir;
using velk::testing::write_text;

// Result of one run of the binary. The status stays -1 when `run` could not start the process or
// no exit code came back, and in the first case both streams stay empty.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Returns the file's text, or the marker "<missing>" when `read_file` yields no value. An
// expected-content check then fails and shows that marker instead of matching against an empty
// string.
std::string read(const fs::path& path) {
  auto text = velk::platform::read_file(path);
  return text ? *text : std::string("<missing>");
}

// A clean user: its own HOME, config home and working directory, and none of
// the caller's model, credential or skill variables.
class VelkE2e : public ::testing::Test {
 protected:
  // Only home and work are created up front. The config directory is passed to the environment but
  // is not created here.
  VelkE2e() {
    fs::create_directories(home());
    fs::create_directories(work());
  }

  // Every path is derived from `root_` on each call, so all of one test's files sit under one
  // temporary directory.
  fs::path home() const { return root_.path() / "home"; }
  fs::path work() const { return root_.path() / "work"; }
  fs::path config() const { return root_.path() / "config"; }

  // Builds the argv as VELK_BINARY followed by `args`, and lets `clean_user_environment` fill the
  // variables for `home()` and `config()`. The test's own pairs are then appended after those. The
  // working directory defaults to `work()`. If the process cannot be run, a non-fatal failure is
  // recorded and a default Outcome (status -1, empty streams) is returned, so the test's later
  // status checks fail as well instead of the test stopping.
  Outcome run(std::vector<std::string> args,
          std::vector<std::pair<std::string, std::string>> env = {},
          std::optional<fs::path> cwd = std::nullopt) {
    velk::platform::ProcessOptions options;
    options.argv = {VELK_BINARY};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    velk::testing::clean_user_environment(options, home(), config());
    // `env` is taken by value, so its pairs can be moved into the options.
    for (auto& pair : env) options.set_environment.push_back(std::move(pair));
    options.cwd = cwd.value_or(work());
    options.timeout = std::chrono::seconds(60);
    auto result = velk::platform::run_process(options);
    EXPECT_TRUE(result.has_value());
    if (!result) return {};
    return {result->exit_code.value_or(-1), result->stdout_data, result->stderr_data};
  }

  // Builds the exact stderr block of an error report and needs at least one line. The first line
  // follows the label "  Problem" padded to 19 columns, and each later line is indented by 19
  // spaces. For example, report({"a", ""}) gives "Error\n  Problem          a\n", then 19 spaces
  // and "\n", then the closing Help line. An empty entry therefore becomes a line of bare spaces,
  // as in the blank line of the no-model message.
  static std::string report(std::vector<std::string> lines) {
    std::string out = "Error\n  Problem          " + lines.front() + "\n";
    for (std::size_t i = 1; i < lines.size(); ++i) out += std::string(19, ' ') + lines[i] + "\n";
    return out + "  Help             velk --help\n";
  }

  // The single temporary root under which home, work, config and any fixtures of a test are
  // placed.
  TempDir root_;
};

// The exact stdout expected for each spelling of help. Any change to the program's help wording
// must be copied here byte for byte.
const std::string k_help =
    "VELK CLI v0.1.0\n"
    "  Interactive coding assistant for the current workspace.\n"
    "\n"
    "Quick start\n"
    "  velk                                  Start the interactive REPL\n"
    "  velk \"summarize this repo\"            Run one prompt and exit\n"
    "  velk prompt \"explain src/main.rs\"     Explicit one-shot prompt\n"
    "  velk --resume SESSION.json /status    Inspect a saved session\n"
    "\n"
    "Interactive essentials\n"
    "  /help                                 Browse the full slash command map\n"
    "  /status                               Inspect session + workspace state\n"
    "  /model <name>                         Switch models mid-session\n"
    "  /permissions <mode>                   Adjust tool access\n"
    "  Tab                                   Complete slash commands\n"
    "  /vim                                  Toggle modal editing\n"
    "  Shift+Enter / Ctrl+J                  Insert a newline\n"
    "\n"
    "Commands\n"
    "  velk dump-manifests                   Read upstream TS sources and print extracted counts\n"
    "  velk bootstrap-plan                   Print the bootstrap phase skeleton\n"
    "  velk agents                           List configured agents\n"
    "  velk skills                           List installed skills\n"
    "  velk system-prompt [--cwd PATH] [--date YYYY-MM-DD]\n"
    "  velk login                            Start the OAuth login flow\n"
    "  velk logout                           Clear saved OAuth credentials\n"
    "  velk init                             Scaffold VELK.md + local files\n"
    "\n"
    "Flags\n"
    "  --model MODEL                         Override the active model\n"
    "  --api-key KEY                         API key for any OpenAI-compatible endpoint\n"
    "  --base-url URL                        Base URL for any OpenAI-compatible endpoint\n"
    "  --output-format FORMAT                Non-interactive output: text or json\n"
    "  --permission-mode MODE                Set read-only, workspace-write, or danger-full-access\n"
    "  --dangerously-skip-permissions        Skip all permission checks\n"
    "  --allowedTools TOOLS                  Restrict enabled tools (repeatable; comma-separated aliases supported)\n"
    "  --version, -V                         Print version and build information\n"
    "\n"
    "Slash command reference\n"
    "Slash commands\n"
    "  Tab completes commands inside the REPL.\n"
    "  [resume] = also available via velk --resume SESSION.json\n"
    "\n"
    "Core flow\n"
    "  /help                                          Show available slash commands [resume]\n"
    "  /status                                        Show current session status [resume]\n"
    "  /compact                                       Compact local session history [resume]\n"
    "  /model [model]                                 Show or switch the active model\n"
    "  /permissions [read-only|workspace-write|danger-full-access] Show or switch the active permission mode\n"
    "  /cost                                          Show cumulative token usage for this session [resume]\n"
    "\n"
    "Workspace & memory\n"
    "  /config [env|hooks|model|plugins]              Inspect VELK config files or merged sections [resume]\n"
    "  /memory                                        Inspect loaded VELK instruction memory files [resume]\n"
    "  /init                                          Create a starter VELK.md for this repo [resume]\n"
    "  /diff                                          Show git diff for current workspace changes [resume]\n"
    "  /version                                       Show CLI version and build information [resume]\n"
    "  /teleport <symbol-or-path>                     Jump to a file or symbol by searching the workspace\n"
    "\n"
    "Sessions & output\n"
    "  /clear [--confirm]                             Start a fresh local session [resume]\n"
    "  /resume <session-path>                         Load a saved session into the REPL\n"
    "  /export [file]                                 Export the current conversation to a file [resume]\n"
    "  /session [list|switch <session-id>]            List or switch managed local sessions\n"
    "\n"
    "Git & GitHub\n"
    "  /branch [list|create <name>|switch <name>]     List, create, or switch git branches\n"
    "  /worktree [list|add <path> [branch]|remove <path>|prune] List, add, remove, or prune git worktrees\n"
    "  /commit                                        Generate a commit message and create a git commit\n"
    "  /commit-push-pr [context]                      Commit workspace changes, push the branch, and open a PR\n"
    "  /pr [context]                                  Draft or create a pull request from the conversation\n"
    "  /issue [context]                               Draft or create a GitHub issue from the conversation\n"
    "\n"
    "Automation & discovery\n"
    "  /bughunter [scope]                             Inspect the codebase for likely bugs\n"
    "  /ultraplan [task]                              Run a deep planning prompt with multi-step reasoning\n"
    "  /debug-tool-call                               Replay the last tool call with debug details\n"
    "  /plugin [list|install <path>|enable <name>|disable <name>|uninstall <id>|update <id>] Manage VELK plugins (aliases: /plugins, /marketplace)\n"
    "  /agents                                        List configured agents [resume]\n"
    "  /skills                                        List available skills [resume]\n"
    "\n"
    "Resume-safe commands: /help, /status, /compact, /clear [--confirm], /cost, /config [env|hooks|model|plugins], /memory, /init, /diff, /version, /export [file], /agents, /skills\n"
    "Examples\n"
    "  velk --model opus \"summarize this repo\"\n"
    "  velk --output-format json prompt \"explain src/main.rs\"\n"
    "  velk --allowedTools read,glob \"summarize Cargo.toml\"\n"
    "  velk --resume session.json /status /diff /export notes.txt\n"
    "  velk agents\n"
    "  velk /skills\n"
    "  velk login\n"
    "  velk init\n";

// Runs git against VELK_TEST_SOURCE_DIR with this test process's own environment, not the clean
// user's. Returns git's exit code, or -1 when git could not be run or gave no code.
int git_in_source(std::vector<std::string> args) {
  velk::platform::ProcessOptions git;
  git.argv = {"git", "-C", VELK_TEST_SOURCE_DIR};
  git.argv.insert(git.argv.end(), args.begin(), args.end());
  auto done = velk::platform::run_process(git);
  return done ? done->exit_code.value_or(-1) : -1;
}

// The version report's layout, with the facts of this build in it: the
// commit (one of the source checkout, "-dirty" when built with changes;
// "unknown" outside a checkout), the compiler's target triple and the
// build date.
void expect_version_report(const std::string& out) {
  // `regex_match` must cover the whole output, so no extra text may follow. The capture groups
  // are: 1, the whole SHA field; 2, the hex commit without "-dirty"; 3, the "-dirty" suffix; 4,
  // the last dash segment of the target; 5, the build date. The target must have at least two
  // dash-separated parts; for example "x86_64-pc-linux-gnu" matches.
  const std::regex layout(
      "VELK\n"
      "  Version          0\\.1\\.0\n"
      "  Git SHA          (unknown|([0-9a-f]{7,40})(-dirty)?)\n"
      "  Target           [a-z0-9_.]+(-[a-z0-9_.]+)+\n"
      "  Build date       ([0-9]{4}-[0-9]{2}-[0-9]{2})\n"
      "\n"
      "Support\n"
      "  Help             velk --help\n"
      "  REPL             /help\n");
  std::smatch facts;
  // ASSERT here returns only from this helper, so the group lookups below are skipped when the
  // layout does not match.
  ASSERT_TRUE(std::regex_match(out, facts, layout)) << out;
  // Inside a checkout, the reported hex must name an existing commit. If "unknown" were printed
  // there, group 2 is empty, the object name becomes just "^{commit}", and cat-file fails. Outside
  // a checkout, only "unknown" is accepted.
  if (git_in_source({"rev-parse", "--git-dir"}) == 0) {
    EXPECT_EQ(git_in_source({"cat-file", "-e", facts[2].str() + "^{commit}"}), 0)
        << facts[1] << " is no commit of " << VELK_TEST_SOURCE_DIR;
  } else {
    EXPECT_EQ(facts[1], "unknown");
  }
  // The build date must not be later than today in UTC. Comparing the strings works because the
  // fixed-width YYYY-MM-DD form sorts like the dates it stands for. The buffer holds 10 characters
  // plus the terminator.
  const std::time_t now = std::time(nullptr);
  char today[11];
  std::strftime(today, sizeof today, "%Y-%m-%d", std::gmtime(&now));
  EXPECT_LE(facts[5].str(), std::string(today));
}

// All three spellings of help must print the same text with an empty stderr. The version report
// keeps its text layout even with a json output format, and trailing words after --version do not
// change it.
TEST_F(VelkE2e, HelpAndVersionTextsAreExact) {
  for (const char* flag : {"--help", "-h", "/help"}) {
    const Outcome r = run({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, k_help) << flag;
    EXPECT_EQ(r.err, "");
  }
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--version"}, {"-V"}, {"--output-format", "json", "--version", "foo", "bar"}}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 0);
    expect_version_report(r.out);
  }
}

// A model value made only of spaces counts as no model, whether it comes from the variable or from
// the flag. Each of the four argument lists must produce the same report on stderr with status 1.
TEST_F(VelkE2e, NoModelIsABilingualErrorReport) {
  const std::vector<std::string> no_model{
      "No model specified.",
      "Pass `--model <id>` (for example `--model claude-opus-4-6`),",
      "or export the `VELK_MODEL` environment variable before launching VELK.",
      "",
      "未指定模型。请通过 `--model <id>` 参数传入模型名",
      "（例如 `--model claude-opus-4-6`），",
      "或在启动 VELK 前设置 `VELK_MODEL` 环境变量。"};
  // The argument lists are: none, a blank --model value, a bare prompt, and a -p prompt.
  for (auto args : std::vector<std::vector<std::string>>{{}, {"--model", "  "}, {"hello"}, {"-p", "hi"}}) {
    const Outcome r = run(args, {{"VELK_MODEL", " "}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, report(no_model));
  }
}

// VELK_MODEL is set in every run so that the missing-model error cannot take precedence. Only the
// start of the report and its closing Help line are checked, so messages may continue past the
// expected prefix, as the allowed-tools message does after "expected one of: ". The cases also
// show that: --allowed-tools is reported under the name --allowedTools; "--output-format=" yields
// an empty value, which gives two spaces in the message; and an invalid output format fails even
// together with --version.
TEST_F(VelkE2e, FlagErrorsAreReportedWithStatusOne) {
  const std::string bad_mode =
      "unsupported permission mode 'full'. Use read-only, workspace-write, or danger-full-access.";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"--model"}, "missing value for --model"},
      {{"--api-key"}, "missing value for --api-key"},
      {{"--base-url"}, "missing value for --base-url"},
      {{"--output-format"}, "missing value for --output-format"},
      {{"--allowedTools"}, "missing value for --allowedTools"},
      {{"--allowed-tools"}, "missing value for --allowedTools"},
      {{"--permission-mode"}, "missing value for --permission-mode"},
      {{"--output-format="}, "unsupported value for --output-format:  (expected text or json)"},
      {{"--output-format", "JSON"}, "unsupported value for --output-format: JSON (expected text or json)"},
      {{"--version", "--output-format", "xml"}, "unsupported value for --output-format: xml (expected text or json)"},
      {{"--permission-mode", "full"}, bad_mode},
      {{"--permission-mode=full"}, bad_mode},
      {{"-p", "   "}, "-p requires a prompt string"},
      {{"prompt", " "}, "prompt subcommand requires a prompt string"},
      {{"--resume"}, "missing session path for --resume"},
      {{"--resume", "s.json", "status"}, "--resume trailing arguments must be slash commands"},
      {{"system-prompt", "--date"}, "missing value for --date"},
      {{"system-prompt", "--cwd"}, "missing value for --cwd"},
      {{"system-prompt", "--cwd", "/x", "--verbose"}, "unknown system-prompt option: --verbose"},
      {{"--allowedTools", "read,teleport", "hi"},
       "unsupported tool in --allowedTools: teleport (expected one of: "},
  };
  for (const auto& [args, message] : cases) {
    const Outcome r = run(args, {{"VELK_MODEL", "sonnet"}});
    EXPECT_EQ(r.status, 1) << args.front();
    EXPECT_EQ(r.out, "") << args.front();
    // `args.front()` labels the failing case; every case has at least one argument.
    EXPECT_TRUE(r.err.starts_with("Error\n  Problem          " + message)) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n  Help             velk --help\n")) << r.err;
  }
}

TEST_F(VelkE2e, PermissionModeFromEnvironmentFailsClosed) {
  // A typo in the variable is an error, not full access; a flag still wins.
  const Outcome typo = run({"hi"}, {{"VELK_MODEL", "sonnet"}, {"VELK_PERMISSION_MODE", "read_only"}});
  // The misspelt mode from the environment gives the same single-line report as a bad
  // --permission-mode flag.
  EXPECT_EQ(typo.status, 1);
  EXPECT_EQ(typo.err, report({"unsupported permission mode 'read_only'. Use read-only, "
                              "workspace-write, or danger-full-access."}));
  // "prompt" is also refused as a mode value; only the mode names in the message are accepted.
  const Outcome prompt = run({"hi"}, {{"VELK_MODEL", "sonnet"}, {"VELK_PERMISSION_MODE", "prompt"}});
  EXPECT_NE(prompt.err.find("unsupported permission mode 'prompt'"), std::string::npos);
  // Unrelated commands do not care about the mode.
  EXPECT_EQ(run({"--version"}, {{"VELK_PERMISSION_MODE", "bogus"}}).status, 0);
  // Both --version and bootstrap-plan still succeed with an invalid mode in the environment.
  EXPECT_EQ(run({"bootstrap-plan"}, {{"VELK_PERMISSION_MODE", "bogus"}}).status, 0);
}

// No model is given, yet a direct slash command gets its own report rather than the missing-model
// one. A known command gets a Try line and a resume Tip. The unknown "//stauts" is shown as
// "/stauts", ignores its trailing "x", and gets a Suggestions section naming /status. "/zzzzzzzz"
// has nothing close to it, so its report has no Suggestions section.
TEST_F(VelkE2e, DirectSlashCommandsThatCannotRunExplainThemselves) {
  const Outcome known = run({"/status"});
  EXPECT_EQ(known.status, 1);
  EXPECT_EQ(known.err,
            report({"Direct slash command unavailable", "  Command          /status",
                    "  Try              Start `velk` to use interactive slash commands",
                    "  Tip              Resume-safe commands also work with `velk --resume "
                    "SESSION.json ...`"}));
  const Outcome unknown = run({"//stauts", "x"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err,
            report({"Direct slash command unavailable", "  Command          /stauts",
                    "  Try              /help shows the full slash command map", "Suggestions",
                    "  /status"}));
  const Outcome nothing = run({"/zzzzzzzz"});
  EXPECT_EQ(nothing.err, report({"Direct slash command unavailable", "  Command          /zzzzzzzz",
                                 "  Try              /help shows the full slash command map"}));
}

// The malformed settings file sits under the working directory. It makes even --help fail with
// status 1 and an error that names settings.json, while --version still exits 0.
TEST_F(VelkE2e, BrokenSettingsFailEveryActionButVersion) {
  write_text(work() / ".velk" / "settings.json", "{not json");
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 1);
  EXPECT_TRUE(help.err.starts_with("Error\n  Problem          "));
  EXPECT_NE(help.err.find("settings.json"), std::string::npos);
  EXPECT_EQ(run({"--version"}).status, 0);
}

TEST_F(VelkE2e, BootstrapPlanPrintsTheSkeleton) {
  // The extra argument is ignored. The exact list of twelve phase names must be printed in this
  // order.
  const Outcome r = run({"bootstrap-plan", "ignored"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "- CliEntry\n- FastPathVersion\n- StartupProfiler\n- SystemPromptFastPath\n"
            "- ChromeMcpFastPath\n- DaemonWorkerFastPath\n- BridgeFastPath\n- DaemonFastPath\n"
            "- BackgroundSessionFastPath\n- TemplateFastPath\n- EnvironmentRunnerFastPath\n"
            "- MainRuntime\n");
}

// The fixture tree is found through TARN_CODE_UPSTREAM and holds only the three files read below.
// The expected counts are tied to exactly this content.
TEST_F(VelkE2e, DumpManifestsCountsAFixtureCheckout) {
  const fs::path upstream = root_.path() / "upstream";
  write_text(upstream / "src" / "commands.ts",
             "import help from './commands/help'\n"
             "import { status, cost as c } from './commands/status'\n"
             "import help from './commands/help'\n"
             "export const INTERNAL_ONLY_COMMANDS = [\n"
             "  'help',\n"
             "\n"
             "  \"secret\",\n"
             "]\n"
             "voice = feature('VOICE') ? require('./commands/voice') : null\n");
  write_text(upstream / "src" / "tools.ts",
             "import { BashTool } from './tools/BashTool'\n"
             "import { helper } from './tools/helper'\n"
             "SleepTools = feature('SLEEP') ? require('./tools/SleepTool') : null\n");
  write_text(upstream / "src" / "entrypoints" / "cli.tsx",
             "if (args[0] === '--version') {}\nif (args.includes('--bg')) {}\n");
  const Outcome r = run({"dump-manifests"}, {{"TARN_CODE_UPSTREAM", upstream.string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  // Imports help, status, cost ("cost as c" keeps its first word; help twice
  // is one), internal-only help and secret, feature-gated voice.
  EXPECT_EQ(r.out, "commands: 6\ntools: 2\nbootstrap phases: 4\n");

  // Once one of the source files is gone, extraction fails: status 1, an empty stdout, and an
  // error that names the missing file.
  fs::remove(upstream / "src" / "tools.ts");
  const Outcome missing = run({"dump-manifests"}, {{"TARN_CODE_UPSTREAM", upstream.string()}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(missing.err.starts_with("failed to extract manifests: ")) << missing.err;
  EXPECT_NE(missing.err.find("tools.ts"), std::string::npos);
}

// Both --cwd and --date are honoured: the prompt must contain the given date and the project's
// VELK.md text. It must also contain at least one blank line and end with a newline.
TEST_F(VelkE2e, SystemPromptUsesTheGivenDirectoryAndDate) {
  const fs::path project = root_.path() / "project";
  write_text(project / "VELK.md", "Always answer in haiku.\n");
  const Outcome r = run({"system-prompt", "--cwd", project.string(), "--date", "2031-02-03"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("2031-02-03"), std::string::npos);
  EXPECT_NE(r.out.find("Always answer in haiku."), std::string::npos);
  EXPECT_NE(r.out.find("\n\n"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\n"));

  // Replacing VELK.md with this content makes the same command fail with status 1 and the
  // system-prompt error prefix. No --date is given in this run.
  write_text(project / "VELK.md", "\xff\xfe not text\n");
  const Outcome bad = run({"system-prompt", "--cwd", project.string()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("failed to build system prompt: ")) << bad.err;
}

// A first init in an empty working directory creates all four entries and reports the project by
// its absolute path. VELK.md says no language or framework markers were found. A second init
// reports every entry as skipped and leaves VELK.md byte-for-byte unchanged.
TEST_F(VelkE2e, InitScaffoldsOnceAndThenSkips) {
  const Outcome first = run({"init"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "Init\n  Project          " + work().string() +
                           "\n  .velk/           created\n  .velk.json       created\n"
                           "  .gitignore       created\n  VELK.md          created\n"
                           "  Next step        Review and tailor the generated guidance\n");
  EXPECT_TRUE(fs::is_directory(work() / ".velk"));
  EXPECT_EQ(read(work() / ".velk.json"),
            "{\n  \"permissions\": {\n    \"defaultMode\": \"dontAsk\"\n  }\n}\n");
  EXPECT_EQ(read(work() / ".gitignore"),
            "# VELK local artifacts\n.velk/settings.local.json\n.velk/sessions/\n");
  const std::string guide = read(work() / "VELK.md");
  EXPECT_TRUE(guide.starts_with("# VELK.md\n\nThis file provides guidance to VELK ("));
  EXPECT_NE(guide.find("- No specific language markers were detected yet;"), std::string::npos);
  EXPECT_NE(guide.find("\n- Frameworks: none detected from the supported starter markers.\n\n## Working agreement\n"),
            std::string::npos);
  EXPECT_TRUE(guide.ends_with("update it intentionally when repo workflows change.\n"));

  const Outcome second = run({"init"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "Init\n  Project          " + work().string() +
                            "\n  .velk/           skipped (already exists)\n"
                            "  .velk.json       skipped (already exists)\n"
                            "  .gitignore       skipped (already exists)\n"
                            "  VELK.md          skipped (already exists)\n"
                            "  Next step        Review and tailor the generated guidance\n");
  EXPECT_EQ(read(work() / "VELK.md"), guide);
}

// The existing .gitignore already has an indented ".velk/sessions/" line and a CRLF line ending.
// After init, the CRLF line is stored with LF, the indented line does not count as present, and
// the header and both ignore lines are appended. Rust and JavaScript markers are found. Because
// rust/ holds its own Cargo.toml, verification guidance points at rust/ and never at the repo
// root. Both framework markers are listed, but only the first gets its own "detected" line.
TEST_F(VelkE2e, InitAppendsMissingIgnoreLinesAndDetectsTheStack) {
  write_text(work() / ".gitignore", "target\r\n  .velk/sessions/\n");
  write_text(work() / "package.json", R"({"dependencies": {"next": "1", "react": "1"}})");
  write_text(work() / "Cargo.toml", "[package]\n");
  write_text(work() / "rust" / "Cargo.toml", "[workspace]\n");
  fs::create_directories(work() / "src");
  fs::create_directories(work() / "tests");
  const Outcome r = run({"init"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  .gitignore       updated\n"), std::string::npos);
  EXPECT_EQ(read(work() / ".gitignore"),
            "target\n  .velk/sessions/\n# VELK local artifacts\n.velk/settings.local.json\n"
            ".velk/sessions/\n");
  const std::string guide = read(work() / "VELK.md");
  EXPECT_NE(guide.find("- Languages: Rust, JavaScript/Node.js.\n"), std::string::npos);
  EXPECT_NE(guide.find("- Frameworks/tooling markers: Next.js, React.\n"), std::string::npos);
  EXPECT_NE(guide.find("- Run Rust verification from `rust/`:"), std::string::npos);
  EXPECT_EQ(guide.find("from the repo root"), std::string::npos);
  EXPECT_NE(guide.find("- `src/` and `tests/` are both present;"), std::string::npos);
  EXPECT_NE(guide.find("## Repository shape\n- `rust/` contains"), std::string::npos);
  EXPECT_NE(guide.find("- Next.js detected:"), std::string::npos);
  EXPECT_EQ(guide.find("- React detected:"), std::string::npos);

  // A .gitignore that is not UTF-8 fails the run after the first two steps.
  fs::remove(work() / ".gitignore");
  // The file is recreated with content that is not UTF-8.
  write_text(work() / ".gitignore", "\xff\n");
  const Outcome bad = run({"init"});
  EXPECT_EQ(bad.status, 1);
  // Only the generic error prefix is fixed; the rest of the report is not checked.
  EXPECT_TRUE(bad.err.starts_with("Error\n  Problem          ")) << bad.err;
}

// Four agent roots are set up: the project's .velk, the directory in VURAD_AVIV, ~/.codex and
// ~/.velk. A file without a name key is listed by its file stem, as planner is. zeta.toml's
// `name="ignored"`, written without spaces, also leaves the stem "zeta". The three active agents
// are Reviewer, planner and zeta; the two home copies are listed as shadowed.
TEST_F(VelkE2e, AgentsReportShadowsAcrossRoots) {
  write_text(work() / ".velk" / "agents" / "reviewer.toml",
             "name = \"Reviewer\"\ndescription = \"Reviews diffs\"\nmodel = \"opus\"\n");
  write_text(work() / ".velk" / "agents" / "planner.toml", "description = \"Plans\"\n");
  write_text(home() / ".codex" / "agents" / "zeta.toml", "name=\"ignored\"\n");
  write_text(home() / ".velk" / "agents" / "reviewer.toml", "name = \"reviewer\"\n");
  write_text(root_.path() / "codexhome" / "agents" / "planner.toml", "name = \"planner\"\n");
  const std::vector<std::pair<std::string, std::string>> env{
      {"VURAD_AVIV", (root_.path() / "codexhome").string()}};
  const Outcome r = run({"agents"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  // Names match without regard to case; the first root to define one wins.
  EXPECT_EQ(r.out,
            "Agents\n"
            "  3 active agents\n"
            "\n"
            "Project (.velk):\n"
            "  Reviewer \u00b7 Reviews diffs \u00b7 opus\n"
            "  planner \u00b7 Plans\n"
            "\n"
            "User ($VURAD_AVIV):\n"
            "  (shadowed by Project (.velk)) planner\n"
            "\n"
            "User (~/.codex):\n"
            "  zeta\n"
            "\n"
            "User (~/.velk):\n"
            "  (shadowed by Project (.velk)) reviewer\n");
  // "/agents list" must print the same listing as "agents". Other extra words switch to a usage
  // report that names them under Unexpected; that run passes no extra variables.
  EXPECT_EQ(run({"/agents", "list"}, env).out, r.out);
  EXPECT_EQ(run({"agents", "foo", "bar"}).out,
            "Agents\n  Usage            /agents\n  Direct CLI       velk agents\n"
            "  Sources          .codex/agents, .velk/agents, $VURAD_AVIV/agents\n"
            "  Unexpected       foo bar\n");

  // A directory named like an agent file makes the whole listing fail with status 1.
  fs::create_directories(work() / ".velk" / "agents" / "dir.toml");
  const Outcome broken = run({"agents"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.err.starts_with("Error\n  Problem          ")) << broken.err;
}

// The project has skill directories, legacy command files under .velk and .codex, and a bundled
// root given through VELK_BUNDLED_SKILLS. A SKILL.md without front matter shows its directory name
// and no description, so body text is not used. Front-matter values lose their quotes ("ship",
// "Ships it"). Legacy files are listed by their stem, including "build.MD" with an upper-case
// extension and a SKILL.md under .codex/commands. The bundled "Deploy" counts as shadowed by the
// project's "deploy", leaving four available skills.
TEST_F(VelkE2e, SkillsReportCoversSkillDirsLegacyCommandsAndBundled) {
  write_text(work() / ".velk" / "skills" / "deploy" / "SKILL.md", "Deploys things\n");
  write_text(work() / ".velk" / "skills" / "release" / "SKILL.md",
             "---\nname: 'ship'\ndescription: \"Ships it\"\n---\nbody\n");
  write_text(work() / ".velk" / "commands" / "build.MD", "build it\n");
  write_text(work() / ".codex" / "commands" / "tool" / "SKILL.md", "no front matter\n");
  write_text(root_.path() / "bundled" / "deploy" / "SKILL.md", "---\nname: Deploy\n");
  const Outcome r = run({"/skills"}, {{"VELK_BUNDLED_SKILLS", (root_.path() / "bundled").string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Skills\n"
            "  4 available skills\n"
            "\n"
            "Project (.codex):\n"
            "  SKILL \u00b7 legacy /commands\n"
            "\n"
            "Project (.velk):\n"
            "  deploy\n"
            "  ship \u00b7 Ships it\n"
            "  build \u00b7 legacy /commands\n"
            "\n"
            "Bundled ($VELK_BUNDLED_SKILLS):\n"
            "  (shadowed by Project (.velk)) Deploy\n");
  // With both project directories removed, and no bundled root passed in this run, the listing
  // reports that no skills were found.
  fs::remove_all(work() / ".velk");
  fs::remove_all(work() / ".codex");
  EXPECT_EQ(run({"skills"}).out, "No skills found.\n");
}

}  // namespace
