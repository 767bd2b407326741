#pragma once
// The REPL's slash commands: each prints its report, may change the run's
// state (and rebuild its conversation runtime), and says whether the loop
// must save the session now.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "commands/slash_commands.h"
#include "velk-cli/cli_runtime.h"

namespace velk::cli {

// True when the caller must save the runtime's session to the state's
// session path now.
[[nodiscard]] std::expected<bool, CliError> handle_repl_command(CliState& state,
                                                                commands::SlashCommand command);

// "{n}s ago", "{n}m ago", "{n}h ago" or "{n}d ago".
[[nodiscard]] std::string format_session_age(std::uint64_t seconds);
// Four spaces before every line; an empty text gives one empty line.
[[nodiscard]] std::string indent_lines(std::string_view text);

}  // namespace velk::cli
