// The REPL's slash commands against a real CLI state in a temporary
// workspace. No turn runs, so the model endpoint is never contacted.

#include "velk-cli/repl_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/definitions.h"
#include "platform/tests/support/scoped_env.h"
#include "platform/tests/support/text_file.h"
#include "platform/tests/temp_dir.h"
#include "runtime/session.h"
#include "velk-cli/cli.h"
#include "velk-cli/cli_runtime.h"
#include "velk-cli/reports.h"

namespace {

namespace fs = std::filesystem;
using velk::cli::CliState;
using velk::cli::handle_repl_command;
using velk::cli::PermissionMode;
using velk::commands::parse_slash_command;
using velk::commands::SlashCommand;
using velk::runtime::ContentBlock;
using velk::runtime::ConversationMessage;
using velk::runtime::MessageRole;
using velk::runtime::Session;
using velk::runtime::TokenUsage;
using velk::testing::read_text;

// Ran holds one command's outcome: the handler's result and whatever it printed to stdout and
// stderr. The tests expect true after a model or permission switch, a confirmed clear, a session
// switch or a resume. They expect false for reports, usage lines and /compact.
struct Ran {
  std::expected<bool, velk::cli::CliError> result;
  std::string out;
  std::string err;
};

// Usage defaults to none. The cost and status tests pass a TokenUsage only on the assistant
// messages whose tokens should be summed.
ConversationMessage message(MessageRole role, std::vector<ContentBlock> blocks,
                            std::optional<TokenUsage> usage = std::nullopt) {
  return ConversationMessage{role, std::move(blocks), usage};
}

// Builds a message with one Text block and no usage.
ConversationMessage text(MessageRole role, std::string body) {
  return message(role, {ContentBlock::Text{std::move(body)}});
}

// A fixed user/assistant exchange that tests compare live and saved sessions against with
// operator==.
Session two_messages() {
  return Session{1, {text(MessageRole::User, "hi"), text(MessageRole::Assistant, "hello")}};
}

// Each test gets a fresh temporary root holding a work directory and a home directory. The
// environment points home and config into that root, and the process cwd moves into work so
// workspace-relative paths such as .velk/sessions land inside it.
class ReplCommands : public ::testing::Test {
 protected:
  // The environment must be set before new_cli_state runs, because the state is built from
  // whatever the environment and workspace hold at that moment.
  void SetUp() override {
    fs::create_directories(work());
    fs::create_directories(root_.path() / "home");
    env_.set("HOME", (root_.path() / "home").string());
    env_.set("VELK_CONFIG_HOME", (root_.path() / "config").string());
    env_.set("ANTHROPIC_API_KEY", "test-key");
    env_.set("ANTHROPIC_BASE_URL", "http://127.0.0.1:9");
    // Clears variables that a developer's shell could leak in. They could change the model, the
    // mode, the credentials or the colouring of reports that the tests compare byte for byte.
    for (const char* name : {"ANTHROPIC_AUTH_TOKEN", "VELK_API_KEY", "VELK_MODEL",
                             "VELK_PERMISSION_MODE", "OPENAI_API_KEY", "XAI_API_KEY",
                             "DEEPSEEK_API_KEY", "NO_COLOR"}) {
      env_.unset(name);
    }
    // The cwd is process-wide, so it is saved here for TearDown to restore.
    previous_cwd_ = fs::current_path();
    fs::current_path(work());
    auto state = velk::cli::new_cli_state("claude-sonnet-4-6", std::nullopt,
                                          PermissionMode::WorkspaceWrite);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a half-built
    // state.
    ASSERT_TRUE(state.has_value()) << state.error().message;
    state_ = std::move(*state);
  }

  void TearDown() override {
    // Drops the runtime and session handle before the working directory is put back.
    state_ = CliState{};
    fs::current_path(previous_cwd_);
  }

  fs::path work() const { return root_.path() / "work"; }
  // This is where the CLI keeps managed session files, relative to the workspace. The list,
  // switch, clear and new-file tests all expect paths here.
  fs::path sessions() const { return work() / ".velk" / "sessions"; }

  // Replaces the runtime with one over the given session, reusing the state's model, system
  // prompt, tools and permission mode. state_.session is left alone, so a later save writes this
  // session to the existing session path.
  void use_session(Session session) {
    auto built = velk::cli::build_cli_runtime(std::move(session), state_.model, state_.system_prompt,
                                              true, true, state_.allowed_tools,
                                              state_.permission_mode, nullptr);
    ASSERT_TRUE(built.has_value()) << built.error().message;
    state_.runtime = std::move(*built);
  }

  // Captures both streams around one handler call. gtest allows only one active capture per
  // stream, so nothing inside the call may start its own.
  Ran run(SlashCommand command) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto result = handle_repl_command(state_, std::move(command));
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {std::move(result), std::move(out), std::move(err)};
  }

  // Parses the line the way the REPL does. A line that doesn't parse records a failure and runs
  // Help instead, so the caller still gets a Ran to inspect.
  Ran run(std::string_view line) {
    auto command = parse_slash_command(line);
    if (!command) ADD_FAILURE() << "not a slash command: " << line;
    return run(command ? std::move(*command) : SlashCommand{SlashCommand::Help{}});
  }

  // Members are destroyed in reverse order. state_ goes first, env_ then restores the environment,
  // and root_ removes the temporary tree last.
  velk::platform::TempDir root_;
  velk::testing::ScopedEnv env_;
  fs::path previous_cwd_;
  CliState state_;
};

TEST_F(ReplCommands, CompactSkippedStillRewritesTheSessionFile) {
  use_session(two_messages());
  // With the file deleted, its reappearing with both messages proves /compact saves the session
  // even when it skips.
  fs::remove(state_.session.path);
  Ran r = run("/compact");
  ASSERT_TRUE(r.result.has_value()) << r.result.error().message;
  EXPECT_FALSE(*r.result);
  EXPECT_EQ(r.out,
            "Compact\n  Result           skipped\n  Reason           Session is already below the "
            "compaction threshold\n  Messages kept    2\n");
  auto saved = velk::runtime::load_session(state_.session.path);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, two_messages());
}

TEST_F(ReplCommands, CompactRemovesOldMessagesAndSavesTheResult) {
  Session big;
  // Eight messages of 8000 characters each, alternating roles and letters, are enough to pass the
  // compaction threshold.
  for (int i = 0; i < 8; ++i) {
    big.messages.push_back(text(i % 2 == 0 ? MessageRole::User : MessageRole::Assistant,
                                std::string(8000, 'a' + i)));
  }
  use_session(big);
  Ran r = run("/compact");
  ASSERT_TRUE(r.result.has_value()) << r.result.error().message;
  EXPECT_FALSE(*r.result);
  const Session& now = state_.runtime->session();
  EXPECT_LT(now.messages.size(), big.messages.size());
  // Compaction puts one extra message in place of those it removes. With 8 messages in and k kept,
  // 9 - k were removed; for example, 4 kept means 5 removed.
  const std::size_t removed = big.messages.size() + 1 - now.messages.size();
  EXPECT_EQ(r.out, "Compact\n  Result           compacted\n  Messages removed " +
                       std::to_string(removed) + "\n  Messages kept    " +
                       std::to_string(now.messages.size()) +
                       "\n  Tip              Use /status to review the trimmed session\n");
  auto saved = velk::runtime::load_session(state_.session.path);
  ASSERT_TRUE(saved.has_value());
  // The saved file must match the compacted session, not the one passed in.
  EXPECT_EQ(*saved, now);
}

TEST_F(ReplCommands, ModelShowsSameAndSwitchesOther) {
  use_session(two_messages());
  const std::string report =
      "Model\n  Current          claude-sonnet-4-6\n  Session          2 messages · 0 turns\n\n"
      "Aliases\n  opus             claude-opus-4-6\n  sonnet           claude-sonnet-4-6\n"
      "  haiku            claude-haiku-4-5-20251213\n\nNext\n  /model           Show the current "
      "model\n  /model <name>    Switch models for this REPL session\n";
  Ran shown = run("/model");
  ASSERT_TRUE(shown.result.has_value());
  EXPECT_FALSE(*shown.result);
  EXPECT_EQ(shown.out, report);

  // Pointer identity shows whether the command rebuilt the runtime. Naming the current model by
  // its alias must reprint the report without a rebuild.
  const auto* before = state_.runtime.get();
  Ran same = run("/model sonnet");
  ASSERT_TRUE(same.result.has_value());
  EXPECT_FALSE(*same.result);
  EXPECT_EQ(same.out, report);
  EXPECT_EQ(state_.runtime.get(), before);

  Ran switched = run("/model opus");
  ASSERT_TRUE(switched.result.has_value()) << switched.result.error().message;
  EXPECT_TRUE(*switched.result);
  EXPECT_EQ(switched.out,
            "Model updated\n  Previous         claude-sonnet-4-6\n  Current          "
            "claude-opus-4-6\n  Preserved        2 messages\n  Tip              Existing "
            "conversation context stayed attached\n");
  EXPECT_EQ(state_.model, "claude-opus-4-6");
  // A model switch rebuilds the runtime but carries the conversation across unchanged.
  EXPECT_EQ(state_.runtime->session(), two_messages());
}

TEST_F(ReplCommands, PermissionsSwitchTrimsAndRefusesOtherWords) {
  state_.permission_mode = PermissionMode::ReadOnly;
  use_session(two_messages());
  // Built directly rather than parsed, so that the leading and trailing whitespace, including the
  // tab, reaches the handler, which trims it before matching.
  Ran switched = run(SlashCommand{SlashCommand::Permissions{"  workspace-write \t"}});
  ASSERT_TRUE(switched.result.has_value()) << switched.result.error().message;
  EXPECT_TRUE(*switched.result);
  EXPECT_EQ(switched.out,
            "Permissions updated\n  Previous mode    read-only\n  Active mode      workspace-write\n"
            "  Applies to       Subsequent tool calls in this REPL\n  Tip              Run "
            "/permissions to review all available modes\n");
  EXPECT_EQ(state_.permission_mode, PermissionMode::WorkspaceWrite);
  EXPECT_EQ(state_.runtime->permission_policy().active_mode(), PermissionMode::WorkspaceWrite);
  EXPECT_EQ(state_.runtime->session(), two_messages());

  // Asking for the mode already active returns false and keeps the same runtime.
  const auto* before = state_.runtime.get();
  Ran same = run("/permissions workspace-write");
  ASSERT_TRUE(same.result.has_value());
  EXPECT_FALSE(*same.result);
  EXPECT_EQ(state_.runtime.get(), before);

  // Matching is case-sensitive, so " Read-Only " is refused. The error quotes the word exactly as
  // given, spaces included. A refusal prints nothing and leaves the mode as it was.
  for (const char* word : {" Read-Only ", "prompt", "allow"}) {
    Ran refused = run(SlashCommand{SlashCommand::Permissions{word}});
    ASSERT_FALSE(refused.result.has_value()) << word;
    EXPECT_EQ(refused.result.error().message,
              "unsupported permission mode '" + std::string(word) +
                  "'. Use read-only, workspace-write, or danger-full-access.");
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(state_.permission_mode, PermissionMode::WorkspaceWrite);
  }
}

TEST_F(ReplCommands, ClearNeedsConfirmAndStartsANewFile) {
  const velk::cli::SessionHandle old{"session-1", sessions() / "session-1.json"};
  // The old session is saved on disk first, so the test can check that a confirmed clear leaves
  // that file byte for byte untouched.
  ASSERT_TRUE(velk::runtime::save_session(two_messages(), old.path).has_value());
  state_.session = old;
  use_session(two_messages());
  const std::string old_text = read_text(old.path);

  // Without --confirm, /clear only prints a hint and keeps the same session id.
  Ran hint = run("/clear");
  ASSERT_TRUE(hint.result.has_value());
  EXPECT_FALSE(*hint.result);
  EXPECT_EQ(hint.out, "clear: confirmation required; run /clear --confirm to start a fresh session.\n");
  EXPECT_EQ(state_.session.id, "session-1");

  Ran cleared = run("/clear --confirm");
  ASSERT_TRUE(cleared.result.has_value()) << cleared.result.error().message;
  EXPECT_TRUE(*cleared.result);
  // The fresh session gets a new id of the form session-<digits>, with a path under the sessions
  // directory, and an empty live session.
  EXPECT_TRUE(std::regex_match(state_.session.id, std::regex("session-[0-9]+")));
  EXPECT_NE(state_.session.id, "session-1");
  EXPECT_EQ(state_.session.path, sessions() / (state_.session.id + ".json"));
  EXPECT_EQ(cleared.out, "Session cleared\n  Mode             fresh session\n  Preserved model  "
                         "claude-sonnet-4-6\n  Permission mode  workspace-write\n  Session          " +
                             state_.session.id + "\n");
  EXPECT_EQ(state_.runtime->session(), Session{});
  EXPECT_EQ(read_text(old.path), old_text);
}

// A rebuild that fails keeps the old runtime; what the command changed
// before it stays changed.
TEST_F(ReplCommands, FailedRebuildKeepsTheOldRuntime) {
  use_session(two_messages());
  const auto* before = state_.runtime.get();
  const std::string old_id = state_.session.id;
  // The temporary stream is closed at the end of the statement, so the malformed settings are on
  // disk before the first command. From then on every runtime rebuild fails.
  std::ofstream(work() / ".velk" / "settings.json") << "{ not json";

  Ran model = run("/model opus");
  ASSERT_FALSE(model.result.has_value());
  // /model keeps its old value when the rebuild fails and prints nothing.
  EXPECT_EQ(state_.model, "claude-sonnet-4-6");
  EXPECT_EQ(model.out, "");

  Ran mode = run("/permissions read-only");
  ASSERT_FALSE(mode.result.has_value());
  // /permissions has already stored the new mode before the failed rebuild, and that change stays.
  EXPECT_EQ(state_.permission_mode, PermissionMode::ReadOnly);

  Ran clear = run("/clear --confirm");
  ASSERT_FALSE(clear.result.has_value());
  // /clear has already chosen a new session id before the failed rebuild, and that change stays.
  EXPECT_NE(state_.session.id, old_id);

  Ran compact = run("/compact");
  ASSERT_FALSE(compact.result.has_value());
  // Through all four failures the original runtime object and its conversation survive.
  EXPECT_EQ(state_.runtime.get(), before);
  EXPECT_EQ(state_.runtime->session(), two_messages());
}

TEST_F(ReplCommands, DebugToolCallShowsTheLastCallAndItsResult) {
  const ContentBlock call_a = ContentBlock::ToolUse{"tu_a", "read_file", R"({"path":"a"})"};
  const ContentBlock result_a = ContentBlock::ToolResult{"tu_a", "read_file", "alpha", false};
  // The input holds a CRLF, and the expected report shows it as two indented lines with no
  // carriage return.
  const ContentBlock call_b = ContentBlock::ToolUse{"tu_b", "bash", "{\"command\":\"ls\"}\r\n{}"};
  struct Case {
    const char* name;
    std::vector<ConversationMessage> messages;
    std::string expected;
  };
  const std::string b_head =
      "Debug tool call\n  Tool id          tu_b\n  Tool name        bash\n  Input\n"
      "    {\"command\":\"ls\"}\n    {}\n";
  // Each case checks which call is reported and how its result is found. The last ToolUse in the
  // session is shown even when an earlier call has a result. Its result is matched by tool id. An
  // error result shows "status error", and the trailing newline of its output is dropped. An empty
  // output leaves one empty line after the status.
  const std::vector<Case> cases = {
      {"older call answered, last one not",
       {message(MessageRole::Assistant, {call_a}), message(MessageRole::Tool, {result_a}),
        message(MessageRole::Assistant, {ContentBlock::Text{"again"}, call_b})},
       b_head + "  Result           missing tool result\n"},
      {"error result",
       {message(MessageRole::Assistant, {call_b}),
        message(MessageRole::Tool, {ContentBlock::ToolResult{"tu_b", "bash", "no\nway\n", true}})},
       b_head + "  Result\n    name           bash\n    status         error\n    no\n    way\n"},
      {"ok result with empty output",
       {message(MessageRole::Assistant, {call_a}),
        message(MessageRole::Tool, {ContentBlock::ToolResult{"tu_a", "read_file", "", false}})},
       "Debug tool call\n  Tool id          tu_a\n  Tool name        read_file\n  Input\n"
       "    {\"path\":\"a\"}\n  Result\n    name           read_file\n    status         ok\n\n"},
  };
  for (const Case& c : cases) {
    use_session(Session{1, c.messages});
    Ran r = run("/debug-tool-call");
    ASSERT_TRUE(r.result.has_value()) << c.name;
    EXPECT_FALSE(*r.result) << c.name;
    EXPECT_EQ(r.out, c.expected) << c.name;
  }

  // A session with no ToolUse block is an error rather than an empty report.
  use_session(two_messages());
  Ran none = run("/debug-tool-call");
  ASSERT_FALSE(none.result.has_value());
  EXPECT_EQ(none.result.error().message, "no prior tool call found in session");
}

// Each line gets four spaces. One trailing newline is dropped, and CRLF counts as a line break.
// For example, "a\r\n\nb" splits into "a", "" and "b", which gives "    a\n    \n    b". A lone
// "\n" becomes one empty indented line.
TEST(ReplCommandText, IndentLines) {
  EXPECT_EQ(velk::cli::indent_lines(""), "");
  EXPECT_EQ(velk::cli::indent_lines("a"), "    a");
  EXPECT_EQ(velk::cli::indent_lines("a\n"), "    a");
  EXPECT_EQ(velk::cli::indent_lines("a\r\n\nb"), "    a\n    \n    b");
  EXPECT_EQ(velk::cli::indent_lines("\n"), "    ");
}

// The age is shown in the largest whole unit, rounded down. For example, 3599 s is 59m, 86399 s is
// 23h, and 864005 s is 10d.
TEST(ReplCommandText, SessionAgeUnits) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0s ago"},     {59, "59s ago"},   {60, "1m ago"},      {3599, "59m ago"},
      {3600, "1h ago"},  {86399, "23h ago"}, {86400, "1d ago"}, {10 * 86400 + 5, "10d ago"}};
  for (const auto& [seconds, expected] : cases) {
    EXPECT_EQ(velk::cli::format_session_age(seconds), expected) << seconds;
  }
}

TEST_F(ReplCommands, SessionListEmpty) {
  // Removing the state's own file leaves the directory empty, which gives the "no sessions"
  // report.
  fs::remove(state_.session.path);
  Ran r = run("/session");
  ASSERT_TRUE(r.result.has_value()) << r.result.error().message;
  EXPECT_FALSE(*r.result);
  EXPECT_EQ(r.out, "Sessions\n  Directory         " + sessions().string() +
                       "\n  No managed sessions saved yet.\n");
}

TEST_F(ReplCommands, SessionListMarksCurrentAndOrdersNewestFirst) {
  fs::remove(state_.session.path);
  state_.session = {"session-1", sessions() / "session-1.json"};
  ASSERT_TRUE(velk::runtime::save_session(two_messages(), sessions() / "session-1.json"));
  // older.json holds an empty session, so it lists with 0 msgs.
  ASSERT_TRUE(velk::runtime::save_session(Session{}, sessions() / "older.json"));
  // broken.json is not a valid session but is still listed, with 0 msgs. notes.txt and upper.JSON
  // are left out of the expected output, so only a lowercase .json suffix counts.
  std::ofstream(sessions() / "broken.json") << "not a session";
  std::ofstream(sessions() / "notes.txt") << "{}";
  std::ofstream(sessions() / "upper.JSON") << "{}";

  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(sessions() / "session-1.json", now + std::chrono::hours(1));  // ahead: 0s
  // 49 hours rounds down to 2d. The expected order, newest modification first, is session-1, then
  // broken, then older.
  fs::last_write_time(sessions() / "broken.json", now - std::chrono::hours(49));
  fs::last_write_time(sessions() / "older.json", now - std::chrono::hours(24 * 400));

  Ran r = run("/session list");
  ASSERT_TRUE(r.result.has_value()) << r.result.error().message;
  EXPECT_FALSE(*r.result);
  const std::string dir = sessions().string();
  EXPECT_EQ(r.out,
            "Sessions\n  Directory         " + dir +
                "\n  session-1            ● current    2 msgs · updated 0s ago\n    " + dir +
                "/session-1.json\n  broken               ○ saved      0 msgs · updated 2d ago\n    " +
                dir + "/broken.json\n  older                ○ saved      0 msgs · updated 400d ago\n    " +
                dir + "/older.json\n");
}

TEST_F(ReplCommands, SessionActionsAndSwitch) {
  // An unknown action is a usage report returning false, not an error.
  Ran unknown = run("/session delete x");
  ASSERT_TRUE(unknown.result.has_value());
  EXPECT_FALSE(*unknown.result);
  EXPECT_EQ(unknown.out,
            "Unknown /session action 'delete'. Use /session list or /session switch <session-id>.\n");

  Ran usage = run("/session switch");
  ASSERT_TRUE(usage.result.has_value());
  EXPECT_FALSE(*usage.result);
  EXPECT_EQ(usage.out, "Usage: /session switch <session-id>\n");

  // Switching takes an id and resolves it to <id>.json in the sessions directory. The run then
  // loads that file's conversation and uses it from then on.
  const fs::path other = sessions() / "session-7.json";
  ASSERT_TRUE(velk::runtime::save_session(two_messages(), other));
  Ran switched = run("/session switch session-7");
  ASSERT_TRUE(switched.result.has_value()) << switched.result.error().message;
  EXPECT_TRUE(*switched.result);
  EXPECT_EQ(switched.out, "Session switched\n  Active session   session-7\n  File             " +
                              other.string() + "\n  Messages         2\n");
  EXPECT_EQ(state_.session.id, "session-7");
  EXPECT_EQ(state_.session.path, other);
  EXPECT_EQ(state_.runtime->session(), two_messages());
}

TEST_F(ReplCommands, ResumeUsageUnknownAndByPath) {
  Ran usage = run("/resume");
  ASSERT_TRUE(usage.result.has_value());
  EXPECT_FALSE(*usage.result);
  EXPECT_EQ(usage.out, "Usage: /resume <session-path>\n");

  const auto* before = state_.runtime.get();
  const velk::cli::SessionHandle handle = state_.session;
  // A path that doesn't exist is an error that leaves the runtime and session handle exactly as
  // they were.
  Ran missing = run("/resume x");
  ASSERT_FALSE(missing.result.has_value());
  EXPECT_EQ(missing.result.error().message, "session not found: x");
  EXPECT_EQ(state_.runtime.get(), before);
  EXPECT_EQ(state_.session.id, handle.id);
  EXPECT_EQ(state_.session.path, handle.path);

  const fs::path saved = root_.path() / "kept.json";
  Session with_usage = two_messages();
  // With this usage, the history line reads "1 turns". The /model test shows "0 turns" for the
  // same messages without usage, so the turn count follows recorded usage.
  with_usage.messages[1].usage = TokenUsage{3, 4, 0, 0};
  ASSERT_TRUE(velk::runtime::save_session(with_usage, saved));
  Ran resumed = run("/resume " + saved.string());
  ASSERT_TRUE(resumed.result.has_value()) << resumed.result.error().message;
  EXPECT_TRUE(*resumed.result);
  EXPECT_EQ(resumed.out, "Session resumed\n  Session file     " + saved.string() +
                             "\n  History          2 messages · 1 turns\n  Next             "
                             "/status · /diff · /export\n");
  // A session resumed by path takes the file's stem as its id, and future saves go to that path.
  EXPECT_EQ(state_.session.id, "kept");
  EXPECT_EQ(state_.session.path, saved);
}

TEST_F(ReplCommands, UnknownCommandSuggestsOnStandardError) {
  // Unknown commands report on stderr only and return false. The closest known command is
  // suggested.
  Ran typo = run("/helpp");
  ASSERT_TRUE(typo.result.has_value());
  EXPECT_FALSE(*typo.result);
  EXPECT_EQ(typo.out, "");
  EXPECT_EQ(typo.err,
            "Unknown slash command\n  Command          /helpp\n  Try              /help shows the "
            "full slash command map\nSuggestions\n  /help\n");

  // Command matching is case-sensitive, so /HELP is unknown, yet /help is still offered as a
  // suggestion.
  Ran upper = run("/HELP");
  ASSERT_TRUE(upper.result.has_value());
  EXPECT_TRUE(upper.err.starts_with("Unknown slash command\n  Command          /HELP\n  Try   "))
      << upper.err;
  EXPECT_NE(upper.err.find("\nSuggestions\n  /help\n"), std::string::npos) << upper.err;

  // An empty query matches every candidate: the three shortest win.
  Ran empty = run(SlashCommand{SlashCommand::Unrecognized{""}});
  EXPECT_EQ(empty.err,
            "Unknown slash command\n  Command          /\n  Try              /help shows the "
            "full slash command map\nSuggestions\n  /pr\n  /vim\n  /cost\n");
}

TEST_F(ReplCommands, CommandsNotWiredHereChangeNothing) {
  const std::string session_text = read_text(state_.session.path);
  // The git and review commands run end to end in workflows_e2e_test; a
  // usage line is all that needs no repository or model.
  Ran usage = run("/teleport");
  ASSERT_TRUE(usage.result.has_value());
  EXPECT_FALSE(*usage.result);
  EXPECT_EQ(usage.out, "Usage: /teleport <symbol-or-path>\n");
  // Wrong use of /plugins is a report that changes nothing either.
  const std::pair<const char*, const char*> plugin_usage[] = {
      {"/plugin install", "Usage: /plugins install <path>\n"},
      {"/marketplace Frob x", "Unknown /plugins action 'Frob'. Use list, install, enable, disable, "
                              "uninstall, or update.\n"}};
  // /plugin and /marketplace both answer with /plugins usage text, so they reach the same handler.
  // Misuse prints to stdout only and returns false.
  for (const auto& [line, report] : plugin_usage) {
    Ran r = run(line);
    ASSERT_TRUE(r.result.has_value()) << line;
    EXPECT_FALSE(*r.result);
    EXPECT_EQ(r.out, report);
    EXPECT_EQ(r.err, "");
  }
  // None of these commands touched the session file.
  EXPECT_EQ(read_text(state_.session.path), session_text);
}

TEST_F(ReplCommands, CostAndStatusSumInSixtyFourBits) {
  Ran zeros = run("/cost");
  ASSERT_TRUE(zeros.result.has_value());
  EXPECT_FALSE(*zeros.result);
  EXPECT_EQ(zeros.out,
            "Cost\n  Input tokens     0\n  Output tokens    0\n  Cache create     0\n  Cache read       "
            "0\n  Total tokens     0\n\nNext\n  /status          See session + workspace context\n"
            "  /compact         Trim local history if the session is getting large\n");

  // Two turns of 3e9 input tokens each wrap a 32-bit counter.
  Session big = two_messages();
  // With 3e9 input tokens on each of two replies, their sum passes what 32 bits can hold.
  big.messages[1].usage = TokenUsage{3'000'000'000u, 10, 1, 2};
  big.messages.push_back(text(MessageRole::User, "more"));
  big.messages.push_back(
      message(MessageRole::Assistant, {ContentBlock::Text{"ok"}}, TokenUsage{3'000'000'000u, 20, 0, 0}));
  use_session(big);
  Ran cost = run("/cost");
  ASSERT_TRUE(cost.result.has_value());
  EXPECT_NE(cost.out.find("  Input tokens     6000000000\n"), std::string::npos) << cost.out;
  // The total adds every count on every message. Input is 6000000000. Output is 10 + 20, cache is
  // 1 + 2, so the total is 6000000033.
  EXPECT_NE(cost.out.find("  Total tokens     6000000033\n"), std::string::npos) << cost.out;

  Ran status = run("/status");
  ASSERT_TRUE(status.result.has_value()) << status.result.error().message;
  EXPECT_FALSE(*status.result);
  EXPECT_TRUE(status.out.starts_with("Session\n  Model            claude-sonnet-4-6\n  Permissions      "
                                     "workspace-write\n  Activity         4 messages · 2 turns\n"))
      << status.out;
  // "latest" is the last reply's usage alone: 3000000000 + 20 = 3000000020.
  EXPECT_NE(status.out.find(" · latest 3000000020 · total 6000000033\n"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("  Cumulative input 6000000000\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("  Session file     " + state_.session.path.string() + "\n"),
            std::string::npos)
      << status.out;
}

TEST_F(ReplCommands, ExportNeverReplacesADerivedName) {
  use_session(Session{1, {text(MessageRole::User, "Add a login page!"), text(MessageRole::Assistant, "ok")}});
  // The name is derived from the first user message. "Add a login page!" loses its punctuation, is
  // lowercased and hyphenated into add-a-login-page.txt in the working directory.
  const fs::path derived = work() / "add-a-login-page.txt";
  std::ofstream(derived) << "mine";
  Ran first = run("/export");
  ASSERT_TRUE(first.result.has_value()) << first.result.error().message;
  EXPECT_FALSE(*first.result);
  // The derived name is already taken, so the export moves to the next numbered name rather than
  // overwriting "mine".
  const fs::path numbered = work() / "add-a-login-page-2.txt";
  EXPECT_EQ(first.out, "Export\n  Result           wrote transcript\n  File             " +
                           numbered.string() + "\n  Messages         2\n");
  EXPECT_EQ(read_text(derived), "mine");
  EXPECT_EQ(read_text(numbered),
            velk::cli::render_export_transcript(state_.runtime->session().messages));

  std::ofstream(work() / "notes.txt") << "old";
  // An explicit name gets .txt appended and does replace an existing file. Here notes.txt ends up
  // holding the same transcript as the numbered export.
  Ran named = run("/export notes");
  ASSERT_TRUE(named.result.has_value()) << named.result.error().message;
  EXPECT_NE(named.out.find("  File             " + (work() / "notes.txt").string() + "\n"),
            std::string::npos);
  EXPECT_EQ(read_text(work() / "notes.txt"), read_text(numbered));
}

TEST_F(ReplCommands, ReportCommandsPrintTheirReport) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/help", velk::cli::render_repl_help()},
      {"/version", velk::cli::render_version_report()},
      {"/config model", *velk::cli::render_config_report("model")},
      {"/memory", *velk::cli::render_memory_report()},
      {"/permissions", velk::cli::render_permissions_report("workspace-write")},
  };
  // Each report command prints its render function's text plus one newline, writes nothing to
  // stderr, and returns false.
  for (const auto& [line, report] : cases) {
    Ran r = run(line);
    ASSERT_TRUE(r.result.has_value()) << line;
    EXPECT_FALSE(*r.result) << line;
    EXPECT_EQ(r.out, report + "\n") << line;
    EXPECT_EQ(r.err, "") << line;
  }
  Ran skills = run("/skills list");
  ASSERT_TRUE(skills.result.has_value()) << skills.result.error().message;
  // /skills list prints what the skills handler produces for the current directory, plus a
  // newline.
  EXPECT_EQ(skills.out, *velk::commands::handle_skills_command("list", fs::current_path()) + "\n");

  // Not a repository: git's refusal comes back as the command's error.
  Ran diff = run("/diff");
  ASSERT_FALSE(diff.result.has_value());
  EXPECT_TRUE(diff.result.error().message.starts_with("git diff failed: "))
      << diff.result.error().message;
  EXPECT_EQ(diff.out, "");
}

// Git-dependent commands that aren't available here go to stderr. They return false, print nothing
// on stdout, and share one layout with a per-command feature line.
TEST_F(ReplCommands, UnavailableGitCommandsGoToStandardError) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/branch list", "/branch\n  Feature          git branch commands\n"},
      {"/worktree add x", "/worktree\n  Feature          git worktree commands\n"},
      {"/commit-push-pr now", "/commit-push-pr\n  Feature          commit + push + PR automation\n"},
  };
  for (const auto& [line, middle] : cases) {
    Ran r = run(line);
    ASSERT_TRUE(r.result.has_value()) << line;
    EXPECT_FALSE(*r.result) << line;
    EXPECT_EQ(r.out, "") << line;
    EXPECT_EQ(r.err, "Command unavailable in this REPL mode\n  Command          " + middle +
                         "  Tip              Use /help to find currently wired REPL commands\n");
  }
}

}  // namespace

namespace {

// Sessions begun within one millisecond (a /clear typed ahead) must still
// get files of their own.
TEST_F(ReplCommands, NewSessionFilesNeverShareAPath) {
  // Twenty files are created back to back, each saved before the next is made. Every new id must
  // still differ from all those already taken.
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    auto handle = velk::cli::new_session_file();
    ASSERT_TRUE(handle.has_value());
    ASSERT_TRUE(velk::runtime::save_session(Session{}, handle->path).has_value());
    EXPECT_TRUE(ids.insert(handle->id).second) << handle->id;
  }
}

// Runs begun together (xargs -P, make -j) each get a file of their own,
// made as its name is chosen and holding the empty session.
TEST_F(ReplCommands, SessionsBegunTogetherEachHaveTheirOwnFileAtOnce) {
  // Each thread raises the counter and then spins until all twelve have arrived, so their
  // new_session_file calls start as close together as possible. Each thread writes only its own
  // slot in handles.
  constexpr int k_runs = 12;
  std::vector<std::expected<velk::cli::SessionHandle, velk::cli::CliError>> handles(k_runs);
  std::atomic<int> ready{0};
  std::vector<std::thread> runs;
  for (int i = 0; i < k_runs; ++i) {
    runs.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < k_runs) std::this_thread::yield();
      handles[i] = velk::cli::new_session_file();
    });
  }
  for (std::thread& t : runs) t.join();
  std::set<fs::path> paths;
  for (const auto& handle : handles) {
    ASSERT_TRUE(handle.has_value()) << handle.error().message;
    EXPECT_TRUE(std::regex_match(handle->id, std::regex("session-[0-9]+"))) << handle->id;
    EXPECT_EQ(handle->path, sessions() / (handle->id + ".json"));
    EXPECT_TRUE(paths.insert(handle->path).second) << handle->id;
    // No save was made, so each file must already hold an empty session as soon as it is created.
    EXPECT_EQ(velk::runtime::load_session(handle->path), Session{}) << handle->id;
  }
}

// Another velk saved the session file since this run read it (both resumed
// it): its turns stay there, this run's go to a new file it then keeps
// saving to, and one line on standard error names both.
TEST_F(ReplCommands, ASaveKeepsTheTurnsAnotherRunSavedInTheFile) {
  const fs::path shared = state_.session.path;
  use_session(two_messages());
  const Session theirs{1, {text(MessageRole::User, "their prompt")}};
  // Overwriting the shared file behind the runtime acts as the other run's save.
  ASSERT_TRUE(velk::runtime::save_session(theirs, shared).has_value());

  ::testing::internal::CaptureStderr();
  // The save finds the file changed since this run read it. It leaves that file alone, writes to a
  // new session file, points state_.session at it, and reports the move once on stderr.
  auto saved = velk::cli::save_cli_session(state_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(velk::runtime::load_session(shared), theirs);
  const fs::path moved = state_.session.path;
  ASSERT_NE(moved, shared);
  EXPECT_EQ(moved, sessions() / (state_.session.id + ".json"));
  EXPECT_EQ(velk::runtime::load_session(moved), two_messages());
  EXPECT_EQ(err, "Session file " + shared.string() +
                     " was changed by another process since this run last read or saved it; it is "
                     "left as it is, and this conversation is now saved in " +
                     moved.string() + "\n");

  // The run goes on in its own file, quietly.
  use_session(Session{1, {text(MessageRole::User, "next")}});
  ::testing::internal::CaptureStderr();
  // Later saves go to the new file without any message, and the other run's file stays as that run
  // left it.
  ASSERT_TRUE(velk::cli::save_cli_session(state_).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(state_.session.path, moved);
  EXPECT_EQ(velk::runtime::load_session(moved), (Session{1, {text(MessageRole::User, "next")}}));
  EXPECT_EQ(velk::runtime::load_session(shared), theirs);
}

}  // namespace
