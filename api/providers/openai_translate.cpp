#include "api/providers/openai_translate.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace velk::api {

namespace {

std::string flatten_tool_result(const std::vector<ToolResultContentBlock>& content) {
  std::string text;
  bool first = true;
  for (const auto& block : content) {
    if (!first) text += '\n';
    first = false;
    if (const auto* t = std::get_if<ToolResultContentBlock::Text>(&block.value)) {
      text += t->text;
    } else if (const auto* j = std::get_if<ToolResultContentBlock::Json>(&block.value)) {
      text += json::to_compact_text(j->value);
    }
  }
  return text;
}

// The one message of an assistant turn; none when it holds neither text nor
// tool calls.
std::optional<json::Value> translate_assistant_message(const InputMessage& message) {
  std::string text;
  json::Value calls = json::Value::array();
  for (const auto& block : message.content) {
    if (const auto* t = std::get_if<InputContentBlock::Text>(&block.value)) {
      text += t->text;
    } else if (const auto* use = std::get_if<InputContentBlock::ToolUse>(&block.value)) {
      calls.push_back(json::Value{
          {"id", use->id},
          {"type", "function"},
          {"function", json::Value{{"name", use->name}, {"arguments", json::to_compact_text(use->input)}}},
      });
    }
  }
  if (text.empty() && calls.empty()) return std::nullopt;
  json::Value out = json::Value::object();
  out["role"] = "assistant";
  out["content"] = text.empty() ? json::Value(nullptr) : json::Value(text);
  if (!calls.empty()) out["tool_calls"] = std::move(calls);
  return out;
}

json::Value translate_tool_choice(const ToolChoice& choice) {
  if (std::holds_alternative<ToolChoice::Auto>(choice.value)) return "auto";
  if (std::holds_alternative<ToolChoice::Any>(choice.value)) return "required";
  const auto& tool = std::get<ToolChoice::Tool>(choice.value);
  return json::Value{{"type", "function"}, {"function", json::Value{{"name", tool.name}}}};
}

}  // namespace

std::optional<json::Value> translate_input_block(const InputContentBlock& block) {
  if (const auto* t = std::get_if<InputContentBlock::Text>(&block.value)) {
    return json::Value{{"role", "user"}, {"content", t->text}};
  }
  if (const auto* r = std::get_if<InputContentBlock::ToolResult>(&block.value)) {
    return json::Value{{"role", "tool"},
                       {"tool_call_id", r->tool_use_id},
                       {"content", flatten_tool_result(r->content)},
                       {"is_error", r->is_error}};
  }
  return std::nullopt;
}

json::Value translate_tool_definition(const ToolDefinition& tool) {
  json::Value function = json::Value::object();
  function["name"] = tool.name;
  function["description"] = tool.description ? json::Value(*tool.description) : json::Value(nullptr);
  function["parameters"] = tool.input_schema;
  return json::Value{{"type", "function"}, {"function", std::move(function)}};
}

json::Value build_chat_completion_request(const MessageRequest& request) {
  json::Value messages = json::Value::array();
  if (request.system && !request.system->empty()) {
    messages.push_back(json::Value{{"role", "system"}, {"content", *request.system}});
  }
  for (const auto& message : request.messages) {
    if (message.role == "assistant") {
      if (auto out = translate_assistant_message(message)) messages.push_back(std::move(*out));
      continue;
    }
    for (const auto& block : message.content) {
      if (auto out = translate_input_block(block)) messages.push_back(std::move(*out));
    }
  }

  json::Value body = json::Value::object();
  body["model"] = request.model;
  body["max_tokens"] = request.max_tokens;
  body["messages"] = std::move(messages);
  body["stream"] = request.stream;
  if (request.tools && !request.tools->empty()) {
    json::Value tools = json::Value::array();
    for (const auto& tool : *request.tools) tools.push_back(translate_tool_definition(tool));
    body["tools"] = std::move(tools);
  }
  if (request.tool_choice) body["tool_choice"] = translate_tool_choice(*request.tool_choice);
  return body;
}

std::string chat_completion_request_body(const MessageRequest& request) {
  return json::to_compact_text(build_chat_completion_request(request));
}

std::string map_finish_reason(std::string_view finish_reason) {
  if (finish_reason == "stop") return "end_turn";
  if (finish_reason == "tool_calls") return "tool_use";
  return std::string(finish_reason);
}

std::expected<MessageResponse, ApiError> translate_chat_completion(ChatCompletionResponse response,
                                                                   std::string_view model) {
  if (response.choices.empty()) {
    return std::unexpected(ApiError(ApiError::InvalidSseFrame{"chat completion response missing choices"}));
  }
  ChatChoice& choice = response.choices.front();

  MessageResponse out;
  out.id = std::move(response.id);
  out.type = "message";
  out.role = std::move(choice.message.role);
  if (choice.message.content && !choice.message.content->empty()) {
    out.content.push_back(OutputContentBlock{OutputContentBlock::Text{std::move(*choice.message.content)}});
  }
  if (choice.message.tool_calls) {
    for (auto& call : *choice.message.tool_calls) {
      auto input = json::parse_value(call.function.arguments);
      json::Value value = input ? std::move(*input) : json::Value{{"raw", call.function.arguments}};
      out.content.push_back(OutputContentBlock{
          OutputContentBlock::ToolUse{std::move(call.id), std::move(call.function.name), std::move(value)}});
    }
  }
  out.model = response.model.empty() ? std::string(model) : std::move(response.model);
  if (choice.finish_reason) out.stop_reason = map_finish_reason(*choice.finish_reason);
  if (response.usage) {
    out.usage.input_tokens = response.usage->prompt_tokens;
    out.usage.output_tokens = response.usage->completion_tokens;
  }
  return out;
}

}  // namespace velk::api
