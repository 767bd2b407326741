// The ToolSearch tool: finds deferred tools (every built-in but the six file
// and shell tools) by exact names ("select:a,b") or by scored keywords.

#include "tools/tool_search.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_write.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "tools/executors.h"
#include "tools/tool_lists.h"

namespace velk::tools {
namespace {

// This is the JSON shape returned to the model. run_tool_search fills every field except
// pending_mcp_servers, which stays nullopt.
struct ToolSearchOutput {
  std::vector<std::string> matches;
  std::string query;
  std::string normalized_query;
  std::uint64_t total_deferred_tools = 0;
  std::optional<std::vector<std::string>> pending_mcp_servers;

  static constexpr auto json_record() {
    namespace json = platform::json;
    using R = ToolSearchOutput;
    return json::record("struct ToolSearchOutput", json::required("matches", &R::matches),
                        json::required("query", &R::query),
                        json::required("normalized_query", &R::normalized_query),
                        json::required("total_deferred_tools", &R::total_deferred_tools),
                        json::optional("pending_mcp_servers", &R::pending_mcp_servers));
  }
};

constexpr std::string_view k_select_prefix = "select:";
// This limit applies when max_results is absent; run_tool_search also raises 0 to 1.
constexpr std::size_t k_default_limit = 5;

// Pieces between White_Space runs and commas, empty ones dropped.
std::vector<std::string_view> split_query_words(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::string_view piece : platform::split_white_space(text)) {
    std::size_t start = 0;
    // The loop uses <= so that the last piece after the final comma is still taken. min() turns
    // npos into the piece's end, so "a,,b" gives "a" and "b", and "a," gives only "a".
    while (start <= piece.size()) {
      const std::size_t comma = std::min(piece.find(',', start), piece.size());
      if (comma > start) words.push_back(piece.substr(start, comma - start));
      start = comma + 1;
    }
  }
  return words;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::vector<std::string> select_deferred_tools(std::string_view names, std::size_t limit,
                                               const std::vector<ToolSpec>& deferred) {
  std::vector<std::string> found;
  std::size_t start = 0;
  // Pieces are split at commas only, then trimmed. Each piece matches the first deferred tool with
  // the same canonical form, and the tool's catalogue spelling is returned, so "select:web_fetch,
  // sleep" gives ["WebFetch","Sleep"]. Core tools such as bash never match. A repeated name is
  // listed again and counts toward the limit.
  while (start <= names.size() && found.size() < limit) {
    const std::size_t comma = std::min(names.find(',', start), names.size());
    const std::string_view piece = platform::trim(names.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    const std::string wanted = canonical_tool_name(piece);
    for (const ToolSpec& spec : deferred) {
      if (canonical_tool_name(spec.name) == wanted) {
        found.emplace_back(spec.name);
        break;
      }
    }
  }
  return found;
}

std::vector<std::string> search_deferred_tools(std::string_view lowered, std::size_t limit,
                                               const std::vector<ToolSpec>& deferred) {
  std::vector<std::string> required;
  std::vector<std::string> optional;
  for (std::string_view term : platform::split_white_space(lowered)) {
    // A lone "+" is dropped. Required terms are also put at the front of terms, so they add to the
    // score as well as gate it.
    if (term.starts_with('+')) {
      if (term.size() > 1) required.emplace_back(term.substr(1));
    } else {
      optional.emplace_back(term);
    }
  }
  std::vector<std::string> terms = required;
  terms.insert(terms.end(), optional.begin(), optional.end());

  std::vector<std::pair<std::size_t, std::string_view>> scored;
  for (const ToolSpec& spec : deferred) {
    auto score = score_deferred_tool(spec, required, terms);
    if (!score) continue;
    // An empty query has no terms, so every tool scores 0 and is kept; with the default limit this
    // lists Agent, Config, NotebookEdit, PowerShell and REPL. A query made only of "+" leaves
    // lowered non-empty, so every zero score is dropped and nothing matches.
    if (*score == 0 && !lowered.empty()) continue;
    scored.emplace_back(*score, spec.name);
  }
  // Higher scores come first, and equal scores are ordered by name in byte order.
  std::ranges::stable_sort(scored, [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<std::string> names;
  for (const auto& [score, name] : scored) {
    if (names.size() == limit) break;
    names.emplace_back(name);
  }
  return names;
}

}  // namespace

std::string normalize_tool_query(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view word : split_query_words(platform::trim(text))) {
    words.push_back(canonical_tool_name(word));
  }
  return platform::join(words, " ");
}

std::optional<std::size_t> score_deferred_tool(const ToolSpec& spec,
                                               const std::vector<std::string>& required,
                                               const std::vector<std::string>& terms) {
  // For the term "sleep" and the tool Sleep: it appears in first (+2), equals the lowered name
  // (+8), appears within it (+4), has the same canonical form (+12) and appears in second (+3),
  // for a total of 29.
  const std::string lower_name = platform::unicode_lower(spec.name);
  const std::string canonical = canonical_tool_name(spec.name);
  const std::string first =
      lower_name + " " + platform::unicode_lower(spec.description) + " " + canonical;
  const std::string second = canonical + " " + normalize_tool_query(spec.description);
  for (const std::string& term : required) {
    // A required term is tested as a raw substring of first only, so "+web" keeps WebFetch and
    // WebSearch through their lowered names.
    if (!contains(first, term)) return std::nullopt;
  }
  std::size_t score = 0;
  for (const std::string& term : terms) {
    // A term that reduces to nothing, such as "tool", has an empty canonical form; the empty
    // string is found in every second text, so that term adds 3 to every tool.
    const std::string term_canonical = canonical_tool_name(term);
    if (contains(first, term)) score += 2;
    if (term == lower_name) score += 8;
    if (contains(lower_name, term)) score += 4;
    if (term_canonical == canonical) score += 12;
    if (contains(second, term_canonical)) score += 3;
  }
  return score;
}

ToolResult run_tool_search(ToolSearchInput input) {
  // This limit applies to both query forms.
  const std::size_t limit = std::max<std::size_t>(input.max_results.value_or(k_default_limit), 1);
  // The catalogue is computed once per call and shared by the count and the matching;
  // total_deferred_tools is 13.
  const std::vector<ToolSpec> deferred = deferred_tool_specs();
  ToolSearchOutput out;
  out.query = std::string(platform::trim(input.query));
  out.normalized_query = normalize_tool_query(out.query);
  out.total_deferred_tools = deferred.size();
  // The prefix test is made on the lowered text, so "Select:" also works. The names after the
  // prefix are matched by canonical form, which lowers them again in any case.
  const std::string lowered = platform::unicode_lower(out.query);
  out.matches = lowered.starts_with(k_select_prefix)
                    ? select_deferred_tools(
                          std::string_view(lowered).substr(k_select_prefix.size()), limit, deferred)
                    : search_deferred_tools(lowered, limit, deferred);
  return platform::json::record_to_pretty_text(out);
}

}  // namespace velk::tools
