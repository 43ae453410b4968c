// The personality profile: read, derive, set one trait.
#include "core/cognition/personality.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>
#include <utility>

#include "core/engine/quorbindb.h"
#include "core/engine/write_scope.h"

namespace quorbindb::personality {

namespace {

// 7 × 86,400 seconds; the cutoff for the recent-memory count.
constexpr double kWeekSecs = 604800.0;
// How far one derivation moves a trait towards its target.
constexpr double kBlend = 0.15;
// Confidence is (n + 1) / 20, capped at 1: 0.05 after the first derivation, and 1.0 from the
// twentieth on.
constexpr double kConfidenceStep = 20.0;  // derivations until full confidence

// Fixes both the index order of targets() and the order of the trait updates. A row must already
// exist for each name.
constexpr std::array<const char*, 4> kDerivedOrder = {"warmth", "depth", "energy",
                                                      "attentiveness"};

// A NaN input comes back as NaN, because both comparisons are false.
double clamp(double x, double lo, double hi) { return std::min(std::max(x, lo), hi); }

// The aggregates behind the four targets.
struct Aggregates {
  double mean_valence = 0.0;    // V: newest 100 active memories
  int64_t domains = 0;          // D: distinct domains among them
  // E counts every entities row; C counts every conflict, and S those whose status is 'resolved'.
  int64_t entities = 0;         // E
  int64_t recent = 0;           // R: active memories of the last seven days
  int64_t strong_patterns = 0;  // P: active patterns above 0.5 confidence
  int64_t conflicts = 0;        // C
  int64_t resolved = 0;         // S
};

// One aggregate under the writer mutex taken for it alone.
template <typename T, typename... Args>
Result<T> aggregate(QuorbinDB& db, const char* sql, const Args&... args) {
  // Each call takes and drops the writer guard on its own. The seven reads are therefore separate,
  // and writes from elsewhere can land between them.
  ConnectionGuard writer = db.conn();
  QDB_ASSIGN(sqlite::Statement stmt, writer->prepare(sql));
  QDB_TRY(stmt.bind_all(args...));
  QDB_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return QuorbinDbError::database(no_rows_error());
  // The column reader is chosen at compile time: double reads a real, and any other T reads an
  // int64.
  if constexpr (std::is_same_v<T, double>) {
    return stmt.get_real(0);
  } else {
    return stmt.get_int64(0);
  }
}

Result<Aggregates> read_aggregates(QuorbinDB& db) {
  Aggregates a;
  // COALESCE gives 0.0 when there are no active memories, which makes warmth 0.5.
  QDB_ASSIGN(a.mean_valence,
             aggregate<double>(db,
                               "SELECT COALESCE(AVG(valence), 0.0) FROM (\n"
                               "            SELECT valence FROM memories\n"
                               "            WHERE consolidation_status = 'active'\n"
                               "            ORDER BY created_at DESC LIMIT 100\n"
                               "        )"));
  QDB_ASSIGN(a.domains, aggregate<int64_t>(db,
                                           "SELECT COUNT(DISTINCT domain) FROM (\n"
                                           "            SELECT domain FROM memories\n"
                                           "            WHERE consolidation_status = 'active'\n"
                                           "            ORDER BY created_at DESC LIMIT 100\n"
                                           "        )"));
  QDB_ASSIGN(a.entities, aggregate<int64_t>(db, "SELECT COUNT(*) FROM entities"));
  // Counts only memories created strictly after now minus one week.
  QDB_ASSIGN(a.recent, aggregate<int64_t>(db,
                                          "SELECT COUNT(*) FROM memories WHERE created_at > ?1 "
                                          "AND consolidation_status = 'active'",
                                          db.now_secs() - kWeekSecs));
  QDB_ASSIGN(a.strong_patterns,
             aggregate<int64_t>(db, "SELECT COUNT(*) FROM patterns WHERE status = 'active' AND "
                                    "confidence > 0.5"));
  QDB_ASSIGN(a.conflicts, aggregate<int64_t>(db, "SELECT COUNT(*) FROM conflicts"));
  QDB_ASSIGN(a.resolved,
             aggregate<int64_t>(db, "SELECT COUNT(*) FROM conflicts WHERE status = 'resolved'"));
  return a;
}

// Targets in the order of kDerivedOrder.
std::array<double, 4> targets(const Aggregates& a) {
  // Worked case: V 0.2, D 3, E 20, R 14, P 2, C 4, S 2. That gives warmth 0.6, and depth 0.35 +
  // 0.2 + 0.12 = 0.67. Energy is 0.16 + 0.1 = 0.26. Attentiveness is 0.28 + 0.2 + 0.1 = 0.58.
  const double d = static_cast<double>(a.domains);
  const double e = static_cast<double>(a.entities);
  const double r = static_cast<double>(a.recent);
  const double p = static_cast<double>(a.strong_patterns);
  // Not clamped here; blend_trait clamps the blended score to [0, 1].
  const double warmth = (a.mean_valence + 1.0) * 0.5;
  // The domain term saturates at 0.9 from five domains up; zero domains gives 0.025, which is
  // raised to 0.1. The entity term adds at most 0.3, reached at 50 entities.
  const double depth =
      std::min(std::max(clamp(((d - 1.0) * 0.25) * 0.7 + 0.2, 0.1, 0.9) +
                            std::min((e / 50.0) * 0.3, 0.3),
                        0.0),
               1.0);
  // Saturates at 0.9 once 70 recent memories are counted; with none it is 0.1.
  const double energy = clamp(((r / 7.0) / 10.0) * 0.8 + 0.1, 0.1, 0.9);
  // With no conflicts the term is 0, which avoids dividing by zero.
  const double resolution =
      a.conflicts > 0
          ? (static_cast<double>(a.resolved) / static_cast<double>(a.conflicts)) * 0.2
          : 0.0;
  const double attentiveness = clamp(clamp((p / 5.0) * 0.7 + 0.2, 0.2, 0.9) + resolution, 0.0, 1.0);
  return {warmth, depth, energy, attentiveness};
}

// A first sample (n == 0) takes the target outright. Later ones move 15% toward it: old 0.5,
// target 0.67 and n 3 give 0.5255, confidence 0.2 and sample_count 4.
Result<PersonalityTrait> blend_trait(sqlite::Connection& conn, const char* name, double target,
                                     double now) {
  QDB_ASSIGN(sqlite::Statement read,
             conn.prepare("SELECT score, sample_count FROM personality_traits WHERE trait_name = ?1"));
  QDB_TRY(read.bind_all(name));
  QDB_ASSIGN(bool has_row, read.step());
  // A missing trait row is an error, and it abandons the whole derivation before commit.
  if (!has_row) return QuorbinDbError::database(no_rows_error());
  QDB_ASSIGN(double old, read.get_real(0));
  QDB_ASSIGN(int64_t n, read.get_int64(1));

  const double blended = n == 0 ? target : old * (1.0 - kBlend) + target * kBlend;
  PersonalityTrait t;
  t.trait_name = name;
  t.score = clamp(blended, 0.0, 1.0);
  t.confidence = std::min(static_cast<double>(n + 1) / kConfidenceStep, 1.0);
  t.sample_count = n + 1;
  t.updated_at = now;
  QDB_TRY(conn.execute("UPDATE personality_traits SET score = ?1, confidence = ?2, "
                       "sample_count = ?3, updated_at = ?4 WHERE trait_name = ?5",
                       t.score, t.confidence, t.sample_count, t.updated_at, t.trait_name));
  return t;
}

}  // namespace

// An empty table gives no traits. updated_at is the latest trait time, compared against the
// profile's initial value.
Result<PersonalityProfile> get_personality(QuorbinDB& db) {
  ConnectionGuard writer = db.conn();
  QDB_ASSIGN(sqlite::Statement stmt,
             writer->prepare("SELECT trait_name, score, confidence, sample_count, updated_at FROM "
                             "personality_traits ORDER BY trait_name"));
  PersonalityProfile profile;
  while (true) {
    QDB_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    PersonalityTrait t;
    QDB_ASSIGN(t.trait_name, stmt.get_text(0));
    QDB_ASSIGN(t.score, stmt.get_real(1));
    QDB_ASSIGN(t.confidence, stmt.get_real(2));
    QDB_ASSIGN(t.sample_count, stmt.get_int64(3));
    QDB_ASSIGN(t.updated_at, stmt.get_real(4));
    profile.updated_at = std::max(profile.updated_at, t.updated_at);
    profile.traits.push_back(std::move(t));
  }
  return profile;
}

// The aggregates are read before the write scope opens, each under its own guard. Only the four
// blends share one scope, so they commit together or not at all.
Result<PersonalityProfile> derive_personality(QuorbinDB& db) {
  const double now = db.now_secs();
  QDB_ASSIGN(Aggregates aggregates, read_aggregates(db));
  const std::array<double, 4> target = targets(aggregates);

  PersonalityProfile profile;
  // The profile's time is `now`, and it lists only the four derived traits.
  profile.updated_at = now;
  QDB_ASSIGN(WriteScope scope, db.begin_write());
  for (size_t i = 0; i < kDerivedOrder.size(); ++i) {
    QDB_ASSIGN(PersonalityTrait t, blend_trait(scope.conn(), kDerivedOrder[i], target[i], now));
    profile.traits.push_back(std::move(t));
  }
  QDB_TRY(scope.commit());
  return profile;
}

// Clamps rather than rejects: 1.4 is stored as 1.0 and -0.2 as 0.0. Confidence and sample_count
// are left as they are. It returns false when no trait has that name, since nothing is inserted.
Result<bool> set_personality_trait(QuorbinDB& db, const std::string& name, double score) {
  // NaN survives clamping, and SQLite would bind it as NULL for the NOT NULL
  // column to refuse; say plainly what is wrong instead.
  if (std::isnan(score)) return QuorbinDbError::invalid_input("score is not a number");
  const double clamped = clamp(score, 0.0, 1.0);
  ConnectionGuard writer = db.conn();
  QDB_ASSIGN(int64_t changed,
             writer->execute("UPDATE personality_traits SET score = ?1, updated_at = ?2 WHERE "
                             "trait_name = ?3",
                             clamped, db.now_secs(), name));
  return changed > 0;
}

}  // namespace quorbindb::personality
