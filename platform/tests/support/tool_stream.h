#pragma once
// Messages streams whose answer is tool calls, for tests that script the
// model-service double, and the frames they are made of.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/tests/support/model_double.h"

namespace velk::testing {

struct ToolCall {
  std::string id;
  std::string name;
  nlohmann::json input;
};

inline std::string content_block_start(std::size_t index, const nlohmann::json& block) {
  return sse_frame("content_block_start",
                   nlohmann::json{{"type", "content_block_start"}, {"index", index}, {"content_block", block}}.dump());
}

inline std::string content_block_delta(std::size_t index, const nlohmann::json& delta) {
  return sse_frame("content_block_delta",
                   nlohmann::json{{"type", "content_block_delta"}, {"index", index}, {"delta", delta}}.dump());
}

inline std::string content_block_stop(std::size_t index) {
  return sse_frame("content_block_stop", nlohmann::json{{"type", "content_block_stop"}, {"index", index}}.dump());
}

// A whole stream whose answer is `calls`, each announced with an empty
// input and its input then sent as one fragment, or, with `piece`, in
// fragments of at most that many bytes (one event may hold at most 64 MiB).
inline std::string tool_stream(const std::vector<ToolCall>& calls, std::size_t piece = 0) {
  using nlohmann::json;
  std::string body = sse_frame(
      "message_start",
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-6","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":0}}})");
  for (std::size_t i = 0; i < calls.size(); ++i) {
    body += content_block_start(
        i, {{"type", "tool_use"}, {"id", calls[i].id}, {"name", calls[i].name}, {"input", json::object()}});
    const std::string input = calls[i].input.dump();
    const std::size_t step = piece == 0 ? input.size() : std::max<std::size_t>(piece, 4);
    for (std::size_t at = 0; at < input.size();) {
      std::size_t end = std::min(input.size(), at + step);
      // Whole characters only.
      while (end < input.size() && (static_cast<unsigned char>(input[end]) & 0xC0) == 0x80) --end;
      body += content_block_delta(i, {{"type", "input_json_delta"}, {"partial_json", input.substr(at, end - at)}});
      at = end;
    }
    body += content_block_stop(i);
  }
  body += sse_frame("message_delta",
                    R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":7}})");
  body += sse_frame("message_stop", R"({"type":"message_stop"})");
  return body;
}

// A turn that asks for one tool call, "toolu_1": `name` with `input`, the
// JSON text sent as it is written.
inline std::string tool_call_stream(const std::string& name, const std::string& input) {
  std::string out = sse_frame(
      "message_start",
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
      R"("content":[],"model":"claude-opus-4-6","stop_reason":null,"stop_sequence":null,)"
      R"("usage":{"input_tokens":40,"output_tokens":1}}})");
  out += sse_frame("content_block_start",
                   R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use",)"
                   R"("id":"toolu_1","name":")" +
                       name + R"(","input":{}}})");
  out += sse_frame("content_block_delta",
                   R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta",)"
                   R"("partial_json":)" +
                       json_quote(input) + "}}");
  out += sse_frame("content_block_stop", R"({"type":"content_block_stop","index":0})");
  out += sse_frame(
      "message_delta",
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},)"
      R"("usage":{"output_tokens":12}})");
  out += sse_frame("message_stop", R"({"type":"message_stop"})");
  return out;
}

}  // namespace velk::testing
