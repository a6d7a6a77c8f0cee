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
#include <vector>

#include "core/json_canonical.h"
#include "core/json_tape_read.h"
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
  auto normalized = normalize_json(text, collapse_from);
  if (!normalized) return std::move(normalized).error();
  NormalizedHash result;
  result.hash = sha256_hex(normalized.value());
  result.normalized = std::move(normalized).value();
  return result;
}

Result<std::string> deterministic_hash(std::string_view text, std::size_t collapse_from) {
  // The normalized text is not returned: it is written into a plain buffer,
  // neither zero-filled first nor copied into a string, and hashed there.
  if (JsonTape::fits(text.size()) && text.size() >= collapse_from) {
    CanonicalTextSink sink;
    auto tape = read_json_tape(text, &sink);
    if (!tape) return CoreError::invalid_json(tape.error().to_string());
    if (sink.finish(tape.value())) return sha256_hex(sink.text());
  } else if (JsonTape::fits(text.size())) {
    auto tape = read_json_tape(text);
    if (!tape) return CoreError::invalid_json(tape.error().to_string());
    const auto buffer = std::make_unique_for_overwrite<char[]>(tape.value().text_size_bound());
    std::size_t size = 0;
    if (write_canonical_json(tape.value(), buffer.get(), size)) {
      return sha256_hex(std::string_view(buffer.get(), size));
    }
    // A float that does not read back: the literal route reports where.
  }
  auto both = normalize_and_hash(text, collapse_from);
  if (!both) return std::move(both).error();
  return std::move(both.value().hash);
}

}  // namespace vessa::core
