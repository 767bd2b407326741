// The Config tool: reads or changes one of a fixed set of settings in the
// user's settings file (the config home's settings.json) or the project's
// (.velk/settings.local.json). A change rewrites the file whole and keeps
// every key the tool does not own.

#include "tools/config_tool.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "platform/file.h"
#include "platform/json.h"
#include "platform/json_write.h"
#include "platform/pretty_json.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "runtime/settings.h"
#include "runtime/tool_output_json.h"
#include "tools/executors.h"

namespace velk::tools {
namespace {

using platform::json::Value;

// Says which file a setting lives in: User is the config home's settings.json, Project is
// .velk/settings.local.json under the working directory.
enum class ConfigScope : std::uint8_t { User, Project };
// Decides what value_to_store makes of a given value: Boolean stores a JSON bool, and Text stores
// a string or a number.
enum class ConfigValueKind : std::uint8_t { Boolean, Text };

struct ConfigSettingSpec {
  std::string_view name;
  ConfigScope scope;
  ConfigValueKind kind;
  // These are keys from the root of the settings object, one per nesting level, so
  // permissions.defaultMode is stored as {"permissions": {"defaultMode": ...}}.
  std::span<const std::string_view> path;
  std::span<const std::string_view> options;  // empty: any value of the kind
};

// Key paths and option lists, named for the settings they belong to.
constexpr std::string_view k_theme[] = {"theme"};
constexpr std::string_view k_editor_mode[] = {"editorMode"};
constexpr std::string_view k_verbose[] = {"verbose"};
constexpr std::string_view k_notif_channel[] = {"preferredNotifChannel"};
constexpr std::string_view k_auto_compact[] = {"autoCompactEnabled"};
constexpr std::string_view k_todo_feature[] = {"todoFeatureEnabled"};
constexpr std::string_view k_turn_duration[] = {"showTurnDuration"};
constexpr std::string_view k_checkpointing[] = {"fileCheckpointingEnabled"};
constexpr std::string_view k_progress_bar[] = {"terminalProgressBarEnabled"};
constexpr std::string_view k_teammate_mode[] = {"teammateMode"};
constexpr std::string_view k_model[] = {"model"};
constexpr std::string_view k_language[] = {"language"};
constexpr std::string_view k_always_thinking[] = {"alwaysThinkingEnabled"};
constexpr std::string_view k_auto_dream[] = {"autoDreamEnabled"};
constexpr std::string_view k_auto_memory[] = {"autoMemoryEnabled"};
constexpr std::string_view k_default_mode[] = {"permissions", "defaultMode"};

constexpr std::string_view k_editor_modes[] = {"default", "vim", "emacs"};
constexpr std::string_view k_teammate_modes[] = {"tmux", "in-process", "auto"};
constexpr std::string_view k_permission_modes[] = {"default", "plan", "acceptEdits", "dontAsk",
                                                   "auto"};

using enum ConfigScope;
using enum ConfigValueKind;

// These are the settings the tool owns. find_setting matches a name against them exactly, case
// included.
constexpr ConfigSettingSpec k_settings[] = {
    {"theme", User, Text, k_theme, {}},
    {"editorMode", User, Text, k_editor_mode, k_editor_modes},
    {"verbose", User, Boolean, k_verbose, {}},
    {"preferredNotifChannel", User, Text, k_notif_channel, {}},
    {"autoCompactEnabled", User, Boolean, k_auto_compact, {}},
    {"todoFeatureEnabled", User, Boolean, k_todo_feature, {}},
    {"showTurnDuration", User, Boolean, k_turn_duration, {}},
    {"fileCheckpointingEnabled", User, Boolean, k_checkpointing, {}},
    {"terminalProgressBarEnabled", User, Boolean, k_progress_bar, {}},
    {"teammateMode", User, Text, k_teammate_mode, k_teammate_modes},
    {"model", Project, Text, k_model, {}},
    {"language", Project, Text, k_language, {}},
    {"alwaysThinkingEnabled", Project, Boolean, k_always_thinking, {}},
    {"autoDreamEnabled", Project, Boolean, k_auto_dream, {}},
    {"autoMemoryEnabled", Project, Boolean, k_auto_memory, {}},
    {"permissions.defaultMode", Project, Text, k_default_mode, k_permission_modes},
};

struct ConfigOutput {
  bool success = false;
  std::optional<std::string> operation;
  std::optional<std::string> setting;
  std::optional<Value> value;
  std::optional<Value> previous_value;
  std::optional<Value> new_value;
  std::optional<std::string> error;

  // Maps each field to its JSON key. Only success is required; each other field is set only on the
  // path that fills it.
  static constexpr auto json_record() {
    namespace json = platform::json;
    using R = ConfigOutput;
    return json::record(
        "struct ConfigOutput", json::required("success", &R::success),
        json::optional("operation", &R::operation), json::optional("setting", &R::setting),
        json::optional("value", &R::value), json::optional("previousValue", &R::previous_value),
        json::optional("newValue", &R::new_value), json::optional("error", &R::error));
  }
};

// Settings files are shared with the plugin system and sub-agents; calls
// within this process take turns over the read and the write.
std::mutex g_settings_mutex;

const ConfigSettingSpec* find_setting(std::string_view name) {
  for (const ConfigSettingSpec& spec : k_settings) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Project settings are resolved against the working directory at the time of the call. An absent
// user config home is reported as "HOME is not set".
std::expected<std::filesystem::path, std::string> settings_file(ConfigScope scope) {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(platform::os_error_text(ec.value()));
  if (scope == Project) return cwd / ".velk" / "settings.local.json";
  auto home = runtime::user_config_home();
  if (!home) return std::unexpected("HOME is not set");
  return *home / "settings.json";
}

// The file's object; a missing or blank file is an empty one.
std::expected<Value, std::string> read_settings_object(const std::filesystem::path& path) {
  auto text = platform::read_utf8_file(path);
  if (!text) {
    // A missing file reads as an empty object, so the first set creates the file.
    if (text.error().code == ENOENT) return Value::object();
    return std::unexpected(std::move(text.error().message));
  }
  if (platform::trim(*text).empty()) return Value::object();
  auto value = platform::json::parse_value(*text);
  if (!value) return std::unexpected(value.error().to_string());
  // A file that does not parse, or that holds something other than an object, is an error, so a
  // set never overwrites it.
  if (!value->is_object()) return std::unexpected("config file must contain a JSON object");
  return std::move(*value);
}

std::expected<Value, std::string> value_to_store(const ConfigSettingSpec& spec,
                                                 const ConfigValue& given) {
  constexpr std::string_view k_needs_bool = "setting requires true or false";
  if (spec.kind == Text) {
    // Text settings accept any given kind: a string as is, a bool as the text "true" or "false",
    // and a number as a JSON number.
    if (const auto* text = std::get_if<std::string>(&given.value)) return Value(*text);
    if (const auto* flag = std::get_if<bool>(&given.value)) return Value(*flag ? "true" : "false");
    // A number is kept as the floating-point number it was read as: 3 is
    // written 3.0.
    return Value(std::get<double>(given.value));
  }
  if (const auto* flag = std::get_if<bool>(&given.value)) return Value(*flag);
  // Boolean settings also accept text, trimmed and lower-cased, so " True " stores true; "yes", or
  // any number, is refused.
  if (const auto* text = std::get_if<std::string>(&given.value)) {
    const std::string word = platform::ascii_lower(platform::trim(*text));
    if (word == "true") return Value(true);
    if (word == "false") return Value(false);
  }
  return std::unexpected(std::string(k_needs_bool));
}

std::expected<void, std::string> check_options(const ConfigSettingSpec& spec, const Value& value) {
  // Only settings with an option list are checked, and only exact, case-sensitive matches pass.
  // For example, editorMode "Vim" fails with: Invalid value "Vim". Options: default, vim, emacs. A
  // bool given as "true" fails the match the same way, and a number fails the string check.
  if (spec.options.empty()) return {};
  if (!value.is_string()) return std::unexpected("setting requires a string value");
  const auto& text = value.get_ref<const std::string&>();
  for (std::string_view option : spec.options) {
    if (option == text) return {};
  }
  return std::unexpected("Invalid value \"" + text +
                         "\". Options: " + platform::join(spec.options, ", "));
}

}  // namespace

// Walks the keys from the root. A missing key, or a non-object on the way, gives nullopt, so an
// unset setting and a blocked path look the same; what it finds is returned by value.
std::optional<Value> get_json_path(const Value& object, std::span<const std::string_view> path) {
  const Value* at = &object;
  for (std::string_view key : path) {
    if (!at->is_object()) return std::nullopt;
    const auto found = at->find(key);
    if (found == at->end()) return std::nullopt;
    at = &*found;
  }
  return *at;
}

void set_json_path(Value& object, std::span<const std::string_view> path, Value value) {
  Value* at = &object;
  // Each key but the last is created when missing, and a value on the way that is not an object is
  // replaced by an empty one, so "permissions": "x" becomes {"defaultMode": ...} and "x" is lost.
  // The path must not be empty, because its last key is used without a check.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    Value& next = (*at)[std::string(path[i])];
    if (!next.is_object()) next = Value::object();
    at = &next;
  }
  (*at)[std::string(path.back())] = std::move(value);
}

// Parent folders are created first, so a project's .velk folder need not exist before its first
// set.
std::expected<void, std::string> write_settings_object(const std::filesystem::path& path,
                                                       const Value& object) {
  if (const std::filesystem::path parent = path.parent_path(); !parent.empty()) {
    if (auto made = platform::create_directories(parent); !made) {
      return std::unexpected(std::move(made.error().message));
    }
  }
  // The whole parsed object is written back, so keys the tool does not own return to the file
  // unchanged.
  if (auto written =
          platform::write_file_atomic_through_links(path, platform::json_to_pretty_text(object));
      !written) {
    return std::unexpected(std::move(written.error().message));
  }
  return {};
}

ToolResult run_config(ConfigInput input) {
  // Whitespace around the name is ignored before the table lookup.
  const std::string name(platform::trim(input.setting));
  if (name.empty()) return std::unexpected("setting must not be empty");
  const ConfigSettingSpec* spec = find_setting(name);
  // An unknown name still returns a successful call, whose JSON has success false and the error
  // text; every other failure ends the call with an error text instead.
  if (spec == nullptr) {
    ConfigOutput unknown;
    unknown.error = "Unknown setting: \"" + name + "\"";
    return platform::json::record_to_pretty_text(unknown);
  }
  auto path = settings_file(spec->scope);
  if (!path) return std::unexpected(std::move(path.error()));

  // The mutex is held from before the read to after the write, so two calls in this process cannot
  // both read the old file and each lose the other's change.
  const std::lock_guard lock(g_settings_mutex);
  // A change of the user's file is read, made and written under its lock:
  // another velk installing or enabling a plugin changes that file too.
  std::optional<platform::FileLock> file_lock;
  // Only a change to the user's file takes the file lock; reads and project changes rely on the
  // mutex alone. The folder is made first so the lock file next to settings.json can be created.
  if (input.value && spec->scope == User) {
    if (auto made = platform::create_directories(path->parent_path()); !made) {
      return std::unexpected(std::move(made.error().message));
    }
    std::filesystem::path lock_path = *path;
    lock_path += ".lock";
    auto locked = platform::FileLock::acquire(lock_path);
    if (!locked) return std::unexpected(std::move(locked.error().message));
    // The file lock is declared after the mutex guard, so it is released first when the function
    // returns.
    file_lock.emplace(std::move(*locked));
  }
  auto object = read_settings_object(*path);
  if (!object) return std::unexpected(std::move(object.error()));

  ConfigOutput out;
  out.success = true;
  out.setting = name;
  // For a get, value is absent when the setting has never been stored.
  if (!input.value) {
    out.operation = "get";
    out.value = get_json_path(*object, spec->path);
    return platform::json::record_to_pretty_text(out);
  }

  // Conversion and the option check come before any change, so a refused value leaves the file
  // untouched.
  auto value = value_to_store(*spec, *input.value);
  if (!value) return std::unexpected(std::move(value.error()));
  if (auto valid = check_options(*spec, *value); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  out.operation = "set";
  // The previous value is read before set_json_path overwrites it.
  out.previous_value = get_json_path(*object, spec->path);
  set_json_path(*object, spec->path, *value);
  if (auto written = write_settings_object(*path, *object); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // By this point the file has been written. Running out of memory while the reply is built would
  // look like a failed call and invite a second change, so that case becomes an error saying the
  // change was made.
  try {
    out.value = *value;
    out.new_value = std::move(*value);
    return platform::json::record_to_pretty_text(out);
  } catch (const std::bad_alloc&) {
    return std::unexpected(runtime::done_without_result("the setting " + name + " was changed"));
  }
}

}  // namespace velk::tools
