#pragma once
// The settings-file pieces of the Config tool.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace velk::tools {

// The value reached by following `path` through nested objects; none when a
// key is missing or a value on the way is not an object.
[[nodiscard]] std::optional<platform::json::Value> get_json_path(
    const platform::json::Value& object, std::span<const std::string_view> path);

// Sets the value at `path`, creating intermediate objects and replacing
// intermediate values that are not objects. REQUIRES: `path` is not empty.
void set_json_path(platform::json::Value& object, std::span<const std::string_view> path,
                   platform::json::Value value);

// Creates the parent directories and replaces the file with the object as
// pretty JSON (keys sorted, no final newline).
[[nodiscard]] std::expected<void, std::string> write_settings_object(
    const std::filesystem::path& path, const platform::json::Value& object);

}  // namespace velk::tools
