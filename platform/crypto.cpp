/*
 * Computes SHA-256 with OpenSSL, either in one call or through Sha256Stream, whose owned digest
 * context start sets up, add feeds and finish reads out; also fills buffers from OpenSSL's random
 * source, turning a failure into an IoError.
 */
#include "platform/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <string>

namespace velk::platform {

Sha256Digest sha256(std::string_view data) {
  Sha256Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

std::optional<Sha256Stream> Sha256Stream::start() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return std::nullopt;
  // The context is wrapped before the init call, so a failed init still frees it when the stream
  // is dropped on the way out.
  Sha256Stream stream(context);
  if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) return std::nullopt;
  return stream;
}

void Sha256Stream::add(std::string_view data) {
  EVP_DigestUpdate(context_.get(), data.data(), data.size());
}

Sha256Digest Sha256Stream::finish() {
  Sha256Digest digest{};
  EVP_DigestFinal_ex(context_.get(), digest.data(), nullptr);
  return digest;
}

void Sha256Stream::Free::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

std::expected<void, IoError> secure_random_bytes(std::span<std::uint8_t> out) {
  // An empty span succeeds without asking OpenSSL for anything.
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    // The reason stays "unknown error" when OpenSSL's error queue holds nothing.
    char reason[256] = "unknown error";
    if (const unsigned long code = ERR_get_error(); code != 0)
      ERR_error_string_n(code, reason, sizeof reason);
    return std::unexpected(
        IoError{IoError::Kind::Other, 0, std::string("random source failed: ") + reason});
  }
  return {};
}

}  // namespace velk::platform
