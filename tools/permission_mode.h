#pragma once
// Stand-in for the runtime's permission mode until the conversation core
// lands it; the catalogue only needs the ordering and the three words.

#include <cstdint>
#include <string_view>

namespace velk::tools {

enum class PermissionMode : std::uint8_t {
  ReadOnly,
  WorkspaceWrite,
  DangerFullAccess,
  Prompt,
  Allow,
};

[[nodiscard]] constexpr std::string_view permission_mode_text(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::ReadOnly:
      return "read-only";
    case PermissionMode::WorkspaceWrite:
      return "workspace-write";
    case PermissionMode::DangerFullAccess:
      return "danger-full-access";
    case PermissionMode::Prompt:
      return "prompt";
    case PermissionMode::Allow:
      return "allow";
  }
  return "";
}

}  // namespace velk::tools
