/*
 * Rewrites one plugin's entry under "enabledPlugins" in the user settings file, holding a lock
 * file beside it while it reads, edits and writes back the whole JSON object, so every other key
 * of the file survives the change.
 */
#include "plugins/enabled_state.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "platform/file.h"
#include "platform/json.h"
#include "platform/path.h"
#include "platform/pretty_json.h"
#include "platform/utf8.h"

namespace velk::plugins {
namespace fs = std::filesystem;

std::expected<void, PluginError> set_plugin_enabled(const fs::path& config_home,
                                                    std::string_view plugin_id,
                                                    std::optional<bool> change) {
  const fs::path path = config_home / "settings.json";
  if (auto made = platform::create_directories(config_home); !made) {
    return std::unexpected(io_error(made.error()));
  }
  // The Config tool of another velk may change the same file meanwhile.
  auto lock = platform::FileLock::acquire(config_home / "settings.json.lock");
  if (!lock) return std::unexpected(io_error(lock.error()));
  // The lock stays held until return, so the read, the edit and the write below act as one step
  // against another writer.
  platform::json::Value root = platform::json::Value::object();
  auto text = platform::read_utf8_file(path);
  // A missing file counts as empty and leaves root an empty object; any other read failure stops
  // before anything is written.
  if (!text && !text.error().not_found()) return std::unexpected(io_error(text.error()));
  // A file of only whitespace is also taken as empty rather than handed to the parser.
  if (text && !platform::trim(*text).empty()) {
    auto parsed = platform::json::parse_value(*text);
    if (!parsed) return std::unexpected(json_error(parsed.error()));
    root = std::move(*parsed);
  }
  if (!root.is_object()) {
    return std::unexpected(PluginError::invalid_manifest(
        "settings file " + platform::path_display(path) + " must contain a JSON object"));
  }
  platform::json::Value& enabled = root["enabledPlugins"];
  // A missing key, or one holding a non-object such as an array, becomes an empty object, dropping
  // whatever it held.
  if (!enabled.is_object()) enabled = platform::json::Value::object();
  const std::string key(plugin_id);
  if (change) {
    enabled[key] = *change;
  } else {
    enabled.erase(key);
  }
  if (auto written =
          platform::write_file_atomic_through_links(path, platform::json_to_pretty_text(root));
      !written) {
    return std::unexpected(io_error(written.error()));
  }
  return {};
}

}  // namespace velk::plugins
