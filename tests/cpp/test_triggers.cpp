// The trigger store: kinds, cooldown keys, persisting under cooldowns,
// expiry, the pending and history reads, and the life-cycle moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "core/cognition/triggers.h"
#include "core/engine/quorbindb.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::exec_sql;
using testing::must;
using testing::query_int;
using testing::query_text;
using testing::TempDir;
using triggers::TriggerMove;

// Tests the trigger store through the triggers namespace and the engine's trigger API, each on a
// fresh database. make builds a trigger with a fixed reason, action and context, and persist
// stores it at a chosen time and expects it not to be held back. Each test then reads trigger_log,
// trigger_source_rids and oplog through SQL to check what each call left. Cooldown is keyed on the
// type plus sorted rids and measured from the given time. Expiry touches only overdue pending
// rows. Each of the four life-cycle moves succeeds only from a fixed set of statuses, with one
// winner when handles race.
constexpr double kNow = 1'765'000'000.0;
constexpr double kDay = 86400.0;

// Builds a trigger whose two-key context is written out of key order, so tests can see the store
// sort the keys.
Trigger make(std::string type, std::vector<std::string> rids = {}, double urgency = 0.5) {
  Trigger t;
  t.trigger_type = std::move(type);
  t.reason = "look at this";
  t.urgency = urgency;
  t.source_rids = std::move(rids);
  t.suggested_action = "review";
  t.context = {{"zeta", 1}, {"alpha", "x"}};
  return t;
}

// Stores a trigger at the given time, expects it not to be held back, and returns the new id or an
// empty string.
std::string persist(QuorbinDB& db, const Trigger& t, double now = kNow) {
  std::optional<std::string> id = must(triggers::persist_trigger(db, t, now));
  EXPECT_TRUE(id.has_value());
  return id.value_or("");
}

// The first column of the first row as a double, not through its text.
double query_real(QuorbinDB& db, const std::string& sql) {
  // Reads through the writer connection and column_double, so the stored REAL is compared without
  // a text round trip.
  auto writer = db.conn();
  sqlite::Statement stmt = must(writer->prepare(sql));
  EXPECT_TRUE(must(stmt.step()));
  return stmt.column_double(0);
}

// Counts oplog rows of one operation type; the type is spliced into the SQL text, so only fixed
// names are passed.
int64_t ops(QuorbinDB& db, const std::string& op_type) {
  return query_int(db, "SELECT COUNT(*) FROM oplog WHERE op_type = '" + op_type + "'");
}

// ---- kinds and keys ------------------------------------------------------------------

struct KindCase {
  // One row of the kind table: the type string, the kind it maps to, and its cooldown and expiry
  // in seconds.
  const char* type;
  TriggerType kind;
  double cooldown;
  double expiry;
};

class TriggerKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(TriggerKinds, TypeStringGivesItsKindAndDurations) {
  const KindCase& c = GetParam();
  // Both durations come from the kind, not the string, so an unknown string takes the fallback
  // kind's durations.
  const TriggerType kind = triggers::trigger_type_from_str(c.type);
  EXPECT_EQ(kind, c.kind);
  EXPECT_EQ(triggers::cooldown_secs(kind), c.cooldown);
  EXPECT_EQ(triggers::expiry_secs(kind), c.expiry);
}

// 86400 is one day, 172800 two, 259200 three, 604800 seven and 1209600 fourteen; in this table
// temporal drift is the only kind whose cooldown is longer than its expiry.
INSTANTIATE_TEST_SUITE_P(
    All, TriggerKinds,
    ::testing::Values(KindCase{"decay_review", TriggerType::DecayReview, 259200, 604800},
                      KindCase{"consolidation_ready", TriggerType::ConsolidationReady, 86400, 259200},
                      KindCase{"conflict_escalation", TriggerType::ConflictEscalation, 172800, 1209600},
                      KindCase{"temporal_drift", TriggerType::TemporalDrift, 1209600, 604800},
                      KindCase{"redundancy", TriggerType::Redundancy, 86400, 604800},
                      KindCase{"relationship_insight", TriggerType::RelationshipInsight, 604800, 604800},
                      KindCase{"valence_trend", TriggerType::ValenceTrend, 604800, 604800},
                      KindCase{"entity_anomaly", TriggerType::EntityAnomaly, 604800, 604800},
                      KindCase{"pattern_discovered", TriggerType::PatternDiscovered, 604800, 604800},
                      // Anything else, compared exactly, takes the decay-review durations.
                      KindCase{"session_awareness", TriggerType::DecayReview, 259200, 604800},
                      KindCase{"Redundancy", TriggerType::DecayReview, 259200, 604800},
                      KindCase{"", TriggerType::DecayReview, 259200, 604800}));

TEST(TriggerStore, CooldownKeyIsTheTypeOrTheTypeWithSortedRids) {
  // A trigger without rids is keyed on its type alone.
  EXPECT_EQ(triggers::build_cooldown_key(make("weights_updated")), "weights_updated");
  Trigger t = make("redundancy", {"b", "a"});
  // With rids the key is the type, a colon, then the rids sorted and comma joined, so the order
  // they are listed in does not matter.
  EXPECT_EQ(triggers::build_cooldown_key(t), "redundancy:a,b");
  EXPECT_EQ(t.source_rids, (std::vector<std::string>{"b", "a"}));  // sorted on a copy
  // Duplicates stay in the key: c appears twice.
  EXPECT_EQ(triggers::build_cooldown_key(make("x", {"c", "a", "c"})), "x:a,c,c");
}

// ---- persisting ----------------------------------------------------------------------

TEST(TriggerStore, PersistWritesTheRowItsRidsAndOneFireOperation) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  // The rids are given out of order and with a duplicate; the row keeps them as given, while the
  // cooldown key sorts them.
  const std::string id = persist(*db, make("redundancy", {"r2", "r1", "r2"}, 0.75));
  EXPECT_EQ(id.size(), 36u);

  PersistedTrigger row = must(db->get_trigger_history(std::nullopt, 10)).at(0);
  EXPECT_EQ(row.trigger_id, id);
  EXPECT_EQ(row.trigger_type, "redundancy");
  EXPECT_EQ(row.urgency, 0.75);
  EXPECT_EQ(row.status, "pending");
  EXPECT_EQ(row.reason, "look at this");
  EXPECT_EQ(row.suggested_action, "review");
  EXPECT_EQ(row.source_rids, (std::vector<std::string>{"r2", "r1", "r2"}));
  // The context comes back with its keys sorted, alpha before zeta.
  EXPECT_EQ(row.context, (json::Value{{"alpha", "x"}, {"zeta", 1}}));
  EXPECT_EQ(row.created_at, kNow);
  // Redundancy expires seven days after creation.
  EXPECT_EQ(row.expires_at, std::optional<double>(kNow + 7 * kDay));
  EXPECT_FALSE(row.delivered_at || row.acknowledged_at || row.acted_at);
  EXPECT_EQ(query_text(*db, "SELECT cooldown_key FROM trigger_log"), "redundancy:r1,r2,r2");
  EXPECT_EQ(query_int(*db, "SELECT length(hlc) FROM trigger_log"), 16);
  EXPECT_EQ(query_text(*db, "SELECT origin_actor FROM trigger_log"), db->actor_id());
  // A rid listed twice gives one link row.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM trigger_source_rids WHERE trigger_id = '" + id + "'"), 2);

  // Exactly one trigger_fire operation targets the new id, and its payload carries every stored
  // field, including the cooldown key and expiry.
  ASSERT_EQ(ops(*db, "trigger_fire"), 1);
  EXPECT_EQ(query_text(*db, "SELECT target_rid FROM oplog WHERE op_type = 'trigger_fire'"), id);
  const json::Value payload = must(
      json::parse(query_text(*db, "SELECT payload FROM oplog WHERE op_type = 'trigger_fire'")));
  const json::Value expected = {{"context", {{"alpha", "x"}, {"zeta", 1}}},
                                {"cooldown_key", "redundancy:r1,r2,r2"},
                                {"expires_at", kNow + 7 * kDay},
                                {"reason", "look at this"},
                                {"source_rids", {"r2", "r1", "r2"}},
                                {"suggested_action", "review"},
                                {"trigger_id", id},
                                {"trigger_type", "redundancy"},
                                {"urgency", 0.75}};
  EXPECT_EQ(payload, expected);
}

TEST(TriggerStore, AnEqualTriggerInItsCooldownLeavesNoTrace) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  persist(*db, make("redundancy", {"a", "b"}));
  // A tick before the suppressed call marks where the clock stands.
  const HlcTimestamp before = db->tick_hlc();
  // Same key (the rids in another order), later but inside one day.
  EXPECT_FALSE(must(triggers::persist_trigger(*db, make("redundancy", {"b", "a"}), kNow + 100)));
  // Neither a row, link rows nor a fire operation is added by the suppressed call.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM trigger_log"), 1);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM trigger_source_rids"), 2);
  EXPECT_EQ(ops(*db, "trigger_fire"), 1);
  // The suppressed call took no clock stamp: the next tick follows directly.
  const HlcTimestamp after = db->tick_hlc();
  EXPECT_TRUE(after.physical_ms > before.physical_ms || after.logical == before.logical + 1);
}

TEST(TriggerStore, CooldownEndsStrictlyAfterTheKindsWindow) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  persist(*db, make("redundancy"));  // one-day cooldown
  // One second short of a day after the first row, the same key is still inside the cooldown.
  EXPECT_FALSE(must(triggers::persist_trigger(*db, make("redundancy"), kNow + kDay - 1)));
  // A row created exactly at now - cooldown no longer holds it back.
  EXPECT_TRUE(must(triggers::persist_trigger(*db, make("redundancy"), kNow + kDay)));
  // Unknown kinds cool down for three days.
  persist(*db, make("session_awareness"));
  // Three days, 259200 seconds, are the fallback durations from the kind table.
  EXPECT_FALSE(must(triggers::persist_trigger(*db, make("session_awareness"), kNow + 3 * kDay - 1)));
  EXPECT_TRUE(must(triggers::persist_trigger(*db, make("session_awareness"), kNow + 3 * kDay)));
}

class CooldownByStatus : public ::testing::TestWithParam<std::pair<const char*, bool>> {};

TEST_P(CooldownByStatus, OnlyPendingAndDeliveredRowsHoldBack) {
  // The first row is set to each status, then an equal trigger is offered one second later; only
  // pending and delivered rows block it.
  auto [status, holds] = GetParam();
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  const std::string id = persist(*db, make("valence_trend"));
  exec_sql(*db, "UPDATE trigger_log SET status = '" + std::string(status) + "' WHERE trigger_id = '" + id + "'");
  const bool stored = must(triggers::persist_trigger(*db, make("valence_trend"), kNow + 1)).has_value();
  EXPECT_EQ(stored, !holds);
}

INSTANTIATE_TEST_SUITE_P(All, CooldownByStatus,
                         ::testing::Values(std::pair{"pending", true}, std::pair{"delivered", true},
                                           std::pair{"acknowledged", false},
                                           std::pair{"acted", false}, std::pair{"dismissed", false},
                                           std::pair{"expired", false}));

TEST(TriggerStore, BatchStoresTheFirstOfEqualTriggersInOrder) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  // The first and third triggers share the key redundancy:a, so the third is held back by the row
  // the first just stored, while b gives a new key.
  std::vector<Trigger> batch = {make("redundancy", {"a"}, 0.1), make("decay_review", {}, 0.2),
                                make("redundancy", {"a"}, 0.9), make("redundancy", {"b"}, 0.3)};
  std::vector<Trigger> stored = must(triggers::filter_and_persist_triggers(*db, batch, kNow));
  ASSERT_EQ(stored.size(), 3u);
  // The returned list keeps batch order and keeps the first of the equal pair (urgency 0.1), not
  // the later 0.9.
  EXPECT_EQ(stored[0].urgency, 0.1);
  EXPECT_EQ(stored[1].trigger_type, "decay_review");
  EXPECT_EQ(stored[2].source_rids, std::vector<std::string>{"b"});
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM trigger_log"), 3);
  EXPECT_EQ(ops(*db, "trigger_fire"), 3);
}

TEST(TriggerStore, AFailingInsertStopsTheBatchAndKeepsWhatCameBefore) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  // A NaN urgency is stored as NULL, which the NOT NULL column refuses.
  std::vector<Trigger> batch = {make("a"), make("b", {}, std::nan("")), make("c")};
  // Trigger a is stored and logged before b fails, c is never tried, and a stays, so the batch is
  // not rolled back.
  auto stored = triggers::filter_and_persist_triggers(*db, batch, kNow);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().kind(), QuorbinDbError::Kind::Database);
  EXPECT_EQ(query_text(*db, "SELECT group_concat(trigger_type) FROM trigger_log"), "a");
  EXPECT_EQ(ops(*db, "trigger_fire"), 1);
}

// ---- expiry and reads ----------------------------------------------------------------

TEST(TriggerStore, ExpiryMovesOnlyOverduePendingRowsAndEmptiesThePendingList) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  // Consolidation-ready expires three days after creation and redundancy seven; the decay-review
  // row is created four days later, so it stays in date after the others.
  const std::string overdue = persist(*db, make("consolidation_ready"), kNow);  // expires +3 days
  const std::string delivered = persist(*db, make("redundancy"), kNow);         // expires +7 days
  const std::string on_time = persist(*db, make("decay_review"), kNow + 4 * kDay);
  // The delivered row gets an expiry of 0 to show that expiry looks only at pending rows.
  exec_sql(*db, "UPDATE trigger_log SET status = 'delivered', expires_at = 0 WHERE trigger_id = '" +
                delivered + "'");
  // Overdue but not yet expired: still pending, still listed.
  EXPECT_EQ(must(db->get_pending_triggers(10)).size(), 2u);

  // expires_at equal to now is not overdue.
  EXPECT_EQ(must(triggers::expire_triggers(*db, kNow + 3 * kDay)), 0u);
  // One second past its expiry the consolidation row is moved, and the call returns 1 for it.
  EXPECT_EQ(must(triggers::expire_triggers(*db, kNow + 3 * kDay + 1)), 1u);
  std::vector<PersistedTrigger> pending = must(db->get_pending_triggers(10));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].trigger_id, on_time);
  EXPECT_EQ(query_text(*db, "SELECT status FROM trigger_log WHERE trigger_id = '" + overdue + "'"),
            "expired");
  EXPECT_EQ(query_text(*db, "SELECT status FROM trigger_log WHERE trigger_id = '" + delivered + "'"),
            "delivered");
  EXPECT_EQ(ops(*db, "trigger_fire"), 3);  // expiry logs nothing
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog"), 3);
}

TEST(TriggerStore, PendingComesMostUrgentFirstAndHistoryNewestFirst) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  // Two rows share type a but differ in rids, so their keys (a and a:x) differ and neither cools
  // the other down.
  persist(*db, make("a", {}, 0.2), kNow);
  persist(*db, make("b", {}, 0.9), kNow + 1);
  persist(*db, make("a", {"x"}, 0.5), kNow + 2);
  auto types = [](const std::vector<PersistedTrigger>& rows) {
    std::vector<double> out;
    for (const auto& r : rows) out.push_back(r.urgency);
    return out;
  };
  // Pending rows come highest urgency first, and the limit cuts from the front.
  EXPECT_EQ(types(must(db->get_pending_triggers(10))), (std::vector<double>{0.9, 0.5, 0.2}));
  EXPECT_EQ(types(must(db->get_pending_triggers(2))), (std::vector<double>{0.9, 0.5}));
  // History comes newest created first; the type filter matches exactly, so A finds nothing and a
  // limit of 0 returns nothing.
  EXPECT_EQ(types(must(db->get_trigger_history(std::nullopt, 10))),
            (std::vector<double>{0.5, 0.9, 0.2}));
  EXPECT_EQ(types(must(db->get_trigger_history(std::string("a"), 10))),
            (std::vector<double>{0.5, 0.2}));
  EXPECT_TRUE(must(db->get_trigger_history(std::string("A"), 10)).empty());
  EXPECT_TRUE(must(db->get_trigger_history(std::nullopt, 0)).empty());
  // A limit of UINT64_MAX is accepted and returns every row.
  EXPECT_EQ(must(db->get_pending_triggers(UINT64_MAX)).size(), 3u);
}

TEST(TriggerStore, ColumnsThatAreNotTheirJsonShapeReadAsEmpty) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  const std::string a = persist(*db, make("a"), kNow);
  const std::string b = persist(*db, make("b"), kNow + 1);
  // Row a gets texts that do not parse. Row b gets valid JSON of the wrong shape: an array of
  // numbers for rids and an array for context.
  exec_sql(*db, "UPDATE trigger_log SET source_rids = 'not json', context = '{oops' WHERE trigger_id = '" + a + "'");
  exec_sql(*db, "UPDATE trigger_log SET source_rids = '[1, 2]', context = '[1, \"two\"]' WHERE trigger_id = '" + b + "'");
  std::vector<PersistedTrigger> rows = must(db->get_trigger_history(std::nullopt, 10));
  ASSERT_EQ(rows.size(), 2u);
  // rows[0] is the newer row b: its numeric rid array reads as empty while its array context is
  // returned as stored. Row a's unparsable texts read as an empty list and an empty object.
  EXPECT_TRUE(rows[0].source_rids.empty());
  EXPECT_EQ(rows[0].context, json::parse("[1, \"two\"]").value());
  EXPECT_TRUE(rows[1].source_rids.empty());
  EXPECT_EQ(rows[1].context, json::Value::object());

  // A column of the wrong storage class fails the read.
  exec_sql(*db, "UPDATE trigger_log SET urgency = x'00' WHERE trigger_id = '" + a + "'");
  auto failed = db->get_trigger_history(std::nullopt, 10);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), QuorbinDbError::Kind::Database);
}

// ---- life cycle ---------------------------------------------------------------------

struct MoveCase {
  // One life-cycle case: the move, the starting status, whether the move succeeds, and what a
  // success writes: the new status, the time column stamped, the oplog type and the payload key
  // for the time.
  TriggerMove move;
  const char* from;    // the row's status before the move; "missing": no such id
  bool moves;
  const char* to;
  const char* time_column;
  const char* op_type;
  const char* time_key;
};

// Gives each move a lowercase name for the generated test names.
const char* move_name(TriggerMove m) {
  switch (m) {
    case TriggerMove::Deliver: return "deliver";
    case TriggerMove::Acknowledge: return "acknowledge";
    case TriggerMove::Act: return "act";
    case TriggerMove::Dismiss: return "dismiss";
  }
  return "?";
}

// Dispatches a move to the matching engine call; each returns whether the row changed.
Result<bool> request(QuorbinDB& db, TriggerMove move, const std::string& id) {
  switch (move) {
    case TriggerMove::Deliver: return db.deliver_trigger(id);
    case TriggerMove::Acknowledge: return db.acknowledge_trigger(id);
    case TriggerMove::Act: return db.act_on_trigger(id);
    case TriggerMove::Dismiss: return db.dismiss_trigger(id);
  }
  return false;
}

std::vector<MoveCase> all_move_cases() {
  // Each rule lists the statuses its move is allowed from; crossing the four rules with all seven
  // start statuses, missing included, gives 28 cases.
  struct Rule {
    TriggerMove move;
    std::vector<std::string> allowed;
    const char *to, *column, *op, *key;
  };
  // Dismiss stamps acted_at, while its payload names the time dismissed_at.
  const std::vector<Rule> rules = {
      {TriggerMove::Deliver, {"pending"}, "delivered", "delivered_at", "trigger_deliver", "delivered_at"},
      {TriggerMove::Acknowledge, {"delivered"}, "acknowledged", "acknowledged_at", "trigger_ack",
       "acknowledged_at"},
      {TriggerMove::Act, {"delivered", "acknowledged"}, "acted", "acted_at", "trigger_act", "acted_at"},
      {TriggerMove::Dismiss, {"pending", "delivered", "acknowledged"}, "dismissed", "acted_at",
       "trigger_dismiss", "dismissed_at"},
  };
  static const char* kStatuses[] = {"pending", "delivered", "acknowledged", "acted",
                                    "dismissed", "expired",   "missing"};
  std::vector<MoveCase> cases;
  for (const Rule& r : rules) {
    for (const char* status : kStatuses) {
      const bool allowed = std::find(r.allowed.begin(), r.allowed.end(), status) != r.allowed.end();
      cases.push_back({r.move, status, allowed, r.to, r.column, r.op, r.key});
    }
  }
  return cases;
}

class LifeCycle : public ::testing::TestWithParam<MoveCase> {};

TEST_P(LifeCycle, MoveSucceedsExactlyFromItsAllowedStatuses) {
  const MoveCase& c = GetParam();
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  std::string id = persist(*db, make("redundancy"));
  // Both earlier time columns are planted with small values, so a later check can tell whether a
  // move overwrote them.
  exec_sql(*db, "UPDATE trigger_log SET status = '" + std::string(c.from) +
                "', delivered_at = 11.0, acknowledged_at = 12.0 WHERE trigger_id = '" + id + "'");
  // In the missing case the row stays, but the move is asked for an id that does not exist.
  if (std::string(c.from) == "missing") id = "no-such-trigger";
  const int64_t ops_before = query_int(*db, "SELECT COUNT(*) FROM oplog");
  // Status and acted_at together capture the row, so a refused move can be shown to change
  // nothing.
  const std::string before = query_text(*db, "SELECT status || acted_at FROM trigger_log");

  EXPECT_EQ(must(request(*db, c.move, id)), c.moves);

  if (!c.moves) {
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog"), ops_before);
    EXPECT_EQ(query_text(*db, "SELECT status || acted_at FROM trigger_log"), before);
    return;
  }
  EXPECT_EQ(query_text(*db, "SELECT status FROM trigger_log"), c.to);
  // Read as a double because the payload must hold the same number.
  const double stamped = query_real(*db, std::string("SELECT ") + c.time_column + " FROM trigger_log");
  EXPECT_GT(stamped, 1e9);  // now, not one of the planted values
  // The other time columns keep what they held.
  if (std::string(c.time_column) != "delivered_at") {
    EXPECT_EQ(query_text(*db, "SELECT delivered_at FROM trigger_log"), "11.0");
  }
  if (std::string(c.time_column) != "acknowledged_at") {
    EXPECT_EQ(query_text(*db, "SELECT acknowledged_at FROM trigger_log"), "12.0");
  }

  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog"), ops_before + 1);
  // The newest oplog row targets the moved trigger.
  EXPECT_EQ(query_text(*db, "SELECT target_rid FROM oplog ORDER BY rowid DESC"), id);
  const json::Value payload =
      must(json::parse(query_text(*db, std::string("SELECT payload FROM oplog WHERE op_type = '") +
                                           c.op_type + "'")));
  // The payload holds only the time, under the move's key, and the id.
  EXPECT_EQ(payload, (json::Value{{c.time_key, stamped}, {"trigger_id", id}}));
}

INSTANTIATE_TEST_SUITE_P(EveryMoveFromEveryStatus, LifeCycle, ::testing::ValuesIn(all_move_cases()),
                         [](const ::testing::TestParamInfo<MoveCase>& info) {
                           return std::string(move_name(info.param.move)) + "_from_" + info.param.from;
                         });

TEST(LifeCycle, OfConcurrentMovesOnOneTriggerOnlyOneWins) {
  // Two handles on one file database; the first handle is shared by two threads, so three
  // contenders race each round.
  TempDir dir;
  const std::string path = dir.file("race.db");
  auto first = must(QuorbinDB::open_new(path, 4));
  auto second = must(QuorbinDB::open_new(path, 4));
  for (int round = 0; round < 20; ++round) {
    // Each round uses a new type, so rows from earlier rounds do not cool the new trigger down.
    const std::string id = persist(*first, make("r" + std::to_string(round)));
    must(first->deliver_trigger(id));
    // go holds all three threads until every one has been started, so their calls overlap as much
    // as possible.
    std::atomic<int> wins{0};
    std::atomic<bool> go{false};
    // One act and two dismisses race on a delivered trigger; both moves are allowed from
    // delivered, but only one may succeed.
    auto contender = [&](QuorbinDB& db, bool act) {
      while (!go.load()) std::this_thread::yield();
      Result<bool> moved = act ? db.act_on_trigger(id) : db.dismiss_trigger(id);
      if (must(std::move(moved))) wins.fetch_add(1);
    };
    std::thread a(contender, std::ref(*first), true);
    std::thread b(contender, std::ref(*second), false);
    std::thread c(contender, std::ref(*first), false);
    go.store(true);
    a.join();
    b.join();
    c.join();
    // Exactly one call reports true, and exactly one act-or-dismiss operation is logged for the
    // id.
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(query_int(*first, "SELECT COUNT(*) FROM oplog WHERE op_type IN ('trigger_act', "
                                "'trigger_dismiss') AND target_rid = '" + id + "'"),
              1);
  }
}

TEST(LifeCycle, AMoveLostToAnEarlierMoveReturnsFalse) {
  TempDir dir;
  const std::string path = dir.file("lost.db");
  auto agent = must(QuorbinDB::open_new(path, 4));
  auto other = must(QuorbinDB::open_new(path, 4));
  const std::string id = persist(*agent, make("redundancy"));
  // The agent saw it pending; another handle dismissed it in between.
  EXPECT_EQ(must(agent->get_pending_triggers(10)).size(), 1u);
  EXPECT_TRUE(must(other->dismiss_trigger(id)));
  // Deliver needs a pending row; this one is already dismissed, so the call returns false without
  // an error and logs nothing.
  EXPECT_FALSE(must(agent->deliver_trigger(id)));
  EXPECT_EQ(query_text(*agent, "SELECT status FROM trigger_log"), "dismissed");
  EXPECT_EQ(query_int(*agent, "SELECT COUNT(*) FROM oplog WHERE op_type = 'trigger_deliver'"), 0);
}

}  // namespace
}  // namespace quorbindb
