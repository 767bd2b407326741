#pragma once
// A conversation turn as the model service takes it: the conversation's
// messages and system prompt become a streamed message request, and the
// usage a response reports becomes the conversation's token usage. Shared
// by every client that runs a conversation (the CLI's and a sub-agent's).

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

}  // namespace velk::api
