#include "velk-cli/turn_output.h"

#include <gtest/gtest.h>

namespace velk::cli {
namespace {

using runtime::ContentBlock;
using runtime::ConversationMessage;
using runtime::MessageRole;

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
  result.usage = {10, 20, 0, 0};
  EXPECT_EQ(render_one_shot_json(result, "claude-sonnet-4-6"),
            R"({"iterations":2,"message":"Done \"ok\"","model":"claude-sonnet-4-6",)"
            R"("tool_results":[{"is_error":true,"output":"a\nb","tool_name":"bash","tool_use_id":"t1"}],)"
            R"("tool_uses":[{"id":"t1","input":"{\"command\":\"ls\"}","name":"bash"}],)"
            R"("usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":10,"output_tokens":20}})");
  EXPECT_EQ(final_assistant_text({}), "");
}

TEST(TruncateForPrompt, CutsByCharactersAndTrims) {
  EXPECT_EQ(truncate_for_prompt("\n  héllo \n", 10), "héllo");
  EXPECT_EQ(truncate_for_prompt("ab cdé", 6), "ab cdé");
  EXPECT_EQ(truncate_for_prompt("ab cdéf", 6), "ab cdé\n…[truncated]");
  EXPECT_EQ(truncate_for_prompt("ab  cdef", 4), "ab\n…[truncated]");
}

}  // namespace
}  // namespace velk::cli
