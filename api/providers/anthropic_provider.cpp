#include "api/providers/anthropic_provider.h"

#include <chrono>

#include "api/models.h"
#include "runtime/credentials.h"

namespace velk::api {
namespace {

bool is_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string messages_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/v1/messages";
}

}  // namespace

std::optional<std::string_view> AuthSource::api_key() const {
  if (const auto* k = std::get_if<ApiKey>(&value)) return k->key;
  if (const auto* both = std::get_if<ApiKeyAndBearer>(&value)) return both->api_key;
  return std::nullopt;
}

std::optional<std::string_view> AuthSource::bearer_token() const {
  if (const auto* t = std::get_if<BearerToken>(&value)) return t->token;
  if (const auto* both = std::get_if<ApiKeyAndBearer>(&value)) return both->bearer_token;
  return std::nullopt;
}

void apply_auth_headers(platform::HttpRequest& request, const AuthSource& auth) {
  if (auto key = auth.api_key()) request.headers.emplace_back("x-api-key", std::string(*key));
  if (auto token = auth.bearer_token())
    request.headers.emplace_back("authorization", "Bearer " + std::string(*token));
}

std::optional<std::string> read_request_id(const std::vector<platform::HttpHeader>& headers) {
  auto value = platform::find_header(headers, "request-id");
  if (!value) value = platform::find_header(headers, "x-request-id");
  if (!value || !is_header_text(*value)) return std::nullopt;
  return std::string(*value);
}

std::expected<AuthSource, ApiError> auth_from_saved_credentials(
    const std::optional<runtime::OAuthTokenSet>& saved, std::uint64_t now) {
  if (!saved) {
    return std::unexpected(ApiError(
        ApiError::MissingCredentials{"VELK", {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY"}}));
  }
  if (saved->expires_at && *saved->expires_at <= now) {
    if (saved->refresh_token) {
      return std::unexpected(ApiError(
          ApiError::Auth{"saved OAuth token is expired; load runtime OAuth config to refresh it"}));
    }
    return std::unexpected(ApiError(ApiError::ExpiredOAuthToken{}));
  }
  return AuthSource{AuthSource::BearerToken{saved->access_token}};
}

std::expected<std::optional<AuthSource>, ApiError> read_anthropic_env_credentials() {
  auto key = read_env_non_empty("ANTHROPIC_API_KEY");
  if (!key) return std::unexpected(std::move(key.error()));
  auto token = read_env_non_empty("ANTHROPIC_AUTH_TOKEN");
  if (!token) return std::unexpected(std::move(token.error()));
  if (*key && *token)
    return AuthSource{AuthSource::ApiKeyAndBearer{std::move(**key), std::move(**token)}};
  if (*key) return AuthSource{AuthSource::ApiKey{std::move(**key)}};
  if (*token) return AuthSource{AuthSource::BearerToken{std::move(**token)}};
  return std::nullopt;
}

std::expected<AuthSource, ApiError> read_anthropic_auth_from_env() {
  auto from_env = read_anthropic_env_credentials();
  if (!from_env) return std::unexpected(std::move(from_env.error()));
  if (*from_env) return std::move(**from_env);
  auto saved = runtime::load_oauth_credentials();
  if (!saved) return std::unexpected(ApiError(ApiError::Io{std::move(saved.error())}));
  return auth_from_saved_credentials(*saved, unix_now());
}

std::string read_anthropic_base_url() {
  auto value = platform::read_env("ANTHROPIC_BASE_URL");
  if (value && *value) return std::move(**value);
  return std::string(k_anthropic_default_base_url);
}

AnthropicClient::AnthropicClient(AuthSource auth)
    : base_url_(k_anthropic_default_base_url),
      auth_(std::move(auth)),
      http_(make_model_transport()),
      sleep_(real_sleeper()) {}

std::expected<AnthropicClient, ApiError> AnthropicClient::from_env() {
  auto auth = read_anthropic_auth_from_env();
  if (!auth) return std::unexpected(std::move(auth.error()));
  return AnthropicClient(std::move(*auth)).with_base_url(read_anthropic_base_url());
}

AnthropicClient AnthropicClient::with_base_url(std::string base_url) const {
  AnthropicClient copy = *this;
  copy.base_url_ = std::move(base_url);
  return copy;
}

AnthropicClient AnthropicClient::with_transport(
    std::shared_ptr<platform::HttpTransport> transport) const {
  AnthropicClient copy = *this;
  copy.http_ = std::move(transport);
  return copy;
}

AnthropicClient AnthropicClient::with_sleeper(Sleeper sleep) const {
  AnthropicClient copy = *this;
  copy.sleep_ = std::move(sleep);
  return copy;
}

std::expected<platform::HttpStreamResponse, ApiError> AnthropicClient::send_raw(
    const MessageRequest& request, bool stream) const {
  MessageRequest copy = request;
  copy.stream = stream;
  const std::string body = message_request_to_json(copy);
  return send_with_retry(
      retry_, sleep_, [&]() -> std::expected<platform::HttpStreamResponse, ApiError> {
        platform::HttpRequest http_request;
        http_request.method = "POST";
        http_request.url = messages_url(base_url_);
        http_request.headers = {{"anthropic-version", std::string(k_anthropic_version)},
                                {"content-type", "application/json"}};
        apply_auth_headers(http_request, auth_);
        http_request.body = body;
        auto reply = http_->open(http_request);
        if (!reply) return std::unexpected(ApiError(ApiError::Http{std::move(reply.error())}));
        return std::move(*reply);
      });
}

std::expected<MessageResponse, ApiError> AnthropicClient::send_message(
    const MessageRequest& request) const {
  auto reply = send_raw(request, false);
  if (!reply) return std::unexpected(std::move(reply.error()));
  std::optional<std::string> request_id = read_request_id(reply->headers);
  auto body = reply->read_all();
  if (!body) return std::unexpected(ApiError(ApiError::Http{std::move(body.error())}));
  auto response = parse_message_response(*body);
  if (!response) {
    // The body is the HTTP client's to decode; a reply we cannot read is its
    // decoding failure, not a JSON error of ours.
    return std::unexpected(ApiError(ApiError::Http{
        platform::HttpError{platform::HttpError::Kind::Decode,
                            "error decoding response body: " + response.error().to_string()}}));
  }
  fill_request_id(*response, std::move(request_id));
  return std::move(*response);
}

std::expected<AnthropicMessageStream, ApiError> AnthropicClient::stream_message(
    const MessageRequest& request) const {
  auto reply = send_raw(request, true);
  if (!reply) return std::unexpected(std::move(reply.error()));
  std::optional<std::string> request_id = read_request_id(reply->headers);
  return AnthropicMessageStream(std::move(request_id), std::move(*reply));
}

AnthropicMessageStream::AnthropicMessageStream(std::optional<std::string> request_id,
                                               platform::HttpStreamResponse response)
    : request_id_(std::move(request_id)), response_(std::move(response)) {}

std::expected<std::optional<StreamEvent>, ApiError> AnthropicMessageStream::next_event() {
  for (;;) {
    if (next_pending_ < pending_.size()) {
      return std::optional<StreamEvent>(std::move(pending_[next_pending_++]));
    }
    pending_.clear();
    next_pending_ = 0;
    if (done_) {
      auto rest = parser_.finish();
      if (!rest) return std::unexpected(std::move(rest.error()));
      for (auto& event : *rest) pending_.push_back(std::move(event));
      if (pending_.empty()) return std::optional<StreamEvent>();
      continue;
    }
    if (!response_.body) {
      done_ = true;
      continue;
    }
    auto piece = response_.body->next_piece();
    if (!piece) return std::unexpected(ApiError(ApiError::Http{std::move(piece.error())}));
    if (!*piece) {
      done_ = true;
      continue;
    }
    if (auto pushed = parser_.push_into(**piece, pending_); !pushed) {
      return std::unexpected(std::move(pushed.error()));
    }
  }
}

}  // namespace velk::api
