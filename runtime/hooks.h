#pragma once
// Pre- and post-tool hooks: user commands run around every tool call. The
// conversation runtime owns a HookRunner copied from the settings; running a
// hook never fails, every problem becomes a message. A hook that runs past
// its time-out (60 s) has its process group, and what left it, ended, and
// the tool runs with a warning. Once velk begins to quit no hook starts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::runtime {

enum class HookEvent { PreToolUse, PostToolUse };

[[nodiscard]] std::string_view hook_event_text(HookEvent event);

struct HookRunner {
  std::vector<std::string> pre_tool_use;
  std::vector<std::string> post_tool_use;
};

struct HookSettings;

// Copies both lists of the settings' hooks section.
[[nodiscard]] HookRunner hook_runner_from_settings(const HookSettings& settings);

struct HookOutcome {
  bool denied = false;
  std::vector<std::string> messages;
  // A Ctrl-C was passed on to a hook: the hooks after it did not run, and
  // its exit status is no verdict.
  bool interrupted = false;
  // velk began to quit: the hook it was running was ended and the hooks
  // after it did not start.
  bool quit = false;
};

[[nodiscard]] HookOutcome run_tool_hooks(HookEvent event, const std::vector<std::string>& commands,
                                         std::string_view tool_name, std::string_view tool_input,
                                         std::optional<std::string_view> tool_output,
                                         bool is_error);

[[nodiscard]] HookOutcome run_pre_tool_hooks(const HookRunner& runner, std::string_view tool_name,
                                             std::string_view tool_input);

[[nodiscard]] HookOutcome run_post_tool_hooks(const HookRunner& runner,
                                              std::string_view tool_name,
                                              std::string_view tool_input,
                                              std::string_view tool_output, bool is_error);

}  // namespace velk::runtime
