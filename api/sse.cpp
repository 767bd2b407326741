#include "api/sse.h"

#include <nlohmann/json.hpp>

#include "api/retry.h"
#include "api/types.h"

namespace velk::api {
namespace {

// The HTTP status the service documents for each error type it may also
// send inside a stream, so a stream error reads like the same reply would.
int status_for_error_type(std::string_view type) {
  if (type == "invalid_request_error") return 400;
  if (type == "authentication_error") return 401;
  if (type == "billing_error") return 402;
  if (type == "permission_error") return 403;
  if (type == "not_found_error") return 404;
  if (type == "request_too_large") return 413;
  if (type == "rate_limit_error") return 429;
  if (type == "timeout_error") return 504;
  if (type == "overloaded_error") return 529;
  return 500;
}

// {"type":"error","error":{"type":…,"message":…}} as an Api error.
std::optional<ApiError> stream_error(std::string_view data) {
  const auto value = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto tag = value.find("type");
  if (tag == value.end() || !tag->is_string() || tag->get_ref<const std::string&>() != "error")
    return std::nullopt;
  auto body = parse_api_error_envelope(data);
  if (!body) return std::nullopt;
  const int status = status_for_error_type(body->type);
  return ApiError(ApiError::Api{static_cast<std::uint16_t>(status), std::move(body->type),
                                std::move(body->message), std::string(data),
                                is_retryable_status(status)});
}

}  // namespace

std::expected<std::optional<StreamEvent>, ApiError> parse_sse_frame(std::string_view frame) {
  std::string scratch;
  auto data = sse_frame_data(frame, scratch);
  if (!data) return std::optional<StreamEvent>();
  auto event = parse_stream_event(*data);
  if (event) return std::optional<StreamEvent>(std::move(*event));
  // Only a text that is no event is looked at again, so the common path
  // reads each frame once.
  if (auto error = stream_error(*data)) return std::unexpected(std::move(*error));
  return std::unexpected(ApiError(ApiError::Json{event.error().to_string()}));
}

std::expected<std::vector<StreamEvent>, ApiError> SseParser::push(std::string_view piece) {
  std::vector<StreamEvent> events;
  if (auto pushed = push_into(piece, events); !pushed)
    return std::unexpected(std::move(pushed.error()));
  return events;
}

std::expected<void, ApiError> SseParser::push_into(std::string_view piece,
                                                   std::vector<StreamEvent>& events) {
  splitter_.push(piece);
  const std::size_t kept = events.size();
  while (auto frame = splitter_.next_frame()) {
    auto event = parse_sse_frame(*frame);
    if (!event) {
      events.erase(events.begin() + static_cast<std::ptrdiff_t>(kept), events.end());
      return std::unexpected(std::move(event.error()));
    }
    if (*event) events.push_back(std::move(**event));
  }
  return {};
}

std::expected<std::vector<StreamEvent>, ApiError> SseParser::finish() {
  std::vector<StreamEvent> events;
  auto rest = splitter_.take_rest();
  if (!rest) return events;
  auto event = parse_sse_frame(*rest);
  if (!event) return std::unexpected(std::move(event.error()));
  if (*event) events.push_back(std::move(**event));
  return events;
}

}  // namespace velk::api
