/*
 * Builds the server-sent-event body of one assistant Messages reply that ends with stop_reason
 * tool_use and holds one tool_use content block per ToolCall. Each block opens with an empty
 * input, then gets the call's whole input as a single input_json_delta holding its serialised
 * JSON, then closes.
 */
#pragma once
// A Messages stream whose answer is a list of tool calls, for end-to-end
// tests that script the model-service double.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/tests/support/model_double.h"

namespace velk::testing {

// One tool_use block: id and name go into the block's start event, and input is sent as its delta.
struct ToolCall {
  std::string id;
  std::string name;
  nlohmann::json input;
};

inline std::string tool_stream(const std::vector<ToolCall>& calls) {
  using nlohmann::json;
  std::string body = sse_frame(
      "message_start",
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-6","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":0}}})");
  // Block indexes follow call order from 0, so with two calls the blocks are index 0 and 1; with
  // no calls the body holds only the message frames.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const json start{{"type", "content_block_start"},
                     {"index", i},
                     {"content_block", {{"type", "tool_use"}, {"id", calls[i].id}, {"name", calls[i].name}, {"input", json::object()}}}};
    const json delta{{"type", "content_block_delta"},
                     {"index", i},
                     {"delta", {{"type", "input_json_delta"}, {"partial_json", calls[i].input.dump()}}}};
    body += sse_frame("content_block_start", start.dump());
    body += sse_frame("content_block_delta", delta.dump());
    body += sse_frame("content_block_stop", json{{"type", "content_block_stop"}, {"index", i}}.dump());
  }
  body += sse_frame("message_delta",
                    R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":7}})");
  body += sse_frame("message_stop", R"({"type":"message_stop"})");
  return body;
}

}  // namespace velk::testing
