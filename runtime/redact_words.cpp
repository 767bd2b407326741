/*
 * Turns a command into the words the redaction rules read. lay_out walks a shell reader's pieces
 * once and builds `text` (words, single spaces and operators), a per-byte in_word mask, each
 * word's offset and the simple commands' word lists. command_from and alias_value mark the words
 * whose value holds a further command, and JoinedWords::value_end stops a value at the start of
 * that command. value_span, hide_token and hide_value find a value's extent in either a joined
 * Scan or one of text as written, then push the stretch to hide. command_words splits written text
 * into commands without the shell reader.
 */
#include "runtime/redact_words.h"

#include <algorithm>

namespace velk::runtime::redaction {

namespace {

// A word that stands before a command's name: a reserved word of the
// shell's, or a builtin that runs the command after it ("then alias …",
// "builtin alias …").
bool leads_a_command(std::string_view word) {
  // These are the words after which the next word is still the command's name; "sudo" is not among
  // them, so a word after it is never checked for "alias".
  static constexpr std::string_view k_words[] = {"!",  "{",     "if",    "then", "elif",    "else",
                                                 "do", "while", "until", "time", "builtin", "command"};
  return std::ranges::find(k_words, word) != std::end(k_words);
}

// As written, the end of the word at `at` as the shell would read it
// there: over quotes and what a backslash quotes, to a blank or an
// operator.
std::size_t written_word_end(std::string_view text, std::size_t at) {
  const std::size_t start = at;
  // Stops at a blank, an operator or '\r'. A quoted stretch is passed whole (to the end when
  // unclosed), and a backslash skips the byte after it.
  while (at < text.size() && !splits_a_command(text[at]) && text[at] != '\r') {
    if (is_quote(text[at])) {
      at = std::min(text.find(text[at], at + 1), text.size());
      if (at < text.size()) ++at;
    } else {
      at += text[at] == '\\' ? 2 : 1;
    }
  }
  // A backslash as the last byte steps one past the end, so the result is clamped.
  at = std::min(at, text.size());
  looked_at(at - start);
  return at;
}

}  // namespace

bool holds_a_json_object(std::string_view value) {
  const std::size_t brace = value.find_first_not_of(" \t\n");
  if (brace == std::string_view::npos || value[brace] != '{') return false;
  const std::size_t next = value.find_first_not_of(" \t\n", brace + 1);
  // "{}" and '{ "a"' count; "{ make; }" does not, since its next non-blank byte is 'm'. Only
  // spaces, tabs and newlines are skipped.
  return next != std::string_view::npos && (value[next] == '"' || value[next] == '}');
}

std::string_view program_name(std::string_view word) {
  looked_at(word.size());
  const std::size_t slash = word.rfind('/');
  // "/usr/bin/mysql" gives "mysql"; a word ending in '/' gives an empty name.
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

void JoinedWords::lay_out(const ShellText& read, std::string_view written) {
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
      // Word pieces not separated by a blank or a command-ending operator (adjacent pieces, or
      // pieces joined by a redirection) share one run and become one Word.
      if (run == std::string_view::npos) run = text.size();
      word_at[piece.word] = text.size();
      // An empty word is laid out as the two bytes "" with in_word 0, so it still takes room and
      // bare_word drops those quotes.
      text += value.empty() ? std::string_view("\"\"") : value;
      in_word.insert(in_word.end(), value.empty() ? 2 : value.size(), value.empty() ? 0 : 1);
      command_at[piece.word] = command_from(piece.word, after_env);
      alias_value_at[piece.word] = alias ? alias_value(piece.word) : std::string_view::npos;
      if (command_at[piece.word] != std::string_view::npos) {
        command_parts.push_back({word_at[piece.word] + command_at[piece.word], text.size()});
      }
      // Once a word names env, env's -S options are read as commands for the rest of the simple
      // command; only a command-ending operator resets this.
      after_env = after_env || program_name(value) == "env";
      // "alias" is looked for only while leading words come first: in "builtin alias s=…",
      // "builtin" keeps first_word true, so "alias" is still seen.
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
        // A redirection with no word before it starts the run, so ">/dev/null" stays one word.
        run = text.size();
      }
      if (as_written.starts_with("<<") && !as_written.starts_with("<<<")) {
        // Records the here-document operator's piece and the index of the command it sits in (the
        // number of commands ended so far). "<<<" is left out.
        here_commands.emplace_back(p, commands.size());
      }
      text += as_written;
      in_word.resize(text.size(), 0);
    }
  }
  // Closes the last word and command; end_command ignores a command that has no words.
  end_run();
  commands.end_command();
}

std::size_t JoinedWords::command_from(std::size_t w, bool after_env) const {
  constexpr std::size_t k_none = std::string_view::npos;
  const ShellWord& word = shell->words[w];
  if (!word.splits) return k_none;
  const std::string_view value = shell->value(w);
  if (after_env) {
    // After env, "--split-string=" is 15 bytes and "-S" is 2, so the command starts right after
    // them.
    if (value.starts_with("--split-string=")) return 15;
    if (value.starts_with("-S")) return 2;
  }
  const std::size_t equals = value.find('=');
  // A NAME= whose name says command: "ProxyCommand=ssh -W h" gives 13.
  if (equals != std::string_view::npos && equals > 0 &&
      std::ranges::all_of(value.substr(0, equals), is_option_char) &&
      names_a_command(value.substr(0, equals))) {
    return equals + 1;
  }
  // Options and JSON objects hold no command. Otherwise only a word whose opening quote is its
  // very first byte counts ("'cd /srv && make'" gives 0; "--password='a b'" gives none).
  if (value.starts_with('-') || holds_a_json_object(value)) return k_none;
  const ShellQuote* quote = shell->quoted_at(shell->from[word.chars.start].start);
  return quote != nullptr && quote->start == word.text.start ? 0 : k_none;
}

std::size_t JoinedWords::alias_value(std::size_t w) const {
  constexpr std::size_t k_none = std::string_view::npos;
  if (!shell->words[w].splits) return k_none;
  const std::string_view value = shell->value(w);
  const std::size_t equals = value.find('=');
  if (equals == std::string_view::npos || equals == 0 || value.starts_with('-')) return k_none;
  const std::string_view name = value.substr(0, equals);
  // A name that says secret ("TOKEN=a b") keeps its value as one to hide rather than a command to
  // read; "s=sshpass -p S ssh h" gives 2.
  if (!std::ranges::all_of(name, is_option_char) || names_a_secret(name, NameWords::last)) {
    return k_none;
  }
  return equals + 1;
}

Span value_span(const Scan& s, std::size_t at) {
  const std::string_view text = s.text;
  // A quote holds the value together only when it is not a byte of a joined word.
  const bool quoted = at < text.size() && s.quote_at(at);
  const std::size_t end = quoted ? std::min(text.find(text[at], at + 1), text.size()) : s.value_end(at);
  looked_at(end - at);
  if (s.joined() || at >= text.size()) return {quoted ? at + 1 : at, end};
  // As written, a value followed by more word bytes runs to the word's end: for 'S'09Z the span is
  // S'09Z, while 'S' alone gives just S.
  const std::size_t word_end = written_word_end(text, at);
  // A value that is one quoted stretch keeps its closing quote.
  return {quoted ? at + 1 : at, quoted && end + 1 == word_end ? end : std::max(end, word_end)};
}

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

std::size_t hide_value(const Scan& s, std::size_t at, std::vector<Span>& hidden,
                       std::size_t secret_from) {
  const Span value = value_span(s, at);
  // `secret_from` is an offset into the value: with "sid=S" and 4, only "S" is hidden; an offset
  // at or past the value's length hides nothing.
  if (value.end - value.start > secret_from) hidden.push_back({value.start + secret_from, value.end});
  return value.end;
}

void command_words(std::string_view text, Commands& commands) {
  looked_at(text.size());
  commands.clear();
  // Quotes are ordinary word bytes here, as are '<' and '>'.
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

}  // namespace velk::runtime::redaction
