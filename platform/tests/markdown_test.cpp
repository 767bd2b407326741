#include "platform/markdown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::platform {
namespace {

using Kind = MarkdownBlock::Kind;

struct Parsed {
  std::vector<MarkdownEvent> events;
  std::vector<MarkdownBlock> blocks;
};

Parsed parse(const MarkdownSource& source) {
  Parsed out;
  parse_markdown_into(source, out.events, &out.blocks);
  return out;
}

Parsed parse(std::string_view text) {
  MarkdownSource source;
  source.text = text;
  return parse(source);
}

// The text of the events, joined.
std::string texts(const std::vector<MarkdownEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (e.kind == MarkdownEventKind::text || e.kind == MarkdownEventKind::footnote_reference) {
      out += e.text + "|";
    }
  }
  return out;
}

struct LastBlock {
  const char* name;
  const char* text;
  Kind kind;
  int first_line;
  int last_line;
  bool closed = false;
  char marker = 0;
};

void PrintTo(const LastBlock& c, std::ostream* os) { *os << c.name; }

class MarkdownLastBlock : public ::testing::TestWithParam<LastBlock> {};

// What a splitter learns of the last block: its lines as written (where
// cmark's own count is off by one), whether its end is there, a list's
// marker.
TEST_P(MarkdownLastBlock, DescribesIt) {
  const auto& c = GetParam();
  const Parsed parsed = parse(c.text);
  ASSERT_FALSE(parsed.blocks.empty());
  const MarkdownBlock& last = parsed.blocks.back();
  EXPECT_EQ(last.kind, c.kind);
  EXPECT_EQ(last.first_line, c.first_line);
  EXPECT_EQ(last.last_line, c.last_line);
  EXPECT_EQ(last.closed, c.closed);
  EXPECT_EQ(last.marker, c.marker);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, MarkdownLastBlock,
    ::testing::Values(LastBlock{"closed_fence", "text\n\n```py\nx\n```\n", Kind::fenced_code, 3, 5, true},
                      LastBlock{"open_fence", "```py\nx\n\n", Kind::fenced_code, 1, 3, false},
                      LastBlock{"short_closing_fence", "~~~~\na\n~~~\n", Kind::fenced_code, 1, 3, false},
                      LastBlock{"indented_closing_fence", "```\na\n    ```\n", Kind::fenced_code, 1, 3, false},
                      LastBlock{"comment", "<!--\nx\n-->\n", Kind::html, 1, 3, true},
                      LastBlock{"open_comment", "<!--\nx\n\ny\n", Kind::html, 1, 4, false},
                      LastBlock{"pre", "<PRE>\nx\n\n</pre>\n", Kind::html, 1, 4, true},
                      LastBlock{"div_ends_at_a_blank_line", "<div>\nx\n\n", Kind::html, 1, 2, true},
                      LastBlock{"setext_heading", "Title\n===\n\n", Kind::heading, 1, 2},
                      LastBlock{"setext_heading_before_a_definition", "Title\n---\n[d]: /u\n", Kind::heading, 1, 2},
                      LastBlock{"bullet_list", "- a\n- b\n", Kind::list, 1, 2, false, '-'},
                      LastBlock{"star_list", "* a\n", Kind::list, 1, 1, false, '*'},
                      LastBlock{"ordered_list", "1) a\n2) b\n", Kind::list, 1, 2, false, ')'},
                      LastBlock{"indented_code", "    a\n\n    b\n", Kind::indented_code, 1, 3},
                      LastBlock{"table", "| a |\n|---|\n| 1 |\n", Kind::table, 1, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Markdown, MetadataIsABlockOfItsOwn) {
  const Parsed parsed = parse("---\ntitle: x\n---\nText\n");
  ASSERT_EQ(parsed.blocks.size(), 2u);
  EXPECT_EQ(parsed.blocks[0].kind, Kind::metadata);
  EXPECT_EQ(parsed.blocks[0].last_line, 3);
  EXPECT_EQ(parsed.blocks[1].first_line, 4);
  EXPECT_EQ(parsed.events[parsed.blocks[1].first_event].tag, MarkdownTag::paragraph);
}

// A context counts for what it defines and for the footnotes it refers to
// (their numbers), and none of its blocks come out.
TEST(Markdown, ContextDefinesButDoesNotComeOut) {
  MarkdownSource source;
  source.context = "[d]: https://d.example\n\nEarlier[^b] and[^a].\n\n[^a]: A.\n[^b]: B.\n\n- open list";
  source.text = "  See [d] and[^a].\n";
  const Parsed parsed = parse(source);
  ASSERT_EQ(parsed.blocks.size(), 1u);
  EXPECT_EQ(parsed.blocks[0].kind, Kind::paragraph);
  EXPECT_EQ(parsed.blocks[0].first_line, 1);
  EXPECT_EQ(texts(parsed.events), "See |d| and|2|.|");
  EXPECT_EQ(parsed.events[2].tag, MarkdownTag::link);
  EXPECT_EQ(parsed.events[2].text, "https://d.example");
}

// Kept footnote definitions stand where they were written, referred to or
// not, also when the text ends in a block that would take in what follows.
TEST(Markdown, KeptFootnoteDefinitionsStandWhereWritten) {
  for (const std::string tail : {"", "\n```\nopen [^n]: x\n\nmore", "\n<!--\nopen\n\nmore"}) {
    const std::string text = "[^n]: Note.\n\n    More of it.\n" + tail;
    MarkdownSource source;
    source.text = text;
    source.keep_footnote_definitions = true;
    const Parsed parsed = parse(source);
    ASSERT_FALSE(parsed.blocks.empty()) << tail;
    EXPECT_EQ(parsed.blocks[0].kind, Kind::footnote_definition) << tail;
    if (tail.empty()) {
      EXPECT_EQ(parsed.blocks[0].last_line, 3);
    } else {
      ASSERT_EQ(parsed.blocks.size(), 2u) << tail;
      EXPECT_EQ(parsed.blocks[1].first_line, 5) << tail;
      EXPECT_TRUE(parsed.blocks[1].kind == Kind::fenced_code || parsed.blocks[1].kind == Kind::html) << tail;
      EXPECT_FALSE(parsed.blocks[1].closed) << tail;
    }
    EXPECT_TRUE(texts(parsed.events).starts_with("Note.|More of it.|")) << tail;
    EXPECT_EQ(texts(parsed.events).find("[^n]|"), std::string::npos) << tail;
  }
  EXPECT_TRUE(parse("[^n]: Note.\n").blocks.empty());
}

// Footnote definitions put back where they stood, and footnote labels
// told apart, in steps that grow with the number of footnotes: N
// references, each written twice, in one paragraph, then N definitions,
// each a block of its own.
TEST(Markdown, FootnoteStepsGrowWithTheFootnotes) {
  constexpr std::size_t k_footnotes = 2000;
  std::string text;
  for (std::size_t i = 0; i < k_footnotes; ++i)
    text += "[^" + std::to_string(i) + "] [^" + std::to_string(i) + "] ";
  text += "\n\n";
  for (std::size_t i = 0; i < k_footnotes; ++i) text += "[^" + std::to_string(i) + "]: x\n\n";
  MarkdownSource source;
  source.text = text;
  source.keep_footnote_definitions = true;
  t_footnote_steps = 0;
  const Parsed parsed = parse(source);
  ASSERT_EQ(footnote_labels(text, /*definitions=*/false).size(), k_footnotes);
  EXPECT_LE(t_footnote_steps, 3 * k_footnotes);
  // All of them, in the order written.
  ASSERT_EQ(parsed.blocks.size(), k_footnotes + 1);
  EXPECT_EQ(parsed.blocks[1].kind, Kind::footnote_definition);
  EXPECT_EQ(parsed.blocks.back().first_line, static_cast<int>(2 * k_footnotes + 1));
}

// A text whose rows hold at most 128 cells has its tables; one with a row
// of more reads them as text. Cells are counted as the parser reads them:
// outer pipes make none, an escaped pipe is text (after an escaped
// backslash too), a pipe in a code span separates two.
TEST(Markdown, RowsOfUpTo128CellsMakeATable) {
  const struct {
    const char* name;
    std::vector<std::string> cells;  // repeated in turn
    std::size_t count;
  } cases[] = {
      {"127", {"a"}, 127},
      {"128", {"a"}, 128},
      {"129", {"a"}, 129},
      {"128 with escaped pipes", {"a\\\\|b\\|c"}, 128},
      {"129 with escaped pipes", {"a\\\\|b\\|c"}, 129},
      {"128 with pipes in code spans", {"`a", "b`"}, 128},
  };
  for (const auto& c : cases) {
    for (const bool outer : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (outer ? ", outer pipes" : ""));
      const auto row = [&](bool delimiter) {
        std::string line = outer ? "|" : "";
        for (std::size_t i = 0; i < c.count; ++i) {
          line += delimiter ? "---" : c.cells[i % c.cells.size()];
          if (i + 1 < c.count || outer) line += '|';
        }
        return line + "\n";
      };
      const Parsed parsed = parse(row(false) + row(true) + row(false));
      ASSERT_FALSE(parsed.blocks.empty());
      EXPECT_EQ(parsed.blocks[0].kind == Kind::table, c.count <= 128);
    }
  }
}

}  // namespace
}  // namespace velk::platform
