// Received "relate" operations: the relation merged by last writer wins,
// then the check for relations of a single-valued type it contradicts.
#include "core/distributed/conflict.h"
#include "core/distributed/materialize_steps.h"
#include "core/distributed/payload_fields.h"
#include "core/engine/quorbindb.h"
#include "core/engine/write_scope.h"

namespace quorbindb::replay {

Status relate(QuorbinDB& db, WriteScope& scope, const OplogEntry& entry) {
  const json::Value& p = entry.payload;
  const std::string src = payload::text(p, "src");
  const std::string dst = payload::text(p, "dst");
  if (src.empty() || dst.empty()) return ok_status();
  const std::string rel_type = payload::text(p, "rel_type");
  // A claim needs an id of its own: the record's target (the sender's claim
  // id), else the record's id.
  std::string edge_id = payload::text(p, "edge_id");
  if (edge_id.empty()) edge_id = entry.target_rid.value_or("");
  // An id this engine's claims already give another relation is not taken
  // over: the claim would fail to store, and the record with it for good.
  {
    QDB_ASSIGN(sqlite::Statement owner,
               scope.conn().prepare("SELECT src = ?2 AND dst = ?3 AND rel_type = ?4 FROM claims "
                                    "WHERE claim_id = ?1"));
    QDB_TRY(owner.bind_all(edge_id, src, dst, rel_type));
    QDB_ASSIGN(bool taken, owner.step());
    if (taken && owner.column_int64(0) == 0) edge_id.clear();
  }
  if (edge_id.empty()) edge_id = entry.op_id;
  QDB_TRY(scope.adopt_relation(edge_id, src, dst, rel_type, payload::number(p, "weight", 1.0),
                               payload::number(p, "created_at", 0.0)));

  // The check takes the writer mutex itself, so it runs once the record is
  // committed. Conflict ids derive from the pair, so one the peer also
  // detected is the same row; the record's target, a claim id, stands for a
  // memory only when it names one here.
  scope.defer([&db, src, dst, rel_type, target = entry.target_rid] {
    (void)conflict::detect_edge_conflicts(db, src, dst, rel_type, target);
  });
  return ok_status();
}

}  // namespace quorbindb::replay
