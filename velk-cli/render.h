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

// A streamed answer, rendered piece by piece so that what is written adds up
// to exactly the rendering of the whole text, wherever the deltas were cut.
struct MarkdownStreamState {
  // Received, not yet rendered. Once something was cut off, this continues a
  // text and is rendered as such (no leading metadata block, a heading
  // after earlier output keeps its gap).
  std::string pending;

  // Scanning memo: `scanned` is the start of the first line not looked at,
  // `searched` where the search for its line feed stopped (a long line is
  // not searched again from its start on every delta); the fence state
  // there; cut points (line starts after a blank line or a closing fence)
  // still waiting for the line that follows them; and the latest one found
  // safe.
  std::size_t scanned = 0;
  std::size_t searched = 0;
  bool scanned_in_fence = false;
  std::vector<std::size_t> candidates;
  // The start of the latest complete line of text scanned: a cut point
  // before it has its line.
  std::optional<std::size_t> text_line;
  std::optional<std::size_t> cut;
  // The events of the text before `cut`, as the judgement parsed them; they
  // are rendered as they are rather than parsed again.
  std::vector<platform::MarkdownEvent> cut_events;
  // The events of the line after a cut point, as the judgement parsed them
  // (kept only for the room: judgements come one after another).
  std::vector<platform::MarkdownEvent> line_events;
  // Whether the text opens a metadata block that only a closing line
  // settles: where cutting may start once known, and how far the search for
  // the closing line went (it is not searched again from the start).
  std::optional<std::size_t> metadata_settled;
  std::size_t metadata_searched = 0;
  // Cut points judged unsafe in a row, and where the last judged one was:
  // after a few, one is judged only once the pending text has doubled, so
  // a long block that keeps going (a loose list, a comment) costs little.
  unsigned unsafe_in_a_row = 0;
  std::size_t last_judged = 0;
  // The pending text holds something later text may still change (a
  // bracket a later definition could turn into a link or footnote, or a
  // definition later text could use): no cut until the end.
  bool hold = false;
  bool continues = false;

  // What was written: the rendering so far without its trailing white
  // space, whose first line feed alone may already be out. `rendered`:
  // the rendering so far is not empty; `wrote`: some of it is out.
  bool rendered = false;
  bool wrote = false;
  std::string held_space;
  bool line_end_written = false;

  void clear() { *this = MarkdownStreamState{}; }
};

// Appends `delta`; returns what to write when a prefix of the pending text
// can be rendered for good: it ends where a block ends, the block after it
// has begun, and nothing in it depends on text still to come. When more
// text is at hand already (`more_at_hand`), the cut points are noted but
// judged only with the last delta at hand, so a batch of deltas is parsed
// once rather than block by block.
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
