#pragma once
// The few cryptographic primitives the program needs, served by OpenSSL.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/file.h"

struct evp_md_ctx_st;

namespace velk::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

[[nodiscard]] Sha256Digest sha256(std::string_view data);

// The SHA-256 digest of data handed over in pieces.
class Sha256Stream {
 public:
  // None where OpenSSL cannot set one up (no memory left).
  [[nodiscard]] static std::optional<Sha256Stream> start();
  void add(std::string_view data);
  // The digest of everything added; the stream is spent.
  [[nodiscard]] Sha256Digest finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const;
  };
  explicit Sha256Stream(evp_md_ctx_st* context) : context_(context) {}
  std::unique_ptr<evp_md_ctx_st, Free> context_;
};

// Fills `out` from the system's cryptographically secure random source.
[[nodiscard]] std::expected<void, IoError> secure_random_bytes(std::span<std::uint8_t> out);

}  // namespace velk::platform
