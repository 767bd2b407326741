/*
 * Turns an ApiError into text and classifies it. format_api_error gives the user-facing message,
 * debug_api_error gives the structural form with every field, and is_retryable decides whether a
 * retry could help; all three switch on the held alternative. RetriesExhausted nests its last
 * error through BoxedApiError, a heap-owned value that copies deeply, and each of the three
 * recurses into it. The messages share format_status and format_duration.
 */
#include "api/error.h"

#include <cstdio>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/text.h"

namespace velk::api {
namespace {

using platform::join;

using platform::json::debug_quoted;

// Mirrors an optional in the debug form: Some with the quoted text when set, None otherwise.
std::string optional_quoted(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quoted(*text) + ")" : "None";
}

std::string_view io_kind_name(platform::IoError::Kind kind) {
  switch (kind) {
    case platform::IoError::Kind::NotFound:
      return "NotFound";
    case platform::IoError::Kind::InvalidData:
      return "InvalidData";
    case platform::IoError::Kind::Other:
      return "Other";
  }
  // Reached only for a value outside the named enumerators.
  return "Other";
}

std::string_view http_kind_name(platform::HttpError::Kind kind) {
  switch (kind) {
    case platform::HttpError::Kind::Connect:
      return "Connect";
    case platform::HttpError::Kind::Timeout:
      return "Timeout";
    case platform::HttpError::Kind::Send:
      return "Send";
    case platform::HttpError::Kind::Decode:
      return "Decode";
    case platform::HttpError::Kind::Other:
      return "Other";
  }
  return "Other";
}

// Merges the lambdas into one callable, so std::visit needs an overload for every alternative or
// the call does not compile.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
// Aggregate deduction covers this from C++20, but not in every compiler yet.
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

}  // namespace

BoxedApiError::BoxedApiError(ApiError error) : ptr_(std::make_unique<ApiError>(std::move(error))) {}
// Copying allocates a new ApiError from the source's, so the two copies share nothing, nested
// errors included.
BoxedApiError::BoxedApiError(const BoxedApiError& other)
    : ptr_(std::make_unique<ApiError>(*other.ptr_)) {}
BoxedApiError& BoxedApiError::operator=(const BoxedApiError& other) {
  if (this != &other) ptr_ = std::make_unique<ApiError>(*other.ptr_);
  return *this;
}
BoxedApiError::~BoxedApiError() = default;

std::string ApiError::message() const { return format_api_error(*this); }

// An empty reason phrase from the HTTP table puts the placeholder text after the number.
std::string format_status(int status) {
  const std::string_view phrase = platform::http_reason_phrase(status);
  return std::to_string(status) + " " +
         std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

// A negative duration counts as zero, giving "0ns". The whole part is written in the largest unit
// reached.
std::string format_duration(std::chrono::nanoseconds duration) {
  const std::uint64_t total =
      duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
  std::uint64_t unit = 1;
  std::string_view suffix = "ns";
  if (total >= 1'000'000'000) {
    unit = 1'000'000'000;
    suffix = "s";
  } else if (total >= 1'000'000) {
    unit = 1'000'000;
    suffix = "ms";
  } else if (total >= 1'000) {
    unit = 1'000;
    // The micro sign, written as a UTF-8 escape.
    suffix = "\u00b5s";
  }
  std::string out = std::to_string(total / unit);
  std::uint64_t rest = total % unit;
  if (rest != 0) {
    out += '.';
    // The remainder is written one decimal digit at a time and stops as soon as it reaches zero,
    // so no trailing zeros appear. For example, 2,050,000 ns picks ms with whole part 2 and rest
    // 50,000; digit 100,000 gives 0, then digit 10,000 gives 5 and leaves 0, so the result is
    // "2.05ms".
    for (std::uint64_t digit = unit / 10; digit > 0 && rest != 0; digit /= 10) {
      out += static_cast<char>('0' + rest / digit);
      rest %= digit;
    }
  }
  out += suffix;
  return out;
}

namespace {

// Text a service sent, as shown in a message: an error page can be
// megabytes long, and the first few thousand bytes say what went wrong.
constexpr std::size_t k_shown_reply_bytes = 4096;

std::string shown_reply_text(std::string_view text) {
  if (text.size() <= k_shown_reply_bytes) return std::string(text);
  // The loop steps back over UTF-8 continuation bytes so the cut falls on a character's first
  // byte; text[cut] exists because the text is longer than the limit. For example, a 5000-byte
  // ASCII reply shows 4096 bytes followed by "904 more bytes not shown".
  std::size_t cut = k_shown_reply_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "… [" + std::to_string(text.size() - cut) +
         " more bytes not shown]";
}

}  // namespace

std::string format_api_error(const ApiError& error) {
  return std::visit(
      Overload{
          [](const ApiError::MissingCredentials& e) {
            return "missing " + e.provider + " credentials; export " + join(e.env_vars, " or ") +
                   " before calling the " + e.provider + " API";
          },
          [](const ApiError::ExpiredOAuthToken&) {
            return std::string("saved OAuth token is expired and no refresh token is available");
          },
          [](const ApiError::Auth& e) { return "auth error: " + e.message; },
          [](const ApiError::InvalidApiKeyEnv& e) {
            return "failed to read credential environment variable: " + e.error.message();
          },
          [](const ApiError::Http& e) { return "http error: " + e.error.message; },
          [](const ApiError::Io& e) { return "io error: " + e.error.message; },
          [](const ApiError::Json& e) { return "json error: " + e.message; },
          [](const ApiError::Api& e) {
            // The error type and message are shown only when both are present; otherwise the raw
            // body is shown. Each piece of service text is capped by shown_reply_text.
            if (e.error_type && e.message) {
              return "api returned " + format_status(e.status) + " (" +
                     shown_reply_text(*e.error_type) + "): " + shown_reply_text(*e.message);
            }
            return "api returned " + format_status(e.status) + ": " + shown_reply_text(e.body);
          },
          [](const ApiError::RetriesExhausted& e) {
            // The last error's own message follows the colon, recursing again if that error is
            // itself nested.
            return "api failed after " + std::to_string(e.attempts) +
                   " attempts: " + format_api_error(e.last_error.get());
          },
          [](const ApiError::InvalidSseFrame& e) { return "invalid sse frame: " + e.message; },
          [](const ApiError::BackoffOverflow& e) {
            return "retry backoff overflowed on attempt " + std::to_string(e.attempt) +
                   " with base delay " + format_duration(e.base_delay);
          },
      },
      error.value);
}

// Names each alternative and its fields in a fixed layout: strings are quoted through
// debug_quoted, optionals show as Some or None, and durations use format_duration.
std::string debug_api_error(const ApiError& error) {
  return std::visit(
      Overload{
          [](const ApiError::MissingCredentials& e) {
            std::string vars;
            // The variable names are quoted and separated by commas; an empty list gives empty
            // brackets.
            for (std::size_t i = 0; i < e.env_vars.size(); ++i) {
              if (i > 0) vars += ", ";
              vars += debug_quoted(e.env_vars[i]);
            }
            return "MissingCredentials { provider: " + debug_quoted(e.provider) + ", env_vars: [" +
                   vars + "] }";
          },
          [](const ApiError::ExpiredOAuthToken&) { return std::string("ExpiredOAuthToken"); },
          [](const ApiError::Auth& e) { return "Auth(" + debug_quoted(e.message) + ")"; },
          [](const ApiError::InvalidApiKeyEnv& e) {
            return "InvalidApiKeyEnv(EnvError { name: " + debug_quoted(e.error.name) + " })";
          },
          [](const ApiError::Http& e) {
            return "Http(HttpError { kind: " + std::string(http_kind_name(e.error.kind)) +
                   ", message: " + debug_quoted(e.error.message) + " })";
          },
          [](const ApiError::Io& e) {
            return "Io(IoError { kind: " + std::string(io_kind_name(e.error.kind)) +
                   ", message: " + debug_quoted(e.error.message) + " })";
          },
          [](const ApiError::Json& e) { return "Json(" + debug_quoted(e.message) + ")"; },
          [](const ApiError::Api& e) {
            return "Api { status: " + std::to_string(e.status) +
                   ", error_type: " + optional_quoted(e.error_type) +
                   ", message: " + optional_quoted(e.message) + ", body: " + debug_quoted(e.body) +
                   ", retryable: " + (e.retryable ? "true" : "false") + " }";
          },
          [](const ApiError::RetriesExhausted& e) {
            return "RetriesExhausted { attempts: " + std::to_string(e.attempts) +
                   ", last_error: " + debug_api_error(e.last_error.get()) + " }";
          },
          [](const ApiError::InvalidSseFrame& e) {
            return "InvalidSseFrame(" + debug_quoted(e.message) + ")";
          },
          [](const ApiError::BackoffOverflow& e) {
            return "BackoffOverflow { attempt: " + std::to_string(e.attempt) +
                   ", base_delay: " + format_duration(e.base_delay) + " }";
          },
      },
      error.value);
}

bool is_retryable(const ApiError& error) {
  // Only connect, timeout and send failures of the transport count; decode and other HTTP errors
  // do not.
  if (const auto* http = error.as<ApiError::Http>()) {
    return http->error.is_connect() || http->error.is_timeout() || http->error.is_send();
  }
  // An Api error carries the decision in its own retryable flag.
  if (const auto* api = error.as<ApiError::Api>()) return api->retryable;
  // An exhausted retry loop is judged by the error it ended on.
  if (const auto* exhausted = error.as<ApiError::RetriesExhausted>())
    return is_retryable(exhausted->last_error.get());
  // Credential, auth, environment, I/O, JSON, SSE-frame and backoff errors are never retryable.
  return false;
}

}  // namespace velk::api
