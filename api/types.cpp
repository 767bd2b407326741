#include "api/types.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "platform/json_read.h"
#include "platform/json_write.h"

namespace velk::api {

std::string message_request_to_json(const MessageRequest& request) {
  return json::to_compact_json(request);
}

std::expected<MessageResponse, json::Error> parse_message_response(std::string_view body) {
  return json::read_text<MessageResponse>(body);
}

void fill_request_id(MessageResponse& response, std::optional<std::string> header_request_id) {
  if (!response.request_id) response.request_id = std::move(header_request_id);
}

std::expected<StreamEvent, json::Error> deserialize_stream_event(json::Reader& reader) {
  StreamEvent event;
  if (auto read = json::read(reader, event); !read) return std::unexpected(std::move(read.error()));
  return event;
}

ContentBlockDelta delta_of_kind(std::size_t kind, std::string text) {
  switch (kind) {
    case 0:
      return {ContentBlockDelta::TextDelta{std::move(text)}};
    case 1:
      return {ContentBlockDelta::InputJsonDelta{std::move(text)}};
    case 2:
      return {ContentBlockDelta::ThinkingDelta{std::move(text)}};
    default:
      return {ContentBlockDelta::SignatureDelta{std::move(text)}};
  }
}

namespace {

bool take(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// The text delta exactly as the service writes it, without white space:
//   {"type":"content_block_delta","index":N,"delta":{"type":"text_delta","text":"…"}}
// Read straight through; anything else (other spacing or order, a bad
// string, a number out of range) is left to the general reader, which then
// gives the same event or the same error it always did.
std::optional<StreamEvent> read_plain_text_delta(std::string_view text) {
  constexpr std::uint64_t k_max_index = std::numeric_limits<std::uint32_t>::max();
  std::string_view rest = text;
  if (!take(rest, R"({"type":"content_block_delta","index":)")) return std::nullopt;
  std::uint64_t index = 0;
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits <= 10) {
    index = index * 10 + static_cast<std::uint64_t>(rest[digits] - '0');
    ++digits;
  }
  if (digits == 0 || digits > 10 || (digits > 1 && rest[0] == '0') || index > k_max_index) {
    return std::nullopt;
  }
  rest.remove_prefix(digits);
  if (!take(rest, R"(,"delta":{"type":"text_delta","text":")")) return std::nullopt;
  const std::size_t string_start = text.size() - rest.size() - 1;  // at the quote
  json::Reader reader(text, json::ReadMode::Text);
  reader.set_lone_surrogates(json::LoneSurrogates::KeepAtEdges);
  reader.rewind(string_start);
  auto value = reader.parse_string();
  if (!value) return std::nullopt;
  rest = text.substr(reader.offset());
  if (!take(rest, "}}")) return std::nullopt;
  for (const char c : rest) {
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return std::nullopt;
  }
  ContentBlockDeltaEvent event;
  event.index = static_cast<std::uint32_t>(index);
  event.delta.value.emplace<ContentBlockDelta::TextDelta>(
      ContentBlockDelta::TextDelta{std::string(*value)});
  return StreamEvent{std::move(event)};
}

// A text the strict reader refused, perhaps for a surrogate escape without
// its other half: a server may cut a character between two deltas. A delta
// keeps such a half at its text's edge for the stream to join; in any other
// event it becomes U+FFFD.
std::expected<StreamEvent, json::Error> reread_with_lone_surrogates(std::string_view text) {
  auto kept = json::read_text<StreamEvent>(text, json::LoneSurrogates::KeepAtEdges);
  if (kept && std::holds_alternative<ContentBlockDeltaEvent>(kept->value)) return kept;
  return json::read_text<StreamEvent>(text, json::LoneSurrogates::Replace);
}

// One return, so the event is built where the caller wants it.
std::expected<StreamEvent, json::Error> read_any_stream_event(std::string_view text) {
  auto event = json::read_text<StreamEvent>(text);
  if (!event) event = reread_with_lone_surrogates(text);
  return event;
}

}  // namespace

std::expected<StreamEvent, json::Error> parse_stream_event(std::string_view text) {
  if (auto event = read_plain_text_delta(text)) return std::move(*event);
  return read_any_stream_event(text);
}

}  // namespace velk::api
