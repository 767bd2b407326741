#pragma once
// Syntax highlighting with TextMate grammars on Oniguruma. The grammar set is
// built into the program (packed compressed at build time); a grammar is
// inflated and compiled the first time it is used, then kept for the
// process. Every object here may be shared between threads.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::platform {

struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// "#rgb", "#rrggbb" or "#rrggbbaa".
[[nodiscard]] std::optional<Rgba> parse_hex_color(std::string_view text);

inline constexpr unsigned k_font_bold = 1;
inline constexpr unsigned k_font_italic = 2;
inline constexpr unsigned k_font_underline = 4;

struct HighlightStyle {
  Rgba foreground;
  Rgba background;
  unsigned font_style = 0;
};

// One rule of a theme: a scope selector ("string, constant.other.symbol",
// "markup.heading punctuation.definition.heading") and what it sets.
struct ThemeRule {
  std::string name;
  std::string scope;
  std::optional<Rgba> foreground;
  std::optional<Rgba> background;
  std::optional<unsigned> font_style;
};

struct Theme {
  std::string name;
  std::optional<Rgba> foreground;
  std::optional<Rgba> background;
  std::vector<ThemeRule> rules;
};

// A theme of the built-in set ("base16-ocean.dark"), or null.
[[nodiscard]] std::shared_ptr<const Theme> find_builtin_theme(std::string_view name);

struct HighlightError {
  enum class Kind {
    failed,       // the grammar could not be used
    over_budget,  // the line went past a bound of HighlightBudget
    stopped,      // HighlightBudget::stop asked to stop
  };
  std::string message;
  Kind kind = Kind::failed;
};

// What highlighting one text may cost, as editors bound it: past any bound
// the line is not highlighted (HighlightError::Kind::over_budget), and a
// caller shows the rest of the text plain. The regex engine stops a search
// that backtracks too much; rules nested too deep end the line as well.
// Every bound counts work, never time: the same text is highlighted the
// same on a busy machine and an idle one.
struct HighlightBudget {
  // A longer line is not highlighted.
  std::size_t max_line_bytes = 16 * 1024;
  // The work the lines of a text may take together (since the last reset,
  // counted as LineHighlighter::work_done counts it): `base`, and `per_line`
  // and `per_byte` for each line and byte highlighted, the current one
  // included. Of every file of the 46 grammars on the machine measured,
  // each highlighted whole (183,361, bench/highlight_margin.py), those
  // coloured whole take at most 0.98 of this or of the backtracking bound
  // below at any line (C++; Pascal 0.72, Vim 0.71, JavaScript 0.66, CSS
  // 0.37, Rust 0.29, YAML 0.27, HTML 0.18, Markdown 0.16, the others 0.08);
  // 34 files of 121 KB to 8.3 MB (C++ headers, a script bundle, Pascal
  // tables) reach the bound of deep backtracking and are coloured in part
  // (the README names them).
  std::uint64_t base = 50'000'000;
  std::uint64_t per_line = 450'000;
  std::uint64_t per_byte = 2'000;
  // Of that work, what deep backtracking may take (LineHighlighter::
  // backtracking_done): `backtracking_base` and `backtracking_per_line` for
  // each line, never more than `max_backtracking`. A step of backtracking
  // costs the engine several times what the rest of the work costs per
  // unit, so a block of lines that backtrack deep is bounded apart: its
  // CPU stays near a second however many lines it has.
  std::uint64_t backtracking_base = 30'000'000;
  std::uint64_t backtracking_per_line = 450'000;
  std::uint64_t max_backtracking = 240'000'000;
  // Asked between regex searches; true stops the line (Kind::stopped).
  std::function<bool()> stop;
};

class SyntaxSet;

// One grammar of a SyntaxSet. Compiled on first use.
class Grammar {
 public:
  Grammar(const Grammar&) = delete;
  Grammar& operator=(const Grammar&) = delete;
  ~Grammar();

  [[nodiscard]] std::string_view name() const;
  [[nodiscard]] std::string_view scope_name() const;

  // Inflates and parses the grammar and compiles every pattern in it; the
  // error names the first pattern Oniguruma rejects. Highlighting works
  // without calling this (a bad pattern then never matches).
  [[nodiscard]] std::expected<void, HighlightError> check() const;

 private:
  friend class SyntaxSet;
  friend class LineHighlighter;
  struct Impl;
  explicit Grammar(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class SyntaxSet {
 public:
  // The grammars packed into the program. Cheap: nothing is inflated here.
  [[nodiscard]] static const SyntaxSet& builtin();

  SyntaxSet(const SyntaxSet&) = delete;
  SyntaxSet& operator=(const SyntaxSet&) = delete;
  ~SyntaxSet();

  // The grammar for a code-block token: a file extension or alias equal to
  // it, else a grammar name or display name equal to it, ASCII case ignored.
  [[nodiscard]] const Grammar* find_by_token(std::string_view token) const;
  [[nodiscard]] const Grammar* find_by_scope(std::string_view scope_name) const;
  [[nodiscard]] const Grammar& plain_text() const;
  // Every grammar in the set (injection-only grammars included), plain text
  // last.
  [[nodiscard]] std::vector<const Grammar*> grammars() const;

  struct Impl;

 private:
  SyntaxSet();
  std::unique_ptr<Impl> impl_;
};

struct HighlightedFragment {
  HighlightStyle style;
  std::string_view text;  // a piece of the line passed in
};

// Highlights the lines of one text in order, carrying the grammar's state
// from line to line.
class LineHighlighter {
 public:
  LineHighlighter(const Grammar& grammar, const Theme& theme);
  ~LineHighlighter();
  LineHighlighter(const LineHighlighter&) = delete;
  LineHighlighter& operator=(const LineHighlighter&) = delete;

  // Starts a new text: the state carried between lines goes back to the
  // grammar's start, and the budget's work is whole again.
  void reset();

  // The bounds of the lines from now on (a default budget until set).
  void set_budget(HighlightBudget budget);

  // The work of the lines since the last reset, over-budget lines included:
  // the regex engine's steps (each search counted at the step limit it ran
  // under, which bounds them), and a share for each search and each byte it
  // looked at. The same lines under the same budget take the same work on
  // every run, whatever else the machine does.
  [[nodiscard]] std::uint64_t work_done() const;
  // Of work_done, the searches run under the step limits of deep
  // backtracking (HighlightBudget::backtracking_per_line).
  [[nodiscard]] std::uint64_t backtracking_done() const;

  // `line` is one line with or without its "\n". Adjacent pieces of the same
  // style are joined; the fragments cover the whole line.
  [[nodiscard]] std::expected<std::vector<HighlightedFragment>, HighlightError> highlight_line(
      std::string_view line);

  // The scopes of each token of the last highlighted line, innermost last
  // (for tests and tools).
  struct Token {
    std::size_t start;
    std::size_t end;
    std::vector<std::string> scopes;
  };
  [[nodiscard]] std::expected<std::vector<Token>, HighlightError> tokenize_line(
      std::string_view line);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::platform
