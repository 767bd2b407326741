/*
 * Tests the web search tool from its HTML parsing up to the full request. This covers reading
 * quoted attribute values, unwrapping the engine's redirect links, matching hosts against domain
 * lists, the main and fallback anchor scans, filtering and capping the hits, and the commentary
 * text. A random-page test checks the scans against plain_scan, a simple quadratic version of the
 * same rules. The served tests point VELK_WEB_SEARCH_BASE_URL at a local ModelDouble and check the
 * request and the JSON record that search_web returns.
 */
#include "tools/web_search.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "platform/tests/support/model_double.h"
#include "platform/tests/support/scoped_env.h"
#include "platform/utf8.h"
#include "tools/web_text.h"

namespace velk::tools {
namespace {

using nlohmann::json;
using testing::ModelDouble;
using testing::ScriptedReply;
using Hits = std::vector<SearchHit>;
using Domains = std::vector<std::string>;

// Builds one anchor marked result__a with a double-quoted href. The href and text go in unescaped,
// so a test can put entities and tags in them.
std::string result_anchor(std::string_view href, std::string_view text) {
  return "<div class=\"result\"><a rel=\"nofollow\" class=\"result__a\" href=\"" + std::string(href) +
         "\">" + std::string(text) + "</a></div>\n";
}

TEST(ReadQuotedValue, OnlyQuotedValuesAreRead) {
  // The value must start with a quote of either kind, and the other kind may appear inside it;
  // rest begins just after the closing quote.
  auto dq = read_quoted_value("\"a'b\" rest");
  ASSERT_TRUE(dq.has_value());
  EXPECT_EQ(dq->value, "a'b");
  EXPECT_EQ(dq->rest, " rest");
  auto sq = read_quoted_value("'x\"y'>");
  ASSERT_TRUE(sq.has_value());
  EXPECT_EQ(sq->value, "x\"y");
  EXPECT_EQ(sq->rest, ">");
  EXPECT_EQ(read_quoted_value("\"\"")->value, "");
  // A first character other than a quote, including a space, or a missing closing quote gives no
  // value.
  for (const char* text : {"unquoted>", "\"unclosed", "", " \"space first\""})
    EXPECT_FALSE(read_quoted_value(text).has_value()) << text;
}

TEST(DecodeSearchRedirect, UnwrapsTheEnginesLinks) {
  struct Case {
    const char* href;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"/l/?uddg=https%3A%2F%2Fexample.org%2Fa%3Fx%3D1&amp;rut=abc", "https://example.org/a?x=1"},
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.org%2Fb&rut=1", "https://example.org/b"},
      {"/l?kh=1&uddg=https%3A%2F%2Fexample.org%2Fc%3Fa%3D1%26amp%3Bb%3D2", "https://example.org/c?a=1&b=2"},
      {"/l/?rut=abc", "https://duckduckgo.com/l/?rut=abc"},
      {"/about", "https://duckduckgo.com/about"},
      {"//example.org/page", "https://example.org/page"},
      {"https://example.org/x?a=1&amp;b=2", "https://example.org/x?a=1&b=2"},
      {"http://duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.org", "http://duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.org"},
      {"//", std::nullopt},
      {"", std::nullopt},
      {"#top", std::nullopt},
      {"mailto:a@example.org", std::nullopt},
      {"relative/path", std::nullopt},
      {"HTTPS://example.org/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_search_redirect(c.href), c.target) << c.href;
}

TEST(HostMatchesDomain, HostsAndTheirSubdomains) {
  for (const char* entry : {"example.org", ".example.org", "https://example.org/docs", "EXAMPLE.ORG/",
                            "  example.org  ", "..example.org//"}) {
    // Blank entries are ignored. Each entry is reduced to a bare domain by trimming, lower-casing
    // and dropping the scheme, path and leading dots. A host then matches when it equals that
    // domain or is a subdomain of it, never by a plain suffix.
    const Domains domains{"", " ", entry};
    EXPECT_TRUE(host_matches_domain("https://example.org/", domains)) << entry;
    EXPECT_TRUE(host_matches_domain("http://Docs.Example.org:8080/x", domains)) << entry;
    EXPECT_FALSE(host_matches_domain("https://notexample.org/", domains)) << entry;
    EXPECT_FALSE(host_matches_domain("https://example.org.evil.net/", domains)) << entry;
  }
  // A wildcard entry is taken literally, so it matches nothing.
  EXPECT_FALSE(host_matches_domain("https://docs.example.org/", {"*.example.org"}));
  EXPECT_FALSE(host_matches_domain("https://example.org/", {}));
  // An unparseable URL, or one with no host, never matches, while a bracketed IPv6 host matches
  // its own entry.
  EXPECT_FALSE(host_matches_domain("not a url", {"not a url"}));
  EXPECT_FALSE(host_matches_domain("file:///etc/hosts", {"etc"}));
  EXPECT_TRUE(host_matches_domain("http://[::1]:80/", {"http://[::1]/"}));
}

TEST(ExtractHits, MainPassReadsTheMarkedAnchors) {
  // The first anchor shows a title with its tags stripped and entities decoded; the unquoted href
  // and the fragment-only target give no hit.
  const std::string page =
      "<a class=\"result__a\" href=\"https://a.example/\"><b>A</b> &amp; co</a>" +
      result_anchor("/l/?uddg=https%3A%2F%2Fb.example%2F&amp;rut=1", "  B  ") +
      result_anchor("//c.example/page", "") +                    // empty titles count here
      "<a class=\"result__a\" href=unquoted>no</a>" +           // skipped
      result_anchor("#fragment", "nothing to follow") +         // no target, no hit
      "<a class='result__a' href='https://d.example/'>D</a>";
  EXPECT_EQ(extract_result_hits(page), (Hits{{"A & co", "https://a.example/"},
                                             {"B", "https://b.example/"},
                                             {"", "https://c.example/page"},
                                             {"D", "https://d.example/"}}));
  // An anchor whose href follows later takes that one; one never closed is dropped.
  EXPECT_EQ(extract_result_hits("<span class=\"result__a\"></span> <a href=\"https://e.example/\">E</a>"),
            (Hits{{"E", "https://e.example/"}}));
  EXPECT_EQ(extract_result_hits("<a class=\"result__a\" href=\"https://f.example/\">never closed"),
            Hits{});
}

TEST(ExtractHits, MainPassKeepsWebTargetsAndCutsLongTitles) {
  const std::string long_title = "a" + [] {
    std::string text;
    for (int i = 0; i < 1500; ++i) text += "\u00e9";
    return text;
  }();
  // file: and javascript: targets are dropped, and only http and https ones are kept.
  const std::string page = result_anchor("/l/?uddg=file%3A%2F%2F%2Fetc%2Fpasswd", "Local") +
                           result_anchor("/l/?uddg=javascript%3Aalert(1)", "Script") +
                           result_anchor("https://ok.example/", long_title) +
                           result_anchor("https://short.example/", std::string(1024, 'b'));
  const Hits hits = extract_result_hits(page);
  ASSERT_EQ(hits.size(), 2u);
  // 1024 bytes would end inside an "é": the cut drops its first half.
  EXPECT_EQ(hits[0].title, long_title.substr(0, 1023) + "\u2026");
  EXPECT_EQ(hits[0].url, "https://ok.example/");
  // A title of exactly 1024 bytes is kept uncut.
  EXPECT_EQ(hits[1].title, std::string(1024, 'b'));
}

// Oracle: the scan as first written, every piece searched afresh from where
// it is needed (quadratic on hostile pages, fine on small ones).
Hits plain_scan(std::string_view page, std::string_view marker, bool fallback) {
  Hits hits;
  std::size_t cursor = 0;
  for (;;) {
    const std::size_t start = page.find(marker, cursor);
    if (start == std::string_view::npos) break;
    // After a dead end the main pass moves one byte past the marker, and the fallback moves past
    // the whole marker.
    const std::size_t skip = start + (fallback ? marker.size() : 1);
    // href is searched from the marker onward, so it may sit in a later tag, as the span case
    // above shows.
    const std::size_t href = page.find("href=", start);
    const auto value = href == std::string_view::npos ? std::nullopt
                                                       : read_quoted_value(page.substr(href + 5));
    // The tag's '>' is searched from just after the quoted value.
    const std::size_t open_end = value ? page.find('>', page.size() - value->rest.size())
                                       : std::string_view::npos;
    if (open_end == std::string_view::npos) {
      cursor = skip;
      continue;
    }
    const std::size_t close = page.find("</a>", open_end + 1);
    if (close == std::string_view::npos) {
      cursor = fallback ? skip : open_end + 2;
      continue;
    }
    cursor = close + 4;
    std::string title(platform::trim(html_to_text(page.substr(open_end + 1, close - open_end - 1))));
    auto target = decode_search_redirect(value->value);
    std::string url = target ? *target : fallback ? std::string(value->value) : std::string();
    // Both scans need an http or https target, and the fallback also needs a non-empty title.
    if ((fallback && title.empty()) || !(url.starts_with("http://") || url.starts_with("https://")))
      continue;
    hits.push_back({std::move(title), std::move(url)});
  }
  return hits;
}

TEST(ExtractHits, TheLinearScanFindsWhatThePlainScanFinds) {
  // Pages cut from the pieces the scan looks for, in every order.
  const std::string_view pieces[] = {"result__a", "<a ", "href=", "\"", "'", ">", "</a>", "text",
                                     "href=\"https://x.example/\"", "href='//y.example/p'",
                                     "href=\"/l/?uddg=https%3A%2F%2Fz.example%2F\"", "https://w.example/"};
  // The fixed seed keeps the 3000 random pages the same on every run.
  std::mt19937 random(42);
  for (int round = 0; round < 3000; ++round) {
    std::string page;
    const std::size_t count = 1 + random() % 40;
    for (std::size_t i = 0; i < count; ++i) page += pieces[random() % std::size(pieces)];
    // The main scan looks for anchors marked result__a, while the fallback takes anything starting
    // with "<a", so "<abbr" and "<area" count too.
    EXPECT_EQ(extract_result_hits(page), plain_scan(page, "result__a", false)) << page;
    EXPECT_EQ(extract_search_hits(page), plain_scan(page, "<a", true)) << page;
  }
  // This is about 1 MiB of markers with no href. Only the linear scan is run on it, and it must
  // find nothing.
  const std::string hostile = [] {
    std::string text;
    while (text.size() < (1u << 20)) text += "<a result__a ";
    return text;
  }();
  EXPECT_TRUE(select_search_hits(hostile, {"q", std::nullopt, std::nullopt}).empty());
}

TEST(ExtractHits, FallbackTakesAnchorsWithTextAndAnAbsoluteTarget) {
  const std::string page =
      "<abbr title=x>abbr</abbr><a href=\"https://one.example/\">One</a>"
      "<a href=\"/settings\">Settings</a>"
      "<a href=\"//two.example/\">Two</a>"
      "<a href=\"https://three.example/\"> </a>"
      "<a href=\"ftp://four.example/\">Four</a>"
      "<a href=\"javascript:void(0)\">Five</a>"
      "<area href=\"https://six.example/\">Six</a>";
  // The "<abbr" start reaches One's href, "<area" counts as an anchor, /settings resolves against
  // the engine, and the blank, ftp and javascript anchors are dropped.
  EXPECT_EQ(extract_search_hits(page), (Hits{{"One", "https://one.example/"},
                                            {"Settings", "https://duckduckgo.com/settings"},
                                            {"Two", "https://two.example/"},
                                            {"Six", "https://six.example/"}}));
}

TEST(SelectSearchHits, FiltersThenDeduplicatesThenKeepsEight) {
  std::string page;
  for (int i = 0; i < 10; ++i) {
    page += result_anchor("https://site" + std::to_string(i) + ".example.org/", "Hit " + std::to_string(i));
  }
  // A second hit to site0 makes eleven anchors in all.
  page += result_anchor("https://site0.example.org/", "Again");
  const auto urls = [](const Hits& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.push_back(hit.url);
    return out;
  };
  WebSearchInput input{"q", std::nullopt, std::nullopt};
  const Hits eight = select_search_hits(page, input);
  // The repeat of site0 is removed, and the first eight of the ten remaining hits are kept.
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight.front().title, "Hit 0");
  EXPECT_EQ(eight.back().url, "https://site7.example.org/");

  // Blocking three hosts leaves site3 to site9, which is seven hits, so the filtering runs before
  // the cap of eight.
  input.blocked_domains = Domains{"site0.example.org", "site1.example.org", "site2.example.org"};
  EXPECT_EQ(urls(select_search_hits(page, input)).front(), "https://site3.example.org/");
  EXPECT_EQ(select_search_hits(page, input).size(), 7u);
  input.blocked_domains = Domains{};
  EXPECT_EQ(select_search_hits(page, input).size(), 8u);

  // An empty allowed list lets nothing through.
  input.allowed_domains = Domains{};
  EXPECT_TRUE(select_search_hits(page, input).empty());
  input.allowed_domains = Domains{"site0.example.org", "site9.example.org"};
  // When a host is both allowed and blocked, the block wins.
  input.blocked_domains = Domains{"site9.example.org"};
  EXPECT_EQ(urls(select_search_hits(page, input)),
            (std::vector<std::string>{"https://site0.example.org/"}));

  // A URL that does not parse passes any blocked list and no allowed list.
  const std::string odd = result_anchor("https://exa mple.org/", "Odd");
  EXPECT_EQ(select_search_hits(odd, {"q", std::nullopt, Domains{"example.org"}}).size(), 1u);
  EXPECT_TRUE(select_search_hits(odd, {"q", Domains{"example.org"}, std::nullopt}).empty());

  // An absent list filters nothing; an empty one given in the input is present.
  auto absent = parse_web_search_input(json::parse(R"({"query":"q","allowed_domains":null})"));
  auto present = parse_web_search_input(json::parse(R"({"query":"q","allowed_domains":[]})"));
  ASSERT_TRUE(absent.has_value() && present.has_value());
  EXPECT_EQ(select_search_hits(page, *absent).size(), 8u);
  EXPECT_TRUE(select_search_hits(page, *present).empty());

  // The fallback runs only when the main pass found nothing.
  EXPECT_EQ(select_search_hits("<a href=\"https://x.example/\">X</a>", input).size(), 0u);
  EXPECT_EQ(select_search_hits("<a href=\"https://x.example/\">X</a>", {"q", std::nullopt, std::nullopt}).size(), 1u);
}

TEST(SearchCommentary, QuotesTheQueryAndListsTheHits) {
  EXPECT_EQ(search_commentary("green tea", {}), "No web search results matched the query \"green tea\".");
  EXPECT_EQ(search_commentary("say \"hi\" \\ it's\n\t\x01\u0301", {}),
            "No web search results matched the query \"say \\\"hi\\\" \\\\ it's\\n\\t\\u{1}\\u{301}\".");
  // Each hit becomes a markdown-style link line with its title as given, brackets included.
  EXPECT_EQ(search_commentary("q", {{"A", "https://a.example/"}, {"[B]", "https://b.example/"}}),
            "Search results for \"q\". Include a Sources section in the final answer.\n"
            "- [A](https://a.example/)\n- [[B]](https://b.example/)");
  EXPECT_EQ(format_search_hit_lines({}), std::vector<std::string>{});
}

class WebSearchServed : public ::testing::Test {
 protected:
  // Points search_web at the test server with a query string already in the base URL, which checks
  // how q is appended.
  WebSearchServed() { env_.set("VELK_WEB_SEARCH_BASE_URL", server_.base_url() + "/search?lang=en"); }
  ModelDouble server_;
  testing::ScopedEnv env_;
};

TEST_F(WebSearchServed, SendsTheQueryAndReturnsTheHits) {
  server_.route("/search", ScriptedReply::text(200, result_anchor("/l/?uddg=https%3A%2F%2Ftea.example%2Fgreen&amp;rut=9", "Green <b>tea</b>") +
                                                        result_anchor("https://shop.example/tea", "Shop")));
  auto out = search_web({"green tea", std::nullopt, std::nullopt}, {});
  ASSERT_TRUE(out.has_value()) << out.error();
  // q is added with '&' after the existing query, and spaces are sent as '+'.
  EXPECT_EQ(server_.requests().at(0).target, "/search?lang=en&q=green+tea");
  EXPECT_EQ(server_.requests().at(0).header("user-agent"), "velk/0.1");

  const std::string prefix =
      "{\n"
      "  \"query\": \"green tea\",\n"
      "  \"results\": [\n"
      "    \"Search results for \\\"green tea\\\". Include a Sources section in the final answer.\\n"
      "- [Green tea](https://tea.example/green)\\n- [Shop](https://shop.example/tea)\",\n"
      "    {\n"
      "      \"tool_use_id\": \"web_search_1\",\n"
      "      \"content\": [\n"
      "        {\n"
      "          \"title\": \"Green tea\",\n"
      "          \"url\": \"https://tea.example/green\"\n"
      "        },\n"
      "        {\n"
      "          \"title\": \"Shop\",\n"
      "          \"url\": \"https://shop.example/tea\"\n"
      "        }\n"
      "      ]\n"
      "    }\n"
      "  ],\n"
      "  \"durationSeconds\": ";
  // The record keeps query, results and durationSeconds in that order rather than alphabetically.
  // results holds the commentary string followed by the hit list under a fixed tool_use_id.
  EXPECT_TRUE(out->starts_with(prefix)) << *out;
  EXPECT_TRUE(out->ends_with("\n}")) << *out;
  EXPECT_TRUE(json::parse(*out)["durationSeconds"].is_number());
}

TEST_F(WebSearchServed, NoHitsIsAnAnswerAndBadEndpointsAreErrors) {
  // An error status with no hits is still an answer, not a failure.
  server_.route("/search", ScriptedReply::text(500, "<html>no results</html>"));
  auto out = search_web({" spaced \"query\" ", std::nullopt, std::nullopt}, {});
  ASSERT_TRUE(out.has_value()) << out.error();
  // Leading and trailing spaces in the query are kept and encoded, and the double quote is
  // percent-encoded.
  EXPECT_EQ(server_.requests().at(0).target, "/search?lang=en&q=+spaced+%22query%22+");
  const json parsed = json::parse(*out);
  EXPECT_EQ(parsed["query"], " spaced \"query\" ");
  EXPECT_EQ(parsed["results"],
            json::parse(R"([ "No web search results matched the query \" spaced \\\"query\\\" \".",
                             {"tool_use_id": "web_search_1", "content": []} ])"));
  // The empty hit list stays in the printed record.
  EXPECT_NE(out->find("\"content\": []"), std::string::npos);

  // An empty base URL, a base URL with no host, and a stopped server each give the client's error
  // text.
  env_.set("VELK_WEB_SEARCH_BASE_URL", "");
  EXPECT_EQ(search_web({"q", std::nullopt, std::nullopt}, {}).error(), "relative URL without a base");
  env_.set("VELK_WEB_SEARCH_BASE_URL", "http://");
  EXPECT_EQ(search_web({"q", std::nullopt, std::nullopt}, {}).error(), "invalid URL: No host part in the URL");
  server_.stop();
  env_.set("VELK_WEB_SEARCH_BASE_URL", server_.base_url() + "/search");
  EXPECT_TRUE(search_web({"q", std::nullopt, std::nullopt}, {}).error().starts_with("failed to connect: "));
}

}  // namespace
}  // namespace velk::tools
