// The think pass: its result, stamp and operation, session awareness, the
// cooldown across passes and the cap on returned triggers; and the shared
// number formatter its texts use.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/engine/cognition.h"
#include "core/engine/quorbindb.h"
#include "core/platform/log.h"
#include "core/platform/number_text.h"
#include "core/time.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using cognition::EndedSession;
using testing::exec_sql;
using testing::must;
using testing::query_int;
using testing::query_text;

// Exercises the engine's think pass on in-memory databases, along with the pure helpers it builds
// on: the fixed and shortest-fixed number formatters, the session-awareness trigger builder and
// the urgency sort. The pure tests pin the clock to kNow so gap arithmetic is exact. The pass
// tests use the real clock and fake a gap by rewriting a session's ended_at through SQL. Each pass
// test then checks what the pass leaves behind: the returned ThinkResult, the last_think_at meta
// stamp, the oplog rows, and the trigger_log rows that let a later pass hold a repeat back.
constexpr double kNow = 1'765'000'000.0;
// Seconds per hour; gaps below are given in hours and turned into seconds with it.
constexpr double kHour = 3600.0;

// Ends a session with the given summary, then moves its end `hours` back.
void end_session_hours_ago(QuorbinDB& db, double hours,
                           const std::optional<std::string>& summary = std::nullopt) {
  // The session is started and ended through the normal API so its summary and memory count are
  // recorded as the engine writes them; only the end time is rewritten afterwards.
  const std::string id = must(db.session_start("default", "cli", json::Value::object()));
  must(db.session_end(id, summary));
  // The new end time is relative to the real clock because the pass tests measure gaps against it,
  // e.g. 30 hours back is now minus 108000 seconds. shortest_fixed keeps the SQL literal free of
  // an exponent and exact to the double.
  exec_sql(db, "UPDATE sessions SET ended_at = " +
               number_text::shortest_fixed(time::now_secs() - hours * kHour) +
               " WHERE session_id = '" + id + "'");
}

// ---- number texts -------------------------------------------------------------------

TEST(NumberText, FixedRoundsTheExactBinaryValueTiesToEven) {
  // Rounding works on the exact binary value with ties to even: 2.5 goes down to 2, 3.5 goes up to
  // 4, and a negative value that rounds to zero keeps its sign.
  EXPECT_EQ(number_text::fixed(2.5, 0), "2");
  EXPECT_EQ(number_text::fixed(3.5, 0), "4");
  EXPECT_EQ(number_text::fixed(-0.5, 0), "-0");
  EXPECT_EQ(number_text::fixed(0.125, 2), "0.12");  // exactly representable: a tie
  EXPECT_EQ(number_text::fixed(0.375, 2), "0.38");
  EXPECT_EQ(number_text::fixed(1.005, 2), "1.00");  // just below 1.005 in binary
  EXPECT_EQ(number_text::fixed(0.72, 2), "0.72");
  // A carry can add a digit: 99.5 is a tie whose even neighbour is 100.
  EXPECT_EQ(number_text::fixed(99.5, 0), "100");
  // Non-finite values print as bare words, with no decimals appended.
  EXPECT_EQ(number_text::fixed(std::numeric_limits<double>::quiet_NaN(), 0), "nan");
  EXPECT_EQ(number_text::fixed(-std::numeric_limits<double>::infinity(), 2), "-inf");
  // The largest double has 309 integer digits; with two decimals the text adds a point and two
  // zeros, so 309 + 3 characters and no exponent form.
  EXPECT_EQ(number_text::fixed(std::numeric_limits<double>::max(), 2).size(), 309u + 3u);
}

// Checks against the C library's %.*f over 2000 random values and three decimal counts.
TEST(NumberText, FixedAgreesWithPrintf) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> dist(-1e6, 1e6);
  char buf[400];
  for (int i = 0; i < 2000; ++i) {
    // Dividing by a power of two, 1 up to 2^19, is exact, so each draw is shifted down by up to 19
    // binary places and small magnitudes with short binary fractions are covered.
    const double v = dist(rng) / static_cast<double>(1 << (i % 20));
    for (int decimals : {0, 2, 5}) {
      // The draws stay below 1e6 in size, so the printf text fits well inside the 400-byte buffer.
      std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
      ASSERT_EQ(number_text::fixed(v, decimals), buf) << v;
    }
  }
}

TEST(NumberText, ShortestFixedRoundTripsWithoutExponent) {
  // Whole values print with neither a fraction nor a trailing point.
  EXPECT_EQ(number_text::shortest_fixed(1765000000.0), "1765000000");
  EXPECT_EQ(number_text::shortest_fixed(1765000000.25), "1765000000.25");
  EXPECT_EQ(number_text::shortest_fixed(0.1), "0.1");
  // Large values are written out digit by digit rather than in exponent form.
  EXPECT_EQ(number_text::shortest_fixed(1e21), "1000000000000000000000");
  // The shortest text for the smallest subnormal puts its one digit at the 324th decimal place;
  // with the leading zero and the point that is 326 characters.
  EXPECT_EQ(number_text::shortest_fixed(std::numeric_limits<double>::denorm_min()).size(), 326u);
  std::mt19937_64 rng(11);
  // Draws of the size of Unix timestamps in seconds, the kind of value end_session_hours_ago
  // writes into SQL; each text must carry no exponent and parse back to the same double.
  std::uniform_real_distribution<double> dist(1.7e9, 1.8e9);
  for (int i = 0; i < 1000; ++i) {
    const double v = dist(rng);
    const std::string text = number_text::shortest_fixed(v);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos);
    ASSERT_EQ(std::stod(text), v);
  }
}

// ---- session awareness ------------------------------------------------------------

EndedSession ended(double hours_ago, std::string topics, std::optional<std::string> summary,
                   std::optional<double> valence) {
  // Builds an ended session hours_ago before kNow with a fixed id, client and memory count of 7,
  // so reasons can be compared word for word.
  EndedSession s;
  s.session_id = "s-1";
  s.client_id = "cli";
  s.ended_at = kNow - hours_ago * kHour;
  s.summary = std::move(summary);
  s.avg_valence = valence;
  s.memory_count = 7;
  s.topics = std::move(topics);
  return s;
}

// One row of the gap table: hours since the session ended, the expected urgency (0 meaning no
// trigger), and the exact reason text.
struct GapCase {
  double hours;
  double urgency;  // 0: no trigger
  const char* reason;
};

class SessionAwareness : public ::testing::TestWithParam<GapCase> {};

TEST_P(SessionAwareness, GapPicksUrgencyAndReason) {
  const GapCase& c = GetParam();
  // The topics column is a JSON text array of four names; the short-gap reason names only the
  // first three, while the context keeps all four.
  const auto t = cognition::session_awareness_trigger(
      ended(c.hours, R"(["rust", "tea", "chess", "go"])", "planned the trip", 0.25), kNow);
  if (c.urgency == 0) {
    EXPECT_FALSE(t.has_value());
    return;
  }
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->trigger_type, "session_awareness");
  EXPECT_EQ(t->suggested_action, "acknowledge");
  EXPECT_TRUE(t->source_rids.empty());
  // Urgency is compared exactly; the table only uses 0.3, 0.5 and 0.7.
  EXPECT_EQ(t->urgency, c.urgency);
  EXPECT_EQ(t->reason, c.reason);
  EXPECT_EQ(t->context, (json::Value{{"last_session_id", "s-1"},
                                     {"client_id", "cli"},
                                     {"gap_hours", c.hours},
                                     {"last_session_memory_count", 7},
                                     {"last_session_topics", {"rust", "tea", "chess", "go"}},
                                     {"last_session_summary", "planned the trip"},
                                     {"last_session_valence", 0.25}}));
}

// The rows bracket the bands: 3 and 4 hours give nothing, so the gap must exceed 4. From 4.5 to 24
// hours the user is welcomed back, and 4.5 is shown as 4h. At 30 and 72 hours the longer text with
// the summary is used, and at 100 hours urgency rises to 0.7.
INSTANTIATE_TEST_SUITE_P(
    Gaps, SessionAwareness,
    ::testing::Values(
        GapCase{3, 0, ""}, GapCase{4, 0, ""},
        GapCase{4.5, 0.3, "Welcome back (4h gap). Last session: 7 memories about rust, tea, chess."},
        GapCase{5, 0.3, "Welcome back (5h gap). Last session: 7 memories about rust, tea, chess."},
        GapCase{24, 0.3, "Welcome back (24h gap). Last session: 7 memories about rust, tea, chess."},
        GapCase{30, 0.5,
                "It's been 30 hours since your last session. Last time: 7 memories stored \u2014 "
                "planned the trip."},
        GapCase{72, 0.5,
                "It's been 72 hours since your last session. Last time: 7 memories stored \u2014 "
                "planned the trip."},
        GapCase{100, 0.7,
                "It's been 100 hours since your last session. Last time: 7 memories stored \u2014 "
                "planned the trip."}));

// Missing optional parts drop out of both reason and context: an empty topic list removes the
// about clause, no summary removes the dash clause, and a missing valence leaves its key out.
TEST(SessionAwarenessTexts, WithoutTopicsSummaryOrValenceTheirPartsAreLeftOut) {
  auto welcome = cognition::session_awareness_trigger(ended(5, "[]", std::nullopt, std::nullopt), kNow);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->reason, "Welcome back (5h gap). Last session: 7 memories.");
  EXPECT_FALSE(welcome->context.contains("last_session_summary"));
  EXPECT_FALSE(welcome->context.contains("last_session_valence"));

  // A topics text that is not JSON reads as an empty array instead of failing, and the valence is
  // still kept when the summary is absent.
  auto long_gap = cognition::session_awareness_trigger(ended(30, "not json", std::nullopt, 0.1), kNow);
  ASSERT_TRUE(long_gap);
  EXPECT_EQ(long_gap->reason,
            "It's been 30 hours since your last session. Last time: 7 memories stored.");
  EXPECT_EQ(long_gap->context["last_session_topics"], json::Value::array());
  EXPECT_EQ(long_gap->context["last_session_valence"], 0.1);

  EndedSession nan_end = ended(5, "[]", std::nullopt, std::nullopt);
  // With a NaN end time no trigger is returned, rather than one with a NaN gap.
  nan_end.ended_at = std::nan("");
  EXPECT_FALSE(cognition::session_awareness_trigger(nan_end, kNow));
}

TEST(SortByUrgency, HighestFirstKeepingTheOrderOfEqualsAndStoppingAtNaN) {
  // Builds triggers whose reason is their input index, so the order after sorting reads as a
  // string of indices.
  auto list = [](std::vector<double> urgencies) {
    std::vector<Trigger> out;
    for (size_t i = 0; i < urgencies.size(); ++i) {
      Trigger t;
      t.urgency = urgencies[i];
      t.reason = std::to_string(i);
      out.push_back(t);
    }
    return out;
  };
  auto order = [](const std::vector<Trigger>& ts) {
    std::string out;
    for (const Trigger& t : ts) out += t.reason;
    return out;
  };
  std::vector<Trigger> ts = list({0.3, 0.7, 0.3, 0.5, 0.7});
  cognition::sort_by_urgency(ts);
  // The two 0.7 entries at indices 1 and 4 come first in input order, then 0.5 at 3, then the two
  // 0.3 at 0 and 2: a stable descending sort.
  EXPECT_EQ(order(ts), "14302");
  // Each side of the NaN is sorted on its own; nothing crosses it.
  ts = list({0.1, 0.5, std::nan(""), 0.2, 0.9});
  cognition::sort_by_urgency(ts);
  // The NaN at index 2 stays in place; 0.1 and 0.5 before it become 1 then 0, and 0.2 and 0.9
  // after it become 4 then 3.
  EXPECT_EQ(order(ts), "10243");
}

// ---- the pass --------------------------------------------------------------------

TEST(Think, AFreshPassStampsLogsAndReportsZeros) {
  // A fresh in-memory database with nothing stored, so every step of the pass finds no work.
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  // Lives for the whole test so the span logged by the pass is captured and checked at the end.
  log::CapturingSink sink;
  const double before = time::now_secs();
  const ThinkResult r = must(db->think(ThinkConfig{}));
  const double after = time::now_secs();

  EXPECT_TRUE(r.triggers.empty());
  EXPECT_EQ(r.consolidation_count, 0u);
  EXPECT_EQ(r.conflicts_found, 0u);
  EXPECT_EQ(r.patterns_new, 0u);
  EXPECT_EQ(r.patterns_updated, 0u);
  EXPECT_EQ(r.expired_triggers, 0u);
  // The reported duration is bounded by the wall time measured around the call, with one
  // millisecond of slack for truncation.
  EXPECT_LE(r.duration_ms, static_cast<uint64_t>((after - before) * 1000) + 1);

  const std::string stamp = query_text(*db, "SELECT value FROM meta WHERE key = 'last_think_at'");
  // The stamp is stored as positional text, never with an exponent, and lies within the call's
  // wall-clock window.
  EXPECT_EQ(stamp.find_first_of("eE"), std::string::npos);
  EXPECT_GE(std::stod(stamp), before);
  EXPECT_LE(std::stod(stamp), after);

  // An empty pass still logs one think operation with no target, whose payload holds four zero
  // counts with sorted keys.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog"), 1);
  EXPECT_EQ(query_text(*db, "SELECT op_type FROM oplog"), "think");
  EXPECT_EQ(query_text(*db, "SELECT target_rid IS NULL FROM oplog"), "1");
  EXPECT_EQ(query_text(*db, "SELECT payload FROM oplog"),
            R"({"conflicts_found":0,"consolidation_count":0,"new_patterns":0,"triggers_count":0})");

  bool span_seen = false;
  // At least one captured event must be a span named think.
  for (const log::Event& e : sink.events()) span_seen |= e.span && e.message == "think";
  EXPECT_TRUE(span_seen);
}

TEST(Think, AReturningUserIsGreetedOnceAndTheSecondPassIsHeldBack) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  // 30 hours falls in the long-gap band, urgency 0.5, so the summary passed here appears after the
  // dash; the memory count is 0 because the session stored nothing.
  end_session_hours_ago(*db, 30, std::string("trip planning"));

  const ThinkResult first = must(db->think(ThinkConfig{}));
  ASSERT_EQ(first.triggers.size(), 1u);
  EXPECT_EQ(first.triggers[0].trigger_type, "session_awareness");
  EXPECT_EQ(first.triggers[0].urgency, 0.5);
  EXPECT_EQ(first.triggers[0].reason,
            "It's been 30 hours since your last session. Last time: 0 memories stored \u2014 "
            "trip planning.");
  // The stored greeting is logged as one trigger_fire operation and counted in the think payload.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'trigger_fire'"), 1);
  EXPECT_EQ(query_text(*db, "SELECT payload FROM oplog WHERE op_type = 'think'"),
            R"({"conflicts_found":0,"consolidation_count":0,"new_patterns":0,"triggers_count":1})");

  // The second pass finds the same ended session, but the first pass's pending greeting is still
  // in its cooldown. Nothing new is stored or returned, yet the pass still logs its own think
  // operation.
  const ThinkResult second = must(db->think(ThinkConfig{}));
  EXPECT_TRUE(second.triggers.empty());
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM trigger_log"), 1);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'trigger_fire'"), 1);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'think'"), 2);
}

// Judged hits that one learning run improves on: a relevant memory scored
// below an irrelevant one, padded to the 20 calls learning waits for.
void load_feedback(QuorbinDB& db) {
  // Builds a cache row whose infinite half-life means no decay, so its score before weighting is
  // just its importance.
  auto cached = [](double importance) {
    ScoringRow r;
    r.half_life = std::numeric_limits<double>::infinity();  // decay = importance
    r.importance = importance;
    r.consolidation_status = "active";
    r.memory_type = "episodic";
    r.namespace_ = "default";
    return r;
  };
  // m1 and m3 will be judged relevant and m2 irrelevant; m2's 0.85 score above m3's 0.4 is the
  // misordering a retrain can improve.
  EngineTestAccess::cache_insert(db, "m1", cached(0.9));
  EngineTestAccess::cache_insert(db, "m2", cached(0.2));
  EngineTestAccess::cache_insert(db, "m3", cached(0.8));
  auto judge = [&db](const char* rid, const char* feedback, double score) {
    must(testing::recall_feedback(db, std::string("deadline"), std::nullopt, rid, feedback, score,
                            std::nullopt));
  };
  judge("m1", "relevant", 0.9);
  judge("m2", "irrelevant", 0.85);
  judge("m3", "relevant", 0.4);
  // Seventeen more irrelevant judgements, on rids that are not cached, bring the total to 20.
  for (int i = 3; i < 20; ++i) judge(("gone-" + std::to_string(i)).c_str(), "irrelevant", 0.5);
}

TEST(Think, RetrainedWeightsComeBeforeTheGreetingAtEqualUrgency) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  load_feedback(*db);
  // A 5-hour gap gives a 0.3 greeting, the same urgency as the weights trigger.
  end_session_hours_ago(*db, 5);
  const ThinkResult r = must(db->think(ThinkConfig{}));
  ASSERT_EQ(r.triggers.size(), 2u);
  // At equal urgency the stable sort keeps production order, so the weights trigger must be
  // produced before the greeting to come first.
  EXPECT_EQ(r.triggers[0].trigger_type, "weights_updated");
  EXPECT_EQ(r.triggers[0].reason, "Scoring weights optimized from recall feedback");
  EXPECT_EQ(r.triggers[0].urgency, 0.3);
  EXPECT_EQ(r.triggers[0].suggested_action, "acknowledge");
  EXPECT_EQ(r.triggers[0].context, json::Value::object());
  EXPECT_EQ(r.triggers[1].trigger_type, "session_awareness");
  // The learning run during the pass stored generation 1 of the weights.
  EXPECT_EQ(must(db->load_learned_weights()).generation, 1);

  // max_triggers 1 returns the first; both are stored.
  exec_sql(*db, "UPDATE trigger_log SET status = 'acted'");
  // Setting both rows to acted ends their hold, so this pass stores both kinds again as pending
  // while returning only one.
  ThinkConfig one;
  one.max_triggers = 1;
  const ThinkResult capped = must(db->think(one));
  ASSERT_EQ(capped.triggers.size(), 1u);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM trigger_log WHERE status = 'pending'"), 2);
}

TEST(Think, TriggersCutByTheCapAreStoredAndReadable) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  end_session_hours_ago(*db, 5);
  ThinkConfig config;
  // A cap of zero returns nothing, and the think payload counts only returned triggers; the
  // greeting is still stored and readable as pending.
  config.max_triggers = 0;
  const ThinkResult r = must(db->think(config));
  EXPECT_TRUE(r.triggers.empty());
  EXPECT_EQ(query_text(*db, "SELECT payload FROM oplog WHERE op_type = 'think'"),
            R"({"conflicts_found":0,"consolidation_count":0,"new_patterns":0,"triggers_count":0})");
  std::vector<PersistedTrigger> pending = must(db->get_pending_triggers(10));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].trigger_type, "session_awareness");
  EXPECT_EQ(pending[0].reason, "Welcome back (5h gap). Last session: 0 memories.");
}

TEST(Think, ExpiresOverduePendingTriggersFirst) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  end_session_hours_ago(*db, 5);
  must(db->think(ThinkConfig{}));
  // Moves the stored greeting's expiry far into the past so the next pass expires it before
  // producing triggers.
  exec_sql(*db, "UPDATE trigger_log SET expires_at = 1.0");
  const ThinkResult r = must(db->think(ThinkConfig{}));
  EXPECT_EQ(r.expired_triggers, 1u);
  // The expired trigger no longer holds the greeting back.
  ASSERT_EQ(r.triggers.size(), 1u);
  // Ordered by creation, the old row reads expired and the new greeting pending.
  EXPECT_EQ(query_text(*db, "SELECT group_concat(status, ',') FROM (SELECT status FROM "
                            "trigger_log ORDER BY created_at)"),
            "expired,pending");
}

TEST(Think, AnEndedSessionWithoutEndTimeIsNoSessionAndThePassSucceeds) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  end_session_hours_ago(*db, 50);
  // Clearing ended_at leaves a session row the pass does not treat as ended, so there is no
  // greeting and no error.
  exec_sql(*db, "UPDATE sessions SET ended_at = NULL");
  const ThinkResult r = must(db->think(ThinkConfig{}));
  EXPECT_TRUE(r.triggers.empty());
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM trigger_log"), 0);
}

TEST(Think, AFailingStepEndsThePassAndEarlierWritesStay) {
  auto db = must(QuorbinDB::open_new(":memory:", 4));
  end_session_hours_ago(*db, 5);
  // The meta stamp (step 14) fails once the triggers are stored.
  exec_sql(*db, "CREATE TRIGGER no_stamp BEFORE INSERT ON meta BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The failure surfaces as a Database error. The trigger row written earlier is kept, not rolled
  // back, and no think operation is logged.
  auto r = db->think(ThinkConfig{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuorbinDbError::Kind::Database);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM trigger_log"), 1);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'think'"), 0);
}

}  // namespace
}  // namespace quorbindb
