#pragma once
// The command line: one scan of the words into a CliAction, the help and
// version texts, the top-level error report, and the dispatch of each
// action. velk_main is the whole program; main() only calls it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/permissions.h"
#include "tools/tool_lists.h"

namespace velk::cli {

using runtime::PermissionMode;
using tools::AllowedToolSet;

enum class OutputFormat { Text, Json };

// An error that reached the top level; `message` is its display text.
struct CliError {
  std::string message;
  // What the user typed, a prompt or a command, that memory could not run
  // (see RuntimeError): it goes back to the input.
  bool prompt_returned = false;
};

struct CliAction {
  struct DumpManifests {};
  struct BootstrapPlan {};
  struct Agents {
    std::optional<std::string> args;
  };
  struct Skills {
    std::optional<std::string> args;
  };
  struct PrintSystemPrompt {
    std::filesystem::path cwd;
    std::optional<std::string> date;  // none: today
  };
  struct Version {};
  struct ResumeSession {
    std::filesystem::path session_path;
    std::vector<std::string> commands;
  };
  struct Prompt {
    std::string prompt;
    std::string model;
    OutputFormat output_format = OutputFormat::Text;
    std::optional<AllowedToolSet> allowed_tools;
    PermissionMode permission_mode = PermissionMode::DangerFullAccess;
  };
  struct Login {};
  struct Logout {};
  struct Init {};
  struct Repl {
    std::string model;
    std::optional<AllowedToolSet> allowed_tools;
    PermissionMode permission_mode = PermissionMode::DangerFullAccess;
  };
  struct Help {};

  std::variant<DumpManifests, BootstrapPlan, Agents, Skills, PrintSystemPrompt, Version,
               ResumeSession, Prompt, Login, Logout, Init, Repl, Help>
      value;
};

// Scans the words (program name excluded). --api-key and --base-url set
// VELK_API_KEY and VELK_BASE_URL as they are met.
[[nodiscard]] std::expected<CliAction, std::string> parse_cli_args(std::span<const std::string> args);

// VELK_PERMISSION_MODE: unset or blank gives danger-full-access; any other
// value must name a mode, so a typo never widens access.
[[nodiscard]] std::expected<PermissionMode, std::string> permission_mode_from_env();
[[nodiscard]] std::expected<PermissionMode, std::string> parse_permission_mode(std::string_view word);
[[nodiscard]] std::expected<std::string, std::string> resolve_model(
    const std::optional<std::string>& option);
// Whether what plugin discovery finds wrong is told on standard error: not
// in a run that only prints the help, which uses no plugin.
enum class PluginNotices : std::uint8_t { Told, Quiet };
[[nodiscard]] std::expected<std::optional<AllowedToolSet>, std::string> build_allowed_tool_set(
    std::span<const std::string> values, PluginNotices notices = PluginNotices::Told);
[[nodiscard]] std::expected<CliAction, std::string> parse_resume_args(
    std::span<const std::string> words);
[[nodiscard]] std::expected<CliAction, std::string> parse_system_prompt_args(
    std::span<const std::string> words);
[[nodiscard]] std::optional<std::string> join_optional_args(std::span<const std::string> words);

[[nodiscard]] std::string render_error_report(std::string_view message);
[[nodiscard]] std::string render_cli_help();
[[nodiscard]] std::string render_version_report();
[[nodiscard]] std::string no_model_text();

// The agents and skills reports for the current working directory, printed
// with a line end; `args` is what follows the command word.
[[nodiscard]] std::expected<void, CliError> print_agents_report(const std::optional<std::string>& args);
[[nodiscard]] std::expected<void, CliError> print_skills_report(const std::optional<std::string>& args);

// Parses and runs; the value is the exit status of roads that report their
// own failure (system-prompt, dump-manifests).
[[nodiscard]] std::expected<int, CliError> run_cli(std::span<const std::string> args);
[[nodiscard]] int velk_main(int argc, char** argv);

}  // namespace velk::cli
