/*
 * Tests for `send_with_retry` against a local scripted server (`ModelDouble`) through a real HTTP
 * transport. `RetryRig` runs one POST per attempt and swaps sleeping for recording the waits, so
 * backoff timing is checked without delay. The tests cover which statuses and transport failures
 * are retried and how many attempts are made. They also cover the error texts built from error
 * bodies, the backoff schedule with its cap and overflow, and the error-envelope reader.
 */
#include "api/retry.h"

#include <gtest/gtest.h>

#include "platform/tests/support/model_double.h"

namespace velk::api {
namespace {

using namespace std::chrono_literals;
using testing::ModelDouble;
using testing::ScriptedReply;

// Sends one POST per attempt to the double and records the waits.
struct RetryRig {
  // `server` must be declared before `url`, because `url` is built from the running server's base
  // address during construction.
  ModelDouble server;
  std::shared_ptr<platform::HttpTransport> transport = platform::make_curl_transport();
  std::vector<std::chrono::nanoseconds> waits;
  std::string url = server.base_url() + "/v1/messages";

  std::expected<platform::HttpStreamResponse, ApiError> run() {
    // The sleeper only records each requested wait, so every test runs without real delays and can
    // compare the schedule exactly.
    const Sleeper sleep = [this](std::chrono::nanoseconds d) { waits.push_back(d); };
    // Each attempt builds a fresh request, and a transport failure is wrapped as an
    // `ApiError::Http` so the retry logic can classify it.
    return send_with_retry(
        RetryPolicy{}, sleep, [this]() -> std::expected<platform::HttpStreamResponse, ApiError> {
          platform::HttpRequest request;
          request.url = url;
          request.body = "{}";
          auto reply = transport->open(request);
          if (!reply) return std::unexpected(ApiError(ApiError::Http{std::move(reply.error())}));
          return std::move(*reply);
        });
  }
};

TEST(Retry, EachStatusIsRetriedOrNotAsTheTableSays) {
  struct Case {
    int status;
    bool retried;
  };
  // 408, 409, 429, 529 and 500, 502, 503, 504 are retried. Other 4xx codes are not, and neither
  // are 501 and 505, even though they are 5xx.
  const std::vector<Case> cases = {{408, true},  {409, true},  {429, true},  {500, true},
                                   {502, true},  {503, true},  {504, true},  {400, false},
                                   {401, false}, {403, false}, {404, false}, {413, false},
                                   {501, false}, {505, false}, {529, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    RetryRig rig;
    // The same failing reply is queued for three requests, enough for every attempt of the default
    // policy.
    rig.server.push(ScriptedReply::text(c.status, "nope"), 3);
    auto reply = rig.run();
    ASSERT_FALSE(reply.has_value());
    if (c.retried) {
      const auto* exhausted = reply.error().as<ApiError::RetriesExhausted>();
      ASSERT_NE(exhausted, nullptr) << reply.error().message();
      EXPECT_EQ(exhausted->attempts, 3u);
      EXPECT_EQ(rig.server.request_count(), 3u);
      // Three attempts mean two waits, 200ms then 400ms.
      EXPECT_EQ(rig.waits, (std::vector<std::chrono::nanoseconds>{200ms, 400ms}));
      EXPECT_TRUE(is_retryable(reply.error()));
    } else {
      // A status that is not retried comes back at once as an `Api` error marked not retryable,
      // after one request and no wait.
      const auto* api = reply.error().as<ApiError::Api>();
      ASSERT_NE(api, nullptr) << reply.error().message();
      EXPECT_EQ(api->status, c.status);
      EXPECT_FALSE(api->retryable);
      EXPECT_EQ(rig.server.request_count(), 1u);
      EXPECT_TRUE(rig.waits.empty());
    }
  }
}

TEST(Retry, ExhaustedTextCarriesTheThirdReply) {
  RetryRig rig;
  rig.server.push(ScriptedReply::error_envelope(429, "rate_limit_error", "first"));
  rig.server.push(ScriptedReply::error_envelope(429, "rate_limit_error", "second"));
  rig.server.push(ScriptedReply::error_envelope(429, "rate_limit_error", "third"));
  auto reply = rig.run();
  ASSERT_FALSE(reply.has_value());
  // The exhausted text names the attempt count and then the last reply's error, never the first
  // two.
  EXPECT_EQ(
      reply.error().message(),
      "api failed after 3 attempts: api returned 429 Too Many Requests (rate_limit_error): third");
}

TEST(Retry, ErrorBodiesWithoutAWholeEnvelopeShowTheRawBody) {
  struct Case {
    ScriptedReply reply;
    std::string text;
  };
  // The "(type): message" form needs a whole envelope with both type and message. A missing
  // message, or text after the JSON, falls back to the raw body. Extra members and trailing spaces
  // are accepted. An invalid byte in the body is replaced by the bytes shown.
  const std::vector<Case> cases = {
      {ScriptedReply::text(400, "plain words"), "api returned 400 Bad Request: plain words"},
      {ScriptedReply::json(R"({"error":{"type":"invalid_request_error"}})", 400),
       R"(api returned 400 Bad Request: {"error":{"type":"invalid_request_error"}})"},
      {ScriptedReply::json(R"({"error":{"type":"x","message":"m"}} trailing)", 400),
       R"(api returned 400 Bad Request: {"error":{"type":"x","message":"m"}} trailing)"},
      {ScriptedReply::json(R"({"error":{"type":"x","message":"m"},"request_id":"r"} )", 400),
       "api returned 400 Bad Request (x): m"},
      {ScriptedReply::text(400, "bad \xff byte"),
       "api returned 400 Bad Request: bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) {
    RetryRig rig;
    rig.server.push(c.reply);
    auto reply = rig.run();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message(), c.text);
  }
}

TEST(Retry, RecoversAfterTransientFailures) {
  RetryRig rig;
  // A dropped connection and a 503 are both retried; the third reply, a 200, is returned with its
  // body still readable.
  rig.server.push(ScriptedReply::no_reply());
  rig.server.push(ScriptedReply::text(503, "busy"));
  rig.server.push(ScriptedReply::json(R"({"ok":1})"));
  auto reply = rig.run();
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->read_all().value(), R"({"ok":1})");
  EXPECT_EQ(rig.server.request_count(), 3u);
  EXPECT_EQ(rig.waits, (std::vector<std::chrono::nanoseconds>{200ms, 400ms}));
}

TEST(Retry, ASilentServiceIsTriedTwiceNotThrice) {
  RetryRig rig;
  platform::HttpTransportOptions options;
  // Each attempt against the silent server fails once no data has arrived for 200ms.
  options.idle_timeout = 200ms;
  rig.transport = platform::make_curl_transport(options);
  rig.server.push(ScriptedReply::silent(), 3);
  auto reply = rig.run();
  ASSERT_FALSE(reply.has_value());
  const auto* exhausted = reply.error().as<ApiError::RetriesExhausted>();
  ASSERT_NE(exhausted, nullptr) << reply.error().message();
  // Idle timeouts stop after two attempts, not three, so only one wait of 200ms is recorded.
  EXPECT_EQ(exhausted->attempts, 2u);
  EXPECT_TRUE(is_idle_timeout(*exhausted->last_error));
  EXPECT_EQ(reply.error().message(),
            "api failed after 2 attempts: http error: operation timed out: no data received for "
            "200 ms (idle limit)");
  EXPECT_EQ(rig.server.request_count(), 2u);
  EXPECT_EQ(rig.waits, (std::vector<std::chrono::nanoseconds>{200ms}));
}

TEST(Retry, RefusedConnectionsAreRetriedThenExhausted) {
  RetryRig rig;
  // With the server stopped, every attempt fails to connect; connect errors are retried until all
  // three attempts are used.
  rig.server.stop();
  auto reply = rig.run();
  ASSERT_FALSE(reply.has_value());
  const auto* exhausted = reply.error().as<ApiError::RetriesExhausted>();
  ASSERT_NE(exhausted, nullptr) << reply.error().message();
  EXPECT_EQ(exhausted->attempts, 3u);
  ASSERT_NE(exhausted->last_error->as<ApiError::Http>(), nullptr);
  EXPECT_TRUE(exhausted->last_error->as<ApiError::Http>()->error.is_connect());
  EXPECT_EQ(rig.waits, (std::vector<std::chrono::nanoseconds>{200ms, 400ms}));
}

TEST(Retry, BackoffDoublesToTheCapThenOverflows) {
  const RetryPolicy policy;
  // Attempts 0 and 1 both wait the base 200ms. Each later attempt doubles it, so attempt 4 waits
  // 1600ms, until the 2s cap holds from attempt 5 through 32.
  const std::vector<std::pair<std::uint32_t, std::chrono::nanoseconds>> cases = {
      {0, 200ms}, {1, 200ms}, {2, 400ms}, {3, 800ms}, {4, 1600ms}, {5, 2s}, {6, 2s}, {32, 2s}};
  for (const auto& [attempt, delay] : cases) {
    auto got = backoff_for_attempt(policy, attempt);
    ASSERT_TRUE(got.has_value()) << attempt;
    EXPECT_EQ(*got, delay) << attempt;
  }
  // Attempt 33 is an error naming the attempt and base delay, not the cap.
  auto overflow = backoff_for_attempt(policy, 33);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message(),
            "retry backoff overflowed on attempt 33 with base delay 200ms");

  // A doubled delay past the range of the nanosecond count still clamps to the cap: max/2 times 4
  // yields 5s, not an error.
  RetryPolicy huge;
  huge.initial_backoff = std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max() / 2);
  huge.max_backoff = 5s;
  EXPECT_EQ(backoff_for_attempt(huge, 3).value(), 5s);
}

TEST(Retry, EnvelopeReader) {
  auto body = parse_api_error_envelope(
      R"({"type":"error","error":{"message":"m","type":"t","extra":[1]}})");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->type, "t");
  EXPECT_EQ(body->message, "m");
  // A non-string message, a string-valued error, empty input and input nested 100000 levels deep
  // all give no envelope.
  EXPECT_FALSE(parse_api_error_envelope(R"({"error":{"type":"t","message":5}})").has_value());
  EXPECT_FALSE(parse_api_error_envelope(R"({"error":"t"})").has_value());
  EXPECT_FALSE(parse_api_error_envelope("").has_value());
  EXPECT_FALSE(parse_api_error_envelope(std::string(100000, '[')).has_value());
}

}  // namespace
}  // namespace velk::api
