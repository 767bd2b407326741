/*
 * Turns one model response into the runtime's assistant events for a sub-agent, and runs only the
 * sub-agent's own tools. StreamState takes each streamed event through std::visit: text becomes an
 * event at once, while a tool call waits in `pending` under its block index, gathering JSON
 * fragments until that block stops. collect_stream_blocks serves both this streaming path and
 * response_to_subagent_events, which opens and closes each block of a complete response in turn.
 * If the stream yields no message stop, the same request is sent once more without streaming.
 * SubagentToolExecutor checks the allow list, parses the input and passes it to execute_tool.
 */
#include "tools/subagent_client.h"

#include <new>
#include <utility>

#include "api/error.h"
#include "api/turn_request.h"
#include "platform/json.h"
#include "tools/dispatcher.h"

namespace velk::tools {
namespace {

using runtime::AssistantEvent;
using runtime::RuntimeError;
using Events = std::vector<AssistantEvent>;

// Stream-open, stream-read and send failures all become the same RuntimeError carrying the
// provider's formatted error text.
RuntimeError api_failure(const api::ApiError& error) {
  return RuntimeError{api::format_api_error(error)};
}

// A tool call without arguments streams no input at all: its input is the
// empty object, which is what the model sent.
AssistantEvent tool_use_event(PendingToolUse tool) {
  if (tool.input.empty()) tool.input = "{}";
  return AssistantEvent::ToolUse{std::move(tool.id), std::move(tool.name), std::move(tool.input)};
}

// Collects one streamed response; stream_subagent_response dispatches each event to the `on`
// overload for its kind, and `saw_stop` records whether the provider sent its own message stop.
struct StreamState {
  Events events;
  std::map<std::uint32_t, PendingToolUse> pending;
  bool saw_stop = false;

  // Every block of the start message is filed under index 0, so through insert_or_assign a later
  // tool call there replaces an earlier one.
  void on(const api::MessageStartEvent& e) {
    for (const api::OutputContentBlock& block : e.message.content) {
      collect_stream_blocks(block, 0, events, pending, true);
    }
  }
  void on(const api::ContentBlockStartEvent& e) {
    collect_stream_blocks(e.content_block, e.index, events, pending, true);
  }
  // Takes the event by non-const reference so the text can be moved out; empty text adds no event,
  // and fragments for an index with no pending tool call are dropped.
  void on(api::ContentBlockDeltaEvent& e) {
    if (auto* text = std::get_if<api::ContentBlockDelta::TextDelta>(&e.delta.value)) {
      if (!text->text.empty()) events.emplace_back(AssistantEvent::TextDelta{std::move(text->text)});
    } else if (const auto* json = std::get_if<api::ContentBlockDelta::InputJsonDelta>(&e.delta.value)) {
      if (auto it = pending.find(e.index); it != pending.end()) it->second.input += json->partial_json;
    }
  }
  // extract removes the tool call from `pending`; a stop for a text block or an unknown index
  // gives an empty node and adds nothing.
  void on(const api::ContentBlockStopEvent& e) {
    auto node = pending.extract(e.index);
    if (!node.empty()) events.push_back(tool_use_event(std::move(node.mapped())));
  }
  // A missing input count becomes 0, and the last two counters are passed as zero.
  void on(const api::MessageDeltaEvent& e) {
    // The cache counters of a delta are not carried over.
    events.emplace_back(AssistantEvent::Usage{
        runtime::TokenUsage{e.usage.input_tokens.value_or(0), e.usage.output_tokens, 0, 0}});
  }
  void on(const api::MessageStopEvent&) {
    saw_stop = true;
    events.emplace_back(AssistantEvent::MessageStop{});
  }
};

}  // namespace

// Kinds other than text and tool use are ignored; `streaming` only chooses how tool_use_input_text
// reads the tool's starting input.
void collect_stream_blocks(const api::OutputContentBlock& block, std::uint32_t index, Events& events,
                           std::map<std::uint32_t, PendingToolUse>& pending, bool streaming) {
  if (const auto* text = std::get_if<api::OutputContentBlock::Text>(&block.value)) {
    if (!text->text.empty()) events.emplace_back(AssistantEvent::TextDelta{text->text});
    return;
  }
  if (const auto* tool = std::get_if<api::OutputContentBlock::ToolUse>(&block.value)) {
    pending.insert_or_assign(index,
                             PendingToolUse{tool->id, tool->name, api::tool_use_input_text(*tool, streaming)});
  }
}

// Each block gets its own index and any tool call is finished right away, so events keep the
// response's block order; usage and the message stop always come last.
Events response_to_subagent_events(const api::MessageResponse& response) {
  Events events;
  std::map<std::uint32_t, PendingToolUse> pending;
  std::uint32_t index = 0;
  for (const api::OutputContentBlock& block : response.content) {
    collect_stream_blocks(block, index, events, pending, false);
    if (auto node = pending.extract(index); !node.empty()) {
      events.push_back(tool_use_event(std::move(node.mapped())));
    }
    ++index;
  }
  events.emplace_back(AssistantEvent::Usage{api::to_token_usage(response.usage)});
  events.emplace_back(AssistantEvent::MessageStop{});
  return events;
}

std::expected<Events, RuntimeError> stream_subagent_response(const api::ProviderClient& client,
                                                             const api::MessageRequest& request) {
  auto stream = client.stream_message(request);
  if (!stream) return std::unexpected(api_failure(stream.error()));
  StreamState state;
  for (;;) {
    auto event = stream->next_event();
    if (!event) return std::unexpected(api_failure(event.error()));
    // An empty event marks the end of the stream; an error at any point abandons the events
    // gathered so far.
    if (!*event) break;
    std::visit([&state](auto& e) { state.on(e); }, (*event)->value);
  }
  // Tool calls still pending were never finished and are dropped.
  if (!state.saw_stop && api::holds_answer(state.events)) {
    state.events.emplace_back(AssistantEvent::MessageStop{});
  }
  if (api::holds_message_stop(state.events)) return std::move(state.events);

  // Nothing usable came: ask once more without streaming.
  api::MessageRequest once = request;
  once.stream = false;
  auto complete = client.send_message(once);
  if (!complete) return std::unexpected(api_failure(complete.error()));
  return response_to_subagent_events(*complete);
}

SubagentApiClient::SubagentApiClient(std::string model, api::ProviderClient client,
                                     AllowedToolSet allowed_tools)
    : model_(std::move(model)), client_(std::move(client)), allowed_tools_(std::move(allowed_tools)) {}

// Tool definitions are set only when there are some, yet tool_choice becomes Auto whenever the
// allowed set is non-empty.
api::MessageRequest SubagentApiClient::build_request(const runtime::TurnRequest& request) const {
  api::MessageRequest out = api::turn_message_request(model_, request);
  if (auto definitions = subagent_tool_definitions(allowed_tools_); !definitions.empty()) {
    out.tools = std::move(definitions);
  }
  if (!allowed_tools_.empty()) out.tool_choice = api::ToolChoice{api::ToolChoice::Auto{}};
  return out;
}

// Both entry points send the same request; `stream` takes its argument by value and forwards it.
std::expected<Events, RuntimeError> SubagentApiClient::stream(runtime::TurnRequest request) {
  return stream_request(request);
}

std::expected<Events, RuntimeError> SubagentApiClient::stream_request(const runtime::TurnRequest& request) {
  const api::MessageRequest message_request = build_request(request);
  return stream_subagent_response(client_, message_request);
}

SubagentToolExecutor::SubagentToolExecutor(AllowedToolSet allowed_tools)
    : allowed_tools_(std::move(allowed_tools)) {}

std::expected<std::string, runtime::ToolError> SubagentToolExecutor::execute(std::string_view tool_name,
                                                                             std::string_view input) {
  // The allow list is checked before the input is parsed, so a tool outside it is refused even
  // with malformed input.
  if (!allowed_tools_.contains(tool_name)) {
    return std::unexpected(
        runtime::ToolError{"tool `" + std::string(tool_name) + "` is not enabled for this sub-agent"});
  }
  // Only bad_alloc is caught, covering parsing and the tool run; any other exception leaves this
  // function.
  try {
    auto value = platform::json::parse_value(input);
    if (!value) {
      return std::unexpected(runtime::ToolError{"invalid tool input JSON: " + value.error().to_string()});
    }
    auto result = execute_tool(tool_name, *value);
    if (!result) return std::unexpected(runtime::ToolError{std::move(result.error())});
    return std::move(*result);
  } catch (const std::bad_alloc&) {
    // Only this call fails; a tool whose work was done says so itself.
    return std::unexpected(runtime::ToolError{not_enough_memory_to_run(tool_name)});
  }
}

}  // namespace velk::tools
