#pragma once
// Stand-in for the API's tool definition record until the API message model
// lands; same fields, same meaning.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace velk::tools {

struct ToolDefinition {
  std::string name;
  std::optional<std::string> description;
  nlohmann::json input_schema;

  friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

}  // namespace velk::tools
