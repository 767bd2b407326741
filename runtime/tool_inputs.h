#pragma once
// Input records of the shell and search operations that live in runtime/.
// The tool layer parses the model's JSON into these; runtime only reads them.
// Optional fields stay empty when the input did not give them: absent, false,
// 0 and an empty list are all different.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::runtime {

enum class FilesystemIsolationMode : std::uint8_t { Off, WorkspaceOnly, AllowList };

// "off", "workspace-only" or "allow-list".
[[nodiscard]] std::string_view filesystem_isolation_mode_name(FilesystemIsolationMode mode);

struct BashCommandInput {
  std::string command{};
  std::optional<std::uint64_t> timeout{};  // milliseconds
  std::optional<std::string> description{};
  std::optional<bool> run_in_background{};
  std::optional<bool> dangerously_disable_sandbox{};
  std::optional<bool> namespace_restrictions{};
  std::optional<bool> isolate_network{};
  std::optional<FilesystemIsolationMode> filesystem_mode{};
  std::optional<std::vector<std::string>> allowed_mounts{};
};

struct GrepSearchInput {
  std::string pattern{};
  std::optional<std::string> path{};
  std::optional<std::string> glob{};
  std::optional<std::string> output_mode{};
  std::optional<std::uint64_t> before{};        // "-B"
  std::optional<std::uint64_t> after{};         // "-A"
  std::optional<std::uint64_t> context_short{}; // "-C"
  std::optional<std::uint64_t> context{};       // "context"
  std::optional<bool> line_numbers{};           // "-n"
  std::optional<bool> case_insensitive{};       // "-i"
  std::optional<std::string> type{};
  std::optional<std::uint64_t> head_limit{};
  std::optional<std::uint64_t> offset{};
  std::optional<bool> multiline{};
};

}  // namespace velk::runtime
