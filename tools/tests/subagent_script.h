#pragma once
// Scripts for sub-agents talking to the model double: Messages API streams
// of tool calls, and the environment that points a sub-agent at the double.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "platform/tests/support/model_double.h"
#include "platform/tests/support/scoped_env.h"

namespace velk::tools::test {

struct ScriptedToolCall {
  std::string id;
  std::string name;
  nlohmann::json input;
};

// A whole stream whose answer is the given tool calls, each input sent as
// one fragment after an empty object.
inline std::string tool_call_stream(const std::vector<ScriptedToolCall>& calls) {
  using nlohmann::json;
  using velk::testing::sse_frame;
  std::string body = sse_frame(
      "message_start",
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-6","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":0}}})");
  for (std::size_t i = 0; i < calls.size(); ++i) {
    body += sse_frame("content_block_start",
                      json{{"type", "content_block_start"},
                           {"index", i},
                           {"content_block",
                            {{"type", "tool_use"}, {"id", calls[i].id}, {"name", calls[i].name}, {"input", json::object()}}}}
                          .dump());
    body += sse_frame("content_block_delta",
                      json{{"type", "content_block_delta"},
                           {"index", i},
                           {"delta", {{"type", "input_json_delta"}, {"partial_json", calls[i].input.dump()}}}}
                          .dump());
    body += sse_frame("content_block_stop", json{{"type", "content_block_stop"}, {"index", i}}.dump());
  }
  body += sse_frame(
      "message_delta",
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":7}})");
  body += sse_frame("message_stop", R"({"type":"message_stop"})");
  return body;
}

// The Anthropic provider pointed at `server`, with no saved or ambient
// credentials or settings of the user's playing a part.
inline void point_at_double(velk::testing::ScopedEnv& env, const velk::testing::ModelDouble& server,
                            const std::string& config_home) {
  env.set("ANTHROPIC_BASE_URL", server.base_url());
  env.set("ANTHROPIC_API_KEY", "test-key");
  env.unset("ANTHROPIC_AUTH_TOKEN");
  env.set("VELK_CONFIG_HOME", config_home);
}

}  // namespace velk::tools::test
