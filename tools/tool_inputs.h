#pragma once
// Input records of the built-in tools. Each parse operation reads one JSON
// value (object by key, array by position) into its record; the error is the
// exact text that goes back to the model.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/tool_inputs.h"

namespace velk::tools {

// The shell and search records are the runtime services' own.
using runtime::BashCommandInput;
using runtime::FilesystemIsolationMode;
using runtime::GrepSearchInput;

struct PowerShellInput {
  std::string command;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> description;
  std::optional<bool> run_in_background;

  friend bool operator==(const PowerShellInput&, const PowerShellInput&) = default;
};

struct ReplInput {
  std::string code;
  std::string language;
  std::optional<std::uint64_t> timeout_ms;

  friend bool operator==(const ReplInput&, const ReplInput&) = default;
};

struct ReadFileInput {
  std::string path;
  std::optional<std::size_t> offset;
  std::optional<std::size_t> limit;

  friend bool operator==(const ReadFileInput&, const ReadFileInput&) = default;
};

struct WriteFileInput {
  std::string path;
  std::string content;

  friend bool operator==(const WriteFileInput&, const WriteFileInput&) = default;
};

struct EditFileInput {
  std::string path;
  std::string old_string;
  std::string new_string;
  std::optional<bool> replace_all;

  friend bool operator==(const EditFileInput&, const EditFileInput&) = default;
};

struct GlobSearchInputValue {
  std::string pattern;
  std::optional<std::string> path;

  friend bool operator==(const GlobSearchInputValue&, const GlobSearchInputValue&) = default;
};

struct WebFetchInput {
  std::string url;
  std::string prompt;

  friend bool operator==(const WebFetchInput&, const WebFetchInput&) = default;
};

struct WebSearchInput {
  std::string query;
  std::optional<std::vector<std::string>> allowed_domains;
  std::optional<std::vector<std::string>> blocked_domains;

  friend bool operator==(const WebSearchInput&, const WebSearchInput&) = default;
};

enum class TodoStatus : std::uint8_t { Pending, InProgress, Completed };

[[nodiscard]] std::string_view todo_status_text(TodoStatus status);

struct TodoItem {
  std::string content;
  std::string active_form;
  TodoStatus status = TodoStatus::Pending;

  friend bool operator==(const TodoItem&, const TodoItem&) = default;
};

struct TodoWriteInput {
  std::vector<TodoItem> todos;

  friend bool operator==(const TodoWriteInput&, const TodoWriteInput&) = default;
};

struct SkillInput {
  std::string skill;
  std::optional<std::string> args;

  friend bool operator==(const SkillInput&, const SkillInput&) = default;
};

struct AgentInput {
  std::string description;
  std::string prompt;
  std::optional<std::string> subagent_type;
  std::optional<std::string> name;
  std::optional<std::string> model;

  friend bool operator==(const AgentInput&, const AgentInput&) = default;
};

struct ToolSearchInput {
  std::string query;
  std::optional<std::size_t> max_results;

  friend bool operator==(const ToolSearchInput&, const ToolSearchInput&) = default;
};

enum class NotebookCellType : std::uint8_t { Code, Markdown };
enum class NotebookEditMode : std::uint8_t { Replace, Insert, Delete };

[[nodiscard]] std::string_view notebook_cell_type_text(NotebookCellType type);
[[nodiscard]] std::string_view notebook_edit_mode_text(NotebookEditMode mode);

struct NotebookEditInput {
  std::string notebook_path;
  std::optional<std::string> cell_id;
  std::optional<std::string> new_source;
  std::optional<NotebookCellType> cell_type;
  std::optional<NotebookEditMode> edit_mode;

  friend bool operator==(const NotebookEditInput&, const NotebookEditInput&) = default;
};

struct SleepInput {
  std::uint64_t duration_ms = 0;

  friend bool operator==(const SleepInput&, const SleepInput&) = default;
};

enum class BriefStatus : std::uint8_t { Normal, Proactive };

[[nodiscard]] std::string_view brief_status_text(BriefStatus status);

struct BriefInput {
  std::string message;
  std::optional<std::vector<std::string>> attachments;
  BriefStatus status = BriefStatus::Normal;

  friend bool operator==(const BriefInput&, const BriefInput&) = default;
};

// A settings value: a text, a boolean or a number (integers become floats).
using ConfigValue = std::variant<std::string, bool, double>;

struct ConfigInput {
  std::string setting;
  std::optional<ConfigValue> value;

  friend bool operator==(const ConfigInput&, const ConfigInput&) = default;
};

// The structured-output input: the object's entries, keys in byte order.
using StructuredOutputInput = std::map<std::string, nlohmann::json, std::less<>>;

template <typename T>
using ParseResult = std::expected<T, std::string>;

[[nodiscard]] ParseResult<BashCommandInput> parse_bash_command_input(nlohmann::json value);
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

// The executors' input wrappers.
[[nodiscard]] ParseResult<PowerShellInput> read_powershell_input(const nlohmann::json& value);
[[nodiscard]] ParseResult<SleepInput> read_sleep_input(nlohmann::json value);

// Enumeration readers: a name, or an object whose single key is the name and
// whose value is null.
[[nodiscard]] ParseResult<FilesystemIsolationMode> deserialize_filesystem_isolation_mode(
    const nlohmann::json& value);
[[nodiscard]] ParseResult<TodoStatus> deserialize_todo_status(const nlohmann::json& value);
[[nodiscard]] ParseResult<NotebookCellType> deserialize_notebook_cell_type(
    const nlohmann::json& value);
[[nodiscard]] ParseResult<NotebookEditMode> deserialize_notebook_edit_mode(
    const nlohmann::json& value);
[[nodiscard]] ParseResult<BriefStatus> deserialize_brief_status(const nlohmann::json& value);
[[nodiscard]] ParseResult<ConfigValue> deserialize_config_value(const nlohmann::json& value);

// Reads the todo store file; every error ends with " at line L column C".
[[nodiscard]] ParseResult<std::vector<TodoItem>> parse_stored_todo_list(std::string_view text);

}  // namespace velk::tools
