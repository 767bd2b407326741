#pragma once
// The slash-command catalogue, the line parser and the help text built from
// the catalogue. Pure: no I/O, no state, nothing fails.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk::commands {

enum class SlashCommandCategory : std::uint8_t {
  CoreFlow,
  WorkspaceMemory,
  SessionsOutput,
  GitGithub,
  AutomationDiscovery,
};

// "Core flow", "Workspace & memory", ...
[[nodiscard]] std::string_view slash_command_category_name(SlashCommandCategory category);

struct SlashCommandSpec {
  std::string_view name;
  std::span<const std::string_view> aliases;
  std::string_view summary;
  std::optional<std::string_view> argument_hint;
  SlashCommandCategory category = SlashCommandCategory::CoreFlow;
  bool resume_supported = false;
};

// The 28 rows in table order; help, completion and the resume list keep it.
[[nodiscard]] std::span<const SlashCommandSpec> slash_command_specs();

// One parsed command; every optional text is absent when the line did not
// supply it.
struct SlashCommand {
  struct Help {};
  struct Status {};
  struct Compact {};
  struct Branch {
    std::optional<std::string> action, target;
  };
  struct Bughunter {
    std::optional<std::string> scope;
  };
  struct Worktree {
    std::optional<std::string> action, path, branch;
  };
  struct Commit {};
  struct CommitPushPr {
    std::optional<std::string> context;
  };
  struct Pr {
    std::optional<std::string> context;
  };
  struct Issue {
    std::optional<std::string> context;
  };
  struct Ultraplan {
    std::optional<std::string> task;
  };
  struct Teleport {
    std::optional<std::string> target;
  };
  struct DebugToolCall {};
  struct Model {
    std::optional<std::string> model;
  };
  struct Permissions {
    std::optional<std::string> mode;
  };
  struct Clear {
    bool confirm = false;
  };
  struct Cost {};
  struct Resume {
    std::optional<std::string> session_path;
  };
  struct Config {
    std::optional<std::string> section;
  };
  struct Memory {};
  struct Init {};
  struct Diff {};
  struct Version {};
  struct Export {
    std::optional<std::string> path;
  };
  struct Session {
    std::optional<std::string> action, target;
  };
  struct Plugins {
    std::optional<std::string> action, target;
  };
  struct Agents {
    std::optional<std::string> args;
  };
  struct Skills {
    std::optional<std::string> args;
  };
  struct Unrecognized {
    std::string name;  // may be empty
  };

  using Value = std::variant<Help, Status, Compact, Branch, Bughunter, Worktree, Commit,
                             CommitPushPr, Pr, Issue, Ultraplan, Teleport, DebugToolCall, Model,
                             Permissions, Clear, Cost, Resume, Config, Memory, Init, Diff, Version,
                             Export, Session, Plugins, Agents, Skills, Unrecognized>;
  Value value;

  template <typename T>
  [[nodiscard]] const T* get() const {
    return std::get_if<T>(&value);
  }
};

// Absent when the trimmed line is empty or does not begin with "/".
[[nodiscard]] std::optional<SlashCommand> parse_slash_command(std::string_view line);

// The free text after "/{name}", trimmed, with inner spacing kept; absent
// when the line does not start with that prefix or nothing follows.
[[nodiscard]] std::optional<std::string> slash_command_remainder(std::string_view line,
                                                                 std::string_view name);

// Lines joined by "\n", no trailing newline.
[[nodiscard]] std::string render_slash_command_help();
[[nodiscard]] std::string render_slash_command_line(const SlashCommandSpec& spec);

[[nodiscard]] std::vector<const SlashCommandSpec*> resume_safe_slash_commands();

// "/{name} {hint}" or "/{name}".
[[nodiscard]] std::string slash_command_usage(const SlashCommandSpec& spec);

}  // namespace velk::commands
