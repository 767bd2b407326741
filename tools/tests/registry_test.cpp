/*
 * Tests the tool registry. check_plugin_tool_names builds a ToolRegistry from plugin tools and
 * refuses name clashes. normalize_allowed_tools turns --allowedTools values into a set of
 * registered names. tool_definitions and tool_permission_specs list built-ins and then plugin
 * tools, optionally filtered by that set, and execute_registered_tool routes a call by its exact
 * name to the dispatcher or to a plugin command. The helpers plugin_tool, registry_with and
 * allowed build the inputs, so each test states only names.
 */
#include "tools/registry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velk::tools {
namespace {

using nlohmann::json;

// Built-in names in the order the error text lists them, which is also the order of the first 19
// tool definitions (defs[0] is bash, defs[18] is PowerShell).
constexpr std::string_view k_builtin_names =
    "bash, read_file, write_file, edit_file, glob_search, grep_search, WebFetch, WebSearch, "
    "TodoWrite, Skill, Agent, ToolSearch, NotebookEdit, Sleep, SendUserMessage, Config, "
    "StructuredOutput, REPL, PowerShell";

// Fills every PluginTool field with fixed values, so only the name, permission and description
// vary between tests; the input schema is a bare object.
PluginTool plugin_tool(std::string name, PermissionMode mode = PermissionMode::WorkspaceWrite,
                       std::optional<std::string> description = "A plugin tool.") {
  PluginTool tool;
  tool.plugin_id = "demo@external";
  tool.plugin_name = "demo";
  tool.definition = {std::move(name), std::move(description), json{{"type", "object"}}};
  tool.root = "/plugins/demo";
  tool.command = "./run.sh";
  tool.required_permission = mode;
  return tool;
}

// Uses EXPECT rather than ASSERT because it returns a value; on failure it records the error and
// returns an empty registry, so the later checks fail too.
ToolRegistry registry_with(std::vector<std::string> names) {
  std::vector<PluginTool> tools;
  for (std::string& name : names) tools.push_back(plugin_tool(std::move(name)));
  auto registry = check_plugin_tool_names(std::move(tools));
  EXPECT_TRUE(registry.has_value()) << registry.error();
  return registry ? *registry : ToolRegistry();
}

std::expected<std::optional<AllowedToolSet>, std::string> allowed(const ToolRegistry& registry,
                                                                  std::vector<std::string> values) {
  return normalize_allowed_tools(registry, values);
}

// No values gives a success holding an empty optional, meaning no restriction. This is distinct
// from an empty set, which keeps no tools at all (see FilteredBySetBuiltinsFirst).
TEST(AllowedTools, NoValuesMeansNoRestriction) {
  auto result = allowed(ToolRegistry(), {});
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
}

TEST(AllowedTools, TokensAliasesCaseAndSeparators) {
  struct Case {
    std::vector<std::string> values;
    AllowedToolSet expected;
  };
  // Commas and any White_Space separate tokens, ASCII case and hyphens are folded, the short
  // aliases read, write, edit, glob and grep map to full names, and duplicates collapse. Input
  // made only of separators gives an empty set, not "no restriction".
  const Case cases[] = {
      {{"bash,read"}, {"bash", "read_file"}},
      {{"bash read"}, {"bash", "read_file"}},
      {{"bash", "read"}, {"bash", "read_file"}},
      {{"bash,bash"}, {"bash"}},
      {{"READ", "Grep", "Read-File"}, {"read_file", "grep_search"}},
      {{"write,edit,glob,grep"}, {"write_file", "edit_file", "glob_search", "grep_search"}},
      {{"WebFetch webfetch WEBFETCH"}, {"WebFetch"}},
      {{"read_file READ_FILE read-file"}, {"read_file"}},
      {{"powershell,bash"}, {"PowerShell", "bash"}},
      {{"\tbash,\n,  repl\r\v\f"}, {"bash", "REPL"}},
      // U+3000 IDEOGRAPHIC SPACE and U+00A0 NO-BREAK SPACE are White_Space.
      {{"bash\u3000sleep\u00a0config"}, {"bash", "Sleep", "Config"}},
      {{""}, {}},
      {{" , ,\t"}, {}},
  };
  for (const Case& c : cases) {
    auto result = allowed(ToolRegistry(), c.values);
    // values[0] only labels the failing case.
    ASSERT_TRUE(result.has_value()) << c.values[0] << ": " << result.error();
    ASSERT_TRUE(result->has_value()) << c.values[0];
    EXPECT_EQ(**result, c.expected) << c.values[0];
  }
}

// AllowedToolSet iterates in byte order, so the uppercase "Agent" and "PowerShell" come before
// "bash" and "read_file".
TEST(AllowedTools, SetHoldsNamesInByteOrder) {
  auto result = allowed(ToolRegistry(), {"bash,PowerShell,Agent,read"});
  ASSERT_TRUE(result.has_value() && result->has_value());
  const std::vector<std::string> names((*result)->begin(), (*result)->end());
  EXPECT_EQ(names, (std::vector<std::string>{"Agent", "PowerShell", "bash", "read_file"}));
}

TEST(AllowedTools, UnknownTokenNamesItAsWrittenAndListsKnownNames) {
  struct Case {
    std::vector<std::string> values;
    std::string bad_token;
  };
  // The error names the first unknown token exactly as written, before folding. "web_fetch" fails
  // because folding turns hyphens into underscores but removes none, so it never becomes
  // "webfetch".
  const Case cases[] = {
      {{"foo"}, "foo"},
      {{"bash,foo,bar"}, "foo"},
      {{"bash", "Foo-Bar", "baz"}, "Foo-Bar"},
      {{"web_fetch"}, "web_fetch"},
      {{"bash_tool"}, "bash_tool"},
  };
  for (const Case& c : cases) {
    auto result = allowed(ToolRegistry(), c.values);
    ASSERT_FALSE(result.has_value()) << c.values[0];
    EXPECT_EQ(result.error(), "unsupported tool in --allowedTools: " + c.bad_token +
                                  " (expected one of: " + std::string(k_builtin_names) + ")");
  }
}

TEST(AllowedTools, PluginToolsFollowBuiltinsInErrorText) {
  const ToolRegistry registry = registry_with({"lint", "format-code"});
  auto result = allowed(registry, {"nope"});
  ASSERT_FALSE(result.has_value());
  // Plugin names follow the built-ins in registration order, spelled as registered.
  EXPECT_EQ(result.error(), "unsupported tool in --allowedTools: nope (expected one of: " +
                                std::string(k_builtin_names) + ", lint, format-code)");
}

TEST(AllowedTools, PluginToolsAreMatchedLikeBuiltins) {
  const ToolRegistry registry = registry_with({"lint", "format-code"});
  // "format_code" reaches the plugin "format-code" because both fold to the same key, and the set
  // holds the registered spelling.
  auto result = allowed(registry, {"LINT,format_code"});
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ(**result, (AllowedToolSet{"format-code", "lint"}));
}

TEST(AllowedTools, AliasWinsOverPluginToolOfThatName) {
  const ToolRegistry registry = registry_with({"read"});
  // check_plugin_tool_names accepts a plugin named "read", but the token "read" still resolves to
  // the read_file alias.
  auto result = allowed(registry, {"read"});
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ(**result, (AllowedToolSet{"read_file"}));
}

TEST(AllowedTools, LaterPluginToolWinsASharedKey) {
  // "lint" and "LINT" are not duplicates, because that check compares exact names, but they share
  // one folded key, and the later registration takes it.
  const ToolRegistry registry = registry_with({"lint", "LINT"});
  auto result = allowed(registry, {"lint"});
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ(**result, (AllowedToolSet{"LINT"}));
}

TEST(NormalizeToolToken, TrimsFoldsAsciiAndHyphens) {
  // Trims Unicode whitespace such as U+3000, lowercases ASCII letters and maps '-' to '_'.
  EXPECT_EQ(normalize_tool_token("  Read-File\u3000"), "read_file");
  EXPECT_EQ(normalize_tool_token("WEB-Fetch"), "web_fetch");
  // Only ASCII letters fold.
  EXPECT_EQ(normalize_tool_token("\u00c9CHO"), "\u00c9cho");
}

TEST(PluginToolNames, ClashesAndDuplicatesAreRefused) {
  struct Case {
    std::vector<std::string> names;
    std::string error;
  };
  // A name clashes if its folded form matches a built-in's, as with "Bash", "read-file" and "
  // REPL". Duplicates are exact matches against earlier plugin tools. Tools are checked in order,
  // so in {"lint", "lint", "bash"} the second "lint" fails before "bash" is reached.
  const Case cases[] = {
      {{"lint", "bash"}, "plugin tool `bash` conflicts with a built-in tool name"},
      {{"WebFetch"}, "plugin tool `WebFetch` conflicts with a built-in tool name"},
      // A name that would take over a built-in's --allowedTools token is a
      // clash too.
      {{"Bash"}, "plugin tool `Bash` conflicts with a built-in tool name"},
      {{"read-file"}, "plugin tool `read-file` conflicts with a built-in tool name"},
      {{" REPL"}, "plugin tool ` REPL` conflicts with a built-in tool name"},
      {{"lint", "fmt", "lint"}, "duplicate plugin tool name `lint`"},
      // The first offending tool decides; the built-in clash is tested first.
      {{"lint", "lint", "bash"}, "duplicate plugin tool name `lint`"},
      {{"bash", "bash"}, "plugin tool `bash` conflicts with a built-in tool name"},
  };
  for (const Case& c : cases) {
    std::vector<PluginTool> tools;
    for (const std::string& name : c.names) tools.push_back(plugin_tool(name));
    auto registry = check_plugin_tool_names(std::move(tools));
    ASSERT_FALSE(registry.has_value()) << c.error;
    EXPECT_EQ(registry.error(), c.error);
  }
}

TEST(PluginToolNames, AliasWordsAndDistinctNamesAreAccepted) {
  // "read" matches only an alias, and "web_fetch" folds to no built-in's key, so both are allowed;
  // an empty list gives a valid empty registry.
  auto registry =
      check_plugin_tool_names({plugin_tool("read"), plugin_tool("web_fetch"), plugin_tool("lint")});
  ASSERT_TRUE(registry.has_value()) << registry.error();
  EXPECT_EQ(registry->plugin_tools().size(), 3u);
  EXPECT_TRUE(check_plugin_tool_names({}).has_value());
}

TEST(ToolDefinitions, AllBuiltinsThenPluginToolsWithoutFilter) {
  std::vector<PluginTool> tools{plugin_tool("lint"),
                                plugin_tool("fmt", PermissionMode::ReadOnly, std::nullopt)};
  auto registry = check_plugin_tool_names(std::move(tools));
  ASSERT_TRUE(registry.has_value());
  const std::vector<ToolDefinition> defs = tool_definitions(*registry, std::nullopt);
  // 19 built-ins plus the two plugins; a plugin's missing description stays missing, while every
  // built-in has one.
  ASSERT_EQ(defs.size(), 21u);
  EXPECT_EQ(defs[0].name, "bash");
  EXPECT_EQ(defs[0].description, "Execute a shell command in the current workspace.");
  EXPECT_EQ(defs[18].name, "PowerShell");
  EXPECT_EQ(defs[19].name, "lint");
  EXPECT_EQ(defs[19].description, "A plugin tool.");
  EXPECT_EQ(defs[20].name, "fmt");
  EXPECT_FALSE(defs[20].description.has_value());
  for (std::size_t i = 0; i < 19; ++i) EXPECT_TRUE(defs[i].description.has_value());

  // Permission specs share the definitions' order, so an index refers to the same tool in both
  // lists.
  const std::vector<ToolPermissionSpec> perms = tool_permission_specs(*registry, std::nullopt);
  ASSERT_EQ(perms.size(), 21u);
  EXPECT_EQ(perms[1], (ToolPermissionSpec{"read_file", PermissionMode::ReadOnly}));
  EXPECT_EQ(perms[19], (ToolPermissionSpec{"lint", PermissionMode::WorkspaceWrite}));
  EXPECT_EQ(perms[20], (ToolPermissionSpec{"fmt", PermissionMode::ReadOnly}));
}

TEST(ToolDefinitions, FilteredBySetBuiltinsFirst) {
  const ToolRegistry registry = registry_with({"lint"});
  auto names = [&](AllowedToolSet set) {
    std::vector<std::string> out;
    for (const ToolDefinition& def : tool_definitions(registry, set)) out.push_back(def.name);
    return out;
  };
  // The set only filters: output order stays built-ins first and then plugins, whatever the set's
  // order, and names not in the registry are ignored.
  EXPECT_EQ(names({"read_file", "WebFetch"}), (std::vector<std::string>{"read_file", "WebFetch"}));
  EXPECT_EQ(names({"lint", "bash"}), (std::vector<std::string>{"bash", "lint"}));
  EXPECT_EQ(names({"nothing"}), std::vector<std::string>{});
  EXPECT_EQ(names({}), std::vector<std::string>{});
  // An empty set yields nothing, unlike std::nullopt, which yields everything.
  EXPECT_TRUE(tool_permission_specs(registry, AllowedToolSet{}).empty());
}

TEST(ExecuteRegisteredTool, RoutesBuiltinsPluginsAndUnknownNames) {
  const ToolRegistry registry = registry_with({"lint"});
  // Built-in names reach the dispatcher even with plugin tools present.
  auto builtin = execute_registered_tool(registry, "Sleep", json{{"duration_ms", 0}});
  // Only the routing is under test here; any error other than "unsupported tool" means the name
  // reached the Sleep tool.
  if (!builtin) {
    EXPECT_EQ(builtin.error().find("unsupported tool"), std::string::npos);
  }
  auto bad_input = execute_registered_tool(registry, "bash", json("ls"));
  ASSERT_FALSE(bad_input.has_value());
  // The input type is checked before running: a bare string is not the object the bash tool reads.
  EXPECT_EQ(bad_input.error(), R"(invalid type: string "ls", expected struct BashCommandInput)");

  // Routing compares names exactly, so "Bash" is unknown even though --allowedTools would fold it
  // to bash.
  auto unknown = execute_registered_tool(registry, "Bash", json::object());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "unsupported tool: Bash");

  // A plugin tool runs its command; a failure is the plugin error's text.
  PluginTool lint = plugin_tool("lint");
  // Clears the "/plugins/demo" root so the command does not depend on that directory.
  lint.root.reset();
  lint.command = "sh";
  // After the script, "sh" becomes $0 and "ok" becomes $1. The script prints VELK_TOOL_NAME, which
  // the run sets to the tool's name, and exits 5 unless $1 is ok.
  lint.args = {"-c", "echo \"ran $VELK_TOOL_NAME\"; [ \"$1\" = ok ] || exit 5", "sh", "ok"};
  PluginTool broken = lint;
  broken.definition.name = "broken";
  // broken differs only in its name and in $1, so it takes the exit 5 path.
  broken.args.back() = "no";
  auto runnable = check_plugin_tool_names({lint, broken});
  ASSERT_TRUE(runnable.has_value());
  auto plugin = execute_registered_tool(*runnable, "lint", json::object());
  ASSERT_TRUE(plugin.has_value()) << plugin.error();
  // The trailing newline from echo is not part of the result.
  EXPECT_EQ(*plugin, "ran lint");
  auto failed = execute_registered_tool(*runnable, "broken", json::object());
  ASSERT_FALSE(failed.has_value());
  // The error names the tool, its plugin_id, the command and the exit status.
  EXPECT_EQ(failed.error(), "plugin tool `broken` from `demo@external` failed for `sh`: exit status 5");
}

}  // namespace
}  // namespace velk::tools
