#pragma once
// Absolute URLs in the WHATWG URL Standard's form, parsed by libcurl's URL
// API with the normalisation it leaves out: C0 controls and spaces at
// either end are trimmed and tabs and line breaks removed anywhere, a
// special scheme (http, https, ws, wss, ftp) takes any run of slashes or
// backslashes after the colon, backslashes in the path count as slashes,
// the path, query and fragment are percent-encoded with the
// standard's sets (upper-case hex), an IPv6 address is written compressed,
// a default port is dropped, and an empty path is "/". The host of a
// special URL goes through the standard's host parser: percent-decoded,
// lower-cased and an international name turned into its ASCII form, refused
// when it holds a forbidden code point or an "xn--" label that is not valid
// Punycode, and read as an IPv4 address (refused unless valid) when its
// last label is a number.
//
//   auto url = Url::parse("HTTP://Example.COM:80/a b?x=1");
//   url->text();  // "http://example.com/a%20b?x=1"
//
// Known differences from the standard: any other control character (C0,
// DEL, C1) inside refuses the URL, where the standard encodes it, since a
// URL cut there is not the one written; URLs without "//" after a
// non-special scheme (mailto:, data:, javascript:) are refused; an empty
// fragment ("#" at the end) is dropped; "%2e" segments are not treated as
// dots; hosts of non-special URLs are lower-cased too; international names
// go through libidn2's UTS #46 processing, whose checks differ in detail
// (it refuses symbols such as emoji, which the standard takes); user
// information holding "@" is refused.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::platform {

class Url {
 public:
  // The URL, or the reason it is not one ("relative URL without a base",
  // "invalid URL: Bad hostname", …).
  [[nodiscard]] static std::expected<Url, std::string> parse(std::string_view text);

  [[nodiscard]] const std::string& scheme() const { return scheme_; }
  // As the URL writes it: lower case, ASCII, IPv6 in brackets; empty when
  // the URL has none (file:///x).
  [[nodiscard]] const std::string& host() const { return host_; }
  [[nodiscard]] bool has_host() const { return !host_.empty(); }
  // Empty when the port is the scheme's default or not given.
  [[nodiscard]] const std::string& port() const { return port_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::optional<std::string>& query() const { return query_; }
  [[nodiscard]] const std::optional<std::string>& fragment() const { return fragment_; }

  // The serialisation.
  [[nodiscard]] std::string text() const;

  // `reference` (a redirect's Location) read against this URL: an absolute
  // URL as parse() reads it, a relative one resolved by curl's rules, then
  // read the same way.
  [[nodiscard]] std::expected<Url, std::string> resolve(std::string_view reference) const;

  // The standard's scheme setter: fails when the change crosses between a
  // special and a non-special scheme, or makes a file URL of one with a
  // port or credentials. A port that becomes the default is dropped.
  [[nodiscard]] bool set_scheme(std::string_view scheme);

  // Appends name=value to the query in form encoding, after "&" when the
  // query already holds something.
  void append_query_pair(std::string_view name, std::string_view value);

  // The query's name=value pairs in order, form-decoded; none for an
  // absent query.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> query_pairs() const;

 private:
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  std::string port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// localhost, 127.0.0.1 or [::1], as a URL writes its host.
[[nodiscard]] bool is_loopback_host(std::string_view host);

// application/x-www-form-urlencoded: ASCII letters, digits and *-._ stay,
// a space becomes "+", every other byte %XX.
[[nodiscard]] std::string form_urlencode(std::string_view text);
// The reverse: "+" is a space, %XX a byte (a broken escape stays as it is);
// malformed UTF-8 in the result becomes U+FFFD.
[[nodiscard]] std::string form_urldecode(std::string_view text);

}  // namespace velk::platform
