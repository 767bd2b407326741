// Real sub-agents: launched through the Agent tool, talking to the model
// double on 127.0.0.1, running real tools in a temporary workspace, and
// reporting through their task file and manifest.

#include "tools/subagent_job.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/crash.h"
#include "platform/process.h"
#include "platform/tests/support/model_double.h"
#include "platform/tests/support/run_out_of_stack.h"
#include "platform/tests/support/scoped_env.h"
#include "platform/tests/support/text_file.h"
#include "platform/tests/support/tool_stream.h"
#include "platform/tests/temp_dir.h"
#include "platform/utf8.h"
#include "runtime/prompt.h"
#include "tools/executors.h"
#include "tools/tests/subagent_script.h"

namespace velk::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velk::testing::ModelDouble;
using velk::testing::read_text;
using velk::testing::ScriptedReply;
using velk::testing::text_stream;
using velk::testing::tool_stream;

// Threads of this process that carry a sub-agent's name.
std::size_t subagent_threads() {
  // Reads each thread's comm under /proc/self/task. Linux caps that name at 15 bytes, so the
  // prefix fits but longer agent names are cut.
  std::size_t count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (read_text(task.path() / "comm").starts_with("velk-agent-")) ++count;
  }
  return count;
}

class SubagentRun : public ::testing::Test {
 protected:
  // Saves the cwd, then moves into the work directory, where the manifests and task files are
  // expected under .velk-agents. VELK_AGENT_STORE and VELK_MODEL are cleared so the tests do not
  // depend on them.
  SubagentRun() : old_cwd_(fs::current_path()) {
    fs::create_directories(work());
    fs::current_path(work());
    test::point_at_double(env_, server_, (root_.path() / "config").string());
    env_.unset("VELK_AGENT_STORE");
    env_.unset("VELK_MODEL");
  }

  // Waits for the jobs, then up to 30 s for their threads, so no sub-agent thread outlives the
  // double and temporary directory destroyed after this body.
  ~SubagentRun() override {
    EXPECT_TRUE(wait_all()) << "a sub-agent was still running";
    // A thread ends just after it has recorded its status.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (subagent_threads() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(subagent_threads(), 0u);
    // Restored only after every sub-agent thread has ended, because the cwd is process-wide and
    // their tools resolve relative paths such as notes.txt against it.
    fs::current_path(old_cwd_);
  }

  fs::path work() const { return root_.path() / "work"; }

  // The launch's output, the manifest as it was returned.
  json launch(AgentInput input) {
    // run_agent returns the manifest text at once. A failed launch records the failure and yields
    // null json.
    auto launched = run_agent(std::move(input));
    EXPECT_TRUE(launched.has_value()) << launched.error();
    return launched ? json::parse(*launched) : json();
  }

  // Bounded, so that a broken sub-agent fails the test instead of hanging it.
  static bool wait_all() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The lambda turns true once 60 s have passed; wait_for_subagents is handed it as its reason
    // to give up, and the result says whether all finished.
    return wait_for_subagents([deadline] { return std::chrono::steady_clock::now() > deadline; });
  }

  json finished_manifest(const json& launched) {
    EXPECT_TRUE(wait_all());
    // Read back from disk, because the launch's copy still says running.
    return json::parse(read_text(launched["manifestFile"].get<std::string>()));
  }

  json request(std::size_t i) const { return json::parse(server_.requests().at(i).body); }

  platform::TempDir root_;
  fs::path old_cwd_;
  testing::ScopedEnv env_;
  ModelDouble server_;
};

TEST_F(SubagentRun, RunsAMultiStepConversationWithItsOwnTools) {
  std::ofstream(work() / "notes.txt") << "remember the milk\n";
  server_.push(ScriptedReply::sse(tool_stream({{"t1", "read_file", {{"path", "notes.txt"}}},
                                                    {"t2", "bash", {{"command", "touch ran.txt"}}}})));
  server_.push(ScriptedReply::sse(tool_stream({{"t3", "grep_search", {{"pattern", "milk"}, {"path", "."}}}})));
  server_.push(ScriptedReply::sse(text_stream({"Found ", "the milk."})));

  // explore-agent maps to Explore, Milk Finder! becomes milk-finder, and the padded alias is
  // trimmed to opus.
  const json launched = launch(AgentInput{"Find the milk", "Where is the milk?\nLook around.",
                                          std::string("explore-agent"), std::string("Milk Finder!"),
                                          std::string(" opus ")});
  // The launch returns at once with the running manifest.
  EXPECT_EQ(launched["status"], "running");
  EXPECT_EQ(launched["subagentType"], "Explore");
  EXPECT_EQ(launched["model"], "opus");
  EXPECT_EQ(launched["name"], "milk-finder");
  // At launch the job counts as started when it was created.
  EXPECT_EQ(launched["startedAt"], launched["createdAt"]);
  EXPECT_FALSE(launched.contains("completedAt"));
  EXPECT_FALSE(launched.contains("error"));
  const std::string id = launched["agentId"];
  EXPECT_TRUE(id.starts_with("agent-"));
  EXPECT_EQ(launched["outputFile"], (work() / ".velk-agents" / (id + ".md")).string());
  EXPECT_EQ(launched["manifestFile"], (work() / ".velk-agents" / (id + ".json")).string());

  json done = finished_manifest(launched);
  EXPECT_EQ(done["status"], "completed");
  ASSERT_TRUE(done.contains("completedAt"));
  EXPECT_FALSE(done.contains("error"));
  // Once completedAt is removed and status is reset, the finished manifest equals the launch's, so
  // no other field changes during the run.
  done.erase("completedAt");
  done["status"] = "running";
  EXPECT_EQ(done, launched);
  EXPECT_EQ(read_text(launched["outputFile"].get<std::string>()),
            "# Agent Task\n\n- id: " + id +
                "\n- name: milk-finder\n- description: Find the milk\n- subagent_type: Explore\n"
                "- created_at: " +
                launched["createdAt"].get<std::string>() +
                "\n\n## Prompt\n\nWhere is the milk?\nLook around.\n"
                "\n## Result\n\n- status: completed\n\n### Final response\n\nFound the milk.\n");

  // Two tool rounds, then the final text.
  ASSERT_EQ(server_.request_count(), 3u);
  const json first = request(0);
  EXPECT_EQ(first["model"], "claude-opus-4-6");  // the alias resolved for the request only
  EXPECT_EQ(first["tool_choice"], json({{"type", "auto"}}));
  std::vector<std::string> tools;
  for (const json& tool : first["tools"]) tools.push_back(tool["name"]);
  // The Explore set in the order sent; bash and write_file are absent.
  EXPECT_EQ(tools, (std::vector<std::string>{"read_file", "glob_search", "grep_search", "WebFetch",
                                             "WebSearch", "Skill", "ToolSearch", "StructuredOutput"}));
  const std::string system = first["system"];
  const runtime::HostOsInfo host = runtime::host_os_info();
  EXPECT_NE(system.find("Date: " + runtime::local_date_today()), std::string::npos);
  EXPECT_NE(system.find("Platform: " + host.name + " " + host.version), std::string::npos);
  EXPECT_TRUE(system.ends_with(
      "You are a background sub-agent of type `Explore`. Work only on the delegated task, use only "
      "the tools available to you, do not ask the user questions, and finish with a concise result."));

  // The tools ran, and the one outside the set came back as an error.
  const json messages = request(1)["messages"];
  // The prompt, the assistant's two calls, and one result message per call: read_file at index 2,
  // bash at 3.
  ASSERT_EQ(messages.size(), 4u);
  const json read = messages[2]["content"][0];
  EXPECT_NE(read["content"][0]["text"].get<std::string>().find("remember the milk"), std::string::npos);
  EXPECT_FALSE(read.contains("is_error"));
  const json refused = messages[3]["content"][0];
  EXPECT_EQ(refused["content"][0]["text"], "tool `bash` is not enabled for this sub-agent");
  EXPECT_EQ(refused["is_error"], true);
  // The refused command never ran.
  EXPECT_FALSE(fs::exists(work() / "ran.txt"));
  // Index 5 of the third request is grep's result, which lists notes.txt as the file holding milk.
  EXPECT_NE(request(2)["messages"][5]["content"][0]["content"][0]["text"].get<std::string>().find("notes.txt"),
            std::string::npos);
}

TEST_F(SubagentRun, AModelFailureIsRecordedAsFailed) {
  // The message is padded with spaces; the task file records it trimmed under Error.
  server_.push(ScriptedReply::error_envelope(400, "invalid_request_error", "  prompt is too long  "));
  const json launched = launch(AgentInput{"Summarise", "Summarise everything", {}, {}, std::string("sonnet")});
  const json done = finished_manifest(launched);
  EXPECT_EQ(done["status"], "failed");
  const std::string error = done["error"];
  EXPECT_NE(error.find("prompt is too long"), std::string::npos) << error;
  const std::string task = read_text(launched["outputFile"].get<std::string>());
  EXPECT_TRUE(task.ends_with("\n## Result\n\n- status: failed\n\n### Error\n\n" +
                             std::string(platform::trim(error)) + "\n"))
      << task;
}

TEST_F(SubagentRun, MissingCredentialsAreRecordedAsFailed) {
  // Without the key the job fails before any request reaches the double.
  env_.unset("ANTHROPIC_API_KEY");
  const json launched = launch(AgentInput{"Summarise", "Summarise everything", {}, {}, std::string("sonnet")});
  const json done = finished_manifest(launched);
  EXPECT_EQ(done["status"], "failed");
  EXPECT_NE(done["error"].get<std::string>().find("ANTHROPIC_API_KEY"), std::string::npos) << done["error"];
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(SubagentRun, TheTurnStopsAfterThirtyTwoModelRequests) {
  // Queued 40 times, more than the limit, so the run ends at the limit rather than by running out
  // of replies.
  server_.push(ScriptedReply::sse(tool_stream({{"t", "read_file", {{"path", "missing.txt"}}}})), 40);
  const json launched = launch(AgentInput{"Loop", "Read forever", {}, {}, std::string("sonnet")});
  const json done = finished_manifest(launched);
  EXPECT_EQ(done["status"], "failed");
  EXPECT_EQ(done["error"], "conversation loop exceeded the maximum number of iterations");
  EXPECT_EQ(server_.request_count(), 32u);
}

TEST_F(SubagentRun, ABlankFinalResponseRecordsOnlyTheStatus) {
  // Whitespace-only final text counts as blank, so the result section ends after the status line.
  server_.push(ScriptedReply::sse(text_stream({" \n "})));
  const json launched = launch(AgentInput{"Quiet", "Say nothing", {}, {}, std::string("sonnet")});
  const json done = finished_manifest(launched);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_FALSE(done.contains("error"));
  EXPECT_TRUE(read_text(launched["outputFile"].get<std::string>())
                  .ends_with("## Prompt\n\nSay nothing\n\n## Result\n\n- status: completed\n"));
}

TEST_F(SubagentRun, AManifestWithoutAModelFailsTheJob) {
  // A job with a prompt but no model id is refused with this error.
  AgentJob job;
  job.prompt = "anything";
  EXPECT_EQ(run_subagent_job(job).error(), "sub-agent manifest is missing a model id");
}

TEST_F(SubagentRun, ADeletedTaskFileLeavesTheManifestAsItWas) {
  json launched;
  std::mutex mu;
  // The hook takes the lock, so launched is assigned before it is read, and the task file is
  // removed as the request arrives.
  server_.on_request([&](const velk::testing::RecordedRequest&) {
    std::lock_guard lock(mu);
    fs::remove(launched["outputFile"].get<std::string>());
  });
  server_.push(ScriptedReply::sse(text_stream({"done"})));
  {
    std::lock_guard lock(mu);
    launched = launch(AgentInput{"Gone", "Work", {}, {}, std::string("sonnet")});
  }
  // With the task file gone the manifest is left untouched, so it still reads running after the
  // wait.
  EXPECT_EQ(finished_manifest(launched)["status"], "running");
  EXPECT_FALSE(fs::exists(launched["outputFile"].get<std::string>()));
}

TEST_F(SubagentRun, TwoSubagentsRunAtOnce) {
  // Neither is answered until both have asked: run one after the other,
  // they would not finish.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t asked = 0;
  bool together = false;
  // Each request counts itself, wakes any waiter, and holds its reply until two have arrived or 20
  // s pass; together keeps the outcome of the last wait.
  server_.on_request([&](const velk::testing::RecordedRequest&) {
    std::unique_lock lock(mu);
    ++asked;
    cv.notify_all();
    together = cv.wait_for(lock, std::chrono::seconds(20), [&] { return asked >= 2; });
  });
  auto for_prompt = [](std::string prompt) {
    return [prompt](const velk::testing::RecordedRequest& r) { return r.body.find(prompt) != std::string::npos; };
  };
  // Replies are matched by prompt text, so the order in which the two agents ask does not matter.
  server_.push_for(for_prompt("alpha task"), ScriptedReply::sse(text_stream({"alpha done"})));
  server_.push_for(for_prompt("beta task"), ScriptedReply::sse(text_stream({"beta done"})));

  const json alpha = launch(AgentInput{"Alpha", "alpha task", std::string("Plan"), {}, std::string("sonnet")});
  const json beta = launch(AgentInput{"Beta", "beta task", std::string("Verification"), {}, std::string("sonnet")});
  EXPECT_NE(alpha["agentId"], beta["agentId"]);
  EXPECT_TRUE(wait_all());
  EXPECT_TRUE(together);
  for (const auto& [launched, answer] : {std::pair{alpha, "alpha done"}, std::pair{beta, "beta done"}}) {
    EXPECT_EQ(finished_manifest(launched)["status"], "completed");
    EXPECT_TRUE(read_text(launched["outputFile"].get<std::string>())
                    .ends_with("### Final response\n\n" + std::string(answer) + "\n"));
  }
}

TEST_F(SubagentRun, TheSettingsHooksGuardItsToolCalls) {
  fs::create_directories(root_.path() / "config");
  // The hook prints a message and exits with status 2. The call is blocked, and the printed text
  // comes back as the tool's error result.
  std::ofstream(root_.path() / "config" / "settings.json")
      << R"({"hooks":{"PreToolUse":["printf 'writes are blocked'; exit 2"]}})";
  server_.push(ScriptedReply::sse(
      tool_stream({{"t1", "write_file", {{"path", "out.txt"}, {"content", "data"}}}})));
  server_.push(ScriptedReply::sse(text_stream({"could not write"})));

  const json launched = launch(AgentInput{"Write", "Write out.txt", {}, {}, std::string("sonnet")});
  EXPECT_EQ(finished_manifest(launched)["status"], "completed");
  EXPECT_FALSE(fs::exists(work() / "out.txt"));
  // Index 2 holds the result for the blocked write_file call.
  const json result = request(1)["messages"][2]["content"][0];
  EXPECT_EQ(result["content"][0]["text"], "writes are blocked");
  EXPECT_EQ(result["is_error"], true);
}

// A sub-agent's thread holds a crash stack: a stack that runs out there
// (here right after its bash tool started a command) still has velk's
// crash steps run before velk dies.
TEST_F(SubagentRun, ItsThreadHoldsACrashStack) {
  // The threadsafe style runs the death test in a fresh child process, so the scenario starts
  // there without the parent's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  server_.push(ScriptedReply::sse(tool_stream({{"t1", "bash", {{"command", "true"}}}})));
  server_.push(ScriptedReply::sse(text_stream({"done"})));
  auto scenario = [&] {
    // Writes with write(2) alone, an async-signal-safe call, because the step runs while the
    // process is crashing.
    platform::set_crash_step(platform::CrashStep::EndChildren, [] {
      constexpr char said[] = "crash steps ran\n";
      [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, said, sizeof said - 1);
    });
    // Only a thread named velk-agent- runs out of stack, so the SIGSEGV lands on the sub-agent's
    // thread.
    platform::test_hooks::set_after_spawn([] {
      // Sixteen bytes is Linux's thread-name limit, terminator included.
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      if (std::string_view(name).starts_with("velk-agent-"))
        (void)velk::test::run_out_of_stack(nullptr);
    });
    (void)launch(AgentInput{"Run", "Run true", {}, {}, std::string("sonnet")});
    (void)wait_all();
    // Reached only if nothing crashed; exiting with status 0 then fails the KilledBySignal check.
    std::_Exit(0);
  };
  // Passes only if the child dies by SIGSEGV and its stderr holds the crash step's line.
  EXPECT_EXIT(scenario(), ::testing::KilledBySignal(SIGSEGV), "crash steps ran");
}

}  // namespace
}  // namespace velk::tools
