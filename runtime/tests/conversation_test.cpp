/*
 * Tests the conversation runtime by driving it with a scripted model and a scripted tool executor
 * instead of live services. ScriptedApiClient hands back queued responses in order and records
 * every request, and ScriptedToolExecutor answers by tool name and logs every call. Harness wires
 * both into a runtime with a fixed permission policy and a two-line system prompt. Each test fills
 * h.model and h.tools before calling run_turn, then checks the returned turn, the session
 * messages, the recorded requests and the usage tracker. The free functions that fold stream
 * events and merge hook feedback are tested directly.
 */
#include "runtime/conversation.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>

#include "platform/tests/temp_dir.h"

namespace velk::runtime {
namespace {

using Events = std::vector<AssistantEvent>;
using TextDelta = AssistantEvent::TextDelta;
using ToolUseEvent = AssistantEvent::ToolUse;
using UsageEvent = AssistantEvent::Usage;
using MessageStop = AssistantEvent::MessageStop;

// Plays back one scripted response per model call and keeps every request.
struct ModelScript {
  // Responses are consumed front to back, one per model call; a std::expected entry lets a test
  // script an API failure in place of events.
  std::deque<std::expected<Events, RuntimeError>> responses;
  std::vector<TurnRequest> requests;
};

class ScriptedApiClient : public ApiClient {
 public:
  explicit ScriptedApiClient(ModelScript& script) : script_(script) {}
  // The request is recorded before the queue is checked, so a call that finds the script exhausted
  // still shows up in requests and returns the "script exhausted" error.
  std::expected<Events, RuntimeError> stream(TurnRequest request) override {
    script_.requests.push_back(std::move(request));
    if (script_.responses.empty()) return std::unexpected(RuntimeError{"script exhausted"});
    auto next = std::move(script_.responses.front());
    script_.responses.pop_front();
    return next;
  }

 private:
  // Held by reference: the tests read and fill the same ModelScript through Harness::model after
  // the client has been handed to the runtime.
  ModelScript& script_;
};

// Results are keyed by tool name, so every call to the same tool gets the same scripted answer;
// calls keeps each (name, input) pair in call order.
struct ToolScript {
  std::map<std::string, std::expected<std::string, ToolError>> results;
  std::vector<std::pair<std::string, std::string>> calls;
};

class ScriptedToolExecutor : public ToolExecutor {
 public:
  explicit ScriptedToolExecutor(ToolScript& script) : script_(script) {}
  // An unscripted tool name yields an "unknown tool" error; a scripted entry is returned by value,
  // so one entry can serve any number of calls, as IterationLimit needs.
  std::expected<std::string, ToolError> execute(std::string_view name,
                                                std::string_view input) override {
    script_.calls.emplace_back(name, input);
    auto it = script_.results.find(std::string(name));
    if (it == script_.results.end()) return std::unexpected(ToolError{"unknown tool"});
    return it->second;
  }

 private:
  ToolScript& script_;
};

class Harness {
 public:
  // The policy requires ReadOnly for read_file and DangerFullAccess for bash, so under the default
  // DangerFullAccess everything runs, while under WorkspaceWrite bash needs an escalation that a
  // prompter must grant.
  explicit Harness(PermissionMode mode = PermissionMode::DangerFullAccess, HookRunner hooks = {},
                   Session session = {})
      : runtime_(new_conversation_runtime(
            std::move(session), std::make_unique<ScriptedApiClient>(model),
            std::make_unique<ScriptedToolExecutor>(tools),
            PermissionPolicy(mode, {{"read_file", PermissionMode::ReadOnly},
                                    {"bash", PermissionMode::DangerFullAccess}}),
            {"You are velk.", "Be brief."}, std::move(hooks))) {}

  ConversationRuntime& runtime() { return runtime_; }

  // model and tools are declared before runtime_, so they are already constructed when runtime_'s
  // initializer takes references to them; moving runtime_ above them would hand the clients
  // unconstructed objects.
  ModelScript model;
  ToolScript tools;

 private:
  ConversationRuntime runtime_;
};

// Checks that a tool message carries exactly one block and no usage, then returns that block; at()
// throws instead of reading past an empty block list.
const ContentBlock::ToolResult& only_result(const ConversationMessage& message) {
  EXPECT_EQ(message.role, MessageRole::Tool);
  EXPECT_EQ(message.blocks.size(), 1u);
  EXPECT_FALSE(message.usage.has_value());
  return *message.blocks.at(0).as_tool_result();
}

// Adjacent text deltas concatenate ("a"+"b" to "ab"), a tool use closes the open text block, and
// the last usage event replaces earlier ones ({5,6,7,8} wins); the "d" after MessageStop still
// joins "c", so events after the stop are folded too.
TEST(BuildAssistantMessage, FoldsEventsIntoBlocks) {
  auto folded = build_assistant_message(
      {TextDelta{"a"}, TextDelta{"b"}, ToolUseEvent{"t1", "bash", "{}"}, TextDelta{"c"},
       UsageEvent{{1, 2, 3, 4}}, UsageEvent{{5, 6, 7, 8}}, MessageStop{}, TextDelta{"d"}});
  ASSERT_TRUE(folded.has_value());
  const std::vector<ContentBlock> expected = {ContentBlock::Text{"ab"},
                                              ContentBlock::ToolUse{"t1", "bash", "{}"},
                                              ContentBlock::Text{"cd"}};
  EXPECT_EQ(folded->message.role, MessageRole::Assistant);
  EXPECT_EQ(folded->message.blocks, expected);
  EXPECT_EQ(folded->usage, (TokenUsage{5, 6, 7, 8}));
  EXPECT_EQ(folded->message.usage, folded->usage);

  // Empty deltas never produce a text block, and with no usage event both the folded usage and the
  // message usage stay empty.
  auto no_empty_text = build_assistant_message(
      {TextDelta{""}, TextDelta{""}, ToolUseEvent{"t1", "bash", "{}"}, MessageStop{}});
  ASSERT_TRUE(no_empty_text.has_value());
  ASSERT_EQ(no_empty_text->message.blocks.size(), 1u);
  EXPECT_NE(no_empty_text->message.blocks[0].as_tool_use(), nullptr);
  EXPECT_FALSE(no_empty_text->usage.has_value());
}

TEST(BuildAssistantMessage, Errors) {
  // A stream holding only usage or only empty text counts as having no content; the empty stream
  // reports the missing stop rather than missing content, so the stop check comes first.
  const std::pair<Events, std::string> cases[] = {
      {{UsageEvent{{1, 1, 0, 0}}, MessageStop{}}, "assistant stream produced no content"},
      {{TextDelta{""}, MessageStop{}}, "assistant stream produced no content"},
      {{TextDelta{"hi"}}, "assistant stream ended without a message stop event"},
      {{}, "assistant stream ended without a message stop event"},
  };
  for (const auto& [events, message] : cases) {
    auto folded = build_assistant_message(events);
    ASSERT_FALSE(folded.has_value()) << message;
    EXPECT_EQ(folded.error().message, message);
  }
}

// With no messages the output comes back verbatim even when blank; otherwise a heading, with
// "(denied)" when the flag is set, and one message per line is appended after a blank line, or
// replaces the output entirely when the output is blank; non-blank output keeps its own spaces.
TEST(HookFeedback, MergeAndDenialTexts) {
  EXPECT_EQ(merge_hook_feedback({}, "  ", false), "  ");
  EXPECT_EQ(merge_hook_feedback({"lint-ok"}, "done", false), "done\n\nHook feedback:\nlint-ok");
  EXPECT_EQ(merge_hook_feedback({"lint-ok"}, "", false), "Hook feedback:\nlint-ok");
  // U+3000 is Unicode white space: the output counts as blank.
  EXPECT_EQ(merge_hook_feedback({"a", "b"}, "\xE3\x80\x80\n", true),
            "Hook feedback (denied):\na\nb");
  EXPECT_EQ(merge_hook_feedback({"x"}, " out ", true), " out \n\nHook feedback (denied):\nx");

  // An empty message list yields the fallback text; otherwise the messages are joined with
  // newlines and the fallback is ignored.
  EXPECT_EQ(format_hook_denial({true, {}}, "PreToolUse hook denied tool `bash`"),
            "PreToolUse hook denied tool `bash`");
  EXPECT_EQ(format_hook_denial({true, {"x", "y"}}, "unused"), "x\ny");
}

// A response without a tool use ends the turn after one model call; with no usage event the turn's
// usage is all zero, and the session holds just the user and assistant messages.
TEST(ConversationRuntime, TextOnlyResponseEndsAfterOneIteration) {
  Harness h;
  h.model.responses.push_back(Events{TextDelta{"Hello"}, TextDelta{"!"}, MessageStop{}});
  auto result = h.runtime().run_turn("hi there", nullptr);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->iterations, 1u);
  ASSERT_EQ(result->assistant_messages.size(), 1u);
  EXPECT_EQ(result->assistant_messages[0].blocks,
            std::vector<ContentBlock>{ContentBlock::Text{"Hello!"}});
  EXPECT_TRUE(result->tool_results.empty());
  EXPECT_EQ(result->usage, TokenUsage{});

  ASSERT_EQ(h.model.requests.size(), 1u);
  EXPECT_EQ(h.model.requests[0].system_prompt,
            (std::vector<std::string>{"You are velk.", "Be brief."}));
  ASSERT_EQ(h.model.requests[0].messages.size(), 1u);
  EXPECT_EQ(h.model.requests[0].messages[0], ConversationMessage::user_text("hi there"));
  EXPECT_EQ(h.runtime().session().messages.size(), 2u);
}

// Tools run in the order the model emitted them, and a tool error becomes a result with is_error
// true rather than failing the turn; usage sums both responses, {10,20,0,0} plus {30,5,1,2} giving
// {40,25,1,2}, while the tracker counts each model response as a turn.
TEST(ConversationRuntime, ToolUseLoopsUntilNoToolCall) {
  Harness h;
  h.tools.results.emplace("read_file", "contents of a.txt");
  h.tools.results.emplace("bash", std::unexpected(ToolError{"command failed: exit 1"}));
  h.model.responses.push_back(Events{TextDelta{"Reading."},
                                     ToolUseEvent{"t1", "read_file", "{\"path\":\"a.txt\"}"},
                                     ToolUseEvent{"t2", "bash", "{\"command\":\"false\"}"},
                                     UsageEvent{{10, 20, 0, 0}}, MessageStop{}});
  h.model.responses.push_back(Events{TextDelta{"Done."}, UsageEvent{{30, 5, 1, 2}}, MessageStop{}});

  auto result = h.runtime().run_turn("read a.txt", nullptr);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->iterations, 2u);
  EXPECT_EQ(result->assistant_messages.size(), 2u);
  ASSERT_EQ(result->tool_results.size(), 2u);
  EXPECT_EQ(only_result(result->tool_results[0]),
            (ContentBlock::ToolResult{"t1", "read_file", "contents of a.txt", false}));
  EXPECT_EQ(only_result(result->tool_results[1]),
            (ContentBlock::ToolResult{"t2", "bash", "command failed: exit 1", true}));
  EXPECT_EQ(h.tools.calls,
            (std::vector<std::pair<std::string, std::string>>{
                {"read_file", "{\"path\":\"a.txt\"}"}, {"bash", "{\"command\":\"false\"}"}}));
  EXPECT_EQ(result->usage, (TokenUsage{40, 25, 1, 2}));
  const UsageTotals& totals = h.runtime().usage_tracker();
  EXPECT_EQ(totals.turns, 2u);
  EXPECT_EQ(totals.latest_turn, (TokenUsage{30, 5, 1, 2}));

  // Session: user, assistant, tool, tool, assistant; the second request saw the results.
  const auto& messages = h.runtime().session().messages;
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0].role, MessageRole::User);
  EXPECT_EQ(messages[1].usage, (TokenUsage{10, 20, 0, 0}));
  EXPECT_EQ(messages[4].role, MessageRole::Assistant);
  ASSERT_EQ(h.model.requests.size(), 2u);
  // The second request equals the first four session messages: the tool results were appended
  // before it was sent, and its own answer only afterwards.
  EXPECT_EQ(h.model.requests[1].messages,
            std::vector<ConversationMessage>(messages.begin(), messages.begin() + 4));
}

// Whether folding fails or the API call fails, the second response adds nothing: its {9,9,9,9}
// usage is never recorded, and only the first iteration's messages and {1,1,0,0} remain.
TEST(ConversationRuntime, FailedResponsesKeepEarlierMessagesAndRecordNoUsage) {
  const std::pair<std::expected<Events, RuntimeError>, std::string> cases[] = {
      {Events{UsageEvent{{9, 9, 9, 9}}, MessageStop{}}, "assistant stream produced no content"},
      {Events{TextDelta{"partial"}, UsageEvent{{9, 9, 9, 9}}},
       "assistant stream ended without a message stop event"},
      {std::unexpected(RuntimeError{"api returned 500"}), "api returned 500"},
  };
  for (const auto& [second, message] : cases) {
    Harness h;
    h.tools.results.emplace("read_file", "ok");
    h.model.responses.push_back(
        Events{ToolUseEvent{"t1", "read_file", "{}"}, UsageEvent{{1, 1, 0, 0}}, MessageStop{}});
    h.model.responses.push_back(second);
    auto result = h.runtime().run_turn("go", nullptr);
    ASSERT_FALSE(result.has_value()) << message;
    EXPECT_EQ(result.error().message, message);
    // User, assistant, tool result of the first iteration stay; nothing else.
    EXPECT_EQ(h.runtime().session().messages.size(), 3u);
    EXPECT_EQ(h.runtime().usage_tracker().turns, 1u);
    EXPECT_EQ(h.runtime().usage_tracker().cumulative, (TokenUsage{1, 1, 0, 0}));
  }
}

// With a limit of zero the user message is still appended before the limit check, and no request
// is ever sent.
TEST(ConversationRuntime, IterationLimit) {
  Harness zero;
  zero.runtime().set_max_iterations(0);
  auto refused = zero.runtime().run_turn("hi", nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "conversation loop exceeded the maximum number of iterations");
  EXPECT_TRUE(zero.model.requests.empty());
  EXPECT_EQ(zero.runtime().session().messages,
            std::vector<ConversationMessage>{ConversationMessage::user_text("hi")});

  // With 40 tool-use responses queued and a limit of 32, exactly 32 requests go out; the session
  // ends with 1 user message plus an assistant and a tool message for each, 65 in all.
  Harness h;
  h.runtime().set_max_iterations(32);
  h.tools.results.emplace("read_file", "again");
  for (int i = 0; i < 40; ++i) {
    h.model.responses.push_back(Events{ToolUseEvent{"t", "read_file", "{}"}, MessageStop{}});
  }
  auto result = h.runtime().run_turn("loop", nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "conversation loop exceeded the maximum number of iterations");
  EXPECT_EQ(h.model.requests.size(), 32u);
  EXPECT_EQ(h.runtime().session().messages.size(), 1u + 32u * 2u);
}

// Totals are rebuilt from the usage on the supplied session's assistant messages: turns 3, input
// 1+2+3=6, output 10+20+30=60, and 3 times 4294967295 taken modulo 2^32 gives 4294967293.
TEST(ConversationRuntime, UsageTotalsRebuiltFromSession) {
  Session session;
  for (std::uint32_t i = 1; i <= 3; ++i) {
    session.messages.push_back(ConversationMessage::user_text("q"));
    ConversationMessage answer;
    answer.role = MessageRole::Assistant;
    answer.blocks.emplace_back(ContentBlock::Text{"a"});
    answer.usage = TokenUsage{i, 10 * i, 0, 4294967295u};
    session.messages.push_back(answer);
  }
  Harness h(PermissionMode::DangerFullAccess, {}, session);
  const UsageTotals& totals = h.runtime().usage_tracker();
  EXPECT_EQ(totals.turns, 3u);
  EXPECT_EQ(totals.latest_turn, (TokenUsage{3, 30, 0, 4294967295u}));
  // Counters wrap modulo 2^32.
  EXPECT_EQ(totals.cumulative, (TokenUsage{6, 60, 0, 4294967293u}));

  h.model.responses.push_back(Events{TextDelta{"x"}, UsageEvent{{1, 1, 1, 3}}, MessageStop{}});
  auto result = h.runtime().run_turn("more", nullptr);
  ASSERT_TRUE(result.has_value());
  // The result's usage is the running cumulative total, history included: 6+1=7, 60+1=61, 0+1=1,
  // and 4294967293+3 wraps to 0.
  EXPECT_EQ(result->usage, (TokenUsage{7, 61, 1, 0}));
  EXPECT_EQ(h.runtime().usage_tracker().turns, 4u);
}

// Records the tool name of each approval question and the session size at the moment it is asked,
// and always returns the same fixed decision; the runtime pointer is taken by reference, so it
// must be set before decide runs.
class RecordingPrompter : public PermissionPrompter {
 public:
  RecordingPrompter(const ConversationRuntime*& runtime, ApprovalDecision answer)
      : runtime_(runtime), answer_(std::move(answer)) {}
  ApprovalDecision decide(const PermissionRequest& request) override {
    asked.push_back(request.tool_name);
    session_sizes.push_back(runtime_->session().messages.size());
    return answer_;
  }
  std::vector<std::string> asked;
  std::vector<std::size_t> session_sizes;

 private:
  const ConversationRuntime*& runtime_;
  ApprovalDecision answer_;
};

// Under WorkspaceWrite each bash call asks the prompter; the denial text becomes an error result,
// the tool never executes, and neither hook runs, since the marker file is never created.
TEST(ConversationRuntime, PermissionDenialsBecomeErrorResults) {
  platform::TempDir dir;
  const auto marker = dir.path() / "hook-ran";
  HookRunner hooks{{"touch " + marker.string()}, {"touch " + marker.string()}};
  Harness h(PermissionMode::WorkspaceWrite, hooks);
  h.tools.results.emplace("bash", "should not run");
  h.model.responses.push_back(Events{ToolUseEvent{"t1", "bash", "{\"command\":\"ls\"}"},
                                     ToolUseEvent{"t2", "bash", "{\"command\":\"pwd\"}"},
                                     MessageStop{}});
  h.model.responses.push_back(Events{TextDelta{"I was denied."}, MessageStop{}});

  const ConversationRuntime* runtime = &h.runtime();
  RecordingPrompter prompter(runtime, PermissionDeny{"tool 'bash' denied by user approval prompt"});
  auto result = h.runtime().run_turn("list", &prompter);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_EQ(result->tool_results.size(), 2u);
  EXPECT_EQ(
      only_result(result->tool_results[0]),
      (ContentBlock::ToolResult{"t1", "bash", "tool 'bash' denied by user approval prompt", true}));
  EXPECT_EQ(only_result(result->tool_results[1]).tool_use_id, "t2");
  // The second check already sees the first result in the session.
  EXPECT_EQ(prompter.session_sizes, (std::vector<std::size_t>{2, 3}));
  EXPECT_TRUE(h.tools.calls.empty());
  EXPECT_FALSE(std::filesystem::exists(marker));

  // Without a prompter the escalation is denied with the policy's own text.
  Harness quiet(PermissionMode::WorkspaceWrite);
  quiet.model.responses.push_back(Events{ToolUseEvent{"t1", "bash", "{}"}, MessageStop{}});
  quiet.model.responses.push_back(Events{TextDelta{"ok"}, MessageStop{}});
  auto denied = quiet.runtime().run_turn("go", nullptr);
  ASSERT_TRUE(denied.has_value());
  EXPECT_EQ(only_result(denied->tool_results[0]).output,
            "tool 'bash' requires approval to escalate from workspace-write to danger-full-access");
}

// One hook scenario: the two command lists of hooks act as pre-tool and post-tool hooks,
// tool_result is what the executor returns, output and is_error describe the expected result
// block, and tool_runs tells whether the executor must be called.
struct HookCase {
  const char* name;
  HookRunner hooks;
  std::expected<std::string, ToolError> tool_result;
  std::string output;
  bool is_error;
  bool tool_runs;
};

// Exit status 2 from a pre hook denies the tool, skipping the executor and the post hook; pre-hook
// stdout becomes feedback; exit 2 from a post hook marks even a successful result as an error. In
// the last case the post hook sees HOOK_TOOL_IS_ERROR=1 and HOOK_TOOL_OUTPUT already holding the
// pre feedback, whose newlines tr turns into "|".
TEST(ConversationRuntime, HooksShapeToolResults) {
  const HookCase cases[] = {
      {"pre denial without output",
       {{"exit 2"}, {"echo post-ran"}},
       "done",
       "PreToolUse hook denied tool `bash`",
       true,
       false},
      {"pre denial with messages",
       {{"printf 'x\\ny\\n'; exit 2"}, {}},
       "done",
       "x\ny",
       true,
       false},
      {"pre feedback",
       {{"echo lint-ok"}, {}},
       "done",
       "done\n\nHook feedback:\nlint-ok",
       false,
       true},
      {"pre feedback on blank output",
       {{"echo lint-ok"}, {}},
       " \n",
       "Hook feedback:\nlint-ok",
       false,
       true},
      {"post denial of a successful tool",
       {{}, {"echo nope; exit 2"}},
       "done",
       "done\n\nHook feedback (denied):\nnope",
       true,
       true},
      {"post hook sees pre feedback and the error flag",
       {{"echo lint-ok"},
        {"[ \"$HOOK_TOOL_IS_ERROR\" = 1 ] && printf '%s' \"$HOOK_TOOL_OUTPUT\" | tr '\\n' '|'"}},
       std::unexpected(ToolError{"boom"}),
       "boom\n\nHook feedback:\nlint-ok\n\nHook feedback:\nboom||Hook feedback:|lint-ok",
       true,
       true},
  };
  for (const HookCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(PermissionMode::DangerFullAccess, c.hooks);
    h.tools.results.emplace("bash", c.tool_result);
    h.model.responses.push_back(
        Events{ToolUseEvent{"t1", "bash", "{\"command\":\"ls\"}"}, MessageStop{}});
    h.model.responses.push_back(Events{TextDelta{"ok"}, MessageStop{}});
    auto result = h.runtime().run_turn("go", nullptr);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    ASSERT_EQ(result->tool_results.size(), 1u);
    const auto& block = only_result(result->tool_results[0]);
    EXPECT_EQ(block.output, c.output);
    EXPECT_EQ(block.is_error, c.is_error);
    EXPECT_EQ(h.tools.calls.size(), c.tool_runs ? 1u : 0u);
  }
}

}  // namespace
}  // namespace velk::runtime
