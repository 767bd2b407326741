/*
 * Builds and queries the tool registry. check_plugin_tool_names vets plugin tool names against the
 * built-in catalogue and against each other before it constructs a registry, and the other
 * functions read that registry's plugin list. normalize_allowed_tools splits each --allowedTools
 * value into tokens, normalises each token with normalize_tool_token and maps it through the known
 * names plus a few short aliases. The clash test uses the same normalisation, so a plugin name can
 * never shadow a built-in's token. execute_registered_tool sends built-in names to the dispatcher
 * and only then searches the plugins.
 */
#include "tools/registry.h"

#include <nlohmann/json.hpp>
#include <ranges>
#include <set>
#include <utility>

#include "platform/utf8.h"
#include "tools/dispatcher.h"

namespace velk::tools {
namespace {

struct Alias {
  std::string_view alias;
  std::string_view tool;
};

// Short spellings for --allowedTools. Their keys are already normalised, and because they are
// inserted after the known names, they replace any entry with the same key.
constexpr Alias k_allowed_tool_aliases[] = {
    {"read", "read_file"},   {"write", "write_file"}, {"edit", "edit_file"},
    {"glob", "glob_search"}, {"grep", "grep_search"},
};

// Cuts at ',' and at every White_Space scalar, dropping empty pieces. Works
// on scalars so that a multi-byte space separates too; bytes are kept as given.
std::vector<std::string_view> split_allowed_tools_value(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // `at` is the byte offset where the scalar starts, and next_scalar moves `pos` past it. For
    // "read,,grep", the comma at 4 yields "read", the comma at 5 yields nothing because at equals
    // start, and the loop's tail adds "grep".
    const std::size_t at = pos;
    const char32_t scalar = platform::next_scalar(text, pos);
    if (scalar == U',' || platform::is_white_space(scalar)) {
      if (at > start) tokens.push_back(text.substr(start, at - start));
      start = pos;
    }
  }
  if (text.size() > start) tokens.push_back(text.substr(start));
  return tokens;
}

// Joins the names with ", " for the error message; an empty list gives an empty string.
std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

bool clashes_with_builtin_tool(std::string_view name) {
  // An exact built-in name normalises to its own key, so one test covers both
  // the plain clash and a name that would take over a built-in's token.
  static const std::set<std::string, std::less<>> keys = [] {
    std::set<std::string, std::less<>> out;
    for (const std::string& builtin : builtin_tool_names()) out.insert(normalize_tool_token(builtin));
    return out;
  }();
  return keys.contains(normalize_tool_token(name));
}

std::expected<ToolRegistry, std::string> check_plugin_tool_names(
    std::vector<PluginTool> plugin_tools) {
  // The views point into plugin_tools, which stays unchanged until the move below. Duplicates are
  // compared exactly, while the built-in test compares normalised names.
  std::set<std::string_view> seen;
  for (const PluginTool& tool : plugin_tools) {
    const std::string& name = tool.definition.name;
    if (clashes_with_builtin_tool(name)) {
      return std::unexpected("plugin tool `" + name + "` conflicts with a built-in tool name");
    }
    if (!seen.insert(name).second) {
      return std::unexpected("duplicate plugin tool name `" + name + "`");
    }
  }
  return ToolRegistry(std::move(plugin_tools));
}

std::vector<ToolDefinition> tool_definitions(const ToolRegistry& registry,
                                             const std::optional<AllowedToolSet>& allowed) {
  return select_tool_definitions(registry.plugin_tools(), allowed);
}

std::vector<ToolPermissionSpec> tool_permission_specs(
    const ToolRegistry& registry, const std::optional<AllowedToolSet>& allowed) {
  return select_tool_permissions(registry.plugin_tools(), allowed);
}

std::string normalize_tool_token(std::string_view token) {
  std::string out(platform::trim(token));
  for (char& c : out) {
    if (c == '-') {
      c = '_';
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::expected<std::optional<AllowedToolSet>, std::string> normalize_allowed_tools(
    const ToolRegistry& registry, std::span<const std::string> values) {
  // An empty optional, not an empty set, is what means no restriction.
  if (values.empty()) return std::optional<AllowedToolSet>();

  const std::vector<std::string> known = all_tool_names(registry.plugin_tools());
  std::map<std::string, std::string, std::less<>> lookup = collect_tool_name_set(known);
  for (const Alias& alias : k_allowed_tool_aliases) {
    lookup.insert_or_assign(std::string(alias.alias), std::string(alias.tool));
  }

  AllowedToolSet allowed;
  for (const std::string& value : values) {
    for (std::string_view token : split_allowed_tools_value(value)) {
      // The first unknown token fails the whole call.
      const auto found = lookup.find(normalize_tool_token(token));
      if (found == lookup.end()) {
        return std::unexpected("unsupported tool in --allowedTools: " + std::string(token) +
                               " (expected one of: " + join_names(known) + ")");
      }
      // The set takes the lookup's value, not the token, so "READ" and "read" both add read_file
      // and repeats collapse.
      allowed.insert(found->second);
    }
  }
  return std::optional<AllowedToolSet>(std::move(allowed));
}

std::expected<std::string, std::string> execute_registered_tool(const ToolRegistry& registry,
                                                                std::string_view name,
                                                                const nlohmann::json& input,
                                                                const runtime::WriteScope& writes,
                                                                ResultFacts* facts) {
  // Built-in names are tried first; check_plugin_tool_names keeps plugin names from sharing one.
  if (builtin_tool_names().contains(name)) return execute_tool(name, input, writes, facts);
  for (const PluginTool& tool : registry.plugin_tools()) {
    if (tool.definition.name == name) {
      auto output = plugins::run_plugin_tool(tool, input);
      if (!output) return std::unexpected(plugins::fmt_plugin_error(output.error()));
      return std::move(*output);
    }
  }
  return std::unexpected("unsupported tool: " + std::string(name));
}

}  // namespace velk::tools
