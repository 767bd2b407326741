#pragma once
// The Anthropic Messages API client: posts a MessageRequest to
// {base_url}/v1/messages with retry, and returns the whole reply or a stream
// of events cut from its server-sent-event body.
//
// Calls block the calling thread. A client holds no per-request state and
// may be shared by several threads; a stream belongs to one reader.

#include <cstdint>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/error.h"
#include "api/retry.h"
#include "api/sse.h"
#include "api/types.h"
#include "platform/http.h"

namespace velk::runtime {
struct OAuthTokenSet;
struct OAuthConfig;
struct OAuthTokenExchangeRequest;
struct OAuthRefreshRequest;
}

namespace velk::api {

struct AuthSource {
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct ApiKey {
    std::string key;
    friend bool operator==(const ApiKey&, const ApiKey&) = default;
  };
  struct BearerToken {
    std::string token;
    friend bool operator==(const BearerToken&, const BearerToken&) = default;
  };
  struct ApiKeyAndBearer {
    std::string api_key;
    std::string bearer_token;
    friend bool operator==(const ApiKeyAndBearer&, const ApiKeyAndBearer&) = default;
  };
  std::variant<None, ApiKey, BearerToken, ApiKeyAndBearer> value;

  [[nodiscard]] std::optional<std::string_view> api_key() const;
  [[nodiscard]] std::optional<std::string_view> bearer_token() const;
  friend bool operator==(const AuthSource&, const AuthSource&) = default;
};

// Adds "x-api-key" and/or "authorization: Bearer …".
void apply_auth_headers(platform::HttpRequest& request, const AuthSource& auth);

// "request-id", else "x-request-id"; none unless every byte is a tab or
// printable ASCII (the second header is not consulted when the first exists).
[[nodiscard]] std::optional<std::string> read_request_id(
    const std::vector<platform::HttpHeader>& headers);

// ANTHROPIC_API_KEY and ANTHROPIC_AUTH_TOKEN, else the saved OAuth token.
// The credentials of ANTHROPIC_API_KEY and ANTHROPIC_AUTH_TOKEN (both, one,
// or none when neither is set); saved credentials are not looked at.
[[nodiscard]] std::expected<std::optional<AuthSource>, ApiError> read_anthropic_env_credentials();
[[nodiscard]] std::expected<AuthSource, ApiError> read_anthropic_auth_from_env();
// What read_anthropic_auth_from_env makes of saved credentials at `now`
// (Unix seconds): MissingCredentials, an expired-token error, or the bearer.
[[nodiscard]] std::expected<AuthSource, ApiError> auth_from_saved_credentials(
    const std::optional<runtime::OAuthTokenSet>& saved, std::uint64_t now);
// ANTHROPIC_BASE_URL as set (even empty), else the default endpoint.
[[nodiscard]] std::string read_anthropic_base_url();

inline constexpr std::string_view k_anthropic_version = "2023-06-01";

// The bytes of message_request_to_json for `request` with "stream" set to
// `stream`, handed out in pieces: long texts are escaped as they are read
// rather than copied into the body first. Borrows from `request`, which
// must outlive the reading.
[[nodiscard]] std::shared_ptr<platform::HttpBodySource> message_request_body(
    const MessageRequest& request, bool stream);

class AnthropicMessageStream {
 public:
  AnthropicMessageStream(std::optional<std::string> request_id,
                         platform::HttpStreamResponse response);

  [[nodiscard]] const std::optional<std::string>& request_id() const { return request_id_; }
  // The next event, none once the body has ended and everything was handed
  // out, or the error that broke the stream.
  [[nodiscard]] std::expected<std::optional<StreamEvent>, ApiError> next_event();
  // Whether next_event has an event at hand, without reading the network.
  [[nodiscard]] bool has_buffered_event() const { return next_pending_ < pending_.size(); }

 private:
  std::optional<std::string> request_id_;
  platform::HttpStreamResponse response_;
  SseParser parser_;
  // Events cut from the last piece, handed out from `next_pending_` on; the
  // vector is kept to be filled again.
  std::vector<StreamEvent> pending_;
  std::size_t next_pending_ = 0;
  bool done_ = false;
  KeepAliveLimit keep_alive_;
};

class AnthropicClient {
 public:
  explicit AnthropicClient(AuthSource auth);
  [[nodiscard]] static std::expected<AnthropicClient, ApiError> from_env();

  [[nodiscard]] AnthropicClient with_base_url(std::string base_url) const;
  // For tests: another transport, or a sleeper that records the waits.
  [[nodiscard]] AnthropicClient with_transport(
      std::shared_ptr<platform::HttpTransport> transport) const;
  [[nodiscard]] AnthropicClient with_sleeper(Sleeper sleep) const;

  [[nodiscard]] const std::string& base_url() const { return base_url_; }
  [[nodiscard]] const AuthSource& auth() const { return auth_; }
  [[nodiscard]] const RetryPolicy& retry_policy() const { return retry_; }
  [[nodiscard]] const std::shared_ptr<platform::HttpTransport>& transport() const { return http_; }
  [[nodiscard]] const Sleeper& sleeper() const { return sleep_; }

  [[nodiscard]] std::expected<MessageResponse, ApiError> send_message(
      const MessageRequest& request) const;
  [[nodiscard]] std::expected<AnthropicMessageStream, ApiError> stream_message(
      const MessageRequest& request) const;

  // The OAuth token requests (api/oauth.cpp): one attempt each, to the
  // configuration's token URL, whatever the client's base URL and credentials.
  [[nodiscard]] std::expected<runtime::OAuthTokenSet, ApiError> exchange_oauth_code(
      const runtime::OAuthConfig& config, const runtime::OAuthTokenExchangeRequest& request) const;
  [[nodiscard]] std::expected<runtime::OAuthTokenSet, ApiError> refresh_oauth_token(
      const runtime::OAuthConfig& config, const runtime::OAuthRefreshRequest& request) const;

 private:
  [[nodiscard]] std::expected<platform::HttpStreamResponse, ApiError> send_raw(
      const MessageRequest& request, bool stream) const;

  std::string base_url_;
  AuthSource auth_;
  std::shared_ptr<platform::HttpTransport> http_;
  RetryPolicy retry_;
  Sleeper sleep_;
};

}  // namespace velk::api
