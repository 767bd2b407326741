#pragma once
// What the model must not read of the user's settings and commands: the
// system prompt shows the settings through redacted_settings_json, and
// texts that quote a hook command (its feedback) quote it through
// redact_command_secrets.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/json.h"
#include "runtime/settings.h"

namespace velk::runtime {

// A name says that its value is a secret when a word of it (split at case
// changes and punctuation) is or ends with key, token, secret, password,
// passwd, pwd, passphrase, credential, auth, authorization, cookie,
// bearer, signature or jwt, or their plurals ("apiKeys", "PGPASSWORD"; not
// "author" or "keybindings"), or ends with "pass" ("smtpPass", "DB_PASS",
// "-storepass"; not "compass", "bypass" and the other words that merely
// end in it); of a settings key, a JSON body's key or a query parameter any
// word, of an option, a variable or a header the last ("--auth-header"
// holds none). A password word that capitals split is one ("passWord",
// "--passPhrase", "--PASSword").
// A name whose last word says file or path holds where a secret is, no
// secret ("passwordFile", "--token-file"), and an option whose first word
// is "no" ("--no-pass") holds none either.

// The merged settings as shown in the prompt, which goes to the model with
// every request. "<redacted>" replaces: the values of "env", and of "env",
// "headers", "headersHelper" and "args" of MCP server entries; anywhere in
// the tree, every text under a key that says it holds a secret (booleans
// stay, and numbers too but under a key whose last word is a password, a
// pass or a secret: "maxTokens" stays), but for "clientId" and keys ending
// in "url"; in every "oauth" object, all but clientId, the URLs,
// callbackPort and scopes. URLs under keys ending in "url" keep scheme,
// host, port and path only. In every other text: a URL's user information
// (scheme-relative "//u:p@h" too), the value of a query parameter that
// says it is a secret ("token", "sig", "pass", …) and of a "Password=…;"
// part of a connection string. Of a Slack or Discord webhook URL, whose
// path is its secret, the path but for the kind of hook
// ("https://hooks.slack.com/services/<redacted>"). In hook, statusLine and
// MCP server commands also what redact_command_secrets hides.
[[nodiscard]] JsonValue redacted_settings_json(const MergedSettings& settings);

// A shell command as written but for the credentials it carries. Its
// words are read as the shell joins them (quotes, bash's $'…', backslashes,
// line continuations, "$((…))" as it stands; a here-document given to a
// shell as commands; comments and other here-documents as written, where a
// secret's value runs to the end of its word), a word that may be a
// command ("sh -c '…'", env's -S'…', "ProxyCommand=…", an alias's value)
// again as one, five
// levels deep, and what a secret's characters were written as becomes
// "<redacted>", its quotes and line continuations kept ("-p$'<redacted>'",
// "--password=\"<redacted>\"'<redacted>'" of --password="ab"'S'). The
// credentials: those of
// any text (above), the password of "-u user:pass" (the user when the
// password is empty: "-u sk_live_…:"), the value of an option (one dash
// or two) or variable whose name says it is a secret ("--password=",
// "--token", "-storepass", "API_KEY=", "DB_PASS+=", "//registry/:_authToken="; of
// openssl's "-passin pass:S" only S, while "env:VAR" and "file:PATH" show;
// not the kind of key of openssl's "-newkey rsa:4096"), the rest of the
// word from such a "NAME=" given to an option ("--from-literal=password=S")
// or in a list ("-o uid=1,password=S", "--set a=1,db.password=S"), the
// value of a header naming one ("Authorization", "Cookie", "X-Api-Key";
// an Authorization scheme word stays), the token after "Bearer", the
// texts of a JSON member whose key names one ('{"password":"S"}'), and the
// passwords of programs that take one their own way, after the program's
// name only: "mysql -pS" (glued), "sshpass -p S", "docker login -p S"
// (podman, az and the like), curl's "-b 'name=value'", "redis-cli -a S",
// "sqlcmd -P S", the ldap tools' "-w S", "zip -P S", "7z -pS", "htpasswd
// -b FILE USER S", "smbclient -U user%S", "smbclient //host/share S",
// "-o username=user%S", FreeRDP's "/p:S", "ssh-keygen -N S", "keytool
// -new S", "openssl enc -k S" and "-K HEX", and the secret values of "aws
// configure set NAME VALUE" and the like.
[[nodiscard]] std::string redact_command_secrets(std::string_view command);

// The characters this thread's redaction looked at, added once per scan (a
// run, a search, the words of a name), never per byte: for tests that check
// the rules stay linear in what they are given, whatever it holds.
inline thread_local std::uint64_t t_redact_chars_looked_at = 0;

}  // namespace velk::runtime
