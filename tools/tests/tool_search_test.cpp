/*
 * Drives run_tool_search through keyword queries, "select:" queries and result limits, checks the
 * raw numbers from score_deferred_tool, and reads the full JSON record through execute_tool. Only
 * the thirteen deferred tools are searchable, so core tool names find nothing.
 */
#include "tools/tool_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/dispatcher.h"
#include "tools/executors.h"
#include "tools/tool_lists.h"

namespace velk::tools {
namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

// Returns only the "matches" array of the search output, in rank order.
Names matches(std::string query, std::optional<std::size_t> max_results = std::nullopt) {
  auto out = run_tool_search({std::move(query), max_results});
  EXPECT_TRUE(out.has_value());
  return json::parse(*out)["matches"].get<Names>();
}

TEST(ToolSearch, KeywordQueries) {
  struct Case {
    std::string query;
    Names expected;
  };
  // A leading '+' marks a required term: "+web search" ranks WebSearch first, and a required term
  // that matches no tool empties the result. A blank query lists tools in name order, five by
  // default.
  const Case cases[] = {
      {"notebook", {"NotebookEdit"}},
      {"NotebookEdit", {"NotebookEdit"}},
      {"notebook_edit", {"NotebookEdit"}},
      {"web", {"WebFetch", "WebSearch"}},
      {"+web search", {"WebSearch", "WebFetch"}},
      {"+nosuch web", {}},
      {"", {"Agent", "Config", "NotebookEdit", "PowerShell", "REPL"}},
      {" \t ", {"Agent", "Config", "NotebookEdit", "PowerShell", "REPL"}},
      {"qqqqq", {}},
      {"+", {}},
      {"+ + +", {}},
      {"+++", {}},
      {"bash", {}},  // core tools are not deferred
  };
  for (const Case& c : cases) EXPECT_EQ(matches(c.query), c.expected) << c.query;

  // "tool" reduces to nothing, which occurs everywhere: every tool scores.
  const Names tool = matches("tool", 20);
  // All thirteen deferred tools come back, with ToolSearch ranked first.
  EXPECT_EQ(tool.size(), 13u);
  EXPECT_EQ(tool.front(), "ToolSearch");
}

TEST(ToolSearch, Scores) {
  struct Case {
    std::string tool;
    std::vector<std::string> required;
    std::vector<std::string> terms;
    std::optional<std::size_t> score;
  };
  // A missing required term gives no score at all, while an unmatched plain term scores 0;
  // WebSearch scores 18 against WebFetch's 9 because it also matches "search".
  const Case cases[] = {
      {"NotebookEdit", {}, {"notebook"}, 9},         {"NotebookEdit", {}, {"notebookedit"}, 29},
      {"WebSearch", {"web"}, {"web", "search"}, 18}, {"WebFetch", {"web"}, {"web", "search"}, 9},
      {"Sleep", {"web"}, {"web"}, std::nullopt},     {"Sleep", {}, {"qqq"}, 0},
  };
  const std::vector<ToolSpec> deferred = deferred_tool_specs();
  for (const Case& c : cases) {
    const auto spec = std::ranges::find(deferred, c.tool, &ToolSpec::name);
    ASSERT_NE(spec, deferred.end()) << c.tool;
    EXPECT_EQ(score_deferred_tool(*spec, c.required, c.terms), c.score) << c.tool;
  }
}

TEST(ToolSearch, SelectQueries) {
  struct Case {
    std::string query;
    std::optional<std::size_t> max_results;
    Names expected;
  };
  // The prefix ignores case, each comma-separated name is canonicalised, unknown, blank and core
  // names are skipped, repeats are kept, and max_results cuts the list.
  const Case cases[] = {
      {"select:todowrite, web-fetch ,nosuch,Sleep",
       std::nullopt,
       {"TodoWrite", "WebFetch", "Sleep"}},
      {"SELECT:Sleep,sleep-tool", std::nullopt, {"Sleep", "Sleep"}},
      {"select:bash,read_file", std::nullopt, {}},
      {"select:", std::nullopt, {}},
      {"select:a,,Agent, ,Config,REPL", 2, {"Agent", "Config"}},
  };
  for (const Case& c : cases) EXPECT_EQ(matches(c.query, c.max_results), c.expected) << c.query;
}

TEST(ToolSearch, Limits) {
  // A limit of 0 still returns one match.
  EXPECT_EQ(matches("web", 0), Names{"WebFetch"});
  EXPECT_EQ(matches("web", 1), Names{"WebFetch"});
  EXPECT_EQ(matches("web", 2), (Names{"WebFetch", "WebSearch"}));
  EXPECT_EQ(matches("", 100).size(), 13u);
}

TEST(ToolSearch, OutputRecord) {
  // The echoed query is trimmed, and "TOOL" normalises to nothing, which leaves the trailing space
  // in normalized_query.
  auto out = execute_tool("ToolSearch", json{{"query", "  Web-Fetch, TOOL  "}, {"max_results", 2}});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, R"({
  "matches": [
    "WebFetch",
    "ToolSearch"
  ],
  "query": "Web-Fetch, TOOL",
  "normalized_query": "webfetch ",
  "total_deferred_tools": 13,
  "pending_mcp_servers": null
})");
  EXPECT_EQ(*execute_tool("ToolSearch", json{{"query", "zzz"}, {"max_results", 3}}), R"({
  "matches": [],
  "query": "zzz",
  "normalized_query": "zzz",
  "total_deferred_tools": 13,
  "pending_mcp_servers": null
})");
}

TEST(NormalizeToolQuery, CanonicalWords) {
  // The no-break space separates words just as an ASCII space does, commas collapse into
  // separators, and the word "Tool" vanishes.
  EXPECT_EQ(normalize_tool_query("  Web-Fetch,,read_file\u00A0Tool  "), "webfetch readfile ");
  EXPECT_EQ(normalize_tool_query(""), "");
  EXPECT_EQ(normalize_tool_query(", ,"), "");
}

}  // namespace
}  // namespace velk::tools
