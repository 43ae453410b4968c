/*
 * Writes the fixed move-type and inference-basis seed rows into their registry tables with INSERT
 * OR IGNORE, so a row whose key is already present is skipped and seeding can run on every open.
 */
#include "core/engine/moves.h"

#include "core/time.h"

namespace quorbindb::moves {

namespace {

// Horizons are in milliseconds: kMinute is 60,000 ms, and kDay is 24 × 60 × 60 × 1000 = 86,400,000
// ms, so compression's 7 * kDay is 604,800,000 ms.
constexpr int64_t kMinute = 60'000;
constexpr int64_t kDay = 86'400'000;

// Every seeded move type gets status 'active'; ?3 takes the seconds value from time::now_secs and
// ?4 takes the optional horizon.
constexpr std::string_view kInsertMoveType =
    "INSERT OR IGNORE INTO move_type_registry "
    "(move_type, status, description, introduced_at, default_expected_evaluation_horizon_ms) "
    "VALUES (?1, 'active', ?2, ?3, ?4)";

constexpr std::string_view kInsertInferenceBasis =
    "INSERT OR IGNORE INTO inference_basis_registry (basis_type, description, status) "
    "VALUES (?1, ?2, 'active')";

}  // namespace

// Three move types carry std::nullopt and so have no default horizon; decomposition's 30'000 ms is
// half a minute.
const std::array<MoveTypeSeed, 13> MOVE_TYPE_SEEDS = {{
    {"analogy", "Cross-domain pattern transfer from known claims to a target", kMinute},
    {"decomposition", "Split a claim into case-wise sub-claims", 30'000},
    {"aggregate_back",
     "Recombine case-wise sub-claims into an aggregate (dual of decomposition)", 30'000},
    {"negate_and_test",
     "Generate the negation of a claim and actively seek disconfirming evidence", 5 * kMinute},
    {"source_audit",
     "Inspect and reweight claims from a shared source (requires \u03c8_ancestral < 1.0)",
     15 * kMinute},
    {"ladder_up", "Abstract a specific claim to a more general proposition", kMinute},
    {"contradiction_triage", "Structured evaluation of a \u0393(c) contest signature",
     2 * kMinute},
    {"source_downgrade", "Reduce the weight of claims from a specific source", std::nullopt},
    {"source_upgrade", "Increase the weight of claims from a specific source", std::nullopt},
    {"regime_transfer", "Transport a claim/mobility state across regimes", 5 * kMinute},
    {"compression", "Consolidate a source span into a compressed artifact", 7 * kDay},
    {"hypothesis_generation",
     "Escrow a candidate explanation (stress-residual minimization)", 30 * kDay},
    {"quarantine", "Flag a claim-neighborhood for isolation from downstream reasoning",
     std::nullopt},
}};

const std::array<InferenceBasisSeed, 5> INFERENCE_BASIS_SEEDS = {{
    {"structural_pattern_match",
     "Output claims match the structural signature of a known move type"},
    {"temporal_correlation",
     "Time-proximity between a trigger and observed effects suggests a move"},
    {"source_lineage_inference", "Source lineage patterns imply a move was applied"},
    {"operator_signature_match",
     "Operator-specific side effects (e.g. compression artifact shape) were observed"},
    {"human_annotation", "A curator declared the move retrospectively"},
}};

// All rows share one `now` taken before any insert, and each statement is prepared once per table;
// the first failing bind or execute returns at once, so the seeds after it are not written.
Status seed_registries_inner(sqlite::Connection& conn) {
  const double now = time::now_secs();

  QDB_ASSIGN(sqlite::Statement insert_move, conn.prepare(kInsertMoveType));
  for (const MoveTypeSeed& seed : MOVE_TYPE_SEEDS) {
    // Resetting before each bind lets the prepared statement run again after the previous execute.
    insert_move.reset();
    QDB_TRY(insert_move.bind_all(seed.move_type, seed.description, now,
                                 seed.default_expected_evaluation_horizon_ms));
    QDB_TRY(insert_move.execute());
  }

  QDB_ASSIGN(sqlite::Statement insert_basis, conn.prepare(kInsertInferenceBasis));
  for (const InferenceBasisSeed& seed : INFERENCE_BASIS_SEEDS) {
    insert_basis.reset();
    QDB_TRY(insert_basis.bind_all(seed.basis_type, seed.description));
    QDB_TRY(insert_basis.execute());
  }
  return ok_status();
}

}  // namespace quorbindb::moves
