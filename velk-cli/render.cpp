#include "velk-cli/render.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/highlight.h"
#include "platform/markdown.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace velk::cli {

namespace {

using platform::MarkdownEvent;
using platform::MarkdownEventKind;
using platform::MarkdownTag;

constexpr std::uint8_t k_white = 15;
constexpr std::uint8_t k_blue = 12;
constexpr std::uint8_t k_grey = 7;
// Lists nested deeper than this are indented as this deep (18 spaces).
constexpr std::size_t k_list_indent_depth = 10;
// Padding a table may add to its cells: any amount within the room, and
// beyond it up to this many times what the cells hold.
constexpr std::size_t k_table_padding_room = 64 * 1024;
constexpr std::size_t k_table_padding_ratio = 8;

std::shared_ptr<const platform::Theme> ocean_theme() {
  // Taken out of the built-in set once; an empty theme when it is missing.
  static const std::shared_ptr<const platform::Theme> theme = [] {
    auto found = platform::find_builtin_theme("base16-ocean.dark");
    return found ? found : std::make_shared<const platform::Theme>();
  }();
  return theme;
}

std::string table_row(const TerminalRenderer& renderer, const std::vector<std::string>& cells,
                      const std::vector<std::size_t>& widths, bool is_header, bool plain) {
  const std::string bar =
      styled_piece("│", renderer.colors.table_border.index, false, false, false, plain);
  std::string line = bar;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    std::string_view cell = i < cells.size() ? std::string_view(cells[i]) : std::string_view();
    line += ' ';
    if (is_header) {
      line += styled_piece(cell, renderer.colors.heading.index, true, false, false, plain);
    } else {
      line += cell;
    }
    line.append(widths[i] - std::min(widths[i], display_width(cell)) + 1, ' ');
    line += bar;
  }
  return line;
}

struct PendingLink {
  std::string destination;
  std::string text;
};

class MarkdownRenderState {
 public:
  // `follows_output`: this text continues one whose rendering is already
  // out, so a heading at its start keeps the gap it would have had.
  MarkdownRenderState(const TerminalRenderer& renderer, bool plain, bool follows_output = false)
      : renderer_(renderer), plain_(plain), follows_output_(follows_output) {}

  void handle(const MarkdownEvent& event) {
    switch (event.kind) {
      case MarkdownEventKind::start:
        return start(event);
      case MarkdownEventKind::end:
        return end(event.tag);
      case MarkdownEventKind::text:
        if (in_code_block_) {
          code_buffer_ += event.text;
        } else if (!heading_level_ && strong_depth_ == 0 && emphasis_depth_ == 0 && quote_depth_ == 0) {
          emit(event.text);  // most text has no style: no copy
        } else {
          emit(styled_text(event.text));
        }
        return;
      case MarkdownEventKind::code:
        return emit(style("`" + event.text + "`", colors().inline_code.index, false, false, false));
      case MarkdownEventKind::html:
        return emit(event.text);
      case MarkdownEventKind::footnote_reference:
        return emit("[" + event.text + "]");
      case MarkdownEventKind::soft_break:
      case MarkdownEventKind::hard_break:
        return emit("\n");
      case MarkdownEventKind::rule:
        output_ += "---\n";
        return;
      case MarkdownEventKind::task_list_marker:
        return emit(event.checked ? "[x] " : "[ ] ");
    }
  }

  std::string finish() && {
    auto trimmed = platform::trim_end(output_);
    output_.resize(trimmed.size());
    return std::move(output_);
  }

  // The output as it stands, trailing white space included.
  std::string take_output() && { return std::move(output_); }

  // Appends to the innermost open link, else the open table cell, else the
  // output.
  void emit(std::string_view text) {
    if (!link_stack_.empty()) {
      link_stack_.back().text += text;
    } else if (table_) {
      table_->current_cell += text;
    } else {
      output_ += text;
    }
  }

 private:
  const ColorTheme& colors() const { return renderer_.colors; }

  std::string style(std::string_view text, std::optional<std::uint8_t> color, bool bold,
                    bool italic, bool underline) const {
    return styled_piece(text, color, bold, italic, underline, plain_);
  }

  std::string styled_text(std::string_view text) const {
    std::optional<std::uint8_t> color;
    if (heading_level_) {
      switch (*heading_level_) {
        case 1:
          color = colors().heading.index;
          break;
        case 2:
          color = k_white;
          break;
        case 3:
          color = k_blue;
          break;
        default:
          color = k_grey;
          break;
      }
    } else if (strong_depth_ > 0) {
      color = colors().strong.index;
    } else if (emphasis_depth_ > 0) {
      color = colors().emphasis.index;
    }
    if (quote_depth_ > 0) color = colors().quote.index;
    const bool bold = (heading_level_ && *heading_level_ <= 2) || strong_depth_ > 0;
    return style(text, color, bold, emphasis_depth_ > 0, false);
  }

  static void decrement(unsigned& depth) {
    if (depth > 0) --depth;
  }

  void start(const MarkdownEvent& event) {
    switch (event.tag) {
      case MarkdownTag::heading:
        heading_level_ = event.heading_level;
        if (!output_.empty() || follows_output_) output_ += "\n";
        return;
      case MarkdownTag::block_quote:
        ++quote_depth_;
        output_ += style("│ ", colors().quote.index, false, false, false);
        return;
      case MarkdownTag::code_block:
        return start_code_block(event);
      case MarkdownTag::list:
        list_stack_.push_back(event.list_start);
        return;
      case MarkdownTag::item: {
        // Two spaces for each open list beyond the first, as deep as a
        // terminal line can still show; deeper lists keep that indent.
        if (list_stack_.size() > 1) output_.append(2 * (std::min(list_stack_.size(), k_list_indent_depth) - 1), ' ');
        auto& top = list_stack_.empty() ? no_list_ : list_stack_.back();
        if (top) {
          output_ += std::to_string(*top) + ". ";
          ++*top;
        } else {
          output_ += "• ";
        }
        return;
      }
      case MarkdownTag::table:
        table_.emplace();
        return;
      case MarkdownTag::table_head:
        if (table_) table_->in_header = true;
        return;
      case MarkdownTag::table_row:
        if (table_) {
          table_->current_row.clear();
          table_->current_cell.clear();
        }
        return;
      case MarkdownTag::table_cell:
        if (table_) table_->current_cell.clear();
        return;
      case MarkdownTag::emphasis:
        ++emphasis_depth_;
        return;
      case MarkdownTag::strong:
        ++strong_depth_;
        return;
      case MarkdownTag::link:
        link_stack_.push_back(PendingLink{event.text, {}});
        return;
      case MarkdownTag::image:
        emit(style("[image:" + event.text + "]", colors().link.index, false, false, false));
        return;
      default:
        return;
    }
  }

  void end(MarkdownTag tag) {
    switch (tag) {
      case MarkdownTag::heading:
        heading_level_.reset();
        output_ += "\n\n";
        return;
      case MarkdownTag::paragraph:
        output_ += "\n\n";
        return;
      case MarkdownTag::block_quote:
        decrement(quote_depth_);
        output_ += "\n";
        return;
      case MarkdownTag::code_block:
        return end_code_block();
      case MarkdownTag::list:
        if (!list_stack_.empty()) list_stack_.pop_back();
        output_ += "\n";
        return;
      case MarkdownTag::item:
        return emit("\n");
      case MarkdownTag::table_head:
        if (table_) {
          table_->finish_table_row();
          table_->in_header = false;
        }
        return;
      case MarkdownTag::table_row:
        if (table_) table_->finish_table_row();
        return;
      case MarkdownTag::table_cell:
        if (table_) {
          table_->current_row.emplace_back(platform::trim(table_->current_cell));
          table_->current_cell.clear();
        }
        return;
      case MarkdownTag::table:
        return end_table();
      case MarkdownTag::emphasis:
        return decrement(emphasis_depth_);
      case MarkdownTag::strong:
        return decrement(strong_depth_);
      case MarkdownTag::link: {
        if (link_stack_.empty()) return;
        PendingLink link = std::move(link_stack_.back());
        link_stack_.pop_back();
        const std::string& text = link.text.empty() ? link.destination : link.text;
        emit(style("[" + text + "](" + link.destination + ")", colors().link.index, false, false,
                   true));
        return;
      }
      default:
        return;
    }
  }

  void start_code_block(const MarkdownEvent& event) {
    code_language_ = event.fenced ? event.text : std::string("text");
    code_buffer_.clear();
    const std::string label = code_language_.empty() ? std::string("code") : code_language_;
    output_ += style("╭─ " + label, colors().code_block_border.index, true, false, false);
    output_ += "\n";
    in_code_block_ = true;
  }

  void end_code_block() {
    if (plain_) {
      // No colour at all: neither highlighting nor the code background.
      output_ += code_buffer_;
    } else {
      highlight_code_buffer();
    }
    output_ += style("╰─", colors().code_block_border.index, true, false, false);
    output_ += "\n\n";
    code_buffer_.clear();
    code_language_.clear();
    in_code_block_ = false;
  }

  void highlight_code_buffer() {
    const platform::SyntaxSet& set = *renderer_.syntax_set;
    const platform::Grammar* grammar = set.find_by_token(code_language_);
    if (!grammar) grammar = &set.plain_text();
    // One highlighter per language and render call, started afresh for
    // each block.
    auto& slot = highlighters_[grammar];
    if (!slot) {
      slot = std::make_unique<platform::LineHighlighter>(*grammar, *renderer_.theme);
      platform::HighlightBudget budget;
      budget.stop = [] { return platform::interrupt_requested(); };
      slot->set_budget(std::move(budget));
    }
    platform::LineHighlighter& highlighter = *slot;
    highlighter.reset();
    std::string_view rest = code_buffer_;
    std::string line_text;
    // Past the highlighter's budget, or after a Ctrl-C, the rest of the
    // block is shown plain: all of its text, at once.
    bool plain_rest = false;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
      rest.remove_prefix(line.size());
      if (plain_rest) {
        output_ += render_code_line(line);
        continue;
      }
      auto fragments = highlighter.highlight_line(line);
      if (!fragments && fragments.error().kind != platform::HighlightError::Kind::failed) plain_rest = true;
      if (fragments) {
        line_text.clear();
        for (const auto& fragment : *fragments) {
          auto fg = fragment.style.foreground;
          const auto& bg = fragment.style.background;
          if (fg.a < 255) {
            auto blend = [&](std::uint8_t f, std::uint8_t b) {
              return static_cast<std::uint8_t>((f * fg.a + b * (255 - fg.a)) / 255);
            };
            fg = platform::Rgba{blend(fg.r, bg.r), blend(fg.g, bg.g), blend(fg.b, bg.b), 255};
          }
          line_text += "\x1b[38;2;";
          line_text += std::to_string(fg.r);
          line_text += ';';
          line_text += std::to_string(fg.g);
          line_text += ';';
          line_text += std::to_string(fg.b);
          line_text += 'm';
          line_text += fragment.text;
        }
        output_ += render_code_line(line_text);
      } else {
        output_ += render_code_line(line);
      }
    }
  }

  void end_table() {
    if (!table_) return;
    TableState table = std::move(*table_);
    table_.reset();
    std::vector<const std::vector<std::string>*> all;
    if (!table.headers.empty()) all.push_back(&table.headers);
    for (const auto& row : table.rows) all.push_back(&row);
    std::size_t columns = 0;
    for (const auto* row : all) columns = std::max(columns, row->size());
    std::vector<std::size_t> widths(columns, 0);
    // What padding the cells to their column's width adds, against what
    // they hold: a table whose padding would outweigh its text many times
    // (one wide cell over thousands of short rows) is shown with each row
    // unpadded, so what is written stays in proportion to the table.
    std::size_t held = 0;
    std::size_t cells_width = 0;
    for (const auto* row : all) {
      held += columns;
      for (std::size_t i = 0; i < row->size(); ++i) {
        const std::size_t width = display_width((*row)[i]);
        widths[i] = std::max(widths[i], width);
        held += (*row)[i].size();
        cells_width += width;
      }
    }
    std::size_t padded_width = 0;
    for (std::size_t width : widths) padded_width += width;
    const bool padded = padded_width * all.size() - cells_width <= k_table_padding_room + k_table_padding_ratio * held;
    std::vector<std::size_t> own;
    auto widths_of = [&](const std::vector<std::string>& row) -> const std::vector<std::size_t>& {
      if (padded) return widths;
      own.clear();
      for (const std::string& cell : row) own.push_back(display_width(cell));
      return own;
    };
    std::string text;
    const bool has_header = !table.headers.empty();
    if (has_header) {
      const std::vector<std::size_t>& header_widths = widths_of(table.headers);
      text += table_row(renderer_, table.headers, header_widths, true, plain_);
      text += "\n";
      const std::string bar = style("│", colors().table_border.index, false, false, false);
      text += bar;
      for (std::size_t i = 0; i < header_widths.size(); ++i) {
        if (i > 0) text += style("┼", colors().table_border.index, false, false, false);
        for (std::size_t k = 0; k < header_widths[i] + 2; ++k) text += "─";
      }
      text += bar;
      if (!table.rows.empty()) text += "\n";
    }
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
      if (r > 0) text += "\n";
      text += table_row(renderer_, table.rows[r], widths_of(table.rows[r]), false, plain_);
    }
    output_ += text;
    output_ += "\n\n";
  }

  const TerminalRenderer& renderer_;
  bool plain_;
  bool follows_output_;
  std::string output_;
  std::string code_buffer_;
  std::string code_language_;
  bool in_code_block_ = false;
  unsigned emphasis_depth_ = 0;
  unsigned strong_depth_ = 0;
  unsigned quote_depth_ = 0;
  std::optional<int> heading_level_;
  std::vector<std::optional<std::uint64_t>> list_stack_;
  std::optional<std::uint64_t> no_list_;
  std::vector<PendingLink> link_stack_;
  std::optional<TableState> table_;
  std::unordered_map<const platform::Grammar*, std::unique_ptr<platform::LineHighlighter>>
      highlighters_;
};

using platform::MarkdownBlock;
using CutPoint = MarkdownStreamState::CutPoint;

// The rendering of pieces' events with their trailing white space kept, so
// pieces rendered one after the other add up to the rendering of their sum.
std::string render_events(const TerminalRenderer& renderer, const std::vector<MarkdownEvent>& events,
                          bool follows_output) {
  MarkdownRenderState state(renderer, no_color(), follows_output);
  for (const MarkdownEvent& event : events) state.handle(event);
  return std::move(state).take_output();
}

bool same_event(const MarkdownEvent& a, const MarkdownEvent& b) {
  return a.kind == b.kind && a.tag == b.tag && a.text == b.text &&
         a.heading_level == b.heading_level && a.list_start == b.list_start &&
         a.fenced == b.fenced && a.checked == b.checked;
}

// The pending text not yet written.
std::string_view unwritten(const MarkdownStreamState& state) {
  return std::string_view(state.pending).substr(state.written);
}

// --- Lines as they look -------------------------------------------------------

// Whether `text` may hold a link or footnote definition.
bool may_define(std::string_view text) { return text.find("]:") != std::string_view::npos; }

// Whether the pending text before `at` may hold a definition.
bool defines_before(const MarkdownStreamState& state, std::size_t at) {
  return state.definition_at && *state.definition_at < at;
}

// Up to three spaces of indentation and what follows them, or nothing for
// a line indented further (it cannot open a block at the margin).
std::optional<std::string_view> at_margin(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i > 3 || (i < line.size() && line[i] == '\t')) return std::nullopt;
  return line.substr(i);
}

// "#" to "######" at the margin, then the line end, a space or a tab.
bool heading_line(std::string_view line) {
  const auto body = at_margin(line);
  if (!body) return false;
  const std::size_t marks = std::min(body->find_first_not_of('#'), body->size());
  return marks >= 1 && marks <= 6 && (marks == body->size() || (*body)[marks] == ' ' || (*body)[marks] == '\t');
}

// A thematic break or a setext underline: one of "-*_=" repeated at the
// margin, spaces and tabs between.
bool rule_like_line(std::string_view line) {
  const auto body = at_margin(line);
  if (!body || body->empty() || std::string_view("-*_=").find(body->front()) == std::string_view::npos) {
    return false;
  }
  const char mark = body->front();
  return body->find_first_not_of(std::string{mark, ' ', '\t'}) == std::string_view::npos;
}

// A list item or a block quote opening at the margin.
bool block_start_line(std::string_view line) {
  const auto body = at_margin(line);
  if (!body || body->empty()) return false;
  auto marker_end = [&](std::size_t i) { return i == body->size() || (*body)[i] == ' ' || (*body)[i] == '\t'; };
  if (body->front() == '>') return true;
  if (body->front() == '-' || body->front() == '*' || body->front() == '+') return marker_end(1);
  std::size_t digits = 0;
  while (digits < body->size() && digits < 9 && (*body)[digits] >= '0' && (*body)[digits] <= '9') ++digits;
  return digits > 0 && digits < body->size() && ((*body)[digits] == '.' || (*body)[digits] == ')') &&
         marker_end(digits + 1);
}

// Notes the cut points a complete line makes: after a blank line outside a
// fence, after a line that closes a fence or may end a heading or rule, and
// before a line that may interrupt the text above it.
void note_line(MarkdownStreamState& state, std::string_view line, std::size_t start, std::size_t end) {
  const std::size_t lines_before = state.scanned_lines++;
  auto note = [&](CutPoint point) { state.candidates.push_back(point); };
  if (state.fence_mark != 0) {
    if (platform::markdown_fence_line(line).closes(state.fence_mark, state.fence_length)) {
      state.fence_mark = 0;
      note({end, lines_before + 1, CutPoint::Kind::after_line});
    }
    state.after_text_line = false;
    return;
  }
  if (platform::trim(line).empty()) {
    state.after_text_line = false;
    // A run of blank lines whose cut point is already judged unsafe: more
    // blank lines change nothing (and judging again would count twice).
    if (state.unsafe_blank_run == start) {
      state.unsafe_blank_run = end;
      return;
    }
    // After several blank lines only the last cut point matters.
    if (!state.candidates.empty() && state.candidates.back().at == start &&
        state.candidates.back().kind == CutPoint::Kind::after_blank_line) {
      state.candidates.back() = {end, lines_before + 1, CutPoint::Kind::after_blank_line};
    } else {
      note({end, lines_before + 1, CutPoint::Kind::after_blank_line});
    }
    return;
  }
  const bool follows_text = state.after_text_line;
  state.after_text_line = false;
  if (const auto fence = platform::markdown_fence_line(line); fence.mark != 0) {
    state.fence_mark = fence.mark;
    state.fence_length = fence.length;
    if (follows_text) note({start, lines_before, CutPoint::Kind::before_line});
  } else if (heading_line(line) || rule_like_line(line)) {
    note({end, lines_before + 1, CutPoint::Kind::after_line});
  } else if (block_start_line(line)) {
    if (follows_text) note({start, lines_before, CutPoint::Kind::before_line});
  } else {
    state.after_text_line = line.front() != ' ' && line.front() != '\t' && line.front() != '|';
  }
}

// Looks at the complete lines not yet scanned.
void scan_lines(MarkdownStreamState& state) {
  const std::string_view pending = unwritten(state);
  std::size_t pos = state.scanned;
  for (auto nl = pending.find('\n', std::max(pos, state.searched)); nl != std::string_view::npos;
       nl = pending.find('\n', pos)) {
    std::string_view line = pending.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!state.definition_at && may_define(line)) state.definition_at = pos;
    note_line(state, line, pos, nl + 1);
    pos = nl + 1;
  }
  state.scanned = pos;
  state.searched = pending.size();
}

// A line as the metadata pre-pass of the parser compares it: without its
// line end and trailing blanks.
std::string_view line_text(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

// A text whose first line is "---" or "+++" may open a metadata block that
// only a closing line confirms, and the closing line changes how everything
// before it renders. Returns where cutting may start: 0 when the text opens
// no such block, the end of the closing line once it is there, and nothing
// while it may still come. The search for the closing line goes on where
// the last call left it.
std::optional<std::size_t> metadata_settled_at(MarkdownStreamState& state, std::string_view text) {
  if (state.metadata_settled) return state.metadata_settled;
  const auto first_end = text.find('\n');
  if (first_end == std::string_view::npos) return std::nullopt;
  const std::string_view opener = line_text(text.substr(0, first_end));
  if (opener != "---" && opener != "+++") return state.metadata_settled = 0;
  std::size_t pos = std::max(state.metadata_searched, first_end + 1);
  for (auto nl = text.find('\n', pos); nl != std::string_view::npos; nl = text.find('\n', pos)) {
    const std::string_view line = line_text(text.substr(pos, nl - pos));
    // A blank line right after the opener makes it a rule.
    if (pos == first_end + 1 && line.empty()) return state.metadata_settled = 0;
    if (line == opener || (opener == "---" && line == "...")) {
      return state.metadata_settled = nl + 1;
    }
    pos = nl + 1;
  }
  state.metadata_searched = pos;
  return std::nullopt;
}

// --- Judging cut points ------------------------------------------------------

enum class Verdict { safe, unsafe, wait };
enum class NextLine { goes_on, ends, unknown };

// Whether the line after a blank line, of which `next` has arrived
// (`complete`: all of it but its line feed), may go on with a list,
// indented code or footnote before the blank line: an indented line may,
// and so may an item of the same list; any other line ends it. The first
// characters decide.
NextLine line_after_blank(const MarkdownBlock& block, std::string_view next, bool complete) {
  if (next.empty() || next.front() == '\r') return NextLine::unknown;
  if (next.front() == ' ' || next.front() == '\t') return NextLine::goes_on;
  if (block.kind != MarkdownBlock::Kind::list) return NextLine::ends;
  // An item marker is followed by a space, a tab or the line end.
  auto item_at = [&](std::size_t i) {
    if (i == next.size()) return complete ? NextLine::goes_on : NextLine::unknown;
    return next[i] == ' ' || next[i] == '\t' || next[i] == '\r' ? NextLine::goes_on : NextLine::ends;
  };
  if (!block.ordered) return next.front() == block.marker ? item_at(1) : NextLine::ends;
  std::size_t digits = 0;
  while (digits < next.size() && digits < 9 && next[digits] >= '0' && next[digits] <= '9') ++digits;
  if (digits == 0) return NextLine::ends;
  if (digits == next.size()) return complete ? NextLine::ends : NextLine::unknown;
  return next[digits] == block.marker ? item_at(digits + 1) : NextLine::ends;
}

// After a few unsafe cut points in a row, one is judged only once the
// pending text has doubled. Either only delays a cut.
bool throttled(const MarkdownStreamState& state, std::size_t at) {
  return state.unsafe_in_a_row >= 3 && at < 2 * state.last_judged;
}

Verdict noted(MarkdownStreamState& state, std::size_t at, Verdict verdict) {
  state.last_judged = at;
  state.unsafe_in_a_row = verdict == Verdict::unsafe ? state.unsafe_in_a_row + 1 : 0;
  return verdict;
}

platform::MarkdownSource pending_source(const MarkdownStreamState& state, std::size_t size) {
  platform::MarkdownSource source;
  source.text = unwritten(state).substr(0, size);
  source.continuation = state.continues;
  source.keep_footnote_definitions = true;
  return source;
}

// Parses the pending text up to `at` (unless the last judgement did).
void parse_up_to(MarkdownStreamState& state, std::size_t at) {
  if (state.parsed_at == at) return;
  state.cut_events.clear();
  state.cut_blocks.clear();
  platform::parse_markdown_into(pending_source(state, at), state.cut_events, &state.cut_blocks);
  state.parsed_at = at;
}

// The text of the pending lines after line `line` up to the cut point.
std::string_view text_after_line(std::string_view pending, const CutPoint& point, int line) {
  if (line < 0 || static_cast<std::size_t>(line) >= point.lines) return {};
  std::size_t from = point.at;
  for (std::size_t n = point.lines; n > static_cast<std::size_t>(line) && from > 0; --n) {
    from = from >= 2 ? pending.rfind('\n', from - 2) : std::string_view::npos;
    from = from == std::string_view::npos ? 0 : from + 1;
  }
  return pending.substr(from, point.at - from);
}

// A cut after a blank line is safe when the last block before it cannot go
// on past a blank line, or the line after it has begun and cannot go on
// with it.
Verdict judge_after_blank_line(MarkdownStreamState& state, const CutPoint& point) {
  const std::string_view rest = unwritten(state).substr(point.at);
  const auto line_end = rest.find('\n');
  const std::string_view next = rest.substr(0, line_end);
  const bool complete = line_end != std::string_view::npos;
  // A point already waiting for its next line got past these before.
  if (state.waiting_at != point.at) {
    if (state.open_block) {
      // The block that went on last time most likely still does: only a
      // line that ends it is worth a parse.
      switch (line_after_blank(*state.open_block, next, complete)) {
        case NextLine::unknown:
          return Verdict::wait;
        case NextLine::goes_on:
          return Verdict::unsafe;
        case NextLine::ends:
          break;
      }
    }
    if (throttled(state, point.at)) return Verdict::unsafe;
  }
  parse_up_to(state, point.at);
  state.open_block.reset();
  MarkdownBlock last = state.cut_blocks.empty() ? MarkdownBlock{} : state.cut_blocks.back();
  if (state.cut_blocks.empty()) last.kind = MarkdownBlock::Kind::paragraph;
  // Definitions make no block: a blank line ends a link definition, but a
  // footnote defined twice (the second is dropped) goes on as footnotes do.
  if (const std::string_view after = text_after_line(unwritten(state), point, last.last_line);
      after.find("[^") != std::string_view::npos) {
    last.kind = MarkdownBlock::Kind::footnote_definition;
  }
  switch (last.kind) {
    case MarkdownBlock::Kind::list:
    case MarkdownBlock::Kind::indented_code:
    case MarkdownBlock::Kind::footnote_definition:
      switch (line_after_blank(last, next, complete)) {
        case NextLine::unknown:
          state.waiting_at = point.at;
          return Verdict::wait;
        case NextLine::goes_on:
          state.open_block = last;
          return Verdict::unsafe;
        case NextLine::ends:
          return noted(state, point.at, Verdict::safe);
      }
      break;
    case MarkdownBlock::Kind::fenced_code:
    case MarkdownBlock::Kind::html:
      if (last.closed) return noted(state, point.at, Verdict::safe);
      break;
    case MarkdownBlock::Kind::other:
      break;
    default:
      return noted(state, point.at, Verdict::safe);
  }
  state.unsafe_blank_run = point.at;
  return noted(state, point.at, Verdict::unsafe);
}

// A cut after a closing fence, a heading or a rule line is safe when that
// block is the last one and ends on that line: nothing can go on with it.
Verdict judge_after_line(MarkdownStreamState& state, const CutPoint& point) {
  if (throttled(state, point.at)) return Verdict::unsafe;
  parse_up_to(state, point.at);
  state.open_block.reset();
  if (state.cut_blocks.empty()) return noted(state, point.at, Verdict::unsafe);
  const MarkdownBlock& last = state.cut_blocks.back();
  using Kind = MarkdownBlock::Kind;
  const bool ends_it = last.kind == Kind::heading || last.kind == Kind::rule || last.kind == Kind::metadata ||
                       (last.kind == Kind::fenced_code && last.closed);
  return noted(state, point.at,
               ends_it && static_cast<std::size_t>(last.last_line) == point.lines ? Verdict::safe
                                                                                  : Verdict::unsafe);
}

// A cut before a line that may interrupt the block above it is safe when
// the pending text up to the end of that line parses into events that end
// in exactly the events of that line parsed on its own: the line then
// opens a new block, as it would in a text of its own, so every block
// before it is closed. The events before the line's are then those of the
// text before the cut, kept for its rendering. (Judged on that one line
// only: more lines can make two different states produce the same events
// by chance, as a fence line that closes a block in one reading and opens
// one in the other.)
Verdict judge_before_line(MarkdownStreamState& state, const CutPoint& point) {
  if (throttled(state, point.at)) return Verdict::unsafe;
  const std::string_view pending = unwritten(state);
  // Text with definitions is rendered as parsed up to the cut; the line
  // after it may have changed how a definition closed the block holding
  // it (a list item goes loose or not). A cut after a blank line will do.
  if (defines_before(state, point.at)) return Verdict::unsafe;
  const std::size_t complete = pending.find('\n', point.at) + 1;
  std::vector<MarkdownEvent>& whole = state.cut_events;
  std::vector<MarkdownEvent>& line = state.line_events;
  whole.clear();
  line.clear();
  state.cut_blocks.clear();
  state.parsed_at.reset();
  state.open_block.reset();
  platform::parse_markdown_into(pending_source(state, complete), whole, &state.cut_blocks);
  platform::MarkdownSource alone = pending_source(state, complete);
  alone.text = pending.substr(point.at, complete - point.at);
  alone.continuation = true;
  platform::parse_markdown_into(alone, line);
  if (line.size() > whole.size() ||
      !std::equal(line.begin(), line.end(), whole.end() - static_cast<std::ptrdiff_t>(line.size()),
                  same_event)) {
    return noted(state, point.at, Verdict::unsafe);
  }
  whole.erase(whole.end() - static_cast<std::ptrdiff_t>(line.size()), whole.end());
  std::erase_if(state.cut_blocks, [&](const MarkdownBlock& b) { return b.first_event >= whole.size(); });
  state.parsed_at = point.at;
  return noted(state, point.at, Verdict::safe);
}

Verdict judge(MarkdownStreamState& state, const CutPoint& point) {
  switch (point.kind) {
    case CutPoint::Kind::after_blank_line:
      return judge_after_blank_line(state, point);
    case CutPoint::Kind::after_line:
      return judge_after_line(state, point);
    case CutPoint::Kind::before_line:
      return judge_before_line(state, point);
  }
  return Verdict::unsafe;
}

// Scans the lines not yet scanned and, when `judge_now`, judges the cut
// points noted in order up to the first safe one. Always in order, and
// each on the text up to it and the first characters after it, so that
// the same points are found and the same pieces cut wherever the deltas
// were cut (a definition reaches what is written with it).
void find_cut(MarkdownStreamState& state, bool judge_now) {
  scan_lines(state);
  if (!judge_now || state.candidates.empty()) return;
  if (!state.continues) {
    const std::optional<std::size_t> settled =
        metadata_settled_at(state, unwritten(state).substr(0, state.scanned));
    if (!settled) return;
    std::erase_if(state.candidates, [&](const CutPoint& point) { return point.at < *settled; });
    if (state.candidates.empty()) return;
  }
  std::size_t judged = 0;
  for (; judged < state.candidates.size(); ++judged) {
    const Verdict verdict = judge(state, state.candidates[judged]);
    if (verdict == Verdict::wait) break;
    if (verdict == Verdict::safe) {
      state.cut = state.candidates[judged++];
      break;
    }
  }
  state.candidates.erase(state.candidates.begin(),
                         state.candidates.begin() + static_cast<std::ptrdiff_t>(judged));
}

// --- Rendering pieces -----------------------------------------------------------

// Room enough for the definitions of any answer a person reads, and the
// references that number its footnotes; past it, later ones reach only
// their own piece.
constexpr std::size_t k_definitions_room = 64 * 1024;

// Where each line of a piece starts (one past the end for the line after
// the last).
std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (auto nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', nl + 1)) {
    starts.push_back(nl + 1);
  }
  if (starts.back() != text.size()) starts.push_back(text.size());
  return starts;
}

// The text of lines `first` to `last` (from 1) of a piece.
std::string_view lines_text(std::string_view piece, const std::vector<std::size_t>& starts, int first, int last) {
  const auto at = [&](int line) {
    return starts[std::min(static_cast<std::size_t>(std::max(line, 1)) - 1, starts.size() - 1)];
  };
  if (last < first) return {};
  return piece.substr(at(first), at(last + 1) - at(first));
}

// A block whose brackets are not Markdown.
bool is_literal(const MarkdownBlock& block) {
  using Kind = MarkdownBlock::Kind;
  return block.kind == Kind::fenced_code || block.kind == Kind::indented_code || block.kind == Kind::html ||
         block.kind == Kind::metadata;
}

// A piece as stretches of lines: each top-level block, and the lines
// between blocks (where definitions that make no block of their own stand).
struct Stretch {
  int first_line;
  int last_line;
  const MarkdownBlock* block;  // none: between blocks
};

std::vector<Stretch> stretches(const std::vector<std::size_t>& starts, const std::vector<MarkdownBlock>& blocks) {
  std::vector<Stretch> out;
  int next = 1;
  for (const MarkdownBlock& block : blocks) {
    if (block.first_line > next) out.push_back({next, block.first_line - 1, nullptr});
    out.push_back({block.first_line, block.last_line, &block});
    next = std::max(next, block.last_line + 1);
  }
  const int lines = static_cast<int>(starts.size()) - 1;
  if (lines >= next) out.push_back({next, lines, nullptr});
  return out;
}

// Whether a line of `text` is a fence line at the margin: kept for later
// pieces it would take in everything after it.
bool opens_a_fence(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    if (platform::markdown_fence_line(text.substr(pos, end - pos)).mark != 0) return true;
    pos = end + 1;
  }
  return false;
}

// Keeps what a written piece defines (the text that does) and the
// footnotes it refers to (each once, in order) for later pieces.
void note_definitions(MarkdownStreamState& state, std::string_view piece, const std::vector<MarkdownBlock>& blocks) {
  if (piece.find("[^") == std::string_view::npos && !may_define(piece)) return;
  const std::vector<std::size_t> starts = line_starts(piece);
  for (const Stretch& stretch : stretches(starts, blocks)) {
    if (stretch.block && is_literal(*stretch.block)) continue;
    const std::string_view text = lines_text(piece, starts, stretch.first_line, stretch.last_line);
    if (opens_a_fence(text)) continue;
    if (may_define(text)) {
      if (state.definitions.size() + text.size() > k_definitions_room) continue;
      state.definitions += text;
      state.definitions += text.ends_with('\n') ? "\n" : "\n\n";
      continue;
    }
    std::string references;
    for (std::string_view label : platform::footnote_labels(text, /*definitions=*/false)) {
      if (!state.footnotes_referred.emplace(label).second) continue;
      references += "[^" + std::string(label) + "]";
    }
    if (!references.empty() && state.definitions.size() + references.size() + 2 <= k_definitions_room) {
      state.definitions += references + "\n\n";
    }
  }
}

// Whether `piece` may use what earlier pieces define: it holds a bracket
// other than one that opens a definition at the start of its line (a
// piece of definitions alone renders the same without them, and is not
// parsed again with all of them for nothing).
bool may_refer(std::string_view piece) {
  for (auto open = piece.find('['); open != std::string_view::npos; open = piece.find('[', open + 1)) {
    const std::size_t line_start = open == 0 ? 0 : piece.rfind('\n', open - 1) + 1;
    const std::string_view before = piece.substr(line_start, open - line_start);
    const auto close = piece.find_first_of("]\n", open + 1);
    const bool opens_definition = before.size() <= 3 && before.find_first_not_of(' ') == std::string_view::npos &&
                                  close != std::string_view::npos && piece[close] == ']' &&
                                  piece.substr(close + 1).starts_with(':');
    if (!opens_definition) return true;
    open = close;
  }
  return false;
}

// The rendering of the pending text up to `at`, noting what it defines.
std::string render_piece(MarkdownStreamState& state, const TerminalRenderer& renderer, std::size_t at) {
  const std::string_view piece = unwritten(state).substr(0, at);
  const bool uses_context = !state.definitions.empty() && may_refer(piece);
  if (state.parsed_at != at || uses_context) {
    state.cut_events.clear();
    state.cut_blocks.clear();
    platform::MarkdownSource source = pending_source(state, at);
    source.context = state.definitions;
    platform::parse_markdown_into(source, state.cut_events, &state.cut_blocks);
  }
  note_definitions(state, piece, state.cut_blocks);
  std::string rendered = render_events(renderer, state.cut_events, state.rendered);
  state.cut_events.clear();
  state.cut_blocks.clear();
  state.parsed_at.reset();
  return rendered;
}

// Passes over the pending text up to the cut at `point`, written now (it
// is dropped once the delta is done with, not cut by cut).
void drop_written(MarkdownStreamState& state, const CutPoint& point) {
  state.written += point.at;
  state.scanned -= point.at;
  state.scanned_lines -= point.lines;
  state.searched -= point.at;
  for (CutPoint& candidate : state.candidates) {
    candidate.at -= point.at;
    candidate.lines -= point.lines;
  }
  state.parsed_at.reset();
  state.waiting_at.reset();
  state.unsafe_blank_run.reset();
  state.open_block.reset();
  state.last_judged = 0;
  state.continues = true;
  if (state.definition_at) {
    // The first one that may be left is looked for again.
    const std::string_view pending = unwritten(state);
    const auto found = pending.substr(0, state.scanned).find("]:");
    state.definition_at.reset();
    if (found != std::string_view::npos) {
      const auto line_start = pending.rfind('\n', found);
      state.definition_at = line_start == std::string_view::npos ? 0 : line_start + 1;
    }
  }
}

// What to write for a rendered piece: the rendering up to its trailing
// white space, which waits for more text (the end of the whole rendering
// has none); only its first line feed goes out at once, so the cursor
// stands at the start of a line.
std::string write_piece(MarkdownStreamState& state, std::string_view rendered) {
  if (rendered.empty()) return {};
  state.rendered = true;
  std::string text = std::move(state.held_space);
  text += rendered;
  const std::size_t body = platform::trim_end(text).size();
  if (body == 0) {
    state.held_space = std::move(text);
    return {};
  }
  const std::size_t skip = state.line_end_written ? 1 : 0;
  std::string out = text.substr(skip, body - skip);
  state.held_space = text.substr(body);
  state.line_end_written = state.held_space.starts_with('\n');
  if (state.line_end_written) out += '\n';
  state.wrote = true;
  return out;
}

}  // namespace

bool no_color() {
  static const bool value = [] {
    const char* v = std::getenv("NO_COLOR");
    return v != nullptr && *v != '\0';
  }();
  return value;
}

std::string without_colours(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (auto esc = text.find("\x1b["); esc != std::string_view::npos; esc = text.find("\x1b[", pos)) {
    std::size_t end = esc + 2;
    while (end < text.size() && (text[end] < 0x40 || text[end] > 0x7e)) ++end;
    if (end == text.size()) break;
    out.append(text.substr(pos, esc - pos));
    pos = end + 1;
    if (text[end] != 'm') {
      out.append(text.substr(esc, pos - esc));
      continue;
    }
    std::vector<std::string_view> params;
    for (std::string_view rest = text.substr(esc + 2, end - esc - 2);;) {
      const auto semicolon = rest.find(';');
      params.push_back(rest.substr(0, semicolon));
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
    }
    std::string kept;
    for (std::size_t i = 0; i < params.size(); ++i) {
      const std::string_view p = params[i];
      int code = -1;
      if (!p.empty() && p.size() <= 3 && p.find_first_not_of("0123456789") == std::string_view::npos) {
        code = std::stoi(std::string(p));
      }
      if (code == 38 || code == 48 || code == 58) {
        // Extended colour: "5;n" or "2;r;g;b" follow.
        if (i + 1 < params.size() && params[i + 1] == "5") {
          i += 2;
        } else if (i + 1 < params.size() && params[i + 1] == "2") {
          i += 4;
        }
        continue;
      }
      const bool colour = (code >= 30 && code <= 37) || code == 39 || (code >= 40 && code <= 47) ||
                          code == 49 || (code >= 90 && code <= 97) || (code >= 100 && code <= 107) ||
                          p.starts_with("38:") || p.starts_with("48:") || p.starts_with("58:");
      if (colour) continue;
      if (!kept.empty()) kept += ';';
      kept += p;
    }
    out += "\x1b[" + kept + "m";
  }
  out.append(text.substr(pos));
  return out;
}

std::string for_terminal(std::string text) { return no_color() ? without_colours(text) : text; }

std::string styled_piece(std::string_view text, std::optional<std::uint8_t> color, bool bold,
                         bool italic, bool underline, bool plain_colors) {
  if (!color && !bold && !italic && !underline) return std::string(text);
  // Built in place: this runs for every styled span of an answer.
  std::string out;
  out.reserve(text.size() + 28);
  if (color) {
    if (plain_colors) {
      out += "\x1b[m";
    } else {
      char digits[4];
      const auto end = std::to_chars(digits, digits + sizeof digits, unsigned{*color}).ptr;
      out += "\x1b[38;5;";
      out.append(digits, end);
      out += 'm';
    }
  }
  if (bold) out += "\x1b[1m";
  if (italic) out += "\x1b[3m";
  if (underline) out += "\x1b[4m";
  out += text;
  if (bold || italic || underline) {
    out += "\x1b[0m";
  } else {
    out += plain_colors ? "\x1b[m" : "\x1b[39m";
  }
  return out;
}

TerminalRenderer load_terminal_renderer() {
  return TerminalRenderer{&platform::SyntaxSet::builtin(), ocean_theme(), ColorTheme{}};
}

std::string render_markdown_with(const TerminalRenderer& renderer, std::string_view markdown,
                                 bool plain_colors) {
  MarkdownRenderState state(renderer, plain_colors);
  platform::parse_markdown(markdown, [&](const MarkdownEvent& event) { state.handle(event); });
  return std::move(state).finish();
}

std::string render_markdown(const TerminalRenderer& renderer, std::string_view markdown) {
  return render_markdown_with(renderer, markdown, no_color());
}

std::error_code print_markdown(const TerminalRenderer& renderer, std::string_view markdown,
                               std::ostream& out) {
  const std::string text = render_markdown(renderer, markdown);
  out << text;
  if (!text.ends_with('\n')) out << '\n';
  if (!out) return std::make_error_code(std::io_errc::stream);
  out.flush();
  if (!out) return std::make_error_code(std::io_errc::stream);
  return {};
}

std::optional<std::string> push_markdown_delta(MarkdownStreamState& state,
                                               const TerminalRenderer& renderer,
                                               std::string_view delta, bool more_at_hand) {
  state.pending += delta;
  std::string out;
  for (find_cut(state, !more_at_hand); state.cut; find_cut(state, true)) {
    const CutPoint point = *state.cut;
    state.cut.reset();
    out += write_piece(state, render_piece(state, renderer, point.at));
    drop_written(state, point);
  }
  state.pending.erase(0, std::exchange(state.written, 0));
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> flush_markdown_stream(MarkdownStreamState& state,
                                                 const TerminalRenderer& renderer) {
  std::string out;
  if (!platform::trim(state.pending).empty()) {
    out = write_piece(state, render_piece(state, renderer, state.pending.size()));
  }
  // The whole rendering ends in one line feed.
  if (state.wrote && !state.line_end_written) out += '\n';
  state.clear();
  if (out.empty()) return std::nullopt;
  return out;
}

void TableState::finish_table_row() {
  if (current_row.empty()) return;
  auto row = std::move(current_row);
  current_row.clear();
  if (in_header) {
    headers = std::move(row);
  } else {
    rows.push_back(std::move(row));
  }
}

std::string render_table_row(const TerminalRenderer& renderer,
                             const std::vector<std::string>& cells,
                             const std::vector<std::size_t>& widths, bool is_header) {
  return table_row(renderer, cells, widths, is_header, no_color());
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '\x1b') {
      ++pos;
      if (pos < text.size() && text[pos] == '[') {
        ++pos;
        while (pos < text.size() && !((text[pos] >= 'a' && text[pos] <= 'z') ||
                                      (text[pos] >= 'A' && text[pos] <= 'Z'))) {
          ++pos;
        }
        if (pos < text.size()) ++pos;
      }
      continue;
    }
    (void)platform::next_scalar(text, pos);
    ++width;
  }
  return width;
}

std::string render_code_line(std::string_view line) {
  std::string_view content = line;
  while (content.ends_with('\n')) content.remove_suffix(1);
  const bool had_newline = content.size() != line.size();
  std::string body;
  body.reserve(content.size() + 16);
  std::size_t pos = 0;
  while (true) {
    auto reset = content.find("\x1b[0m", pos);
    if (reset == std::string_view::npos) {
      body.append(content.substr(pos));
      break;
    }
    body.append(content.substr(pos, reset - pos));
    body += "\x1b[0;48;5;236m";
    pos = reset + 4;
  }
  return "\x1b[48;5;236m" + body + "\x1b[0m" + (had_newline ? "\n" : "");
}

}  // namespace velk::cli
