/*
 * Runs sub-agents on detached threads and keeps a process-wide record of those that have not yet
 * recorded a final status. spawn_subagent_thread registers the manifest with the tracker before
 * the thread exists; the thread runs one conversation turn, then claims the right to record with
 * begin_recording and, through RecordingDone, leaves the tracker once its status is written. At
 * exit the process may wait for the tracker to empty, or abandon it: jobs not yet recording are
 * dropped and marked failed by the caller, jobs already recording are waited for, and dropped
 * threads later find begin_recording false. The tool set of each sub-agent type and the loading of
 * its prompt and hooks also live here.
 */
#include "tools/subagent_job.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "api/client.h"
#include "api/error.h"
#include "api/models.h"
#include "platform/crash.h"
#include "platform/process.h"
#include "runtime/conversation.h"
#include "runtime/project_context.h"
#include "runtime/settings.h"
#include "tools/subagent_client.h"

namespace velk::tools {
namespace {

// The base list shared by the Explore, Plan and velk-guide types, which add their extras on top.
constexpr std::string_view k_explore_tools[] = {"read_file", "glob_search", "grep_search",
                                                "WebFetch",  "WebSearch",   "ToolSearch",
                                                "Skill",     "StructuredOutput"};

// Sub-agents between their launch and their final status. Never destroyed:
// detached threads may still reach it while the program ends.
class SubagentTracker {
 public:
  // Keyed by agent id; a repeated id replaces the earlier entry and resets its recording flag.
  void add(const AgentOutput& manifest) {
    std::lock_guard lock(mu_);
    jobs_.insert_or_assign(manifest.agent_id, Job{manifest, false});
  }

  // Notifies after the lock is released, waking both wait() and the wait inside abandon().
  void remove(const std::string& id) {
    {
      std::lock_guard lock(mu_);
      jobs_.erase(id);
    }
    cv_.notify_all();
  }

  // False when the process has recorded the job as failed already.
  bool begin_recording(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return false;
    // From here on, abandon leaves this job in the map and waits until its RecordingDone removes
    // it.
    it->second.recording = true;
    return true;
  }

  std::size_t count() const {
    std::lock_guard lock(mu_);
    return jobs_.size();
  }

  // Checks for an empty map at least every 100 ms and calls `stop_waiting` outside the lock, so a
  // slow callback never blocks a thread that is removing itself.
  bool wait(const std::function<bool()>& stop_waiting) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return jobs_.empty(); })) {
          return true;
        }
      }
      if (stop_waiting()) return false;
    }
  }

  // With three jobs of which one is recording, two are erased and kept, the call blocks until the
  // recording one removes itself, then writes two failed statuses and returns 2.
  std::size_t abandon(std::string_view error) {
    std::vector<AgentOutput> abandoned;
    {
      std::unique_lock lock(mu_);
      for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (it->second.recording) {
          ++it;
          continue;
        }
        abandoned.push_back(std::move(it->second.manifest));
        it = jobs_.erase(it);
      }
      // A status being written is finished, so no file is left half done.
      cv_.wait(lock, [this] { return jobs_.empty(); });
    }
    for (const AgentOutput& manifest : abandoned) {
      (void)persist_agent_status(manifest, k_agent_status_failed, std::nullopt, std::string(error));
    }
    return abandoned.size();
  }

 private:
  struct Job {
    AgentOutput manifest;
    bool recording = false;
  };

  // Mutable so the const count() can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Job, std::less<>> jobs_;
};

// A local static is initialised once even if several threads make the first call together; no code
// deletes the object it points to.
SubagentTracker& tracker() {
  static auto* instance = new SubagentTracker();
  return *instance;
}

// Removes the job from the tracker when it goes out of scope, including by exception, so waiters
// always wake; copying is deleted so the removal happens once.
class RecordingDone {
 public:
  explicit RecordingDone(std::string id) : id_(std::move(id)) {}
  ~RecordingDone() { tracker().remove(id_); }
  RecordingDone(const RecordingDone&) = delete;
  RecordingDone& operator=(const RecordingDone&) = delete;

 private:
  std::string id_;
};

// Only the text blocks of the last assistant message are joined; earlier messages and other block
// kinds are skipped, and no messages gives an empty string.
std::string final_response_text(const runtime::TurnResult& result) {
  std::string text;
  if (result.assistant_messages.empty()) return text;
  for (const runtime::ContentBlock& block : result.assistant_messages.back().blocks) {
    if (const auto* part = block.as_text()) text += part->text;
  }
  return text;
}

// When the completed status cannot be written, that write's error becomes the failure text and a
// failed status is tried instead, whose own result is ignored.
void record_outcome(const AgentJob& job, std::expected<std::string, std::string> outcome) {
  if (outcome) {
    auto recorded =
        persist_agent_status(job.manifest, k_agent_status_completed, std::move(*outcome), std::nullopt);
    if (recorded) return;
    outcome = std::unexpected(std::move(recorded.error()));
  }
  (void)persist_agent_status(job.manifest, k_agent_status_failed, std::nullopt, std::move(outcome.error()));
}

// C linkage for pthread_create; the unique_ptr takes ownership of the job that
// spawn_subagent_thread released and deletes it when this function returns.
extern "C" void* subagent_thread_entry(void* arg) {
  const platform::ThreadCrashStack crash_stack;
  std::unique_ptr<AgentJob> job(static_cast<AgentJob*>(arg));
  // Linux keeps the first 15 bytes of a thread's name.
  const std::string name = "velk-agent-" + job->manifest.agent_id;
  (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  subagent_thread_main(std::move(*job));
  return nullptr;
}

}  // namespace

std::string subagent_type_line(std::string_view subagent_type) {
  return "You are a background sub-agent of type `" + std::string(subagent_type) +
         "`. Work only on the delegated task, use only the tools available to you, do not ask the "
         "user questions, and finish with a concise result.";
}

// Type names are compared exactly, so "explore" in lower case falls through to the full set.
AllowedToolSet subagent_allowed_tools(std::string_view subagent_type) {
  AllowedToolSet tools;
  auto add = [&tools](std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) tools.emplace(name);
  };
  if (subagent_type == "Explore" || subagent_type == "Plan" || subagent_type == "velk-guide") {
    for (std::string_view name : k_explore_tools) tools.emplace(name);
    if (subagent_type == "Plan") add({"TodoWrite", "SendUserMessage"});
    if (subagent_type == "velk-guide") add({"SendUserMessage"});
  } else if (subagent_type == "Verification") {
    add({"bash", "read_file", "glob_search", "grep_search", "WebFetch", "WebSearch", "ToolSearch",
         "TodoWrite", "StructuredOutput", "SendUserMessage", "PowerShell"});
  } else if (subagent_type == "statusline-setup") {
    add({"bash", "read_file", "write_file", "edit_file", "glob_search", "grep_search", "ToolSearch"});
  } else {
    // Agent is left out, so a sub-agent cannot launch sub-agents of its own.
    for (const ToolSpec& spec : builtin_tool_specs()) {
      if (spec.name != "Agent") tools.emplace(spec.name);
    }
  }
  return tools;
}

// A project-context failure is reported as Io and a settings failure as Config.
std::expected<SubagentContext, runtime::PromptBuildError> load_subagent_context(
    const std::filesystem::path& cwd, std::string_view date, std::string_view os_name,
    std::string_view os_version) {
  using runtime::PromptBuildError;
  auto context = runtime::discover_project_context_with_git(cwd, date);
  if (!context) return std::unexpected(PromptBuildError{PromptBuildError::Kind::Io, context.error().message});
  auto settings = runtime::load_settings(runtime::SettingsLoader{cwd, runtime::config_home()});
  if (!settings) {
    return std::unexpected(PromptBuildError{PromptBuildError::Kind::Config, settings.error().message});
  }
  // The hooks are taken before the settings are moved into the assembler below; swapping these
  // steps would read moved-from settings.
  runtime::HookRunner hooks = runtime::hook_runner_from_settings(settings->hooks);
  runtime::SystemPromptAssembler assembler;
  assembler.with_os_info(os_name, os_version)
      .with_project_context(std::move(*context))
      .with_runtime_config(std::move(*settings));
  return SubagentContext{assembler.build_system_prompt(), std::move(hooks)};
}

// Builds the full context and keeps only its system prompt, discarding the hooks.
std::expected<std::vector<std::string>, runtime::PromptBuildError> build_subagent_system_prompt(
    const std::filesystem::path& cwd, std::string_view date, std::string_view os_name,
    std::string_view os_version) {
  auto context = load_subagent_context(cwd, date, os_name, os_version);
  if (!context) return std::unexpected(std::move(context.error()));
  return std::move(context->system_prompt);
}

// The alias is resolved before the provider is chosen, so the provider is picked from the resolved
// model id.
std::expected<std::string, std::string> run_subagent_job(const AgentJob& job) {
  if (!job.manifest.model) return std::unexpected(std::string("sub-agent manifest is missing a model id"));
  std::string model = api::resolve_model_alias(*job.manifest.model);
  auto provider = api::provider_client_from_model(model);
  if (!provider) return std::unexpected(api::format_api_error(provider.error()));

  auto client = std::make_unique<SubagentApiClient>(model, std::move(*provider), job.allowed_tools);
  auto executor = std::make_unique<SubagentToolExecutor>(job.allowed_tools);
  // Every built-in is entered; none needs more than the active mode, so no
  // call is ever put to a user who is not there to answer.
  runtime::PermissionPolicy policy(PermissionMode::DangerFullAccess);
  for (const auto& [name, mode] : builtin_permission_requirements()) policy.with_tool_requirement(name, mode);
  runtime::ConversationRuntime conversation = runtime::new_conversation_runtime(
      runtime::Session{}, std::move(client), std::move(executor), std::move(policy), job.system_prompt,
      job.hooks);
  conversation.set_max_iterations(k_subagent_max_iterations);
  // No prompter is passed, which the policy built above depends on.
  auto result = conversation.run_turn(job.prompt, nullptr);
  if (!result) return std::unexpected(std::move(result.error().message));
  return final_response_text(*result);
}

// Every exception from the run becomes a failure; if the process is quitting, a failed job returns
// still tracked, so abandon records it.
void subagent_thread_main(AgentJob job) {
  platform::detach_thread_from_interrupts();
  std::expected<std::string, std::string> outcome;
  try {
    outcome = run_subagent_job(job);
  } catch (...) {
    outcome = std::unexpected(std::string("sub-agent thread panicked"));
  }
  // Cut short because velk quits: velk records it as failed, saying so.
  if (!outcome && platform::quitting()) return;
  // False when abandon has already dropped this job and recorded it as failed.
  if (!tracker().begin_recording(job.manifest.agent_id)) return;
  // Declared after begin_recording succeeds, so the job leaves the tracker only once recording has
  // ended.
  RecordingDone done(job.manifest.agent_id);
  try {
    record_outcome(job, std::move(outcome));
  } catch (...) {
    try {
      (void)persist_agent_status(job.manifest, k_agent_status_failed, std::nullopt,
                                 std::string("sub-agent thread panicked"));
    } catch (...) {
    }
  }
}

// The id is copied first because the job is moved away below; registering before the thread starts
// means its later removal always follows its addition.
std::expected<void, std::string> spawn_subagent_thread(AgentJob job) {
  const std::string id = job.manifest.agent_id;
  tracker().add(job.manifest);
  auto owned = std::make_unique<AgentJob>(std::move(job));

  // The thread starts with asynchronous signals blocked, so that Ctrl-C and
  // the like are always handled by the program's own threads.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  // Fault signals stay deliverable, because they arise in the faulting thread itself.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) sigdelset(&all, sig);
  // A new thread inherits its creator's signal mask, so the mask is changed only around
  // pthread_create and restored just after, whether or not creation succeeded.
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int failed = pthread_create(&thread, &attr, subagent_thread_entry, owned.get());
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // On failure `owned` still holds the job and frees it, and the tracker entry is removed so
  // nothing waits on a thread that never ran.
  if (failed != 0) {
    tracker().remove(id);
    return std::unexpected(platform::os_error_text(failed));
  }
  // Ownership has passed to the new thread, which frees the job itself.
  owned.release();
  return {};
}

std::size_t running_subagent_count() { return tracker().count(); }

bool wait_for_subagents(const std::function<bool()>& stop_waiting) { return tracker().wait(stop_waiting); }

std::size_t abandon_running_subagents(std::string_view error) { return tracker().abandon(error); }

}  // namespace velk::tools
