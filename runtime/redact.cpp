#include "runtime/redact.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/utf8.h"
#include "runtime/redact_names.h"
#include "runtime/redact_options.h"
#include "runtime/redact_programs.h"
#include "runtime/redact_values.h"
#include "runtime/redact_words.h"
#include "runtime/shell_words.h"

namespace velk::runtime {
namespace {

using namespace redaction;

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
  // Whose command a text is: written as one (the command itself, or an
  // alias's value, which the shell reads as the command it stands for),
  // or a word's that holds one ("sh -c '…'", a "$(…)" in double quotes).
  enum class Written { as_a_command, in_a_word };
  Level& level(int depth);
  void redact_secrets(JsonValue& value, bool command);
  std::string shown(std::string_view text);
  void command_spans(std::string_view text, int depth, Written written, std::vector<Span>& hidden);
  void secret_spans(const Scan& s, bool command, std::vector<Span>& hidden);

  std::vector<std::unique_ptr<Level>> levels_;
  std::vector<Span> programs_;  // what the programs of one reading take
  Commands written_;            // the commands of a text as written
  std::vector<Span> spans_;
};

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

// Which of the here-documents of the command that `joined` lays out a
// shell runs (see runs_its_input), into `runs`. A command is asked once,
// however many here-documents it has ("cat <<A <<A …").
void here_documents_run(const Scan& joined, std::vector<bool>& runs) {
  const JoinedWords& words = *joined.words;
  const auto& bodies = words.shell->here_documents;
  const auto& here_commands = words.here_commands;
  std::size_t asked = std::string_view::npos;
  bool shell_runs = false;
  for (std::size_t h = 0, c = 0; h < bodies.size(); ++h) {
    while (c < here_commands.size() && here_commands[c].first < bodies[h].op) ++c;
    if (c < here_commands.size() && here_commands[c].first == bodies[h].op &&
        here_commands[c].second < words.commands.size()) {
      if (std::exchange(asked, here_commands[c].second) != here_commands[c].second) {
        shell_runs = runs_its_input(joined, words.commands[asked]);
      }
      runs[h] = shell_runs;
    }
  }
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
void Redactor::command_spans(std::string_view text, int depth, Written written,
                             std::vector<Span>& hidden) {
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
  const bool own = written == Written::as_a_command;
  read_shell_text(text, level.shell, own);
  level.joined.lay_out(shell, text);
  const Scan joined{level.joined.text, &level.joined};
  // Only a command's own here-documents are read again as commands: a
  // body inside a body repeats its text, whose readings would add up with
  // each level.
  level.runs.assign(shell.here_documents.size(), false);
  if (own) here_documents_run(joined, level.runs);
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
  const auto read_again = [&](const ShellWord& word, Span part, Written as = Written::in_a_word) {
    level.nested.clear();
    command_spans(shell.value(word).substr(part.start, part.end - part.start), depth + 1, as,
                  level.nested);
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
      // defines, as that command reads where it stands alone; the rules
      // above read the word as any NAME=VALUE.
      std::size_t from = words.command_at[w];
      const bool alias =
          from == std::string_view::npos && words.alias_value_at[w] != std::string_view::npos;
      if (alias) from = words.alias_value_at[w];
      read_again(word, {from == std::string_view::npos ? 0 : from, value.size()},
                 alias ? Written::as_a_command : Written::in_a_word);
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
  command_spans(command, 0, Written::as_a_command, spans_);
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
