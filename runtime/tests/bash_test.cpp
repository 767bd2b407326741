/*
 * Runs real commands through execute_bash and checks the fields it returns. The fixture moves each
 * test into a fresh temporary directory, resolved through symlinks, and points VELK_CONFIG_HOME
 * inside it, so the sandbox folders, settings and output files each test makes land under root_.
 * TearDown puts both back. run records a failed launch with its message but returns an empty
 * output, so the test goes on.
 */
#include "runtime/bash.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/tests/proc_scan.h"
#include "platform/tests/temp_dir.h"

namespace velk::runtime {
namespace {

using platform::TempDir;

// Reads the file as raw bytes. A file that does not exist gives an empty string, which the
// time-out test checks for before reading a pgid.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits for a file that a background child writes.
std::string wait_for(const std::filesystem::path& p) {
  // Polls up to 500 times at 10 ms, about five seconds. It takes the text only once it ends in a
  // newline, so a file the child is still writing is not returned early. Gives an empty string
  // when time runs out.
  for (int i = 0; i < 500; ++i) {
    std::string text = slurp(p);
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

class BashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    // Canonical, so the expected paths built from root_ carry no symlinks that the command's own
    // view of its directory would lack.
    root_ = std::filesystem::canonical(dir_.path());
    std::filesystem::current_path(root_);
    const char* old = std::getenv("VELK_CONFIG_HOME");
    if (old != nullptr) old_config_home_ = old;
    ::setenv("VELK_CONFIG_HOME", (root_ / "config-home").c_str(), 1);
  }
  // Restores the working directory before dir_ is destroyed with the fixture. It unsets the
  // variable when there was no earlier value to restore.
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    if (old_config_home_) {
      ::setenv("VELK_CONFIG_HOME", old_config_home_->c_str(), 1);
    } else {
      ::unsetenv("VELK_CONFIG_HOME");
    }
  }

  // EXPECT rather than ASSERT, so the error message is logged and the caller's checks still run
  // against a default output.
  BashCommandOutput run(BashCommandInput in) {
    auto out = execute_bash(std::move(in));
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
    return out ? std::move(*out) : BashCommandOutput{};
  }

  TempDir dir_;
  std::filesystem::path old_cwd_;
  std::filesystem::path root_;
  std::optional<std::string> old_config_home_;
};

TEST_F(BashTest, ForegroundResultTable) {
  struct Case {
    const char* command;
    const char* stdout_text;
    const char* stderr_text;
    bool no_output;
    std::optional<std::string> code;
    std::optional<int> exit_code;  // none when a signal ended it
  };
  // Output of blanks only still counts as no output. A non-zero exit gives "exit_code:N" and
  // no_output false because of the stderr text. The byte \377 comes back as U+FFFD (EF BF BD); the
  // literal is split so the hex escape does not swallow the b. SIGKILL gives 128 + 9 = 137 with no
  // exit_code.
  const Case cases[] = {
      {"true", "", "", true, std::nullopt, 0},
      {"printf '  \\n\\t'", "  \n\t", "", true, std::nullopt, 0},
      {"echo oops >&2; exit 3", "", "oops\n", false, "exit_code:3", 3},
      {"printf 'a\\377b'",
       "a\xEF\xBF\xBD"
       "b",
       "", false, std::nullopt, 0},
      {"kill -9 $$", "", "", true, "exit_code:137", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto out = run({.command = c.command});
    EXPECT_EQ(out.stdout_text, c.stdout_text) << c.command;
    EXPECT_EQ(out.stderr_text, c.stderr_text) << c.command;
    EXPECT_EQ(out.no_output_expected, c.no_output) << c.command;
    EXPECT_EQ(out.return_code_interpretation, c.code) << c.command;
    EXPECT_EQ(out.exit_code, c.exit_code) << c.command;
    EXPECT_FALSE(out.interrupted);
    EXPECT_FALSE(out.background_task_id || out.backgrounded_by_user ||
                 out.assistant_auto_backgrounded);
    EXPECT_FALSE(out.dangerously_disable_sandbox.has_value());
    ASSERT_TRUE(out.sandbox_status.has_value());
  }
}

// With default settings, HOME and TMPDIR name folders under the working directory. The filesystem
// part stays active even though the fallback reason reports namespace isolation unavailable.
TEST_F(BashTest, DefaultSandboxRedirectsHomeAndTmp) {
  const auto out = run({.command = "printf '%s\\n%s' \"$HOME\" \"$TMPDIR\""});
  EXPECT_EQ(out.stdout_text,
            (root_ / ".sandbox-home").string() + "\n" + (root_ / ".sandbox-tmp").string());
  EXPECT_TRUE(std::filesystem::is_directory(root_ / ".sandbox-home"));
  EXPECT_TRUE(std::filesystem::is_directory(root_ / ".sandbox-tmp"));
  ASSERT_TRUE(out.sandbox_status.has_value());
  EXPECT_EQ(out.sandbox_status->fallback_reason,
            "namespace isolation unavailable (requires Linux with `unshare`)");
  EXPECT_TRUE(out.sandbox_status->filesystem_active);
}

TEST_F(BashTest, DisabledSandboxKeepsHomeButStillMakesFolders) {
  const char* home = std::getenv("HOME");
  const std::optional<std::string> old_home =
      home ? std::optional<std::string>(home) : std::nullopt;
  ::setenv("HOME", "/home/someone", 1);
  // With the sandbox disabled, the command sees the caller's HOME, set to a fixed value so it can
  // be compared. Yet .sandbox-home is still made.
  const auto out = run({.command = "printf %s \"$HOME\"", .dangerously_disable_sandbox = true});
  if (old_home) ::setenv("HOME", old_home->c_str(), 1);
  EXPECT_EQ(out.stdout_text, "/home/someone");
  EXPECT_EQ(out.dangerously_disable_sandbox, true);
  EXPECT_TRUE(std::filesystem::is_directory(root_ / ".sandbox-home"));
  EXPECT_FALSE(out.sandbox_status->enabled);
}

TEST_F(BashTest, BrokenSettingsFileMeansDefaults) {
  std::filesystem::create_directories(root_ / ".velk");
  std::ofstream(root_ / ".velk" / "settings.json") << R"({"sandbox": {"filesystemMode": "bogus"}})";
  // A bad filesystemMode value does not stop the run; HOME is still the sandbox folder.
  const auto out = run({.command = "printf %s \"$HOME\""});
  EXPECT_EQ(out.stdout_text, (root_ / ".sandbox-home").string());
}

TEST_F(BashTest, SettingsSandboxSectionApplies) {
  std::filesystem::create_directories(root_ / ".velk");
  std::ofstream(root_ / ".velk" / "settings.json")
      << R"({"sandbox": {"enabled": false, "allowedMounts": ["data"]}})";
  auto out = run({.command = "true"});
  EXPECT_FALSE(out.sandbox_status->enabled);
  EXPECT_EQ(out.sandbox_status->allowed_mounts,
            std::vector<std::string>{(root_ / "data").string()});
  // Fields given in the input, even false and an empty list, win over the settings file. The
  // settings alone had turned the sandbox off and resolved "data" against root_.
  out = run({.command = "true",
             .dangerously_disable_sandbox = false,
             .allowed_mounts = std::vector<std::string>{}});
  EXPECT_TRUE(out.sandbox_status->enabled);
  EXPECT_TRUE(out.sandbox_status->allowed_mounts.empty());
}

TEST_F(BashTest, TimeOutEndsTheWholeGroup) {
  // A sleep length unique to this test marks its processes in /proc.
  const std::string marker = "31." + std::to_string(::getpid());
  // The background and foreground sleeps share the argument 31.<pid>, so leftovers of this test
  // can be found in /proc. Output already printed ("early") is dropped. When the shell wrote its
  // $$, kill(-pgid, 0) failing with ESRCH shows the whole group is gone.
  const auto out =
      run({.command = "echo $$ > pgid; echo early; sleep " + marker + " & sleep " + marker,
           .timeout = 1000});
  EXPECT_TRUE(out.interrupted);
  EXPECT_EQ(out.stdout_text, "");
  EXPECT_EQ(out.stderr_text, "Command exceeded timeout of 1000 ms");
  EXPECT_EQ(out.return_code_interpretation, "timeout");
  EXPECT_FALSE(out.exit_code.has_value());
  EXPECT_EQ(out.no_output_expected, true);
  EXPECT_TRUE(platform::processes_with_argument(marker).empty());
  const std::string pgid_text = slurp(root_ / "pgid");
  if (!pgid_text.empty()) {
    const pid_t pgid = static_cast<pid_t>(std::stol(pgid_text));
    errno = 0;
    EXPECT_EQ(::kill(-pgid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST_F(BashTest, ChattyCommandIsNotMistakenForATimeOut) {
  // Three megabytes of steady output inside a 20-second limit must end normally with every byte
  // kept.
  const auto out = run({.command = "head -c 3000000 /dev/zero | tr '\\0' x", .timeout = 20000});
  EXPECT_FALSE(out.interrupted);
  EXPECT_EQ(out.stdout_text.size(), 3000000u);
}

TEST_F(BashTest, OutputPastTheCapIsCutAndSaidToBe) {
  // The output is 40,000,000 bytes against a cap of 33554432 (32 MiB). Stdout keeps the first 32
  // MiB plus a note giving both counts. Stderr, written afterwards, is kept whole.
  const auto out = run({.command = "head -c 40000000 /dev/zero | tr '\\0' x; echo fine >&2"});
  EXPECT_FALSE(out.interrupted);
  EXPECT_TRUE(out.stdout_text.starts_with(std::string(1000, 'x')));
  EXPECT_TRUE(
      out.stdout_text.ends_with("x\n[output cut: kept the first 33554432 of 40000000 bytes]"));
  EXPECT_EQ(out.stderr_text, "fine\n");
}

TEST_F(BashTest, BackgroundReturnsThePidAndMakesTheFolders) {
  // A 1 ms timeout does not stop a background child. wait_for reads the file it writes to see it
  // ran with the sandbox HOME.
  const auto out = run(
      {.command = "printf '%s\\n' \"$HOME\" > bg.txt", .timeout = 1, .run_in_background = true});
  ASSERT_TRUE(out.background_task_id.has_value());
  EXPECT_GT(std::stol(*out.background_task_id), 0);
  EXPECT_EQ(out.backgrounded_by_user, false);
  EXPECT_EQ(out.assistant_auto_backgrounded, false);
  EXPECT_EQ(out.no_output_expected, true);
  EXPECT_EQ(out.stdout_text, "");
  EXPECT_FALSE(out.interrupted);
  EXPECT_FALSE(out.return_code_interpretation.has_value());
  EXPECT_EQ(wait_for(root_ / "bg.txt"), (root_ / ".sandbox-home").string() + "\n");
  EXPECT_TRUE(std::filesystem::is_directory(root_ / ".sandbox-tmp"));
}

TEST_F(BashTest, MissingShellFailsAfterTheFoldersExist) {
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (root_ / "empty-bin").c_str(), 1);
  // Called directly because the launch must fail. PATH is put back before any assertion can end
  // the test, and the folder check shows the folders are made before the launch is tried.
  auto out = execute_bash({.command = "true"});
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().message.find("No such file or directory"), std::string::npos)
      << out.error().message;
  EXPECT_TRUE(std::filesystem::is_directory(root_ / ".sandbox-home"));
}

// A folder made for a command keeps its contents (a login a tool saved in
// HOME) out of git; what was already there, linked or not, is left alone.
TEST_F(BashTest, SandboxFoldersMadeHereAreIgnoredByGit) {
  namespace fs = std::filesystem;
  (void)run({.command = "printf token > \"$HOME/.npmrc\""});
  // Each folder the run made gets a .gitignore of "*", so files written there, like this .npmrc,
  // stay out of git.
  for (const char* dir : {".sandbox-home", ".sandbox-tmp"}) {
    EXPECT_EQ(slurp(root_ / dir / ".gitignore"), "*\n") << dir;
  }
  EXPECT_EQ(slurp(root_ / ".sandbox-home" / ".npmrc"), "token");
  // Kept as the user changed it.
  std::ofstream(root_ / ".sandbox-home" / ".gitignore") << "!keep\n";
  fs::remove(root_ / ".sandbox-tmp" / ".gitignore");
  (void)run({.command = "true"});
  // On a run where the folders already exist, an edited .gitignore is not rewritten and a removed
  // one is not made again.
  EXPECT_EQ(slurp(root_ / ".sandbox-home" / ".gitignore"), "!keep\n");
  EXPECT_FALSE(fs::exists(root_ / ".sandbox-tmp" / ".gitignore"));

  // A link in a folder's place, to a folder or to nothing, leads nowhere.
  fs::remove_all(root_ / ".sandbox-home");
  fs::remove_all(root_ / ".sandbox-tmp");
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / ".sandbox-home");
  fs::create_directory_symlink(root_ / "gone", root_ / ".sandbox-tmp");
  (void)run({.command = "true"});
  // Nothing is written through a link to a real folder. A dangling link's target is not created,
  // and the link stays.
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
  EXPECT_FALSE(fs::exists(root_ / "gone"));
  EXPECT_TRUE(fs::is_symlink(root_ / ".sandbox-tmp"));
}

}  // namespace
}  // namespace velk::runtime
