/*
 * Declares the input records of the built-in tools and the functions that read them from JSON.
 * Each record's json_record() pairs JSON keys with members and marks each key required or
 * optional. Each enum carries a json_enum_names table whose order must match its enumerators.
 * ConfigValue reads itself by hand because its forms have no tag to tell them apart. The parse_*,
 * read_* and deserialize_* functions take a nlohmann::json value and return the record or an error
 * text, while parse_stored_todo_list reads raw store text.
 */
#pragma once
// Input records of the built-in tools. Each record declares its JSON mapping
// once; the parse operations read a JSON value into it (an object by key, an
// array by position) and fail with the exact text that goes back to the
// model. The shell and grep records are the runtime services' own.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json_record.h"
#include "runtime/tool_inputs.h"

namespace velk::platform::json {
// These are only declared, so ConfigValue::json_read can name the reader and error types in its
// signature without this header including their definitions.
class Reader;
struct Error;
}  // namespace velk::platform::json

namespace velk::tools {

using runtime::BashCommandInput;
using runtime::FilesystemIsolationMode;
using runtime::GrepSearchInput;

// Only "command" is required; each JSON key spells the member name as it stands, including
// "run_in_background".
struct PowerShellInput {
  std::string command;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> description;
  std::optional<bool> run_in_background;

  // Each entry pairs one JSON key with the member it fills. A required key must be present, while
  // an optional key may be left out.
  static constexpr auto json_record() {
    namespace json = platform::json;
    using R = PowerShellInput;
    return json::record("struct PowerShellInput", json::required("command", &R::command),
                        json::optional("timeout", &R::timeout),
                        json::optional("description", &R::description),
                        json::optional("run_in_background", &R::run_in_background));
  }
  // The defaulted equality compares member by member in declaration order, and every record here
  // has one.
  friend bool operator==(const PowerShellInput&, const PowerShellInput&) = default;
};

// Both code and language are required text; language is read as a free string, not as an enum.
struct ReplInput {
  std::string code;
  std::string language;
  std::optional<std::uint64_t> timeout_ms;

  static constexpr auto json_record() {
    namespace json = platform::json;
    using R = ReplInput;
    return json::record("struct ReplInput", json::required("code", &R::code),
                        json::required("language", &R::language),
                        json::optional("timeout_ms", &R::timeout_ms));
  }
  friend bool operator==(const ReplInput&, const ReplInput&) = default;
};

struct ReadFileInput {
  std::string path;
  // offset and limit are std::size_t, so their optional entries name the json::Usize mapping
  // explicitly.
  std::optional<std::size_t> offset;
  std::optional<std::size_t> limit;

  static constexpr auto json_record() {
    namespace json = platform::json;
    using R = ReadFileInput;
    return json::record("struct ReadFileInput", json::required("path", &R::path),
                        json::optional<json::Usize>("offset", &R::offset),
                        json::optional<json::Usize>("limit", &R::limit));
  }
  friend bool operator==(const ReadFileInput&, const ReadFileInput&) = default;
};

struct WriteFileInput {
  std::string path;
  std::string content;

  static constexpr auto json_record() {
    namespace json = platform::json;
    using R = WriteFileInput;
    return json::record("struct WriteFileInput", json::required("path", &R::path),
                        json::required("content", &R::content));
  }
  friend bool operator==(const WriteFileInput&, const WriteFileInput&) = default;
};

// All three strings are required keys. Whether an empty old_string is acceptable is not decided at
// this level.
struct EditFileInput {
  std::string path;
  std::string old_string;
  std::string new_string;
  std::optional<bool> replace_all;

  static constexpr auto json_record() {
    namespace json = platform::json;
    using R = EditFileInput;
    return json::record("struct EditFileInput", json::required("path", &R::path),
                        json::required("old_string", &R::old_string),
                        json::required("new_string", &R::new_string),
                        json::optional("replace_all", &R::replace_all));
  }
  friend bool operator==(const EditFileInput&, const EditFileInput&) = default;
};

struct GlobSearchInputValue {
  std::string pattern;
  std::optional<std::string> path;

  static constexpr auto json_record() {
    namespace json = platform::json;
    using R = GlobSearchInputValue;
    return json::record("struct GlobSearchInputValue", json::required("pattern", &R::pattern),
                        json::optional("path", &R::path));
  }
  friend bool operator==(const GlobSearchInputValue&, const GlobSearchInputValue&) = default;
};

struct WebFetchInput {
  std::string url;
  std::string prompt;

  static constexpr auto json_record() {
    namespace json = platform::json;
    using R = WebFetchInput;
    return json::record("struct WebFetchInput", json::required("url", &R::url),
                        json::required("prompt", &R::prompt));
  }
  friend bool operator==(const WebFetchInput&, const WebFetchInput&) = default;
};

// Each domain list is optional as a whole, so an absent list and an empty list stay
// distinguishable.
struct WebSearchInput {
  std::string query;
  std::optional<std::vector<std::string>> allowed_domains;
  std::optional<std::vector<std::string>> blocked_domains;

  static constexpr auto json_record() {
    namespace json = platform::json;
    using R = WebSearchInput;
    return json::record("struct WebSearchInput", json::required("query", &R::query),
                        json::optional("allowed_domains", &R::allowed_domains),
                        json::optional("blocked_domains", &R::blocked_domains));
  }
  friend bool operator==(const WebSearchInput&, const WebSearchInput&) = default;
};

// The enumerator order is tied to json_enum_names below. Pending, InProgress and Completed read
// from positions 0, 1 and 2, so reordering one side alone changes the JSON names.
enum class TodoStatus : std::uint8_t { Pending, InProgress, Completed };

constexpr std::array<std::string_view, 3> json_enum_names(TodoStatus) {
  return {"pending", "in_progress", "completed"};
}

// The entry of the TodoWrite input, of its output and of the todo store.
struct TodoItem {
  std::string content;
  std::string active_form;
  TodoStatus status = TodoStatus::Pending;

  static constexpr auto json_record() {
    namespace json = platform::json;
    using R = TodoItem;
    // The key for active_form is camelCase "activeForm", unlike the snake_case keys of the other
    // records. All three keys are required, so the Pending default applies only to items built in
    // code.
    return json::record("struct TodoItem", json::required("content", &R::content),
                        json::required("activeForm", &R::active_form),
                        json::required("status", &R::status));
  }
  friend bool operator==(const TodoItem&, const TodoItem&) = default;
};

struct TodoWriteInput {
  std::vector<TodoItem> todos;

  static constexpr auto json_record() {
    namespace json = platform::json;
    return json::record("struct TodoWriteInput", json::required("todos", &TodoWriteInput::todos));
  }
  friend bool operator==(const TodoWriteInput&, const TodoWriteInput&) = default;
};

struct SkillInput {
  std::string skill;
  std::optional<std::string> args;

  static constexpr auto json_record() {
    namespace json = platform::json;
    using R = SkillInput;
    return json::record("struct SkillInput", json::required("skill", &R::skill),
                        json::optional("args", &R::args));
  }
  friend bool operator==(const SkillInput&, const SkillInput&) = default;
};

// description and prompt are required; subagent_type, name and model may each be left out.
struct AgentInput {
  std::string description;
  std::string prompt;
  std::optional<std::string> subagent_type;
  std::optional<std::string> name;
  std::optional<std::string> model;

  static constexpr auto json_record() {
    namespace json = platform::json;
    using R = AgentInput;
    return json::record("struct AgentInput", json::required("description", &R::description),
                        json::required("prompt", &R::prompt),
                        json::optional("subagent_type", &R::subagent_type),
                        json::optional("name", &R::name), json::optional("model", &R::model));
  }
  friend bool operator==(const AgentInput&, const AgentInput&) = default;
};

struct ToolSearchInput {
  std::string query;
  // max_results is read through json::Usize, like the offsets of ReadFileInput.
  std::optional<std::size_t> max_results;

  static constexpr auto json_record() {
    namespace json = platform::json;
    using R = ToolSearchInput;
    return json::record("struct ToolSearchInput", json::required("query", &R::query),
                        json::optional<json::Usize>("max_results", &R::max_results));
  }
  friend bool operator==(const ToolSearchInput&, const ToolSearchInput&) = default;
};

enum class NotebookCellType : std::uint8_t { Code, Markdown };
enum class NotebookEditMode : std::uint8_t { Replace, Insert, Delete };

constexpr std::array<std::string_view, 2> json_enum_names(NotebookCellType) {
  return {"code", "markdown"};
}
constexpr std::array<std::string_view, 3> json_enum_names(NotebookEditMode) {
  return {"replace", "insert", "delete"};
}

// Only notebook_path is required; cell_type and edit_mode, when present, are read by their JSON
// names.
struct NotebookEditInput {
  std::string notebook_path;
  std::optional<std::string> cell_id;
  std::optional<std::string> new_source;
  std::optional<NotebookCellType> cell_type;
  std::optional<NotebookEditMode> edit_mode;

  static constexpr auto json_record() {
    namespace json = platform::json;
    using R = NotebookEditInput;
    return json::record(
        "struct NotebookEditInput", json::required("notebook_path", &R::notebook_path),
        json::optional("cell_id", &R::cell_id), json::optional("new_source", &R::new_source),
        json::optional("cell_type", &R::cell_type), json::optional("edit_mode", &R::edit_mode));
  }
  friend bool operator==(const NotebookEditInput&, const NotebookEditInput&) = default;
};

struct SleepInput {
  // The zero default applies only to records built in code, because "duration_ms" is a required
  // key.
  std::uint64_t duration_ms = 0;

  static constexpr auto json_record() {
    namespace json = platform::json;
    return json::record("struct SleepInput",
                        json::required("duration_ms", &SleepInput::duration_ms));
  }
  friend bool operator==(const SleepInput&, const SleepInput&) = default;
};

enum class BriefStatus : std::uint8_t { Normal, Proactive };

constexpr std::array<std::string_view, 2> json_enum_names(BriefStatus) {
  return {"normal", "proactive"};
}

struct BriefInput {
  std::string message;
  std::optional<std::vector<std::string>> attachments;
  // "status" is a required key despite the Normal default, so a message without it fails to parse.
  BriefStatus status = BriefStatus::Normal;

  static constexpr auto json_record() {
    namespace json = platform::json;
    using R = BriefInput;
    return json::record("struct BriefInput", json::required("message", &R::message),
                        json::optional("attachments", &R::attachments),
                        json::required("status", &R::status));
  }
  friend bool operator==(const BriefInput&, const BriefInput&) = default;
};

// A settings value, untagged: a text, else a boolean, else a number
// (integers become the nearest double).
struct ConfigValue {
  // The alternatives appear in the order json_read tries them. A JSON 3 becomes the double 3.0,
  // while null, arrays and objects are rejected.
  std::variant<std::string, bool, double> value;

  // It is written by hand instead of with json_record, because an untagged value has no key to
  // select a member.
  static std::expected<void, platform::json::Error> json_read(platform::json::Reader& r,
                                                              ConfigValue& out);
  friend bool operator==(const ConfigValue&, const ConfigValue&) = default;
};

struct ConfigInput {
  std::string setting;
  // An absent "value" key leaves this empty; a present one must be text, a boolean or a number.
  std::optional<ConfigValue> value;

  static constexpr auto json_record() {
    namespace json = platform::json;
    using R = ConfigInput;
    return json::record("struct ConfigInput", json::required("setting", &R::setting),
                        json::optional("value", &R::value));
  }
  friend bool operator==(const ConfigInput&, const ConfigInput&) = default;
};

// The structured-output input: the object's entries, keys in byte order.
using StructuredOutputInput = std::map<std::string, nlohmann::json, std::less<>>;

// "pending", "code", "normal", ...: the JSON names.
[[nodiscard]] std::string_view todo_status_text(TodoStatus status);
// Each returned view points at a string literal in the enum's name table, so it stays valid after
// the call.
[[nodiscard]] std::string_view notebook_cell_type_text(NotebookCellType type);
[[nodiscard]] std::string_view notebook_edit_mode_text(NotebookEditMode mode);
[[nodiscard]] std::string_view brief_status_text(BriefStatus status);

// The error side is plain text, already worded for the model.
template <typename T>
using ParseResult = std::expected<T, std::string>;

// Each takes the tool's input value and consumes it.
[[nodiscard]] ParseResult<BashCommandInput> parse_bash_command_input(nlohmann::json value);
// Every parse_* function forwards to the same generic reader and differs only in the record type.
[[nodiscard]] ParseResult<PowerShellInput> parse_powershell_input(nlohmann::json value);
[[nodiscard]] ParseResult<ReplInput> parse_repl_input(nlohmann::json value);
[[nodiscard]] ParseResult<ReadFileInput> parse_read_file_input(nlohmann::json value);
[[nodiscard]] ParseResult<WriteFileInput> parse_write_file_input(nlohmann::json value);
[[nodiscard]] ParseResult<EditFileInput> parse_edit_file_input(nlohmann::json value);
[[nodiscard]] ParseResult<GlobSearchInputValue> parse_glob_search_input(nlohmann::json value);
[[nodiscard]] ParseResult<GrepSearchInput> parse_grep_search_input(nlohmann::json value);
[[nodiscard]] ParseResult<WebFetchInput> parse_web_fetch_input(nlohmann::json value);
[[nodiscard]] ParseResult<WebSearchInput> parse_web_search_input(nlohmann::json value);
[[nodiscard]] ParseResult<TodoWriteInput> parse_todo_write_input(nlohmann::json value);
[[nodiscard]] ParseResult<TodoItem> parse_todo_item(nlohmann::json value);
[[nodiscard]] ParseResult<SkillInput> parse_skill_input(nlohmann::json value);
[[nodiscard]] ParseResult<AgentInput> parse_agent_input(nlohmann::json value);
[[nodiscard]] ParseResult<ToolSearchInput> parse_tool_search_input(nlohmann::json value);
[[nodiscard]] ParseResult<NotebookEditInput> parse_notebook_edit_input(nlohmann::json value);
[[nodiscard]] ParseResult<BriefInput> parse_brief_input(nlohmann::json value);
[[nodiscard]] ParseResult<ConfigInput> parse_config_input(nlohmann::json value);
// REQUIRES: value is an object (the dispatcher checks the kind first).
[[nodiscard]] StructuredOutputInput parse_structured_output_input(nlohmann::json value);

// The input wrappers of the PowerShell and Sleep executors.
[[nodiscard]] ParseResult<PowerShellInput> read_powershell_input(const nlohmann::json& value);
// Sleep has no parse_* counterpart; this is its only reader.
[[nodiscard]] ParseResult<SleepInput> read_sleep_input(const nlohmann::json& value);

// Enumerations and the settings value from one JSON value: a name, or an
// object whose single key is the name and whose value is null.
[[nodiscard]] ParseResult<FilesystemIsolationMode> deserialize_filesystem_isolation_mode(
    const nlohmann::json& value);
[[nodiscard]] ParseResult<TodoStatus> deserialize_todo_status(const nlohmann::json& value);
[[nodiscard]] ParseResult<NotebookCellType> deserialize_notebook_cell_type(
    const nlohmann::json& value);
[[nodiscard]] ParseResult<NotebookEditMode> deserialize_notebook_edit_mode(
    const nlohmann::json& value);
[[nodiscard]] ParseResult<BriefStatus> deserialize_brief_status(const nlohmann::json& value);
[[nodiscard]] ParseResult<ConfigValue> deserialize_config_value(const nlohmann::json& value);

// Reads the todo store file's text; every error ends with " at line L
// column C".
[[nodiscard]] ParseResult<std::vector<TodoItem>> parse_stored_todo_list(std::string_view text);

}  // namespace velk::tools
