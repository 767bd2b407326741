/*
 * Turns the older part of a session into a plain-text summary built by fixed rules, carried in one
 * system message, and keeps the newest messages verbatim behind it. should_compact weighs the
 * messages after any earlier summary message by a byte-based token estimate. compact_session then
 * picks the boundary, summarises the removed messages with the collect helpers, merges the result
 * with any summary that extract_existing_summary recovers, and puts a continuation message in
 * front. The summary is tagged text: format_compact_summary gives its display form, and the
 * highlight and timeline extractors read that form back by the timeline heading.
 * extract_existing_summary undoes build_continuation_message, so the two must stay in step.
 */
#include "runtime/compact.h"

#include <algorithm>

#include "platform/text.h"
#include "platform/utf8.h"

namespace velk::runtime {
namespace {

// Limits are counted in Unicode scalars by truncate_summary_text, not in bytes.
constexpr std::size_t k_block_summary_chars = 160;
constexpr std::size_t k_current_work_chars = 200;
// Caps both the recent user requests and the pending-work items in a new summary.
constexpr std::size_t k_recent_limit = 3;
// Applied after sorting, so the alphabetically first paths are the ones kept, not the most recent.
constexpr std::size_t k_max_key_files = 8;
// Written by both summary builders and matched exactly by the highlight and timeline extractors,
// so changing it stops summaries already in sessions from being split.
constexpr std::string_view k_timeline_heading = "- Key timeline:";

bool is_blank(std::string_view text) { return platform::trim(text).empty(); }

// Lines split at "\n"; a "\r" before it is part of the break, and a final
// break does not start another line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      // The last line has no break; its "\r", if any, is kept. Example: "a\r\nb\n" gives ["a",
      // "b"], and an empty text gives no lines.
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

using platform::join;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern would match at the same place forever.
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Skipping past the inserted text keeps a replacement that contains the pattern from being
    // matched again.
    pos += to.size();
  }
}

// Only text blocks count; tool calls and results are skipped. The view points into the message,
// which must outlive it.
std::optional<std::string_view> first_non_blank_text(const ConversationMessage& message) {
  for (const ContentBlock& block : message.blocks) {
    if (const auto* text = block.as_text(); text != nullptr && !is_blank(text->text))
      return text->text;
  }
  return std::nullopt;
}

bool holds_tool_results(const ConversationMessage& message) {
  return std::any_of(message.blocks.begin(), message.blocks.end(),
                     [](const ContentBlock& block) { return block.as_tool_result() != nullptr; });
}

std::size_t summary_start_index(const Session& session) {
  // A leading summary message is never counted toward compaction or summarised again; its text is
  // carried over by merging instead.
  return !session.messages.empty() && extract_existing_summary(session.messages.front()) ? 1 : 0;
}

// The first kept message must not answer tool calls that are summarised
// away: the model service rejects a result without its call. Keep the call
// with its results by moving the boundary back to it; when that would keep
// everything, summarise the results as well instead.
std::size_t adjust_preserve_index(const std::vector<ConversationMessage>& messages,
                                  std::size_t start, std::size_t preserve) {
  // Example: start 0, messages [user, assistant with a call, tool, tool, user], preserve 3. The
  // walk goes back from 3 to 1 and returns 1, so the call and both results stay.
  if (preserve >= messages.size() || !holds_tool_results(messages[preserve])) return preserve;
  std::size_t back = preserve;
  while (back > start && holds_tool_results(messages[back])) --back;
  if (back > start) return back;
  std::size_t forward = preserve;
  while (forward < messages.size() && holds_tool_results(messages[forward])) ++forward;
  // May equal messages.size(): then nothing stays verbatim, and compact_session leaves out the
  // note about preserved messages.
  return forward;
}

std::string build_new_summary(const std::vector<ConversationMessage>& removed) {
  // System messages count toward the scope total but toward none of the three roles.
  std::size_t users = 0, assistants = 0, tools = 0;
  for (const ConversationMessage& message : removed) {
    if (message.role == MessageRole::User) ++users;
    if (message.role == MessageRole::Assistant) ++assistants;
    if (message.role == MessageRole::Tool) ++tools;
  }
  std::vector<std::string> lines{"<summary>", "Conversation summary:"};
  lines.push_back("- Scope: " + std::to_string(removed.size()) +
                  " earlier messages compacted (user=" + std::to_string(users) + ", assistant=" +
                  std::to_string(assistants) + ", tool=" + std::to_string(tools) + ").");
  if (auto names = collect_tool_names(removed); !names.empty()) {
    lines.push_back("- Tools mentioned: " + join(names, ", ") + ".");
  }
  if (auto requests = collect_recent_texts(removed, MessageRole::User, k_recent_limit);
      !requests.empty()) {
    lines.push_back("- Recent user requests:");
    for (const std::string& text : requests) lines.push_back("  - " + text);
  }
  if (auto pending = collect_pending_work(removed, k_recent_limit); !pending.empty()) {
    lines.push_back("- Pending work:");
    for (const std::string& text : pending) lines.push_back("  - " + text);
  }
  if (auto files = collect_key_files(removed); !files.empty()) {
    lines.push_back("- Key files referenced: " + join(files, ", ") + ".");
  }
  // The newest removed message that has text, of any role, becomes the current work.
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
    if (auto text = first_non_blank_text(*it)) {
      lines.push_back("- Current work: " + truncate_summary_text(*text, k_current_work_chars));
      break;
    }
  }
  lines.push_back(std::string(k_timeline_heading));
  // One line per removed message, with each block cut to 160 scalars. A message without blocks
  // still gets a line, ending after "role: ".
  for (const ConversationMessage& message : removed) {
    std::vector<std::string> blocks;
    for (const ContentBlock& block : message.blocks) blocks.push_back(summarize_block(block));
    lines.push_back("  - " + std::string(message_role_word(message.role)) + ": " +
                    join(blocks, " | "));
  }
  lines.push_back("</summary>");
  return join(lines, "\n");
}

}  // namespace

std::size_t estimate_block_tokens(const ContentBlock& block) {
  // About four bytes per token, plus one so an empty block still counts. Example: a 10-byte text
  // gives 10 / 4 + 1 = 3.
  if (const auto* text = block.as_text()) return text->text.size() / 4 + 1;
  if (const auto* use = block.as_tool_use()) return (use->name.size() + use->input.size()) / 4 + 1;
  // Any block that is neither text nor a tool call is read as a tool result.
  const auto* result = block.as_tool_result();
  return (result->tool_name.size() + result->output.size()) / 4 + 1;
}

// Counts every message, including a leading summary message, which should_compact leaves out.
std::size_t estimate_session_tokens(const Session& session) {
  std::size_t total = 0;
  for (const ConversationMessage& message : session.messages) {
    for (const ContentBlock& block : message.blocks) total += estimate_block_tokens(block);
  }
  return total;
}

bool should_compact(const Session& session, CompactionConfig config) {
  const std::size_t start = summary_start_index(session);
  // Example: a summary message plus four more, with four to keep, gives 4 <= 4, so no compaction.
  // A true result also means at least one message exists past start, which compact_session relies
  // on.
  if (session.messages.size() - start <= config.preserve_recent_messages) return false;
  std::size_t total = 0;
  for (std::size_t i = start; i < session.messages.size(); ++i) {
    for (const ContentBlock& block : session.messages[i].blocks)
      total += estimate_block_tokens(block);
  }
  // The threshold is inclusive: an estimate equal to the limit compacts.
  return total >= config.max_estimated_tokens;
}

CompactionResult compact_session(const Session& session, CompactionConfig config) {
  // Nothing to do: both summaries are empty, the count is zero and the session comes back whole.
  if (!should_compact(session, config)) return CompactionResult{{}, {}, session, 0};
  const auto& messages = session.messages;
  const std::optional<std::string> existing = extract_existing_summary(messages.front());
  const std::size_t start = existing ? 1 : 0;
  // Example: 10 messages keeping 4 gives a boundary of 6. Since should_compact passed, the
  // boundary here is always past start, so at least one message is removed.
  std::size_t preserve = messages.size() > config.preserve_recent_messages
                             ? messages.size() - config.preserve_recent_messages
                             : 0;
  // The clamp keeps the earlier summary message out of the removed range.
  preserve = adjust_preserve_index(messages, start, std::max(preserve, start));

  const std::vector<ConversationMessage> removed(
      messages.begin() + static_cast<std::ptrdiff_t>(start),
      messages.begin() + static_cast<std::ptrdiff_t>(preserve));
  const std::string new_summary = build_new_summary(removed);
  CompactionResult result;
  // The old summary message itself is dropped; its highlights live on inside the merged text.
  result.summary = existing ? merge_compact_summaries(*existing, new_summary) : new_summary;
  result.formatted_summary = format_compact_summary(result.summary);
  result.removed_message_count = removed.size();
  const bool preserved_any = preserve < messages.size();
  ConversationMessage opener;
  opener.role = MessageRole::System;
  // Follow-up questions are always suppressed here.
  opener.blocks.push_back(
      ContentBlock::Text{build_continuation_message(result.summary, true, preserved_any)});
  // Besides the messages, only the version is carried over from the original session.
  result.compacted_session.version = session.version;
  result.compacted_session.messages.push_back(std::move(opener));
  result.compacted_session.messages.insert(result.compacted_session.messages.end(),
                                           messages.begin() + static_cast<std::ptrdiff_t>(preserve),
                                           messages.end());
  return result;
}

std::string truncate_summary_text(std::string_view text, std::size_t limit) {
  // Counting scalars keeps a multi-byte character whole. A cut text gets an ellipsis, so it ends
  // up one scalar over the limit.
  if (platform::count_scalars(text) <= limit) return std::string(text);
  return std::string(platform::take_scalars(text, limit)) + "\u2026";
}

std::string summarize_block(const ContentBlock& block) {
  std::string text;
  if (const auto* plain = block.as_text()) {
    text = plain->text;
  } else if (const auto* use = block.as_tool_use()) {
    // The tool input goes in raw. Truncation comes after the prefix is added, so the prefix counts
    // toward the limit.
    text = "tool_use " + use->name + "(" + use->input + ")";
  } else {
    const auto* result = block.as_tool_result();
    text = "tool_result " + result->tool_name + ": " + (result->is_error ? "error " : "") +
           result->output;
  }
  return truncate_summary_text(text, k_block_summary_chars);
}

bool has_pending_cue(std::string_view text) {
  // This is an ASCII lowercase substring match, so a cue inside a longer word, as in "nextjs",
  // also counts.
  const std::string lowered = platform::ascii_lower(text);
  for (std::string_view cue : {"todo", "next", "pending", "follow up", "remaining"}) {
    if (lowered.find(cue) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> extract_file_candidate(std::string_view word) {
  constexpr std::string_view k_trimmed = "\"'(),.:;`";
  // Quotes, brackets and punctuation are stripped from both ends. Example: "(src/main.rs),"
  // becomes "src/main.rs"; its name "main.rs" has the known extension "rs", so the stripped path
  // is returned.
  const std::size_t first = word.find_first_not_of(k_trimmed);
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view rest = word.substr(first, word.find_last_not_of(k_trimmed) - first + 1);
  // A bare name such as "main.rs" has no slash and is never taken as a file.
  if (rest.find('/') == std::string_view::npos) return std::nullopt;
  std::string_view name = rest;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name = name.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // A name with no dot, or one starting with a dot, has no extension to match.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = name.substr(dot + 1);
  for (std::string_view known : {"rs", "ts", "tsx", "js", "json", "md"}) {
    if (platform::ascii_iequals(extension, known)) return std::string(rest);
  }
  return std::nullopt;
}

std::vector<std::string> collect_tool_names(const std::vector<ConversationMessage>& messages) {
  std::vector<std::string> names;
  for (const ConversationMessage& message : messages) {
    for (const ContentBlock& block : message.blocks) {
      if (const auto* use = block.as_tool_use()) names.push_back(use->name);
      if (const auto* result = block.as_tool_result()) names.push_back(result->tool_name);
    }
  }
  // Names come from both calls and results; sorting then removing duplicates gives each name once,
  // in alphabetical order.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> collect_recent_texts(const std::vector<ConversationMessage>& messages,
                                              MessageRole role, std::size_t limit) {
  std::vector<std::string> texts;
  // Walks newest first and stops once the limit is reached. A message of the role without text
  // does not use up a slot.
  for (auto it = messages.rbegin(); it != messages.rend() && texts.size() < limit; ++it) {
    if (it->role != role) continue;
    if (auto text = first_non_blank_text(*it))
      texts.push_back(truncate_summary_text(*text, k_block_summary_chars));
  }
  // Puts the picks back in chronological order.
  std::reverse(texts.begin(), texts.end());
  return texts;
}

std::vector<std::string> collect_pending_work(const std::vector<ConversationMessage>& messages,
                                              std::size_t limit) {
  std::vector<std::string> texts;
  // Unlike the request scan, every role is looked at here.
  for (auto it = messages.rbegin(); it != messages.rend() && texts.size() < limit; ++it) {
    auto text = first_non_blank_text(*it);
    if (text && has_pending_cue(*text))
      texts.push_back(truncate_summary_text(*text, k_block_summary_chars));
  }
  std::reverse(texts.begin(), texts.end());
  return texts;
}

std::vector<std::string> collect_key_files(const std::vector<ConversationMessage>& messages) {
  std::vector<std::string> files;
  for (const ConversationMessage& message : messages) {
    for (const ContentBlock& block : message.blocks) {
      // Paths are searched in text, tool input and tool output alike.
      std::string_view text;
      if (const auto* plain = block.as_text())
        text = plain->text;
      else if (const auto* use = block.as_tool_use())
        text = use->input;
      else
        text = block.as_tool_result()->output;
      for (std::string_view word : platform::split_white_space(text)) {
        if (auto candidate = extract_file_candidate(word)) files.push_back(std::move(*candidate));
      }
    }
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  // Truncating after the sort keeps the alphabetically first paths.
  if (files.size() > k_max_key_files) files.resize(k_max_key_files);
  return files;
}

std::string format_compact_summary(std::string_view summary) {
  // Removes the first analysis section, turns the summary tags into a "Summary:" heading, then
  // collapses runs of blank lines and trims the ends.
  std::string text(summary);
  constexpr std::string_view k_open_analysis = "<analysis>";
  constexpr std::string_view k_close_analysis = "</analysis>";
  if (const std::size_t open = text.find(k_open_analysis); open != std::string::npos) {
    // The closing tag is looked for after the opening one, so a stray
    // "</analysis>" earlier in the text cannot swallow the summary.
    const std::size_t close = text.find(k_close_analysis, open + k_open_analysis.size());
    if (close != std::string::npos)
      text = text.substr(0, open) + text.substr(close + k_close_analysis.size());
  }
  constexpr std::string_view k_open_summary = "<summary>";
  constexpr std::string_view k_close_summary = "</summary>";
  if (const std::size_t open = text.find(k_open_summary); open != std::string::npos) {
    const std::size_t content_start = open + k_open_summary.size();
    const std::size_t close = text.find(k_close_summary, content_start);
    if (close != std::string::npos) {
      const std::string content = text.substr(content_start, close - content_start);
      const std::string tagged =
          std::string(k_open_summary) + content + std::string(k_close_summary);
      // Every identical tagged copy in the text is replaced, not only the first.
      replace_all(text, tagged, "Summary:\n" + std::string(platform::trim(content)));
    }
  }
  std::string out;
  bool previous_blank = false;
  for (std::string_view line : split_lines(text)) {
    const bool blank = is_blank(line);
    // Only the first of consecutive blank lines is kept. Example: "a\n\n\nb" becomes "a\n\nb".
    if (!(blank && previous_blank)) {
      out += line;
      out += '\n';
    }
    previous_blank = blank;
  }
  return std::string(platform::trim(out));
}

std::vector<std::string> extract_summary_highlights(std::string_view summary) {
  // Formatting first lets this take tagged or already formatted text alike.
  const std::string formatted = format_compact_summary(summary);
  std::vector<std::string> lines;
  for (std::string_view raw : split_lines(formatted)) {
    const std::string_view line = platform::trim_end(raw);
    // Only the end is trimmed, so indentation is kept and the heading only matches at the start of
    // a line.
    if (line == k_timeline_heading) break;
    if (line.empty() || line == "Summary:" || line == "Conversation summary:") continue;
    lines.emplace_back(line);
  }
  return lines;
}

std::vector<std::string> extract_summary_timeline(std::string_view summary) {
  const std::string formatted = format_compact_summary(summary);
  std::vector<std::string> lines;
  // Every line after the heading up to the first blank line counts. Summaries built here have no
  // blank lines, so the timeline runs to the end.
  bool in_timeline = false;
  for (std::string_view raw : split_lines(formatted)) {
    const std::string_view line = platform::trim_end(raw);
    if (line == k_timeline_heading) {
      in_timeline = true;
      continue;
    }
    if (!in_timeline) continue;
    if (line.empty()) break;
    lines.emplace_back(line);
  }
  return lines;
}

std::string merge_compact_summaries(std::string_view existing_summary,
                                    std::string_view new_summary) {
  // Only the highlights of the older summary are kept; its timeline is dropped, and only the new
  // one survives.
  const std::vector<std::string> earlier = extract_summary_highlights(existing_summary);
  const std::string formatted = format_compact_summary(new_summary);
  const std::vector<std::string> highlights = extract_summary_highlights(formatted);
  const std::vector<std::string> timeline = extract_summary_timeline(formatted);
  std::vector<std::string> lines{"<summary>", "Conversation summary:"};
  if (!earlier.empty()) {
    lines.push_back("- Previously compacted context:");
    // Each merge indents the older highlights two more spaces, so repeated compactions nest.
    for (const std::string& line : earlier) lines.push_back("  " + line);
  }
  if (!highlights.empty()) {
    lines.push_back("- Newly compacted context:");
    for (const std::string& line : highlights) lines.push_back("  " + line);
  }
  if (!timeline.empty()) {
    lines.push_back(std::string(k_timeline_heading));
    for (const std::string& line : timeline) lines.push_back("  " + line);
  }
  lines.push_back("</summary>");
  return join(lines, "\n");
}

std::string build_continuation_message(std::string_view summary, bool suppress_follow_up_questions,
                                       bool recent_messages_preserved) {
  // The order is preamble, formatted summary, optional note, then optional instruction;
  // extract_existing_summary cuts these off in that same shape.
  std::string text(k_compact_continuation_preamble);
  text += format_compact_summary(summary);
  if (recent_messages_preserved) {
    text += "\n\n";
    text += k_compact_recent_messages_note;
  }
  if (suppress_follow_up_questions) {
    text += "\n";
    text += k_compact_direct_resume_instruction;
  }
  return text;
}

std::optional<std::string> extract_existing_summary(const ConversationMessage& message) {
  // The summary comes back in display form, not tagged; merge_compact_summaries formats again, so
  // either form works.
  if (message.role != MessageRole::System) return std::nullopt;
  const std::optional<std::string_view> text = first_non_blank_text(message);
  // The preamble must begin the first non-blank text block exactly.
  if (!text || !text->starts_with(k_compact_continuation_preamble)) return std::nullopt;
  std::string_view rest = text->substr(k_compact_continuation_preamble.size());
  // The note is cut first, then the instruction, each at its first occurrence, matching how
  // build_continuation_message joins them.
  const std::string note = "\n\n" + std::string(k_compact_recent_messages_note);
  if (const std::size_t at = rest.find(note); at != std::string_view::npos)
    rest = rest.substr(0, at);
  const std::string instruction = "\n" + std::string(k_compact_direct_resume_instruction);
  if (const std::size_t at = rest.find(instruction); at != std::string_view::npos)
    rest = rest.substr(0, at);
  return std::string(platform::trim(rest));
}

}  // namespace velk::runtime
