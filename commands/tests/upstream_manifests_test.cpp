/*
 * Tests the upstream extractors on inline text and the root search on a temporary tree.
 */
#include "commands/upstream-manifests/upstream_manifests.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "platform/tests/temp_dir.h"

namespace velk::commands {
namespace {

namespace fs = std::filesystem;

// Creates the commands file whose presence marks a checkout.
void touch_checkout(const fs::path& root) {
  fs::create_directories(root / "src");
  std::ofstream(root / "src" / "commands.ts") << "import a from './commands/a'\n";
}

TEST(UpstreamExtractors, FollowTheLineRules) {
  using C = UpstreamCommand;
  const auto commands = extract_upstream_commands(
      "import a from './commands/a'\r\n"
      "import { b, c as d, } from 'x'\n"
      "import a from './commands/a'\n"
      "export const INTERNAL_ONLY_COMMANDS = [\n"
      "  a,\n"
      "\n"
      "  'quoted-name',\n"
      "] as const\n"
      "import e from './commands/e'\n");
  // The repeated import of 'a' is dropped, but 'a' from the internal list stays because its source
  // differs; 'c as d' yields 'c', and the blank line and trailing comma add nothing.
  EXPECT_EQ(commands, (std::vector<C>{{"a", CommandSource::Import},
                                      {"b", CommandSource::Import},
                                      {"c", CommandSource::Import},
                                      {"a", CommandSource::InternalOnly},
                                      {"quoted-name", CommandSource::InternalOnly},
                                      {"e", CommandSource::Import}}));
  const auto tools = extract_upstream_tools(
      "import { FooTool, helper } from './tools/foo'\n"
      "import BarTool from 'elsewhere'\n"
      "const x = 1\n"
      "BazTools = feature('BAZ') ? require('./tools/BazTool') : null\n");
  // BarTool is skipped because its path is not under ./tools/, and 'helper' because it does not
  // end in Tool.
  EXPECT_EQ(tools, (std::vector<UpstreamTool>{{"FooTool", ToolSource::Import},
                                              {"BazTools", ToolSource::FeatureGated}}));
  // Only the default name before the comma is kept.
  EXPECT_EQ(parse_import_names("import Default, { x } from 'y'"), std::vector<std::string>{"Default"});
  EXPECT_EQ(first_identifier("  ('--x_1'"), "--x_1");
  EXPECT_FALSE(first_identifier(" ()"));
}

TEST(UpstreamExtractors, BootstrapPlanFollowsMarkers) {
  EXPECT_EQ(extract_bootstrap_plan("nothing"),
            (std::vector<BootstrapPhase>{BootstrapPhase::CliEntry, BootstrapPhase::MainRuntime}));
  const std::string all =
      "--version startupProfiler --dump-system-prompt --tarn-in-chrome-mcp --daemon-worker "
      "remote-control args[0] === 'daemon' args[0] === 'ps' "
      "args[0] === 'new' || args[0] === 'list' || args[0] === 'reply' environment-runner";
  EXPECT_EQ(extract_bootstrap_plan(all), bootstrap_phase_skeleton());
  EXPECT_EQ(bootstrap_phase_skeleton().size(), 12u);
}

TEST(UpstreamRoot, PrefersTheStartDirectoryThenTheVariableThenAncestors) {
  platform::TempDir dir;
  const fs::path start = dir.path() / "a" / "b" / "c" / "d";
  fs::create_directories(start);
  // With no checkout anywhere the start itself comes back.
  EXPECT_EQ(find_upstream_root(start), start);  // nothing found

  // The search covers the start and its three nearest ancestors.
  touch_checkout(dir.path() / "a" / "tarn-code");  // the great-grandparent's
  EXPECT_EQ(find_upstream_root(start), dir.path() / "a" / "tarn-code");
  touch_checkout(dir.path() / "tarn-code");  // one level too far up
  // From start/x, 'a' is four levels up and out of reach.
  EXPECT_EQ(find_upstream_root(start / "x"), start / "x");

  const fs::path env = dir.path() / "env";
  touch_checkout(env);
  ::setenv("TARN_CODE_UPSTREAM", env.c_str(), 1);
  // The variable outranks the ancestors.
  EXPECT_EQ(find_upstream_root(start), env);
  touch_checkout(start);
  // A checkout at the start outranks the variable.
  EXPECT_EQ(find_upstream_root(start), start);
  ::unsetenv("TARN_CODE_UPSTREAM");
}

}  // namespace
}  // namespace velk::commands
