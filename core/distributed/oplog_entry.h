// One operation-log record as it travels between peers: the row of `oplog`
// without its `applied` flag and its embedding. Payloads travel unsealed;
// each engine seals what it stores under its own key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/json.h"

namespace quorbindb {

struct OplogEntry {
  std::string op_id;
  std::string op_type;
  double timestamp = 0.0;  // Unix seconds at the origin
  std::optional<std::string> target_rid;
  json::Value payload;
  std::string actor_id;
  std::vector<uint8_t> hlc;  // 16-byte big-endian clock stamp
  std::optional<std::vector<uint8_t>> embedding_hash;  // 32-byte BLAKE3 when present
  std::string origin_actor;
};

}  // namespace quorbindb
