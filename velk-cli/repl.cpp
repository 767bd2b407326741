#include "velk-cli/repl.h"

#include <algorithm>

#include "commands/slash_commands.h"

namespace velk::cli {

std::vector<std::string> repl_completion_candidates() {
  std::vector<std::string> out;
  for (const commands::SlashCommandSpec& spec : commands::slash_command_specs()) {
    out.push_back("/" + std::string(spec.name));
    for (std::string_view alias : spec.aliases) out.push_back("/" + std::string(alias));
  }
  for (const char* extra : {"/vim", "/exit", "/quit"}) out.emplace_back(extra);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace velk::cli
