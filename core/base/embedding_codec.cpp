/*
 * Converts float vectors to and from headerless little-endian bytes, and wraps those bytes in a
 * zstd frame. compress_embedding serializes and then compresses. decompress_embedding streams the
 * output of every frame into one byte buffer and only then deserializes, so a frame boundary may
 * fall inside a float. Each call creates and frees its own zstd context through the unique_ptr
 * deleters, so calls share no state.
 */
#include "core/base/embedding_codec.h"

#include <zstd.h>

#include <bit>
#include <cstring>
#include <memory>

namespace quorbindb::embedding_codec {

std::vector<uint8_t> serialize_f32(std::span<const float> vector) {
  std::vector<uint8_t> out(vector.size() * 4);
  // On a little-endian host the floats in memory already are the stored form, so one copy
  // suffices; the empty check keeps memcpy away from a possibly null data pointer.
  if constexpr (std::endian::native == std::endian::little) {
    if (!vector.empty()) std::memcpy(out.data(), vector.data(), out.size());
  } else {
    for (size_t i = 0; i < vector.size(); ++i) {
      const uint32_t bits = std::bit_cast<uint32_t>(vector[i]);
      // Byte b takes bits 8b to 8b+7, least significant first: 1.0f (0x3f800000) becomes 00 00 80
      // 3f.
      for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<uint8_t>(bits >> (8 * b));
    }
  }
  return out;
}

std::vector<float> deserialize_f32(std::span<const uint8_t> bytes) {
  // Integer division drops a trailing partial float: 10 bytes yield 2 values.
  std::vector<float> out(bytes.size() / 4);
  if constexpr (std::endian::native == std::endian::little) {
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  } else {
    for (size_t i = 0; i < out.size(); ++i) {
      uint32_t bits = 0;
      for (int b = 0; b < 4; ++b) bits |= uint32_t{bytes[i * 4 + b]} << (8 * b);
      out[i] = std::bit_cast<float>(bits);
    }
  }
  return out;
}

}  // namespace quorbindb::embedding_codec

namespace quorbindb::compression {

namespace {
struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};
}  // namespace

Result<std::vector<uint8_t>> compress_embedding(std::span<const float> vector) {
  const std::vector<uint8_t> plain = embedding_codec::serialize_f32(vector);
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> ctx(ZSTD_createCCtx());
  if (!ctx) return QuorbinDbError::invalid_input("zstd compression failed");
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, 3);
  // The content size goes in the frame header, so decoders can size output.
  ZSTD_CCtx_setPledgedSrcSize(ctx.get(), plain.size());
  // compressBound is large enough for one compress2 call to finish, and the vector is then cut to
  // the n bytes written.
  std::vector<uint8_t> out(ZSTD_compressBound(plain.size()));
  const size_t n = ZSTD_compress2(ctx.get(), out.data(), out.size(), plain.data(), plain.size());
  if (ZSTD_isError(n)) return QuorbinDbError::invalid_input("zstd compression failed");
  out.resize(n);
  return out;
}

Result<std::vector<float>> decompress_embedding(std::span<const uint8_t> bytes) {
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> ctx(ZSTD_createDCtx());
  if (!ctx) return QuorbinDbError::invalid_input("zstd decompression failed");
  std::vector<uint8_t> out;
  std::vector<uint8_t> buffer(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  // Starting at 1 rather than 0 sends input that ends before any frame finishes, empty input
  // included, through the flush loop below.
  size_t last = 1;
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
    last = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(last)) return QuorbinDbError::invalid_input("zstd decompression failed");
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(o.pos));
    if (last == 0 && in.pos < in.size) continue;  // a further frame follows
  }
  // Flush whatever the decoder still holds; an unfinished frame is truncated input.
  while (last != 0) {
    ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
    last = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(last)) return QuorbinDbError::invalid_input("zstd decompression failed");
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(o.pos));
    // No output together with a nonzero hint means the decoder wants input that is not there.
    if (o.pos == 0 && last != 0) return QuorbinDbError::invalid_input("zstd decompression failed");
  }
  return embedding_codec::deserialize_f32(out);
}

}  // namespace quorbindb::compression
