#pragma once
// Server-sent-event framing of streamed Messages replies: SseFrameSplitter
// cuts frames off the body as its pieces arrive, sse_frame_data reads the
// data of one frame, and SseParser turns whole frames into stream events.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "platform/json_reader.h"

namespace velk::api {

struct StreamEvent;

// Holds the bytes of a body that do not yet form a whole frame. A frame ends
// at the earliest blank line, written "\n\n" or "\r\n\r\n". Each byte is
// looked at a bounded number of times, whatever the piece sizes.
class SseFrameSplitter {
 public:
  void push(std::string_view piece) { buffer_.append(piece); }
  // The next whole frame (separator removed), or none until more arrives.
  [[nodiscard]] std::optional<std::string_view> next_frame();
  // Whatever is left, emptying the splitter; none when nothing is left.
  [[nodiscard]] std::optional<std::string> take_rest();
  [[nodiscard]] std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  void compact();

  std::string buffer_;
  std::size_t start_ = 0;  // first byte of the pending frame
  std::size_t scan_ = 0;   // no separator ends before this point
};

// The data of one frame: none for an empty frame, a "ping" frame, a frame
// without data lines and the "[DONE]" marker; otherwise the data lines
// joined by "\n". `frame` is decoded as UTF-8 with replacement first.
[[nodiscard]] std::optional<std::string> sse_frame_data(std::string_view frame);
// The same without copying: the view points into `frame` or `scratch`.
[[nodiscard]] std::optional<std::string_view> sse_frame_data(std::string_view frame,
                                                             std::string& scratch);

// One frame's event. An error payload of the service
// ({"type":"error","error":{"type":…,"message":…}}) becomes an Api error
// with that type and message; data that is not an event, a Json error.
[[nodiscard]] std::expected<std::optional<StreamEvent>, ApiError> parse_sse_frame(
    std::string_view frame);

// Frames that carry no event (pings, comments, event types this client
// skips) keep a stream alive for at most its idle limit in a row: past
// that with no event, the stream is idle, as a silent one would be.
class KeepAliveLimit {
 public:
  // `idle_limit` zero: no limit.
  explicit KeepAliveLimit(std::chrono::milliseconds idle_limit)
      : idle_limit_(idle_limit), last_event_(std::chrono::steady_clock::now()) {}

  // After each piece of the body: whether it completed a frame with an
  // event, and whether one without. The idle time-out error once only
  // frames without an event have come for the limit.
  [[nodiscard]] std::expected<void, ApiError> after_piece(bool event_frames, bool empty_frames);

 private:
  std::chrono::milliseconds idle_limit_;
  std::chrono::steady_clock::time_point last_event_;
};

// Joins the halves of a character a server cut between two deltas of one
// block (parse_stream_event keeps such a half at the edge of a delta's
// text): the high half is held back and goes to the front of the block's
// next delta; unjoined, it becomes U+FFFD at the block's stop, or at the
// end of the body.
class SseParser {
 public:
  // The events of the frames this piece completes. On an error the events
  // already cut from this piece are dropped; later frames stay buffered.
  [[nodiscard]] std::expected<std::vector<StreamEvent>, ApiError> push(std::string_view piece);
  // The same, appended to `events` (which a reader can keep reusing); on an
  // error `events` is left as it was.
  [[nodiscard]] std::expected<void, ApiError> push_into(std::string_view piece,
                                                        std::vector<StreamEvent>& events);
  // The event of what is left once the body has ended (at most one).
  [[nodiscard]] std::expected<std::vector<StreamEvent>, ApiError> finish();
  // Frames cut so far that gave no event.
  [[nodiscard]] std::uint64_t frames_without_event() const { return frames_without_event_; }

 private:
  // Adds a frame's event to `events`, its halves joined.
  inline void add_event(StreamEvent&& event, std::vector<StreamEvent>& events);
  // Joins a delta's halves with those held for its block; a U+FFFD delta
  // before the stop of a block that still holds one.
  void join_halves(StreamEvent& event, std::vector<StreamEvent>& events);

  struct HeldHalf {
    platform::json::SurrogateJoiner joiner;
    std::size_t kind = 0;  // the delta's variant
  };

  SseFrameSplitter splitter_;
  std::uint64_t frames_without_event_ = 0;
  std::map<std::uint32_t, HeldHalf> held_;  // by block index
};

}  // namespace velk::api
