#pragma once
// The interactive loop and resume mode.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "velk-cli/cli_runtime.h"
#include "velk-cli/reports.h"

namespace velk::cli {

// Every slash command's name and aliases with "/", then /vim, /exit and
// /quit; sorted by bytes, no duplicates.
[[nodiscard]] std::vector<std::string> repl_completion_candidates();

struct BannerFacts {
  bool color = false;
  std::string workspace;  // name, or "name · branch"
  std::string directory;  // "<unknown>" when the working directory is gone
  bool first_run = false;
};
// The banner is its title line, then its rows (lines joined by "\n", no
// trailing newline).
[[nodiscard]] std::string render_banner_title(bool color);
[[nodiscard]] std::string render_banner_rows(const CliState& state, const BannerFacts& facts);

// Returns when the user leaves; errors of turns and commands are reported
// and the loop goes on.
[[nodiscard]] std::expected<void, CliError> run_repl_loop(CliState& state);

struct ResumeUsageTotals {
  UsageSums cumulative;
  UsageSums latest;
  std::uint32_t turns = 0;
  std::uint64_t messages = 0;
};
[[nodiscard]] ResumeUsageTotals resume_usage_totals(const runtime::Session& session);

// The exit status: 0, or 1 when the session cannot be loaded, 2 when a
// command is refused or fails.
[[nodiscard]] int run_resume_mode(const std::filesystem::path& session_path,
                                  std::span<const std::string> commands);

}  // namespace velk::cli
