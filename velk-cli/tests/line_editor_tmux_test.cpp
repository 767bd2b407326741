// The line editor on a real terminal: a small driver program runs inside a
// private tmux server; keys go in with send-keys and the screen comes back
// with capture-pane.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "velk-cli/tests/support/shell.h"

namespace {

using velk::testing::run_shell;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t pos = 0; (pos = text.find(needle, pos)) != std::string::npos;
       pos += needle.size())
    ++n;
  return n;
}

class LineEditorTmux : public testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
    // After the driver ends, report whether it left the terminal raw.
    std::string inner = std::string(VELK_LINE_EDITOR_DRIVER) +
                        "; stty -a | grep -q -- -icanon && echo RAW-LEFT || echo COOKED-AGAIN;"
                        " sleep 600";
    tmux("new-session -d -s t -x 40 -y 20 '" + inner + "'");
    socket_path_ = tmux("display-message -p '#{socket_path}'");
    while (!socket_path_.empty() && socket_path_.back() == '\n') socket_path_.pop_back();
    ASSERT_TRUE(wait_for(">", 1));  // capture-pane trims the space
  }
  void TearDown() override {
    tmux("kill-server");
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());  // the server leaves it behind
  }

  std::string tmux(const std::string& args) {
    return run_shell("tmux -L " + socket_ + " -f /dev/null " + args + " 2>&1");
  }
  std::string screen() { return tmux("capture-pane -p -t t"); }
  void keys(const std::string& args) { tmux("send-keys -t t " + args); }

  // Waits (bounded) until `needle` shows `times` times on the screen.
  bool wait_for(const std::string& needle, std::size_t times) {
    for (int i = 0; i < 600; ++i) {
      if (count(screen(), needle) >= times) return true;
      ::usleep(50'000);
    }
    ADD_FAILURE() << "never saw " << needle << " in:\n" << screen();
    return false;
  }

  std::string socket_ = "velk-line-editor-" + std::to_string(::getpid());
  std::string socket_path_;
};

TEST_F(LineEditorTmux, EditsSubmitsAndRestoresTheTerminal) {
  // Plain typing with Left, Backspace, Home and End as tmux sends them.
  keys("-l 'bcyd'");
  keys("Left BSpace Home");
  keys("-l a");
  keys("End");
  keys("-l e");
  keys("Enter");
  ASSERT_TRUE(wait_for("[submit] abcde|", 1));

  // Completion and history.
  keys("-l /he");
  keys("Tab Enter");
  ASSERT_TRUE(wait_for("[submit] /help|", 1));
  keys("Up Enter");
  ASSERT_TRUE(wait_for("[submit] /help|", 2));

  // A line longer than the pane wraps; shortening it leaves no stale row.
  keys("-l " + std::string(50, 'x'));
  ASSERT_TRUE(wait_for(std::string(10, 'x') + "\n", 1));
  for (int i = 0; i < 20; ++i) keys("BSpace");
  keys("Enter");
  ASSERT_TRUE(wait_for("[submit] " + std::string(30, 'x') + "|", 1));
  std::string shown = screen();
  EXPECT_NE(shown.find("> " + std::string(30, 'x') + "\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\nx"), std::string::npos) << shown;

  // A bracketed paste with a line break is one input, not two submits.
  tmux("set-buffer -b p -- \"$(printf 'one\\ntwo')\"");
  tmux("paste-buffer -p -b p -t t");
  keys("Enter");
  ASSERT_TRUE(wait_for("[submit] one\\ntwo|", 1));

  // Ctrl+C with text cancels; on an empty line it exits.
  keys("-l abc");
  keys("C-c");
  ASSERT_TRUE(wait_for("[cancel]", 1));
  keys("C-c");
  ASSERT_TRUE(wait_for("[exit]", 1));
  ASSERT_TRUE(wait_for("COOKED-AGAIN", 1));
}

}  // namespace
