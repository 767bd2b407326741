#include "runtime/redact.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/utf8.h"
#include "runtime/shell_words.h"

namespace velk::runtime {
namespace {

constexpr std::string_view k_redacted = "<redacted>";

void looked_at(std::size_t chars) { t_redact_chars_looked_at += chars; }

// Each value of an object or an array; anything else as a whole.
void redact_values(JsonValue& value) {
  if (JsonValue::Object* map = value.as_object()) {
    for (auto& [key, entry] : *map) entry = JsonValue(k_redacted);
  } else if (JsonValue::Array* list = value.as_array()) {
    for (JsonValue& entry : *list) entry = JsonValue(k_redacted);
  } else {
    value = JsonValue(k_redacted);
  }
}

enum class Webhook { none, slack, discord };

// The webhook service whose URLs carry their secret in the path, by host.
Webhook webhook_of(std::string_view authority) {
  looked_at(authority.size());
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
    const std::size_t kind_end = path.find('/', 1);
    return path.starts_with('/') && kind_end != std::string_view::npos ? kind_end + 1
                                                                       : std::string_view::npos;
  }
  const std::size_t hooks = path.find("/webhooks/");
  return path.starts_with("/api/") && hooks != std::string_view::npos
             ? hooks + std::string_view("/webhooks/").size()
             : std::string_view::npos;
}

// A URL's path, with the secret of a webhook's as "<redacted>".
void append_path(std::string_view authority, std::string_view path, std::string& out) {
  const std::size_t shown = webhook_path_shown(authority, path);
  out += path.substr(0, shown);
  if (shown < path.size()) out += k_redacted;
}

// A URL text keeps its scheme, host, port and path (but a webhook's
// secret); user information, query and fragment become "<redacted>".
void redact_url(JsonValue& value) {
  const std::string* text = value.as_string();
  if (text == nullptr) return;
  std::string_view rest = *text;
  looked_at(rest.size());
  std::string out;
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

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) {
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

  void split(std::string_view name) {
    looked_at(name.size());
    // The room a long name took is not kept for the short ones after it.
    constexpr std::size_t k_kept = 4096;
    if (lower_.capacity() > k_kept && name.size() <= k_kept) {
      std::string().swap(lower_);
      std::vector<TextSpan>().swap(spans_);
    }
    lower_.clear();
    spans_.clear();
    std::size_t start = 0;
    bool split_by_case = false;
    const auto end_word = [&](bool next_split_by_case) {
      if (split_by_case && !spans_.empty() && one_password_word(spans_.back().start, start)) {
        spans_.back().end = lower_.size();
      } else {
        spans_.push_back({start, lower_.size()});
      }
      start = lower_.size();
      split_by_case = next_split_by_case;
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      if (!is_name_char(c)) {
        if (lower_.size() > start) end_word(false);
        continue;
      }
      if (lower_.size() > start && is_ascii_upper(c)) {
        const char before = name[i - 1];
        const bool after_lower = is_ascii_lower(before) || is_ascii_digit(before);
        const bool starts_word =
            is_ascii_upper(before) && i + 1 < name.size() && is_ascii_lower(name[i + 1]);
        if (after_lower || starts_word) end_word(true);
      }
      lower_.push_back(is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c);
    }
    if (lower_.size() > start) end_word(false);
  }

 private:
  // Whether the word before `word` (which starts at `word`) and the word
  // being ended are one password word that a capital split: together they
  // end with one, which begins in the word before.
  [[nodiscard]] bool one_password_word(std::size_t before, std::size_t word) const {
    static constexpr std::string_view k_words[] = {"password", "passwords", "passwd", "passphrase",
                                                   "passphrases"};
    const std::string_view both = std::string_view(lower_).substr(before);
    return std::ranges::any_of(k_words, [&](std::string_view one) {
      return both.ends_with(one) && lower_.size() - word < one.size();
    });
  }

  std::string lower_;
  std::vector<TextSpan> spans_;
};

const NameSplit& name_words(std::string_view name) {
  thread_local NameSplit split;
  split.split(name);
  return split;
}

// Whether `word` is, or ends with, one of `words`, or its plural.
bool ends_in_one_of(std::string_view word, std::span<const std::string_view> words) {
  looked_at(word.size());
  // Most words end in another letter than any of `words`.
  const auto ends_with = [](std::string_view text, std::string_view end) {
    return !text.empty() && text.back() == end.back() && text.ends_with(end);
  };
  const std::string_view singular =
      word.ends_with('s') ? word.substr(0, word.size() - 1) : std::string_view();
  return std::ranges::any_of(words, [&](std::string_view end) {
    return ends_with(word, end) || ends_with(singular, end);
  });
}

constexpr std::string_view k_secret_words[] = {
    "key",        "token", "secret", "password", "passwd",    "pwd",           "passphrase",
    "credential", "auth",  "cookie", "bearer",   "signature", "authorization", "jwt"};

// A word that is, or ends with, one naming a secret, or its plural:
// "apikey", "PGPASSWORD" and "keys" are, "author" and "keybindings" are not.
bool is_secret_word(std::string_view word) { return ends_in_one_of(word, k_secret_words); }

// Whether a name whose last letter is `c` may say that it is a secret: as
// a word of k_secret_words, a plural, "pass" or openssl's "passin" and
// "passout" end.
bool may_end_a_secret(char c) {
  static constexpr auto k_last = [] {
    std::array<bool, 256> last{};
    for (const std::string_view word : k_secret_words) last[static_cast<unsigned char>(word.back())] = true;
    for (const char end : {'s', 'n', 't'}) last[static_cast<unsigned char>(end)] = true;
    for (char upper = 'A'; upper <= 'Z'; ++upper) {
      last[static_cast<unsigned char>(upper)] = last[static_cast<unsigned char>(upper - 'A' + 'a')];
    }
    return last;
  }();
  return k_last[static_cast<unsigned char>(c)];
}

// A word that names a password the short way, by ending in "pass"
// ("pass", "storepass", "DBPASS", "SSHPASS"), and openssl's "passin" and
// "passout"; the English words that merely end in it ("bypass", "compass",
// "encompass", "overpass", "underpass", "surpass", "trespass") do not.
bool is_pass_word(std::string_view word) {
  static constexpr std::string_view k_words[] = {"bypass",    "compass", "overpass",
                                                 "underpass", "surpass", "trespass"};
  if (word.ends_with("passin") || word.ends_with("passout")) return true;
  return word.ends_with("pass") &&
         std::ranges::none_of(k_words, [&](std::string_view end) { return word.ends_with(end); });
}

// A word naming a password or a secret, which may well be all digits (a
// PIN, a numeric database password), unlike a key or a token count.
bool is_password_word(std::string_view word) {
  static constexpr std::string_view k_words[] = {"password", "passwd", "pwd", "passphrase",
                                                 "secret"};
  return ends_in_one_of(word, k_words) || is_pass_word(word);
}

// An option that turns one thing off and so takes no value ("--no-pass",
// "-no-password"). Only an option, and only "no" and one word: a variable
// or a key such as "NO_REPLY_PASSWORD" holds the password of a no-reply
// mailbox.
bool turns_off(std::string_view option) {
  const NameSplit& words = name_words(option);
  return words.size() == 2 && words.front() == "no";
}

// A name's last word that says its value is where a secret is, not the
// secret: "passwordFile", "--token-path", "key_files".
bool says_where(std::string_view word) {
  static constexpr std::string_view k_words[] = {"file", "path", "filename"};
  return std::ranges::any_of(k_words, [&](std::string_view place) {
    return word == place || (word.size() == place.size() + 1 && word.starts_with(place) &&
                             word.ends_with('s'));
  });
}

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
bool names_a_secret(std::string_view name, NameWords which) {
  // Of a name's last word, its last letter shows most that say nothing.
  if (which == NameWords::last) {
    std::size_t end = name.size();
    while (end > 0 && !is_name_char(name[end - 1])) --end;
    if (end == 0 || !may_end_a_secret(name[end - 1])) {
      looked_at(name.size());
      return false;
    }
  }
  const NameSplit& words = name_words(name);
  if (words.empty() || says_where(words.back())) return false;
  const auto says_secret = [](std::string_view word) {
    return is_secret_word(word) || is_pass_word(word);
  };
  if (which == NameWords::last) return says_secret(words.back());
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (says_secret(words[k])) return true;
  }
  return false;
}

bool last_word_is_pass(std::string_view name) {
  const NameSplit& words = name_words(name);
  return !words.empty() && is_pass_word(words.back());
}

// A key whose numbers are hidden too: its last word names a password or a
// secret.
bool names_a_password(std::string_view name) {
  const NameSplit& words = name_words(name);
  return !words.empty() && is_password_word(words.back());
}

// A name whose last word says its value is a command to run
// ("ProxyCommand", "GIT_SSH_COMMAND", "core.sshCommand").
bool names_a_command(std::string_view name) {
  const NameSplit& words = name_words(name);
  return !words.empty() && words.back() == "command";
}

// A query parameter whose value is a secret: one whose name says so, and
// "sig" (the signature of signed URLs).
bool is_secret_parameter(std::string_view name) {
  return names_a_secret(name, NameWords::any) || platform::ascii_iequals(name, "sig");
}

bool is_url_key(std::string_view key) {
  looked_at(key.size());
  return platform::ascii_lower(key).ends_with("url");
}
bool is_client_id(std::string_view key) { return platform::ascii_iequals(key, "clientId"); }

// Every text of the value: the value of a key that names a secret.
// Booleans and numbers (a "maxTokens" limit) say nothing secret and stay,
// but for numbers under a key that names a password (`numbers`).
void redact_texts(JsonValue& value, bool numbers) {
  if (value.as_string() != nullptr || (numbers && value.is_number())) {
    value = JsonValue(k_redacted);
  } else if (JsonValue::Array* list = value.as_array()) {
    for (JsonValue& entry : *list) redact_texts(entry, numbers);
  } else if (JsonValue::Object* map = value.as_object()) {
    for (auto& [key, entry] : *map) redact_texts(entry, numbers || names_a_password(key));
  }
}

// An OAuth section keeps what names the client and where it signs in; all
// else (client secrets, tokens) is redacted.
void redact_oauth(JsonValue::Object& oauth) {
  for (auto& [key, entry] : oauth) {
    if (is_client_id(key) || key == "callbackPort" || key == "scopes") continue;
    if (is_url_key(key) && entry.as_string() != nullptr) {
      redact_url(entry);
    } else {
      entry = JsonValue(k_redacted);
    }
  }
}

bool is_token_end(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '`' ||
         c == ';' || c == '|' || c == '&' || c == '(' || c == ')' || c == '<' || c == '>';
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_quote(char c) { return c == '"' || c == '\''; }
bool is_option_char(char c) { return is_word_char(c) || c == '-' || c == '.'; }
bool is_header_char(char c) { return is_word_char(c) || c == '-'; }

// A stretch of a text shown as "<redacted>".
using Span = TextSpan;

// Bytes that split a command into words and commands.
bool splits_a_command(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' ||
         c == ')' || c == '`' || c == '<' || c == '>';
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool ends_a_command(char c) {
  return c == ';' || c == '|' || c == '&' || c == '\n' || c == '(' || c == ')' || c == '`';
}

// Whether a word's value is a JSON object ('{"user": "ann"}'), data for a
// program, not a command given to it; a brace group ("{ make; }") is none.
bool holds_a_json_object(std::string_view value) {
  const std::size_t brace = value.find_first_not_of(" \t\n");
  if (brace == std::string_view::npos || value[brace] != '{') return false;
  const std::size_t next = value.find_first_not_of(" \t\n", brace + 1);
  return next != std::string_view::npos && (value[next] == '"' || value[next] == '}');
}

std::string_view program_name(std::string_view word) {
  looked_at(word.size());
  const std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// One word of a command: where it stands (a quote that opens it
// included), and its text without the quotes at its ends (a word as
// written may open the quoted command of "sh -c '…'").
struct Word {
  std::size_t start = 0;
  std::string_view bare;
  std::string_view name;  // the program it names, if it runs one: `bare` after its last "/"
};

// The words of a text's simple commands, one command after another.
class Commands {
 public:
  void clear() {
    words_.clear();
    ends_.clear();
  }
  void add(Word word) {
    word.name = program_name(word.bare);
    words_.push_back(word);
  }
  // Ends the command being read, when it has a word.
  void end_command() {
    if (words_.size() > (ends_.empty() ? 0 : ends_.back())) ends_.push_back(words_.size());
  }
  [[nodiscard]] std::size_t size() const { return ends_.size(); }
  [[nodiscard]] std::span<const Word> operator[](std::size_t k) const {
    const std::size_t first = k == 0 ? 0 : ends_[k - 1];
    return std::span<const Word>(words_).subspan(first, ends_[k] - first);
  }

 private:
  std::vector<Word> words_;
  std::vector<std::size_t> ends_;
};

// A word that stands before a command's name: a reserved word of the
// shell's, or a builtin that runs the command after it ("then alias …",
// "builtin alias …").
bool leads_a_command(std::string_view word) {
  static constexpr std::string_view k_words[] = {"!",     "{",     "if",   "then",    "elif",   "else",
                                                 "while", "until", "do",   "time",    "builtin", "command"};
  return std::ranges::find(k_words, word) != std::end(k_words);
}

// A command's words as the shell joins them, one after another with what
// stands between them (a blank as one space, operators as written, an
// empty word as ""): the text the rules read, where each byte of it comes
// from, and the words of its simple commands. Laid out once from the
// reader's pieces, which no rule reads again; its room is kept from one
// command to the next.
class JoinedWords {
 public:
  const ShellText* shell = nullptr;
  std::string text;
  std::vector<unsigned char> in_word;  // which bytes of `text` are a word's
  std::vector<std::size_t> word_at;    // where each word starts in `text`
  // Where in its value each word holds a command the rules leave to their
  // reading of it as one (npos: none; see command_from), and those
  // commands' stretches of `text`, in order.
  std::vector<std::size_t> command_at;
  std::vector<Span> command_parts;
  // Where in its value each word of an alias command holds the command
  // it defines ("s=sshpass -p S ssh h"; npos: none).
  std::vector<std::size_t> alias_value_at;
  Commands commands;
  // The simple command of each "<<" or "<<-" operator: (piece, command).
  std::vector<std::pair<std::size_t, std::size_t>> here_commands;

  void lay_out(const ShellText& read, std::string_view written) {
    shell = &read;
    text.clear();
    in_word.clear();
    commands.clear();
    here_commands.clear();
    command_parts.clear();
    // The joined text is never longer than the written one (an unclosed
    // quote alone at the end, "'", gives the two bytes of an empty word),
    // so that the words' views into it stay valid.
    text.reserve(written.size() + 2);
    word_at.resize(read.words.size());
    command_at.assign(read.words.size(), std::string_view::npos);
    alias_value_at.assign(read.words.size(), std::string_view::npos);
    looked_at(written.size());
    std::size_t run = std::string_view::npos;  // where the current word of a command starts
    bool after_env = false;
    bool first_word = true;  // of its simple command, the command's name
    bool alias = false;      // the simple command is an alias command
    const auto end_run = [&] {
      if (run != std::string_view::npos) commands.add(bare_word(run, text.size()));
      run = std::string_view::npos;
    };
    for (std::size_t p = 0; p < read.pieces.size(); ++p) {
      const ShellPiece& piece = read.pieces[p];
      const std::string_view as_written =
          written.substr(piece.text.start, piece.text.end - piece.text.start);
      if (piece.kind == ShellPiece::Kind::word) {
        const std::string_view value = read.value(piece.word);
        if (run == std::string_view::npos) run = text.size();
        word_at[piece.word] = text.size();
        text += value.empty() ? std::string_view("\"\"") : value;
        in_word.insert(in_word.end(), value.empty() ? 2 : value.size(), value.empty() ? 0 : 1);
        command_at[piece.word] = command_from(piece.word, after_env);
        alias_value_at[piece.word] = alias ? alias_value(piece.word) : std::string_view::npos;
        if (command_at[piece.word] != std::string_view::npos) {
          command_parts.push_back({word_at[piece.word] + command_at[piece.word], text.size()});
        }
        after_env = after_env || program_name(value) == "env";
        if (first_word) {
          alias = value == "alias";
          first_word = leads_a_command(value);
        }
      } else if (piece.kind == ShellPiece::Kind::blank) {
        end_run();
        text += ' ';
        in_word.push_back(0);
      } else if (piece.kind == ShellPiece::Kind::op) {
        // A redirection stays with its word ("2>/dev/null"); the others end
        // the word and the simple command.
        if (ends_a_command(as_written.front())) {
          end_run();
          commands.end_command();
          after_env = false;
          first_word = true;
          alias = false;
        } else if (run == std::string_view::npos) {
          run = text.size();
        }
        if (as_written.starts_with("<<") && !as_written.starts_with("<<<")) {
          here_commands.emplace_back(p, commands.size());
        }
        text += as_written;
        in_word.resize(text.size(), 0);
      }
    }
    end_run();
    commands.end_command();
  }

  // A run of the text, [start, end), as a word: the quotes that no word
  // holds (an empty word's) left off its ends.
  [[nodiscard]] Word bare_word(std::size_t start, std::size_t end) const {
    std::size_t first = start;
    while (first < end && is_quote(text[first]) && in_word[first] == 0) ++first;
    while (end > first && is_quote(text[end - 1]) && in_word[end - 1] == 0) --end;
    return Word{start, std::string_view(text).substr(first, end - first), {}};
  }

  // The word whose byte `at` is (the last one starting at or before it).
  [[nodiscard]] std::size_t word_of(std::size_t at) const {
    const auto after = std::ranges::upper_bound(word_at, at);
    return after == word_at.begin() ? 0 : static_cast<std::size_t>(after - word_at.begin()) - 1;
  }
  [[nodiscard]] std::size_t word_end(std::size_t w) const {
    return word_at[w] + shell->value(w).size();
  }

  // The end of a value that starts at `at`, a byte of a word: the word's
  // end, but inside the command a word holds none (its own reading finds
  // its values).
  [[nodiscard]] std::size_t value_end(std::size_t at) const {
    const std::size_t w = word_of(at);
    const bool in_command =
        command_at[w] != std::string_view::npos && at != word_at[w] && at >= word_at[w] + command_at[w];
    return in_command ? at : word_end(w);
  }

 private:
  // Where word `w` holds a command given to another, to be read again as
  // one: after env's -S ("env -S'sshpass -p S ssh h'"); after the "NAME="
  // of a name that says command ("ProxyCommand=…", "GIT_SSH_COMMAND=…");
  // from its start when it opens with a quote and is no option ("bash -c
  // \"PGPASSWORD=S psql\"", "ssh h 'cd /srv && make'"; not
  // "--password='a b'"). Only a word whose value holds a blank or an
  // operator holds one.
  [[nodiscard]] std::size_t command_from(std::size_t w, bool after_env) const {
    constexpr std::size_t k_none = std::string_view::npos;
    const ShellWord& word = shell->words[w];
    if (!word.splits) return k_none;
    const std::string_view value = shell->value(w);
    if (after_env) {
      if (value.starts_with("--split-string=")) return 15;
      if (value.starts_with("-S")) return 2;
    }
    const std::size_t equals = value.find('=');
    if (equals != std::string_view::npos && equals > 0 &&
        std::ranges::all_of(value.substr(0, equals), is_option_char) &&
        names_a_command(value.substr(0, equals))) {
      return equals + 1;
    }
    if (value.starts_with('-') || holds_a_json_object(value)) return k_none;
    const ShellQuote* quote = shell->quoted_at(shell->from[word.chars.start].start);
    return quote != nullptr && quote->start == word.text.start ? 0 : k_none;
  }

  // Where word `w` of an alias command holds the command it defines: after
  // the "=" of NAME=VALUE, NAME being letters, digits and "_-." (not
  // alias's own -p), when VALUE holds a blank or an operator. A NAME that
  // says secret keeps the reading of a variable's, whose value is hidden.
  [[nodiscard]] std::size_t alias_value(std::size_t w) const {
    constexpr std::size_t k_none = std::string_view::npos;
    if (!shell->words[w].splits) return k_none;
    const std::string_view value = shell->value(w);
    const std::size_t equals = value.find('=');
    if (equals == std::string_view::npos || equals == 0 || value.starts_with('-')) return k_none;
    const std::string_view name = value.substr(0, equals);
    if (!std::ranges::all_of(name, is_option_char) || names_a_secret(name, NameWords::last)) {
      return k_none;
    }
    return equals + 1;
  }
};

// The text the rules read: a text as written, where quotes hold a value
// together and blanks and quotes end a token; or a command's words as the
// shell joins them (`words`), where a value runs to the end of its word
// whatever the word holds (but see JoinedWords::value_end). A part of a
// value (a URL's host, the token after "Bearer") ends where it would as
// written.
struct Scan {
  std::string_view text;
  const JoinedWords* words = nullptr;

  [[nodiscard]] bool joined() const { return words != nullptr; }
  [[nodiscard]] bool in_word(std::size_t at) const {
    return words != nullptr && at < text.size() && words->in_word[at] != 0;
  }
  // Whether `at` is no byte of a token (as written) or of a word (joined).
  [[nodiscard]] bool value_ends(std::size_t at) const {
    if (at >= text.size()) return true;
    return joined() ? words->in_word[at] == 0 : is_token_end(text[at]);
  }
  // A quote that holds a value together, not one a word holds.
  [[nodiscard]] bool quote_at(std::size_t at) const {
    return at < text.size() && is_quote(text[at]) && !in_word(at);
  }
  // The end of a token or a word's value from `at`, a byte of it.
  [[nodiscard]] std::size_t value_end(std::size_t at) const {
    if (joined()) return in_word(at) ? words->value_end(at) : at;
    while (at < text.size() && !is_token_end(text[at])) ++at;
    return at;
  }
};

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}

bool starts_with_ignoring_case(std::string_view text, std::size_t at, std::string_view word) {
  return text.size() - at >= word.size() &&
         platform::ascii_iequals(text.substr(at, word.size()), word);
}

// As written, the end of the word at `at` as the shell would read it
// there: over quotes and what a backslash quotes, to a blank or an
// operator.
std::size_t written_word_end(std::string_view text, std::size_t at) {
  const std::size_t start = at;
  while (at < text.size() && !splits_a_command(text[at]) && text[at] != '\r') {
    if (is_quote(text[at])) {
      at = std::min(text.find(text[at], at + 1), text.size());
      if (at < text.size()) ++at;
    } else {
      at += text[at] == '\\' ? 2 : 1;
    }
  }
  at = std::min(at, text.size());
  looked_at(at - start);
  return at;
}

// The value at `at`: what a quote there holds, else the token or word. As
// written, where the reader stops (a comment, a here-document, a depth it
// does not read), a value that goes on past a quote ('S'09Z, ab"cd S")
// runs to the end of its word: a secret's rest is hidden, not shown.
Span value_span(const Scan& s, std::size_t at) {
  const std::string_view text = s.text;
  const bool quoted = at < text.size() && s.quote_at(at);
  const std::size_t end = quoted ? std::min(text.find(text[at], at + 1), text.size()) : s.value_end(at);
  looked_at(end - at);
  if (s.joined() || at >= text.size()) return {quoted ? at + 1 : at, end};
  const std::size_t word_end = written_word_end(text, at);
  // A value that is one quoted stretch keeps its closing quote.
  return {quoted ? at + 1 : at, quoted && end + 1 == word_end ? end : std::max(end, word_end)};
}

// Hides the token at `at` (nothing when there is none); returns where it
// ends. As written, a token is a value (see value_span).
std::size_t hide_token(const Scan& s, std::size_t at, std::vector<Span>& hidden) {
  const std::string_view text = s.text;
  std::size_t start = at;
  std::size_t end = at;
  if (s.joined()) {
    while (end < text.size() && !is_token_end(text[end])) ++end;
    looked_at(end - at);
  } else {
    const Span value = value_span(s, at);
    start = value.start;
    end = value.end;
  }
  if (end > start) hidden.push_back({start, end});
  return end;
}

// Hides the value at `at` (a token or a word, or what a quote around it
// holds, the quotes kept) from `secret_from` on (an offset into the
// value); returns where the value ends.
std::size_t hide_value(const Scan& s, std::size_t at, std::vector<Span>& hidden,
                       std::size_t secret_from = 0) {
  const Span value = value_span(s, at);
  if (value.end - value.start > secret_from) hidden.push_back({value.start + secret_from, value.end});
  return value.end;
}

// The end of the run of `text` from `at` whose characters pass `keep`.
template <typename Pred>
std::size_t run_end(std::string_view text, std::size_t at, Pred keep) {
  const std::size_t start = at;
  while (at < text.size() && keep(text[at])) ++at;
  looked_at(at - start + 1);
  return at;
}

// Whether the value at `at` names a kind of key, as openssl's "-newkey"
// takes it: "rsa:4096", "ec:params.pem", "ed25519".
bool is_key_algorithm(const Scan& s, std::size_t at) {
  static constexpr std::string_view k_algorithms[] = {"rsa",    "rsa-pss", "dsa",     "ec",
                                                      "dh",     "dhx",     "ed25519", "ed448",
                                                      "x25519", "x448",    "sm2",     "param"};
  if (at < s.text.size() && s.quote_at(at)) ++at;
  const std::size_t end = run_end(s.text, at, [](char c) { return c != ':' && !is_token_end(c); });
  const std::string algorithm = platform::ascii_lower(s.text.substr(at, end - at));
  return std::ranges::find(k_algorithms, algorithm) != std::end(k_algorithms);
}

// The credentials a command carries, at `i`, the start of a token (or of
// a list's item): the value of "-u user:pass" (and --user, -U,
// --proxy-user; the user when the password is empty, an API key as the
// user: "-u sk_live_…:"), of an option or a variable whose name says it is
// a secret ("--password=…", "--token …", "API_KEY=…", "DB_PASS+=…", npm's
// "//registry/:_authToken=…", "-o a=1,password=…"; also when given to an
// option: "--from-literal=password=…"), of a header naming one
// ("X-Api-Key: …", "Cookie: …", "Authorization: Basic …", the scheme word
// kept) and the token after "Bearer". Returns where what it read ends, or
// `i` when nothing there is a credential.
std::size_t command_credential(const Scan& s, std::size_t i, std::vector<Span>& hidden) {
  const std::string_view text = s.text;
  const bool token_start = i == 0 || s.value_ends(i - 1);
  // Each rule starts where a token or a word starts, or after ',' or ':':
  // never after a letter, a digit, '_' or '-' of the same token.
  if (!token_start && (is_word_char(text[i - 1]) || text[i - 1] == '-')) return i;
  if (token_start && text[i] == '-') {
    // "-u user:pass", "-uuser:pass", "--user=user:pass": the part after ":".
    const std::size_t name_end = run_end(text, i, is_option_char);
    const std::string_view option = text.substr(i, name_end - i);
    std::size_t at = i;
    if (option == "-u" || option == "-U" || option == "--user" || option == "--proxy-user") {
      at = name_end < text.size() && text[name_end] == '=' && option.starts_with("--")
               ? name_end + 1
               : skip_blanks(text, name_end);
    } else if (option.size() > 2 && (option[1] == 'u' || option[1] == 'U')) {
      at = i + 2;
    }
    if (at != i && at < text.size() && text[at] != '-') {
      const std::size_t value = s.quote_at(at) ? at + 1 : at;
      const std::size_t user_end = s.value_end(value);
      looked_at(2 * (user_end - value));
      const std::size_t colon = text.substr(value, user_end - value).find(':');
      if (colon != std::string_view::npos) {
        // "-u :" (no user, no password) asks for other ways to sign in.
        if (colon > 0 && value + colon + 1 == user_end) {
          hidden.push_back({value, value + colon});
          return user_end;
        }
        return hide_value(s, at, hidden, colon + 1);
      }
    }
  }
  // npm's per-registry settings: "//registry.example/:_authToken"; an
  // item of a list ("-o uid=1,password=S", helm's "--set a=1,db.password=S").
  const bool npm_key = i >= 2 && text[i - 1] == ':' && text[i - 2] == '/';
  const bool list_item = i > 0 && text[i - 1] == ',';
  if ((token_start || npm_key || list_item) &&
      (is_word_char(text[i]) || (text[i] == '-' && !list_item))) {
    const std::size_t name_end = run_end(text, i, is_option_char);
    std::string_view name = text.substr(i, name_end - i);
    const std::size_t dashes = name.starts_with('-') ? (name.substr(1).starts_with('-') ? 2 : 1) : 0;
    name.remove_prefix(dashes);
    // "NAME=", and a variable's "NAME+=", which adds to it.
    std::size_t equals = std::string_view::npos;
    if (name_end < text.size() && text[name_end] == '=') {
      equals = name_end;
    } else if (dashes == 0 && name_end + 1 < text.size() && text[name_end] == '+' &&
               text[name_end + 1] == '=') {
      equals = name_end + 1;
    }
    if (!name.empty() && names_a_secret(name, NameWords::last) &&
        !(dashes > 0 && turns_off(name)) && name_end < text.size()) {
      // openssl's pass phrase arguments: "pass:S" holds the password,
      // "env:VAR", "file:PATH", "fd:N" and "stdin" say where it is.
      const bool pass_argument = dashes > 0 && last_word_is_pass(name);
      const auto hide_option_value = [&](std::size_t value) {
        // openssl's "-newkey rsa:4096" names the kind of key to make.
        if (dashes > 0 && name == "newkey" && is_key_algorithm(s, value)) return i;
        if (!pass_argument) return hide_value(s, value, hidden);
        const std::size_t arg_at = s.quote_at(value) ? value + 1 : value;
        const std::string_view arg = text.substr(arg_at);
        if (arg.starts_with("env:") || arg.starts_with("file:") || arg.starts_with("fd:") ||
            (arg.starts_with("stdin") && (arg.size() == 5 || s.value_ends(arg_at + 5)))) {
          return i;
        }
        return hide_value(s, value, hidden, arg.starts_with("pass:") ? 5 : 0);
      };
      if (equals != std::string_view::npos) return hide_option_value(equals + 1);
      const std::size_t value = skip_blanks(text, name_end);
      if ((dashes > 0 || npm_key) && value > name_end && value < text.size() &&
          text[value] != '-' && (!s.value_ends(value) || s.quote_at(value))) {
        return hide_option_value(value);
      }
    } else if (dashes > 0 && name_end < text.size() && text[name_end] == '=') {
      // An option's value that is itself NAME=VALUE
      // ("--from-literal=password=S").
      const std::size_t inner = name_end + 1;
      const std::size_t inner_end = run_end(text, inner, is_option_char);
      if (inner_end > inner && text[inner] != '-' && inner_end < text.size() &&
          text[inner_end] == '=' &&
          names_a_secret(text.substr(inner, inner_end - inner), NameWords::last)) {
        return hide_value(s, inner_end + 1, hidden);
      }
    }
  }
  // A header; an option such as keytool's "-storepass:env VAR" is none.
  const bool word_start = i == 0 || (!is_word_char(text[i - 1]) && text[i - 1] != '-');
  if (word_start && is_header_char(text[i]) && text[i] != '-') {
    const std::size_t name_end = run_end(text, i, is_header_char);
    const std::string_view name = text.substr(i, name_end - i);
    if (name_end < text.size() && text[name_end] == ':' &&
        !text.substr(name_end).starts_with("://") && names_a_secret(name, NameWords::last)) {
      std::size_t at = skip_blanks(text, name_end + 1);
      if (name_words(name).back() == "authorization") {
        static constexpr std::string_view k_schemes[] = {"bearer", "basic",     "digest",
                                                         "token",  "negotiate", "bot"};
        for (std::string_view scheme : k_schemes) {
          const std::size_t after = at + scheme.size();
          if (starts_with_ignoring_case(text, at, scheme) && after < text.size() &&
              (text[after] == ' ' || text[after] == '\t')) {
            at = skip_blanks(text, after);
            break;
          }
        }
      }
      // Quoted ("-H 'Cookie: a=1; b=2'"), the value runs to the closing
      // quote; of joined words, to the end of the word the header starts.
      if (s.joined() ? token_start : i > 0 && is_quote(text[i - 1])) {
        std::size_t end = at;
        if (!s.joined()) {
          end = std::min(text.find(text[i - 1], at), text.size());
        } else if (s.in_word(at)) {
          end = s.words->word_end(s.words->word_of(at));
        }
        looked_at(end - at);
        if (end > at) hidden.push_back({at, end});
        return end;
      }
      return hide_token(s, at, hidden);
    }
  }
  if (word_start && starts_with_ignoring_case(text, i, "bearer") && i + 6 < text.size() &&
      (text[i + 6] == ' ' || text[i + 6] == '\t')) {
    return hide_token(s, skip_blanks(text, i + 6), hidden);
  }
  return i;
}

// The words of the simple commands of a text as written. Quotes do not
// hold a command together there: "sh -c 'mysql -pS'" counts as the
// commands it runs, and an empty word is none.
void command_words(std::string_view text, Commands& commands) {
  looked_at(text.size());
  commands.clear();
  const auto in_a_word = [&](std::size_t at) { return !is_blank(text[at]) && !ends_a_command(text[at]); };
  std::size_t i = 0;
  while (i < text.size()) {
    if (!in_a_word(i)) {
      if (ends_a_command(text[i])) commands.end_command();
      ++i;
      continue;
    }
    const std::size_t run = i;
    while (i < text.size() && in_a_word(i)) ++i;
    std::size_t start = run;
    std::size_t end = i;
    while (start < end && is_quote(text[start])) ++start;
    while (end > start && is_quote(text[end - 1])) --end;
    if (end > start) commands.add(Word{run, text.substr(start, end - start), {}});
  }
  commands.end_command();
}

std::size_t offset_in(std::string_view text, std::string_view part) {
  return static_cast<std::size_t>(part.data() - text.data());
}

bool is_mysql_client(std::string_view name) {
  return name.starts_with('m') && (name.starts_with("mysql") || name.starts_with("mariadb"));
}

// Programs whose "login" subcommand takes "-p S".
bool has_login_password(std::string_view name) {
  return name == "docker" || name == "podman" || name == "nerdctl" || name == "buildah" ||
         name == "skopeo" || name == "az";
}

bool is_one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::ranges::find(names, name) != names.end();
}

// The short flags after which a client takes a password, and the ways it
// reads one: the next word ("-P S"), the rest of the word ("-PS"), and the
// flag after a run of others ("-rP S", "-xwS").
struct PasswordFlags {
  std::string_view letters = {};
  bool next_word = true;
  bool glued = true;
  bool after_run = true;
  // A word that is a flag of its own ("keytool -new S").
  std::string_view word = {};
  // A long option, "--user S" or "--user=S".
  std::string_view long_word = {};
  // The password follows this in the value ("smbclient -U user%S").
  char after = 0;
};

std::optional<PasswordFlags> client_password_flags(std::string_view name) {
  constexpr PasswordFlags k_ldap{.letters = "w"};
  constexpr PasswordFlags k_samba{.letters = "U", .long_word = "--user", .after = '%'};
  // 7-Zip's switches are read in either case; "-p" alone asks.
  constexpr PasswordFlags k_7zip{.letters = "pP", .next_word = false, .after_run = false};
  static constexpr std::pair<std::string_view, PasswordFlags> k_clients[] = {
      {"redis-cli", {.letters = "a", .glued = false, .after_run = false}},
      {"sqlcmd", {.letters = "P", .after_run = false}},
      {"ldapsearch", k_ldap},
      {"ldapmodify", k_ldap},
      {"ldapadd", k_ldap},
      {"ldapdelete", k_ldap},
      {"ldapwhoami", k_ldap},
      {"ldapcompare", k_ldap},
      {"ldapmodrdn", k_ldap},
      {"ldapexop", k_ldap},
      // Its old password and its new one, besides the bind password.
      {"ldappasswd", {.letters = "asw"}},
      {"zip", {.letters = "P"}},
      {"unzip", {.letters = "P"}},
      {"7z", k_7zip},
      {"7za", k_7zip},
      {"7zr", k_7zip},
      {"7zz", k_7zip},
      // The new passphrase and the old one.
      {"ssh-keygen", {.letters = "NP"}},
      // enc's password, and its raw key ("-K HEX"; "-iv" is no secret).
      {"openssl", {.letters = "kK", .glued = false, .after_run = false}},
      // The new password of -storepasswd and -keypasswd.
      {"keytool", {.word = "-new"}},
      {"smbclient", k_samba},
      {"rpcclient", k_samba},
      {"smbcacls", k_samba},
      {"smbcquotas", k_samba},
      {"smbtree", k_samba},
      {"net", k_samba},
  };
  // The first characters of their names, which rule out most words at once.
  static constexpr auto k_first = [] {
    std::array<bool, 256> first{};
    for (const auto& client : k_clients) first[static_cast<unsigned char>(client.first.front())] = true;
    return first;
  }();
  if (name.empty() || !k_first[static_cast<unsigned char>(name.front())]) return std::nullopt;
  for (const auto& [client, flags] : k_clients) {
    if (client == name) return flags;
  }
  return std::nullopt;
}

bool is_ascii_letter(char c) { return is_ascii_lower(c) || is_ascii_upper(c); }

// Where the password stands that `word`, one of a client's, gives: in the
// word itself from an offset, or in the next word (offset npos). Nothing
// when the word is not one of the client's password flags.
std::optional<std::size_t> password_in(const PasswordFlags& flags, std::string_view word) {
  looked_at(word.size());
  constexpr std::size_t k_next = std::string_view::npos;
  if (!flags.word.empty() && word == flags.word) return k_next;
  if (!flags.long_word.empty() && word.starts_with(flags.long_word)) {
    if (word.size() == flags.long_word.size()) return k_next;
    if (word[flags.long_word.size()] == '=') return flags.long_word.size() + 1;
  }
  if (word.size() < 2 || word[0] != '-' || word[1] == '-') return std::nullopt;
  // The flag, first in the word or after a run of flags ("-xwS", "-rP S").
  const std::size_t last = flags.after_run ? word.size() - 1 : 1;
  for (std::size_t f = 1; f <= last; ++f) {
    if (flags.letters.find(word[f]) != std::string_view::npos) {
      if (f + 1 == word.size()) return flags.next_word ? std::optional(k_next) : std::nullopt;
      return flags.glued ? std::optional(f + 1) : std::nullopt;
    }
    if (!is_ascii_letter(word[f])) break;
  }
  return std::nullopt;
}

// Whether the word at `k` runs a program, by name or path, by itself or
// by another (`sudo`, `docker exec db mysql`); a path given to an option
// (`tar -C /var/lib/mysql`) is a data folder.
bool runs_program(std::span<const Word> words, std::size_t k) {
  return k == 0 || words[k].bare.find('/') == std::string_view::npos ||
         !words[k - 1].bare.starts_with('-');
}

// htpasswd's password in batch mode (-b): the third word after its options
// (file, user, password), the second with -n (no file). A word among the
// options of one (a value of -C) runs nothing.
void htpasswd_passwords(const Scan& s, std::span<const Word> words, std::vector<Span>& spans) {
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (words[k].name != "htpasswd" || !runs_program(words, k)) continue;
    bool batch = false;
    bool no_file = false;
    for (++k; k < words.size() && words[k].bare.size() > 1 && words[k].bare.starts_with('-'); ++k) {
      const std::string_view flags = words[k].bare.substr(1);
      looked_at(flags.size() + 1);
      for (std::size_t f = 0; f < flags.size(); ++f) {
        batch = batch || flags[f] == 'b';
        no_file = no_file || flags[f] == 'n';
        // The cost and the rounds take a value.
        if (flags[f] == 'C' || flags[f] == 'r') {
          if (f + 1 == flags.size()) ++k;
          break;
        }
      }
    }
    const std::size_t password = k + (no_file ? 1 : 2);
    if (batch && password < words.size()) spans.push_back(value_span(s, words[password].start));
    --k;
  }
}

// `aws configure set NAME VALUE`, `npm config set NAME VALUE` and the like:
// the value when the name's last word names a secret ("aws_secret_access_key",
// "_authToken"; not "region").
void config_set_values(const Scan& s, std::span<const Word> words, std::vector<Span>& spans) {
  // From the first "config set" on, which covers any later one.
  std::size_t k = 1;
  while (k < words.size() && (words[k].bare != "set" || (words[k - 1].bare != "config" &&
                                                         words[k - 1].bare != "configure"))) {
    ++k;
  }
  looked_at(k);
  for (std::size_t name = k + 1; name + 1 < words.size(); ++name) {
    looked_at(words[name].bare.size());
    if (!words[name].bare.starts_with('-') && names_a_secret(words[name].bare, NameWords::last)) {
      spans.push_back(value_span(s, words[name + 1].start));
    }
  }
}

// Whether an option of smbclient takes the next word as its value (the
// glued "-Uann" and "--user=ann" do not).
bool smbclient_option_takes_value(std::string_view option) {
  static constexpr std::string_view k_long[] = {"--authentication-file",
                                                "--client-protection",
                                                "--command",
                                                "--configfile",
                                                "--debuglevel",
                                                "--directory",
                                                "--ip-address",
                                                "--list",
                                                "--log-basename",
                                                "--max-protocol",
                                                "--message",
                                                "--name-resolve",
                                                "--netbios-scope",
                                                "--netbiosname",
                                                "--option",
                                                "--password",
                                                "--port",
                                                "--realm",
                                                "--scope",
                                                "--send-buffer",
                                                "--simple-bind-dn",
                                                "--socket-options",
                                                "--tar",
                                                "--timeout",
                                                "--use-kerberos",
                                                "--use-krb5-ccache",
                                                "--user",
                                                "--workgroup"};
  if (option.starts_with("--")) return is_one_of(option, k_long);
  return option.size() == 2 &&
         std::string_view("ADILMORTUWbcdilmnpst").find(option[1]) != std::string_view::npos;
}

// Whether a word holds a redirection ("2>/dev/null", "<"): a "<" or ">"
// that no quote holds.
bool has_redirection(const Scan& s, const Word& word) {
  const std::size_t at = offset_in(s.text, word.bare);
  for (std::size_t p = word.bare.find_first_of("<>"); p != std::string_view::npos;
       p = word.bare.find_first_of("<>", p + 1)) {
    if (!s.in_word(at + p)) return true;
  }
  return false;
}

// A word that is a redirection of the shell's ("2>/dev/null", "<<EOF",
// "< cmds"): the index of the last word it takes (the next one when the
// word is the operator alone), or nothing.
std::optional<std::size_t> redirection_end(const Scan& s, std::span<const Word> words,
                                           std::size_t k) {
  if (s.quote_at(words[k].start) || !has_redirection(s, words[k])) return std::nullopt;
  return words[k].bare.find_first_not_of("0123456789<>&-") == std::string_view::npos ? k + 1 : k;
}

// smbclient's password given after the service ("smbclient //h/share S -U
// user"): the first word after the service that is neither an option nor
// an option's value. A word among one's arguments runs nothing.
void smbclient_passwords(const Scan& s, std::span<const Word> words, std::vector<Span>& spans) {
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (words[k].name != "smbclient" || !runs_program(words, k)) continue;
    bool service = false;
    for (++k; k < words.size(); ++k) {
      const std::string_view word = words[k].bare;
      looked_at(word.size());
      // A value, quoted, may be several words ("-c 'get a b'").
      const auto skip_value = [&](Span value) {
        while (k + 1 < words.size() && words[k + 1].start < value.end) ++k;
      };
      if (const std::optional<std::size_t> end = redirection_end(s, words, k)) {
        k = *end;
      } else if (word.size() > 1 && word.starts_with('-')) {
        if (smbclient_option_takes_value(word) && k + 1 < words.size()) {
          ++k;
          skip_value(value_span(s, words[k].start));
        }
      } else if (!service) {
        service = word.starts_with("//") || word.starts_with("\\\\");
      } else {
        const Span password = value_span(s, words[k].start);
        spans.push_back(password);
        skip_value(password);
        break;
      }
    }
  }
}

// The password of a user in a list of mount options, cifs's way ("-o
// username=ann%S", "user=ann%S"): the rest of the list. A list's items that
// name a secret ("password=S") are command_credential's.
void option_list_passwords(const Scan& s, std::span<const Word> words,
                           std::vector<Span>& spans) {
  const std::string_view text = s.text;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::string_view word = words[k].bare;
    Span list;
    if (word == "-o" && k + 1 < words.size()) {
      list = value_span(s, words[++k].start);
    } else if (word.starts_with("-o") && word.size() > 2) {
      list = value_span(s, offset_in(text, word) + 2);
    } else {
      continue;
    }
    looked_at(list.end - list.start);
    for (std::size_t item = list.start; item < list.end;) {
      std::size_t item_end = item;
      while (item_end < list.end && text[item_end] != ',') ++item_end;
      const std::string_view entry = text.substr(item, item_end - item);
      const std::size_t equals = entry.find('=');
      const std::string_view name = entry.substr(0, equals);
      const std::size_t percent = entry.find('%');
      if (equals != std::string_view::npos && percent != std::string_view::npos &&
          percent > equals &&
          (platform::ascii_iequals(name, "username") || platform::ascii_iequals(name, "user"))) {
        spans.push_back({item + percent + 1, list.end});
        break;
      }
      item = item_end + 1;
    }
  }
}

// FreeRDP's clients: xfreerdp, wlfreerdp, sdl-freerdp, and their version 3
// (not its server tools, freerdp-shadow-cli and freerdp-proxy).
bool is_freerdp(std::string_view name) {
  return name.ends_with("freerdp") || name.ends_with("freerdp3");
}

// The passwords that programs take their own way, in one simple command:
// mysql's and mariadb's "-pS" (glued; "-p S" asks for it, S being the
// database), sshpass's "-p S" (its own options only, not those of the
// command it runs: "sshpass -p S ssh -p 2222 h"), "-p S" after "docker
// login" (podman, az, …), a cookie given to curl's "-b" ("-b 'sid=S'", not
// a cookie file), FreeRDP's "/p:S" (and its gateway's "/gp:S" and a
// password's hash, "/pth:H"), the flags of client_password_flags,
// htpasswd's batch mode, smbclient's password after the service, the
// password of "-o username=u%S" and the secret values of "config set".
void program_passwords(const Scan& s, std::span<const Word> words, std::vector<Span>& spans) {
  const std::string_view text = s.text;
  bool mysql = false;
  bool login = false;
  bool curl = false;
  bool freerdp = false;
  std::optional<PasswordFlags> client;
  const auto value_of = [&](std::size_t k) {
    if (k < words.size()) spans.push_back(value_span(s, words[k].start));
  };
  config_set_values(s, words, spans);
  htpasswd_passwords(s, words, spans);
  smbclient_passwords(s, words, spans);
  option_list_passwords(s, words, spans);
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::string_view word = words[k].bare;
    const std::string_view name = words[k].name;
    const std::size_t at = offset_in(text, word);
    const bool runs = runs_program(words, k);
    if (client) {
      if (const std::optional<std::size_t> in = password_in(*client, word)) {
        // The next word may be an empty one ("-N ''"), which `words` leaves out.
        Span password = value_span(
            s, *in != std::string_view::npos ? at + *in : skip_blanks(text, at + word.size()));
        while (k + 1 < words.size() && words[k + 1].start < password.end) ++k;
        if (client->after != 0) {
          looked_at(password.end - password.start);
          const std::size_t after =
              text.substr(password.start, password.end - password.start).find(client->after);
          password.start =
              after == std::string_view::npos ? password.end : password.start + after + 1;
        }
        if (password.end > password.start) spans.push_back(password);
        continue;
      }
    }
    // No such program's name is an option.
    const std::optional<PasswordFlags> flags =
        runs && !name.starts_with('-') ? client_password_flags(name) : std::nullopt;
    if (runs && (flags || name == "htpasswd")) {
      client = flags;
    } else if (name == "sshpass") {
      // Its options, up to the command it runs; -f, -d and -P take a value.
      for (++k; k < words.size() && words[k].bare.starts_with('-'); ++k) {
        const std::string_view option = words[k].bare;
        looked_at(option.size());
        if (option == "-p") value_of(k + 1);
        if (option == "-p" || option == "-f" || option == "-d" || option == "-P") {
          ++k;
        } else if (option.starts_with("-p")) {
          spans.push_back(value_span(s, offset_in(text, option) + 2));
        }
      }
      --k;
    } else if (is_mysql_client(name) && runs) {
      mysql = true;
    } else if (is_freerdp(name) && runs) {
      freerdp = true;
    } else if (name == "curl") {
      curl = true;
    } else if (has_login_password(name)) {
      // The subcommand: the first word that is no option, or the next one
      // when that word may be a global option's value ("--context c").
      bool maybe_value = false;
      for (++k; k < words.size(); ++k) {
        const std::string_view next = words[k].bare;
        looked_at(next.size());
        if (next.starts_with('-')) {
          maybe_value = next.find('=') == std::string_view::npos;
          continue;
        }
        if (next == "login") login = true;
        if (next == "login" || !std::exchange(maybe_value, false)) break;
      }
    } else if ((mysql || login) && word.size() > 2 && word.starts_with("-p")) {
      spans.push_back(value_span(s, at + 2));
    } else if (login && word == "-p") {
      value_of(k + 1);
    } else if (curl && word.starts_with("-b")) {
      const Span cookie = word.size() > 2        ? value_span(s, at + 2)
                          : k + 1 < words.size() ? value_span(s, words[k + 1].start)
                                                 : Span{};
      looked_at(cookie.end - cookie.start);
      if (text.substr(cookie.start, cookie.end - cookie.start).find('=') !=
          std::string_view::npos) {
        spans.push_back(cookie);
      }
    } else if (freerdp && word.starts_with('/')) {
      for (std::string_view option : {"/p:", "/gp:", "/pth:"}) {
        if (word.starts_with(option)) spans.push_back(value_span(s, at + option.size()));
      }
    }
  }
}

// At `i`, just after "//": the user information of the authority there
// is hidden; returns where it ends ("@" stays), or `i`.
std::size_t hide_user_information(std::string_view text, std::size_t i, std::vector<Span>& hidden) {
  std::size_t end = i;
  while (end < text.size() && !is_token_end(text[end]) && text[end] != '/' && text[end] != '?' &&
         text[end] != '#') {
    ++end;
  }
  looked_at(2 * (end - i) + 1);
  const std::size_t at = text.substr(i, end - i).rfind('@');
  if (at == std::string_view::npos) return i;
  if (at > 0) hidden.push_back({i, i + at});
  return i + at + 1;
}

// At `i`, just after a URL's user information: when the host is a
// webhook's whose path is its secret (see webhook_path_shown), the path
// is hidden; returns where the path ends, or `i`.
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
  if (shown == std::string_view::npos) return i;
  if (shown < path.size()) hidden.push_back({host_end + shown, path_end});
  return path_end;
}

// At `i`, the start of a part of a ";"-separated connection string: the
// value of a "Password=…" there (a name whose last word names a secret)
// is hidden. Returns where the value ends, or `i`.
std::size_t hide_connection_secret(std::string_view text, std::size_t i,
                                   std::vector<Span>& hidden) {
  const std::size_t name_start = skip_blanks(text, i);
  const std::size_t name_end =
      run_end(text, name_start, [](char c) { return is_option_char(c) || c == ' '; });
  if (name_end >= text.size() || text[name_end] != '=' ||
      !names_a_secret(text.substr(name_start, name_end - name_start), NameWords::last)) {
    return i;
  }
  const std::size_t value = skip_blanks(text, name_end + 1);
  std::size_t start = value;
  std::size_t end = value;
  if (value < text.size() && is_quote(text[value])) {
    start = value + 1;
    end = std::min(text.find(text[value], start), text.size());
  } else {
    end = std::min(text.find(';', value), text.size());
  }
  looked_at(end - value);
  if (end > start) hidden.push_back({start, end});
  return end;
}

// Reads texts and commands for their secrets. Each depth of reading keeps
// its room from one command to the next, so that the words of a command
// and of the commands inside it cost no allocation of their own.
class Redactor {
 public:
  void redact_member(std::string_view key, JsonValue& entry, bool command);
  std::string shown_command(std::string_view command);

 private:
  struct Level {
    ShellText shell;
    JoinedWords joined;
    std::vector<bool> runs;  // which here-documents a shell runs
    std::vector<Span> found;
    std::vector<Span> nested;
  };
  Level& level(int depth);
  void redact_secrets(JsonValue& value, bool command);
  std::string shown(std::string_view text);
  void command_spans(std::string_view text, int depth, std::vector<Span>& hidden);
  void secret_spans(const Scan& s, bool command, std::vector<Span>& hidden);

  std::vector<std::unique_ptr<Level>> levels_;
  std::vector<Span> programs_;  // what the programs of one reading take
  Commands written_;            // the commands of a text as written
  std::vector<Span> spans_;
};

// The closing quote of the JSON string at `quote`, past the escapes in it;
// the text's end when it is open.
std::size_t json_string_end(std::string_view text, std::size_t quote) {
  std::size_t end = quote + 1;
  while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
  return std::min(end, text.size());
}

// Whether the JSON string that `close` closes is a key: a ':' follows.
bool is_json_key(std::string_view text, std::size_t close) {
  const std::size_t after = skip_blanks(text, std::min(close + 1, text.size()));
  return after < text.size() && text[after] == ':';
}

// A member of a JSON object whose key says that it holds a secret, as a
// setting's key would ('{"password":"S"}', '"apiKey": "S"'), at `i`, a
// double quote: the texts of its value, and its numbers when the key
// names a password. Returns where the value ends, past the key when the
// key says no secret, or `i` when no key stands there.
std::size_t json_member(std::string_view text, std::size_t i, std::vector<Span>& hidden) {
  const std::size_t key_end = run_end(text, i + 1, is_option_char);
  if (key_end == i + 1 || key_end >= text.size() || text[key_end] != '"') return i;
  std::size_t at = skip_blanks(text, key_end + 1);
  if (at >= text.size() || text[at] != ':') return i;
  const std::string_view key = text.substr(i + 1, key_end - i - 1);
  if (is_client_id(key) || is_url_key(key) || !names_a_secret(key, NameWords::any)) {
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
  do {
    if (end >= text.size()) break;
    const char c = text[end];
    if (c == '"') {
      const std::size_t close = json_string_end(text, end);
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
      break;
    }
  } while (depth > 0);
  looked_at(end - i);
  return std::max(end, key_end + 1);
}

// What of `s` is a secret: the user information of a URL (scheme-relative
// too) and the values of query parameters that name a secret ("?token=…",
// "&sig=…", "&pass=…"); in a command (`command`) also the credentials of
// command_credential, program_passwords and json_member, in any other
// text the "Password=…" parts of a connection string. Added to `hidden`
// in the order of the text, none overlapping another.
void Redactor::secret_spans(const Scan& s, bool command, std::vector<Span>& hidden) {
  const std::string_view text = s.text;
  // The loop below looks at each character once, and at ';' once more.
  looked_at(2 * text.size());
  programs_.clear();
  if (command) {
    const Commands* commands = &written_;
    if (s.joined()) {
      commands = &s.words->commands;
    } else {
      command_words(text, written_);
    }
    for (std::size_t k = 0; k < commands->size(); ++k) program_passwords(s, (*commands)[k], programs_);
    std::ranges::sort(programs_, {}, &Span::start);
  }
  // In a command, ";" ends a command, and a variable there is one of
  // command_credential's.
  const bool connection_string = !command && text.find(';') != std::string_view::npos;
  // Views, which no push onto `hidden` makes the loop read again.
  const std::span<const Span> programs(programs_);
  const std::span<const Span> parts =
      s.joined() ? std::span<const Span>(s.words->command_parts) : std::span<const Span>();
  // Whether no rule starts at `at`: inside a name's run of a token, where
  // no URL, query, JSON key, program's password or command begins.
  const unsigned char* in_word = s.joined() ? s.words->in_word.data() : nullptr;
  const auto nothing_starts = [&](std::size_t at, std::size_t next_start) {
    const char c = text[at];
    const char before = text[at - 1];
    return at < next_start && (is_word_char(before) || before == '-') &&
           (in_word == nullptr || in_word[at - 1] != 0) && c != ':' && c != '/' && c != '?' &&
           c != '&' && c != '#' && c != '"';
  };
  std::size_t next_span = 0;
  std::size_t next_part = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    while (next_span < programs.size() && programs[next_span].start < i) ++next_span;
    while (next_part < parts.size() && parts[next_part].start < i) ++next_part;
    if (command && i > 0) {
      const std::size_t next_start =
          std::min(next_span < programs.size() ? programs[next_span].start : text.size(),
                   next_part < parts.size() ? parts[next_part].start : text.size());
      if (nothing_starts(i, next_start)) {
        ++i;
        while (i < text.size() && nothing_starts(i, next_start)) ++i;
        continue;
      }
    }
    if (next_span < programs.size() && programs[next_span].start == i) {
      const Span span = programs[next_span++];
      if (span.end > i) hidden.push_back(span);
      i = std::max(i, span.end);
      continue;
    }
    if (command) {
      if (const std::size_t end = command_credential(s, i, hidden); end != i) {
        i = end;
        continue;
      }
    }
    if (s.joined()) {
      // A command inside a word is read again as one, which finds what is
      // inside it; what a program takes there is hidden all the same.
      if (next_part < parts.size() && parts[next_part].start == i) {
        std::size_t end = parts[next_part].end;
        for (; next_span < programs.size() && programs[next_span].start < end; ++next_span) {
          hidden.push_back(programs[next_span]);
          end = std::max(end, programs[next_span].end);
        }
        i = end;
        continue;
      }
    }
    if (connection_string && (i == 0 || text[i - 1] == ';')) {
      if (const std::size_t end = hide_connection_secret(text, i, hidden); end != i) {
        i = end;
        continue;
      }
    }
    const char c = text[i];
    if (command && c == '"') {
      if (const std::size_t end = json_member(text, i, hidden); end != i) {
        i = end;
        continue;
      }
    }
    if (c == ':' && text.substr(i).starts_with("://")) {
      i = hide_webhook_path(text, hide_user_information(text, i + 3, hidden), hidden);
    } else if (c == '/' && text.substr(i).starts_with("//") &&
               (i == 0 || is_token_end(text[i - 1]) || text[i - 1] == '=')) {
      // Scheme-relative: "//user:pass@host/".
      i = hide_user_information(text, i + 2, hidden);
    } else if (c == '?' || c == '&' || c == '#') {
      const std::size_t name_end = run_end(text, i + 1, is_option_char);
      const std::string_view name = text.substr(i + 1, name_end - i - 1);
      ++i;
      if (name_end < text.size() && text[name_end] == '=' && is_secret_parameter(name)) {
        std::size_t end = name_end + 1;
        while (end < text.size() && !is_token_end(text[end]) && text[end] != '#') ++end;
        looked_at(end - name_end);
        if (end > name_end + 1) hidden.push_back({name_end + 1, end});
        i = end;
      }
    } else {
      ++i;
    }
  }
}

// `text` with each of `spans` (in any order) as "<redacted>", those that
// overlap as one.
std::string shown_text(std::string_view text, std::vector<Span>& spans) {
  std::ranges::sort(spans, {}, &Span::start);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const Span& span : spans) {
    if (span.end <= span.start) continue;
    if (span.start < at) {
      // Overlaps the one before, which already stands for it.
      at = std::max(at, span.end);
      continue;
    }
    out.append(text.substr(at, span.start - at));
    out += k_redacted;
    at = span.end;
  }
  out.append(text.substr(at));
  return out;
}

// How deep words inside words ("sh -c '…'") are read as the shell joins
// them; deeper, a command is read as written, where a secret's value runs
// to the end of its word (see value_span).
constexpr int k_joined_depth = 5;

// The shells that read commands from their input.
bool is_shell(std::string_view name) {
  static constexpr std::string_view k_shells[] = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash"};
  return is_one_of(name, k_shells);
}

// After a shell's name at `k`: whether it runs what its input holds, as
// it does with no -c and no script to run, or with -s or "-".
bool shell_reads_input(const Scan& s, std::span<const Word> words, std::size_t k) {
  bool options = true;
  for (; k < words.size(); ++k) {
    if (const std::optional<std::size_t> end = redirection_end(s, words, k)) {
      k = *end;
      continue;
    }
    const std::string_view word = words[k].bare;
    looked_at(word.size());
    if (options && word == "-") return true;
    if (options && word == "--") {
      options = false;
    } else if (options && word.size() > 1 && (word[0] == '-' || word[0] == '+')) {
      if (word == "--rcfile" || word == "--init-file") ++k;
      if (word.starts_with("--")) continue;
      if (word.find('s') != std::string_view::npos) return true;
      if (word.find('c') != std::string_view::npos) return false;
      if (word.ends_with('o') || word.ends_with('O')) ++k;
    } else {
      return false;  // a script, which reads its input as data
    }
  }
  return true;
}

// After ssh's name at `k`: whether what its input holds is run by a
// shell, the login shell when no command follows the host ("ssh h"), or
// a shell that is the command ("ssh h bash", "ssh h 'bash -s'"); not
// "ssh h 'cat > f'".
bool ssh_reads_input(const Scan& s, std::span<const Word> words, std::size_t k) {
  static constexpr std::string_view k_taking_a_value = "BbcDEeFIiJLlmOoPpRSWw";
  bool host = false;
  for (; k < words.size(); ++k) {
    if (const std::optional<std::size_t> end = redirection_end(s, words, k)) {
      k = *end;
      continue;
    }
    const std::string_view word = words[k].bare;
    looked_at(word.size());
    if (!host && word.size() > 1 && word.starts_with('-')) {
      for (std::size_t f = 1; f < word.size(); ++f) {
        if (k_taking_a_value.find(word[f]) == std::string_view::npos) continue;
        if (f + 1 == word.size()) ++k;
        break;
      }
    } else if (!host) {
      host = true;
    } else {
      const std::string_view program = word.substr(0, word.find_first_of(" \t"));
      return is_shell(program_name(program)) && word.find(" -c") == std::string_view::npos &&
             std::ranges::none_of(words.subspan(k + 1), [](const Word& w) { return w.bare == "-c"; });
    }
  }
  return host;
}

// Whether a simple command gives its input, a here-document, to a shell
// to run ("bash <<EOF", "sudo -u app sh -s <<EOF", "ssh h <<EOF").
bool runs_its_input(const Scan& s, std::span<const Word> words) {
  // What it and the readers of a shell's options walk, at most.
  looked_at(words.size());
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::string_view name = words[k].name;
    if (!runs_program(words, k)) continue;
    if (is_shell(name)) return shell_reads_input(s, words, k + 1);
    if (name == "ssh") return ssh_reads_input(s, words, k + 1);
  }
  return false;
}

Redactor::Level& Redactor::level(int depth) {
  while (levels_.size() <= static_cast<std::size_t>(depth)) levels_.push_back(std::make_unique<Level>());
  return *levels_[static_cast<std::size_t>(depth)];
}

// What of a command is a secret, added to `hidden` in any order: the
// rules read its words as the shell joins them (quotes, backslashes, $'…'
// and line continuations), and a word that holds a command (see
// JoinedWords::command_from) or may be one, and a here-document given to
// a shell, are read again as one. What a secret's characters were written
// as is hidden (see ShellText::written); comments and other
// here-documents are read as written. Each depth of reading keeps its
// room for the next command.
void Redactor::command_spans(std::string_view text, int depth, std::vector<Span>& hidden) {
  // A command that quotes, escapes and comments nothing reads the same
  // joined as written.
  looked_at(text.size());
  const bool plain = std::ranges::none_of(text, [](char c) {
    return c == '\'' || c == '"' || c == '\\' || c == '#' || c == '\r';
  }) && text.find("<<") == std::string_view::npos;
  if (plain || depth == k_joined_depth) {
    secret_spans(Scan{text}, true, hidden);
    return;
  }
  Level& level = this->level(depth);
  const ShellText& shell = level.shell;
  // A "$(…)" in double quotes, like a here-document, nests without
  // shrinking; only a command's own is read over its quotes.
  read_shell_text(text, level.shell, depth == 0);
  level.joined.lay_out(shell, text);
  const Scan joined{level.joined.text, &level.joined};
  // Which here-documents a shell runs. Only a command's own are read
  // again as commands: a body inside a body repeats its text, whose
  // readings would add up with each level. A command is asked once,
  // however many here-documents it has ("cat <<A <<A …").
  level.runs.assign(shell.here_documents.size(), false);
  std::size_t asked = std::string_view::npos;
  bool runs = false;
  for (std::size_t h = 0, c = 0; depth == 0 && h < shell.here_documents.size(); ++h) {
    const auto& here_commands = level.joined.here_commands;
    while (c < here_commands.size() && here_commands[c].first < shell.here_documents[h].op) ++c;
    if (c < here_commands.size() && here_commands[c].first == shell.here_documents[h].op &&
        here_commands[c].second < level.joined.commands.size()) {
      if (std::exchange(asked, here_commands[c].second) != here_commands[c].second) {
        runs = runs_its_input(joined, level.joined.commands[asked]);
      }
      level.runs[h] = runs;
    }
  }
  // Comments and here-documents as written, where a secret's value runs
  // to the end of its word; a here-document a shell runs as commands.
  std::size_t here = 0;
  for (const ShellPiece& piece : shell.pieces) {
    if (piece.kind != ShellPiece::Kind::unread) continue;
    const auto& bodies = shell.here_documents;
    while (here < bodies.size() && bodies[here].body.text.start < piece.text.start) ++here;
    if (here < bodies.size() && bodies[here].body.text.start == piece.text.start && level.runs[here]) {
      continue;
    }
    level.found.clear();
    secret_spans(Scan{text.substr(piece.text.start, piece.text.end - piece.text.start)}, true, level.found);
    for (const Span& span : level.found) {
      hidden.push_back({piece.text.start + span.start, piece.text.start + span.end});
    }
  }
  // What is hidden of the joined words is hidden of each word it covers.
  const JoinedWords& words = level.joined;
  level.found.clear();
  secret_spans(joined, true, level.found);
  for (const Span& span : level.found) {
    for (std::size_t w = words.word_of(span.start); w < shell.words.size() && words.word_at[w] < span.end; ++w) {
      const std::size_t start = std::max(span.start, words.word_at[w]);
      const std::size_t end = std::min(span.end, words.word_end(w));
      looked_at(1);
      if (start < end) shell.written(w, {start - words.word_at[w], end - words.word_at[w]}, hidden);
    }
  }
  // Read again as a command: `part` of a word's value or a body's.
  const auto read_again = [&](const ShellWord& word, Span part) {
    level.nested.clear();
    command_spans(shell.value(word).substr(part.start, part.end - part.start), depth + 1, level.nested);
    for (const Span& span : level.nested) {
      if (span.start < span.end) shell.written(word, {part.start + span.start, part.start + span.end}, hidden);
    }
  };
  for (std::size_t w = 0; w < shell.words.size(); ++w) {
    const ShellWord& word = shell.words[w];
    const std::string_view value = shell.value(word);
    if (!word.splits) continue;
    if (!holds_a_json_object(value)) {
      // Of an alias's NAME=VALUE, VALUE is read again as the command it
      // defines; the rules above read the word as any NAME=VALUE.
      std::size_t from = words.command_at[w];
      if (from == std::string_view::npos) from = words.alias_value_at[w];
      read_again(word, {from == std::string_view::npos ? 0 : from, value.size()});
      continue;
    }
    // Of a JSON object, the texts of its values, which may be commands.
    looked_at(value.size());
    for (std::size_t quote = value.find('"'); quote != std::string_view::npos;) {
      const std::size_t close = json_string_end(value, quote);
      const std::string_view text = value.substr(quote + 1, close - quote - 1);
      if (!is_json_key(value, close) && std::ranges::any_of(text, splits_a_command)) {
        read_again(word, {quote + 1, close});
      }
      quote = close < value.size() ? value.find('"', close + 1) : std::string_view::npos;
    }
  }
  for (std::size_t h = 0; h < shell.here_documents.size(); ++h) {
    const ShellWord& body = shell.here_documents[h].body;
    if (level.runs[h]) read_again(body, {0, body.chars.end - body.chars.start});
  }
}

std::string Redactor::shown_command(std::string_view command) {
  spans_.clear();
  command_spans(command, 0, spans_);
  return shown_text(command, spans_);
}

std::string Redactor::shown(std::string_view text) {
  spans_.clear();
  secret_spans(Scan{text}, false, spans_);
  return shown_text(text, spans_);
}

// One member anywhere in the tree: the texts under a key that names a
// secret, save clientId and URL keys, whose URLs lose their user
// information, query and fragment; what secrets look like inside every
// other text.
void Redactor::redact_member(std::string_view key, JsonValue& entry, bool command) {
  if (is_client_id(key)) return;
  if (is_url_key(key) && entry.as_string() != nullptr) {
    redact_url(entry);
  } else if (platform::ascii_iequals(key, "oauth") && entry.as_object() != nullptr) {
    redact_oauth(*entry.as_object());
  } else if (names_a_secret(key, NameWords::any)) {
    redact_texts(entry, names_a_password(key));
  } else {
    redact_secrets(entry, command);
  }
}

void Redactor::redact_secrets(JsonValue& value, bool command) {
  if (std::string* text = value.as_string()) {
    *text = command ? shown_command(*text) : shown(*text);
  } else if (JsonValue::Array* list = value.as_array()) {
    for (JsonValue& entry : *list) redact_secrets(entry, command);
  } else if (JsonValue::Object* map = value.as_object()) {
    for (auto& [key, entry] : *map) redact_member(key, entry, command);
  }
}

}  // namespace

JsonValue redacted_settings_json(const MergedSettings& settings) {
  JsonValue json = settings_as_json(settings);
  if (JsonValue* env = json.find("env")) redact_values(*env);
  if (JsonValue* servers = json.find("mcpServers"); servers && servers->as_object()) {
    for (auto& [name, entry] : *servers->as_object()) {
      for (std::string_view key : {"env", "headers", "args"}) {
        if (JsonValue* value = entry.find(key)) redact_values(*value);
      }
      if (JsonValue* helper = entry.find("headersHelper")) *helper = JsonValue(k_redacted);
    }
  }
  // Hook, status-line and MCP server commands are shell commands, which
  // carry credentials in ways of their own.
  Redactor redactor;
  if (JsonValue::Object* top = json.as_object()) {
    for (auto& [key, entry] : *top) {
      if (key == "mcpServers" && entry.as_object() != nullptr) {
        for (auto& [name, server] : *entry.as_object()) {
          JsonValue::Object* members = server.as_object();
          if (members == nullptr || names_a_secret(name, NameWords::any)) {
            redactor.redact_member(name, server, false);
            continue;
          }
          for (auto& [member, value] : *members) {
            redactor.redact_member(member, value, member == "command");
          }
        }
      } else {
        redactor.redact_member(key, entry, key == "hooks" || key == "statusLine");
      }
    }
  }
  return json;
}

std::string redact_command_secrets(std::string_view command) {
  return Redactor().shown_command(command);
}

}  // namespace velk::runtime
