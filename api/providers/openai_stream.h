#pragma once
// A streamed chat-completions reply turned into the same StreamEvents an
// Anthropic stream gives: OpenAiSseParser cuts the body into chunks,
// OpenAiStreamState turns chunks into events, OpenAiMessageStream drives
// both from the HTTP body.
//
// Block numbering: the text is block 0, the tool call with provider index i
// is block i + 1.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "api/providers/openai_wire.h"
#include "api/sse.h"
#include "api/types.h"
#include "platform/http.h"
#include "platform/json_reader.h"

namespace velk::api {

// The chunk payload of one frame: its "data:" lines joined by "\n"; none
// without data lines or for the "[DONE]" marker.
[[nodiscard]] std::optional<std::string> openai_frame_payload(std::string_view frame);

class OpenAiSseParser {
 public:
  // The chunks of the frames this piece completes. On an error the chunks
  // already cut from this piece are dropped; later frames stay buffered.
  [[nodiscard]] std::expected<std::vector<ChatCompletionChunk>, ApiError> push(std::string_view piece);
  // Once the body has ended: the chunk of a last frame that no blank line
  // closed (at most one).
  [[nodiscard]] std::expected<std::vector<ChatCompletionChunk>, ApiError> finish();

 private:
  SseFrameSplitter splitter_;
};

// Whether a chunk brings something the answer is made of: non-empty text or
// reasoning, a tool call's id, name or argument text, a finish reason, or
// usage. An empty, role-only or choice-less chunk does not.
[[nodiscard]] bool chunk_carries_answer(const ChatCompletionChunk& chunk);

struct ToolCallState {
  std::uint32_t index = 0;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string arguments;
  std::size_t emitted_len = 0;  // bytes of `arguments` already sent
  platform::json::SurrogateJoiner joiner;  // a character cut between fragments
  bool started = false;
  bool stopped = false;
};

class OpenAiStreamState {
 public:
  explicit OpenAiStreamState(std::string model) : model_(std::move(model)) {}

  // The events one chunk causes. Fails only for a tool-call index whose block
  // number would not fit in 32 bits; the state is then left unchanged.
  [[nodiscard]] std::expected<std::vector<StreamEvent>, ApiError> ingest_chunk(ChatCompletionChunk chunk);
  // The closing events, once; later calls give none.
  [[nodiscard]] std::vector<StreamEvent> finish();

 private:
  void start_tool_block(ToolCallState& call, std::vector<StreamEvent>& events);
  static void send_arguments(ToolCallState& call, std::vector<StreamEvent>& events);
  // Sends what is left of the arguments, then the block's stop.
  static void stop_tool_block(ToolCallState& call, std::vector<StreamEvent>& events);
  // A non-empty text delta of block 0, opening the block first.
  void send_text(std::string&& text, std::vector<StreamEvent>& events);

  std::string model_;
  std::optional<std::string> stop_reason_;
  std::map<std::uint32_t, ToolCallState> tool_calls_;
  std::optional<Usage> usage_;
  platform::json::SurrogateJoiner text_joiner_;
  bool message_started_ = false;
  bool text_started_ = false;
  bool text_finished_ = false;
  bool finished_ = false;
};

class OpenAiMessageStream {
 public:
  OpenAiMessageStream(std::optional<std::string> request_id, platform::HttpStreamResponse response,
                      std::string model);

  [[nodiscard]] const std::optional<std::string>& request_id() const { return request_id_; }

  // The next event, none once the stream is over, or the error that ended it.
  [[nodiscard]] std::expected<std::optional<StreamEvent>, ApiError> next_event();
  // Whether next_event has an event at hand, without reading the network.
  [[nodiscard]] bool has_buffered_event() const { return !pending_.empty(); }

 private:
  // Queues the events of the chunks; whether any of them carried the answer.
  [[nodiscard]] std::expected<bool, ApiError> ingest(std::vector<ChatCompletionChunk> chunks);

  std::optional<std::string> request_id_;
  platform::HttpStreamResponse response_;
  OpenAiSseParser parser_;
  OpenAiStreamState state_;
  std::deque<StreamEvent> pending_;
  bool done_ = false;
  bool flushed_ = false;
  KeepAliveLimit keep_alive_;
};

}  // namespace velk::api
