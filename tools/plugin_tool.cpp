#include "tools/plugin_tool.h"

namespace velk::tools {

// No plugin system yet: no plugin tool is ever loaded, so nothing reaches
// this; answer honestly should that change before the runner exists.
std::expected<std::string, std::string> run_plugin_tool(const PluginTool& tool,
                                                        const nlohmann::json&) {
  return std::unexpected("plugin tool `" + tool.definition.name + "` of `" + tool.plugin_id +
                         "` failed: plugin tools are not available in this build");
}

}  // namespace velk::tools
