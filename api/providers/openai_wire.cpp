/*
 * Reads the chat-completions wire records from JSON text through the platform reader. Each parse
 * function reads one whole document into its record.
 */
#include "api/providers/openai_wire.h"

#include "platform/json_read.h"

namespace velk::api {

std::expected<void, json::Error> ReasoningMark::json_read(json::Reader& r, ReasoningMark& out) {
  // A value that is not a string (null, a number, an object) is skipped and leaves present false,
  // so no JSON kind fails the chunk.
  if (r.peek() != '"') return r.skip_value();
  auto text = r.parse_string();
  if (!text) return std::unexpected(std::move(text.error()));
  out.present = !text->empty();
  return {};
}

std::expected<ChatCompletionResponse, json::Error> parse_chat_completion_response(std::string_view body) {
  return json::read_text<ChatCompletionResponse>(body);
}

std::expected<ChatCompletionChunk, json::Error> parse_chat_completion_chunk(std::string_view data) {
  return json::read_text<ChatCompletionChunk>(data, json::LoneSurrogates::KeepAtEdges);
}

std::optional<ErrorBody> parse_error_envelope(std::string_view body) {
  auto envelope = json::read_text<ErrorEnvelope>(body);
  // Any read failure gives none, whether the text is malformed or is well-formed JSON without an
  // "error" object.
  if (!envelope) return std::nullopt;
  return std::move(envelope->error);
}

}  // namespace velk::api
