/*
 * Checks how provider clients are built from a model name and the environment, end to end.
 * Credential variables, a saved login and explicit auth decide the provider, and each provider
 * reads its own key and base-URL variables. Requests are then sent to a local ModelDouble server,
 * whose recorded requests show the path and auth header used. Every test first builds a CleanEnv,
 * so only the variables a case sets are visible, and creates the client after setting them.
 * Streaming is checked by describing each neutral event until the stream reports that none remain.
 */
#include "api/client.h"

#include <gtest/gtest.h>

#include "api/tests/openai_events.h"
#include "platform/tests/support/model_double.h"
#include "platform/tests/support/scoped_env.h"
#include "platform/tests/temp_dir.h"
#include "runtime/credentials.h"

namespace velk::api {
namespace {

using velk::testing::ModelDouble;
using velk::testing::ScopedEnv;
using velk::testing::ScriptedReply;

// Every key and base-URL variable that provider selection consults. CleanEnv unsets each one, so
// the developer's own shell cannot change which provider a case picks.
constexpr const char* k_provider_vars[] = {
    "VELK_API_KEY",       "VELK_BASE_URL",       "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_BASE_URL", "OPENAI_API_KEY",      "OPENAI_BASE_URL",   "XAI_API_KEY",
    "XAI_BASE_URL",       "DEEPSEEK_API_KEY",    "DEEPSEEK_BASE_URL",
};

// Nothing of the machine's own environment or saved login leaks in.
struct CleanEnv {
  // Declared before home, so it is destroyed after it: variables are restored only once the
  // temporary directory is gone.
  ScopedEnv env;
  platform::TempDir home;
  CleanEnv() {
    // Points the config home at the empty temp directory, so a real saved login cannot count as
    // Anthropic auth.
    env.set("VELK_CONFIG_HOME", home.path().string());
    for (const char* name : k_provider_vars) env.unset(name);
  }
};

// The smallest request the clients accept: one user text "hi" and a 16-token cap. The model is a
// parameter so callers can pass the resolved name the server should see.
MessageRequest hello(std::string model) {
  MessageRequest request;
  request.model = std::move(model);
  request.max_tokens = 16;
  request.messages.push_back(InputMessage{"user", {InputContentBlock{InputContentBlock::Text{"hi"}}}});
  return request;
}

// A chat-completions body with finish_reason "stop". The neutral response must report it as
// stop_reason "end_turn".
const std::string k_reply =
    R"({"id":"r","model":"m","choices":[{"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]})";

TEST(ProviderClient, DetectionOrderEndToEnd) {
  struct Case {
    const char* model;
    std::vector<std::pair<const char*, const char*>> vars;
    bool explicit_auth;
    std::optional<ProviderKind> kind;  // none: fails with `error`
    const char* error = "";
  };
  // Traced rows: opus with VELK_API_KEY gives Generic even when explicit auth is passed. grok with
  // explicit auth still needs XAI_API_KEY, so a grok name is not served by the explicit key.
  // Unrecognized names prefer DeepSeek over Anthropic, Anthropic over OpenAI, and OpenAI over xAI
  // keys. Empty values count as unset, so the last-but-one row falls to the default provider and
  // fails for lack of credentials.
  const Case cases[] = {
      {"opus", {{"VELK_API_KEY", "v"}, {"ANTHROPIC_API_KEY", "a"}}, true, ProviderKind::Generic},
      {"grok", {{"ANTHROPIC_API_KEY", "a"}}, true, std::nullopt,
       "missing xAI credentials; export XAI_API_KEY before calling the xAI API"},
      {"GROK-3-MINI", {{"XAI_API_KEY", "x"}}, false, ProviderKind::Xai},
      {"Grok-9-fast", {{"ANTHROPIC_API_KEY", "a"}, {"XAI_API_KEY", "x"}}, false, ProviderKind::Xai},
      {"deepseek", {{"OPENAI_API_KEY", "o"}}, false, std::nullopt,
       "missing DeepSeek credentials; export DEEPSEEK_API_KEY before calling the DeepSeek API"},
      {"my-model", {{"DEEPSEEK_API_KEY", "d"}, {"ANTHROPIC_API_KEY", "a"}}, false, ProviderKind::DeepSeek},
      {"my-model", {{"ANTHROPIC_API_KEY", "a"}, {"OPENAI_API_KEY", "o"}}, false, ProviderKind::Anthropic},
      {"gpt-4o", {{"OPENAI_API_KEY", "o"}, {"XAI_API_KEY", "x"}}, false, ProviderKind::OpenAi},
      {"gpt-4o", {{"XAI_API_KEY", "x"}}, false, ProviderKind::Xai},
      {"", {{"OPENAI_API_KEY", "o"}}, false, ProviderKind::OpenAi},
      {"gpt-4o", {{"OPENAI_API_KEY", ""}, {"VELK_API_KEY", ""}}, false, std::nullopt,
       "missing VELK credentials; export ANTHROPIC_AUTH_TOKEN or ANTHROPIC_API_KEY before calling the VELK API"},
      {"gpt-4o", {}, true, ProviderKind::Anthropic},
  };
  for (const auto& c : cases) {
    // Several rows share a model name, so the trace also records whether explicit auth was passed.
    SCOPED_TRACE(std::string(c.model) + (c.explicit_auth ? " with auth" : ""));
    // A fresh CleanEnv for each row restores the previous row's variables before this row sets its
    // own.
    CleanEnv clean;
    for (auto [name, value] : c.vars) clean.env.set(name, value);
    auto client = provider_client_from_model_with_auth(
        c.model, c.explicit_auth ? std::optional<AuthSource>(AuthSource{AuthSource::ApiKey{"explicit"}}) : std::nullopt);
    if (c.kind) {
      ASSERT_TRUE(client.has_value()) << client.error().message();
      EXPECT_EQ(client->kind(), *c.kind);
    } else {
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error().message(), c.error);
    }
  }
}

// A saved OAuth token counts as Anthropic auth and outranks OPENAI_API_KEY for gpt-4o, which picks
// OpenAi when only that key is set.
TEST(ProviderClient, SavedLoginOutranksOpenAiKey) {
  CleanEnv clean;
  clean.env.set("OPENAI_API_KEY", "o");
  // The token lands in the temp config home that CleanEnv set, not in the real one.
  ASSERT_TRUE(runtime::save_oauth_credentials(runtime::OAuthTokenSet{"saved-token", std::nullopt, std::nullopt, {}}));
  auto client = provider_client_from_model("gpt-4o");
  ASSERT_TRUE(client.has_value()) << client.error().message();
  EXPECT_EQ(client->kind(), ProviderKind::Anthropic);
}

// For each profile: the default base URL, an override through its URL variable, and the request
// actually sent. opus with VELK_API_KEY uses the OpenAI-compatible default URL.
TEST(ProviderClient, EachProfileReadsItsKeyAndBaseUrl) {
  struct Case {
    const char* model;
    const char* key_var;
    const char* url_var;
    const char* default_url;
  };
  const Case cases[] = {
      {"grok", "XAI_API_KEY", "XAI_BASE_URL", "https://api.x.ai/v1"},
      {"gpt-4o", "OPENAI_API_KEY", "OPENAI_BASE_URL", "https://api.openai.com/v1"},
      {"deepseek-coder", "DEEPSEEK_API_KEY", "DEEPSEEK_BASE_URL", "https://api.deepseek.com/v1"},
      {"opus", "VELK_API_KEY", "VELK_BASE_URL", "https://api.openai.com/v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    // The Anthropic alternative yields the marker "anthropic". Every other alternative is read
    // through client.base_url(), so a profile routed to Anthropic fails the URL checks visibly.
    const auto base_url_of = [](const ProviderClient& client) {
      return std::visit(
          [](const auto& v) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, ProviderClient::Anthropic>) {
              return "anthropic";
            } else {
              return v.client.base_url();
            }
          },
          client.value());
    };
    {
      CleanEnv clean;
      clean.env.set(c.key_var, std::string("key-") + c.key_var);
      auto client = provider_client_from_model(c.model);
      ASSERT_TRUE(client.has_value()) << client.error().message();
      EXPECT_EQ(base_url_of(*client), c.default_url);
      // Set but empty is used as it is; not UTF-8 falls back to the default.
      clean.env.set(c.url_var, "");
      EXPECT_EQ(base_url_of(*provider_client_from_model(c.model)), "");
      clean.env.set(c.url_var, "\xff");
      EXPECT_EQ(base_url_of(*provider_client_from_model(c.model)), c.default_url);
    }
    {
      CleanEnv clean;
      ModelDouble server;
      server.push(ScriptedReply::json(k_reply));
      clean.env.set(c.key_var, std::string("key-") + c.key_var);
      // The override ends in "/v1/" yet the request target is "/v1/chat/completions", so joining
      // the base URL and the path must not double the slash.
      clean.env.set(c.url_var, server.base_url() + "/v1/");
      auto client = provider_client_from_model(c.model);
      ASSERT_TRUE(client.has_value()) << client.error().message();
      // The server sees the resolved alias, e.g. "grok" is sent as "grok-3".
      auto response = client->send_message(hello(resolve_model_alias(c.model)));
      ASSERT_TRUE(response.has_value()) << response.error().message();
      EXPECT_EQ(response->stop_reason, "end_turn");
      const auto requests = server.requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].target, "/v1/chat/completions");
      // Each profile sends its own variable's value as a Bearer token, e.g. "Bearer
      // key-XAI_API_KEY".
      EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer key-") + c.key_var);
    }
  }
}

// With an explicit key and no variables, opus goes to Anthropic at the default URL. Once
// ANTHROPIC_BASE_URL is set, a client built afterwards follows it.
TEST(ProviderClient, ExplicitAnthropicCredentialsFollowTheBaseUrlVariable) {
  CleanEnv clean;
  const AuthSource auth{AuthSource::ApiKey{"explicit-key"}};
  auto plain = provider_client_from_model_with_auth("opus", auth);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  ASSERT_EQ(plain->kind(), ProviderKind::Anthropic);
  EXPECT_EQ(std::get<ProviderClient::Anthropic>(plain->value()).client.base_url(), k_anthropic_default_base_url);
  EXPECT_EQ(read_base_url(), k_anthropic_default_base_url);

  ModelDouble server;
  server.push(ScriptedReply::json(
      R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"ok"}],)"
      R"("model":"claude-opus-4-6","stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":2}})"));
  // read_base_url reads the variable again on each call, so the value changes right after the set.
  clean.env.set("ANTHROPIC_BASE_URL", server.base_url());
  EXPECT_EQ(read_base_url(), server.base_url());
  auto client = provider_client_from_model_with_auth("opus", auth);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto response = client->send_message(hello("claude-opus-4-6"));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/messages");
  // On the Anthropic path an ApiKey source travels in the x-api-key header.
  EXPECT_EQ(requests[0].header("x-api-key"), "explicit-key");
}

// grok is routed to Xai by its name, so a key that is not UTF-8 fails construction with
// InvalidApiKeyEnv instead of being skipped.
TEST(ProviderClient, KeyThatIsNotUtf8) {
  CleanEnv clean;
  clean.env.set("XAI_API_KEY", "\xff\xfe");
  auto client = provider_client_from_model("grok");
  ASSERT_FALSE(client.has_value());
  EXPECT_TRUE(client.error().is<ApiError::InvalidApiKeyEnv>()) << client.error().message();
}

// One SSE content delta plus the [DONE] marker must become the full neutral sequence. That is a
// message start, a text block opened, filled and stopped, an end_turn delta with zero usage, then
// message_stop.
TEST(ProviderClient, StreamsThroughTheNeutralStream) {
  CleanEnv clean;
  ModelDouble server;
  server.push(ScriptedReply::sse("data: {\"id\":\"s\",\"choices\":[{\"delta\":{\"content\":\"hey\"}}]}\n\ndata: [DONE]"));
  clean.env.set("OPENAI_API_KEY", "o");
  clean.env.set("OPENAI_BASE_URL", server.base_url());
  auto client = provider_client_from_model("gpt-4o");
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto stream = client->stream_message(hello("gpt-4o"));
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  std::vector<std::string> lines;
  // Each step returns an expected optional event: an error fails the test and an empty optional
  // ends the loop.
  for (;;) {
    auto event = stream->next_event();
    ASSERT_TRUE(event.has_value()) << event.error().message();
    if (!*event) break;
    // describe flattens each event to one line, so the whole sequence is compared in a single
    // check.
    lines.push_back(testing::describe(**event));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"message_start s gpt-4o", "start 0 text", "text 0 hey", "stop 0",
                                             "message_delta end_turn 0/0", "message_stop"}));
}

}  // namespace
}  // namespace velk::api
