// Operation exchange between peers: extraction of this engine's log after a
// peer's watermark, application of a peer's records once each, and the
// watermark kept per peer. The engine carries no transport; the caller moves
// the records.
//
// One direction, A to B: B reads its watermark for A; A extracts after it,
// leaving out B's own records; B applies the list and stores the (hlc, op_id)
// of its last record as its new watermark for A.
//
// Payloads travel in clear: extraction opens what the sender stored sealed,
// application seals under the receiver's key what it stores.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/distributed/oplog_entry.h"
#include "core/error/result.h"
#include "core/platform/sqlite.h"

namespace quorbindb {

class QuorbinDB;

namespace replication {

// Where an extraction starts and what it leaves out.
struct ExtractQuery {
  std::optional<std::vector<uint8_t>> since_hlc;  // after this stamp (with since_op_id: after the pair)
  std::optional<std::string> since_op_id;         // alone: after the stamp of this op id
  std::optional<std::string> exclude_actor;       // records this actor first produced stay out
  uint64_t limit = 1000;
};

// Records after the watermark in (hlc, op_id) order, at most `limit`, payloads
// opened. Local-only rows ("materialize_" types) and rows without a stamp are
// never returned. A record whose payload does not open under the key is
// left out, named by its op id in a WARN event, and the list goes on after
// it up to `limit`. `conn` is `db`'s writer connection, held locked by the
// caller for the whole call.
Result<std::vector<OplogEntry>> extract_ops_since(const QuorbinDB& db, sqlite::Connection& conn,
                                                  const ExtractQuery& query);

struct PeerWatermark {
  std::vector<uint8_t> hlc;
  std::string op_id;
};

// The watermark stored for `peer_actor`, none before the first set. `conn` is
// the writer connection, held locked by the caller.
Result<std::optional<PeerWatermark>> get_peer_watermark(sqlite::Connection& conn,
                                                        const std::string& peer_actor);
// Replaces the peer's watermark whole (it may move backwards). Logs nothing.
Status set_peer_watermark(sqlite::Connection& conn, const std::string& peer_actor,
                          std::span<const uint8_t> hlc, const std::string& op_id);

struct ApplyResult {
  uint64_t applied = 0;
  uint64_t skipped = 0;  // op ids already in the log
};

// Refuses the first malformed record (InvalidInput "ops[<index>]: '<field>'
// ..."): a stamp that is not 16 bytes or runs too far ahead of the wall clock,
// an embedding hash that is not 32 bytes, a payload that is neither an object
// nor null, text that is not UTF-8, a timestamp that is not a number.
Status validate_ops(const QuorbinDB& db, std::span<const OplogEntry> ops);

// Validates the whole list, then applies it in order: each record not yet in
// the log has its stamp merged into the clock, its effect materialised and
// its row stored, in one write scope, so a record lands whole or not at all.
// A malformed list stores nothing and leaves the clock alone. On a failure
// the records before it stay applied. After a batch holding "record" or
// "relate" records, memories are linked to the entities they name. Takes the
// engine's locks itself: the caller must hold none.
Result<ApplyResult> apply_ops(QuorbinDB& db, std::span<const OplogEntry> ops);

}  // namespace replication
}  // namespace quorbindb
