// libFuzzer target for the tool-input parsers: the first byte picks a tool,
// the rest is its input as the model would send it. Any input must read as
// the tool's record or fail with a message; a record that reads writes back
// to a text that reads as the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/json_write.h"
#include "tools/tool_inputs.h"

namespace {

namespace json = velk::platform::json;
using namespace velk::tools;

void check(bool ok) {
  if (!ok) std::abort();
}

// `writable`: the record declares how it is written (the settings value of
// ConfigInput is only ever read).
template <class T, bool writable = true, class Parse>
void read_and_round_trip(const nlohmann::json& value, Parse parse) {
  auto record = parse(nlohmann::json(value));
  if (!record) {
    check(!record.error().empty());
    return;
  }
  if constexpr (writable) {
    const std::string written = json::to_compact_json(*record);
    auto reread = json::parse_value(written);
    check(reread.has_value());
    auto back = parse(std::move(*reread));
    check(back.has_value() && json::to_compact_json(*back) == written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto value = json::parse_value(text);
  if (!value) return 0;
  switch (data[0] % 24) {
    case 0: return read_and_round_trip<BashCommandInput>(*value, parse_bash_command_input), 0;
    case 1: return read_and_round_trip<PowerShellInput>(*value, parse_powershell_input), 0;
    case 2: return read_and_round_trip<ReplInput>(*value, parse_repl_input), 0;
    case 3: return read_and_round_trip<ReadFileInput>(*value, parse_read_file_input), 0;
    case 4: return read_and_round_trip<WriteFileInput>(*value, parse_write_file_input), 0;
    case 5: return read_and_round_trip<EditFileInput>(*value, parse_edit_file_input), 0;
    case 6: return read_and_round_trip<GlobSearchInputValue>(*value, parse_glob_search_input), 0;
    case 7: return read_and_round_trip<GrepSearchInput>(*value, parse_grep_search_input), 0;
    case 8: return read_and_round_trip<WebFetchInput>(*value, parse_web_fetch_input), 0;
    case 9: return read_and_round_trip<WebSearchInput>(*value, parse_web_search_input), 0;
    case 10: return read_and_round_trip<TodoWriteInput>(*value, parse_todo_write_input), 0;
    case 11: return read_and_round_trip<SkillInput>(*value, parse_skill_input), 0;
    case 12: return read_and_round_trip<AgentInput>(*value, parse_agent_input), 0;
    case 13: return read_and_round_trip<ToolSearchInput>(*value, parse_tool_search_input), 0;
    case 14: return read_and_round_trip<NotebookEditInput>(*value, parse_notebook_edit_input), 0;
    case 15: return read_and_round_trip<BriefInput>(*value, parse_brief_input), 0;
    case 16: return read_and_round_trip<ConfigInput, false>(*value, parse_config_input), 0;
    case 17:
      return read_and_round_trip<PowerShellInput>(
                 *value, [](nlohmann::json v) { return read_powershell_input(v); }),
             0;
    case 18:
      return read_and_round_trip<SleepInput>(
                 *value, [](nlohmann::json v) { return read_sleep_input(v); }),
             0;
    case 19:
      if (value->is_object()) (void)parse_structured_output_input(std::move(*value));
      return 0;
    case 20: (void)deserialize_todo_status(*value); return 0;
    case 21: (void)deserialize_config_value(*value); return 0;
    case 22: (void)deserialize_notebook_edit_mode(*value); return 0;
    default: (void)parse_stored_todo_list(text); return 0;
  }
}
