// The effect of a received operation on this engine. Application runs it
// inside the write scope that also stores the received log row, so a record
// lands whole or not at all; a replayed operation never logs a row of its own.
#pragma once

#include "core/distributed/oplog_entry.h"
#include "core/error/result.h"

namespace quorbindb {

class QuorbinDB;
class WriteScope;

// Applies `entry`'s effect through `scope`'s table steps; its in-memory
// effects wait on the scope. Types that do not replicate change nothing.
Status materialize_op(QuorbinDB& db, WriteScope& scope, const OplogEntry& entry);

}  // namespace quorbindb
