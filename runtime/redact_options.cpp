#include "runtime/redact_options.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "platform/utf8.h"

namespace velk::runtime::redaction {

namespace {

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

// "-u user:pass", "-uuser:pass", "--user=user:pass" at `i`, an option
// where a token starts: the part after ":" (see command_credential).
std::optional<std::size_t> user_password(const Scan& s, std::size_t i, std::vector<Span>& hidden) {
  const std::string_view text = s.text;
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
  if (at == i || at >= text.size() || text[at] == '-') return std::nullopt;
  const std::size_t value = s.quote_at(at) ? at + 1 : at;
  const std::size_t user_end = s.value_end(value);
  looked_at(2 * (user_end - value));
  const std::size_t colon = text.substr(value, user_end - value).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // "-u :" (no user, no password) asks for other ways to sign in.
  if (colon > 0 && value + colon + 1 == value_span(s, at).end) {
    hidden.push_back({value, value + colon});
    return user_end;
  }
  return hide_value(s, at, hidden, colon + 1);
}

// The value of an option or a variable whose name says it is a secret, at
// `i`, and of a NAME=VALUE given to an option (see command_credential).
std::optional<std::size_t> named_value(const Scan& s, std::size_t i, bool token_start,
                                       std::vector<Span>& hidden) {
  const std::string_view text = s.text;
  // npm's per-registry settings: "//registry.example/:_authToken"; an
  // item of a list ("-o uid=1,password=S", helm's "--set a=1,db.password=S").
  const bool npm_key = i >= 2 && text[i - 1] == ':' && text[i - 2] == '/';
  const bool list_item = i > 0 && text[i - 1] == ',';
  if (!(token_start || npm_key || list_item) ||
      !(is_word_char(text[i]) || (text[i] == '-' && !list_item))) {
    return std::nullopt;
  }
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
  return std::nullopt;
}

// The value of a header whose name says it is a secret, at `i`, where a
// word starts (see command_credential).
std::optional<std::size_t> header_value(const Scan& s, std::size_t i, bool token_start,
                                        std::vector<Span>& hidden) {
  const std::string_view text = s.text;
  // An option such as keytool's "-storepass:env VAR" is none.
  if (!is_header_char(text[i]) || text[i] == '-') return std::nullopt;
  const std::size_t name_end = run_end(text, i, is_header_char);
  const std::string_view name = text.substr(i, name_end - i);
  if (name_end >= text.size() || text[name_end] != ':' ||
      text.substr(name_end).starts_with("://") || !names_a_secret(name, NameWords::last)) {
    return std::nullopt;
  }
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

}  // namespace

std::size_t command_credential(const Scan& s, std::size_t i, std::vector<Span>& hidden) {
  const std::string_view text = s.text;
  const bool token_start = i == 0 || s.value_ends(i - 1);
  // Each rule starts where a token or a word starts, or after ',' or ':':
  // never after a letter, a digit, '_' or '-' of the same token.
  if (!token_start && (is_word_char(text[i - 1]) || text[i - 1] == '-')) return i;
  if (token_start && text[i] == '-') {
    if (const std::optional<std::size_t> end = user_password(s, i, hidden)) return *end;
  }
  if (const std::optional<std::size_t> end = named_value(s, i, token_start, hidden)) return *end;
  const bool word_start = i == 0 || (!is_word_char(text[i - 1]) && text[i - 1] != '-');
  if (word_start) {
    if (const std::optional<std::size_t> end = header_value(s, i, token_start, hidden)) return *end;
  }
  if (word_start && starts_with_ignoring_case(text, i, "bearer") && i + 6 < text.size() &&
      (text[i + 6] == ' ' || text[i + 6] == '\t')) {
    return hide_token(s, skip_blanks(text, i + 6), hidden);
  }
  return i;
}

}  // namespace velk::runtime::redaction
