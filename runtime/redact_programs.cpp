#include "runtime/redact_programs.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace velk::runtime::redaction {

namespace {

bool is_mysql_client(std::string_view name) {
  return name.starts_with('m') && (name.starts_with("mysql") || name.starts_with("mariadb"));
}

// Programs whose "login" subcommand takes "-p S".
bool has_login_password(std::string_view name) {
  return name == "docker" || name == "podman" || name == "nerdctl" || name == "buildah" ||
         name == "skopeo" || name == "az";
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

}  // namespace

bool runs_program(std::span<const Word> words, std::size_t k) {
  return k == 0 || words[k].bare.find('/') == std::string_view::npos ||
         !words[k - 1].bare.starts_with('-');
}

std::optional<std::size_t> redirection_end(const Scan& s, std::span<const Word> words,
                                           std::size_t k) {
  if (s.quote_at(words[k].start) || !has_redirection(s, words[k])) return std::nullopt;
  return words[k].bare.find_first_not_of("0123456789<>&-") == std::string_view::npos ? k + 1 : k;
}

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

}  // namespace velk::runtime::redaction
