#include "platform/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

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

// cmark moves footnote definitions to the end of the document; put each
// back before the first block that starts below it.
void restore_footnote_positions(cmark_node* document) {
  std::vector<cmark_node*> definitions;
  for (cmark_node* child = cmark_node_first_child(document); child;
       child = cmark_node_next(child)) {
    if (cmark_node_get_type(child) == CMARK_NODE_FOOTNOTE_DEFINITION) definitions.push_back(child);
  }
  for (cmark_node* def : definitions) {
    const int line = cmark_node_get_start_line(def);
    for (cmark_node* child = cmark_node_first_child(document); child;
         child = cmark_node_next(child)) {
      if (child == def || cmark_node_get_type(child) == CMARK_NODE_FOOTNOTE_DEFINITION) continue;
      if (cmark_node_get_start_line(child) > line) {
        cmark_node_unlink(def);
        cmark_node_insert_before(child, def);
        break;
      }
    }
  }
}

// Hands every event to `Sink` (a callable taking MarkdownEvent&&).
template <class Sink>
class Walker {
 public:
  explicit Walker(Sink& sink) : sink_(sink) {}

  void walk(cmark_node* root) {
    cmark_iter* iter = cmark_iter_new(root);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
      cmark_node* node = cmark_iter_get_node(iter);
      visit(iter, node, ev == CMARK_EVENT_ENTER);
    }
    cmark_iter_free(iter);
  }

 private:
  void start(MarkdownTag tag) { sink_(MarkdownEvent{MarkdownEventKind::start, tag}); }
  void end(MarkdownTag tag) { sink_(MarkdownEvent{MarkdownEventKind::end, tag}); }
  void leaf(MarkdownEventKind kind, std::string text = {}) {
    MarkdownEvent e{kind};
    e.text = std::move(text);
    sink_(std::move(e));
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
          sink_(std::move(e));
        } else {
          end(MarkdownTag::list);
        }
        return;
      case CMARK_NODE_ITEM:
        both(enter, MarkdownTag::item);
        if (enter && type_is(node, "tasklist")) {
          MarkdownEvent e{MarkdownEventKind::task_list_marker};
          e.checked = cmark_gfm_extensions_get_tasklist_item_checked(node);
          sink_(std::move(e));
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
        sink_(std::move(e));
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
          sink_(std::move(e));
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
        sink_(std::move(e));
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
    while (current_ < blocks_.size() && used_ + need > blocks_[current_].size) {
      ++current_;
      used_ = 0;
    }
    if (current_ == blocks_.size()) {
      const std::size_t block_size = std::max(need, k_block);
      blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(block_size), block_size});
      used_ = 0;
    }
    char* p = blocks_[current_].data.get() + used_;
    used_ += need;
    std::memcpy(p, &size, sizeof size);
    return p + k_header;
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

template <class Sink>
void parse_with(std::string_view markdown, bool continuation, Sink& sink) {
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  if (!continuation) {
    std::string metadata;
    if (std::size_t consumed = metadata_block(markdown, metadata)) {
      markdown.remove_prefix(consumed);
      sink(MarkdownEvent{MarkdownEventKind::start, MarkdownTag::metadata_block});
      if (!metadata.empty()) {
        MarkdownEvent text{MarkdownEventKind::text};
        text.text = std::move(metadata);
        sink(std::move(text));
      }
      sink(MarkdownEvent{MarkdownEventKind::end, MarkdownTag::metadata_block});
    }
  }
  const bool in_arena = markdown.size() <= ParseArena::k_max_text;
  const ParseArena::Mark mark = t_arena.mark();
  cmark_parser* parser = in_arena
                             ? cmark_parser_new_with_mem(CMARK_OPT_FOOTNOTES | CMARK_OPT_SMART, &k_arena_mem)
                             : cmark_parser_new(CMARK_OPT_FOOTNOTES | CMARK_OPT_SMART);
  for (const char* name : {"table", "strikethrough", "tasklist"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser, ext);
    }
  }
  if (continuation) cmark_parser_feed(parser, "\n", 1);
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* document = cmark_parser_finish(parser);
  if (document) {
    restore_footnote_positions(document);
    Walker<Sink>(sink).walk(document);
    cmark_node_free(document);
  }
  cmark_parser_free(parser);
  if (in_arena) t_arena.release(mark);
}

}  // namespace

void parse_markdown(std::string_view markdown, const MarkdownSink& sink) {
  auto pass = [&](MarkdownEvent&& e) { sink(e); };
  parse_with(markdown, false, pass);
}

std::vector<MarkdownEvent> parse_markdown(std::string_view markdown) {
  std::vector<MarkdownEvent> events;
  events.reserve(16 + markdown.size() / 32);
  auto keep = [&](MarkdownEvent&& e) { events.push_back(std::move(e)); };
  parse_with(markdown, false, keep);
  return events;
}

std::vector<MarkdownEvent> parse_markdown_continuation(std::string_view markdown) {
  std::vector<MarkdownEvent> events;
  events.reserve(16 + markdown.size() / 32);
  auto keep = [&](MarkdownEvent&& e) { events.push_back(std::move(e)); };
  parse_with(markdown, true, keep);
  return events;
}

void parse_markdown_into(std::string_view markdown, bool continuation,
                         std::vector<MarkdownEvent>& events) {
  auto keep = [&](MarkdownEvent&& e) { events.push_back(std::move(e)); };
  parse_with(markdown, continuation, keep);
}

}  // namespace velk::platform
