#include <cstdio>

#include "velk-cli/build_info.h"

int main() {
  std::printf("velk %s\n", velk::cli::k_version);
  return 0;
}
