#include "platform/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "platform/utf8.h"

namespace velk::platform {

namespace {

std::string_view line_at(std::string_view text, std::size_t pos, std::size_t& next) {
  auto nl = text.find('\n', pos);
  next = nl == std::string_view::npos ? text.size() : nl + 1;
  auto line = text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string_view trim_spaces_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A leading metadata block: "---" closed by "---" or "...", or "+++" closed
// by "+++". Returns the byte length of the block and sets `content` to the
// lines between the delimiters.
std::size_t metadata_block(std::string_view text, std::string& content) {
  std::size_t next = 0;
  auto first = trim_spaces_end(line_at(text, 0, next));
  bool yaml = first == "---";
  if (!yaml && first != "+++") return 0;
  if (next >= text.size()) return 0;
  std::size_t body = next;
  // A blank line right after the opener makes it a rule, not metadata.
  std::size_t after = 0;
  if (trim_spaces_end(line_at(text, body, after)).empty()) return 0;
  std::size_t pos = body;
  while (pos < text.size()) {
    std::size_t line_next = 0;
    auto line = trim_spaces_end(line_at(text, pos, line_next));
    if ((yaml && (line == "---" || line == "...")) || (!yaml && line == "+++")) {
      content = std::string(text.substr(body, pos - body));
      return line_next;
    }
    pos = line_next;
  }
  return 0;
}

bool is_attribute_block(std::string_view inside) {
  bool any = false;
  std::size_t i = 0;
  while (i < inside.size()) {
    while (i < inside.size() && (inside[i] == ' ' || inside[i] == '\t')) ++i;
    if (i >= inside.size()) break;
    std::size_t j = i;
    while (j < inside.size() && inside[j] != ' ' && inside[j] != '\t') ++j;
    auto word = inside.substr(i, j - i);
    if (!(word.starts_with('#') || word.starts_with('.') ||
          word.find('=') != std::string_view::npos))
      return false;
    any = true;
    i = j;
  }
  return any;
}

// The text of an ATX heading's last text piece without a trailing
// "{#id .class key=value}". Done on the parsed tree rather than the source
// lines, so only real headings lose it (not a "# x {#y}" line inside a
// code block of a list or quote), and no state runs from one line to the
// next.
std::string strip_heading_attributes(std::string text) {
  const std::string_view trimmed = trim_spaces_end(text);
  if (!trimmed.ends_with('}')) return text;
  const auto open = trimmed.rfind('{');
  if (open == std::string_view::npos ||
      !is_attribute_block(trimmed.substr(open + 1, trimmed.size() - open - 2))) {
    return text;
  }
  text.resize(trim_spaces_end(std::string_view(text).substr(0, open)).size());
  return text;
}

// An ATX heading sits on one line; a setext heading has its underline too.
bool ends_atx_heading(cmark_node* text_node) {
  cmark_node* parent = cmark_node_parent(text_node);
  return parent && cmark_node_get_type(parent) == CMARK_NODE_HEADING &&
         cmark_node_get_start_line(parent) == cmark_node_get_end_line(parent);
}

bool type_is(cmark_node* node, const char* name) {
  const char* type = cmark_node_get_type_string(node);
  return type && std::strcmp(type, name) == 0;
}

std::string_view literal(cmark_node* node) {
  const char* text = cmark_node_get_literal(node);
  return text ? std::string_view(text) : std::string_view();
}

bool in_tight_item(cmark_node* paragraph) {
  cmark_node* item = cmark_node_parent(paragraph);
  if (!item || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
  cmark_node* list = cmark_node_parent(item);
  return list && cmark_node_get_list_tight(list);
}

// cmark moves footnote definitions to the end of the document, in the
// order of their first references; put each back where it stood, in the
// order they were written.
void restore_footnote_positions(cmark_node* document) {
  std::vector<cmark_node*> definitions;
  for (cmark_node* child = cmark_node_first_child(document); child; child = cmark_node_next(child)) {
    if (cmark_node_get_type(child) == CMARK_NODE_FOOTNOTE_DEFINITION) definitions.push_back(child);
  }
  if (definitions.empty()) return;
  for (cmark_node* def : definitions) cmark_node_unlink(def);
  std::ranges::stable_sort(definitions, {}, cmark_node_get_start_line);
  // The blocks left are in order: one walk down them places every
  // definition.
  cmark_node* below = cmark_node_first_child(document);
  for (cmark_node* def : definitions) {
    const int line = cmark_node_get_start_line(def);
    while (below && cmark_node_get_start_line(below) <= line) {
      below = cmark_node_next(below);
      ++t_footnote_steps;
    }
    if (below) {
      cmark_node_insert_before(below, def);
    } else {
      cmark_node_append_child(document, def);
    }
  }
}

// Hands every event to `Sink` (a callable taking MarkdownEvent&&).
template <class Sink>
class Walker {
 public:
  explicit Walker(Sink& sink) : sink_(sink) {}

  // The events of `root` and everything below it.
  void walk(cmark_node* root) {
    cmark_iter* iter = cmark_iter_new(root);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
      cmark_node* node = cmark_iter_get_node(iter);
      visit(iter, node, ev == CMARK_EVENT_ENTER);
    }
    cmark_iter_free(iter);
  }

  std::size_t events() const { return events_; }

 private:
  void emit(MarkdownEvent&& e) {
    ++events_;
    sink_(std::move(e));
  }
  void start(MarkdownTag tag) { emit(MarkdownEvent{MarkdownEventKind::start, tag}); }
  void end(MarkdownTag tag) { emit(MarkdownEvent{MarkdownEventKind::end, tag}); }
  void leaf(MarkdownEventKind kind, std::string text = {}) {
    MarkdownEvent e{kind};
    e.text = std::move(text);
    emit(std::move(e));
  }
  void both(bool enter, MarkdownTag tag) { enter ? start(tag) : end(tag); }

  void visit(cmark_iter* iter, cmark_node* node, bool enter) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_DOCUMENT:
        return;
      case CMARK_NODE_BLOCK_QUOTE:
        return both(enter, MarkdownTag::block_quote);
      case CMARK_NODE_LIST:
        if (enter) {
          MarkdownEvent e{MarkdownEventKind::start, MarkdownTag::list};
          if (cmark_node_get_list_type(node) == CMARK_ORDERED_LIST) {
            e.list_start = static_cast<std::uint64_t>(std::max(0, cmark_node_get_list_start(node)));
          }
          emit(std::move(e));
        } else {
          end(MarkdownTag::list);
        }
        return;
      case CMARK_NODE_ITEM:
        both(enter, MarkdownTag::item);
        if (enter && type_is(node, "tasklist")) {
          MarkdownEvent e{MarkdownEventKind::task_list_marker};
          e.checked = cmark_gfm_extensions_get_tasklist_item_checked(node);
          emit(std::move(e));
        }
        return;
      case CMARK_NODE_CODE_BLOCK: {
        MarkdownEvent e{MarkdownEventKind::start, MarkdownTag::code_block};
        int length = 0, offset = 0;
        char fence = 0;
        e.fenced = cmark_node_get_fenced(node, &length, &offset, &fence) != 0;
        if (e.fenced) {
          const char* info = cmark_node_get_fence_info(node);
          e.text = info ? info : "";
        }
        emit(std::move(e));
        if (auto code = literal(node); !code.empty())
          leaf(MarkdownEventKind::text, std::string(code));
        end(MarkdownTag::code_block);
        return;
      }
      case CMARK_NODE_HTML_BLOCK:
        start(MarkdownTag::html_block);
        leaf(MarkdownEventKind::html, std::string(literal(node)));
        end(MarkdownTag::html_block);
        return;
      case CMARK_NODE_PARAGRAPH:
        // Tight list items hold their text directly.
        if (!in_tight_item(node)) both(enter, MarkdownTag::paragraph);
        return;
      case CMARK_NODE_HEADING:
        if (enter) {
          MarkdownEvent e{MarkdownEventKind::start, MarkdownTag::heading};
          e.heading_level = cmark_node_get_heading_level(node);
          emit(std::move(e));
        } else {
          end(MarkdownTag::heading);
        }
        return;
      case CMARK_NODE_THEMATIC_BREAK:
        return leaf(MarkdownEventKind::rule);
      case CMARK_NODE_FOOTNOTE_DEFINITION:
        return both(enter, MarkdownTag::footnote_definition);
      case CMARK_NODE_TEXT: {
        // Adjacent text nodes come out as one piece.
        std::string text(literal(node));
        cmark_node* last = node;
        for (cmark_node* n = cmark_node_next(node); n && cmark_node_get_type(n) == CMARK_NODE_TEXT;
             n = cmark_node_next(n)) {
          text += literal(n);
          last = n;
        }
        if (last != node) {
          // Skip the merged siblings (text nodes are leaves: one event each).
          while (cmark_iter_get_node(iter) != last) cmark_iter_next(iter);
        }
        if (!cmark_node_next(last) && ends_atx_heading(last)) {
          text = strip_heading_attributes(std::move(text));
        }
        return leaf(MarkdownEventKind::text, std::move(text));
      }
      case CMARK_NODE_SOFTBREAK:
        return leaf(MarkdownEventKind::soft_break);
      case CMARK_NODE_LINEBREAK:
        return leaf(MarkdownEventKind::hard_break);
      case CMARK_NODE_CODE:
        return leaf(MarkdownEventKind::code, std::string(literal(node)));
      case CMARK_NODE_HTML_INLINE:
        return leaf(MarkdownEventKind::html, std::string(literal(node)));
      case CMARK_NODE_EMPH:
        return both(enter, MarkdownTag::emphasis);
      case CMARK_NODE_STRONG:
        return both(enter, MarkdownTag::strong);
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE: {
        auto tag =
            cmark_node_get_type(node) == CMARK_NODE_LINK ? MarkdownTag::link : MarkdownTag::image;
        MarkdownEvent e{enter ? MarkdownEventKind::start : MarkdownEventKind::end, tag};
        if (enter) {
          const char* url = cmark_node_get_url(node);
          e.text = url ? url : "";
        }
        emit(std::move(e));
        return;
      }
      case CMARK_NODE_FOOTNOTE_REFERENCE:
        if (!enter) return;  // not a leaf to cmark's iterator
        return leaf(MarkdownEventKind::footnote_reference, std::string(literal(node)));
      default:
        break;
    }
    if (type_is(node, "table")) return both(enter, MarkdownTag::table);
    if (type_is(node, "table_row") || type_is(node, "table_header")) {
      bool header = cmark_gfm_extensions_get_table_row_is_header(node) != 0;
      return both(enter, header ? MarkdownTag::table_head : MarkdownTag::table_row);
    }
    if (type_is(node, "table_cell")) return both(enter, MarkdownTag::table_cell);
    if (type_is(node, "strikethrough")) return both(enter, MarkdownTag::strikethrough);
  }

  Sink& sink_;
  std::size_t events_ = 0;
};

// The nodes and buffers of a parse come from one arena per thread, given
// back all at once when the parse is over: cmark makes many small
// allocations, and freeing them one by one cost a quarter of a parse.
// Parses nest (a mark is restored, not the whole arena); a long text is
// parsed with the system allocator, since the arena keeps every buffer
// that cmark outgrows until the end. The blocks a parse of the longest text
// the arena takes needs (about ten times the text) are kept for the next:
// fresh ones cost their page faults again.
class ParseArena {
 public:
  static constexpr std::size_t k_max_text = 256 * 1024;

  struct Mark {
    std::size_t block;
    std::size_t used;
  };
  Mark mark() const { return {current_, used_}; }
  void release(Mark m) {
    current_ = m.block;
    used_ = m.used;
    // What one very long parse needed is not kept for all later ones.
    if (current_ == 0 && blocks_.size() > k_kept_blocks) blocks_.resize(k_kept_blocks);
  }

  void* allocate(std::size_t size) {
    const std::size_t need = (size + k_header + k_align - 1) & ~(k_align - 1);
    if (current_ < blocks_.size() && used_ + need <= blocks_[current_].size) [[likely]] {
      return place(size, need);
    }
    return allocate_in_next_block(size, need);
  }

  static std::size_t size_of(void* p) {
    std::size_t size = 0;
    std::memcpy(&size, static_cast<char*>(p) - k_header, sizeof size);
    return size;
  }

 private:
  static constexpr std::size_t k_header = 16;
  static constexpr std::size_t k_align = 16;
  static constexpr std::size_t k_block = 64 * 1024;
  static constexpr std::size_t k_kept_blocks = 48;
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size;
  };

  void* place(std::size_t size, std::size_t need) {
    char* p = blocks_[current_].data.get() + used_;
    used_ += need;
    std::memcpy(p, &size, sizeof size);
    return p + k_header;
  }

  // Kept out of line so that the common case above stays small enough to
  // inline into every cmark allocation.
  [[gnu::noinline]] void* allocate_in_next_block(std::size_t size, std::size_t need) {
    while (current_ < blocks_.size() && used_ + need > blocks_[current_].size) {
      ++current_;
      used_ = 0;
    }
    if (current_ == blocks_.size()) {
      const std::size_t block_size = std::max(need, k_block);
      blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(block_size), block_size});
      used_ = 0;
    }
    return place(size, need);
  }

  std::vector<Block> blocks_;
  std::size_t current_ = 0;
  std::size_t used_ = 0;
};

thread_local ParseArena t_arena;

void* arena_calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  void* p = t_arena.allocate(count * size);
  std::memset(p, 0, count * size);
  return p;
}

void* arena_realloc(void* p, std::size_t size) {
  if (p == nullptr) return t_arena.allocate(size);
  const std::size_t old = ParseArena::size_of(p);
  if (size <= old) return p;
  void* grown = t_arena.allocate(size);
  std::memcpy(grown, p, old);
  return grown;
}

void arena_free(void*) {}

cmark_mem k_arena_mem{arena_calloc, arena_realloc, arena_free};

std::size_t count_lines(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
         (text.empty() || text.ends_with('\n') ? 0 : 1);
}

// The lines of a text by number, indexed as far as asked for.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}

  // Line `n` (from 1) without its line end; empty past the end.
  std::string_view operator[](int n) {
    if (n < 1) return {};
    while (starts_.size() < static_cast<std::size_t>(n) && starts_.back() < text_.size()) {
      const auto nl = text_.find('\n', starts_.back());
      starts_.push_back(nl == std::string_view::npos ? text_.size() : nl + 1);
    }
    if (starts_.size() < static_cast<std::size_t>(n)) return {};
    const std::size_t from = starts_[static_cast<std::size_t>(n) - 1];
    if (from >= text_.size()) return {};
    std::string_view line = text_.substr(from);
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_{0};
};

// "===" or "---" (any number of them), up to three spaces before it and
// blanks after it.
bool setext_underline(std::string_view line) {
  std::size_t i = 0;
  while (i < 3 && i < line.size() && line[i] == ' ') ++i;
  if (i == line.size() || (line[i] != '=' && line[i] != '-')) return false;
  const std::size_t end = line.find_first_not_of(line[i], i);
  return end == std::string_view::npos || line.find_first_not_of(" \t", end) == std::string_view::npos;
}

// Whether an HTML block ends by itself or at a blank line: the kinds that
// open with a script, pre, style or textarea tag, a comment, a processing
// instruction, a declaration or CDATA end at a line holding their closing
// mark (true once it is there); the others at a blank line.
bool html_block_closed(std::string_view html) {
  while (!html.empty() && html.front() == ' ') html.remove_prefix(1);
  static constexpr std::string_view k_raw_tags[] = {"script", "pre", "style", "textarea"};
  for (std::string_view tag : k_raw_tags) {
    if (html.size() > tag.size() + 1 && html[0] == '<' && ascii_iequals(html.substr(1, tag.size()), tag)) {
      const char after = html[tag.size() + 1];
      if (after == ' ' || after == '\t' || after == '>' || after == '\n' || after == '\r') {
        // Any of the four closing tags ends it.
        const std::string lower = ascii_lower(html);
        return std::ranges::any_of(k_raw_tags, [&](std::string_view closing) {
          return lower.find("</" + std::string(closing) + ">") != std::string::npos;
        });
      }
    }
  }
  auto after = [&](std::string_view open, std::string_view close) {
    return html.starts_with(open) && html.find(close, open.size()) != std::string_view::npos;
  };
  if (html.starts_with("<!--")) return after("<!--", "-->");
  if (html.starts_with("<?")) return after("<?", "?>");
  if (html.starts_with("<![CDATA[")) return after("<![CDATA[", "]]>");
  if (html.size() > 2 && html.starts_with("<!") &&
      ((html[2] >= 'A' && html[2] <= 'Z') || (html[2] >= 'a' && html[2] <= 'z'))) {
    return after("<!", ">");
  }
  return true;
}

// What a splitter needs to know of a top-level block; `lines` are those of
// the text parsed, `line` where the block starts in them.
MarkdownBlock describe_block(cmark_node* node, int line, int last_line, Lines& lines) {
  MarkdownBlock block;
  block.first_line = line;
  block.last_line = last_line;
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_PARAGRAPH:
      block.kind = MarkdownBlock::Kind::paragraph;
      break;
    case CMARK_NODE_HEADING:
      block.kind = MarkdownBlock::Kind::heading;
      // cmark counts the line after a setext heading's underline as its own
      // (an ATX heading is one line).
      if (last_line > line) {
        for (int n = line + 1; n <= last_line; ++n) {
          if (setext_underline(lines[n])) {
            block.last_line = n;
            break;
          }
        }
      }
      break;
    case CMARK_NODE_THEMATIC_BREAK:
      block.kind = MarkdownBlock::Kind::rule;
      break;
    case CMARK_NODE_BLOCK_QUOTE:
      block.kind = MarkdownBlock::Kind::block_quote;
      break;
    case CMARK_NODE_FOOTNOTE_DEFINITION:
      block.kind = MarkdownBlock::Kind::footnote_definition;
      break;
    case CMARK_NODE_LIST:
      block.kind = MarkdownBlock::Kind::list;
      block.ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
      if (block.ordered) {
        block.marker = cmark_node_get_list_delim(node) == CMARK_PAREN_DELIM ? ')' : '.';
      } else {
        const std::string_view first = lines[line];
        const auto at = first.find_first_not_of(" \t");
        block.marker = at == std::string_view::npos ? '-' : first[at];
      }
      break;
    case CMARK_NODE_CODE_BLOCK: {
      int length = 0, offset = 0;
      char mark = 0;
      if (cmark_node_get_fenced(node, &length, &offset, &mark) != 0) {
        block.kind = MarkdownBlock::Kind::fenced_code;
        block.closed = last_line > line && markdown_fence_line(lines[last_line]).closes(mark, static_cast<std::size_t>(length));
      } else {
        block.kind = MarkdownBlock::Kind::indented_code;
      }
      break;
    }
    case CMARK_NODE_HTML_BLOCK: {
      block.kind = MarkdownBlock::Kind::html;
      const std::string_view html = literal(node);
      block.closed = html_block_closed(html);
      // cmark leaves the closing line out of a block that one ends: its
      // lines are those of its text.
      block.last_line = line + static_cast<int>(count_lines(html)) - 1;
      break;
    }
    default:
      if (type_is(node, "table")) block.kind = MarkdownBlock::Kind::table;
      break;
  }
  return block;
}

// The text that separates a context from the text after it: a blank line,
// a line no open block can take in (an HTML comment at the margin), and
// another blank line.
constexpr std::string_view k_context_end = "\n<!-- -->\n\n";

cmark_parser* new_parser(bool in_arena, bool with_tables) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  cmark_parser* parser = in_arena
                             ? cmark_parser_new_with_mem(CMARK_OPT_FOOTNOTES | CMARK_OPT_SMART, &k_arena_mem)
                             : cmark_parser_new(CMARK_OPT_FOOTNOTES | CMARK_OPT_SMART);
  static const std::vector<cmark_syntax_extension*> extensions = [] {
    std::vector<cmark_syntax_extension*> found;
    for (const char* name : {"table", "strikethrough", "tasklist"}) {
      if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) found.push_back(ext);
    }
    return found;
  }();
  static cmark_syntax_extension* const table = cmark_find_syntax_extension("table");
  for (cmark_syntax_extension* ext : extensions) {
    if (with_tables || ext != table) cmark_parser_attach_syntax_extension(parser, ext);
  }
  return parser;
}

// --- Tables the parser would build at a cost out of proportion ----------------

// The parser's table extension walks a row's cells from the first for each
// cell it adds, and fills every row up to the header's number of cells: a
// row of very many cells costs the square of their number, and a wide
// header over many short rows a cell per column for each of them. A text
// holding such a table is parsed without tables: each reads as the
// paragraph it otherwise is.
constexpr std::size_t k_table_cells_in_a_row = 128;
constexpr std::size_t k_table_cells_room = 16 * 1024;
constexpr std::size_t k_table_cells_per_byte = 2;

// A line without what opens the blocks it stands in (quote marks and
// indentation).
std::string_view without_container(std::string_view line) {
  const auto body = line.find_first_not_of(" \t>");
  return body == std::string_view::npos ? std::string_view() : line.substr(body);
}

// The cells the extension reads in a line, as a reader counts them: a
// pipe at its start, or at its end but for blanks, bounds a cell and
// separates none; a pipe right after a backslash is text (whatever stands
// before that backslash); one in a code span separates cells all the same.
std::size_t table_cells(std::string_view line) {
  std::size_t separators = 0;
  bool cell_after = false;  // text after the last separator
  for (std::size_t i = line.starts_with('|') ? 1 : 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '|' && line[i - 1] != '\\') {
      ++separators;
      cell_after = false;
    } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      cell_after = true;
    }
  }
  return separators + (cell_after ? 1 : 0);
}

// The columns of a delimiter row ("|---|:-:|"), or 0 for any other line.
std::size_t delimiter_columns(std::string_view line) {
  line = trim_spaces_end(line);
  if (line.starts_with('|')) line.remove_prefix(1);
  if (line.ends_with('|') && !line.ends_with("\\|")) line.remove_suffix(1);
  std::size_t columns = 0;
  for (std::size_t pos = 0;;) {
    const std::size_t end = std::min(line.find('|', pos), line.size());
    std::string_view cell = line.substr(pos, end - pos);
    while (!cell.empty() && (cell.front() == ' ' || cell.front() == '\t')) cell.remove_prefix(1);
    cell = trim_spaces_end(cell);
    if (cell.starts_with(':')) cell.remove_prefix(1);
    if (cell.ends_with(':')) cell.remove_suffix(1);
    if (cell.empty() || cell.find_first_not_of('-') != std::string_view::npos) return 0;
    ++columns;
    if (end == line.size()) return columns;
    pos = end + 1;
  }
}

// Whether every table in `text` costs the parser what its text is worth.
// Judged on the lines as they look, code blocks included (a table-shaped
// code line only costs the text around it its tables): a table starts at a
// delimiter row under a line of text and goes on to the next blank line.
bool tables_affordable(std::string_view text) {
  if (text.find('|') == std::string_view::npos) return true;
  std::string_view previous;  // the line before, without its containers
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t next = 0;
    const std::string_view body = without_container(line_at(text, pos, next));
    pos = next;
    // A line of dashes under text underlines a heading.
    const std::size_t columns = previous.empty() || setext_underline(body) ? 0 : delimiter_columns(body);
    if (columns == 0) {
      previous = body;
      continue;
    }
    std::size_t widest = std::max(columns, table_cells(previous));
    std::size_t rows = 0;
    std::size_t bytes = previous.size() + body.size();
    while (pos < text.size()) {
      const std::string_view row = without_container(line_at(text, pos, next));
      if (row.empty()) break;
      widest = std::max(widest, table_cells(row));
      bytes += row.size();
      ++rows;
      pos = next;
    }
    if (widest > k_table_cells_in_a_row || rows * columns > k_table_cells_room + k_table_cells_per_byte * bytes) {
      return false;
    }
    previous = {};
  }
  return true;
}

// A line fed to the parser within the text, which does not come out.
struct Insertion {
  std::string_view line;  // empty: none
  int before_line = 0;    // of the text after its metadata block
};

// Parses `markdown`, the text of `source` after its metadata block of
// `metadata_lines` lines, and hands the events of its blocks to `sink`.
// Returns, when the inserted line did not stand as a block of its own (a
// block the text leaves open, a fence say, took it in), the line where
// that block starts; nothing is handed on then.
template <class Sink>
std::optional<int> parse_blocks(const MarkdownSource& source, std::string_view markdown, int metadata_lines,
                                const Insertion& insertion, Sink& sink, std::vector<MarkdownBlock>* blocks,
                                std::size_t events_before) {
  // Lines past the text are those of the insertion.
  const int text_lines =
      insertion.line.empty() ? std::numeric_limits<int>::max() : static_cast<int>(count_lines(markdown));
  const bool in_arena = source.context.size() + markdown.size() <= ParseArena::k_max_text;
  const ParseArena::Mark mark = t_arena.mark();
  cmark_parser* parser = new_parser(in_arena, tables_affordable(source.context) && tables_affordable(markdown));
  auto feed = [&](std::string_view text) { cmark_parser_feed(parser, text.data(), text.size()); };
  // The lines fed before the text.
  int fed_before = 0;
  if (!source.context.empty()) {
    feed(source.context);
    if (!source.context.ends_with('\n')) feed("\n");
    feed(k_context_end);
    fed_before = static_cast<int>(count_lines(source.context) + count_lines(k_context_end));
  } else if (source.continuation) {
    feed("\n");
    fed_before = 1;
  }
  const bool inserted = !insertion.line.empty();
  const int insert_at = inserted ? std::min(insertion.before_line, text_lines + 1) : 0;
  if (!inserted) {
    feed(markdown);
  } else {
    std::size_t at = markdown.size();
    if (insert_at <= text_lines) {
      at = 0;
      for (int line = 1; line < insert_at; ++line) at = markdown.find('\n', at) + 1;
    }
    feed(markdown.substr(0, at));
    if (at > 0 && markdown[at - 1] != '\n') feed("\n");
    feed(insertion.line);
    feed(markdown.substr(at));
  }
  cmark_node* document = cmark_parser_finish(parser);
  // The line of the text where a node starts or ends, nothing for a line
  // of the insertion.
  auto text_line = [&](int line) -> std::optional<int> {
    line -= fed_before;
    if (inserted && line >= insert_at) {
      if (line == insert_at) return std::nullopt;
      --line;
    }
    return line;
  };
  std::optional<int> taken_in;
  if (document && inserted) {
    bool stands = false;
    cmark_node* last_of_text = nullptr;
    for (cmark_node* child = cmark_node_first_child(document); child; child = cmark_node_next(child)) {
      const std::optional<int> line = text_line(cmark_node_get_start_line(child));
      if (!line) {
        stands = stands || cmark_node_get_type(child) == CMARK_NODE_HEADING;
      } else if (*line < insert_at && cmark_node_get_type(child) != CMARK_NODE_FOOTNOTE_DEFINITION) {
        last_of_text = child;
      }
    }
    if (!stands) taken_in = last_of_text ? text_line(cmark_node_get_start_line(last_of_text)).value_or(1) : 1;
  }
  if (document && !taken_in) {
    restore_footnote_positions(document);
    Lines lines(source.text);
    Walker<Sink> walker(sink);
    for (cmark_node* child = cmark_node_first_child(document); child; child = cmark_node_next(child)) {
      const std::optional<int> line = text_line(cmark_node_get_start_line(child));
      // Blocks of the context (lines before the text) do not come out.
      if (!line || *line < 1 || *line > text_lines) continue;
      if (blocks) {
        // A block that ends in the insertion ends before it.
        const int last = text_line(cmark_node_get_end_line(child)).value_or(insert_at - 1);
        MarkdownBlock block = describe_block(child, *line + metadata_lines, last + metadata_lines, lines);
        block.first_event = events_before + walker.events();
        blocks->push_back(block);
      }
      walker.walk(child);
    }
  }
  // In the arena freeing is a no-op: releasing the mark frees it all
  // without walking the tree.
  if (in_arena) {
    t_arena.release(mark);
  } else {
    if (document) cmark_node_free(document);
    cmark_parser_free(parser);
  }
  return taken_in;
}

template <class Sink>
void parse_with(const MarkdownSource& source, Sink& sink, std::vector<MarkdownBlock>* blocks) {
  std::string_view markdown = source.text;
  int metadata_lines = 0;
  std::size_t events = 0;
  if (source.context.empty() && !source.continuation) {
    std::string metadata;
    if (std::size_t consumed = metadata_block(markdown, metadata)) {
      metadata_lines = static_cast<int>(count_lines(markdown.substr(0, consumed)));
      markdown.remove_prefix(consumed);
      if (blocks) {
        blocks->push_back(MarkdownBlock{MarkdownBlock::Kind::metadata, 1, metadata_lines, 0, true, 0, false});
      }
      sink(MarkdownEvent{MarkdownEventKind::start, MarkdownTag::metadata_block});
      ++events;
      if (!metadata.empty()) {
        MarkdownEvent text{MarkdownEventKind::text};
        text.text = std::move(metadata);
        sink(std::move(text));
        ++events;
      }
      sink(MarkdownEvent{MarkdownEventKind::end, MarkdownTag::metadata_block});
      ++events;
    }
  }
  // Footnote definitions are kept by references to them after the text
  // (before the block that takes them in, if one does; it refers to
  // nothing), which do not come out. They stand in a heading: it ends
  // whatever is open before it (a paragraph, a list, a footnote and the
  // code in it) without a blank line that could join that.
  std::string references;
  if (source.keep_footnote_definitions && markdown.find("]:") != std::string_view::npos) {
    for (std::string_view label : footnote_labels(markdown, /*definitions=*/true)) {
      references += references.empty() ? "# [^" : "[^";
      references += label;
      references += ']';
    }
    if (!references.empty()) references += '\n';
  }
  Insertion insertion{references, std::numeric_limits<int>::max()};
  for (int attempt = 0;; ++attempt) {
    const std::optional<int> taken_in = parse_blocks(source, markdown, metadata_lines, insertion, sink, blocks, events);
    if (!taken_in) return;
    insertion.before_line = *taken_in;
    if (attempt > 0) insertion.line = {};
  }
}

}  // namespace

MarkdownFenceLine markdown_fence_line(std::string_view line) {
  std::size_t margin = 0;
  while (margin < line.size() && line[margin] == ' ') ++margin;
  // Indented further (a tab counts as more), it is code or text.
  if (margin > 3 || margin == line.size() || line[margin] == '\t') return {};
  const std::string_view body = line.substr(margin);
  if (body.front() != '`' && body.front() != '~') return {};
  const char mark = body.front();
  const std::size_t length = std::min(body.find_first_not_of(mark), body.size());
  const std::string_view rest = body.substr(length);
  if (length < 3 || (mark == '`' && rest.find('`') != std::string_view::npos)) return {};
  return MarkdownFenceLine{mark, length, rest};
}

bool MarkdownFenceLine::closes(char open_mark, std::size_t open_length) const {
  return mark == open_mark && length >= open_length && trim(rest).empty();
}

namespace {

struct CountedLabelEqual {
  bool operator()(std::string_view a, std::string_view b) const {
    ++t_footnote_steps;
    return a == b;
  }
};

}  // namespace

std::vector<std::string_view> footnote_labels(std::string_view text, bool definitions) {
  std::vector<std::string_view> labels;
  std::unordered_set<std::string_view, std::hash<std::string_view>, CountedLabelEqual> seen;
  for (auto open = text.find("[^"); open != std::string_view::npos; open = text.find("[^", open + 2)) {
    const auto close = text.find_first_of("]\n", open + 2);
    if (close == std::string_view::npos || text[close] != ']' || close == open + 2) continue;
    const bool defines = close + 1 < text.size() && text[close + 1] == ':';
    if (defines != definitions) continue;
    const std::string_view label = text.substr(open + 2, close - open - 2);
    if (seen.insert(label).second) labels.push_back(label);
  }
  return labels;
}

void parse_markdown(std::string_view markdown, const MarkdownSink& sink) {
  auto pass = [&](MarkdownEvent&& e) { sink(e); };
  MarkdownSource source;
  source.text = markdown;
  parse_with(source, pass, nullptr);
}

std::vector<MarkdownEvent> parse_markdown(std::string_view markdown) {
  std::vector<MarkdownEvent> events;
  events.reserve(16 + markdown.size() / 32);
  auto keep = [&](MarkdownEvent&& e) { events.push_back(std::move(e)); };
  MarkdownSource source;
  source.text = markdown;
  parse_with(source, keep, nullptr);
  return events;
}

void parse_markdown_into(const MarkdownSource& source, std::vector<MarkdownEvent>& events,
                         std::vector<MarkdownBlock>* blocks) {
  auto keep = [&](MarkdownEvent&& e) { events.push_back(std::move(e)); };
  parse_with(source, keep, blocks);
}

}  // namespace velk::platform
