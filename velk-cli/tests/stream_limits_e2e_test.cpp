// The bounds of a streamed answer, through the built velk against the model
// double: a service that sends only frames without any of the answer (empty
// deltas, empty chunks, a line that never ends) is idle once the idle limit
// has passed, however busy it looks; a slow model that keeps sending the
// answer is never cut; one event, or one reply sent without streaming, may
// not grow past the event limit.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/tests/proc_scan.h"
#include "platform/tests/support/model_double.h"
#include "platform/tests/temp_dir.h"
#include "velk-cli/tests/support/clean_user.h"

namespace {

using namespace std::chrono_literals;
using velk::testing::ModelDouble;
using velk::testing::ScriptedReply;
using velk::testing::sse_frame;
using Env = std::vector<std::pair<std::string, std::string>>;

const std::string k_idle_error =
    "http error: operation timed out: only keep-alive frames received for 1500 ms (idle limit)";

// `wrapper`: the command velk runs under, its arguments appended.
velk::platform::ProcessResult run_velk(const velk::platform::TempDir& root,
                                       const std::string& model, Env env,
                                       const std::string& prompt = "hello",
                                       std::vector<std::string> wrapper = {}) {
  std::filesystem::create_directories(root.path() / "work");
  velk::platform::ProcessOptions options;
  options.argv = std::move(wrapper);
  options.argv.insert(options.argv.end(), {VELK_BINARY, "--model", model, "-p", prompt});
  velk::testing::clean_user_environment(options, root.path() / "home", root.path() / "config");
  for (auto& pair : env) options.set_environment.push_back(std::move(pair));
  options.cwd = root.path() / "work";
  // A run that reads 48 MB takes 30 s on a busy machine.
  options.timeout = std::chrono::seconds(240);
  auto result = velk::platform::run_process(options);
  EXPECT_TRUE(result.has_value());
  return result ? std::move(*result) : velk::platform::ProcessResult{};
}

Env provider_at(const ModelDouble& server, bool openai) {
  if (openai) return {{"OPENAI_BASE_URL", server.base_url()}, {"OPENAI_API_KEY", "o"}};
  return {{"ANTHROPIC_BASE_URL", server.base_url()}, {"ANTHROPIC_API_KEY", "k"}};
}

// A body sent one piece at a time, `gap` apart.
ScriptedReply paced(const std::vector<std::string>& pieces, std::chrono::milliseconds gap) {
  std::string body;
  std::vector<std::size_t> cuts;
  for (const auto& piece : pieces) {
    body += piece;
    cuts.push_back(body.size());
  }
  return ScriptedReply::sse(body, cuts).delay_pieces(gap);
}

std::string anthropic_frame(std::string_view data) {
  const auto type_at = data.find(R"("type":")") + 8;
  return sse_frame(data.substr(type_at, data.find('"', type_at) - type_at), data);
}

std::string openai_frame(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

const std::string k_message_start = anthropic_frame(
    R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant","model":"claude-sonnet-4-6",)"
    R"("content":[],"usage":{"input_tokens":3,"output_tokens":1}}})");
const std::string k_text_start = anthropic_frame(
    R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");

std::string text_delta(std::string_view text) {
  return anthropic_frame(
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
      std::string(text) + R"("}})");
}

const std::string k_anthropic_end =
    anthropic_frame(R"({"type":"content_block_stop","index":0})") +
    anthropic_frame(
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"input_tokens":3,"output_tokens":2}})") +
    anthropic_frame(R"({"type":"message_stop"})");

std::string chunk(std::string_view choices, std::string_view extra = "") {
  return openai_frame(R"({"id":"c","model":"gpt-4o","choices":)" + std::string(choices) +
                      std::string(extra) + "}");
}

// A stream that opens, then sends `filler` every 100 ms for six seconds;
// `tail` follows if the client is still listening.
struct IdleCase {
  const char* name;
  bool openai;
  std::string head;
  std::vector<std::string> filler;  // one piece each, repeated in turn
  std::string tail;
};

class IdleStream : public ::testing::TestWithParam<IdleCase> {};

// Whatever the service keeps sending, the turn ends at the idle limit with
// the idle error, and no second request follows.
TEST_P(IdleStream, EndsAtTheIdleLimit) {
  const IdleCase& c = GetParam();
  velk::platform::TempDir root;
  ModelDouble server;
  std::vector<std::string> pieces{c.head};
  for (int i = 0; i < 60; ++i)
    pieces.push_back(c.filler[static_cast<std::size_t>(i) % c.filler.size()]);
  pieces.push_back(c.tail);
  server.push(paced(pieces, 100ms));
  server.push(ScriptedReply::json(
      R"({"id":"m","type":"message","role":"assistant","model":"claude-sonnet-4-6","content":[{"type":"text","text":"late"}],)"
      R"("usage":{"input_tokens":1,"output_tokens":1}})"));
  Env env = provider_at(server, c.openai);
  env.emplace_back("VELK_TEST_IDLE_TIMEOUT_MS", "1500");
  const auto result = run_velk(root, c.openai ? "gpt-4o" : "sonnet", std::move(env));
  EXPECT_EQ(result.exit_code.value_or(-1), 1) << result.stdout_data;
  EXPECT_NE(result.stderr_data.find(k_idle_error), std::string::npos) << result.stderr_data;
  EXPECT_EQ(server.request_count(), 1u);
}

std::vector<std::string> bytes_of(std::string_view text) {
  std::vector<std::string> out;
  for (char c : text) out.emplace_back(1, c);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    StreamLimitsE2e, IdleStream,
    ::testing::Values(
        IdleCase{"anthropic_empty_text_deltas",
                 false,
                 k_message_start + k_text_start + text_delta("Hi"),
                 {text_delta("")},
                 k_anthropic_end},
        // One line that never ends: a byte at a time.
        IdleCase{
            "anthropic_line_a_byte_at_a_time", false,
            k_message_start + k_text_start + R"(data: {"type":"content_block_delta","index":0,)",
            bytes_of(
                R"("delta":{"type":"text_delta","text":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx)"),
            "\"}}\n\n" + k_anthropic_end},
        IdleCase{"openai_no_choices",
                 true,
                 chunk(R"([{"delta":{"content":"Hi"}}])"),
                 {chunk("[]")},
                 "data: [DONE]\n\n"},
        IdleCase{"openai_empty_content",
                 true,
                 chunk(R"([{"delta":{"content":"Hi"}}])"),
                 {chunk(R"([{"delta":{"content":""},"finish_reason":null}])")},
                 "data: [DONE]\n\n"},
        IdleCase{"openai_role_only",
                 true,
                 chunk(R"([{"delta":{"role":"assistant"}}])"),
                 {chunk(R"([{"delta":{"role":"assistant"}}])")},
                 "data: [DONE]\n\n"},
        IdleCase{"openai_null_content",
                 true,
                 chunk(R"([{"delta":{"content":"Hi"}}])"),
                 {chunk(R"([{"delta":{"content":null,"tool_calls":null}}])", R"(,"usage":null)")},
                 "data: [DONE]\n\n"},
        IdleCase{
            "openai_line_a_byte_at_a_time", true,
            chunk(R"([{"delta":{"content":"Hi"}}])") + "data: {",
            bytes_of(
                R"("id":"c","choices":[{"delta":{"content":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx)"),
            "\"}}]}\n\ndata: [DONE]\n\n"}),
    [](const ::testing::TestParamInfo<IdleCase>& info) { return std::string(info.param.name); });

// A model that thinks for longer than the idle limit, and then answers
// slowly, is never cut: each piece of thinking, text, tool call, finish
// reason and usage keeps the stream alive, with frames that carry nothing
// between them. Pieces come 100 ms apart, a piece of the answer every
// 300 ms; the limit is 1.5 s, five times that (a busy machine stretches
// the gaps), and shorter than the thinking (seven gaps) and than the tool
// call before it has a name (six).
ScriptedReply slowly(const std::vector<std::string>& answer, const std::string& nothing) {
  std::vector<std::string> pieces;
  for (const auto& piece : answer) {
    pieces.push_back(piece);
    for (int i = 0; i < 2; ++i) pieces.push_back(nothing);
  }
  return paced(pieces, 100ms);
}

// velk's answer from `server`, with the idle limit at 1.5 s: all of it.
void expect_slow_answer(ModelDouble& server, bool openai) {
  velk::platform::TempDir root;
  Env env = provider_at(server, openai);
  env.emplace_back("VELK_TEST_IDLE_TIMEOUT_MS", "1500");
  const auto result = run_velk(root, openai ? "gpt-4o" : "sonnet", std::move(env));
  EXPECT_EQ(result.exit_code.value_or(-1), 0) << result.stderr_data;
  EXPECT_NE(result.stdout_data.find("Slow but sure."), std::string::npos) << result.stdout_data;
}

TEST(StreamLimitsE2e, ASlowThinkingModelIsNeverCut) {
  const auto delta = [](std::string_view kind, std::string_view field, std::string_view text) {
    return anthropic_frame(R"({"type":"content_block_delta","index":0,"delta":{"type":")" +
                           std::string(kind) + R"(",")" + std::string(field) + R"(":")" +
                           std::string(text) + R"("}})");
  };
  ModelDouble server;
  server.push(slowly(
      {k_message_start +
           anthropic_frame(
               R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"),
       delta("thinking_delta", "thinking", "Let"), delta("thinking_delta", "thinking", " me"),
       delta("thinking_delta", "thinking", " think"), delta("thinking_delta", "thinking", " it"),
       delta("thinking_delta", "thinking", " over."),
       delta("signature_delta", "signature", "c2ln"),
       anthropic_frame(R"({"type":"content_block_stop","index":0})"),
       anthropic_frame(
           R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})"),
       anthropic_frame(
           R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Slow"}})"),
       anthropic_frame(
           R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":" but"}})"),
       anthropic_frame(
           R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":" sure."}})"),
       anthropic_frame(R"({"type":"content_block_stop","index":1})"),
       anthropic_frame(
           R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"input_tokens":3,"output_tokens":9}})"),
       anthropic_frame(R"({"type":"message_stop"})")},
      delta("text_delta", "text", "") + sse_frame("ping", R"({"type":"ping"})")));
  expect_slow_answer(server, false);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(StreamLimitsE2e, ASlowReasoningModelIsNeverCut) {
  const auto reasoning = [](std::string_view key, std::string_view text) {
    return chunk(R"([{"delta":{"content":null,")" + std::string(key) + R"(":")" +
                 std::string(text) + R"("}}])");
  };
  const auto call = [](std::string_view fields) {
    return chunk(R"([{"delta":{"tool_calls":[{"index":0,)" + std::string(fields) + "}]}}]");
  };
  ModelDouble server;
  server.push(slowly(
      {chunk(R"([{"delta":{"role":"assistant","content":""}}])"),
       reasoning("reasoning_content", "Let"), reasoning("reasoning_content", " me"),
       reasoning("reasoning_content", " think"), reasoning("reasoning_content", " it"),
       reasoning("reasoning", " over"), reasoning("reasoning", " more."),
       chunk(R"([{"delta":{"content":"Slow but sure."}}])"), call(R"("id":"call_1")"),
       call(R"("function":{"arguments":"{\"pa"})"), call(R"("function":{"arguments":"th\":"})"),
       call(R"("function":{"arguments":"\"a."})"), call(R"("function":{"arguments":"txt"})"),
       call(R"("function":{"arguments":"\"}"})"), call(R"("function":{"name":"read_file"})"),
       chunk(R"([{"delta":{},"finish_reason":"tool_calls"}])"),
       chunk("[]", R"(,"usage":{"prompt_tokens":3,"completion_tokens":9})"), "data: [DONE]\n\n"},
      chunk(R"([{"delta":{"content":""}}])") + ": keep-alive\n\n"));
  server.push(
      ScriptedReply::sse(chunk(R"([{"delta":{"content":"Read it."}}])") + "data: [DONE]\n\n"));
  expect_slow_answer(server, true);
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_NE(server.requests()[1].body.find(R"("tool_call_id":"call_1")"), std::string::npos);
}

// The peak resident size, in KiB, of the process whose arguments hold
// `token`, read from its VmHWM every 10 ms while it runs; 0 when it was
// never seen.
class PeakWatch {
 public:
  explicit PeakWatch(std::string token)
      : thread_([this, token = std::move(token)] {
          while (!stop_) {
            for (const pid_t pid : velk::platform::processes_with_argument(token)) {
              std::ifstream status("/proc/" + std::to_string(pid) + "/status");
              for (std::string line; std::getline(status, line);) {
                if (line.starts_with("VmHWM:"))
                  peak_ = std::max(peak_.load(), std::stol(line.substr(6)));
              }
            }
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  ~PeakWatch() { stop(); }

  long stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// With the event limit at 1 MiB, an event of 512 KiB reads, and a line
// that grows past the limit ends the turn with an error naming it, before
// it is held whole: velk's memory stays far below the 48 MiB sent.
TEST(StreamLimitsE2e, OneEventPastTheLimitEndsTheTurn) {
  const std::string big(512 * 1024, 'b');
  const std::size_t endless = 48 * 1024 * 1024;
  for (const bool openai : {false, true}) {
    SCOPED_TRACE(openai ? "openai" : "anthropic");
    velk::platform::TempDir root;
    ModelDouble server;
    // The 48 MiB are made in place and cut as they are pushed, not joined
    // and cut again: each copy of them is seconds on a busy machine.
    std::string body =
        openai
            ? chunk(R"([{"delta":{"content":")" + big + R"("}}])") +
                  R"(data: {"id":"c","choices":[{"delta":{"content":")"
            : k_message_start + k_text_start + text_delta(big) +
                  R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")";
    body.resize(body.size() + endless, 'x');
    std::vector<std::size_t> cuts;
    for (std::size_t at = 64 * 1024; at < body.size(); at += 64 * 1024) cuts.push_back(at);
    server.push(ScriptedReply::sse(body, cuts));
    Env env = provider_at(server, openai);
    env.emplace_back("VELK_TEST_MAX_EVENT_BYTES", "1048576");
    const std::string prompt = "hello " + root.path().filename().string();
    PeakWatch watch(prompt);
    const auto result = run_velk(root, openai ? "gpt-4o" : "sonnet", std::move(env), prompt);
    const long peak_kib = watch.stop();
    EXPECT_EQ(result.exit_code.value_or(-1), 1);
    EXPECT_NE(result.stderr_data.find("invalid sse frame: stream event exceeds the 1 MiB limit"),
              std::string::npos)
        << result.stderr_data;
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_LT(peak_kib, 40 * 1024);
  }
}

// The request sent once more without streaming, when a stream carried
// nothing, is held to the same limit.
TEST(StreamLimitsE2e, AReplyWithoutStreamingPastTheLimitEndsTheTurn) {
  velk::platform::TempDir root;
  ModelDouble server;
  server.push(ScriptedReply::sse(""));
  server.push(ScriptedReply::json(
      R"({"id":"m","type":"message","role":"assistant","model":"claude-sonnet-4-6","content":[{"type":"text","text":")" +
      std::string(2 * 1024 * 1024, 'y') + R"("}],"usage":{"input_tokens":1,"output_tokens":1}})"));
  Env env = provider_at(server, false);
  env.emplace_back("VELK_TEST_MAX_EVENT_BYTES", "1048576");
  const auto result = run_velk(root, "sonnet", std::move(env));
  EXPECT_EQ(result.exit_code.value_or(-1), 1);
  EXPECT_NE(result.stderr_data.find("http error: response body exceeds the 1 MiB limit"),
            std::string::npos)
      << result.stderr_data;
  EXPECT_EQ(server.request_count(), 2u);
}

// The messages of the one session file under `root`'s workspace.
nlohmann::json saved_messages(const velk::platform::TempDir& root) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(root.path() / "work" / ".velk" / "sessions")) {
    files.push_back(entry.path());
  }
  if (files.size() != 1) return nullptr;
  std::ifstream in(files[0]);
  return nlohmann::json::parse(in, nullptr, false)["messages"];
}

// What `pid` has mapped, in KiB; 0 when unknown.
std::uint64_t mapped_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7));
  }
  return 0;
}

// An answer that never ends and holds no blank line, under a limit on
// address space, meets the limit on the thread that renders it, and the
// turn fails as a failed request does, saved with its prompt; velk does not
// abort. Each piece of the answer opens a text block of its own that no
// stop closes: velk keeps the answer in pieces of 8 KiB, while the
// rendering thread keeps all of it, none yet shown, in one buffer that
// doubles. The limit, set once velk has asked (the rest of the answer
// waits for it), is 768 MiB above what velk then maps: at most some
// 650 MiB are taken before that buffer doubles from 256 to 512 MiB, when
// its old and new room do not fit beside the 256 MiB of pieces. The thread
// that reads the answer never meets it first.
TEST(StreamLimitsE2e, AnEndlessAnswerUnderAMemoryLimitFailsTheTurn) {
  velk::platform::TempDir root;
  ModelDouble server;
  std::string words;
  while (words.size() < 8192) words += "endless ";
  const std::string piece = k_text_start + text_delta(words);
  const std::string head = k_message_start + piece;
  const auto gate = std::make_shared<velk::testing::ReplyGate>();
  server.push(ScriptedReply::sse(head + piece, {head.size()}).hold_pieces(gate).endless());
  const auto pid_file = root.path() / "work" / "velk.pid";
  std::atomic<bool> done{false};
  std::atomic<bool> limited{false};
  std::thread limiter([&] {
    while (!done && server.request_count() == 0) std::this_thread::sleep_for(10ms);
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    // Whether the rendering thread has its room yet or not (some 72 MiB)
    // moves the limit less than the margins on either side.
    const std::uint64_t kib = pid > 0 ? mapped_kib(pid) : 0;
    const rlimit limit{(kib + 768 * 1024) * 1024, (kib + 768 * 1024) * 1024};
    limited = kib > 0 && ::prlimit(pid, RLIMIT_AS, &limit, nullptr) == 0;
    gate->open();
  });
  const auto result = run_velk(root, "sonnet", provider_at(server, false), "never stop",
                               {"sh", "-c", "echo $$ > velk.pid && exec \"$@\"", "sh"});
  done = true;
  limiter.join();
  ASSERT_TRUE(limited);
  EXPECT_EQ(result.exit_code.value_or(-1), 1) << result.stderr_data;
  EXPECT_NE(result.stderr_data.find("not enough memory"), std::string::npos) << result.stderr_data;
  const nlohmann::json messages = saved_messages(root);
  ASSERT_TRUE(messages.is_array() && !messages.empty()) << messages;
  EXPECT_EQ(messages[0]["blocks"][0]["text"], "never stop");
}

// A long code block whose highlighting takes many seconds: one Ctrl-C
// stops the highlighting and the writing, and the turn ends as an
// interrupted request does, saved with its prompt, in a moment rather than
// once all of it is highlighted and written.
TEST(StreamLimitsE2e, CtrlCStopsHighlightingALongCodeBlock) {
  velk::platform::TempDir root;
  ModelDouble server;
  // About 16 MB of ordinary JSON (JSON escapes for the line ends), in
  // deltas of 64 KiB: one block, many seconds of highlighting though little
  // of it is deep backtracking (which a block's budget bounds to about a
  // second).
  std::string lines;
  for (int i = 0; lines.size() < 64 * 1024; ++i) {
    lines += "  [" + std::to_string(i) + ", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, true, false, null],\\n";
  }
  std::string body = k_message_start + k_text_start + text_delta("```json\\n");
  for (int i = 0; i < 256; ++i) body += text_delta(lines);
  body += text_delta("```\\n") + k_anthropic_end;
  std::vector<std::size_t> cuts;
  for (std::size_t at = 64 * 1024; at < body.size(); at += 64 * 1024) cuts.push_back(at);
  server.push(ScriptedReply::sse(body, cuts));

  const auto pid_file = root.path() / "work" / "velk.pid";
  std::atomic<bool> done{false};
  std::chrono::steady_clock::time_point interrupted_at;
  std::thread interrupter([&] {
    while (!done && server.request_count() == 0) std::this_thread::sleep_for(10ms);
    // Well into the highlighting: the block arrives in a moment, and all of
    // it takes many seconds.
    std::this_thread::sleep_for(2s);
    std::ifstream in(pid_file);
    pid_t pid = 0;
    if (done || !(in >> pid)) return;
    interrupted_at = std::chrono::steady_clock::now();
    ::kill(pid, SIGINT);
  });
  const auto result = run_velk(root, "sonnet", provider_at(server, false), "show the code",
                               {"sh", "-c", "\"$@\" & echo $! > velk.pid; wait $!", "sh"});
  const auto ended_at = std::chrono::steady_clock::now();
  done = true;
  interrupter.join();
  ASSERT_NE(interrupted_at, std::chrono::steady_clock::time_point{}) << "velk ended before the Ctrl-C";
  // Far above what stopping takes, far below what the whole block takes.
  EXPECT_LT(ended_at - interrupted_at, 5s);
  // The whole answer had come: the key stopped its showing, not the answer.
  EXPECT_EQ(result.exit_code.value_or(-1), 0) << result.stderr_data;
  EXPECT_NE(result.stdout_data.find("The rest of this answer is not shown (Ctrl-C); all of it is kept."),
            std::string::npos);
  const nlohmann::json messages = saved_messages(root);
  ASSERT_TRUE(messages.is_array() && messages.size() == 2) << messages.dump().substr(0, 500);
  EXPECT_EQ(messages[0]["blocks"][0]["text"], "show the code");
  std::size_t line_ends = 0;
  for (std::size_t at = lines.find("\\n"); at != std::string::npos; at = lines.find("\\n", at + 2)) ++line_ends;
  const std::string kept = messages[1]["blocks"][0]["text"];
  EXPECT_EQ(kept.size(), std::string("```json\n```\n").size() + 256 * (lines.size() - line_ends));
}

// A Ctrl-C that lands once the whole answer is in, while velk still shows
// it (here: a reader that does not keep up), stops the showing and keeps
// the answer; an answer that asks for a tool is not kept, and the tool
// does not run: the key meant to stop that.
class CtrlCAfterTheWholeAnswer : public ::testing::TestWithParam<bool> {};

TEST_P(CtrlCAfterTheWholeAnswer, StopsOnlyItsShowingUnlessItCallsATool) {
  const bool with_tool = GetParam();
  velk::platform::TempDir root;
  ModelDouble server;
  std::string paragraphs;
  for (int i = 0; i < 200; ++i) {
    for (int w = 0; w < 200; ++w) paragraphs += "word ";
    paragraphs += "\\n\\n";
  }
  std::string body = k_message_start + k_text_start + text_delta(paragraphs);
  if (with_tool) {
    body += anthropic_frame(R"({"type":"content_block_stop","index":0})") +
            anthropic_frame(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use",)"
                            R"("id":"toolu_1","name":"bash","input":{}}})") +
            anthropic_frame(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta",)"
                            R"("partial_json":"{\"command\":\"touch ran.txt\"}"}})") +
            anthropic_frame(R"({"type":"content_block_stop","index":1})") +
            anthropic_frame(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},)"
                            R"("usage":{"input_tokens":3,"output_tokens":2}})") +
            anthropic_frame(R"({"type":"message_stop"})");
  } else {
    body += k_anthropic_end;
  }
  server.push(ScriptedReply::sse(body, {}));

  const auto work = root.path() / "work";
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done && server.request_count() == 0) std::this_thread::sleep_for(10ms);
    // The answer is in at once; its showing waits for the reader.
    std::this_thread::sleep_for(1s);
    std::ifstream in(work / "velk.pid");
    pid_t pid = 0;
    if (!done && (in >> pid)) ::kill(pid, SIGINT);
    std::ofstream(work / "go").put('\n');
  });
  // velk writes into a FIFO that nobody reads until `go`.
  const auto result = run_velk(root, "sonnet", provider_at(server, false), "show it",
                               {"sh", "-c",
                                "mkfifo out.fifo && exec 3<>out.fifo && "
                                "{ \"$@\" >out.fifo & v=$!; echo $v > velk.pid; "
                                "while [ ! -f go ]; do sleep 0.05; done; "
                                "cat <&3 > shown.txt & c=$!; wait $v; echo $? > rc; sleep 0.5; kill $c; }",
                                "sh"});
  done = true;
  interrupter.join();
  ASSERT_EQ(result.exit_code.value_or(-1), 0) << result.stderr_data;
  std::ifstream rc_file(work / "rc");
  int rc = -1;
  rc_file >> rc;
  std::ifstream shown_file(work / "shown.txt");
  const std::string shown((std::istreambuf_iterator<char>(shown_file)), std::istreambuf_iterator<char>());
  EXPECT_LT(shown.size(), paragraphs.size());
  const nlohmann::json messages = saved_messages(root);
  ASSERT_TRUE(messages.is_array() && !messages.empty()) << messages;
  EXPECT_EQ(messages[0]["blocks"][0]["text"], "show it");
  if (with_tool) {
    EXPECT_EQ(rc, 1) << result.stderr_data;
    EXPECT_NE(result.stderr_data.find("request interrupted by Ctrl-C"), std::string::npos) << result.stderr_data;
    EXPECT_EQ(messages.size(), 1U) << messages;
    EXPECT_FALSE(std::filesystem::exists(work / "ran.txt"));
    EXPECT_EQ(server.request_count(), 1U);
    return;
  }
  EXPECT_EQ(rc, 0) << result.stderr_data;
  EXPECT_NE(shown.find("The rest of this answer is not shown (Ctrl-C); all of it is kept."), std::string::npos);
  ASSERT_EQ(messages.size(), 2U) << messages;
  EXPECT_EQ(messages[1]["role"], "assistant");
  const std::string kept = messages[1]["blocks"][0]["text"];
  EXPECT_EQ(kept.size(), paragraphs.size() - 2 * 200);  // each "\\n" above is one character
}

INSTANTIATE_TEST_SUITE_P(StreamLimitsE2e, CtrlCAfterTheWholeAnswer, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithAToolCall" : "TextAlone"; });

}  // namespace
