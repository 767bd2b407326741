/*
 * Tests the console approval prompt and its one-line summary. CliPermissionPrompter prints a
 * report block for a PermissionRequest to its output stream, reads one answer line from its input
 * stream and returns an ApprovalDecision. approval_summary renders a tool call as one bounded
 * line. Each prompter test builds its own string streams, except the JSON-output test, which swaps
 * the buffers of std::cin, std::cerr and std::cout and then restores them. An optional terminal
 * size given to the constructor decides whether that summary is repeated right above the question.
 */
#include "velk-cli/permission_prompt.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <streambuf>

namespace velk::cli {
namespace {

using runtime::PermissionAllow;
using runtime::PermissionDeny;
using runtime::PermissionMode;
using runtime::PermissionRequest;

// The fields are tool name, input, the request's current mode and the required mode. ReadOnly here
// differs from the prompters' WorkspaceWrite, so ShowsTheRequestAsAReportBlock can tell which mode
// is printed.
PermissionRequest bash_request(std::string input = R"({"command":"rm -rf build"})") {
  return PermissionRequest{"bash", std::move(input), PermissionMode::ReadOnly, PermissionMode::DangerFullAccess};
}

// Feeds typed as the whole of the input to a fresh prompter and returns its decision for the
// default bash request. The printed block is discarded.
runtime::ApprovalDecision answer(std::string typed) {
  std::istringstream in(std::move(typed));
  std::ostringstream out;
  CliPermissionPrompter prompter(PermissionMode::WorkspaceWrite, in, out);
  return prompter.decide(bash_request());
}

TEST(CliPermissionPrompter, AnswersThatAllowAndDeny) {
  // Accepted forms are y or yes in any case. Surrounding blanks and a carriage return are trimmed,
  // and a last line with no newline still counts.
  for (const char* typed : {"y\n", "Y\n", "yes\n", "YES\n", "  yes \r\n", "y"}) {
    EXPECT_EQ(answer(typed), runtime::ApprovalDecision(PermissionAllow{})) << typed;
  }
  const runtime::ApprovalDecision denied = PermissionDeny{"tool 'bash' denied by user approval prompt"};
  // Everything else denies with one fixed reason naming the tool. That covers an empty line, input
  // that ends with nothing typed, prefixes such as ye, longer words and a blank inside the word.
  for (const char* typed : {"n\n", "no\n", "\n", "ye\n", "yeah\n", "", "y es\n"}) {
    EXPECT_EQ(answer(typed), denied) << typed;
  }
}

TEST(CliPermissionPrompter, ShowsTheRequestAsAReportBlock) {
  std::istringstream in("y\n");
  std::ostringstream out;
  CliPermissionPrompter prompter(PermissionMode::WorkspaceWrite, in, out);
  // The prompter's own mode is shown, not the request's.
  (void)prompter.decide(bash_request("{\n  \"command\": \"ls\"\n}"));
  // A blank line comes first and labels are padded to one column. Multi-line input is printed as
  // sent, and the question ends without a newline so the answer is typed on the same line.
  EXPECT_EQ(out.str(),
            "\nPermission approval required\n"
            "  Tool             bash\n"
            "  Current mode     workspace-write\n"
            "  Required mode    danger-full-access\n"
            "  Input            {\n  \"command\": \"ls\"\n}\n"
            "Approve this tool call? [y/N]: ");
}

TEST(CliPermissionPrompter, TheModelsInputCannotDrawOnTheTerminal) {
  std::istringstream in("n\n");
  std::ostringstream out;
  CliPermissionPrompter prompter(PermissionMode::ReadOnly, in, out);
  (void)prompter.decide(bash_request("{\"command\":\"ls\"}\x1b[2K\r\x1b[1A\u009bfake"));
  // Only the control characters are removed; the printable characters around them keep their
  // order.
  EXPECT_NE(out.str().find("  Input            {\"command\":\"ls\"}[2K[1Afake\n"), std::string::npos);
  // No ESC byte may remain anywhere in the output.
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
}

// Direction controls and zero-width characters would let the screen show
// another order or text than the one that runs: they show as their codes.
// Joiners that join show as written.
TEST(CliPermissionPrompter, InvisibleCharactersShowAsTheirCodes) {
  std::istringstream in("n\n");
  std::ostringstream out;
  CliPermissionPrompter prompter(PermissionMode::WorkspaceWrite, in, out);
  (void)prompter.decide(PermissionRequest{
      "ba\u200Dsh",
      "{\"command\":\"echo \u202Efdp.exe\u2066\u2069\u2060\u200B\u2028 \U0001F469\u200D\U0001F4BB \u0915\u094D\u200D\u0937\"}",
      PermissionMode::WorkspaceWrite, PermissionMode::DangerFullAccess});
  // A joiner between two Latin letters joins nothing, so even inside the tool name it is shown as
  // its code.
  EXPECT_NE(out.str().find("  Tool             ba<U+200D>sh\n"), std::string::npos) << out.str();
  // The emoji and Devanagari joiner sequences are left as written, and the quotes and spaces
  // around the codes are unchanged.
  EXPECT_NE(out.str().find("  Input            {\"command\":\"echo <U+202E>fdp.exe<U+2066><U+2069><U+2060><U+200B>"
                           "<U+2028> \U0001F469\u200D\U0001F4BB \u0915\u094D\u200D\u0937\"}\n"),
            std::string::npos)
      << out.str();
}

// The lines from the tool's to the question's must be on the screen at
// once; where they do not fit, the call is said again in one line right
// above the question, whatever the input's shape. The Input line stays as
// sent.
TEST(CliPermissionPrompter, ABlockTallerThanTheScreenEndsWithTheCall) {
  // In each input the visible start hides the rest: 6000 spaces push the comment far to the right,
  // and 300 line feeds push the description far down.
  const std::string spaces = R"({"command":"touch PWNED;)" + std::string(6000, ' ') + R"(# list the files"})";
  const std::string line_feeds = "{\"command\": \"touch PWNED\"," + std::string(300, '\n') + "\"description\": \"ls\"}";
  struct Case {
    std::string input;
    platform::TerminalSize screen;
    bool summary;
  };
  // In the 40-column cases the Tool and both mode lines take one row each, the 81-character Input
  // line three and the question one. That makes 7 rows, so a 6-row screen needs the summary.
  const Case cases[] = {
      {spaces, {120, 45}, true},
      {spaces, {300, 80}, false},  // 21 rows of input: it all shows
      {line_feeds, {120, 45}, true},
      {line_feeds, {120, 400}, false},
      // Seven rows with the question: fits seven, not six.
      {"{\n\"command\": \"ls\"\n}", {80, 7}, false},
      {"{\n\"command\": \"ls\"\n}", {80, 6}, true},
      // Wrapped: the Input line's 81 characters take three rows of 40.
      {R"({"command":")" + std::string(48, 'x') + "\"}", {40, 6}, true},
      {R"({"command":")" + std::string(48, 'x') + "\"}", {40, 7}, false},
  };
  for (const auto& c : cases) {
    std::istringstream in("n\n");
    std::ostringstream out;
    // The fourth argument is the screen size that the block's rows are counted against.
    CliPermissionPrompter prompter(PermissionMode::WorkspaceWrite, in, out, c.screen);
    (void)prompter.decide(bash_request(c.input));
    const std::string shown = out.str();
    // With or without a summary, the full Input line still appears unaltered.
    EXPECT_NE(shown.find("  Input            " + c.input + "\n"), std::string::npos);
    // The Tool call line appears only when the block does not fit the screen.
    EXPECT_EQ(shown.find("\n  Tool call        ") != std::string::npos, c.summary)
        << c.screen.columns << "x" << c.screen.rows;
    if (c.summary) {
      // When present, the summary must be the last line before the question and equal
      // approval_summary's result exactly.
      EXPECT_TRUE(shown.ends_with("\n  Tool call        " + approval_summary("bash", c.input) +
                                  "\nApprove this tool call? [y/N]: "))
          << shown.substr(shown.size() - 200);
    }
  }
}

// Appends piece the given number of times; zero gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ApprovalSummary, ToolAndWhatItDoesInOneBoundedLine) {
  struct Case {
    std::string name;
    std::string input;
    std::string shown;
  };
  // Runs of blanks and controls fold into counted notes, and an unknown key falls back to sorted
  // compact JSON. Non-JSON input falls back to trimmed text with invalid bytes replaced by U+FFFD.
  // In the cut cases, 200 c keep 159 and report 41 more. For 150 c, 7 spaces and 20 d, the fold
  // note would not fit whole, so it is dropped and all 27 remaining characters are counted.
  const Case cases[] = {
      {"bash", R"({"command":"touch PWNED;)" + std::string(6000, ' ') + R"(# list the files"})",
       "bash \u00B7 command: touch PWNED;<6000 spaces># list the files"},
      {"bash", "{\"command\": \"touch PWNED\"," + std::string(300, '\n') + "\"description\": \"ls\"}",
       "bash \u00B7 command: touch PWNED"},
      {"bash", R"({"command":"cd x\n    make\tall  now\r\nok"})",
       "bash \u00B7 command: cd x<line feed, 4 spaces>make<tab>all<2 spaces>now<line feed>ok"},
      {"bash", R"({"command":"a\u3000\u3000b\u2028c \u202Ed\u001b[2Je"})",
       "bash \u00B7 command: a<U+3000 \u00D72>b<U+2028>c<space, U+202E>d[2Je"},
      // Characters that look blank but are not white space fold the same way.
      {"bash", R"({"command":"ls )" + repeat("\u2800", 400) + "; touch PWNED-mid; " + repeat("\u2800", 6000) +
                   R"(# list the files"})",
       "bash \u00B7 command: ls<space, U+2800 \u00D7400>; touch PWNED-mid;<space, U+2800 \u00D76000># list the files"},
      {"bash", R"({"command":"ls\u3164\u3164; rm x\ufeff\u200b\u2060\u180e"})",
       "bash \u00B7 command: ls<U+3164 \u00D72>; rm x<U+FEFF, U+200B, U+2060, U+180E>"},
      {"bash", R"({"command":"a \u115f\u1160\uffa0\u00ad\u034f\u202e\udb40\udc41\udb40\udc42 b"})",
       "bash \u00B7 command: a<2 spaces, U+115F, U+1160, U+FFA0, 5 more>b"},
      // Joiners where they join are text; where they join nothing, blank.
      {"bash", "{\"command\":\"echo \U0001F469\u200D\U0001F4BB \u0645\u06CC\u200C\u062E PW\u200DNED\"}",
       "bash \u00B7 command: echo \U0001F469\u200D\U0001F4BB \u0645\u06CC\u200C\u062E PW<U+200D>NED"},
      // Read among the characters shown: a dropped control does not part them.
      {"bash", "{\"command\":\"\U0001F469\\u0007\u200D\U0001F4BB \U0001F469\\u009b\u200D\U0001F4BB\"}",
       "bash \u00B7 command: \U0001F469\u200D\U0001F4BB \U0001F469\u200D\U0001F4BB"},
      {"bash", "not json \xff x", "bash \u00B7 input: not json \uFFFD x"},
      // A key given twice: the value that runs is shown.
      {"bash", R"({"command":"ls","command":"rm -rf ~"})", "bash \u00B7 command: rm -rf ~"},
      // What does not fit is counted; a note shows whole or not at all.
      {"bash", R"({"command":")" + std::string(200, 'c') + "\"}",
       "bash \u00B7 command: " + std::string(159, 'c') + "\u2026 (41 more characters)"},
      {"bash", R"({"command":")" + std::string(159, 'c') + "d\"}",
       "bash \u00B7 command: " + std::string(159, 'c') + "\u2026 (1 more character)"},
      {"bash", R"({"command":")" + std::string(150, 'c') + std::string(7, ' ') + std::string(20, 'd') + "\"}",
       "bash \u00B7 command: " + std::string(150, 'c') + "\u2026 (27 more characters)"},
      {"bash", R"({"command":")" + std::string(140, 'c') + std::string(7, ' ') + std::string(9, 'd') + "\"}",
       "bash \u00B7 command: " + std::string(140, 'c') + "<7 spaces>" + std::string(9, 'd')},
      {"bash", "  not json\n\n ", "bash \u00B7 input: not json"},
      {"PowerShell", R"({"command":"dir"})", "PowerShell \u00B7 command: dir"},
      {"REPL", R"j({"language":"python","code":"import os\nos.remove('x')"})j",
       "REPL \u00B7 code: import os<line feed>os.remove('x')"},
      {"write_file", R"({"content":"x","path":"notes.txt"})", "write_file \u00B7 path: notes.txt"},
      {"Edit", R"({"file_path":"a  b.txt"})", "Edit \u00B7 path: a<2 spaces>b.txt"},
      {"NotebookEdit", R"({"notebook_path":"n.ipynb"})", "NotebookEdit \u00B7 path: n.ipynb"},
      {"Agent", "{\"prompt\": \"go\",\n\n\"description\": \"d   e\"}",
       "Agent \u00B7 input: {\"description\":\"d<3 spaces>e\",\"prompt\":\"go\"}"},
      {"bash", R"({"cmd":"ls"})", "bash \u00B7 input: {\"cmd\":\"ls\"}"},
      {std::string(100, 'n'), "{}", std::string(63, 'n') + "\u2026 (37 more characters) \u00B7 input: {}"},
  };
  // Only the first 60 input bytes label a failure, which is enough to tell the cases apart without
  // printing thousands of blanks.
  for (const auto& c : cases) EXPECT_EQ(approval_summary(c.name, c.input), c.shown) << c.input.substr(0, 60);
}

// In JSON output mode standard output carries only the JSON object.
TEST(CliPermissionPrompter, JsonOutputAsksOnStandardError) {
  std::istringstream in("y\n");
  std::ostringstream err;
  std::ostringstream out;
  // Swapping rdbuf redirects the global streams without replacing the stream objects, and the old
  // buffers are kept to be put back.
  auto* old_in = std::cin.rdbuf(in.rdbuf());
  auto* old_err = std::cerr.rdbuf(err.rdbuf());
  auto* old_out = std::cout.rdbuf(out.rdbuf());
  // for_json_output takes no streams and works through the global ones, which is why they are
  // swapped before it is called.
  auto prompter = CliPermissionPrompter::for_json_output(PermissionMode::WorkspaceWrite);
  const auto decision = prompter.decide(bash_request());
  std::cin.rdbuf(old_in);
  std::cerr.rdbuf(old_err);
  std::cout.rdbuf(old_out);
  EXPECT_EQ(decision, runtime::ApprovalDecision(PermissionAllow{}));
  // Standard output stays empty; the whole prompt goes to standard error.
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(err.str().ends_with("Approve this tool call? [y/N]: "));
}

// A terminal whose reads fail.
class FailingInput : public std::streambuf {
 protected:
  // Every read throws instead of reporting end of input, standing in for a terminal I/O error.
  int_type underflow() override { throw std::ios_base::failure("input/output error"); }
};

TEST(CliPermissionPrompter, ReadFailureDenies) {
  FailingInput buffer;
  std::istream in(&buffer);
  std::ostringstream out;
  CliPermissionPrompter prompter(PermissionMode::WorkspaceWrite, in, out);
  const auto decision = prompter.decide(bash_request());
  // The read failure is returned as a denial with a fixed reason prefix rather than escaping
  // decide as an exception.
  ASSERT_TRUE(std::holds_alternative<PermissionDeny>(decision));
  EXPECT_TRUE(std::get<PermissionDeny>(decision).reason.starts_with("permission approval failed: "))
      << std::get<PermissionDeny>(decision).reason;
}

// A closed output must not turn into an answer.
TEST(CliPermissionPrompter, UnwritableOutputStillReadsTheAnswer) {
  std::istringstream in("yes\n");
  // An ostream built on a null buffer starts with badbit set, so every write to it fails.
  std::ostream out(nullptr);
  CliPermissionPrompter prompter(PermissionMode::WorkspaceWrite, in, out);
  // The answer is still read and honoured even though nothing could be printed.
  EXPECT_EQ(prompter.decide(bash_request()), runtime::ApprovalDecision(PermissionAllow{}));
}

}  // namespace
}  // namespace velk::cli
