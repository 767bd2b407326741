// Drives the line editor on the real terminal for the tmux tests: prints
// what each read returned, with line breaks shown as "\n".
#include <cstdio>
#include <string>

#include "platform/terminal.h"
#include "velk-cli/input.h"

int main() {
  velk::platform::PosixTerminal terminal;
  velk::cli::LineEditor editor("> ", {"/help", "/status", "/session"}, terminal);
  for (;;) {
    velk::cli::ReadOutcome r = editor.read_line();
    switch (r.kind) {
      case velk::cli::ReadOutcome::Kind::Submit: {
        std::string shown;
        for (char c : r.line) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
        std::printf("[submit] %s|\n", shown.c_str());
        editor.push_history(r.line);
        break;
      }
      case velk::cli::ReadOutcome::Kind::Cancel:
        std::printf("[cancel]\n");
        break;
      case velk::cli::ReadOutcome::Kind::Exit:
        std::printf("[exit]\n");
        return 0;
      case velk::cli::ReadOutcome::Kind::Err:
        std::printf("[error] %s\n", r.error.message.c_str());
        return 1;
    }
    std::fflush(stdout);
  }
}
