#include "platform/env.h"

#include <cstdlib>

#include "platform/utf8.h"

namespace velk::platform {

std::string EnvError::message() const {
  return "environment variable `" + name + "` is not valid unicode";
}

std::expected<std::optional<std::string>, EnvError> read_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::optional<std::string>();
  std::string text(value);
  if (!is_valid_utf8(text)) return std::unexpected(EnvError{std::string(name)});
  return std::optional<std::string>(std::move(text));
}

}  // namespace velk::platform
