// Streams shaped as the real services send them, through the built velk in
// one-shot JSON output: the overloaded status retried, and OpenAI-compatible
// chunks with nulls for absent members and a final usage-only chunk.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/tests/support/model_double.h"
#include "platform/tests/temp_dir.h"
#include "velk-cli/tests/support/clean_user.h"

namespace {

using velk::testing::ModelDouble;
using velk::testing::ScriptedReply;

velk::platform::ProcessResult run_velk(const std::filesystem::path& root, const std::string& model,
                                       std::vector<std::pair<std::string, std::string>> env) {
  std::filesystem::create_directories(root / "work");
  velk::platform::ProcessOptions options;
  options.argv = {VELK_BINARY, "--model", model, "--output-format", "json", "-p", "hello"};
  velk::testing::clean_user_environment(options, root / "home", root / "config");
  for (auto& pair : env) options.set_environment.push_back(std::move(pair));
  options.cwd = root / "work";
  options.timeout = std::chrono::seconds(60);
  auto result = velk::platform::run_process(options);
  EXPECT_TRUE(result.has_value());
  return result ? std::move(*result) : velk::platform::ProcessResult{};
}

TEST(InteropE2e, OverloadedStatusIsRetriedThenAnswered) {
  velk::platform::TempDir root;
  ModelDouble server;
  server.push(ScriptedReply::error_envelope(529, "overloaded_error", "Overloaded"));
  server.push(ScriptedReply::sse(velk::testing::text_stream({"Back ", "again."})));
  const auto result = run_velk(root.path(), "sonnet",
                               {{"ANTHROPIC_BASE_URL", server.base_url()}, {"ANTHROPIC_API_KEY", "k"}});
  ASSERT_EQ(result.exit_code.value_or(-1), 0) << result.stderr_data;
  EXPECT_EQ(nlohmann::json::parse(result.stdout_data)["message"], "Back again.");
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(InteropE2e, OpenAiChunksWithNullsAndAFinalUsageChunk) {
  velk::platform::TempDir root;
  ModelDouble server;
  server.push(ScriptedReply::sse(
      "data: {\"id\":\"c1\",\"model\":\"gpt-4o\",\"choices\":[{\"delta\":{\"role\":\"assistant\","
      "\"content\":\"Hel\",\"tool_calls\":null},\"finish_reason\":null}],\"usage\":null}\n\n"
      "data: {\"id\":\"c1\",\"choices\":[{\"delta\":{\"content\":\"lo.\"},\"finish_reason\":\"stop\"}],"
      "\"usage\":null}\n\n"
      "data: {\"id\":\"c1\",\"choices\":[],\"usage\":{\"prompt_tokens\":21,\"completion_tokens\":4}}\n\n"
      "data: [DONE]\n\n"));
  const auto result = run_velk(root.path(), "gpt-4o",
                               {{"OPENAI_BASE_URL", server.base_url()}, {"OPENAI_API_KEY", "o"}});
  ASSERT_EQ(result.exit_code.value_or(-1), 0) << result.stderr_data;
  const auto answer = nlohmann::json::parse(result.stdout_data);
  EXPECT_EQ(answer["message"], "Hello.");
  EXPECT_EQ(answer["usage"]["input_tokens"], 21);
  EXPECT_EQ(answer["usage"]["output_tokens"], 4);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/chat/completions");
}

}  // namespace
