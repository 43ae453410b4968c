// Cryptographic primitives over OpenSSL 3's EVP interfaces: secure random
// bytes, AES-256-GCM, SHA-256.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorbindb::crypto {

inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;
inline constexpr size_t kAes256KeySize = 32;

// Fills `out` from the operating system's secure generator. Aborts only if the
// generator is unusable, which leaves no safe way to go on.
void random_bytes(std::span<uint8_t> out);
// The same, reporting a failing source instead of ending the process.
bool try_random_bytes(std::span<uint8_t> out);
uint32_t random_u32();
uint64_t random_u64();

// AES-256-GCM with empty associated data. Encryption writes ciphertext and tag;
// decryption returns nothing when the tag does not verify.
std::optional<std::vector<uint8_t>> aes256gcm_encrypt(std::span<const uint8_t, kAes256KeySize> key,
                                                      std::span<const uint8_t, kGcmNonceSize> nonce,
                                                      std::span<const uint8_t> plaintext,
                                                      std::span<uint8_t, kGcmTagSize> tag);
std::optional<std::vector<uint8_t>> aes256gcm_decrypt(std::span<const uint8_t, kAes256KeySize> key,
                                                      std::span<const uint8_t, kGcmNonceSize> nonce,
                                                      std::span<const uint8_t> ciphertext,
                                                      std::span<const uint8_t, kGcmTagSize> tag);

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);
std::string to_hex(std::span<const uint8_t> bytes);

}  // namespace quorbindb::crypto
