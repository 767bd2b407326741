#include "velk-cli/render.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/highlight.h"
#include "platform/tests/support/style_sheet.h"
#include "platform/tests/temp_dir.h"

namespace velk::cli {
namespace {

const TerminalRenderer& renderer() {
  static const TerminalRenderer r = load_terminal_renderer();
  return r;
}

std::string render(std::string_view md) { return render_markdown_with(renderer(), md, false); }
std::string render_plain(std::string_view md) { return render_markdown_with(renderer(), md, true); }

// Styled pieces used by the expectations below.
const std::string bar = "\x1b[38;5;6m│\x1b[39m";
const std::string cross = "\x1b[38;5;6m┼\x1b[39m";
std::string head(std::string_view s) { return "\x1b[38;5;14m\x1b[1m" + std::string(s) + "\x1b[0m"; }

struct Golden {
  const char* name;
  const char* markdown;
  std::string expected;
};

void PrintTo(const Golden& c, std::ostream* os) { *os << c.name; }

class RenderGolden : public ::testing::TestWithParam<Golden> {};

TEST_P(RenderGolden, RendersExactly) {
  EXPECT_EQ(render(GetParam().markdown), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, RenderGolden,
    ::testing::Values(
        Golden{"empty", "", ""}, Golden{"white_space", " \n\t\n", ""},
        Golden{"heading1", "# Title", "\x1b[38;5;14m\x1b[1mTitle\x1b[0m"},
        Golden{"heading2", "## Title", "\x1b[38;5;15m\x1b[1mTitle\x1b[0m"},
        Golden{"heading3", "### Title", "\x1b[38;5;12mTitle\x1b[39m"},
        Golden{"heading5", "##### Title", "\x1b[38;5;7mTitle\x1b[39m"},
        Golden{"heading_attributes", "# Title {#intro .big}", "\x1b[38;5;14m\x1b[1mTitle\x1b[0m"},
        Golden{"setext_heading_keeps_braces", "Title {#x}\n---", "\x1b[38;5;15m\x1b[1mTitle {#x}\x1b[0m"},
        Golden{"heading_after_text", "para\n# T", "para\n\n\n\x1b[38;5;14m\x1b[1mT\x1b[0m"},
        Golden{"strong_and_emphasis", "**a** and *b*",
               "\x1b[38;5;11m\x1b[1ma\x1b[0m and \x1b[38;5;13m\x1b[3mb\x1b[0m"},
        Golden{"strong_emphasis", "***a***", "\x1b[38;5;11m\x1b[1m\x1b[3ma\x1b[0m"},
        Golden{"inline_code", "`x`", "\x1b[38;5;10m`x`\x1b[39m"},
        Golden{"inline_code_in_heading", "# `x`", "\x1b[38;5;10m`x`\x1b[39m"},
        Golden{"inline_code_in_strong", "**`x`**", "\x1b[38;5;10m`x`\x1b[39m"},
        Golden{"inline_code_in_quote", "> `x`", "\x1b[38;5;8m│ \x1b[39m\x1b[38;5;10m`x`\x1b[39m"},
        Golden{"link", "[t](u)", "\x1b[38;5;12m\x1b[4m[t](u)\x1b[0m"},
        Golden{"link_empty_text", "[](u)", "\x1b[38;5;12m\x1b[4m[u](u)\x1b[0m"},
        Golden{"link_styled_text", "[**t**](u)",
               "\x1b[38;5;12m\x1b[4m[\x1b[38;5;11m\x1b[1mt\x1b[0m](u)\x1b[0m"},
        Golden{"image", "![alt](p.png)", "\x1b[38;5;12m[image:p.png]\x1b[39malt"},
        Golden{"bullets", "- a\n- b", "• a\n• b"},
        Golden{"ordered_from_3", "3. a\n4. b\n5. c", "3. a\n4. b\n5. c"},
        Golden{"nested_list", "- a\n  - b\n- c", "• a  • b\n\n\n• c"},
        Golden{"loose_list", "- a\n\n- b", "• a\n\n\n• b"},
        Golden{"task_list", "- [x] done\n- [ ] todo", "• [x] done\n• [ ] todo"},
        Golden{"quote", "> q", "\x1b[38;5;8m│ \x1b[39m\x1b[38;5;8mq\x1b[39m"},
        Golden{"quote_multi_line", "> a\n> b",
               "\x1b[38;5;8m│ \x1b[39m\x1b[38;5;8ma\x1b[39m\n\x1b[38;5;8mb\x1b[39m"},
        Golden{"rule_between_paragraphs", "a\n\n---\n\nb", "a\n\n---\nb"},
        Golden{"strikethrough_unstyled", "~~gone~~", "gone"},
        Golden{"smart_punctuation", "\"hi\" -- it's...", "\u201chi\u201d \u2013 it\u2019s\u2026"},
        Golden{"footnote", "Note[^1].\n\n[^1]: The text.\n\nAfter.",
               "Note[1].\n\nThe text.\n\nAfter."},
        // Numbered by first use, shown in the order written.
        Golden{"footnotes_used_out_of_order", "[^a]: A.\n\n[^b]: B.\n\nUse b[^b] then a[^a].",
               "A.\n\nB.\n\nUse b[1] then a[2]."},
        Golden{"metadata_yaml", "---\ntitle: x\n---\nHello", "title: x\nHello"},
        Golden{"metadata_plus", "+++\ntitle = 1\n+++\n\nHello", "title = 1\nHello"},
        Golden{"inline_html", "a <b>c</b>", "a <b>c</b>"}, Golden{"hard_break", "a  \nb", "a\nb"},
        Golden{"empty_code_block", "```\n```",
               "\x1b[38;5;8m\x1b[1m╭─ code\x1b[0m\n\x1b[38;5;8m\x1b[1m╰─\x1b[0m"},
        Golden{"table", "| a | b |\n|---|---|\n| 1 | 22 |",
               bar + " " + head("a") + " " + bar + " " + head("b") + "  " + bar + "\n" + bar +
                   "───" + cross + "────" + bar + "\n" + bar + " 1 " + bar + " 22 " + bar},
        Golden{"table_styled_cell", "| h |\n|:-:|\n| **b** |",
               bar + " " + head("h") + " " + bar + "\n" + bar + "───" + bar + "\n" + bar + " " +
                   "\x1b[38;5;11m\x1b[1mb\x1b[0m" + " " + bar},
        Golden{"table_with_link", "| l |\n|---|\n| [t](u) |",
               bar + " " + head("l") + "      " + bar + "\n" + bar + "────────" + bar + "\n" + bar +
                   " " + "\x1b[38;5;12m\x1b[4m[t](u)\x1b[0m" + " " + bar}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Render, NoColorWritesColoursAsBareResets) {
  EXPECT_EQ(render_plain("### Title"), "\x1b[mTitle\x1b[m");
  EXPECT_EQ(render_plain("# Title"), "\x1b[m\x1b[1mTitle\x1b[0m");
  EXPECT_EQ(render_plain("> q"), "\x1b[m│ \x1b[m\x1b[mq\x1b[m");
  EXPECT_EQ(render_plain("[t](u)"), "\x1b[m\x1b[4m[t](u)\x1b[0m");
  EXPECT_EQ(render_plain("plain"), "plain");
  // The table bar and the code-block frame follow the same rule.
  EXPECT_EQ(render_plain("| a |\n|---|"),
            "\x1b[m│\x1b[m \x1b[m\x1b[1ma\x1b[0m \x1b[m│\x1b[m\n\x1b[m│\x1b[m───\x1b[m│\x1b[m");
  EXPECT_TRUE(render_plain("```\n```").starts_with("\x1b[m\x1b[1m╭─ code\x1b[0m\n"));
}

// The escape sequences in `text`, each from its escape to its final letter.
std::vector<std::string> escape_sequences(std::string_view text) {
  std::vector<std::string> out;
  for (auto pos = text.find('\x1b'); pos != std::string_view::npos; pos = text.find('\x1b', pos + 1)) {
    auto end = text.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", pos + 1);
    out.emplace_back(text.substr(pos, end - pos + 1));
  }
  return out;
}

TEST(Render, NoColorLeavesNoColourInCodeBlocks) {
  const std::string out =
      render_plain("Text with `code`.\n\n```python\ndef f(x):\n    return \"s\"  # note\n```\n\n"
                   "| a |\n|---|\n| 1 |\n\n    indented\n");
  for (const std::string& sequence : escape_sequences(out)) {
    EXPECT_TRUE(sequence == "\x1b[m" || sequence == "\x1b[0m" || sequence == "\x1b[1m" ||
                sequence == "\x1b[3m" || sequence == "\x1b[4m")
        << ::testing::PrintToString(sequence) << " in " << ::testing::PrintToString(out);
  }
  // The code itself is there as written, line by line.
  EXPECT_NE(out.find("\ndef f(x):\n    return \"s\"  # note\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nindented\n"), std::string::npos) << out;
}

TEST(Render, WithoutColoursKeepsEverythingButColour) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x1b[38;5;245mbash\x1b[0m", "\x1b[mbash\x1b[0m"},
      {"\x1b[1;32m✓\x1b[0m", "\x1b[1m✓\x1b[0m"},
      {"\x1b[0;38;5;245m ─╮", "\x1b[0m ─╮"},
      {"\x1b[48;5;236;38;5;255m $ ls \x1b[0m", "\x1b[m $ ls \x1b[0m"},
      {"\x1b[38;2;1;2;3mx\x1b[39m\x1b[2mdim\x1b[0m", "\x1b[mx\x1b[m\x1b[2mdim\x1b[0m"},
      {"\x1b[1;38;5;45;4m◆\x1b[91;49m", "\x1b[1;4m◆\x1b[m"},
      {"\x1b[2K\x1b[1Gplain [38;5;1m text", "\x1b[2K\x1b[1Gplain [38;5;1m text"},
      {"cut \x1b[38;5", "cut \x1b[38;5"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(without_colours(text), want) << ::testing::PrintToString(text);
  }
}

TEST(Render, CodeLooksLikeAHeadingOnlyToTheEye) {
  // Heading attributes go from headings, not from code inside a list or quote.
  EXPECT_NE(render_plain("- item\n\n  ```\n  # x {#y}\n  ```").find("\n# x {#y}\n"), std::string::npos);
  EXPECT_EQ(render_plain("> ```\n> # x {#y}\n> ```"),
            "\x1b[m│ \x1b[m\x1b[m\x1b[1m╭─ code\x1b[0m\n# x {#y}\n\x1b[m\x1b[1m╰─\x1b[0m");
}

TEST(Render, StyledPieceOrder) {
  EXPECT_EQ(styled_piece("t", std::nullopt, false, false, false, false), "t");
  EXPECT_EQ(styled_piece("t", 3, false, false, false, false), "\x1b[38;5;3mt\x1b[39m");
  EXPECT_EQ(styled_piece("t", 3, true, true, true, false),
            "\x1b[38;5;3m\x1b[1m\x1b[3m\x1b[4mt\x1b[0m");
  EXPECT_EQ(styled_piece("t", std::nullopt, false, true, false, true), "\x1b[3mt\x1b[0m");
}

TEST(Render, FencedCodeBlockFrameAndLines) {
  const std::string out = render("```json\n{\"a\": 1}\n[2]\n```");
  ASSERT_TRUE(out.starts_with("\x1b[38;5;8m\x1b[1m╭─ json\x1b[0m\n")) << out;
  ASSERT_TRUE(out.ends_with("\x1b[38;5;8m\x1b[1m╰─\x1b[0m")) << out;
  std::string body = out.substr(std::string("\x1b[38;5;8m\x1b[1m╭─ json\x1b[0m\n").size());
  body.resize(body.size() - std::string("\x1b[38;5;8m\x1b[1m╰─\x1b[0m").size());
  // Two code lines, each on the code background, highlighted in 24-bit colour.
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < body.size();) {
    auto nl = body.find('\n', pos);
    lines.push_back(body.substr(pos, nl - pos + 1));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << out;
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("\x1b[48;5;236m\x1b[38;2;")) << line;
    EXPECT_TRUE(line.ends_with("\x1b[0m\n")) << line;
    EXPECT_EQ(display_width(line), line == lines[0] ? 9u : 4u);  // the line feed counts
  }
  // The number 1 takes base16 Ocean's constant colour (base09).
  EXPECT_NE(lines[0].find("\x1b[38;2;208;135;112m1"), std::string::npos) << lines[0];
}

TEST(Render, CodeBlockLabels) {
  const std::string frame_end = "\x1b[38;5;8m\x1b[1m╰─\x1b[0m";
  EXPECT_TRUE(render("```\nx\n```").starts_with("\x1b[38;5;8m\x1b[1m╭─ code\x1b[0m\n"));
  EXPECT_TRUE(render("    indented\n").starts_with("\x1b[38;5;8m\x1b[1m╭─ text\x1b[0m\n"));
  // An unknown language falls back to plain text in the theme's foreground.
  EXPECT_EQ(
      render("```nosuchlang\nab\n```"),
      "\x1b[38;5;8m\x1b[1m╭─ nosuchlang\x1b[0m\n\x1b[48;5;236m\x1b[38;2;192;197;206mab\x1b[0m\n" +
          frame_end);
  // A code block inside a list still ends with its frame.
  EXPECT_NE(render("- item\n\n  ```sh\n  ls\n  ```").find(frame_end), std::string::npos);
}

TEST(Render, CodeColoursBlendTranslucentForeground) {
  auto theme = std::make_shared<platform::Theme>();
  theme->foreground = platform::Rgba{0x10, 0x20, 0x40, 0x80};
  theme->background = platform::Rgba{0xf0, 0xe0, 0xd0, 0xff};
  const TerminalRenderer custom{&platform::SyntaxSet::builtin(), theme, ColorTheme{}};
  // (fg * a + bg * (255 - a)) / 255 per channel, integer division.
  EXPECT_EQ(render_markdown_with(custom, "```\nab\n```", false),
            "\x1b[38;5;8m\x1b[1m╭─ code\x1b[0m\n\x1b[48;5;236m\x1b[38;2;127;127;135mab\x1b[0m\n"
            "\x1b[38;5;8m\x1b[1m╰─\x1b[0m");
  // An empty theme still renders code, in its default colour.
  const TerminalRenderer bare{&platform::SyntaxSet::builtin(), std::make_shared<platform::Theme>(),
                              ColorTheme{}};
  EXPECT_NE(render_markdown_with(bare, "```cpp\nint x;\n```", false).find("\x1b[38;2;"),
            std::string::npos);
}

TEST(Render, CodeLine) {
  EXPECT_EQ(render_code_line("abc\n"), "\x1b[48;5;236mabc\x1b[0m\n");
  EXPECT_EQ(render_code_line("abc"), "\x1b[48;5;236mabc\x1b[0m");
  EXPECT_EQ(render_code_line("a\x1b[0mb\n\n"), "\x1b[48;5;236ma\x1b[0;48;5;236mb\x1b[0m\n");
}

TEST(Render, DisplayWidth) {
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("\x1b[38;5;11m\x1b[1mab\x1b[0m"), 2u);
  EXPECT_EQ(display_width("\x1b(x"), 2u);  // a lone escape goes, the next character stays
  EXPECT_EQ(display_width("é漢"), 2u);
  EXPECT_EQ(display_width("\x1b[1"), 0u);
}

TEST(Render, TableRowPadsMissingCells) {
  const std::string b = styled_piece("│", 6, false, false, false, no_color());
  EXPECT_EQ(render_table_row(renderer(), {"1"}, {1, 2}, false), b + " 1 " + b + "    " + b);
  EXPECT_EQ(render_table_row(renderer(), {"\x1b[1mab\x1b[0m"}, {3}, false),
            b + " \x1b[1mab\x1b[0m  " + b);
}

TEST(Render, TableRowsAndFinish) {
  TableState table;
  table.finish_table_row();
  EXPECT_TRUE(table.rows.empty());
  table.in_header = true;
  table.current_row = {"h"};
  table.finish_table_row();
  table.in_header = false;
  table.current_row = {"1", "2"};
  table.finish_table_row();
  EXPECT_EQ(table.headers, std::vector<std::string>{"h"});
  ASSERT_EQ(table.rows.size(), 1u);
  EXPECT_TRUE(table.current_row.empty());
  // A row of a table with no rows at all renders as the bare paragraph gap.
  EXPECT_EQ(render("| a |\n|---|\n\nafter"),
            bar + " " + head("a") + " " + bar + "\n" + bar + "───" + bar + "\n\nafter");
}

TEST(Render, PrintMarkdownEndsWithOneLineFeed) {
  std::ostringstream out;
  EXPECT_FALSE(print_markdown(renderer(), "", out));
  EXPECT_EQ(out.str(), "\n");
  std::ostringstream text;
  EXPECT_FALSE(print_markdown(renderer(), "plain", text));
  EXPECT_EQ(text.str(), "plain\n");
  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  EXPECT_TRUE(print_markdown(renderer(), "x", broken));
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

std::size_t occurrences(std::string_view text, std::string_view piece) {
  std::size_t count = 0;
  for (auto at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size())) ++count;
  return count;
}

std::size_t longest_space_run(std::string_view text) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : text) {
    run = c == ' ' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// A shape whose rendering could grow faster than its text: what is shown
// stays within `max_out_per_in` bytes per byte of text (an ordinary text of
// the same kind takes about as many), and all of it is shown: `shown`
// appears `times` times.
struct Bounded {
  const char* name;
  std::string markdown;
  std::size_t max_out_per_in;
  std::string shown;
  std::size_t times;
};

void PrintTo(const Bounded& c, std::ostream* os) { *os << c.name; }

class RenderBounded : public ::testing::TestWithParam<Bounded> {};

TEST_P(RenderBounded, OutputGrowsWithTheText) {
  const Bounded& c = GetParam();
  const std::string out = render(c.markdown);
  EXPECT_LE(out.size(), c.max_out_per_in * c.markdown.size()) << out.size();
  EXPECT_EQ(occurrences(out, c.shown), c.times);
  // Lists nested ten deep or more are indented as ten deep: 18 spaces
  // after the space that ends a marker.
  EXPECT_LE(longest_space_run(out), 19u);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RenderBounded,
    ::testing::Values(
        // One list in the item of another, 4,000 deep.
        Bounded{"nested_ordered_lists", repeated("1. ", 4000) + "x", 8, "1. ", 4000},
        Bounded{"nested_bullet_lists", repeated("- ", 4000) + "x", 12, "• ", 4000},
        // 20,000 columns: shown as the text it is.
        Bounded{"wide_table", "|" + repeated("a|", 20000) + "\n|" + repeated("-|", 20000) + "\n|" +
                                  repeated("b|", 20000) + "\n",
                4, "b", 20000},
        // 256 columns over 500 rows of one cell, which would each be filled
        // with 255 empty cells.
        Bounded{"wide_header_over_short_rows",
                "|" + repeated("h|", 256) + "\n|" + repeated("-|", 256) + "\n" + repeated("|b|\n", 500), 4, "b",
                500},
        // One cell of 20,000 characters over 2,000 short rows: the rows are
        // not each padded to its width.
        Bounded{"wide_cell_over_many_rows",
                "|a|b|\n|---|---|\n|" + std::string(20000, 'w') + "|c|\n" + repeated("|1|2|\n", 2000), 12, "2",
                2000}),
    [](const auto& info) { return std::string(info.param.name); });

// A code line the grammar of its language would take seconds on (its
// patterns backtrack on it), or one too long to highlight: it and the rest
// of the block are shown plain, whole, and the lines before it highlighted.
struct HostileCode {
  const char* name;
  const char* language;
  std::string line;
};

void PrintTo(const HostileCode& c, std::ostream* os) { *os << c.name; }

class RenderHostileCode : public ::testing::TestWithParam<HostileCode> {};

std::string comparison_chain(int terms) {
  std::string out;
  for (int i = 0; i <= terms; ++i) out += "a" + std::to_string(i) + " < ";
  return out + "z;";
}

TEST_P(RenderHostileCode, TheRestOfTheBlockIsPlain) {
  const HostileCode& c = GetParam();
  const std::string out =
      render("```" + std::string(c.language) + "\nvalue = 1;\n" + c.line + "\nvalue = 2;\n```");
  const std::string header = "\x1b[38;5;8m\x1b[1m╭─ " + std::string(c.language) + "\x1b[0m\n";
  ASSERT_TRUE(out.starts_with(header)) << out.substr(0, 200);
  const std::string body = out.substr(header.size());
  EXPECT_TRUE(body.starts_with("\x1b[48;5;236m\x1b[38;2;")) << body.substr(0, 200);
  const std::string plain = "\x1b[48;5;236m" + c.line + "\x1b[0m\n\x1b[48;5;236mvalue = 2;\x1b[0m\n";
  EXPECT_TRUE(body.ends_with(plain + "\x1b[38;5;8m\x1b[1m╰─\x1b[0m")) << body.substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RenderHostileCode,
    ::testing::Values(HostileCode{"csharp_comparisons", "csharp", comparison_chain(30)},
                      HostileCode{"csharp_angles", "csharp", repeated("<a ", 100)},
                      HostileCode{"cpp_scopes", "cpp", repeated("a::", 700)},
                      HostileCode{"shell_less_thans", "sh", repeated("<", 5000)},
                      HostileCode{"yaml_colons", "yaml", repeated("x:y", 3000)},
                      HostileCode{"too_long", "cpp", repeated("int a = 1; ", 2000)}),
    [](const auto& info) { return std::string(info.param.name); });

// On a slow machine the same block renders to the same bytes: a child that
// renders it is kept stopped most of the time (as if other programs held the
// CPU), and writes exactly what an unhindered render writes, coloured whole.
TEST(RenderCodeBlock, SameBytesOnASlowMachine) {
  std::string markdown = "```css\n";
  for (const auto& line : velk::test::style_sheet_lines(400)) markdown += line;
  markdown += "```\n";
  const std::string expected = render(markdown);
  std::size_t code_lines = 0;
  for (auto at = expected.find("\x1b[48;5;236m"); at != std::string::npos;
       at = expected.find("\x1b[48;5;236m", at + 1)) {
    ++code_lines;
    EXPECT_EQ(expected.compare(at + 11, 7, "\x1b[38;2;"), 0) << "plain code line " << code_lines;
  }
  ASSERT_EQ(code_lines, 400u);

  velk::platform::TempDir dir;
  const auto written = dir.path() / "rendered";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::ofstream(written, std::ios::binary) << render(markdown);
    ::_exit(0);
  }
  // Stopped 20 ms of every 22: about ten times slower than alone.
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    ::kill(child, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(child, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                            : "ended by signal " + std::to_string(WTERMSIG(status)));
  std::ifstream in(written, std::ios::binary);
  const std::string got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(got == expected) << "first difference at byte "
                               << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first -
                                      got.begin();
}

// What the stream writes for `text` sent in the pieces between `cuts`
// (ascending byte offsets), the end of the text included. Where `at_hand`
// is given, piece i arrives with more already at hand when at_hand[i].
std::string streamed(std::string_view text, const std::vector<std::size_t>& cuts,
                     const std::vector<bool>& at_hand = {}) {
  MarkdownStreamState state;
  std::string out;
  std::size_t from = 0;
  std::size_t piece = 0;
  auto send = [&](std::size_t to) {
    const bool more = piece < at_hand.size() && at_hand[piece] && to < text.size();
    ++piece;
    if (auto written = push_markdown_delta(state, renderer(), text.substr(from, to - from), more)) {
      out += *written;
    }
    from = to;
  };
  for (std::size_t cut : cuts) send(cut);
  send(text.size());
  if (auto rest = flush_markdown_stream(state, renderer())) out += *rest;
  return out;
}

// The whole text rendered at once, as print_markdown writes it.
std::string whole(std::string_view text) { return render_markdown(renderer(), text) + "\n"; }

struct Sample {
  const char* name;
  const char* markdown;
  // A definition comes after a block that uses it (or a footnote is never
  // referred to): the stream renders that block as written before it, and
  // may differ from the whole text.
  bool unlike_whole_text = false;
};

void PrintTo(const Sample& c, std::ostream* os) { *os << c.name; }

// Texts whose rendering depends on more than the line at hand: blocks that
// run across blank lines, blocks that a later line changes or ends,
// references resolved elsewhere in the text, and gaps between blocks.
const Sample k_samples[] = {
    {"paragraphs", "First paragraph\nwraps here.\n\nSecond one.\n\n\nThird after two blanks.\n"},
    {"headings_between_text",
     "Intro.\n\n# Title\n\nBody text.\n\n## Sub\n### Deeper\nText right under.\n\nSetext\n===\n"},
    {"nested_list", "- a\n  - b\n    - c\n  - d\n- e\n\nAfter the list.\n"},
    {"loose_list", "- one\n\n- two\n\n  still two\n\n- three\n\nNot in the list.\n"},
    {"ordered_loose_list", "3. a\n\n4. b\n\n   continued\n\n10. c\n"},
    {"lists_of_every_kind",
     "- a\n- b\n\n1. one\n2. two\n\n* star\n\n+ plus\n\n1) paren\n\n2024 was a year.\n\n- x\n\n-y\n\n"
     "- z\n\n---\n\n- last\n\n12345678901. not an item\n"},
    {"list_then_code_in_item", "- item\n\n  ```sh\n  ls\n\n  pwd\n  ```\n\n- next\n\ndone\n"},
    {"quotes", "> a\n> b\n\n> second quote\n>\n> more\n\n> > nested\n\nplain\n> q\n# Heading after\n> r\nlazy\n"},
    {"table", "| a | b |\n|---|---|\n| 1 | 22 |\n| x | y |\n\nAfter.\n\n| h |\n|---|\n"},
    {"fences",
     "Text.\n\n```py\nx = 1\n\n\ny = 2\n```\n\n~~~\ntilde\n```\nstill\n~~~\nafter\n\n````md\n```\n"
     "inner\n```\n````\nend\n"},
    {"interrupted_blocks",
     "Intro:\n- a\n- b\nlazy\n\nText\n> quote\n\nText\n```\ncode\n```\nText\n# Heading\nText\n1. one\n2) two\n"
     "\nPara\n    not code\n***\n- a\n---\n"},
    {"indented_code", "Para.\n\n    code 1\n\n    code 2\n\nPara again.\n\n    code\n\n      more\n\nend\n"},
    {"footnotes", "Claim[^1] and more[^n].\n\n[^1]: The first note.\n\n    Second paragraph of it.\n\n"
                  "[^n]: Another.\n\nAfter the notes.\n",
     true},
    {"footnote_before_reference", "[^a]: Defined first.\n\nUsed later[^a].\n\nEnd.\n"},
    {"footnote_numbers_follow_first_use",
     "[^a]: Note a.\n\n[^b]: Note b.\n\n    More of b.\n\nUse b[^b] then a[^a].\n\nAgain a[^a] and b[^b].\n"},
    {"footnote_never_referred_to", "Text.\n\n[^u]: Nothing refers to this.\n\nMore text.\n", true},
    {"link_reference_later", "See [the docs][d] and [d].\n\nMore text.\n\n[d]: https://example.com\n", true},
    {"link_reference_earlier", "[d]: https://example.com\n\nSee [d].\n\nMore.\n"},
    {"definitions_between_uses",
     "Early [a] and [^f].\n\n[a]: https://a.example\n[^f]: Note f.\n\nLater [a], [^f] and [^g].\n\n"
     "- item [a]\n\n[^g]: Note g.\n\nLast [^g][^f] and [b].\n\n[b]: https://b.example 'title'\n",
     true},
    {"definitions_in_containers",
     "> [q]: https://q.example\n\n- [l]: https://l.example\n\nSee [q] and [l].\n\n"
     "Para [p].\n[p]: https://not.a.definition\n\n[r]:\nhttps://r.example\n\nAnd [r].\n"},
    {"code_that_looks_like_definitions",
     "[x]: https://x.example\n\n```py\nd: dict[str, int] = {}\nd[k]: int\n```\n\nText [x] and a[0], [1], [ ] box.\n\n"
     "    a[i]: b\n\n- [x] done [x]\n- [ ] open\n"},
    {"html_comment_across_blank_lines", "Before.\n\n<!--\nhidden\n\nstill hidden\n-->\n\nAfter.\n"},
    {"html_kinds",
     "<div>\ntext\n\n</div>\n\n<pre>\ncode\n\nmore\n</pre>\nafter\n\n<?php\nx\n\n?>\n\n<!DOCTYPE html>\n\n"
     "<![CDATA[\na\n\n]]>\nend\n\n<script>\nx\n\ny\n</script>\n\nz\n"},
    {"long_comment", "<!--\na\n\nb\n\nc\n\nd\n\ne\n\nf\n\ng\n\nh\n-->\n\nafter\n"},
    {"rule_and_metadata_look_alike", "Para.\n\n---\ntitle: x\n---\n\nEnd.\n"},
    {"metadata_first", "---\ntitle: x\n\nbody: y\n---\n\nText.\n"},
    {"task_list_and_breaks", "- [x] done\n- [ ] todo\n\nline one  \nline two\n\n***\n\nlast"},
    {"unclosed_fence_at_end", "Intro line\nstill intro\n\n```cpp\nint x;\n\nint y;\n```\nafter\n  \n"
                              "~~~\nraw\n~~~\n\n- a\n- b\n\n```\nunclosed\n\ntail"},
    {"unclosed_fence_with_a_footnote", "[^f]: Note.\n\n```\ncode [^f]: x\n\nmore", true},
    {"blank_lines_with_spaces", "a\n  \n\t\nb\n \n"},
    // Found by cutting random texts: blocks that a later line ends, blank
    // lines inside open blocks, and definitions among them.
    {"blank_runs_in_html_then_a_definition",
     "<pre>\n\n\n<div>\n[^1]: note one\n<pre>\n<script>\n</script>\n\n1. [^1]\n\n\n***\n\n[^1]: note one\n", true},
    {"list_ended_by_a_quote_then_a_definition",
     "| a | b |\n- item [d]\n\n    [^1] in code\n> ```\n\n\n\n  [d]: /indented", true},
    {"definition_in_a_list_item_then_a_quote",
     "===\n- item\n\n\n\n\n  [d]: /indented\n[d]: https://d.example\n> - quoted item\n\n\n"
     "[d]: https://d.example\n\n<script>\n\n<?x\n\n",
     true},
    {"fence_look_alike_then_heading_attributes",
     "```` ```\nnot a fence\n\n# Title {#id .big}\n\nText.\n\n```\nreal\n```\n"},
    {"html_blocks", "<div>\ntext\n\n</div>\n\n<pre>\ncode\n\nmore\n</pre>\nafter\n"},
};

class StreamProperty : public ::testing::TestWithParam<Sample> {};

// However a stream is cut, it writes the same bytes: every single cut, one
// byte at a time, and random cuts (fixed seeds), each also with deltas in
// batches. They are those of the whole-text rendering unless a definition
// follows a block that uses it.
TEST_P(StreamProperty, AnyCutsWriteTheSameBytes) {
  const std::string text = GetParam().markdown;
  const std::string want = GetParam().unlike_whole_text ? streamed(text, {}) : whole(text);
  ASSERT_NE(want, "\n");
  if (!GetParam().unlike_whole_text) {
    ASSERT_EQ(streamed(text, {}), want) << "in one delta";
  }
  auto describe = [](const std::vector<std::size_t>& cuts) {
    std::string out = "cuts at";
    for (std::size_t cut : cuts) out += " " + std::to_string(cut);
    return out;
  };
  for (std::size_t cut = 1; cut < text.size(); ++cut) {
    ASSERT_EQ(streamed(text, {cut}), want) << describe({cut});
  }
  std::vector<std::size_t> every_byte;
  for (std::size_t cut = 1; cut < text.size(); ++cut) every_byte.push_back(cut);
  ASSERT_EQ(streamed(text, every_byte), want) << "one byte at a time";
  std::mt19937 random(20260331u + static_cast<unsigned>(text.size()));
  for (int trial = 0; trial < 200; ++trial) {
    std::uniform_int_distribution<std::size_t> count(1, 12), at(1, text.size() - 1);
    std::vector<std::size_t> cuts;
    for (std::size_t n = count(random); n > 0; --n) cuts.push_back(at(random));
    std::ranges::sort(cuts);
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    ASSERT_EQ(streamed(text, cuts), want) << describe(cuts);
    // The same pieces arriving in batches: judged only at a batch's end.
    std::vector<bool> at_hand(cuts.size() + 1);
    for (std::size_t i = 0; i < at_hand.size(); ++i) at_hand[i] = random() % 2 == 0;
    ASSERT_EQ(streamed(text, cuts, at_hand), want) << describe(cuts) << " in batches";
  }
  std::vector<bool> all_at_hand(every_byte.size() + 1, true);
  ASSERT_EQ(streamed(text, every_byte, all_at_hand), want) << "one byte at a time, all at hand";
}

INSTANTIATE_TEST_SUITE_P(Samples, StreamProperty, ::testing::ValuesIn(k_samples),
                         [](const auto& info) { return std::string(info.param.name); });

struct BlockEnd {
  const char* name;
  std::string before;  // the block, not yet complete
  std::string ending;  // the text that ends it
  std::string left;    // still pending after it
  std::string written = {};  // when not the block's whole-text rendering
};

void PrintTo(const BlockEnd& c, std::ostream* os) { *os << c.name; }

class StreamBlockEnd : public ::testing::TestWithParam<BlockEnd> {};

// Each block is written once the text that ends it is there, and not
// before: what is written then is the block's rendering and one line feed.
TEST_P(StreamBlockEnd, WritesTheBlockOnceItsEndIsThere) {
  const auto& c = GetParam();
  MarkdownStreamState state;
  EXPECT_EQ(push_markdown_delta(state, renderer(), c.before), std::nullopt);
  const auto written = push_markdown_delta(state, renderer(), c.ending);
  const std::string block = c.before + c.ending.substr(0, c.ending.size() - c.left.size());
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, (c.written.empty() ? render_markdown(renderer(), block) : c.written) + "\n");
  EXPECT_EQ(state.pending, c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, StreamBlockEnd,
    ::testing::Values(
        BlockEnd{"paragraph_at_the_blank_line", "Hello\nworld", "\n\n", ""},
        BlockEnd{"paragraph_with_indexes_and_boxes", "Use a[0] here, [x] and [1].", "\n\n", ""},
        BlockEnd{"fence_at_its_closing_line", "```py\nx = 1\n\n", "```\n", ""},
        BlockEnd{"heading_at_its_line_end", "## Title", "\n", ""},
        BlockEnd{"setext_heading_at_its_underline", "Title\n==", "=\n", ""},
        BlockEnd{"rule_at_its_line_end", "***", "\n", ""},
        BlockEnd{"table_at_the_blank_line", "| a | b |\n|---|---|\n| 1 | 2 |\n", "\n", ""},
        BlockEnd{"quote_at_the_blank_line", "> a\n> b\n", "\n", ""},
        BlockEnd{"list_when_a_paragraph_begins", "- a\n- b\n\n", "A", "A"},
        BlockEnd{"bullet_list_when_an_ordered_one_begins", "- a\n\n", "1", "1"},
        BlockEnd{"ordered_list_when_a_bullet_one_begins", "1. a\n\n", "-", "-"},
        BlockEnd{"list_when_a_year_begins", "1. a\n\n", "2024 ", "2024 "},
        BlockEnd{"indented_code_at_text", "    code\n\n", "x", "x"},
        // Shown where it stands, whether or not anything refers to it.
        BlockEnd{"footnote_at_text", "[^1]: Note.\n\n", "x", "x", "Note."},
        BlockEnd{"paragraph_when_a_list_interrupts_it", "Steps:\n", "- one\n", "- one\n"},
        BlockEnd{"paragraph_when_a_fence_interrupts_it", "Code:\n", "```sh\n", "```sh\n"},
        BlockEnd{"quote_when_a_heading_follows", "> q\n", "# H\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Stream, ListsWaitForTheLineAfterTheBlankLine) {
  // An item after the blank line makes the list loose, an indented line
  // goes on with it: the blank line alone settles nothing.
  for (const char* next : {"- b\n", "  more\n", "-", "1"}) {
    MarkdownStreamState state;
    const std::string list = next[0] == '1' ? "1. a\n\n" : "- a\n\n";
    EXPECT_EQ(push_markdown_delta(state, renderer(), list), std::nullopt);
    EXPECT_EQ(push_markdown_delta(state, renderer(), next), std::nullopt) << next;
  }
}

// A definition reaches only the blocks from its own on: one already
// written keeps its brackets as typed. A footnote's text shows where it
// stands, and later references to it get their numbers.
TEST(Stream, DefinitionsReachOnlyWhatIsNotWrittenYet) {
  MarkdownStreamState state;
  std::string out;
  for (std::string_view piece : {"See [d] and[^1].\n\n", "[d]: https://example.com\n\n", "[^1]: The note.\n\n",
                                 "Again [d] and[^1].\n"}) {
    out += push_markdown_delta(state, renderer(), piece).value_or("");
  }
  out += flush_markdown_stream(state, renderer()).value_or("");
  const std::string link = "\x1b[38;5;12m\x1b[4m[d](https://example.com)\x1b[0m";
  EXPECT_EQ(out, "See [d] and[^1].\n\nThe note.\n\nAgain " + link + " and[1].\n");
}

struct Split {
  const char* name;
  std::vector<std::string> deltas;
  std::string left;  // still pending after the deltas
};

void PrintTo(const Split& c, std::ostream* os) { *os << c.name; }

class StreamSplit : public ::testing::TestWithParam<Split> {};

TEST_P(StreamSplit, CutsAtSafeBoundaries) {
  const auto& c = GetParam();
  MarkdownStreamState state;
  std::string written;
  std::string text;
  for (const auto& d : c.deltas) {
    text += d;
    if (auto w = push_markdown_delta(state, renderer(), d)) written += *w;
  }
  EXPECT_EQ(state.pending, c.left);
  if (auto rest = flush_markdown_stream(state, renderer())) written += *rest;
  EXPECT_EQ(written, whole(text));
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, StreamSplit,
    ::testing::Values(
        Split{"blank_line_in_fence_is_no_boundary", {"```py\nx = 1\n\n", "y = 2\n```\nmore\n"}, "more\n"},
        // cmark keeps the block open, so "rest" is code: no cut there.
        Split{"tilde_does_not_close_backticks", {"```\na\n~~~\nrest\n"}, "```\na\n~~~\nrest\n"},
        Split{"indented_fence_counts", {"  ```\ncode\n\n   ```\nnext\n"}, "next\n"},
        Split{"long_fence_counts", {"````\na\n\n````\nnext\n"}, "next\n"},
        Split{"last_boundary_wins", {"a\n\nb\n\nc\n"}, "c\n"},
        Split{"list_waits_for_the_next_line", {"- a\n\n", "  b"}, "- a\n\n  b"},
        Split{"open_fence_waits", {"text\n\n```\nopen\n\n"}, "```\nopen\n\n"},
        Split{"table_kept_whole", {"| a |\n|---|\n", "| 1 |\n", "\n", "after\n"}, "after\n"},
        Split{"loose_list_kept_whole", {"- a\n\n- b\n\n", "  more\n"}, "- a\n\n- b\n\n  more\n"},
        Split{"list_ends_at_unindented_text", {"- a\n\n- b\n\n", "after\n"}, "after\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Stream, FlushRendersRestOrNothing) {
  MarkdownStreamState state;
  state.pending = "  \n";
  EXPECT_EQ(flush_markdown_stream(state, renderer()), std::nullopt);
  EXPECT_TRUE(state.pending.empty());
  state.pending = "**x**";
  EXPECT_EQ(flush_markdown_stream(state, renderer()), render_markdown(renderer(), "**x**") + "\n");
  EXPECT_TRUE(state.pending.empty());
}

TEST(Renderer, ThemeAndColours) {
  const auto r = load_terminal_renderer();
  ASSERT_TRUE(r.theme);
  EXPECT_EQ(r.theme->name, "base16-ocean.dark");
  ASSERT_NE(r.syntax_set, nullptr);
  const ColorTheme c;
  const std::vector<std::pair<TerminalColor, std::uint8_t>> want = {
      {c.heading, 14},        {c.emphasis, 13},     {c.strong, 11},       {c.inline_code, 10},
      {c.link, 12},           {c.quote, 8},         {c.table_border, 6},  {c.code_block_border, 8},
      {c.spinner_active, 12}, {c.spinner_done, 10}, {c.spinner_failed, 9}};
  for (const auto& [color, index] : want) EXPECT_EQ(color.index, index) << color.name;
}

}  // namespace
}  // namespace velk::cli
