#pragma once
// The error of every plugin operation, and the problems manifest validation
// collects. Both are shown by their message text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file.h"
#include "platform/json.h"

namespace velk::plugins {

// One problem found while validating a manifest.
struct PluginManifestValidationError {
  enum class Kind : std::uint8_t {
    EmptyField,                     // field
    EmptyEntryField,                // entry_kind, field, name
    InvalidPermission,              // permission
    DuplicatePermission,            // permission
    DuplicateEntry,                 // entry_kind, name
    MissingPath,                    // entry_kind, path
    InvalidToolInputSchema,         // name (the tool's)
    InvalidToolRequiredPermission,  // name (the tool's), permission
    // The plugin's name holds a control character (NUL, ESC, ...): it
    // names a folder and shows on the terminal, where such a character
    // would cut the path or act on the screen.
    ControlCharacterInName,  // name
    // The name holds a character that shows nothing where it stands (a
    // zero-width or a direction control, a filler, a space at an end or
    // next to another; see plugin_name_fault): it would list like another
    // plugin, or reorder what a report shows.
    InvisibleCharacterInName,  // name
    // A private-use or unassigned code point: it shows as whatever the
    // terminal's font makes of it, a box or a blank as often as not.
    PrivateOrUnassignedCharacterInName,  // name
  };
  Kind kind = Kind::EmptyField;
  // "permission", "hook", "lifecycle command", "tool" or "command".
  std::string entry_kind;
  // "name", "version", "description", "command" or "value".
  std::string field;
  std::optional<std::string> name;
  std::string permission;
  std::filesystem::path path;

  [[nodiscard]] std::string message() const;
  bool operator==(const PluginManifestValidationError&) const = default;
};

struct PluginError {
  enum class Kind : std::uint8_t {
    Io,
    Json,
    ManifestValidation,
    InvalidManifest,
    NotFound,
    CommandFailed
  };
  Kind kind = Kind::Io;
  // The whole message of every kind but ManifestValidation.
  std::string text;
  std::vector<PluginManifestValidationError> problems;

  // The problems joined with "; " for ManifestValidation, else the text.
  [[nodiscard]] std::string message() const;

  [[nodiscard]] static PluginError io(std::string text) { return {Kind::Io, std::move(text), {}}; }
  [[nodiscard]] static PluginError json(std::string text) {
    return {Kind::Json, std::move(text), {}};
  }
  [[nodiscard]] static PluginError invalid_manifest(std::string text) {
    return {Kind::InvalidManifest, std::move(text), {}};
  }
  [[nodiscard]] static PluginError not_found(std::string text) {
    return {Kind::NotFound, std::move(text), {}};
  }
  [[nodiscard]] static PluginError command_failed(std::string text) {
    return {Kind::CommandFailed, std::move(text), {}};
  }
};

// Io errors: the file layer's "{path}: {reason}", a file-system error code
// with the path it concerned, or a JSON reader's message with its position.
[[nodiscard]] PluginError io_error(const platform::IoError& error);
[[nodiscard]] PluginError io_error(const std::filesystem::path& path, std::error_code code);
[[nodiscard]] PluginError json_error(const platform::json::Error& error);

// The display text of a plugin error.
[[nodiscard]] inline std::string fmt_plugin_error(const PluginError& error) {
  return error.message();
}

}  // namespace velk::plugins
