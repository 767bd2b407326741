/*
 * Converts the runtime's conversation into a streaming messages-API request, and helps map the
 * reply back to runtime types. turn_message_request sends each turn message through
 * to_input_message and to_input_blocks, joins the system prompt parts, and takes max_tokens from
 * the model. The other functions serve the reading side: they convert usage, write tool input as
 * text, and scan a list of assistant events for an answer or a stop.
 */
#include "api/turn_request.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "api/models.h"
#include "platform/json.h"

namespace velk::api {

std::vector<InputContentBlock> to_input_blocks(const std::vector<runtime::ContentBlock>& blocks) {
  std::vector<InputContentBlock> out;
  out.reserve(blocks.size());
  for (const runtime::ContentBlock& block : blocks) {
    // A block of none of the three kinds is skipped, so out may be shorter than blocks.
    if (const auto* text = block.as_text()) {
      out.push_back(InputContentBlock{InputContentBlock::Text{text->text}});
    } else if (const auto* tool = block.as_tool_use()) {
      auto parsed = platform::json::parse_value(tool->input);
      // Tool input that does not parse as JSON is still sent, wrapped in an object under the key
      // raw.
      nlohmann::json input = parsed ? std::move(*parsed) : nlohmann::json{{"raw", tool->input}};
      out.push_back(
          InputContentBlock{InputContentBlock::ToolUse{tool->id, tool->name, std::move(input)}});
    } else if (const auto* result = block.as_tool_result()) {
      // Built in place: a braced list would copy the output (it may be
      // megabytes) once more.
      std::vector<ToolResultContentBlock> content;
      content.push_back(ToolResultContentBlock{ToolResultContentBlock::Text{result->output}});
      out.push_back(InputContentBlock{InputContentBlock::ToolResult{
          result->tool_use_id, std::move(content), result->is_error}});
    }
  }
  return out;
}

std::optional<InputMessage> to_input_message(const runtime::ConversationMessage& message) {
  // Messages with no blocks are dropped, and every role other than Assistant is sent as user.
  if (message.blocks.empty()) return std::nullopt;
  return InputMessage{message.role == runtime::MessageRole::Assistant ? "assistant" : "user",
                      to_input_blocks(message.blocks)};
}

MessageRequest turn_message_request(std::string model, const runtime::TurnRequest& turn) {
  MessageRequest out;
  // max_tokens is read before model is moved into the request.
  out.max_tokens = max_tokens_for_model(model);
  out.model = std::move(model);
  for (const runtime::ConversationMessage& message : turn.messages) {
    if (auto converted = to_input_message(message)) out.messages.push_back(std::move(*converted));
  }
  if (!turn.system_prompt.empty()) {
    std::string system;
    for (std::size_t i = 0; i < turn.system_prompt.size(); ++i) {
      // Parts are joined with a blank line, so {"a","b"} becomes a, two newlines, then b. An empty
      // list leaves system unset.
      if (i > 0) system += "\n\n";
      system += turn.system_prompt[i];
    }
    out.system = std::move(system);
  }
  out.stream = true;
  return out;
}

runtime::TokenUsage to_token_usage(const Usage& usage) {
  return runtime::TokenUsage{usage.input_tokens, usage.output_tokens,
                             usage.cache_creation_input_tokens, usage.cache_read_input_tokens};
}

std::string tool_use_input_text(const OutputContentBlock::ToolUse& tool, bool streaming) {
  // When streaming, an empty object gives empty text instead of {}; any other input is written
  // compactly.
  if (streaming && tool.input.is_object() && tool.input.empty()) return {};
  return platform::json::to_compact_text(tool.input);
}

// True once any text delta or tool use appears; other event kinds do not count as an answer.
bool holds_answer(const std::vector<runtime::AssistantEvent>& events) {
  for (const runtime::AssistantEvent& event : events) {
    if (std::holds_alternative<runtime::AssistantEvent::TextDelta>(event.value) ||
        std::holds_alternative<runtime::AssistantEvent::ToolUse>(event.value)) {
      return true;
    }
  }
  return false;
}

bool holds_message_stop(const std::vector<runtime::AssistantEvent>& events) {
  for (const runtime::AssistantEvent& event : events) {
    if (std::holds_alternative<runtime::AssistantEvent::MessageStop>(event.value)) return true;
  }
  return false;
}

}  // namespace velk::api
