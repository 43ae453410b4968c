/*
 * Loads the built-in 64-dimension model lazily. LazyModelCell runs its initialiser once under
 * std::call_once; load_builtin_model builds the model from the linked files and checks its width.
 * Each BundledEmbedder embed call fetches the cell's outcome and either reports the stored failure
 * or hands the text to the model.
 */
#include "core/embedder/default.h"

#include "core/embedder/model_assets.h"

namespace quorbindb {

namespace {
constexpr const char* kRuntime = "static embedding runtime: ";
}  // namespace

const ModelOutcome& LazyModelCell::get() const {
  std::call_once(once_, [this] {
    outcome_ = init_();
    // The release store comes after outcome_ is written, so a thread that sees done() true through
    // its acquire load also sees the finished outcome.
    done_.store(true, std::memory_order_release);
  });
  return outcome_;
}

ModelOutcome load_builtin_model() {
  using embedder::builtin_model_file;
  auto loaded = embedder::StaticModel::load(builtin_model_file("tokenizer.json"),
                                            builtin_model_file("model.safetensors"),
                                            builtin_model_file("config.json"));
  if (!loaded.ok()) return {nullptr, kRuntime + loaded.error().text()};
  // A model of another width becomes a failure outcome, and the cell keeps that failure for every
  // later call.
  if (loaded.value()->dim() != BundledEmbedder::kDim)
    return {nullptr, kRuntime + std::string("built-in model has dimension ") +
                         std::to_string(loaded.value()->dim()) + ", expected 64"};
  return {std::move(loaded).value(), {}};
}

BundledEmbedder::BundledEmbedder() : cell_(std::make_shared<LazyModelCell>(load_builtin_model)) {}

Result<std::vector<float>> BundledEmbedder::embed(std::string_view text) const {
  const ModelOutcome& o = cell_->get();
  // Every call after a failed load returns the same stored failure text as an inference error.
  if (!o.model) return QuorbinDbError::inference(o.failure);
  return o.model->encode(text);
}

Result<std::vector<std::vector<float>>> BundledEmbedder::embed_batch(
    std::span<const std::string> texts) const {
  const ModelOutcome& o = cell_->get();
  if (!o.model) return QuorbinDbError::inference(o.failure);
  return o.model->encode_batch(texts);
}

}  // namespace quorbindb
