#pragma once
// Test helper: the processes whose command line holds an argument containing
// `token`, found through /proc, so a test can check that nothing it started
// is left running however slowly the machine ran the child.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velk::platform {

inline std::vector<pid_t> processes_with_argument(const std::string& token) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline;
    try {
      cmdline.assign(std::istreambuf_iterator<char>(in), {});
    } catch (const std::ios_base::failure&) {
      continue;  // it ended while being read
    }
    std::string state;
    {
      std::ifstream stat(entry.path() / "stat");
      std::string pid, comm;
      stat >> pid >> comm >> state;
    }
    if (state == "Z") continue;  // already dead, waiting to be reaped
    if (cmdline.find(token) != std::string::npos)
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

}  // namespace velk::platform
