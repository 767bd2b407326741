/*
 * Tests of stream_cli_response and CliApiClient against a ModelService whose streams are scripted
 * event by event. Each test compares the returned events with what was written to a string stream.
 * Together they cover how deltas merge per block and how tool input is put together, usage
 * counters, and the fallback to one complete request. They also cover failures, output that cannot
 * be written, and a Ctrl-C while an answer is shown. The last tests check progress lines and the
 * request built from a conversation.
 */
#include "velk-cli/api_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <sstream>

#include "platform/process.h"
#include "velk-cli/progress.h"
#include "velk-cli/render.h"
#include "velk-cli/tool_display.h"

namespace velk::cli {
namespace {

using runtime::AssistantEvent;
using runtime::TokenUsage;
using Events = std::vector<AssistantEvent>;

// A parse failure is recorded as a test failure, and a MessageStop is returned in its place so the
// script can still be built.
api::StreamEvent parse(std::string_view json) {
  auto event = api::parse_stream_event(json);
  EXPECT_TRUE(event) << json << ": " << event.error().to_string();
  return event ? *event : api::StreamEvent{api::MessageStopEvent{}};
}

// The default usage is all zeros, so only tests that pass counters see any from message_start.
api::StreamEvent message_start(std::string_view usage = R"({"input_tokens":0,"output_tokens":0})") {
  return parse(R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant","content":[],)"
               R"("model":"claude-sonnet-4-6","usage":)" +
               std::string(usage) + "}}");
}
api::StreamEvent text_start() {
  return parse(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
}
// The block index is always 1. The id, name and input are spliced in as raw text, so `input` must
// already be valid JSON.
api::StreamEvent tool_start(std::string_view id, std::string_view name, std::string_view input = "{}") {
  return parse(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":")" +
               std::string(id) + R"(","name":")" + std::string(name) + R"(","input":)" + std::string(input) + "}}");
}
api::StreamEvent text_delta(std::string_view text) {
  // The event is built directly, not parsed, so the text needs no JSON escaping. That lets raw
  // control characters through, and the block index is always 0.
  api::StreamEvent event{api::ContentBlockDeltaEvent{0, api::ContentBlockDelta{api::ContentBlockDelta::TextDelta{std::string(text)}}}};
  return event;
}
api::StreamEvent json_delta(std::string_view piece) {
  // Input pieces are always for block 1, the index tool_start uses.
  return api::StreamEvent{
      api::ContentBlockDeltaEvent{1, api::ContentBlockDelta{api::ContentBlockDelta::InputJsonDelta{std::string(piece)}}}};
}
// Always index 0, yet the scripts also use it to end tool blocks at index 1. The expectations
// below rely on a stop ending whichever block is open.
api::StreamEvent block_stop() { return parse(R"({"type":"content_block_stop","index":0})"); }
api::StreamEvent message_delta(std::string_view usage) {
  // The stop reason is fixed at end_turn; only the usage varies.
  return parse(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":)" + std::string(usage) + "}");
}
api::StreamEvent message_stop() { return parse(R"({"type":"message_stop"})"); }

// A provider whose streams are scripted event by event.
class ScriptedService final : public ModelService {
 public:
  struct Script {
    std::vector<api::StreamEvent> events;
    // When set, the error is returned once the events run out, instead of the end-of-stream
    // nullopt.
    std::optional<api::ApiError> error_after;  // instead of the end of the stream
  };

  std::deque<Script> streams;
  void script(std::vector<api::StreamEvent> events, std::optional<api::ApiError> error_after = std::nullopt) {
    streams.push_back(Script{std::move(events), std::move(error_after)});
  }
  // When set, stream_message fails before it takes a script, so the queued scripts stay queued.
  std::optional<api::ApiError> open_error;
  // The reply to send_message. When it is absent, the call fails with an Auth error "no reply".
  std::optional<api::MessageResponse> complete;
  // Every request is recorded, so tests can check whether a fallback was sent and with which
  // stream flag.
  std::vector<api::MessageRequest> streamed;
  std::vector<api::MessageRequest> sent;

  std::expected<std::unique_ptr<ModelEventStream>, api::ApiError> stream_message(
      const api::MessageRequest& request) override {
    streamed.push_back(request);
    if (open_error) return std::unexpected(*open_error);
    Script script = std::move(streams.front());
    streams.pop_front();
    return std::make_unique<Stream>(std::move(script));
  }
  std::expected<api::MessageResponse, api::ApiError> send_message(const api::MessageRequest& request) override {
    sent.push_back(request);
    if (!complete) return std::unexpected(api::ApiError{api::ApiError::Auth{"no reply"}});
    return *complete;
  }

 private:
  class Stream final : public ModelEventStream {
   public:
    explicit Stream(Script script) : script_(std::move(script)) {}
    // Returns the events in order, then the scripted error if there is one, then nullopt as the
    // end of the stream.
    std::expected<std::optional<api::StreamEvent>, api::ApiError> next_event() override {
      if (next_ < script_.events.size()) return script_.events[next_++];
      if (script_.error_after) return std::unexpected(*script_.error_after);
      return std::nullopt;
    }

   private:
    Script script_;
    std::size_t next_ = 0;
  };
};

struct Outcome {
  std::expected<Events, runtime::RuntimeError> events;
  std::string output;
};

// Output always goes to a local string stream. An on_terminal left unset or false ends as false,
// so the output holds no terminal escapes unless a test asks for them.
Outcome run(ScriptedService& service, CliApiClientOptions options = {}) {
  std::ostringstream out;
  options.out = &out;
  if (!options.on_terminal) options.on_terminal = false;
  api::MessageRequest request;
  request.model = "claude-sonnet-4-6";
  request.stream = true;
  auto events = stream_cli_response(service, options, request);
  return {std::move(events), out.str()};
}

// The text that rendering the whole markdown at once writes, plus a newline. Tests compare the
// streamed output with it, to show that writing piece by piece changes nothing.
std::string rendered(std::string_view markdown) {
  return render_markdown(load_terminal_renderer(), markdown) + "\n";
}

TEST(StreamCliResponse, TextOnly) {
  ScriptedService service;
  // The usage comes from message_delta {10, 5}; the message_start counters are zeros here.
  service.script({message_start(), text_start(), text_delta("Hello"), text_delta(" **world**\n\nMore"),
                              block_stop(), message_delta(R"({"input_tokens":10,"output_tokens":5})"),
                              message_stop()});
  const Outcome result = run(service);
  ASSERT_TRUE(result.events) << result.events.error().message;
  // The block's deltas come back as one event.
  EXPECT_EQ(*result.events, (Events{AssistantEvent::TextDelta{"Hello **world**\n\nMore"},
                                    AssistantEvent::Usage{TokenUsage{10, 5, 0, 0}}, AssistantEvent::MessageStop{}}));
  // Two paragraphs, written as the whole text renders: the gap between them kept.
  EXPECT_EQ(result.output, rendered("Hello **world**\n\nMore"));
  // The stream had content, so no complete request was sent.
  EXPECT_TRUE(service.sent.empty());
}

TEST(StreamCliResponse, DeltasMergeWithinTheirOwnBlockOnly) {
  auto delta_of = [](std::uint32_t index, std::string text) {
    return api::StreamEvent{api::ContentBlockDeltaEvent{
        index, api::ContentBlockDelta{api::ContentBlockDelta::TextDelta{std::move(text)}}}};
  };
  ScriptedService service;
  // Block 0 gives "ab", then a tool block. Block 2 gives "cd" and is ended by block 3's start, not
  // by a stop. Block 3's "e" ends at message_stop with no block stop, yet still comes back.
  service.script({message_start(), text_start(), delta_of(0, "a"), delta_of(0, "b"), block_stop(),
                  tool_start("t1", "read_file"), json_delta("{}"), block_stop(),
                  parse(R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})"),
                  delta_of(2, "c"), delta_of(2, "d"),
                  parse(R"({"type":"content_block_start","index":3,"content_block":{"type":"text","text":""}})"),
                  delta_of(3, "e"), message_stop()});
  const Outcome result = run(service);
  ASSERT_TRUE(result.events) << result.events.error().message;
  EXPECT_EQ(*result.events,
            (Events{AssistantEvent::TextDelta{"ab"}, AssistantEvent::ToolUse{"t1", "read_file", "{}"},
                    AssistantEvent::TextDelta{"cd"}, AssistantEvent::TextDelta{"e"}, AssistantEvent::MessageStop{}}));
}

TEST(StreamCliResponse, OnATerminalTheSpinnerLineIsClearedBeforeTheFirstText) {
  ScriptedService service;
  service.script({message_start(), text_start(), text_delta("a\n\n"), text_delta("b"), block_stop(),
                              message_stop()});
  CliApiClientOptions options;
  options.on_terminal = true;
  const Outcome result = run(service, options);
  ASSERT_TRUE(result.events);
  // The line clear, cursor to column 1 and erase line, is written once before all the text, not
  // once per delta.
  EXPECT_EQ(result.output, "\x1b[1G\x1b[2K" + rendered("a\n\nb"));
}

TEST(StreamCliResponse, ModelTextReachesTheTerminalWithoutControlCharacters) {
  ScriptedService service;
  // The string mixes ESC, BEL, CR and a C1 control with printable text.
  const std::string sneaky = "ok\x1b]0;pwned\x07 \x1b[2J\r\u009b31mdone";
  service.script({message_start(), text_start(), text_delta(sneaky), block_stop(), message_stop()});
  const Outcome result = run(service);
  ASSERT_TRUE(result.events);
  // Only the control characters go. The printable rest of each sequence stays and is rendered like
  // any other text.
  EXPECT_EQ(result.output, rendered("ok]0;pwned [2J31mdone"));
  // The conversation keeps what the model sent.
  EXPECT_EQ((*result.events)[0], AssistantEvent(AssistantEvent::TextDelta{sneaky}));
}

TEST(StreamCliResponse, ToolUseWithSplitInput) {
  ScriptedService service;
  service.script({message_start(), tool_start("t1", "read_file"), json_delta(R"({"pa)"),
                              json_delta(R"(th":"src/main.rs"})"), block_stop(),
                              message_delta(R"({"input_tokens":3,"output_tokens":4})"), message_stop()});
  const Outcome result = run(service);
  ASSERT_TRUE(result.events);
  EXPECT_EQ(*result.events,
            (Events{AssistantEvent::ToolUse{"t1", "read_file", R"({"path":"src/main.rs"})"},
                    AssistantEvent::Usage{TokenUsage{3, 4, 0, 0}}, AssistantEvent::MessageStop{}}));
  // The output is a blank line, the rendered tool-call box, and a line end.
  EXPECT_EQ(result.output, "\n" + render_tool_call("read_file", R"({"path":"src/main.rs"})") + "\n");
}

TEST(StreamCliResponse, ToolUseInputsAtTheStart) {
  ScriptedService service;
  // No input delta: the empty object, so tools without arguments work.
  // A start with arguments begins with their compact JSON. A second start
  // before the stop replaces the first, which yields nothing.
  service.script({message_start(), tool_start("a", "TodoRead"), block_stop(),
                              tool_start("b", "bash", R"({"command":"ls", "a":1})"), block_stop(),
                              tool_start("lost", "bash"), tool_start("c", "glob_search"), json_delta("{}"),
                              block_stop(), message_stop()});
  const Outcome result = run(service);
  ASSERT_TRUE(result.events);
  EXPECT_EQ(*result.events, (Events{AssistantEvent::ToolUse{"a", "TodoRead", "{}"},
                                    AssistantEvent::ToolUse{"b", "bash", R"({"a":1,"command":"ls"})"},
                                    AssistantEvent::ToolUse{"c", "glob_search", "{}"}, AssistantEvent::MessageStop{}}));
}

TEST(StreamCliResponse, StrayDeltasChangeNothing) {
  ScriptedService service;
  // Ignored here: an input piece with no tool block open, thinking and signature deltas, and an
  // empty text delta before any block starts. Only "hi", sent after a text start, counts, and it
  // has no block stop of its own.
  service.script(
      {message_start(), json_delta("{\"x\":1}"),
        parse(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})"),
        parse(R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})"),
        text_delta(""), text_start(), text_delta("hi"), message_stop()});
  const Outcome result = run(service);
  ASSERT_TRUE(result.events);
  EXPECT_EQ(*result.events, (Events{AssistantEvent::TextDelta{"hi"}, AssistantEvent::MessageStop{}}));
}

TEST(StreamCliResponse, UsageCountersTheDeltaLeavesOutComeFromMessageStart) {
  ScriptedService service;
  // Each message_delta gives its own Usage event. The first has only output 15, so input 472 and
  // cache 11 and 2048 come from message_start: {472, 15, 11, 2048}. The second sets input 500,
  // cache read 0 and output 20, while cache creation stays 11: {500, 20, 11, 0}.
  service.script(
      {message_start(R"({"input_tokens":472,"cache_creation_input_tokens":11,"cache_read_input_tokens":2048,)"
                      R"("output_tokens":1})"),
        text_start(), text_delta("x"), block_stop(), message_delta(R"({"output_tokens":15})"),
        message_delta(R"({"input_tokens":500,"cache_read_input_tokens":0,"output_tokens":20})"), message_stop()});
  const Outcome result = run(service);
  ASSERT_TRUE(result.events);
  EXPECT_EQ(*result.events, (Events{AssistantEvent::TextDelta{"x"}, AssistantEvent::Usage{TokenUsage{472, 15, 11, 2048}},
                                    AssistantEvent::Usage{TokenUsage{500, 20, 11, 0}}, AssistantEvent::MessageStop{}}));

  // No message_start at all: the missing counters are 0.
  service.script({text_start(), text_delta("y"), message_delta(R"({"output_tokens":2})"), message_stop()});
  const Outcome second = run(service);
  ASSERT_TRUE(second.events);
  EXPECT_EQ((*second.events)[1], AssistantEvent(AssistantEvent::Usage{TokenUsage{0, 2, 0, 0}}));
}

// A complete reply with text, thinking and tool_use blocks; the thinking block yields no event.
api::MessageResponse complete_response() {
  auto response = api::parse_message_response(
      R"({"id":"m2","type":"message","role":"assistant","model":"c","content":[)"
      R"({"type":"text","text":"Fallback"},{"type":"thinking","thinking":"t"},)"
      R"({"type":"tool_use","id":"t9","name":"TodoRead","input":{}}],)"
      R"("usage":{"input_tokens":7,"output_tokens":8,"cache_creation_input_tokens":9,"cache_read_input_tokens":10}})");
  EXPECT_TRUE(response) << response.error().to_string();
  return *response;
}

TEST(StreamCliResponse, EmptyStreamFallsBackToOneCompleteRequest) {
  ScriptedService service;
  // The tool block starts but is never stopped, so the stream counts as empty and the fallback
  // request is sent.
  service.script({message_start(), message_delta(R"({"input_tokens":1,"output_tokens":1})"),
                              tool_start("never", "bash")});
  service.complete = complete_response();
  const Outcome result = run(service);
  ASSERT_TRUE(result.events) << result.events.error().message;
  ASSERT_EQ(service.sent.size(), 1u);
  EXPECT_FALSE(service.sent[0].stream);
  // All events come from the complete reply. Its usage {7, 8, 9, 10} replaces the streamed {1, 1},
  // which is never reported.
  EXPECT_EQ(*result.events, (Events{AssistantEvent::TextDelta{"Fallback"}, AssistantEvent::ToolUse{"t9", "TodoRead", "{}"},
                                    AssistantEvent::Usage{TokenUsage{7, 8, 9, 10}}, AssistantEvent::MessageStop{}}));
  // No call box on this road.
  EXPECT_EQ(result.output, rendered("Fallback"));

  // An empty stream with no complete reply configured: the send_message error is passed up as the
  // turn's error.
  service.script({});
  service.complete.reset();
  const Outcome failed = run(service);
  ASSERT_FALSE(failed.events);
  EXPECT_EQ(failed.events.error().message, "auth error: no reply");
}

TEST(StreamCliResponse, EndsWithoutFallback) {
  ScriptedService service;
  // Two scripts queued in order: a lone message_stop, then text whose stream ends with no stop
  // event.
  service.script({message_stop()});
  service.script({message_start(), text_start(), text_delta("cut off")});
  const Outcome only_stop = run(service);
  ASSERT_TRUE(only_stop.events);
  // A stream of only message_stop ends the answer as it is, with no fallback request.
  EXPECT_EQ(*only_stop.events, Events{AssistantEvent::MessageStop{}});
  const Outcome cut = run(service);
  ASSERT_TRUE(cut.events);
  // A stream that ends without message_stop keeps its text, and the MessageStop is added.
  EXPECT_EQ(*cut.events, (Events{AssistantEvent::TextDelta{"cut off"}, AssistantEvent::MessageStop{}}));
  EXPECT_EQ(cut.output, rendered("cut off"));
  EXPECT_TRUE(service.sent.empty());
}

TEST(StreamCliResponse, WithoutOutputNothingIsWrittenAndTheEventsAreTheSame) {
  auto script = [] {
    return std::vector<api::StreamEvent>{message_start(), text_start(), text_delta("a\n\nb"), block_stop(),
                                    tool_start("t", "bash"), json_delta(R"({"command":"ls"})"), block_stop(),
                                         message_stop()};
  };
  ScriptedService service;
  service.script(script());
  service.script(script());
  const Outcome shown = run(service);
  CliApiClientOptions quiet;
  // Output is off even though on_terminal is set, so not even the line-clear escape is written.
  quiet.emit_output = false;
  quiet.on_terminal = true;
  const Outcome hidden = run(service, quiet);
  ASSERT_TRUE(shown.events);
  ASSERT_TRUE(hidden.events);
  EXPECT_EQ(*shown.events, *hidden.events);
  EXPECT_FALSE(shown.output.empty());
  EXPECT_EQ(hidden.output, "");
}

TEST(StreamCliResponse, Failures) {
  ScriptedService service;
  // The request fails when the stream is opened: the error text carries status, reason phrase,
  // type and message, and no complete request is tried.
  service.open_error = api::ApiError{api::ApiError::Api{503, "overloaded_error", "busy", "{}", true}};
  const Outcome open = run(service);
  ASSERT_FALSE(open.events);
  EXPECT_EQ(open.events.error().message, "api returned 503 Service Unavailable (overloaded_error): busy");
  EXPECT_TRUE(service.sent.empty());

  service.open_error.reset();
  // An error after some text fails the whole call. The partial text is not returned as an answer.
  service.script({message_start(), text_start(), text_delta("partial")},
                 api::ApiError{api::ApiError::InvalidSseFrame{"bad"}});
  const Outcome broken = run(service);
  ASSERT_FALSE(broken.events);
  EXPECT_EQ(broken.events.error().message, "invalid sse frame: bad");

  service.script({message_start(), text_start(), text_delta("a\n\n")});
  // A stream with no buffer is in a bad state from the start, so every write to it fails.
  std::ostream closed(nullptr);
  CliApiClientOptions options;
  options.out = &closed;
  options.on_terminal = false;
  api::MessageRequest request;
  // Output that cannot be written fails nothing: the answer is kept.
  auto unwritable = stream_cli_response(service, options, request);
  ASSERT_TRUE(unwritable) << unwritable.error().message;
  // The script has no block stop and no message_stop, yet the text block and a MessageStop both
  // come back.
  EXPECT_EQ(*unwritable, (Events{AssistantEvent::TextDelta{"a\n\n"}, AssistantEvent::MessageStop{}}));
}

// A long answer in small deltas: more than the reading side hands over at
// once, so the text is written while later deltas are still being read.
struct LongAnswer {
  std::string text;
  std::vector<api::StreamEvent> events;
};

// At least 600 KiB (614400 bytes) of ASCII markdown, with a fenced code block every seventh part.
// It is cut into 37-byte text deltas, and a bash tool call follows it.
LongAnswer long_answer_then_tool() {
  LongAnswer answer;
  for (int i = 0; answer.text.size() < (std::size_t{600} << 10); ++i) {
    answer.text += i % 7 == 0 ? "```\ncode " + std::to_string(i) + "\n```\n\n"
                              : "Paragraph " + std::to_string(i) + " with *some* `markup` in it.\n\n";
  }
  answer.events = {message_start(), text_start()};
  for (std::size_t at = 0; at < answer.text.size(); at += 37) {
    answer.events.push_back(text_delta(answer.text.substr(at, 37)));
  }
  answer.events.push_back(block_stop());
  for (auto& event : std::vector<api::StreamEvent>{tool_start("t1", "bash", R"({"command":"ls"})"), block_stop(),
                                                   message_stop()}) {
    answer.events.push_back(std::move(event));
  }
  return answer;
}

TEST(StreamCliResponse, LongTextIsWrittenWholeAndBeforeTheToolBox) {
  const LongAnswer answer = long_answer_then_tool();
  const std::string tool_box = "\n" + render_tool_call("bash", R"({"command":"ls"})") + "\n";
  for (const bool terminal : {false, true}) {
    ScriptedService service;
    service.script(answer.events);
    CliApiClientOptions options;
    options.on_terminal = terminal;
    const Outcome result = run(service, options);
    ASSERT_TRUE(result.events) << result.events.error().message;
    // In both modes the streamed output equals a one-shot render of the whole text, and the tool
    // box comes after all of it.
    EXPECT_EQ(result.output, (terminal ? "\x1b[1G\x1b[2K" : "") + rendered(answer.text) + tool_box)
        << "terminal " << terminal;
  }
}

// Takes `room` bytes, then fails every write.
class FailingBuffer final : public std::streambuf {
 public:
  explicit FailingBuffer(std::size_t room) : room_(room) {}
  std::string taken;

 protected:
  // Takes one character at a time until `room` is used up, then reports end of file, which makes
  // the stream fail.
  int_type overflow(int_type c) override {
    if (taken.size() >= room_) return traits_type::eof();
    taken += traits_type::to_char_type(c);
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    // Takes only what still fits and returns that short count, which the stream takes as a failed
    // write. The inner min keeps the subtraction from going below zero.
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(count), room_ - std::min(room_, taken.size()));
    taken.append(data, n);
    return static_cast<std::streamsize>(n);
  }

 private:
  std::size_t room_;
};

// Output that cannot be written is dropped from the first failure on; the
// answer is not: the stream is read to its end and every event returned.
TEST(StreamCliResponse, AWriteFailingMidAnswerDropsTheRestAndKeepsTheAnswer) {
  const LongAnswer answer = long_answer_then_tool();
  for (const bool terminal : {false, true}) {
    ScriptedService service;
    service.script(answer.events);
    // The writes get room for 100 KiB, 102400 bytes, well short of the rendered answer.
    FailingBuffer buffer(100 << 10);
    std::ostream out(&buffer);
    CliApiClientOptions options;
    options.out = &out;
    options.on_terminal = terminal;
    api::MessageRequest request;
    auto events = stream_cli_response(service, options, request);
    ASSERT_TRUE(events) << "terminal " << terminal << ": " << events.error().message;
    EXPECT_EQ(*events, (Events{AssistantEvent::TextDelta{answer.text},
                               AssistantEvent::ToolUse{"t1", "bash", R"({"command":"ls"})"},
                               AssistantEvent::MessageStop{}}))
        << "terminal " << terminal;
    // What got out is the start of the answer; the tool box never comes.
    const std::string want = (terminal ? "\x1b[1G\x1b[2K" : "") + rendered(answer.text);
    // Exactly the first 102400 bytes of the full output got out. Nothing was written after the
    // first failure, not even the tool box.
    EXPECT_EQ(buffer.taken, want.substr(0, 100 << 10)) << "terminal " << terminal;
  }
}

// Raises one SIGINT once `after` bytes are taken, as a key pressed while
// an answer is shown; keeps what it takes.
class CtrlCBuffer final : public std::streambuf {
 public:
  // Every write is accepted, so only the Ctrl-C, not a failing stream, stops the output.
  explicit CtrlCBuffer(std::size_t after) : after_(after) {}
  std::string taken;

 protected:
  int_type overflow(int_type c) override {
    take(std::string(1, traits_type::to_char_type(c)));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    take(std::string(data, static_cast<std::size_t>(count)));
    return count;
  }

 private:
  void take(const std::string& text) {
    taken += text;
    if (!raised_ && taken.size() >= after_) {
      raised_ = true;
      ::kill(::getpid(), SIGINT);
      // The key is taken on a thread of its own.
      for (int i = 0; i < 10'000 && !platform::interrupt_requested(); ++i) ::usleep(1000);
    }
  }
  std::size_t after_;
  bool raised_ = false;
};

// A Ctrl-C while a whole answer is shown stops the showing, not the answer:
// every delta is kept, also the one whose showing the key stopped, and what
// was shown ends at a line's end, so that no colour or character is cut.
TEST(StreamCliResponseDeathTest, ACtrlCWhileTheAnswerIsShownKeepsItWhole) {
  // The death test runs in a child process, so its signal handlers, the SIGINT and std::_Exit do
  // not touch the test runner. Exit codes 1 to 4 name the check that failed.
  std::string text;
  // Paragraphs around a highlighted block rendered in one piece of more
  // than the writer's 64 KiB.
  for (int i = 0; text.size() < (std::size_t{300} << 10); ++i) {
    // At paragraph 40 comes a fenced cpp block of 5000 lines, about 100 KiB, so the SIGINT lands
    // while that block is being written.
    if (i == 40) {
      text += "```cpp\n";
      for (int line = 0; line < 5000; ++line) text += "int v" + std::to_string(line) + " = f(\"s\", 1);\n";
      text += "```\n\n";
    }
    text += "Paragraph " + std::to_string(i) + " with *some* `markup` in it.\n\n";
  }
  std::vector<api::StreamEvent> events = {message_start(), text_start()};
  for (std::size_t at = 0; at < text.size(); at += 37) events.push_back(text_delta(text.substr(at, 37)));
  events.push_back(block_stop());
  events.push_back(message_stop());
  const auto scenario = [&] {
    // The handlers are set before streaming, so the SIGINT from the buffer is caught and seen as
    // an interrupt instead of ending the child with the signal.
    platform::catch_termination_signals([](int) {});
    platform::InterruptForwarding scope(platform::InterruptNotice::Quiet);
    ScriptedService service;
    service.script(std::move(events));
    CtrlCBuffer buffer(100 << 10);
    std::ostream out(&buffer);
    CliApiClientOptions options;
    options.out = &out;
    api::MessageRequest request;
    auto got = stream_cli_response(service, options, request);
    if (!got) {
      std::fprintf(stderr, "failed: %s\n", got.error().message.c_str());
      std::_Exit(1);
    }
    if (*got != Events{AssistantEvent::TextDelta{text}, AssistantEvent::MessageStop{}}) {
      std::fprintf(stderr, "the answer is not whole\n");
      std::_Exit(2);
    }
    const std::string note = "\n[The rest of this answer is not shown (Ctrl-C); all of it is kept.]\n";
    // The note must end the output, and what was shown must be shorter than the full render: the
    // showing stopped early.
    if (!buffer.taken.ends_with(note) || buffer.taken.size() >= rendered(text).size()) {
      std::fprintf(stderr, "no note, or all was shown\n");
      std::_Exit(3);
    }
    // The text before the note must end with a line end, so the showing stopped at a whole line.
    if (!buffer.taken.substr(0, buffer.taken.size() - note.size()).ends_with('\n')) {
      std::fprintf(stderr, "shown up to a cut line: %s\n",
                   buffer.taken.substr(buffer.taken.size() - note.size() - 40, 40).c_str());
      std::_Exit(4);
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), ".*");
}

TEST(StreamCliResponse, ProgressStepsOfAnInternalPrompt) {
  std::vector<std::string> lines;
  auto reporter = std::make_shared<InternalPromptProgressReporter>(
      "Ultraplan", "task", [&](std::string_view line) { lines.emplace_back(line); },
      [] { return std::chrono::steady_clock::time_point{}; });
  ScriptedService service;
  service.script({message_start(), text_start(), text_delta(" "), text_delta("Plan"), block_stop(),
                              tool_start("t", "read_file"), json_delta(R"({"path":"a"})"), block_stop(),
                              message_stop()});
  CliApiClientOptions options;
  options.emit_output = false;
  options.progress_reporter = reporter;
  // The scripted service is moved into the client, which owns it from here on.
  CliApiClient client(std::make_unique<ScriptedService>(std::move(service)), "claude-opus-4-6", std::nullopt,
                      tools::ToolRegistry{}, options);
  auto events = client.stream(runtime::TurnRequest{});
  ASSERT_TRUE(events) << events.error().message;
  // Three lines in order: the start with the task, then the first non-blank text ("Plan", its
  // leading space gone), then the tool call with its path.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "\u2026 Ultraplan status \u00B7 current step 1 \u00B7 phase analyzing request \u00B7 task: task");
  EXPECT_EQ(lines[1], "\u2026 Ultraplan status \u00B7 current step 2 \u00B7 phase drafting final plan \u00B7 Plan");
  EXPECT_EQ(lines[2], "\u2026 Ultraplan status \u00B7 current step 3 \u00B7 phase running read_file \u00B7 reading a");
}

runtime::ConversationMessage message(runtime::MessageRole role, std::vector<runtime::ContentBlock> blocks) {
  return runtime::ConversationMessage{role, std::move(blocks), std::nullopt};
}

TEST(CliApiClientRequest, BuiltFromAConversationWithEveryBlockKind) {
  using runtime::ContentBlock;
  using runtime::MessageRole;
  runtime::TurnRequest turn;
  // The parts are joined with a blank line. "You are velk.", "" and "Be brief." give "You are
  // velk.\n\n\n\nBe brief.", because the empty middle part adds a second separator.
  turn.system_prompt = {"You are velk.", "", "Be brief."};
  // The system message is sent as a user message, and the empty assistant message is dropped. Tool
  // results become a user message with is_error only when it is true. Tool input that parses is
  // re-encoded compactly; input that does not parse, empty text included, is wrapped as {"raw":
  // text}.
  turn.messages = {
      message(MessageRole::System, {ContentBlock::Text{"sys"}}),
      message(MessageRole::User, {ContentBlock::Text{"hi"}}),
      message(MessageRole::Assistant, {}),
      message(MessageRole::Assistant,
              {ContentBlock::Text{"calling"}, ContentBlock::ToolUse{"t1", "bash", "{ \"command\" : \"ls\" }  \n"},
               ContentBlock::ToolUse{"t2", "bash", "not json"}, ContentBlock::ToolUse{"t3", "TodoRead", ""}}),
      message(MessageRole::Tool, {ContentBlock::ToolResult{"t1", "bash", "out", false},
                                  ContentBlock::ToolResult{"t2", "bash", "bad", true}}),
  };
  // Only tools in the allowed set are offered, so the request lists read_file alone.
  tools::AllowedToolSet allowed{"read_file"};
  CliApiClient client(std::make_unique<ScriptedService>(), "opus", allowed, tools::ToolRegistry{});
  const api::MessageRequest request = client.build_request(turn);
  const std::string body = api::message_request_to_json(request);
  // max_tokens is 32000 here for "opus", and 8192 in the request of the second client.
  EXPECT_TRUE(body.starts_with(
      R"({"model":"opus","max_tokens":32000,"messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"sys"}]},)"
      R"({"role":"user","content":[{"type":"text","text":"hi"}]},)"
      R"({"role":"assistant","content":[{"type":"text","text":"calling"},)"
      R"({"type":"tool_use","id":"t1","name":"bash","input":{"command":"ls"}},)"
      R"({"type":"tool_use","id":"t2","name":"bash","input":{"raw":"not json"}},)"
      R"({"type":"tool_use","id":"t3","name":"TodoRead","input":{"raw":""}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"out"}]},)"
      R"({"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"bad"}],"is_error":true}]}],)"
      R"("system":"You are velk.\n\n\n\nBe brief.","tools":[{"name":"read_file",)"))
      << body;
  EXPECT_TRUE(body.ends_with(R"(,"tool_choice":{"type":"auto"},"stream":true})")) << body;
  ASSERT_TRUE(request.tools);
  ASSERT_EQ(request.tools->size(), 1u);
  EXPECT_EQ((*request.tools)[0].name, "read_file");

  CliApiClientOptions no_tools;
  no_tools.enable_tools = false;
  CliApiClient plain(std::make_unique<ScriptedService>(), "claude-sonnet-4-6", std::nullopt, tools::ToolRegistry{},
                     no_tools);
  // With tools off and an empty turn, the body has no system, tools or tool_choice: only model,
  // max_tokens, empty messages and stream.
  EXPECT_EQ(api::message_request_to_json(plain.build_request(runtime::TurnRequest{})),
            R"({"model":"claude-sonnet-4-6","max_tokens":8192,"messages":[],"stream":true})");
}

}  // namespace
}  // namespace velk::cli
