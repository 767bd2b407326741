#pragma once
// Environment variables as UTF-8 text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velk::platform {

// A variable whose value is not valid UTF-8. The value itself is never kept:
// it may be a secret.
struct EnvError {
  std::string name;

  // "environment variable `NAME` is not valid unicode"
  [[nodiscard]] std::string message() const;
};

// The variable's value as set (possibly empty), none when it is not set.
[[nodiscard]] std::expected<std::optional<std::string>, EnvError> read_env(std::string_view name);

}  // namespace velk::platform
