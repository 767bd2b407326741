#pragma once
// A sub-agent's side of the Agent tool: a detached thread that runs one turn
// of a conversation of its own (its own model client, the tools of its type,
// at most 32 model requests, no permission prompter) and records the outcome
// in its task file and manifest. It writes nothing to the terminal.
//
// The process keeps count of its running sub-agents so that it can wait for
// them before it exits, or record them as failed when it stops waiting.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/hooks.h"
#include "runtime/prompt.h"
#include "tools/agent_manifest.h"
#include "tools/tool_lists.h"

namespace velk::tools {

inline constexpr std::uint64_t k_subagent_max_iterations = 32;

// The last system-prompt section of every sub-agent.
[[nodiscard]] std::string subagent_type_line(std::string_view subagent_type);

// The tools of a sub-agent type (exact, case-sensitive type names; any other
// type gets every built-in tool but Agent).
[[nodiscard]] AllowedToolSet subagent_allowed_tools(std::string_view subagent_type);

// The system prompt of a conversation in `cwd`, built as the main one is.
[[nodiscard]] std::expected<std::vector<std::string>, runtime::PromptBuildError>
build_subagent_system_prompt(const std::filesystem::path& cwd, std::string_view date,
                             std::string_view os_name, std::string_view os_version);

struct SubagentContext {
  std::vector<std::string> system_prompt;
  runtime::HookRunner hooks;  // the settings' hooks
};

// build_subagent_system_prompt and the hooks of the same settings.
[[nodiscard]] std::expected<SubagentContext, runtime::PromptBuildError> load_subagent_context(
    const std::filesystem::path& cwd, std::string_view date, std::string_view os_name,
    std::string_view os_version);

// Runs the job's turn; the final response (the text of the last assistant
// message) or the error text. Records nothing.
[[nodiscard]] std::expected<std::string, std::string> run_subagent_job(const AgentJob& job);

// The thread body: runs the job, catching anything it throws, and records
// "completed" or "failed" unless the process already recorded it as failed.
void subagent_thread_main(AgentJob job);

// Counts the job as running, then starts its detached thread ("velk-agent-"
// and the id, cut to the platform's 15 characters). The error is the OS's
// text; the job is then no longer counted.
[[nodiscard]] std::expected<void, std::string> spawn_subagent_thread(AgentJob job);

// Sub-agents of this process that have not recorded their final status.
[[nodiscard]] std::size_t running_subagent_count();

// Waits until every sub-agent has recorded its final status, or until
// `stop_waiting` (asked about ten times a second) says to stop. True when
// none is running any more.
[[nodiscard]] bool wait_for_subagents(const std::function<bool()>& stop_waiting);

// Records each sub-agent still running as failed with `error` (their threads
// record nothing after this) and returns how many there were. Final statuses
// being written at that moment are finished first.
std::size_t abandon_running_subagents(std::string_view error);

}  // namespace velk::tools
