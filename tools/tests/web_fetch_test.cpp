/*
 * Tests the web fetch tool in three layers. web_fetch_url rewrites the address, web_fetch_answer
 * turns a page into answer text using the prompt and content type, and fetch_web_page is run
 * against a local ModelDouble server that scripts replies, delays, redirects and TLS. The helpers
 * build scripted replies, and fetch and fetch_error wrap fetch_web_page for the success and
 * failure cases. The served tests check the JSON record, the redirect and time-out limits, the
 * body caps and the https upgrades.
 */
#include "tools/web_fetch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/tests/support/model_double.h"

namespace velk::tools {
namespace {

using nlohmann::json;
using testing::ModelDouble;
using testing::ScriptedReply;
using namespace std::chrono_literals;

// Gives the reply a content-type as its only header.
ScriptedReply page(std::string content_type, std::string body, int status = 200) {
  ScriptedReply reply = ScriptedReply::text(status, std::move(body));
  reply.headers = {{"content-type", std::move(content_type)}};
  return reply;
}

ScriptedReply html(std::string body, int status = 200) {
  return page("text/html; charset=utf-8", std::move(body), status);
}

// The output with durationMs checked and dropped; it varies.
json fetch(const std::string& url, const std::string& prompt, const WebClientSettings& settings = {}) {
  // An error fails the test and returns null JSON, so the field checks that follow fail rather
  // than throw.
  auto out = fetch_web_page({url, prompt}, settings);
  EXPECT_TRUE(out.has_value()) << url << ": " << out.error();
  if (!out) return json();
  json parsed = json::parse(*out);
  // durationMs must be present and unsigned before it is removed, which leaves a record that can
  // be compared whole.
  EXPECT_TRUE(parsed["durationMs"].is_number_unsigned());
  parsed.erase("durationMs");
  return parsed;
}

std::string fetch_error(const std::string& url, const WebClientSettings& settings = {}) {
  // The prompt does not matter because these requests fail before any answer is made; on an
  // unexpected success the error text is empty.
  auto out = fetch_web_page({url, "anything"}, settings);
  EXPECT_FALSE(out.has_value()) << url << " gave " << out.value_or("");
  return out ? std::string() : out.error();
}

TEST(WebFetchUrl, PlainHttpMovesToHttpsOffThisMachine) {
  struct Case {
    const char* input;
    const char* fetched;
  };
  const Case cases[] = {
      {"http://192.0.2.10/docs", "https://192.0.2.10/docs"},
      {"HTTP://192.0.2.10", "https://192.0.2.10/"},
      {"http://Example.COM:8080/a?b#c", "https://example.com:8080/a?b#c"},
      {"http://example.com:443/", "https://example.com/"},
      {"http://localhost:8080/x", "http://localhost:8080/x"},
      {"http://LOCALHOST/", "http://localhost/"},
      {"http://127.0.0.1/", "http://127.0.0.1/"},
      {"http://[::1]/", "http://[::1]/"},
      {"http://[0:0::1]:99/", "http://[::1]:99/"},
      {"http://127.0.0.2/", "https://127.0.0.2/"},
      {"https://example.com/", "https://example.com/"},
      {"ftp://example.com/f", "ftp://example.com/f"},
  };
  for (const auto& c : cases) {
    auto url = web_fetch_url(c.input);
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
    EXPECT_EQ(url->text(), c.fetched) << c.input;
  }
  // A URL with no scheme fails to parse; no scheme is added to it.
  EXPECT_EQ(web_fetch_url("example.com/page").error(), "relative URL without a base");
}

TEST(WebFetchAnswer, TheFirstMatchingRuleAnswers) {
  const std::string long_text = std::string(600, 'a') + " tail";
  struct Case {
    const char* what;
    std::string prompt;
    std::string content_type;
    std::string body;
    std::string answer;
  };
  // The rules are tried in order. A prompt containing "title" anywhere, in any case, answers with
  // the title element or the page text. A prompt with "summary" or "summarize" answers with the
  // collapsed text. Anything else answers with the prompt and a preview. An upper-case "TEXT/HTML"
  // is read as plain text, and only a bare "<title>" tag is read.
  const Case cases[] = {
      {"title element, any case, entities decoded", "What is the TITLE?", "text/html",
       "<html><HEAD><TITLE> Hello &amp;\n world </TITLE></HEAD><body>Body</body></html>",
       "Title: Hello & world"},
      {"the word inside another counts", "list the subtitles", "text/html",
       "<title>Subs</title>", "Title: Subs"},
      {"letters of the title kept as written", "title", "text/html",
       "<title>MiXeD &lt;b&gt;</title>", "Title: MiXeD <b>"},
      {"empty title element: the whole page text", "title", "text/html",
       "<title> </title><p>First para.</p>\n<p>Second.</p>", "Title: First para. Second."},
      {"no title element", "title", "text/html", "<h1>Heading</h1> text", "Title: Heading text"},
      {"a title tag with attributes is no match", "title", "text/html",
       "<title lang=\"en\">Attr</title>body", "Title: Attrbody"},
      {"unclosed title element", "title", "text/html", "<title>Open ended", "Title: Open ended"},
      {"title element ignored when the page is not HTML", "title", "text/plain",
       "\n  \r\n  <title>x</title>  \nsecond", "Title: <title>x</title>"},
      {"first non-blank line of plain text", "give me the title", "text/plain",
       "\r\n   \n  First line  \r\nSecond", "Title: First line"},
      {"upper-case HTML type is plain text", "title", "TEXT/HTML", "<title>T</title>",
       "Title: <title>T</title>"},
      {"white space only", "title", "text/plain", " \n\t ", ""},
      {"summary", "Summarize this page", "text/plain", "  some\n\ntext  ", "some text"},
      {"summary word", "a short SUMMARY", "text/html", "<p>x</p>", "x"},
      {"neither summary word", "summaries please", "text/plain", "body",
       "Prompt: summaries please\nContent preview:\nbody"},
      {"empty prompt", "", "text/plain", "body", "Prompt: \nContent preview:\nbody"},
      {"the prompt as typed", "Explain\nTHIS", "application/json", "{\"a\": 1}",
       "Prompt: Explain\nTHIS\nContent preview:\n{\"a\": 1}"},
      {"script contents are text", "what", "text/html", "<script>run()</script>Hi",
       "Prompt: what\nContent preview:\nrun()Hi"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web_fetch_answer(c.prompt, c.content_type, c.body), c.answer) << c.what;
  }
  // Answers are cut at 900 characters. A 900-character body stays whole, while 899 'x', a space
  // and 'y' are cut to 900, the trailing space is trimmed, and an ellipsis is added.
  EXPECT_EQ(web_fetch_answer("summary", "text/plain", std::string(900, 'x')),
            std::string(900, 'x'));
  EXPECT_EQ(web_fetch_answer("summary", "text/plain", std::string(899, 'x') + " y"),
            std::string(899, 'x') + "\u2026");
  // The preview rule cuts the same way: 901 characters become 900 plus the ellipsis.
  EXPECT_EQ(web_fetch_answer("anything", "text/plain", std::string(901, 'z')),
            "Prompt: anything\nContent preview:\n" + std::string(900, 'z') + "\u2026");
  // An HTML page's text is one line, so its first line is all of it, uncut.
  EXPECT_EQ(web_fetch_answer("title", "text/html", "<p>" + long_text + "</p>"),
            "Title: " + long_text);
}

// Each test gets its own server, and at() turns a path into a full URL on it.
class WebFetchServed : public ::testing::Test {
 protected:
  std::string at(std::string_view path) const { return server_.base_url() + std::string(path); }
  ModelDouble server_;
};

TEST_F(WebFetchServed, AnswersFromTheFetchedPage) {
  const std::string body =
      "<html><head><title>Caf\u00e9 &amp; Bar</title></head><body>Menu</body></html>";
  server_.route("/menu", html(body));
  // bytes counts the body's bytes, not its characters, and result starts with "Fetched" and the
  // final URL.
  EXPECT_EQ(fetch(at("/menu"), "title?"), (json{{"bytes", body.size()},
                                                {"code", 200},
                                                {"codeText", "OK"},
                                                {"result", "Fetched " + at("/menu") +
                                                               "\nTitle: Caf\u00e9 & Bar"},
                                                {"url", at("/menu")}}));
  const auto request = server_.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/menu");
  // The request carries a fixed user agent and asks for no compressed encoding.
  EXPECT_EQ(request.header("user-agent"), "velk/0.1");
  EXPECT_FALSE(request.header("accept-encoding").has_value());

  // The output's exact shape.
  auto text = fetch_web_page({at("/menu"), "title"}, {});
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("{\n  \"bytes\": " + std::to_string(body.size()) +
                                ",\n  \"code\": 200,\n  \"codeText\": \"OK\",\n  \"result\": "))
      << *text;
  EXPECT_NE(text->find(",\n  \"durationMs\": "), std::string::npos);
  EXPECT_TRUE(text->ends_with(",\n  \"url\": \"" + at("/menu") + "\"\n}")) << *text;
}

TEST_F(WebFetchServed, ErrorPagesAndOtherContentAreAnsweredLikeAnyPage) {
  // Error statuses and non-HTML types are answered like any other page, and only HTML bodies lose
  // their tags.
  server_.route("/missing", html("<h1>Not here</h1>", 404));
  server_.route("/broken", page("text/plain", "  stack trace  ", 500));
  server_.route("/teapot", page("text/plain", "short and stout", 418));
  server_.route("/data", page("application/json", "{\"k\": [1, 2]}\n"));
  server_.route("/shout", page("TEXT/HTML", "<b>raw</b>\n"));
  ScriptedReply untyped = html("<i>no type</i>");
  untyped.headers.clear();
  server_.route("/untyped", untyped);
  server_.route("/odd", page("text/html\x7f", "<b>odd type</b>"));
  struct Case {
    const char* path;
    int code;
    const char* code_text;
    const char* answer;
  };
  // A status the client has no name for, such as 418, is reported as "Unknown".
  const Case cases[] = {
      {"/missing", 404, "Not Found", "Prompt: p\nContent preview:\nNot here"},
      {"/broken", 500, "Internal Server Error", "Prompt: p\nContent preview:\nstack trace"},
      {"/teapot", 418, "Unknown", "Prompt: p\nContent preview:\nshort and stout"},
      {"/data", 200, "OK", "Prompt: p\nContent preview:\n{\"k\": [1, 2]}"},
      {"/shout", 200, "OK", "Prompt: p\nContent preview:\n<b>raw</b>"},
      {"/untyped", 200, "OK", "Prompt: p\nContent preview:\n<i>no type</i>"},
      {"/odd", 200, "OK", "Prompt: p\nContent preview:\n<b>odd type</b>"},
  };
  for (const auto& c : cases) {
    const json out = fetch(at(c.path), "p");
    EXPECT_EQ(out["code"], c.code) << c.path;
    EXPECT_EQ(out["codeText"], c.code_text) << c.path;
    EXPECT_EQ(out["result"], "Fetched " + at(c.path) + "\n" + c.answer) << c.path;
  }
}

TEST_F(WebFetchServed, FollowsRedirectsAndNamesWhereThePageCameFrom) {
  // Hops /hop/0 to /hop/10 each redirect one step further.
  for (int i = 0; i < 11; ++i) {
    server_.route("/hop/" + std::to_string(i),
                  ScriptedReply::text(302, "").with_header("location", "/hop/" + std::to_string(i + 1)));
  }
  server_.route("/hop/11", html("<title>Far</title>"));
  // Routing a path again replaces its reply, so /hop/10 serves this page, which /hop/0 reaches
  // after exactly ten redirects.
  server_.route("/hop/10", html("<title>Ten</title>"));  // ten hops from /hop/0

  const json out = fetch(at("/hop/0"), "title");
  EXPECT_EQ(out["url"], at("/hop/10"));
  EXPECT_EQ(out["result"], "Fetched " + at("/hop/10") + "\nTitle: Ten");

  // Now /hop/10 redirects too, so a fetch starting at /hop/0 needs eleven redirects and fails,
  // while one starting at /hop/1 needs ten and succeeds.
  server_.route("/hop/10",
                ScriptedReply::text(301, "").with_header("location", "/hop/11"));
  EXPECT_EQ(fetch_error(at("/hop/0")), "request failed: Maximum (10) redirects followed");
  EXPECT_EQ(fetch(at("/hop/1"), "title")["url"], at("/hop/11"));
}

TEST_F(WebFetchServed, TheTimeOutBoundsAllRedirectsTogether) {
  WebClientSettings quick;
  quick.timeout = 300ms;
  // Each hop alone is well inside the time-out; four of them are not.
  for (int i = 0; i < 4; ++i) {
    server_.route("/slow/" + std::to_string(i),
                  ScriptedReply::text(302, "")
                      .with_header("location", "/slow/" + std::to_string(i + 1))
                      .delay_head(150ms));
  }
  server_.route("/slow/4", html("<title>Late</title>"));
  // Four hops of 150 ms take about 600 ms, twice the 300 ms budget, so the fetch must time out
  // even though no single hop exceeds it.
  const std::string error = fetch_error(at("/slow/0"), quick);
  EXPECT_TRUE(error.starts_with("operation timed out: ")) << error;
}

TEST_F(WebFetchServed, RequestFailuresAreTheClientsText) {
  WebClientSettings quick;
  quick.timeout = 300ms;
  // The head comes at once; the body trickles on past the time-out.
  server_.route("/slow", html(std::string(40, 'x')).cut_every(1).delay_pieces(50ms));
  // Forty one-byte pieces sent 50 ms apart take about two seconds, well past 300 ms.
  const std::string slow = fetch_error(at("/slow"), quick);
  EXPECT_TRUE(slow.starts_with("operation timed out: ")) << slow;
  // A head delayed by a minute times out in the same way.
  server_.route("/late", html("late").delay_head(60s));
  EXPECT_TRUE(fetch_error(at("/late"), quick).starts_with("operation timed out: "));
  // Once the server is stopped its port refuses connections, which the last check below relies on.
  server_.stop();

  // web_fetch_url leaves ftp as given, so the refusal comes from libcurl and is passed on after
  // "request failed: ".
  EXPECT_EQ(fetch_error("ftp://127.0.0.1/file"),
            "request failed: Protocol \"ftp\" not supported or disabled in libcurl");
  EXPECT_EQ(fetch_error("no-scheme.example/page"), "relative URL without a base");
  EXPECT_EQ(fetch_error("http://"), "invalid URL: No host part in the URL");
  EXPECT_TRUE(fetch_error(at("/gone")).starts_with("failed to connect: ")) << at("/gone");
}

TEST_F(WebFetchServed, BodiesStopAtTheCapWithANote) {
  WebClientSettings small;
  // The checks below use this 64 KiB limit, and the note names the cap in KiB.
  small.max_body_bytes = 64 * 1024;
  // Far more than the cap, sent as fast as the socket takes it.
  server_.route("/endless", page("text/plain", std::string(4 * 1024 * 1024, 'a')).cut_every(16 * 1024));
  server_.route("/exact", page("text/plain", std::string(64 * 1024, 'b')));
  // The cap falls inside "é": the half character is dropped, not shown as U+FFFD.
  server_.route("/split", page("text/plain", std::string(64 * 1024 - 1, 'c') + "éé"));

  const json endless = fetch(at("/endless"), "summary", small);
  // bytes reports only what was kept, and the note follows the 900-character answer.
  EXPECT_EQ(endless["bytes"], 64 * 1024);
  EXPECT_EQ(endless["result"], "Fetched " + at("/endless") + "\n" + std::string(900, 'a') +
                                   "…\n[body truncated at 64 KiB]");

  const json exact = fetch(at("/exact"), "summary", small);
  EXPECT_EQ(exact["bytes"], 64 * 1024);
  // A body exactly at the cap gets no note.
  EXPECT_FALSE(exact["result"].get<std::string>().ends_with("]"));

  // 64 KiB - 1 'c' bytes plus the first byte of the first two-byte character reach the cap. The
  // partial character is dropped, which leaves 64 KiB - 1 bytes, and the note is added because
  // more of the body followed.
  const json split = fetch(at("/split"), "summary", small);
  EXPECT_EQ(split["bytes"], 64 * 1024 - 1);
  EXPECT_TRUE(split["result"].get<std::string>().ends_with("…\n[body truncated at 64 KiB]"));

  // The default cap is 10 MiB.
  server_.route("/huge", page("text/plain", std::string(10 * 1024 * 1024 + 1, 'h')).cut_every(1024 * 1024));
  // With default settings the cap is 10 MiB, so a body one byte over it is cut.
  const json huge = fetch(at("/huge"), "summary");
  EXPECT_EQ(huge["bytes"], 10 * 1024 * 1024);
  EXPECT_TRUE(huge["result"].get<std::string>().ends_with("\n[body truncated at 10 MiB]"));
}

TEST(WebFetchTls, PlainHttpToAnotherHostIsFetchedOverHttps) {
  // 127.0.0.2 is this machine, but not a name that stays on plain http.
  std::unique_ptr<ModelDouble> secure;
  // A server on a second loopback address may fail to start on some hosts, and the test is skipped
  // when it does.
  try {
    secure = std::make_unique<ModelDouble>(testing::DoubleOptions{.tls = true, .address = "127.0.0.2"});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no second loopback address here: " << e.what();
  }
  secure->route("/docs", html("<title>Secure</title>"));
  const std::string port = std::to_string(secure->port());
  WebClientSettings trusting;
  // Trusts the test server's own certificate for the fetches that pass these settings.
  trusting.trusted_ca_pem = secure->certificate_pem();

  const json out = fetch("http://127.0.0.2:" + port + "/docs", "title", trusting);
  EXPECT_EQ(out["url"], "https://127.0.0.2:" + port + "/docs");
  EXPECT_EQ(out["result"], "Fetched https://127.0.0.2:" + port + "/docs\nTitle: Secure");

  // Without the test's trust the certificate is refused.
  const std::string refused = fetch_error("http://127.0.0.2:" + port + "/docs");
  EXPECT_TRUE(refused.starts_with("failed to connect: ")) << refused;

  // A redirect to that plain http address is fetched over https as well,
  // whether its Location is absolute or network-relative.
  ModelDouble local;
  local.route("/away", ScriptedReply::text(302, "").with_header(
                           "location", "http://127.0.0.2:" + port + "/docs"));
  local.route("/twice", ScriptedReply::text(301, "").with_header("location", "/away"));
  local.route("/bare", ScriptedReply::text(307, "").with_header(
                           "location", "//127.0.0.2:" + port + "/docs"));
  // Each start reaches the secure page through one or two redirects on the plain local server.
  for (const char* start : {"/away", "/twice", "/bare"}) {
    const json hop = fetch(local.base_url() + start, "title", trusting);
    EXPECT_EQ(hop["url"], "https://127.0.0.2:" + port + "/docs") << start;
    EXPECT_EQ(hop["result"], "Fetched https://127.0.0.2:" + port + "/docs\nTitle: Secure");
  }
  // The four requests are the one direct fetch plus the three redirected ones; the refused attempt
  // never completes a request.
  EXPECT_EQ(secure->request_count(), 4u);
}

}  // namespace
}  // namespace velk::tools
