#pragma once
// ApiError: the one error of the model API client. Its message text is what
// the user sees when a model call fails.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/http.h"

namespace velk::api {

struct ApiError;

// Owns a nested error; copies deeply.
class BoxedApiError {
 public:
  explicit BoxedApiError(ApiError error);
  BoxedApiError(const BoxedApiError& other);
  BoxedApiError& operator=(const BoxedApiError& other);
  BoxedApiError(BoxedApiError&&) noexcept = default;
  BoxedApiError& operator=(BoxedApiError&&) noexcept = default;
  ~BoxedApiError();

  [[nodiscard]] const ApiError& get() const { return *ptr_; }
  const ApiError& operator*() const { return *ptr_; }
  const ApiError* operator->() const { return ptr_.get(); }

 private:
  std::unique_ptr<ApiError> ptr_;
};

struct ApiError {
  struct MissingCredentials {
    std::string provider;
    std::vector<std::string> env_vars;
  };
  struct ExpiredOAuthToken {};
  struct Auth {
    std::string message;
  };
  struct InvalidApiKeyEnv {
    platform::EnvError error;
  };
  struct Http {
    platform::HttpError error;
  };
  struct Io {
    platform::IoError error;
  };
  struct Json {
    std::string message;  // the JSON reader's text, position included
  };
  struct Api {
    std::uint16_t status = 0;
    std::optional<std::string> error_type;
    std::optional<std::string> message;
    std::string body;
    bool retryable = false;
  };
  struct RetriesExhausted {
    std::uint32_t attempts = 0;
    BoxedApiError last_error;
  };
  struct InvalidSseFrame {
    std::string message;
  };
  struct BackoffOverflow {
    std::uint32_t attempt = 0;
    std::chrono::nanoseconds base_delay{0};
  };

  using Variant = std::variant<MissingCredentials, ExpiredOAuthToken, Auth, InvalidApiKeyEnv, Http,
                               Io, Json, Api, RetriesExhausted, InvalidSseFrame, BackoffOverflow>;
  Variant value;

  template <typename V>
  requires std::is_constructible_v<Variant, V&&> ApiError(V&& v)
      : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  template <typename V>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <typename V>
  [[nodiscard]] const V* as() const {
    return std::get_if<V>(&value);
  }

  // The message text (format_api_error).
  [[nodiscard]] std::string message() const;
};

[[nodiscard]] std::string format_api_error(const ApiError& error);
// The structural form: the variant's name and its fields by name.
[[nodiscard]] std::string debug_api_error(const ApiError& error);
[[nodiscard]] bool is_retryable(const ApiError& error);

// "429 Too Many Requests"; "<unknown status code>" after a code without a
// registered reason phrase.
[[nodiscard]] std::string format_status(int status);
// "200ms", "2s", "1.5s": the largest unit in which the duration is at least one.
[[nodiscard]] std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace velk::api
