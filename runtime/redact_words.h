#pragma once
// A command's words as the rules of the redaction read them: as the shell
// joins them (JoinedWords), or as written; what a value is there and how a
// rule hides one.

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/utf8.h"
#include "runtime/redact_names.h"
#include "runtime/shell_words.h"

namespace velk::runtime::redaction {

// A byte that ends a token as written: a blank, a quote or an operator.
inline bool is_token_end(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '`' ||
         c == ';' || c == '|' || c == '&' || c == '(' || c == ')' || c == '<' || c == '>';
}

// The bytes of a name: ASCII letters, digits and "_"; of an option's also
// "-" and ".", of a header's "-".
inline bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
inline bool is_option_char(char c) { return is_word_char(c) || c == '-' || c == '.'; }
inline bool is_header_char(char c) { return is_word_char(c) || c == '-'; }

inline bool is_quote(char c) { return c == '"' || c == '\''; }

// A stretch of a text shown as "<redacted>".
using Span = TextSpan;

// Bytes that split a command into words and commands.
inline bool splits_a_command(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' ||
         c == ')' || c == '`' || c == '<' || c == '>';
}

// A blank between words, and a byte that ends a simple command.
inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
inline bool ends_a_command(char c) {
  return c == ';' || c == '|' || c == '&' || c == '\n' || c == '(' || c == ')' || c == '`';
}

// Whether a word's value is a JSON object ('{"user": "ann"}'), data for a
// program, not a command given to it; a brace group ("{ make; }") is none.
bool holds_a_json_object(std::string_view value);

// The program a word names: what follows its last "/".
std::string_view program_name(std::string_view word);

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

  void lay_out(const ShellText& read, std::string_view written);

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
  [[nodiscard]] std::size_t command_from(std::size_t w, bool after_env) const;

  // Where word `w` of an alias command holds the command it defines: after
  // the "=" of NAME=VALUE, NAME being letters, digits and "_-." (not
  // alias's own -p), when VALUE holds a blank or an operator. A NAME that
  // says secret keeps the reading of a variable's, whose value is hidden.
  [[nodiscard]] std::size_t alias_value(std::size_t w) const;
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

// The first byte from `at` that is no space or tab.
inline std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}

// Whether `word` stands at `at`, in any case.
inline bool starts_with_ignoring_case(std::string_view text, std::size_t at,
                                      std::string_view word) {
  return text.size() - at >= word.size() &&
         platform::ascii_iequals(text.substr(at, word.size()), word);
}

// The value at `at`: what a quote there holds, else the token or word. As
// written, where the reader stops (a comment, a here-document, a depth it
// does not read), a value that goes on past a quote ('S'09Z, ab"cd S")
// runs to the end of its word: a secret's rest is hidden, not shown.
Span value_span(const Scan& s, std::size_t at);

// Hides the token at `at` (nothing when there is none); returns where it
// ends. As written, a token is a value (see value_span).
std::size_t hide_token(const Scan& s, std::size_t at, std::vector<Span>& hidden);

// Hides the value at `at` (a token or a word, or what a quote around it
// holds, the quotes kept) from `secret_from` on (an offset into the
// value); returns where the value ends.
std::size_t hide_value(const Scan& s, std::size_t at, std::vector<Span>& hidden,
                       std::size_t secret_from = 0);

// The end of the run of `text` from `at` whose characters pass `keep`.
template <typename Pred>
std::size_t run_end(std::string_view text, std::size_t at, Pred keep) {
  const std::size_t start = at;
  while (at < text.size() && keep(text[at])) ++at;
  looked_at(at - start + 1);
  return at;
}

// The words of the simple commands of a text as written. Quotes do not
// hold a command together there: "sh -c 'mysql -pS'" counts as the
// commands it runs, and an empty word is none.
void command_words(std::string_view text, Commands& commands);

// Where `part`, a view into `text`, starts in it.
inline std::size_t offset_in(std::string_view text, std::string_view part) {
  return static_cast<std::size_t>(part.data() - text.data());
}

inline bool is_one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::ranges::find(names, name) != names.end();
}

}  // namespace velk::runtime::redaction
