/*
 * Tests for the two low-level SSE helpers. `SseFrameSplitter` cuts a byte stream into frames at
 * blank-line separators, with a size limit. `sse_frame_data` pulls the joined data text out of one
 * frame, or nothing when the frame carries no payload. Each splitter case is replayed whole, at
 * every two-piece cut and byte by byte, so results must not depend on how the bytes arrive.
 */
#include <gtest/gtest.h>

#include "api/sse.h"

namespace velk::api {
namespace {

// Pushes each piece and drains every complete frame after each push. Whatever never ended in a
// separator is left for `take_rest`, which gives nullopt when nothing is left.
std::vector<std::string> split_all(const std::vector<std::string>& pieces,
                                   std::optional<std::string>* rest = nullptr) {
  SseFrameSplitter splitter;
  std::vector<std::string> frames;
  for (const auto& piece : pieces) {
    splitter.push(piece);
    while (auto frame = splitter.next_frame()) frames.emplace_back(*frame);
  }
  if (rest) *rest = splitter.take_rest();
  return frames;
}

TEST(SseFrameSplitter, CutsAtTheEarliestSeparatorOfEitherKind) {
  struct Case {
    std::string body;
    std::vector<std::string> frames;
    std::optional<std::string> rest;
  };
  // In "x\r\n\ny", the first "\n\n" starts right after the "\r", so the LF separator wins and the
  // frame keeps its "\r". Four line feeds give two empty frames.
  const std::vector<Case> cases = {
      {"a\n\nb\n\n", {"a", "b"}, std::nullopt},
      {"a\r\n\r\nb\r\n\r\n", {"a", "b"}, std::nullopt},
      // A CRLF frame before an LF frame: cut at the CRLF one first.
      {"a\r\n\r\nb\n\nc", {"a", "b"}, "c"},
      {"a\n\nb\r\n\r\nc", {"a", "b"}, "c"},
      {"x\r\n\ny", {"x\r"}, "y"},
      {"\n\n\n\n", {"", ""}, std::nullopt},
      {"no end", {}, "no end"},
      {"data: 1\ndata: 2\n\n", {"data: 1\ndata: 2"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::optional<std::string> rest;
    EXPECT_EQ(split_all({c.body}, &rest), c.frames);
    EXPECT_EQ(rest, c.rest);
    // The same at every cut of the body into two pieces, and byte by byte.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      std::optional<std::string> cut_rest;
      EXPECT_EQ(split_all({c.body.substr(0, cut), c.body.substr(cut)}, &cut_rest), c.frames) << cut;
      EXPECT_EQ(cut_rest, c.rest) << cut;
    }
    std::vector<std::string> bytes;
    for (char ch : c.body) bytes.emplace_back(1, ch);
    EXPECT_EQ(split_all(bytes), c.frames);
  }
}

// 5000 frames, of 6 to about 102 bytes and alternating separators, arrive in 4093-byte pieces that
// rarely line up with frame ends. This stresses the buffer compaction across many pushes.
TEST(SseFrameSplitter, LongBodiesCompactWithoutLosingBytes) {
  std::string body;
  std::vector<std::string> expected;
  for (int i = 0; i < 5000; ++i) {
    expected.push_back("data: " + std::string(static_cast<std::size_t>(i % 97), 'x') +
                       std::to_string(i));
    body += expected.back() + (i % 2 ? "\n\n" : "\r\n\r\n");
  }
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < body.size(); i += 4093) pieces.push_back(body.substr(i, 4093));
  EXPECT_EQ(split_all(pieces), expected);
}

// A frame may hold up to the limit, however it is cut; one byte more, in
// a whole frame or in one still arriving, ends the splitting for good and
// lets go of what was held.
TEST(SseFrameSplitter, AFramePastTheLimitIsDropped) {
  const auto split = [](const std::vector<std::string>& pieces) {
    SseFrameSplitter splitter(8);
    std::vector<std::string> frames;
    for (const auto& piece : pieces) {
      splitter.push(piece);
      while (auto frame = splitter.next_frame()) frames.emplace_back(*frame);
    }
    // 99 stands for "not oversized". Otherwise the pair carries how many bytes the splitter still
    // holds.
    return std::pair(frames, splitter.oversized() ? splitter.buffered() : std::size_t{99});
  };
  using Frames = std::vector<std::string>;
  // A frame of exactly 8 bytes passes. The unterminated "abc" does not trip the limit.
  EXPECT_EQ(split({"12345678\n\nabc"}), std::pair(Frames{"12345678"}, std::size_t{99}));
  EXPECT_EQ(split({"1234", "5678", "\r\n\r\n"}), std::pair(Frames{"12345678"}, std::size_t{99}));
  // The 9-byte frame trips the limit after "a" came out. The later "b" is never emitted, and
  // nothing stays buffered.
  EXPECT_EQ(split({"a\n\n123456789\n\nb\n\n"}), std::pair(Frames{"a"}, std::size_t{0}));
  // The limit also trips while the long frame is still arriving, before its separator is seen.
  EXPECT_EQ(split({"a\n\n1234", "56789", "\n\nb\n\n"}), std::pair(Frames{"a"}, std::size_t{0}));
}

TEST(SseFrameData, ReadsDataLines) {
  struct Case {
    std::string frame;
    std::optional<std::string> data;
  };
  // Data lines are joined with "\n", and spaces around the text and CRs at line ends are dropped.
  // A ping event gives nothing in either line order, as do comments, blank frames and a lone
  // [DONE]. Field names are case-sensitive, so "DATA:" is ignored. A bare "data:" gives an empty
  // string, not nothing, and invalid bytes are replaced.
  const std::vector<Case> cases = {
      {"event: message_stop\ndata: {\"type\":\"message_stop\"}", R"({"type":"message_stop"})"},
      {"data:{\"a\":1}", R"({"a":1})"},
      {"data:    {\"a\":1}  ", R"({"a":1})"},
      {"data: a\ndata: b", "a\nb"},
      {"data: a\r\ndata: b\r\n", "a\nb"},
      {"event: ping\ndata: {\"type\":\"ping\"}", std::nullopt},
      {"data: {\"type\":\"ping\"}\nevent:  ping ", std::nullopt},
      {"event: pong\ndata: x", "x"},
      {": just a comment\n: another", std::nullopt},
      {"data: [DONE]", std::nullopt},
      {"data: [DONE]\ndata: more", "[DONE]\nmore"},
      {"", std::nullopt},
      {" \r\n\t ", std::nullopt},
      {"event: message_start", std::nullopt},
      {"id: 7\nretry: 10\nDATA: nope\ndata: yes", "yes"},
      {"data:", ""},
      {"data: caf\xc3\xa9", "caf\xc3\xa9"},
      {"data: bad \xff", "bad \xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(sse_frame_data(c.frame), c.data) << c.frame;
}

}  // namespace
}  // namespace velk::api
