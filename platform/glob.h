#pragma once
// Glob patterns and the component-wise lister behind file search.
//
// Syntax: "?" one character, "*" any sequence (separators included when a
// whole path is matched), "[...]" a class with "!" for negation and "a-z"
// ranges, "**" only as a whole path component for any number of folders.
// No braces, no backslash escapes; names beginning with a dot are matched
// like any other name; matching is case-sensitive.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::platform {

struct GlobError {
  std::size_t pos = 0;  // in characters of the pattern
  std::string_view reason;

  // "Pattern syntax error near position {pos}: {reason}"
  [[nodiscard]] std::string message() const;
};

class GlobPattern {
 public:
  [[nodiscard]] static std::expected<GlobPattern, GlobError> compile(std::string_view pattern);

  // Whole-text match; text that is not valid UTF-8 never matches.
  [[nodiscard]] bool matches(std::string_view text) const;
  [[nodiscard]] bool matches_chars(const std::u32string& text) const;

  [[nodiscard]] bool is_recursive() const { return recursive_; }
  // The pattern's text when it holds no wildcard or class.
  [[nodiscard]] bool is_literal() const;
  [[nodiscard]] std::string literal() const;
  [[nodiscard]] bool starts_with_dot() const;

  struct Token;

 private:
  std::vector<Token> tokens_;
  bool recursive_ = false;
};

struct GlobPattern::Token {
  enum class Kind { Char, AnyChar, AnySequence, AnyRecursiveSequence, AnyWithin, AnyExcept };
  Kind kind = Kind::Char;
  char32_t ch = 0;
  // Class members as inclusive ranges (a single character is [c, c]).
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

// Puts "?", "*", "[" and "]" into classes so that `text` matches itself.
[[nodiscard]] std::string glob_escape(std::string_view text);

// Lists the paths matching `pattern`, depth first, the entries of each
// folder in name order. Folders that cannot be read are skipped. Once
// `stop` (asked at every entry; none: never) returns true, the listing ends
// early with the paths found so far.
[[nodiscard]] std::expected<std::vector<std::string>, GlobError> glob_paths(
    std::string_view pattern, const std::function<bool()>& stop = {});

}  // namespace velk::platform
