/*
 * Seals bytes with AES-256-GCM under a held key as nonce, ciphertext and tag in one buffer, with
 * base64 text and a UTF-8 check layered on top for strings. decrypt_string reverses encrypt_string
 * by decoding the base64, calling decrypt_bytes and validating the UTF-8 before it builds the
 * string. Key wrapping reuses the same provider with the master key as its key, so a wrapped DEK
 * is 12 + 32 + 16 = 60 bytes.
 */
#include "core/base/encryption.h"

#include <cstring>

#include "core/platform/base64.h"
#include "core/platform/crypto.h"

namespace quorbindb {

namespace {
// Position of the first invalid UTF-8 sequence, or npos.
size_t first_invalid_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = s[i];
    size_t len;
    uint32_t min;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xe0) == 0xc0) { len = 2; min = 0x80; }
    else if ((c & 0xf0) == 0xe0) { len = 3; min = 0x800; }
    else if ((c & 0xf8) == 0xf0) { len = 4; min = 0x10000; }
    else return i;
    if (i + len > s.size()) return i;
    // These are the payload bits of the lead byte: 0x7f >> len keeps 5, 4 or 3 bits for lengths 2,
    // 3 and 4. For C3 A9 this gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    uint32_t cp = c & (0x7f >> len);
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return i;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    // Overlong forms (C0 80 decodes to 0, below 0x80), values past U+10FFFF and UTF-16 surrogates
    // are refused at the first byte of the sequence.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return i;
    i += len;
  }
  return std::string::npos;
}
}  // namespace

Result<std::vector<uint8_t>> EncryptionProvider::encrypt_bytes(
    std::span<const uint8_t> plaintext) const {
  // One allocation holds the whole result: a 5-byte plaintext gives 12 + 5 + 16 = 33 bytes. The
  // nonce is drawn fresh on each call straight into the front, and the tag span is the tail of the
  // buffer, handed to the cipher call.
  std::vector<uint8_t> out(crypto::kGcmNonceSize + plaintext.size() + crypto::kGcmTagSize);
  std::span<uint8_t, crypto::kGcmNonceSize> nonce(out.data(), crypto::kGcmNonceSize);
  crypto::random_bytes(nonce);
  std::span<uint8_t, crypto::kGcmTagSize> tag(out.data() + out.size() - crypto::kGcmTagSize,
                                             crypto::kGcmTagSize);
  auto ciphertext = crypto::aes256gcm_encrypt(key_, nonce, plaintext, tag);
  if (!ciphertext) return QuorbinDbError::encryption("encrypt failed");
  // The copy is skipped for an empty plaintext, whose ciphertext has no bytes.
  if (!ciphertext->empty()) {
    std::memcpy(out.data() + crypto::kGcmNonceSize, ciphertext->data(), ciphertext->size());
  }
  return out;
}

Result<std::vector<uint8_t>> EncryptionProvider::decrypt_bytes(
    std::span<const uint8_t> value) const {
  // Fewer than 12 bytes is reported as too short. From 12 to 27 bytes there is a nonce but no room
  // for a tag, and the message is the same as for failed authentication.
  if (value.size() < crypto::kGcmNonceSize) {
    return QuorbinDbError::encryption("ciphertext too short");
  }
  if (value.size() < crypto::kGcmNonceSize + crypto::kGcmTagSize) {
    return QuorbinDbError::encryption("decrypt failed (wrong key?)");
  }
  std::span<const uint8_t, crypto::kGcmNonceSize> nonce(value.data(), crypto::kGcmNonceSize);
  std::span<const uint8_t, crypto::kGcmTagSize> tag(value.data() + value.size() - crypto::kGcmTagSize,
                                                   crypto::kGcmTagSize);
  // The body is everything between the nonce and the trailing tag, and it is empty for exactly 28
  // bytes.
  auto body = value.subspan(crypto::kGcmNonceSize,
                            value.size() - crypto::kGcmNonceSize - crypto::kGcmTagSize);
  auto plaintext = crypto::aes256gcm_decrypt(key_, nonce, body, tag);
  if (!plaintext) return QuorbinDbError::encryption("decrypt failed (wrong key?)");
  return std::move(*plaintext);
}

Result<std::string> EncryptionProvider::decrypt_string(std::string_view text) const {
  auto decoded = base64::decode(text);
  if (auto* err = std::get_if<base64::DecodeError>(&decoded)) {
    return QuorbinDbError::encryption("base64 decode: " + err->message);
  }
  QDB_ASSIGN(std::vector<uint8_t> plain, decrypt_bytes(std::get<std::vector<uint8_t>>(decoded)));
  const size_t bad = first_invalid_utf8(plain);
  if (bad != std::string::npos) {
    // The index is a byte offset into the decrypted plaintext.
    return QuorbinDbError::encryption("invalid UTF-8: invalid utf-8 sequence at index " +
                                      std::to_string(bad));
  }
  return std::string(plain.begin(), plain.end());
}

Result<std::string> EncryptionProvider::encrypt_string(std::string_view text) const {
  QDB_ASSIGN(std::vector<uint8_t> sealed,
             encrypt_bytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
  return base64::encode(sealed);
}

namespace encryption {

Key32 generate_key() {
  Key32 key;
  crypto::random_bytes(key);
  return key;
}

Result<std::vector<uint8_t>> wrap_dek(const Key32& master, const Key32& dek) {
  return EncryptionProvider::from_dek(master).encrypt_bytes(dek);
}

Result<Key32> unwrap_dek(const Key32& master, std::span<const uint8_t> wrapped) {
  QDB_ASSIGN(std::vector<uint8_t> plain,
             EncryptionProvider::from_dek(master).decrypt_bytes(wrapped));
  // A wrapped value that authenticates but does not hold exactly 32 bytes is still refused.
  if (plain.size() != 32) {
    return QuorbinDbError::encryption("DEK wrong length: expected 32, got " +
                                      std::to_string(plain.size()));
  }
  Key32 key;
  std::copy(plain.begin(), plain.end(), key.begin());
  return key;
}

}  // namespace encryption
}  // namespace quorbindb
