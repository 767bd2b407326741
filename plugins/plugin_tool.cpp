#include "plugins/plugin_tool.h"

namespace velk::plugins {

// No plugin is loaded yet, so nothing reaches this; should that change before
// the runner exists, the call fails instead of pretending to run.
std::expected<std::string, std::string> run_plugin_tool(const PluginTool& tool,
                                                        const nlohmann::json&) {
  return std::unexpected("plugin tool `" + tool.definition.name + "` from `" + tool.plugin_id +
                         "` failed for `" + tool.command +
                         "`: plugin tools are not available in this build");
}

}  // namespace velk::plugins
