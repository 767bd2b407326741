#include "runtime/shell_words.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "platform/utf8.h"

namespace velk::runtime {
namespace {

// What a byte is to the shell outside quotes: a blank, an operator, or
// neither.
enum : unsigned char { k_plain = 0, k_blank = 1, k_operator = 2 };
constexpr auto k_class = [] {
  std::array<unsigned char, 256> kind{};
  for (const char c : {' ', '\t'}) kind[static_cast<unsigned char>(c)] = k_blank;
  for (const char c : {';', '&', '|', '(', ')', '`', '<', '>', '\n'}) {
    kind[static_cast<unsigned char>(c)] = k_operator;
  }
  return kind;
}();

bool is_blank(char c) { return k_class[static_cast<unsigned char>(c)] == k_blank; }
bool is_operator(char c) { return k_class[static_cast<unsigned char>(c)] == k_operator; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Reader {
 public:
  Reader(std::string_view text, ShellText& out, bool substitutions)
      : text_(text), out_(out), substitutions_(substitutions) {
    // A word's bytes, and a body's, are never more than the text that
    // gives them.
    out_.words.clear();
    out_.pieces.clear();
    out_.quotes.clear();
    out_.here_documents.clear();
    out_.values.resize(text.size());
    out_.from.resize(text.size());
  }

  void read() && {
    std::size_t i = 0;
    bool here_word = false;
    bool strip_tabs = false;
    while (i < text_.size()) {
      const char c = text_[i];
      const std::size_t start = i;
      if (is_blank(c) || continues_at(i)) {
        while (i < text_.size() && (is_blank(text_[i]) || continues_at(i))) {
          i += continues_at(i) ? 2 : 1;
        }
        piece(ShellPiece::Kind::blank, start, i);
      } else if (c == '#') {
        // A comment: "#" where a word would start.
        i = std::min(text_.find('\n', i), text_.size());
        piece(ShellPiece::Kind::unread, start, i);
      } else if (c == '\n') {
        piece(ShellPiece::Kind::op, start, ++i);
        here_word = false;
        i = here_documents(i);
      } else if (text_.substr(i).starts_with("<<<")) {
        i += 3;
        piece(ShellPiece::Kind::op, start, i);
        here_word = false;
      } else if (text_.substr(i).starts_with("<<")) {
        strip_tabs = text_.substr(i).starts_with("<<-");
        i += strip_tabs ? 3 : 2;
        piece(ShellPiece::Kind::op, start, i);
        here_word = true;
      } else if (is_operator(c)) {
        piece(ShellPiece::Kind::op, start, ++i);
        here_word = false;
      } else {
        // A here-document's delimiter is expanded by no shell.
        delimiter_ = here_word;
        i = read_word(i);
        delimiter_ = false;
        if (std::exchange(here_word, false)) {
          const ShellWord& word = out_.words.back();
          const std::string_view written = text_.substr(word.text.start, word.text.end - word.text.start);
          // The "<<" is the last operator before its word.
          std::size_t op = out_.pieces.size() - 1;
          while (out_.pieces[op].kind != ShellPiece::Kind::op) --op;
          pending_.push_back({word.chars, strip_tabs,
                              written.find_first_of("'\"\\") != std::string_view::npos, op});
        }
      }
    }
    out_.values.resize(size_);
    out_.from.resize(size_);
  }

 private:
  struct Pending {
    TextSpan delimiter;  // its bytes in out_.values
    bool strip_tabs = false;
    bool literal = false;  // a quote or a backslash in the delimiter
    std::size_t op = 0;
  };

  // A backslash and a newline, outside single quotes, are nothing at all.
  bool continues_at(std::size_t at) const {
    return text_[at] == '\\' && at + 1 < text_.size() && text_[at + 1] == '\n';
  }

  void piece(ShellPiece::Kind kind, std::size_t start, std::size_t end) {
    out_.pieces.push_back({kind, {start, end}, 0});
  }

  void add(char c, std::size_t from, std::size_t to) {
    splits_ = splits_ || k_class[static_cast<unsigned char>(c)] != k_plain;
    out_.values[size_] = c;
    out_.from[size_] = {from, to};
    ++size_;
  }

  std::size_t read_word(std::size_t at) {
    const std::size_t first = size_;
    splits_ = false;
    std::size_t i = at;
    while (i < text_.size()) {
      const char c = text_[i];
      if (continues_at(i)) {
        i += 2;
      } else if (is_blank(c) || is_operator(c)) {
        break;
      } else if (c == '\\') {
        if (i + 1 < text_.size()) {
          add(text_[i + 1], i, i + 2);
          i += 2;
        } else {
          add(c, i, i + 1);
          ++i;
        }
      } else if (c == '\'') {
        i = single_quoted(i);
      } else if (c == '"') {
        i = double_quoted(i, i + 1);
      } else if (c == '$' && text_.substr(i).starts_with("$'")) {
        i = ansi_quoted(i);
      } else if (c == '$' && text_.substr(i).starts_with("$\"")) {
        i = double_quoted(i, i + 2);
      } else if (c == '$' && text_.substr(i).starts_with("$((")) {
        i = arithmetic(i);
      } else {
        add(c, i, i + 1);
        ++i;
      }
    }
    out_.pieces.push_back({ShellPiece::Kind::word, {at, i}, out_.words.size()});
    out_.words.push_back({{first, size_}, {at, i}, splits_});
    return i;
  }

  std::size_t quoted(std::size_t start, std::size_t inner, std::size_t close) {
    const std::size_t end = close < text_.size() ? close + 1 : close;
    out_.quotes.push_back({start, inner, close, end});
    return end;
  }

  std::size_t single_quoted(std::size_t start) {
    const std::size_t close = std::min(text_.find('\'', start + 1), text_.size());
    for (std::size_t j = start + 1; j < close; ++j) add(text_[j], j, j + 1);
    return quoted(start, start + 1, close);
  }

  // "…" and $"…": a backslash quotes only $ ` " \ and a newline. A "$(…)",
  // a "`…`" and a "${…}" inside hold quotes of their own, which do not
  // end it (see substitution, backquoted and parameter).
  std::size_t double_quoted(std::size_t start, std::size_t inner) {
    if (substitutions_) return quoted(start, inner, quoted_text(inner));
    std::size_t j = inner;
    while (j < text_.size() && text_[j] != '"') {
      if (continues_at(j)) {
        j += 2;
        continue;
      }
      if (text_[j] == '\\' && j + 1 < text_.size() && escapes_in_quotes(text_[j + 1], false)) {
        add(text_[j + 1], j, j + 2);
        j += 2;
        continue;
      }
      add(text_[j], j, j + 1);
      ++j;
    }
    return quoted(start, inner, j);
  }

  // What a backslash quotes inside double quotes; inside a "${…}" in them
  // also "}".
  static bool escapes_in_quotes(char c, bool in_parameter) {
    return c == '$' || c == '`' || c == '"' || c == '\\' || (in_parameter && c == '}');
  }

  void add_as_written(std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) add(text_[k], k, k + 1);
  }

  // The inside of double quotes from `at`, to the '"' that closes them
  // (returned; the text's end when none does). What stands inside a
  // "${…}" is read with a stack of what is open, not by recursion, so that
  // no nesting is too deep: a "${NAME:-WORD}" (and ${NAME-WORD}, := = :+ +
  // :? ?) gives what its WORD does, as sh expands it where the WORD is
  // used, its own double quotes giving nothing; any other "${…}" stands as
  // written. In the WORD a single quote is a character, as sh and bash
  // --posix read it; elsewhere in a "${…}" it quotes ("${a#'}'}").
  std::size_t quoted_text(std::size_t at) {
    open_in_quotes_.assign(1, Open::quote);
    std::size_t j = at;
    while (j < text_.size()) {
      const char c = text_[j];
      const Open open = open_in_quotes_.back();
      const bool as_written = open == Open::written || open == Open::written_quote;
      if (continues_at(j)) {
        if (as_written) add_as_written(j, j + 2);
        j += 2;
      } else if (c == '\\' && j + 1 < text_.size()) {
        if (as_written) {
          add_as_written(j, j + 2);
          j += 2;
        } else if (escapes_in_quotes(text_[j + 1], open_in_quotes_.size() > 1)) {
          add(text_[j + 1], j, j + 2);
          j += 2;
        } else {
          add(c, j, j + 1);
          ++j;
        }
      } else if (c == '"' && (open == Open::quote || open == Open::written_quote)) {
        if (open_in_quotes_.size() == 1) return j;
        if (as_written) add_as_written(j, j + 1);
        open_in_quotes_.pop_back();
        ++j;
      } else if (c == '"') {
        if (as_written) add_as_written(j, j + 1);
        open_in_quotes_.push_back(as_written ? Open::written_quote : Open::quote);
        ++j;
      } else if (c == '}' && (open == Open::word || open == Open::written)) {
        if (as_written) add_as_written(j, j + 1);
        open_in_quotes_.pop_back();
        ++j;
      } else if (c == '\'' && open == Open::written) {
        const std::size_t end = std::min(text_.find('\'', j + 1), text_.size() - 1) + 1;
        add_as_written(j, end);
        j = end;
      } else if (c == '`') {
        j = backquoted(j, as_written);
      } else if (text_.substr(j).starts_with("$(") && !text_.substr(j).starts_with("$((")) {
        j = substitution(j);
      } else if (text_.substr(j).starts_with("${")) {
        j = parameter(j, as_written);
      } else {
        add(c, j, j + 1);
        ++j;
      }
    }
    return j;
  }

  // "${" at `at`, inside double quotes: opens a WORD whose "${NAME:-" gives
  // nothing, or a "${…}" as written; returns where its inside starts.
  std::size_t parameter(std::size_t at, bool as_written) {
    std::size_t name_end = at + 2;
    const auto is_name_char = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    if (name_end < text_.size() && (text_[name_end] == '@' || text_[name_end] == '*')) {
      ++name_end;
    } else {
      while (name_end < text_.size() && is_name_char(text_[name_end])) ++name_end;
    }
    std::size_t op = name_end;
    if (op < text_.size() && text_[op] == ':') ++op;
    const bool word = !as_written && !delimiter_ && name_end > at + 2 && op < text_.size() &&
                      std::string_view("-=+?").find(text_[op]) != std::string_view::npos;
    if (word) {
      open_in_quotes_.push_back(Open::word);
      return op + 1;
    }
    open_in_quotes_.push_back(Open::written);
    add_as_written(at, at + 2);
    return at + 2;
  }

  // "`…`" inside double quotes, to the first backquote that no backslash
  // escapes: a quote inside ends nothing ("`mysql -p"S x" db`"). Its
  // backslashes are read as those of the double quotes around it, unless
  // it stands as written.
  std::size_t backquoted(std::size_t at, bool as_written) {
    std::size_t close = at + 1;
    while (close < text_.size() && text_[close] != '`') close += text_[close] == '\\' ? 2 : 1;
    close = std::min(close, text_.size());
    const std::size_t end = std::min(close + 1, text_.size());
    if (as_written) {
      add_as_written(at, end);
      return end;
    }
    add('`', at, at + 1);
    for (std::size_t k = at + 1; k < close;) {
      if (continues_at(k)) {
        k += 2;
      } else if (text_[k] == '\\' && k + 1 < close && escapes_in_quotes(text_[k + 1], false)) {
        add(text_[k + 1], k, k + 2);
        k += 2;
      } else {
        add(text_[k], k, k + 1);
        ++k;
      }
    }
    if (close < text_.size()) add('`', close, end);
    return end;
  }

  // "$(…)" inside double quotes, as it stands to the ")" that closes it:
  // the quotes of the command in it are its own, which the double quotes
  // around it do not end ("$(mysql -p"S x" db)"), $'…' too, whose escaped
  // quote ends nothing ("$(zip -P $'it\'s)' x)"). Read with a stack of
  // what is open, a ")" or a '"', not by recursion, so that no nesting is
  // too deep.
  std::size_t substitution(std::size_t at) {
    open_.assign(1, ')');
    std::size_t j = at + 2;
    while (j < text_.size() && !open_.empty()) {
      const char c = text_[j];
      if (c == '\\') {
        j += 2;
        continue;
      }
      if (open_.back() == '"') {
        if (c == '"') open_.pop_back();
        if (c == '$' && text_.substr(j).starts_with("$(")) {
          open_.push_back(')');
          ++j;
        }
      } else if (c == '$' && text_.substr(j).starts_with("$'")) {
        j = ansi_close(j);
      } else if (c == '\'') {
        j = std::min(text_.find('\'', j + 1), text_.size());
      } else if (c == '#' && (is_blank(text_[j - 1]) || is_operator(text_[j - 1]))) {
        // A comment, where a word would start, to the end of its line.
        j = std::min(text_.find('\n', j), text_.size()) - 1;
      } else if (c == '"' || c == '(') {
        open_.push_back(c == '"' ? '"' : ')');
      } else if (c == ')') {
        open_.pop_back();
      }
      ++j;
    }
    j = std::min(j, text_.size());
    for (std::size_t k = at; k < j; ++k) add(text_[k], k, k + 1);
    return j;
  }

  // $((…)), bash's arithmetic, as it stands to the "))" that closes it:
  // its "<<" is a shift, its parentheses and blanks split nothing.
  std::size_t arithmetic(std::size_t at) {
    std::size_t depth = 0;
    std::size_t end = at + 1;
    for (; end < text_.size(); ++end) {
      if (text_[end] == '(') {
        ++depth;
      } else if (text_[end] == ')' && --depth == 0) {
        ++end;
        break;
      }
    }
    const bool splits = splits_;
    for (std::size_t j = at; j < end; ++j) add(text_[j], j, j + 1);
    splits_ = splits;
    return end;
  }

  // Where the $'…' at `start` closes, as bash finds it before it reads the
  // escapes: at the first quote that no backslash escapes, "\\" being one
  // backslash ($'\c\'' holds a quote); the text's end when none does.
  std::size_t ansi_close(std::size_t start) const {
    std::size_t j = start + 2;
    while (j < text_.size() && text_[j] != '\'') j += text_[j] == '\\' ? 2 : 1;
    return std::min(j, text_.size());
  }

  // $'…', bash's: backslash escapes as C has them. A NUL ends the text
  // there, to the closing quote.
  std::size_t ansi_quoted(std::size_t start) {
    const std::size_t close = ansi_close(start);
    std::size_t j = start + 2;
    ended_ = false;
    while (j < close) {
      if (text_[j] == '\\' && j + 1 < close) {
        j = ansi_escape(j);
      } else {
        add_ansi(text_[j], j, j + 1);
        ++j;
      }
    }
    return quoted(start, start + 2, close);
  }

  void add_ansi(char c, std::size_t from, std::size_t to) {
    ended_ = ended_ || c == '\0';
    if (!ended_) add(c, from, to);
  }

  // The escape at `at` (a backslash and more); returns where it ends.
  std::size_t ansi_escape(std::size_t at) {
    const char e = text_[at + 1];
    static constexpr std::pair<char, char> k_simple[] = {
        {'a', '\a'}, {'b', '\b'}, {'e', '\x1b'}, {'E', '\x1b'}, {'f', '\f'},  {'n', '\n'},
        {'r', '\r'}, {'t', '\t'}, {'v', '\v'},   {'\\', '\\'},  {'\'', '\''}, {'"', '"'},
        {'?', '?'}};
    for (const auto& [letter, c] : k_simple) {
      if (e == letter) {
        add_ansi(c, at, at + 2);
        return at + 2;
      }
    }
    std::size_t j = at + 1;
    if (e >= '0' && e <= '7') {
      unsigned value = 0;
      while (j < text_.size() && j < at + 4 && text_[j] >= '0' && text_[j] <= '7') {
        value = value * 8 + static_cast<unsigned>(text_[j++] - '0');
      }
      add_ansi(static_cast<char>(value & 0xFF), at, j);
      return j;
    }
    if (e == 'x' && text_.substr(at + 2).starts_with('{')) {
      // "\x{HH…}": any number of digits, of which the byte keeps the last
      // two; the brace closes it only when it is there. None is a NUL.
      unsigned value = 0;
      for (j = at + 3; j < text_.size() && hex_digit(text_[j]) >= 0; ++j) {
        value = (value * 16 + static_cast<unsigned>(hex_digit(text_[j]))) & 0xFF;
      }
      if (j < text_.size() && text_[j] == '}') ++j;
      add_ansi(static_cast<char>(value), at, j);
      return j;
    }
    if (e == 'x' || e == 'u' || e == 'U') {
      const std::size_t most = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      std::uint32_t value = 0;
      for (++j; j < text_.size() && j < at + 2 + most && hex_digit(text_[j]) >= 0; ++j) {
        value = value * 16 + static_cast<std::uint32_t>(hex_digit(text_[j]));
      }
      if (j == at + 2) {
        // No digit: the backslash stands for itself.
        add_ansi('\\', at, at + 1);
        return at + 1;
      }
      if (e == 'x') {
        add_ansi(static_cast<char>(value), at, j);
      } else {
        // bash writes no character past what four bytes hold.
        std::string bytes;
        if (value <= 0x1FFFFF) platform::append_utf8(bytes, static_cast<char32_t>(value));
        for (const char c : bytes) add_ansi(c, at, j);
      }
      return j;
    }
    if (e == 'c' && at + 2 < text_.size() && text_[at + 2] != '\'') {
      const char c = text_[at + 2];
      const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      // "\c\\" is the control character of a backslash, written escaped.
      const std::size_t end = c == '\\' && text_.substr(at + 3).starts_with('\\') ? at + 4 : at + 3;
      add_ansi(c == '?' ? '\x7f' : static_cast<char>(upper & 0x1F), at, end);
      return end;
    }
    add_ansi('\\', at, at + 1);
    return at + 1;
  }

  // The bodies of the here-documents whose operators the line before the
  // newline at `at` held: each runs to a line that is its delimiter.
  std::size_t here_documents(std::size_t at) {
    for (const Pending& here : pending_) {
      const std::string_view delimiter = std::string_view(out_.values).substr(
          here.delimiter.start, here.delimiter.end - here.delimiter.start);
      const std::size_t start = at;
      const std::size_t first = size_;
      std::size_t body_end = at;
      while (at < text_.size()) {
        const std::size_t line_end = std::min(text_.find('\n', at), text_.size());
        std::size_t line_start = at;
        while (here.strip_tabs && line_start < line_end && text_[line_start] == '\t') ++line_start;
        const std::size_t next = std::min(line_end + 1, text_.size());
        if (text_.substr(line_start, line_end - line_start) == delimiter) {
          at = next;
          break;
        }
        body_line(line_start, next, here.literal);
        at = body_end = next;
      }
      out_.here_documents.push_back({{{first, size_}, {start, body_end}, false}, here.op});
      if (at > start) piece(ShellPiece::Kind::unread, start, at);
    }
    pending_.clear();
    return at;
  }

  // A line of a body: with a delimiter that quotes nothing, a backslash
  // quotes $ ` \ and a newline, as in "…" but for the double quote.
  void body_line(std::size_t from, std::size_t to, bool literal) {
    for (std::size_t j = from; j < to; ++j) {
      if (!literal && text_[j] == '\\' && j + 1 < to) {
        const char next = text_[j + 1];
        if (next == '\n') {
          ++j;
          continue;
        }
        if (next == '$' || next == '`' || next == '\\') {
          add(next, j, j + 2);
          ++j;
          continue;
        }
      }
      add(text_[j], j, j + 1);
    }
  }

  std::string_view text_;
  ShellText& out_;
  bool substitutions_ = true;
  std::size_t size_ = 0;  // the bytes of out_.values so far
  bool splits_ = false;   // of the word being read
  bool delimiter_ = false;  // the word being read is a here-document's delimiter
  bool ended_ = false;    // a NUL ended the $'…' being read
  std::string open_;      // what a "$(…)" being read has open
  // What double quotes being read have open: the quotes themselves, a
  // "${…}"'s WORD and quotes inside it, or a "${…}" as written and quotes
  // inside that.
  enum class Open : unsigned char { quote, word, written, written_quote };
  std::vector<Open> open_in_quotes_;
  std::vector<Pending> pending_;
};

}  // namespace

const ShellQuote* ShellText::quoted_at(std::size_t at) const {
  const auto after = std::ranges::upper_bound(quotes, at, {}, &ShellQuote::start);
  if (after == quotes.begin()) return nullptr;
  const ShellQuote& quote = *std::prev(after);
  return at >= quote.inner && at < quote.close ? &quote : nullptr;
}

void ShellText::written(const ShellWord& word, TextSpan chars, std::vector<TextSpan>& out) const {
  const std::size_t last = word.chars.start + chars.end;
  TextSpan run = from[word.chars.start + chars.start];
  for (std::size_t k = word.chars.start + chars.start + 1; k < last; ++k) {
    if (from[k].start > run.end) {
      out.push_back(run);
      run = from[k];
    } else {
      run.end = std::max(run.end, from[k].end);
    }
  }
  out.push_back(run);
}

void read_shell_text(std::string_view text, ShellText& into, bool substitutions) {
  Reader(text, into, substitutions).read();
}

ShellText read_shell_text(std::string_view text) {
  ShellText read;
  read_shell_text(text, read);
  return read;
}

}  // namespace velk::runtime
