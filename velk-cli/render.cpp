#include "velk-cli/render.h"

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>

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

// The events of a piece of a streamed text. A piece that continues a text
// is no document start: read as after a blank line, so a leading "---" is
// not taken for a metadata block (cmark skips leading blank lines).
std::vector<MarkdownEvent> piece_events(std::string_view text, bool continues) {
  return continues ? platform::parse_markdown_continuation(text) : platform::parse_markdown(text);
}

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

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// Whether text still to come could change how `source` renders: a bracket
// left as text may become a link or footnote reference once its definition
// arrives, and a definition (consumed by the parser, so its "]:" is gone
// from the events) may be what later text refers to.
bool depends_on_later_text(std::string_view source, const std::vector<MarkdownEvent>& events) {
  bool in_code = false;
  std::size_t colons_shown = 0;
  for (const MarkdownEvent& e : events) {
    if (e.kind == MarkdownEventKind::start && e.tag == MarkdownTag::code_block) in_code = true;
    if (e.kind == MarkdownEventKind::end && e.tag == MarkdownTag::code_block) in_code = false;
    if (e.kind == MarkdownEventKind::start && e.tag == MarkdownTag::footnote_definition) return true;
    if (e.kind == MarkdownEventKind::text && !in_code && e.text.find('[') != std::string::npos) {
      return true;
    }
    colons_shown += count_of(e.text, "]:");
  }
  return count_of(source, "]:") > colons_shown;
}

enum class CutVerdict { safe, unsafe, hold };

// A cut at `at` (the start of a line of text) is safe when the pending text
// up to the end of that line parses into events that end in exactly the
// events of that line parsed on its own: the line then opens a new block,
// as it would in a text of its own, so every block before it is closed and
// no later text can change how they read. The events before the line's are
// then those of the text before the cut, kept for its rendering. (Judged on
// that one line only: more lines can make two different states produce the
// same events by chance, as a fence line that closes a block in one reading
// and opens one in the other.)
CutVerdict judge_cut(MarkdownStreamState& state, std::size_t at) {
  const std::string_view pending = state.pending;
  const std::size_t complete = pending.find('\n', at) + 1;
  std::vector<MarkdownEvent>& whole = state.cut_events;
  std::vector<MarkdownEvent>& line = state.line_events;
  whole.clear();
  line.clear();
  platform::parse_markdown_into(pending.substr(0, complete), state.continues, whole);
  platform::parse_markdown_into(pending.substr(at, complete - at), true, line);
  if (line.size() > whole.size() ||
      !std::equal(line.begin(), line.end(), whole.end() - static_cast<std::ptrdiff_t>(line.size()),
                  same_event)) {
    return CutVerdict::unsafe;
  }
  whole.erase(whole.end() - static_cast<std::ptrdiff_t>(line.size()), whole.end());
  if (depends_on_later_text(pending.substr(0, at), whole)) return CutVerdict::hold;
  return CutVerdict::safe;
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

// Whether the line at `at` may go on a block before it rather than open
// one: an indented line, or a list item that may belong to the list above.
// Such a cut point is passed over without asking the parser (it would mostly
// say no, at the price of parsing everything pending).
bool may_continue_a_block(std::string_view pending, std::size_t at) {
  const std::string_view line = pending.substr(at, pending.find('\n', at) - at);
  if (line.starts_with(' ') || line.starts_with('\t')) return true;
  auto marker_end = [&](std::size_t i) {
    return i == line.size() || line[i] == ' ' || line[i] == '\t' || line[i] == '\r';
  };
  if (!line.empty() && (line[0] == '-' || line[0] == '*' || line[0] == '+')) return marker_end(1);
  std::size_t digits = 0;
  while (digits < line.size() && digits < 10 && line[digits] >= '0' && line[digits] <= '9') ++digits;
  return digits > 0 && digits < line.size() && (line[digits] == '.' || line[digits] == ')') &&
         marker_end(digits + 1);
}

// Whether the cut point at `at` is worth asking the parser about: not when
// its line may go on the block before it, nor, after a few unsafe ones in a
// row, before the pending text has doubled since the last judged.
bool worth_judging(const MarkdownStreamState& state, std::size_t at) {
  return !may_continue_a_block(state.pending, at) &&
         !(state.unsafe_in_a_row >= 3 && at < 2 * state.last_judged);
}

// Judges the cut point at `at` and notes the verdict: a safe one becomes
// the cut; on a hold no cut is looked for until the end, as every later one
// has the same text before it.
CutVerdict judge_and_note(MarkdownStreamState& state, std::size_t at) {
  state.last_judged = at;
  const CutVerdict verdict = judge_cut(state, at);
  state.unsafe_in_a_row = verdict == CutVerdict::unsafe ? state.unsafe_in_a_row + 1 : 0;
  if (verdict == CutVerdict::hold) {
    state.hold = true;
    state.candidates.clear();
  } else if (verdict == CutVerdict::safe) {
    state.cut = at;
  }
  return verdict;
}

// Looks at the complete lines not yet scanned: notes the cut points (after
// a blank line outside a fence, after a closing fence) and judges those
// that now have a line of text after them.
void scan_for_cuts(MarkdownStreamState& state, bool judge) {
  const std::string_view pending = state.pending;
  std::optional<std::size_t>& last_text_line = state.text_line;
  std::size_t pos = state.scanned;
  for (auto nl = pending.find('\n', std::max(pos, state.searched)); nl != std::string_view::npos;
       nl = pending.find('\n', pos)) {
    const std::size_t end = nl + 1;
    const std::string_view trimmed = platform::trim_start(pending.substr(pos, end - pos));
    if (trimmed.starts_with("```") || trimmed.starts_with("~~~")) {
      if (state.scanned_in_fence) state.candidates.push_back(end);
      state.scanned_in_fence = !state.scanned_in_fence;
      last_text_line = pos;
    } else if (trimmed.empty()) {
      if (!state.scanned_in_fence) {
        // After several blank lines only the last cut point matters.
        if (!state.candidates.empty() && state.candidates.back() == pos) {
          state.candidates.back() = end;
        } else {
          state.candidates.push_back(end);
        }
      }
    } else {
      last_text_line = pos;
    }
    pos = end;
  }
  state.scanned = pos;
  state.searched = pending.size();
  if (!judge || !last_text_line || state.hold) return;
  if (!state.continues) {
    const std::optional<std::size_t> settled = metadata_settled_at(state, pending.substr(0, pos));
    if (!settled) return;
    std::erase_if(state.candidates, [&](std::size_t at) { return at < *settled; });
  }

  // The latest cut point with its line first: when it is safe, the text
  // before it goes as one piece and the earlier points need no judging.
  const auto latest = std::find_if(state.candidates.rbegin(), state.candidates.rend(),
                                   [&](std::size_t at) { return at <= *last_text_line; });
  if (latest != state.candidates.rend() && std::next(latest) != state.candidates.rend() &&
      worth_judging(state, *latest)) {
    const CutVerdict verdict = judge_and_note(state, *latest);
    if (verdict == CutVerdict::hold) return;
    if (verdict == CutVerdict::safe) {
      state.candidates.erase(state.candidates.begin(), latest.base());
      return;
    }
  }

  std::size_t judged = 0;
  for (; judged < state.candidates.size() && state.candidates[judged] <= *last_text_line; ++judged) {
    const std::size_t at = state.candidates[judged];
    if (!worth_judging(state, at)) continue;
    const CutVerdict verdict = judge_and_note(state, at);
    if (verdict == CutVerdict::hold) return;
    if (verdict == CutVerdict::safe) {
      // The later points are judged after this piece is gone, each on the
      // text after the cut rather than on everything pending again.
      ++judged;
      break;
    }
  }
  state.candidates.erase(state.candidates.begin(),
                         state.candidates.begin() + static_cast<std::ptrdiff_t>(judged));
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
                                               std::string_view delta, bool more_at_hand) {
  state.pending += delta;
  std::string out;
  for (scan_for_cuts(state, !more_at_hand); state.cut; scan_for_cuts(state, true)) {
    const std::size_t at = *state.cut;
    state.cut.reset();
    state.pending.erase(0, at);
    state.scanned -= at;
    state.searched -= at;
    if (state.text_line) *state.text_line -= at;
    for (std::size_t& candidate : state.candidates) candidate -= at;
    state.last_judged = 0;
    state.continues = true;
    out += write_piece(state, render_events(renderer, state.cut_events, state.rendered));
    state.cut_events.clear();
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> flush_markdown_stream(MarkdownStreamState& state,
                                                 const TerminalRenderer& renderer) {
  std::string out;
  if (!platform::trim(state.pending).empty()) {
    out = write_piece(state,
                      render_events(renderer, piece_events(state.pending, state.continues),
                                    state.rendered));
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
