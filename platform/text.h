#pragma once
// Small text helpers shared across subsystems.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace velk::platform {

// The parts with `separator` between each two.
[[nodiscard]] std::string join(std::span<const std::string> parts, std::string_view separator);
[[nodiscard]] std::string join(std::initializer_list<std::string> parts,
                               std::string_view separator);

}  // namespace velk::platform
