/*
 * Splits a byte stream of server-sent events into frames and pulls the data payload out of each
 * frame. SseFrameSplitter keeps one buffer with start_ at the first unread byte and scan_ past the
 * bytes already searched for a separator. next_frame hands out views into that buffer, so a view
 * is only good until the buffer next changes. sse_frame_data then reads the event and data lines
 * of one such frame.
 */
#include <cstring>

#include "api/sse.h"
#include "platform/env.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace velk::api {

std::size_t max_event_bytes() {
  // Read once per process, with a default of 64 MiB (64 << 20); later changes to the variable are
  // ignored.
  static const std::size_t limit = static_cast<std::size_t>(
      platform::read_env_positive("VELK_TEST_MAX_EVENT_BYTES").value_or(std::uint64_t{64} << 20));
  return limit;
}

ApiError stream_event_too_large(std::size_t limit) {
  return ApiError(ApiError::InvalidSseFrame{"stream event exceeds the " +
                                            platform::format_byte_size(limit) + " limit"});
}

std::optional<std::string_view> SseFrameSplitter::next_frame() {
  const std::size_t size = buffer_.size();
  const char* data = buffer_.data();
  std::size_t i = std::max(scan_, start_);
  // Every separator holds a line feed; look at each one in order and see
  // whether "\n\n" starts there or "\r\n\r\n" starts just before it, so the
  // earliest separator of either kind wins.
  while (i < size) {
    const void* hit = std::memchr(data + i, '\n', size - i);
    if (hit == nullptr) {
      i = size;
      break;
    }
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    if (i + 1 >= size) break;
    std::size_t sep_start = 0;
    std::size_t sep_len = 0;
    if (data[i + 1] == '\n') {
      sep_start = i;
      sep_len = 2;
    } else if (i > start_ && data[i - 1] == '\r' && data[i + 1] == '\r') {
      // A CR LF CR with nothing after it may still become a separator, so stop and wait for more
      // bytes.
      if (i + 2 >= size) break;
      if (data[i + 2] == '\n') {
        sep_start = i - 1;
        sep_len = 4;
      }
    }
    if (sep_len != 0) {
      const std::size_t frame_start = start_;
      // The frame is measured without its separator; one longer than max_frame_ throws away the
      // whole buffer.
      if (sep_start - frame_start > max_frame_) {
        drop_oversized();
        return std::nullopt;
      }
      start_ = sep_start + sep_len;
      scan_ = start_;
      return std::string_view(data + frame_start, sep_start - frame_start);
    }
    ++i;
  }
  if (size - start_ > max_frame_) {
    drop_oversized();
    return std::nullopt;
  }
  // A separator may still begin among the last bytes once more arrive.
  scan_ = std::max(start_, std::min(i, size >= 2 ? size - 2 : 0));
  // Compaction runs only on this path, never after a frame is returned, because it moves the bytes
  // a returned view points at.
  compact();
  return std::nullopt;
}

void SseFrameSplitter::drop_oversized() {
  oversized_ = true;
  // Swapping with an empty string frees the buffer's storage, which clear() would keep.
  std::string().swap(buffer_);
  start_ = scan_ = 0;
}

void SseFrameSplitter::compact() {
  if (start_ == 0) return;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    scan_ = start_ = 0;
    return;
  }
  // The consumed prefix stays while it is under 64 KiB and under half the buffer, so bytes are not
  // moved on every call: with 1000 bytes, a start_ of 300 stays and a start_ of 600 is erased.
  if (start_ < 65536 && start_ * 2 < buffer_.size()) return;
  buffer_.erase(0, start_);
  scan_ -= start_;
  start_ = 0;
}

std::optional<std::string> SseFrameSplitter::take_rest() {
  if (start_ >= buffer_.size()) {
    buffer_.clear();
    start_ = scan_ = 0;
    return std::nullopt;
  }
  std::string rest = buffer_.substr(start_);
  buffer_.clear();
  start_ = scan_ = 0;
  return rest;
}

// Gives the data lines joined by line feeds, or nothing for a blank frame, a ping event, no data
// line or the [DONE] marker. Invalid UTF-8 is first replaced lossily. The result points into raw
// or scratch, so both must outlive it.
std::optional<std::string_view> sse_frame_data(std::string_view raw, std::string& scratch) {
  std::string decoded;
  if (!platform::is_valid_utf8(raw)) {
    decoded = platform::decode_utf8_lossy(raw);
    raw = decoded;
  }
  std::string_view text = platform::trim(raw);
  if (text.empty()) return std::nullopt;

  std::string_view event;
  // The common frame has one data line: its text is handed out in place.
  std::optional<std::string_view> single;
  bool joined = false;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == ':') continue;
    if (line.starts_with("event:")) {
      event = platform::trim(line.substr(6));
    } else if (line.starts_with("data:")) {
      const std::string_view data = platform::trim_start(line.substr(5));
      if (!single) {
        single = data;
      } else {
        if (!joined) {
          scratch.assign(*single);
          joined = true;
        }
        scratch += '\n';
        scratch += data;
      }
    }
  }
  if (event == "ping" || !single) return std::nullopt;
  std::string_view data = joined ? std::string_view(scratch) : *single;
  if (data == "[DONE]") return std::nullopt;
  // A lone data line from lossily decoded text points into decoded, which dies on return, so it is
  // copied into scratch.
  if (!decoded.empty() && !joined) {
    scratch.assign(data);
    data = scratch;
  }
  return data;
}

std::optional<std::string> sse_frame_data(std::string_view frame) {
  std::string scratch;
  auto data = sse_frame_data(frame, scratch);
  if (!data) return std::nullopt;
  return std::string(*data);
}

}  // namespace velk::api
