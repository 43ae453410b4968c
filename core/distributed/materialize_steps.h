// The effects of the replicating operation types, one function per type,
// each run inside the write scope of the received record (see materialize.h).
#pragma once

#include "core/distributed/oplog_entry.h"
#include "core/error/result.h"

namespace quorbindb {

class QuorbinDB;
class WriteScope;

namespace replay {

// Memories (materialize_memory.cpp).
Status record(QuorbinDB& db, WriteScope& scope, const OplogEntry& entry);
Status correct(QuorbinDB& db, WriteScope& scope, const OplogEntry& entry);
Status forget(QuorbinDB& db, WriteScope& scope, const OplogEntry& entry);
Status consolidate(QuorbinDB& db, WriteScope& scope, const OplogEntry& entry);

// Relations (materialize_relation.cpp).
Status relate(QuorbinDB& db, WriteScope& scope, const OplogEntry& entry);

// Triggers, patterns and conflicts (materialize_cognition.cpp).
Status trigger_fire(QuorbinDB& db, WriteScope& scope, const OplogEntry& entry);
Status trigger_move(QuorbinDB& db, WriteScope& scope, const OplogEntry& entry);
Status pattern_upsert(QuorbinDB& db, WriteScope& scope, const OplogEntry& entry);
Status conflict_detect(QuorbinDB& db, WriteScope& scope, const OplogEntry& entry);
Status conflict_resolve(QuorbinDB& db, WriteScope& scope, const OplogEntry& entry);

// Seconds as whole microseconds, saturating; the tombstone steps take them.
int64_t to_micros(double secs);
// The record's own time when it is a usable one, else `fallback`.
double entry_time(const OplogEntry& entry, double fallback);

}  // namespace replay
}  // namespace quorbindb
