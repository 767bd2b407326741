#pragma once
// A conversation turn as the model service takes and gives it: the
// conversation's messages and system prompt become a streamed message
// request, and what a response carries becomes the conversation's events.
// Shared by every client that runs a conversation (the CLI's and a
// sub-agent's).

#include <optional>
#include <string>
#include <vector>

#include "api/types.h"
#include "runtime/conversation.h"
#include "runtime/session.h"

namespace velk::api {

// Role "assistant" for the assistant, "user" for every other role; none for
// a message without blocks.
[[nodiscard]] std::optional<InputMessage> to_input_message(
    const runtime::ConversationMessage& message);
// A tool call's input that is not JSON goes as {"raw": <the text>}.
[[nodiscard]] std::vector<InputContentBlock> to_input_blocks(
    const std::vector<runtime::ContentBlock>& blocks);

// The streamed request for `turn` to `model`: its output-token limit, the
// messages with blocks, and the system prompt's sections joined by a blank
// line (none when there are no sections). Tools are the caller's to add.
[[nodiscard]] MessageRequest turn_message_request(std::string model,
                                                  const runtime::TurnRequest& turn);

[[nodiscard]] runtime::TokenUsage to_token_usage(const Usage& usage);

// The input of a tool call a response block carries, as JSON text. In a
// stream an announced empty object is where the input's fragments begin,
// so there it gives none.
[[nodiscard]] std::string tool_use_input_text(const OutputContentBlock::ToolUse& tool,
                                              bool streaming);

// Whether `events` hold any text or tool call.
[[nodiscard]] bool holds_answer(const std::vector<runtime::AssistantEvent>& events);
[[nodiscard]] bool holds_message_stop(const std::vector<runtime::AssistantEvent>& events);

}  // namespace velk::api
