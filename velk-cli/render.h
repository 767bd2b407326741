#pragma once
// Markdown to terminal text: styled headings, emphasis, lists, quotes, links,
// box-drawn code blocks highlighted in the theme "base16-ocean.dark", and
// tables; plus the splitter that renders a streamed answer in complete
// blocks only.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "platform/markdown.h"

namespace velk::platform {
class SyntaxSet;
struct Theme;
}  // namespace velk::platform

namespace velk::cli {

// A named terminal colour, written as its 256-colour palette index.
struct TerminalColor {
  std::string_view name;
  std::uint8_t index;
};

struct ColorTheme {
  TerminalColor heading{"Cyan", 14};
  TerminalColor emphasis{"Magenta", 13};
  TerminalColor strong{"Yellow", 11};
  TerminalColor inline_code{"Green", 10};
  TerminalColor link{"Blue", 12};
  TerminalColor quote{"DarkGrey", 8};
  TerminalColor table_border{"DarkCyan", 6};
  TerminalColor code_block_border{"DarkGrey", 8};
  TerminalColor spinner_active{"Blue", 12};
  TerminalColor spinner_done{"Green", 10};
  TerminalColor spinner_failed{"Red", 9};
};

// Built once, then only read; cheap to build and to copy (the grammar set
// and theme are shared by the whole process and loaded on first use).
struct TerminalRenderer {
  const platform::SyntaxSet* syntax_set = nullptr;
  std::shared_ptr<const platform::Theme> theme;
  ColorTheme colors;
};

[[nodiscard]] TerminalRenderer load_terminal_renderer();

[[nodiscard]] std::string render_markdown(const TerminalRenderer& renderer,
                                          std::string_view markdown);

// Writes the rendering and a line feed after it, then flushes.
[[nodiscard]] std::error_code print_markdown(const TerminalRenderer& renderer,
                                             std::string_view markdown, std::ostream& out);

// A streamed answer, rendered block by block: each block is written as
// soon as the text that ends it is there (a paragraph or table at the
// blank line after it, a fenced block at its closing fence, a heading or
// rule at its line end, a list or quote once a line that cannot go on with
// it has begun), judged from the text alone, so what is written is the
// same wherever the deltas were cut. Blocks render as in the whole text,
// but for one thing: a link or footnote definition reaches only what is
// written with it or after it, never a block already written, and a
// footnote's text shows where it stands even when nothing refers to it.
struct MarkdownStreamState {
  // A point where the pending text may be cut, and what tells whether it
  // may: the kind of the line before it, or of the line after it.
  struct CutPoint {
    enum class Kind {
      after_blank_line,  // the blocks before end if they cannot go on past a blank line
      after_line,        // a closing fence, a heading or a rule line ends at it
      before_line,       // the line after it may interrupt the block before it
    };
    std::size_t at = 0;
    std::size_t lines = 0;  // complete lines before `at`
    Kind kind = Kind::after_blank_line;
  };

  // Received, not yet rendered. Once something was cut off, this continues
  // a text and is rendered as such (no leading metadata block, a heading
  // after earlier output keeps its gap).
  std::string pending;
  bool continues = false;
  // How much of `pending` was written by the delta being handled.
  std::size_t written = 0;

  // Scanning memo: `scanned` is the start of the first line not looked at
  // (`scanned_lines` lines before it), `searched` where the search for its
  // line feed stopped (a long line is not searched again from its start on
  // every delta); the fence open there as the lines look (the parser has
  // the last word), whether the line before it was text at the margin (a
  // list, quote or fence may interrupt it), and the cut points still to be
  // judged.
  std::size_t scanned = 0;
  std::size_t scanned_lines = 0;
  std::size_t searched = 0;
  char fence_mark = 0;
  std::size_t fence_length = 0;
  bool after_text_line = false;
  std::vector<CutPoint> candidates;
  // The start of the first scanned line that may hold a definition.
  std::optional<std::size_t> definition_at;

  // The parse of the pending text up to `parsed_at`, by the last
  // judgement; at a safe cut its events are rendered as they are.
  std::optional<std::size_t> parsed_at;
  std::vector<platform::MarkdownEvent> cut_events;
  std::vector<platform::MarkdownBlock> cut_blocks;
  // The events of the line after a cut point, as a judgement parsed them
  // (kept only for the room: judgements come one after another).
  std::vector<platform::MarkdownEvent> line_events;
  std::optional<CutPoint> cut;
  // A list, indented code or footnote that went on past a blank line: the
  // first characters of the line after the next blank line say whether it
  // still does, without parsing again.
  std::optional<platform::MarkdownBlock> open_block;
  // The cut point whose judgement waits for the first characters of the
  // line after it; where a run of blank lines ends whose cut point was
  // judged unsafe (the lines after it are not told apart from it).
  std::optional<std::size_t> waiting_at;
  std::optional<std::size_t> unsafe_blank_run;
  // Whether the text opens a metadata block that only a closing line
  // settles: where cutting may start once known, and how far the search for
  // the closing line went (it is not searched again from the start).
  std::optional<std::size_t> metadata_settled;
  std::size_t metadata_searched = 0;
  // Cut points judged unsafe in a row, and where the last judged one was:
  // after a few, one is judged only once the pending text has doubled, so
  // a long block that keeps going (a comment, say) costs little.
  unsigned unsafe_in_a_row = 0;
  std::size_t last_judged = 0;

  // What the written blocks define and refer to: link and footnote
  // definitions, and references to the footnotes referred to, in the
  // order they came (the numbers of footnotes go by it); and those
  // footnotes.
  std::string definitions;
  std::unordered_set<std::string> footnotes_referred;

  // What was written: the rendering so far without its trailing white
  // space, whose first line feed alone may already be out. `rendered`:
  // the rendering so far is not empty; `wrote`: some of it is out.
  bool rendered = false;
  bool wrote = false;
  std::string held_space;
  bool line_end_written = false;

  void clear() { *this = MarkdownStreamState{}; }
};

// Appends `delta`; returns what to write when blocks of the pending text
// are complete. When more text is at hand already (`more_at_hand`), the
// cut points are noted but judged only with the last delta at hand.
[[nodiscard]] std::optional<std::string> push_markdown_delta(MarkdownStreamState& state,
                                                             const TerminalRenderer& renderer,
                                                             std::string_view delta,
                                                             bool more_at_hand = false);

// The end of the text: renders whatever is pending and returns the rest to
// write, the final line feed included (nothing when nothing was rendered).
// The state is then empty, ready for another text.
[[nodiscard]] std::optional<std::string> flush_markdown_stream(MarkdownStreamState& state,
                                                               const TerminalRenderer& renderer);

struct TableState {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> current_row;
  std::string current_cell;
  bool in_header = false;

  void finish_table_row();
};

[[nodiscard]] std::string render_table_row(const TerminalRenderer& renderer,
                                           const std::vector<std::string>& cells,
                                           const std::vector<std::size_t>& widths, bool is_header);

// Visible width: escape sequences removed, Unicode scalars counted.
[[nodiscard]] std::size_t display_width(std::string_view text);

// One code line on the code background (236).
[[nodiscard]] std::string render_code_line(std::string_view line);

// Whether NO_COLOR holds a non-empty value (read once per process).
[[nodiscard]] bool no_color();

// `text` with the colour part taken out of every "\e[…m" sequence
// (foreground, background, 256-colour and 24-bit forms); a sequence left
// with nothing is "\e[m". Bold, dim, italic and the rest stay.
[[nodiscard]] std::string without_colours(std::string_view text);

// Terminal text as written: without colours when NO_COLOR asks for that.
[[nodiscard]] std::string for_terminal(std::string text);

// A styled piece: colour, then bold/italic/underline, the text and the
// reset; `plain_colors` writes each colour sequence as "\e[m".
[[nodiscard]] std::string styled_piece(std::string_view text, std::optional<std::uint8_t> color,
                                       bool bold, bool italic, bool underline, bool plain_colors);

// render_markdown with the NO_COLOR choice made by the caller.
[[nodiscard]] std::string render_markdown_with(const TerminalRenderer& renderer,
                                               std::string_view markdown, bool plain_colors);

}  // namespace velk::cli
