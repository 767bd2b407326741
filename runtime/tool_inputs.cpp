/*
 * Maps each filesystem isolation mode to the hyphenated name that JSON output prints.
 */
#include "runtime/tool_inputs.h"

namespace velk::runtime {

std::string_view filesystem_isolation_mode_name(FilesystemIsolationMode mode) {
  switch (mode) {
    case FilesystemIsolationMode::Off:
      return "off";
    case FilesystemIsolationMode::WorkspaceOnly:
      return "workspace-only";
    case FilesystemIsolationMode::AllowList:
      return "allow-list";
  }
  // Reached only by a value outside the three enumerators, which then reads as "off".
  return "off";
}

}  // namespace velk::runtime
