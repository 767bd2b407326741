#pragma once
// Literal text a grammar pattern (Oniguruma, Ruby syntax) cannot match
// without: most patterns of a grammar fail on most lines, and looking for a
// keyword is far cheaper than running the pattern at every position.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::platform {

// Strings of which every match of `pattern` holds at least one, at or after
// the position where the match starts (look-ahead included, look-behind
// not). None when the pattern gives no such strings or uses syntax the
// reader does not know: it never guesses.
//
// With AsciiFolded the strings are lower-case, and hold for a search that
// ignores the case of ASCII letters: letters under "(?i)" then need them
// too, where their case has no partner outside ASCII (k and s have: the
// Kelvin sign and the long s).
enum class LiteralCase { Exact, AsciiFolded };
[[nodiscard]] std::optional<std::vector<std::string>> required_literals(
    std::string_view pattern, LiteralCase literal_case = LiteralCase::Exact);

// A quick test for one set of required literals.
class LiteralFilter {
 public:
  explicit LiteralFilter(std::vector<std::string> literals);

  // Whether any of the literals occurs in `text` at or after `from`.
  [[nodiscard]] bool occurs(std::string_view text, std::size_t from) const;

 private:
  std::vector<std::string> literals_;  // by first byte
  std::array<std::uint32_t, 257> begin_{};  // literals_ starting with byte b: [begin_[b], begin_[b + 1])
};

// `pattern` with each keyword guard "(?!\b(?:for|if|int|…)\b)" written as a
// tree of shared prefixes, "(?!\b(?:for|i(?:f|nt)|…)\b)": it accepts the
// same text, and Oniguruma tries a long list of words one by one at every
// position.
[[nodiscard]] std::string factor_keyword_guards(std::string_view pattern);

}  // namespace velk::platform
