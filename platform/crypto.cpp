#include "platform/crypto.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <string>

namespace velk::platform {

Sha256Digest sha256(std::string_view data) {
  Sha256Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

std::expected<void, IoError> secure_random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    char reason[256] = "unknown error";
    if (const unsigned long code = ERR_get_error(); code != 0)
      ERR_error_string_n(code, reason, sizeof reason);
    return std::unexpected(
        IoError{IoError::Kind::Other, 0, std::string("random source failed: ") + reason});
  }
  return {};
}

}  // namespace velk::platform
