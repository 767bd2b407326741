#pragma once
// Environment variables as UTF-8 text.

#include <cstdint>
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

// The variable's value as a whole number above zero (the test knobs that
// shorten a time-out or lower a limit); none when unset or anything else.
[[nodiscard]] std::optional<std::uint64_t> read_env_positive(const char* name);

}  // namespace velk::platform
