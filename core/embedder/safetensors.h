// Reader of the safetensors weight format: an 8-byte little-endian header
// length, a JSON header naming each tensor's dtype, shape and byte range, then
// the data. Every field is checked against the file before any byte is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/result.h"

namespace quorbindb::embedder {

struct TensorView {
  std::string dtype;
  std::vector<uint64_t> shape;
  std::span<const uint8_t> data;  // exactly the product of shape × element size
};

// Parses the header of a safetensors file held in `file` (which must outlive
// the views). A malformed file is a ModelLoad error naming what is wrong.
Result<std::map<std::string, TensorView>> parse_safetensors(std::span<const uint8_t> file);

// What the header declares of one tensor.
struct TensorShape {
  std::string dtype;
  std::vector<uint64_t> shape;
};
using TensorShapes = std::map<std::string, TensorShape>;
// A caller's test of the declared tensors, run before their data is read.
using HeaderCheck = std::function<Status(const TensorShapes&)>;

// One tensor read from a file into bytes of its own.
struct Tensor {
  std::string dtype;
  std::vector<uint64_t> shape;
  std::vector<uint8_t> data;  // exactly the product of shape × element size
};

// The tensors of a safetensors file named in `names`, each read from its own
// byte range; a name the file lacks is left out (`check` decides whether that
// is an error). The header length is checked against the file before the
// header is read, and every tensor's offsets and `check` before any data is:
// a file that lies about either is refused without its data being read.
// Tensors not named are never read, wherever they lie, so a large one the
// caller has no use for costs nothing.
Result<std::map<std::string, Tensor>> read_safetensors(const std::filesystem::path& path,
                                                       std::span<const std::string_view> names,
                                                       const HeaderCheck& check = {});

// Byte size of one element of a dtype, 0 when the dtype is unknown.
size_t dtype_size(const std::string& dtype);

}  // namespace quorbindb::embedder
