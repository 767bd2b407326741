#pragma once
// Readable names for value-parameterised tests, so CTest and GoogleTest
// list a case by what it is rather than by an index and a byte dump:
//
//   INSTANTIATE_TEST_SUITE_P(Texts, SettingsErrorTest, ::testing::Values(...),
//                            [](const auto& info) {
//                              return velk::testing::readable_param_name(info.param.settings, info.index);
//                            });

#include <cstddef>
#include <string>
#include <string_view>

namespace velk::testing {

// The letters and digits of `text`, each run of anything else as one "_"
// (none at either end); "case_N" (the index) when nothing is left.
inline std::string readable_param_name(std::string_view text, std::size_t index) {
  std::string name;
  bool gap = false;
  for (char c : text) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!word) {
      gap = true;
      continue;
    }
    if (gap && !name.empty()) name += '_';
    gap = false;
    name += c;
  }
  return name.empty() ? "case_" + std::to_string(index) : name;
}

}  // namespace velk::testing
