#pragma once
// velk run by the end-to-end tests as a user of its own: its own home and
// config home, and none of the caller's variables that would change what it
// does, so that only what a test sets counts.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

namespace velk::testing {

// The caller's model, permission mode, credentials and provider addresses,
// colour choice, stores, skill and agent folders, git repository and test
// knobs.
inline const std::vector<std::string> k_velk_cleared_variables = {"VELK_MODEL",
                                                                  "VELK_PERMISSION_MODE",
                                                                  "VELK_API_KEY",
                                                                  "VELK_BASE_URL",
                                                                  "ANTHROPIC_API_KEY",
                                                                  "ANTHROPIC_AUTH_TOKEN",
                                                                  "ANTHROPIC_BASE_URL",
                                                                  "OPENAI_API_KEY",
                                                                  "OPENAI_BASE_URL",
                                                                  "XAI_API_KEY",
                                                                  "XAI_BASE_URL",
                                                                  "DEEPSEEK_API_KEY",
                                                                  "DEEPSEEK_BASE_URL",
                                                                  "NO_COLOR",
                                                                  "VELK_TODO_STORE",
                                                                  "VELK_AGENT_STORE",
                                                                  "VELK_BUNDLED_SKILLS",
                                                                  "VURAD_AVIV",
                                                                  "TARN_CODE_UPSTREAM",
                                                                  "VELK_TOOL_INPUT",
                                                                  "VELK_TEST_IDLE_TIMEOUT_MS",
                                                                  "VELK_TEST_MAX_EVENT_BYTES",
                                                                  "GIT_DIR",
                                                                  "GIT_WORK_TREE",
                                                                  "GIT_INDEX_FILE"};

// The environment of `options`: `home` and `config` as HOME and
// VELK_CONFIG_HOME, every variable above cleared.
inline void clean_user_environment(platform::ProcessOptions& options,
                                   const std::filesystem::path& home,
                                   const std::filesystem::path& config) {
  options.unset_environment = k_velk_cleared_variables;
  options.set_environment = {{"HOME", home.string()}, {"VELK_CONFIG_HOME", config.string()}};
}

// The Anthropic provider served at `base_url` (the model double), with a
// key it takes.
inline void use_model_at(platform::ProcessOptions& options, const std::string& base_url) {
  options.set_environment.emplace_back("ANTHROPIC_BASE_URL", base_url);
  options.set_environment.emplace_back("ANTHROPIC_API_KEY", "test-key");
}

}  // namespace velk::testing
