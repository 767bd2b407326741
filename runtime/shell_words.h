#pragma once
// The words of a command as the shell joins them: quotes, backslashes and
// line continuations gone, bash's $'…' escapes read. Each character of a
// word knows the stretch of the command that gives it, so that a rule that
// reads what a word says can hide or show what it was written as.
// Expansions ($VAR, $(…), $((…)), globs, braces, ~) are not made: their
// text is part of the word as it stands, a "$(…)", a "`…`" and a "${…}"
// inside double quotes to what closes them, over the quotes of their own;
// but a "${NAME:-WORD}" there (and := :+ :? and those without the colon)
// gives what its WORD does, as sh expands it where the WORD is used.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velk::runtime {

// A stretch of a text, [start, end).
struct TextSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

struct ShellWord {
  // Its value's bytes in ShellText::values (and ShellText::from).
  TextSpan chars;
  // The word as written.
  TextSpan text;
  // Its value holds a blank or an operator that its quotes or backslashes
  // kept (one of $((…)) is the shell's arithmetic and counts for none).
  bool splits = false;
};

// One quoted stretch of a word: '…', "…", $'…' or $"…".
struct ShellQuote {
  std::size_t start = 0;  // the opening quote ("$" of "$'")
  std::size_t inner = 0;  // the first character inside
  std::size_t close = 0;  // the closing quote, or the text's end when there is none
  std::size_t end = 0;    // past the closing quote
};

// Everything a command text holds, in order: words, blanks (with the line
// continuations between words), the shell's operators (; & | ( ) ` < > and
// newline, one piece each) and what no command reads as words: comments
// and here-document bodies (with their delimiter lines).
struct ShellPiece {
  enum class Kind { word, blank, op, unread };
  Kind kind = Kind::blank;
  TextSpan text;
  std::size_t word = 0;  // a word's index in ShellText::words
};

// A here-document's body, what the command it is given to reads: its lines
// but the delimiter's, less the tabs "<<-" strips and, when no quote or
// backslash is in the delimiter, with "\$", "\`", "\\" and line
// continuations read as the shell reads them.
struct HereDocument {
  ShellWord body;      // its bytes in ShellText::values and ::from, like a word's
  std::size_t op = 0;  // the index in ShellText::pieces of its "<<" or "<<-"
};

struct ShellText {
  std::vector<ShellWord> words;
  // The words' values one after another, each what the command that runs
  // receives, and for each byte the stretch of the text that gives it
  // ("b", "\\b", "\\x62"); line continuations and quotes give nothing.
  // The here-documents' bodies are kept here too, apart from the words.
  std::string values;
  std::vector<TextSpan> from;
  std::vector<ShellPiece> pieces;
  std::vector<ShellQuote> quotes;  // in the order of the text
  std::vector<HereDocument> here_documents;

  [[nodiscard]] std::string_view value(const ShellWord& word) const {
    return std::string_view(values).substr(word.chars.start, word.chars.end - word.chars.start);
  }
  [[nodiscard]] std::string_view value(std::size_t word) const { return value(words[word]); }

  // The quoted stretch whose inside holds the text's byte `at`, if any.
  [[nodiscard]] const ShellQuote* quoted_at(std::size_t at) const;

  // Adds to `out` the stretches of the text that give bytes [chars.start,
  // chars.end) of the value of `word` (a word or a body), in order: each
  // run of the text that gives them without a break, what stands between
  // them (a quote, a line continuation) left out. `"ab"'S'` gives `ab` and
  // `S`, `ab\ S` gives itself, `$'\x41'` gives `\x41`.
  void written(const ShellWord& word, TextSpan chars, std::vector<TextSpan>& out) const;
  void written(std::size_t word, TextSpan chars, std::vector<TextSpan>& out) const {
    written(words[word], chars, out);
  }
};

// One pass over `text`; an unterminated quote runs to its end. The second
// form reads into `into`, whose room it keeps, and with `substitutions`
// false ends a double-quoted stretch at its next '"' even inside a "$(…)",
// a "`…`" or a "${…}", as a reading of the commands inside one does, whose
// nesting would otherwise repeat the text at each level.
[[nodiscard]] ShellText read_shell_text(std::string_view text);
void read_shell_text(std::string_view text, ShellText& into, bool substitutions = true);

}  // namespace velk::runtime
