// The op dict: an operation-log record as it crosses the Python boundary,
// with nine keys in a fixed order. Dicts one engine returns are read back
// unchanged by another.
#pragma once

#include <optional>

#include "core/distributed/oplog_entry.h"
#include "python/pyglue/ref.h"

namespace quorbindb::py_engine {

// "op_id", "op_type", "timestamp", "target_rid", "payload", "actor_id",
// "hlc", "embedding_hash", "origin_actor", in this order.
pyglue::Ref op_to_dict(const OplogEntry& op);

// The record in `dict` (the op at `index` of the caller's list), keys read in
// the dict's order. A missing required key raises ValueError "Each op must
// have '<key>'"; a value of the wrong type the conversion's TypeError; a text
// that UTF-8 cannot carry ValueError "ops[<index>]: '<key>' is not valid
// UTF-8". nullopt with the exception set.
std::optional<OplogEntry> op_from_dict(PyObject* dict, size_t index);

}  // namespace quorbindb::py_engine
