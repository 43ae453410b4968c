// Sessions: start, end, history, the active session per namespace, abandoning.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/engine/quorbindb.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::must;
using testing::query_int;
using testing::query_text;
using testing::TempDir;

constexpr size_t kDim = 8;

// Distinct seeds give distinct vectors of kDim values, so each recorded memory carries its own
// embedding.
std::vector<float> vec(float seed) { return testing::sine_vector(kDim, seed, 1.0f, 0.5f); }

// Records one episodic note in namespace ns with the given valence and seed and returns the new
// rid. A memory recorded while the namespace has a session in its map is tagged with that
// session's id, which several tests below rely on.
std::string rec(QuorbinDB& db, const std::string& ns, double valence, float seed) {
  return must(testing::record(db, "note", "episodic", 0.5, valence, 604800.0, json::Value::object(),
                        vec(seed), ns, 0.8, "general", "user", std::nullopt));
}

// Runs raw SQL on the engine's connection, outside the engine's API, so tests can plant rows or
// corrupt columns that the API would never write.
void exec(QuorbinDB& db, const std::string& sql) {
  auto w = db.conn();
  must(w->execute_batch(sql));
}

// Returns the payload of the newest oplog row of one op type, newest by highest rowid, parsed as
// JSON.
json::Value payload_of(QuorbinDB& db, const std::string& op_type) {
  return must(json::parse(query_text(
      db, "SELECT payload FROM oplog WHERE op_type = '" + op_type + "' ORDER BY rowid DESC")));
}

// Starting a session makes it the namespace's target for new memories, stores an active row with
// no end fields, and writes a session_start oplog entry.
TEST(Session, StartStoresTheRowMapsTheNamespaceAndLogs) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const json::Value meta = {{"purpose", "demo"}};
  const std::string id = must(db->session_start("ns", "client", meta));
  EXPECT_EQ(id.size(), 36u);
  // The one-argument overload reads the per-namespace map and yields only an id. The two-argument
  // overload returns the full Session row wrapped in a result.
  EXPECT_EQ(db->active_session(std::string("ns")), std::optional<std::string>(id));

  const std::optional<Session> s = must(db->active_session("ns", "client"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->session_id, id);
  EXPECT_EQ(s->namespace_, "ns");
  EXPECT_EQ(s->client_id, "client");
  EXPECT_EQ(s->status, "active");
  EXPECT_FALSE(s->ended_at.has_value());
  EXPECT_FALSE(s->summary.has_value());
  EXPECT_FALSE(s->avg_valence.has_value());
  EXPECT_EQ(s->memory_count, 0);
  EXPECT_TRUE(s->topics.empty());
  EXPECT_EQ(s->metadata, meta);
  // The row carries a 16-character hlc and the opening database's actor id as its origin.
  EXPECT_EQ(query_int(*db, "SELECT length(hlc) FROM sessions"), 16);
  EXPECT_EQ(query_text(*db, "SELECT origin_actor FROM sessions"), db->actor_id());

  EXPECT_EQ(query_text(*db, "SELECT target_rid FROM oplog WHERE op_type = 'session_start'"), id);
  // The payload is compared whole, so any extra key written by session_start would fail this
  // check.
  EXPECT_EQ(payload_of(*db, "session_start"),
            (json::Value{{"client_id", "client"},
                         {"namespace", "ns"},
                         {"session_id", id},
                         {"started_at", s->started_at}}));
  // The lookup by namespace and client is exact: another client in the same namespace finds
  // nothing.
  EXPECT_FALSE(must(db->active_session("ns", "other")).has_value());
}

// A second start for the same namespace and client fails with SessionConflict and writes neither a
// session row nor an oplog entry.
TEST(Session, OneActiveSessionPerNamespaceAndClient) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string first = must(db->session_start("ns", "a", json::Value::object()));
  auto again = db->session_start("ns", "a", json::Value::object());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), QuorbinDbError::Kind::SessionConflict);
  EXPECT_EQ(again.error().display(),
            "session conflict: active session already exists for namespace=ns, client_id=a");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'session_start'"), 1);
  // The failed start leaves the namespace map pointing at the first session.
  EXPECT_EQ(db->active_session(std::string("ns")), std::optional<std::string>(first));

  // Another client of the namespace may start one; it becomes the target.
  const std::string second = must(db->session_start("ns", "b", json::Value::object()));
  // The map holds one id per namespace, so the latest start replaces the entry for client a.
  EXPECT_EQ(db->active_session(std::string("ns")), std::optional<std::string>(second));
  const std::string rid = rec(*db, "ns", 0, 1);
  // The new memory is tagged with the session that the map names, not with the session of client
  // a.
  EXPECT_EQ(must(db->get(rid))->session_id, std::optional<std::string>(second));

  // Ending the newer one leaves the namespace without a target although the
  // older session is still active in the table.
  must(db->session_end(second, std::nullopt));
  // Ending the mapped session clears the namespace entry rather than falling back to the
  // still-active session a.
  EXPECT_FALSE(db->active_session(std::string("ns")).has_value());
  EXPECT_TRUE(must(db->active_session("ns", "a")).has_value());
  const std::string later = rec(*db, "ns", 0, 2);
  // With no mapped session the new memory gets no session id. Session a's memory_count stays 0
  // because neither memory was linked to it.
  EXPECT_FALSE(must(db->get(later))->session_id.has_value());
  EXPECT_EQ(query_int(*db, "SELECT memory_count FROM sessions WHERE session_id = '" + first + "'"), 0);

  // After an end, the pair may start afresh.
  EXPECT_TRUE(db->session_start("ns", "b", json::Value::object()).ok());
}

TEST(Session, EndCountsAveragesAndSummarises) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string id = must(db->session_start("default", "c", json::Value::object()));
  rec(*db, "default", 0.5, 1);
  const std::string forgotten = rec(*db, "default", -0.1, 2);
  must(db->forget(forgotten));  // still counted: every memory linked to the session
  RecordInput in;
  in.text = "talked to Quentin Blake about Zyx";
  in.memory_type = "episodic";
  in.embedding = vec(3);
  in.namespace_ = "default";
  in.valence = 0.2;
  // record_batch names no session, yet the memory still joins the namespace's active session, as
  // the count of 3 shows. Its text supplies both topics.
  must(db->record_batch({in}));
  // started_at is read before the end, so the duration can be checked against ended_at minus this
  // value.
  const double started = must(db->active_session("default", "c"))->started_at;

  const SessionSummary summary = must(db->session_end(id, std::string("good talk")));
  EXPECT_EQ(summary.session_id, id);
  EXPECT_EQ(summary.memory_count, 3);
  EXPECT_NEAR(summary.avg_valence, 0.2, 1e-12);
  std::vector<std::string> topics = summary.topics;
  // Only the set of topics is pinned down, not their order.
  std::sort(topics.begin(), topics.end());
  EXPECT_EQ(topics, (std::vector<std::string>{"Quentin Blake", "Zyx"}));
  EXPECT_GE(summary.duration_secs, 0.0);

  // History also returns ended sessions; this is the only session for the pair.
  const Session s = must(db->session_history("default", "c", 10)).at(0);
  EXPECT_EQ(s.status, "ended");
  EXPECT_EQ(s.summary, std::optional<std::string>("good talk"));
  EXPECT_EQ(s.memory_count, 3);
  ASSERT_TRUE(s.ended_at.has_value());
  // duration_secs equals the stored ended_at minus started_at exactly, so both are computed from
  // the same timestamps.
  EXPECT_DOUBLE_EQ(summary.duration_secs, *s.ended_at - started);
  EXPECT_EQ(s.avg_valence, std::optional<double>(summary.avg_valence));
  EXPECT_EQ(s.topics, summary.topics);
  EXPECT_FALSE(db->active_session(std::string("default")).has_value());

  EXPECT_EQ(query_text(*db, "SELECT target_rid FROM oplog WHERE op_type = 'session_end'"), id);
  const json::Value payload = payload_of(*db, "session_end");
  EXPECT_EQ(payload, (json::Value{{"avg_valence", summary.avg_valence},
                                  {"duration_secs", summary.duration_secs},
                                  {"ended_at", *s.ended_at},
                                  {"memory_count", 3},
                                  {"session_id", id}}));
  // memory_count must serialise as a JSON integer even though the rest of the payload holds
  // doubles.
  EXPECT_TRUE(payload["memory_count"].is_number_integer());
}

// With no memories, the average is 0.0, the topics are stored as the JSON text [] and a missing
// summary is stored as SQL NULL.
TEST(Session, EmptySessionEndsWithZeroes) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string id = must(db->session_start("default", "c", json::Value::object()));
  const SessionSummary summary = must(db->session_end(id, std::nullopt));
  EXPECT_EQ(summary.memory_count, 0);
  EXPECT_EQ(summary.avg_valence, 0.0);
  EXPECT_TRUE(summary.topics.empty());
  EXPECT_EQ(query_text(*db, "SELECT topics FROM sessions"), "[]");
  EXPECT_EQ(query_text(*db, "SELECT typeof(summary) FROM sessions"), "null");
}

// A second end of the same session still computes a summary and logs a second session_end, but the
// stored ended_at and summary keep their first values.
TEST(Session, EndingTwiceSummarisesTwiceButKeepsTheFirstEnd) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string id = must(db->session_start("default", "c", json::Value::object()));
  must(db->session_end(id, std::string("first")));
  // printf with 17 significant digits captures the whole double, so the later comparison catches
  // any change to ended_at.
  const std::string ended = query_text(*db, "SELECT printf('%.17g', ended_at) FROM sessions");
  const SessionSummary again = must(db->session_end(id, std::string("second")));
  EXPECT_EQ(again.session_id, id);
  EXPECT_EQ(query_text(*db, "SELECT printf('%.17g', ended_at) FROM sessions"), ended);
  EXPECT_EQ(query_text(*db, "SELECT summary FROM sessions"), "first");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'session_end'"), 2);
}

// An unknown id fails with kind Database, and nothing reaches the oplog.
TEST(Session, EndingAnUnknownSessionIsADatabaseErrorAndWritesNothing) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  auto r = db->session_end("missing", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuorbinDbError::Kind::Database);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog"), 0);
}

// 25 distinct names go in; both the returned summary and the stored JSON array stop at 20 topics.
TEST(Session, TopicsStopAtTwenty) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string id = must(db->session_start("default", "c", json::Value::object()));
  std::vector<RecordInput> inputs;
  for (int i = 0; i < 25; ++i) {
    RecordInput in;
    // For i from 0 to 24, the names run from PersonA to PersonY, each a distinct capitalised word.
    in.text = "met Person" + std::string(1, static_cast<char>('A' + i)) + " today";
    in.memory_type = "episodic";
    in.embedding = vec(static_cast<float>(i));
    in.namespace_ = "default";
    inputs.push_back(std::move(in));
  }
  must(db->record_batch(inputs));
  EXPECT_EQ(must(db->session_end(id, std::nullopt)).topics.size(), 20u);
  EXPECT_EQ(query_int(*db, "SELECT json_array_length(topics) FROM sessions"), 20);
}

// Topics that are not JSON, not an array, or an array of non-strings all read back as an empty
// list, and unparseable metadata reads back as an empty object. A non-numeric started_at is not
// tolerated: the read fails with kind Database.
TEST(Session, UnreadableTopicsAndMetadataReadAsEmpty) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  must(db->session_start("default", "c", json::Value::object()));
  for (const char* topics : {"not json", "{\"a\":1}", "[1, 2]"}) {
    exec(*db, std::string("UPDATE sessions SET topics = '") + topics + "', metadata = 'nope'");
    const Session s = *must(db->active_session("default", "c"));
    EXPECT_TRUE(s.topics.empty()) << topics;
    EXPECT_EQ(s.metadata, json::Value::object());
  }
  exec(*db, "UPDATE sessions SET started_at = 'soon'");
  auto r = db->active_session("default", "c");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QuorbinDbError::Kind::Database);
}

// History for one namespace and client is ordered by started_at descending regardless of status.
// It honours a positive limit, returns both rows for -1, and excludes other clients.
TEST(Session, HistoryIsNewestFirstAcrossStatuses) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string a = must(db->session_start("ns", "c", json::Value::object()));
  must(db->session_end(a, std::nullopt));
  const std::string b = must(db->session_start("ns", "c", json::Value::object()));
  must(db->session_start("ns", "other-client", json::Value::object()));
  // The start times are forced so the order does not depend on clock resolution between the two
  // starts.
  exec(*db, "UPDATE sessions SET started_at = 100 WHERE session_id = '" + a + "'");
  exec(*db, "UPDATE sessions SET started_at = 200 WHERE session_id = '" + b + "'");

  auto ids = [](const std::vector<Session>& sessions) {
    std::vector<std::string> out;
    for (const Session& s : sessions) out.push_back(s.session_id);
    return out;
  };
  EXPECT_EQ(ids(must(db->session_history("ns", "c", 10))), (std::vector<std::string>{b, a}));
  EXPECT_EQ(ids(must(db->session_history("ns", "c", 1))), std::vector<std::string>{b});
  EXPECT_EQ(ids(must(db->session_history("ns", "c", -1))), (std::vector<std::string>{b, a}));
  EXPECT_TRUE(must(db->session_history("ns", "nobody", 10)).empty());
}

// Sessions started more than the given number of hours ago are marked abandoned and given an end
// time, and their namespaces leave the active map. No oplog entry is written, and the call returns
// how many sessions it abandoned.
TEST(Session, AbandoningStaleSessionsReloadsTheMap) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  const std::string old_one = must(db->session_start("n1", "c", json::Value::object()));
  const std::string fresh = must(db->session_start("n2", "c", json::Value::object()));
  // 7200 seconds is two hours, past the one-hour threshold used below.
  exec(*db, "UPDATE sessions SET started_at = started_at - 7200 WHERE session_id = '" + old_one + "'");
  const int64_t ops = query_int(*db, "SELECT COUNT(*) FROM oplog");

  EXPECT_EQ(must(db->session_abandon_stale(1.0)), 1u);
  EXPECT_EQ(query_text(*db, "SELECT status FROM sessions WHERE session_id = '" + old_one + "'"),
            "abandoned");
  EXPECT_EQ(query_int(*db, "SELECT ended_at IS NOT NULL FROM sessions WHERE session_id = '" +
                               old_one + "'"),
            1);
  EXPECT_FALSE(db->active_session(std::string("n1")).has_value());
  EXPECT_EQ(db->active_session(std::string("n2")), std::optional<std::string>(fresh));
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog"), ops);  // logs nothing

  // A second run finds nothing, because abandoned rows are no longer active.
  EXPECT_EQ(must(db->session_abandon_stale(1.0)), 0u);
  // Zero hours: everything started before now is stale.
  EXPECT_EQ(must(db->session_abandon_stale(0.0)), 1u);
  EXPECT_FALSE(db->active_session(std::string("n2")).has_value());
}

// Rows inserted straight into the table are not in the namespace map until abandon_stale reloads
// it. The row started at 1e12 is not stale and appears afterwards; the row started at 1 is far
// older than 24 hours and is abandoned.
TEST(Session, AbandoningPicksUpSessionsAddedBehindTheMapsBack) {
  auto db = must(QuorbinDB::open_new(":memory:", kDim));
  exec(*db, "INSERT INTO sessions (session_id, namespace, client_id, status, started_at) VALUES "
            "('raw', 'n3', 'c', 'active', 1e12), ('stale', 'n4', 'c', 'active', 1)");
  // A lookup does not consult the table for sessions missing from the map.
  EXPECT_FALSE(db->active_session(std::string("n3")).has_value());
  EXPECT_EQ(must(db->session_abandon_stale(24.0)), 1u);
  EXPECT_EQ(db->active_session(std::string("n3")), std::optional<std::string>("raw"));
}

// The active map is rebuilt from the file on open, so a memory recorded after reopening joins the
// session. The stored memory_count rises to 1 while the session is still active.
TEST(Session, ActiveSessionsSurviveAReopen) {
  TempDir dir;
  const std::string path = dir.file("s.db");
  std::string id;
  {
    auto db = must(QuorbinDB::open_new(path, kDim));
    id = must(db->session_start("ns", "c", json::Value::object()));
  }
  auto db = must(QuorbinDB::open_new(path, kDim));
  const std::string rid = rec(*db, "ns", 0, 1);
  EXPECT_EQ(must(db->get(rid))->session_id, std::optional<std::string>(id));
  EXPECT_EQ(query_int(*db, "SELECT memory_count FROM sessions"), 1);
}

}  // namespace
}  // namespace quorbindb
