/*
 * Exposes the four files of the built-in model as byte spans, each bounded by a begin and end
 * symbol that the linker resolves. builtin_model_files builds the table once, and
 * builtin_model_file searches it by exact name.
 */
#include "core/embedder/model_assets.h"

#include <array>

// Defined in model_assets.S.
#define QDB_MODEL_SYMBOL(name) \
  extern const uint8_t name[] __attribute__((visibility("hidden")))
extern "C" {
QDB_MODEL_SYMBOL(qdb_model_safetensors_begin);
QDB_MODEL_SYMBOL(qdb_model_safetensors_end);
QDB_MODEL_SYMBOL(qdb_model_tokenizer_begin);
QDB_MODEL_SYMBOL(qdb_model_tokenizer_end);
QDB_MODEL_SYMBOL(qdb_model_config_begin);
QDB_MODEL_SYMBOL(qdb_model_config_end);
QDB_MODEL_SYMBOL(qdb_model_modules_begin);
QDB_MODEL_SYMBOL(qdb_model_modules_end);
}
#undef QDB_MODEL_SYMBOL

namespace quorbindb::embedder {

namespace {

// The length is the pointer difference, so each end symbol must lie at or after its begin symbol.
std::span<const uint8_t> between(const uint8_t* begin, const uint8_t* end) {
  return {begin, static_cast<size_t>(end - begin)};
}

}  // namespace

std::span<const ModelFile> builtin_model_files() {
  // Being a function-local static, the table is built on the first call, and every call returns
  // the same storage.
  static const std::array<ModelFile, 4> files = {{
      {"model.safetensors", between(qdb_model_safetensors_begin, qdb_model_safetensors_end)},
      {"tokenizer.json", between(qdb_model_tokenizer_begin, qdb_model_tokenizer_end)},
      {"config.json", between(qdb_model_config_begin, qdb_model_config_end)},
      {"modules.json", between(qdb_model_modules_begin, qdb_model_modules_end)},
  }};
  return files;
}

std::span<const uint8_t> builtin_model_file(std::string_view name) {
  for (const ModelFile& f : builtin_model_files())
    if (f.name == name) return f.bytes;
  // An unknown name yields an empty span, not an error, so callers test emptiness.
  return {};
}

}  // namespace quorbindb::embedder
