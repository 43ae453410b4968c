// Caller text outside the memories table under a key: sealed where it is
// stored, clear where the engine and replication read it, and rows written
// before sealing read back as they are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/hlc.h"
#include "core/cognition/patterns.h"
#include "core/cognition/triggers.h"
#include "core/distributed/conflict.h"
#include "core/distributed/replication.h"
#include "core/engine/quorbindb.h"
#include "core/engine/sealing.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::must;
using testing::query_int;
using testing::query_text;

// Embedding width for every database opened here; rec builds its vectors at this size.
constexpr size_t kDim = 4;

// A fixed master key, so every keyed database in these tests is opened with the same one.
Key32 master_key() {
  Key32 k;
  k.fill(0x5a);
  return k;
}

// keyed picks an encrypted in-memory database under master_key, otherwise a plain one; each call
// opens a fresh, separate database.
std::shared_ptr<QuorbinDB> open_db(bool keyed) {
  return keyed ? must(QuorbinDB::new_encrypted(":memory:", kDim, master_key()))
               : must(QuorbinDB::open_new(":memory:", kDim));
}

std::string rec(QuorbinDB& db, const std::string& text, const json::Value& metadata,
                float axis = 0) {
  // A one-hot vector on the axis truncated and wrapped modulo kDim: axis 2 sets v[2], axis 5 wraps
  // to v[1]. Tests pass distinct axes so their records get different vectors.
  std::vector<float> v(kDim, 0.0f);
  v[static_cast<size_t>(axis) % kDim] = 1.0f;
  return must(testing::record(db, text, "episodic", 0.5, 0.0, 604800.0, metadata, v, "default",
                              0.8, "general", "user", std::nullopt));
}

// The stored payload of the last row of `op_type`, as SQL reads it.
json::Value stored_payload(QuorbinDB& db, const std::string& op_type) {
  // The row with the greatest hlc is taken; op_type is spliced into the SQL text, so callers pass
  // only fixed type names.
  return must(json::parse(query_text(
      db, "SELECT payload FROM oplog WHERE op_type = '" + op_type + "' ORDER BY hlc DESC LIMIT 1")));
}

json::Value opened_payload(QuorbinDB& db, const std::string& op_type) {
  // open_payload is given the op type because which fields are sealed depends on it: under record,
  // text and metadata are sealed while rid, namespace and importance stay clear.
  return must(sealing::open_payload(db, op_type, stored_payload(db, op_type)));
}

// ---- operation-log payloads ----

TEST(SealedPayloads, CallerTextIsSealedAndTheRestStaysClear) {
  auto db = open_db(true);
  const std::string rid = rec(*db, "the violet lighthouse", {{"hint", "saffron"}});
  const json::Value stored = stored_payload(*db, "record");
  // Sealed fields are replaced in place by a sealed value, while the engine's own fields keep
  // their clear values beside them.
  EXPECT_TRUE(sealing::is_sealed_field(stored["text"]));
  EXPECT_TRUE(sealing::is_sealed_field(stored["metadata"]));
  EXPECT_EQ(stored["rid"], rid);
  EXPECT_EQ(stored["namespace"], "default");
  EXPECT_EQ(stored["importance"], 0.5);
  // Searching the whole dumped payload for the words shows neither sealed field leaks its text in
  // any form.
  EXPECT_EQ(stored.dump().find("violet"), std::string::npos);
  EXPECT_EQ(stored.dump().find("saffron"), std::string::npos);

  // Opening restores both the text and the metadata object exactly.
  const json::Value opened = opened_payload(*db, "record");
  EXPECT_EQ(opened["text"], "the violet lighthouse");
  EXPECT_EQ(opened["metadata"], (json::Value{{"hint", "saffron"}}));
}

TEST(SealedPayloads, EveryWriterOfCallerTextReadsBackInClear) {
  auto db = open_db(true);
  const std::string a = rec(*db, "first side", json::Value::object(), 0);
  const std::string b = rec(*db, "second side", json::Value::object(), 1);
  const std::string c = rec(*db, "third side", json::Value::object(), 2);

  // The correction carries a new text and a note; the fields left as nullopt are not exercised
  // here.
  CorrectInput correction{c, "third side, fixed", std::nullopt, std::nullopt,
                          std::vector<float>{0, 0, 1, 0}, std::string("a typo")};
  must(db->correct(correction));
  const json::Value corrected = opened_payload(*db, "correct");
  EXPECT_EQ(corrected["text"], "third side, fixed");
  EXPECT_EQ(corrected["correction_note"], "a typo");
  // The correct op records the replaced text inside its metadata, so the old wording is sealed
  // along with the new.
  EXPECT_EQ(corrected["metadata"]["original_text"], "third side");

  const Conflict conflict = must(conflict::create_conflict(
      *db, ConflictType::IdentityFact, a, b, std::string("alice"), std::string("lives_in"),
      "they disagree"));
  // detection_reason is sealed in storage; after opening, the entity name comes back as given.
  EXPECT_TRUE(sealing::is_sealed_field(stored_payload(*db, "conflict_detect")["detection_reason"]));
  EXPECT_EQ(opened_payload(*db, "conflict_detect")["detection_reason"], "they disagree");
  EXPECT_EQ(opened_payload(*db, "conflict_detect")["entity"], "alice");

  // A merge resolution carries caller-written new text and a note, both expected back in clear;
  // the strategy name is checked too.
  ConflictResolutionInput merge{"merge", std::nullopt, std::string("one merged side"),
                                std::string("settled by hand")};
  must(db->resolve_conflict(conflict.conflict_id, merge));
  const json::Value resolved = opened_payload(*db, "conflict_resolve");
  EXPECT_EQ(resolved["new_text"], "one merged side");
  EXPECT_EQ(resolved["resolution_note"], "settled by hand");
  EXPECT_EQ(resolved["strategy"], "merge");

  // Trigger reason, context and source rids all round-trip through the trigger_fire payload.
  Trigger trigger;
  trigger.trigger_type = "redundancy";
  trigger.reason = "two memories say the same";
  trigger.context = {{"summary", "a private summary"}};
  trigger.source_rids = {a};
  must(triggers::persist_trigger(*db, trigger, 1.0));
  const json::Value fired = opened_payload(*db, "trigger_fire");
  EXPECT_EQ(fired["reason"], "two memories say the same");
  EXPECT_EQ(fired["context"], trigger.context);
  EXPECT_EQ(fired["source_rids"], json::Value::array({a}));

  // Nothing any of them wrote is readable in the log itself.
  const std::string all = query_text(*db, "SELECT group_concat(payload, ' ') FROM oplog");
  // Each fragment comes from a different writer above, so a missing seal fails with that fragment
  // named in the message.
  for (const char* secret : {"first side", "fixed", "a typo", "disagree", "merged side",
                             "by hand", "say the same", "private summary"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

TEST(SealedPayloads, AnOpTypeTheEngineDoesNotKnowIsSealedWhole) {
  auto db = open_db(true);
  // A type the engine has no field list for gets every field sealed, including the number n.
  must(db->log_op("custom_note", std::nullopt, {{"a", "hidden words"}, {"n", 3}}, std::nullopt));
  const json::Value stored = stored_payload(*db, "custom_note");
  EXPECT_TRUE(sealing::is_sealed_field(stored["a"]));
  EXPECT_TRUE(sealing::is_sealed_field(stored["n"]));
  // Opening restores n as the number 3, not as text.
  EXPECT_EQ(opened_payload(*db, "custom_note"), (json::Value{{"a", "hidden words"}, {"n", 3}}));
}

TEST(SealedPayloads, CategoryLearningStillCountsDiffWordsInSql) {
  // The diff words of "conflict_reclassify" stay clear, so the engine's
  // json_extract over them keeps working under a key.
  auto db = open_db(true);
  // The diff words are stored as JSON arrays; the query below matches the array text with LIKE,
  // which only works while they are clear.
  must(db->log_op("conflict_reclassify", std::string("c1"),
                  {{"conflict_id", "c1"}, {"diff_a", {"aws"}}, {"diff_b", {"gcp"}}}, std::nullopt));
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'conflict_reclassify' AND "
                           "json_extract(payload, '$.diff_a') LIKE '%aws%'"),
            1);
}

TEST(SealedPayloads, WithoutAKeyPayloadsAreStoredAndReadAsGiven) {
  auto db = open_db(false);
  // A caller's value of the sealed shape is its own value here; it is kept
  // escaped, so the file reads the same should it gain a key.
  const json::Value shaped = {{"$sealed", "not base64!"}};
  rec(*db, "plain words", shaped);
  const json::Value stored = stored_payload(*db, "record");
  EXPECT_EQ(stored["text"], "plain words");
  // Here the metadata becomes {"$sealed": [{"$sealed": "not base64!"}]}, while the text field
  // stays as given.
  EXPECT_EQ(stored["metadata"], (json::Value{{"$sealed", json::Value::array({shaped})}}));
  json::Value expected = stored;
  expected["metadata"] = shaped;
  // open_payload returns the stored payload with only the wrapped metadata restored to the
  // caller's value.
  EXPECT_EQ(must(sealing::open_payload(*db, "record", stored)), expected);
}

TEST(SealedPayloads, ClearPayloadsOfOlderFilesOpenAsTheyAre) {
  auto db = open_db(true);
  const json::Value clear = {{"metadata", {{"k", "v"}}}, {"rid", "r1"}, {"text", "old words"}};
  // Under a key, a payload with no sealed fields opens unchanged, both as a JSON value and as text
  // through open_payload_text.
  EXPECT_EQ(must(sealing::open_payload(*db, "record", clear)), clear);
  EXPECT_EQ(must(sealing::open_payload_text(*db, "record", R"({"rid":"r1","text":"old words"})")),
            R"({"rid":"r1","text":"old words"})");
}

TEST(SealedPayloads, SealingForAPeerRoundTripsAndATamperedFieldIsRefused) {
  auto db = open_db(true);
  const json::Value peer = {{"rid", "r9"}, {"text", "from a peer"}, {"metadata", nullptr}};
  // seal_payload applies the per-type rule for record to a payload from outside; the null metadata
  // is sealed too and opens back to null.
  json::Value sealed = must(sealing::seal_payload(*db, "record", peer));
  EXPECT_TRUE(sealing::is_sealed_field(sealed["text"]));
  EXPECT_TRUE(sealing::is_sealed_field(sealed["metadata"]));
  EXPECT_EQ(must(sealing::open_payload(*db, "record", sealed)), peer);

  // Another database's key does not open it.
  auto other = open_db(true);
  auto foreign = sealing::open_payload(*other, "record", sealed);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().kind(), QuorbinDbError::Kind::Encryption);

  // Character 20 of the sealed body is swapped (A becomes B, anything else becomes A), so the body
  // always changes; opening must then fail with an Encryption error rather than return altered
  // text.
  std::string body = sealed["text"]["$sealed"].get<std::string>();
  body[20] = body[20] == 'A' ? 'B' : 'A';
  sealed["text"]["$sealed"] = body;
  auto opened = sealing::open_payload(*db, "record", sealed);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), QuorbinDbError::Kind::Encryption);
}

// ---- outside values of the sealed shape ----

// Values a caller or peer may send that look like what the engine stores:
// sealed values (good base64 or not), the escaped form and nestings of it.
json::Value shaped_values() {
  // Seven values: index 2 is already the escaped form of "abc", index 3 escapes a sealed value,
  // indexes 4 and 5 have a non-string or an extra member, and index 6 hides the shape one level
  // down.
  return json::Value::array(
      {json::Value{{"$sealed", "abc"}},
       json::Value{{"$sealed", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}},
       json::Value{{"$sealed", json::Value::array({"abc"})}},
       json::Value{{"$sealed", json::Value::array({json::Value{{"$sealed", "abc"}}})}},
       json::Value{{"$sealed", 5}},
       json::Value{{"$sealed", nullptr}, {"other", 1}},
       json::Value{{"inner", json::Value{{"$sealed", "abc"}}}}});
}

// A payload holding every shaped value, under clear and sealed field names.
json::Value shaped_payload() {
  // Fields f0 to f6 hold the seven shaped values in order; the five named fields all hold
  // values[0].
  json::Value payload = json::Value::object();
  const json::Value values = shaped_values();
  for (size_t i = 0; i < values.size(); ++i) payload["f" + std::to_string(i)] = values[i];
  for (const char* sealed_name : {"text", "metadata", "reason", "context", "description"}) {
    payload[sealed_name] = values[0];
  }
  return payload;
}

std::vector<OplogEntry> extract_all(QuorbinDB& db) {
  auto writer = db.conn();
  // An empty since argument; the tests expect every op in the log back, local or received.
  return must(replication::extract_ops_since(db, writer.get(), {}));
}

// Builds an op as a peer would send it. The stamp comes from the receiving database's own clock,
// so each call takes a fresh stamp; timestamp and actors are fixed.
OplogEntry peer_op(QuorbinDB& db, const std::string& op_id, const std::string& op_type,
                   json::Value payload) {
  OplogEntry op;
  op.op_id = op_id;
  op.op_type = op_type;
  op.timestamp = 1.0;
  op.payload = std::move(payload);
  op.actor_id = "peer";
  const auto stamp = db.tick_hlc().to_bytes();
  op.hlc.assign(stamp.begin(), stamp.end());
  op.origin_actor = "peer";
  return op;
}

json::Value payload_of(const std::vector<OplogEntry>& ops, const std::string& op_id) {
  for (const OplogEntry& op : ops) {
    if (op.op_id == op_id) return op.payload;
  }
  // Records a failure and returns null, so the caller's comparison also fails and the loop carries
  // on to the next id.
  ADD_FAILURE() << "no op " << op_id;
  return nullptr;
}

// A field that a caller or a peer adds to one of the engine's op types is
// sealed like caller text; the fields the engine writes there stay clear.
struct AddedField {
  const char* op_type;
  const char* engine_field;  // one the engine writes clear for the type
};

class FieldsAddedToEngineOps : public ::testing::TestWithParam<AddedField> {};

// The generated test name is op_type, so each type must stay a valid gtest name of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    ClearAndSealedTypes, FieldsAddedToEngineOps,
    ::testing::Values(AddedField{"archive", "rid"}, AddedField{"hydrate", "updated_at"},
                      AddedField{"relate", "rel_type"}, AddedField{"session_start", "client_id"},
                      AddedField{"think", "triggers_count"},
                      AddedField{"conflict_reclassify", "diff_a"},
                      AddedField{"trigger_ack", "trigger_id"}, AddedField{"record", "namespace"},
                      AddedField{"pattern_upsert", "entity_names"}),
    [](const auto& info) { return std::string(info.param.op_type); });

TEST_P(FieldsAddedToEngineOps, AreSealedLoggedHereOrReceivedAndTravelAsSent) {
  const AddedField& added = GetParam();
  auto db = open_db(true);
  // engine_field holds a value the engine must keep clear; note and nested carry a marker that
  // must be sealed, also when it sits inside an object.
  const json::Value payload = {{added.engine_field, "kept-clear"},
                               {"note", "zqsecretxv"},
                               {"nested", {{"deep", "zqsecretxv"}}}};
  // The same payload enters once through a local log_op and once as a received peer op, so both
  // write paths are checked.
  const std::string local = must(db->log_op(added.op_type, std::nullopt, payload, std::nullopt));
  OplogEntry received = peer_op(*db, "from-a-peer", added.op_type, payload);
  must(replication::apply_ops(*db, std::vector{received}));

  // No row in the log, local or received, may show the marker.
  const std::string all = query_text(*db, "SELECT group_concat(payload, ' ') FROM oplog");
  EXPECT_EQ(all.find("zqsecretxv"), std::string::npos);
  const json::Value stored = stored_payload(*db, added.op_type);
  EXPECT_EQ(stored[added.engine_field], "kept-clear");
  EXPECT_TRUE(sealing::is_sealed_field(stored["note"]));
  EXPECT_TRUE(sealing::is_sealed_field(stored["nested"]));

  // Extraction hands both ops back opened, matching the payload exactly as it was sent.
  const std::vector<OplogEntry> extracted = extract_all(*db);
  EXPECT_EQ(payload_of(extracted, local), payload);
  EXPECT_EQ(payload_of(extracted, "from-a-peer"), payload);
}

TEST(SealedPayloads, ARawLoggedPendingTypeIsSealedWhole) {
  // Only the engine's own pending rows keep their payload as written; the
  // same type logged by a caller is one the engine does not know.
  auto db = open_db(true);
  // Even rid is sealed, because a caller-logged op of this type is treated as an unknown type.
  must(db->log_op("materialize_record_post", std::nullopt,
                  {{"rid", "r1"}, {"text", "zqsecretxv"}}, std::nullopt));
  const json::Value stored = stored_payload(*db, "materialize_record_post");
  EXPECT_TRUE(sealing::is_sealed_field(stored["text"]));
  EXPECT_TRUE(sealing::is_sealed_field(stored["rid"]));
}

class OutsideShapedValues : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(PlainAndKeyed, OutsideShapedValues, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Keyed" : "Plain"; });

// Clear, listed and unknown op types, logged here and received from a peer,
// come back from extraction as sent, and a peer of the other kind forwards
// them unchanged.
TEST_P(OutsideShapedValues, ComeBackFromExtractionAsSent) {
  auto db = open_db(GetParam());
  // Each op type below gets the whole shaped payload, covering both clear and sealed positions.
  const json::Value payload = shaped_payload();
  std::vector<std::string> ids;
  // think, record, trigger_fire and an unknown type are logged locally; the received ops add
  // forget and pattern_upsert.
  for (const char* op_type : {"think", "record", "trigger_fire", "custom_note"}) {
    ids.push_back(must(db->log_op(op_type, std::nullopt, payload, std::nullopt)));
  }
  std::vector<OplogEntry> received;
  for (const char* op_type : {"think", "forget", "pattern_upsert", "custom_note"}) {
    received.push_back(peer_op(*db, std::string("peer-") + op_type, op_type, payload));
    ids.push_back(received.back().op_id);
  }
  must(replication::apply_ops(*db, received));

  const std::vector<OplogEntry> extracted = extract_all(*db);
  // All eight ids must extract unchanged: escaping on write and unescaping on read must cancel out
  // for every shape.
  for (const std::string& id : ids) EXPECT_EQ(payload_of(extracted, id), payload) << id;

  // The second database is of the opposite kind, keyed if this one is plain and the reverse, so
  // forwarding crosses between sealing and not sealing.
  auto other = open_db(!GetParam());
  must(replication::apply_ops(*other, extracted));
  const std::vector<OplogEntry> forwarded = extract_all(*other);
  for (const std::string& id : ids) EXPECT_EQ(payload_of(forwarded, id), payload) << id;
}

TEST_P(OutsideShapedValues, APatternContextReadsBackAsSent) {
  auto db = open_db(GetParam());
  json::Value context = shaped_payload();
  // summary holds {"$sealed": ["abc"]}, which already looks escaped; it must read back as that,
  // not be unwrapped to {"$sealed": "abc"}.
  context["summary"] = shaped_values()[2];
  const json::Value upsert = {{"pattern_id", "p1"}, {"pattern_type", "cooccurrence"},
                              {"description", "d"}, {"confidence", 0.5}, {"context", context}};
  // The pattern arrives only through replication; get_patterns then reads its stored context back.
  must(replication::apply_ops(*db, std::vector{peer_op(*db, "o1", "pattern_upsert", upsert)}));
  const std::vector<Pattern> stored =
      must(patterns::get_patterns(*db, std::nullopt, std::nullopt, 10));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].context, context);
}

// Rows written before escaping hold outside values of the sealed shape as
// they came: anywhere without a key, at clear positions under one.
TEST_P(OutsideShapedValues, RowsOfOlderFilesReadBackAsStored) {
  const bool keyed = GetParam();
  auto db = open_db(keyed);
  const std::string shaped = R"({"$sealed":"abc"})";
  const std::string think = R"({"a":)" + shaped + R"(,"b":{"$sealed":"QUJD"}})";
  // Under a key, rid is a clear position of record, so the shaped value goes there; without a key
  // every position is clear, so it goes under text.
  const std::string record = keyed ? R"({"rid":)" + shaped + "}" : R"({"text":)" + shaped + "}";
  // Inserted by raw SQL to skip escaping, as a file written before escaping would hold them.
  testing::exec_sql(*db,
                    "INSERT INTO oplog (op_id, op_type, timestamp, payload, actor_id, hlc, "
                    "origin_actor) VALUES ('o1', 'think', 1.0, '" + think +
                        "', 'a', X'01', 'a'), ('o2', 'record', 1.0, '" + record +
                        "', 'a', X'02', 'a')");
  // Extraction must return both rows exactly as parsed, without unwrapping or opening the shaped
  // values.
  const std::vector<OplogEntry> extracted = extract_all(*db);
  EXPECT_EQ(payload_of(extracted, "o1"), must(json::parse(think)));
  EXPECT_EQ(payload_of(extracted, "o2"), must(json::parse(record)));

  const json::Value upsert = {{"pattern_id", "p1"}, {"pattern_type", "cooccurrence"},
                              {"context", json::Value::object()}};
  // Creates the pattern row through replication, then overwrites its context by SQL; the UPDATE
  // has no WHERE because only p1 exists.
  must(replication::apply_ops(*db, std::vector{peer_op(*db, "o3", "pattern_upsert", upsert)}));
  const std::string context = R"({"x":)" + shaped + "}";
  testing::exec_sql(*db, "UPDATE patterns SET context = '" + context + "'");
  const std::vector<Pattern> stored =
      must(patterns::get_patterns(*db, std::nullopt, std::nullopt, 10));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].context, must(json::parse(context)));
}

// ---- table columns ----

TEST(SealedColumns, ReadersGetClearValuesWhileTheColumnsHoldBlobs) {
  auto db = open_db(true);
  const std::string a = rec(*db, "side a", json::Value::object(), 0);
  const std::string b = rec(*db, "side b", json::Value::object(), 1);

  // Session metadata and summary, conflict reason and note, and trigger reason and context are
  // each read back through the engine and must come back clear.
  const std::string sid = must(db->session_start("default", "agent", {{"mood", "quiet"}}));
  must(db->session_end(sid, std::string("we planned the trip")));
  const Session session = must(db->session_history("default", "agent", 5)).at(0);
  EXPECT_EQ(session.metadata, (json::Value{{"mood", "quiet"}}));
  EXPECT_EQ(session.summary, "we planned the trip");

  const Conflict c = must(conflict::create_conflict(*db, ConflictType::Preference, a, b,
                                                    std::nullopt, std::nullopt, "why not"));
  must(db->dismiss_conflict(c.conflict_id, std::string("not a conflict")));
  const Conflict read = *must(db->get_conflict(c.conflict_id));
  EXPECT_EQ(read.detection_reason, "why not");
  EXPECT_EQ(read.resolution_note, "not a conflict");

  Trigger trigger;
  trigger.trigger_type = "redundancy";
  trigger.reason = "a reason";
  trigger.context = {{"k", "a context"}};
  must(triggers::persist_trigger(*db, trigger, 1.0));
  const PersistedTrigger stored = must(triggers::get_pending_triggers(*db, 5)).at(0);
  EXPECT_EQ(stored.reason, "a reason");
  EXPECT_EQ(stored.context, trigger.context);

  // Adds a recall_feedback row whose query text is sealed while its rid stays clear.
  must(testing::recall_feedback(*db, std::string("where is the kite"), std::nullopt, a, "positive",
                               std::nullopt, std::nullopt));

  // typeof shows what SQLite holds: sealed columns are blobs and clear ones text, so each query
  // joins two type names, e.g. blob and text give blobtext.
  const std::pair<const char*, const char*> stored_types[] = {
      {"SELECT typeof(metadata) || typeof(summary) FROM sessions", "blobblob"},
      {"SELECT typeof(detection_reason) || typeof(resolution_note) FROM conflicts", "blobblob"},
      {"SELECT typeof(reason) || typeof(context) FROM trigger_log", "blobblob"},
      {"SELECT typeof(query_text) || typeof(rid) FROM recall_feedback", "blobtext"}};
  for (const auto& [sql, expected] : stored_types) {
    EXPECT_EQ(query_text(*db, sql), expected) << sql;
  }
}

TEST(SealedColumns, ClearRowsOfOlderFilesReadBackAsTheyAre) {
  auto db = open_db(true);
  // Text summary and text metadata inserted by hand, as rows written before sealing; reading must
  // take the text as it is rather than try to open it.
  testing::exec_sql(*db,
                    "INSERT INTO sessions (session_id, namespace, client_id, status, started_at, "
                    "summary, metadata, hlc, origin_actor) VALUES ('s1', 'default', 'agent', "
                    "'ended', 1.0, 'old summary', '{\"k\":\"old\"}', zeroblob(16), 'me')");
  const Session session = must(db->session_history("default", "agent", 5)).at(0);
  EXPECT_EQ(session.summary, "old summary");
  EXPECT_EQ(session.metadata, (json::Value{{"k", "old"}}));
}

TEST(SealedColumns, WithoutAKeyColumnsHoldText) {
  auto db = open_db(false);
  const std::string sid = must(db->session_start("default", "agent", {{"mood", "quiet"}}));
  must(db->session_end(sid, std::string("plain summary")));
  // Without a key the columns hold the plain summary and the metadata's compact JSON text.
  EXPECT_EQ(query_text(*db, "SELECT summary FROM sessions"), "plain summary");
  EXPECT_EQ(query_text(*db, "SELECT metadata FROM sessions"), R"({"mood":"quiet"})");
}

}  // namespace
}  // namespace quorbindb
