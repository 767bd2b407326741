#pragma once
// Processes started in one moment, for tests of what runs begun together
// (xargs -P, make -j) do to the files they share: each waits behind a
// barrier until all of them are ready.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/tests/support/text_file.h"

namespace velk::testing {

// Runs every command at once and returns their results in order (a result
// left empty where one could not start). `barrier` is a folder of the
// test's, made afresh.
inline std::vector<platform::ProcessResult> run_together(std::vector<platform::ProcessOptions> commands,
                                                         const std::filesystem::path& barrier) {
  std::filesystem::remove_all(barrier);
  std::filesystem::create_directories(barrier);
  std::vector<platform::ProcessResult> results(commands.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    platform::ProcessOptions options = std::move(commands[i]);
    options.argv.insert(options.argv.begin(),
                        {"sh", "-c",
                         "touch \"$BARRIER/ready.$$\"; while [ ! -e \"$BARRIER/go\" ]; do "
                         "sleep 0.002; done; exec \"$@\"",
                         "sh"});
    options.set_environment.emplace_back("BARRIER", barrier.string());
    threads.emplace_back([&results, i, options = std::move(options)] {
      auto run = platform::run_process(options);
      if (run) results[i] = std::move(*run);
    });
  }
  while (static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(barrier),
                                                std::filesystem::directory_iterator())) <
         commands.size()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  write_text(barrier / "go", "");
  for (std::thread& thread : threads) thread.join();
  return results;
}

}  // namespace velk::testing
