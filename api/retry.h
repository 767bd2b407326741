#pragma once
// Turning replies into errors, and the retry loop with exponential backoff
// that both provider clients run around each request.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/error.h"
#include "platform/http.h"

namespace velk::api {

struct RetryPolicy {
  std::uint32_t max_retries = 2;
  std::chrono::nanoseconds initial_backoff = std::chrono::milliseconds(200);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(2);
};

// Waits between attempts; tests replace it to record the waits.
using Sleeper = std::function<void(std::chrono::nanoseconds)>;
[[nodiscard]] Sleeper real_sleeper();

// The "error" member of the service's JSON error reply.
struct ApiErrorBody {
  std::string type;
  std::string message;
};

// Reads a whole reply body as {"error":{"type":…,"message":…}}; none when it
// is not exactly that (other members are ignored).
[[nodiscard]] std::optional<ApiErrorBody> parse_api_error_envelope(std::string_view body);

// The reply itself for a 2xx status; otherwise reads the body and returns the
// Api error, retryable for 408, 409, 429, 500, 502, 503, 504 and 529.
[[nodiscard]] std::expected<platform::HttpStreamResponse, ApiError> expect_success(
    platform::HttpStreamResponse reply);

[[nodiscard]] bool is_retryable_status(int status);

// The HTTP status the service documents for an error type, for an error
// that arrives inside a stream (whose own status was 200); 500 for others.
[[nodiscard]] int status_for_error_type(std::string_view type);

// initial_backoff * 2^(attempt-1), capped at max_backoff; BackoffOverflow when
// the exponent passes 31.
[[nodiscard]] std::expected<std::chrono::nanoseconds, ApiError> backoff_for_attempt(
    const RetryPolicy& policy, std::uint32_t attempt);

// The HTTP transport of the model clients. VELK_TEST_IDLE_TIMEOUT_MS (a
// positive number of milliseconds) shortens its idle limit for tests.
[[nodiscard]] std::shared_ptr<platform::HttpTransport> make_model_transport();

// Whether the error is the transport's idle time-out.
[[nodiscard]] bool is_idle_timeout(const ApiError& error);

// One attempt: send the request, or fail (transport failures as Http).
using Attempt = std::function<std::expected<platform::HttpStreamResponse, ApiError>()>;

// Makes attempts until one succeeds (through expect_success), one fails for
// good, or max_retries retries have failed (RetriesExhausted). A second idle
// time-out also ends the attempts: each one has cost the whole idle limit.
[[nodiscard]] std::expected<platform::HttpStreamResponse, ApiError> send_with_retry(
    const RetryPolicy& policy, const Sleeper& sleep, const Attempt& attempt);

}  // namespace velk::api
