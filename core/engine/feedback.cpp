// Recall feedback and the learned weights row. Local bookkeeping of this
// database: none of it is written to the operation log.
#include <string>

#include "core/base/embedding_codec.h"
#include "core/engine/quorbindb.h"
#include "core/time.h"

namespace quorbindb {

namespace {

Status insert_feedback(sqlite::Connection& writer, const std::optional<std::string>& query_text,
                       const std::optional<std::vector<uint8_t>>& blob, const std::string& rid,
                       const std::string& feedback, std::optional<double> score_at_retrieval,
                       std::optional<int32_t> rank_at_retrieval, double now) {
  QDB_ASSIGN(sqlite::CachedStatement insert,
             writer.prepare_cached(
                 "INSERT INTO recall_feedback (query_text, query_embedding, rid, feedback, "
                 "score_at_retrieval, rank_at_retrieval, created_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  QDB_TRY(insert.bind_all(query_text, blob, rid, feedback, score_at_retrieval,
                          rank_at_retrieval, now));
  QDB_TRY(insert.execute());
  QDB_TRY(writer.execute(
      "UPDATE learned_weights SET feedback_count = feedback_count + 1 WHERE id = 1"));
  return {};
}

}  // namespace

Status QuorbinDB::recall_feedback(const std::optional<std::string>& query_text,
                                  const std::optional<std::vector<float>>& query_embedding,
                                  const std::string& rid, const std::string& feedback,
                                  std::optional<double> score_at_retrieval,
                                  std::optional<int32_t> rank_at_retrieval) {
  const double now = time::now_secs();
  std::optional<std::vector<uint8_t>> blob;
  if (query_embedding) blob = embedding_codec::serialize_f32(*query_embedding);

  auto writer = conn();
  // The row and its count go in together: a count that failed after the row
  // was stored would leave the two apart for good.
  QDB_ASSIGN(sqlite::WriteSavepoint savepoint,
             sqlite::WriteSavepoint::begin(*writer, "recall_feedback"));
  Status written = insert_feedback(*writer, query_text, blob, rid, feedback, score_at_retrieval,
                                   rank_at_retrieval, now);
  if (written.ok()) written = savepoint.release();
  if (!written.ok()) {
    QDB_TRY(savepoint.rollback());
    return std::move(written).error();
  }
  return {};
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
  // Prepared afresh: recall calls this once per call and must see the row as stored now.
  QDB_ASSIGN(sqlite::Statement stmt,
             writer->prepare("SELECT w_sim, w_decay, w_recency, gate_tau, alpha_imp, "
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
