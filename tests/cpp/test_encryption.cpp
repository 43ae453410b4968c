/*
 * Checks the byte layout and failure texts of EncryptionProvider and of the data-key wrapping
 * helpers. A sealed value holds 12 bytes, then one byte per plaintext byte, then 16 more, so every
 * size asserted below is the plaintext length plus 28. Each test builds a provider from a
 * fixed-fill key, seals with encrypt_bytes or encrypt_string, and expects the decrypt side either
 * to return the input or to fail with an exact error text.
 */
#include <gtest/gtest.h>

#include "core/base/encryption.h"
#include "core/platform/base64.h"

namespace quorbindb {
namespace {

// Sets every byte of the key to fill, so different fills give different keys.
Key32 key_of(uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return k;
}

std::string encryption_text(const QuorbinDbError& e) { return e.display(); }

TEST(Encryption, EmptyPlaintextRoundTripsIn28Bytes) {
  auto p = EncryptionProvider::from_dek(key_of(1));
  auto sealed = p.encrypt_bytes({});
  ASSERT_TRUE(sealed.ok());
  // 0 plaintext bytes + 12 + 16 = 28.
  EXPECT_EQ(sealed->size(), 28u);
  auto opened = p.decrypt_bytes(*sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->empty());
}

TEST(Encryption, FreshNonceEveryCall) {
  auto p = EncryptionProvider::from_dek(key_of(2));
  const std::vector<uint8_t> plain(128, 7);
  auto a = p.encrypt_bytes(plain), b = p.encrypt_bytes(plain);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 12u + 128u + 16u);
  // Same key and same plaintext, yet different output: each call draws its own nonce.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*p.decrypt_bytes(*a), plain);
  EXPECT_EQ(*p.decrypt_bytes(*b), plain);
}

TEST(Encryption, ShortOrAlteredValuesFailWithTheirTexts) {
  auto p = EncryptionProvider::from_dek(key_of(3));
  // 11 bytes is below the 12-byte prefix, so the value is rejected by length before any
  // decryption.
  EXPECT_EQ(encryption_text(p.decrypt_bytes(std::vector<uint8_t>(11)).error()),
            "encryption error: ciphertext too short");
  // 12 and 27 bytes pass the length check, so these failures come from authentication, not from
  // size.
  for (size_t n : {12u, 27u}) {
    EXPECT_EQ(encryption_text(p.decrypt_bytes(std::vector<uint8_t>(n)).error()),
              "encryption error: decrypt failed (wrong key?)");
  }
  auto sealed = p.encrypt_bytes(std::vector<uint8_t>{1, 2, 3, 4});
  ASSERT_TRUE(sealed.ok());
  // Flips bits 0, 7, 14, ... across all 32 bytes (4 + 28), which reaches the prefix, the body and
  // the trailing bytes alike.
  for (size_t bit = 0; bit < sealed->size() * 8; bit += 7) {
    auto altered = *sealed;
    altered[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(p.decrypt_bytes(altered).ok()) << "bit " << bit;
  }
  EXPECT_FALSE(EncryptionProvider::from_dek(key_of(4)).decrypt_bytes(*sealed).ok());
}

TEST(Encryption, DecryptStringChecksBase64AndUtf8) {
  auto p = EncryptionProvider::from_dek(key_of(5));
  auto text = p.encrypt_string("héllo");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*p.decrypt_string(*text), "héllo");

  auto not_b64 = p.decrypt_string("hello");
  ASSERT_FALSE(not_b64.ok());
  // rfind with position 0 is a prefix test; the decoder's own message follows the prefix.
  EXPECT_EQ(not_b64.error().display().rfind("encryption error: base64 decode: ", 0), 0u);

  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
  const std::vector<uint8_t> bad_utf8 = {0xc3, 0x28};
  auto sealed = p.encrypt_bytes(bad_utf8);
  auto bad = p.decrypt_string(base64::encode(*sealed));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display().rfind("encryption error: invalid UTF-8: ", 0), 0u);
}

TEST(Encryption, WrapAndUnwrapDataKey) {
  const Key32 master = key_of(9), dek = encryption::generate_key();
  auto wrapped = encryption::wrap_dek(master, dek);
  ASSERT_TRUE(wrapped.ok());
  // 60 = 12 + 32 key bytes + 16, and base64 turns 60 bytes into 60 / 3 * 4 = 80 characters.
  EXPECT_EQ(wrapped->size(), 60u);
  EXPECT_EQ(base64::encode(*wrapped).size(), 80u);
  EXPECT_EQ(*encryption::unwrap_dek(master, *wrapped), dek);
  EXPECT_EQ(encryption::unwrap_dek(key_of(10), *wrapped).error().display(),
            "encryption error: decrypt failed (wrong key?)");
  // A 31-byte payload sealed under the master key authenticates, so unwrap_dek gets as far as its
  // length check.
  auto wrong_len = EncryptionProvider::from_dek(master).encrypt_bytes(std::vector<uint8_t>(31));
  EXPECT_EQ(encryption::unwrap_dek(master, *wrong_len).error().display(),
            "encryption error: DEK wrong length: expected 32, got 31");
}

}  // namespace
}  // namespace quorbindb
