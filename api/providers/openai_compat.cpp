/*
 * Client for OpenAI-style chat-completions endpoints, set up from a provider profile. from_env
 * reads the profile's key and base-URL variables. send_with_retry posts the translated request to
 * …/chat/completions with a bearer header inside the shared retry loop and turns any non-2xx reply
 * into an Api error. send_message parses and translates the full reply into a MessageResponse,
 * while stream_message hands the reply to an OpenAiMessageStream.
 */
#include "api/providers/openai_compat.h"

#include <utility>

#include "api/providers/anthropic_provider.h"
#include "api/providers/openai_translate.h"
#include "api/providers/openai_wire.h"
#include "platform/env.h"
#include "platform/utf8.h"

namespace velk::api {

namespace {

// The error of a reply whose status is not 2xx. Unlike the Messages API's
// envelope, type and message may each be missing.
ApiError error_from_reply(platform::HttpStreamResponse& reply) {
  // A body read failure leaves the text empty. Without an envelope, error_type and message stay
  // unset, while the status, the whole text and retryability from the status are still kept.
  auto body = reply.read_all();
  std::string text = body ? platform::decode_utf8_lossy(*body) : std::string();
  ApiError::Api error;
  error.status = static_cast<std::uint16_t>(reply.status);
  if (auto envelope = parse_error_envelope(text)) {
    error.error_type = std::move(envelope->type);
    error.message = std::move(envelope->message);
  }
  error.body = std::move(text);
  error.retryable = is_retryable_status(reply.status);
  return ApiError(std::move(error));
}

}  // namespace

// Any other provider name gets an empty list.
std::vector<std::string> credential_env_vars(std::string_view provider_name) {
  if (provider_name == "xAI") return {"XAI_API_KEY"};
  if (provider_name == "OpenAI") return {"OPENAI_API_KEY"};
  if (provider_name == "DeepSeek") return {"DEEPSEEK_API_KEY"};
  if (provider_name == "Generic") return {"VELK_API_KEY"};
  return {};
}

// An unreadable or unset variable gives the profile's default, but a set empty value is returned
// as is.
std::string read_openai_base_url(const OpenAiProviderProfile& profile) {
  auto value = platform::read_env(profile.base_url_env);
  if (value && *value) return std::move(**value);
  return std::string(profile.default_base_url);
}

std::string chat_completions_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string url(base_url);
  if (!base_url.ends_with("/chat/completions")) url += "/chat/completions";
  return url;
}

// A key that cannot be read gives InvalidApiKeyEnv, and an unset or empty one gives
// MissingCredentials. Those names come from credential_env_vars(provider_name), not from
// profile.api_key_env. The base URL is read only once a key exists.
std::expected<OpenAiCompatClient, ApiError> OpenAiCompatClient::from_env(const OpenAiProviderProfile& profile) {
  auto key = platform::read_env(profile.api_key_env);
  if (!key) return std::unexpected(ApiError(ApiError::InvalidApiKeyEnv{std::move(key.error())}));
  if (!*key || (*key)->empty()) {
    return std::unexpected(ApiError(ApiError::MissingCredentials{
        std::string(profile.provider_name), credential_env_vars(profile.provider_name)}));
  }
  auto http = make_model_transport();
  return OpenAiCompatClient(std::move(**key), read_openai_base_url(profile), std::move(http));
}

OpenAiCompatClient::OpenAiCompatClient(std::string api_key, std::string base_url,
                                       std::shared_ptr<platform::HttpTransport> http)
    : api_key_(std::move(api_key)), base_url_(std::move(base_url)), http_(std::move(http)), sleeper_(real_sleeper()) {}

// The URL is built once, but the body is rebuilt for each attempt. Because a non-2xx reply becomes
// an error inside the attempt, the retry loop sees it.
std::expected<platform::HttpStreamResponse, ApiError> OpenAiCompatClient::send_with_retry(
    const MessageRequest& request) const {
  const std::string url = chat_completions_url(base_url_);
  return api::send_with_retry(retry_, sleeper_, [&]() -> std::expected<platform::HttpStreamResponse, ApiError> {
    platform::HttpRequest http_request;
    http_request.url = url;
    http_request.headers = {{"content-type", "application/json"}, {"authorization", "Bearer " + api_key_}};
    http_request.body = chat_completion_request_body(request);
    auto reply = http_->open(http_request);
    if (!reply) return std::unexpected(ApiError(ApiError::Http{std::move(reply.error())}));
    if (reply->status < 200 || reply->status > 299) return std::unexpected(error_from_reply(*reply));
    return std::move(*reply);
  });
}

// The copy forces stream off, and its model is the one given to the translation.
std::expected<MessageResponse, ApiError> OpenAiCompatClient::send_message(const MessageRequest& request) const {
  MessageRequest copy = request;
  copy.stream = false;
  auto reply = send_with_retry(copy);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto request_id = read_request_id(reply->headers);
  auto body = reply->read_all(max_event_bytes());
  if (!body) return std::unexpected(ApiError(ApiError::Http{std::move(body.error())}));
  auto parsed = parse_chat_completion_response(*body);
  if (!parsed) {
    return std::unexpected(ApiError(ApiError::Http{platform::HttpError{
        platform::HttpError::Kind::Decode, "error decoding response body: " + parsed.error().to_string()}}));
  }
  auto response = translate_chat_completion(std::move(*parsed), copy.model);
  if (!response) return std::unexpected(std::move(response.error()));
  response->request_id = std::move(request_id);
  return std::move(*response);
}

std::expected<OpenAiMessageStream, ApiError> OpenAiCompatClient::stream_message(const MessageRequest& request) const {
  MessageRequest copy = request;
  copy.stream = true;
  auto reply = send_with_retry(copy);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto request_id = read_request_id(reply->headers);
  return OpenAiMessageStream(std::move(request_id), std::move(*reply), std::move(copy.model));
}

}  // namespace velk::api
