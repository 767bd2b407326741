/*
 * Pins down how each ApiError variant reads, both as user-facing text (message and
 * format_api_error) and as the structural form from debug_api_error. It also checks which variants
 * count as retryable, and the status and duration formatters those texts are built from. Further
 * tests show that huge bodies are cut in the text while the error keeps all bytes, and that a copy
 * keeps its own nested error.
 */
#include "api/error.h"

#include <gtest/gtest.h>

namespace velk::api {
namespace {

using namespace std::chrono_literals;

// Shorthand for the Api variant. The status is narrowed to uint16_t, so callers pass HTTP-range
// codes.
ApiError api_error(int status, std::optional<std::string> type, std::optional<std::string> message,
                   std::string body, bool retryable) {
  return ApiError::Api{static_cast<std::uint16_t>(status), std::move(type), std::move(message),
                       std::move(body), retryable};
}

// Rows worth tracing: a 429 with a type and a message prints "(rate_limit_error): slow down" and
// ignores the body "{}". A 500 with neither falls back to the raw body. A 529 with an empty body
// ends in a bare ": ". RetriesExhausted prefixes the attempt count to its inner error's text.
TEST(ApiError, MessageTexts) {
  struct Case {
    ApiError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ApiError::MissingCredentials{"VELK", {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY"}},
       "missing VELK credentials; export ANTHROPIC_AUTH_TOKEN or ANTHROPIC_API_KEY before calling "
       "the VELK API"},
      {ApiError::ExpiredOAuthToken{},
       "saved OAuth token is expired and no refresh token is available"},
      {ApiError::Auth{"saved OAuth token is expired; load runtime OAuth config to refresh it"},
       "auth error: saved OAuth token is expired; load runtime OAuth config to refresh it"},
      {ApiError::InvalidApiKeyEnv{platform::EnvError{"ANTHROPIC_API_KEY"}},
       "failed to read credential environment variable: environment variable `ANTHROPIC_API_KEY` "
       "is not valid "
       "unicode"},
      {ApiError::Http{
           platform::HttpError{platform::HttpError::Kind::Connect, "failed to connect: refused"}},
       "http error: failed to connect: refused"},
      {ApiError::Io{platform::IoError{platform::IoError::Kind::NotFound, 0, "HOME is not set"}},
       "io error: HOME is not set"},
      {ApiError::Json{"missing field `type` at line 1 column 2"},
       "json error: missing field `type` at line 1 column 2"},
      {api_error(429, "rate_limit_error", "slow down", "{}", true),
       "api returned 429 Too Many Requests (rate_limit_error): slow down"},
      {api_error(500, std::nullopt, std::nullopt, "oops <html>", true),
       "api returned 500 Internal Server Error: oops <html>"},
      {api_error(529, std::nullopt, std::nullopt, "", true),
       "api returned 529 <unknown status code>: "},
      {ApiError::RetriesExhausted{
           3, BoxedApiError(api_error(503, "overloaded_error", "busy", "{}", true))},
       "api failed after 3 attempts: api returned 503 Service Unavailable (overloaded_error): "
       "busy"},
      {ApiError::InvalidSseFrame{"chat completion response missing choices"},
       "invalid sse frame: chat completion response missing choices"},
      {ApiError::BackoffOverflow{33, 200ms},
       "retry backoff overflowed on attempt 33 with base delay 200ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_api_error(c.error), c.text);
}

// Both forms must name the offending variable, so the user can tell which one to fix.
TEST(ApiError, InvalidEnvTextNamesTheVariableNotItsValue) {
  const ApiError error = ApiError::InvalidApiKeyEnv{platform::EnvError{"ANTHROPIC_API_KEY"}};
  EXPECT_NE(error.message().find("ANTHROPIC_API_KEY"), std::string::npos);
  EXPECT_NE(debug_api_error(error).find("ANTHROPIC_API_KEY"), std::string::npos);
}

// The cut at 4096 bytes backs off to a character boundary. All 4095 'x' bytes stay, the two-byte
// character is dropped, and the marker counts the rest: 2 + 20 MiB = 20971522 more bytes.
TEST(ApiError, HugeReplyTextsAreCutWithAMarker) {
  // 4095 ASCII bytes, then a two-byte character across the 4096-byte mark.
  const std::string body = std::string(4095, 'x') + "\xc3\xa9" + std::string(20 * 1024 * 1024, 'y');
  const ApiError error = ApiError::Api{502, std::nullopt, std::nullopt, body, true};
  const std::string text = error.message();
  EXPECT_EQ(text, "api returned 502 Bad Gateway: " + std::string(4095, 'x') + "… [" +
                      std::to_string(body.size() - 4095) + " more bytes not shown]");
  // A 5000-byte error message with a tiny body still yields text under 4200 bytes, so the message
  // field is capped as well.
  const ApiError enveloped = ApiError::Api{400, "invalid_request_error", std::string(5000, 'm'), "{}", false};
  EXPECT_LT(enveloped.message().size(), 4200u);
  // The error keeps the whole body.
  EXPECT_EQ(error.as<ApiError::Api>()->body.size(), body.size());
}

// Unit variants print as bare names and optionals as Some(...) or None. Strings are quoted with
// inner quotes escaped (x\"y becomes "x\"y"), and durations go through format_duration.
TEST(ApiError, StructuralForm) {
  EXPECT_EQ(debug_api_error(ApiError::ExpiredOAuthToken{}), "ExpiredOAuthToken");
  EXPECT_EQ(debug_api_error(ApiError::MissingCredentials{"VELK", {"A", "B"}}),
            R"(MissingCredentials { provider: "VELK", env_vars: ["A", "B"] })");
  EXPECT_EQ(
      debug_api_error(ApiError::RetriesExhausted{
          3, BoxedApiError(api_error(429, "rate_limit_error", std::nullopt, "x\"y", true))}),
      R"(RetriesExhausted { attempts: 3, last_error: Api { status: 429, error_type: Some("rate_limit_error"), message: None, body: "x\"y", retryable: true } })");
  EXPECT_EQ(debug_api_error(ApiError::BackoffOverflow{33, 200ms}),
            "BackoffOverflow { attempt: 33, base_delay: 200ms }");
}

// Connect, Timeout and Send transport failures retry; Decode and Other do not. Api errors follow
// their retryable flag. RetriesExhausted around a retryable 503 still counts as retryable, and
// Json and expired-token errors never retry.
TEST(ApiError, Retryability) {
  using Kind = platform::HttpError::Kind;
  EXPECT_TRUE(is_retryable(ApiError::Http{{Kind::Connect, ""}}));
  EXPECT_TRUE(is_retryable(ApiError::Http{{Kind::Timeout, ""}}));
  EXPECT_TRUE(is_retryable(ApiError::Http{{Kind::Send, ""}}));
  EXPECT_FALSE(is_retryable(ApiError::Http{{Kind::Decode, ""}}));
  EXPECT_FALSE(is_retryable(ApiError::Http{{Kind::Other, ""}}));
  EXPECT_TRUE(is_retryable(api_error(503, {}, {}, "", true)));
  EXPECT_FALSE(is_retryable(api_error(400, {}, {}, "", false)));
  EXPECT_TRUE(
      is_retryable(ApiError::RetriesExhausted{3, BoxedApiError(api_error(503, {}, {}, "", true))}));
  EXPECT_FALSE(is_retryable(ApiError::Json{"x"}));
  EXPECT_FALSE(is_retryable(ApiError::ExpiredOAuthToken{}));
}

// Overwriting the original after the copy must leave the copy reporting "inner", so a copy keeps
// its nested error alive on its own.
TEST(ApiError, CopiesOwnTheirNestedError) {
  ApiError original = ApiError::RetriesExhausted{2, BoxedApiError(ApiError::Auth{"inner"})};
  ApiError copy = original;
  original = ApiError::Auth{"replaced"};
  EXPECT_EQ(copy.message(), "api failed after 2 attempts: auth error: inner");
}

// Standard reason phrases are used, with 422 as "Unprocessable Content", and codes without one get
// "<unknown status code>". Durations show fractional larger units, e.g. 1500ms is "1.5s" and
// 1500µs is "1.5ms". 3µs uses the micro sign, and zero prints as "0ns".
TEST(ApiError, StatusAndDurationForms) {
  EXPECT_EQ(format_status(429), "429 Too Many Requests");
  EXPECT_EQ(format_status(504), "504 Gateway Timeout");
  EXPECT_EQ(format_status(422), "422 Unprocessable Content");
  EXPECT_EQ(format_status(599), "599 <unknown status code>");
  EXPECT_EQ(format_duration(200ms), "200ms");
  EXPECT_EQ(format_duration(2s), "2s");
  EXPECT_EQ(format_duration(1500ms), "1.5s");
  EXPECT_EQ(format_duration(1600ms), "1.6s");
  EXPECT_EQ(format_duration(std::chrono::microseconds(1500)), "1.5ms");
  EXPECT_EQ(format_duration(std::chrono::microseconds(3)), "3\u00b5s");
  EXPECT_EQ(format_duration(0ns), "0ns");
}

}  // namespace
}  // namespace velk::api
