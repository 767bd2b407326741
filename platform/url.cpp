/*
 * Parses absolute URLs in the URL Standard's way on top of libcurl's URL API. prepare cleans the
 * input, finds the scheme, normalises slashes and percent-encodes path, query and fragment; curl
 * then parses the result, and Url::parse reads its parts back. Hosts of special schemes other than
 * file skip curl's host handling and go through parse_special_host: percent-decoding, IDNA,
 * forbidden code points, Punycode checks and IPv4 numbers. Other hosts go through normalise_host.
 * Url::text serialises the parts again, and resolve relies on that form to give curl a base before
 * the relative reference.
 */
#include "platform/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/curl_lib.h"
#include "platform/utf8.h"

namespace velk::platform {
namespace {

using detail::curl_lib;

constexpr char k_hex_upper[] = "0123456789ABCDEF";

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Returns the scheme's default port, or empty for any other scheme; that empty result also marks a
// scheme as not special.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

bool is_special(std::string_view scheme) { return !default_port(scheme).empty() || scheme == "file"; }

// Writes upper-case hex, so byte 0x2F becomes "%2F".
void append_percent(std::string& out, unsigned char byte) {
  out.push_back('%');
  out.push_back(k_hex_upper[byte >> 4]);
  out.push_back(k_hex_upper[byte & 0xF]);
}

// The standard's percent-encode sets, beyond C0 controls and non-ASCII.
enum class Component { Path, Query, SpecialQuery, Fragment };

// Bytes are tested one at a time, so each byte of a multi-byte character is encoded alone: "é" (C3
// A9) becomes "%C3%A9".
bool must_encode(unsigned char c, Component component) {
  // C0 controls, DEL and every non-ASCII byte are encoded in every component.
  if (c < 0x20 || c >= 0x7F) return true;
  switch (c) {
    case ' ':
    case '"':
    case '<':
    case '>':
      return true;
    // A backtick is encoded in path and fragment only, "{" and "}" in the path only, and "'" only
    // in a special scheme's query.
    case '`':
      return component == Component::Path || component == Component::Fragment;
    case '{':
    case '}':
      return component == Component::Path;
    case '\'':
      return component == Component::SpecialQuery;
    default:
      return false;
  }
}

void append_encoded(std::string& out, std::string_view text, Component component) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (must_encode(c, component)) {
      append_percent(out, c);
    } else {
      out.push_back(ch);
    }
  }
}

// Length of the scheme that `text` starts with (a letter, then letters,
// digits, "+", "-" or "."), when a ":" follows it; else 0.
std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(text[0])) return 0;
  std::size_t end = 1;
  while (end < text.size() && (is_ascii_alpha(text[end]) || is_ascii_digit(text[end]) ||
                               text[end] == '+' || text[end] == '-' || text[end] == '.')) {
    ++end;
  }
  // The returned length is also the index of the ":": "git+ssh:x" gives 7, while "1a:x" and "http"
  // give 0.
  return end < text.size() && text[end] == ':' ? end : 0;
}

bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// The standard's clean-up of the input: C0 controls and spaces at either
// end trimmed, tabs and line breaks removed wherever they stand (a URL a
// model wrote ends in "\n" as often as not). Any other control character
// (C0, DEL or C1) refuses the URL whole, named as "U+XXXX at byte N" of the
// input: cut or dropped, it would name another place than the one written.
std::expected<std::string, std::string> clean_input(std::string_view text) {
  // Bytes up to 0x20 are the C0 controls and space; every byte of a multi-byte character is 0x80
  // or more, so trimming never cuts into one.
  const auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && c0_or_space(text[begin])) ++begin;
  while (end > begin && c0_or_space(text[end - 1])) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Tabs and line breaks are removed before the control check, so "a\nb" becomes "ab" instead of
    // an error.
    if (is_tab_or_newline(text[i])) continue;
    unsigned code = c;
    // The C1 controls U+0080 to U+009F are encoded in UTF-8 as C2 followed by the code point's own
    // byte, so that second byte is the code shown.
    if (c == 0xC2 && i + 1 < end) code = static_cast<unsigned char>(text[i + 1]);
    if (c < 0x20 || c == 0x7F || (c == 0xC2 && code >= 0x80 && code <= 0x9F)) {
      char shown[48];
      // i counts bytes of the untrimmed input: " a\x01b" reports "U+0001 at byte 2".
      std::snprintf(shown, sizeof shown, "U+%04X at byte %zu", code, i);
      return std::unexpected("invalid URL: control character " + std::string(shown));
    }
    out.push_back(text[i]);
  }
  return out;
}

// What curl is handed: the input in the shape curl's parser expects, with
// the standard's clean-up and encoding already done, and for a special
// scheme other than file the host as written (between the user
// information and the port), which the standard's host parser reads.
struct Prepared {
  std::string text;
  std::optional<std::string> special_host;
};

std::expected<Prepared, std::string> prepare(std::string_view text) {
  auto cleaned = clean_input(text);
  if (!cleaned) return std::unexpected(std::move(cleaned.error()));
  const std::string& input = *cleaned;

  const std::size_t colon = scheme_length(input);
  // Without a scheme the text can only be a relative reference, which needs a base (see resolve).
  if (colon == 0) return std::unexpected("relative URL without a base");
  // Only the scheme is lowered here; the rest keeps its case for curl.
  const std::string scheme = ascii_lower(std::string_view(input).substr(0, colon));
  std::string_view rest = std::string_view(input).substr(colon + 1);
  const bool special = is_special(scheme);

  Prepared out;
  out.text = scheme + ":";
  if (special && scheme != "file") {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    out.text += "//";
  } else if (rest.starts_with("//")) {
    out.text += "//";
    rest.remove_prefix(2);
  } else {
    out.text += rest;  // curl refuses these; its message says why
    return out;
  }
  // Authority: up to the first "/", "?" or "#" (a backslash too when special).
  std::size_t end_authority = 0;
  // The authority is copied without encoding, so user information and host reach curl as written.
  while (end_authority < rest.size()) {
    const char c = rest[end_authority];
    if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) break;
    ++end_authority;
  }
  const std::string_view authority = rest.substr(0, end_authority);
  out.text += authority;
  if (special && scheme != "file") {
    // curl takes a URL only when the user information holds no "@", so
    // its host is the text after the one "@" too.
    std::string_view host = authority.substr(authority.rfind('@') + 1);
    if (!host.starts_with('[')) out.special_host = std::string(host.substr(0, host.find(':')));
  }
  rest.remove_prefix(end_authority);

  // The fragment is split off first, so a "?" after the "#" stays in the fragment: "/p#a?b" has no
  // query and the fragment "a?b".
  const std::size_t hash = rest.find('#');
  std::string_view fragment;
  bool has_fragment = false;
  if (hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    has_fragment = true;
    rest = rest.substr(0, hash);
  }
  const std::size_t question = rest.find('?');
  std::string_view query;
  bool has_query = false;
  if (question != std::string_view::npos) {
    query = rest.substr(question + 1);
    has_query = true;
    rest = rest.substr(0, question);
  }
  std::string path(rest);
  // For any special scheme, file included, backslashes in the path become slashes before encoding.
  if (special) {
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
  }
  append_encoded(out.text, path, Component::Path);
  // has_query keeps a "?" with nothing after it, so an empty query survives as "?".
  if (has_query) {
    out.text.push_back('?');
    append_encoded(out.text, query, special ? Component::SpecialQuery : Component::Query);
  }
  if (has_fragment) {
    out.text.push_back('#');
    append_encoded(out.text, fragment, Component::Fragment);
  }
  return out;
}

// The standard's IPv6 serialisation: lower-case hex pieces without leading
// zeros, the first longest run of two or more zero pieces as "::".
std::optional<std::string> compress_ipv6(std::string_view bracketed) {
  if (bracketed.size() < 2 || bracketed.front() != '[' || bracketed.back() != ']') {
    return std::nullopt;
  }
  const std::string inner(bracketed.substr(1, bracketed.size() - 2));
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  // Each piece is two bytes, high byte first.
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  std::size_t best_start = 8;
  // best_len starts at 1, so a single zero piece is never compressed, and the strict ">" keeps the
  // first of equal runs: 1:0:0:2:0:0:3:4 becomes "[1::2:0:0:3:4]".
  std::size_t best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  static constexpr char k_hex_lower[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // The previous piece already ended in ":", so one more colon makes "::"; at the start both
      // colons are written. Skipping best_len - 1, then the loop's ++, lands after the run, so a
      // run to the end leaves "1::".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[4];
    int n = 0;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (pieces[i] >> shift) & 0xF;
      // Leading zero digits are skipped, but the last digit is always kept, so 0x00AB prints "ab"
      // and 0 prints "0".
      if (n == 0 && digit == 0 && shift > 0) continue;
      buf[n++] = k_hex_lower[digit];
    }
    out.append(buf, static_cast<std::size_t>(n));
    if (i < 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// IDNA's domain-to-ASCII of a non-ASCII host: UTS #46 non-transitional
// processing of NFC input, as browsers do.
std::expected<std::string, std::string> idna_to_ascii(const std::string& host) {
  const auto& idn = detail::idn2_lib();
  // When the library could not be loaded, the loader's own error text is reported.
  if (idn.to_ascii == nullptr) return std::unexpected("invalid URL: " + idn.error);
  char* converted = nullptr;
  constexpr int k_nfc_input = 1;
  constexpr int k_nontransitional = 8;
  if (idn.to_ascii(host.c_str(), &converted, k_nfc_input | k_nontransitional) != 0 ||
      converted == nullptr) {
    return std::unexpected("invalid URL: invalid international domain name");
  }
  // The result is copied and lowered before the library's buffer is released with the library's
  // own free.
  std::string out = ascii_lower(converted);
  idn.free(converted);
  return out;
}

// Serves hosts that curl extracted: a bracketed IPv6 address is re-serialised, an ASCII host is
// lowered, and anything else goes through IDNA.
std::expected<std::string, std::string> normalise_host(const std::string& host) {
  if (host.starts_with('[')) {
    auto compressed = compress_ipv6(host);
    if (!compressed) return std::unexpected("invalid URL: Bad IPv6 address");
    return *compressed;
  }
  bool ascii = true;
  for (const char c : host) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return ascii_lower(host);
  return idna_to_ascii(host);
}


// RFC 3492's decoder: the code points a Punycode label (without "xn--")
// stands for, or none when it is not valid Punycode.
std::optional<std::u32string> punycode_decode(std::string_view input) {
  constexpr std::uint32_t k_base = 36, k_tmin = 1, k_tmax = 26, k_skew = 38, k_damp = 700;
  // The first delta is damped by k_damp and later ones are halved; the delta is then scaled by the
  // number of code points so far, and the new bias follows from how many base-35 steps it spans.
  const auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / k_damp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((k_base - k_tmin) * k_tmax) / 2) {
      delta /= k_base - k_tmin;
      k += k_base;
    }
    return k + (k_base - k_tmin + 1) * delta / (delta + k_skew);
  };
  std::u32string out;
  // Everything before the last "-" is basic code points, copied as they are; with no "-", the
  // whole label is deltas.
  const std::size_t delimiter = input.rfind('-');
  if (delimiter != std::string_view::npos) {
    for (const char c : input.substr(0, delimiter)) out.push_back(static_cast<unsigned char>(c));
    input.remove_prefix(delimiter + 1);
  }
  constexpr std::uint32_t k_max = 0xFFFFFFFF;
  std::uint32_t n = 128, i = 0, bias = 72;
  std::size_t pos = 0;
  while (pos < input.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    // Each delta is a variable-length number whose digit weights grow by (36 - t) per digit; a
    // digit below the threshold t ends the number.
    for (std::uint32_t k = k_base;; k += k_base) {
      if (pos == input.size()) return std::nullopt;
      const char c = input[pos++];
      std::uint32_t digit = 0;
      // Letters stand for 0 to 25 in either case, and digits for 26 to 35: "a" is 0 and "0" is 26.
      if (c >= 'a' && c <= 'z') {
        digit = static_cast<std::uint32_t>(c - 'a');
      } else if (c >= 'A' && c <= 'Z') {
        digit = static_cast<std::uint32_t>(c - 'A');
      } else if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0') + 26;
      } else {
        return std::nullopt;
      }
      // Any step that would pass 2^32 - 1 returns none instead of wrapping.
      if (digit > (k_max - i) / w) return std::nullopt;
      i += digit * w;
      // t is k - bias, held between 1 and 26.
      const std::uint32_t t = k <= bias ? k_tmin : k >= bias + k_tmax ? k_tmax : k - bias;
      if (digit < t) break;
      if (w > k_max / (k_base - t)) return std::nullopt;
      w *= k_base - t;
    }
    const auto points = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, points, old_i == 0);
    if (i / points > k_max - n) return std::nullopt;
    // The delta advances the code point by whole passes over the points positions, and the
    // remainder is where that code point is inserted.
    n += i / points;
    i %= points;
    // A code point beyond Unicode's range or among the surrogates refuses the label.
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

// An "xn--" label (lower case) holds what UTS #46 accepts: valid Punycode
// of a label that is not plain ASCII, and already in the form that label
// is written in (NFC, nothing mapped or disallowed).
bool valid_a_label(std::string_view label) {
  // The four-byte "xn--" prefix is skipped; the caller passes only labels that start with it.
  const auto decoded = punycode_decode(label.substr(4));
  if (!decoded || decoded->empty()) return false;
  std::string unicode;
  bool ascii = true;
  for (const char32_t c : *decoded) {
    ascii = ascii && c < 0x80;
    append_utf8(unicode, c);
  }
  // A label that decodes to nothing or to plain ASCII is refused.
  if (ascii) return false;
  auto again = idna_to_ascii(unicode);
  // Encoding the decoded text again must give back exactly this label. A label not in NFC, one
  // holding something IDNA maps or disallows, or one in another case fails that test.
  return again && *again == label;
}

// The standard's forbidden domain code points, as they remain after IDNA.
bool forbidden_in_domain(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Controls, space and DEL are forbidden outright; "%" is forbidden too, so a percent sign left
  // after decoding refuses the host.
  if (u <= 0x20 || u == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// The standard's IPv4 number: "0x" hex, a leading "0" octal, else decimal;
// none when a digit does not fit. Values past 2^32 saturate there, which
// every caller refuses.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // For example, "0x7F" is 127, "010" is 8, "09" is none because 9 is not an octal digit, and "0x"
  // alone is 0.
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    // Saturating at 2^32 keeps value * 16 + 15 well inside 64 bits, however long the part is.
    value = std::min<std::uint64_t>(value * radix + static_cast<unsigned>(digit), 1ULL << 32);
  }
  return value;
}

// The dot-separated parts of a host, a final empty one (a trailing dot)
// dropped when there are others.
std::vector<std::string_view> host_labels(std::string_view host) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    // With no dot, dot is npos and substr takes the rest. "a.b." gives "a" and "b", and "" gives
    // one empty label.
    labels.push_back(host.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  return labels;
}

// A host whose last label is a number is an IPv4 address or nothing.
bool ends_in_a_number(const std::vector<std::string_view>& labels) {
  const std::string_view last = labels.back();
  if (last.empty()) return false;
  bool digits = true;
  for (const char c : last) digits = digits && is_ascii_digit(c);
  // "1", "0x1f" and "017" count as numbers; "1a" does not.
  return digits || ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(const std::vector<std::string_view>& labels) {
  const std::string bad = "invalid URL: invalid IPv4 address";
  if (labels.size() > 4) return std::unexpected(bad);
  std::uint64_t address = 0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const auto number = ipv4_number(labels[i]);
    if (!number) return std::unexpected(bad);
    const bool last = i + 1 == labels.size();
    // The last number fills all the bytes the parts before it left.
    const std::uint64_t limit = last ? 1ULL << (8 * (5 - labels.size())) : 256;
    if (*number >= limit) return std::unexpected(bad);
    // Earlier parts, each below 256, fill the top bytes in order.
    address = last ? address + *number : address + (*number << (8 * (3 - i)));
  }
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// The standard's host parser for a special scheme other than file, for a
// host not in brackets: percent-decoded, turned into ASCII by IDNA,
// refused when it holds a forbidden code point, and read as an IPv4
// address when it ends in a number.
std::expected<std::string, std::string> parse_special_host(std::string_view written) {
  std::string host;
  host.reserve(written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    // A "%" is decoded only when two hex digits follow it; any other "%" stays and is refused
    // below as forbidden.
    if (written[i] == '%' && i + 2 < written.size() && hex_value(written[i + 1]) >= 0 && hex_value(written[i + 2]) >= 0) {
      host.push_back(static_cast<char>(hex_value(written[i + 1]) * 16 + hex_value(written[i + 2])));
      i += 2;
    } else {
      host.push_back(written[i]);
    }
  }
  // The decoded bytes must be UTF-8 before IDNA can read them.
  if (!is_valid_utf8(host)) return std::unexpected("invalid URL: invalid international domain name");
  bool ascii = true;
  for (const char c : host) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    host = ascii_lower(host);
  } else {
    auto converted = idna_to_ascii(host);
    if (!converted) return converted;
    host = std::move(*converted);
  }
  if (host.empty()) return std::unexpected("invalid URL: No host part in the URL");
  for (const char c : host) {
    if (forbidden_in_domain(c)) {
      // The message describes controls and space instead of printing them.
      const std::string shown = static_cast<unsigned char>(c) <= 0x20 || c == 0x7F
                                    ? std::string("a control character or space")
                                    : "\"" + std::string(1, c) + "\"";
      return std::unexpected("invalid URL: " + shown + " is not allowed in a host");
    }
  }
  const auto labels = host_labels(host);
  for (const std::string_view label : labels) {
    // Every "xn--" label is checked, whether it was written that way or came out of IDNA.
    if (label.starts_with("xn--") && !valid_a_label(label)) {
      return std::unexpected("invalid URL: invalid Punycode label " + std::string(label));
    }
  }
  if (ends_in_a_number(labels)) return parse_ipv4(labels);
  return host;
}

}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view text) {
  auto prepared = prepare(text);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const auto& lib = curl_lib();
  // When the curl library is not usable, its error says why.
  if (!lib.usable()) return std::unexpected(lib.error);
  detail::CurlUrlHandle handle;
  if (handle.get() == nullptr) return std::unexpected("invalid URL: out of memory");
  const CURLUcode rc =
      lib.url_set(handle.get(), CURLUPART_URL, prepared->text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected("invalid URL: " + std::string(lib.url_strerror(rc)));

  Url url;
  std::string zone;
  // A zone identifier in an IPv6 host refuses the URL.
  if (detail::curl_url_part(handle.get(), CURLUPART_ZONEID, 0, zone)) {
    return std::unexpected("invalid URL: Bad IPv6 address");
  }
  detail::curl_url_part(handle.get(), CURLUPART_SCHEME, 0, url.scheme_);
  url.scheme_ = ascii_lower(url.scheme_);
  detail::curl_url_part(handle.get(), CURLUPART_USER, 0, url.username_);
  detail::curl_url_part(handle.get(), CURLUPART_PASSWORD, 0, url.password_);
  std::string host;
  // For special schemes other than file, prepare's host is parsed here and curl's host is ignored.
  // Other schemes take curl's host when curl reports one, and otherwise keep an empty host.
  if (prepared->special_host) {
    auto parsed = parse_special_host(*prepared->special_host);
    if (!parsed) return std::unexpected(parsed.error());
    url.host_ = std::move(*parsed);
  } else if (detail::curl_url_part(handle.get(), CURLUPART_HOST, 0, host)) {
    auto normal = normalise_host(host);
    if (!normal) return std::unexpected(normal.error());
    url.host_ = *normal;
  }
  detail::curl_url_part(handle.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT, url.port_);
  detail::curl_url_part(handle.get(), CURLUPART_PATH, 0, url.path_);
  if (url.path_.empty() && is_special(url.scheme_)) url.path_ = "/";
  std::string part;
  // Query and fragment are set only when curl reports them, which keeps an absent part apart from
  // an empty one.
  if (detail::curl_url_part(handle.get(), CURLUPART_QUERY, 0, part)) url.query_ = part;
  if (detail::curl_url_part(handle.get(), CURLUPART_FRAGMENT, 0, part)) url.fragment_ = part;
  return url;
}

std::string Url::text() const {
  std::string out = scheme_ + ":";
  if (!host_.empty() || scheme_ == "file") {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      // With only a password, the user information is written ":secret@".
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += host_;
    if (!port_.empty()) out += ":" + port_;
  }
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::expected<Url, std::string> Url::resolve(std::string_view reference_text) const {
  auto cleaned = clean_input(reference_text);
  if (!cleaned) return std::unexpected(std::move(cleaned.error()));
  const std::string_view reference = *cleaned;
  // A reference with its own scheme replaces the base entirely and is parsed alone.
  if (scheme_length(reference) > 0) return parse(reference);

  const auto& lib = curl_lib();
  if (!lib.usable()) return std::unexpected(lib.error);
  detail::CurlUrlHandle handle;
  if (handle.get() == nullptr) return std::unexpected("invalid URL: out of memory");
  // The base is handed to curl in its serialised form; the reference is then set on the same
  // handle, and curl resolves it against the URL it holds.
  const std::string base = text();
  const std::string relative(reference);
  CURLUcode rc = lib.url_set(handle.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) {
    // CURLU_URLENCODE and CURLU_ALLOW_SPACE have curl encode what the reference leaves raw, spaces
    // included, because prepare's encoding is not applied to the reference.
    rc = lib.url_set(handle.get(), CURLUPART_URL, relative.c_str(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  }
  if (rc != CURLUE_OK) return std::unexpected("invalid URL: " + std::string(lib.url_strerror(rc)));
  std::string resolved;
  detail::curl_url_part(handle.get(), CURLUPART_URL, 0, resolved);
  // The resolved text is parsed anew, so its host and path follow the same rules as any other
  // parsed URL.
  return parse(resolved);
}

bool Url::set_scheme(std::string_view scheme) {
  const std::string lowered = ascii_lower(scheme);
  if (lowered.empty() || !is_ascii_alpha(lowered[0])) return false;
  for (const char c : lowered) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  // A switch between a special and a non-special scheme is refused: "http" to "foo" fails.
  if (is_special(scheme_) != is_special(lowered)) return false;
  // A file URL cannot hold credentials or a port, and a file URL with an empty host cannot take
  // any scheme.
  if (lowered == "file" && (!username_.empty() || !password_.empty() || !port_.empty())) {
    return false;
  }
  if (scheme_ == "file" && host_.empty()) return false;
  scheme_ = lowered;
  if (port_ == default_port(scheme_)) port_.clear();
  return true;
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
  std::string pair = form_urlencode(name) + "=" + form_urlencode(value);
  // An absent or empty query is replaced by the pair; otherwise the pair is added after an "&".
  if (!query_) {
    query_ = std::move(pair);
  } else if (query_->empty()) {
    *query_ = std::move(pair);
  } else {
    *query_ += "&" + pair;
  }
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!query_) return pairs;
  std::string_view rest = *query_;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Empty pieces from "&&" or a trailing "&" are skipped, and a piece without "=" gets an empty
    // value: "a=1&&b" gives (a, 1) and (b, "").
    if (piece.empty()) continue;
    // Only the first "=" splits the piece, so "k=a=b" gives the value "a=b".
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_urldecode(piece), std::string());
    } else {
      pairs.emplace_back(form_urldecode(piece.substr(0, eq)), form_urldecode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Alphanumerics and "*-._" pass unchanged, a space becomes "+", and every other byte becomes
    // %XX: "a b/é" gives "a+b%2F%C3%A9".
    if (is_ascii_alpha(ch) || is_ascii_digit(ch) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      append_percent(out, c);
    }
  }
  return out;
}

std::string form_urldecode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A "%" without two hex digits after it stays as it is.
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Decoded bytes that are not valid UTF-8 go through the lossy decoder instead of being returned
  // as they are.
  return is_valid_utf8(bytes) ? bytes : decode_utf8_lossy(bytes);
}

}  // namespace velk::platform
