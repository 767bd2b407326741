#pragma once
// Translation between the Messages model and the chat-completions dialect:
// a MessageRequest becomes a chat-completions body, a non-streamed reply
// becomes a MessageResponse. Pure functions.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/error.h"
#include "api/providers/openai_wire.h"
#include "api/types.h"

namespace velk::api {

// The request body as a JSON object (keys sorted, so it is written in key
// order). "stream" is always present. Empty lists are left out: an empty
// "tools" or an assistant's empty "tool_calls" is refused by real endpoints.
[[nodiscard]] json::Value build_chat_completion_request(const MessageRequest& request);
// The compact text of build_chat_completion_request.
[[nodiscard]] std::string chat_completion_request_body(const MessageRequest& request);

// One chat message for a block of a non-assistant message: a user text or a
// tool result; none for a tool use.
[[nodiscard]] std::optional<json::Value> translate_input_block(const InputContentBlock& block);
[[nodiscard]] json::Value translate_tool_definition(const ToolDefinition& tool);

// "stop" -> "end_turn", "tool_calls" -> "tool_use", anything else unchanged.
[[nodiscard]] std::string map_finish_reason(std::string_view finish_reason);

// Only the first choice is used; no choices fails with InvalidSseFrame.
[[nodiscard]] std::expected<MessageResponse, ApiError> translate_chat_completion(ChatCompletionResponse response,
                                                                               std::string_view model);

}  // namespace velk::api
