#include "platform/url.h"

#include <gtest/gtest.h>

namespace velk::platform {
namespace {

TEST(Url, SerialisesInTheStandardForm) {
  struct Case {
    const char* input;
    const char* text;
  };
  const Case cases[] = {
      {"HTTP://Example.COM", "http://example.com/"},
      {"https://example.org:443/", "https://example.org/"},
      {"http://example.org:8080", "http://example.org:8080/"},
      {"http://x.com:0080/", "http://x.com/"},
      {"  http://x.com/a\tb\n  ", "http://x.com/ab"},
      {"http://x.com/a b?c d#e f", "http://x.com/a%20b?c%20d#e%20f"},
      {"http://x.com/é?q=ü", "http://x.com/%C3%A9?q=%C3%BC"},
      {"http://x.com/{a}`b?'c'`", "http://x.com/%7Ba%7D%60b?%27c%27`"},
      {"http://x.com/a%2fb/%zz", "http://x.com/a%2fb/%zz"},
      {"http://x.com/a/./b/../c", "http://x.com/a/c"},
      {"https:example.org/x", "https://example.org/x"},
      {"https:\\\\example.org\\a\\b?c\\d", "https://example.org/a/b?c\\d"},
      {"http://[0:0::1]:80/", "http://[::1]/"},
      {"http://[::FFFF:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://ex%41mple.com/", "http://example.com/"},
      {"https://例え.JP/", "https://xn--r8jz45g.jp/"},
      {"http://user:pw@Host/p", "http://user:pw@host/p"},
      {"https://x.com/?", "https://x.com/?"},
      {"ftp://example.com/x", "ftp://example.com/x"},
      {"file:///etc/passwd", "file:///etc/passwd"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
    EXPECT_EQ(url->text(), c.text) << c.input;
  }
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"example.com/page", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"/just/a/path", "relative URL without a base"},
      {"http://", "invalid URL: No host part in the URL"},
      {"http://a b.com/", "invalid URL: Bad hostname"},
      {"http://x.com:99999/", "invalid URL: Port number was not a decimal number between 0 and 65535"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_FALSE(url.has_value()) << c.input << " gave " << url->text();
    EXPECT_EQ(url.error(), c.error) << c.input;
  }
}

TEST(Url, PartsAsTheUrlWritesThem) {
  auto url = Url::parse("HTTPS://User@[::1]:8443/a/b?x=1&y=%20#top");
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->host(), "[::1]");
  EXPECT_EQ(url->port(), "8443");
  EXPECT_EQ(url->path(), "/a/b");
  EXPECT_EQ(url->query(), "x=1&y=%20");
  EXPECT_EQ(url->fragment(), "top");
  EXPECT_TRUE(is_loopback_host(url->host()));
  for (const char* host : {"localhost", "127.0.0.1", "[::1]"}) EXPECT_TRUE(is_loopback_host(host));
  for (const char* host : {"127.0.0.2", "localhost.", "::1", "[0::1]", "example.com"})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

TEST(Url, SchemeChangesFollowTheStandardSetter) {
  auto url = Url::parse("http://example.com:443/x?q#f");
  ASSERT_TRUE(url.has_value());
  ASSERT_TRUE(url->set_scheme("https"));
  EXPECT_EQ(url->text(), "https://example.com/x?q#f");  // 443 is now the default

  auto plain = Url::parse("http://example.com:8080/");
  ASSERT_TRUE(plain->set_scheme("https"));
  EXPECT_EQ(plain->text(), "https://example.com:8080/");
  EXPECT_FALSE(plain->set_scheme("git"));  // special to non-special
  EXPECT_FALSE(plain->set_scheme("file"));  // a file URL has no port
  EXPECT_FALSE(plain->set_scheme("1http"));
  EXPECT_EQ(plain->text(), "https://example.com:8080/");
}

TEST(Url, QueryPairsUseFormEncoding) {
  auto url = Url::parse("http://127.0.0.1:8080/search?lang=en");
  ASSERT_TRUE(url.has_value());
  url->append_query_pair("q", "green tea");
  EXPECT_EQ(url->text(), "http://127.0.0.1:8080/search?lang=en&q=green+tea");

  auto bare = Url::parse("https://x.com/html/");
  bare->append_query_pair("q", "a&b=c ~*-._ \"é\"");
  EXPECT_EQ(bare->text(), "https://x.com/html/?q=a%26b%3Dc+%7E*-._+%22%C3%A9%22");
  auto empty_query = Url::parse("https://x.com/?");
  empty_query->append_query_pair("q", "x");
  EXPECT_EQ(empty_query->text(), "https://x.com/?q=x");

  auto redirect = Url::parse(
      "https://duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.org%2Fa%3Fx%3D1&amp;rut=abc&&k=a+b%zz");
  ASSERT_TRUE(redirect.has_value());
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(redirect->query_pairs(), (Pairs{{"uddg", "https://example.org/a?x=1"},
                                            {"amp;rut", "abc"},
                                            {"k", "a b%zz"}}));
  EXPECT_EQ(form_urldecode("%ff%41"), "\uFFFDA");
  EXPECT_TRUE(Url::parse("https://x.com/")->query_pairs().empty());
}

}  // namespace
}  // namespace velk::platform
