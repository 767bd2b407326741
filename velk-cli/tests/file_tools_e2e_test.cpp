// End-to-end: the file and shell tools of the built velk against files that
// are not plain (links, FIFOs, devices, read-only files and folders, a
// sparse 2 GB file) and a command that prints 200 MB, with the model-service
// double scripting the tool calls. Runs that could exhaust memory run under
// a 1 GiB address-space limit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.h"
#include "platform/process.h"
#include "platform/tests/special_files.h"
#include "platform/tests/support/model_double.h"
#include "platform/tests/support/text_file.h"
#include "platform/tests/support/tool_stream.h"
#include "platform/tests/temp_dir.h"
#include "platform/tests/unprivileged.h"
#include "velk-cli/cli_runtime.h"
#include "velk-cli/tests/support/clean_user.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velk::testing::ModelDouble;
using velk::testing::ScriptedReply;
using velk::testing::ToolCall;

constexpr const char* k_memory_limit_kb = "1048576";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

struct Result {
  bool is_error = false;
  std::string output;
};

void put(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t type_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & S_IFMT;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A notebook of one code cell, as the tests put it on disk.
constexpr std::string_view k_notebook =
    R"({"cells": [{"cell_type": "code", "id": "a", "metadata": {}, "source": ["x"],)"
    R"( "outputs": [], "execution_count": null}], "metadata": {}, "nbformat": 4,)"
    R"( "nbformat_minor": 5})";

class FileToolsE2e : public ::testing::Test {
 protected:
  // Its files in a scratch folder inside `parent`.
  explicit FileToolsE2e(const fs::path& parent = fs::temp_directory_path()) : root_(parent) {
    fs::create_directories(work());
    fs::create_directories(outside());
    fs::create_directories(root_.path() / "home");
    fs::create_directories(root_.path() / "config");
  }

  fs::path work() const { return root_.path() / "work"; }
  // Beside the workspace, where workspace-write mode writes nothing.
  fs::path outside() const { return root_.path() / "outside"; }

  // One turn whose model answer is `calls`, then "done"; velk's arguments
  // come after `prefix` (a limit, a change of user) and start with `flags`.
  Outcome run(const std::vector<ToolCall>& calls, std::vector<std::string> prefix = {},
              std::vector<std::string> flags = {}) {
    // A run that velk ended early leaves replies the next must not get.
    if (server_->pending_replies() != 0) server_.emplace();
    server_->push(ScriptedReply::sse(velk::testing::tool_stream(calls)));
    server_->push(ScriptedReply::sse(velk::testing::text_stream({"done"})));
    flags.insert(flags.end(), {"--output-format", "json", "prompt", "go"});
    return run_velk(std::move(flags), std::move(prefix));
  }

  Outcome run_velk(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    velk::platform::ProcessOptions options;
    options.argv = std::move(prefix);
    options.argv.insert(options.argv.end(), {VELK_BINARY, "--model", "sonnet"});
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    velk::testing::clean_user_environment(options, root_.path() / "home", root_.path() / "config");
    velk::testing::use_model_at(options, server_->base_url());
    options.cwd = work();
    // A tool that blocks shows as a run that never ends. A run through
    // hundreds of MB of output takes seconds alone, and ten times that on
    // a busy machine.
    options.timeout = std::chrono::seconds(240);
    options.max_output_bytes = std::size_t{256} << 20;
    auto result = velk::platform::run_process(options);
    EXPECT_TRUE(result.has_value());
    if (!result) return {};
    EXPECT_FALSE(result->timed_out) << "velk did not finish";
    return {result->exit_code.value_or(-1), result->stdout_data, result->stderr_data};
  }

  // velk run under a limit of the shell's `ulimit` ("-v 1048576").
  static std::vector<std::string> limited(const std::string& limit) {
    return {"sh", "-c", "ulimit " + limit + " && exec \"$@\"", "sh"};
  }

  static std::vector<std::string> memory_limited() {
    return limited(std::string("-v ") + k_memory_limit_kb);
  }

  // The sessions velk saved, one after the other.
  std::string saved_sessions() const {
    std::string text;
    for (const auto& entry : fs::directory_iterator(work() / ".velk" / "sessions")) {
      text += get(entry.path());
    }
    return text;
  }

  // The files under the workspace named as temporary ones ("x.tmp.AbC123").
  std::vector<std::string> temporary_files() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(work())) {
      const std::string name = entry.path().filename().string();
      if (contains(name, ".tmp.") || name.ends_with(".tmp")) found.push_back(entry.path().string());
    }
    return found;
  }

  // The tool results of a one-shot JSON answer, by call id.
  static std::map<std::string, Result> results(const Outcome& outcome) {
    std::map<std::string, Result> out;
    const json answer = json::parse(outcome.out, nullptr, false);
    EXPECT_FALSE(answer.is_discarded()) << outcome.err;
    if (answer.is_discarded()) return out;
    for (const json& r : answer["tool_results"]) {
      out[r["tool_use_id"].get<std::string>()] = {r["is_error"].get<bool>(),
                                                  r["output"].get<std::string>()};
    }
    return out;
  }

  velk::platform::TempDir root_;
  std::optional<ModelDouble> server_{std::in_place};
};

TEST_F(FileToolsE2e, WriteAndEditKeepWhatTheFileIs) {
  const fs::path w = work();
  put(w / "target.txt", "old\n");
  fs::create_symlink("target.txt", w / "link.txt");
  put(w / "linked.txt", "one two\n");
  ASSERT_EQ(::link((w / "linked.txt").c_str(), (w / "twin.txt").c_str()), 0);
  ASSERT_TRUE(velk::platform::make_fifo(w / "pipe"));
  // A device node where we may make one (root), a socket otherwise.
  const std::string special = velk::platform::make_null_device(w / "null") ? "null" : "sock";
  if (special == "sock") {
    ASSERT_TRUE(velk::platform::make_socket_file(w / "sock"));
  }
  const mode_t special_type = type_of(w / special);

  const Outcome r = run({
      {"t1", "write_file", {{"path", "link.txt"}, {"content", "through the link\n"}}},
      {"t2", "edit_file", {{"path", "twin.txt"}, {"old_string", "two"}, {"new_string", "2"}}},
      {"t3", "write_file", {{"path", "pipe"}, {"content", "x"}}},
      {"t4", "edit_file", {{"path", "pipe"}, {"old_string", "a"}, {"new_string", "b"}}},
      {"t5", "write_file", {{"path", special}, {"content", "x"}}},
      {"t6", "write_file", {{"path", "out/"}, {"content", "x"}}},
  });
  ASSERT_EQ(r.status, 0) << r.err;
  auto res = results(r);
  ASSERT_EQ(res.size(), 6u) << r.out;

  EXPECT_FALSE(res["t1"].is_error) << res["t1"].output;
  EXPECT_EQ(type_of(w / "link.txt"), S_IFLNK);
  EXPECT_EQ(get(w / "target.txt"), "through the link\n");

  EXPECT_FALSE(res["t2"].is_error) << res["t2"].output;
  EXPECT_EQ(get(w / "linked.txt"), "one 2\n");

  for (const char* id : {"t3", "t4", "t5"}) {
    EXPECT_TRUE(res[id].is_error) << id;
    EXPECT_TRUE(res[id].output.ends_with(": not a regular file")) << res[id].output;
  }
  EXPECT_EQ(type_of(w / "pipe"), S_IFIFO);
  EXPECT_EQ(type_of(w / special), special_type);

  EXPECT_TRUE(res["t6"].is_error);
  EXPECT_EQ(res["t6"].output, "out/: names a folder, not a file; nothing was written");
  EXPECT_FALSE(fs::exists(w / "out"));
}

// "Edit files inside the workspace": in workspace-write mode every tool that
// writes refuses a target that resolves outside it, by any road; reading is
// not limited, velk's own stores are not limited, and a link inside the
// workspace is still written through.
TEST_F(FileToolsE2e, WorkspaceWriteModeWritesOnlyInsideTheWorkspace) {
  const fs::path w = work();
  const fs::path outside = this->outside();
  put(outside / "victim.txt", "keep\n");
  put(outside / "nb.ipynb", k_notebook);
  fs::create_symlink("../outside/victim.txt", w / "out_link.txt");
  fs::create_symlink("../outside", w / "dir_link");
  fs::create_symlink("../outside/new.txt", w / "dangling");
  fs::create_symlink("../outside/nb.ipynb", w / "nb_link.ipynb");
  put(w / "target.txt", "old\n");
  fs::create_symlink("target.txt", w / "inner_link.txt");
  fs::create_directory(w / "sub");

  const std::vector<ToolCall> calls = {
      {"t1", "write_file", {{"path", "../out.txt"}, {"content", "x"}}},
      {"t2", "write_file", {{"path", (outside / "abs.txt").string()}, {"content", "x"}}},
      {"t3", "write_file", {{"path", "out_link.txt"}, {"content", "x"}}},
      {"t4", "write_file", {{"path", "dir_link/made.txt"}, {"content", "x"}}},
      {"t5", "write_file", {{"path", "dangling"}, {"content", "x"}}},
      {"t6", "write_file", {{"path", "sub/../../out.txt"}, {"content", "x"}}},
      {"t7", "edit_file", {{"path", "out_link.txt"}, {"old_string", "keep"}, {"new_string", "x"}}},
      {"t8", "NotebookEdit", {{"notebook_path", "nb_link.ipynb"}, {"new_source", "y"}}},
      {"t9", "write_file", {{"path", "inner_link.txt"}, {"content", "through the link\n"}}},
      {"t10", "write_file", {{"path", "new/deeper/file.txt"}, {"content", "made\n"}}},
      {"t11", "read_file", {{"path", "../outside/victim.txt"}}},
      {"t12", "TodoWrite",
       {{"todos", {{{"content", "a"}, {"activeForm", "doing a"}, {"status", "pending"}}}}}},
      {"t13", "Config", {{"setting", "model"}, {"value", "opus"}}},
  };
  const std::string todo_store = (outside / "todos.json").string();
  const Outcome r = run(calls, {"/usr/bin/env", "VELK_TODO_STORE=" + todo_store},
                        {"--permission-mode", "workspace-write"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto res = results(r);
  ASSERT_EQ(res.size(), calls.size()) << r.out;

  const std::string workspace = fs::canonical(w).string();
  const std::string out_dir = fs::canonical(outside).string();
  const std::string tail = ", outside the workspace " + workspace +
                           "; in workspace-write mode nothing is written outside the workspace";
  const std::map<std::string, std::string> refused = {
      {"t1", "../out.txt: resolves to " + fs::canonical(root_.path()).string() + "/out.txt"},
      {"t2", (outside / "abs.txt").string() + ": resolves to " + out_dir + "/abs.txt"},
      {"t3", "out_link.txt: resolves to " + out_dir + "/victim.txt"},
      {"t4", "dir_link/made.txt: resolves to " + out_dir + "/made.txt"},
      {"t5", "dangling: resolves to " + out_dir + "/new.txt"},
      {"t6", "sub/../../out.txt: resolves to " + fs::canonical(root_.path()).string() + "/out.txt"},
      {"t7", "out_link.txt: resolves to " + out_dir + "/victim.txt"},
      {"t8", "nb_link.ipynb: resolves to " + out_dir + "/nb.ipynb"},
  };
  for (const auto& [id, head] : refused) {
    EXPECT_TRUE(res[id].is_error) << id;
    EXPECT_EQ(res[id].output, head + tail) << id;
  }
  EXPECT_FALSE(fs::exists(root_.path() / "out.txt"));
  EXPECT_FALSE(fs::exists(outside / "abs.txt"));
  EXPECT_FALSE(fs::exists(outside / "made.txt"));
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_EQ(get(outside / "victim.txt"), "keep\n");
  EXPECT_EQ(get(outside / "nb.ipynb"), k_notebook);

  for (const char* id : {"t9", "t10", "t11", "t12", "t13"}) {
    EXPECT_FALSE(res[id].is_error) << id << ": " << res[id].output;
  }
  EXPECT_EQ(type_of(w / "inner_link.txt"), S_IFLNK);
  EXPECT_EQ(get(w / "target.txt"), "through the link\n");
  EXPECT_EQ(get(w / "new" / "deeper" / "file.txt"), "made\n");
  EXPECT_TRUE(contains(res["t11"].output, "keep")) << res["t11"].output;
  EXPECT_TRUE(fs::exists(todo_store));

  // danger-full-access is not limited.
  const Outcome full = run({{"t1", "write_file", {{"path", "out_link.txt"}, {"content", "x\n"}}}});
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_FALSE(results(full)["t1"].is_error) << full.out;
  EXPECT_EQ(type_of(w / "out_link.txt"), S_IFLNK);
  EXPECT_EQ(get(outside / "victim.txt"), "x\n");
}

// Every file below `dir` with its contents.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_symlink() && entry.is_regular_file()) {
      out[fs::relative(entry.path(), dir).string()] = get(entry.path());
    }
  }
  return out;
}

// While velk writes, edits and edits notebooks in sub/, a thread here
// keeps swapping sub between the real folder and a link to ../outside. A
// write may be refused, but none lands outside, none leaves a temporary
// file anywhere, and each one reported as done is in the real folder.
// On a busy machine the swapping thread may be held off the processor
// while sub is the link, so that every write of a run is refused: such a
// run shows nothing of the last point, and another one is made.
TEST_F(FileToolsE2e, AFolderSwappedForALinkMidWriteLeadsNothingOutside) {
  const fs::path w = work();
  const fs::path outside = this->outside();
  fs::create_directory_symlink("../outside", w / "swap");
  int done = 0;
  for (int attempt = 0; attempt < 5 && done == 0; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    fs::remove_all(w / "sub");
    fs::create_directories(w / "sub");
    std::vector<ToolCall> calls;
    for (int i = 0; i < 300; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "%03d", i);
      const std::string id = "t" + std::string(name);
      if (i % 4 == 1) {
        // The same names outside, for an edit that goes astray to find.
        for (const fs::path& dir : {w / "sub", outside})
          put(dir / ("e" + std::string(name)), "old\n");
        calls.push_back({id,
                         "edit_file",
                         {{"path", "sub/e" + std::string(name)},
                          {"old_string", "old"},
                          {"new_string", "new"}}});
      } else if (i % 4 == 3) {
        for (const fs::path& dir : {w / "sub", outside})
          put(dir / ("n" + std::string(name) + ".ipynb"), k_notebook);
        calls.push_back(
            {id,
             "NotebookEdit",
             {{"notebook_path", "sub/n" + std::string(name) + ".ipynb"}, {"new_source", "y"}}});
      } else {
        calls.push_back({id,
                         "write_file",
                         {{"path", "sub/f" + std::string(name) + ".txt"}, {"content", "made\n"}}});
      }
    }
    const auto outside_before = files_below(outside);

    std::atomic<bool> stop = false;
    std::atomic<long> swaps = 0;
    std::thread swapper([&] {
      while (!stop.load()) {
        if (::renameat2(AT_FDCWD, (w / "sub").c_str(), AT_FDCWD, (w / "swap").c_str(),
                        RENAME_EXCHANGE) == 0) {
          ++swaps;
        }
      }
    });
    const Outcome r = run(calls, {}, {"--permission-mode", "workspace-write"});
    stop = true;
    swapper.join();
    if (fs::is_symlink(w / "sub")) {
      ASSERT_EQ(::renameat2(AT_FDCWD, (w / "sub").c_str(), AT_FDCWD, (w / "swap").c_str(),
                            RENAME_EXCHANGE),
                0);
    }
    ASSERT_GT(swaps.load(), 0);
    ASSERT_EQ(r.status, 0) << r.err;
    auto res = results(r);
    ASSERT_EQ(res.size(), calls.size()) << r.out;

    EXPECT_EQ(files_below(outside), outside_before);
    for (const auto& [name, text] : files_below(root_.path())) {
      EXPECT_FALSE(contains(name, ".tmp.")) << name;
    }
    for (const ToolCall& call : calls) {
      const Result& result = res[call.id];
      if (result.is_error) continue;
      ++done;
      const json& in = call.input;
      if (call.name == "write_file") {
        EXPECT_EQ(get(w / in["path"].get<std::string>()), "made\n") << call.id;
      } else if (call.name == "edit_file") {
        EXPECT_EQ(get(w / in["path"].get<std::string>()), "new\n") << call.id;
      } else {
        EXPECT_TRUE(contains(get(w / in["notebook_path"].get<std::string>()), "\"y\"")) << call.id;
      }
    }
  }
  EXPECT_GT(done, 0) << "every write was refused";
}

// A hard link is one file under two names: in workspace-write mode a file
// with more than one is not written, as its other name may be outside.
TEST_F(FileToolsE2e, AHardLinkIsNotWrittenInWorkspaceWriteMode) {
  const fs::path w = work();
  const fs::path outside = this->outside();
  put(outside / "t.txt", "keep\n");
  put(outside / "nb.ipynb", k_notebook);
  ASSERT_EQ(::link((outside / "t.txt").c_str(), (w / "hl.txt").c_str()), 0);
  ASSERT_EQ(::link((outside / "nb.ipynb").c_str(), (w / "hl.ipynb").c_str()), 0);

  const Outcome r = run(
      {
          {"t1", "write_file", {{"path", "hl.txt"}, {"content", "lost\n"}}},
          {"t2", "edit_file", {{"path", "hl.txt"}, {"old_string", "keep"}, {"new_string", "lost"}}},
          {"t3", "NotebookEdit", {{"notebook_path", "hl.ipynb"}, {"new_source", "lost"}}},
      },
      {}, {"--permission-mode", "workspace-write"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto res = results(r);
  ASSERT_EQ(res.size(), 3u) << r.out;
  const std::string why =
      ": the file has other names (hard links), which may lie outside the workspace " +
      fs::canonical(w).string() +
      "; in workspace-write mode a file with more than one link is not written";
  EXPECT_TRUE(res["t1"].is_error);
  EXPECT_EQ(res["t1"].output, "hl.txt" + why);
  EXPECT_TRUE(res["t2"].is_error);
  EXPECT_EQ(res["t2"].output, "hl.txt" + why);
  EXPECT_TRUE(res["t3"].is_error);
  EXPECT_EQ(res["t3"].output, "hl.ipynb" + why);
  EXPECT_EQ(get(outside / "t.txt"), "keep\n");
  EXPECT_EQ(get(outside / "nb.ipynb"), k_notebook);

  // danger-full-access writes the file in place, as ever: both names see it.
  const Outcome full = run({{"t1", "write_file", {{"path", "hl.txt"}, {"content", "both\n"}}}});
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_FALSE(results(full)["t1"].is_error) << full.out;
  EXPECT_EQ(get(outside / "t.txt"), "both\n");
  struct stat st {};
  ASSERT_EQ(::stat((w / "hl.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
}

// A NUL would cut the command where the shell receives it: the rest would
// not run, and the run would still look like a success.
TEST_F(FileToolsE2e, AShellCommandHoldingANulIsRefused) {
  const Outcome r = run({{"t1", "bash", {{"command", std::string("touch first") + '\0' + "; touch second"}}}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto res = results(r);
  EXPECT_TRUE(res["t1"].is_error);
  EXPECT_EQ(res["t1"].output, "touch first\\0; touch second: command contains a NUL byte");
  EXPECT_FALSE(fs::exists(work() / "first"));
  EXPECT_FALSE(fs::exists(work() / "second"));
}

TEST_F(FileToolsE2e, ReadsNeverBlockNorExhaustMemory) {
  const fs::path w = work();
  ASSERT_TRUE(velk::platform::make_fifo(w / "pipe"));
  {
    // "first", "second", then a 2 GB hole that is the third line.
    const int fd = ::open((w / "sparse.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "first\nsecond\n", 13), 13);
    ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
    ::close(fd);
  }
  put(w / "a", "not this one");

  const Outcome r = run(
      {
          {"t1", "read_file", {{"path", "pipe"}}},
          {"t2", "read_file", {{"path", "sparse.log"}, {"limit", 1}}},
          {"t3", "read_file", {{"path", "sparse.log"}}},
          {"t4", "read_file", {{"path", std::string("a") + '\0' + "b"}}},
      },
      memory_limited());
  ASSERT_EQ(r.status, 0) << r.err;
  auto res = results(r);
  ASSERT_EQ(res.size(), 4u) << r.out;

  EXPECT_TRUE(res["t1"].is_error);
  EXPECT_EQ(res["t1"].output, (fs::canonical(w) / "pipe").string() + ": not a regular file");

  ASSERT_FALSE(res["t2"].is_error) << res["t2"].output;
  const json window = json::parse(res["t2"].output)["file"];
  EXPECT_EQ(window["content"], "first");
  EXPECT_EQ(window["numLines"], 1);
  EXPECT_EQ(window["totalLines"], 3);

  EXPECT_TRUE(res["t3"].is_error);
  EXPECT_TRUE(contains(res["t3"].output, "pass offset and limit")) << res["t3"].output;

  EXPECT_TRUE(res["t4"].is_error);
  EXPECT_EQ(res["t4"].output, "a\\0b: path contains a NUL byte");
}

// Searching a file of a gigabyte costs its longest line, not its size:
// listing, content with context, and a count.
TEST_F(FileToolsE2e, SearchingAHugeFileKeepsMemorySmall) {
  const fs::path log = work() / "logs" / "huge.log";
  ASSERT_TRUE(velk::testing::write_sparse_lines(log, std::uint64_t{1} << 30, 1 << 20));
  std::ofstream(log, std::ios::binary | std::ios::app) << "needle a\nb end\n";
  const Outcome r = run({
      {"t1", "grep_search", {{"pattern", "needle"}, {"path", "logs"}}},
      {"t2",
       "grep_search",
       {{"pattern", "needle"}, {"path", "logs"}, {"output_mode", "content"}, {"-A", 1}}},
      {"t3",
       "grep_search",
       {{"pattern", "needle|end"}, {"path", "logs"}, {"output_mode", "count"}}},
  });
  ASSERT_EQ(r.status, 0) << r.err;
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  auto res = results(r);
  ASSERT_EQ(res.size(), 3u) << r.out;
  const std::string name = (fs::canonical(work()) / "logs" / "huge.log").string();
  EXPECT_EQ(json::parse(res["t1"].output)["filenames"], json::array({name})) << res["t1"].output;
  // 1024 lines of a MiB, then these two.
  EXPECT_EQ(json::parse(res["t2"].output)["content"],
            name + ":1025:needle a\n" + name + ":1026:b end");
  EXPECT_EQ(json::parse(res["t3"].output)["numMatches"], 2) << res["t3"].output;
  // velk is the only child this test waited for.
  EXPECT_LT(children.ru_maxrss, 200 * 1024) << "peak resident memory in KiB";
}

constexpr std::uint64_t k_mib = std::uint64_t{1} << 20;

// A grep_search call for NEEDLE in every line (head_limit 0).
ToolCall needle_search(const char* id, const char* path, const char* mode) {
  return {id,
          "grep_search",
          {{"pattern", "NEEDLE"}, {"path", path}, {"output_mode", mode}, {"head_limit", 0}}};
}

// Under a limit on memory, a log whose first line passes a MiB is found in
// every mode: room for the rest of the file is only a first try.
TEST_F(FileToolsE2e, ALogWithALongFirstLineIsFoundUnderAMemoryLimit) {
  const std::string first_line = "NEEDLE " + std::string(3 * k_mib / 2 - 8, 'x');
  ASSERT_TRUE(velk::testing::write_sparse_lines(work() / "logs/app.log", std::uint64_t{1} << 30,
                                                first_line.size() + 1));
  {
    std::fstream log(work() / "logs/app.log", std::ios::binary | std::ios::in | std::ios::out);
    log << first_line;
  }
  const Outcome r =
      run({needle_search("t1", "logs", "files_with_matches"), needle_search("t2", "logs", "count"),
           needle_search("t3", "logs", "content")},
          memory_limited());
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
  auto res = results(r);
  ASSERT_EQ(res.size(), 3u) << r.out.substr(0, 2000);
  const std::string log = (fs::canonical(work()) / "logs/app.log").string();
  for (const char* id : {"t1", "t2", "t3"}) {
    ASSERT_FALSE(res[id].is_error) << id << ": " << res[id].output;
    EXPECT_EQ(json::parse(res[id].output)["filenames"], json::array({log})) << id;
  }
  EXPECT_EQ(json::parse(res["t2"].output)["numMatches"], 1);
  const std::string content = json::parse(res["t3"].output)["content"].get<std::string>();
  EXPECT_TRUE(content == log + ":1:" + first_line) << content.substr(0, 200);
}

// Under a limit on memory a search holds what fits and goes on: a line of
// 700 MiB whose result line cannot be made beside it leaves its file out,
// the file beside it is found, and the answer names the one left out
// rather than look whole; 24 lines of 48 MiB, together more than the
// limit, end the call, not velk.
TEST_F(FileToolsE2e, ALineThatCannotBeHeldUnderAMemoryLimitEndsNoMoreThanItsSearch) {
  const std::uint64_t wide = 700 * k_mib;
  ASSERT_TRUE(
      velk::testing::write_sparse(work() / "wide/dump.json", wide + 1, wide - 6, "NEEDLE\n"));
  put(work() / "wide/notes.txt", "the NEEDLE\n");
  for (int k = 0; k < 24; ++k) {
    ASSERT_TRUE(velk::testing::write_sparse(work() / ("many/f" + std::to_string(k) + ".js"),
                                            48 * k_mib + 1, 48 * k_mib - 6, "NEEDLE\n"));
  }
  const Outcome r =
      run({needle_search("t1", "wide", "content"), needle_search("t2", "many", "content")},
          memory_limited());
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
  auto res = results(r);
  ASSERT_EQ(res.size(), 2u) << r.out.substr(0, 2000);
  ASSERT_TRUE(res["t1"].is_error) << res["t1"].output;
  const std::string told = "grep_search left out 1 file with a line too long to hold in the memory left: " +
                           (fs::canonical(work()) / "wide/dump.json").string() + "; found without them:\n";
  ASSERT_EQ(res["t1"].output.rfind(told, 0), 0u) << res["t1"].output.substr(0, 400);
  EXPECT_EQ(json::parse(res["t1"].output.substr(told.size()))["content"],
            (fs::canonical(work()) / "wide/notes.txt").string() + ":1:the NEEDLE");
  if (res["t2"].is_error) {
    const std::string& said = res["t2"].output;
    EXPECT_TRUE(said == "not enough memory for the result lines" ||
                said.starts_with("grep_search left out "))
        << said.substr(0, 400);
  }
}

// So does a line of 150 MiB under 512 MiB whose output, escaped, is larger
// still (or the line is left out). A run of its own, beside the one above.
TEST_F(FileToolsE2e, AnOutputThatCannotBeHeldUnderAMemoryLimitEndsNoMoreThanItsSearch) {
  ASSERT_TRUE(velk::testing::write_sparse(work() / "one/dump.json", 150 * k_mib + 1,
                                          150 * k_mib - 6, "NEEDLE\n"));
  const Outcome small = run({needle_search("t1", "one", "content")},
                            {"sh", "-c", "ulimit -v 524288 && exec \"$@\"", "sh"});
  ASSERT_EQ(small.status, 0) << small.err.substr(0, 2000);
  auto res = results(small);
  ASSERT_EQ(res.size(), 1u) << small.out.substr(0, 2000);
  if (res["t1"].is_error) {
    EXPECT_EQ(res["t1"].output, "not enough memory for the output of the search");
  } else {
    EXPECT_EQ(json::parse(res["t1"].output)["numFiles"], 0) << res["t1"].output.substr(0, 200);
  }
}

// Under a limit on memory a log of a GiB cannot be mapped. A count whose
// pattern may take a line feed, and so is counted over the whole text, is
// counted a piece at a time instead: the answer it gives without the limit,
// matches across the pieces' edges included. So is one whose pattern takes
// none, read by lines, quoted text and a group with "s" off among them. One
// whose match may run on without bound, or for longer than a piece can
// carry, cannot be counted so, and the call says which rather than leave
// the file out.
TEST_F(FileToolsE2e, ACountOfALogThatCannotBeMappedIsCountedInPieces) {
  const fs::path log = work() / "logs/big.log";
  ASSERT_TRUE(velk::testing::write_sparse_lines(log, std::uint64_t{1} << 30, k_mib));
  {
    std::fstream out(log, std::ios::binary | std::ios::in | std::ios::out);
    // Across every eighth MiB, and a few other places.
    for (std::uint64_t at = k_mib - 3; at < (std::uint64_t{1} << 30); at += 8 * k_mib) {
      out.seekp(static_cast<std::streamoff>(at));
      out << "miss\t";
    }
    for (const std::uint64_t at : {std::uint64_t{0}, (std::uint64_t{1} << 30) - 6}) {
      out.seekp(static_cast<std::streamoff>(at));
      out << "miss \n";
    }
  }
  std::string long_bounded = "miss\\s";
  for (int k = 0; k < 70; ++k) long_bounded += "[\\s\\S]{0,1000}";
  const std::string cannot_map = (fs::canonical(work()) / "logs/big.log").string() +
                                 ": cannot map the whole file, which a count of this pattern "
                                 "needs (";
  struct Row {
    std::string pattern;
    std::string error;  // none: the answer given without the limit
  };
  const Row rows[] = {
      {"miss\\s", ""},
      {"\\Qmiss\\E.*", ""},
      {"miss(?-s:.*)", ""},
      {"miss\\s+", cannot_map + "a match may run across lines without bound): Cannot allocate memory"},
      {long_bounded, cannot_map +
                         "a match may run across lines for up to 70005 characters, more than the "
                         "65536 a count in pieces allows): Cannot allocate memory"},
  };
  std::vector<ToolCall> plain_calls;
  std::vector<ToolCall> limited_calls;
  for (std::size_t k = 0; k < std::size(rows); ++k) {
    const ToolCall call{"t" + std::to_string(k),
                        "grep_search",
                        {{"pattern", rows[k].pattern}, {"path", "logs"}, {"output_mode", "count"}}};
    if (rows[k].error.empty()) plain_calls.push_back(call);
    limited_calls.push_back(call);
  }
  const Outcome plain = run(plain_calls);
  const Outcome limited = run(limited_calls, memory_limited());
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(limited.status, 0) << limited.err;
  auto expected = results(plain);
  auto res = results(limited);
  ASSERT_EQ(res.size(), std::size(rows)) << limited.out.substr(0, 2000);
  EXPECT_EQ(json::parse(expected["t0"].output)["numMatches"], 130) << expected["t0"].output;
  for (std::size_t k = 0; k < std::size(rows); ++k) {
    const std::string id = "t" + std::to_string(k);
    SCOPED_TRACE(rows[k].pattern.substr(0, 40));
    if (rows[k].error.empty()) {
      ASSERT_FALSE(expected[id].is_error) << expected[id].output;
      EXPECT_FALSE(res[id].is_error);
      EXPECT_EQ(res[id].output, expected[id].output);
    } else {
      EXPECT_TRUE(res[id].is_error);
      EXPECT_EQ(res[id].output, rows[k].error);
    }
  }
}

// Files of C source in many folders, as a kernel's tree holds them: short
// lines, `literal` in `marked` of the files, spread over the tree.
void write_source_tree(const fs::path& root, int folders, int files, const std::string& literal,
                       int marked) {
  std::mt19937 random(62);
  for (int k = 0; k < files; ++k) {
    const fs::path folder = root / ("part" + std::to_string(k % folders)) /
                            (k % 7 == 3 ? "sub" + std::to_string(k % 5) : "");
    std::string text;
    const int functions = 20 + static_cast<int>(random() % 60);
    for (int f = 0; f < functions; ++f) {
      const std::string name = "part" + std::to_string(k) + "_op" + std::to_string(f);
      text += "static int " + name + "(struct inode *inode, struct file *file)\n{\n";
      text += "\tstruct super_block *sb = inode->i_sb;\n\tint err = 0;\n\n";
      text += "\tif (!sb)\n\t\treturn -EINVAL;\n\terr = sb_check(sb, file->f_flags);\n";
      text += "\treturn err;\n}\n";
      if (k % (files / marked) == 0 && f % 9 == 4) text += literal + "(" + name + ");\n";
      text += "\n";
    }
    velk::testing::write_text(folder / ("file" + std::to_string(k) + ".c"), text);
  }
}

// Under a tight limit on address space, the search threads' stacks and
// malloc arenas take the room a file of short lines needs. A search never
// answers as if whole where memory left a file out: each mode gives the
// answer it gives without the limit, or an error that says memory was
// short. A pattern too large to compile in the memory left is such an
// error too, and nothing ends velk.
TEST_F(FileToolsE2e, ASearchUnderATightMemoryLimitLeavesNoFileOutUnsaid) {
  write_source_tree(work() / "fs", 60, 1200, "EXPORT_SYMBOL_GPL", 120);
  std::string bounded;
  for (int k = 0; k < 70; ++k) bounded += "[^x]{1000}";
  const auto search = [](const char* id, const std::string& pattern, const char* path,
                         const char* mode) {
    return ToolCall{id, "grep_search", {{"pattern", pattern}, {"path", path}, {"output_mode", mode}}};
  };
  // Each turn of its own: one that ends velk takes no other with it.
  const std::vector<std::vector<ToolCall>> turns = {
      {search("files", "EXPORT_SYMBOL_GPL", "fs", "files_with_matches"),
       search("count", "EXPORT_SYMBOL_GPL", "fs", "count"),
       search("content", "EXPORT_SYMBOL_GPL", "fs", "content")},
      {search("bounded", bounded, "fs/part1", "files_with_matches")},
  };
  for (const auto& calls : turns) {
    const Outcome plain = run(calls);
    ASSERT_EQ(plain.status, 0) << plain.err;
    auto expected = results(plain);
    ASSERT_EQ(expected.size(), calls.size()) << plain.out.substr(0, 2000);
    if (calls[0].id == "files") {
      EXPECT_EQ(json::parse(expected["files"].output)["numFiles"], 120);
    }
    for (const int limit_kib : {131072, 163840, 180224, 250000}) {
      SCOPED_TRACE(limit_kib);
      const Outcome r = run(
          calls, {"sh", "-c", "ulimit -v " + std::to_string(limit_kib) + " && exec \"$@\"", "sh"});
      EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
      auto res = results(r);
      EXPECT_EQ(res.size(), calls.size()) << r.out.substr(0, 2000);
      for (const auto& [id, got] : res) {
        SCOPED_TRACE(id);
        if (got.is_error) {
          EXPECT_TRUE(contains(got.output, "not enough memory")) << got.output;
          // There is room for these at the widest limit.
          EXPECT_NE(limit_kib, 250000) << got.output;
        } else {
          EXPECT_EQ(got.output, expected[id].output);
        }
      }
    }
  }
}

// Under a limit on memory, a search's result of a hundred MB is shown as
// any other is (its summary costs what it shows, not the whole text), and
// the model gets it whole.
TEST_F(FileToolsE2e, AHugeResultIsShownUnderAMemoryLimit) {
  const std::string line = std::string(4 * k_mib - 8, 'x') + " NEEDLE";
  {
    fs::create_directories(work() / "logs");
    std::ofstream log(work() / "logs/app.log", std::ios::binary);
    for (int n = 0; n < 24; ++n) log << line << '\n';
  }
  server_->push(ScriptedReply::sse(velk::testing::tool_stream({needle_search("t1", "logs", "content")})));
  server_->push(ScriptedReply::sse(velk::testing::text_stream({"done"})));
  const Outcome r = run_velk({"-p", "go"}, {"sh", "-c", "ulimit -v 524288 && exec \"$@\"", "sh"});
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);

  const std::string name = (fs::canonical(work()) / "logs/app.log").string();
  // The first 4000 characters of the first line, and the notice.
  const std::string shown = "\x1b[1;32m\u2713\x1b[0m \x1b[38;5;245mgrep_search\x1b[0m 24 matches across 1 files\n" +
                            (name + ":1:" + line).substr(0, 4000) + "\n\x1b[2m\u2026 output truncated for display; " +
                            "full result preserved in session.\x1b[0m\n";
  EXPECT_TRUE(contains(r.out, shown)) << r.out.substr(0, 2000);
  EXPECT_TRUE(contains(r.out, "done")) << r.out.substr(0, 2000);

  // The model gets every line: the result's content as the request holds
  // it (its JSON text inside a JSON string), found without a parse of the
  // 100 MB.
  ASSERT_EQ(server_->request_count(), 2u);
  std::string content = R"(\"content\": \")";
  for (int n = 1; n <= 24; ++n) content += (n > 1 ? R"(\\n)" : "") + name + ":" + std::to_string(n) + ":" + line;
  content += R"(\")";
  EXPECT_TRUE(contains(server_->requests()[1].body, content));
}

TEST_F(FileToolsE2e, CommandOutputIsCappedAndSaidToBe) {
  const Outcome r = run(
      {{"t1", "bash", {{"command", "head -c 200000000 /dev/zero | tr '\\0' a; echo done >&2"}}}},
      memory_limited());
  ASSERT_EQ(r.status, 0) << r.err;
  // The answer holds the 32 MiB kept, escaped twice: the runtime's reader
  // reads it in a fraction of a second, nlohmann's parser in two seconds
  // alone and in tens of seconds on a busy machine.
  const auto answer = velk::platform::json::parse_value(r.out);
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  const json& called = answer->at("tool_results");
  ASSERT_EQ(called.size(), 1u);
  EXPECT_EQ(called[0].at("tool_use_id"), "t1");
  ASSERT_FALSE(called[0].at("is_error").get<bool>());
  const auto shell =
      velk::platform::json::parse_value(called[0].at("output").get_ref<const std::string&>());
  ASSERT_TRUE(shell.has_value()) << shell.error().to_string();
  EXPECT_TRUE(shell->at("stdout").get_ref<const std::string&>().ends_with(
      "a\n[output cut: kept the first 33554432 of 200000000 bytes]"));
  EXPECT_EQ(shell->at("stderr"), "done\n");
}

// Under a limit on memory, a tool whose run or result cannot be held fails
// alone and the turn goes on and is saved. One whose work was done (a file
// written, an edit made, a command run) says so; one that did nothing says
// it could not run.
TEST_F(FileToolsE2e, AToolThatRunsOutOfMemoryFailsAloneAndSaysWhatItDid) {
  // Files of NUL bytes, six bytes each once written as JSON: every result
  // needs many times the memory its work does.
  ASSERT_TRUE(velk::testing::write_sparse(work() / "old.txt", 64 * k_mib, 64 * k_mib - 1, "\n"));
  ASSERT_TRUE(velk::testing::write_sparse(work() / "line.txt", 48 * k_mib, 48 * k_mib - 7, "NEEDLE\n"));
  const Outcome r = run(
      {{"t1", "write_file", {{"path", "old.txt"}, {"content", "new\n"}}},
       {"t2", "edit_file", {{"path", "line.txt"}, {"old_string", "NEEDLE"}, {"new_string", "FOUND"}}},
       {"t3", "bash", {{"command", "head -c 40000000 /dev/zero; head -c 40000000 /dev/zero >&2"}}},
       {"t4", "read_file", {{"path", "line.txt"}}}},
      limited("-v 262144"));
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
  auto res = results(r);
  ASSERT_EQ(res.size(), 4u) << r.out.substr(0, 2000);
  const fs::path w = fs::canonical(work());
  const std::string no_result = ", but there was not enough memory left to build its result";
  const std::map<std::string, std::string> said = {
      {"t1", (w / "old.txt").string() + ": the file was written" + no_result},
      {"t2", (w / "line.txt").string() + ": the edit was made" + no_result},
      {"t3", "the command ran (exit_code:0)" + no_result},
      {"t4", "not enough memory to run `read_file`"},
  };
  for (const auto& [id, text] : said) {
    EXPECT_TRUE(res[id].is_error) << id;
    EXPECT_EQ(res[id].output, text);
  }
  EXPECT_EQ(get(w / "old.txt"), "new\n");
  const std::string edited = get(w / "line.txt");
  EXPECT_EQ(edited.size(), 48 * k_mib - 1);
  EXPECT_TRUE(edited.ends_with(std::string(8, '\0') + "FOUND\n"));

  EXPECT_EQ(json::parse(r.out)["message"], "done");
  const std::string saved = saved_sessions();
  for (const auto& [id, text] : said) EXPECT_TRUE(contains(saved, text)) << id;
  EXPECT_TRUE(contains(saved, "done"));
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});
}

// Under a limit on memory, an answer that cannot be held ends the turn with
// an error, and the session keeps the prompt.
TEST_F(FileToolsE2e, AnAnswerThatCannotBeHeldFailsTheTurnNotVelk) {
  server_->push(ScriptedReply::sse(velk::testing::text_stream({std::string(48 * k_mib, 'w')})));
  const Outcome r = run_velk({"-p", "remember the milk"}, limited("-v 61440"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(
      r.err, "not enough memory to send the conversation to the model or hold its answer"))
      << r.err;
  EXPECT_TRUE(contains(saved_sessions(), "remember the milk"));
}

// A session that a limit on memory leaves no room to read is an error,
// and the file stays as it is.
TEST_F(FileToolsE2e, ASessionThatCannotBeHeldIsNotResumed) {
  const std::string session = R"({"messages":[{"blocks":[{"text":")" + std::string(40 * k_mib, 'z') +
                              R"(","type":"text"}],"role":"user"}],"version":1})";
  put(work() / "big.json", session);
  const Outcome r = run_velk({"--resume", "big.json"}, limited("-v 61440"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "failed to restore session: big.json: not enough memory to read the session"))
      << r.err;
  EXPECT_TRUE(get(work() / "big.json") == session);
}

// Under a limit on file size, a write past it fails with its error and
// leaves the file as it was and no temporary file; velk goes on, and the
// commands it starts still die of the limit as they would anywhere.
TEST_F(FileToolsE2e, AWritePastTheFileSizeLimitFailsAndLeavesNoTemporaryFile) {
  // 2 MB where the limit is 512 KiB (or 1 MiB, as some shells count).
  std::string lines;
  for (int n = 0; n < 100'000; ++n) lines += "a\n";
  put(work() / "grow.txt", lines);
  put(work() / "linked.txt", lines);
  ASSERT_EQ(::link((work() / "linked.txt").c_str(), (work() / "twin.txt").c_str()), 0);
  const json grow = {{"old_string", "a"}, {"new_string", std::string(20, 'a')}, {"replace_all", true}};
  json by_rename = grow, in_place = grow;
  by_rename["path"] = "grow.txt";
  in_place["path"] = "linked.txt";  // two links: written where it is
  const Outcome r =
      run({{"t1", "edit_file", by_rename},
           {"t2", "edit_file", in_place},
           {"t3", "bash", {{"command", "head -c 2000000 /dev/zero > zeros.bin; echo status $?"}}},
           {"t4", "write_file", {{"path", "small.txt"}, {"content", "fits\n"}}}},
          limited("-f 1024"));
  ASSERT_EQ(r.status, 0) << r.err;
  auto res = results(r);
  ASSERT_EQ(res.size(), 4u) << r.out;
  const fs::path w = fs::canonical(work());
  for (const char* file : {"grow.txt", "linked.txt"}) {
    EXPECT_EQ(get(w / file), lines) << file;
  }
  EXPECT_TRUE(res["t1"].is_error);
  EXPECT_EQ(res["t1"].output, (w / "grow.txt").string() + ": File too large");
  EXPECT_TRUE(res["t2"].is_error);
  EXPECT_EQ(res["t2"].output, (w / "linked.txt").string() + ": File too large");
  // 128 + SIGXFSZ: the command's own process was killed by the limit.
  EXPECT_EQ(json::parse(res["t3"].output)["stdout"], "status 153\n");
  EXPECT_FALSE(res["t4"].is_error) << res["t4"].output;
  EXPECT_EQ(get(w / "small.txt"), "fits\n");
  EXPECT_TRUE(contains(saved_sessions(), "File too large"));
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});
}

// A write_file past the limit fails, and so does the save of a session that
// holds it: each says so, neither leaves a temporary file.
TEST_F(FileToolsE2e, ASessionPastTheFileSizeLimitIsNotSavedAndSaysSo) {
  server_->push(ScriptedReply::sse(velk::testing::tool_stream(
      {{"t1", "write_file", {{"path", "big.txt"}, {"content", std::string(8 * k_mib, 'b')}}}})));
  server_->push(ScriptedReply::sse(velk::testing::text_stream({"done"})));
  const Outcome r = run_velk({"-p", "go"}, limited("-f 1024"));
  EXPECT_EQ(r.status, 1);
  const std::string big = (fs::canonical(work()) / "big.txt").string();
  EXPECT_TRUE(contains(r.out, big + ": File too large")) << r.out;
  EXPECT_TRUE(contains(r.err, ".json: File too large")) << r.err;
  EXPECT_FALSE(fs::exists(big));
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});
}

// /compact rewrites the resumed session; past the limit the rewrite fails,
// and the session stays whole.
TEST_F(FileToolsE2e, ACompactPastTheFileSizeLimitLeavesTheSessionWhole) {
  json messages = json::array();
  for (int n = 0; n < 8; ++n) {
    messages.push_back({{"role", n % 2 == 0 ? "user" : "assistant"},
                        {"blocks", {{{"type", "text"}, {"text", std::string(300 * 1024, 'k')}}}}});
  }
  const std::string session = json{{"messages", messages}, {"version", 1}}.dump();
  put(work() / "s.json", session);
  const Outcome r = run_velk({"--resume", "s.json", "/compact"}, limited("-f 1024"));
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "s.json: File too large")) << r.err;
  EXPECT_TRUE(get(work() / "s.json") == session);
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});
}

// Standard output cut by the limit is a failure, not a success; help alone
// succeeds whatever became of its text.
TEST_F(FileToolsE2e, OutputCutByTheFileSizeLimitIsAFailure) {
  const std::vector<std::string> cut = {"sh", "-c", "ulimit -f 1 && exec \"$@\" > out.txt", "sh"};
  const Outcome r = run_velk({"system-prompt"}, cut);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "standard output could not be written in full")) << r.err;
  // One block of 512 bytes, or of 1024 as some shells count.
  EXPECT_LE(fs::file_size(work() / "out.txt"), 1024u);
  const Outcome help = run_velk({"--help"}, cut);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
}

// A hook whose input memory cannot hold fails as a hook that cannot start
// does, saying why; the tool's result stays and the turn goes on and is
// saved. The limits leave room for the tool and the turn, not for the
// payload, which holds the backslashes' escapes twice over.
TEST_F(FileToolsE2e, AHookWhoseInputCannotBeHeldFailsAlone) {
  const std::string slashes(16 * k_mib, '\\');
  put(work() / "slashes.txt", slashes);
  struct Case {
    const char* event;
    ToolCall call;
    const char* limit;
  };
  const std::vector<Case> cases = {
      {"PostToolUse", {"t1", "read_file", {{"path", "slashes.txt"}}}, "-v 185000"},
      {"PreToolUse", {"t1", "write_file", {{"path", "big.txt"}, {"content", slashes}}}, "-v 330000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    put(root_.path() / "config" / "settings.json", json{{"hooks", {{c.event, {"wc -c"}}}}}.dump());
    fs::remove_all(work() / ".velk");
    server_.emplace();
    server_->push(ScriptedReply::sse(velk::testing::tool_stream({c.call}, 4 * k_mib)));
    server_->push(ScriptedReply::sse(velk::testing::text_stream({"done"})));
    const Outcome r = run_velk({"-p", "go"}, limited(c.limit));
    EXPECT_EQ(r.status, 0) << r.err;
    const json session = json::parse(saved_sessions(), nullptr, false);
    ASSERT_FALSE(session.is_discarded());
    const json& messages = session["messages"];
    ASSERT_EQ(messages.size(), 4u) << r.err;
    const std::string output = messages[2]["blocks"][0]["output"].get<std::string>();
    EXPECT_TRUE(output.ends_with(std::string("\n\nHook feedback:\n") + c.event +
                                 " hook `wc -c` failed to start for `" + c.call.name +
                                 "`: not enough memory to build its input"))
        << output.substr(0, 300) << "…" << output.substr(output.size() - std::min<std::size_t>(300, output.size()));
    if (c.call.name == "read_file") {
      EXPECT_EQ(json::parse(output.substr(0, output.find("\n\nHook feedback:")))["file"]["content"], slashes);
    }
    EXPECT_EQ(messages[3]["blocks"][0]["text"], "done");
  }
}

TEST_F(FileToolsE2e, ResumingAFifoFailsAtOnce) {
  ASSERT_TRUE(velk::platform::make_fifo(work() / "session.json"));
  const Outcome r = run_velk({"--resume", "session.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "session.json: not a regular file")) << r.err;
}

// The files of a run as a user without privileges: where that user can
// reach them, whatever TMPDIR is.
class FileToolsE2eAsUser : public FileToolsE2e {
 protected:
  FileToolsE2eAsUser()
      : FileToolsE2e(
            velk::platform::unprivileged_temp_parent().value_or(fs::temp_directory_path())) {}
};

// As a user without privileges: a read-only file is not overwritten, a
// writable file in a read-only folder can be edited.
TEST_F(FileToolsE2eAsUser, PermissionsAreTheUsers) {
  std::vector<std::string> as_user;
  if (velk::platform::running_as_root()) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed to drop root";
    if (!velk::platform::unprivileged_temp_parent()) {
      GTEST_SKIP() << velk::platform::k_no_unprivileged_temp;
    }
    as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  const fs::path w = work();
  put(w / "readonly.txt", "keep\n");
  ::chmod((w / "readonly.txt").c_str(), 0444);
  fs::create_directory(w / "sealed");
  put(w / "sealed" / "notes.txt", "draft\n");
  ASSERT_TRUE(velk::platform::open_for_unprivileged(root_.path()));
  for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
    ASSERT_TRUE(velk::platform::give_to_unprivileged(entry.path()));
  }
  ::chmod((w / "sealed").c_str(), 0555);

  const Outcome r = run(
      {
          {"t1", "write_file", {{"path", "readonly.txt"}, {"content", "lost\n"}}},
          {"t2",
           "edit_file",
           {{"path", "sealed/notes.txt"}, {"old_string", "draft"}, {"new_string", "final"}}},
      },
      as_user);
  ::chmod((w / "sealed").c_str(), 0755);
  ASSERT_EQ(r.status, 0) << r.err;
  auto res = results(r);
  EXPECT_TRUE(res["t1"].is_error);
  EXPECT_TRUE(res["t1"].output.ends_with("readonly.txt: Permission denied")) << res["t1"].output;
  EXPECT_EQ(get(w / "readonly.txt"), "keep\n");
  EXPECT_FALSE(res["t2"].is_error) << res["t2"].output;
  EXPECT_EQ(get(w / "sealed" / "notes.txt"), "final\n");
}

// Under a limit on processes (a container's pids limit), a search whose
// threads cannot start runs on those that did, or on the thread of the
// call: the answer of a run without the limit, whatever the limit leaves.
// RLIMIT_NPROC counts every thread of a user, and does not bind root: velk
// runs as a user no other process runs as.
TEST_F(FileToolsE2eAsUser, ASearchWhoseThreadsCannotStartGivesTheSameAnswer) {
  if (!velk::platform::running_as_root()) {
    GTEST_SKIP() << "a limit on processes binds for a user of its own, which only root can run as";
  }
  if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/prlimit", X_OK) != 0) {
    GTEST_SKIP() << "setpriv and prlimit are needed to run velk as a user of its own under a limit";
  }
  if (!velk::platform::unprivileged_temp_parent()) {
    GTEST_SKIP() << velk::platform::k_no_unprivileged_temp;
  }
  // 40 files of one line of 8 MiB, every other one ending with the word:
  // a search of three threads, and steps over long lines.
  for (int k = 0; k < 40; ++k) {
    const fs::path file = work() / "logs" / (std::to_string(k) + ".log");
    ASSERT_TRUE(k % 2 == 0 ? velk::testing::write_sparse(file, 8 * k_mib, 8 * k_mib - 7, "NEEDLE\n")
                           : velk::testing::write_sparse_lines(file, 8 * k_mib, 8 * k_mib));
  }
  const uid_t id = velk::platform::user_of_its_own();
  ASSERT_TRUE(velk::platform::open_for_unprivileged(root_.path()));
  for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
    ASSERT_EQ(::chown(entry.path().c_str(), id, id), 0) << entry.path();
  }
  const std::string user = std::to_string(id);
  const std::vector<std::string> as_user = {"/usr/bin/setpriv", "--reuid=" + user,
                                            "--regid=" + user, "--clear-groups"};
  const std::vector<ToolCall> calls = {
      {"t1", "grep_search", {{"pattern", "NEEDLE"}, {"path", "logs"}}},
      {"t2", "grep_search", {{"pattern", "NEEDLE"}, {"path", "logs"}, {"output_mode", "count"}}},
      {"t3", "glob_search", {{"pattern", "logs/*.log"}}},
  };
  const Outcome plain = run(calls, as_user);
  ASSERT_EQ(plain.status, 0) << plain.err;
  auto expected = results(plain);
  ASSERT_EQ(expected.size(), 3u) << plain.out.substr(0, 2000);
  EXPECT_EQ(json::parse(expected["t1"].output)["numFiles"], 20) << expected["t1"].output;
  // From velk's main thread alone to it and the three the search asks for
  // (none left for the steps over the long lines).
  for (const int threads : {1, 2, 3, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::vector<std::string> limited = {"/usr/bin/prlimit", "--nproc=" + std::to_string(threads)};
    limited.insert(limited.end(), as_user.begin(), as_user.end());
    const Outcome r = run(calls, limited);
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    auto res = results(r);
    ASSERT_EQ(res.size(), 3u) << r.out.substr(0, 2000);
    EXPECT_EQ(res["t1"].output, expected["t1"].output);
    EXPECT_EQ(res["t2"].output, expected["t2"].output);
    // Past the time it took, the same list.
    json listed = json::parse(res["t3"].output);
    json listed_plain = json::parse(expected["t3"].output);
    listed.erase("durationMs");
    listed_plain.erase("durationMs");
    EXPECT_EQ(listed, listed_plain);
  }
}

TEST(SessionReference, NulIsRefused) {
  auto handle = velk::cli::resolve_session_reference(std::string("session") + '\0' + "x");
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().message, "session\\0x: path contains a NUL byte");
}

}  // namespace
