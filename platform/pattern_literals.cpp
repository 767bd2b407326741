/*
 * Finds strings that every match of an Oniguruma pattern must contain, tests text for them
 * quickly, and rewrites keyword-guard look-aheads as prefix trees. Reader walks the pattern once
 * with one cursor, descending from alternation to sequence to atom and then to group, class or
 * escape. Each level returns a Need: a set of strings of which a match holds one, or not known. A
 * sequence keeps its most selective required part and an alternation unions its branches. Syntax
 * the reader does not handle throws Unknown, which required_literals turns into no answer.
 * LiteralFilter indexes the strings by first byte, so occurs tries only the candidates at each
 * position.
 */
#include "platform/pattern_literals.h"

#include <algorithm>
#include <cstring>

namespace velk::platform {

namespace {

// Strings one of which every match holds; `known` false: nothing is known.
struct Need {
  bool known = false;
  std::vector<std::string> alternatives;

  std::size_t shortest() const {
    // SIZE_MAX stands for no alternatives at all.
    std::size_t n = SIZE_MAX;
    for (const auto& a : alternatives) n = std::min(n, a.size());
    return n;
  }
};

// The more selective of two needs (either one holds).
Need better(Need a, Need b) {
  // An unknown need adds nothing, so the other need is returned even when it is also unknown.
  if (!a.known) return b;
  if (!b.known) return a;
  auto sa = a.shortest();
  auto sb = b.shortest();
  if (sa != sb) return sa > sb ? a : b;
  return a.alternatives.size() <= b.alternatives.size() ? a : b;
}

struct Unknown {};  // syntax the reader does not know: give up

// 'm' is read but kept nowhere, because no reading here depends on it.
struct Options {
  bool ignore_case = false;
  bool extended = false;
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Whether the case of every letter of `text` can be ignored by folding
// ASCII alone.
bool ascii_foldable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const char l = ascii_lower(c);
    return static_cast<unsigned char>(c) < 0x80 && l != 'k' && l != 's';
  });
}

// A recursive-descent reader with one cursor `i_`. Each method starts at the cursor and leaves it
// just past what it read. `fold_` lower-cases every literal, and it lets letters under "(?i)"
// count when ASCII folding covers them.
class Reader {
 public:
  Reader(std::string_view s, LiteralCase literal_case)
      : s_(s), fold_(literal_case == LiteralCase::AsciiFolded) {}

  Need pattern() {
    Options options;
    // Options set at the very start hold for the whole pattern; set anywhere
    // else their reach is subtle, so they are not read.
    if (s_.starts_with("(?") && s_.size() > 2 && s_[2] != ':' && read_option_letters(2, options, ')')) {
      i_ = s_.find(')') + 1;
    }
    Need need = alternation(options);
    // Leftover text means an unmatched ")", as in "a)b". The reader gives up rather than answer
    // for part of the pattern.
    if (i_ != s_.size()) throw Unknown{};
    return need;
  }

 private:
  // Reads "imx-imx" from `at` up to `close`; false when it is not that.
  bool read_option_letters(std::size_t at, Options& options, char close) {
    bool on = true;
    Options out = options;
    std::size_t j = at;
    for (; j < s_.size() && s_[j] != close; ++j) {
      switch (s_[j]) {
        case '-':
          // A second '-' is not option syntax.
          if (!on) return false;
          on = false;
          break;
        case 'i':
          out.ignore_case = on;
          break;
        case 'x':
          out.extended = on;
          break;
        case 'm':
          break;
        default:
          return false;
      }
    }
    // Fails when `close` is missing or there are no letters, as in "(?)". `options` is written
    // only on success, so a failed read leaves the caller's flags as they were.
    if (j >= s_.size() || j == at) return false;
    options = out;
    return true;
  }

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  // Skips "(?#...)" comments always. Under 'x' it also skips whitespace and '#' comments up to the
  // end of the line. It runs before each atom and each quantifier, so these may sit between the
  // two.
  void skip_ignorable(const Options& options) {
    while (!at_end()) {
      if (s_.substr(i_).starts_with("(?#")) {
        auto close = s_.find(')', i_);
        if (close == std::string_view::npos) throw Unknown{};
        i_ = close + 1;
      } else if (options.extended && is_space(peek())) {
        ++i_;
      } else if (options.extended && peek() == '#') {
        auto nl = s_.find('\n', i_);
        i_ = nl == std::string_view::npos ? s_.size() : nl + 1;
      } else {
        return;
      }
    }
  }

  // A match follows one branch, so it needs one string from the union of all branches' needs.
  // Example: "foo|bar" needs {"foo", "bar"}. A branch that needs nothing, including the empty
  // branch in "a|", makes the whole need unknown.
  Need alternation(const Options& options) {
    Need all{true, {}};
    while (true) {
      Need branch = sequence(options);
      if (!branch.known) {
        all.known = false;
      } else if (all.known) {
        for (auto& a : branch.alternatives) {
          if (std::find(all.alternatives.begin(), all.alternatives.end(), a) == all.alternatives.end())
            all.alternatives.push_back(std::move(a));
        }
      }
      if (!at_end() && peek() == '|') {
        ++i_;
        continue;
      }
      break;
    }
    // Alternatives gathered before an unknown branch are dropped, so an unknown need never carries
    // strings.
    if (!all.known) all.alternatives.clear();
    return all;
  }

  // One atom's share of a sequence: a need, or a single literal character (possibly several UTF-8
  // bytes) that may join its neighbours. A zero-width atom adds nothing, but it still ends a run
  // of literals.
  struct Atom {
    Need need;
    std::string literal;     // one literal character, else empty
    bool zero_width = false;
  };

  // Every part of a sequence must match, so any required part's need holds, and `better` keeps the
  // strongest. Consecutive unquantified literal characters are joined into `run`, which is weighed
  // as one string once something else ends it. Example "ab+c": the quantified "b" flushes run "a"
  // and, being required by "+", adds {"b"}. Then "c" starts a new run. All three tie at length 1,
  // so {"a"} stays.
  Need sequence(const Options& options) {
    Need best;
    std::string run;
    auto flush = [&] {
      if (!run.empty()) best = better(std::move(best), Need{true, {run}});
      run.clear();
    };
    while (true) {
      skip_ignorable(options);
      if (at_end() || peek() == '|' || peek() == ')') break;
      Atom atom = read_atom(options);
      bool optional = false;
      bool quantified = false;
      // Reads stacked quantifiers, including lazy or possessive suffixes such as "+?" or "*+". Any
      // '?' or '*' among them makes the atom optional.
      while (true) {
        skip_ignorable(options);
        if (at_end()) break;
        char c = peek();
        if (c == '?' || c == '*') {
          optional = true;
        } else if (c == '+') {
        } else if (c == '{') {
          std::size_t min = 0;
          if (!read_interval(min)) throw Unknown{};
          // A minimum of zero, as in "{0,3}" or "{,3}", makes the atom optional.
          if (min == 0) optional = true;
          quantified = true;
          // read_interval has already moved the cursor past '}', so the cursor is not advanced
          // again here.
          continue;
        } else {
          break;
        }
        quantified = true;
        ++i_;
      }
      // Only an unquantified literal extends the run. Repeating "b" in "ab{2}" changes the text,
      // so it cannot join "a".
      if (!atom.literal.empty() && !quantified) {
        run += atom.literal;
        continue;
      }
      flush();
      // Optional and zero-width atoms need nothing. The flush above still splits the run, so
      // "ab?c" gives "a" and "c", never "ac".
      if (optional || atom.zero_width) continue;
      if (!atom.literal.empty()) {
        best = better(std::move(best), Need{true, {atom.literal}});
      } else {
        best = better(std::move(best), std::move(atom.need));
      }
    }
    flush();
    return best;
  }

  // "{n}", "{n,}", "{,m}", "{n,m}" at the cursor.
  bool read_interval(std::size_t& min) {
    std::size_t j = i_ + 1;
    std::size_t low_begin = j;
    while (j < s_.size() && is_digit(s_[j])) ++j;
    bool has_low = j > low_begin;
    // std::stoul may throw std::out_of_range on a very long count. required_literals catches it.
    if (has_low) min = std::stoul(std::string(s_.substr(low_begin, j - low_begin)));
    if (j < s_.size() && s_[j] == ',') {
      ++j;
      std::size_t high_begin = j;
      while (j < s_.size() && is_digit(s_[j])) ++j;
      // A bare "{,}" is not an interval.
      if (!has_low && j == high_begin) return false;
      // "{3,1}" repeats one to three times.
      if (j > high_begin) min = std::min(min, std::stoul(std::string(s_.substr(high_begin, j - high_begin))));
    } else if (!has_low) {
      return false;
    }
    if (j >= s_.size() || s_[j] != '}') return false;
    i_ = j + 1;
    return true;
  }

  // Makes a literal atom from one character's bytes. Any byte of 0x80 or more counts as a letter,
  // since its case is not examined here. Under "(?i)", "A" gives "a" with AsciiFolded, while "k"
  // gives nothing; with Exact, every letter gives nothing.
  Atom literal_atom(std::string text, const Options& options) {
    Atom atom;
    bool has_letter = std::any_of(text.begin(), text.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
    });
    // Under "(?i)" a letter needs nothing, but when folding ASCII.
    if (options.ignore_case && has_letter && !(fold_ && ascii_foldable(text))) return atom;
    if (fold_) std::transform(text.begin(), text.end(), text.begin(), ascii_lower);
    atom.literal = std::move(text);
    return atom;
  }

  // Dispatches on the byte at the cursor. '.' needs nothing, '^' and '$' are zero width, and a
  // quantifier where an atom should stand is not understood.
  Atom read_atom(const Options& options) {
    char c = peek();
    switch (c) {
      case '(':
        return read_group(options);
      case '[':
        return read_class(options);
      case '.':
        ++i_;
        return Atom{};
      case '^':
      case '$':
        ++i_;
        return Atom{{}, {}, true};
      case '\\':
        return read_escape(options);
      case '*':
      case '+':
      case '?':
      case '{':
        throw Unknown{};
      default:
        break;
    }
    auto byte = static_cast<unsigned char>(c);
    // The UTF-8 length comes from the lead byte; for example, 0xE2 gives 3. A continuation byte
    // (0x80 to 0xBF) in lead position gives 0.
    std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
    if (length == 0 || i_ + length > s_.size()) throw Unknown{};
    std::string text(s_.substr(i_, length));
    i_ += length;
    // The whole character is one atom, so a quantifier after it repeats all its bytes.
    return literal_atom(std::move(text), options);
  }

  // Reads the character after '\\'. Control escapes are literals, class and property escapes need
  // nothing, anchors are zero width, references need nothing, and escaped ASCII punctuation stands
  // for itself. Anything else is not understood.
  Atom read_escape(const Options& options) {
    if (i_ + 1 >= s_.size()) throw Unknown{};
    char e = s_[i_ + 1];
    i_ += 2;
    switch (e) {
      case 'n':
        return literal_atom("\n", options);
      case 't':
        return literal_atom("\t", options);
      case 'r':
        return literal_atom("\r", options);
      case 'f':
        return literal_atom("\f", options);
      case 'e':
        return literal_atom("\x1b", options);
      case 'a':
        return literal_atom("\a", options);
      case 's':
      case 'S':
      case 'w':
      case 'W':
      case 'd':
      case 'D':
      case 'h':
      case 'H':
        return Atom{};
      case 'b':
      case 'B':
      case 'A':
      case 'z':
      case 'Z':
      case 'G':
        return Atom{{}, {}, true};
      case 'u':
        if (i_ + 4 > s_.size() || !std::all_of(s_.begin() + static_cast<long>(i_),
                                                s_.begin() + static_cast<long>(i_) + 4, is_hex))
          throw Unknown{};
        i_ += 4;
        return Atom{};
      case 'g':
      case 'k': {
        // A subexpression call or a back-reference by name or number.
        if (i_ >= s_.size() || (s_[i_] != '<' && s_[i_] != '\'')) throw Unknown{};
        auto close = s_.find(s_[i_] == '<' ? '>' : '\'', i_ + 1);
        if (close == std::string_view::npos || close == i_ + 1) throw Unknown{};
        for (auto ch : s_.substr(i_ + 1, close - i_ - 1)) {
          if (!is_alnum(ch) && ch != '_' && ch != '-' && ch != '+') throw Unknown{};
        }
        i_ = close + 1;
        return Atom{};
      }
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
      case '0':
        // A back-reference or an octal escape: nothing needed either way.
        while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        return Atom{};
      case 'p':
      case 'P': {
        if (i_ >= s_.size() || s_[i_] != '{') throw Unknown{};
        auto close = s_.find('}', i_);
        if (close == std::string_view::npos) throw Unknown{};
        i_ = close + 1;
        return Atom{};
      }
      default:
        break;
    }
    // Escaped ASCII punctuation, such as "\." or "\(", is that character.
    if (static_cast<unsigned char>(e) < 0x80 && !is_alnum(e)) return literal_atom(std::string(1, e), options);
    throw Unknown{};
  }

  // Reads the group header, then its alternation under a copy of the options, so "(?i:...)"
  // reaches only inside. Non-capturing, atomic, named and plain groups pass their need on, and so
  // does a look-ahead, since its text lies at or after the match start. Negative look-ahead and
  // both look-behinds become zero width.
  Atom read_group(const Options& options) {
    ++i_;  // (
    Options inner = options;
    enum { plain, ahead, ignored } kind = plain;
    if (!at_end() && peek() == '?') {
      auto rest = s_.substr(i_);
      if (rest.starts_with("?:") || rest.starts_with("?>")) {
        i_ += 2;
      } else if (rest.starts_with("?=")) {
        i_ += 2;
        kind = ahead;
      } else if (rest.starts_with("?!")) {
        i_ += 2;
        kind = ignored;
      } else if (rest.starts_with("?<=") || rest.starts_with("?<!")) {
        i_ += 3;
        kind = ignored;
      } else if (rest.starts_with("?<") || rest.starts_with("?'")) {
        char close = rest[1] == '<' ? '>' : '\'';
        std::size_t j = i_ + 2;
        while (j < s_.size() && (is_alnum(s_[j]) || s_[j] == '_')) ++j;
        if (j == i_ + 2 || j >= s_.size() || s_[j] != close) throw Unknown{};
        i_ = j + 1;
      } else {
        // "(?imx-imx:" only.
        auto colon = s_.find_first_of(":)", i_);
        // An option group must reach ':' before any ')'. A "(?i)" that is not at the pattern's
        // start stops at ')' and is not understood.
        if (colon == std::string_view::npos || s_[colon] != ':' ||
            !read_option_letters(i_ + 1, inner, ':'))
          throw Unknown{};
        i_ = colon + 1;
      }
    }
    Need need = alternation(inner);
    // An unclosed group is not understood.
    if (at_end() || peek() != ')') throw Unknown{};
    ++i_;
    Atom atom;
    if (kind == ignored) {
      atom.zero_width = true;
    } else if (kind == ahead) {
      // Zero width, but what it needs lies at or after the match start.
      atom.need = std::move(need);
    } else {
      atom.need = std::move(need);
    }
    return atom;
  }

  // A small class of plain ASCII characters ("[({]", "[-+]", "[0-7]") needs
  // one of them; any other class needs nothing.
  Atom read_class(const Options& options) {
    std::size_t begin = i_ + 1;
    skip_class();
    std::string_view body = s_.substr(begin, i_ - 1 - begin);
    std::vector<char> chars;
    auto plain = [](char c) { return c > 0x20 && c < 0x7f && c != '[' && c != '\\' && c != '&'; };
    for (std::size_t k = 0; k < body.size(); ++k) {
      char c = body[k];
      if (k == 0 && c == '^') return Atom{};
      // An escaped punctuation character, such as "\-" or "\]", is taken as itself. An escaped
      // letter such as "\d" stands for a set, so the class needs nothing.
      if (c == '\\' && k + 1 < body.size() && plain(body[k + 1]) && !is_alnum(body[k + 1])) {
        c = body[++k];
      } else if (!plain(c)) {
        return Atom{};
      }
      char high = c;
      // A range needs a character after '-', so the trailing '-' in "[+-]" is itself.
      if (k + 2 < body.size() && body[k + 1] == '-') {
        high = body[k + 2];
        // A reversed range, or a range whose end is not plain, makes the class need nothing.
        if (!plain(high) || high < c) return Atom{};
        k += 2;
      }
      for (int ch = c; ch <= high; ++ch) chars.push_back(static_cast<char>(ch));
      // More than 8 characters, as "[a-z]" has, makes the class need nothing.
      if (chars.size() > 8) return Atom{};
    }
    Atom atom;
    atom.need.known = !chars.empty();
    for (char ch : chars) {
      bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
      // Under "(?i)", any letter in the class makes it need nothing, even with ASCII folding.
      if (options.ignore_case && letter) return Atom{};
      std::string one(1, fold_ ? ascii_lower(ch) : ch);
      if (std::find(atom.need.alternatives.begin(), atom.need.alternatives.end(), one) ==
          atom.need.alternatives.end())
        atom.need.alternatives.push_back(std::move(one));
    }
    return atom;
  }

  // Moves the cursor just past the class's closing ']' and leaves the body for read_class. Escapes
  // skip the next byte. A '[' inside must open a POSIX bracket. An unclosed class is not
  // understood.
  void skip_class() {
    ++i_;  // [
    if (!at_end() && peek() == '^') ++i_;
    if (!at_end() && peek() == ']') ++i_;  // a literal "]" first
    int depth = 1;
    while (!at_end()) {
      char c = peek();
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == '[') {
        // Only a POSIX bracket ("[:alpha:]", "[:^digit:]").
        std::size_t j = i_ + 1;
        if (j < s_.size() && s_[j] == ':') ++j;
        else throw Unknown{};
        if (j < s_.size() && s_[j] == '^') ++j;
        std::size_t name_begin = j;
        while (j < s_.size() && s_[j] >= 'a' && s_[j] <= 'z') ++j;
        if (j == name_begin || !s_.substr(j).starts_with(":]")) throw Unknown{};
        i_ = j + 2;
        continue;
      }
      ++i_;
      if (c == ']' && --depth == 0) return;
    }
    throw Unknown{};
  }

  std::string_view s_;
  bool fold_ = false;
  std::size_t i_ = 0;
};

}  // namespace

// Returns the top-level need's strings. It returns nothing when that need is unknown or empty, or
// when reading failed.
std::optional<std::vector<std::string>> required_literals(std::string_view pattern,
                                                          LiteralCase literal_case) {
  try {
    Reader reader(pattern, literal_case);
    Need need = reader.pattern();
    if (!need.known || need.alternatives.empty()) return std::nullopt;
    return std::move(need.alternatives);
  } catch (const Unknown&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Every literal must be non-empty, because front() is read. A literal holding a shorter one is
// dropped; for example, with {"for", "format", "if"} the literal "format" goes. The rest are
// stably ordered by first byte and indexed in `begin_`.
LiteralFilter::LiteralFilter(std::vector<std::string> literals) {
  // A literal holding another is found whenever that one is: drop it.
  for (const auto& l : literals) {
    bool redundant = std::any_of(literals.begin(), literals.end(), [&](const std::string& other) {
      return other.size() < l.size() && l.find(other) != std::string::npos;
    });
    // Equal literals pass the size test, so duplicates are removed here instead.
    if (!redundant && std::find(literals_.begin(), literals_.end(), l) == literals_.end())
      literals_.push_back(l);
  }
  std::stable_sort(literals_.begin(), literals_.end(), [](const std::string& a, const std::string& b) {
    return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
  });
  std::size_t at = 0;
  // begin_[b] is the first index whose first byte is b or more. Example: sorted "for", "if", "int"
  // give begin_['i'] = 1 and begin_['i' + 1] = 3, the end of the index.
  for (std::size_t byte = 0; byte < 256; ++byte) {
    begin_[byte] = static_cast<std::uint32_t>(at);
    while (at < literals_.size() && static_cast<unsigned char>(literals_[at].front()) == byte) ++at;
  }
  begin_[256] = static_cast<std::uint32_t>(at);
}

// Returns false when `from` is past the end. With one literal, find does the search. Otherwise
// each position from `from` is checked against just the literals that begin with its byte.
bool LiteralFilter::occurs(std::string_view text, std::size_t from) const {
  if (from > text.size()) return false;
  if (literals_.size() == 1) return text.find(literals_.front(), from) != std::string_view::npos;
  for (std::size_t i = from; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::uint32_t first = begin_[byte];
    std::uint32_t last = begin_[byte + 1u];
    if (first == last) continue;
    auto rest = text.substr(i);
    for (std::uint32_t k = first; k < last; ++k) {
      if (rest.starts_with(literals_[k])) return true;
    }
  }
  return false;
}

namespace {

bool is_word(char c) { return is_alnum(c) || c == '_'; }

// Sorted distinct words as one group of shared prefixes; the empty word
// becomes an empty alternative.
std::string prefix_tree(const std::vector<std::string_view>& words) {
  std::vector<std::string> alternatives;
  bool has_empty = false;
  // Because the input is sorted, words sharing a first character sit next to each other. Each such
  // group becomes that character followed by the tree of the words' rests. Example: {"for", "if",
  // "int"} gives "(?:for|i(?:f|nt))", and {"in", "int"} gives "in(?:t|)".
  for (std::size_t k = 0; k < words.size();) {
    if (words[k].empty()) {
      has_empty = true;
      ++k;
      continue;
    }
    std::vector<std::string_view> rests;
    std::size_t j = k;
    for (; j < words.size() && !words[j].empty() && words[j][0] == words[k][0]; ++j)
      rests.push_back(words[j].substr(1));
    alternatives.push_back(words[k][0] + prefix_tree(rests));
    k = j;
  }
  if (has_empty) alternatives.emplace_back();
  // A single alternative is returned without a group around it.
  if (alternatives.size() == 1) return alternatives.front();
  std::string out = "(?:";
  for (std::size_t k = 0; k < alternatives.size(); ++k) {
    if (k > 0) out += '|';
    out += alternatives[k];
  }
  out += ')';
  return out;
}

}  // namespace

// Copies the pattern byte by byte. Each exact "(?!\b(?:w1|w2|…)\b)" outside a character class
// whose words are all word characters is replaced. Anything else, including a guard with one word,
// is copied as it stands.
std::string factor_keyword_guards(std::string_view pattern) {
  static constexpr std::string_view k_open = "(?!\\b(?:";
  static constexpr std::string_view k_close = ")\\b)";
  std::string out;
  out.reserve(pattern.size());
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size();) {
    char c = pattern[i];
    // An escape is copied as a pair, so an escaped '(' or '[' never starts a guard or a class.
    if (c == '\\') {
      out.append(pattern.substr(i, 2));
      i += 2;
      continue;
    }
    if (in_class) {
      // Nested classes are left alone: the pattern is returned unchanged.
      if (c == '[') return std::string(pattern);
      if (c == ']') in_class = false;
      out += c;
      ++i;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      ++i;
      // A "]" first (after "^") is literal.
      if (i < pattern.size() && pattern[i] == '^') out += pattern[i++];
      if (i < pattern.size() && pattern[i] == ']') out += pattern[i++];
      continue;
    }
    // Reads '|'-separated runs of word characters. The list ends at the first other byte, and the
    // guard is rewritten only if ")\b)" starts there.
    if (pattern.substr(i).starts_with(k_open)) {
      std::size_t j = i + k_open.size();
      std::vector<std::string_view> words;
      while (true) {
        std::size_t begin = j;
        while (j < pattern.size() && is_word(pattern[j])) ++j;
        if (j == begin) break;
        words.push_back(pattern.substr(begin, j - begin));
        if (j < pattern.size() && pattern[j] == '|') {
          ++j;
          continue;
        }
        break;
      }
      if (words.size() > 1 && pattern.substr(j).starts_with(k_close)) {
        // prefix_tree needs its words sorted and distinct.
        std::sort(words.begin(), words.end());
        words.erase(std::unique(words.begin(), words.end()), words.end());
        out += "(?!\\b";
        std::string tree = prefix_tree(words);
        // When all words share a first character, the tree has no outer group; for example, {"if",
        // "int"} gives "i(?:f|nt)". It is wrapped so a "(?:…)" group sits between the two "\b".
        if (!tree.starts_with("(?:")) tree = "(?:" + tree + ")";
        out += tree;
        out += "\\b)";
        i = j + k_close.size();
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace velk::platform
