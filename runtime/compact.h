#pragma once
// Session compaction: the older messages of a session become one system
// message carrying a plain-text summary built by fixed rules (no model
// call); the most recent messages stay verbatim behind it. A session that
// was compacted before has its earlier summary carried over.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/session.h"

namespace velk::runtime {

struct CompactionConfig {
  std::size_t preserve_recent_messages = 4;
  std::size_t max_estimated_tokens = 10000;
};

struct CompactionResult {
  std::string summary;            // tagged form; empty when nothing was compacted
  std::string formatted_summary;  // display form; empty likewise
  Session compacted_session;
  std::size_t removed_message_count = 0;
};

// Rough token counts from UTF-8 byte lengths.
[[nodiscard]] std::size_t estimate_block_tokens(const ContentBlock& block);
[[nodiscard]] std::size_t estimate_session_tokens(const Session& session);

[[nodiscard]] bool should_compact(const Session& session, CompactionConfig config);

// Never fails; returns a copy of the session when there is nothing to do.
// The first kept message never holds tool results whose calls were
// summarised away: the boundary moves to keep a tool call with its results.
[[nodiscard]] CompactionResult compact_session(const Session& session, CompactionConfig config);

// Helpers of the summary, exposed for the report screens and tests.
[[nodiscard]] std::string truncate_summary_text(std::string_view text, std::size_t limit);
[[nodiscard]] std::string summarize_block(const ContentBlock& block);
[[nodiscard]] bool has_pending_cue(std::string_view text);
[[nodiscard]] std::optional<std::string> extract_file_candidate(std::string_view word);
[[nodiscard]] std::vector<std::string> collect_tool_names(
    const std::vector<ConversationMessage>& messages);
[[nodiscard]] std::vector<std::string> collect_recent_texts(
    const std::vector<ConversationMessage>& messages, MessageRole role, std::size_t limit);
[[nodiscard]] std::vector<std::string> collect_pending_work(
    const std::vector<ConversationMessage>& messages, std::size_t limit);
[[nodiscard]] std::vector<std::string> collect_key_files(
    const std::vector<ConversationMessage>& messages);

// The summary text format and the continuation message.

inline constexpr std::string_view k_compact_continuation_preamble =
    "This session is being continued from a previous conversation that ran out of context. The "
    "summary below "
    "covers the earlier portion of the conversation.\n\n";
inline constexpr std::string_view k_compact_recent_messages_note =
    "Recent messages are preserved verbatim.";
inline constexpr std::string_view k_compact_direct_resume_instruction =
    "Continue the conversation from where it left off without asking the user any further "
    "questions. Resume "
    "directly \u2014 do not acknowledge the summary, do not recap what was happening, and do not "
    "preface with "
    "continuation text.";

[[nodiscard]] std::string format_compact_summary(std::string_view summary);
[[nodiscard]] std::vector<std::string> extract_summary_highlights(std::string_view summary);
[[nodiscard]] std::vector<std::string> extract_summary_timeline(std::string_view summary);
[[nodiscard]] std::string merge_compact_summaries(std::string_view existing_summary,
                                                  std::string_view new_summary);
[[nodiscard]] std::string build_continuation_message(std::string_view summary,
                                                     bool suppress_follow_up_questions,
                                                     bool recent_messages_preserved);
[[nodiscard]] std::optional<std::string> extract_existing_summary(
    const ConversationMessage& message);

}  // namespace velk::runtime
