/*
 * Finds secrets in values and either replaces them in a JSON value with k_redacted or records them
 * as half-open [start, end) Spans of a scanned text for a caller to mask. redact_url rebuilds a
 * URL string, and webhook_of and webhook_path_shown decide how much of a webhook's path stays
 * visible; hide_webhook_path applies the same rule to a URL inside free text. redact_texts and
 * redact_oauth walk JSON trees. The text scanners (hide_user_information, hide_webhook_path,
 * hide_connection_secret and json_member) take a start index and return where they stopped, or
 * that same index unchanged when nothing matches there.
 */
#include "runtime/redact_values.h"

#include <algorithm>
#include <string>

#include "platform/utf8.h"

namespace velk::runtime::redaction {

namespace {

enum class Webhook { none, slack, discord };

// The webhook service whose URLs carry their secret in the path, by host.
Webhook webhook_of(std::string_view authority) {
  looked_at(authority.size());
  // The port is cut at the first ':' and the host lowercased, so "Hooks.Slack.com:443" still
  // counts as Slack; any subdomain of discord.com counts, but none of discordapp.com.
  const std::string host = platform::ascii_lower(authority.substr(0, authority.find(':')));
  if (host == "hooks.slack.com") return Webhook::slack;
  if (host == "discord.com" || host == "discordapp.com" || host.ends_with(".discord.com")) {
    return Webhook::discord;
  }
  return Webhook::none;
}

// How much of a URL's path shows when the host is a webhook's whose path
// is its secret ("https://hooks.slack.com/services/T…/B…/S…",
// "https://discord.com/api/webhooks/ID/S…"): the length of the part that
// names the kind of hook, or npos for any other URL.
std::size_t webhook_path_shown(std::string_view authority, std::string_view path) {
  const Webhook webhook = webhook_of(authority);
  if (webhook == Webhook::none) return std::string_view::npos;
  looked_at(path.size());
  if (webhook == Webhook::slack) {
    // For Slack, the first segment shows: in "/services/T1/B2/S3", find('/', 1) is 9, so 10 bytes
    // ("/services/") show. A path with no second '/' gives npos and is shown whole.
    const std::size_t kind_end = path.find('/', 1);
    return path.starts_with('/') && kind_end != std::string_view::npos ? kind_end + 1
                                                                       : std::string_view::npos;
  }
  // For Discord, everything through "/webhooks/" shows, and only when the path starts with
  // "/api/": "/api/webhooks/ID/S" shows 14 bytes, so the ID is hidden along with the secret.
  const std::size_t hooks = path.find("/webhooks/");
  return path.starts_with("/api/") && hooks != std::string_view::npos
             ? hooks + std::string_view("/webhooks/").size()
             : std::string_view::npos;
}

// A URL's path, with the secret of a webhook's as "<redacted>".
void append_path(std::string_view authority, std::string_view path, std::string& out) {
  const std::size_t shown = webhook_path_shown(authority, path);
  // With npos, substr keeps the whole path and nothing is added; when the shown part is the whole
  // path, no marker is added either.
  out += path.substr(0, shown);
  if (shown < path.size()) out += k_redacted;
}

}  // namespace

void redact_values(JsonValue& value) {
  if (JsonValue::Object* map = value.as_object()) {
    // Keys stay; only their values are replaced.
    for (auto& [key, entry] : *map) entry = JsonValue(k_redacted);
  } else if (JsonValue::Array* list = value.as_array()) {
    for (JsonValue& entry : *list) entry = JsonValue(k_redacted);
  } else {
    value = JsonValue(k_redacted);
  }
}

void redact_url(JsonValue& value) {
  const std::string* text = value.as_string();
  // A value that is not a string is left as it is.
  if (text == nullptr) return;
  std::string_view rest = *text;
  looked_at(rest.size());
  std::string out;
  // The scheme is kept with its "://"; without one, the authority starts at the beginning of the
  // text.
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    out += rest.substr(0, scheme + 3);
    rest.remove_prefix(scheme + 3);
  }
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out += std::string(k_redacted) + "@";
    authority.remove_prefix(at + 1);
  }
  out += authority;
  rest.remove_prefix(authority_end);
  const std::size_t tail = rest.find_first_of("?#");
  append_path(authority, rest.substr(0, tail), out);
  if (tail != std::string_view::npos) out += rest[tail] + std::string(k_redacted);
  value = JsonValue(std::move(out));
}

void redact_texts(JsonValue& value, bool numbers) {
  // Booleans and nulls always stay. Once a password key sets `numbers`, the flag holds for every
  // value nested under that key.
  if (value.as_string() != nullptr || (numbers && value.is_number())) {
    value = JsonValue(k_redacted);
  } else if (JsonValue::Array* list = value.as_array()) {
    for (JsonValue& entry : *list) redact_texts(entry, numbers);
  } else if (JsonValue::Object* map = value.as_object()) {
    for (auto& [key, entry] : *map) redact_texts(entry, numbers || names_a_password(key));
  }
}

void redact_oauth(JsonValue::Object& oauth) {
  for (auto& [key, entry] : oauth) {
    // These keys keep their values, whatever their type.
    if (is_client_id(key) || key == "callbackPort" || key == "scopes") continue;
    // A URL key whose value is not a string is redacted whole, like any other key.
    if (is_url_key(key) && entry.as_string() != nullptr) {
      redact_url(entry);
    } else {
      entry = JsonValue(k_redacted);
    }
  }
}

std::size_t hide_user_information(std::string_view text, std::size_t i, std::vector<Span>& hidden) {
  std::size_t end = i;
  while (end < text.size() && !is_token_end(text[end]) && text[end] != '/' && text[end] != '?' &&
         text[end] != '#') {
    ++end;
  }
  looked_at(2 * (end - i) + 1);
  const std::size_t at = text.substr(i, end - i).rfind('@');
  if (at == std::string_view::npos) return i;
  // For "u:p@h" at `i`, "u:p" is hidden and the index of 'h' is returned; with an empty user part
  // ("//@h") nothing is hidden, but the '@' is still passed over.
  if (at > 0) hidden.push_back({i, i + at});
  return i + at + 1;
}

std::size_t hide_webhook_path(std::string_view text, std::size_t i, std::vector<Span>& hidden) {
  // A part ends where another URL starts too ("://a://a…"), so that no
  // character is looked at for two URLs.
  const auto url_end = [&](std::size_t at, std::string_view stops) {
    const std::size_t start = at;
    while (at < text.size() && !is_token_end(text[at]) && stops.find(text[at]) == stops.npos &&
           !text.substr(at).starts_with("://")) {
      ++at;
    }
    looked_at(at - start + 1);
    return at;
  };
  const std::size_t host_end = url_end(i, "/?#");
  const std::string_view authority = text.substr(i, host_end - i);
  // The path only of a webhook's host.
  if (webhook_of(authority) == Webhook::none) return i;
  const std::size_t path_end = url_end(host_end, "?#");
  const std::string_view path = text.substr(host_end, path_end - host_end);
  const std::size_t shown = webhook_path_shown(authority, path);
  // A webhook host whose path lacks the expected shape returns `i`, as a non-webhook host does; a
  // path shown whole still returns path_end with nothing hidden.
  if (shown == std::string_view::npos) return i;
  if (shown < path.size()) hidden.push_back({host_end + shown, path_end});
  return path_end;
}

std::size_t hide_connection_secret(std::string_view text, std::size_t i,
                                   std::vector<Span>& hidden) {
  const std::size_t name_start = skip_blanks(text, i);
  // The name may hold spaces ("User Password"), and the '=' must stand right after that run.
  const std::size_t name_end =
      run_end(text, name_start, [](char c) { return is_option_char(c) || c == ' '; });
  if (name_end >= text.size() || text[name_end] != '=' ||
      !names_a_secret(text.substr(name_start, name_end - name_start), NameWords::last)) {
    return i;
  }
  const std::size_t value = skip_blanks(text, name_end + 1);
  std::size_t start = value;
  std::size_t end = value;
  // A quoted value is hidden between its quotes (to the text's end when unclosed), and the index
  // of its closing quote is returned. An unquoted value runs to the next ';' or the end: in
  // "Server=h;Password=S;", starting after the first ';' hides "S" and returns the last ';'.
  if (value < text.size() && is_quote(text[value])) {
    start = value + 1;
    end = std::min(text.find(text[value], start), text.size());
  } else {
    end = std::min(text.find(';', value), text.size());
  }
  looked_at(end - value);
  // An empty value ("Password=;") records nothing.
  if (end > start) hidden.push_back({start, end});
  return end;
}

std::size_t json_string_end(std::string_view text, std::size_t quote) {
  std::size_t end = quote + 1;
  while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
  return std::min(end, text.size());
}

bool is_json_key(std::string_view text, std::size_t close) {
  const std::size_t after = skip_blanks(text, std::min(close + 1, text.size()));
  return after < text.size() && text[after] == ':';
}

std::size_t json_member(std::string_view text, std::size_t i, std::vector<Span>& hidden) {
  const std::size_t key_end = run_end(text, i + 1, is_option_char);
  // Only a non-empty key made of option chars counts; a key holding spaces, escapes or other bytes
  // returns `i`.
  if (key_end == i + 1 || key_end >= text.size() || text[key_end] != '"') return i;
  std::size_t at = skip_blanks(text, key_end + 1);
  if (at >= text.size() || text[at] != ':') return i;
  const std::string_view key = text.substr(i + 1, key_end - i - 1);
  if (is_client_id(key) || is_url_key(key) || !names_a_secret(key, NameWords::any)) {
    // A key that says no secret returns just past its closing quote, leaving the value unread.
    return key_end + 1;
  }
  const bool numbers = names_a_password(key);
  at = skip_blanks(text, at + 1);
  const auto number_end = [&](std::size_t from) {
    return run_end(text, from, [](char c) {
      return is_ascii_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    });
  };
  // An object or an array: each of its texts but its keys, to the bracket
  // that closes it.
  std::size_t depth = 0;
  std::size_t end = at;
  // The loop runs once for a scalar at depth 0. For '{' or '[' it runs to the matching close and
  // hides each inner string that is not a key: '"token": {"a": "S", "n": 5}' hides "S", and hides
  // 5 only when the key names a password.
  do {
    // An unclosed object or array stops at the text's end.
    if (end >= text.size()) break;
    const char c = text[end];
    if (c == '"') {
      const std::size_t close = json_string_end(text, end);
      // At depth 0 the string is the value itself; an empty string records nothing.
      if ((depth == 0 || !is_json_key(text, close)) && close > end + 1) hidden.push_back({end + 1, close});
      end = std::min(close + 1, text.size());
    } else if (c == '{' || c == '[') {
      ++depth;
      ++end;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
      ++end;
    } else if (is_ascii_digit(c) || (c == '-' && end + 1 < text.size() && is_ascii_digit(text[end + 1]))) {
      const std::size_t number = number_end(end);
      if (numbers) hidden.push_back({end, number});
      end = number;
    } else if (depth > 0) {
      ++end;
    } else {
      // At depth 0, anything else (true, null, a stray '}') stops the scan there and hides
      // nothing.
      break;
    }
  } while (depth > 0);
  looked_at(end - i);
  return std::max(end, key_end + 1);
}

}  // namespace velk::runtime::redaction
