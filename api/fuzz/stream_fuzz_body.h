#pragma once
// Shared by the stream fuzz targets: a reply body handed out in pieces, and
// the cut of a fuzz input into pieces.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http.h"

namespace velk::api::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

class PiecesBody final : public platform::HttpBodyStream {
 public:
  explicit PiecesBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  std::expected<std::optional<std::string>, platform::HttpError> next_piece() override {
    if (next_ == pieces_.size()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(pieces_[next_++]));
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

inline platform::HttpStreamResponse reply_of(std::vector<std::string> pieces) {
  platform::HttpStreamResponse reply;
  reply.status = 200;
  reply.body = std::make_unique<PiecesBody>(std::move(pieces));
  return reply;
}

// The first byte seeds the piece lengths (1 to 16 bytes, or the whole body
// for a seed of 0); the rest is the body.
struct FuzzInput {
  std::string body;
  std::vector<std::string> pieces;
};

inline FuzzInput split_input(const std::uint8_t* data, std::size_t size) {
  FuzzInput input;
  if (size == 0) return input;
  std::uint32_t seed = data[0];
  input.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view rest = input.body;
  while (!rest.empty()) {
    std::size_t length = rest.size();
    if (seed != 0) {
      seed = seed * 1103515245u + 12345u;
      length = 1 + (seed >> 16) % 16;
    }
    length = std::min(length, rest.size());
    input.pieces.emplace_back(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  return input;
}

// Reads a stream to its end or its first error; past the end it must stay
// ended.
template <class Stream, class Event>
std::pair<std::vector<Event>, std::optional<std::string>> drain(Stream& stream) {
  std::vector<Event> events;
  for (;;) {
    auto next = stream.next_event();
    if (!next) return {std::move(events), next.error().message()};
    if (!*next) {
      auto again = stream.next_event();
      check(again.has_value() && !again->has_value());
      return {std::move(events), std::nullopt};
    }
    events.push_back(std::move(**next));
  }
}

// However the body is cut, the stream gives the same events, or fails on
// the same frame with the same error (events cut from the failing piece are
// dropped, so only those before it may differ).
template <class Event>
void check_same_outcome(const std::pair<std::vector<Event>, std::optional<std::string>>& whole,
                        const std::pair<std::vector<Event>, std::optional<std::string>>& cut) {
  check(whole.second.has_value() == cut.second.has_value());
  if (whole.second) {
    check(*whole.second == *cut.second);
    check(whole.first.size() <= cut.first.size());
    for (std::size_t i = 0; i < whole.first.size(); ++i) check(whole.first[i] == cut.first[i]);
  } else {
    check(whole.first == cut.first);
  }
}

}  // namespace velk::api::fuzz
