// The Agent tool's files and launch rules: manifest and task-file formats,
// the final-status record, the store location, type, model and name rules.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/tests/support/scoped_env.h"
#include "platform/tests/support/text_file.h"
#include "platform/tests/temp_dir.h"
#include "tools/agent_manifest.h"
#include "tools/agent_tool.h"
#include "tools/executors.h"
#include "tools/subagent_job.h"

namespace velk::tools {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_text;

// A fixed running manifest whose description carries outer spaces, to show they are kept as given;
// its two files live in `dir`.
AgentOutput launch_manifest(const fs::path& dir) {
  AgentOutput m;
  m.agent_id = "agent-17";
  m.name = "fix-login";
  m.description = " Fix login ";
  m.subagent_type = "Explore";
  m.model = "opus";
  m.status = "running";
  m.output_file = (dir / "agent-17.md").string();
  m.manifest_file = (dir / "agent-17.json").string();
  m.created_at = "1700000000";
  m.started_at = "1700000000";
  return m;
}

// The constructor body moves into the temporary directory after the members exist; the destructor
// body moves back before the members are destroyed, so the directory is left before it is removed.
class InDirectory : public ::testing::Test {
 protected:
  InDirectory() : old_cwd_(fs::current_path()) { fs::current_path(dir_.path()); }
  ~InDirectory() override { fs::current_path(old_cwd_); }

  platform::TempDir dir_;
  fs::path old_cwd_;
  testing::ScopedEnv env_;
};

// subagentType and model print as null when absent, while startedAt, completedAt and error are
// left out entirely; the second manifest shows a newline escaped in the error.
TEST(AgentManifest, SerialisesKeysInOrderWithNullsAndOmissions) {
  AgentOutput m = launch_manifest("/s");
  m.subagent_type.reset();
  m.model.reset();
  m.started_at.reset();
  EXPECT_EQ(serialize_agent_manifest(m),
            "{\n"
            "  \"agentId\": \"agent-17\",\n"
            "  \"name\": \"fix-login\",\n"
            "  \"description\": \" Fix login \",\n"
            "  \"subagentType\": null,\n"
            "  \"model\": null,\n"
            "  \"status\": \"running\",\n"
            "  \"outputFile\": \"/s/agent-17.md\",\n"
            "  \"manifestFile\": \"/s/agent-17.json\",\n"
            "  \"createdAt\": \"1700000000\"\n"
            "}");

  m = launch_manifest("/s");
  m.completed_at = "1700000009";
  m.error = " boom\n";
  EXPECT_EQ(serialize_agent_manifest(m),
            "{\n"
            "  \"agentId\": \"agent-17\",\n"
            "  \"name\": \"fix-login\",\n"
            "  \"description\": \" Fix login \",\n"
            "  \"subagentType\": \"Explore\",\n"
            "  \"model\": \"opus\",\n"
            "  \"status\": \"running\",\n"
            "  \"outputFile\": \"/s/agent-17.md\",\n"
            "  \"manifestFile\": \"/s/agent-17.json\",\n"
            "  \"createdAt\": \"1700000000\",\n"
            "  \"startedAt\": \"1700000000\",\n"
            "  \"completedAt\": \"1700000009\",\n"
            "  \"error\": \" boom\\n\"\n"
            "}");
}

// The description follows "- description: " verbatim, giving two spaces, and the prompt keeps its
// line break and gains a final newline.
TEST(AgentManifest, TaskFileHoldsEveryLineOfThePrompt) {
  const AgentOutput m = launch_manifest("/s");
  EXPECT_EQ(agent_task_file_text(m, "first line\nsecond line"),
            "# Agent Task\n\n- id: agent-17\n- name: fix-login\n- description:  Fix login \n"
            "- subagent_type: Explore\n- created_at: 1700000000\n\n## Prompt\n\nfirst line\nsecond "
            "line\n");
}

// The status line always appears; response and error are trimmed, and a response that trims to
// nothing drops its whole subsection.
TEST(AgentManifest, ResultSectionPieces) {
  struct Case {
    std::optional<std::string> final_response;
    std::optional<std::string> error;
    std::string section;
  } cases[] = {
      {"  \n", std::nullopt, "\n## Result\n\n- status: completed\n"},
      {"\n done \n", std::nullopt,
       "\n## Result\n\n- status: completed\n\n### Final response\n\ndone\n"},
      {std::nullopt, "  it broke \n", "\n## Result\n\n- status: completed\n\n### Error\n\nit broke\n"},
      {"text", "err", "\n## Result\n\n- status: completed\n\n### Final response\n\ntext\n\n### Error\n\nerr\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agent_result_section("completed", c.final_response, c.error), c.section);
  }
}

// The task file gets the trimmed error while the manifest keeps it verbatim; exactly two directory
// entries show that no temporary file is left beside the manifest.
TEST(AgentManifest, PersistAppendsAndRewritesTheManifest) {
  platform::TempDir dir;
  const AgentOutput m = launch_manifest(dir.path());
  std::ofstream(m.output_file) << "task\n";
  ASSERT_TRUE(write_agent_manifest(m).has_value());

  ASSERT_TRUE(persist_agent_status(m, "failed", std::nullopt, std::string("  boom \n")).has_value());
  EXPECT_EQ(read_text(m.output_file), "task\n\n## Result\n\n- status: failed\n\n### Error\n\nboom\n");
  const std::string manifest = read_text(m.manifest_file);
  EXPECT_NE(manifest.find("\"status\": \"failed\""), std::string::npos);
  EXPECT_NE(manifest.find("\"startedAt\": \"1700000000\",\n  \"completedAt\": \""), std::string::npos);
  // The manifest keeps the error as given.
  EXPECT_NE(manifest.find("\"error\": \"  boom \\n\""), std::string::npos);
  // Nothing but the two files: the manifest was replaced in place.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// Without a task file the call fails with an error naming it, creates no such file and leaves the
// manifest byte for byte as it was.
TEST(AgentManifest, PersistNeverCreatesAMissingTaskFile) {
  platform::TempDir dir;
  const AgentOutput m = launch_manifest(dir.path());
  ASSERT_TRUE(write_agent_manifest(m).has_value());
  const std::string before = read_text(m.manifest_file);

  auto recorded = persist_agent_status(m, "completed", std::string("done"), std::nullopt);
  ASSERT_FALSE(recorded.has_value());
  EXPECT_NE(recorded.error().find("agent-17.md"), std::string::npos);
  EXPECT_FALSE(fs::exists(m.output_file));
  EXPECT_EQ(read_text(m.manifest_file), before);
}

// Letters are lower-cased and runs of other characters become one hyphen, trimmed at both ends; 40
// 'a's are cut to 32.
TEST(AgentLaunchRules, Slugs) {
  const std::pair<std::string, std::string> cases[] = {
      {"Fix the Login Issue!", "fix-the-login-issue"},
      {"  \xC3\x89t\xC3\xA9 2024  ", "t-2024"},
      {"?!...", ""},
      {std::string(40, 'a'), std::string(32, 'a')},
      // The cut comes last, so a slug may end in "-".
      {std::string(31, 'a') + " b", std::string(31, 'a') + "-"},
  };
  for (const auto& [text, slug] : cases) EXPECT_EQ(slugify_agent_name(text), slug) << text;
}

// Absent or blank input gives general-purpose; case, separators and suffixes such as agent, tool
// or er map onto the canonical names, and an unknown type is only trimmed.
TEST(AgentLaunchRules, SubagentTypes) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "general-purpose"},
      {"   ", "general-purpose"},
      {"Explore", "Explore"},
      {"explore-agent", "Explore"},
      {"ExploreTool", "Explore"},
      {"explore_agent", "Explore"},
      {"explorer", "Explore"},
      {"plan", "Plan"},
      {"Plan Agent", "Plan"},
      {"verifier", "Verification"},
      {"General Purpose Agent", "general-purpose"},
      {"velk guide", "velk-guide"},
      {"guide", "velk-guide"},
      {"Statusline Setup Tool", "statusline-setup"},
      {"custom-type", "custom-type"},
      {" Researcher ", "Researcher"},
  };
  for (const auto& [input, type] : cases) {
    EXPECT_EQ(normalize_subagent_type(input), type) << input.value_or("(absent)");
  }
}

// Each named type's exact set is checked; lower-case "explore" is not a named type and so gets
// every built-in but Agent.
TEST(AgentLaunchRules, ToolSetsOfTheTypes) {
  const AllowedToolSet explore{"read_file", "glob_search", "grep_search", "WebFetch",
                               "WebSearch", "ToolSearch",  "Skill",       "StructuredOutput"};
  auto with = [&explore](std::initializer_list<const char*> more) {
    AllowedToolSet set = explore;
    for (const char* name : more) set.emplace(name);
    return set;
  };
  EXPECT_EQ(subagent_allowed_tools("Explore"), explore);
  EXPECT_EQ(subagent_allowed_tools("Plan"), with({"TodoWrite", "SendUserMessage"}));
  EXPECT_EQ(subagent_allowed_tools("velk-guide"), with({"SendUserMessage"}));
  EXPECT_EQ(subagent_allowed_tools("Verification"),
            (AllowedToolSet{"bash", "read_file", "glob_search", "grep_search", "WebFetch", "WebSearch",
                            "ToolSearch", "TodoWrite", "StructuredOutput", "SendUserMessage",
                            "PowerShell"}));
  EXPECT_EQ(subagent_allowed_tools("statusline-setup"),
            (AllowedToolSet{"bash", "read_file", "write_file", "edit_file", "glob_search",
                            "grep_search", "ToolSearch"}));
  // Every other type, the exact names compared with case: all but Agent.
  for (const char* type : {"general-purpose", "explore", "researcher"}) {
    AllowedToolSet all = builtin_tool_names();
    all.erase("Agent");
    EXPECT_EQ(subagent_allowed_tools(type), all) << type;
  }
  // Byte order: capitalised names first.
  EXPECT_EQ(*subagent_allowed_tools("Explore").begin(), "Skill");
}

// The default store is created under the working directory; a relative setting stays relative yet
// is created there, an empty one yields an empty path, and a path through a regular file fails.
TEST_F(InDirectory, StoreLocation) {
  const fs::path cwd = fs::current_path();
  env_.unset("VELK_AGENT_STORE");
  auto store = agent_store_dir();
  ASSERT_TRUE(store.has_value()) << store.error();
  // Inside the workspace, never above it.
  EXPECT_EQ(*store, cwd / ".velk-agents");
  EXPECT_TRUE(fs::is_directory(*store));

  env_.set("VELK_AGENT_STORE", "nested/store");
  store = agent_store_dir();
  ASSERT_TRUE(store.has_value()) << store.error();
  EXPECT_EQ(*store, fs::path("nested/store"));
  EXPECT_TRUE(fs::is_directory(cwd / "nested" / "store"));

  env_.set("VELK_AGENT_STORE", "");
  store = agent_store_dir();
  ASSERT_TRUE(store.has_value()) << store.error();
  EXPECT_EQ(*store, fs::path());

  std::ofstream("blocker") << "a file";
  env_.set("VELK_AGENT_STORE", "blocker/store");
  EXPECT_FALSE(agent_store_dir().has_value());
}

// An explicit model is trimmed; an absent or blank one falls back to the trimmed VELK_MODEL, and a
// blank variable counts as missing, giving the same two-language message.
TEST_F(InDirectory, ModelChoice) {
  env_.unset("VELK_MODEL");
  EXPECT_EQ(resolve_agent_model(std::string("  opus  ")), "opus");
  const std::string missing =
      "sub-agent requires an explicit model — pass `model` in the agent input or set the VELK_MODEL "
      "environment variable. 子代理需要显式指定模型：请在 agent 输入中提供 `model` 字段，或设置 "
      "VELK_MODEL 环境变量。";
  EXPECT_EQ(resolve_agent_model(std::nullopt).error(), missing);
  EXPECT_EQ(resolve_agent_model(std::string(" ")).error(), missing);
  env_.set("VELK_MODEL", "   ");
  EXPECT_EQ(resolve_agent_model(std::nullopt).error(), missing);
  env_.set("VELK_MODEL", " sonnet ");
  EXPECT_EQ(resolve_agent_model(std::string("")), "sonnet");
  EXPECT_EQ(resolve_agent_model(std::string("haiku")), "haiku");
}

// Blank description and prompt are refused before the store is touched; a missing model is refused
// after the store is created but before anything is written in it, and no sub-agent is counted.
TEST_F(InDirectory, RefusedLaunchesWriteNothingOrOnlyTheStore) {
  env_.unset("VELK_AGENT_STORE");
  env_.unset("VELK_MODEL");
  // Both blank: the description is named first.
  EXPECT_EQ(run_agent(AgentInput{" \n", "\t", {}, {}, {}}).error(), "description must not be empty");
  EXPECT_EQ(run_agent(AgentInput{"task", " ", {}, {}, {}}).error(), "prompt must not be empty");
  EXPECT_FALSE(fs::exists(".velk-agents"));

  auto no_model = run_agent(AgentInput{"task", "do it", {}, {}, {}});
  ASSERT_FALSE(no_model.has_value());
  EXPECT_TRUE(no_model.error().starts_with("sub-agent requires an explicit model"));
  EXPECT_TRUE(fs::is_directory(".velk-agents"));
  EXPECT_TRUE(fs::is_empty(".velk-agents"));
  EXPECT_EQ(running_subagent_count(), 0u);
}

// Ids count nanoseconds since the epoch, so 2 s gives 2000000000, and a time before the epoch
// gives 0.
TEST(AgentLaunchRules, IdsCountNanoseconds) {
  using namespace std::chrono;
  EXPECT_EQ(agent_id_for(system_clock::time_point(seconds(2))), "agent-2000000000");
  EXPECT_EQ(agent_id_for(system_clock::time_point(-seconds(5))), "agent-0");
}

}  // namespace
}  // namespace velk::tools
