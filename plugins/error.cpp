/*
 * Turns plugin errors into display text: each validation problem builds its sentence from the
 * fields its kind uses, a plugin error either joins its problems or returns its stored text, and
 * the io_error and json_error helpers wrap failures of the file and JSON layers as Io or Json
 * errors.
 */
#include "plugins/error.h"

#include "platform/path.h"
#include "platform/text.h"
#include "plugins/name.h"

namespace velk::plugins {

std::string PluginManifestValidationError::message() const {
  switch (kind) {
    case Kind::EmptyField:
      return "plugin manifest " + field + " cannot be empty";
    case Kind::EmptyEntryField:
      // An absent or empty entry name is left out rather than shown as empty backticks, e.g.
      // "plugin hook command cannot be empty".
      if (name && !name->empty()) {
        return "plugin " + entry_kind + " `" + *name + "` " + field + " cannot be empty";
      }
      return "plugin " + entry_kind + " " + field + " cannot be empty";
    case Kind::InvalidPermission:
      return "plugin manifest permission `" + permission +
             "` must be one of read, write, or execute";
    case Kind::DuplicatePermission:
      return "plugin manifest permission `" + permission + "` is duplicated";
    case Kind::DuplicateEntry:
      return "plugin " + entry_kind + " `" + name.value_or("") + "` is duplicated";
    case Kind::MissingPath:
      return entry_kind + " path `" + platform::path_display(path) + "` does not exist";
    case Kind::InvalidToolInputSchema:
      return "plugin tool `" + name.value_or("") + "` inputSchema must be a JSON object";
    case Kind::InvalidToolRequiredPermission:
      return "plugin tool `" + name.value_or("") + "` requiredPermission `" + permission +
             "` must be read-only, workspace-write, or danger-full-access";
    case Kind::ControlCharacterInName:
      // The name is passed through shown_plugin_name first, so the characters being reported are
      // not written raw to the terminal.
      return "plugin manifest name `" + shown_plugin_name(name.value_or("")) +
             "` must not contain control characters";
    case Kind::InvisibleCharacterInName:
      return "plugin manifest name `" + shown_plugin_name(name.value_or("")) +
             "` must not contain invisible characters";
    case Kind::PrivateOrUnassignedCharacterInName:
      return "plugin manifest name `" + shown_plugin_name(name.value_or("")) +
             "` must not contain private-use or unassigned characters";
  }
  // Reached only for a kind outside the enumerators, such as one cast from an integer; the empty
  // text gives that case a return value.
  return {};
}

std::string PluginError::message() const {
  // Problems are read only for ManifestValidation; any other kind returns its text even when
  // problems is not empty.
  if (kind != Kind::ManifestValidation) return text;
  std::vector<std::string> parts;
  parts.reserve(problems.size());
  for (const PluginManifestValidationError& problem : problems) parts.push_back(problem.message());
  return platform::join(parts, "; ");
}

PluginError io_error(const platform::IoError& error) { return PluginError::io(error.message); }

PluginError io_error(const std::filesystem::path& path, std::error_code code) {
  // The path in display form, then the code's system message, as "{path}: {reason}".
  return PluginError::io(platform::path_display(path) + ": " + code.message());
}

PluginError json_error(const platform::json::Error& error) {
  return PluginError::json(error.to_string());
}

}  // namespace velk::plugins
