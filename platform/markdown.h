#pragma once
// Markdown parsing into a flat stream of start/end and leaf events, with the
// GitHub extensions (tables, footnotes, strikethrough, task lists) and smart
// punctuation; a leading metadata block ("---" or "+++" delimited) comes out
// as a metadata element holding its text, and heading attributes
// ("{#id .class}") are dropped from the text of ATX headings.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::platform {

enum class MarkdownTag {
  paragraph,
  heading,
  block_quote,
  code_block,
  html_block,
  list,
  item,
  footnote_definition,
  table,
  table_head,
  table_row,
  table_cell,
  emphasis,
  strong,
  strikethrough,
  link,
  image,
  metadata_block,
};

enum class MarkdownEventKind {
  start,
  end,
  text,
  code,  // inline code
  html,  // HTML block content or inline HTML
  footnote_reference,
  soft_break,
  hard_break,
  rule,
  task_list_marker,
};

struct MarkdownEvent {
  explicit MarkdownEvent(MarkdownEventKind k, MarkdownTag t = MarkdownTag::paragraph)
      : kind(k), tag(t) {}

  MarkdownEventKind kind;
  MarkdownTag tag = MarkdownTag::paragraph;  // start and end
  // Text, code, HTML, the footnote label, a link or image destination, or
  // the info string of a fenced code block.
  std::string text;
  int heading_level = 0;
  std::optional<std::uint64_t> list_start;  // an ordered list's first number
  bool fenced = false;                      // code block
  bool checked = false;                     // task-list marker
};

// Events in document order, handed to `sink` one by one.
using MarkdownSink = std::function<void(const MarkdownEvent&)>;
void parse_markdown(std::string_view markdown, const MarkdownSink& sink);

[[nodiscard]] std::vector<MarkdownEvent> parse_markdown(std::string_view markdown);

// One top-level block of a parsed text: what a streaming splitter needs to
// tell whether text still to come can change it.
struct MarkdownBlock {
  enum class Kind {
    paragraph,
    heading,
    rule,
    table,
    block_quote,
    list,
    indented_code,
    fenced_code,
    html,
    footnote_definition,
    metadata,
    other,
  };
  Kind kind = Kind::other;
  // Lines counted from 1 in the text parsed (not its context).
  int first_line = 0;
  int last_line = 0;
  // Where its events start in the events of the parse.
  std::size_t first_event = 0;
  // Fenced code: its closing fence is there. HTML: the line that ends it is
  // there, or it is of a kind that a blank line ends.
  bool closed = false;
  // A list: its bullet ('-', '+' or '*'), or the '.' or ')' after an
  // ordered list's numbers.
  char marker = 0;
  bool ordered = false;
};

struct MarkdownSource {
  std::string_view text;
  // Read as what follows other text, not as the start of a document: as if
  // a line feed came first, so a leading "---" opens no metadata block.
  bool continuation = false;
  // Earlier text that counts for what it defines (link references,
  // footnotes) and for the footnotes it refers to (their numbers), but
  // whose blocks do not come out. Complete blocks; `text` then continues it.
  std::string_view context;
  // Footnote definitions that nothing refers to stay where they stand
  // rather than being dropped.
  bool keep_footnote_definitions = false;
};

// A fence line: three or more backticks or tildes after at most three
// spaces (a backtick fence's info string holds no backtick).
struct MarkdownFenceLine {
  char mark = 0;  // 0: not a fence line
  std::size_t length = 0;
  std::string_view rest;  // what follows the marks
  // Whether it closes a fence opened by `open_length` marks `open_mark`.
  [[nodiscard]] bool closes(char open_mark, std::size_t open_length) const;
};
[[nodiscard]] MarkdownFenceLine markdown_fence_line(std::string_view line);

// The labels of the footnote definitions "[^label]:" in `text`
// (`definitions`) or of the references to footnotes (not), each once, in
// order.
[[nodiscard]] std::vector<std::string_view> footnote_labels(std::string_view text, bool definitions);

// The steps this thread took over footnotes: a block passed while the
// definitions are put back where they stood, two labels compared while
// they are told apart. For tests that check the steps grow with the number
// of footnotes and no faster.
inline thread_local std::uint64_t t_footnote_steps = 0;

// Appends the events of `source` to `events`, and its top-level blocks to
// `blocks` when given: who parses piece after piece keeps the room of the
// vectors rather than growing new ones each time.
void parse_markdown_into(const MarkdownSource& source, std::vector<MarkdownEvent>& events,
                         std::vector<MarkdownBlock>* blocks = nullptr);

}  // namespace velk::platform
