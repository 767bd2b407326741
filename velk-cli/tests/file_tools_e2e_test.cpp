// End-to-end: the file and shell tools of the built velk against files that
// are not plain (links, FIFOs, devices, read-only files and folders, a
// sparse 2 GB file) and a command that prints 200 MB, with the model-service
// double scripting the tool calls. Runs that could exhaust memory run under
// a 1 GiB address-space limit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/tests/special_files.h"
#include "platform/tests/support/model_double.h"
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

class FileToolsE2e : public ::testing::Test {
 protected:
  // Its files in a scratch folder inside `parent`.
  explicit FileToolsE2e(const fs::path& parent = fs::temp_directory_path()) : root_(parent) {
    fs::create_directories(work());
    fs::create_directories(root_.path() / "home");
    fs::create_directories(root_.path() / "config");
  }

  fs::path work() const { return root_.path() / "work"; }

  // One turn whose model answer is `calls`, then "done"; velk's arguments
  // come after `prefix` (a limit, a change of user).
  Outcome run(const std::vector<ToolCall>& calls, std::vector<std::string> prefix = {}) {
    server_.push(ScriptedReply::sse(velk::testing::tool_stream(calls)));
    server_.push(ScriptedReply::sse(velk::testing::text_stream({"done"})));
    return run_velk({"--output-format", "json", "prompt", "go"}, std::move(prefix));
  }

  Outcome run_velk(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    velk::platform::ProcessOptions options;
    options.argv = std::move(prefix);
    options.argv.insert(options.argv.end(), {VELK_BINARY, "--model", "sonnet"});
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    velk::testing::clean_user_environment(options, root_.path() / "home", root_.path() / "config");
    velk::testing::use_model_at(options, server_.base_url());
    options.cwd = work();
    // A tool that blocks shows as a run that never ends.
    options.timeout = std::chrono::seconds(60);
    options.max_output_bytes = std::size_t{256} << 20;
    auto result = velk::platform::run_process(options);
    EXPECT_TRUE(result.has_value());
    if (!result) return {};
    EXPECT_FALSE(result->timed_out) << "velk did not finish";
    return {result->exit_code.value_or(-1), result->stdout_data, result->stderr_data};
  }

  static std::vector<std::string> memory_limited() {
    return {"sh", "-c", std::string("ulimit -v ") + k_memory_limit_kb + " && exec \"$@\"", "sh"};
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
  ModelDouble server_;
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

TEST_F(FileToolsE2e, CommandOutputIsCappedAndSaidToBe) {
  const Outcome r = run(
      {{"t1", "bash", {{"command", "head -c 200000000 /dev/zero | tr '\\0' a; echo done >&2"}}}},
      memory_limited());
  ASSERT_EQ(r.status, 0) << r.err;
  auto res = results(r);
  ASSERT_FALSE(res["t1"].is_error);
  const json shell = json::parse(res["t1"].output);
  EXPECT_TRUE(shell["stdout"].get<std::string>().ends_with(
      "a\n[output cut: kept the first 33554432 of 200000000 bytes]"));
  EXPECT_EQ(shell["stderr"], "done\n");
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

TEST(SessionReference, NulIsRefused) {
  auto handle = velk::cli::resolve_session_reference(std::string("session") + '\0' + "x");
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().message, "session\\0x: path contains a NUL byte");
}

}  // namespace
