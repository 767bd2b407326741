// grep_once INPUT_JSON
//
// Runs one grep_search tool call, as the dispatcher runs it, and prints the
// tool's output (or its error) on standard output: for timing and peak
// memory side by side with rg on the same tree, and for comparing the
// results of two builds.

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "tools/executors.h"
#include "tools/tool_inputs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: grep_once INPUT_JSON\n");
    return 2;
  }
  auto value = nlohmann::json::parse(argv[1], nullptr, false);
  if (value.is_discarded()) {
    std::fprintf(stderr, "grep_once: the input is not JSON\n");
    return 2;
  }
  auto input = velk::tools::parse_grep_search_input(std::move(value));
  if (!input) {
    std::fprintf(stderr, "grep_once: %s\n", input.error().c_str());
    return 2;
  }
  auto result = velk::tools::run_grep_search(std::move(*input));
  std::cout << (result ? *result : "error: " + result.error()) << '\n';
  return result ? 0 : 1;
}
