// Envelope encryption: a master key wraps a random data key; the data key
// encrypts memory text, metadata and embeddings with AES-256-GCM.
// Encrypted value = 12-byte nonce | ciphertext | 16-byte tag.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/result.h"

namespace quorbindb {

using Key32 = std::array<uint8_t, 32>;

class EncryptionProvider {
 public:
  static EncryptionProvider from_dek(const Key32& key) { return EncryptionProvider(key); }

  Result<std::vector<uint8_t>> encrypt_bytes(std::span<const uint8_t> plaintext) const;
  Result<std::vector<uint8_t>> decrypt_bytes(std::span<const uint8_t> value) const;
  // Decrypts the base64 TEXT form and checks the plaintext is UTF-8.
  Result<std::string> decrypt_string(std::string_view text) const;
  // The TEXT form of a string: base64 of encrypt_bytes(UTF-8 bytes).
  Result<std::string> encrypt_string(std::string_view text) const;

 private:
  explicit EncryptionProvider(const Key32& key) : key_(key) {}
  Key32 key_;
};

namespace encryption {
Key32 generate_key();
Result<std::vector<uint8_t>> wrap_dek(const Key32& master, const Key32& dek);
Result<Key32> unwrap_dek(const Key32& master, std::span<const uint8_t> wrapped);
}  // namespace encryption

}  // namespace quorbindb
