#pragma once
// Secrets in values of any kind: URLs (their user information, queries and
// webhooks' paths), connection strings, JSON objects, and the settings'
// own sections.

#include <cstddef>
#include <string_view>
#include <vector>

#include "runtime/json.h"
#include "runtime/redact_words.h"

namespace velk::runtime::redaction {

// What a hidden text is shown as.
inline constexpr std::string_view k_redacted = "<redacted>";

// Each value of an object or an array; anything else as a whole.
void redact_values(JsonValue& value);

// A URL text keeps its scheme, host, port and path (but a webhook's
// secret); user information, query and fragment become "<redacted>".
void redact_url(JsonValue& value);

// Every text of the value: the value of a key that names a secret.
// Booleans and numbers (a "maxTokens" limit) say nothing secret and stay,
// but for numbers under a key that names a password (`numbers`).
void redact_texts(JsonValue& value, bool numbers);

// An OAuth section keeps what names the client and where it signs in; all
// else (client secrets, tokens) is redacted.
void redact_oauth(JsonValue::Object& oauth);

// At `i`, just after "//": the user information of the authority there
// is hidden; returns where it ends ("@" stays), or `i`.
std::size_t hide_user_information(std::string_view text, std::size_t i, std::vector<Span>& hidden);

// At `i`, just after a URL's user information: when the host is a
// webhook's whose path is its secret (Slack's, Discord's), the path but
// for the kind of hook is hidden; returns where the path ends, or `i`.
std::size_t hide_webhook_path(std::string_view text, std::size_t i, std::vector<Span>& hidden);

// At `i`, the start of a part of a ";"-separated connection string: the
// value of a "Password=…" there (a name whose last word names a secret)
// is hidden. Returns where the value ends, or `i`.
std::size_t hide_connection_secret(std::string_view text, std::size_t i,
                                   std::vector<Span>& hidden);

// The closing quote of the JSON string at `quote`, past the escapes in it;
// the text's end when it is open.
std::size_t json_string_end(std::string_view text, std::size_t quote);

// Whether the JSON string that `close` closes is a key: a ':' follows.
bool is_json_key(std::string_view text, std::size_t close);

// A member of a JSON object whose key says that it holds a secret, as a
// setting's key would ('{"password":"S"}', '"apiKey": "S"'), at `i`, a
// double quote: the texts of its value, and its numbers when the key
// names a password. Returns where the value ends, past the key when the
// key says no secret, or `i` when no key stands there.
std::size_t json_member(std::string_view text, std::size_t i, std::vector<Span>& hidden);

}  // namespace velk::runtime::redaction
