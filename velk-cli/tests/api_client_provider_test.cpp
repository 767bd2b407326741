// The streaming client over the provider client: an OpenAI-compatible
// stream gives the same events as the Anthropic one.

#include <gtest/gtest.h>

#include <sstream>

#include "api/client.h"
#include "platform/tests/support/model_double.h"
#include "platform/tests/support/scoped_env.h"
#include "platform/tests/temp_dir.h"
#include "velk-cli/api_client.h"

namespace velk::cli {
namespace {

using runtime::AssistantEvent;
using testing::ModelDouble;
using testing::ScopedEnv;
using testing::ScriptedReply;

// Every other provider's key and base URL is unset, and the config home points at an empty
// temporary directory. So only OPENAI_API_KEY and OPENAI_BASE_URL decide the client, and the base
// URL sends it to the double.
TEST(CliApiClientWithProviderClient, OpenAiCompatibleStreamWithASplitToolCall) {
  ScopedEnv env;
  platform::TempDir home;
  env.set("VELK_CONFIG_HOME", home.path().string());
  for (const char* name : {"VELK_API_KEY", "VELK_BASE_URL", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
                           "ANTHROPIC_BASE_URL", "XAI_API_KEY", "XAI_BASE_URL", "DEEPSEEK_API_KEY",
                           "DEEPSEEK_BASE_URL"}) {
    env.unset(name);
  }
  ModelDouble server;
  env.set("OPENAI_API_KEY", "o");
  env.set("OPENAI_BASE_URL", server.base_url());
  // The chunks hold a text delta, then a tool call whose arguments are split over two chunks tied
  // together by index 0. After them come a finish_reason chunk, a usage-only chunk with empty
  // choices, and the [DONE] end marker.
  server.push(ScriptedReply::sse(
      "data: {\"id\":\"c1\",\"model\":\"gpt-4o\",\"choices\":[{\"delta\":{\"content\":\"Checking.\"}}]}\n\n"
      "data: {\"id\":\"c1\",\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\",\"type\":\"function\","
      "\"function\":{\"name\":\"read_file\",\"arguments\":\"{\\\"pa\"}}]}}]}\n\n"
      "data: {\"id\":\"c1\",\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":"
      "\"th\\\":\\\"a.txt\\\"}\"}}]}}]}\n\n"
      "data: {\"id\":\"c1\",\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
      "data: {\"id\":\"c1\",\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":7}}\n\n"
      "data: [DONE]\n\n"));

  auto provider = api::provider_client_from_model("gpt-4o");
  // A failure to pick a provider for the model name stops the test here, with the provider's own
  // message.
  ASSERT_TRUE(provider) << provider.error().message();
  std::ostringstream out;
  CliApiClientOptions options;
  options.out = &out;
  options.on_terminal = false;
  CliApiClient client(make_model_service(std::move(*provider)), "gpt-4o", std::nullopt, tools::ToolRegistry{},
                      options);
  runtime::TurnRequest turn;
  turn.messages.push_back(runtime::ConversationMessage::user_text("look"));
  auto events = client.stream(turn);
  ASSERT_TRUE(events) << events.error().message;
  // The events have the same shape as on the other format. The split arguments join to
  // {"path":"a.txt"}, prompt and completion tokens become input 12 and output 7, and the absent
  // cache counters are 0.
  EXPECT_EQ(*events, (std::vector<AssistantEvent>{AssistantEvent::TextDelta{"Checking."},
                                                  AssistantEvent::ToolUse{"call_1", "read_file", R"({"path":"a.txt"})"},
                                                  AssistantEvent::Usage{runtime::TokenUsage{12, 7, 0, 0}},
                                                  AssistantEvent::MessageStop{}}));
  // The text is written to the given stream as it arrives, as on the other format.
  EXPECT_NE(out.str().find("Checking."), std::string::npos);
  // The stream held content, so no fallback request was sent.
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace velk::cli
