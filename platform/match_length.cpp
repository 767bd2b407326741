#include "platform/match_length.h"

#include <algorithm>
#include <exception>
#include <string>

namespace velk::platform {
namespace {

// Past this many characters the bound is of no use: none.
constexpr std::size_t k_unbounded = std::size_t{1} << 24;

struct Unknown {};  // syntax the reader does not know: no bound

std::size_t add(std::size_t a, std::size_t b) { return std::min(k_unbounded, a + b); }

std::size_t multiply(std::size_t a, std::size_t times) {
  if (a == 0 || times == 0) return 0;
  if (a >= k_unbounded || times >= k_unbounded || a > k_unbounded / times) return k_unbounded;
  return a * times;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads the pattern as the engine's parser does, counting the characters
// each part takes at most.
class LengthReader {
 public:
  explicit LengthReader(std::string_view p) : p_(p) {}

  std::size_t pattern() {
    const std::size_t most = alternation(0);
    if (i_ != p_.size()) throw Unknown{};
    return most;
  }

 private:
  bool more() const { return i_ < p_.size(); }

  std::size_t alternation(int depth) {
    if (depth > 1000) throw Unknown{};
    std::size_t most = sequence(depth);
    while (more() && p_[i_] == '|') {
      ++i_;
      most = std::max(most, sequence(depth));
    }
    return most;
  }

  std::size_t sequence(int depth) {
    std::size_t total = 0;
    while (more() && p_[i_] != '|' && p_[i_] != ')') {
      std::size_t atom = read_atom(depth);
      while (more()) {
        std::size_t times = 0;
        const char c = p_[i_];
        if (c == '*' || c == '+') {
          times = k_unbounded;
          ++i_;
        } else if (c == '?') {
          times = 1;
          ++i_;
        } else if (c != '{' || !repeat(times)) {
          break;  // a "{" that is no repetition stands for itself
        }
        if (more() && p_[i_] == '?') ++i_;  // not greedy
        atom = multiply(atom, times);
      }
      total = add(total, atom);
    }
    return total;
  }

  // "{n}", "{n,}" or "{n,m}" at the cursor: the most times, past it.
  bool repeat(std::size_t& times) {
    std::size_t j = i_ + 1;
    const std::size_t low = j;
    while (j < p_.size() && is_digit(p_[j])) ++j;
    if (j == low || j - low > 4) return false;
    std::size_t most = std::stoul(std::string(p_.substr(low, j - low)));
    if (j < p_.size() && p_[j] == ',') {
      const std::size_t high = ++j;
      while (j < p_.size() && is_digit(p_[j])) ++j;
      if (j - high > 4) return false;
      most = j == high ? k_unbounded : std::stoul(std::string(p_.substr(high, j - high)));
    }
    if (j >= p_.size() || p_[j] != '}') return false;
    i_ = j + 1;
    times = most;
    return true;
  }

  void skip_char() {
    const auto lead = static_cast<unsigned char>(p_[i_]);
    const std::size_t n = lead < 0x80    ? 1
                          : lead >= 0xF0 ? 4
                          : lead >= 0xE0 ? 3
                          : lead >= 0xC0 ? 2
                                         : 1;
    i_ = std::min(p_.size(), i_ + n);
  }

  // "{...}" at the cursor, as after "\p" or "\x"; else one character.
  void skip_braced_or_char() {
    if (!more()) throw Unknown{};
    if (p_[i_] != '{') {
      skip_char();
      return;
    }
    const auto close = p_.find('}', i_);
    if (close == std::string_view::npos) throw Unknown{};
    i_ = close + 1;
  }

  std::size_t read_atom(int depth) {
    switch (p_[i_]) {
      case '(':
        return read_group(depth);
      case '[':
        skip_class();
        return 1;
      case '^':
      case '$':
        ++i_;
        return 0;
      case '\\':
        return read_escape();
      case '*':
      case '+':
      case '?':
        throw Unknown{};
      default:
        skip_char();
        return 1;
    }
  }

  std::size_t read_escape() {
    if (i_ + 1 >= p_.size()) throw Unknown{};
    const char e = p_[i_ + 1];
    i_ += 2;
    switch (e) {
      case 'b':
      case 'B':
      case 'A':
      case 'z':
        return 0;
      case 'Q': {
        // Quoted text up to "\E" or the end: each character stands for itself.
        auto end = p_.find("\\E", i_);
        if (end == std::string_view::npos) end = p_.size();
        std::size_t chars = 0;
        while (i_ < end) {
          skip_char();
          ++chars;
        }
        i_ = std::min(p_.size(), end + 2);
        return chars;
      }
      case 'p':
      case 'P':
        skip_braced_or_char();  // "\pL", "\p{Greek}"
        return 1;
      case 'x':
        if (more() && p_[i_] == '{') {
          skip_braced_or_char();
        } else {
          i_ = std::min(p_.size(), i_ + 2);  // "\xHH"
        }
        return 1;
      case 'C':
      case 'd':
      case 'D':
      case 'w':
      case 'W':
      case 's':
      case 'S':
      case 'n':
      case 't':
      case 'r':
      case 'f':
      case 'v':
      case 'a':
        return 1;
      default:
        break;
    }
    if (e >= '0' && e <= '7') {
      for (int n = 0; n < 2 && more() && p_[i_] >= '0' && p_[i_] <= '7'; ++n) ++i_;
      return 1;
    }
    // Escaped punctuation stands for itself; anything else is not read.
    if (is_alnum(e) || static_cast<unsigned char>(e) >= 0x80) throw Unknown{};
    return 1;
  }

  std::size_t read_group(int depth) {
    ++i_;  // (
    if (more() && p_[i_] == '?') {
      const std::string_view rest = p_.substr(i_);
      if (rest.starts_with("?P<") ||
          (rest.starts_with("?<") && !rest.starts_with("?<=") && !rest.starts_with("?<!"))) {
        const auto close = p_.find('>', i_);
        if (close == std::string_view::npos) throw Unknown{};
        i_ = close + 1;
      } else {
        // Flags: "(?i)" takes nothing, "(?i:...)" is a group.
        std::size_t j = i_ + 1;
        while (j < p_.size() &&
               (p_[j] == 'i' || p_[j] == 'm' || p_[j] == 's' || p_[j] == 'U' || p_[j] == '-')) {
          ++j;
        }
        if (j >= p_.size()) throw Unknown{};
        if (p_[j] == ')' && j > i_ + 1) {
          i_ = j + 1;
          return 0;
        }
        if (p_[j] != ':') throw Unknown{};
        i_ = j + 1;
      }
    }
    const std::size_t inner = alternation(depth + 1);
    if (!more() || p_[i_] != ')') throw Unknown{};
    ++i_;
    return inner;
  }

  // A bracket class at the cursor, whatever it holds: one character.
  void skip_class() {
    ++i_;  // [
    if (more() && p_[i_] == '^') ++i_;
    if (more() && p_[i_] == ']') ++i_;  // a "]" first stands for itself
    while (more()) {
      const char c = p_[i_];
      if (c == ']') {
        ++i_;
        return;
      }
      if (c == '[' && p_.substr(i_).starts_with("[:")) {
        const auto close = p_.find(":]", i_ + 2);
        if (close != std::string_view::npos) {
          i_ = close + 2;
          continue;
        }
      }
      if (c == '\\') {
        if (i_ + 1 >= p_.size()) throw Unknown{};
        const char e = p_[i_ + 1];
        i_ += 2;
        if (e == 'p' || e == 'P' || e == 'x') {
          skip_braced_or_char();
        } else if (static_cast<unsigned char>(e) >= 0x80) {
          throw Unknown{};
        }
        continue;
      }
      skip_char();
    }
    throw Unknown{};  // no closing bracket
  }

  std::string_view p_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<std::size_t> longest_match_chars(std::string_view pattern) {
  try {
    const std::size_t most = LengthReader(pattern).pattern();
    if (most >= k_unbounded) return std::nullopt;
    return most;
  } catch (const Unknown&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace velk::platform
