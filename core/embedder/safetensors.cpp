#include "core/embedder/safetensors.h"

#include <nlohmann/json.hpp>

namespace quorbindb::embedder {

namespace {

QuorbinDbError bad(const std::string& what) {
  return QuorbinDbError::model_load("model.safetensors: " + what);
}

// Above this a header is not a weight table's but a file's that lies about it.
constexpr uint64_t kMaxHeaderBytes = 100u << 20;

}  // namespace

size_t dtype_size(const std::string& dtype) {
  if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
  if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
  if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
  if (dtype == "I8" || dtype == "U8" || dtype == "BOOL" || dtype == "F8_E4M3" || dtype == "F8_E5M2")
    return 1;
  return 0;
}

Result<std::map<std::string, TensorView>> parse_safetensors(std::span<const uint8_t> file) {
  if (file.size() < 8) return bad("file shorter than its 8-byte header length");
  uint64_t header_len = 0;
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | file[static_cast<size_t>(i)];
  if (header_len > kMaxHeaderBytes || header_len > file.size() - 8)
    return bad("header length " + std::to_string(header_len) + " exceeds the file");
  const auto* h = reinterpret_cast<const char*>(file.data() + 8);
  const auto header = nlohmann::json::parse(h, h + header_len, nullptr, /*allow_exceptions=*/false);
  if (header.is_discarded() || !header.is_object()) return bad("header is not a JSON object");

  const std::span<const uint8_t> data = file.subspan(8 + header_len);
  std::map<std::string, TensorView> out;
  for (auto it = header.begin(); it != header.end(); ++it) {
    if (it.key() == "__metadata__") continue;
    const std::string& name = it.key();
    const auto& t = it.value();
    if (!t.is_object()) return bad("tensor " + name + " is not an object");
    const auto dtype = t.find("dtype");
    const auto shape = t.find("shape");
    const auto offsets = t.find("data_offsets");
    if (dtype == t.end() || !dtype->is_string()) return bad("tensor " + name + " has no dtype");
    if (shape == t.end() || !shape->is_array()) return bad("tensor " + name + " has no shape");
    if (offsets == t.end() || !offsets->is_array() || offsets->size() != 2 ||
        !(*offsets)[0].is_number_unsigned() || !(*offsets)[1].is_number_unsigned())
      return bad("tensor " + name + " has no data_offsets pair");
    TensorView view;
    view.dtype = dtype->get<std::string>();
    const size_t elem = dtype_size(view.dtype);
    if (elem == 0) return bad("tensor " + name + " has unknown dtype " + view.dtype);
    // Element count with overflow checks: a huge shape must not wrap around.
    uint64_t count = 1;
    for (const auto& d : *shape) {
      if (!d.is_number_unsigned()) return bad("tensor " + name + " has a malformed shape");
      const uint64_t v = d.get<uint64_t>();
      if (v != 0 && count > UINT64_MAX / v) return bad("tensor " + name + " shape overflows");
      count *= v;
      view.shape.push_back(v);
    }
    if (count > UINT64_MAX / elem) return bad("tensor " + name + " shape overflows");
    const uint64_t begin = (*offsets)[0].get<uint64_t>();
    const uint64_t end = (*offsets)[1].get<uint64_t>();
    if (begin > end || end > data.size())
      return bad("tensor " + name + " data_offsets [" + std::to_string(begin) + ", " +
                 std::to_string(end) + "] outside the " + std::to_string(data.size()) +
                 "-byte data");
    if (end - begin != count * elem)
      return bad("tensor " + name + " holds " + std::to_string(end - begin) +
                 " bytes but its dtype and shape need " + std::to_string(count * elem));
    view.data = data.subspan(begin, end - begin);
    out.emplace(name, std::move(view));
  }
  return out;
}

}  // namespace quorbindb::embedder
