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

// Reads the pattern as RE2's parser does, counting the characters each
// part takes at most. RE2 keeps a stack of the parts read so far; a
// repetition applies to the part on top, whatever came between that adds
// no part: a flag group "(?i)" and an empty "\Q\E" add none, and "\Qab\E"
// adds one part per character.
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

  // The parts of one branch: all but the last are summed in `before`; the
  // last (`last`, its repetitions applied) is what a repetition applies to.
  struct Parts {
    std::size_t before = 0;
    std::size_t last = 0;
    bool any = false;

    void push(std::size_t chars) {
      before = add(before, last);
      last = chars;
      any = true;
    }
    void repeat(std::size_t times) {
      if (!any) throw Unknown{};  // nothing to repeat: the engine refused it
      last = multiply(last, times);
    }
    std::size_t total() const { return add(before, last); }
  };

  std::size_t sequence(int depth) {
    Parts parts;
    while (more() && p_[i_] != '|' && p_[i_] != ')') {
      const char c = p_[i_];
      std::size_t times = 0;
      if (c == '*' || c == '+') {
        ++i_;
        times = k_unbounded;
      } else if (c == '?') {
        ++i_;
        times = 1;
      } else if (c == '{' && repeat(times)) {
      } else {
        read_parts(depth, parts);  // a "{" that is no repetition stands for itself
        continue;
      }
      if (more() && p_[i_] == '?') ++i_;  // not greedy
      parts.repeat(times);
    }
    return parts.total();
  }

  // A decimal count as RE2 reads one: no leading zero, below 10^8.
  bool count(std::size_t& j, std::size_t& value) const {
    if (j >= p_.size() || !is_digit(p_[j])) return false;
    if (p_[j] == '0' && j + 1 < p_.size() && is_digit(p_[j + 1])) return false;
    value = 0;
    for (; j < p_.size() && is_digit(p_[j]); ++j) {
      if (value >= 100'000'000) return false;
      value = value * 10 + static_cast<std::size_t>(p_[j] - '0');
    }
    return true;
  }

  // "{n}", "{n,}" or "{n,m}" at the cursor: the most times, past it.
  // Anything else, "{,3}" or "{01}" among them, is no repetition.
  bool repeat(std::size_t& times) {
    std::size_t j = i_ + 1;
    std::size_t low = 0;
    if (!count(j, low)) return false;
    std::size_t most = low;
    if (j < p_.size() && p_[j] == ',') {
      ++j;
      if (j < p_.size() && p_[j] == '}') {
        most = k_unbounded;
      } else if (!count(j, most)) {
        return false;
      }
    }
    if (j >= p_.size() || p_[j] != '}') return false;
    i_ = j + 1;
    times = std::min(most, k_unbounded);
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

  // What is at the cursor (no repetition): the parts it adds, if any.
  void read_parts(int depth, Parts& parts) {
    switch (p_[i_]) {
      case '(':
        read_group(depth, parts);
        return;
      case '[':
        skip_class();
        parts.push(1);
        return;
      case '^':
      case '$':
        ++i_;
        parts.push(0);
        return;
      case '\\':
        if (p_.substr(i_).starts_with("\\Q")) {
          read_quoted(parts);
        } else {
          parts.push(read_escape());
        }
        return;
      default:
        skip_char();
        parts.push(1);
        return;
    }
  }

  // "\Q" up to "\E" or the end: each character a part of its own.
  void read_quoted(Parts& parts) {
    i_ += 2;
    while (more()) {
      if (p_.substr(i_).starts_with("\\E")) {
        i_ += 2;
        return;
      }
      skip_char();
      parts.push(1);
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

  void read_group(int depth, Parts& parts) {
    ++i_;  // (
    if (more() && p_[i_] == '?') {
      const std::string_view rest = p_.substr(i_);
      if (rest.starts_with("?P<") ||
          (rest.starts_with("?<") && !rest.starts_with("?<=") && !rest.starts_with("?<!"))) {
        const auto close = p_.find('>', i_);
        if (close == std::string_view::npos) throw Unknown{};
        i_ = close + 1;
      } else {
        // Flags: "(?i)" adds no part, "(?i:...)" is a group.
        std::size_t j = i_ + 1;
        while (j < p_.size() &&
               (p_[j] == 'i' || p_[j] == 'm' || p_[j] == 's' || p_[j] == 'U' || p_[j] == '-')) {
          ++j;
        }
        if (j >= p_.size()) throw Unknown{};
        if (p_[j] == ')' && j > i_ + 1) {
          i_ = j + 1;
          return;
        }
        if (p_[j] != ':') throw Unknown{};
        i_ = j + 1;
      }
    }
    const std::size_t inner = alternation(depth + 1);
    if (!more() || p_[i_] != ')') throw Unknown{};
    ++i_;
    parts.push(inner);
  }

  // A bracket class at the cursor, whatever it holds: one character. Its
  // items are read as the engine reads them: a class of characters
  // ("[:alpha:]", "\\d", "\\pL"), or one character, which a "-" and
  // another character after it make a range; that one may be "[" (so
  // "[a-[:x:]]" is a class up to ":]", then a "]").
  void skip_class() {
    ++i_;  // [
    if (more() && p_[i_] == '^') ++i_;
    bool first = true;  // a "]" first stands for itself
    while (more()) {
      const char c = p_[i_];
      if (c == ']' && !first) {
        ++i_;
        return;
      }
      first = false;
      if (c == '[' && p_.substr(i_).starts_with("[:")) {
        const auto close = p_.find(":]", i_ + 2);
        if (close != std::string_view::npos) {
          i_ = close + 2;
          continue;
        }
      }
      if (c == '\\' && i_ + 1 < p_.size()) {
        const char e = p_[i_ + 1];
        if (e == 'p' || e == 'P') {
          i_ += 2;
          skip_braced_or_char();
          continue;
        }
        if (e == 'd' || e == 'D' || e == 's' || e == 'S' || e == 'w' || e == 'W') {
          i_ += 2;
          continue;
        }
      }
      skip_class_char();
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        ++i_;
        skip_class_char();
      }
    }
    throw Unknown{};  // no closing bracket
  }

  // One character of a class at the cursor, escaped or not.
  void skip_class_char() {
    if (p_[i_] != '\\') {
      skip_char();
      return;
    }
    if (i_ + 1 >= p_.size()) throw Unknown{};
    const char e = p_[i_ + 1];
    i_ += 2;
    if (e == 'x') {
      if (more() && p_[i_] == '{') {
        skip_braced_or_char();
      } else {
        i_ = std::min(p_.size(), i_ + 2);
      }
    } else if (e >= '0' && e <= '7') {
      for (int n = 0; n < 2 && more() && p_[i_] >= '0' && p_[i_] <= '7'; ++n) ++i_;
    } else if (static_cast<unsigned char>(e) >= 0x80) {
      throw Unknown{};
    }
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
