// BundledEmbedder: the 64-dimension embedder built from the model files linked
// into the library. Nothing is loaded when it is made; the first embed or
// embed_batch loads the model once, and that outcome, success or failure,
// stays for the life of the embedder's cell.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/embedder/embedder.h"
#include "core/embedder/static_model.h"

namespace quorbindb {

// The result of a cell's one load attempt: a model, or the failure text.
struct ModelOutcome {
  std::shared_ptr<const embedder::StaticModel> model;
  std::string failure;
};

// A once-initialised slot holding a ModelOutcome.
class LazyModelCell {
 public:
  using Initializer = std::function<ModelOutcome()>;

  explicit LazyModelCell(Initializer init) : init_(std::move(init)) {}
  LazyModelCell(const LazyModelCell&) = delete;
  LazyModelCell& operator=(const LazyModelCell&) = delete;

  // Runs the initialiser on the first call; concurrent callers wait for it.
  // Every later call returns the same outcome, failures included.
  const ModelOutcome& get() const;
  // True once the initialiser has returned.
  bool done() const { return done_.load(std::memory_order_acquire); }

 private:
  Initializer init_;
  mutable std::once_flag once_;
  mutable ModelOutcome outcome_;
  mutable std::atomic<bool> done_{false};
};

// Loads the built-in model straight from the linked bytes. Nothing is written
// to disk: files in a shared temporary folder could be swapped by another user.
ModelOutcome load_builtin_model();

class BundledEmbedder final : public Embedder {
 public:
  static constexpr std::size_t kDim = 64;

  // A fresh cell that loads the built-in model.
  BundledEmbedder();
  explicit BundledEmbedder(std::shared_ptr<LazyModelCell> cell) : cell_(std::move(cell)) {}

  Result<std::vector<float>> embed(std::string_view text) const override;
  Result<std::vector<std::vector<float>>> embed_batch(
      std::span<const std::string> texts) const override;
  std::size_t dim() const override { return kDim; }

  const std::shared_ptr<LazyModelCell>& cell() const { return cell_; }

 private:
  std::shared_ptr<LazyModelCell> cell_;
};

}  // namespace quorbindb
