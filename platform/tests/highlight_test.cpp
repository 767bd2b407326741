#include "platform/highlight.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/support/style_sheet.h"

namespace velk::platform {
namespace {

const Theme& ocean() {
  static const auto theme = find_builtin_theme("base16-ocean.dark");
  return *theme;
}

const Grammar& grammar(std::string_view token) {
  const Grammar* g = SyntaxSet::builtin().find_by_token(token);
  if (!g) throw std::runtime_error("no grammar for " + std::string(token));
  return *g;
}

// The scopes of the token that covers byte `at` of `line`.
std::vector<std::string> scopes_at(const std::vector<LineHighlighter::Token>& tokens,
                                   std::size_t at) {
  for (const auto& t : tokens) {
    if (t.start <= at && at < t.end) return t.scopes;
  }
  return {};
}

bool has_scope_prefix(const std::vector<std::string>& scopes, std::string_view prefix) {
  return std::any_of(scopes.begin(), scopes.end(),
                     [&](const auto& s) { return s.starts_with(prefix); });
}

std::vector<std::vector<LineHighlighter::Token>> tokenize(std::string_view token,
                                                          std::vector<std::string> lines) {
  LineHighlighter h(grammar(token), ocean());
  std::vector<std::vector<LineHighlighter::Token>> out;
  for (const auto& line : lines) {
    auto t = h.tokenize_line(line);
    EXPECT_TRUE(t) << t.error().message;
    out.push_back(t ? *t : std::vector<LineHighlighter::Token>{});
  }
  return out;
}

TEST(SyntaxSet, LooksUpByExtensionAliasAndName) {
  const auto& set = SyntaxSet::builtin();
  struct Case {
    const char* token;
    const char* name;
  };
  for (const auto& c : std::vector<Case>{{"cpp", "cpp"},
                                         {"C++", "cpp"},
                                         {"py", "python"},
                                         {"Python", "python"},
                                         {"rs", "rust"},
                                         {"js", "javascript"},
                                         {"JSON", "json"},
                                         {"sh", "shellscript"},
                                         {"bash", "shellscript"},
                                         {"md", "markdown"},
                                         {"txt", "text"}}) {
    const Grammar* g = set.find_by_token(c.token);
    ASSERT_NE(g, nullptr) << c.token;
    EXPECT_EQ(g->name(), c.name) << c.token;
  }
  EXPECT_EQ(set.find_by_token("no-such-language"), nullptr);
  EXPECT_EQ(set.find_by_token("rust ignore"), nullptr);
  EXPECT_EQ(set.find_by_token(""), nullptr);
  EXPECT_EQ(set.plain_text().scope_name(), "text.plain");
  ASSERT_NE(set.find_by_scope("source.cpp"), nullptr);
}

TEST(LineHighlighter, PlainTextIsOneFragmentInTheForeground) {
  LineHighlighter h(SyntaxSet::builtin().plain_text(), ocean());
  auto f = h.highlight_line("int x = 1; // hi\n");
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 1u);
  EXPECT_EQ((*f)[0].text, "int x = 1; // hi\n");
  EXPECT_EQ((*f)[0].style.foreground, (Rgba{0xc0, 0xc5, 0xce, 255}));
}

TEST(LineHighlighter, BlockCommentCarriesOverLines) {
  LineHighlighter h(grammar("c"), ocean());
  auto first = h.highlight_line("/* open\n");
  auto middle = h.highlight_line("   still comment\n");
  auto last = h.highlight_line("*/ int x;\n");
  ASSERT_TRUE(first && middle && last);
  const Rgba comment{0x65, 0x73, 0x7e, 255};
  ASSERT_EQ(middle->size(), 1u);
  EXPECT_EQ((*middle)[0].style.foreground, comment);
  EXPECT_EQ((*last)[0].text, "*/");
  EXPECT_EQ((*last)[0].style.foreground, comment);
  auto keyword =
      std::find_if(last->begin(), last->end(), [](const auto& f) { return f.text == "int"; });
  ASSERT_NE(keyword, last->end());
  EXPECT_EQ(keyword->style.foreground, (Rgba{0xb4, 0x8e, 0xad, 255}));  // storage
}

TEST(LineHighlighter, ResetStartsANewText) {
  LineHighlighter h(grammar("c"), ocean());
  ASSERT_TRUE(h.highlight_line("/* never closed\n"));
  h.reset();
  auto t = h.tokenize_line("int x;\n");
  ASSERT_TRUE(t);
  EXPECT_FALSE(has_scope_prefix(scopes_at(*t, 0), "comment"));
  EXPECT_TRUE(has_scope_prefix(scopes_at(*t, 0), "storage.type"));
}

TEST(LineHighlighter, FragmentsCoverTheLine) {
  LineHighlighter h(grammar("cpp"), ocean());
  const std::string line = "std::string s = \"hi\"; // note";
  auto f = h.highlight_line(line);
  ASSERT_TRUE(f);
  std::string joined;
  for (const auto& piece : *f) joined += piece.text;
  EXPECT_EQ(joined, line);
  auto string = std::find_if(f->begin(), f->end(), [](const auto& p) {
    return p.text.find("hi") != std::string_view::npos;
  });
  ASSERT_NE(string, f->end());
  EXPECT_EQ(string->style.foreground, (Rgba{0xa3, 0xbe, 0x8c, 255}));
}

TEST(LineHighlighter, BrokenUtf8IsHighlightedNotFollowedPastTheLine) {
  // A lead byte of a four-byte sequence near the end once made a match end
  // past the line.
  for (const char* token : {"pug", "cpp", "md", "js"}) {
    LineHighlighter h(grammar(token), ocean());
    for (const std::string line : {"\t polece\xf1!", "x \xf1!\n", "\xe2\x82 \"\xff\" \xef\xbf\xbd"}) {
      auto f = h.highlight_line(line);
      ASSERT_TRUE(f) << token;
      std::string joined;
      for (const auto& piece : *f) joined += piece.text;
      EXPECT_EQ(joined, line) << token;
    }
  }
}

TEST(LineHighlighter, EmbeddedGrammarAndBackReferencedFence) {
  // Markdown fences end on a pattern built from the opening fence, and the
  // fenced code is tokenised by the included JavaScript grammar.
  auto t = tokenize("md", {"````js\n", "var a = 1;\n", "```\n", "````\n", "after *em*\n"});
  EXPECT_TRUE(has_scope_prefix(scopes_at(t[1], 0), "storage.type"));
  // Three marks do not close four: the code's while condition ends, the fence does not.
  EXPECT_TRUE(has_scope_prefix(scopes_at(t[2], 0), "markup.fenced_code"));
  EXPECT_FALSE(has_scope_prefix(scopes_at(t[2], 0), "meta.embedded"));
  EXPECT_TRUE(has_scope_prefix(scopes_at(t[3], 0), "markup.fenced_code"));
  EXPECT_FALSE(has_scope_prefix(scopes_at(t[4], 0), "markup.fenced_code"));
  EXPECT_TRUE(has_scope_prefix(scopes_at(t[4], 7), "markup.italic"));
}

TEST(LineHighlighter, BeginWhileEndsWhenTheConditionFails) {
  auto t = tokenize("md", {"> quoted\n", "> more\n", "plain\n"});
  EXPECT_TRUE(has_scope_prefix(scopes_at(t[0], 3), "markup.quote"));
  EXPECT_TRUE(has_scope_prefix(scopes_at(t[1], 3), "markup.quote"));
  EXPECT_FALSE(has_scope_prefix(scopes_at(t[2], 0), "markup.quote"));
}

TEST(LineHighlighter, CapturesWithNestedPatterns) {
  // Python's f-string interpolation is matched inside the string's captures.
  auto t = tokenize("py", {"x = f\"a{b}c\"\n"});
  EXPECT_TRUE(has_scope_prefix(scopes_at(t[0], 4), "string"));
  EXPECT_TRUE(has_scope_prefix(scopes_at(t[0], 8), "meta.fstring") ||
              has_scope_prefix(scopes_at(t[0], 8), "constant.character.format"));
}

// Each bound of the budget ends a line as over budget (or stopped), and
// leaves the highlighter as it was: the next line within the bounds
// highlights as if the failed one (which would close a comment) had not
// come.
TEST(LineHighlighter, BudgetBoundsEachLine) {
  using Kind = HighlightError::Kind;
  std::string chain;  // backtracks past the engine's step limits in C#
  for (int i = 0; i <= 50; ++i) chain += "a" + std::to_string(i) + " < ";
  struct Case {
    const char* name;
    const char* token;
    std::string line;
    HighlightBudget budget;
    Kind kind;
  };
  HighlightBudget no_work;
  no_work.base = no_work.per_line = no_work.per_byte = 0;
  HighlightBudget stopped;
  stopped.stop = [] { return true; };
  HighlightBudget short_lines;
  short_lines.max_line_bytes = 8;
  const std::vector<Case> cases = {
      {"engine_steps", "csharp", "*/ " + chain + "z;\n", HighlightBudget{}, Kind::over_budget},
      {"line_length", "cpp", "*/ int value = 1;\n", short_lines, Kind::over_budget},
      {"work", "cpp", "*/ int value = 1;\n", no_work, Kind::over_budget},
      {"stop", "cpp", "*/ int value = 1;\n", stopped, Kind::stopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineHighlighter h(grammar(c.token), ocean());
    ASSERT_TRUE(h.highlight_line("/* open\n"));
    h.set_budget(c.budget);
    auto f = h.highlight_line(c.line);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, c.kind) << f.error().message;
    h.set_budget(HighlightBudget{});
    auto t = h.tokenize_line("still */ int x;\n");
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_TRUE(has_scope_prefix(scopes_at(*t, 0), "comment"));
  }
}

// The work of each line, highlighted as one text with no work bound.
std::vector<std::uint64_t> work_after_each_line(LineHighlighter& h, const std::vector<std::string>& lines) {
  HighlightBudget unbounded;
  unbounded.base = unbounded.backtracking_base = unbounded.max_backtracking = UINT64_MAX;
  h.set_budget(unbounded);
  h.reset();
  std::vector<std::uint64_t> out;
  for (const auto& line : lines) {
    auto f = h.highlight_line(line);
    EXPECT_TRUE(f) << f.error().message;
    out.push_back(h.work_done());
  }
  return out;
}

// The work is counted, not timed: a text takes the same work on every run
// and in every highlighter, and a budget of exactly the work of its first k
// lines colours those and makes line k the first one left plain, each time.
TEST(LineHighlighter, WorkBudgetEndsAtTheSameLineOnEveryRun) {
  const auto lines = velk::test::style_sheet_lines(240);
  LineHighlighter h(grammar("css"), ocean());
  const auto work = work_after_each_line(h, lines);
  ASSERT_EQ(std::adjacent_find(work.begin(), work.end(), std::greater_equal<>()), work.end())
      << "every line takes some work";
  // Again after a reset, and in a highlighter of its own: the same.
  EXPECT_EQ(work_after_each_line(h, lines), work);
  LineHighlighter other(grammar("css"), ocean());
  EXPECT_EQ(work_after_each_line(other, lines), work);

  for (const std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{57}, lines.size() - 1}) {
    SCOPED_TRACE(k);
    HighlightBudget budget;
    budget.base = k == 0 ? 0 : work[k - 1];
    budget.per_line = budget.per_byte = 0;
    budget.backtracking_base = budget.max_backtracking = UINT64_MAX;
    for (int run = 0; run < 2; ++run) {
      h.set_budget(budget);
      h.reset();
      std::size_t first_plain = lines.size();
      for (std::size_t i = 0; i < lines.size() && first_plain == lines.size(); ++i) {
        auto f = h.highlight_line(lines[i]);
        if (!f) {
          EXPECT_EQ(f.error().kind, HighlightError::Kind::over_budget) << f.error().message;
          first_plain = i;
        }
      }
      EXPECT_EQ(first_plain, k);
    }
  }
}

// Lines that each make a pattern backtrack deep from one start position,
// though within the engine's limits, run out of the default budget early,
// at the same line every time: "a0 < a1 < … < a10 < z;" counts as the
// engine's whole limits, and longer names, which keep each search under
// them, count as deep backtracking, bounded apart.
TEST(LineHighlighter, DeepBacktrackingRunsOutOfBudgetEarly) {
  // Each "<" may open type arguments.
  const auto comparisons = [](std::string_view name, int terms) {
    std::string out;
    for (int i = 0; i <= terms; ++i) out += std::string(name) + std::to_string(i) + " < ";
    return out + "z;\n";
  };
  for (const auto& [line, within] : {std::pair{comparisons("a", 10), std::size_t{200}},
                                     std::pair{comparisons("abcdef", 8), std::size_t{400}}}) {
    SCOPED_TRACE(line);
    std::vector<std::size_t> cut_at;
    for (int run = 0; run < 2; ++run) {
      LineHighlighter h(grammar("cs"), ocean());
      std::size_t at = 0;
      for (; at < 1000; ++at) {
        auto f = h.highlight_line(line);
        if (!f) {
          EXPECT_EQ(f.error().kind, HighlightError::Kind::over_budget) << f.error().message;
          break;
        }
      }
      cut_at.push_back(at);
    }
    EXPECT_GT(cut_at[0], 0u);
    EXPECT_LT(cut_at[0], within);
    EXPECT_EQ(cut_at[1], cut_at[0]);
  }
}

// A long block of lines that each backtrack deep, but less than the
// allowance per line, is stopped by the cap on the whole block: the line
// that takes the deep backtracking past max_backtracking is the first one
// left plain, though the allowance by lines alone was never reached.
// Uncapped, all 3,000 lines would be coloured.
TEST(LineHighlighter, DeepBacktrackingOfALongBlockStopsAtTheCap) {
  std::string line;  // "abcdef0 < … < abcdef6 < z;": each "<" may open type arguments
  for (int i = 0; i <= 6; ++i) line += "abcdef" + std::to_string(i) + " < ";
  line += "z;\n";
  const HighlightBudget budget;
  LineHighlighter h(grammar("cs"), ocean());
  std::uint64_t before = 0;
  std::size_t lines = 0;
  for (; lines < 3000; ++lines) {
    before = h.backtracking_done();
    auto f = h.highlight_line(line);
    if (!f) {
      EXPECT_EQ(f.error().kind, HighlightError::Kind::over_budget) << f.error().message;
      break;
    }
  }
  ASSERT_LT(lines, 3000u) << "backtracking " << h.backtracking_done();
  EXPECT_GT(lines, 1000u);
  EXPECT_LE(before, budget.max_backtracking);
  EXPECT_GT(h.backtracking_done(), budget.max_backtracking);
  EXPECT_LT(h.backtracking_done(),
            budget.backtracking_base + budget.backtracking_per_line * (lines + 1));
}

// A long run of spaces and tabs, or of one punctuation character, which
// patterns scan to its end from each position in it without a step the
// engine counts (seconds a line), is charged before the line is searched:
// under the default budget such a line is left plain at once. Runs of
// letters or digits, and runs of a few hundred, as real files hold, stay
// coloured.
TEST(LineHighlighter, LongRunsOfOneCharacterAreChargedBeforeTheSearch) {
  const std::string spaces(16'000, ' ');
  struct Case {
    const char* token;
    std::string line;
    bool coloured;
  };
  const std::vector<Case> cases = {
      {"cpp", "auto f() -> " + spaces + "\n", false},
      {"sh",
       "echo " +
           [] {
             std::string mixed;
             for (int i = 0; i < 8'000; ++i) mixed += " \t";
             return mixed;
           }() +
           "\n",
       false},
      {"sh", "echo " + spaces + "\n", false},
      {"powershell", std::string(16'000, '-') + "\n", false},
      {"php", "<?php " + std::string(16'000, '$') + "\n", false},
      {"xml", "<image href=\"data:image/png;base64,iVBOR" + std::string(4'000, 'A') + "=\"/>\n",
       true},
      {"cpp", "// " + std::string(255, '-') + "\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.token) + " " + c.line.substr(0, 12));
    LineHighlighter h(grammar(c.token), ocean());
    ASSERT_TRUE(h.highlight_line("x = 1;\n"));
    auto f = h.highlight_line(c.line);
    EXPECT_EQ(f.has_value(), c.coloured);
    if (!f) {
      EXPECT_EQ(f.error().kind, HighlightError::Kind::over_budget) << f.error().message;
    }
  }
}

// A pattern a long line sends up the step ladder comes down within a few
// searches: the lines after it are charged little more than after a short
// one (a command's help file: one long example command in a block scalar,
// then many short keys).
TEST(LineHighlighter, LinesAfterALongOneAreChargedLittleMore) {
  const auto help_file = [](const std::string& command) {
    std::vector<std::string> lines = {
        "- release_tracks: [BETA]\n",
        "  help_text:\n",
        "    brief: Create a new spoke.\n",
        "    examples: |\n",
        "      To create a spoke in region ``us-central1'', run:\n",
        "\n",
        "        $ {command} my-spoke " + command + "\n",
        "\n",
        "  arguments:\n",
    };
    for (int i = 0; i < 40; ++i) {
      lines.push_back("    - arg_name: tunnel-" + std::to_string(i) + "\n");
      lines.push_back("      api_field: googleCloudNetworkconnectivityV1betaSpoke.linkedVpnTunnels.uris\n");
      lines.push_back("      help_text: HA VPN tunnels that the spoke provides connectivity to.\n");
    }
    return lines;
  };
  std::string long_command = "--hub=\"https://www.googleapis.com/networkconnectivity/v1beta/projects/my-project/"
                             "locations/global/hubs/my-hub\" --region=us-central1 --vpn-tunnels=";
  for (int i = 1; i <= 2; ++i) {
    long_command += "https://www.googleapis.com/compute/v1/projects/my-project/regions/us-central1/vpnTunnels/"
                    "vpn-tunnel" + std::to_string(i) + ",";
  }
  long_command += " --site-to-site-data-transfer";
  const auto long_text = help_file(long_command);
  const auto short_text = help_file("--hub=my-hub");
  const std::size_t example = 6;
  LineHighlighter h(grammar("yaml"), ocean());
  const auto long_work = work_after_each_line(h, long_text);
  const auto short_work = work_after_each_line(h, short_text);
  const auto long_line = long_work[example] - long_work[example - 1];
  ASSERT_GT(long_line, 4 * (short_work[example] - short_work[example - 1]));
  const auto long_tail = long_work.back() - long_work[example];
  const auto short_tail = short_work.back() - short_work[example];
  EXPECT_LE(long_tail, short_tail + 6 * long_line) << "long line " << long_line << ", short tail " << short_tail;
}

// A long style sheet, of the grammar that costs most per line, is coloured
// whole by the default budget and takes half of it at most at any line, of
// the work and of the deep backtracking.
TEST(LineHighlighter, DefaultBudgetColoursALongStyleSheetWithRoomToSpare) {
  const auto lines = velk::test::style_sheet_lines(1000);
  LineHighlighter h(grammar("css"), ocean());
  const HighlightBudget budget;
  std::uint64_t bytes = 0;
  double peak = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto f = h.highlight_line(lines[i]);
    ASSERT_TRUE(f) << "line " << i << ": " << f.error().message;
    bytes += lines[i].size();
    const double allowed = static_cast<double>(budget.base) + static_cast<double>(budget.per_line) * (i + 1.0) +
                           static_cast<double>(budget.per_byte) * static_cast<double>(bytes);
    const double backtracking_allowed =
        std::min(static_cast<double>(budget.max_backtracking),
                 static_cast<double>(budget.backtracking_base) +
                     static_cast<double>(budget.backtracking_per_line) * (i + 1.0));
    peak = std::max({peak, static_cast<double>(h.work_done()) / allowed,
                     static_cast<double>(h.backtracking_done()) / backtracking_allowed});
  }
  EXPECT_LE(peak, 0.5);
}

TEST(Theme, SelectorsAndHexColours) {
  EXPECT_EQ(parse_hex_color("#fff"), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(parse_hex_color("#11223380"), (Rgba{0x11, 0x22, 0x33, 0x80}));
  EXPECT_EQ(parse_hex_color("123456"), std::nullopt);
  EXPECT_EQ(parse_hex_color("#12345"), std::nullopt);
  EXPECT_EQ(find_builtin_theme("no-such-theme"), nullptr);

  Theme theme;
  theme.foreground = Rgba{1, 1, 1, 255};
  theme.background = Rgba{2, 2, 2, 255};
  theme.rules.push_back(ThemeRule{"", "string", Rgba{10, 0, 0, 255}, std::nullopt, std::nullopt});
  theme.rules.push_back(
      ThemeRule{"", "string.quoted.double", Rgba{20, 0, 0, 255}, std::nullopt, std::nullopt});
  theme.rules.push_back(ThemeRule{"", "string - string.quoted.single", std::nullopt,
                                  Rgba{3, 3, 3, 255}, std::nullopt});
  theme.rules.push_back(
      ThemeRule{"", "source.js punctuation", Rgba{30, 0, 0, 255}, std::nullopt, std::nullopt});
  LineHighlighter h(grammar("js"), theme);
  auto f = h.highlight_line("'a' + \"b\"\n");
  ASSERT_TRUE(f);
  auto find = [&](std::string_view text) {
    auto it = std::find_if(f->begin(), f->end(), [&](const auto& p) { return p.text == text; });
    return it == f->end() ? HighlightStyle{} : it->style;
  };
  // The most specific rule wins; a rule that sets only the background keeps
  // the foreground of the others; an exclusion keeps a rule off.
  EXPECT_EQ(find("b").foreground, (Rgba{20, 0, 0, 255}));
  EXPECT_EQ(find("b").background, (Rgba{3, 3, 3, 255}));
  EXPECT_EQ(find("a").foreground, (Rgba{10, 0, 0, 255}));
  EXPECT_EQ(find("a").background, (Rgba{2, 2, 2, 255}));
  EXPECT_EQ(find("\"").foreground, (Rgba{30, 0, 0, 255}));
}

TEST(LineHighlighter, SharedBetweenThreads) {
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      LineHighlighter h(grammar(i % 2 ? "go" : "ts"), ocean());
      for (int n = 0; n < 50; ++n) {
        if (!h.highlight_line("func main() { let x = \"s\" } // c\n")) return;
      }
      ok[static_cast<std::size_t>(i)] = 1;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, std::vector<int>(4, 1));
}

// Every packed grammar inflates, every pattern in it compiles, and a small
// sample highlights line by line with fragments covering each line. The
// grammars are checked in eight parts, tests of their own that run side by
// side: together they take seconds alone and minutes on a busy machine.
constexpr std::size_t k_grammar_parts = 8;
class SyntaxSetParts : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SyntaxSetParts, EveryPackedGrammarLoadsAndHighlights) {
  const auto grammars = SyntaxSet::builtin().grammars();
  ASSERT_GT(grammars.size(), 200u) << "grammar pack missing: run scripts/setup";
  const std::vector<std::string> sample = {
      "# heading -- comment /* block\n",  "  let x = \"str\\n\" + 'c' + 42; // end */\n",
      "<tag attr=\"v\">{{ x }}</tag>\n",  "def f(a, b):\n",
      "\treturn [a, b] if a else None\n", "",
  };
  for (std::size_t i = GetParam(); i < grammars.size(); i += k_grammar_parts) {
    const Grammar* g = grammars[i];
    SCOPED_TRACE(std::string(g->name()));
    auto checked = g->check();
    EXPECT_TRUE(checked) << checked.error().message;
    LineHighlighter h(*g, ocean());
    for (const auto& line : sample) {
      auto f = h.highlight_line(line);
      ASSERT_TRUE(f) << f.error().message;
      std::string joined;
      for (const auto& piece : *f) joined += piece.text;
      EXPECT_EQ(joined, line);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Eighths, SyntaxSetParts, ::testing::Range(std::size_t{0}, k_grammar_parts));

}  // namespace
}  // namespace velk::platform
