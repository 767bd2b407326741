#pragma once
// The REPL's and resume mode's report screens: status, cost, help, config,
// memory, permissions, diff, the export transcript and its file, and the
// notice for commands the REPL does not carry. Each returns its text
// (lines joined by "\n", no trailing newline) with the values it quotes
// (paths, branches, file contents) as they are; printing is the caller's,
// through print_shown.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/session.h"
#include "velk-cli/cli.h"

namespace velk::cli {

// Token counts summed in 64 bits, so long sessions never wrap in a report.
struct UsageSums {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;

  [[nodiscard]] static UsageSums of(const runtime::TokenUsage& usage);
  UsageSums& operator+=(const runtime::TokenUsage& usage);
  [[nodiscard]] std::uint64_t total() const;
  bool operator==(const UsageSums&) const = default;
};

// Every message's usage summed.
[[nodiscard]] UsageSums session_usage_sums(const runtime::Session& session);

struct StatusContext {
  std::filesystem::path cwd;
  std::filesystem::path session_path;
  std::optional<std::filesystem::path> project_root;
  std::optional<std::string> git_branch;
  std::size_t loaded_config_files = 0;
  std::size_t discovered_config_files = 0;
  std::size_t memory_file_count = 0;
};

struct StatusUsage {
  UsageSums latest;
  UsageSums cumulative;
  std::uint64_t message_count = 0;
  std::uint64_t estimated_tokens = 0;
  std::uint32_t turns = 0;
};

[[nodiscard]] std::expected<StatusContext, CliError> load_status_context(
    const std::filesystem::path& session_path);
// The branch named by the first line of `git status --short --branch`.
[[nodiscard]] std::optional<std::string> git_branch_from_status(std::string_view snapshot);

[[nodiscard]] std::string render_status_report(std::string_view model,
                                               std::string_view permission_mode,
                                               const StatusUsage& usage,
                                               const StatusContext& context);
[[nodiscard]] std::string render_cost_report(const UsageSums& cumulative);
[[nodiscard]] std::string render_repl_help();
[[nodiscard]] std::expected<std::string, CliError> render_config_report(
    const std::optional<std::string>& section);
[[nodiscard]] std::expected<std::string, CliError> render_memory_report();
[[nodiscard]] std::string render_permissions_report(std::string_view mode);
[[nodiscard]] std::expected<std::string, CliError> render_diff_report();

[[nodiscard]] std::string render_export_transcript(
    std::span<const runtime::ConversationMessage> messages);
[[nodiscard]] std::expected<std::filesystem::path, CliError> export_target_path(
    const std::optional<std::string>& requested,
    std::span<const runtime::ConversationMessage> messages);
// Writes the transcript and answers the path written. A requested name is
// replaced if it exists; a derived name never replaces a file: it takes the
// first free numeric suffix instead.
[[nodiscard]] std::expected<std::filesystem::path, CliError> write_export(
    const std::optional<std::string>& requested,
    std::span<const runtime::ConversationMessage> messages);
[[nodiscard]] std::string render_export_report(const std::filesystem::path& written,
                                               std::uint64_t message_count);

// "Compact" with the counts: "compacted" when messages were removed, else
// "skipped".
[[nodiscard]] std::string render_compact_report(std::size_t removed, std::size_t kept);

[[nodiscard]] std::string render_unavailable_command(std::string_view command,
                                                     std::string_view feature);

}  // namespace velk::cli
