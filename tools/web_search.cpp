/*
 * Runs a WebSearch call. search_web builds a fresh client, adds the query as "q" to the endpoint
 * (the default or VELK_WEB_SEARCH_BASE_URL), fetches the results page and hands its body to
 * select_search_hits. That function scans anchors marked "result__a" and, only when that pass
 * yields nothing, every "<a"; each href goes through decode_search_redirect. The hits are then
 * filtered by domain, deduplicated by URL and capped at 8. search_commentary turns them into
 * Markdown links under a header, and the query, commentary, hits and elapsed seconds are written
 * as pretty JSON.
 */
#include "tools/web_search.h"

#include <algorithm>
#include <chrono>

#include "platform/env.h"
#include "platform/json.h"
#include "platform/pretty_json.h"
#include "platform/url.h"
#include "platform/utf8.h"
#include "tools/web_text.h"

namespace velk::tools {
namespace {

constexpr std::size_t k_max_hits = 8;
// Written as tool_use_id in the block of hits; it is the same on every call.
constexpr std::string_view k_result_block_id = "web_search_1";

bool is_absolute_http(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

// The first occurrence of `needle` at or after a position, the last answer
// remembered. The scans ask from positions that (nearly always) only grow,
// so the page is looked at about once per needle: searched afresh for every
// anchor, a page of anchors that never close would cost the square of its
// size.
class NextOccurrence {
 public:
  NextOccurrence(std::string_view page, std::string_view needle) : page_(page), needle_(needle) {}

  std::size_t at_or_after(std::size_t from) {
    constexpr std::size_t npos = std::string_view::npos;
    // The cached answer still holds here. The last search found the first match at or after
    // asked_, so a later `from` not past found_ has no earlier match; and if nothing followed
    // asked_, nothing follows `from`.
    if (asked_ != npos && from >= asked_ && (found_ == npos || found_ >= from)) return found_;
    std::size_t hit = npos;
    if (asked_ != npos && from < asked_) {
      // Only what starts before the last question is new; from there on the
      // last answer stands.
      const std::size_t end = std::min(page_.size(), asked_ + needle_.size() - 1);
      hit = page_.substr(0, end).find(needle_, from);
      if (hit == npos) hit = found_;
    } else {
      // Reached on the first question and whenever `from` has moved past the last match, where the
      // cache tells nothing.
      hit = page_.find(needle_, from);
    }
    asked_ = from;
    found_ = hit;
    return hit;
  }

 private:
  std::string_view page_;
  std::string_view needle_;
  std::size_t asked_ = std::string_view::npos;  // none asked yet
  std::size_t found_ = std::string_view::npos;
};

// A title past this many bytes is cut: an anchor's text can be a whole
// hostile page.
constexpr std::size_t k_max_title_bytes = 1024;

// A 1500-byte title keeps its first 1024 bytes, minus a character split at the cut and any
// trailing space, plus the 3-byte "…", so at most 1027 bytes remain.
std::string cut_title(std::string title) {
  if (title.size() <= k_max_title_bytes) return title;
  std::string_view cut = std::string_view(title).substr(0, k_max_title_bytes);
  cut.remove_suffix(platform::incomplete_utf8_tail(cut));
  std::string out(platform::trim_end(cut));
  out += "\u2026";
  return out;
}

// One walk over the page from each `marker`: the next href's quoted value,
// then the anchor text up to "</a>". A candidate with a missing piece is
// skipped: the main pass resumes one character past where the search
// failed, the fallback just past its "<a". Only http and https targets
// become hits.
std::vector<SearchHit> scan_anchors(std::string_view page, std::string_view marker,
                                    bool fallback) {
  constexpr std::size_t npos = std::string_view::npos;
  NextOccurrence markers(page, marker);
  NextOccurrence hrefs(page, "href=");
  NextOccurrence tag_ends(page, ">");
  NextOccurrence closes(page, "</a>");
  // Candidates often share their href (the next one after each): its value
  // is read once.
  std::size_t href = npos;
  std::optional<QuotedValue> value;
  std::vector<SearchHit> hits;
  std::size_t cursor = 0;
  for (;;) {
    const std::size_t start = markers.at_or_after(cursor);
    if (start == npos) break;
    const std::size_t skip = start + (fallback ? marker.size() : 1);
    // The href taken is the first "href=" at or after the marker, wherever it lies.
    if (const std::size_t next = hrefs.at_or_after(start); next != href) {
      href = next;
      // href + 5 skips "href="; read_quoted_value needs a quotation mark right after it, so href=x
      // or href = "x" gives no value.
      value = href == npos ? std::nullopt : read_quoted_value(page.substr(href + 5));
    }
    if (!value) {
      cursor = skip;
      continue;
    }
    // rest is a suffix of page, so its size gives the offset just past the closing quotation mark.
    // Searching for ">" from there keeps a ">" inside the value from ending the tag.
    const std::size_t value_end = page.size() - value->rest.size();
    const std::size_t open_end = tag_ends.at_or_after(value_end);
    if (open_end == npos) {
      cursor = skip;
      continue;
    }
    const std::size_t text_start = open_end + 1;
    const std::size_t close = closes.at_or_after(text_start);
    if (close == npos) {
      cursor = fallback ? skip : text_start + 1;
      continue;
    }
    // The scan resumes past this "</a>", so markers inside the anchor text are never candidates.
    cursor = close + 4;
    std::string title = cut_title(
        std::string(platform::trim(html_to_text(page.substr(text_start, close - text_start)))));
    auto target = decode_search_redirect(value->value);
    if (!fallback) {
      if (target && is_absolute_http(*target)) hits.push_back({std::move(title), std::move(*target)});
      continue;
    }
    if (title.empty()) continue;
    std::string url = target ? std::move(*target) : std::string(value->value);
    if (is_absolute_http(url)) hits.push_back({std::move(title), std::move(url)});
  }
  return hits;
}

// A domain entry reduced to the host it names; empty when nothing is left.
std::string domain_entry_host(std::string_view entry) {
  std::string_view trimmed = platform::trim(entry);
  std::string candidate;
  if (auto url = platform::Url::parse(trimmed); url && url->has_host()) {
    candidate = url->host();
  } else {
    candidate = std::string(trimmed);
  }
  std::string_view host = platform::trim(candidate);
  while (host.starts_with('.')) host.remove_prefix(1);
  while (host.ends_with('/')) host.remove_suffix(1);
  return platform::ascii_lower(host);
}

void write_search_hit(platform::PrettyJsonWriter& w, const SearchHit& hit) {
  platform::PrettyObject obj = platform::begin_pretty_object(w);
  platform::write_pretty_string_field(obj, "title", hit.title);
  platform::write_pretty_string_field(obj, "url", hit.url);
  platform::end_pretty_object(obj);
}

std::string web_search_output_to_json(std::string_view query, std::string_view commentary,
                                      const std::vector<SearchHit>& hits, double seconds) {
  platform::PrettyJsonWriter w;
  platform::PrettyObject obj = platform::begin_pretty_object(w);
  platform::write_pretty_string_field(obj, "query", query);
  platform::write_pretty_field(obj, "results", [&](platform::PrettyJsonWriter& writer) {
    // Two items, untagged: the commentary, then the block of hits.
    platform::begin_pretty_list(writer, false);
    platform::begin_pretty_list_element(writer, true);
    platform::write_pretty_string(writer, commentary);
    writer.has_value = true;
    platform::begin_pretty_list_element(writer, false);
    platform::PrettyObject block = platform::begin_pretty_object(writer);
    platform::write_pretty_string_field(block, "tool_use_id", k_result_block_id);
    platform::write_pretty_field(block, "content", [&](platform::PrettyJsonWriter& inner) {
      platform::write_pretty_list(inner, hits, write_search_hit);
    });
    platform::end_pretty_object(block);
    writer.has_value = true;
    platform::end_pretty_list(writer, false);
  });
  // Unlike WebFetch's whole milliseconds, the time is written in fractional seconds.
  platform::write_pretty_f64_field(obj, "durationSeconds", seconds);
  platform::end_pretty_object(obj);
  return std::move(w.out);
}

}  // namespace

std::optional<QuotedValue> read_quoted_value(std::string_view text) {
  // For 'a"b' x the value is a"b and the rest is " x": either kind of mark opens, only the same
  // kind closes, and no escape is recognised.
  if (text.empty() || (text.front() != '"' && text.front() != '\'')) return std::nullopt;
  const std::size_t close = text.find(text.front(), 1);
  if (close == std::string_view::npos) return std::nullopt;
  return QuotedValue{text.substr(1, close - 1), text.substr(close + 1)};
}

std::optional<std::string> decode_search_redirect(std::string_view href) {
  // Only absolute links are entity-decoded; links made absolute below are returned as built unless
  // they are the engine's redirect.
  if (is_absolute_http(href)) return decode_html_entities(href);
  std::string absolute;
  if (href.starts_with("//")) {
    absolute = "https:" + std::string(href);
  } else if (href.starts_with('/')) {
    absolute = "https://" + std::string(k_search_engine_host) + std::string(href);
  } else {
    return std::nullopt;
  }
  auto url = platform::Url::parse(absolute);
  if (!url) return std::nullopt;
  // Both "/l/" and "/l" count as the redirect, and its first uddg pair is the target; a redirect
  // without uddg is returned as the link itself.
  if (url->path() == "/l/" || url->path() == "/l") {
    for (const auto& [name, value] : url->query_pairs()) {
      if (name == "uddg") return decode_html_entities(value);
    }
  }
  return absolute;
}

std::vector<SearchHit> extract_result_hits(std::string_view page) {
  return scan_anchors(page, "result__a", false);
}

std::vector<SearchHit> extract_search_hits(std::string_view page) {
  return scan_anchors(page, "<a", true);
}

// With "example.com", both "example.com" and "a.example.com" match, but "badexample.com" does not,
// since the byte before the suffix must be a dot. A URL without a host fails an allowed list and
// passes a blocked one.
bool host_matches_domain(std::string_view url, const std::vector<std::string>& domains) {
  auto parsed = platform::Url::parse(url);
  if (!parsed || !parsed->has_host()) return false;
  const std::string host = platform::ascii_lower(parsed->host());
  for (const std::string& entry : domains) {
    const std::string domain = domain_entry_host(entry);
    // An entry that reduces to nothing matches no host.
    if (domain.empty()) continue;
    if (host == domain ||
        (host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> format_search_hit_lines(const std::vector<SearchHit>& hits) {
  std::vector<std::string> lines;
  lines.reserve(hits.size());
  for (const SearchHit& hit : hits) lines.push_back("- [" + hit.title + "](" + hit.url + ")");
  return lines;
}

std::vector<SearchHit> select_search_hits(std::string_view page, const WebSearchInput& input) {
  // The fallback runs only when the main pass yields no hit at all, before any domain filter;
  // main-pass hits that are all filtered out leave the result empty.
  std::vector<SearchHit> found = extract_result_hits(page);
  if (found.empty()) found = extract_search_hits(page);
  std::vector<SearchHit> kept;
  for (SearchHit& hit : found) {
    if (input.allowed_domains && !host_matches_domain(hit.url, *input.allowed_domains)) continue;
    if (input.blocked_domains && host_matches_domain(hit.url, *input.blocked_domains)) continue;
    bool seen = false;
    // Duplicates are judged by URL alone, so the first title seen for a URL is kept.
    for (const SearchHit& earlier : kept) seen = seen || earlier.url == hit.url;
    if (seen) continue;
    kept.push_back(std::move(hit));
    if (kept.size() == k_max_hits) break;
  }
  return kept;
}

std::string search_commentary(std::string_view query, const std::vector<SearchHit>& hits) {
  const std::string quoted = platform::json::debug_quoted(query);
  if (hits.empty()) return "No web search results matched the query " + quoted + ".";
  // With hits, the header line is followed by one "- [TITLE](URL)" line per hit, joined by
  // newlines with none after the last.
  std::string text = "Search results for " + quoted + ". Include a Sources section in the final answer.\n";
  bool first = true;
  for (const std::string& line : format_search_hit_lines(hits)) {
    if (!first) text += "\n";
    first = false;
    text += line;
  }
  return text;
}

ToolResult search_web(const WebSearchInput& input, const WebClientSettings& settings) {
  // The elapsed time covers building the client, the request and the scan.
  const auto started = std::chrono::steady_clock::now();
  auto client = build_web_client(settings);
  if (!client) return std::unexpected(std::move(client.error()));

  std::string endpoint(k_default_search_endpoint);
  // A value that is not valid Unicode counts as unset.
  if (auto value = platform::read_env("VELK_WEB_SEARCH_BASE_URL"); value && *value) {
    endpoint = std::move(**value);
  }
  auto url = platform::Url::parse(endpoint);
  if (!url) return std::unexpected(std::move(url.error()));
  // An endpoint that fails to parse returns its parse error before any request.
  url->append_query_pair("q", input.query);

  auto page = client->get(*url);
  if (!page) return std::unexpected(std::move(page.error()));
  const std::vector<SearchHit> hits = select_search_hits(page->body, input);
  std::string commentary = search_commentary(input.query, hits);
  // The note follows the hit lines; the hits come only from the kept start of the body.
  if (page->truncated) commentary += "\n" + truncated_body_marker(client->max_body_bytes());
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  return web_search_output_to_json(input.query, commentary, hits, elapsed.count());
}

// The default settings give a 20-second time-out, 10 redirects and a 10 MiB cap.
ToolResult run_web_search(WebSearchInput input) { return search_web(input, {}); }

}  // namespace velk::tools
