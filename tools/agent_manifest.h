#pragma once
// The two files through which a sub-agent reports: a Markdown task file and
// a JSON manifest in the agent store, both named after the sub-agent's id.
// The launch writes both; the sub-agent's final status appends a result
// section to the task file and rewrites the manifest.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/hooks.h"
#include "tools/tool_lists.h"

namespace velk::tools {

struct AgentOutput {
  std::string agent_id;  // "agent-" and the launch time in nanoseconds
  std::string name;
  std::string description;  // as received
  std::optional<std::string> subagent_type;
  std::optional<std::string> model;  // as chosen, before alias resolution
  std::string status;                // "running", "completed" or "failed"
  std::string output_file;           // the task file
  std::string manifest_file;
  std::string created_at;  // Unix seconds
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> error;

  friend bool operator==(const AgentOutput&, const AgentOutput&) = default;
};

inline constexpr std::string_view k_agent_status_running = "running";
inline constexpr std::string_view k_agent_status_completed = "completed";
inline constexpr std::string_view k_agent_status_failed = "failed";

// What the launch hands to the sub-agent's thread.
struct AgentJob {
  AgentOutput manifest;  // as written at launch
  std::string prompt;    // as received
  std::vector<std::string> system_prompt;
  AllowedToolSet allowed_tools;
  // The launching conversation's hooks: they guard the sub-agent's tool
  // calls as they guard its own.
  runtime::HookRunner hooks;
};

// Pretty JSON, keys in field order; subagentType and model always (null when
// absent), startedAt, completedAt and error only when present.
[[nodiscard]] std::string serialize_agent_manifest(const AgentOutput& manifest);

// Replaces the file named by manifest_file.
[[nodiscard]] std::expected<void, std::string> write_agent_manifest(const AgentOutput& manifest);

// The task file as the launch writes it.
[[nodiscard]] std::string agent_task_file_text(const AgentOutput& manifest, std::string_view prompt);

// The section appended when the sub-agent ends; the final response and the
// error are trimmed and left out when blank.
[[nodiscard]] std::string agent_result_section(std::string_view status,
                                               const std::optional<std::string>& final_response,
                                               const std::optional<std::string>& error);

// Appends the result section to the existing task file (never creating it;
// nothing else changes when that fails), then rewrites the manifest with
// `status`, completedAt now and `error` as given.
[[nodiscard]] std::expected<void, std::string> persist_agent_status(
    const AgentOutput& manifest, std::string_view status,
    const std::optional<std::string>& final_response, const std::optional<std::string>& error);

}  // namespace velk::tools
