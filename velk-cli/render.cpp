#include "velk-cli/render.h"

#include <cstdlib>
#include <ostream>
#include <string>
#include <unordered_map>

#include "platform/highlight.h"
#include "platform/markdown.h"
#include "platform/utf8.h"

namespace velk::cli {

namespace {

using platform::MarkdownEvent;
using platform::MarkdownEventKind;
using platform::MarkdownTag;

constexpr std::uint8_t k_white = 15;
constexpr std::uint8_t k_blue = 12;
constexpr std::uint8_t k_grey = 7;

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
  MarkdownRenderState(const TerminalRenderer& renderer, bool plain)
      : renderer_(renderer), plain_(plain) {}

  void handle(const MarkdownEvent& event) {
    switch (event.kind) {
      case MarkdownEventKind::start:
        return start(event);
      case MarkdownEventKind::end:
        return end(event.tag);
      case MarkdownEventKind::text:
        if (in_code_block_) {
          code_buffer_ += event.text;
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
        if (!output_.empty()) output_ += "\n";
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
        if (list_stack_.size() > 1) output_.append(2 * (list_stack_.size() - 1), ' ');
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
    const platform::SyntaxSet& set = *renderer_.syntax_set;
    const platform::Grammar* grammar = set.find_by_token(code_language_);
    if (!grammar) grammar = &set.plain_text();
    // One highlighter per language and render call, started afresh for
    // each block.
    auto& slot = highlighters_[grammar];
    if (!slot) slot = std::make_unique<platform::LineHighlighter>(*grammar, *renderer_.theme);
    platform::LineHighlighter& highlighter = *slot;
    highlighter.reset();
    std::string_view rest = code_buffer_;
    std::string line_text;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
      rest.remove_prefix(line.size());
      auto fragments = highlighter.highlight_line(line);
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
    output_ += style("╰─", colors().code_block_border.index, true, false, false);
    output_ += "\n\n";
    code_buffer_.clear();
    code_language_.clear();
    in_code_block_ = false;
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
    for (const auto* row : all) {
      for (std::size_t i = 0; i < row->size(); ++i)
        widths[i] = std::max(widths[i], display_width((*row)[i]));
    }
    std::string text;
    const bool has_header = !table.headers.empty();
    if (has_header) {
      text += table_row(renderer_, table.headers, widths, true, plain_);
      text += "\n";
      const std::string bar = style("│", colors().table_border.index, false, false, false);
      text += bar;
      for (std::size_t i = 0; i < widths.size(); ++i) {
        if (i > 0) text += style("┼", colors().table_border.index, false, false, false);
        for (std::size_t k = 0; k < widths[i] + 2; ++k) text += "─";
      }
      text += bar;
      if (!table.rows.empty()) text += "\n";
    }
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
      if (r > 0) text += "\n";
      text += table_row(renderer_, table.rows[r], widths, false, plain_);
    }
    output_ += text;
    output_ += "\n\n";
  }

  const TerminalRenderer& renderer_;
  bool plain_;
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

// Where the pending text may be cut: after a line that closes a fence, or
// after a blank line outside a fence. Returns the end of the last such line.
// Complete lines are scanned once and remembered in `state`; the trailing
// partial line is looked at afresh each time, as it may still change.
std::optional<std::size_t> last_boundary(MarkdownStreamState& state) {
  const std::string_view pending = state.pending;
  auto scan_line = [&](std::size_t pos, std::size_t end, bool& in_fence,
                       std::optional<std::size_t>& boundary) {
    std::string_view trimmed = platform::trim_start(pending.substr(pos, end - pos));
    if (trimmed.starts_with("```") || trimmed.starts_with("~~~")) {
      if (in_fence) boundary = end;
      in_fence = !in_fence;
    } else if (platform::trim(trimmed).empty() && !in_fence) {
      boundary = end;
    }
  };
  std::size_t pos = state.scanned;
  while (pos < pending.size()) {
    const auto nl = pending.find('\n', pos);
    if (nl == std::string_view::npos) break;
    scan_line(pos, nl + 1, state.scanned_in_fence, state.scanned_boundary);
    pos = nl + 1;
  }
  state.scanned = pos;
  std::optional<std::size_t> boundary = state.scanned_boundary;
  if (pos < pending.size()) {
    bool in_fence = state.scanned_in_fence;
    scan_line(pos, pending.size(), in_fence, boundary);
  }
  return boundary;
}

}  // namespace

bool no_color() {
  static const bool value = [] {
    const char* v = std::getenv("NO_COLOR");
    return v != nullptr && *v != '\0';
  }();
  return value;
}

std::string styled_piece(std::string_view text, std::optional<std::uint8_t> color, bool bold,
                         bool italic, bool underline, bool plain_colors) {
  if (!color && !bold && !italic && !underline) return std::string(text);
  std::string out;
  if (color)
    out += plain_colors ? std::string("\x1b[m") : "\x1b[38;5;" + std::to_string(*color) + "m";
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
                                               std::string_view delta) {
  state.pending += delta;
  auto boundary = last_boundary(state);
  if (!boundary) return std::nullopt;
  std::string ready = state.pending.substr(0, *boundary);
  state.pending.erase(0, *boundary);
  // The cut is at a line start outside any fence; what was scanned past it
  // keeps its fence state.
  if (state.scanned > *boundary) {
    state.scanned -= *boundary;
  } else {
    // Cut inside the partial last line: nothing scanned is left, and a cut
    // point always stands outside a fence.
    state.scanned = 0;
    state.scanned_in_fence = false;
  }
  state.scanned_boundary.reset();
  return render_markdown(renderer, ready);
}

std::optional<std::string> flush_markdown_stream(MarkdownStreamState& state,
                                                 const TerminalRenderer& renderer) {
  if (platform::trim(state.pending).empty()) {
    state.clear();
    return std::nullopt;
  }
  std::string all = std::move(state.pending);
  state.clear();
  return render_markdown(renderer, all);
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
