// Executors that later work builds. Each answers with an error so that the
// model learns the tool cannot run here; nothing pretends to succeed.

#include "tools/executors.h"

namespace velk::tools {

std::string tool_not_available_text(std::string_view name) {
  return "tool `" + std::string(name) + "` is not available in this build";
}

namespace {
ToolResult unavailable(std::string_view name) {
  return std::unexpected(tool_not_available_text(name));
}
}  // namespace

ToolResult run_web_fetch(WebFetchInput) { return unavailable("WebFetch"); }
ToolResult run_web_search(WebSearchInput) { return unavailable("WebSearch"); }

}  // namespace velk::tools
