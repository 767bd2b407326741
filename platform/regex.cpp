#include "platform/regex.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <vector>

#include "platform/literal_alternation.h"
#include "platform/literal_finder.h"
#include "platform/match_length.h"
#include "platform/pattern_literals.h"
#include "platform/scan_stats.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace velk::platform {
namespace {

// Unicode forms of the Perl classes (the RE2 ones are ASCII only).
constexpr std::string_view k_word_items = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}\\p{Nl}\\x{200C}\\x{200D}";
constexpr std::string_view k_space_items =
    "\\t-\\r\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
    "\\x{3000}";
// Complement of k_space_items as ranges, for use inside a class.
constexpr std::string_view k_non_space_items =
    "\\x{0}-\\x{8}\\x{E}-\\x{1F}\\x{21}-\\x{84}\\x{86}-\\x{9F}\\x{A1}-\\x{167F}\\x{1681}-\\x{1FFF}"
    "\\x{200B}-\\x{2027}\\x{202A}-\\x{202E}\\x{2030}-\\x{205E}\\x{2060}-\\x{2FFF}"
    "\\x{3001}-\\x{10FFFF}";

constexpr std::string_view k_backreference = "backreferences are not supported";
constexpr std::string_view k_look_around =
    "look-around, including look-ahead and look-behind, is not supported";

struct Translated {
  std::string pattern;
  bool lines_exact = true;  // the multi-line search finds exactly the matching lines
};

// Rewrites the pattern for RE2; an error text for what it cannot express.
std::expected<Translated, std::string> translate(std::string_view p) {
  Translated out;
  std::string& s = out.pattern;
  s.reserve(p.size() + 16);
  bool in_class = false;
  std::size_t class_start = 0;  // index in p just after "[" or "[^"
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[i + 1];
      if (!in_class && e == 'Q') {
        // Quoted text up to "\E" or the end stands for itself: nothing in it
        // is rewritten, nor opens a class.
        const auto end = p.find("\\E", i + 2);
        const std::size_t next = end == std::string_view::npos ? p.size() : end + 2;
        s += p.substr(i, next - i);
        i = next;
        continue;
      }
      if (!in_class && e >= '1' && e <= '9') return std::unexpected(std::string(k_backreference));
      switch (e) {
        case 'd':
          s += in_class ? "\\p{Nd}" : "\\p{Nd}";
          break;
        case 'D':
          s += "\\P{Nd}";
          break;
        case 'w':
          if (in_class)
            s += k_word_items;
          else
            s += "[" + std::string(k_word_items) + "]";
          break;
        case 'W':
          // A complement cannot be nested in a class; RE2's ASCII form stays.
          if (in_class)
            s += "\\W";
          else
            s += "[^" + std::string(k_word_items) + "]";
          break;
        case 's':
          if (in_class)
            s += k_space_items;
          else
            s += "[" + std::string(k_space_items) + "]";
          break;
        case 'S':
          if (in_class)
            s += k_non_space_items;
          else
            s += "[^" + std::string(k_space_items) + "]";
          break;
        case 'A':
        case 'z':
          out.lines_exact = false;
          s += p.substr(i, 2);
          break;
        default:
          s += p.substr(i, 2);
          break;
      }
      i += 2;
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        const auto close = p.find(":]", i + 2);
        if (close != std::string_view::npos) {
          s += p.substr(i, close + 2 - i);
          i = close + 2;
          continue;
        }
      }
      if (c == ']' && i != class_start) in_class = false;
      s.push_back(c);
      ++i;
      continue;
    }
    if (c == '[') {
      in_class = true;
      s.push_back(c);
      ++i;
      if (i < p.size() && p[i] == '^') {
        s.push_back('^');
        ++i;
      }
      class_start = i;
      continue;
    }
    if (c == '(' && p.substr(i, 2) == "(?") {
      const std::string_view rest = p.substr(i + 2);
      if (rest.starts_with("=") || rest.starts_with("!") || rest.starts_with("<=") ||
          rest.starts_with("<!")) {
        return std::unexpected(std::string(k_look_around));
      }
      if (rest.starts_with("<")) {
        s += "(?P<";
        i += 3;
        continue;
      }
      // A flag group that touches "m" changes what "^" and "$" mean.
      std::size_t j = 0;
      while (j < rest.size() &&
             (std::isalpha(static_cast<unsigned char>(rest[j])) || rest[j] == '-')) {
        if (rest[j] == 'm') out.lines_exact = false;
        ++j;
      }
    }
    s.push_back(c);
    ++i;
  }
  return out;
}

// Whether a match of the pattern (as the engine reads it) may hold a line
// feed. Errs towards yes: whatever is not read for sure counts as yes.
class LineFeedReader {
 public:
  LineFeedReader(std::string_view p, bool dot_nl) : p_(p), dot_nl_(dot_nl) {}

  bool may_match_line_feed() {
    // A line feed written as itself, quoted or not.
    if (p_.find('\n') != std::string_view::npos) return true;
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (c == '\\' && p_.substr(i_, 2) == "\\Q") {
        // Quoted text stands for itself, up to "\E" or the end.
        const auto end = p_.find("\\E", i_ + 2);
        i_ = end == std::string_view::npos ? p_.size() : end + 2;
      } else if (c == '\\') {
        if (escape_may_be_line_feed()) return true;
      } else if (c == '[') {
        if (class_may_hold_line_feed()) return true;
      } else if (c == '.') {
        if (dot_nl_) return true;
        ++i_;
      } else if (c == '(') {
        outer_.push_back(dot_nl_);
        ++i_;
        if (i_ < p_.size() && p_[i_] == '?' && !group_head()) return true;
      } else if (c == ')') {
        if (outer_.empty()) return true;
        dot_nl_ = outer_.back();
        outer_.pop_back();
        ++i_;
      } else {
        ++i_;
      }
    }
    return false;
  }

 private:
  static constexpr char32_t k_unknown = 0xFFFFFFFF;

  // After "(", at "?": a name ("?P<name>", "?<name>") or flags ("?flags:"
  // for the group, "?flags)" for the rest of the group around). Whether
  // "." takes line feeds follows "s" and "-s"; false for what is not read
  // for sure.
  bool group_head() {
    ++i_;
    if (p_.substr(i_, 2) == "P<" || p_.substr(i_, 1) == "<") {
      const auto close = p_.find('>', i_);
      if (close == std::string_view::npos) return false;
      i_ = close + 1;
      return true;
    }
    bool dot_nl = dot_nl_;
    bool negated = false;
    for (; i_ < p_.size(); ++i_) {
      const char f = p_[i_];
      if (f == ':' || f == ')') {
        dot_nl_ = dot_nl;
        ++i_;
        // Flags alone are no group: they hold to the end of the one around.
        if (f == ')') outer_.pop_back();
        return true;
      }
      if (f == '-' && !negated) {
        negated = true;
      } else if (f == 's') {
        dot_nl = !negated;
      } else if (f != 'i' && f != 'm' && f != 'U') {
        return false;
      }
    }
    return false;
  }

  // After a backslash outside a class; advances past the escape.
  bool escape_may_be_line_feed() {
    bool may = false;
    const char32_t value = escape_value(may);
    return may || value == U'\n';
  }

  // The character an escape stands for (k_unknown for a class of them);
  // `may` set when what it stands for may hold a line feed.
  char32_t escape_value(bool& may) {
    if (i_ + 1 >= p_.size()) {
      may = true;
      return k_unknown;
    }
    const char e = p_[i_ + 1];
    i_ += 2;
    switch (e) {
      case 'd':
      case 'w':
      case 'S':  // the complement of the spaces, line feed among them
      case 'b':
      case 'B':
      case 'A':
      case 'z':
        return k_unknown;
      case 't':
        return U'\t';
      case 'r':
        return U'\r';
      case 'f':
        return U'\f';
      case 'a':
        return U'\a';
      case 'v':
        return U'\v';
      case 'p':
        may = !safe_property();
        return k_unknown;
      case 'x':
        return hex_value(may);
      default:
        break;
    }
    if (e >= '0' && e <= '7') {
      char32_t value = static_cast<char32_t>(e - '0');
      for (int n = 0; n < 2 && i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '7'; ++n, ++i_)
        value = value * 8 + static_cast<char32_t>(p_[i_] - '0');
      return value;
    }
    // \n, \s, \W, \D, \P, \C, \Q and whatever else is a letter or digit.
    if (std::isalnum(static_cast<unsigned char>(e))) {
      may = true;
      return k_unknown;
    }
    return static_cast<unsigned char>(e);  // escaped punctuation stands for itself
  }

  // "\xHH" or "\x{H…}", the cursor after the "x".
  char32_t hex_value(bool& may) {
    std::size_t end = i_;
    std::size_t digits_at = i_;
    if (i_ < p_.size() && p_[i_] == '{') {
      digits_at = i_ + 1;
      end = p_.find('}', digits_at);
      if (end == std::string_view::npos) {
        may = true;
        return k_unknown;
      }
      i_ = end + 1;
    } else {
      end = std::min(p_.size(), i_ + 2);
      i_ = end;
    }
    char32_t value = 0;
    if (end == digits_at || end - digits_at > 8) {
      may = true;
      return k_unknown;
    }
    for (std::size_t k = digits_at; k < end; ++k) {
      const char h = p_[k];
      const int d = h >= '0' && h <= '9'   ? h - '0'
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                           : -1;
      if (d < 0) {
        may = true;
        return k_unknown;
      }
      value = value * 16 + static_cast<char32_t>(d);
    }
    return value;
  }

  // "\p{Name}" or "\pL", the cursor after the "p". A category other than
  // the controls, or a script other than Common and Inherited, holds no
  // line feed.
  bool safe_property() {
    std::string_view name;
    if (i_ < p_.size() && p_[i_] == '{') {
      const auto close = p_.find('}', i_);
      if (close == std::string_view::npos) return false;
      name = p_.substr(i_ + 1, close - i_ - 1);
      i_ = close + 1;
    } else if (i_ < p_.size()) {
      name = p_.substr(i_, 1);
      ++i_;
    }
    if (name.empty() || name.front() == '^' || name == "Any" || name == "Common" ||
        name == "Inherited") {
      return false;
    }
    if (name.size() <= 2 && name.front() == 'C') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
    });
  }

  // A bracket class at the cursor; advances past it.
  bool class_may_hold_line_feed() {
    ++i_;                                              // [
    if (i_ < p_.size() && p_[i_] == '^') return true;  // a complement takes line feeds
    bool first = true;
    char32_t previous = k_unknown;  // the last single character, for a range
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (c == ']' && !first) {
        ++i_;
        return false;
      }
      first = false;
      if (c == '[' && p_.substr(i_, 2) == "[:") {
        const auto close = p_.find(":]", i_ + 2);
        if (close == std::string_view::npos) return true;
        const std::string_view name = p_.substr(i_ + 2, close - i_ - 2);
        static constexpr std::string_view k_safe[] = {"alnum", "alpha", "blank", "digit",
                                                      "graph", "lower", "print", "punct",
                                                      "upper", "word",  "xdigit"};
        if (std::find(std::begin(k_safe), std::end(k_safe), name) == std::end(k_safe)) return true;
        i_ = close + 2;
        previous = k_unknown;
        continue;
      }
      if (c == '-' && previous != k_unknown && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
        ++i_;
        bool may = false;
        const char32_t high = single(may);
        if (may || high == k_unknown || (previous <= U'\n' && high >= U'\n')) return true;
        previous = k_unknown;
        continue;
      }
      bool may = false;
      previous = single(may);
      if (may || previous == U'\n') return true;
    }
    return true;  // no closing bracket
  }

  // One item of a class at the cursor: a character, or an escape.
  char32_t single(bool& may) {
    if (p_[i_] == '\\') return escape_value(may);
    std::size_t at = i_;
    const char32_t value = next_scalar(p_, at);
    i_ = at;
    return value;
  }

  std::string_view p_;
  bool dot_nl_;  // "." takes line feeds here
  std::vector<bool> outer_;  // and in each group around, from the outermost
  std::size_t i_ = 0;
};

RE2::Options base_options(const RegexOptions& options) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_case_sensitive(!options.case_insensitive);
  o.set_dot_nl(options.dot_matches_new_line);
  o.set_never_capture(true);
  o.set_max_mem(static_cast<int64_t>(options.engine_memory));
  return o;
}

// With a `stop`, a long text is searched, and `stop` asked, about this many
// bytes at a time: a stop comes within a fraction of a second even where
// the engine is at its slowest, and the pieces cost nothing measurable.
constexpr std::size_t k_piece = std::size_t{64} << 10;


// The first match starting at or after `start` that ends by `limit`; the
// text around is still seen by "^", "$" and "\b".
bool search(const RE2& re, std::string_view text, std::size_t start, std::size_t limit,
            std::size_t& begin, std::size_t& end) {
  t_scan_stats.engine_bytes += limit - start;
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece m;
  if (!re.Match(whole, start, limit, RE2::UNANCHORED, &m, 1)) return false;
  begin = static_cast<std::size_t>(m.data() - text.data());
  end = begin + m.size();
  return true;
}

std::size_t utf8_char_len(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}

// The next place in a text where one of a few literals begins, for a scan
// from left to right; the place found last is kept until the scan passes
// it. A long stretch without one is looked through a window at a time,
// `stop` asked between them.
class LiteralScan {
 public:
  LiteralScan(const LiteralFinder& finder, std::string_view text,
              const std::function<bool()>& stop)
      : finder_(finder), text_(text), stop_(stop) {}

  // The first place at or after `from` (never less than the last `from`);
  // npos when there is none, or when `stop` said so.
  std::size_t next(std::size_t from) {
    if (found_ != k_unknown && (found_ == std::string_view::npos || found_ >= from)) return found_;
    return found_ = find(from);
  }

 private:
  static constexpr std::size_t k_unknown = std::string_view::npos - 1;
  static constexpr std::size_t k_window = std::size_t{1} << 20;

  std::size_t find(std::size_t from) const {
    while (text_.size() - std::min(from, text_.size()) > k_window) {
      // A literal that begins in the window may end past it.
      const std::size_t window_end = from + k_window;
      const std::size_t at = finder_.find(
          text_.substr(0, std::min(text_.size(), window_end + finder_.overlap())), from);
      if (at != std::string_view::npos && at < window_end) return at;
      from = window_end;
      if (stop_ && stop_()) return std::string_view::npos;
    }
    return finder_.find(text_, from);
  }

  const LiteralFinder& finder_;
  std::string_view text_;
  const std::function<bool()>& stop_;
  std::size_t found_ = k_unknown;
};

}  // namespace

Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, RegexOptions options) {
  // The engine's parts grow with the pattern (its counted repetitions most
  // of all) and throw where memory runs out. What the engine had parsed of
  // the pattern by then is not given back.
  try {
    return compile_pattern(pattern, options);
  } catch (const std::bad_alloc&) {
    return std::unexpected("not enough memory to compile the pattern");
  }
}

std::expected<Regex, std::string> Regex::compile_pattern(std::string_view pattern,
                                                         const RegexOptions& options) {
  auto translated = translate(pattern);
  if (!translated) return std::unexpected(std::move(translated.error()));
  Regex out;
  out.re_ = std::make_unique<RE2>(translated->pattern, base_options(options));
  if (!out.re_->ok()) return std::unexpected("regex parse error: " + out.re_->error());
  if (translated->lines_exact) {
    RE2::Options o = base_options(options);
    o.set_never_nl(true);
    auto lines = std::make_unique<RE2>("(?m)" + translated->pattern, o);
    if (lines->ok()) out.lines_re_ = std::move(lines);
  }
  // The literals are read from the pattern as written, with "-i" as a flag
  // of its own; they are then looked for with ASCII letters in either case.
  const std::string as_read =
      options.case_insensitive ? "(?i)" + std::string(pattern) : std::string(pattern);
  out.crosses_lines_ = LineFeedReader(pattern, options.dot_matches_new_line).may_match_line_feed();
  // Read from what RE2 reads. A character takes at most four bytes, in any
  // case.
  out.longest_chars_ = longest_match_chars(translated->pattern);
  if (out.longest_chars_ && *out.longest_chars_ <= k_longest_windowed_chars) {
    out.longest_ = *out.longest_chars_ * 4;
    out.window_ = std::max(options.engine_window, 4 * out.longest_);
  }
  if (auto plain = LiteralAlternation::read(pattern, options.case_insensitive)) {
    out.needed_ = LiteralFinder::make(plain->literals(), options.case_insensitive);
    if (out.needed_) out.plain_ = std::make_unique<LiteralAlternation>(std::move(*plain));
  } else if (auto literals = required_literals(
                 as_read, options.case_insensitive ? LiteralCase::AsciiFolded : LiteralCase::Exact)) {
    out.needed_ = LiteralFinder::make(std::move(*literals), options.case_insensitive);
  }
  return out;
}

bool Regex::may_match(std::string_view text) const {
  return !needed_ || needed_->find(text, 0) != std::string_view::npos;
}

std::size_t Regex::literal_overlap() const { return needed_ ? needed_->overlap() : 0; }

bool Regex::is_match(std::string_view text) const {
  return re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                    nullptr, 0);
}

std::size_t Regex::count_matches(std::string_view text, const std::function<bool()>& stop,
                                 const std::function<void(std::size_t)>& passed) const {
  Scan scan;
  return count_between<false>(text, text.size(), text.size(), stop, passed, scan);
}

std::size_t Regex::count_matches_in(std::string_view text, std::size_t from, std::size_t to,
                                    const std::function<bool()>& stop) const {
  Scan scan{from};
  return count_between<false>(text, to, to, stop, {}, scan);
}

// A match that begins before text.size() - piece_reach() ends at least a
// byte before the end of the text, which RE2 sees beyond its end (as it
// sees the byte before its start): it is found as in the whole text, and
// none that begins before it is cut off. Every piece but the last leaves
// the rest to the next.
Regex::PieceCount Regex::count_piece(std::string_view text, std::uint64_t offset, bool at_end,
                                     PieceCount state, const std::function<bool()>& stop) const {
  constexpr std::uint64_t k_none = std::numeric_limits<std::uint64_t>::max();
  const std::size_t reach = piece_reach();
  if (!at_end && (reach == 0 || text.size() <= reach)) return state;
  Scan scan{static_cast<std::size_t>(state.pos - offset)};
  if (state.last_end != k_none && state.last_end >= offset) {
    scan.last_end = static_cast<std::size_t>(state.last_end - offset);
  }
  const std::size_t to = at_end ? text.size() : text.size() - 1;
  const std::size_t begin_before = at_end ? to + 1 : text.size() - reach;
  state.matches += count_between<true>(text, to, begin_before, stop, {}, scan);
  state.pos = offset + scan.pos;
  if (scan.last_end != std::string_view::npos) state.last_end = offset + scan.last_end;
  return state;
}

// With a stop, where the longest match is bounded, a long text is searched
// a window at a time, `stop` asked between them: a match that begins in a
// window ends at most `longest_` bytes past it, so each search reaches that
// far on, and finds what one search of the whole text finds.

// The first match in text[from, to), as search() finds it; false where
// there is none, or `stop` said so.
bool Regex::find(const RE2& re, std::string_view text, std::size_t from, std::size_t to,
                 const std::function<bool()>& stop, std::size_t& begin, std::size_t& end) const {
  for (std::size_t at = from;;) {
    const bool last = !stop || window_ == 0 || to - at <= window_ + longest_;
    const std::size_t limit = last ? to : at + window_ + longest_;
    // One that begins past the window may be preceded by one that ends
    // past the limit: it is found again from the next window.
    if (search(re, text, at, limit, begin, end) && (last || begin < at + window_)) return true;
    if (last || stop()) return false;
    at += window_;
  }
}

// Whether `line` holds a match; false also where `stop` said so.
bool Regex::line_matches(const RE2& re, std::string_view line,
                         const std::function<bool()>& stop) const {
  const re2::StringPiece whole(line.data(), line.size());
  for (std::size_t at = 0;;) {
    const bool last = !stop || window_ == 0 || line.size() - at <= window_ + longest_;
    const std::size_t limit = last ? line.size() : at + window_ + longest_;
    t_scan_stats.engine_bytes += limit - at;
    if (re.Match(whole, at, limit, RE2::UNANCHORED, nullptr, 0)) return true;
    if (last || stop()) return false;
    at += window_;
  }
}

template <bool Piece>
std::size_t Regex::count_between(std::string_view text, std::size_t to, std::size_t begin_before,
                                 const std::function<bool()>& stop,
                                 const std::function<void(std::size_t)>& passed, Scan& scan) const {
  std::size_t count = 0;
  std::size_t pos = scan.pos;
  std::size_t last_end = scan.last_end;
  const std::size_t from = pos;
  std::size_t next_check = from + k_piece;
  // A match ends by `to`, and holds a literal at or after its start.
  std::optional<LiteralScan> literals;
  if (needed_) literals.emplace(*needed_, text.substr(0, to), stop);
  // Where no match holds a line feed, only the lines that hold a literal
  // can hold a match: the engine looks at those alone. Elsewhere a match
  // may begin any distance before its literal.
  const bool by_lines = literals && !crosses_lines_;
  constexpr std::size_t k_none = std::string_view::npos;
  std::size_t line_end = k_none;  // by_lines: the end of the line searched
  std::size_t next_literal = literals ? literals->next(from) : 0;
  const char* base = text.data();
  // No match begins before `begin_before` from `pos` on: the next piece
  // goes on from there.
  const auto rest_to_next_piece = [&] {
    if constexpr (Piece) pos = std::max(pos, begin_before);
  };
  while (pos <= to) {
    // A match may span any length of text: only between matches can the
    // search stop without changing what it counts.
    if ((stop || passed) && pos >= next_check) {
      if (stop && stop()) break;
      if (passed) passed(pos);
      next_check = pos + k_piece;
    }
    if (literals) {
      if (next_literal < pos) next_literal = literals->next(pos);
      if (next_literal == k_none) {
        rest_to_next_piece();
        break;
      }
      if (by_lines && (line_end == k_none || next_literal > line_end)) {
        // On to the line of the next literal.
        const void* nl = next_literal > pos ? ::memrchr(base + pos, '\n', next_literal - pos)
                                            : nullptr;
        if (nl != nullptr) pos = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
        nl = std::memchr(base + next_literal, '\n', to - next_literal);
        line_end = nl == nullptr ? to : static_cast<std::size_t>(static_cast<const char*>(nl) - base);
      }
    }
    const std::size_t limit = by_lines ? line_end : to;
    std::size_t b = 0;
    std::size_t e = 0;
    if (plain_) {
      // The match begins where the leftmost literal does.
      b = next_literal;
      e = b + plain_->match_at(text, b, to);
    } else if (!find(*re_, text, pos, limit, stop, b, e)) {
      if (limit == to) {
        rest_to_next_piece();
        break;
      }
      pos = limit + 1;
      line_end = k_none;
      continue;
    }
    if (Piece && b >= begin_before) {
      // It may end past the piece, or another that begins before it may.
      rest_to_next_piece();
      break;
    }
    if (b == e && b == last_end) {
      // An empty match where the last one ended: step over one character.
      if (b >= to) break;
      pos = b + utf8_char_len(static_cast<unsigned char>(text[b]));
      continue;
    }
    ++count;
    last_end = e;
    pos = e;
  }
  scan = {pos, last_end};
  return count;
}

std::vector<std::size_t> Regex::first_matching_lines(std::string_view text, std::size_t most,
                                                     const std::function<bool()>& stop,
                                                     std::vector<std::size_t>* starts) const {
  std::vector<std::size_t> out;
  if (starts != nullptr) starts->clear();
  if (most == 0) return out;
  const std::size_t n = text.size();
  const char* base = text.data();
  if (needed_) {
    // Only the lines holding a literal can match: each is searched by
    // itself.
    LiteralScan literals(*needed_, text, stop);
    std::size_t pos = 0;
    std::size_t line_no = 0;
    std::size_t counted_to = 0;
    std::size_t next_check = k_piece;
    while (pos < n) {
      if (stop && pos >= next_check) {
        if (stop()) break;
        next_check = pos + k_piece;
      }
      const std::size_t at = literals.next(pos);
      if (at == std::string_view::npos) break;
      std::size_t line_start = pos;
      if (at > pos) {
        const void* nl = ::memrchr(base + pos, '\n', at - pos);
        if (nl != nullptr)
          line_start = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
      }
      const void* nl = std::memchr(base + at, '\n', n - at);
      const std::size_t end =
          nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : n;
      std::size_t len = end - line_start;
      if (nl && len > 0 && base[end - 1] == '\r') --len;
      // A plain literal holds no line end: its line matches.
      if (plain_ || line_matches(*re_, std::string_view(base + line_start, len), stop)) {
        line_no += count_newlines(std::string_view(base + counted_to, line_start - counted_to));
        counted_to = line_start;
        out.push_back(line_no);
        if (starts != nullptr) starts->push_back(line_start);
        if (out.size() >= most) break;
      }
      pos = end + 1;
    }
    return out;
  }
  // Each line from `start` on (line number `line_no`) searched by itself.
  const auto each_line = [&](std::size_t start, std::size_t line_no) {
    std::size_t next_check = start + k_piece;
    while (start < n) {
      if (stop && start >= next_check) {
        if (stop()) break;
        next_check = start + k_piece;
      }
      const void* nl = std::memchr(base + start, '\n', n - start);
      const std::size_t end =
          nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : n;
      std::size_t len = end - start;
      if (nl && len > 0 && base[end - 1] == '\r') --len;
      if (line_matches(*re_, std::string_view(base + start, len), stop)) {
        out.push_back(line_no);
        if (starts != nullptr) starts->push_back(start);
        if (out.size() >= most) break;
      }
      ++line_no;
      start = end + 1;
    }
  };
  const bool has_cr = n > 0 && std::memchr(base, '\r', n) != nullptr;
  if (lines_re_ && !has_cr) {
    // Search the whole text, a piece of whole lines at a time; a match
    // never crosses a line feed, so its start names a matching line.
    std::size_t pos = 0;
    std::size_t line_no = 0;
    std::size_t counted_to = 0;
    std::size_t next_check = k_piece;
    while (pos <= n) {
      if (stop && pos >= next_check) {
        if (stop()) break;
        next_check = pos + k_piece;
      }
      std::size_t piece_end = n;
      if (stop && n - pos > k_piece) {
        const void* nl = std::memchr(base + pos + k_piece, '\n', n - pos - k_piece);
        if (nl != nullptr)
          piece_end = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
      }
      std::size_t b = 0;
      std::size_t e = 0;
      if (!find(*lines_re_, text, pos, piece_end, stop, b, e)) {
        if (piece_end == n) break;
        pos = piece_end + 1;
        continue;
      }
      std::size_t line_start = pos;
      if (b > pos) {
        const void* nl = ::memrchr(base + pos, '\n', b - pos);
        if (nl != nullptr)
          line_start = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
      }
      if (line_start >= n) break;  // the empty rest after a final line feed
      line_no += count_newlines(std::string_view(base + counted_to, line_start - counted_to));
      counted_to = line_start;
      if (std::memchr(base + b, '\n', e - b) != nullptr) {
        // "\C" takes any byte, a line feed too: a match that runs into the
        // next line says nothing of its own. The lines from here on are
        // searched one by one, which a match that runs far cannot make
        // quadratic.
        each_line(line_start, line_no);
        break;
      }
      out.push_back(line_no);
      if (starts != nullptr) starts->push_back(line_start);
      if (out.size() >= most) break;
      const void* nl = std::memchr(base + b, '\n', n - b);
      if (nl == nullptr) break;
      pos = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
    }
    return out;
  }
  each_line(0, 0);
  return out;
}

}  // namespace velk::platform
