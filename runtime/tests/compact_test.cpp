/*
 * Tests conversation compaction. It covers byte-based token estimates, compact_session folding the
 * oldest messages into one System opener that holds a generated summary, and the helpers that
 * build and read that summary. In the config {4, 0}, the first field is the number of recent
 * messages kept. The second is a token total that must be reached before compacting, so zero
 * leaves only the count to decide. Later runs recognise the opener, leave it out of the counts and
 * merge its summary into the new one.
 */
#include "runtime/compact.h"

#include <gtest/gtest.h>

#include <ostream>

#include "platform/utf8.h"

namespace velk::runtime {
namespace {

using Text = ContentBlock::Text;
using ToolUse = ContentBlock::ToolUse;
using ToolResult = ContentBlock::ToolResult;

ConversationMessage message(MessageRole role, std::vector<ContentBlock> blocks) {
  ConversationMessage out;
  out.role = role;
  out.blocks = std::move(blocks);
  return out;
}
ConversationMessage user(std::string text) {
  return message(MessageRole::User, {Text{std::move(text)}});
}
ConversationMessage assistant(std::string text) {
  return message(MessageRole::Assistant, {Text{std::move(text)}});
}
// A tool_call is an Assistant ToolUse with input "{}". A tool_result is a Tool message with the
// non-error output "ok".
ConversationMessage tool_call(std::string id, std::string name) {
  return message(MessageRole::Assistant, {ToolUse{id, std::move(name), "{}"}});
}
ConversationMessage tool_result(std::string id, std::string name) {
  return message(MessageRole::Tool, {ToolResult{std::move(id), std::move(name), "ok", false}});
}

Session session_of(std::vector<ConversationMessage> messages) {
  Session session;
  session.messages = std::move(messages);
  return session;
}

const std::string k_preamble = std::string(k_compact_continuation_preamble);
// What build_continuation_message appends when both flags are true. compact_session's opener ends
// with it.
const std::string k_tail =
    "\n\nRecent messages are preserved verbatim.\nContinue the conversation from where it left "
    "off without asking the user any further questions. Resume directly \u2014 do not "
    "acknowledge the summary, do not recap what was happening, and do not preface with "
    "continuation text.";

TEST(CompactTextsTest, FixedPiecesHaveTheirLengths) {
  EXPECT_EQ(platform::count_scalars(k_compact_continuation_preamble), 153u);
  EXPECT_EQ(platform::count_scalars(k_compact_direct_resume_instruction), 221u);
}

// Each block counts its counted bytes / 4 + 1. For the ToolUse that is name plus input, (3 + 10)/4
// + 1 = 4, with the id not counted. "éé" is 4 bytes, giving 2. The session gives 0 for the empty
// message, 4/4 + 1 = 2, and (3 + 2)/4 + 1 = 2.
TEST(CompactEstimateTest, BlockEstimatesFromByteLengths) {
  EXPECT_EQ(estimate_block_tokens(ToolUse{"id-not-counted", "abc", "0123456789"}), 4u);
  EXPECT_EQ(estimate_block_tokens(Text{""}), 1u);
  EXPECT_EQ(estimate_block_tokens(Text{"abcdefgh"}), 3u);
  EXPECT_EQ(estimate_block_tokens(Text{"éé"}), 2u);  // 4 bytes
  EXPECT_EQ(estimate_block_tokens(ToolResult{"x", "bash", "1234", true}), 3u);
  Session session =
      session_of({message(MessageRole::User, {}), user("abcd"), tool_call("1", "abc")});
  EXPECT_EQ(estimate_session_tokens(session), 0u + 2u + 2u);
}

// Up to four messages come back unchanged with empty summaries. Five become the opener plus four,
// and since the opener is not counted again, that result stays as it is.
TEST(CompactSessionTest, NothingToDoReturnsTheSessionUnchanged) {
  for (const Session& session :
       {Session{}, session_of({user("a"), assistant("b"), user("c"), assistant("d")})}) {
    CompactionResult result = compact_session(session, {4, 0});
    EXPECT_EQ(result.removed_message_count, 0u);
    EXPECT_EQ(result.summary, "");
    EXPECT_EQ(result.formatted_summary, "");
    EXPECT_EQ(result.compacted_session, session);
  }
  // An earlier summary does not count toward the messages to keep.
  Session compacted =
      compact_session(session_of({user("a"), user("b"), user("c"), user("d"), user("e")}), {4, 0})
          .compacted_session;
  ASSERT_EQ(compacted.messages.size(), 5u);
  EXPECT_FALSE(should_compact(compacted, {4, 0}));
  EXPECT_EQ(compact_session(compacted, {4, 0}).compacted_session, compacted);
}

// 3996 bytes give 1000 tokens and 3992 give 999, a total of 9999, just under 10000. Raising the
// last to 1000 reaches exactly 10000, which is enough, and 10 − 4 = 6 messages go.
TEST(CompactSessionTest, ThresholdCountsEveryMessageAfterTheSummary) {
  std::vector<ConversationMessage> messages;
  for (int i = 0; i < 9; ++i) messages.push_back(user(std::string(3996, 'x')));  // 1000 each
  messages.push_back(user(std::string(3992, 'x')));                              // 999
  Session session = session_of(messages);
  EXPECT_EQ(estimate_session_tokens(session), 9999u);
  EXPECT_FALSE(should_compact(session, {4, 10000}));
  EXPECT_EQ(compact_session(session, {4, 10000}).removed_message_count, 0u);
  session.messages.back() = user(std::string(3996, 'x'));
  EXPECT_TRUE(should_compact(session, {4, 10000}));
  EXPECT_EQ(compact_session(session, {4, 10000}).removed_message_count, 6u);
}

TEST(CompactSessionTest, FivePlainMessagesKeepFour) {
  std::vector<ConversationMessage> messages = {user("first request"), assistant("reply one"),
                                               user("second"), assistant("reply two"),
                                               user("third")};
  messages[1].usage = TokenUsage{1, 2, 3, 4};
  Session session = session_of(messages);
  session.version = 7;
  CompactionResult result = compact_session(session, {4, 0});
  EXPECT_EQ(result.removed_message_count, 1u);
  // The formatted form below swaps the opening tag for "Summary:" and drops the closing one. With
  // a single user request, it is both the recent request and the current work.
  const std::string summary =
      "<summary>\nConversation summary:\n"
      "- Scope: 1 earlier messages compacted (user=1, assistant=0, tool=0).\n"
      "- Recent user requests:\n  - first request\n"
      "- Current work: first request\n"
      "- Key timeline:\n  - user: first request\n"
      "</summary>";
  EXPECT_EQ(result.summary, summary);
  const std::string formatted =
      "Summary:\nConversation summary:\n"
      "- Scope: 1 earlier messages compacted (user=1, assistant=0, tool=0).\n"
      "- Recent user requests:\n  - first request\n"
      "- Current work: first request\n"
      "- Key timeline:\n  - user: first request";
  EXPECT_EQ(result.formatted_summary, formatted);
  ASSERT_EQ(result.compacted_session.messages.size(), 5u);
  EXPECT_EQ(result.compacted_session.version, 7u);
  const ConversationMessage& opener = result.compacted_session.messages[0];
  EXPECT_EQ(opener.role, MessageRole::System);
  EXPECT_FALSE(opener.usage);
  EXPECT_EQ(opener.blocks, std::vector<ContentBlock>{Text{k_preamble + formatted + k_tail}});
  // Kept messages are copied whole, usage included.
  EXPECT_EQ(std::vector<ConversationMessage>(result.compacted_session.messages.begin() + 1,
                                             result.compacted_session.messages.end()),
            std::vector<ConversationMessage>(messages.begin() + 1, messages.end()));
  EXPECT_EQ(extract_existing_summary(opener), formatted);
}

// Eleven messages keeping four removes seven. The per-role counts leave out the System note (3 + 1
// + 2 = 6), and the blank user text is counted but not listed. Tools and paths come out sorted,
// the paths stripped of brackets and comma. Current work here is the last removed text, "second
// ask". An assistant message's blocks, the blank one too, join with " | ".
TEST(CompactSessionTest, SummaryOfEverySection) {
  std::vector<ConversationMessage> messages = {
      message(MessageRole::System, {Text{"sys note"}}),
      user("Please fix src/main.rs and (docs/guide.md),"),
      message(MessageRole::Assistant, {Text{"  "}, Text{"TODO: next check lib/util.ts"},
                                       ToolUse{"t1", "read_file", R"({"path":"src/main.rs"})"}}),
      message(MessageRole::Tool, {ToolResult{"t1", "read_file", "fn main() {}", false}}),
      message(MessageRole::Tool, {ToolResult{"t2", "bash", "boom", true}}),
      user("   "),
      user("second ask"),
      user("p1"),
      assistant("p2"),
      user("p3"),
      assistant("p4")};
  CompactionResult result = compact_session(session_of(messages), {4, 0});
  EXPECT_EQ(result.removed_message_count, 7u);
  EXPECT_EQ(
      result.summary,
      "<summary>\nConversation summary:\n"
      "- Scope: 7 earlier messages compacted (user=3, assistant=1, tool=2).\n"
      "- Tools mentioned: bash, read_file.\n"
      "- Recent user requests:\n  - Please fix src/main.rs and (docs/guide.md),\n  - second ask\n"
      "- Pending work:\n  - TODO: next check lib/util.ts\n"
      "- Key files referenced: docs/guide.md, lib/util.ts, src/main.rs.\n"
      "- Current work: second ask\n"
      "- Key timeline:\n"
      "  - system: sys note\n"
      "  - user: Please fix src/main.rs and (docs/guide.md),\n"
      "  - assistant:    | TODO: next check lib/util.ts | tool_use "
      "read_file({\"path\":\"src/main.rs\"})\n"
      "  - tool: tool_result read_file: fn main() {}\n"
      "  - tool: tool_result bash: error boom\n"
      "  - user:    \n"
      "  - user: second ask\n"
      "</summary>");
}

TEST(CompactSessionTest, EarlierSummaryIsMergedAndDropped) {
  Session first = compact_session(session_of({user("alpha task"), assistant("a1"), user("u2"),
                                              assistant("a2"), user("u3")}),
                                  {4, 0})
                      .compacted_session;
  first.messages.push_back(user("beta task"));
  CompactionResult second = compact_session(first, {4, 0});
  // After the first run the session is opener, a1, u2, a2, u3. With "beta task" added, five
  // messages follow the opener and one goes. The old highlights nest under "Previously compacted
  // context" and the old timeline is dropped.
  EXPECT_EQ(second.removed_message_count, 1u);  // "a1" only: the old summary is not counted
  EXPECT_EQ(second.summary,
            "<summary>\nConversation summary:\n"
            "- Previously compacted context:\n"
            "  - Scope: 1 earlier messages compacted (user=1, assistant=0, tool=0).\n"
            "  - Recent user requests:\n    - alpha task\n"
            "  - Current work: alpha task\n"
            "- Newly compacted context:\n"
            "  - Scope: 1 earlier messages compacted (user=0, assistant=1, tool=0).\n"
            "  - Current work: a1\n"
            "- Key timeline:\n    - assistant: a1\n"
            "</summary>");
  ASSERT_EQ(second.compacted_session.messages.size(), 5u);
  // The old opener is replaced, not kept, so index 1 is the first surviving original message.
  EXPECT_EQ(second.compacted_session.messages[1], user("u2"));
  // Merging again nests the oldest highlights two spaces deeper.
  Session third_input = second.compacted_session;
  third_input.messages.push_back(user("gamma"));
  CompactionResult third = compact_session(third_input, {4, 0});
  EXPECT_NE(
      third.summary.find(
          "- Previously compacted context:\n  - Previously compacted context:\n    - Scope: 1 "
          "earlier messages compacted (user=1"),
      std::string::npos)
      << third.summary;
}

struct BoundaryCase {
  const char* name;
  std::vector<ConversationMessage> messages;
  std::size_t removed;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const BoundaryCase& c, std::ostream* os) { *os << c.name; }

class CompactBoundaryTest : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(CompactBoundaryTest, KeptMessagesNeverStartWithOrphanedToolResults) {
  const BoundaryCase& c = GetParam();
  CompactionResult result = compact_session(session_of(c.messages), {4, 0});
  EXPECT_EQ(result.removed_message_count, c.removed);
  const auto& kept = result.compacted_session.messages;
  // One opener is added, so the kept count is the input less the removed plus one. The first kept
  // message must not be a tool result whose call was removed.
  ASSERT_EQ(kept.size(), c.messages.size() - c.removed + 1);
  if (kept.size() > 1) {
    for (const ContentBlock& block : kept[1].blocks) EXPECT_EQ(block.as_tool_result(), nullptr);
  }
}

// The plain cuts would remove 4, 3, 2 and 3. The first two land on results and move back onto the
// call. In the third the call is message 0, so moving back would remove nothing, and the cut moves
// forward past all three results to 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompactBoundaryTest,
    ::testing::Values(
        // The count lands on a result: the call moves into the kept part.
        BoundaryCase{"MovesBackToTheCall",
                     {user("u1"), assistant("a1"), user("u2"), tool_call("x", "bash"),
                      tool_result("x", "bash"), assistant("a3"), user("u3"), assistant("a4")},
                     3},
        // Several results in a row after one call.
        BoundaryCase{"MovesBackOverSeveralResults",
                     {user("u1"), assistant("a1"), tool_call("x", "bash"), tool_result("x", "bash"),
                      tool_result("y", "read_file"), user("u2"), assistant("a2")},
                     2},
        // Moving back would keep everything: summarise the results instead.
        BoundaryCase{"MovesForwardWhenTheCallOpensTheSession",
                     {tool_call("x", "bash"), tool_result("x", "bash"), tool_result("y", "bash"),
                      tool_result("z", "bash"), user("u"), assistant("a")},
                     4},
        BoundaryCase{"PlainBoundaryStays",
                     {user("u1"), tool_call("x", "bash"), tool_result("x", "bash"), user("u2"),
                      assistant("a2"), user("u3"), assistant("a3")},
                     3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CompactHelpersTest, TruncateAndSummarizeBlocks) {
  std::string exact;
  for (int i = 0; i < 160; ++i) exact += "é";
  // 160 two-byte "é" fit a limit of 160, so the limit counts scalars. One character more is cut
  // back to 160 plus an ellipsis, and summarize_block cuts text the same way.
  EXPECT_EQ(truncate_summary_text(exact, 160), exact);
  EXPECT_EQ(truncate_summary_text(exact + "z", 160), exact + "\u2026");
  EXPECT_EQ(summarize_block(Text{exact + "z"}), exact + "\u2026");
  EXPECT_EQ(summarize_block(ToolUse{"id", "bash", R"({"command":"ls"})"}),
            R"(tool_use bash({"command":"ls"}))");
  EXPECT_EQ(summarize_block(ToolResult{"id", "bash", "out", true}), "tool_result bash: error out");
  EXPECT_EQ(summarize_block(ToolResult{"id", "bash", "out", false}), "tool_result bash: out");
}

TEST(CompactHelpersTest, PendingCues) {
  const std::pair<const char*, bool> cases[] = {
      {"NEXT steps", true},
      {"context", false},
      {"follow-up", false},
      {"follow up later", true},
      {"the remaining bits", true},
      {"pendingList", true},
      {"todos", true},
      {"done", false},
  };
  for (const auto& [text, cue] : cases) EXPECT_EQ(has_pending_cue(text), cue) << text;
  // Only the first non-blank text of a message is tested.
  EXPECT_TRUE(collect_pending_work(
                  {message(MessageRole::User, {Text{" "}, Text{"plain"}, Text{"todo later"}})}, 3)
                  .empty());
}

TEST(CompactHelpersTest, FileCandidates) {
  // A candidate needs a slash and, in these cases, an extension of .rs, .ts, .md, .tsx or .json in
  // any letter case. Brackets, quotes and punctuation are stripped first, so "./lib/util.ts" gives
  // "/lib/util.ts". A ":12" suffix, "docs/.md" and .cpp are refused.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"(src/main.rs),", "src/main.rs"},
      {"README.md", std::nullopt},
      {"./lib/util.ts", "/lib/util.ts"},
      {"docs/.md", std::nullopt},
      {"src/main.rs:12", std::nullopt},
      {"`web/App.TSX`", "web/App.TSX"},
      {"'conf/x.JSON';", "conf/x.JSON"},
      {"src/main.cpp", std::nullopt},
      {"dir/", std::nullopt},
      {"a/..", std::nullopt},
      {"src/lib.rs/", "src/lib.rs/"},
      {"...", std::nullopt},
  };
  for (const auto& [word, expected] : cases)
    EXPECT_EQ(extract_file_candidate(word), expected) << word;

  std::string many;
  // The loop writes d/j.md down to d/a.md, each followed by d/a.md again. Duplicates collapse and
  // the list is sorted before being cut to eight, so d/i.md and d/j.md drop out although they came
  // first.
  for (char c = 'j'; c >= 'a'; --c) many += std::string("d/") + c + ".md d/a.md ";
  EXPECT_EQ(collect_key_files({user(many)}),
            (std::vector<std::string>{"d/a.md", "d/b.md", "d/c.md", "d/d.md", "d/e.md", "d/f.md",
                                      "d/g.md", "d/h.md"}));
}

TEST(CompactHelpersTest, RecentTextsAndToolNames) {
  std::vector<ConversationMessage> messages = {user("one"),
                                               user("two"),
                                               assistant("x"),
                                               user("three"),
                                               message(MessageRole::User, {Text{"  "}}),
                                               user("four")};
  // This takes the last three non-blank texts of the role, in order. Tool names come from calls
  // and results alike, once each and sorted.
  EXPECT_EQ(collect_recent_texts(messages, MessageRole::User, 3),
            (std::vector<std::string>{"two", "three", "four"}));
  EXPECT_EQ(collect_tool_names(
                {tool_call("1", "write_file"), tool_result("1", "bash"), tool_call("2", "bash")}),
            (std::vector<std::string>{"bash", "write_file"}));
}

TEST(CompactSummaryFormatTest, FormatCases) {
  // Ends are trimmed and runs of blank lines shrink to one. CRLF becomes LF, and a line of spaces
  // is not blank. Each closed summary becomes "Summary:" plus its trimmed body. Unclosed tags stay
  // as written, while a closed analysis goes and the spaces around it stay.
  const std::pair<const char*, const char*> cases[] = {
      {"\n\n  plain\n\n\n\ntext  \n\n", "plain\n\ntext"},
      {"<analysis>thinking</analysis>\n<summary>\n  body line\n</summary>", "Summary:\nbody line"},
      {"<summary>never closed", "<summary>never closed"},
      {"a\n\n\n\nb", "a\n\nb"},
      {"a\n   \nb", "a\n   \nb"},
      {"a\r\n\r\n\r\nb", "a\n\nb"},
      {"x <summary> s </summary> y <summary> s </summary>", "x Summary:\ns y Summary:\ns"},
      // The closing analysis tag is looked for after the opening one.
      {"keep </analysis> this <analysis>drop</analysis> end", "keep </analysis> this  end"},
      {"<analysis>unterminated <summary>s</summary>", "<analysis>unterminated Summary:\ns"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(format_compact_summary(input), expected) << input;
}

TEST(CompactSummaryFormatTest, HighlightsAndTimeline) {
  const std::string summary =
      "<summary>\nConversation summary:\n- Scope: 2 earlier messages compacted (user=1, "
      "assistant=1, tool=0).\n"
      "- Recent user requests:\n  - hello   \n- Current work: hi\n- Key timeline:\n  - user: "
      "hello\n"
      "  - assistant: hi\n</summary>";
  // Highlights are the lines between the "Conversation summary:" header and "- Key timeline:",
  // trimmed at the right, alike from either form. The timeline stops at the closing tag or the
  // first blank line.
  EXPECT_EQ(extract_summary_highlights(summary),
            (std::vector<std::string>{
                "- Scope: 2 earlier messages compacted (user=1, assistant=1, tool=0).",
                "- Recent user requests:", "  - hello", "- Current work: hi"}));
  EXPECT_EQ(extract_summary_timeline(summary),
            (std::vector<std::string>{"  - user: hello", "  - assistant: hi"}));
  EXPECT_EQ(extract_summary_highlights(format_compact_summary(summary)),
            extract_summary_highlights(summary));
  EXPECT_EQ(extract_summary_timeline("- Key timeline:\n  - a\n\n  - b"),
            std::vector<std::string>{"  - a"});
}

TEST(CompactSummaryFormatTest, MergeWithoutEarlierHighlights) {
  // With no earlier highlights, only the "Newly compacted context" section is written, and the old
  // timeline is not carried over.
  EXPECT_EQ(merge_compact_summaries("Summary:\n- Key timeline:\n  - user: old",
                                    "<summary>\nConversation summary:\n- Scope: s\n- Key "
                                    "timeline:\n  - user: new\n</summary>"),
            "<summary>\nConversation summary:\n- Newly compacted context:\n  - Scope: s\n- Key "
            "timeline:\n    - user: "
            "new\n</summary>");
  EXPECT_EQ(merge_compact_summaries("", ""), "<summary>\nConversation summary:\n</summary>");
}

TEST(CompactSummaryFormatTest, ContinuationMessageAndRecognition) {
  const std::string summary = "<summary>\nConversation summary:\n- Scope: x\n</summary>";
  const std::string formatted = "Summary:\nConversation summary:\n- Scope: x";
  // Both false adds no ending and both true adds the tail. Only the first true adds a newline and
  // the direct resume instruction. Each is read back to the same formatted summary.
  EXPECT_EQ(build_continuation_message(summary, false, false), k_preamble + formatted);
  EXPECT_EQ(build_continuation_message(summary, true, true), k_preamble + formatted + k_tail);
  EXPECT_EQ(build_continuation_message(summary, true, false),
            k_preamble + formatted + "\n" + std::string(k_compact_direct_resume_instruction));
  for (bool suppress : {false, true}) {
    for (bool preserved : {false, true}) {
      auto opener = message(MessageRole::System,
                            {Text{build_continuation_message(summary, suppress, preserved)}});
      EXPECT_EQ(extract_existing_summary(opener), formatted);
    }
  }
  // Recognition needs a System message whose first non-blank text starts with the preamble. A
  // later block does not count.
  EXPECT_FALSE(extract_existing_summary(message(MessageRole::User, {Text{k_preamble + "x"}})));
  EXPECT_FALSE(extract_existing_summary(
      message(MessageRole::System, {Text{"other"}, Text{k_preamble + "x"}})));
  EXPECT_FALSE(extract_existing_summary(message(MessageRole::System, {})));
  // The first non-blank text decides; blank blocks before it are skipped.
  EXPECT_EQ(
      extract_existing_summary(message(MessageRole::System, {Text{" "}, Text{k_preamble + " y "}})),
      "y");
  // The preamble alone gives an empty summary rather than none. Spaces are trimmed, so " y " gives
  // "y".
  EXPECT_EQ(extract_existing_summary(message(MessageRole::System, {Text{k_preamble}})), "");
}

}  // namespace
}  // namespace velk::runtime
