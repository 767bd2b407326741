#include "velk-cli/render.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/highlight.h"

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

TEST(Stream, RendersOnlyCompleteBlocks) {
  MarkdownStreamState state;
  EXPECT_EQ(push_markdown_delta(state, renderer(), "Hello"), std::nullopt);
  auto out = push_markdown_delta(state, renderer(), "\n\nWor");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, render_markdown(renderer(), "Hello\n\n"));
  EXPECT_EQ(state.pending, "Wor");
}

// The cut points a whole rescan of the pending text finds; the streaming
// state remembers what it scanned, and must cut exactly here.
std::optional<std::size_t> rescan_boundary(std::string_view pending) {
  std::optional<std::size_t> boundary;
  bool in_fence = false;
  std::size_t pos = 0;
  while (pos < pending.size()) {
    auto nl = pending.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? pending.size() : nl + 1;
    std::string_view line = pending.substr(pos, end - pos);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with("```") || line.starts_with("~~~")) {
      if (in_fence) boundary = end;
      in_fence = !in_fence;
    } else if (line.find_first_not_of(" \t\r\n") == std::string_view::npos && !in_fence) {
      boundary = end;
    }
    pos = end;
  }
  return boundary;
}

TEST(Stream, RememberedScanCutsWhereARescanWould) {
  const std::string doc =
      "Intro line\nstill intro\n\n```cpp\nint x;\n\nint y;\n```\nafter\n  \n"
      "~~~\nraw\n~~~\n\n- a\n- b\n\n```\nunclosed\n\ntail";
  for (std::size_t step : {1u, 2u, 3u, 5u, 7u, 11u, 64u}) {
    SCOPED_TRACE(step);
    MarkdownStreamState state;
    std::string reference_pending;
    for (std::size_t i = 0; i < doc.size(); i += step) {
      const std::string delta = doc.substr(i, step);
      reference_pending += delta;
      std::optional<std::string> want;
      if (auto cut = rescan_boundary(reference_pending)) {
        want = render_markdown(renderer(), reference_pending.substr(0, *cut));
        reference_pending.erase(0, *cut);
      }
      EXPECT_EQ(push_markdown_delta(state, renderer(), delta), want) << "at byte " << i;
      ASSERT_EQ(state.pending, reference_pending);
    }
  }
}

struct Split {
  const char* name;
  std::vector<std::string> deltas;
  std::vector<std::string> rendered_prefixes;  // the source of each rendering, in order
  std::string left;
};

class StreamSplit : public ::testing::TestWithParam<Split> {};

TEST_P(StreamSplit, CutsAtSafeBoundaries) {
  const auto& c = GetParam();
  MarkdownStreamState state;
  std::vector<std::string> got;
  for (const auto& d : c.deltas) {
    if (auto r = push_markdown_delta(state, renderer(), d)) got.push_back(*r);
  }
  std::vector<std::string> want;
  for (const auto& p : c.rendered_prefixes) want.push_back(render_markdown(renderer(), p));
  EXPECT_EQ(got, want);
  EXPECT_EQ(state.pending, c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, StreamSplit,
    ::testing::Values(
        Split{"blank_line_in_fence_is_no_boundary",
              {"```py\nx = 1\n\n", "y = 2\n```\nmore"},
              {"```py\nx = 1\n\ny = 2\n```\n"},
              "more"},
        Split{"tilde_closes_backticks", {"```\na\n~~~\nrest"}, {"```\na\n~~~\n"}, "rest"},
        Split{
            "indented_fence_counts", {"  ```\ncode\n\n   ```\n"}, {"  ```\ncode\n\n   ```\n"}, ""},
        Split{"long_fence_counts", {"````\na\n\n````\n"}, {"````\na\n\n````\n"}, ""},
        Split{"last_boundary_wins", {"a\n\nb\n\nc"}, {"a\n\nb\n\n"}, "c"},
        Split{"trailing_blank_piece", {"a\n  "}, {"a\n  "}, ""},
        Split{"open_fence_waits", {"text\n\n```\nopen\n\n"}, {"text\n\n"}, "```\nopen\n\n"},
        Split{"table_kept_whole",
              {"| a |\n|---|\n", "| 1 |\n", "\n"},
              {"| a |\n|---|\n| 1 |\n\n"},
              ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Stream, FlushRendersRestOrNothing) {
  MarkdownStreamState state;
  state.pending = "  \n";
  EXPECT_EQ(flush_markdown_stream(state, renderer()), std::nullopt);
  EXPECT_TRUE(state.pending.empty());
  state.pending = "**x**";
  EXPECT_EQ(flush_markdown_stream(state, renderer()), render_markdown(renderer(), "**x**"));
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
