// Child processes, hooks, settings, the system prompt and compaction: the
// costs a run pays once at start-up or once per tool call.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/tests/temp_dir.h"
#include "runtime/compact.h"
#include "runtime/hooks.h"
#include "runtime/prompt.h"
#include "runtime/settings.h"

namespace {

namespace fs = std::filesystem;
using namespace velk;

// Spawn, wait and reap one short child with captured output.
void BM_RunProcessTrue(benchmark::State& state) {
  platform::ProcessOptions options;
  options.argv = {"true"};
  for (auto _ : state) benchmark::DoNotOptimize(platform::run_process(options));
}
BENCHMARK(BM_RunProcessTrue)->Unit(benchmark::kMicrosecond);

// A child that echoes a payload of the given size back through a pipe.
void BM_RunProcessCatPayload(benchmark::State& state) {
  platform::ProcessOptions options;
  options.argv = {"cat"};
  options.stdin_mode = platform::StdioMode::Pipe;
  options.stdin_data.assign(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(platform::run_process(options));
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_RunProcessCatPayload)
    ->Arg(1 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMillisecond);

// One pre-tool hook per tool call: payload, environment and `sh -c`.
void BM_PreToolHook(benchmark::State& state) {
  runtime::HookRunner runner{{"true"}, {}};
  const std::string input = R"({"command":"ls -la","description":"list"})";
  for (auto _ : state) benchmark::DoNotOptimize(runtime::run_pre_tool_hooks(runner, "bash", input));
}
BENCHMARK(BM_PreToolHook)->Unit(benchmark::kMicrosecond);

// A post-tool hook that reads the payload of a long tool output (every
// byte of it escaped: backslashes), with the process start around it.
void BM_PostToolHookLongOutput(benchmark::State& state) {
  runtime::HookRunner runner{{}, {"cat > /dev/null"}};
  const std::string output(static_cast<std::size_t>(state.range(0)), '\\');
  for (auto _ : state) {
    benchmark::DoNotOptimize(runtime::run_post_tool_hooks(runner, "bash", "{}", output, false));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PostToolHookLongOutput)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

struct Workspace {
  Workspace() {
    work = tmp.path() / "work";
    fs::create_directories(tmp.path() / "home" / ".velk");
    fs::create_directories(work / ".velk");
    ::setenv("HOME", (tmp.path() / "home").c_str(), 1);
    ::unsetenv("VELK_CONFIG_HOME");
    std::string servers = R"({"mcpServers": {)";
    for (int i = 0; i < 20; ++i) {
      if (i > 0) servers += ",";
      servers += "\"s" + std::to_string(i) +
                 R"(": {"type": "http", "url": "https://x", "headers": {"A": "b"}})";
    }
    servers +=
        "}, \"hooks\": {\"PreToolUse\": [\"a\", \"b\"]}, \"permissionMode\": \"acceptEdits\"}";
    (void)platform::write_file_atomic(tmp.path() / "home" / ".velk" / "settings.json", servers);
    (void)platform::write_file_atomic(work / ".velk" / "settings.json",
                                      R"({"model": "opus", "sandbox": {"enabled": true}})");
    (void)platform::write_file_atomic(work / "VELK.md", std::string(6000, 'r'));
    (void)platform::write_file_atomic(work / ".velk" / "instructions.md", std::string(3000, 'i'));
  }
  platform::TempDir tmp;
  fs::path work;
};

void BM_LoadSettings(benchmark::State& state) {
  Workspace workspace;
  const runtime::SettingsLoader loader = runtime::default_settings_loader(workspace.work);
  for (auto _ : state) benchmark::DoNotOptimize(runtime::load_settings(loader));
}
BENCHMARK(BM_LoadSettings)->Unit(benchmark::kMicrosecond);

// Outside a repository: instruction discovery, settings and assembly, plus
// the three git runs that find no repository.
void BM_LoadSystemPrompt(benchmark::State& state) {
  Workspace workspace;
  ::setenv("GIT_CEILING_DIRECTORIES", workspace.tmp.path().c_str(), 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        runtime::load_system_prompt(workspace.work, "2026-01-01", "linux", "6"));
  }
}
BENCHMARK(BM_LoadSystemPrompt)->Unit(benchmark::kMillisecond);

runtime::Session long_session(int messages) {
  runtime::Session session;
  for (int i = 0; i < messages; ++i) {
    runtime::ConversationMessage message;
    message.role = i % 3 == 0   ? runtime::MessageRole::User
                   : i % 3 == 1 ? runtime::MessageRole::Assistant
                                : runtime::MessageRole::Tool;
    if (i % 3 == 2) {
      message.blocks.push_back(
          runtime::ContentBlock::ToolResult{"t", "read_file", std::string(4000, 'o'), false});
    } else {
      message.blocks.push_back(
          runtime::ContentBlock::Text{"next: look at src/file" + std::to_string(i) +
                                      ".rs and docs/notes.md " + std::string(800, 'w')});
    }
    session.messages.push_back(std::move(message));
  }
  return session;
}

void BM_CompactSession(benchmark::State& state) {
  const runtime::Session session = long_session(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(runtime::compact_session(session, {4, 10000}));
}
BENCHMARK(BM_CompactSession)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
