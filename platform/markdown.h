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

// The events of `markdown` read as what follows other text, not as the
// start of a document: as if a line feed came first, so a leading "---"
// opens no metadata block.
[[nodiscard]] std::vector<MarkdownEvent> parse_markdown_continuation(std::string_view markdown);

// Appends the events of `markdown` (read as a continuation when
// `continuation`) to `events`: who parses piece after piece keeps the room
// of one vector rather than growing a new one each time.
void parse_markdown_into(std::string_view markdown, bool continuation,
                         std::vector<MarkdownEvent>& events);

}  // namespace velk::platform
