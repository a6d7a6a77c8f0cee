#include "core/hash.h"

// SHA256_Init/Update/Final are deprecated in OpenSSL 3 in favour of the EVP
// interface, but they are still exported and run the same assembly. They link
// only the SHA-256 code into a static build, where the EVP fetch brings in the
// whole provider machinery (about 4.5 MB), and they exist in every OpenSSL
// since 0.9.8, so the wheels also build against 1.1.1.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <memory>
#include <utility>

#include "core/json_write.h"
#include "core/normalize.h"

namespace vessa::core {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX context;
  // The full 64-byte blocks are compressed straight from `bytes`.
  const bool ok = SHA256_Init(&context) == 1 && SHA256_Update(&context, bytes.data(), bytes.size()) == 1 &&
                  SHA256_Final(digest, &context) == 1;
  VESSA_CHECK(ok, "SHA-256 digest failed");
  constexpr char lower_hex[] = "0123456789abcdef";
  std::string hex(2 * SHA256_DIGEST_LENGTH, '\0');
  for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    hex[2 * i] = lower_hex[digest[i] >> 4];
    hex[2 * i + 1] = lower_hex[digest[i] & 0xF];
  }
  return hex;
}

Result<std::string> hash_json_value_deterministic(const JsonValue& value) {
  // Hashing is defined over the text of the key-sorted value. Every JsonObject
  // keeps its members sorted by key at all times, so that is the text of
  // `value` itself.
  return sha256_hex(write_json_text(value));
}

Result<NormalizedHash> normalize_and_hash(std::string_view text, std::size_t collapse_from) {
  // The normalized text is written once into one buffer, and the hash is taken
  // over that same buffer: it is the text of the value the round trip gives,
  // exactly what hash_json_value_deterministic of that value would hash.
  auto normalized = write_normalized_json(text, collapse_from);
  if (!normalized) return std::move(normalized).error();
  std::string hash = sha256_hex(normalized.value().view());
  return NormalizedHash{std::move(normalized).value(), std::move(hash)};
}

Result<std::string> deterministic_hash(std::string_view text, std::size_t collapse_from) {
  // The normalized text is not returned: it is hashed where it was written.
  auto normalized = write_normalized_json(text, collapse_from);
  if (!normalized) return std::move(normalized).error();
  return sha256_hex(normalized.value().view());
}

}  // namespace vessa::core
