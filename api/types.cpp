#include "api/types.h"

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

std::expected<StreamEvent, json::Error> parse_stream_event(std::string_view text) {
  return json::read_text<StreamEvent>(text);
}

}  // namespace velk::api
