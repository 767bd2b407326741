/*
 * Builds the catalogue of built-in tools, writing each input as a JSON Schema. Small builders each
 * return a Property whose schema is a {"type": …} object, sometimes with one more keyword.
 * object_schema folds a list of Properties into the closed object form, and builtin_tool_specs
 * appends one spec per tool, in catalogue order, with its permission mode. Names and descriptions
 * are string literals held as string_views, so they stay valid after the call. The JSON schemas
 * are built again on every call.
 */
#include "tools/tool_spec.h"

#include <initializer_list>
#include <string>
#include <utility>

namespace velk::tools {
namespace {

using nlohmann::json;

// One input key of a tool schema: its key, its property object and whether
// the model must send it.
struct Property {
  // At every call site shown, key views a string literal.
  std::string_view key;
  json schema;
  bool required = false;
};

json typed(std::string_view type) { return json{{"type", type}}; }

// This adds exactly one keyword: typed("integer", "minimum", 1u) gives
// {"type":"integer","minimum":1}.
json typed(std::string_view type, std::string_view key, json value) {
  json out = typed(type);
  out[std::string(key)] = std::move(value);
  return out;
}

Property text(std::string_view key, bool required = false) {
  return {key, typed("string"), required};
}
Property flag(std::string_view key) { return {key, typed("boolean"), false}; }
// The minimum is unsigned, so it is never negative: "offset" allows 0, while "limit" and "timeout"
// need at least 1.
Property integer(std::string_view key, unsigned minimum, bool required = false) {
  return {key, typed("integer", "minimum", minimum), required};
}
Property text_list(std::string_view key) {
  return {key, typed("array", "items", typed("string")), false};
}
// The enum keeps the listed order. word() always returns a property that is not required, so
// callers that need it required set the flag afterwards.
Property word(std::string_view key, std::initializer_list<std::string_view> words) {
  json values = json::array();
  for (std::string_view w : words) values.push_back(w);
  return {key, typed("string", "enum", std::move(values)), false};
}

// The four-key object schema shared by every tool with properties and by the
// todo item; "required" keeps the listing order, the rest sorts itself.
json object_schema(std::vector<Property> properties) {
  json props = json::object();
  json required = json::array();
  for (Property& p : properties) {
    if (p.required) required.push_back(p.key);
    // The schema is moved out because properties was taken by value. If a key repeats, the later
    // property's schema wins.
    props[std::string(p.key)] = std::move(p.schema);
  }
  return json{{"type", "object"},
              {"properties", std::move(props)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

json todo_item_schema() {
  Property status = word("status", {"pending", "in_progress", "completed"});
  status.required = true;
  return object_schema({text("content", true), text("activeForm", true), std::move(status)});
}

}  // namespace

std::vector<ToolSpec> builtin_tool_specs() {
  using enum PermissionMode;
  std::vector<ToolSpec> specs;
  // The nineteen add calls below match k_builtin_tool_count, so the reserve is exact.
  specs.reserve(k_builtin_tool_count);
  auto add = [&specs](std::string_view name, std::string_view description, json schema,
                      PermissionMode mode) {
    specs.push_back(ToolSpec{name, description, std::move(schema), mode});
  };

  // Four tools need DangerFullAccess: bash, Agent, REPL and PowerShell.
  add("bash", "Execute a shell command in the current workspace.",
      object_schema({text("command", true), integer("timeout", 1), text("description"),
                     flag("run_in_background"), flag("dangerouslyDisableSandbox")}),
      DangerFullAccess);
  add("read_file", "Read a text file from the workspace.",
      object_schema({text("path", true), integer("offset", 0), integer("limit", 1)}), ReadOnly);
  add("write_file", "Write a text file in the workspace.",
      object_schema({text("path", true), text("content", true)}), WorkspaceWrite);
  add("edit_file", "Replace text in a workspace file.",
      object_schema({text("path", true), text("old_string", true), text("new_string", true),
                     flag("replace_all")}),
      WorkspaceWrite);
  add("glob_search", "Find files by glob pattern.",
      object_schema({text("pattern", true), text("path")}), ReadOnly);
  add("grep_search", "Search file contents with a regex pattern.",
      object_schema({text("pattern", true), text("path"), text("glob"), text("output_mode"),
                     integer("-B", 0), integer("-A", 0), integer("-C", 0), integer("context", 0),
                     flag("-n"), flag("-i"), text("type"), integer("head_limit", 1),
                     integer("offset", 0), flag("multiline")}),
      ReadOnly);
  // This property is written out as a braced Property because no builder adds "format".
  add("WebFetch", "Fetch a URL, convert it into readable text, and answer a prompt about it.",
      object_schema({{"url", typed("string", "format", "uri"), true}, text("prompt", true)}),
      ReadOnly);
  // 2u keeps the minLength value unsigned, the same as the integer() minimums.
  add("WebSearch", "Search the web for current information and return cited results.",
      object_schema({{"query", typed("string", "minLength", 2u), true},
                     text_list("allowed_domains"),
                     text_list("blocked_domains")}),
      ReadOnly);
  add("TodoWrite", "Update the structured task list for the current session.",
      object_schema({{"todos", typed("array", "items", todo_item_schema()), true}}),
      WorkspaceWrite);
  add("Skill", "Load a local skill definition and its instructions.",
      object_schema({text("skill", true), text("args")}), ReadOnly);
  add("Agent", "Launch a specialized agent task and persist its handoff metadata.",
      object_schema({text("description", true), text("prompt", true), text("subagent_type"),
                     text("name"), text("model")}),
      DangerFullAccess);
  add("ToolSearch", "Search for deferred or specialized tools by exact name or keywords.",
      object_schema({text("query", true), integer("max_results", 1)}), ReadOnly);
  add("NotebookEdit", "Replace, insert, or delete a cell in a Jupyter notebook.",
      object_schema({text("notebook_path", true), text("cell_id"), text("new_source"),
                     word("cell_type", {"code", "markdown"}),
                     word("edit_mode", {"replace", "insert", "delete"})}),
      WorkspaceWrite);
  add("Sleep", "Wait for a specified duration without holding a shell process.",
      object_schema({integer("duration_ms", 0, true)}), ReadOnly);
  {
    // This block limits this second status variable to SendUserMessage; again it is made required
    // after word() returns.
    Property status = word("status", {"normal", "proactive"});
    status.required = true;
    add("SendUserMessage", "Send a message to the user.",
        object_schema({text("message", true), text_list("attachments"), std::move(status)}),
        ReadOnly);
  }
  // "value" allows three JSON types through a type array and is not required, so a call with only
  // "setting" is valid.
  add("Config", "Get or set VELK settings.",
      object_schema({text("setting", true),
                     {"value", json{{"type", json::array({"string", "boolean", "number"})}}}}),
      WorkspaceWrite);
  // This schema bypasses object_schema: it has no properties or required list and allows
  // additional properties, so any object passes.
  add("StructuredOutput", "Return structured output in the requested format.",
      json{{"type", "object"}, {"additionalProperties", true}}, ReadOnly);
  add("REPL", "Execute code in a REPL-like subprocess.",
      object_schema({text("code", true), text("language", true), integer("timeout_ms", 1)}),
      DangerFullAccess);
  add("PowerShell", "Execute a PowerShell command with optional timeout.",
      object_schema({text("command", true), integer("timeout", 1), text("description"),
                     flag("run_in_background")}),
      DangerFullAccess);
  return specs;
}

}  // namespace velk::tools
