/*
 * Converts the Messages request model into a chat-completions request and converts a
 * chat-completions reply back into a MessageResponse. Requests can be built two ways:
 * build_chat_completion_request assembles a json::Value, while chat_completion_request_body writes
 * the same messages, tools and tool choice straight into one string, with keys in sorted order.
 * Both paths share flatten_tool_result and translate_tool_choice. On the reply side,
 * translate_chat_completion reads only the first choice and maps its finish reason with
 * map_finish_reason.
 */
#include "api/providers/openai_translate.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace velk::api {

namespace {

// Joins the result's blocks with "\n". For example, Text "a" followed by Json {"x":1} gives
// "a\n{\"x\":1}". A block of any other kind adds nothing but still gets its separator, and an
// empty list gives "".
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
  // Text blocks are concatenated with no separator between them.
  std::string text;
  json::Value calls = json::Value::array();
  for (const auto& block : message.content) {
    if (const auto* t = std::get_if<InputContentBlock::Text>(&block.value)) {
      text += t->text;
    } else if (const auto* use = std::get_if<InputContentBlock::ToolUse>(&block.value)) {
      // The tool input travels as compact JSON text in "arguments", not as a nested object.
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
  // A turn that holds only tool calls still sends "content", as null.
  out["content"] = text.empty() ? json::Value(nullptr) : json::Value(text);
  if (!calls.empty()) out["tool_calls"] = std::move(calls);
  return out;
}

json::Value translate_tool_choice(const ToolChoice& choice) {
  // Auto becomes "auto", Any becomes "required", and the remaining case names one function.
  if (std::holds_alternative<ToolChoice::Auto>(choice.value)) return "auto";
  if (std::holds_alternative<ToolChoice::Any>(choice.value)) return "required";
  const auto& tool = std::get<ToolChoice::Tool>(choice.value);
  return json::Value{{"type", "function"}, {"function", json::Value{{"name", tool.name}}}};
}

}  // namespace

// The role here is always "user" or "tool". Any other block kind, such as a ToolUse, yields
// nothing and is dropped by the callers.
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
  // A missing description is sent as null rather than left out.
  function["description"] = tool.description ? json::Value(*tool.description) : json::Value(nullptr);
  function["parameters"] = tool.input_schema;
  return json::Value{{"type", "function"}, {"function", std::move(function)}};
}

// The system prompt is sent only when non-empty. Each block of a non-assistant turn becomes its
// own message, so a turn with two text blocks gives two user messages.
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
  // An empty tool list is left out, but tool_choice below is still sent when set.
  if (request.tools && !request.tools->empty()) {
    json::Value tools = json::Value::array();
    for (const auto& tool : *request.tools) tools.push_back(translate_tool_definition(tool));
    body["tools"] = std::move(tools);
  }
  if (request.tool_choice) body["tool_choice"] = translate_tool_choice(*request.tool_choice);
  return body;
}

namespace {

// The body is written straight into one string, keys in sorted order, so
// that a long conversation costs one pass over its text: building the JSON
// value first copied every message twice and grew the text piece by piece.
class BodyWriter {
 public:
  // Keeps a reference to `out`, so the writer must not outlive the string it writes into.
  explicit BodyWriter(std::string& out) : out_(out) {}

  void raw(std::string_view text) { out_ += text; }
  void quoted(std::string_view text) { json::append_quoted(out_, text); }

  // `{"content":"…","role":"user"}`
  void user_text(const std::string& text) {
    raw(R"({"content":)");
    quoted(text);
    raw(R"(,"role":"user"})");
  }

  void tool_result(const InputContentBlock::ToolResult& result) {
    raw(R"({"content":)");
    // A lone text block is quoted in place, avoiding the copy flatten_tool_result makes. The text
    // produced is the same either way.
    if (result.content.size() == 1 &&
        std::holds_alternative<ToolResultContentBlock::Text>(result.content.front().value)) {
      quoted(std::get<ToolResultContentBlock::Text>(result.content.front().value).text);
    } else {
      quoted(flatten_tool_result(result.content));
    }
    raw(R"(,"is_error":)");
    raw(result.is_error ? "true" : "false");
    raw(R"(,"role":"tool","tool_call_id":)");
    quoted(result.tool_use_id);
    raw("}");
  }

  // False when the turn gives no message.
  bool assistant(const InputMessage& message) {
    // Points at the last non-empty text; it is read only when exactly one such text exists.
    const std::string* only_text = nullptr;
    std::size_t texts = 0;
    bool calls = false;
    for (const auto& block : message.content) {
      if (const auto* t = std::get_if<InputContentBlock::Text>(&block.value)) {
        // Empty texts are not counted, so texts "" and "hi" take the single-text path and give
        // "hi", the same as the joined form.
        if (t->text.empty()) continue;
        only_text = &t->text;
        ++texts;
      } else if (std::holds_alternative<InputContentBlock::ToolUse>(block.value)) {
        calls = true;
      }
    }
    if (texts == 0 && !calls) return false;
    raw(R"({"content":)");
    if (texts == 0) {
      raw("null");
    } else if (texts == 1) {
      quoted(*only_text);
    } else {
      // Joined before quoting, as one string.
      scratch_.clear();
      for (const auto& block : message.content) {
        if (const auto* t = std::get_if<InputContentBlock::Text>(&block.value)) scratch_ += t->text;
      }
      quoted(scratch_);
    }
    raw(R"(,"role":"assistant")");
    if (calls) {
      raw(R"(,"tool_calls":[)");
      bool first = true;
      for (const auto& block : message.content) {
        const auto* use = std::get_if<InputContentBlock::ToolUse>(&block.value);
        if (!use) continue;
        if (!first) raw(",");
        first = false;
        raw(R"({"function":{"arguments":)");
        // Arguments are a quoted string holding compact JSON text.
        quoted(json::to_compact_text(use->input));
        raw(R"(,"name":)");
        quoted(use->name);
        raw(R"(},"id":)");
        quoted(use->id);
        raw(R"(,"type":"function"})");
      }
      raw("]");
    }
    raw("}");
    return true;
  }

  void tool_definition(const ToolDefinition& tool) {
    raw(R"({"function":{"description":)");
    if (tool.description)
      quoted(*tool.description);
    else
      raw("null");
    raw(R"(,"name":)");
    quoted(tool.name);
    raw(R"(,"parameters":)");
    // The schema is written unquoted, as a JSON value.
    raw(json::to_compact_text(tool.input_schema));
    raw(R"(},"type":"function"})");
  }

 private:
  std::string& out_;
  std::string scratch_;
};

// Room for the whole body, so the text is not copied as it grows.
std::size_t estimated_body_size(const MessageRequest& request) {
  // A rough guess used only for reserve. A low guess means the string grows as usual, and a high
  // one only wastes room. Tool-result Json parts and tool inputs are not measured beyond fixed
  // allowances.
  std::size_t size = 256 + request.model.size() + (request.system ? request.system->size() : 0);
  for (const auto& message : request.messages) {
    for (const auto& block : message.content) {
      size += 96;
      if (const auto* t = std::get_if<InputContentBlock::Text>(&block.value)) {
        size += t->text.size();
      } else if (const auto* use = std::get_if<InputContentBlock::ToolUse>(&block.value)) {
        size += 64 + use->id.size() + use->name.size();
      } else if (const auto* r = std::get_if<InputContentBlock::ToolResult>(&block.value)) {
        size += r->tool_use_id.size();
        for (const auto& part : r->content) {
          if (const auto* pt = std::get_if<ToolResultContentBlock::Text>(&part.value))
            size += pt->text.size() + 1;
        }
      }
    }
  }
  if (request.tools) {
    for (const auto& tool : *request.tools) {
      size += 128 + tool.name.size() + (tool.description ? tool.description->size() : 0);
    }
  }
  // About six percent more for escapes, for example 1600 becomes 1700.
  return size + size / 16;  // some escapes
}

}  // namespace

std::string chat_completion_request_body(const MessageRequest& request) {
  std::string out;
  out.reserve(estimated_body_size(request));
  BodyWriter w(out);
  // Keys are written in this order: max_tokens, messages, model, stream, tool_choice, tools.
  w.raw(R"({"max_tokens":)");
  w.raw(std::to_string(request.max_tokens));
  w.raw(R"(,"messages":[)");
  bool first = true;
  // Puts a comma before every message but the first.
  auto separate = [&] {
    if (!first) w.raw(",");
    first = false;
  };
  if (request.system && !request.system->empty()) {
    separate();
    w.raw(R"({"content":)");
    w.quoted(*request.system);
    w.raw(R"(,"role":"system"})");
  }
  for (const auto& message : request.messages) {
    if (message.role == "assistant") {
      // Written in place; a turn with nothing to say takes its comma back.
      const std::size_t mark = out.size();
      const bool was_first = first;
      separate();
      if (!w.assistant(message)) {
        out.resize(mark);
        first = was_first;
      }
      continue;
    }
    // Text becomes a user message and a tool result becomes a tool message. Other block kinds in
    // non-assistant turns are dropped, as translate_input_block drops them.
    for (const auto& block : message.content) {
      if (const auto* t = std::get_if<InputContentBlock::Text>(&block.value)) {
        separate();
        w.user_text(t->text);
      } else if (const auto* r = std::get_if<InputContentBlock::ToolResult>(&block.value)) {
        separate();
        w.tool_result(*r);
      }
    }
  }
  w.raw(R"(],"model":)");
  w.quoted(request.model);
  w.raw(R"(,"stream":)");
  w.raw(request.stream ? "true" : "false");
  if (request.tool_choice) {
    w.raw(R"(,"tool_choice":)");
    // Built through the json::Value form, then written as compact text.
    w.raw(json::to_compact_text(translate_tool_choice(*request.tool_choice)));
  }
  if (request.tools && !request.tools->empty()) {
    w.raw(R"(,"tools":[)");
    bool first_tool = true;
    for (const auto& tool : *request.tools) {
      if (!first_tool) w.raw(",");
      first_tool = false;
      w.tool_definition(tool);
    }
    w.raw("]");
  }
  w.raw("}");
  return out;
}

// Only "stop" and "tool_calls" are renamed. Any other reason passes through unchanged, so "length"
// stays "length".
std::string map_finish_reason(std::string_view finish_reason) {
  if (finish_reason == "stop") return "end_turn";
  if (finish_reason == "tool_calls") return "tool_use";
  return std::string(finish_reason);
}

std::expected<MessageResponse, ApiError> translate_chat_completion(ChatCompletionResponse response,
                                                                   std::string_view model) {
  // A reply with no choices is an error. When there are several, only the first is read.
  if (response.choices.empty()) {
    return std::unexpected(ApiError(ApiError::InvalidSseFrame{"chat completion response missing choices"}));
  }
  ChatChoice& choice = response.choices.front();

  MessageResponse out;
  out.id = std::move(response.id);
  out.type = "message";
  // The role is copied from the reply as it is.
  out.role = std::move(choice.message.role);
  // Null or empty content adds no text block, so the content may end up holding only tool calls or
  // nothing.
  if (choice.message.content && !choice.message.content->empty()) {
    out.content.emplace_back(OutputContentBlock::Text{std::move(*choice.message.content)});
  }
  if (choice.message.tool_calls) {
    for (auto& call : *choice.message.tool_calls) {
      // Arguments that do not parse as JSON are kept as {"raw": text}. For example, `{"a":`
      // becomes {"raw":"{\"a\":"}.
      auto input = json::parse_value(call.function.arguments);
      json::Value value = input ? std::move(*input) : json::Value{{"raw", call.function.arguments}};
      out.content.push_back(OutputContentBlock{
          OutputContentBlock::ToolUse{std::move(call.id), std::move(call.function.name), std::move(value)}});
    }
  }
  // Falls back to the requested model when the reply names none.
  out.model = response.model.empty() ? std::string(model) : std::move(response.model);
  if (choice.finish_reason) out.stop_reason = map_finish_reason(*choice.finish_reason);
  // Without usage in the reply, out.usage keeps its defaults.
  if (response.usage) {
    out.usage.input_tokens = response.usage->prompt_tokens;
    out.usage.output_tokens = response.usage->completion_tokens;
  }
  return out;
}

}  // namespace velk::api
