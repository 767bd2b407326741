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

// The most one event of a model's reply may hold: one frame of a stream,
// or a whole reply sent without streaming. A real one is kilobytes, so only
// a broken or hostile service comes near it, and a line that never ends is
// not held past it. VELK_TEST_MAX_EVENT_BYTES sets it for tests.
[[nodiscard]] std::size_t max_event_bytes();
// The error that ends a stream whose frame went past `limit`.
[[nodiscard]] ApiError stream_event_too_large(std::size_t limit);

// Holds the bytes of a body that do not yet form a whole frame. A frame ends
// at the earliest blank line, written "\n\n" or "\r\n\r\n". Each byte is
// looked at a bounded number of times, whatever the piece sizes.
class SseFrameSplitter {
 public:
  explicit SseFrameSplitter(std::size_t max_frame = max_event_bytes()) : max_frame_(max_frame) {}

  void push(std::string_view piece) {
    if (!oversized_) buffer_.append(piece);
  }
  // The next whole frame (separator removed), or none until more arrives.
  // None for good once a frame went past the limit (see oversized()).
  [[nodiscard]] std::optional<std::string_view> next_frame();
  // Whatever is left, emptying the splitter; none when nothing is left.
  [[nodiscard]] std::optional<std::string> take_rest();
  [[nodiscard]] std::size_t buffered() const { return buffer_.size() - start_; }
  // Whether a frame, whole or still arriving, went past the limit; its
  // bytes and all that follows are dropped.
  [[nodiscard]] bool oversized() const { return oversized_; }
  [[nodiscard]] std::size_t max_frame() const { return max_frame_; }

 private:
  void compact();
  void drop_oversized();

  std::string buffer_;
  std::size_t start_ = 0;  // first byte of the pending frame
  std::size_t scan_ = 0;   // no separator ends before this point
  std::size_t max_frame_;
  bool oversized_ = false;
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

// Whether an event brings something the answer is made of: a message or
// block that starts or stops, a non-empty piece of text, thinking,
// signature or tool input, or the message's stop reason and usage. An
// empty delta does not.
[[nodiscard]] bool carries_answer(const StreamEvent& event);

// Only the answer keeps a stream alive: once none of it has come for the
// idle limit, whatever else did (pings, comments, empty deltas, a line
// that never ends), the stream is idle, as a silent one would be.
class KeepAliveLimit {
 public:
  // `idle_limit` zero: no limit.
  explicit KeepAliveLimit(std::chrono::milliseconds idle_limit)
      : idle_limit_(idle_limit), last_answer_(std::chrono::steady_clock::now()) {}

  // After each piece of the body, whether it brought any of the answer. The
  // idle time-out error once nothing of it has come for the limit.
  [[nodiscard]] std::expected<void, ApiError> after_piece(bool answer);

 private:
  std::chrono::milliseconds idle_limit_;
  std::chrono::steady_clock::time_point last_answer_;
};

// Joins the halves of a character a server cut between two deltas of one
// block (parse_stream_event keeps such a half at the edge of a delta's
// text): the high half is held back and goes to the front of the block's
// next delta; unjoined, it becomes U+FFFD at the block's stop, or at the
// end of the body.
class SseParser {
 public:
  SseParser() = default;
  // One frame may hold at most `max_event` bytes.
  explicit SseParser(std::size_t max_event) : splitter_(max_event) {}

  // The events of the frames this piece completes. On an error the events
  // already cut from this piece are dropped; later frames stay buffered,
  // but for a frame past the limit, which ends the stream.
  [[nodiscard]] std::expected<std::vector<StreamEvent>, ApiError> push(std::string_view piece);
  // The same, appended to `events` (which a reader can keep reusing); on an
  // error `events` is left as it was.
  [[nodiscard]] std::expected<void, ApiError> push_into(std::string_view piece,
                                                        std::vector<StreamEvent>& events);
  // The event of what is left once the body has ended (at most one).
  [[nodiscard]] std::expected<std::vector<StreamEvent>, ApiError> finish();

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
  std::map<std::uint32_t, HeldHalf> held_;  // by block index
};

}  // namespace velk::api
