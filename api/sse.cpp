/*
 * Turns the bytes of a streamed reply into StreamEvents. SseParser::push_into feeds pieces to its
 * SseFrameSplitter, reads each whole frame with parse_sse_frame, and passes each event through
 * add_event. add_event holds a delta's edge surrogate half in held_ until the block's next delta,
 * its stop, or finish. KeepAliveLimit separately tracks when answer-carrying pieces last came,
 * using carries_answer to tell which events count.
 */
#include "api/sse.h"

#include <nlohmann/json.hpp>

#include "api/retry.h"
#include "api/types.h"

namespace velk::api {
namespace {

bool is_known_event_type(std::string_view type) {
  // Unknown types are decided only against this list, so a type missing here has its malformed
  // data skipped instead of failing.
  for (std::string_view known : {"message_start", "message_delta", "content_block_start",
                                 "content_block_delta", "content_block_stop", "message_stop"}) {
    if (type == known) return true;
  }
  return false;
}

// Data that did not read as an event: the service's error payload
// {"type":"error","error":{"type":…,"message":…}} becomes an Api error; an
// event type this client does not know is skipped, as the service asks of
// its clients (it adds new ones); anything else is the reader's error.
std::expected<std::optional<StreamEvent>, ApiError> unread_event(std::string_view data,
                                                                 const json::Error& error) {
  const auto value = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  // Data that is not a JSON object, or that has no string "type", falls through to the reader's
  // Json error.
  if (!value.is_discarded() && value.is_object()) {
    const auto tag = value.find("type");
    if (tag != value.end() && tag->is_string()) {
      const std::string& type = tag->get_ref<const std::string&>();
      // For example, {"type":"some_new_event"} gives an empty optional, and the frame is dropped
      // without error.
      if (type != "error" && !is_known_event_type(type)) return std::optional<StreamEvent>();
      if (type == "error") {
        // An "error" frame without a string type and message falls through to the Json error.
        if (auto body = parse_api_error_envelope(data)) {
          // For example, "overloaded_error" maps to 529 and is retryable. An unknown type maps to
          // 500, which is retryable too.
          const int status = status_for_error_type(body->type);
          return std::unexpected(ApiError(ApiError::Api{
              static_cast<std::uint16_t>(status), std::move(body->type), std::move(body->message),
              std::string(data), is_retryable_status(status)}));
        }
      }
    }
  }
  return std::unexpected(ApiError(ApiError::Json{error.to_string()}));
}

// A delta whose text has a surrogate half at an edge.
bool holds_half(const StreamEvent& event) {
  const auto* delta = std::get_if<ContentBlockDeltaEvent>(&event.value);
  return delta != nullptr && platform::json::has_edge_surrogate(delta_text(delta->delta));
}

}  // namespace

std::expected<std::optional<StreamEvent>, ApiError> parse_sse_frame(std::string_view frame) {
  std::string scratch;
  auto data = sse_frame_data(frame, scratch);
  // Frames with no data (pings, "[DONE]", comment-only frames) give neither an event nor an error.
  if (!data) return std::optional<StreamEvent>();
  auto event = parse_stream_event(*data);
  if (event) return std::optional<StreamEvent>(std::move(*event));
  // Only a text that is no event is looked at again, so the common path
  // reads each frame once.
  return unread_event(*data, event.error());
}

bool carries_answer(const StreamEvent& event) {
  const auto* delta = std::get_if<ContentBlockDeltaEvent>(&event.value);
  // Non-delta events always count. A delta counts only with non-empty text, so an empty text delta
  // does not reset the idle clock.
  return delta == nullptr || !delta_text(delta->delta).empty();
}

std::expected<void, ApiError> KeepAliveLimit::after_piece(bool answer) {
  const auto now = std::chrono::steady_clock::now();
  // The check runs only when a piece arrives, measured from the last answer or from construction.
  // With a 60 s limit and pings every 10 s, the first ping at or after 60 s returns the idle
  // error.
  if (answer) {
    last_answer_ = now;
  } else if (idle_limit_.count() > 0 && now - last_answer_ >= idle_limit_) {
    return std::unexpected(ApiError(ApiError::Http{
        platform::idle_timeout_error("only keep-alive frames received", idle_limit_)}));
  }
  return {};
}

std::expected<std::vector<StreamEvent>, ApiError> SseParser::push(std::string_view piece) {
  std::vector<StreamEvent> events;
  if (auto pushed = push_into(piece, events); !pushed)
    return std::unexpected(std::move(pushed.error()));
  return events;
}

void SseParser::add_event(StreamEvent&& event, std::vector<StreamEvent>& events) {
  // Nearly always nothing is held and nothing is to be.
  if (!held_.empty() || holds_half(event)) join_halves(event, events);
  events.push_back(std::move(event));
}

std::expected<void, ApiError> SseParser::push_into(std::string_view piece,
                                                   std::vector<StreamEvent>& events) {
  splitter_.push(piece);
  // Events the caller already held stay put. On error, only this call's additions are erased.
  const std::size_t kept = events.size();
  while (auto frame = splitter_.next_frame()) {
    auto event = parse_sse_frame(*frame);
    if (!event) {
      events.erase(events.begin() + static_cast<std::ptrdiff_t>(kept), events.end());
      return std::unexpected(std::move(event.error()));
    }
    if (*event) add_event(std::move(**event), events);
  }
  // This is checked after the loop, so frames cut before the oversized one are erased too. The
  // splitter yields no more frames after this.
  if (splitter_.oversized()) {
    events.erase(events.begin() + static_cast<std::ptrdiff_t>(kept), events.end());
    return std::unexpected(stream_event_too_large(splitter_.max_frame()));
  }
  return {};
}

std::expected<std::vector<StreamEvent>, ApiError> SseParser::finish() {
  std::vector<StreamEvent> events;
  // A body that ends without a blank line still gives its last frame.
  auto rest = splitter_.take_rest();
  if (rest) {
    auto event = parse_sse_frame(*rest);
    if (!event) return std::unexpected(std::move(event.error()));
    if (*event) add_event(std::move(**event), events);
  }
  // Halves still held become deltas after any last event, in block-index order because held_ is a
  // map.
  for (auto& [index, held] : held_) {
    events.push_back(StreamEvent{
        ContentBlockDeltaEvent{index, delta_of_kind(held.kind, held.joiner.flush())}});
  }
  held_.clear();
  return events;
}

void SseParser::join_halves(StreamEvent& event, std::vector<StreamEvent>& events) {
  if (auto* delta = std::get_if<ContentBlockDeltaEvent>(&event.value)) {
    std::string& text = delta_text(delta->delta);
    auto held = held_.find(delta->index);
    // A new entry is made only for a delta with an edge surrogate. An existing entry joins every
    // later delta of its block.
    if (held == held_.end() && platform::json::has_edge_surrogate(text)) {
      held = held_.try_emplace(delta->index).first;
    }
    if (held != held_.end()) {
      held->second.joiner.join(text);
      // The variant is recorded so the delta flushed at stop or finish has the same kind.
      held->second.kind = delta->delta.value.index();
      // The entry goes once nothing is held, which keeps held_ empty on the common path so
      // add_event skips this call.
      if (!held->second.joiner.holding()) held_.erase(held);
    }
  } else if (const auto* stop = std::get_if<ContentBlockStopEvent>(&event.value)) {
    if (auto held = held_.find(stop->index); held != held_.end()) {
      // The flushed delta is pushed here, before add_event appends the stop event itself.
      events.push_back(StreamEvent{ContentBlockDeltaEvent{
          stop->index, delta_of_kind(held->second.kind, held->second.joiner.flush())}});
      held_.erase(held);
    }
  }
}

}  // namespace velk::api
