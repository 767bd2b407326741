#pragma once
// Input records of the shell and search operations that live in runtime/.
// The tool layer parses the model's JSON into these; runtime only reads them.
// Optional fields stay empty when the input did not give them: absent, false,
// 0 and an empty list are all different.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_record.h"

namespace velk::runtime {

enum class FilesystemIsolationMode : std::uint8_t { Off, WorkspaceOnly, AllowList };

// "off", "workspace-only" or "allow-list".
[[nodiscard]] std::string_view filesystem_isolation_mode_name(FilesystemIsolationMode mode);

// The JSON names, for the record mapping.
constexpr std::array<std::string_view, 3> json_enum_names(FilesystemIsolationMode) {
  return {"off", "workspace-only", "allow-list"};
}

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

  static constexpr auto json_record() {
    namespace json = platform::json;
    using R = BashCommandInput;
    return json::record(
        "struct BashCommandInput", json::required("command", &R::command),
        json::optional("timeout", &R::timeout), json::optional("description", &R::description),
        json::optional("run_in_background", &R::run_in_background),
        json::optional("dangerouslyDisableSandbox", &R::dangerously_disable_sandbox),
        json::optional("namespaceRestrictions", &R::namespace_restrictions),
        json::optional("isolateNetwork", &R::isolate_network),
        json::optional("filesystemMode", &R::filesystem_mode),
        json::optional("allowedMounts", &R::allowed_mounts));
  }
};

struct GrepSearchInput {
  std::string pattern{};
  std::optional<std::string> path{};
  std::optional<std::string> glob{};
  std::optional<std::string> output_mode{};
  std::optional<std::uint64_t> before{};         // "-B"
  std::optional<std::uint64_t> after{};          // "-A"
  std::optional<std::uint64_t> context_short{};  // "-C"
  std::optional<std::uint64_t> context{};        // "context"
  std::optional<bool> line_numbers{};            // "-n"
  std::optional<bool> case_insensitive{};        // "-i"
  std::optional<std::string> type{};
  std::optional<std::uint64_t> head_limit{};
  std::optional<std::uint64_t> offset{};
  std::optional<bool> multiline{};

  static constexpr auto json_record() {
    namespace json = platform::json;
    using R = GrepSearchInput;
    return json::record(
        "struct GrepSearchInput", json::required("pattern", &R::pattern),
        json::optional("path", &R::path), json::optional("glob", &R::glob),
        json::optional("output_mode", &R::output_mode),
        json::optional<json::Usize>("-B", &R::before), json::optional<json::Usize>("-A", &R::after),
        json::optional<json::Usize>("-C", &R::context_short),
        json::optional<json::Usize>("context", &R::context), json::optional("-n", &R::line_numbers),
        json::optional("-i", &R::case_insensitive), json::optional("type", &R::type),
        json::optional<json::Usize>("head_limit", &R::head_limit),
        json::optional<json::Usize>("offset", &R::offset),
        json::optional("multiline", &R::multiline));
  }
};

}  // namespace velk::runtime
