/*
 * Gives the end-to-end plugin tests one fixture and a few parsers. A test builds a PluginsE2e,
 * writes the user settings and the kit plugin into the fixture's temporary tree, then calls run()
 * to start the velk binary with a piped stdin and the model pointed at the double's base URL. The
 * requests velk sent can then be read back and taken apart with tool_results, result_text and
 * lines_starting. Every path the fixture hands out derives from the one TempDir, and gtest builds
 * a new fixture for each test, so each test gets its own tree.
 */
#pragma once
// The end-to-end plugin tests' world: a home, a config home, a working
// folder and an empty bundled root in a temporary folder, the model-service
// double, the "kit" test plugin, and velk run there as a user would.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/tests/support/model_double.h"
#include "platform/tests/support/text_file.h"
#include "platform/tests/temp_dir.h"
#include "plugins/tests/plugin_fixture.h"
#include "velk-cli/tests/support/clean_user.h"

namespace velk::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using plugins::testing::write_script;

// The tool results of a request, by tool_use_id.
inline std::map<std::string, json> tool_results(const std::string& body) {
  // Keyed by tool_use_id, so a later block with the same id replaces an earlier one; blocks of any
  // other type are skipped.
  std::map<std::string, json> out;
  // json::parse throws on a body that is not JSON, and gtest reports the exception as a test
  // failure instead of an empty map coming back.
  const json request = json::parse(body);
  // Every message of the request is walked, so results from all earlier turns are collected, not
  // only those of the last message.
  for (const json& message : request["messages"]) {
    for (const json& block : message["content"]) {
      if (block["type"] == "tool_result") out[block["tool_use_id"].get<std::string>()] = block;
    }
  }
  return out;
}

// The lines of `text` that begin with `prefix`.
inline std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // getline drops the line feed, so the lines come back without it; a line from CRLF text would
    // keep its trailing carriage return.
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

// Joins the text of every part of a tool_result block's content; parts without a "text" key add an
// empty string, so a block with no text parts yields "".
inline std::string result_text(const json& block) {
  std::string text;
  for (const json& part : block["content"]) text += part.value("text", "");
  return text;
}

class PluginsE2e : public ::testing::Test {
 protected:
  // The work folder, the home and the empty bundled root are made up front; the config folder is
  // not created here.
  PluginsE2e() {
    fs::create_directories(work());
    fs::create_directories(root() / "home");
    fs::create_directories(root() / "bundled");
  }
  fs::path root() const { return temp_.path(); }
  fs::path work() const { return root() / "work"; }
  fs::path config() const { return root() / "config"; }

  // The user settings: no shipped plugins, and the given extra keys.
  void write_user_settings(json extra = json::object()) {
    // bundledRoot points at the empty bundled folder, so no shipped plugins are found. merge_patch
    // then lays extra over this object: a key in extra can replace bundledRoot, and a null value
    // in extra deletes a key, as JSON merge patch defines.
    json settings{{"plugins", {{"bundledRoot", (root() / "bundled").string()}}}};
    settings.merge_patch(extra);
    write_text(config() / "settings.json", settings.dump(2));
  }

  // The "kit" plugin: kit_echo reports what it was given, kit_fail fails,
  // kit_slow says it started and then waits.
  fs::path write_kit(const fs::path& dir) {
    // A single string property msg, used by kit_echo only; kit_fail and kit_slow declare an empty
    // object as their schema.
    const json schema{{"type", "object"}, {"properties", {{"msg", {{"type", "string"}}}}}};
    // Only kit_echo gets args and a requiredPermission; the other two tools carry neither key.
    json manifest{{"name", "kit"},
                  {"version", "0.3.0"},
                  {"description", "A test kit"},
                  {"tools",
                   {{{"name", "kit_echo"},
                     {"description", "Echoes its input"},
                     {"inputSchema", schema},
                     {"command", "./echo.sh"},
                     {"args", {"--flag"}},
                     {"requiredPermission", "read-only"}},
                    {{"name", "kit_fail"},
                     {"description", "Always fails"},
                     {"inputSchema", json::object()},
                     {"command", "./fail.sh"}},
                    {{"name", "kit_slow"},
                     {"description", "Never ends"},
                     {"inputSchema", json::object()},
                     {"command", "./slow.sh"}}}}};
    write_text(dir / "plugin.json", manifest.dump(2));
    // echo.sh prints its stdin, VELK_TOOL_INPUT, the plugin id and name, the tool name, the plugin
    // root, its working folder and its first argument, which the manifest sets to --flag. The
    // leading line feed, the two-space indent and the trailing blank line are part of what it
    // prints.
    write_script(
        dir / "echo.sh",
        "printf '\\n  stdin=%s\\nenv=%s\\nid=%s name=%s tool=%s\\nroot=%s cwd=%s arg=%s\\n\\n' "
        "\"$(cat)\" \"$VELK_TOOL_INPUT\" \"$VELK_PLUGIN_ID\" \"$VELK_PLUGIN_NAME\" "
        "\"$VELK_TOOL_NAME\" \"$VELK_PLUGIN_ROOT\" \"$(pwd)\" \"$1\"\n");
    // fail.sh writes its message to stderr and exits with status 4.
    write_script(dir / "fail.sh", "echo 'kit failed: bad input' >&2\nexit 4\n");
    // slow.sh touches a started file under the plugin root before sleeping, so a test can wait for
    // that file to know the tool is running. exec makes sleep replace the shell, so the process
    // that velk started is the sleep itself.
    write_script(dir / "slow.sh", "touch \"$VELK_PLUGIN_ROOT/started\"\nexec sleep 30\n");
    return dir;
  }

  platform::ProcessOptions velk(std::vector<std::string> args, std::string input = {}) const {
    platform::ProcessOptions options;
    // Every run asks for the sonnet model, and the caller's arguments are appended after it.
    options.argv = {VELK_BINARY, "--model", "sonnet"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    // The cleaned environment is given the fixture's own home and config folders, never the real
    // user's.
    clean_user_environment(options, root() / "home", config());
    use_model_at(options, server_.base_url());
    options.cwd = work();
    // stdin is always a pipe; with the default empty input velk sees end of input at once.
    options.stdin_mode = platform::StdioMode::Pipe;
    options.stdin_data = std::move(input);
    // Each run is bounded by 60 seconds, which is longer than kit_slow's 30-second sleep.
    options.timeout = std::chrono::seconds(60);
    return options;
  }

  platform::ProcessResult run(std::vector<std::string> args, std::string input = {}) const {
    auto result = platform::run_process(velk(std::move(args), std::move(input)));
    // A process that could not start is a non-fatal expectation failure. A default ProcessResult
    // is then returned so the test can go on.
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : platform::ProcessResult{};
  }

  // temp_ is declared before server_, so it is constructed first and destroyed last.
  platform::TempDir temp_;
  ModelDouble server_;
};

}  // namespace velk::testing
