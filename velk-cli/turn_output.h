#pragma once
// What a finished turn shows outside the terminal rendering: the final
// assistant text, the one-shot JSON object, and text cut for pasting into
// internal prompts.

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/conversation.h"

namespace velk::cli {

// The text blocks of the last message, joined without separator.
[[nodiscard]] std::string final_assistant_text(
    const std::vector<runtime::ConversationMessage>& assistant_messages);

// One compact JSON line, keys sorted: iterations, message, model,
// tool_results, tool_uses, usage.
[[nodiscard]] std::string render_one_shot_json(const runtime::TurnResult& result,
                                               std::string_view model);
// The same line (without its line feed) written to `out` in pieces, so a
// long answer is not copied whole on the way.
void write_one_shot_json(std::ostream& out, const runtime::TurnResult& result,
                         std::string_view model);
// The same for a result without copies of the turn's messages: they are
// read from `turn`, the session's messages after the turn's user message.
void write_one_shot_json(std::ostream& out, const runtime::TurnResult& result,
                         std::span<const runtime::ConversationMessage> turn, std::string_view model);

// At most `limit` characters (scalar values): a longer text is cut, trimmed
// at its end and marked "\n…[truncated]"; a shorter one is trimmed.
[[nodiscard]] std::string truncate_for_prompt(std::string_view text, std::size_t limit);

}  // namespace velk::cli
