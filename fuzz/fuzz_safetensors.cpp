// safetensors files from outside: parsing never crashes, and every tensor it
// accepts lies inside the file with exactly shape x element size bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/embedder/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorbindb::embedder;
  const std::span<const uint8_t> file(data, size);
  auto tensors = parse_safetensors(file);
  if (!tensors.ok()) return 0;
  for (const auto& [name, view] : *tensors) {
    uint64_t elements = 1;
    for (uint64_t dim : view.shape) {
      if (dim != 0 && elements > UINT64_MAX / dim) std::abort();
      elements *= dim;
    }
    const size_t element = dtype_size(view.dtype);
    if (element == 0 || view.data.size() != elements * element) std::abort();
    if (view.data.size() > 0 &&
        (view.data.data() < data || view.data.data() + view.data.size() > data + size)) {
      std::abort();
    }
    volatile uint8_t sink = 0;
    for (uint8_t b : view.data) sink = sink ^ b;
  }
  return 0;
}
