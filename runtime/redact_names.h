#pragma once
// What a name says of its value (a settings key, an option, a variable, a
// header, a query parameter): whether it is a secret, a password, where
// one is, or a command to run. The rule is runtime/redact.h's.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/redact.h"
#include "runtime/shell_words.h"

namespace velk::runtime::redaction {

// Counts what a rule looked at (see t_redact_chars_looked_at).
inline void looked_at(std::size_t chars) { t_redact_chars_looked_at += chars; }

inline bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// A byte of a name's word: a letter, a digit, or one of a character
// beyond ASCII.
inline bool is_name_char(char c) {
  return is_ascii_upper(c) || is_ascii_lower(c) || is_ascii_digit(c) ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The words of a name, lower-cased: runs of letters and digits, split where
// a lower-case letter or digit meets a capital and before the capital that
// starts a capitalised word ("apiKeys": api, keys; "myAPIKey": my, api,
// key; "PGPASSWORD": pgpassword; "x_Token-y.z@w": x, token, y, z, w). A
// password word that its capitals split stays one ("passWord", "PassPhrase",
// "dbPassWd": db, passwd; "PASSword", whose capitals read as an acronym).
// The words are views into a buffer of this thread's, which the next
// split reuses: no name costs an allocation once the buffer is large.
class NameSplit {
 public:
  [[nodiscard]] std::size_t size() const { return spans_.size(); }
  [[nodiscard]] bool empty() const { return spans_.empty(); }
  [[nodiscard]] std::string_view operator[](std::size_t k) const {
    return std::string_view(lower_).substr(spans_[k].start, spans_[k].end - spans_[k].start);
  }
  [[nodiscard]] std::string_view front() const { return (*this)[0]; }
  [[nodiscard]] std::string_view back() const { return (*this)[size() - 1]; }

  void split(std::string_view name);

 private:
  // Whether the word before `word` (which starts at `word`) and the word
  // being ended are one password word that a capital split: together they
  // end with one, which begins in the word before.
  [[nodiscard]] bool one_password_word(std::size_t before, std::size_t word) const;

  std::string lower_;
  std::vector<TextSpan> spans_;
};

// The words of `name`, in this thread's split, which the next call reuses.
const NameSplit& name_words(std::string_view name);

// Which words of a name say what its value is: the last one of an option,
// a variable or a header ("--token-file" names a file), any one of a
// settings key or a query parameter ("tokenLimit").
enum class NameWords { last, any };

// The one rule for a name that says its value is a secret: a word that is,
// or ends with, a secret word or its plural, or names a password the short
// way ("--api-key", "X-Auth-Token", "API_KEY", "smtpPass", "db_pass",
// "-storepass"; not "--token-file", "--auth-header", "-keystore",
// "COMPASS"), but for a name whose last word says where the secret is
// ("passwordFile", "pass_file": a path, shown as options' are).
bool names_a_secret(std::string_view name, NameWords which);

// An option that turns one thing off and so takes no value ("--no-pass",
// "-no-password"). Only an option, and only "no" and one word: a variable
// or a key such as "NO_REPLY_PASSWORD" holds the password of a no-reply
// mailbox.
bool turns_off(std::string_view option);

// A name whose last word names a password the short way ("-passin",
// "DB_PASS").
bool last_word_is_pass(std::string_view name);

// A key whose numbers are hidden too: its last word names a password or a
// secret.
bool names_a_password(std::string_view name);

// A name whose last word says its value is a command to run
// ("ProxyCommand", "GIT_SSH_COMMAND", "core.sshCommand").
bool names_a_command(std::string_view name);

// A query parameter whose value is a secret: one whose name says so, and
// "sig" (the signature of signed URLs).
bool is_secret_parameter(std::string_view name);

// A settings key whose value is a URL ("baseUrl", "tokenURL"), and the key
// of an OAuth client's id, which is no secret.
bool is_url_key(std::string_view key);
bool is_client_id(std::string_view key);

}  // namespace velk::runtime::redaction
