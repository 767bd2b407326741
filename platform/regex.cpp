#include "platform/regex.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>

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

RE2::Options base_options(const RegexOptions& options) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_case_sensitive(!options.case_insensitive);
  o.set_dot_nl(options.dot_matches_new_line);
  o.set_never_capture(true);
  o.set_max_mem(int64_t{64} << 20);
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

}  // namespace

Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, RegexOptions options) {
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
  return out;
}

bool Regex::is_match(std::string_view text) const {
  return re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                    nullptr, 0);
}

std::size_t Regex::count_matches(std::string_view text, const std::function<bool()>& stop) const {
  std::size_t count = 0;
  std::size_t pos = 0;
  std::size_t last_end = std::string_view::npos;
  std::size_t next_check = k_piece;
  while (pos <= text.size()) {
    // A match may span any length of text: only between matches can the
    // search stop without changing what it counts.
    if (stop && pos >= next_check) {
      if (stop()) break;
      next_check = pos + k_piece;
    }
    std::size_t b = 0;
    std::size_t e = 0;
    if (!search(*re_, text, pos, text.size(), b, e)) break;
    if (b == e && b == last_end) {
      // An empty match where the last one ended: step over one character.
      if (b >= text.size()) break;
      pos = b + utf8_char_len(static_cast<unsigned char>(text[b]));
      continue;
    }
    ++count;
    last_end = e;
    pos = e;
  }
  return count;
}

std::vector<std::size_t> Regex::first_matching_lines(std::string_view text, std::size_t most,
                                                     const std::function<bool()>& stop) const {
  std::vector<std::size_t> out;
  if (most == 0) return out;
  const std::size_t n = text.size();
  const char* base = text.data();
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
      if (!search(*lines_re_, text, pos, piece_end, b, e)) {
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
      line_no += static_cast<std::size_t>(std::count(base + counted_to, base + line_start, '\n'));
      counted_to = line_start;
      out.push_back(line_no);
      if (out.size() >= most) break;
      const void* nl = std::memchr(base + b, '\n', n - b);
      if (nl == nullptr) break;
      pos = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
    }
    return out;
  }
  std::size_t start = 0;
  std::size_t line_no = 0;
  std::size_t next_check = k_piece;
  while (start < n) {
    if (stop && start >= next_check) {
      if (stop()) break;
      next_check = start + k_piece;
    }
    const void* nl = std::memchr(base + start, '\n', n - start);
    const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : n;
    std::size_t len = end - start;
    if (nl && len > 0 && base[end - 1] == '\r') --len;
    if (re_->Match(re2::StringPiece(base + start, len), 0, len, RE2::UNANCHORED, nullptr, 0)) {
      out.push_back(line_no);
      if (out.size() >= most) break;
    }
    ++line_no;
    start = end + 1;
  }
  return out;
}

}  // namespace velk::platform
