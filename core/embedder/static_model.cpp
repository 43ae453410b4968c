/*
 * Builds an immutable StaticModel from tokenizer.json, model.safetensors and config.json, taken
 * either from a directory (load_dir) or from bytes in memory (load). Both paths end in assemble,
 * which checks config and tensor shapes against the vocabulary, then copies the embedding table
 * and optional weights into the model. Encoding tokenizes a prefix of the text and averages the
 * weighted embedding rows of its token ids. The result is then L2-normalized if config asked for
 * it. encode and encode_batch allocate the outputs and share encode_into, reusing one id buffer
 * across a batch.
 */
#include "core/embedder/static_model.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/embedder/safetensors.h"
#include "core/platform/json.h"
#include "core/platform/unicode.h"

namespace quorbindb::embedder {

// Tensor bytes are copied into float arrays with memcpy and not byte-swapped, so only
// little-endian hosts can build this.
static_assert(std::endian::native == std::endian::little,
              "model weights are little-endian and copied as they are");

namespace {

Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return QuorbinDbError::model_load("cannot open " + path.string());
  // Reads the whole file into memory; reaching end of file is normal, so only bad() marks a read
  // failure.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return QuorbinDbError::model_load("cannot read " + path.string());
  return bytes;
}

bool all_finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// A view over the same bytes, so they must outlive the result.
std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The tensors a model can use; any other tensor of the file is not read.
constexpr std::array<std::string_view, 2> kModelTensors = {"embeddings", "weights"};

// The tensors a model reads, as the vocabulary of `rows` tokens needs them:
// F32 embeddings of shape [rows, dim] and, when present, F32 weights of shape
// [rows].
Status check_model_tensors(const TensorShapes& tensors, size_t rows) {
  // Embeddings are required, while weights are optional but checked when present. With rows = 5,
  // embeddings [5, 8] and weights [5] pass, while [5, 0] or weights [4] are refused.
  const auto emb = tensors.find("embeddings");
  if (emb == tensors.end()) return QuorbinDbError::model_load("model.safetensors: no tensor embeddings");
  const TensorShape& e = emb->second;
  if (e.dtype != "F32")
    return QuorbinDbError::model_load("model.safetensors: embeddings has dtype " + e.dtype +
                                      ", expected F32");
  if (e.shape.size() != 2 || e.shape[0] != rows || e.shape[1] == 0)
    return QuorbinDbError::model_load("model.safetensors: embeddings must have shape [" +
                                      std::to_string(rows) + ", dim] for the vocabulary");
  if (const auto w = tensors.find("weights"); w != tensors.end()) {
    const TensorShape& wv = w->second;
    if (wv.dtype != "F32" || wv.shape.size() != 1 || wv.shape[0] != rows)
      return QuorbinDbError::model_load("model.safetensors: weights must be F32 of shape [" +
                                        std::to_string(rows) + "]");
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<const StaticModel>> StaticModel::load_dir(const std::filesystem::path& dir) {
  // The tokenizer is read first because its vocabulary size fixes the shapes the weight file must
  // declare.
  QDB_ASSIGN(auto tok_json, read_file(dir / "tokenizer.json"));
  // The vocabulary settles the shapes of the tensors, and so how much of the
  // weight file a model can need: a header that declares other shapes is
  // refused before its data is read.
  QDB_ASSIGN(auto tok, WordPieceTokenizer::from_json(as_text(tok_json)));
  const size_t rows = tok.vocab_size();
  // Only the two tensors in kModelTensors are read, and the lambda holds rows by value for the
  // check.
  QDB_ASSIGN(auto tensors, read_safetensors(dir / "model.safetensors", kModelTensors,
                                            [rows](const TensorShapes& shapes) {
                                              return check_model_tensors(shapes, rows);
                                            }));
  QDB_ASSIGN(auto config, read_file(dir / "config.json"));
  std::map<std::string, TensorView> views;
  // These views borrow the data of `tensors`, which lives until assemble has copied it.
  for (const auto& [name, t] : tensors) views.emplace(name, TensorView{t.dtype, t.shape, t.data});
  return assemble(std::move(tok), views, config);
}

Result<std::shared_ptr<const StaticModel>> StaticModel::load(std::span<const uint8_t> tokenizer_json,
                                                              std::span<const uint8_t> safetensors,
                                                              std::span<const uint8_t> config_json) {
  QDB_ASSIGN(auto tok, WordPieceTokenizer::from_json(as_text(tokenizer_json)));
  // Views into the caller's bytes: the built-in model's tensors are copied
  // once, from the library's image into the model.
  QDB_ASSIGN(auto tensors, parse_safetensors(safetensors));
  return assemble(std::move(tok), tensors, config_json);
}

Result<std::shared_ptr<const StaticModel>> StaticModel::assemble(
    WordPieceTokenizer tok, const std::map<std::string, TensorView>& tensors,
    std::span<const uint8_t> config_json) {
  auto m = std::make_shared<StaticModel>(Key{}, std::move(tok));

  // Settings nest little; deeper text is refused before the parser spends memory on it.
  constexpr size_t kMaxConfigNesting = 32;
  if (!json::nesting_within(as_text(config_json), kMaxConfigNesting))
    return QuorbinDbError::model_load("config.json: not a JSON object");
  // This parse does not throw; a malformed document becomes a discarded value.
  const auto config = nlohmann::json::parse(as_text(config_json), nullptr, false);
  if (config.is_discarded() || !config.is_object())
    return QuorbinDbError::model_load("config.json: not a JSON object");
  // An absent or null normalize leaves normalize_ at its initial value.
  if (auto n = config.find("normalize"); n != config.end() && !n->is_null()) {
    if (!n->is_boolean()) return QuorbinDbError::model_load("config.json: normalize is not a boolean");
    m->normalize_ = n->get<bool>();
  }

  const size_t rows = m->tokenizer_.vocab_size();
  {
    TensorShapes shapes;
    for (const auto& [name, view] : tensors) shapes.emplace(name, TensorShape{view.dtype, view.shape});
    // Repeated here so that load, which parses with no check, also gets it; it also makes the find
    // below and the shape[1] index safe.
    QDB_TRY(check_model_tensors(shapes, rows));
  }
  const TensorView& e = tensors.find("embeddings")->second;
  m->dim_ = static_cast<size_t>(e.shape[1]);
  // hidden_dim is optional, but when present it must equal the embedding width.
  if (auto h = config.find("hidden_dim");
      h != config.end() && (!h->is_number_unsigned() || h->get<uint64_t>() != m->dim_))
    return QuorbinDbError::model_load("config.json: hidden_dim does not match the embeddings");
  // The F32 dtype and [rows, dim] shape, together with parse_header's exact-size rule, make e.data
  // exactly rows times dim times 4 bytes, so the memcpy fills the table exactly.
  m->table_.resize(rows * m->dim_);
  std::memcpy(m->table_.data(), e.data.data(), e.data.size());
  // One such value would turn every vector of a text that uses its row into NaN.
  if (!all_finite(m->table_))
    return QuorbinDbError::model_load("model.safetensors: embeddings hold a value that is not a finite number");

  if (const auto w = tensors.find("weights"); w != tensors.end()) {
    const TensorView& wv = w->second;
    // The shape [rows] and the F32 dtype make the copy exactly rows floats.
    m->weights_.resize(rows);
    std::memcpy(m->weights_.data(), wv.data.data(), wv.data.size());
    if (!all_finite(m->weights_))
      return QuorbinDbError::model_load("model.safetensors: weights hold a value that is not a finite number");
  }
  return std::shared_ptr<const StaticModel>(std::move(m));
}

namespace {

// The first max_chars characters of text (an ill-formed sequence counts as one).
std::string_view char_prefix(std::string_view text, size_t max_chars) {
  // An ASCII byte counts as one character; otherwise decode_next moves pos past one sequence. With
  // "héllo" and max_chars 2, the result is "hé", which is 3 bytes.
  size_t pos = 0;
  for (size_t n = 0; n < max_chars && pos < text.size(); ++n) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
    else unicode::decode_next(text, pos);
  }
  return text.substr(0, pos);
}

}  // namespace

void StaticModel::token_ids(std::string_view text, std::vector<int32_t>& ids,
                            size_t max_tokens) const {
  // Only a character prefix of the text is tokenized, which bounds the work on long texts; tokens
  // outside the vocabulary are dropped.
  tokenizer_.encode(char_prefix(text, max_chars(max_tokens)), ids, /*drop_unknown=*/true,
                    max_tokens);
}

void StaticModel::encode_into(std::string_view text, size_t max_tokens, std::vector<int32_t>& ids,
                              float* out) const {
  // Clearing is needed because encode_batch passes the same buffer for every text.
  ids.clear();
  token_ids(text, ids, max_tokens);
  std::fill(out, out + dim_, 0.0f);
  // A text with no known tokens yields an all-zero vector, which is not normalized, so there is no
  // division by zero.
  if (ids.empty()) return;
  for (int32_t id : ids) {
    const float* row = table_.data() + static_cast<size_t>(id) * dim_;
    // Without a weights tensor every token weighs 1.
    const float w = weights_.empty() ? 1.0f : weights_[static_cast<size_t>(id)];
    for (size_t k = 0; k < dim_; ++k) out[k] += w * row[k];
  }
  // The weighted sum is divided by the token count, so two tokens with rows [1, 2] and [3, 4]
  // average to [2, 3].
  const float inv_n = 1.0f / static_cast<float>(ids.size());
  double sq = 0;
  for (size_t k = 0; k < dim_; ++k) {
    out[k] *= inv_n;
    sq += static_cast<double>(out[k]) * out[k];
  }
  if (!normalize_) return;
  // The floor of 1e-12 guards against dividing by zero. [2, 3] has norm sqrt(13), about 3.606, and
  // becomes about [0.555, 0.832].
  const float inv_norm = static_cast<float>(1.0 / std::max(std::sqrt(sq), 1e-12));
  for (size_t k = 0; k < dim_; ++k) out[k] *= inv_norm;
}

std::vector<float> StaticModel::encode(std::string_view text, size_t max_tokens) const {
  std::vector<float> out(dim_);
  std::vector<int32_t> ids;
  ids.reserve(64);
  encode_into(text, max_tokens, ids, out.data());
  return out;
}

std::vector<std::vector<float>> StaticModel::encode_batch(std::span<const std::string> texts,
                                                          size_t max_tokens) const {
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  std::vector<int32_t> ids;
  // One id buffer serves the whole batch, so it is sized once for the largest token count.
  ids.reserve(max_tokens);
  for (const std::string& t : texts) {
    // Each output starts as dim_ zeros, and encode_into writes into it in place.
    out.emplace_back(dim_);
    encode_into(t, max_tokens, ids, out.back().data());
  }
  return out;
}

}  // namespace quorbindb::embedder
