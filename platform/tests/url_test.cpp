/*
 * Exercises the URL parser. `Url::parse` returns either a `Url` or an error string, read through
 * `has_value`, `error()` and `->`. Each test walks a table of inputs against the expected
 * serialisation, refusal message, part accessor or setter result. The later tests use the same
 * parsing for query pairs, form decoding, `is_loopback_host` and `resolve`. Expected strings are
 * compared exactly, so a change to an error message's wording must be made here too.
 */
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
      {"  http://x.com/a  ", "http://x.com/a"},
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
      {"http://1.2.3/", "http://1.2.0.3/"},
      {"https://0x.0x.0", "https://0.0.0.0/"},
      {"http://4294967295", "http://255.255.255.255/"},
      {"http://%30%78%63%30%2e%30%32%35%30.01%2e", "http://192.168.0.1/"},
      {"http://\xEF\xBC\x90\xEF\xBC\xB8\xEF\xBD\x83\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90"
       "\xEF\xBC\x92\xEF\xBC\x95\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x91",
       "http://192.168.0.1/"},
      {"http://foo.bar.1x/", "http://foo.bar.1x/"},
      {"http://a..b./", "http://a..b./"},
      {"http://ex%41mple.com/", "http://example.com/"},
      {"https://例え.JP/", "https://xn--r8jz45g.jp/"},
      {"https://faß.ExAmPlE/", "https://xn--fa-hia.example/"},
      {"https://www.XN--fa-hia.example/", "https://www.xn--fa-hia.example/"},
      {"http://user:pw@Host/p", "http://user:pw@host/p"},
      {"https://x.com/?", "https://x.com/?"},
      {"ftp://example.com/x", "ftp://example.com/x"},
      {"file:///etc/passwd", "file:///etc/passwd"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    // `ASSERT` ends the test at the first failing case, because the next line dereferences `url`
    // and needs a value there.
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

// The accessors give the parts as the serialised URL writes them: the scheme lowercased, an IPv6
// host in brackets, the port as text, and query and fragment without their '?' and '#'.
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

// After a scheme change, a port equal to the new scheme's default is removed. So ":443" disappears
// once "http" becomes "https", while ":8080" stays.
TEST(Url, SchemeChangesFollowTheStandardSetter) {
  auto url = Url::parse("http://example.com:443/x?q#f");
  ASSERT_TRUE(url.has_value());
  ASSERT_TRUE(url->set_scheme("https"));
  EXPECT_EQ(url->text(), "https://example.com/x?q#f");  // 443 is now the default

  auto plain = Url::parse("http://example.com:8080/");
  ASSERT_TRUE(plain->set_scheme("https"));
  EXPECT_EQ(plain->text(), "https://example.com:8080/");
  // A refused change returns false and leaves the URL untouched, as the check after these calls
  // shows. Refused here are: special to non-special, "file" while a port is set, and a scheme not
  // starting with a letter.
  EXPECT_FALSE(plain->set_scheme("git"));  // special to non-special
  EXPECT_FALSE(plain->set_scheme("file"));  // a file URL has no port
  EXPECT_FALSE(plain->set_scheme("1http"));
  EXPECT_EQ(plain->text(), "https://example.com:8080/");
}

// `append_query_pair` form-encodes both name and value. Space becomes '+'. '&', '=', '~' and '"'
// become escapes, while '*', '-', '.' and '_' stay. It joins with '&' only after a non-empty
// query, and adds the '?' when there is none.
TEST(Url, QueryPairsUseFormEncoding) {
  auto url = Url::parse("http://127.0.0.1:8080/search?lang=en");
  ASSERT_TRUE(url.has_value());
  url->append_query_pair("q", "green tea");
  EXPECT_EQ(url->text(), "http://127.0.0.1:8080/search?lang=en&q=green+tea");

  auto bare = Url::parse("https://x.com/html/");
  bare->append_query_pair("q", "a&b=c ~*-._ \"é\"");
  EXPECT_EQ(bare->text(), "https://x.com/html/?q=a%26b%3Dc+%7E*-._+%22%C3%A9%22");
  // A query that is only "?" is empty, so the pair follows it directly with no leading '&'.
  auto empty_query = Url::parse("https://x.com/?");
  empty_query->append_query_pair("q", "x");
  EXPECT_EQ(empty_query->text(), "https://x.com/?q=x");

  // `query_pairs` splits on '&' and skips the empty piece between "&&". It decodes '+' and valid
  // escapes, keeps an invalid "%zz" as written, and does not read "&amp;" as an HTML entity, so
  // "amp;rut" is a key.
  auto redirect = Url::parse(
      "https://duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.org%2Fa%3Fx%3D1&amp;rut=abc&&k=a+b%zz");
  ASSERT_TRUE(redirect.has_value());
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(redirect->query_pairs(), (Pairs{{"uddg", "https://example.org/a?x=1"},
                                            {"amp;rut", "abc"},
                                            {"k", "a b%zz"}}));
  // "%ff" decodes to a byte that is not UTF-8 on its own, so it becomes one U+FFFD, followed by
  // "A" from "%41".
  EXPECT_EQ(form_urldecode("%ff%41"), "\uFFFDA");
  EXPECT_TRUE(Url::parse("https://x.com/")->query_pairs().empty());
}


// Inputs with an http(s) scheme that the WHATWG URL Standard's parser
// refuses when no base is given, drawn from the standard's test data.
TEST(Url, RefusesWhatTheStandardRefuses) {
  // Every entry must fail to parse. The comments in the table group the entries by the rule each
  // one breaks: missing host, bad port, forbidden host code point (raw or percent-encoded), bad
  // IPv4 numbers, bad Punycode labels, or malformed IPv6.
  const char* const cases[] = {
      // No host.
      "http:", "https:", "http://", "https://", "http://?", "http://#", "http://user:pass@/",
      "http://@/www.example.com", "http:@/www.example.com", "http:/@/www.example.com",
      "http://user@/www.example.com", "http:@:www.example.com", "http:/@:www.example.com",
      "http://@:www.example.com", "http:/:@/www.example.com", "http::@/www.example.com",
      "http:a:b@/www.example.com", "http:/a:b@/www.example.com", "http://a:b@/www.example.com",
      "https:@/www.example.com", "http://\xC2\xAD/", "http://%C2%AD/", "https://\xC2\xAD/",
      // Ports.
      "http://f:999999/c", "http://f:fifty-two/c", "http://f:b/c", "http://f: /c",
      "http://f: 21 / b ? d # e ", "http://f:65536/c", "http://example.com:-80/",
      // Forbidden host code points, written or percent-encoded.
      "http://a b/", "https://x x:12", "http://192.168.0.1 hello", "http://a<b", "http://a>b",
      "http://a^b", "http://a|b/", "http://a[b/", "http://a]b/", "http://ho%00st/",
      "http://ho%09st/", "http://ho%0Ast/", "http://ho%0Dst/", "http://ho%20st/",
      "http://ho%23st/", "http://ho%2Fst/", "http://ho%3Ast/", "http://ho%3Cst/",
      "http://ho%3Est/", "http://ho%3Fst/", "http://ho%40st/", "http://ho%5Bst/",
      "http://ho%5Cst/", "http://ho%5Dst/", "http://ho%7Cst/", "http://ho%7Fst/", "http://%25",
      "http://hello%00", "http://%zz%66%a.com", "http://%3g%78%63%30%2e%30%32%35%30%2E.01",
      "http://\xEF\xBC\x85\xEF\xBC\x94\xEF\xBC\x91.com", "http://%ef%bc%85%ef%bc%94%ef%bc%91.com",
      "http://\xEF\xB7\x90zyx.com", "http://%ef%b7%90zyx.com", "https://\xEF\xBF\xBD",
      "https://%EF%BF%BD", "http://\x1F!\"$&'()*+,-.;=_`{}~/", "https://\x01y", "http://a\x7F" "b/",
      // IPv4 numbers.
      "http://192.168.0.257", "http://1.2.3.4.5", "http://1.2.3.4.5.", "http://0..0x300/",
      "http://0..0x300./", "http://256.256.256.256.256", "http://256.256.256.256.256.",
      "http://1.2.3.08", "http://1.2.3.08.", "http://1.2.3.09", "http://09.2.3.4",
      "http://09.2.3.4.", "http://01.2.3.4.5", "http://01.2.3.4.5.", "http://0x100.2.3.4",
      "http://0x100.2.3.4.", "http://0x1.2.3.4.5", "http://0x1.2.3.4.5.", "http://foo.1.2.3.4",
      "http://foo.1.2.3.4.", "http://foo.2.3.4", "http://foo.2.3.4.", "http://foo.09",
      "http://foo.09.", "http://foo.0x4", "http://foo.0x4.", "http://foo.0x",
      "http://foo.0XFfFfFfFfFfFfFfFfFfAcE123", "http://0999999999999999999/",
      "http://\xF0\x9F\x92\xA9.123/", "https://0x100000000/test", "https://256.0.0.1/test",
      "http://4294967296", "http://0xffffffff1", "http://256.256.256.256", "http://10000000000",
      // Punycode.
      "https://xn--/", "https://xn--a/", "http://a.b.c.xn--pokxncvks", "http://10.0.0.xn--pokxncvks",
      "http://a.b.c.XN--pokxncvks", "http://a.b.c.Xn--pokxncvks", "http://10.0.0.XN--pokxncvks",
      "http://10.0.0.xN--pokxncvks",
      // IPv6 addresses.
      "http://[www.google.com]/", "http://[google.com]", "http://[::1.2.3.4x]", "http://[::1.2.3.]",
      "http://[::1.2.]", "http://[::.1.2]", "http://[::1.]", "http://[::.1]", "http://[::%31]",
      "http://%5B::1]", "http://[0:1:2:3:4:5:6:7:8]", "https://[0::0::0]", "https://[0:.0]",
      "https://[0:0:]", "https://[0:1:2:3:4:5:6:7.0.0.0.1]", "https://[0:1.00.0.0.0]",
      "https://[0:1.290.0.0.0]", "https://[0:1.23.23]", "http://[::127.0.0.0.1]", "http://[1::2::3]",
      "http://[1:2]", "http://[:1]", "http://[1:]", "http://[::1:]", "http://[",
  };
  for (const char* input : cases) {
    auto url = Url::parse(input);
    EXPECT_FALSE(url.has_value()) << input << " gave " << url->text();
  }
  // For one case of each of four kinds, the exact reason is checked. The others are checked only
  // for refusal.
  const std::pair<const char*, const char*> reasons[] = {
      {"http://1.2.3.08", "invalid URL: invalid IPv4 address"},
      {"http://a|b/", "invalid URL: \"|\" is not allowed in a host"},
      {"http://ho%7Fst/", "invalid URL: a control character or space is not allowed in a host"},
      {"https://xn--/", "invalid URL: invalid Punycode label xn--"},
  };
  for (const auto& [input, reason] : reasons) EXPECT_EQ(Url::parse(input).error(), reason);
}

// As the standard has it, C0 controls and spaces at either end are
// trimmed and tabs and line breaks dropped anywhere; any other control
// character would leave, cut there, a URL that names another place than
// the one written: such a URL is refused whole.
TEST(Url, DropsTabsAndLineBreaksAndRefusesOtherControls) {
  using namespace std::string_literals;
  // Spaces and C0 controls, NUL included, are trimmed only at the ends, while tab, CR and LF are
  // removed anywhere, even inside the scheme "ht\ttp".
  const std::pair<std::string, const char*> taken[] = {
      {"http://x.com/\n", "http://x.com/"},
      {"https://example.com/docs\r\n", "https://example.com/docs"},
      {"\rhttp://x.com/", "http://x.com/"},
      {" \x01http://x.com/ \x1F\0"s, "http://x.com/"},
      {"http://x.com/a\tb", "http://x.com/ab"},
      {"ht\ttp://ex\nample.COM/p\r\nath?q=\t1#f\nr", "http://example.com/path?q=1#fr"},
  };
  for (const auto& [input, text] : taken) {
    auto url = Url::parse(input);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->text(), text);
  }
  const std::pair<std::string, const char*> refused[] = {
      {"https://example.com\0.trusted.org/"s, "U+0000 at byte 19"},
      {"http://x.com/a\x01" "b", "U+0001 at byte 14"},
      {" \thttp://x.com/a\x0B" "b", "U+000B at byte 16"},
      {"http://x.com/?q=\x7F", "U+007F at byte 16"},
      {"http://x.com/\x7F\n", "U+007F at byte 13"},
      {"http://x.com/#\xC2\x9B" "31m", "U+009B at byte 14"},
  };
  for (const auto& [input, where] : refused) {
    auto url = Url::parse(input);
    ASSERT_FALSE(url.has_value()) << url->text();
    EXPECT_EQ(url.error(), std::string("invalid URL: control character ") + where);
  }
  // A redirect's Location is read the same way.
  const Url base = *Url::parse("http://x.com/a/b");
  // `resolve` trims and removes characters in the reference as `parse` does. Its error offset
  // counts within the reference string, so "d\x01e" reports byte 1.
  EXPECT_EQ(base.resolve(" /c\r\n")->text(), "http://x.com/c");
  EXPECT_EQ(base.resolve("d\x01" "e").error(), "invalid URL: control character U+0001 at byte 1");
  // Other characters of the C1 block's lead byte are no controls.
  EXPECT_EQ(Url::parse("http://x.com/\xC2\xA0")->text(), "http://x.com/%C2%A0");
}



}  // namespace
}  // namespace velk::platform
