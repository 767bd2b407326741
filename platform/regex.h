#pragma once
// Regular expressions for content search. Linear time (RE2), so a pattern
// from the model can never hang the program. `\d`, `\w` and `\s` are
// Unicode-aware; back-references and look-around are refused.
//
// Thread-safe: one compiled Regex may be used from many threads at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace velk::platform {

class LiteralAlternation;
class LiteralFinder;

struct RegexOptions {
  bool case_insensitive = false;
  bool dot_matches_new_line = false;
  // What the engine may use for its automaton: some patterns (counted
  // repetitions such as ".{50}") need tens of MiB to stay fast.
  std::size_t engine_memory = std::size_t{64} << 20;
  // Where the longest match is bounded, a call given a stop searches a
  // longer text this much at a time (at least four times the longest
  // match), and asks the stop between. Each search of the engine starts
  // afresh, which a slow automaton (one that makes a new state at nearly
  // every byte and gives up its cache for a slower way) pays for anew:
  // windows of a few MiB made such a search a quarter slower, these cost it
  // a few percent.
  std::size_t engine_window = std::size_t{16} << 20;
};

class Regex {
 public:
  // Errors: "backreferences are not supported", "look-around, including
  // look-ahead and look-behind, is not supported", "regex parse error: …",
  // or, where memory runs out (a limit on it), "not enough memory to
  // compile the pattern".
  [[nodiscard]] static std::expected<Regex, std::string> compile(std::string_view pattern,
                                                                 RegexOptions options = {});

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // True when the pattern matches somewhere in `text`.
  [[nodiscard]] bool is_match(std::string_view text) const;

  // False when `text` cannot hold a match: it lacks every literal that each
  // match of the pattern holds. A literal may begin in one text and end in
  // the next: a text read in pieces is asked with the last
  // `literal_overlap()` bytes of the piece before in front.
  [[nodiscard]] bool may_match(std::string_view text) const;
  [[nodiscard]] std::size_t literal_overlap() const;

  // True when the pattern's longest match is bounded: a call given a `stop`
  // then asks it at least every engine_window of the engine's work, however
  // long the text.
  [[nodiscard]] bool stops_soon() const { return window_ != 0; }

  // False when no match can hold a line feed: the matches of a text are
  // then those of its lines, and it can be counted a piece of whole lines
  // at a time (count_matches_in). True where that is not known for sure.
  [[nodiscard]] bool may_cross_lines() const { return crosses_lines_; }

  // Number of successive non-overlapping matches over the whole text, empty
  // matches included (an empty match right where the previous match ended
  // is not counted).
  //
  // Here and below, `stop` (none: never) is asked now and then between
  // matches and between pieces of a long text; once it returns true the
  // search ends early with what it has found. Where the pattern's longest
  // match is bounded it is also asked within a long stretch without a
  // match (a line of MiBs), every few MiB at most.
  // `passed` (none: not called) is told now and then of a place in the
  // text that the search will not look before again.
  [[nodiscard]] std::size_t count_matches(
      std::string_view text, const std::function<bool()>& stop = {},
      const std::function<void(std::size_t)>& passed = {}) const;

  // The matches of a piece of whole lines of a longer text, for a pattern
  // that may_cross_lines() says holds no line feed: those that lie in
  // text[from, to), where `to` is the piece's last line feed or the end of
  // the whole text, and `from` 0 or just after a line feed. What is around
  // them in `text` is seen by "^", "$" and "\b". Summed over the pieces
  // this is count_matches of the whole text.
  [[nodiscard]] std::size_t count_matches_in(std::string_view text, std::size_t from,
                                             std::size_t to,
                                             const std::function<bool()>& stop = {}) const;

  // Counting a text read a piece at a time, where the longest match is
  // bounded: what one piece leaves to the next. Offsets are in the whole
  // text.
  struct PieceCount {
    std::uint64_t pos = 0;  // where the next match is looked for
    std::uint64_t last_end = std::numeric_limits<std::uint64_t>::max();  // of the last match
    std::uint64_t matches = 0;
  };
  // The most characters a match can take (none: no bound is known), and
  // the most that a search a window at a time, or a count a piece at a
  // time, allows.
  [[nodiscard]] std::optional<std::size_t> longest_match() const { return longest_chars_; }
  static constexpr std::size_t k_longest_windowed_chars = std::size_t{64} << 10;

  // How far a piece that is not the last reaches past the last place where
  // a match it counts may begin: the longest match, a character (an empty
  // match steps over one), and a byte that "$" and "\b" see. 0 where the
  // longest match is not bounded: a text cannot be counted in pieces.
  [[nodiscard]] std::size_t piece_reach() const { return window_ == 0 ? 0 : longest_ + 5; }
  // Counts on from `state` over `text`, the bytes of the whole text from
  // `offset` on, which holds the byte before state.pos (for "^" and "\b")
  // unless it begins the whole text. `at_end` when the whole text ends with
  // it: all the matches from state.pos on are counted. Otherwise those that
  // begin before text.size() - piece_reach(), which end in `text`; the next
  // piece goes on from the `pos` returned. Summed over the pieces this is
  // count_matches of the whole text.
  [[nodiscard]] PieceCount count_piece(std::string_view text, std::uint64_t offset, bool at_end,
                                       PieceCount state,
                                       const std::function<bool()>& stop = {}) const;

  // 0-based numbers of the lines on which the pattern matches, each line
  // searched by itself. Lines are cut after "\n", lose that "\n" and then a
  // final "\r"; the text after the last "\n" is a line only when not empty.
  // With `first_only` at most one number is returned.
  [[nodiscard]] std::vector<std::size_t> matching_lines(std::string_view text,
                                                        bool first_only) const {
    return first_matching_lines(text, first_only ? 1 : static_cast<std::size_t>(-1));
  }
  // The first `most` of them: the text is searched no further. `starts`
  // (none: not asked) gets where each of those lines begins.
  [[nodiscard]] std::vector<std::size_t> first_matching_lines(
      std::string_view text, std::size_t most, const std::function<bool()>& stop = {},
      std::vector<std::size_t>* starts = nullptr) const;

 private:
  Regex() = default;
  static std::expected<Regex, std::string> compile_pattern(std::string_view pattern,
                                                           const RegexOptions& options);
  // Where a count goes on from, and where the last match it counted ended.
  struct Scan {
    std::size_t pos = 0;
    std::size_t last_end = std::string_view::npos;
  };
  // The matches in text[scan.pos, to); of a piece of a longer text
  // (`Piece`), those that begin before `begin_before`, and `scan` is left
  // where the next piece goes on.
  template <bool Piece>
  std::size_t count_between(std::string_view text, std::size_t to, std::size_t begin_before,
                            const std::function<bool()>& stop,
                            const std::function<void(std::size_t)>& passed, Scan& scan) const;
  bool find(const re2::RE2& re, std::string_view text, std::size_t from, std::size_t to,
            const std::function<bool()>& stop, std::size_t& begin, std::size_t& end) const;
  bool line_matches(const re2::RE2& re, std::string_view line,
                    const std::function<bool()>& stop) const;
  std::unique_ptr<re2::RE2> re_;
  // The same pattern in multi-line form that never matches "\n", to find
  // matching lines without cutting the text; null when that is not exact.
  std::unique_ptr<re2::RE2> lines_re_;
  // Literals one of which every match holds (none: not known). Looking for
  // them first skips what cannot match, and keeps the engine to the lines
  // that may: counted repetitions such as ".{50}" make its automaton build
  // a new state at nearly every byte of a long text.
  std::unique_ptr<LiteralFinder> needed_;
  // The pattern when it is nothing but literals joined by "|": its matches
  // are found without the engine.
  std::unique_ptr<LiteralAlternation> plain_;
  bool crosses_lines_ = true;
  // The longest match in bytes, and the window a long text is searched by
  // with a stop (0: the longest match is not bounded, or too long).
  std::size_t longest_ = 0;
  std::size_t window_ = 0;
  std::optional<std::size_t> longest_chars_;
};

}  // namespace velk::platform
