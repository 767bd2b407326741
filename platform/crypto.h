#pragma once
// The few cryptographic primitives the program needs, served by OpenSSL.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "platform/file.h"

namespace velk::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

[[nodiscard]] Sha256Digest sha256(std::string_view data);

// Fills `out` from the system's cryptographically secure random source.
[[nodiscard]] std::expected<void, IoError> secure_random_bytes(std::span<std::uint8_t> out);

}  // namespace velk::platform
