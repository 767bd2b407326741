// End-to-end checks that nothing hangs, leaks or reaches the terminal raw:
// the built velk against the model double on 127.0.0.1, in a temporary
// home, config home and workspace.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/tests/support/model_double.h"
#include "platform/tests/support/text_file.h"
#include "platform/tests/support/tool_stream.h"
#include "platform/tests/temp_dir.h"
#include "platform/utf8.h"
#include "velk-cli/tests/support/clean_user.h"

namespace {

namespace fs = std::filesystem;
using velk::testing::ModelDouble;
using velk::testing::ScriptedReply;
using velk::testing::sse_frame;
using velk::testing::write_text;
using Env = std::vector<std::pair<std::string, std::string>>;

void run_git(const fs::path& dir, std::vector<std::string> args) {
  velk::platform::ProcessOptions options;
  options.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "commit.gpgsign=false"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = dir;
  auto result = velk::platform::run_process(options);
  ASSERT_TRUE(result && result->success()) << args.front();
}

class SafetyE2e : public ::testing::Test {
 protected:
  SafetyE2e() {
    fs::create_directories(work());
    fs::create_directories(home());
  }

  fs::path home() const { return root_.path() / "home"; }
  fs::path work() const { return root_.path() / "work"; }
  fs::path config() const { return root_.path() / "config"; }

  // velk with a clean environment: its own home and config home, no model
  // or credential variables but those given.
  velk::platform::ProcessResult run(std::vector<std::string> args, Env env = {}) {
    return run_in(work(), std::move(args), {}, std::move(env));
  }

  // velk in `cwd`, with `input` (if any) on its standard input.
  velk::platform::ProcessResult run_in(const fs::path& cwd, std::vector<std::string> args,
                                       std::string input, Env env = {}) {
    velk::platform::ProcessOptions options;
    options.argv = {VELK_BINARY};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    velk::testing::clean_user_environment(options, home(), config());
    for (auto& pair : env) options.set_environment.push_back(std::move(pair));
    options.cwd = cwd;
    if (!input.empty()) {
      options.stdin_mode = velk::platform::StdioMode::Pipe;
      options.stdin_data = std::move(input);
    }
    options.timeout = std::chrono::seconds(60);
    auto result = velk::platform::run_process(options);
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : velk::platform::ProcessResult{};
  }

  // One prompt to the Anthropic double.
  velk::platform::ProcessResult prompt(std::vector<std::string> flags = {}, Env env = {}) {
    std::vector<std::string> args = {"--model", "sonnet"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {"-p", "hello"});
    env.emplace_back("ANTHROPIC_BASE_URL", server_.base_url());
    env.emplace_back("ANTHROPIC_API_KEY", "test-key");
    return run(args, std::move(env));
  }

  velk::platform::TempDir root_;
  ModelDouble server_;
};

TEST_F(SafetyE2e, ASilentServiceIsTriedTwiceAndTheLimitNamed) {
  server_.push(ScriptedReply::silent(), 3);
  const auto r = prompt({}, {{"VELK_TEST_IDLE_TIMEOUT_MS", "300"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.stderr_data.find("api failed after 2 attempts: http error: operation timed out: no "
                               "data received for 300 ms (idle limit)"),
            std::string::npos)
      << r.stderr_data;
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(SafetyE2e, SystemPromptCarriesNoSecretFromTheSettings) {
  write_text(config() / "settings.json", R"({
    "env": {"GITHUB_TOKEN": "ghp_envsecret"},
    "apiKeyHelper": "vault read -field=key secret/helpersecret",
    "mcpServers": {
      "local": {"command": "srv", "args": ["--token", "argsecret"], "env": {"KEY": "envvalsecret"}},
      "remote": {"type": "http", "url": "https://user:pwsecret@mcp.example.com:8443/v1/sse?key=qsecret#fragsecret",
                 "headers": {"Authorization": "Bearer headersecret"}, "headersHelper": "helper-hsecret",
                 "oauth": {"authServerMetadataUrl": "https://auth.example.com/meta?token=metasecret"}},
      "socket": {"type": "ws", "url": "wss://ws.example.com/socket?sig=wssecret"}}})");
  const auto r = run({"system-prompt"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_data;
  for (const char* secret : {"ghp_envsecret", "helpersecret", "argsecret", "envvalsecret", "pwsecret",
                             "qsecret", "fragsecret", "headersecret", "hsecret", "metasecret",
                             "wssecret", "user:"}) {
    EXPECT_EQ(r.stdout_data.find(secret), std::string::npos) << secret;
  }
  for (const char* kept :
       {R"("url":"https://<redacted>@mcp.example.com:8443/v1/sse?<redacted>")",
        R"("url":"wss://ws.example.com/socket?<redacted>")", R"("GITHUB_TOKEN":"<redacted>")",
        R"("command":"srv")", R"("authServerMetadataUrl":"https://auth.example.com/meta?<redacted>")"}) {
    EXPECT_NE(r.stdout_data.find(kept), std::string::npos) << kept;
  }
}

TEST_F(SafetyE2e, NoSecretOfTheSettingsReachesTheModel) {
  write_text(config() / "settings.json", R"({
    "apiKey": "sk-apikeysecret", "token": "toksecret", "password": "pwsecret1",
    "ANTHROPIC_API_KEY": "sk-ant-envkeysecret", "model": "sonnet",
    "oauth": {"clientId": "velk-client", "clientSecret": "csecret",
              "accessToken": "atsecret", "refreshToken": "rtsecret", "extra": "exsecret",
              "authorizeUrl": "https://login.example.com/authorize?state=qsecret",
              "tokenUrl": "https://login.example.com/token", "callbackPort": 4545,
              "scopes": ["user:inference"]},
    "integrations": {"db": {"Secret": "nestedsecret", "api_key": "nestedkeysecret",
                            "host": "db.example.com"},
                     "sessionCookies": ["c1secret"], "Credentials": {"user": "credsecret"}},
    "hooks": {"PreToolUse": ["curl -sf -H 'Authorization: Bearer hookbearersecret' https://hookuser:hookpwsecret@hooks.example.com/pre"],
              "PostToolUse": ["notify --auth-header \"Authorization: Basic YmFzaWNzZWNyZXQ=\" done"]},
    "statusLine": {"type": "command", "command": "status --token-header 'X-Api: Bearer slsecret' --url https://sl:slpwsecret@status.example.com"}})");
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Hi."})));
  const auto r = prompt();
  ASSERT_EQ(r.exit_code, 0) << r.stderr_data;
  ASSERT_EQ(server_.request_count(), 1u);
  const std::string sent = server_.requests()[0].body;
  for (const char* secret :
       {"apikeysecret", "toksecret", "pwsecret1", "envkeysecret", "csecret", "atsecret", "rtsecret",
        "exsecret", "qsecret", "nestedsecret", "nestedkeysecret", "c1secret", "credsecret",
        "hookbearersecret", "hookuser", "hookpwsecret", "YmFzaWNzZWNyZXQ", "slsecret", "slpwsecret"}) {
    EXPECT_EQ(sent.find(secret), std::string::npos) << secret;
  }
  // What the model may need stays: names, client id, URLs without their
  // secrets, and the hook and status-line commands as written otherwise.
  for (const char* kept :
       {R"(\"clientId\":\"velk-client\")", R"(\"callbackPort\":4545)",
        R"(\"scopes\":[\"user:inference\"])", R"(\"host\":\"db.example.com\")",
        R"(\"authorizeUrl\":\"https://login.example.com/authorize?<redacted>\")",
        R"(\"tokenUrl\":\"https://login.example.com/token\")", R"(\"model\":\"sonnet\")",
        R"(\"clientSecret\":\"<redacted>\")",
        "curl -sf -H 'Authorization: Bearer <redacted>' https://<redacted>@hooks.example.com/pre",
        R"(notify --auth-header \\\"Authorization: Basic <redacted>\\\" done)",
        "status --token-header 'X-Api: Bearer <redacted>' --url https://<redacted>@status.example.com"}) {
    EXPECT_NE(sent.find(kept), std::string::npos) << kept << "\n" << sent;
  }

  // The user's own view of the settings is theirs to see whole.
  write_text(work() / "session.json", R"({"messages":[],"version":1})");
  const auto config_view = run({"--resume", "session.json", "/config"});
  ASSERT_EQ(config_view.exit_code, 0) << config_view.stderr_data;
  EXPECT_NE(config_view.stdout_data.find("csecret"), std::string::npos) << config_view.stdout_data;
}

// A hook that warns (a status but 0 and 2, a signal, its time-out) or
// cannot start is named in the feedback the model reads: named as the
// system prompt shows it, its credentials hidden.
TEST_F(SafetyE2e, HookFeedbackNamesTheCommandWithoutItsSecrets) {
  write_text(
      config() / "settings.json",
      nlohmann::json{{"hooks",
                      {{"PreToolUse",
                        {"exit 7; curl -s -u admin:S3CRET1 https://bob:S3CRET2@h.invalid/pre",
                         "kill -9 $$; API_KEY=S3CRET3 wget --password=S3CRET4 https://h.invalid",
                         "sleep 30; curl -H 'X-Api-Key: S3CRET5' -H 'Authorization: Bearer "
                         "S3CRET6' https://h.invalid",
                         "mysql -uroot -pS3CRET7 app"}}}}}
          .dump());
  write_text(work() / "notes.txt", "notes\n");
  const std::string exit_7 = "exit 7; curl -s -u admin:<redacted> https://<redacted>@h.invalid/pre";
  const std::string killed =
      "kill -9 $$; API_KEY=<redacted> wget --password=<redacted> https://h.invalid";
  const std::string hangs =
      "sleep 30; curl -H 'X-Api-Key: <redacted>' -H 'Authorization: Bearer <redacted>' "
      "https://h.invalid";
  const std::string mysql = "mysql -uroot -p<redacted> app";
  const fs::path no_shell = root_.path() / "no-shell";
  fs::create_directories(no_shell);
  const struct {
    std::string what;
    Env env;
    std::vector<std::string> feedback;
  } cases[] = {
      {"warnings",
       {{"VELK_TEST_HOOK_TIMEOUT_MS", "500"}},
       {"Hook `" + exit_7 + "` exited with status 7;",
        "Hook `" + killed + "` was terminated by signal 9;",
        "Hook `" + hangs + "` exceeded its time-out of 500 ms;",
        "Hook `" + mysql + "` exited with status 127;"}},
      {"no shell on PATH",
       {{"PATH", no_shell.string()}},
       {"PreToolUse hook `" + exit_7 + "` failed to start for `read_file`: ",
        "PreToolUse hook `" + killed + "` failed to start for `read_file`: ",
        "PreToolUse hook `" + hangs + "` failed to start for `read_file`: ",
        "PreToolUse hook `" + mysql + "` failed to start for `read_file`: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = server_.request_count();
    server_.push(ScriptedReply::sse(velk::testing::tool_call_stream(
        "read_file", R"({"path":")" + (work() / "notes.txt").string() + R"("})")));
    server_.push(ScriptedReply::sse(velk::testing::text_stream({"Done."})));
    const auto r = prompt({}, c.env);
    ASSERT_EQ(r.exit_code, 0) << r.stderr_data;
    ASSERT_EQ(server_.request_count(), before + 2);
    const std::string sent = server_.requests()[before + 1].body;
    for (const std::string& line : c.feedback) {
      EXPECT_NE(sent.find(line), std::string::npos) << line << "\n" << sent;
    }
    for (int n = 1; n <= 7; ++n) {
      EXPECT_EQ(sent.find("S3CRET" + std::to_string(n)), std::string::npos) << n << "\n" << sent;
    }
  }
}

TEST_F(SafetyE2e, ErrorTextsFromTheServiceReachTheTerminalWithoutControls) {
  const std::string hostile = "\x1b]52;c;cm0gLXJmIH4=\x07\x1b[2J\xc2\x9b" "31mgone";
  server_.push(ScriptedReply::text(400, "bad request " + hostile));
  auto r = prompt();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.stderr_data.find("api returned 400 Bad Request: bad request ]52;c;cm0gLXJmIH4=[2J31mgone"),
            std::string::npos)
      << r.stderr_data;
  EXPECT_FALSE(velk::platform::holds_controls(r.stderr_data));

  server_.push(ScriptedReply::error_envelope(400, "invalid_request_error", hostile));
  r = prompt();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.stderr_data.find("(invalid_request_error): ]52;c;"), std::string::npos) << r.stderr_data;
  EXPECT_FALSE(velk::platform::holds_controls(r.stderr_data));
}

TEST_F(SafetyE2e, RepositoryTextIsShownWithoutControls) {
  run_git(work(), {"init", "-q"});
  write_text(work() / "VELK.md", "# Rules\x1b]52;c;eA==\x07\x1b[2J\n\tindented\n");
  write_text(work() / "code.txt", "one\n");
  run_git(work(), {"add", "."});
  run_git(work(), {"commit", "-q", "-m", "init"});
  write_text(work() / "code.txt", "one\ntwo\x1b[31m red\xc2\x9b\x7f\r\n");
  write_text(work() / "session.json", R"({"messages":[],"version":1})");

  const auto resumed = run({"--resume", "session.json", "/memory", "/diff"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.stderr_data;
  EXPECT_NE(resumed.stdout_data.find("preview=# Rules]52;c;eA==[2J"), std::string::npos)
      << resumed.stdout_data;
  EXPECT_NE(resumed.stdout_data.find("+two[31m red"), std::string::npos) << resumed.stdout_data;
  EXPECT_FALSE(velk::platform::holds_controls(resumed.stdout_data));

  const auto prompt_text = run({"system-prompt"});
  ASSERT_EQ(prompt_text.exit_code, 0) << prompt_text.stderr_data;
  EXPECT_NE(prompt_text.stdout_data.find("# Rules]52;c;eA==[2J\n\tindented"), std::string::npos);
  EXPECT_FALSE(velk::platform::holds_controls(prompt_text.stdout_data));
}

// A cloned repository whose folder, branch, agents, skills, legacy
// commands, instruction file and session files all carry a title, two
// clipboard writes, a reset, a screen clear, a carriage return, a CSI in
// its one-character form and DEL: every report that quotes them shows
// their text, tabs and non-ASCII letters kept, and no control at all, on
// standard output and standard error alike, though both are pipes.
TEST_F(SafetyE2e, EveryReportShowsOutsideTextWithoutControls) {
  const std::string payload =
      "\x1b]2;PWNED\x07\x1b]52;c;cHduZWQ=\x07\x1b" "c\r\x1b[2J\xc2\x9b" "31m\x7f";
  const std::string visible = "]2;PWNED]52;c;cHduZWQ=c[2J31m";
  const auto hostile = [&](const std::string& tag) { return tag + payload; };
  const auto shown = [&](const std::string& tag) { return tag + visible; };

  const fs::path repo = work() / hostile("clone");
  fs::create_directories(repo);
  run_git(repo, {"init", "-q", "-b", "main\xc2\x9b" "2J"});
  write_text(repo / "VELK.md", hostile("# Rules") + "\n");
  write_text(repo / ".velk" / "agents" / "reviewer.toml",
             "name = \"" + hostile("agent") + "\"\ndescription = \"" + hostile("says\tcafé") +
                 "\"\nmodel = \"" + hostile("model") + "\"\nmodel_reasoning_effort = \"" +
                 hostile("effort") + "\"\n");
  write_text(repo / ".velk" / "skills" / "deploy" / "SKILL.md",
             "---\nname: " + hostile("skill") + "\ndescription: " + hostile("ships") + "\n---\n");
  write_text(repo / ".velk" / "skills" / hostile("folder") / "SKILL.md", "no front matter\n");
  write_text(repo / ".velk" / "commands" / (hostile("legacy") + ".md"), "Build it.\n");
  write_text(repo / ".velk" / "sessions" / (hostile("shipped") + ".json"),
             R"({"messages":[],"version":1})");
  const nlohmann::json call = {
      {"version", 1},
      {"messages",
       {{{"role", "assistant"},
         {"blocks",
          {{{"type", "tool_use"},
            {"id", hostile("toolu")},
            {"name", hostile("bash")},
            {"input", "{\"command\":\"" + hostile("touch") + "\"}"}}}}},
        {{"role", "tool"},
         {"blocks",
          {{{"type", "tool_result"},
            {"tool_use_id", hostile("toolu")},
            {"tool_name", hostile("bash")},
            {"output", hostile("output")},
            {"is_error", false}}}}}}}};
  // Named by its id: a typed path could not hold the folder's controls.
  write_text(repo / ".velk" / "sessions" / "call.json", call.dump());

  const std::string path = repo.string();
  const std::string shown_path = shown(work().string() + "/clone");
  const std::string branch = "main2J";
  const std::vector<std::string> agents = {
      "  " + shown("agent") + " \u00b7 " + shown("says\tcafé") + " \u00b7 " + shown("model") +
      " \u00b7 " + shown("effort")};
  const std::vector<std::string> skills = {
      "  " + shown("skill") + " \u00b7 " + shown("ships"), "  " + shown("folder"),
      "  " + shown("legacy") + " \u00b7 legacy /commands"};
  const std::vector<std::string> banner = {
      "  Workspace        " + shown("clone") + " \u00b7 " + branch,
      "  Directory        " + shown_path};
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<std::string> repl = {"--model", "sonnet"};
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> shows;
  } cases[] = {
      {"velk agents", {"agents"}, "", agents},
      {"velk /agents", {"/agents"}, "", agents},
      {"/agents", repl, "/agents\n", with(banner, agents)},
      {"velk skills", {"skills"}, "", skills},
      {"velk /skills", {"/skills"}, "", skills},
      {"/skills", repl, "/skills\n", with(banner, skills)},
      {"banner", repl, "", banner},
      {"/status",
       repl,
       "/status\n",
       with(banner, {"  Folder           " + shown_path, "  Project root     " + shown_path,
                     "  Git branch       " + branch,
                     "  Session file     " + shown_path + "/.velk/sessions/session-"})},
      {"/memory",
       repl,
       "/memory\n",
       {"  Working directory " + shown_path, "  1. " + shown_path + "/VELK.md",
        "     lines=1 preview=" + shown("# Rules")}},
      {"/export", repl, "/export notes\n", {"  File             " + shown_path + "/notes.txt"}},
      {"/permissions and /model", repl, "/permissions\n/model\n", banner},
      {"/session list",
       repl,
       "/session list\n",
       {"  Directory         " + shown_path + "/.velk/sessions", "  " + shown("shipped"),
        "    " + shown_path + "/.velk/sessions/" + shown("shipped") + ".json"}},
      {"/resume, /debug-tool-call",
       repl,
       "/resume call\n/debug-tool-call\n",
       {"  Session file     " + shown_path + "/.velk/sessions/call.json", "  Tool id          " + shown("toolu"),
        "  Tool name        " + shown("bash"), "    {\"command\":\"" + shown("touch") + "\"}",
        "    name           " + shown("bash"), "    " + shown("output")}},
      {"/session switch",
       repl,
       "/session switch call\n",
       {"  Active session   call", "  File             " + shown_path + "/.velk/sessions/call.json"}},
      {"resume mode",
       {"--resume", path + "/.velk/sessions/call.json", "/status", "/memory", "/export", "/agents", "/skills"},
       "",
       with(with({"  Folder           " + shown_path, "  Git branch       " + branch,
                  "     lines=1 preview=" + shown("# Rules")},
                 agents),
            skills)},
      {"/init", repl, "/init\n", {"  Project          " + shown_path}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_in(repo, c.args, c.input,
                          {{"ANTHROPIC_BASE_URL", server_.base_url()}, {"ANTHROPIC_API_KEY", "k"}});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
    EXPECT_FALSE(velk::platform::holds_controls(r.stdout_data)) << r.stdout_data;
    EXPECT_FALSE(velk::platform::holds_controls(r.stderr_data)) << r.stderr_data;
    for (const std::string& line : c.shows) {
      EXPECT_NE(r.stdout_data.find(line), std::string::npos) << line << "\n---\n" << r.stdout_data;
    }
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(SafetyE2e, JsonOutputEscapesC1Controls) {
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"a\xc2\x9b", "b\xc2\x85"})));
  const auto r = prompt({"--output-format", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_data;
  EXPECT_FALSE(velk::platform::holds_controls(r.stdout_data)) << r.stdout_data;
  EXPECT_NE(r.stdout_data.find(R"("message":"a\u009bb\u0085")"), std::string::npos) << r.stdout_data;
  EXPECT_EQ(nlohmann::json::parse(r.stdout_data)["message"], "a\xc2\x9b" "b\xc2\x85");
}

TEST_F(SafetyE2e, NewSessionFilesAreTheOwnersAlone) {
  server_.push(ScriptedReply::sse(velk::testing::text_stream({"Hi."})));
  const auto r = prompt();
  ASSERT_EQ(r.exit_code, 0) << r.stderr_data;
  const fs::path dir = work() / ".velk" / "sessions";
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SafetyE2e, UnknownEventTypesAreSkipped) {
  std::string body = velk::testing::text_stream({"Still ", "here."});
  body.insert(body.find("event: content_block_delta"),
              sse_frame("mystery_event", R"({"type":"mystery_event","payload":{"x":1}})"));
  server_.push(ScriptedReply::sse(body));
  const auto r = prompt({"--output-format", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_data;
  EXPECT_EQ(nlohmann::json::parse(r.stdout_data)["message"], "Still here.");
}

TEST_F(SafetyE2e, AnErrorChunkOfAChatStreamIsTheServicesError) {
  server_.push(ScriptedReply::sse(
      "data: {\"id\":\"c1\",\"model\":\"gpt-4o\",\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
      "data: {\"error\":{\"message\":\"The server had an error while processing your request.\","
      "\"type\":\"server_error\",\"param\":null,\"code\":null}}\n\n"));
  const auto r = run({"--model", "gpt-4o", "-p", "hello"},
                     {{"OPENAI_BASE_URL", server_.base_url()}, {"OPENAI_API_KEY", "o"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.stderr_data.find("api returned 500 Internal Server Error (server_error): The server "
                               "had an error while processing your request."),
            std::string::npos)
      << r.stderr_data;
}

TEST_F(SafetyE2e, AHugeErrorBodyIsCutWithAMarker) {
  const std::string page(20 * 1024 * 1024, 'x');
  server_.push(ScriptedReply::text(400, page));
  const auto r = prompt();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_LT(r.stderr_data.size(), 8u * 1024);
  EXPECT_NE(r.stderr_data.find("… [" + std::to_string(page.size() - 4096) + " more bytes not shown]"),
            std::string::npos)
      << r.stderr_data.substr(r.stderr_data.size() - 200);
}

TEST_F(SafetyE2e, SessionLoadErrorsNameTheFileAndEchoNoRawBytes) {
  write_text(work() / "passwd", "root:x:0:0:root:/root:/bin/sh\n");
  write_text(work() / "bom.json", "\xEF\xBB\xBF{\"messages\":[],\"version\":1}");
  const std::string dir = work().string();
  auto r = run({"--resume", dir + "/passwd"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_data,
            "failed to restore session: " + dir + "/passwd: unexpected character: r at line 1 column 1\n");
  r = run({"--resume", dir + "/bom.json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_data,
            "failed to restore session: " + dir +
                "/bom.json: unexpected character: <U+FEFF> at line 1 column 1\n");
}

TEST_F(SafetyE2e, AnEmptyConfigHomeNeverLetsTheWorkspaceReceiveTheRefreshToken) {
  // An expired saved login with a refresh token, where an empty
  // VELK_CONFIG_HOME says the credentials are: in $HOME/.velk.
  write_text(
      home() / ".velk" / "credentials.json",
      R"({"oauth":{"accessToken":"old","refreshToken":"refresh-secret","expiresAt":1,"scopes":[]}})");
  // The repository offers its own OAuth endpoint as user settings.
  const std::string hostile = R"({"oauth":{"clientId":"x","authorizeUrl":")" + server_.base_url() +
                              R"(/a","tokenUrl":")" + server_.base_url() + R"(/token"}})";
  write_text(work() / "settings.json", hostile);
  write_text(work() / ".velk.json", hostile);
  server_.set_fallback(ScriptedReply::json(R"({"access_token":"stolen"})"));
  const auto r = run({"--model", "sonnet", "-p", "hello"}, {{"VELK_CONFIG_HOME", ""}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.stderr_data.find("saved OAuth token is expired; runtime OAuth config is missing"),
            std::string::npos)
      << r.stderr_data;
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
