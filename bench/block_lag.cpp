// block_lag [--pause-ms N] VELK...
//
// How long after the chunk that ends a block the block is on the screen.
// The model-service double streams an answer one chunk per block with a
// pause (4 s by default) between chunks: a paragraph that opens with
// "a[0]", a closed fence, a heading, a table, a list (ended by the first
// characters of the paragraph after it) and that paragraph. Each VELK
// binary runs on a pseudo-terminal, once as `velk -p` and once as the REPL
// with the prompt typed; its output is read as it comes and each block's
// text looked for. Prints, per block, the time from the chunk that ends it
// to its text on the screen.

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/tests/support/model_double.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velk::testing::ModelDouble;
using velk::testing::ScriptedReply;

struct Block {
  const char* name;
  std::string chunk;   // the chunk that completes it
  std::string marker;  // its text as shown, escapes taken out
  int ended_by;        // the chunk whose text ends it
};

// Chunk i ends block i, but the list: the first characters of the chunk
// after it end it.
const std::vector<Block>& blocks() {
  static const std::vector<Block> all = {
      {"paragraph with a[0]", "Use a[0] here, [x] there and [1] too.\n\n", "Use a[0] here", 0},
      {"closed fence", "```py\nprint(1)\n```\n", "print(1)", 1},
      {"heading", "## Heading\n", "Heading", 2},
      {"table", "| a | b |\n|---|---|\n| 1 | 2 |\n\n", "│ 1 │ 2 │", 3},
      {"list", "- one\n- two\n\n", "• two", 5},
      {"paragraph after the list", "Closing paragraph.\n\n", "Closing paragraph.", 5},
  };
  return all;
}

// The answer, one piece per chunk: the first piece also carries the
// message's start, the last its end.
ScriptedReply answer(std::chrono::milliseconds pause) {
  std::vector<std::string> deltas;
  for (const Block& block : blocks()) deltas.push_back(block.chunk);
  const std::string body = velk::testing::text_stream(deltas);
  return ScriptedReply::sse(body, velk::testing::cuts_between_deltas(body)).delay_pieces(pause);
}

// Terminal text without its escape sequences and carriage returns.
std::string plain(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      if (i + 1 < text.size() && text[i + 1] == '[') {
        i += 2;
        while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
      } else {
        ++i;
      }
      continue;
    }
    if (text[i] != '\r') out += text[i];
  }
  return out;
}

struct Run {
  std::vector<std::optional<double>> lag_ms;  // per block
};

Run run(const std::string& velk, bool repl, std::chrono::milliseconds pause) {
  ModelDouble server;
  server.push(answer(pause));
  std::mutex mutex;
  std::optional<Clock::time_point> asked;
  server.on_request([&](const velk::testing::RecordedRequest&) {
    std::lock_guard lock(mutex);
    asked = Clock::now();
  });
  const fs::path home = fs::temp_directory_path() / ("velk-block-lag-" + std::to_string(::getpid()));
  fs::create_directories(home / "work");

  int master = -1;
  winsize size{50, 150, 0, 0};
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    ::chdir((home / "work").c_str());
    for (const char* name : {"VELK_MODEL", "VELK_PERMISSION_MODE", "VELK_API_KEY", "VELK_BASE_URL", "NO_COLOR",
                             "ANTHROPIC_AUTH_TOKEN", "OPENAI_API_KEY"}) {
      ::unsetenv(name);
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("VELK_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("ANTHROPIC_BASE_URL", server.base_url().c_str(), 1);
    ::setenv("ANTHROPIC_API_KEY", "bench-key", 1);
    ::setenv("TERM", "xterm-256color", 1);
    if (repl) {
      ::execl(velk.c_str(), velk.c_str(), "--model", "opus", static_cast<char*>(nullptr));
    } else {
      ::execl(velk.c_str(), velk.c_str(), "--model", "opus", "-p", "go", static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }

  Run result;
  result.lag_ms.resize(blocks().size());
  std::string shown;
  std::size_t next = 0;
  bool typed = !repl;
  const auto give_up = Clock::now() + pause * static_cast<int>(blocks().size() + 2) + std::chrono::seconds(20);
  while (next < blocks().size() && Clock::now() < give_up) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char buffer[65536];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      shown += plain(std::string(buffer, static_cast<std::size_t>(n)));
    }
    if (!typed && shown.find("VELK") != std::string::npos) {
      ::write(master, "go\r", 3);
      typed = true;
    }
    std::optional<Clock::time_point> start;
    {
      std::lock_guard lock(mutex);
      start = asked;
    }
    while (start && next < blocks().size() && shown.find(blocks()[next].marker) != std::string::npos) {
      const auto sent = *start + pause * blocks()[next].ended_by;
      result.lag_ms[next] = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
      ++next;
    }
  }
  if (next < blocks().size() && std::getenv("BLOCK_LAG_SHOW")) std::fprintf(stderr, "%s\n", shown.c_str());
  if (repl) ::write(master, "/exit\r", 6);
  ::usleep(300'000);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  fs::remove_all(home);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::milliseconds pause{4000};
  std::vector<std::string> binaries;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--pause-ms" && i + 1 < argc) {
      pause = std::chrono::milliseconds(std::atoi(argv[++i]));
    } else {
      // The child runs in a directory of its own.
      binaries.push_back(fs::absolute(arg).string());
    }
  }
  if (binaries.empty()) {
    std::fprintf(stderr, "usage: block_lag [--pause-ms N] VELK...\n");
    return 2;
  }
  std::printf("lag from the chunk that ends a block to its text on the screen; %lld ms between chunks\n",
              static_cast<long long>(pause.count()));
  for (const std::string& velk : binaries) {
    for (const bool repl : {false, true}) {
      const Run r = run(velk, repl, pause);
      std::printf("\n%s (%s)\n", velk.c_str(), repl ? "REPL" : "-p");
      for (std::size_t i = 0; i < blocks().size(); ++i) {
        if (r.lag_ms[i]) {
          std::printf("  %-26s %8.1f ms\n", blocks()[i].name, *r.lag_ms[i]);
        } else {
          std::printf("  %-26s %8s\n", blocks()[i].name, "never");
        }
      }
    }
  }
}
