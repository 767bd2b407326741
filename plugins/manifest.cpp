/*
 * Finds, reads and checks a plugin's manifest. load_plugin_manifest looks for plugin.json at the
 * root, then under .velk-plugin; it reads the file as UTF-8, parses it into a raw manifest, and
 * hands that to validate_plugin_manifest. Validation records every problem it meets in a Validator
 * rather than stopping at the first, and builds a PluginManifest only when none were found.
 * Commands that look like paths (starting "./" or "../", or absolute) must name something that
 * exists, resolved against the plugin root.
 */
#include "plugins/manifest.h"

#include <sys/stat.h>

#include <set>
#include <utility>

#include "platform/file.h"
#include "platform/json_read.h"
#include "platform/path.h"
#include "platform/utf8.h"
#include "plugins/name.h"

namespace velk::plugins {
namespace fs = std::filesystem;
using Problem = PluginManifestValidationError;

namespace {

// Whitespace-only text counts as empty, so "  " is blank.
bool blank(std::string_view text) { return platform::trim(text).empty(); }

// The command as a path to look up: absolute ones as they are, others joined
// onto the root without normalising their dots.
fs::path command_target(const fs::path& root, std::string_view command) {
  const fs::path path(command);
  return path.is_absolute() ? path : root / path;
}

// Collects manifest problems; each helper appends one Problem of the matching kind, and take hands
// the whole list over. It keeps `root` by reference, so it must not outlive the path it was built
// with.
class Validator {
 public:
  explicit Validator(const fs::path& root) : root_(root) {}

  void empty_field(std::string_view field) {
    Problem p;
    p.kind = Problem::Kind::EmptyField;
    p.field = field;
    problems_.push_back(std::move(p));
  }
  void empty_entry_field(std::string_view kind, std::string_view field,
                         std::optional<std::string> name) {
    Problem p;
    p.kind = Problem::Kind::EmptyEntryField;
    p.entry_kind = kind;
    p.field = field;
    p.name = std::move(name);
    problems_.push_back(std::move(p));
  }
  void permission_problem(Problem::Kind kind, std::string_view permission) {
    Problem p;
    p.kind = kind;
    p.permission = permission;
    problems_.push_back(std::move(p));
  }
  void duplicate_entry(std::string_view kind, std::string_view name) {
    Problem p;
    p.kind = Problem::Kind::DuplicateEntry;
    p.entry_kind = kind;
    p.name = std::string(name);
    problems_.push_back(std::move(p));
  }
  void name_problem(Problem::Kind kind, std::string_view name) {
    Problem p;
    p.kind = kind;
    p.name = std::string(name);
    problems_.push_back(std::move(p));
  }
  // Only the invalid-required-permission case passes a permission word; other tool problems leave
  // it empty.
  void tool_problem(Problem::Kind kind, std::string_view tool, std::string_view permission = {}) {
    Problem p;
    p.kind = kind;
    p.name = std::string(tool);
    p.permission = permission;
    problems_.push_back(std::move(p));
  }

  // A blank command, or a path-like one that names nothing.
  void check_command(std::string_view command, std::string_view kind) {
    if (blank(command)) {
      empty_entry_field(kind, "command", std::nullopt);
      return;
    }
    missing_path(command, kind);
  }
  void missing_path(std::string_view command, std::string_view kind) {
    // A bare command such as "node", or a relative one like "bin/tool", is not checked here.
    if (!is_path_like_command(command)) return;
    fs::path target = command_target(root_, command);
    // The check goes through stat, which follows links, so a link to nothing counts as missing, as
    // does a path that stat cannot reach for any other reason.
    if (path_exists(target)) return;
    Problem p;
    p.kind = Problem::Kind::MissingPath;
    p.entry_kind = kind;
    p.path = std::move(target);
    problems_.push_back(std::move(p));
  }

  // Moves the list out and leaves the member empty, so only the first call returns the problems.
  std::vector<Problem> take() { return std::move(problems_); }

 private:
  const fs::path& root_;
  std::vector<Problem> problems_;
};

// Matches the word exactly, case included, against the words for the three modes; "readonly" in
// the wrong case, or an empty word, gives nullopt.
std::optional<runtime::PermissionMode> tool_permission(std::string_view word) {
  using runtime::PermissionMode;
  for (PermissionMode mode : {PermissionMode::ReadOnly, PermissionMode::WorkspaceWrite,
                              PermissionMode::DangerFullAccess}) {
    if (word == runtime::permission_mode_word(mode)) return mode;
  }
  return std::nullopt;
}

}  // namespace

std::expected<RawPluginManifest, json::Error> parse_raw_plugin_manifest(std::string_view text) {
  return json::read_text<RawPluginManifest>(text);
}

bool is_path_like_command(std::string_view command) {
  // "./run.sh", "../x" and "/usr/bin/x" are path-like; "bin/run.sh" is not.
  return command.starts_with("./") || command.starts_with("../") || fs::path(command).is_absolute();
}

bool path_exists(const fs::path& path) {
  // Any stat failure, not only a missing entry, reports false.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<void, PluginError> check_plugin_command_path(const fs::path& root,
                                                           std::string_view command,
                                                           std::string_view kind) {
  // The same rule as the Validator's missing-path check, but it stops at the one command and
  // returns its error directly.
  if (!is_path_like_command(command)) return {};
  const fs::path target = command_target(root, command);
  if (path_exists(target)) return {};
  return std::unexpected(PluginError::invalid_manifest(
      std::string(kind) + " path `" + platform::path_display(target) + "` does not exist"));
}

std::expected<fs::path, PluginError> find_plugin_manifest(const fs::path& root) {
  // When both files exist, the one at the root wins.
  fs::path first = root / "plugin.json";
  if (path_exists(first)) return first;
  fs::path second = root / ".velk-plugin" / "plugin.json";
  if (path_exists(second)) return second;
  return std::unexpected(PluginError::not_found("plugin manifest not found at " +
                                                platform::path_display(first) + " or " +
                                                platform::path_display(second)));
}

std::expected<PluginManifest, PluginError> load_plugin_manifest(const fs::path& root) {
  auto path = find_plugin_manifest(root);
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = platform::read_utf8_file(*path);
  if (!text) {
    // The file layer's message leads with the path already; keep the reason.
    std::string reason = text.error().message;
    const std::string prefix = platform::path_display(*path) + ": ";
    if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
    // A file that exists but cannot be read is reported with the same NotFound kind as a missing
    // one, with the reason appended.
    return std::unexpected(PluginError::not_found("plugin manifest not found at " +
                                                  platform::path_display(*path) + ": " + reason));
  }
  auto raw = parse_raw_plugin_manifest(*text);
  if (!raw) return std::unexpected(json_error(raw.error()));
  return validate_plugin_manifest(std::move(*raw), root);
}

std::expected<PluginManifest, PluginError> validate_plugin_manifest(RawPluginManifest raw,
                                                                    const fs::path& root) {
  Validator v(root);
  PluginManifest manifest;

  // Only the blank check trims; the stored name is the raw one. Any name fault other than a
  // control or invisible character is reported as a private-or-unassigned character.
  if (blank(raw.name)) {
    v.empty_field("name");
  } else if (const NameFault fault = plugin_name_fault(raw.name); fault != NameFault::None) {
    v.name_problem(fault == NameFault::ControlCharacter ? Problem::Kind::ControlCharacterInName
                   : fault == NameFault::InvisibleCharacter
                       ? Problem::Kind::InvisibleCharacterInName
                       : Problem::Kind::PrivateOrUnassignedCharacterInName,
                   raw.name);
  }
  if (blank(raw.version)) v.empty_field("version");
  if (blank(raw.description)) v.empty_field("description");

  // Duplicates are judged after trimming and before the word is checked, so "read" and " read "
  // collide. For ["read", "read ", "exec"], Read is kept once, "read" is reported as a duplicate,
  // and "exec" as invalid.
  std::set<std::string, std::less<>> seen_permissions;
  for (const std::string& entry : raw.permissions) {
    const std::string_view word = platform::trim(entry);
    if (word.empty()) {
      v.empty_entry_field("permission", "value", std::nullopt);
      continue;
    }
    if (!seen_permissions.emplace(word).second) {
      v.permission_problem(Problem::Kind::DuplicatePermission, word);
      continue;
    }
    if (word == "read") {
      manifest.permissions.push_back(PluginPermission::Read);
    } else if (word == "write") {
      manifest.permissions.push_back(PluginPermission::Write);
    } else if (word == "execute") {
      manifest.permissions.push_back(PluginPermission::Execute);
    } else {
      v.permission_problem(Problem::Kind::InvalidPermission, word);
    }
  }

  // Each hook and lifecycle command is checked: a blank one is an unnamed empty-command problem,
  // and a path-like one must exist.
  for (const std::string& command : raw.hooks.pre_tool_use) v.check_command(command, "hook");
  for (const std::string& command : raw.hooks.post_tool_use) v.check_command(command, "hook");
  for (const std::string& command : raw.lifecycle.init)
    v.check_command(command, "lifecycle command");
  for (const std::string& command : raw.lifecycle.shutdown) {
    v.check_command(command, "lifecycle command");
  }

  std::set<std::string, std::less<>> seen_tools;
  // Tools are moved out of `raw`, which this function owns. A blank or repeated name ends that
  // entry's checks. Otherwise every problem of the tool is recorded, even when its permission then
  // keeps it out of the list.
  for (RawPluginToolManifest& tool : raw.tools) {
    const std::string name(platform::trim(tool.name));
    if (name.empty()) {
      v.empty_entry_field("tool", "name", std::nullopt);
      continue;
    }
    if (!seen_tools.insert(name).second) {
      v.duplicate_entry("tool", name);
      continue;
    }
    if (blank(tool.description)) v.empty_entry_field("tool", "description", name);
    if (blank(tool.command)) {
      v.empty_entry_field("tool", "command", name);
    } else {
      v.missing_path(tool.command, "tool");
    }
    // A schema that is an array, a string or any other non-object value is refused.
    if (!tool.input_schema.is_object()) {
      v.tool_problem(Problem::Kind::InvalidToolInputSchema, name);
    }
    // The word is trimmed, and an empty one is reported as an invalid permission with an empty
    // word.
    const std::string_view permission_word = platform::trim(tool.required_permission);
    const std::optional<runtime::PermissionMode> permission = tool_permission(permission_word);
    if (!permission) {
      v.tool_problem(Problem::Kind::InvalidToolRequiredPermission, name, permission_word);
      continue;
    }
    manifest.tools.push_back(
        PluginToolManifest{name, std::move(tool.description), std::move(tool.input_schema),
                           std::move(tool.command), std::move(tool.args), *permission});
  }

  std::set<std::string, std::less<>> seen_commands;
  // Commands get the same name, description and path checks as tools, but on success they are kept
  // as raw entries with their names untrimmed.
  for (const PluginCommandManifest& entry : raw.commands) {
    const std::string name(platform::trim(entry.name));
    if (name.empty()) {
      v.empty_entry_field("command", "name", std::nullopt);
      continue;
    }
    if (!seen_commands.insert(name).second) {
      v.duplicate_entry("command", name);
      continue;
    }
    if (blank(entry.description)) v.empty_entry_field("command", "description", name);
    if (blank(entry.command)) {
      v.empty_entry_field("command", "command", name);
    } else {
      v.missing_path(entry.command, "command");
    }
  }

  std::vector<Problem> problems = v.take();
  // Any single problem fails the whole manifest; the partly filled manifest is dropped, and every
  // problem found is returned together.
  if (!problems.empty()) {
    PluginError error;
    error.kind = PluginError::Kind::ManifestValidation;
    error.problems = std::move(problems);
    return std::unexpected(std::move(error));
  }
  // These fields are moved across only once validation has passed, so a failing manifest never
  // holds partial data.
  manifest.name = std::move(raw.name);
  manifest.version = std::move(raw.version);
  manifest.description = std::move(raw.description);
  manifest.default_enabled = raw.default_enabled;
  manifest.hooks = std::move(raw.hooks);
  manifest.lifecycle = std::move(raw.lifecycle);
  manifest.commands = std::move(raw.commands);
  return manifest;
}

}  // namespace velk::plugins
