#include "runtime/conversation.h"

#include <atomic>
#include <new>
#include <utility>

#include "platform/process.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace velk::runtime {

namespace {

using platform::join;

std::atomic<std::uint64_t> next_runtime_id{1};

constexpr const char* k_no_memory_for_answer =
    "not enough memory to send the conversation to the model or hold its answer";
constexpr const char* k_no_memory_for_prompt = "not enough memory to hold the prompt";

// Runs one event's hooks as work that a Ctrl-C stops: it is acknowledged
// as stopping them, and one that came between two hooks counts as well.
template <typename Run>
HookOutcome run_hooks_until_ctrl_c(HookEvent event, const std::vector<std::string>& commands,
                                   std::string_view tool_name, Run run) {
  if (commands.empty()) return run();
  platform::InterruptibleWork work("the " + std::string(hook_event_text(event)) + " hook of `" +
                                   platform::strip_control_chars(tool_name) + "`");
  HookOutcome outcome = run();
  if (work.take_interrupt() != platform::WorkInterrupt::None) outcome.interrupted = true;
  return outcome;
}

// Once velk has begun to quit (SIGTERM, SIGHUP, a quitting Ctrl-C, the
// Ctrl-C that stops its wait for sub-agents) nothing new starts: no model
// request, hook or tool, in sub-agents too. What it was running is being
// ended, and the turn is saved as it stands.
bool quitting() { return platform::quitting(); }

std::string quit_before(std::string_view tool_name) {
  return "velk quit before running `" + std::string(tool_name) + "`";
}

}  // namespace

UsageTotals usage_totals_from_session(const Session& session) {
  UsageTotals totals;
  for (const ConversationMessage& message : session.messages) {
    if (message.usage) totals.record(*message.usage);
  }
  return totals;
}

ConversationRuntime::ConversationRuntime(Session session, std::unique_ptr<ApiClient> api_client,
                                         std::unique_ptr<ToolExecutor> tool_executor,
                                         PermissionPolicy permission_policy,
                                         std::vector<std::string> system_prompt,
                                         HookRunner hook_runner)
    : api_client_(std::move(api_client)),
      tool_executor_(std::move(tool_executor)),
      session_(std::move(session)),
      system_prompt_(std::move(system_prompt)),
      hook_runner_(std::move(hook_runner)),
      permission_policy_(std::move(permission_policy)),
      usage_tracker_(usage_totals_from_session(session_)),
      id_(next_runtime_id.fetch_add(1, std::memory_order_relaxed)) {}

ConversationRuntime new_conversation_runtime(Session session, std::unique_ptr<ApiClient> api_client,
                                             std::unique_ptr<ToolExecutor> tool_executor,
                                             PermissionPolicy permission_policy,
                                             std::vector<std::string> system_prompt,
                                             HookRunner hook_runner) {
  return ConversationRuntime(std::move(session), std::move(api_client), std::move(tool_executor),
                             std::move(permission_policy), std::move(system_prompt),
                             std::move(hook_runner));
}

std::expected<TurnResult, RuntimeError> ConversationRuntime::run_turn(
    std::string_view user_input, PermissionPrompter* prompter) {
  // The user message stays in the session whatever happens next, unless
  // memory cannot take it or its first request (see below).
  try {
    session_.messages.push_back(ConversationMessage::user_text(std::string(user_input)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(RuntimeError{k_no_memory_for_prompt, false, true});
  }
  ++changes_;

  TurnResult result;
  result.first_message = session_.messages.size() - 1;
  for (;;) {
    ++result.iterations;
    if (quitting()) return std::unexpected(RuntimeError{"velk quit before the next model request"});
    // Until now a key press soon after a Ctrl-C that one of the last
    // reply's commands got quit; from here one stops this request, as a
    // first Ctrl-C does.
    platform::withdraw_quit_promise();
    if (result.iterations > max_iterations_) {
      return std::unexpected(
          RuntimeError{"conversation loop exceeded the maximum number of iterations"});
    }

    // The events are dropped once the message is built, so a long answer's
    // deltas are not held beside its text and the session's copy of it. The
    // conversation is lent to the request rather than copied into it.
    // A request or an answer that memory runs out for (a limit on memory)
    // fails the turn; the conversation comes back first.
    auto assistant = [&]() -> std::expected<AssistantMessage, RuntimeError> {
      TurnRequest request{std::move(system_prompt_), std::move(session_.messages)};
      auto events = [&]() -> std::expected<std::vector<AssistantEvent>, RuntimeError> {
        try {
          return api_client_->stream_request(request);
        } catch (const std::bad_alloc&) {
          return std::unexpected(RuntimeError{k_no_memory_for_answer});
        }
      }();
      system_prompt_ = std::move(request.system_prompt);
      session_.messages = std::move(request.messages);
      if (!events) return std::unexpected(std::move(events.error()));
      try {
        return build_assistant_message(std::move(*events));
      } catch (const std::bad_alloc&) {
        return std::unexpected(RuntimeError{k_no_memory_for_answer});
      }
    }();
    if (!assistant) {
      // The prompt alone, which memory could not send: the conversation
      // goes back to how it was, so the next prompt is not held up by it,
      // and the caller keeps it. (A prompt that went out stays, whatever
      // became of its answer.)
      if (assistant.error().not_sent_for_memory && result.iterations == 1) {
        session_.messages.pop_back();
        ++changes_;
        assistant.error().prompt_returned = true;
      }
      return std::unexpected(std::move(assistant.error()));
    }
    if (assistant->usage) usage_tracker_.record(*assistant->usage);

    std::vector<ContentBlock::ToolUse> pending;
    for (const ContentBlock& block : assistant->message.blocks) {
      if (const auto* use = block.as_tool_use()) pending.push_back(*use);
    }
    if (turn_messages_in_result_) result.assistant_messages.push_back(assistant->message);
    session_.messages.push_back(std::move(assistant->message));
    ++changes_;

    if (pending.empty()) {
      result.usage = usage_tracker_.cumulative;
      return result;
    }
    for (const ContentBlock::ToolUse& call : pending) {
      // Appended at once so the next call's permission check sees it.
      ConversationMessage tool_message = run_tool_call(call, prompter);
      if (turn_messages_in_result_) result.tool_results.push_back(tool_message);
      session_.messages.push_back(std::move(tool_message));
      ++changes_;
    }
  }
}

ConversationMessage ConversationRuntime::run_tool_call(const ContentBlock::ToolUse& call,
                                                       PermissionPrompter* prompter) {
  auto not_run = [&](const std::vector<std::string>& hook_messages) {
    const std::string told = quit_before(call.name);
    tool_executor_->not_run(call.name, told);
    return tool_result_message(call.id, call.name, merge_hook_feedback(hook_messages, told, false),
                               true);
  };
  if (quitting()) return not_run({});
  PermissionVerdict verdict =
      authorize_permission(permission_policy_, call.name, call.input, prompter);
  // A question cut short by the signal is no answer.
  if (quitting()) return not_run({});
  if (auto* deny = std::get_if<PermissionDeny>(&verdict)) {
    return tool_result_message(call.id, call.name, std::move(deny->reason), true);
  }

  const HookOutcome pre = run_hooks_until_ctrl_c(
      HookEvent::PreToolUse, hook_runner_.pre_tool_use, call.name,
      [&] { return run_pre_tool_hooks(hook_runner_, call.name, call.input); });
  if (pre.interrupted) {
    // The user asked to stop before the tool ran: it does not run at all.
    const std::string stopped =
        "PreToolUse hook interrupted by Ctrl-C; `" + call.name + "` did not run";
    tool_executor_->not_run(call.name, stopped);
    return tool_result_message(call.id, call.name,
                               merge_hook_feedback(pre.messages, stopped, false), true);
  }
  if (pre.quit || quitting()) return not_run(pre.messages);
  if (pre.denied) {
    return tool_result_message(
        call.id, call.name,
        format_hook_denial(pre, "PreToolUse hook denied tool `" + call.name + "`"), true);
  }

  std::string output;
  bool execution_failed = false;
  if (auto executed = tool_executor_->execute(call.name, call.input)) {
    output = std::move(*executed);
  } else {
    output = std::move(executed.error().message);
    execution_failed = true;
  }
  // Without feedback the output stays as it is (it may be megabytes long).
  add_hook_feedback(output, pre.messages, false);

  HookOutcome post =
      run_hooks_until_ctrl_c(HookEvent::PostToolUse, hook_runner_.post_tool_use, call.name, [&] {
        return run_post_tool_hooks(hook_runner_, call.name, call.input, output, execution_failed);
      });
  // The tool has run: its result stays, and says the hooks were cut short.
  if (post.interrupted)
    post.messages.push_back("PostToolUse hook interrupted by Ctrl-C after `" + call.name +
                            "` had finished");
  if (post.quit)
    post.messages.push_back("PostToolUse hooks cut short: velk quit after `" + call.name +
                            "` had finished");
  add_hook_feedback(output, post.messages, post.denied);
  return tool_result_message(call.id, call.name, std::move(output),
                             execution_failed || post.denied);
}

std::expected<AssistantMessage, RuntimeError> build_assistant_message(
    const std::vector<AssistantEvent>& events) {
  return build_assistant_message(std::vector<AssistantEvent>(events));
}

std::expected<AssistantMessage, RuntimeError> build_assistant_message(
    std::vector<AssistantEvent>&& events) {
  // The length of the text run starting at each event, so every block's
  // text is sized once instead of growing delta by delta; a run's first
  // delta is taken over rather than copied (a streamed block comes as one).
  auto run_length = [&](std::size_t from) {
    std::size_t length = 0;
    for (std::size_t i = from; i < events.size(); ++i) {
      if (std::holds_alternative<AssistantEvent::ToolUse>(events[i].value)) break;
      if (const auto* delta = std::get_if<AssistantEvent::TextDelta>(&events[i].value))
        length += delta->text.size();
    }
    return length;
  };
  std::string text;
  std::vector<ContentBlock> blocks;
  bool stopped = false;
  std::optional<TokenUsage> usage;
  for (std::size_t i = 0; i < events.size(); ++i) {
    AssistantEvent& event = events[i];
    if (auto* delta = std::get_if<AssistantEvent::TextDelta>(&event.value)) {
      if (text.empty() && !delta->text.empty()) {
        const std::size_t length = run_length(i);
        text = std::move(delta->text);
        text.reserve(length);
      } else {
        text.append(delta->text);
        // Each piece goes as soon as it is in: a long text is not held twice.
        std::string().swap(delta->text);
      }
    } else if (auto* use = std::get_if<AssistantEvent::ToolUse>(&event.value)) {
      if (!text.empty()) blocks.emplace_back(ContentBlock::Text{std::exchange(text, {})});
      blocks.emplace_back(
          ContentBlock::ToolUse{std::move(use->id), std::move(use->name), std::move(use->input)});
    } else if (const auto* reported = std::get_if<AssistantEvent::Usage>(&event.value)) {
      usage = reported->usage;
    } else {
      stopped = true;  // later events are still folded
    }
  }
  if (!text.empty()) blocks.emplace_back(ContentBlock::Text{std::move(text)});
  if (!stopped) {
    return std::unexpected(RuntimeError{"assistant stream ended without a message stop event"});
  }
  if (blocks.empty()) return std::unexpected(RuntimeError{"assistant stream produced no content"});

  AssistantMessage out;
  out.message.role = MessageRole::Assistant;
  out.message.blocks = std::move(blocks);
  out.message.usage = usage;
  out.usage = usage;
  return out;
}

std::string merge_hook_feedback(const std::vector<std::string>& messages, std::string_view output,
                                bool denied) {
  std::string merged(output);
  add_hook_feedback(merged, messages, denied);
  return merged;
}

void add_hook_feedback(std::string& output, const std::vector<std::string>& messages, bool denied) {
  if (messages.empty()) return;
  const std::string_view label = denied ? "Hook feedback (denied)" : "Hook feedback";
  std::string feedback = std::string(label) + ":\n" + join(messages, "\n");
  if (platform::trim(output).empty()) {
    output = std::move(feedback);
    return;
  }
  try {
    // Sized once: growing a long output in place would take twice its room.
    std::string merged;
    merged.reserve(output.size() + 2 + feedback.size());
    merged.append(output).append("\n\n").append(feedback);
    output = std::move(merged);
  } catch (const std::bad_alloc&) {
    // No room for a longer copy (a limit on memory): the feedback takes the
    // place of the output's end, in the room the output already holds.
    const std::string tail = "\n…[cut to make room for the hook feedback]\n\n" + feedback;
    if (tail.size() > output.size()) return;
    std::size_t keep = output.size() - tail.size();
    while (keep > 0 && (static_cast<unsigned char>(output[keep]) & 0xC0) == 0x80) --keep;
    output.resize(keep);
    output.append(tail);
  }
}

std::string format_hook_denial(const HookOutcome& outcome, std::string_view default_text) {
  if (outcome.messages.empty()) return std::string(default_text);
  return join(outcome.messages, "\n");
}

ConversationMessage tool_result_message(std::string tool_use_id, std::string tool_name,
                                        std::string output, bool is_error) {
  ConversationMessage message;
  message.role = MessageRole::Tool;
  message.blocks.emplace_back(ContentBlock::ToolResult{std::move(tool_use_id), std::move(tool_name),
                                                       std::move(output), is_error});
  return message;
}

}  // namespace velk::runtime
