#pragma once
// The fixed catalogue of built-in tools: what the model is told about each
// tool and which permission mode it needs. Nothing here has behaviour; every
// view of the tools (definitions, permissions, allowed names) is derived from
// a fresh call of builtin_tool_specs().

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "runtime/permissions.h"

namespace velk::tools {

using runtime::PermissionMode;

struct ToolSpec {
  std::string_view name;
  std::string_view description;
  nlohmann::json input_schema;
  PermissionMode required_permission = PermissionMode::DangerFullAccess;
};

inline constexpr std::size_t k_builtin_tool_count = 19;

// The nineteen built-in tools in catalogue order, schemas built afresh; the
// caller owns the list and may move the schemas out.
[[nodiscard]] std::vector<ToolSpec> builtin_tool_specs();

}  // namespace velk::tools
