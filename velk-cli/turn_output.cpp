#include "velk-cli/turn_output.h"

#include <nlohmann/json.hpp>

#include "platform/utf8.h"

namespace velk::cli {
namespace {

using nlohmann::json;

json usage_json(const runtime::TokenUsage& usage) {
  return json{{"cache_creation_input_tokens", usage.cache_creation_input_tokens},
              {"cache_read_input_tokens", usage.cache_read_input_tokens},
              {"input_tokens", usage.input_tokens},
              {"output_tokens", usage.output_tokens}};
}

}  // namespace

std::string final_assistant_text(const std::vector<runtime::ConversationMessage>& assistant_messages) {
  std::string text;
  if (assistant_messages.empty()) return text;
  for (const runtime::ContentBlock& block : assistant_messages.back().blocks) {
    if (const auto* part = block.as_text()) text += part->text;
  }
  return text;
}

std::string render_one_shot_json(const runtime::TurnResult& result, std::string_view model) {
  json tool_uses = json::array();
  for (const runtime::ConversationMessage& message : result.assistant_messages) {
    for (const runtime::ContentBlock& block : message.blocks) {
      if (const auto* use = block.as_tool_use()) {
        tool_uses.push_back(json{{"id", use->id}, {"input", use->input}, {"name", use->name}});
      }
    }
  }
  json tool_results = json::array();
  for (const runtime::ConversationMessage& message : result.tool_results) {
    for (const runtime::ContentBlock& block : message.blocks) {
      if (const auto* done = block.as_tool_result()) {
        tool_results.push_back(json{{"is_error", done->is_error},
                                    {"output", done->output},
                                    {"tool_name", done->tool_name},
                                    {"tool_use_id", done->tool_use_id}});
      }
    }
  }
  const json object{{"iterations", result.iterations},
                    {"message", final_assistant_text(result.assistant_messages)},
                    {"model", std::string(model)},
                    {"tool_results", std::move(tool_results)},
                    {"tool_uses", std::move(tool_uses)},
                    {"usage", usage_json(result.usage)}};
  // Tool output may carry bytes that are not UTF-8; they are replaced rather
  // than failing the whole answer.
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string truncate_for_prompt(std::string_view text, std::size_t limit) {
  if (platform::count_scalars(text) > limit) {
    return std::string(platform::trim_end(platform::take_scalars(text, limit))) + "\n…[truncated]";
  }
  return std::string(platform::trim(text));
}

}  // namespace velk::cli
