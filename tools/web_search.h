#pragma once
// The WebSearch tool: one query sent to a search engine's HTML results page,
// the result links picked out of the page with plain substring scans (no
// HTML parser), filtered by domain, and at most 8 returned with a
// commentary that asks the model to cite them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/executors.h"
#include "tools/web_client.h"

namespace velk::tools {

// The HTML results page used when VELK_WEB_SEARCH_BASE_URL is not set, and
// the engine's main host, which its relative result links point at.
inline constexpr std::string_view k_default_search_endpoint = "https://html.duckduckgo.com/html/";
inline constexpr std::string_view k_search_engine_host = "duckduckgo.com";

struct SearchHit {
  std::string title;
  std::string url;
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

struct QuotedValue {
  std::string_view value;
  std::string_view rest;  // after the closing quotation mark
};

// The quoted attribute value at the start of `text` (what follows "href=");
// none when unquoted or unclosed.
[[nodiscard]] std::optional<QuotedValue> read_quoted_value(std::string_view text);

// The absolute target of an href: absolute http(s) links as they are (with
// entities decoded), "//" and "/" links made absolute on the engine's host,
// and the engine's "/l/?uddg=TARGET" redirect links unwrapped.
[[nodiscard]] std::optional<std::string> decode_search_redirect(std::string_view href);

// The hits of the anchors marked "result__a", in page order.
[[nodiscard]] std::vector<SearchHit> extract_result_hits(std::string_view page);

// The fallback: every anchor with text and an absolute http(s) target.
[[nodiscard]] std::vector<SearchHit> extract_search_hits(std::string_view page);

// Whether the URL's host is one of the domains or lies under one. Entries
// may be hosts, URLs, or hosts with a leading "." or a trailing "/".
[[nodiscard]] bool host_matches_domain(std::string_view url,
                                       const std::vector<std::string>& domains);

// "- [TITLE](URL)" per hit.
[[nodiscard]] std::vector<std::string> format_search_hit_lines(const std::vector<SearchHit>& hits);

// The hits a results page yields for the input: the main pass or else the
// fallback, the allowed and then the blocked filter, duplicates removed, at
// most 8.
[[nodiscard]] std::vector<SearchHit> select_search_hits(std::string_view page,
                                                        const WebSearchInput& input);

// The commentary over the selected hits.
[[nodiscard]] std::string search_commentary(std::string_view query,
                                            const std::vector<SearchHit>& hits);

// run_web_search with the client settings given.
[[nodiscard]] ToolResult search_web(const WebSearchInput& input, const WebClientSettings& settings);

}  // namespace velk::tools
