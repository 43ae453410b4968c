/*
 * Reads the safetensors format in two ways. parse_safetensors works on bytes already in memory and
 * returns views into them. read_safetensors works on a file path and copies only the named tensors
 * into buffers of their own. Both decode the length prefix with header_length and then validate
 * every header entry with parse_header before touching tensor data. parse_header relies on
 * dtype_size to check that each tensor's byte range exactly fits its shape.
 */
#include "core/embedder/safetensors.h"

#include <array>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/platform/json.h"

namespace quorbindb::embedder {

namespace {

// Every format error becomes a model_load error prefixed with the file name, so messages from both
// readers look alike.
QuorbinDbError bad(const std::string& what) {
  return QuorbinDbError::model_load("model.safetensors: " + what);
}

// Above this a header is not a weight table's but a file's that lies about it.
constexpr uint64_t kMaxHeaderBytes = 100u << 20;
// The header is an object of tensor objects whose shape and offsets are
// arrays of numbers: nothing nests deeper.
constexpr size_t kMaxHeaderNesting = 3;

// One tensor of the header, its byte range checked against the data section.
struct TensorEntry {
  // Kept as the header's string and tested against dtype_size, so an unknown dtype never reaches a
  // caller.
  std::string dtype;
  std::vector<uint64_t> shape;
  // Offsets are relative to the start of the data section, not the file, and form a half-open
  // range: end minus begin is the byte count.
  uint64_t begin = 0;
  uint64_t end = 0;
};

// The header length of the first 8 bytes, refused unless the file holds it.
Result<uint64_t> header_length(std::span<const uint8_t> first8, uint64_t file_size) {
  uint64_t header_len = 0;
  // Little-endian decode, starting from byte 7 as the most significant. For example, the bytes 10
  // 01 00 00 00 00 00 00 (hex) give 0x0110 = 272.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | first8[static_cast<size_t>(i)];
  // Both callers ensure file_size is at least 8, so the subtraction cannot wrap. A header exactly
  // filling the rest of the file leaves an empty data section.
  if (header_len > kMaxHeaderBytes || header_len > file_size - 8)
    return bad("header length " + std::to_string(header_len) + " exceeds the file");
  return header_len;
}

// Every tensor of the header, each with a dtype, a shape whose byte size its
// offsets span exactly, and offsets inside the data_size bytes after the header.
Result<std::map<std::string, TensorEntry>> parse_header(std::string_view text, uint64_t data_size) {
  // The depth check runs before the parser, so deep input is refused without building a tree; both
  // failures share one message.
  if (!json::nesting_within(text, kMaxHeaderNesting)) return bad("header is not a JSON object");
  // Parsing without exceptions turns malformed text into a discarded value, tested on the next
  // line.
  const auto header = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (header.is_discarded() || !header.is_object()) return bad("header is not a JSON object");

  std::map<std::string, TensorEntry> out;
  for (auto it = header.begin(); it != header.end(); ++it) {
    // The metadata entry is skipped unchecked, so its contents cannot make a file fail.
    if (it.key() == "__metadata__") continue;
    const std::string& name = it.key();
    const auto& t = it.value();
    if (!t.is_object()) return bad("tensor " + name + " is not an object");
    const auto dtype = t.find("dtype");
    const auto shape = t.find("shape");
    const auto offsets = t.find("data_offsets");
    if (dtype == t.end() || !dtype->is_string()) return bad("tensor " + name + " has no dtype");
    if (shape == t.end() || !shape->is_array()) return bad("tensor " + name + " has no shape");
    // Offsets must be non-negative integers; floats and negative numbers fail is_number_unsigned.
    if (offsets == t.end() || !offsets->is_array() || offsets->size() != 2 ||
        !(*offsets)[0].is_number_unsigned() || !(*offsets)[1].is_number_unsigned())
      return bad("tensor " + name + " has no data_offsets pair");
    TensorEntry entry;
    entry.dtype = dtype->get<std::string>();
    const size_t elem = dtype_size(entry.dtype);
    if (elem == 0) return bad("tensor " + name + " has unknown dtype " + entry.dtype);
    // Element count with overflow checks: a huge shape must not wrap around.
    uint64_t count = 1;
    for (const auto& d : *shape) {
      if (!d.is_number_unsigned()) return bad("tensor " + name + " has a malformed shape");
      const uint64_t v = d.get<uint64_t>();
      // A zero dimension is skipped by the test, since it makes count 0 and any later product
      // stays 0.
      if (v != 0 && count > UINT64_MAX / v) return bad("tensor " + name + " shape overflows");
      count *= v;
      entry.shape.push_back(v);
    }
    // Ensures count times elem fits in 64 bits. For example, shape [3, 4] with F32 gives count 12
    // and needs 48 bytes.
    if (count > UINT64_MAX / elem) return bad("tensor " + name + " shape overflows");
    entry.begin = (*offsets)[0].get<uint64_t>();
    entry.end = (*offsets)[1].get<uint64_t>();
    // Checking begin against end first keeps end minus begin from wrapping in the size test below.
    if (entry.begin > entry.end || entry.end > data_size)
      return bad("tensor " + name + " data_offsets [" + std::to_string(entry.begin) + ", " +
                 std::to_string(entry.end) + "] outside the " + std::to_string(data_size) +
                 "-byte data");
    // The range must match the size exactly, so [0, 48] passes for F32 [3, 4] while [0, 52] is
    // refused.
    if (entry.end - entry.begin != count * elem)
      return bad("tensor " + name + " holds " + std::to_string(entry.end - entry.begin) +
                 " bytes but its dtype and shape need " + std::to_string(count * elem));
    out.emplace(name, std::move(entry));
  }
  return out;
}

}  // namespace

// Returning 0 for an unknown name lets parse_header reject the tensor rather than divide or
// multiply by a bogus width.
size_t dtype_size(const std::string& dtype) {
  if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
  if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
  if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
  if (dtype == "I8" || dtype == "U8" || dtype == "BOOL" || dtype == "F8_E4M3" || dtype == "F8_E5M2")
    return 1;
  return 0;
}

Result<std::map<std::string, TensorView>> parse_safetensors(std::span<const uint8_t> file) {
  // Must come first: header_length subtracts 8 from the size.
  if (file.size() < 8) return bad("file shorter than its 8-byte header length");
  QDB_ASSIGN(const uint64_t header_len, header_length(file.first(8), file.size()));
  // The header text and the returned views point into `file` itself; nothing is copied.
  const std::string_view text(reinterpret_cast<const char*>(file.data() + 8), header_len);
  // Here 8 + header_len is at most the file size, so subspan cannot run past the end.
  const std::span<const uint8_t> data = file.subspan(8 + header_len);
  QDB_ASSIGN(auto entries, parse_header(text, data.size()));
  std::map<std::string, TensorView> out;
  for (auto& [name, entry] : entries) {
    // The entries are local, so dtype and shape are moved out rather than copied.
    out.emplace(name, TensorView{std::move(entry.dtype), std::move(entry.shape),
                                 data.subspan(entry.begin, entry.end - entry.begin)});
  }
  return out;
}

Result<std::map<std::string, Tensor>> read_safetensors(const std::filesystem::path& path,
                                                       std::span<const std::string_view> names,
                                                       const HeaderCheck& check) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return QuorbinDbError::model_load("cannot open " + path.string());
  std::error_code ec;
  // The size comes from the filesystem, not the stream, so every offset is checked against the
  // real file length.
  const uint64_t file_size = std::filesystem::file_size(path, ec);
  if (ec) return QuorbinDbError::model_load("cannot read " + path.string());
  // Keeps header_length's file_size minus 8 from wrapping.
  if (file_size < 8) return bad("file shorter than its 8-byte header length");

  // Each read is bounded by what the part before it allows.
  const auto read_at = [&](uint64_t at, std::span<uint8_t> into) -> Status {
    // A failed seek leaves the stream failed, and the read-and-check below reports it as a short
    // read.
    in.seekg(static_cast<std::streamoff>(at));
    in.read(reinterpret_cast<char*>(into.data()), static_cast<std::streamsize>(into.size()));
    // A short read also counts as failure, so a file truncated after its size was taken is
    // refused.
    if (!in || static_cast<uint64_t>(in.gcount()) != into.size())
      return QuorbinDbError::model_load("cannot read " + path.string());
    return {};
  };
  std::array<uint8_t, 8> first8{};
  QDB_TRY(read_at(0, first8));
  QDB_ASSIGN(const uint64_t header_len, header_length(first8, file_size));
  // Allocated only after header_length has capped the length at kMaxHeaderBytes and the file size.
  std::vector<uint8_t> header(header_len);
  QDB_TRY(read_at(8, header));
  const std::string_view text(reinterpret_cast<const char*>(header.data()), header.size());
  const uint64_t data_at = 8 + header_len;
  // Everything after the header is data, so its size is the file size minus the prefix and the
  // header.
  QDB_ASSIGN(auto entries, parse_header(text, file_size - data_at));
  // The check sees every declared tensor, not only the named ones, and runs before any data byte
  // is read.
  if (check) {
    TensorShapes shapes;
    for (const auto& [name, entry] : entries) shapes.emplace(name, TensorShape{entry.dtype, entry.shape});
    QDB_TRY(check(shapes));
  }
  std::map<std::string, Tensor> out;
  for (const std::string_view name : names) {
    const auto it = entries.find(std::string(name));
    // A missing name is skipped here, leaving `check` to decide whether its absence is an error.
    if (it == entries.end()) continue;
    const TensorEntry& entry = it->second;
    // The buffer size comes from offsets that parse_header has already bounded by the data
    // section.
    Tensor tensor{entry.dtype, entry.shape, std::vector<uint8_t>(entry.end - entry.begin)};
    // The offset is absolute: the start of the data section plus the tensor's relative begin.
    QDB_TRY(read_at(data_at + entry.begin, tensor.data));
    // insert_or_assign lets a name listed twice in `names` be read again, with the later copy
    // kept.
    out.insert_or_assign(it->first, std::move(tensor));
  }
  return out;
}

}  // namespace quorbindb::embedder
