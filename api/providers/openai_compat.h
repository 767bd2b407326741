#pragma once
// The client of the OpenAI-compatible providers (xAI, OpenAI, DeepSeek and
// the generic endpoint): the Messages model posted as chat completions with a
// bearer key, retried like the Anthropic client's requests.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "api/models.h"
#include "api/providers/openai_stream.h"
#include "api/retry.h"
#include "api/types.h"
#include "platform/http.h"

namespace velk::api {

struct OpenAiProviderProfile {
  std::string_view provider_name;  // shown in error messages
  std::string_view api_key_env;
  std::string_view base_url_env;
  std::string_view default_base_url;
};

inline constexpr std::string_view k_openai_default_base_url = "https://api.openai.com/v1";

inline constexpr OpenAiProviderProfile k_xai_profile{"xAI", "XAI_API_KEY", "XAI_BASE_URL", k_xai_default_base_url};
inline constexpr OpenAiProviderProfile k_openai_profile{"OpenAI", "OPENAI_API_KEY", "OPENAI_BASE_URL",
                                                        k_openai_default_base_url};
inline constexpr OpenAiProviderProfile k_deepseek_profile{"DeepSeek", "DEEPSEEK_API_KEY", "DEEPSEEK_BASE_URL",
                                                          k_deepseek_default_base_url};
// No endpoint of its own: without VELK_BASE_URL it talks to OpenAI's.
inline constexpr OpenAiProviderProfile k_generic_profile{"Generic", "VELK_API_KEY", "VELK_BASE_URL",
                                                         k_openai_default_base_url};

// The variables named when the key is missing, by exact provider name.
[[nodiscard]] std::vector<std::string> credential_env_vars(std::string_view provider_name);
// The base-URL variable as set (even empty, not trimmed); the profile's
// default when it is unset or not valid UTF-8.
[[nodiscard]] std::string read_openai_base_url(const OpenAiProviderProfile& profile);
// Trailing slashes dropped; "/chat/completions" appended unless already there.
[[nodiscard]] std::string chat_completions_url(std::string_view base_url);

class OpenAiCompatClient {
 public:
  // The key from the profile's variable (unset or empty: MissingCredentials;
  // not UTF-8: InvalidApiKeyEnv), then the base URL.
  [[nodiscard]] static std::expected<OpenAiCompatClient, ApiError> from_env(const OpenAiProviderProfile& profile);

  OpenAiCompatClient(std::string api_key, std::string base_url, std::shared_ptr<platform::HttpTransport> http);

  // Replaces the wait between attempts (tests record the waits instead).
  OpenAiCompatClient& with_sleeper(Sleeper sleeper) {
    sleeper_ = std::move(sleeper);
    return *this;
  }

  [[nodiscard]] const std::string& base_url() const { return base_url_; }
  [[nodiscard]] const RetryPolicy& retry_policy() const { return retry_; }

  // A 2xx reply with its body unread, or the error of the last attempt.
  [[nodiscard]] std::expected<platform::HttpStreamResponse, ApiError> send_with_retry(
      const MessageRequest& request) const;
  [[nodiscard]] std::expected<MessageResponse, ApiError> send_message(const MessageRequest& request) const;
  [[nodiscard]] std::expected<OpenAiMessageStream, ApiError> stream_message(const MessageRequest& request) const;

 private:
  std::string api_key_;  // never empty when built from the environment
  std::string base_url_;
  std::shared_ptr<platform::HttpTransport> http_;
  RetryPolicy retry_;
  Sleeper sleeper_;
};

}  // namespace velk::api
