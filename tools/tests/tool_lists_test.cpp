/*
 * Checks the name lists derived from the builtin catalogue: the deferred specs, the
 * name-to-permission map, subagent definitions picked from a name list, the builtin-plus-plugin
 * name list with its normalised lookup map, and canonical_tool_name. Each test calls one free
 * function and compares the result with literal expectations, so no state passes between tests.
 */
#include "tools/tool_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velk::tools {
namespace {

// The expected names are the builtin catalogue order with bash, read_file, write_file, edit_file,
// glob_search and grep_search taken out.
TEST(ToolLists, DeferredToolsLeaveOutTheSixCoreTools) {
  std::vector<std::string_view> names;
  for (const ToolSpec& spec : deferred_tool_specs()) names.push_back(spec.name);
  EXPECT_EQ(names,
            (std::vector<std::string_view>{"WebFetch", "WebSearch", "TodoWrite", "Skill", "Agent",
                                           "ToolSearch", "NotebookEdit", "Sleep", "SendUserMessage",
                                           "Config", "StructuredOutput", "REPL", "PowerShell"}));
}

TEST(ToolLists, BuiltinPermissionRequirementsCoverAllNineteen) {
  const auto modes = builtin_permission_requirements();
  // The four, five and ten counted below add up to these 19 entries, so every builtin falls into
  // exactly one of the three modes.
  ASSERT_EQ(modes.size(), 19u);
  EXPECT_EQ(modes.begin()->first, "Agent");  // ordered by name, capitals first
  int danger = 0, write = 0, read = 0;
  for (const auto& [name, mode] : modes) {
    danger += mode == PermissionMode::DangerFullAccess;
    write += mode == PermissionMode::WorkspaceWrite;
    read += mode == PermissionMode::ReadOnly;
  }
  EXPECT_EQ(danger, 4);
  EXPECT_EQ(write, 5);
  EXPECT_EQ(read, 10);
  EXPECT_EQ(modes.at("REPL"), PermissionMode::DangerFullAccess);
  EXPECT_EQ(modes.at("Config"), PermissionMode::WorkspaceWrite);
  EXPECT_EQ(modes.at("Sleep"), PermissionMode::ReadOnly);
}

TEST(ToolLists, SubagentDefinitionsAreBuiltinsOnlyInCatalogueOrder) {
  std::vector<std::string> names;
  // The result follows catalogue order, not the order the names were given in, and "lint", which
  // is not a builtin, is dropped.
  for (const ToolDefinition& def : subagent_tool_definitions({"Skill", "read_file", "lint"})) {
    names.push_back(def.name);
    EXPECT_TRUE(def.description.has_value());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"read_file", "Skill"}));
  EXPECT_TRUE(subagent_tool_definitions({}).empty());
}

TEST(ToolLists, NameListsAndNormalisedNameMap) {
  PluginTool lint;
  lint.definition.name = "read-file";
  const std::vector<PluginTool> plugins{lint};
  const std::vector<std::string> names = all_tool_names(plugins);
  // The 19 builtins come first and the one plugin name last, so index 18 is the last builtin.
  ASSERT_EQ(names.size(), 20u);
  EXPECT_EQ(names.front(), "bash");
  EXPECT_EQ(names[18], "PowerShell");
  EXPECT_EQ(names.back(), "read-file");

  const auto map = collect_tool_name_set(names);
  EXPECT_EQ(map.at("read_file"), "read-file");
  EXPECT_EQ(map.at("webfetch"), "WebFetch");
  // Twenty names give 19 keys because the plugin's "read-file" lands on the same key as the
  // builtin "read_file", and the map keeps the plugin's spelling.
  EXPECT_EQ(map.size(), 19u);

  const auto set = builtin_tool_names();
  EXPECT_EQ(set.size(), 19u);
  EXPECT_EQ(*set.begin(), "Agent");
  EXPECT_EQ(*set.rbegin(), "write_file");
}

}  // namespace
}  // namespace velk::tools

TEST(ToolLists, CanonicalToolName) {
  // The cases show lower-casing, removal of '-', '_' and spaces, a trailing "tool" dropped (so
  // "Tool" alone becomes empty) while "tools" stays, and non-ASCII bytes dropped.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"web-fetch-tool", "webfetch"}, {"Tool", ""},          {"REPL", "repl"},
      {"ToolSearch", "toolsearch"},   {"general_purpose", "generalpurpose"},
      {"Explore", "explore"},         {"caf\xc3\xa9 Tool", "caf"},
      {"tools", "tools"},             {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(velk::tools::canonical_tool_name(input), expected) << input;
  }
}
