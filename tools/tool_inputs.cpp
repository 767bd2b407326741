/*
 * Implements the readers declared for the tool input records. Nearly every entry point hands its
 * JSON value to read_collected, which reads it through platform::json and turns a failure into
 * message text. ConfigValue has a hand-written reader that picks its form from the next character.
 * The enum text helpers index each enum's name table. parse_stored_todo_list reads raw store text
 * instead, so its errors carry a position.
 */
#include "tools/tool_inputs.h"

#include <utility>

#include "platform/json.h"
#include "platform/json_read.h"

namespace velk::tools {
namespace {

namespace pj = platform::json;

// Record errors over a collected value carry no position; the store reader's
// errors over text do, and to_string() adds it.
template <class T>
ParseResult<T> read_collected(const nlohmann::json& value) {
  // The records, the enums and ConfigValue all pass through here, so every one of them reports
  // failure as a plain string.
  auto record = pj::read_value<T>(value);
  if (!record) return std::unexpected(record.error().to_string());
  return std::move(*record);
}

template <class E>
std::string_view enum_text(E value) {
  return json_enum_names(value)[static_cast<std::size_t>(value)];
}

// A JSON number begins with '-' or a digit; a leading '+' or '.' is not JSON.
bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

}  // namespace

std::expected<void, pj::Error> ConfigValue::json_read(pj::Reader& r, ConfigValue& out) {
  // The first character of the next value picks the form, tried in the variant's order: text, then
  // boolean, then number.
  const int c = r.peek();
  if (c == '"') {
    std::string text;
    if (auto e = pj::read(r, text); !e) return e;
    out.value = std::move(text);
    return {};
  }
  // Only true and false start with these letters, so the boolean reader decides the rest.
  if (c == 't' || c == 'f') {
    bool flag = false;
    if (auto e = pj::read(r, flag); !e) return e;
    out.value = flag;
    return {};
  }
  if (starts_number(c)) {
    double number = 0;
    if (auto e = pj::read(r, number); !e) return e;
    out.value = number;
    return {};
  }
  // An array or an object fits none of the three forms.
  if (auto e = r.skip_value(); !e) return e;
  // A null also lands here. The whole value is skipped before the error is built, so the reader
  // stands after the rejected value.
  return std::unexpected(r.error("data did not match any variant of untagged enum ConfigValue"));
}

std::string_view todo_status_text(TodoStatus status) { return enum_text(status); }
std::string_view notebook_cell_type_text(NotebookCellType type) { return enum_text(type); }
std::string_view notebook_edit_mode_text(NotebookEditMode mode) { return enum_text(mode); }
std::string_view brief_status_text(BriefStatus status) { return enum_text(status); }

ParseResult<BashCommandInput> parse_bash_command_input(nlohmann::json value) {
  return read_collected<BashCommandInput>(value);
}
ParseResult<PowerShellInput> parse_powershell_input(nlohmann::json value) {
  return read_collected<PowerShellInput>(value);
}
ParseResult<ReplInput> parse_repl_input(nlohmann::json value) {
  return read_collected<ReplInput>(value);
}
ParseResult<ReadFileInput> parse_read_file_input(nlohmann::json value) {
  return read_collected<ReadFileInput>(value);
}
ParseResult<WriteFileInput> parse_write_file_input(nlohmann::json value) {
  return read_collected<WriteFileInput>(value);
}
ParseResult<EditFileInput> parse_edit_file_input(nlohmann::json value) {
  return read_collected<EditFileInput>(value);
}
ParseResult<GlobSearchInputValue> parse_glob_search_input(nlohmann::json value) {
  return read_collected<GlobSearchInputValue>(value);
}
ParseResult<GrepSearchInput> parse_grep_search_input(nlohmann::json value) {
  return read_collected<GrepSearchInput>(value);
}
ParseResult<WebFetchInput> parse_web_fetch_input(nlohmann::json value) {
  return read_collected<WebFetchInput>(value);
}
ParseResult<WebSearchInput> parse_web_search_input(nlohmann::json value) {
  return read_collected<WebSearchInput>(value);
}
ParseResult<TodoWriteInput> parse_todo_write_input(nlohmann::json value) {
  return read_collected<TodoWriteInput>(value);
}
ParseResult<TodoItem> parse_todo_item(nlohmann::json value) {
  return read_collected<TodoItem>(value);
}
ParseResult<SkillInput> parse_skill_input(nlohmann::json value) {
  return read_collected<SkillInput>(value);
}
ParseResult<AgentInput> parse_agent_input(nlohmann::json value) {
  return read_collected<AgentInput>(value);
}
ParseResult<ToolSearchInput> parse_tool_search_input(nlohmann::json value) {
  return read_collected<ToolSearchInput>(value);
}
ParseResult<NotebookEditInput> parse_notebook_edit_input(nlohmann::json value) {
  return read_collected<NotebookEditInput>(value);
}
ParseResult<BriefInput> parse_brief_input(nlohmann::json value) {
  return read_collected<BriefInput>(value);
}
ParseResult<ConfigInput> parse_config_input(nlohmann::json value) {
  return read_collected<ConfigInput>(value);
}

// Each member is moved out of the object into the ordered map. A JSON object here already has
// unique keys, so emplace never meets a duplicate.
StructuredOutputInput parse_structured_output_input(nlohmann::json value) {
  StructuredOutputInput out;
  for (auto& [key, member] : value.items()) out.emplace(key, std::move(member));
  return out;
}

// The const reference is copied into the by-value parameter of parse_powershell_input.
ParseResult<PowerShellInput> read_powershell_input(const nlohmann::json& value) {
  return parse_powershell_input(value);
}
ParseResult<SleepInput> read_sleep_input(const nlohmann::json& value) {
  return read_collected<SleepInput>(value);
}

// The enums and ConfigValue go through the same reader as the records, so their errors are
// position-free text too.
ParseResult<FilesystemIsolationMode> deserialize_filesystem_isolation_mode(
    const nlohmann::json& value) {
  return read_collected<FilesystemIsolationMode>(value);
}
ParseResult<TodoStatus> deserialize_todo_status(const nlohmann::json& value) {
  return read_collected<TodoStatus>(value);
}
ParseResult<NotebookCellType> deserialize_notebook_cell_type(const nlohmann::json& value) {
  return read_collected<NotebookCellType>(value);
}
ParseResult<NotebookEditMode> deserialize_notebook_edit_mode(const nlohmann::json& value) {
  return read_collected<NotebookEditMode>(value);
}
ParseResult<BriefStatus> deserialize_brief_status(const nlohmann::json& value) {
  return read_collected<BriefStatus>(value);
}
ParseResult<ConfigValue> deserialize_config_value(const nlohmann::json& value) {
  return read_collected<ConfigValue>(value);
}

// Reading from text rather than a collected value lets the error's to_string() name where the text
// went wrong. read_todo_store passes that text on unchanged.
ParseResult<std::vector<TodoItem>> parse_stored_todo_list(std::string_view text) {
  auto items = pj::read_text<std::vector<TodoItem>>(text);
  if (!items) return std::unexpected(items.error().to_string());
  return std::move(*items);
}

}  // namespace velk::tools
