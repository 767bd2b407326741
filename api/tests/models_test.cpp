/*
 * Covers how model names are resolved and routed. It tests alias resolution and output-token caps,
 * the order in which provider detection weighs the name, credential variables and a saved login,
 * and the readers that tell unset, empty and non-UTF-8 variables apart. The ModelEnv fixture gives
 * each test cleared keys and an empty config home. Row-level ScopedEnv instances layer each case's
 * variables on top and restore them afterwards.
 */
#include "api/models.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/tests/support/scoped_env.h"
#include "platform/tests/temp_dir.h"

namespace velk::api {
namespace {

namespace fs = std::filesystem;

// Clears every variable provider detection looks at and points the config
// home at an empty temporary directory.
class ModelEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"VELK_API_KEY", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
                             "OPENAI_API_KEY", "XAI_API_KEY", "DEEPSEEK_API_KEY"}) {
      env_.unset(name);
    }
    // Set after the unsets, so no saved credentials.json from the real home counts as Anthropic
    // auth.
    env_.set("VELK_CONFIG_HOME", tmp_.path().string());
  }
  // Writes raw text, valid or not, so tests can plant broken files.
  void save_credentials(const std::string& text) {
    std::ofstream(tmp_.path() / "credentials.json") << text;
  }

  // Declared before env_, so env_ is destroyed first and restores variables before the directory
  // is removed.
  platform::TempDir tmp_;
  testing::ScopedEnv env_;
};

// Aliases match after trimming whitespace, even U+3000 and no-break space, and ignoring case. A
// full Claude name passes through with its case kept. The 32000 cap follows lower-case "opus" in
// the resolved name: "my-opus-finetune" gets it, "Claude-Opus-4-6" gets 8192.
TEST(Models, AliasesResolveAndPickOutputTokens) {
  struct Case {
    std::string name;
    std::string resolved;
    std::uint32_t max_tokens;
  };
  const std::vector<Case> cases = {
      {"opus", "claude-opus-4-6", 32000},
      {"  Opus \t", "claude-opus-4-6", 32000},
      {"sonnet", "claude-sonnet-4-6", 8192},
      {"HAIKU", "claude-haiku-4-5-20251213", 8192},
      {"claude-opus-4-6", "claude-opus-4-6", 32000},
      {"Claude-Opus-4-6", "Claude-Opus-4-6", 8192},
      {" CLAUDE-SONNET-4-6 ", "CLAUDE-SONNET-4-6", 8192},
      {"grok", "grok-3", 8192},
      {"GROK-3", "grok-3", 8192},
      {"grok-mini", "grok-3-mini", 8192},
      {"GROK-3-MINI", "grok-3-mini", 8192},
      {"grok-2", "grok-2", 8192},
      {"deepseek", "deepseek-chat", 8192},
      {"deepseek-coder", "deepseek-coder", 8192},
      {"deepseek-reasoner", "deepseek-reasoner", 8192},
      {"my-opus-finetune", "my-opus-finetune", 32000},
      {"\u3000gpt-4o\u00a0", "gpt-4o", 8192},
      {"", "", 8192},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_model_alias(c.name), c.resolved) << c.name;
    EXPECT_EQ(max_tokens_for_model(c.name), c.max_tokens) << c.name;
  }
  // The table holds 15 entries, so adding or removing an alias must update this count.
  EXPECT_EQ(model_table().size(), 15u);
}

// The rows show the order. VELK_API_KEY sends opus to Generic, and grok or deepseek anywhere in a
// name picks that provider whatever the keys. opus stays Anthropic. Other names try the DeepSeek
// key, Anthropic auth, the OpenAI key, then the xAI key, and otherwise default to Anthropic. Empty
// or non-UTF-8 values count as unset.
TEST_F(ModelEnv, ProviderDetectionOrder) {
  struct Case {
    std::string model;
    std::vector<std::pair<std::string, std::string>> env;
    ProviderKind kind;
  };
  const std::vector<Case> cases = {
      {"gpt-4o", {}, ProviderKind::Anthropic},
      {"gpt-4o", {{"OPENAI_API_KEY", "k"}}, ProviderKind::OpenAi},
      {"gpt-4o", {{"XAI_API_KEY", "k"}}, ProviderKind::Xai},
      {"opus", {{"VELK_API_KEY", "k"}}, ProviderKind::Generic},
      {"opus", {{"VELK_API_KEY", ""}}, ProviderKind::Anthropic},
      {"Grok-Experimental", {{"ANTHROPIC_API_KEY", "k"}}, ProviderKind::Xai},
      {"DeepSeek-V9", {{"ANTHROPIC_API_KEY", "k"}}, ProviderKind::DeepSeek},
      {"grok", {{"OPENAI_API_KEY", "k"}}, ProviderKind::Xai},
      {"opus", {{"OPENAI_API_KEY", "k"}}, ProviderKind::Anthropic},
      {"deepseek", {}, ProviderKind::DeepSeek},
      {"gpt-4o", {{"DEEPSEEK_API_KEY", "k"}, {"ANTHROPIC_API_KEY", "k"}}, ProviderKind::DeepSeek},
      {"gpt-4o", {{"ANTHROPIC_AUTH_TOKEN", "t"}, {"OPENAI_API_KEY", "k"}}, ProviderKind::Anthropic},
      {"gpt-4o", {{"ANTHROPIC_API_KEY", ""}, {"OPENAI_API_KEY", "k"}}, ProviderKind::OpenAi},
      {"gpt-4o", {{"OPENAI_API_KEY", "k"}, {"XAI_API_KEY", "k"}}, ProviderKind::OpenAi},
      {"", {{"XAI_API_KEY", "k"}}, ProviderKind::Xai},
      {"gpt-4o", {{"OPENAI_API_KEY", "\xff"}}, ProviderKind::Anthropic},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    // Compared through provider_kind_name, so a failure prints names rather than bare enum values.
    EXPECT_EQ(provider_kind_name(detect_provider_kind(c.model)), provider_kind_name(c.kind))
        << c.model;
  }
}

// Even a saved token that has already expired counts as Anthropic auth and outranks OPENAI_API_KEY
// for gpt-4o.
TEST_F(ModelEnv, SavedCredentialsCountAsAnthropicAuthEvenWhenExpired) {
  env_.set("OPENAI_API_KEY", "k");
  EXPECT_FALSE(has_anthropic_auth().value());
  save_credentials(R"({"oauth":{"accessToken":"a","expiresAt":1}})");
  EXPECT_TRUE(has_anthropic_auth().value());
  EXPECT_EQ(detect_provider_kind("gpt-4o"), ProviderKind::Anthropic);

  // A broken file is an error for has_anthropic_auth and "no" for detection.
  save_credentials("[]");
  auto broken = has_anthropic_auth();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "io error: credentials file must contain a JSON object");
  // Detection swallows the read error and falls through to the OpenAI key.
  EXPECT_EQ(detect_provider_kind("gpt-4o"), ProviderKind::OpenAi);
}

// read_env_non_empty keeps surrounding spaces, returns nullopt for an empty value, and fails for
// invalid UTF-8. has_api_key is false in both the empty and the invalid case.
TEST_F(ModelEnv, EnvironmentReaders) {
  env_.set("ANTHROPIC_API_KEY", "  spaced  ");
  EXPECT_EQ(read_env_non_empty("ANTHROPIC_API_KEY").value(), "  spaced  ");
  EXPECT_TRUE(has_api_key("ANTHROPIC_API_KEY"));
  env_.set("ANTHROPIC_API_KEY", "");
  EXPECT_EQ(read_env_non_empty("ANTHROPIC_API_KEY").value(), std::nullopt);
  EXPECT_FALSE(has_api_key("ANTHROPIC_API_KEY"));

  env_.set("ANTHROPIC_API_KEY", "sk-secret-\xff-value");
  auto bad = read_env_non_empty("ANTHROPIC_API_KEY");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "failed to read credential environment variable: environment variable "
            "`ANTHROPIC_API_KEY` is not "
            "valid unicode");
  // The secret-looking prefix appears in neither form, so the error names the variable but never
  // carries its value.
  EXPECT_EQ(bad.error().message().find("sk-secret"), std::string::npos);
  EXPECT_EQ(debug_api_error(bad.error()).find("sk-secret"), std::string::npos);
  EXPECT_FALSE(has_api_key("ANTHROPIC_API_KEY"));
  // An unreadable ANTHROPIC_API_KEY makes has_anthropic_auth fail rather than answer false.
  EXPECT_FALSE(has_anthropic_auth().has_value());
}

}  // namespace
}  // namespace velk::api
