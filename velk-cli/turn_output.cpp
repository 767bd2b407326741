#include "velk-cli/turn_output.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/utf8.h"

namespace velk::cli {
namespace {

using nlohmann::json;

json usage_json(const runtime::TokenUsage& usage) {
  return json{{"cache_creation_input_tokens", usage.cache_creation_input_tokens},
              {"cache_read_input_tokens", usage.cache_read_input_tokens},
              {"input_tokens", usage.input_tokens},
              {"output_tokens", usage.output_tokens}};
}

}  // namespace

std::string final_assistant_text(const std::vector<runtime::ConversationMessage>& assistant_messages) {
  std::string text;
  if (assistant_messages.empty()) return text;
  for (const runtime::ContentBlock& block : assistant_messages.back().blocks) {
    if (const auto* part = block.as_text()) text += part->text;
  }
  return text;
}

namespace {

bool is_c1_at(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

// JSON text whose C1 controls (U+0080..U+009F, raw in dump's output) are
// written as \u escapes: a terminal that shows the output would obey them.
// The text is valid UTF-8, so 0xC2 is always the lead byte of a character.
std::string escape_c1_controls(std::string text) {
  if (text.find('\xC2') == std::string::npos) return text;
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_c1_at(text, i)) {
      const auto c = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out.push_back(k_hex[c >> 4]);
      out.push_back(k_hex[c & 0xF]);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Sends `buffer` to `out` once it holds a piece's worth.
void flush_piece(std::ostream& out, std::string& buffer, std::size_t at_least) {
  if (buffer.size() < at_least) return;
  out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  buffer.clear();
}

// Writes the text of `parts` joined, as a quoted JSON string: the bytes
// dump() gives for it with C1 controls escaped, written in pieces without
// joining the parts first.
void write_json_text(std::ostream& out, const std::vector<std::string_view>& parts) {
  for (const std::string_view part : parts) {
    if (!platform::is_valid_utf8(part)) {
      // Replacing invalid bytes is left to the library so the result stays its own.
      std::string joined;
      for (const std::string_view p : parts) joined += p;
      out << escape_c1_controls(
          json(std::move(joined)).dump(-1, ' ', false, json::error_handler_t::replace));
      return;
    }
  }
  // Valid UTF-8 needs only ASCII and C1 escapes, so the text may be cut
  // anywhere but inside a C1 character.
  static constexpr char k_hex[] = "0123456789abcdef";
  static constexpr std::size_t k_piece = 64 * 1024;
  std::string buffer;
  buffer.reserve(k_piece + 8);
  buffer.push_back('"');
  for (const std::string_view text : parts) {
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t end = i;
      const std::size_t limit = std::min(text.size(), i + k_piece);
      while (end < limit) {
        const auto c = static_cast<unsigned char>(text[end]);
        if (c < 0x20 || c == '"' || c == '\\' || is_c1_at(text, end)) break;
        ++end;
      }
      buffer.append(text.substr(i, end - i));
      i = end;
      if (i < limit) {
        auto c = static_cast<unsigned char>(text[i++]);
        if (c == 0xC2) c = static_cast<unsigned char>(text[i++]);  // a C1 control
        switch (c) {
          case '"':
            buffer += "\\\"";
            break;
          case '\\':
            buffer += "\\\\";
            break;
          case '\b':
            buffer += "\\b";
            break;
          case '\t':
            buffer += "\\t";
            break;
          case '\n':
            buffer += "\\n";
            break;
          case '\f':
            buffer += "\\f";
            break;
          case '\r':
            buffer += "\\r";
            break;
          default:
            buffer += "\\u00";
            buffer.push_back(k_hex[c >> 4]);
            buffer.push_back(k_hex[c & 0xF]);
        }
      }
      flush_piece(out, buffer, k_piece);
    }
  }
  buffer.push_back('"');
  flush_piece(out, buffer, 0);
}

void write_json_text(std::ostream& out, std::string_view text) {
  write_json_text(out, std::vector<std::string_view>{text});
}

// The one-shot object from the turn's assistant messages and tool results,
// keys in sorted order, every text escaped straight to `out`: an answer or
// a tool output may be megabytes long.
void write_turn_json(std::ostream& out, const runtime::TurnResult& result,
                     const std::vector<const runtime::ConversationMessage*>& assistant_messages,
                     const std::vector<const runtime::ConversationMessage*>& tool_results,
                     std::string_view model) {
  out << "{\"iterations\":" << json(result.iterations).dump() << ",\"message\":";
  // The final assistant text: the text blocks of the last message.
  std::vector<std::string_view> parts;
  if (!assistant_messages.empty()) {
    for (const runtime::ContentBlock& block : assistant_messages.back()->blocks) {
      if (const auto* part = block.as_text()) parts.emplace_back(part->text);
    }
  }
  write_json_text(out, parts);
  out << ",\"model\":";
  write_json_text(out, model);
  out << ",\"tool_results\":[";
  bool first = true;
  for (const runtime::ConversationMessage* message : tool_results) {
    for (const runtime::ContentBlock& block : message->blocks) {
      const auto* done = block.as_tool_result();
      if (done == nullptr) continue;
      out << (first ? "" : ",") << "{\"is_error\":" << (done->is_error ? "true" : "false")
          << ",\"output\":";
      first = false;
      write_json_text(out, done->output);
      out << ",\"tool_name\":";
      write_json_text(out, done->tool_name);
      out << ",\"tool_use_id\":";
      write_json_text(out, done->tool_use_id);
      out << '}';
    }
  }
  out << "],\"tool_uses\":[";
  first = true;
  for (const runtime::ConversationMessage* message : assistant_messages) {
    for (const runtime::ContentBlock& block : message->blocks) {
      const auto* use = block.as_tool_use();
      if (use == nullptr) continue;
      out << (first ? "" : ",") << "{\"id\":";
      first = false;
      write_json_text(out, use->id);
      out << ",\"input\":";
      write_json_text(out, use->input);
      out << ",\"name\":";
      write_json_text(out, use->name);
      out << '}';
    }
  }
  out << "],\"usage\":" << usage_json(result.usage).dump() << '}';
}

}  // namespace

void write_one_shot_json(std::ostream& out, const runtime::TurnResult& result,
                         std::string_view model) {
  std::vector<const runtime::ConversationMessage*> assistant_messages;
  for (const runtime::ConversationMessage& message : result.assistant_messages) {
    assistant_messages.push_back(&message);
  }
  std::vector<const runtime::ConversationMessage*> tool_results;
  for (const runtime::ConversationMessage& message : result.tool_results) {
    tool_results.push_back(&message);
  }
  write_turn_json(out, result, assistant_messages, tool_results, model);
}

void write_one_shot_json(std::ostream& out, const runtime::TurnResult& result,
                         std::span<const runtime::ConversationMessage> turn, std::string_view model) {
  std::vector<const runtime::ConversationMessage*> assistant_messages;
  std::vector<const runtime::ConversationMessage*> tool_results;
  for (const runtime::ConversationMessage& message : turn) {
    if (message.role == runtime::MessageRole::Assistant) assistant_messages.push_back(&message);
    if (message.role == runtime::MessageRole::Tool) tool_results.push_back(&message);
  }
  write_turn_json(out, result, assistant_messages, tool_results, model);
}

std::string render_one_shot_json(const runtime::TurnResult& result, std::string_view model) {
  std::ostringstream out;
  write_one_shot_json(out, result, model);
  return std::move(out).str();
}

std::string truncate_for_prompt(std::string_view text, std::size_t limit) {
  if (platform::count_scalars(text) > limit) {
    return std::string(platform::trim_end(platform::take_scalars(text, limit))) + "\n…[truncated]";
  }
  return std::string(platform::trim(text));
}

}  // namespace velk::cli
