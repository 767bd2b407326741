#pragma once
// The conversation runtime: one user turn alternates model calls and tool
// calls until a response carries no tool call. Every tool call passes the
// permission policy and the pre- and post-tool hooks; denials and tool
// failures become error results handed back to the model, never turn errors.

#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/hooks.h"
#include "runtime/permissions.h"
#include "runtime/session.h"

namespace velk::runtime {

struct RuntimeError {
  std::string message;
  // A request that memory could not make: nothing of it went out.
  bool not_sent_for_memory = false;
  // A turn whose prompt memory could not hold or send: the prompt is not
  // in the session, the caller has it.
  bool prompt_returned = false;
  bool operator==(const RuntimeError&) const = default;
};

struct ToolError {
  std::string message;
  bool operator==(const ToolError&) const = default;
};

struct AssistantEvent {
  struct TextDelta {
    std::string text;
    bool operator==(const TextDelta&) const = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    std::string input;  // JSON text
    bool operator==(const ToolUse&) const = default;
  };
  struct Usage {
    TokenUsage usage;
    bool operator==(const Usage&) const = default;
  };
  struct MessageStop {
    bool operator==(const MessageStop&) const = default;
  };

  AssistantEvent(TextDelta event) : value(std::move(event)) {}
  AssistantEvent(ToolUse event) : value(std::move(event)) {}
  AssistantEvent(Usage event) : value(std::move(event)) {}
  AssistantEvent(MessageStop event) : value(event) {}

  bool operator==(const AssistantEvent&) const = default;

  std::variant<TextDelta, ToolUse, Usage, MessageStop> value;
};

struct TurnRequest {
  std::vector<std::string> system_prompt;  // ordered sections
  std::vector<ConversationMessage> messages;
};

// The model client the loop is built over. Abstract so the terminal, the
// sub-agents and the tests can each supply their own.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  // The events of one model response, in order.
  [[nodiscard]] virtual std::expected<std::vector<AssistantEvent>, RuntimeError> stream(
      TurnRequest request) = 0;
  // The same for a request the caller keeps: what the runtime calls, so a
  // client that only reads the request spares a long conversation a copy.
  [[nodiscard]] virtual std::expected<std::vector<AssistantEvent>, RuntimeError> stream_request(
      const TurnRequest& request) {
    return stream(request);
  }
};

class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;
  [[nodiscard]] virtual std::expected<std::string, ToolError> execute(std::string_view tool_name,
                                                                      std::string_view input) = 0;
  // A call that will not run (a Ctrl-C stopped its PreToolUse hook), and
  // why: the model is told; an executor that shows results shows it too.
  virtual void not_run(std::string_view /*tool_name*/, std::string_view /*reason*/) {}
};

// Sums and the count add modulo 2^32.
struct UsageTotals {
  TokenUsage latest_turn;
  TokenUsage cumulative;
  std::uint32_t turns = 0;

  void record(const TokenUsage& usage) {
    latest_turn = usage;
    cumulative += usage;
    ++turns;
  }
  bool operator==(const UsageTotals&) const = default;
};

struct TurnResult {
  // Copies of the turn's messages; empty when the runtime leaves them in
  // the session only (set_turn_messages_in_result).
  std::vector<ConversationMessage> assistant_messages;
  std::vector<ConversationMessage> tool_results;
  std::uint64_t iterations = 0;  // model calls made in the turn
  TokenUsage usage;              // the runtime's cumulative usage after the turn
  std::size_t first_message = 0;  // the turn's user message, in the session
};

inline constexpr std::uint64_t k_unlimited_iterations = std::numeric_limits<std::uint64_t>::max();

// Not thread-safe: one thread drives a runtime at a time.
class ConversationRuntime {
 public:
  ConversationRuntime(Session session, std::unique_ptr<ApiClient> api_client,
                      std::unique_ptr<ToolExecutor> tool_executor,
                      PermissionPolicy permission_policy, std::vector<std::string> system_prompt,
                      HookRunner hook_runner);

  // Runs one user turn. `prompter` may be null (a sub-agent has none).
  [[nodiscard]] std::expected<TurnResult, RuntimeError> run_turn(std::string_view user_input,
                                                                 PermissionPrompter* prompter);

  [[nodiscard]] const Session& session() const { return session_; }
  // Names the session as it stands: different for every runtime and after
  // every change to its messages, so a caller can tell whether the copy it
  // saved is still the session.
  struct Revision {
    std::uint64_t runtime = 0;
    std::uint64_t changes = 0;
    bool operator==(const Revision&) const = default;
  };
  [[nodiscard]] Revision revision() const { return {id_, changes_}; }
  [[nodiscard]] const UsageTotals& usage_tracker() const { return usage_tracker_; }
  [[nodiscard]] const std::vector<std::string>& system_prompt() const { return system_prompt_; }
  [[nodiscard]] const PermissionPolicy& permission_policy() const { return permission_policy_; }
  [[nodiscard]] const HookRunner& hook_runner() const { return hook_runner_; }
  [[nodiscard]] std::uint64_t max_iterations() const { return max_iterations_; }
  void set_max_iterations(std::uint64_t limit) { max_iterations_ = limit; }
  // Whether a TurnResult carries copies of the turn's messages (by
  // default). Without, a caller reads them from the session, from
  // first_message on: a long answer or tool output is then held once.
  void set_turn_messages_in_result(bool copy) { turn_messages_in_result_ = copy; }

 private:
  ConversationMessage run_tool_call(const ContentBlock::ToolUse& call,
                                    PermissionPrompter* prompter);

  std::unique_ptr<ApiClient> api_client_;
  std::unique_ptr<ToolExecutor> tool_executor_;
  Session session_;
  std::vector<std::string> system_prompt_;
  HookRunner hook_runner_;
  PermissionPolicy permission_policy_;
  std::uint64_t max_iterations_ = k_unlimited_iterations;
  bool turn_messages_in_result_ = true;
  UsageTotals usage_tracker_;
  std::uint64_t id_;
  std::uint64_t changes_ = 0;
};

// Builds a runtime with no iteration limit; the usage totals are rebuilt from
// the session's messages. A sub-agent passes empty hook lists.
[[nodiscard]] ConversationRuntime new_conversation_runtime(
    Session session, std::unique_ptr<ApiClient> api_client,
    std::unique_ptr<ToolExecutor> tool_executor, PermissionPolicy permission_policy,
    std::vector<std::string> system_prompt, HookRunner hook_runner);

// The usage recorded in the messages, as a runtime built over them starts.
[[nodiscard]] UsageTotals usage_totals_from_session(const Session& session);

struct AssistantMessage {
  ConversationMessage message;
  std::optional<TokenUsage> usage;
};

// Folds one response's events into an assistant message.
[[nodiscard]] std::expected<AssistantMessage, RuntimeError> build_assistant_message(
    const std::vector<AssistantEvent>& events);
// The same, taking the texts over instead of copying them.
[[nodiscard]] std::expected<AssistantMessage, RuntimeError> build_assistant_message(
    std::vector<AssistantEvent>&& events);

// Appends hook messages to a tool output under "Hook feedback" (or
// "Hook feedback (denied)").
[[nodiscard]] std::string merge_hook_feedback(const std::vector<std::string>& messages,
                                              std::string_view output, bool denied);
// The same in place, for a tool's output, which may be tens of MiB. Where
// memory cannot hold the longer text, the feedback replaces the output's end.
void add_hook_feedback(std::string& output, const std::vector<std::string>& messages, bool denied);

// The output of a tool a pre-tool hook denied.
[[nodiscard]] std::string format_hook_denial(const HookOutcome& outcome,
                                             std::string_view default_text);

[[nodiscard]] ConversationMessage tool_result_message(std::string tool_use_id,
                                                      std::string tool_name, std::string output,
                                                      bool is_error);

}  // namespace velk::runtime
