// The built-in model's files, linked into the library as byte strings.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quorbindb::embedder {

struct ModelFile {
  std::string_view name;
  std::span<const uint8_t> bytes;
};

// "model.safetensors", "tokenizer.json", "config.json", "modules.json", in this order.
std::span<const ModelFile> builtin_model_files();
// The bytes of the file with that name; empty for any other name.
std::span<const uint8_t> builtin_model_file(std::string_view name);

}  // namespace quorbindb::embedder
