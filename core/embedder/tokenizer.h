// WordPieceTokenizer: reads a tokenizer description (tokenizer.json) made of a
// BERT normaliser, the BERT pre-tokeniser and a WordPiece model, and turns text
// into token ids the way that description defines, without special tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/result.h"
#include "core/embedder/vocab_table.h"

namespace quorbindb::embedder {

class WordPieceTokenizer {
 public:
  // Parses tokenizer.json. Anything it cannot honour exactly (another model,
  // normaliser or pre-tokeniser type, a broken vocabulary) is a ModelLoad error.
  static Result<WordPieceTokenizer> from_json(std::string_view json);

  // Appends the ids of text to ids. With drop_unknown the unknown token's id is
  // left out; encoding stops once max_ids ids have been appended.
  void encode(std::string_view text, std::vector<int32_t>& ids, bool drop_unknown = false,
              size_t max_ids = std::numeric_limits<size_t>::max()) const;
  std::vector<int32_t> encode(std::string_view text) const {
    std::vector<int32_t> ids;
    encode(text, ids);
    return ids;
  }

  // Number of ids (highest id + 1); every id below it names a token.
  size_t vocab_size() const { return tokens_.size(); }
  int32_t unk_id() const { return unk_id_; }
  const std::string& token(int32_t id) const { return tokens_[static_cast<size_t>(id)]; }
  // Median byte length of the tokens (the element at n / 2 of the sorted lengths).
  size_t median_token_bytes() const { return median_token_bytes_; }

  struct AddedToken {
    std::u32string content;
    int32_t id = 0;
    bool single_word = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = false;
  };
  struct Scratch;

 private:
  WordPieceTokenizer() = default;

  // Emits the ids of [begin, end): added tokens matched first, the rest
  // normalised (unless already) and word-pieced. Returns false once max_ids is hit.
  bool encode_raw(const char32_t* begin, const char32_t* end, Scratch& s, std::vector<int32_t>& ids,
                  bool drop_unknown, size_t max_ids) const;
  bool encode_normalized(const char32_t* begin, const char32_t* end, Scratch& s,
                         std::vector<int32_t>& ids, bool drop_unknown, size_t max_ids) const;
  void normalize(const char32_t* begin, const char32_t* end, Scratch& s) const;
  bool pre_tokenize(const char32_t* begin, const char32_t* end, Scratch& s,
                    std::vector<int32_t>& ids, bool drop_unknown, size_t max_ids) const;
  void word_piece(std::string_view word, size_t chars, std::vector<int32_t>& ids,
                  bool drop_unknown) const;

  // Normaliser settings.
  bool clean_text_ = true;
  bool handle_chinese_chars_ = true;
  bool strip_accents_ = true;
  bool lowercase_ = true;
  // WordPiece model.
  VocabTable words_;         // pieces that may start a word
  VocabTable continuation_;  // pieces after the prefix, keyed without it
  std::string prefix_ = "##";
  size_t max_input_chars_per_word_ = 100;
  int32_t unk_id_ = -1;
  std::vector<AddedToken> added_;
  std::vector<size_t> added_raw_;   // indices of tokens matched before normalisation
  std::vector<size_t> added_norm_;  // indices of tokens matched in normalised text
  std::vector<std::string> tokens_;
  size_t median_token_bytes_ = 0;
};

}  // namespace quorbindb::embedder
