// Building the in-memory indexes from the tables: at open and on request.
#include "core/base/embedding_codec.h"
#include "core/embedder/default.h"
#include "core/embedder/downloaded.h"
#include "core/engine/memory_row.h"
#include "core/engine/quorbindb.h"

namespace quorbindb {

Result<HnswIndex> QuorbinDB::build_vec_index_with_enc(sqlite::Connection& conn, size_t dim,
                                                      const EncryptionProvider* key,
                                                      std::optional<uint64_t> level_seed) {
  HnswIndex index = HnswIndex::with_params(dim, 16, 200, 200, level_seed);
  QDB_ASSIGN(sqlite::Statement stmt,
             conn.prepare("SELECT rid, embedding FROM memories WHERE consolidation_status IN "
                          "('active', 'consolidated') AND storage_tier = 'hot' AND embedding IS "
                          "NOT NULL"));
  for (;;) {
    QDB_ASSIGN(bool row, stmt.step());
    if (!row) break;
    QDB_ASSIGN(std::string rid, stmt.get_text(0));
    QDB_ASSIGN(std::vector<uint8_t> bytes, stmt.get_blob(1));
    if (key) {
      // A damaged blob costs its memory's place in the index, not the open.
      // A wrong key never gets here: the data key refuses it first.
      Result<std::vector<uint8_t>> plain = key->decrypt_bytes(bytes);
      if (!plain.ok()) {
        memory_row::warn_left_out("vector index", rid, "embedding", plain.error());
        continue;
      }
      bytes = std::move(plain).value();
    }
    const std::vector<float> vector = embedding_codec::deserialize_f32(bytes);
    if (vector.size() != dim) continue;  // another model's vector: left out
    QDB_TRY(index.insert(rid, vector));
  }
  return index;
}

Result<uint64_t> QuorbinDB::rebuild_vec_index() {
  // The ticket replays changes drained into the old snapshot during the build.
  DeltaIndex::RebuildTicket ticket = vec_index_->begin_rebuild();
  Result<HnswIndex> built = [&]() -> Result<HnswIndex> {
    ConnectionGuard writer = conn();
    return build_vec_index_with_enc(*writer, embedding_dim_, encryption(), hooks_.hnsw_level_seed);
  }();
  if (!built.ok()) return std::move(built).error();
  const uint64_t count = built->live_count();
  vec_index_->install_cold(std::move(built).value(), std::move(ticket));
  {
    WriterLock lock(hot_vectors_lock_);
    hot_vectors_.forget_all();
  }
  fill_hot_vectors();
  return count;
}

void QuorbinDB::auto_attach_bundled_embedder() {
  // Nothing loads here: the model loads on the first embedding call.
  if (embedding_dim_ == BundledEmbedder::kDim) embedder_ = std::make_shared<BundledEmbedder>();
}

void QuorbinDB::set_embedder(std::shared_ptr<const Embedder> embedder) {
  embedder_ = std::move(embedder);
}

Result<std::vector<float>> QuorbinDB::embed(std::string_view text) const {
  if (!embedder_) return QuorbinDbError::no_embedder();
  auto vector = embedder_->embed(text);
  if (!vector.ok()) {
    const QuorbinDbError& e = vector.error();
    // The embedder's own message, carried as an inference error.
    return QuorbinDbError::inference(e.kind() == QuorbinDbError::Kind::Inference ? e.text()
                                                                                 : e.display());
  }
  return vector;
}

Status QuorbinDB::set_embedder_named(std::string_view name) {
  QDB_ASSIGN(DownloadedEmbedder fetched, DownloadedEmbedder::fetch(name));
  if (fetched.dim() != embedding_dim_) {
    const std::string dim = std::to_string(fetched.dim());
    return QuorbinDbError::invalid_input(
        "embedder " + downloaded::quote(name) + " dim=" + dim +
        " but engine was opened with dim=" + std::to_string(embedding_dim_) +
        "; either reopen with `QuorbinDB::new(path, " + dim +
        ")` or pick a differently-dimensioned named embedder");
  }
  embedder_ = std::make_shared<DownloadedEmbedder>(std::move(fetched));
  return ok_status();
}

}  // namespace quorbindb
