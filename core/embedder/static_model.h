// StaticModel: the static embedding model runtime. A model is a tokenizer, a
// table of one vector per token and a configuration; a text's vector is the
// mean of its tokens' rows, normalised when the configuration says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/result.h"
#include "core/embedder/safetensors.h"
#include "core/embedder/tokenizer.h"

namespace quorbindb::embedder {

class StaticModel {
 public:
  static constexpr size_t kMaxTokens = 512;

  // Loads "tokenizer.json", "model.safetensors" and "config.json" from a folder.
  static Result<std::shared_ptr<const StaticModel>> load_dir(const std::filesystem::path& dir);
  // The same from the three files' bytes (copied; the spans need not outlive the call).
  static Result<std::shared_ptr<const StaticModel>> load(std::span<const uint8_t> tokenizer_json,
                                                          std::span<const uint8_t> safetensors,
                                                          std::span<const uint8_t> config_json);

  size_t dim() const { return dim_; }
  bool normalize() const { return normalize_; }
  const WordPieceTokenizer& tokenizer() const { return tokenizer_; }
  // Characters of a text that can matter: max_tokens × the median token length.
  size_t max_chars(size_t max_tokens = kMaxTokens) const {
    return max_tokens * tokenizer_.median_token_bytes();
  }

  // The ids a text's vector averages: the text cut to max_chars, tokenised
  // without special tokens, the unknown token dropped, the first max_tokens kept.
  void token_ids(std::string_view text, std::vector<int32_t>& ids,
                 size_t max_tokens = kMaxTokens) const;
  std::vector<int32_t> token_ids(std::string_view text, size_t max_tokens = kMaxTokens) const {
    std::vector<int32_t> ids;
    token_ids(text, ids, max_tokens);
    return ids;
  }

  // One text's vector (all zeros when no token is kept). Never fails.
  std::vector<float> encode(std::string_view text, size_t max_tokens = kMaxTokens) const;
  // One vector per text, in order.
  std::vector<std::vector<float>> encode_batch(std::span<const std::string> texts,
                                               size_t max_tokens = kMaxTokens) const;

  // Only load() can make the key, so only load() makes models.
  class Key {
    friend class StaticModel;
    Key() = default;
  };
  StaticModel(Key, WordPieceTokenizer tok) : tokenizer_(std::move(tok)) {}

 private:
  // A model of a parsed tokenizer, the weight file's tensors (checked here
  // against it) and config.json; load() and load_dir() differ only in where
  // the tensors come from.
  static Result<std::shared_ptr<const StaticModel>> assemble(
      WordPieceTokenizer tok, const std::map<std::string, TensorView>& tensors,
      std::span<const uint8_t> config_json);

  void encode_into(std::string_view text, size_t max_tokens, std::vector<int32_t>& ids,
                   float* out) const;

  WordPieceTokenizer tokenizer_;
  std::vector<float> table_;    // rows × dim_, row-major
  std::vector<float> weights_;  // one per row, or empty
  size_t dim_ = 0;
  bool normalize_ = false;
};

}  // namespace quorbindb::embedder
