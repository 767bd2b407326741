/*
 * Builds every list of tools that the rest of the program needs from the built-in catalogue and
 * the plugin tools. Each function calls builtin_tool_specs() itself and gets a new list, so moving
 * a schema out of one list cannot change what another call sees. The two select_ functions filter
 * built-ins, then plugins, through the same allowed-set test. canonical_tool_name gives the
 * lower-case, letters-and-digits form that ToolSearch uses to match names.
 */
#include "tools/tool_lists.h"

#include <algorithm>
#include <utility>

#include "tools/registry.h"

namespace velk::tools {
namespace {

// An absent set lets every name through; a present set needs the exact bytes, so "Bash" does not
// pass where "bash" is listed.
bool passes(const std::optional<AllowedToolSet>& allowed, std::string_view name) {
  return !allowed || allowed->contains(name);
}

// The spec must be non-const because its schema is moved out, which leaves the catalogue entry
// empty; that is harmless only because each caller's catalogue is temporary.
ToolDefinition builtin_definition(ToolSpec& spec) {
  return ToolDefinition{std::string(spec.name), std::string(spec.description),
                        std::move(spec.input_schema)};
}

}  // namespace

std::vector<ToolDefinition> select_tool_definitions(std::span<const PluginTool> plugin_tools,
                                                    const std::optional<AllowedToolSet>& allowed) {
  std::vector<ToolDefinition> out;
  // There is no de-duplication here: a plugin tool with a built-in's name appears twice in the
  // output.
  for (ToolSpec& spec : builtin_tool_specs()) {
    if (passes(allowed, spec.name)) out.push_back(builtin_definition(spec));
  }
  for (const PluginTool& tool : plugin_tools) {
    // Plugin definitions are copied field by field, because the span is const.
    if (passes(allowed, tool.definition.name)) {
      out.push_back(ToolDefinition{tool.definition.name, tool.definition.description,
                                   tool.definition.input_schema});
    }
  }
  return out;
}

std::vector<ToolPermissionSpec> select_tool_permissions(
    std::span<const PluginTool> plugin_tools, const std::optional<AllowedToolSet>& allowed) {
  std::vector<ToolPermissionSpec> out;
  for (const ToolSpec& spec : builtin_tool_specs()) {
    if (passes(allowed, spec.name)) {
      out.push_back({std::string(spec.name), spec.required_permission});
    }
  }
  for (const PluginTool& tool : plugin_tools) {
    if (passes(allowed, tool.definition.name)) {
      out.push_back({tool.definition.name, tool.required_permission});
    }
  }
  return out;
}

std::vector<ToolDefinition> subagent_tool_definitions(const AllowedToolSet& allowed) {
  std::vector<ToolDefinition> out;
  for (ToolSpec& spec : builtin_tool_specs()) {
    if (allowed.contains(spec.name)) out.push_back(builtin_definition(spec));
  }
  return out;
}

// All nineteen built-in names are distinct, so the map holds nineteen entries; if a name were
// repeated, emplace would keep the first.
std::map<std::string, PermissionMode, std::less<>> builtin_permission_requirements() {
  std::map<std::string, PermissionMode, std::less<>> out;
  for (const ToolSpec& spec : builtin_tool_specs()) {
    out.emplace(std::string(spec.name), spec.required_permission);
  }
  return out;
}

std::vector<ToolSpec> deferred_tool_specs() {
  std::vector<ToolSpec> out;
  for (ToolSpec& spec : builtin_tool_specs()) {
    // The six core names are all in the catalogue, so thirteen specs remain, in catalogue order.
    // Moving them is fine because the catalogue is local to this call.
    if (std::ranges::find(k_core_tool_names, spec.name) == std::end(k_core_tool_names)) {
      out.push_back(std::move(spec));
    }
  }
  return out;
}

std::vector<std::string> all_tool_names(std::span<const PluginTool> plugin_tools) {
  std::vector<std::string> out;
  for (const ToolSpec& spec : builtin_tool_specs()) out.emplace_back(spec.name);
  for (const PluginTool& tool : plugin_tools) out.push_back(tool.definition.name);
  return out;
}

std::set<std::string, std::less<>> builtin_tool_names() {
  std::set<std::string, std::less<>> out;
  for (const ToolSpec& spec : builtin_tool_specs()) out.emplace(spec.name);
  return out;
}

std::map<std::string, std::string, std::less<>> collect_tool_name_set(
    std::span<const std::string> names) {
  std::map<std::string, std::string, std::less<>> out;
  // With insert_or_assign, a later name with the same token replaces an earlier one.
  for (const std::string& name : names) out.insert_or_assign(normalize_tool_token(name), name);
  return out;
}

std::string canonical_tool_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    // Bytes outside ASCII letters and digits, including every non-ASCII byte, are dropped:
    // "Read_File" gives "readfile".
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    }
  }
  // Only one trailing "tool" is removed, and the bare word "tool" reduces to the empty string.
  if (out.size() >= 4 && out.ends_with("tool")) out.resize(out.size() - 4);
  return out;
}

}  // namespace velk::tools
