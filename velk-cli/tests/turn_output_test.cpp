#include "velk-cli/turn_output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace velk::cli {
namespace {

using runtime::ContentBlock;
using runtime::ConversationMessage;
using runtime::MessageRole;

// "message" joins the text blocks of the last assistant message ("Done " + "\"ok\"" gives Done
// \"ok\""); the earlier "looking" is dropped, while its ToolUse still shows in tool_uses.
TEST(OneShotJson, HoldsExactlyTheTurnsKeysInOrder) {
  runtime::TurnResult result;
  result.assistant_messages.push_back(
      {MessageRole::Assistant,
       {ContentBlock::Text{"looking"}, ContentBlock::ToolUse{"t1", "bash", R"({"command":"ls"})"}},
       std::nullopt});
  result.assistant_messages.push_back(
      {MessageRole::Assistant, {ContentBlock::Text{"Done "}, ContentBlock::Text{"\"ok\""}}, std::nullopt});
  result.tool_results.push_back(
      {MessageRole::Tool, {ContentBlock::ToolResult{"t1", "bash", "a\nb", true}}, std::nullopt});
  result.iterations = 2;
  // Field order is input 10, output 20, then two cache counts, as the expected usage object shows.
  result.usage = {10, 20, 0, 0};
  EXPECT_EQ(render_one_shot_json(result, "claude-sonnet-4-6"),
            R"({"iterations":2,"message":"Done \"ok\"","model":"claude-sonnet-4-6",)"
            R"("tool_results":[{"is_error":true,"output":"a\nb","tool_name":"bash","tool_use_id":"t1"}],)"
            R"("tool_uses":[{"id":"t1","input":"{\"command\":\"ls\"}","name":"bash"}],)"
            R"("usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":10,"output_tokens":20}})");
  // With no messages, the final text is empty rather than an error.
  EXPECT_EQ(final_assistant_text({}), "");
}

// The answer is escaped in pieces; it must read exactly as the whole text
// dumped at once would, invalid bytes included.
// dump()'s text with the C1 controls (raw in it) written as \u escapes.
std::string with_c1_escaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // At the last byte, next is 0, so a trailing lone 0xc2 is copied unchanged.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (static_cast<unsigned char>(text[i]) == 0xc2 && next >= 0x80 && next <= 0x9f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", next);
      out += escape;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Cases include separators inside and between blocks, invalid bytes, a character split across two
// blocks, and texts of 140002 bytes each.
TEST(OneShotJson, MessageMatchesTheWholeTextDumped) {
  const std::string long_text = std::string(70000, 'x') + "\"\n" + std::string(70000, 'y') + "é";
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"plain"},
      {"quote \" back \\ slash / tab\t nl\n cr\r ff\f bs\b nul", std::string(1, '\0')},
      {"\x01\x1f\x7f del", "é ✓ 😀", "\xc2\x85 next-line \xc2\x9f\xc2\xa0"},
      {"c1 \xc2\x9b at a bad byte \xff"},
      {"bad \xff byte", "ok"},
      {"split \xe2\x9c", "\x93 across blocks"},
      {long_text, long_text},
  };
  for (const auto& parts : cases) {
    runtime::TurnResult result;
    ConversationMessage message{MessageRole::Assistant, {}, std::nullopt};
    std::string joined;
    for (const auto& part : parts) {
      message.blocks.push_back(ContentBlock::Text{part});
      joined += part;
    }
    // With no parts, no assistant message exists, and the expected message is the dump of "", i.e.
    // "".
    if (!parts.empty()) result.assistant_messages.push_back(message);
    const std::string expected =
        R"({"iterations":0,"message":)" +
        with_c1_escaped(nlohmann::json(joined).dump(-1, ' ', false,
                                                    nlohmann::json::error_handler_t::replace)) +
        R"(,"model":"m","tool_results":[],"tool_uses":[],)"
        R"("usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":0,"output_tokens":0}})";
    const std::string rendered = render_one_shot_json(result, "m");
    EXPECT_EQ(rendered, expected) << joined.substr(0, 40);
    // Raw next-line bytes must never survive into the output.
    EXPECT_EQ(rendered.find("\xc2\x85"), std::string::npos);
  }
}

// Tool outputs and inputs are escaped in pieces too: each reads as dump()
// writes it, and the turn read from the session gives the same object.
TEST(OneShotJson, ToolTextsMatchTheLibraryAndTheSessionForm) {
  // The C1 character sits between two long runs, so it is checked well inside the text.
  const std::string big = std::string(70000, 'o') + "\xc2\x85" + std::string(70000, 'p');
  const std::vector<std::string> outputs = {"plain", "q\"b\\t\tn\n\x01", "c1 \xc2\x9b end", "bad \xff byte",
                                            big};
  std::vector<ConversationMessage> turn;
  nlohmann::json tool_results = nlohmann::json::array();
  nlohmann::json tool_uses = nlohmann::json::array();
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::string id = "t" + std::to_string(i);
    // Each input ends with a C1 character, so tool inputs are checked for escaping as well as
    // outputs.
    const std::string input = R"({"path":")" + std::to_string(i) + "\xc2\x9f\"}";
    turn.push_back({MessageRole::Assistant, {ContentBlock::ToolUse{id, "read_file", input}}, std::nullopt});
    // Odd-indexed results are errors, so both values of is_error appear.
    turn.push_back({MessageRole::Tool, {ContentBlock::ToolResult{id, "read_file", outputs[i], i % 2 == 1}},
                    std::nullopt});
    tool_uses.push_back({{"id", id}, {"input", input}, {"name", "read_file"}});
    tool_results.push_back(
        {{"is_error", i % 2 == 1}, {"output", outputs[i]}, {"tool_name", "read_file"}, {"tool_use_id", id}});
  }
  turn.push_back({MessageRole::Assistant, {ContentBlock::Text{"done"}}, std::nullopt});

  runtime::TurnResult result;
  result.iterations = 6;
  // Tool messages go to tool_results and the rest to assistant_messages, the same split
  // write_one_shot_json must make itself from the unsplit turn.
  for (const ConversationMessage& message : turn) {
    (message.role == MessageRole::Tool ? result.tool_results : result.assistant_messages).push_back(message);
  }
  // nlohmann::json objects keep keys sorted, matching the order render_one_shot_json writes.
  const nlohmann::json whole{{"iterations", 6},
                             {"message", "done"},
                             {"model", "m"},
                             {"tool_results", tool_results},
                             {"tool_uses", tool_uses},
                             {"usage",
                              {{"cache_creation_input_tokens", 0},
                               {"cache_read_input_tokens", 0},
                               {"input_tokens", 0},
                               {"output_tokens", 0}}}};
  const std::string expected =
      with_c1_escaped(whole.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  EXPECT_EQ(render_one_shot_json(result, "m"), expected);

  // bare has empty message lists; its tool uses, results and text must all come from turn.
  runtime::TurnResult bare;
  bare.iterations = 6;
  std::ostringstream from_session;
  write_one_shot_json(from_session, bare, turn, "m");
  EXPECT_EQ(from_session.str(), expected);
}

TEST(TruncateForPrompt, CutsByCharactersAndTrims) {
  // The limit counts characters, so é counts once; surrounding newlines and spaces are trimmed.
  EXPECT_EQ(truncate_for_prompt("\n  héllo \n", 10), "héllo");
  EXPECT_EQ(truncate_for_prompt("ab cdé", 6), "ab cdé");
  // Seven characters over a limit of six: the first six are kept, then "\n…[truncated]" is
  // appended.
  EXPECT_EQ(truncate_for_prompt("ab cdéf", 6), "ab cdé\n…[truncated]");
  // The four-character head "ab  " is trimmed to "ab" before the marker.
  EXPECT_EQ(truncate_for_prompt("ab  cdef", 4), "ab\n…[truncated]");
}

}  // namespace
}  // namespace velk::cli
