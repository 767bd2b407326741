/*
 * Builds the model transport, turns non-2xx replies into Api errors, and runs the retry loop.
 * send_with_retry calls the Attempt, passes each reply through expect_success, and on a retryable
 * error sleeps for backoff_for_attempt(attempts) before it tries again. The counts of attempts and
 * idle time-outs live only inside one call of the loop.
 */
#include "api/retry.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/env.h"
#include "platform/utf8.h"

namespace velk::api {

std::shared_ptr<platform::HttpTransport> make_model_transport() {
  platform::HttpTransportOptions options;
  options.read_after_interrupt = std::chrono::milliseconds(250);
  // Without the variable, idle_timeout keeps the transport's default.
  if (auto ms = platform::read_env_positive("VELK_TEST_IDLE_TIMEOUT_MS")) {
    options.idle_timeout = std::chrono::milliseconds(*ms);
  }
  return platform::make_curl_transport(std::move(options));
}

bool is_idle_timeout(const ApiError& error) {
  const auto* http = error.as<ApiError::Http>();
  return http != nullptr && http->error.idle;
}

Sleeper real_sleeper() {
  return [](std::chrono::nanoseconds delay) { std::this_thread::sleep_for(delay); };
}

std::optional<ApiErrorBody> parse_api_error_envelope(std::string_view body) {
  // With exceptions off, malformed text becomes a discarded value, so a non-JSON body gives none
  // instead of throwing.
  const auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto error = value.find("error");
  if (error == value.end() || !error->is_object()) return std::nullopt;
  const auto type = error->find("type");
  const auto message = error->find("message");
  // Both members must be strings: {"error":{"type":"x"}} without a message gives none.
  if (type == error->end() || !type->is_string() || message == error->end() ||
      !message->is_string()) {
    return std::nullopt;
  }
  return ApiErrorBody{type->get<std::string>(), message->get<std::string>()};
}

// The HTTP status the service documents for each error type it may also
// send inside a stream, so a stream error reads like the same reply would.
int status_for_error_type(std::string_view type) {
  if (type == "invalid_request_error") return 400;
  if (type == "authentication_error") return 401;
  if (type == "billing_error") return 402;
  if (type == "permission_error") return 403;
  if (type == "not_found_error") return 404;
  if (type == "request_too_large") return 413;
  if (type == "rate_limit_error") return 429;
  if (type == "timeout_error") return 504;
  if (type == "overloaded_error") return 529;
  return 500;
}

bool is_retryable_status(int status) {
  switch (status) {
    case 408:
    case 409:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
    case 529:  // the Anthropic service's "overloaded"
      return true;
    default:
      return false;
  }
}

std::expected<platform::HttpStreamResponse, ApiError> expect_success(
    platform::HttpStreamResponse reply) {
  // Any status outside 200..299, a 3xx included, is treated as a failure.
  if (reply.status >= 200 && reply.status <= 299) return reply;
  auto body = reply.read_all();
  // A failed body read leaves the text empty, so the error still carries its status and
  // retryability.
  std::string text = body ? platform::decode_utf8_lossy(*body) : std::string();
  ApiError::Api error;
  error.status = static_cast<std::uint16_t>(reply.status);
  if (auto envelope = parse_api_error_envelope(text)) {
    error.error_type = std::move(envelope->type);
    error.message = std::move(envelope->message);
  }
  // The raw body is kept even when the envelope was read.
  error.body = std::move(text);
  error.retryable = is_retryable_status(reply.status);
  return std::unexpected(ApiError(std::move(error)));
}

std::expected<std::chrono::nanoseconds, ApiError> backoff_for_attempt(const RetryPolicy& policy,
                                                                      std::uint32_t attempt) {
  // Attempts 0 and 1 both use exponent 0, so the first wait is initial_backoff. With the defaults
  // the waits are 200 ms, 400 ms, 800 ms, 1.6 s, then 2 s from there on.
  const std::uint32_t exponent = attempt == 0 ? 0 : attempt - 1;
  // Attempt 33 or later reports BackoffOverflow instead of a wait.
  if (exponent > 31)
    return std::unexpected(ApiError(ApiError::BackoffOverflow{attempt, policy.initial_backoff}));
  std::int64_t product = 0;
  // When the product overflows int64, the wait is the cap itself.
  if (__builtin_mul_overflow(policy.initial_backoff.count(), std::int64_t{1} << exponent,
                             &product)) {
    return policy.max_backoff;
  }
  return std::min(std::chrono::nanoseconds(product), policy.max_backoff);
}

std::expected<platform::HttpStreamResponse, ApiError> send_with_retry(const RetryPolicy& policy,
                                                                      const Sleeper& sleep,
                                                                      const Attempt& attempt) {
  std::uint32_t attempts = 0;
  std::uint32_t idle_timeouts = 0;
  std::optional<ApiError> last_error;
  for (;;) {
    ++attempts;
    auto reply = attempt();
    std::expected<platform::HttpStreamResponse, ApiError> outcome =
        reply ? expect_success(std::move(*reply)) : std::unexpected(std::move(reply.error()));
    if (outcome) return outcome;
    // A non-retryable error is returned as it is, not wrapped in RetriesExhausted.
    if (!is_retryable(outcome.error())) return outcome;
    // A service that takes the request and then stays silent gets one more
    // chance, not two: three idle limits would hold the user a quarter hour.
    if (is_idle_timeout(outcome.error())) ++idle_timeouts;
    last_error = std::move(outcome.error());
    // With max_retries 2: attempts 1 and 2 fail and are retried after 200 ms and 400 ms, and
    // attempt 3 fails with 3 > 2, giving RetriesExhausted{3, last error}. After a second idle
    // time-out, idle_timeouts is 2 > 1, which ends the loop early.
    if (attempts > policy.max_retries || idle_timeouts > 1) {
      return std::unexpected(
          ApiError(ApiError::RetriesExhausted{attempts, BoxedApiError(std::move(*last_error))}));
    }
    auto delay = backoff_for_attempt(policy, attempts);
    // A BackoffOverflow ends the loop as itself.
    if (!delay) return std::unexpected(std::move(delay.error()));
    sleep(*delay);
  }
}

}  // namespace velk::api
