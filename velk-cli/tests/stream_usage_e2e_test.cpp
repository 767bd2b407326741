// The documented message_delta (only the output count) through the built
// velk in JSON output mode: the other counters come from message_start.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/process.h"
#include "platform/tests/support/model_double.h"
#include "platform/tests/temp_dir.h"
#include "velk-cli/tests/support/clean_user.h"

namespace {

using velk::testing::ModelDouble;
using velk::testing::ScriptedReply;
using velk::testing::sse_frame;

// The expected usage is traced from the two frames: input 472 and cache counts 11 and 2048 come
// only from message_start, while output_tokens becomes 30 from message_delta rather than the 1
// sent at the start.
TEST(StreamUsageE2e, JsonOutputTakesTheMissingCountersFromMessageStart) {
  velk::platform::TempDir root;
  std::filesystem::create_directories(root.path() / "work");
  ModelDouble server;
  std::string body = sse_frame(
      "message_start",
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-6",)"
      R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":472,)"
      R"("cache_creation_input_tokens":11,"cache_read_input_tokens":2048,"output_tokens":1}}})");
  body += sse_frame("content_block_start",
                    R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  body += sse_frame("content_block_delta",
                    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi."}})");
  body += sse_frame("content_block_stop", R"({"type":"content_block_stop","index":0})");
  // Only output_tokens is given here, so any counter velk took from this frame alone would be
  // missing from the result.
  body += sse_frame("message_delta",
                    R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
                    R"("usage":{"output_tokens":30}})");
  body += sse_frame("message_stop", R"({"type":"message_stop"})");
  server.push(ScriptedReply::sse(body));

  velk::platform::ProcessOptions options;
  options.argv = {VELK_BINARY, "--model", "sonnet", "--output-format", "json", "-p", "hello"};
  // clean_user_environment assigns set_environment whole, so use_model_at must come after it;
  // called the other way round, the provider address and key would be wiped.
  velk::testing::clean_user_environment(options, root.path() / "home", root.path() / "config");
  velk::testing::use_model_at(options, server.base_url());
  options.cwd = root.path() / "work";
  options.timeout = std::chrono::seconds(60);
  auto result = velk::platform::run_process(options);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->exit_code.value_or(-1), 0) << result->stderr_data;
  // In JSON output mode stdout must hold a single JSON document; any other text on it makes parse
  // throw and fails the test.
  const auto answer = nlohmann::json::parse(result->stdout_data);
  EXPECT_EQ(answer["message"], "Hi.");
  // Compared as parsed JSON objects, so the order in which velk writes the usage keys does not
  // matter.
  EXPECT_EQ(answer["usage"], nlohmann::json::parse(R"({"input_tokens":472,"output_tokens":30,)"
                                                   R"("cache_creation_input_tokens":11,"cache_read_input_tokens":2048})"));
}

}  // namespace
