/*
 * Wraps OpenSSL's EVP and RAND calls to provide random bytes and integers, AES-256-GCM with a
 * detached 16-byte tag and no associated data, SHA-256, and lowercase hex. Each cipher call owns a
 * fresh EVP context through a unique_ptr, so every early return frees it. Encryption and
 * decryption follow the same order: select the cipher, set the 12-byte nonce length, supply key
 * and nonce, stream the data in slices, then finish. Decryption must hand over the expected tag
 * before its final call, because that call is where the tag is verified.
 */
#include "core/platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>

namespace quorbindb::crypto {

namespace {
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;
}  // namespace

// Unlike random_bytes, this reports a failing generator as false instead of aborting.
bool try_random_bytes(std::span<uint8_t> out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

void random_bytes(std::span<uint8_t> out) {
  // An empty span returns before RAND_bytes, so a zero-length request never reaches the generator.
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

uint32_t random_u32() {
  uint8_t b[4];
  random_bytes(b);
  // The four bytes combine big-endian. random_u64 puts its first call's value in the high half.
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

uint64_t random_u64() { return (uint64_t{random_u32()} << 32) | random_u32(); }

std::optional<std::vector<uint8_t>> aes256gcm_encrypt(std::span<const uint8_t, kAes256KeySize> key,
                                                      std::span<const uint8_t, kGcmNonceSize> nonce,
                                                      std::span<const uint8_t> plaintext,
                                                      std::span<uint8_t, kGcmTagSize> tag) {
  // GCM's limit on one message: 2^36 - 32 bytes.
  if (plaintext.size() > (uint64_t{1} << 36) - 32) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  // The IV length can only be set after the cipher is chosen and before key and nonce arrive,
  // which is why there are two init calls.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return std::nullopt;
  }
  std::vector<uint8_t> out(plaintext.size());
  int len = 0;
  size_t done = 0;
  // EVP takes int lengths: feed large inputs in slices.
  constexpr size_t kSlice = size_t{1} << 30;
  while (done < plaintext.size()) {
    const size_t n = std::min(kSlice, plaintext.size() - done);
    if (EVP_EncryptUpdate(ctx.get(), out.data() + done, &len, plaintext.data() + done,
                          static_cast<int>(n)) != 1) {
      return std::nullopt;
    }
    // GCM is a stream mode, so len equals n. done therefore advances by the whole slice, and out
    // needs no room beyond the plaintext size.
    done += static_cast<size_t>(len);
  }
  uint8_t final_block[16];
  // In GCM the final call writes no bytes. It completes the tag computation, so the tag can only
  // be read after it.
  if (EVP_EncryptFinal_ex(ctx.get(), final_block, &len) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, tag.data()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<uint8_t>> aes256gcm_decrypt(std::span<const uint8_t, kAes256KeySize> key,
                                                      std::span<const uint8_t, kGcmNonceSize> nonce,
                                                      std::span<const uint8_t> ciphertext,
                                                      std::span<const uint8_t, kGcmTagSize> tag) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return std::nullopt;
  }
  std::vector<uint8_t> out(ciphertext.size());
  int len = 0;
  size_t done = 0;
  constexpr size_t kSlice = size_t{1} << 30;
  while (done < ciphertext.size()) {
    const size_t n = std::min(kSlice, ciphertext.size() - done);
    if (EVP_DecryptUpdate(ctx.get(), out.data() + done, &len, ciphertext.data() + done,
                          static_cast<int>(n)) != 1) {
      return std::nullopt;
    }
    done += static_cast<size_t>(len);
  }
  // The tag is copied because the control call takes a non-const pointer.
  uint8_t tag_copy[kGcmTagSize];
  std::copy(tag.begin(), tag.end(), tag_copy);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag_copy) != 1) {
    return std::nullopt;
  }
  uint8_t final_block[16];
  // A tag mismatch surfaces here as a failing final call. The decrypted buffer is then discarded
  // and nothing is returned.
  if (EVP_DecryptFinal_ex(ctx.get(), final_block, &len) != 1) return std::nullopt;
  return out;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // The high nibble is written first: 0xa5 becomes "a5".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace quorbindb::crypto
