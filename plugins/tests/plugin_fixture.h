#pragma once
// Plugin folders, manager configurations and git repositories made in a
// temporary directory for the plugin tests.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/tests/support/text_file.h"
#include "platform/tests/temp_dir.h"
#include "plugins/registry.h"

namespace velk::plugins::testing {

namespace fs = std::filesystem;

using velk::testing::read_text;
using velk::testing::write_text;

inline void write_script(const fs::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// A manifest with the given name and version and, optionally, more keys.
inline std::string manifest_text(const std::string& name, const std::string& version = "1.0.0",
                                 nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json manifest{{"name", name}, {"version", version}, {"description", name + " plugin"}};
  manifest.update(extra);
  return manifest.dump(2);
}

inline fs::path make_plugin(const fs::path& dir, const std::string& name,
                            const std::string& version = "1.0.0",
                            nlohmann::json extra = nlohmann::json::object()) {
  write_text(dir / "plugin.json", manifest_text(name, version, std::move(extra)));
  return dir;
}

inline ino_t inode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Runs git in `cwd`; fails the test when git does.
inline std::string git(const fs::path& cwd, std::vector<std::string> args) {
  platform::ProcessOptions options;
  options.argv = {"git",
                  "-c",
                  "user.name=Velk Test",
                  "-c",
                  "user.email=test@example.invalid",
                  "-c",
                  "init.defaultBranch=main",
                  "-c",
                  "commit.gpgsign=false"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.unset_environment = {"GIT_DIR", "GIT_WORK_TREE"};
  options.cwd = cwd;
  auto run = platform::run_process(options);
  EXPECT_TRUE(run && run->exit_code == 0)
      << "git failed: " << (run ? run->stderr_data : run.error().message);
  return run ? run->stdout_data : std::string();
}

// A folder with its own config home, install root and nothing else.
class PluginHome {
 public:
  PluginHome() {
    config.config_home = root() / "config";
    // An empty bundled root, so the machine's shipped plugins stay out.
    config.bundled_root = root() / "bundled";
    config.warn = [this](const std::string& line) { warnings.push_back(line); };
  }
  PluginHome(const PluginHome&) = delete;
  PluginHome& operator=(const PluginHome&) = delete;
  [[nodiscard]] const fs::path& root() const { return temp_.path(); }
  [[nodiscard]] fs::path install_root() const { return plugin_install_root(config); }
  [[nodiscard]] fs::path registry_file() const { return plugin_registry_path(config); }
  [[nodiscard]] fs::path settings_file() const { return config.config_home / "settings.json"; }
  [[nodiscard]] nlohmann::json registry_json() const {
    return nlohmann::json::parse(read_text(registry_file()));
  }
  [[nodiscard]] nlohmann::json settings_json() const {
    return nlohmann::json::parse(read_text(settings_file()));
  }

  PluginManagerConfig config;
  // What the plugin system told config.warn, in order.
  std::vector<std::string> warnings;

 private:
  platform::TempDir temp_;
};

}  // namespace velk::plugins::testing
