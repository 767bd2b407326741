#include "velk-cli/reports.h"

// Report bodies are being filled in; these placeholders keep callers linking.

namespace velk::cli {
namespace fs = std::filesystem;

UsageSums UsageSums::of(const runtime::TokenUsage& usage) {
  UsageSums sums;
  sums += usage;
  return sums;
}

UsageSums& UsageSums::operator+=(const runtime::TokenUsage& usage) {
  input_tokens += usage.input_tokens;
  output_tokens += usage.output_tokens;
  cache_creation_input_tokens += usage.cache_creation_input_tokens;
  cache_read_input_tokens += usage.cache_read_input_tokens;
  return *this;
}

std::uint64_t UsageSums::total() const {
  return input_tokens + output_tokens + cache_creation_input_tokens + cache_read_input_tokens;
}

UsageSums session_usage_sums(const runtime::Session& session) {
  UsageSums sums;
  for (const runtime::ConversationMessage& message : session.messages) {
    if (message.usage) sums += *message.usage;
  }
  return sums;
}

std::expected<StatusContext, CliError> load_status_context(const fs::path& session_path) {
  return StatusContext{{}, session_path, {}, {}, 0, 0, 0};
}
std::optional<std::string> git_branch_from_status(std::string_view) { return std::nullopt; }
std::string render_status_report(std::string_view, std::string_view, const StatusUsage&,
                                 const StatusContext&) {
  return {};
}
std::string render_cost_report(const UsageSums&) { return {}; }
std::string render_repl_help() { return {}; }
std::expected<std::string, CliError> render_config_report(const std::optional<std::string>&) {
  return std::string();
}
std::expected<std::string, CliError> render_memory_report() { return std::string(); }
std::string render_permissions_report(std::string_view) { return {}; }
std::expected<std::string, CliError> render_diff_report() { return std::string(); }
std::string render_export_transcript(std::span<const runtime::ConversationMessage>) { return {}; }
std::expected<fs::path, CliError> export_target_path(
    const std::optional<std::string>&, std::span<const runtime::ConversationMessage>) {
  return fs::path();
}
std::expected<fs::path, CliError> write_export(const std::optional<std::string>&,
                                               std::span<const runtime::ConversationMessage>) {
  return fs::path();
}
std::string render_export_report(const fs::path&, std::uint64_t) { return {}; }
std::string render_unavailable_command(std::string_view, std::string_view) { return {}; }

}  // namespace velk::cli
