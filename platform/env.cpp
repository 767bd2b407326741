/*
 * Reads environment variables, either as text checked to be valid UTF-8 or as a positive whole
 * number.
 */
#include "platform/env.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "platform/utf8.h"

namespace velk::platform {

std::string EnvError::message() const {
  return "environment variable `" + name + "` is not valid unicode";
}

std::expected<std::optional<std::string>, EnvError> read_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // An unset variable is an empty optional, not an error; only a set value that is not valid UTF-8
  // fails.
  if (value == nullptr) return std::optional<std::string>();
  std::string text(value);
  if (!is_valid_utf8(text)) return std::unexpected(EnvError{std::string(name)});
  return std::optional<std::string>(std::move(text));
}

std::optional<std::uint64_t> read_env_positive(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::uint64_t number = 0;
  const char* end = value + std::strlen(value);
  // The whole value must be digits: "12x", "", "0", a leading sign or a number past the uint64
  // range all give none.
  if (auto [at, ec] = std::from_chars(value, end, number);
      ec != std::errc() || at != end || number == 0)
    return std::nullopt;
  return number;
}

}  // namespace velk::platform
