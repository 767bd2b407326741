#pragma once
// The records read from an OpenAI-compatible chat-completions endpoint: the
// non-streamed reply, one streamed chunk, and the error reply. Members not
// listed are skipped; a key given twice fails the document.
//
// Lists and nested objects that a reply may leave out are held as
// std::optional: absent and null both read as none, which means "empty".
// Servers send `"tool_calls": null`, `"usage": null` and the like where the
// key could have been left out.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/json_reader.h"
#include "platform/json_record.h"

namespace velk::api {

namespace json = platform::json;

struct OpenAiUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  static constexpr auto json_record() {
    return json::record("struct OpenAiUsage", json::defaulted("prompt_tokens", &OpenAiUsage::prompt_tokens),
                        json::defaulted("completion_tokens", &OpenAiUsage::completion_tokens));
  }
  friend bool operator==(const OpenAiUsage&, const OpenAiUsage&) = default;
};

struct ResponseToolFunction {
  std::string name;
  std::string arguments;  // JSON text; any other JSON kind is rejected
  static constexpr auto json_record() {
    return json::record("struct ResponseToolFunction", json::required("name", &ResponseToolFunction::name),
                        json::required("arguments", &ResponseToolFunction::arguments));
  }
};

struct ResponseToolCall {
  std::string id;
  ResponseToolFunction function;
  static constexpr auto json_record() {
    return json::record("struct ResponseToolCall", json::required("id", &ResponseToolCall::id),
                        json::required("function", &ResponseToolCall::function));
  }
};

struct ChatMessage {
  std::string role;
  std::optional<std::string> content;
  std::optional<std::vector<ResponseToolCall>> tool_calls;  // none: no calls
  static constexpr auto json_record() {
    return json::record("struct ChatMessage", json::required("role", &ChatMessage::role),
                        json::optional("content", &ChatMessage::content),
                        json::optional("tool_calls", &ChatMessage::tool_calls));
  }
};

struct ChatChoice {
  ChatMessage message;
  std::optional<std::string> finish_reason;
  static constexpr auto json_record() {
    return json::record("struct ChatChoice", json::required("message", &ChatChoice::message),
                        json::optional("finish_reason", &ChatChoice::finish_reason));
  }
};

struct ChatCompletionResponse {
  std::string id;
  std::string model;
  std::vector<ChatChoice> choices;  // may be empty
  std::optional<OpenAiUsage> usage;
  static constexpr auto json_record() {
    return json::record("struct ChatCompletionResponse", json::required("id", &ChatCompletionResponse::id),
                        json::required("model", &ChatCompletionResponse::model),
                        json::required("choices", &ChatCompletionResponse::choices),
                        json::optional("usage", &ChatCompletionResponse::usage));
  }
};

struct DeltaFunction {
  std::optional<std::string> name;
  std::optional<std::string> arguments;  // a fragment of the arguments text
  static constexpr auto json_record() {
    return json::record("struct DeltaFunction", json::optional("name", &DeltaFunction::name),
                        json::optional("arguments", &DeltaFunction::arguments));
  }
};

struct DeltaToolCall {
  std::uint32_t index = 0;
  std::optional<std::string> id;
  std::optional<DeltaFunction> function;  // none: neither name nor arguments
  static constexpr auto json_record() {
    return json::record("struct DeltaToolCall", json::defaulted("index", &DeltaToolCall::index),
                        json::optional("id", &DeltaToolCall::id),
                        json::optional("function", &DeltaToolCall::function));
  }
};

// Whether a delta's reasoning (the "reasoning_content" of DeepSeek and xAI,
// the "reasoning" of others) holds any text. The text is not part of the
// answer and is not kept, but a model that reasons for minutes is alive all
// that time. Any JSON value reads; only a non-empty string counts.
struct ReasoningMark {
  bool present = false;
  static std::expected<void, json::Error> json_read(json::Reader& r, ReasoningMark& out);
};

struct ChunkDelta {
  std::optional<std::string> content;
  std::optional<std::vector<DeltaToolCall>> tool_calls;  // none: no calls
  ReasoningMark reasoning_content;
  ReasoningMark reasoning;
  static constexpr auto json_record() {
    return json::record("struct ChunkDelta", json::optional("content", &ChunkDelta::content),
                        json::optional("tool_calls", &ChunkDelta::tool_calls),
                        json::defaulted("reasoning_content", &ChunkDelta::reasoning_content),
                        json::defaulted("reasoning", &ChunkDelta::reasoning));
  }
};

struct ChunkChoice {
  ChunkDelta delta;
  std::optional<std::string> finish_reason;
  static constexpr auto json_record() {
    return json::record("struct ChunkChoice", json::required("delta", &ChunkChoice::delta),
                        json::optional("finish_reason", &ChunkChoice::finish_reason));
  }
};

struct ChatCompletionChunk {
  std::string id;
  std::optional<std::string> model;
  std::optional<std::vector<ChunkChoice>> choices;  // none: no choices
  std::optional<OpenAiUsage> usage;
  static constexpr auto json_record() {
    return json::record("struct ChatCompletionChunk", json::required("id", &ChatCompletionChunk::id),
                        json::optional("model", &ChatCompletionChunk::model),
                        json::optional("choices", &ChatCompletionChunk::choices),
                        json::optional("usage", &ChatCompletionChunk::usage));
  }
};

struct ErrorBody {
  std::optional<std::string> type;
  std::optional<std::string> message;
  static constexpr auto json_record() {
    return json::record("struct ErrorBody", json::optional("type", &ErrorBody::type),
                        json::optional("message", &ErrorBody::message));
  }
};

struct ErrorEnvelope {
  ErrorBody error;
  static constexpr auto json_record() {
    return json::record("struct ErrorEnvelope", json::required("error", &ErrorEnvelope::error));
  }
};

// Each reads one whole JSON text; only whitespace may follow the document.
[[nodiscard]] std::expected<ChatCompletionResponse, json::Error> parse_chat_completion_response(
    std::string_view body);
// A chunk's strings may hold a surrogate half at an edge (a server cut a
// character between two chunks): OpenAiStreamState joins or replaces it.
[[nodiscard]] std::expected<ChatCompletionChunk, json::Error> parse_chat_completion_chunk(std::string_view data);
// None when the body is not an error envelope.
[[nodiscard]] std::optional<ErrorBody> parse_error_envelope(std::string_view body);

}  // namespace velk::api
