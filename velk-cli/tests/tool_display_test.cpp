/*
 * Pins the exact text that the tool display helpers give the terminal, ANSI colours included. It
 * covers the truncation helpers, the path and edit-preview helpers, the boxed header drawn for a
 * tool call and the one-line summaries of results, including interrupted runs. Several tests feed
 * in model-supplied control and invisible characters and check that they are dropped or shown as
 * <U+XXXX> codes. Expected boxes are rebuilt by the local box helper, so a change to the box
 * layout shows up in every render_tool_call test at once.
 */
#include "velk-cli/tool_display.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace velk::cli {
namespace {

// The markers and the notice are taken from the header's constants, so the expected strings follow
// any change to them.
const std::string ok(k_success_marker);
const std::string bad(k_failure_marker);
const std::string notice(k_truncation_notice);

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// numbered_lines(3) is "l1\nl2\nl3\n", ending in a line feed.
std::string numbered_lines(std::size_t count) {
  std::string out;
  for (std::size_t i = 1; i <= count; ++i) out += "l" + std::to_string(i) + "\n";
  return out;
}

TEST(TruncateForDisplay, CutsAtTheLimitMinusOne) {
  EXPECT_EQ(truncate_for_display(repeat("a", 159), 160), repeat("a", 159));
  // A text of exactly the limit is cut: 160 a's become 159 a's plus an ellipsis, so the result is
  // never longer than the limit.
  EXPECT_EQ(truncate_for_display(repeat("a", 160), 160), repeat("a", 159) + "\u2026");
  // Characters, not bytes.
  EXPECT_EQ(truncate_for_display(repeat("\u00e9", 5), 5), repeat("\u00e9", 4) + "\u2026");
  // Empty text stays empty even at a limit of one.
  EXPECT_EQ(truncate_for_display("", 1), "");
}

TEST(TruncateToolOutput, LineAndCharacterLimits) {
  // Text made only of line feeds becomes empty; below, a CR before a line feed is dropped and
  // trailing blank lines go.
  EXPECT_EQ(truncate_tool_output("\n\n\n", 60, 4000), "");
  EXPECT_EQ(truncate_tool_output("a\r\nb\n\n", 60, 4000), "a\nb");
  std::string sixty;
  for (std::size_t i = 1; i <= 60; ++i) sixty += (i > 1 ? "\n" : "") + ("l" + std::to_string(i));
  // Exactly 60 lines fit a limit of 60 with no notice, and the final line feed is dropped.
  EXPECT_EQ(truncate_tool_output(numbered_lines(60), 60, 4000), sixty);
  // Of 100 lines the first 60 are kept, and the notice follows on a line of its own.
  EXPECT_EQ(truncate_tool_output(numbered_lines(100), 60, 4000), sixty + "\n" + notice);
  // Separators count: "ab" + "\n" + "cd" needs 5 characters.
  EXPECT_EQ(truncate_tool_output("ab\ncd", 60, 5), "ab\ncd");
  // With a limit of 4, "ab" and its separator use 3 characters, so only "c" of the second line
  // fits before the notice. With 3, "ab\n" fills the limit and nothing of the second line is kept.
  EXPECT_EQ(truncate_tool_output("ab\ncd", 60, 4), "ab\nc\n" + notice);
  EXPECT_EQ(truncate_tool_output("ab\ncd", 60, 3), "ab\n" + notice);
  // A single line of 4001 characters is cut to 4000, then the notice.
  EXPECT_EQ(truncate_tool_output(repeat("x", 4001), 60, 4000), repeat("x", 4000) + "\n" + notice);
  // A line limit of zero keeps nothing but the notice.
  EXPECT_EQ(truncate_tool_output("a\nb", 0, 4000), notice);
}

TEST(ToolInputPath, FirstPresentKeyDecides) {
  // file_path and filePath each win over path, whatever the key order in the JSON.
  EXPECT_EQ(tool_input_path(nlohmann::json{{"path", "p"}, {"file_path", "f"}}), "f");
  EXPECT_EQ(tool_input_path(nlohmann::json{{"filePath", "c"}, {"path", "p"}}), "c");
  // The winning key is used even when its value is not a string: the result is ? and path is not
  // consulted.
  EXPECT_EQ(tool_input_path(nlohmann::json{{"file_path", 3}, {"path", "p"}}), "?");
  EXPECT_EQ(tool_input_path(nlohmann::json{{"path", ""}}), "");
  // A bare JSON string has no keys to read, so ? is returned.
  EXPECT_EQ(tool_input_path(nlohmann::json("src/main.rs")), "?");
}

TEST(EditPreview, FirstNonBlankLines) {
  // Two empty sides give no preview at all.
  EXPECT_EQ(edit_preview("", ""), std::nullopt);
  // Leading blank and whitespace-only lines are skipped and the CR of a CRLF is dropped. Only the
  // first non-blank line of each side shows: red with "- ", green with "+ ".
  EXPECT_EQ(edit_preview("\n  \nold line\r\nmore", "new"),
            "\x1b[38;5;203m- old line\x1b[0m\n\x1b[38;5;70m+ new\x1b[0m");
  // An empty old side still shows "- " when the new side has text. The 80-character new line is
  // cut to 71 plus an ellipsis, as with a limit of 72.
  EXPECT_EQ(edit_preview("", repeat("n", 80)),
            "\x1b[38;5;203m- \x1b[0m\n\x1b[38;5;70m+ " + repeat("n", 71) + "\u2026\x1b[0m");
}

// The expected box has a grey top edge with the name in bold cyan, one line holding the detail,
// and a bottom edge of name.size() + 8 rules. name.size() counts bytes of the name as displayed,
// so "x<U+200D>" gets 17.
std::string box(std::string_view name, std::string_view detail) {
  return "\x1b[38;5;245m\u256D\u2500 \x1b[1;36m" + std::string(name) + "\x1b[0;38;5;245m \u2500\u256E\x1b[0m\n" +
         "\x1b[38;5;245m\u2502\x1b[0m " + std::string(detail) + "\n\x1b[38;5;245m\u2570" +
         repeat("\u2500", name.size() + 8) + "\u256F\x1b[0m";
}

TEST(RenderToolCall, DetailPerToolKind) {
  struct Case {
    std::string name;
    std::string input;
    std::string detail;
  };
  // bash shows the command on a dark background, an empty command gives an empty detail, and 200
  // c's are cut to 159 plus an ellipsis. Write counts content lines ("x\ny\n" is 2, none is 0).
  // Edit previews old and new; a non-string old_string leaves both sides empty, so oldString is
  // ignored and no preview shows. Glob without a path says "in ."; a missing or non-string pattern
  // or query shows ?. Other tools show sorted compact JSON or trimmed text, cut to 95 characters
  // plus an ellipsis.
  const Case cases[] = {
      {"bash", R"({"command":"ls -la"})", "\x1b[48;5;236;38;5;255m $ ls -la \x1b[0m"},
      {"bash", R"({"command":""})", ""},
      {"bash", R"({"command":")" + repeat("c", 200) + "\"}",
       "\x1b[48;5;236;38;5;255m $ " + repeat("c", 159) + "\u2026 \x1b[0m"},
      {"read_file", R"({"path":"src/main.rs"})", "\x1b[2m\U0001F4C4 Reading src/main.rs\u2026\x1b[0m"},
      {"write_file", R"({"path":"a.txt","content":"x\ny\n"})",
       "\x1b[1;32m\u270F\uFE0F Writing a.txt\x1b[0m \x1b[2m(2 lines)\x1b[0m"},
      {"Write", R"({"file_path":"b"})", "\x1b[1;32m\u270F\uFE0F Writing b\x1b[0m \x1b[2m(0 lines)\x1b[0m"},
      {"edit_file", R"({"path":"e.rs","old_string":"a","newString":"b"})",
       "\x1b[1;33m\U0001F4DD Editing e.rs\x1b[0m\n\x1b[38;5;203m- a\x1b[0m\n\x1b[38;5;70m+ b\x1b[0m"},
      {"Edit", R"({"file_path":"e.rs","old_string":1,"oldString":"ignored"})",
       "\x1b[1;33m\U0001F4DD Editing e.rs\x1b[0m"},
      {"glob_search", R"({"pattern":"**/*.rs"})", "\U0001F50E Glob **/*.rs\n\x1b[2min .\x1b[0m"},
      {"Grep", R"({"path":"src"})", "\U0001F50E Grep ?\n\x1b[2min src\x1b[0m"},
      {"WebSearch", R"({"query":""})", ""},
      {"web_search", R"({"q":1})", "?"},
      {"TodoWrite", R"({"todos":[],"b":1, "a":"x"})", R"({"a":"x","b":1,"todos":[]})"},
      {"Custom", "  not json  ", "not json"},
      {"Custom", R"({"v":")" + repeat("v", 100) + "\"}", R"({"v":")" + repeat("v", 89) + "\u2026"},
  };
  for (const auto& c : cases) {
    // Each failure names the tool and input of its case.
    EXPECT_EQ(render_tool_call(c.name, c.input), box(c.name, c.detail)) << c.name << " " << c.input;
  }
  // A four-byte name: twelve rules on the bottom edge.
  EXPECT_NE(render_tool_call("bash", "{}").find("\u2570" + repeat("\u2500", 12) + "\u256F"), std::string::npos);
}

TEST(RenderToolCall, ControlCharactersOfTheModelNeverReachTheTerminal) {
  // The JSON escapes decode to ESC, CR and the C1 byte 0x9B; all three are dropped from the
  // command, leaving the visible "[2J" text.
  EXPECT_EQ(render_tool_call("bash", R"({"command":"echo \u001b[2Jhi\r\u009b"})"),
            box("bash", "\x1b[48;5;236;38;5;255m $ echo [2Jhi \x1b[0m"));
  // The tool name loses its ESC too, and input that is not JSON is trimmed and has its BEL
  // dropped.
  EXPECT_EQ(render_tool_call("x\x1b", "raw \x07text"), box("x", "raw text"));
}

// A terminal that applies the bidirectional algorithm would show another
// order than the one that runs: the box shows the codes instead.
TEST(RenderToolCall, InvisibleCharactersShowAsTheirCodes) {
  // Directional overrides, isolates and zero-width spaces in a command are replaced by their
  // <U+XXXX> codes.
  EXPECT_EQ(render_tool_call("bash", R"({"command":"echo \u202Etxt.exe\u2066 \u200B#"})"),
            box("bash", "\x1b[48;5;236;38;5;255m $ echo <U+202E>txt.exe<U+2066> <U+200B># \x1b[0m"));
  // A line separator inside a read path is shown as its code as well.
  EXPECT_EQ(render_tool_call("read_file", R"({"path":"a\u2028b"})"),
            box("read_file", "\x1b[2m\U0001F4C4 Reading a<U+2028>b\u2026\x1b[0m"));
  // A joiner in the tool name shows as its code, and the bottom rule grows with the longer
  // displayed name.
  EXPECT_EQ(render_tool_call("x\u200D", "raw"), box("x<U+200D>", "raw"));
}

// Joiners where a script or an emoji sequence needs them show as written,
// in the command and in an edit's preview alike; between Latin letters a
// joiner hides a break and shows as its code.
TEST(RenderToolCall, JoinersThatJoinShowAsWritten) {
  // Each sequence puts a joiner or non-joiner between characters of one script or one emoji
  // sequence; these pass through unchanged.
  const std::string joined = "\U0001F469\u200D\U0001F4BB \U0001F3F3\uFE0F\u200D\U0001F308 "
                             "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645 \u0DC1\u0DCA\u200D\u0DBB\u0DD3 "
                             "\u0915\u094D\u200D\u0937";
  // Only the joiner placed between Latin letters in PW and NED is replaced by <U+200D>.
  EXPECT_EQ(render_tool_call("bash", "{\"command\":\"echo '" + joined + "' PW\u200DNED\"}"),
            box("bash", "\x1b[48;5;236;38;5;255m $ echo '" + joined + "' PW<U+200D>NED \x1b[0m"));
  // In the edit preview the same split holds, and the trailing soft hyphen shows as <U+00AD>.
  EXPECT_EQ(render_tool_call("edit_file", "{\"path\":\"a\",\"old_string\":\"PW\u200DNED\",\"new_string\":\"" + joined +
                                              "\u00AD\"}"),
            box("edit_file", "\x1b[1;33m\U0001F4DD Editing a\x1b[0m\n\x1b[38;5;203m- PW<U+200D>NED\x1b[0m\n"
                             "\x1b[38;5;70m+ " + joined + "<U+00AD>\x1b[0m"));
}

TEST(RenderToolResult, Failures) {
  // A failure whose output is only whitespace shows just the failure marker and the grey name,
  // with no second line.
  EXPECT_EQ(render_tool_result("bash", "  \n", true), bad + " \x1b[38;5;245mbash\x1b[0m");
  // Failure text is cut like a command: 300 e's become 159 plus an ellipsis, in red.
  EXPECT_EQ(render_tool_result("read_file", repeat("e", 300), true),
            bad + " \x1b[38;5;245mread_file\x1b[0m\n\x1b[38;5;203m" + repeat("e", 159) + "\u2026\x1b[0m");
  // The title sequence loses its ESC and BEL, leaving "]0;title", and the surrounding spaces are
  // trimmed.
  EXPECT_EQ(render_tool_result("x", "  boom\x1b]0;title\x07 ", true),
            bad + " \x1b[38;5;245mx\x1b[0m\n\x1b[38;5;203mboom]0;title\x1b[0m");
}

TEST(RenderToolResult, ShellSummaries) {
  const std::string head = ok + " \x1b[38;5;245mbash\x1b[0m";
  // With empty stdout and stderr, only the return-code interpretation follows the name.
  EXPECT_EQ(render_tool_result("bash", R"({"stdout":"","stderr":"","returnCodeInterpretation":"exit 1"})", false),
            head + " exit 1");
  // The alias Bash is shown as bash. A backgroundTaskId, even an empty one, replaces the
  // return-code text with "backgrounded (id)". Stdout comes after a blank line without its final
  // line feed, then stderr in red after another blank line.
  EXPECT_EQ(render_tool_result("Bash",
                               R"({"stdout":"out\n","stderr":"err","backgroundTaskId":"",)"
                               R"("returnCodeInterpretation":"ignored"})",
                               false),
            head + " backgrounded ()\n\nout\n\n\x1b[38;5;203merr\x1b[0m");
  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += "l" + std::to_string(i) + "\\n";
  // The stdout is given with JSON escapes, so its 100 lines are cut to the first 60 plus the
  // notice, as truncate_tool_output does at 60 lines.
  const std::string shown = render_tool_result("bash", R"({"stdout":")" + hundred + "\"}", false);
  EXPECT_TRUE(shown.starts_with(head + "\n\nl1\nl2\n"));
  EXPECT_TRUE(shown.ends_with("\nl60\n" + notice));
  // Escape sequences a command printed are shown inert.
  EXPECT_EQ(render_tool_result("bash", R"({"stdout":"\u001b[31mred\u001b[0m"})", false), head + "\n\n[31mred[0m");
}

TEST(RenderToolResult, ReadWriteEditSummaries) {
  EXPECT_EQ(render_tool_result("read_file",
                               R"({"type":"text","file":{"filePath":"a.rs","content":"x\ny",)"
                               R"("numLines":2,"startLine":3,"totalLines":9}})",
                               false),
            ok + " \x1b[2m\U0001F4C4 Read a.rs (lines 3-4 of 9)\x1b[0m\nx\ny");
  // Read is shown as read_file's summary, the path key is read under file, and the range never
  // ends before its start, so no counts give "1-1 of 0". An absent content still leaves the line
  // feed.
  EXPECT_EQ(render_tool_result("Read", R"({"file":{"path":"b"}})", false),
            ok + " \x1b[2m\U0001F4C4 Read b (lines 1-1 of 0)\x1b[0m\n");
  // At the largest uint64 start the end stays the same value and does not wrap. With no
  // totalLines, "of" shows numLines 5, and a missing path shows ?.
  EXPECT_EQ(render_tool_result("read_file", R"({"startLine":18446744073709551615,"numLines":5})", false),
            ok + " \x1b[2m\U0001F4C4 Read ? (lines 18446744073709551615-18446744073709551615 of 5)\x1b[0m\n");
  const std::string long_read = render_tool_result("read_file", R"({"content":")" + repeat("r", 7000) + "\"}", false);
  // Read content is cut at 6000 characters before the notice.
  EXPECT_TRUE(long_read.ends_with("\n" + repeat("r", 6000) + "\n" + notice));

  // type create gives Wrote and update gives Updated; lines are counted from content, and 0 when
  // it is absent.
  EXPECT_EQ(render_tool_result("write_file", R"({"type":"create","filePath":"n.txt","content":"a\nb\n"})", false),
            ok + " \x1b[1;32m\u270F\uFE0F Wrote n.txt\x1b[0m \x1b[2m(2 lines)\x1b[0m");
  EXPECT_EQ(render_tool_result("Write", R"({"type":"update","filePath":"n.txt"})", false),
            ok + " \x1b[1;32m\u270F\uFE0F Updated n.txt\x1b[0m \x1b[2m(0 lines)\x1b[0m");

  const std::string edited = ok + " \x1b[1;33m\U0001F4DD Edited e.rs";
  // replaceAll true adds "(replace all)". Hunk lines starting with - are red, those with + are
  // green, others are plain, and an empty line is kept. The non-string entry 1 is skipped, and f,
  // g and the third hunk's +no are not shown.
  EXPECT_EQ(render_tool_result("edit_file",
                               R"({"filePath":"e.rs","replaceAll":true,"structuredPatch":[)"
                               R"({"lines":[" a","-b",1,"+c","","d","e","f","g"]},{"lines":["+z"]},{"lines":["+no"]}]})",
                               false),
            edited + " (replace all)\x1b[0m\n a\n\x1b[38;5;203m-b\x1b[0m\n\x1b[38;5;70m+c\x1b[0m\n\nd\ne\n"
                     "\x1b[38;5;70m+z\x1b[0m");
  // A hunk without "lines": the old/new preview instead.
  EXPECT_EQ(render_tool_result("Edit",
                               R"({"filePath":"e.rs","oldString":"o","newString":"n",)"
                               R"("structuredPatch":[{"lines":["+x"]},{}]})",
                               false),
            edited + "\x1b[0m\n\x1b[38;5;203m- o\x1b[0m\n\x1b[38;5;70m+ n\x1b[0m");
  // With no patch and no old or new strings, only the header remains.
  EXPECT_EQ(render_tool_result("edit_file", R"({"filePath":"e.rs"})", false), edited + "\x1b[0m");
}

TEST(RenderToolResult, SearchSummaries) {
  const std::string glob = ok + " \x1b[38;5;245mglob_search\x1b[0m matched ";
  // The count 10 comes from numFiles; the non-string 3 is skipped, and the list stops at h, so i
  // is not shown.
  EXPECT_EQ(render_tool_result("glob_search", R"({"numFiles":10,"filenames":["a","b",3,"c","d","e","f","g","h","i"]})",
                               false),
            glob + "10 files\na\nb\nc\nd\ne\nf\ng\nh");
  // An empty object gives 0 files and no list.
  EXPECT_EQ(render_tool_result("Glob", "{}", false), glob + "0 files");

  // The header counts what the result holds: all matches in count mode,
  // the lines of matches (as the search tells them from context lines) in
  // content mode, the files otherwise.
  const std::string grep = ok + " \x1b[38;5;245mgrep_search\x1b[0m";
  // In count mode the header reads numMatches 7 across numFiles 2, with the file names below.
  EXPECT_EQ(render_tool_result("grep_search",
                               R"({"mode":"count","numFiles":2,"filenames":["a","b"],"content":null,)"
                               R"("numMatches":7})",
                               false),
            grep + " 7 matches across 2 files\na\nb");
  // A cut page lists fewer files than the count is over: the header names
  // those the search counted.
  velk::tools::ResultFacts counted;
  counted.counted_files = 5;
  // counted_files 5 from the facts replaces numFiles 2 in the header, while the listed page still
  // holds a and b.
  EXPECT_EQ(render_tool_result("grep_search",
                               R"({"mode":"count","numFiles":2,"filenames":["a","b"],"content":null,)"
                               R"("numMatches":7,"appliedLimit":2})",
                               false, counted),
            grep + " 7 matches across 5 files\na\nb");
  const std::string content = R"({"mode":"content","numFiles":3,"filenames":["a","b","c"],)"
                              R"("content":"a:1:x\na:2:y\nb:4:z","numLines":3,"numMatches":null})";
  // In content mode both counts come from the facts, 2 and 2, not from numLines 3 or numFiles 3;
  // the content lines follow as given.
  EXPECT_EQ(render_tool_result("grep_search", content, false,
                               velk::tools::ResultFacts{.matched_lines = 2, .matched_files = 2}),
            grep + " 2 matches across 2 files\na:1:x\na:2:y\nb:4:z");
  // Without the search's count the header claims none.
  EXPECT_EQ(render_tool_result("grep_search", content, false), grep + "\na:1:x\na:2:y\nb:4:z");
  // With matched_lines 0 the header says 0 matches across 0 files though numFiles is 2, and the
  // file names are listed when the content is only a space.
  EXPECT_EQ(render_tool_result("Grep", R"({"numFiles":2,"content":" ","filenames":["a","b"]})", false,
                               velk::tools::ResultFacts{.matched_lines = 0}),
            grep + " 0 matches across 0 files\na\nb");
  // files_with_matches takes its count from numFiles.
  EXPECT_EQ(render_tool_result("grep_search",
                               R"({"mode":"files_with_matches","numFiles":2,"filenames":["a","b"],)"
                               R"("content":null,"numMatches":null})",
                               false),
            grep + " 2 files with matches\na\nb");
  // Without any fields the header falls back to 0 files with matches.
  EXPECT_EQ(render_tool_result("grep_search", "{}", false), grep + " 0 files with matches");
}

// A result kept though Ctrl-C came while the tool ran is shown as for a
// run that finished, marked as failed and saying what the Ctrl-C did.
TEST(RenderToolResult, InterruptedResults) {
  const std::string note = "interrupted by Ctrl-C before `bash` had finished";
  // The failure marker replaces the success one, exit_code:130 stays on the header, and the note
  // follows in red. Stdout and the red stderr come after it, laid out as for a finished run.
  EXPECT_EQ(render_interrupted_result(
                "bash", R"({"stdout":"partial\n","stderr":"oops","returnCodeInterpretation":"exit_code:130"})",
                note),
            bad + " \x1b[38;5;245mbash\x1b[0m exit_code:130\n\x1b[38;5;203m" + note +
                "\x1b[0m\n\npartial\n\n\x1b[38;5;203moops\x1b[0m");
  // For a tool that is not a shell, the note goes under the usual "Sleep: done" line.
  EXPECT_EQ(render_interrupted_result("Sleep", R"("done")", "interrupted by Ctrl-C after `Sleep` had finished"),
            bad + " \x1b[38;5;245mSleep:\x1b[0m done\n\x1b[38;5;203minterrupted by Ctrl-C after `Sleep` had "
                   "finished\x1b[0m");
}

// A command that exited with a status of its own after the Ctrl-C keeps a
// finished run's box, its status in it, with the note in grey.
TEST(RenderToolResult, ResultsFinishedAfterCtrlC) {
  // A null returnCodeInterpretation leaves the header bare; the grey note sits between the header
  // and the output.
  EXPECT_EQ(render_finished_after_ctrl_c("bash", R"({"stdout":"ran\n","returnCodeInterpretation":null})",
                                         "`bash` finished after the Ctrl-C, with status 0"),
            ok + " \x1b[38;5;245mbash\x1b[0m\n\x1b[38;5;245m`bash` finished after the Ctrl-C, with status "
                 "0\x1b[0m\n\nran");
  // Empty stdout adds nothing after the note.
  EXPECT_EQ(render_finished_after_ctrl_c("bash", R"({"stdout":"","returnCodeInterpretation":"exit_code:3"})",
                                         "`bash` finished after the Ctrl-C, with status 3"),
            ok + " \x1b[38;5;245mbash\x1b[0m exit_code:3\n\x1b[38;5;245m`bash` finished after the Ctrl-C, "
                 "with status 3\x1b[0m");
}

TEST(RenderToolResult, OtherTools) {
  // A JSON string is shown after a colon, and so is text that is not JSON.
  EXPECT_EQ(render_tool_result("Sleep", R"("done")", false), ok + " \x1b[38;5;245mSleep:\x1b[0m done");
  EXPECT_EQ(render_tool_result("Sleep", "plain text", false), ok + " \x1b[38;5;245mSleep:\x1b[0m plain text");
  // Objects are printed below the header with a two-space indent and sorted keys.
  EXPECT_EQ(render_tool_result("TodoWrite", R"({"b":[1],"a":true})", false),
            ok + " \x1b[38;5;245mTodoWrite\x1b[0m\n{\n  \"a\": true,\n  \"b\": [\n    1\n  ]\n}");
  // null shows only the name, with no colon.
  EXPECT_EQ(render_tool_result("Config", "null", false), ok + " \x1b[38;5;245mConfig\x1b[0m");
  // A number is shown after a colon like a string.
  EXPECT_EQ(render_tool_result("Config", "12", false), ok + " \x1b[38;5;245mConfig:\x1b[0m 12");
  // A string holding a line feed moves to the lines below the name, and the colon is dropped.
  EXPECT_EQ(render_tool_result("Note", R"("a\nb")", false), ok + " \x1b[38;5;245mNote\x1b[0m\na\nb");
}

TEST(SummarizeToolInput, SortedCompactOrTrimmedText) {
  // Keys are sorted and whitespace is removed.
  EXPECT_EQ(summarize_tool_input(R"({"z": 1, "a": [true, null]})"), R"({"a":[true,null],"z":1})");
  // Input that does not parse is only trimmed.
  EXPECT_EQ(summarize_tool_input("  {oops  "), "{oops");
  // 96 characters are cut to 95 plus an ellipsis.
  EXPECT_EQ(summarize_tool_input(repeat("x", 96)), repeat("x", 95) + "\u2026");
}

}  // namespace
}  // namespace velk::cli
