// Embedder: the one way the engine turns text into vectors. Implementations are
// shared between threads, so every operation is const and thread-safe.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/result.h"

namespace quorbindb {

class Embedder {
 public:
  virtual ~Embedder() = default;

  // One vector of dim() values. A failure is QuorbinDbError::Inference whose
  // text() is the embedder's own message.
  virtual Result<std::vector<float>> embed(std::string_view text) const = 0;
  // One vector per text, in the order of the texts.
  virtual Result<std::vector<std::vector<float>>> embed_batch(
      std::span<const std::string> texts) const = 0;
  // The length of every vector; never loads anything.
  virtual std::size_t dim() const = 0;
};

}  // namespace quorbindb
