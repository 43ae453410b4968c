// Recall feedback and the learned weights row. Local bookkeeping of this
// database: none of it is written to the operation log. Query texts and
// query vectors are stored sealed under a key.
#include <string>

#include "core/base/embedding_codec.h"
#include "core/base/input_checks.h"
#include "core/engine/quorbindb.h"
#include "core/engine/sealing.h"
#include "core/time.h"

namespace quorbindb {

Status QuorbinDB::recall_feedback(const FeedbackInput& input) {
  const double now = now_secs();
  std::optional<std::vector<uint8_t>> blob;
  if (input.query_embedding) {
    QDB_TRY(check_finite_vector("query_embedding", *input.query_embedding));
    // A query vector from the built-in embedder comes close to telling its text.
    QDB_ASSIGN(std::vector<uint8_t> sealed,
               sealing::seal_blob(*this, embedding_codec::serialize_f32(*input.query_embedding)));
    blob = std::move(sealed);
  }

  QDB_ASSIGN(std::optional<sealing::StoredText> query_text,
             sealing::seal_optional_text(*this, input.query_text));

  // The row and its count go in together: a count that failed after the row
  // was stored would leave the two apart for good.
  QDB_ASSIGN(WriteScope scope, begin_write());
  QDB_ASSIGN(sqlite::CachedStatement insert,
             scope.conn().prepare_cached(
                 "INSERT INTO recall_feedback (query_text, query_embedding, rid, feedback, "
                 "score_at_retrieval, rank_at_retrieval, created_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  QDB_TRY(insert.bind_all(query_text, blob, input.rid, input.feedback,
                          input.score_at_retrieval, input.rank_at_retrieval, now));
  QDB_TRY(insert.execute());
  QDB_TRY(scope.conn().execute(
      "UPDATE learned_weights SET feedback_count = feedback_count + 1 WHERE id = 1"));
  return scope.commit();
}

int64_t QuorbinDB::feedback_count() {
  auto writer = conn();
  auto stmt = writer->prepare("SELECT COALESCE(feedback_count, 0) FROM learned_weights WHERE id = 1");
  if (!stmt.ok()) return 0;
  auto row = stmt->step();
  if (!row.ok() || !*row) return 0;
  if (stmt->column_type(0) != SQLITE_INTEGER) return 0;
  return stmt->column_int64(0);
}

Result<LearnedWeights> QuorbinDB::load_learned_weights() {
  auto writer = conn();
  // Read on every call (recall must see the row as stored now), through the
  // statement cache: preparing it anew costs more than the read.
  QDB_ASSIGN(sqlite::CachedStatement stmt,
             writer->prepare_cached("SELECT w_sim, w_decay, w_recency, gate_tau, alpha_imp, "
                                    "keyword_boost, generation FROM learned_weights WHERE id = 1"));
  QDB_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return LearnedWeights{};
  LearnedWeights w;
  QDB_ASSIGN(w.w_sim, stmt.get_real(0));
  QDB_ASSIGN(w.w_decay, stmt.get_real(1));
  QDB_ASSIGN(w.w_recency, stmt.get_real(2));
  QDB_ASSIGN(w.gate_tau, stmt.get_real(3));
  QDB_ASSIGN(w.alpha_imp, stmt.get_real(4));
  QDB_ASSIGN(w.keyword_boost, stmt.get_real(5));
  QDB_ASSIGN(w.generation, stmt.get_int64(6));
  return w;
}

}  // namespace quorbindb
