// What other software writes and sends, through the built velk: streams
// shaped as the real services send them (the overloaded status retried,
// OpenAI-compatible chunks with nulls for absent members and a final
// usage-only chunk, characters cut between two chunks), and settings and
// session files written by other JSON tools.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/tests/support/model_double.h"
#include "platform/tests/support/tool_stream.h"
#include "platform/tests/temp_dir.h"
#include "velk-cli/tests/support/clean_user.h"

namespace {

using velk::testing::ModelDouble;
using velk::testing::ScriptedReply;

using Env = std::vector<std::pair<std::string, std::string>>;

// velk with `args`, in root/work, with root/home and root/config.
velk::platform::ProcessResult velk_in(const std::filesystem::path& root, std::vector<std::string> args,
                                      Env env) {
  std::filesystem::create_directories(root / "work");
  velk::platform::ProcessOptions options;
  options.argv = {VELK_BINARY};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  velk::testing::clean_user_environment(options, root / "home", root / "config");
  for (auto& pair : env) options.set_environment.push_back(std::move(pair));
  options.cwd = root / "work";
  options.timeout = std::chrono::seconds(60);
  auto result = velk::platform::run_process(options);
  EXPECT_TRUE(result.has_value());
  return result ? std::move(*result) : velk::platform::ProcessResult{};
}

// One prompt answered as one JSON object.
velk::platform::ProcessResult run_velk(const std::filesystem::path& root, const std::string& model,
                                       Env env) {
  return velk_in(root, {"--model", model, "--output-format", "json", "-p", "hello"}, std::move(env));
}

Env anthropic_at(const ModelDouble& server) {
  return {{"ANTHROPIC_BASE_URL", server.base_url()}, {"ANTHROPIC_API_KEY", "k"}};
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(velk::platform::write_file_atomic(path, text).has_value());
}

std::string read_text(const std::filesystem::path& path) {
  return velk::platform::read_file(path).value_or("<missing>");
}

const std::string k_smile = "\xF0\x9F\x98\x80";

TEST(InteropE2e, OverloadedStatusIsRetriedThenAnswered) {
  velk::platform::TempDir root;
  ModelDouble server;
  server.push(ScriptedReply::error_envelope(529, "overloaded_error", "Overloaded"));
  server.push(ScriptedReply::sse(velk::testing::text_stream({"Back ", "again."})));
  const auto result = run_velk(root.path(), "sonnet",
                               {{"ANTHROPIC_BASE_URL", server.base_url()}, {"ANTHROPIC_API_KEY", "k"}});
  ASSERT_EQ(result.exit_code.value_or(-1), 0) << result.stderr_data;
  EXPECT_EQ(nlohmann::json::parse(result.stdout_data)["message"], "Back again.");
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(InteropE2e, OpenAiChunksWithNullsAndAFinalUsageChunk) {
  velk::platform::TempDir root;
  ModelDouble server;
  server.push(ScriptedReply::sse(
      "data: {\"id\":\"c1\",\"model\":\"gpt-4o\",\"choices\":[{\"delta\":{\"role\":\"assistant\","
      "\"content\":\"Hel\",\"tool_calls\":null},\"finish_reason\":null}],\"usage\":null}\n\n"
      "data: {\"id\":\"c1\",\"choices\":[{\"delta\":{\"content\":\"lo.\"},\"finish_reason\":\"stop\"}],"
      "\"usage\":null}\n\n"
      "data: {\"id\":\"c1\",\"choices\":[],\"usage\":{\"prompt_tokens\":21,\"completion_tokens\":4}}\n\n"
      "data: [DONE]\n\n"));
  const auto result = run_velk(root.path(), "gpt-4o",
                               {{"OPENAI_BASE_URL", server.base_url()}, {"OPENAI_API_KEY", "o"}});
  ASSERT_EQ(result.exit_code.value_or(-1), 0) << result.stderr_data;
  const auto answer = nlohmann::json::parse(result.stdout_data);
  EXPECT_EQ(answer["message"], "Hello.");
  EXPECT_EQ(answer["usage"]["input_tokens"], 21);
  EXPECT_EQ(answer["usage"]["output_tokens"], 4);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/chat/completions");
}

// Numbers with a fraction or an exponent, as people and other tools write
// them, load; /config shows them as written; a session Python's json.dump
// wrote (indented, characters beyond U+FFFF as surrogate pairs) resumes.
TEST(InteropE2e, SettingsAndSessionsOtherToolsWrote) {
  velk::platform::TempDir root;
  write_text(root.path() / "config" / "settings.json",
             "{\n  \"temperature\": 0.7,\n  \"limit\": 1e5,\n  \"min\": -1.0e+28\n}\n");
  write_text(root.path() / "work" / "s.json",
             "{\"messages\": [{\"blocks\": [{\"text\": \"smile \\ud83d\\ude00\", \"type\": \"text\"}], "
             "\"role\": \"user\"}], \"version\": 1}");
  ModelDouble server;
  server.push(ScriptedReply::sse(velk::testing::text_stream({"Fine."})));
  const auto asked = run_velk(root.path(), "sonnet", anthropic_at(server));
  ASSERT_EQ(asked.exit_code.value_or(-1), 0) << asked.stderr_data;
  EXPECT_EQ(nlohmann::json::parse(asked.stdout_data)["message"], "Fine.");

  const auto resumed = velk_in(root.path(), {"--resume", "s.json", "/config", "/export out.txt"}, {});
  ASSERT_EQ(resumed.exit_code.value_or(-1), 0) << resumed.stderr_data;
  EXPECT_NE(resumed.stdout_data.find("Merged JSON\n  {\"limit\":1e5,\"min\":-1.0e+28,\"temperature\":0.7}\n"),
            std::string::npos)
      << resumed.stdout_data;
  EXPECT_NE(read_text(root.path() / "work" / "out.txt").find("smile " + k_smile), std::string::npos);
}

// The model sets a setting to a number: Config stores it as the
// floating-point number 3.0, reports that, and the next start loads it and
// shows it to the model as written.
TEST(InteropE2e, ANumberConfigWroteLoadsOnTheNextStart) {
  velk::platform::TempDir root;
  ModelDouble server;
  server.push(ScriptedReply::sse(velk::testing::tool_call_stream("Config", R"({"setting":"theme","value":3})")));
  server.push(ScriptedReply::sse(velk::testing::text_stream({"Set."})));
  server.push(ScriptedReply::sse(velk::testing::text_stream({"Still here."})));
  const auto set = run_velk(root.path(), "sonnet", anthropic_at(server));
  ASSERT_EQ(set.exit_code.value_or(-1), 0) << set.stderr_data;
  EXPECT_EQ(read_text(root.path() / "config" / "settings.json"), "{\n  \"theme\": 3.0\n}");
  const auto result =
      nlohmann::json::parse(set.stdout_data)["tool_results"][0]["output"].get<std::string>();
  EXPECT_NE(result.find("\"value\": 3.0,"), std::string::npos) << result;
  EXPECT_NE(result.find("\"newValue\": 3.0,"), std::string::npos) << result;

  const auto next = run_velk(root.path(), "sonnet", anthropic_at(server));
  ASSERT_EQ(next.exit_code.value_or(-1), 0) << next.stderr_data;
  EXPECT_EQ(nlohmann::json::parse(next.stdout_data)["message"], "Still here.");
  ASSERT_EQ(server.request_count(), 3u);
  EXPECT_NE(server.requests()[2].body.find(R"(\"theme\":3.0)"), std::string::npos)
      << server.requests()[2].body;
}

// A settings file that is not JSON names the place that broke it.
TEST(InteropE2e, ABrokenSettingsFileSaysWhere) {
  velk::platform::TempDir root;
  const auto settings = root.path() / "config" / "settings.json";
  write_text(settings, "{\n  \"theme\": 3.\n}\n");
  const auto result = run_velk(root.path(), "sonnet", {{"ANTHROPIC_API_KEY", "k"}});
  EXPECT_EQ(result.exit_code.value_or(-1), 1);
  EXPECT_NE(result.stderr_data.find(settings.string() + ": invalid number at line 2 column 12\n"),
            std::string::npos)
      << result.stderr_data;
}

// Servers that cut text by UTF-16 units end one delta with the high half of
// a character and open the next with the low half; the answer reads whole.
TEST(InteropE2e, ACharacterCutBetweenTwoChunksArrivesWhole) {
  velk::platform::TempDir root;
  ModelDouble server;
  const std::string body =
      "data: {\"id\":\"c1\",\"model\":\"gpt-4o\",\"choices\":[{\"delta\":{\"content\":\"ab\\ud83d\"}}]}\n\n"
      "data: {\"id\":\"c1\",\"choices\":[{\"delta\":{\"content\":\"\\ude00cd\\ud83d\"}}]}\n\n"
      "data: {\"id\":\"c1\",\"choices\":[{\"delta\":{\"content\":\"\\ude00\"},\"finish_reason\":\"stop\"}]}\n\n"
      "data: [DONE]\n\n";
  server.push(ScriptedReply::sse(body, {body.find("ud83d") + 2, body.find("ude00")}));
  const auto openai = run_velk(root.path(), "gpt-4o", {{"OPENAI_BASE_URL", server.base_url()}, {"OPENAI_API_KEY", "o"}});
  ASSERT_EQ(openai.exit_code.value_or(-1), 0) << openai.stderr_data;
  EXPECT_EQ(nlohmann::json::parse(openai.stdout_data)["message"], "ab" + k_smile + "cd" + k_smile);

  // The same through the Messages stream, in text and in a tool's input.
  std::string text = velk::testing::text_stream({"<1>", "<2>"});
  text.replace(text.find("\"<1>\""), 5, R"("ab\ud83d")");
  text.replace(text.find("\"<2>\""), 5, R"("\ude00cd")");
  std::string tool = velk::testing::tool_call_stream("write_file", "<1>");
  tool.insert(tool.find("event: content_block_stop"),
              velk::testing::content_block_delta(0, {{"type", "input_json_delta"}, {"partial_json", "<2>"}}));
  tool.replace(tool.find("\"<1>\""), 5, R"("{\"path\":\"f.txt\",\"content\":\"x\ud83d")");
  tool.replace(tool.find("\"<2>\""), 5, R"("\ude00y\"}")");
  server.push(ScriptedReply::sse(tool));
  server.push(ScriptedReply::sse(text));
  const auto messages = run_velk(root.path(), "sonnet", anthropic_at(server));
  ASSERT_EQ(messages.exit_code.value_or(-1), 0) << messages.stderr_data;
  EXPECT_EQ(nlohmann::json::parse(messages.stdout_data)["message"], "ab" + k_smile + "cd");
  EXPECT_EQ(read_text(root.path() / "work" / "f.txt"), "x" + k_smile + "y");
}

// A port on 127.0.0.1 that nothing listens on just now.
std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  ::close(fd);
  return ok ? ntohs(address.sin_port) : 0;
}

bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// The mock service of the npm package @dwmkerr/mock-llm (scripts/setup
// installs it), running on 127.0.0.1 for as long as this lives.
class MockLlm {
 public:
  MockLlm(const std::filesystem::path& package, const std::filesystem::path& config) {
    port_ = free_loopback_port();
    velk::platform::ProcessOptions options;
    options.argv = {"node", (package / "dist" / "main.js").string(), "--config", config.string()};
    options.set_environment = {{"HOST", "127.0.0.1"}, {"PORT", std::to_string(port_)}};
    options.stdout_mode = velk::platform::StdioMode::Null;
    options.stderr_mode = velk::platform::StdioMode::Null;
    auto pid = velk::platform::spawn_background(options);
    if (!pid) return;
    pid_ = *pid;
    // Node takes a moment to start; a generous bound, not a timing.
    for (int i = 0; i < 600 && !ready_; ++i) {
      ready_ = accepts_connections(port_);
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~MockLlm() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  MockLlm(const MockLlm&) = delete;
  MockLlm& operator=(const MockLlm&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Once against outside software: mock-llm cuts its answer every 3 UTF-16
// units, so a character beyond U+FFFF is split between two chunks (Node
// writes each half as an escape).
TEST(InteropE2e, MockLlmFromNpmCutsACharacterInHalf) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "node is not installed; this test runs the npm package @dwmkerr/mock-llm";
  }
  const auto package = std::filesystem::path(VELK_TEST_SOURCE_DIR) / "third_party" / "npm" / "mock-llm" /
                       "node_modules" / "@dwmkerr" / "mock-llm";
  ASSERT_TRUE(std::filesystem::exists(package / "dist" / "main.js"))
      << "@dwmkerr/mock-llm is missing: scripts/setup installs it";
  velk::platform::TempDir root;
  const std::string answer = "ab" + k_smile + "cd" + k_smile + " ok";
  write_text(root.path() / "mock-llm.yaml",
             "streaming:\n  chunkSize: 3\n  chunkIntervalMs: 1\n"
             "rules:\n  - path: \"/v1/chat/completions\"\n    match: \"@\"\n    response:\n"
             "      status: 200\n      content: |\n"
             "        {\"id\": \"chatcmpl-1\", \"object\": \"chat.completion\", \"model\": \"gpt-4o\",\n"
             "         \"choices\": [{\"message\": {\"role\": \"assistant\", \"content\": \"" + answer + "\"},\n"
             "                      \"finish_reason\": \"stop\"}]}\n");
  MockLlm server(package, root.path() / "mock-llm.yaml");
  ASSERT_TRUE(server.ready()) << "mock-llm did not start";
  const auto result = run_velk(root.path(), "gpt-4o", {{"OPENAI_BASE_URL", server.base_url()}, {"OPENAI_API_KEY", "o"}});
  ASSERT_EQ(result.exit_code.value_or(-1), 0) << result.stderr_data;
  EXPECT_EQ(nlohmann::json::parse(result.stdout_data)["message"], answer);
}

}  // namespace
