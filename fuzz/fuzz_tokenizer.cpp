// tokenizer.json from outside: loading never crashes, and a tokenizer that
// loads only ever emits ids that name a token.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/embedder/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quorbindb::embedder::WordPieceTokenizer;
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  auto tokenizer = WordPieceTokenizer::from_json(json);
  if (!tokenizer.ok()) return 0;
  // The file's own bytes double as text, with a fixed mixed-script sample.
  for (std::string_view text : {std::string_view("Hello, world! naïve café 中文 unaffable <x>"),
                                json.substr(0, 512)}) {
    std::vector<int32_t> ids;
    tokenizer->encode(text, ids);
    for (int32_t id : ids) {
      if (id < 0 || static_cast<size_t>(id) >= tokenizer->vocab_size()) std::abort();
      (void)tokenizer->token(id);
    }
  }
  return 0;
}
