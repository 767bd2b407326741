#include "velk-cli/program_exit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "platform/process.h"
#include "platform/tests/proc_scan.h"

namespace velk::cli {
namespace {

// A fatal error (here std::terminate, as a thread that cannot start calls
// it) ends velk the way a termination signal does: it is quitting, what it
// started ends with it, and only then does it abort with the usual report.
TEST(ProgramExitDeathTest, AFatalErrorEndsWhatVelkStartedBeforeItAborts) {
  const std::string token = "3702." + std::to_string(::getpid());
  auto fails_fatally = [&token] {
    prepare_program_exit();
    platform::ProcessOptions options;
    options.argv = {"sleep", token};
    options.stdout_mode = platform::StdioMode::Null;
    options.stderr_mode = platform::StdioMode::Null;
    if (!platform::spawn_background(options)) std::_Exit(1);
    std::terminate();
  };
  EXPECT_EXIT(fails_fatally(), testing::KilledBySignal(SIGABRT), "terminate called");
  const auto left = platform::processes_with_argument(token);
  EXPECT_TRUE(left.empty());
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace velk::cli
