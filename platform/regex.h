#pragma once
// Regular expressions for content search. Linear time (RE2), so a pattern
// from the model can never hang the program. `\d`, `\w` and `\s` are
// Unicode-aware; back-references and look-around are refused.
//
// Thread-safe: one compiled Regex may be used from many threads at once.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace velk::platform {

struct RegexOptions {
  bool case_insensitive = false;
  bool dot_matches_new_line = false;
};

class Regex {
 public:
  // Errors: "backreferences are not supported", "look-around, including
  // look-ahead and look-behind, is not supported", or "regex parse error: …".
  [[nodiscard]] static std::expected<Regex, std::string> compile(std::string_view pattern,
                                                                 RegexOptions options = {});

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // True when the pattern matches somewhere in `text`.
  [[nodiscard]] bool is_match(std::string_view text) const;

  // Number of successive non-overlapping matches over the whole text, empty
  // matches included (an empty match right where the previous match ended
  // is not counted).
  //
  // Here and below, `stop` (none: never) is asked now and then between
  // matches and between pieces of a long text; once it returns true the
  // search ends early with what it has found.
  [[nodiscard]] std::size_t count_matches(std::string_view text,
                                          const std::function<bool()>& stop = {}) const;

  // 0-based numbers of the lines on which the pattern matches, each line
  // searched by itself. Lines are cut after "\n", lose that "\n" and then a
  // final "\r"; the text after the last "\n" is a line only when not empty.
  // With `first_only` at most one number is returned.
  [[nodiscard]] std::vector<std::size_t> matching_lines(std::string_view text,
                                                        bool first_only) const {
    return first_matching_lines(text, first_only ? 1 : static_cast<std::size_t>(-1));
  }
  // The first `most` of them: the text is searched no further.
  [[nodiscard]] std::vector<std::size_t> first_matching_lines(
      std::string_view text, std::size_t most, const std::function<bool()>& stop = {}) const;

 private:
  Regex() = default;
  std::unique_ptr<re2::RE2> re_;
  // The same pattern in multi-line form that never matches "\n", to find
  // matching lines without cutting the text; null when that is not exact.
  std::unique_ptr<re2::RE2> lines_re_;
};

}  // namespace velk::platform
