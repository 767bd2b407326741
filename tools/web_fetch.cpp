/*
 * Answers a WebFetch call. fetch_web_page starts a timer, builds a fresh client, turns the input
 * text into a URL (plain http moved to https) and fetches it. web_fetch_answer then picks an
 * answer from the page's body and content type. That answer sits under a "Fetched URL" line and is
 * followed by the truncation note when the body was cut. The status, its reason phrase, the body's
 * size, the elapsed milliseconds and the final URL are written as pretty JSON; any failure returns
 * its error text instead.
 */
#include "tools/web_fetch.h"

#include <chrono>

#include "platform/http.h"
#include "platform/pretty_json.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "tools/web_text.h"

namespace velk::tools {
namespace {

// Both limits go to truncate_chars, which keeps that many leading characters, trims the end and
// adds an ellipsis.
constexpr std::size_t k_title_fallback_chars = 600;
constexpr std::size_t k_preview_chars = 900;

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// Position of `needle` (ASCII) in `text` at or after `from`, ignoring ASCII case.
std::size_t find_ignoring_case(std::string_view text, std::string_view needle, std::size_t from) {
  // Candidates are found by the needle's first byte exactly, and only then compared whole ignoring
  // case; both needles used here start with "<", which has no case. The loop stops once fewer
  // bytes than the needle remain.
  while (from + needle.size() <= text.size()) {
    const std::size_t at = text.find(needle[0], from);
    if (at == std::string_view::npos || at + needle.size() > text.size()) break;
    if (platform::ascii_iequals(text.substr(at, needle.size()), needle)) return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

// The text of the first <title>…</title> of the body, its entities decoded
// and its white space collapsed. "<title lang=…>" is no match.
std::string title_element(std::string_view body) {
  const std::size_t open = find_ignoring_case(body, "<title>", 0);
  if (open == std::string_view::npos) return {};
  // 7 is the length of "<title>": for "<TITLE>Hi</title>", open is 0, start 7 and close 9, so the
  // two bytes "Hi" are taken.
  const std::size_t start = open + 7;
  const std::size_t close = find_ignoring_case(body, "</title>", start);
  if (close == std::string_view::npos) return {};
  return collapse_whitespace(decode_html_entities(body.substr(start, close - start)));
}

}  // namespace

// Fields are written in the order bytes, code, codeText, result, durationMs, url; the 64-bit
// duration goes through the 128-bit writer.
std::string web_fetch_output_to_json(const WebFetchOutput& output) {
  platform::PrettyJsonWriter w;
  platform::PrettyObject obj = platform::begin_pretty_object(w);
  platform::write_pretty_usize_field(obj, "bytes", output.bytes);
  platform::write_pretty_u16_field(obj, "code", output.code);
  platform::write_pretty_string_field(obj, "codeText", output.code_text);
  platform::write_pretty_string_field(obj, "result", output.result);
  platform::write_pretty_u128_field(obj, "durationMs", output.duration_ms);
  platform::write_pretty_string_field(obj, "url", output.url);
  platform::end_pretty_object(obj);
  return std::move(w.out);
}

// Parse and upgrade errors come back as their text unchanged, and fetch_web_page reports them as
// its own error.
std::expected<platform::Url, std::string> web_fetch_url(std::string_view text) {
  auto url = platform::Url::parse(text);
  if (!url) return std::unexpected(std::move(url.error()));
  if (auto upgraded = upgrade_to_https(*url); !upgraded) return std::unexpected(upgraded.error());
  return url;
}

std::string web_fetch_answer(std::string_view prompt, std::string_view content_type,
                             std::string_view body) {
  // The match is case-sensitive: "text/html; charset=utf-8" and "application/xhtml+xml" count as
  // HTML. Other bodies are only trimmed and keep their line breaks.
  const bool html = contains(content_type, "html");
  const std::string page_text = html ? html_to_text(body) : std::string(platform::trim(body));
  // ASCII lower-casing decides these tests as full Unicode lower-casing
  // would: of the characters that lower-case to ASCII letters, only the
  // Kelvin sign (to "k") and U+0130 (to "i" and a combining dot, which then
  // cannot be followed by the next letter) lie outside ASCII, and neither
  // can complete "title", "summary" or "summarize".
  const std::string lowered = platform::ascii_lower(prompt);
  const std::string flat = collapse_whitespace(page_text);

  // "title" is tested first, so "summarize the title" gets the title. HTML text holds no newline
  // once html_to_text collapses it, so without a <title> element the first line is the whole text,
  // uncut.
  if (contains(lowered, "title")) {
    if (html) {
      std::string title = title_element(body);
      if (!title.empty()) return "Title: " + title;
    }
    for (const std::string_view line : platform::split_lines(page_text)) {
      const std::string_view trimmed = platform::trim(line);
      if (!trimmed.empty()) return "Title: " + std::string(trimmed);
    }
    // Reached only when every line trims to empty.
    return truncate_chars(flat, k_title_fallback_chars);
  }
  // Both words are tested because "summarize" does not contain "summary".
  if (contains(lowered, "summary") || contains(lowered, "summarize")) {
    return truncate_chars(flat, k_preview_chars);
  }
  return "Prompt: " + std::string(prompt) + "\nContent preview:\n" +
         truncate_chars(flat, k_preview_chars);
}

ToolResult fetch_web_page(const WebFetchInput& input, const WebClientSettings& settings) {
  // The clock starts before the client is built, so durationMs covers building, fetching and
  // answering.
  const auto started = std::chrono::steady_clock::now();
  // The client is built before the URL is checked, so a settings error is reported ahead of a bad
  // URL.
  auto client = build_web_client(settings);
  if (!client) return std::unexpected(std::move(client.error()));
  auto url = web_fetch_url(input.url);
  if (!url) return std::unexpected(std::move(url.error()));
  auto page = client->get(*url);
  if (!page) return std::unexpected(std::move(page.error()));

  WebFetchOutput output;
  // This counts the kept body after the cap and the UTF-8 repair, not the bytes received.
  output.bytes = page->body.size();
  output.code = page->status;
  const std::string_view reason = platform::http_reason_phrase(page->status);
  // A status the reason table lacks reads "Unknown".
  output.code_text = reason.empty() ? "Unknown" : std::string(reason);
  output.result = "Fetched " + page->url + "\n" +
                  web_fetch_answer(input.prompt, page->content_type, page->body);
  // With the default cap, a cut page ends with the answer and then "[body truncated at 10 MiB]".
  if (page->truncated) output.result += "\n" + truncated_body_marker(client->max_body_bytes());
  output.url = page->url;
  output.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                            started)
          .count());
  return web_fetch_output_to_json(output);
}

// The default settings give a 20-second time-out over all hops, 10 redirects, a 10 MiB cap and no
// extra trusted certificate.
ToolResult run_web_fetch(WebFetchInput input) { return fetch_web_page(input, {}); }

}  // namespace velk::tools
