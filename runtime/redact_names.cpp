#include "runtime/redact_names.h"

#include <algorithm>
#include <array>
#include <span>

#include "platform/utf8.h"

namespace velk::runtime::redaction {

namespace {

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

// A name's last word that says its value is where a secret is, not the
// secret: "passwordFile", "--token-path", "key_files".
bool says_where(std::string_view word) {
  static constexpr std::string_view k_words[] = {"file", "path", "filename"};
  return std::ranges::any_of(k_words, [&](std::string_view place) {
    return word == place || (word.size() == place.size() + 1 && word.starts_with(place) &&
                             word.ends_with('s'));
  });
}

}  // namespace

void NameSplit::split(std::string_view name) {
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

bool NameSplit::one_password_word(std::size_t before, std::size_t word) const {
  static constexpr std::string_view k_words[] = {"password", "passwords", "passwd", "passphrase",
                                                 "passphrases"};
  const std::string_view both = std::string_view(lower_).substr(before);
  return std::ranges::any_of(k_words, [&](std::string_view one) {
    return both.ends_with(one) && lower_.size() - word < one.size();
  });
}

const NameSplit& name_words(std::string_view name) {
  thread_local NameSplit split;
  split.split(name);
  return split;
}

bool turns_off(std::string_view option) {
  const NameSplit& words = name_words(option);
  return words.size() == 2 && words.front() == "no";
}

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

bool names_a_password(std::string_view name) {
  const NameSplit& words = name_words(name);
  return !words.empty() && is_password_word(words.back());
}

bool names_a_command(std::string_view name) {
  const NameSplit& words = name_words(name);
  return !words.empty() && words.back() == "command";
}

bool is_secret_parameter(std::string_view name) {
  return names_a_secret(name, NameWords::any) || platform::ascii_iequals(name, "sig");
}

bool is_url_key(std::string_view key) {
  looked_at(key.size());
  return platform::ascii_lower(key).ends_with("url");
}

bool is_client_id(std::string_view key) { return platform::ascii_iequals(key, "clientId"); }

}  // namespace velk::runtime::redaction
