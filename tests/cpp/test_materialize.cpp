// The effect of received operations on a receiver: each replicating type
// replayed from a sender's own log rows, and hostile payloads of each type.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/cognition/patterns.h"
#include "core/distributed/conflict.h"
#include "core/distributed/materialize.h"
#include "core/engine/quorbindb.h"
#include "core/engine/sealing.h"
#include "core/vector/vector_math.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::must;
using testing::query_int;
using testing::query_text;
using testing::TempDir;

// Width of every embedding here: each peer is opened with it and every sine vector is built at it,
// so sender and receiver vectors agree in size.
constexpr size_t kDim = 64;

// Opens a peer file named after the peer inside the shared temp dir; the name also becomes the
// actor id, so two peers in one dir get separate files and separate actors. A key makes the peer
// seal what it stores, and the flag attaches the bundled embedder that the vector tests need.
std::shared_ptr<QuorbinDB> open_peer(const TempDir& dir, const std::string& name,
                                     std::optional<Key32> key = std::nullopt,
                                     bool embedder = false) {
  OpenOptions options;
  options.path = dir.file(name + ".db");
  options.embedding_dim = kDim;
  options.actor_id = name;
  options.master_key = key;
  options.attach_bundled_embedder = embedder;
  return must(QuorbinDB::open(options));
}

// The sender's log rows as they travel: clock order, payloads opened.
std::vector<OplogEntry> log_of(QuorbinDB& db) {
  std::vector<OplogEntry> out;
  auto writer = db.conn();
  // The escaped underscore makes LIKE match a literal "materialize_" prefix rather than any single
  // character, so only rows with that prefix drop out. Ordering by hlc and then op_id keeps rows
  // with an equal clock in one fixed order.
  auto stmt = must(writer->prepare(
      "SELECT op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, embedding_hash, "
      "origin_actor FROM oplog WHERE op_type NOT LIKE 'materialize\\_%' ESCAPE '\\' "
      "ORDER BY hlc, op_id"));
  while (must(stmt.step())) {
    OplogEntry e;
    e.op_id = stmt.column_text(0);
    e.op_type = stmt.column_text(1);
    e.timestamp = stmt.column_double(2);
    e.target_rid = stmt.column_optional_text(3);
    // Stored payloads may be sealed under the sender's key; opening them with the sender's own
    // database hands the receiver plaintext, which the encrypted-receiver test relies on when the
    // receiver seals under a key of its own.
    e.payload = must(sealing::open_payload(db, e.op_type, must(json::parse(stmt.column_text(4)))));
    e.actor_id = stmt.column_text(5);
    e.hlc = stmt.column_blob(6);
    e.embedding_hash = stmt.column_optional_blob(7);
    e.origin_actor = stmt.column_text(8);
    out.push_back(std::move(e));
  }
  return out;
}

// Keeps the entries of one exact op type in their log order, so one branch of materialize_op can
// be replayed alone.
std::vector<OplogEntry> of_type(const std::vector<OplogEntry>& log, const std::string& type) {
  std::vector<OplogEntry> out;
  std::copy_if(log.begin(), log.end(), std::back_inserter(out),
               [&](const OplogEntry& e) { return e.op_type == type; });
  return out;
}

// Each entry in its own write scope, as application runs them.
void replay(QuorbinDB& to, const std::vector<OplogEntry>& entries) {
  // Each entry is committed before the next begins, so a later entry sees what an earlier one
  // wrote, as the relation and consolidation tests need; a failure of materialize_op or of commit
  // ends the test through must.
  for (const OplogEntry& e : entries) {
    WriteScope scope = must(to.begin_write());
    must(materialize_op(to, scope, e));
    must(scope.commit());
  }
}

OplogEntry entry(const std::string& op_type, json::Value payload,
                 std::optional<std::string> target = std::nullopt) {
  // The counter is static for the whole test binary, so op ids keep growing across tests ("op-1",
  // "op-2", ...) and never repeat within a run; one test expects such an id back as a claim id.
  static int counter = 0;
  OplogEntry e;
  e.op_id = "op-" + std::to_string(++counter);
  e.op_type = op_type;
  // One fixed timestamp for every built entry; the consolidation and trigger tests expect it back
  // as the created_at of what the entry creates.
  e.timestamp = 1'700'000'000.0;
  e.target_rid = std::move(target);
  e.payload = std::move(payload);
  e.actor_id = "peer";
  // Every built entry carries the same 16-byte clock, so clock values cannot order built entries
  // among themselves; their order is the order they are replayed in.
  e.hlc = std::vector<uint8_t>(16, 1);
  e.origin_actor = "peer";
  return e;
}

RecordInput input(const std::string& text, std::vector<float> embedding = {}) {
  RecordInput in;
  in.text = text;
  // An empty embedding is replaced by the sine vector built with 3.0, so records that pass no
  // vector all share one vector; tests that need a different one pass their own.
  in.embedding = embedding.empty() ? testing::sine_vector(kDim, 3.0f) : std::move(embedding);
  return in;
}

std::optional<ScoringRow> cached(QuorbinDB& db, const std::string& rid) {
  // Reads the scoring cache through a view and copies out the row for rid; nullopt is how tests
  // see that a memory has left the cache.
  const ScoringCacheView view = db.read_scoring_cache();
  auto it = view.rows().find(rid);
  if (it == view.rows().end()) return std::nullopt;
  return it->second;
}

bool searchable(QuorbinDB& db, const std::string& rid) {
  // Asks the vector index for the vectors of a one-element list and checks its single slot, so
  // true means the rid has a vector the index can search.
  return db.vec_index().vectors_of(std::vector<std::string>{rid})[0].has_value();
}

Memory memory(QuorbinDB& db, const std::string& rid) {
  std::optional<Memory> m = must(db.get(rid));
  // ADD_FAILURE puts the missing rid in the report first; abort follows because there is no Memory
  // to return.
  if (!m) {
    ADD_FAILURE() << "no memory " << rid;
    std::abort();
  }
  return *m;
}

// A receiver's count staying at zero shows that applying received ops writes no rows into its own
// oplog.
int64_t oplog_rows(QuorbinDB& db) { return query_int(db, "SELECT COUNT(*) FROM oplog"); }

// ---- memories ----------------------------------------------------------------

TEST(MaterializeRecord, CarriesEveryFieldAndLogsNothing) {
  TempDir dir;
  auto a = open_peer(dir, "a");
  // Two plain peers in one directory: no key and no embedder on either side.
  auto b = open_peer(dir, "b");
  RecordInput in = input("Dana moved to Lisbon");
  in.memory_type = "semantic";
  in.namespace_ = "work";
  in.domain = "travel";
  in.source = "agent";
  in.emotional_state = "calm";
  in.metadata = {{"k", 1}, {"tags", {"x"}}};
  in.importance = 0.7;
  in.valence = -0.25;
  in.half_life = 1000.0;
  in.certainty = 0.6;
  const std::string rid = must(a->record(in));
  // The whole log travels, in clock order, to a receiver that held nothing before.
  replay(*b, log_of(*a));

  const Memory sent = memory(*a, rid);
  const Memory got = memory(*b, rid);
  EXPECT_EQ(got.text, sent.text);
  EXPECT_EQ(got.memory_type, "semantic");
  EXPECT_EQ(got.namespace_, "work");
  EXPECT_EQ(got.domain, "travel");
  EXPECT_EQ(got.source, "agent");
  EXPECT_EQ(got.emotional_state, std::optional<std::string>("calm"));
  EXPECT_EQ(got.metadata, sent.metadata);
  EXPECT_DOUBLE_EQ(got.certainty, 0.6);
  EXPECT_DOUBLE_EQ(got.importance, 0.7);
  EXPECT_DOUBLE_EQ(got.valence, -0.25);
  EXPECT_DOUBLE_EQ(got.half_life, 1000.0);
  // created_at comes from the sender, not from the time the receiver applied the record.
  EXPECT_DOUBLE_EQ(got.created_at, sent.created_at);
  EXPECT_EQ(got.consolidation_status, "active");

  const std::optional<ScoringRow> row = cached(*b, rid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->namespace_, "work");
  EXPECT_EQ(row->domain, "travel");
  EXPECT_EQ(row->source, "agent");
  EXPECT_DOUBLE_EQ(row->certainty, 0.6);
  EXPECT_EQ(row->emotional_state, std::optional<std::string>("calm"));
  // Without an embedder to reproduce it, the vector does not travel.
  EXPECT_FALSE(searchable(*b, rid));
  // Applying the received record wrote nothing into the receiver's own log.
  EXPECT_EQ(oplog_rows(*b), 0);
}

TEST(MaterializeRecord, ARidAlreadyHeldKeepsItsRow) {
  TempDir dir;
  auto b = open_peer(dir, "b");
  // The first payload sets created_at to 5.0 and no importance; the second reuses rid m1 with
  // other text and importance 0.9 and is expected to change nothing.
  replay(*b, {entry("record", {{"rid", "m1"}, {"text", "first"}, {"created_at", 5.0}})});
  replay(*b, {entry("record", {{"rid", "m1"}, {"text", "second"}, {"importance", 0.9}})});
  EXPECT_EQ(memory(*b, "m1").text, "first");
  // 0.5 is what the row got without a payload value; the second payload's 0.9 never reached the
  // cache.
  EXPECT_DOUBLE_EQ(cached(*b, "m1")->importance, 0.5);
  // No updated_at: it is the created_at.
  EXPECT_EQ(query_text(*b, "SELECT updated_at FROM memories WHERE rid = 'm1'"), "5.0");
}

TEST(MaterializeRecord, EncryptedReceiverSealsUnderItsOwnKey) {
  TempDir dir;
  // The two keys differ, so the receiver cannot keep the sender's sealed bytes as they are and
  // still read them.
  Key32 sender_key{};
  sender_key.fill(7);
  Key32 receiver_key{};
  receiver_key.fill(9);
  auto a = open_peer(dir, "a", sender_key);
  auto b = open_peer(dir, "b", receiver_key);
  RecordInput in = input("The vault code is 4711");
  in.metadata = {{"secret", "yes"}};
  const std::string rid = must(a->record(in));
  replay(*b, log_of(*a));

  // The stored text is a TEXT value that lacks the plaintext word, so it is sealed at rest, while
  // get below must still return the plaintext.
  EXPECT_EQ(query_text(*b, "SELECT typeof(text) = 'text' AND instr(text, 'vault') = 0 FROM "
                           "memories WHERE rid = '" + rid + "'"),
            "1");
  // instr gives 0 when the metadata's plaintext key does not appear in the stored column.
  EXPECT_EQ(query_text(*b, "SELECT instr(metadata, 'secret') FROM memories WHERE rid = '" + rid +
                               "'"),
            "0");
  const Memory got = memory(*b, rid);
  EXPECT_EQ(got.text, "The vault code is 4711");
  EXPECT_EQ(got.metadata, (json::Value{{"secret", "yes"}}));
}

TEST(MaterializeRecord, VectorOnlyWhenTheEmbedderReproducesTheHash) {
  TempDir dir;
  auto a = open_peer(dir, "a", std::nullopt, true);
  auto b = open_peer(dir, "b", std::nullopt, true);
  const std::string text = "Erin plays the cello on Sundays";
  // The first record carries the sender's own embedding of the text, so its hash can be reproduced
  // by the receiver's embedder from the same text.
  const std::string own = must(a->record(input(text, must(a->embed(text)))));
  // The same text with a vector of the caller's own: the hash cannot match.
  const std::string foreign = must(a->record(input(text, testing::sine_vector(kDim, 5.0f))));
  replay(*b, log_of(*a));

  // The receiver re-embeds the text and keeps a vector only when its hash equals the one that
  // travelled; the caller's vector built with 5.0 hashes differently, so that memory stays
  // unsearchable.
  EXPECT_TRUE(searchable(*b, own));
  EXPECT_FALSE(searchable(*b, foreign));
  const auto stored = must(b->fetch_embeddings_by_rids(std::vector<std::string>{own}));
  ASSERT_EQ(stored.count(own), 1u);
  // Both embedders hash the same text alike, the condition that made the first memory searchable
  // on the receiver.
  EXPECT_EQ(engine::embedding_hash(must(b->embed(text))),
            engine::embedding_hash(must(a->embed(text))));
}

TEST(MaterializeCorrect, InheritsFromTheReplacedMemoryAndTombstonesIt) {
  TempDir dir;
  auto a = open_peer(dir, "a");
  auto b = open_peer(dir, "b");
  RecordInput in = input("Sky is green");
  in.namespace_ = "facts";
  in.domain = "nature";
  in.source = "teacher";
  in.certainty = 0.4;
  // The original carries namespace, domain, source and certainty 0.4, which the correction is
  // expected to inherit.
  const std::string original = must(a->record(in));
  // The receiver now holds the original, which the correct branch reads its fields from.
  replay(*b, log_of(*a));
  const CorrectionResult fixed = must(testing::correct(
      *a, original, "Sky is blue", 0.9, std::nullopt, testing::sine_vector(kDim, 4.0f), "fix"));
  // The "correct" row alone: its own branch must stand without the record
  // and forget rows that travel beside it.
  replay(*b, of_type(log_of(*a), "correct"));

  const Memory got = memory(*b, fixed.corrected_rid);
  EXPECT_EQ(got.text, "Sky is blue");
  EXPECT_EQ(got.namespace_, "facts");
  EXPECT_EQ(got.domain, "nature");
  EXPECT_EQ(got.source, "teacher");
  EXPECT_DOUBLE_EQ(got.certainty, 0.4);
  // 0.9 is the correction's own importance, while certainty 0.4 above stays the original's.
  EXPECT_DOUBLE_EQ(got.importance, 0.9);
  EXPECT_EQ(got.metadata, memory(*a, fixed.corrected_rid).metadata);
  EXPECT_EQ(memory(*b, original).consolidation_status, "tombstoned");
  // The tombstoned original leaves the scoring cache and the corrected memory enters it.
  EXPECT_FALSE(cached(*b, original));
  EXPECT_TRUE(cached(*b, fixed.corrected_rid));
}

TEST(MaterializeForget, StoresTheSendersTimeAndLeavesEveryIndex) {
  TempDir dir;
  auto a = open_peer(dir, "a", std::nullopt, true);
  auto b = open_peer(dir, "b", std::nullopt, true);
  const std::string text = "Frank lives in Oslo";
  const std::string rid = must(a->record(input(text, must(a->embed(text)))));
  // The relation ties entities to the memory, giving the receiver graph entries for the rid that
  // forget must clear.
  must(a->relate("Frank", "Oslo", "lives_in", 1.0));
  replay(*b, log_of(*a));
  // The receiver held the vector and the graph entries before forget, so their absence below is
  // the forget's doing.
  ASSERT_TRUE(searchable(*b, rid));
  {
    const GraphIndexView graph = b->read_graph_index();
    ASSERT_FALSE(graph.index().entities_for_memory(rid).empty());
  }
  // The log length before forget marks where its rows begin; log_of orders by clock, so every row
  // forget writes comes after that point.
  const size_t before = log_of(*a).size();
  ASSERT_TRUE(must(a->forget(rid)));
  std::vector<OplogEntry> forget = log_of(*a);
  // Drops the rows the receiver already applied, leaving only what forget wrote.
  forget.erase(forget.begin(), forget.begin() + static_cast<long>(before));
  replay(*b, forget);

  EXPECT_EQ(memory(*b, rid).consolidation_status, "tombstoned");
  // The receiver stores the sender's updated_at, so both peers show one tombstone time.
  EXPECT_EQ(query_text(*b, "SELECT updated_at FROM memories WHERE rid = '" + rid + "'"),
            query_text(*a, "SELECT updated_at FROM memories WHERE rid = '" + rid + "'"));
  EXPECT_FALSE(cached(*b, rid));
  EXPECT_FALSE(searchable(*b, rid));
  const GraphIndexView graph = b->read_graph_index();
  EXPECT_TRUE(graph.index().entities_for_memory(rid).empty());
}

TEST(MaterializeConsolidate, FoldsActiveSourcesOnceIntoAHeldSummary) {
  TempDir dir;
  auto b = open_peer(dir, "b");
  // m1 carries namespace "home" and the default importance, m2 carries 0.8, and m3 is only
  // forgotten, so it is never active.
  replay(*b, {entry("record", {{"rid", "m1"}, {"text", "tea at noon"}, {"namespace", "home"}}),
              entry("record", {{"rid", "m2"}, {"text", "tea at one"}, {"importance", 0.8}}),
              entry("forget", {{"rid", "m3"}})});
  // The 5 among the source rids is not a string; the expected count of three member rows shows it
  // is skipped rather than taken as an id.
  const json::Value payload = {{"consolidated_rid", "s1"},
                               {"source_rids", {"m1", 5, "m2", "m3"}},
                               {"text", "tea in the afternoon"},
                               {"importance", 0.9}};
  replay(*b, {entry("consolidate", payload)});
  // The same consolidation again, as a relay would bring it under another id.
  replay(*b, {entry("consolidate", payload)});

  const Memory summary = memory(*b, "s1");
  EXPECT_EQ(summary.memory_type, "semantic");
  EXPECT_EQ(summary.namespace_, "home");  // the first source's
  // The payload gives no created_at, so the summary takes the entry's fixed timestamp.
  EXPECT_DOUBLE_EQ(summary.created_at, 1'700'000'000.0);
  EXPECT_TRUE(cached(*b, "s1"));
  // Each active source's importance is scaled by 0.3 once: m1 goes from 0.5 to 0.15 and m2 from
  // 0.8 to 0.24; a second fold on the repeated entry would give 0.045 and 0.072.
  for (const auto& [rid, importance] :
       std::vector<std::pair<std::string, double>>{{"m1", 0.5 * 0.3}, {"m2", 0.8 * 0.3}}) {
    const Memory m = memory(*b, rid);
    EXPECT_EQ(m.consolidation_status, "consolidated") << rid;
    EXPECT_EQ(m.consolidated_into, std::optional<std::string>("s1"));
    EXPECT_DOUBLE_EQ(m.importance, importance) << rid;
    EXPECT_DOUBLE_EQ(cached(*b, rid)->importance, importance) << rid;
  }
  // Three member rows in all after both replays, so the repeated consolidation added none.
  EXPECT_EQ(query_int(*b, "SELECT COUNT(*) FROM consolidation_members WHERE consolidation_rid = "
                          "'s1'"),
            3);
}

TEST(MaterializeConsolidate, NoSummaryHeldLeavesTheSourcesActive) {
  TempDir dir;
  auto b = open_peer(dir, "b");
  replay(*b, {entry("record", {{"rid", "m1"}, {"text", "tea"}})});
  // With no text in the payload and no s9 held, there is nothing to fold into, so m1 stays active
  // and s9 never appears.
  replay(*b, {entry("consolidate", {{"consolidated_rid", "s9"}, {"source_rids", {"m1"}}})});
  EXPECT_EQ(memory(*b, "m1").consolidation_status, "active");
  EXPECT_FALSE(must(b->get("s9")));
}

// ---- relations -----------------------------------------------------------------

float graph_weight(QuorbinDB& db, const std::string& src, const std::string& dst) {
  // Looks both names up, then scans the source's adjacency list for the destination; -1 stands for
  // a missing name or a missing edge, a value no stored weight here takes.
  const GraphIndexView view = db.read_graph_index();
  const GraphIndex& g = view.index();
  const auto s = g.find(src);
  const auto d = g.find(dst);
  if (!s || !d) return -1.0f;
  for (const auto& n : g.adjacency()[*s]) {
    if (n.id == *d) return n.weight;
  }
  return -1.0f;
}

// The bool picks the order: true replays the older relation first, false the newer first.
class MaterializeRelateOrder : public ::testing::TestWithParam<bool> {};

TEST_P(MaterializeRelateOrder, TheLaterRelationWinsInEitherOrder) {
  TempDir dir;
  auto b = open_peer(dir, "b");
  // Both relations share src, dst and rel_type but differ in edge id, weight and created_at, so
  // they compete for one claim.
  OplogEntry older = entry("relate", {{"edge_id", "e10"}, {"src", "Gus"}, {"dst", "Tea"},
                                      {"rel_type", "likes"}, {"weight", 0.2}, {"created_at", 10}});
  OplogEntry newer = entry("relate", {{"edge_id", "e20"}, {"src", "Gus"}, {"dst", "Tea"},
                                      {"rel_type", "likes"}, {"weight", 0.7}, {"created_at", 20}});
  if (GetParam()) {
    replay(*b, {older, newer});
  } else {
    replay(*b, {newer, older});
  }
  // One claims row remains in either order, the one with the later created_at, its id, weight 0.7
  // and time 20 joined into one string.
  EXPECT_EQ(query_text(*b, "SELECT claim_id || ' ' || weight || ' ' || created_at FROM claims"),
            "e20 0.7 20.0");
  EXPECT_FLOAT_EQ(graph_weight(*b, "Gus", "Tea"), 0.7f);
  // Each relation counts a mention of its source even when its claim loses, so Gus reaches 2 in
  // both orders.
  EXPECT_EQ(query_int(*b, "SELECT mention_count FROM entities WHERE name = 'Gus'"), 2);
  EXPECT_EQ(oplog_rows(*b), 0);
}

INSTANTIATE_TEST_SUITE_P(Orders, MaterializeRelateOrder, ::testing::Bool());

TEST(MaterializeRelate, AClaimIdOfAnotherRelationIsNotTakenOver) {
  TempDir dir;
  auto b = open_peer(dir, "b");
  // The claim id e1 is first taken by the relation Ivy likes tea.
  replay(*b, {entry("relate", {{"edge_id", "e1"}, {"src", "Ivy"}, {"dst", "tea"},
                               {"rel_type", "likes"}, {"created_at", 5}})});
  OplogEntry other = entry("relate", {{"edge_id", "e1"}, {"src", "Zed"}, {"dst", "Zoo"},
                                      {"rel_type", "visits"}, {"created_at", 9}});
  // The second relation reuses e1 for a different triple and must not overwrite the first claim.
  replay(*b, {other});
  EXPECT_EQ(query_text(*b, "SELECT src || '>' || dst FROM claims WHERE claim_id = 'e1'"),
            "Ivy>tea");
  // The displaced relation is stored under the entry's own op id instead.
  EXPECT_EQ(query_text(*b, "SELECT claim_id FROM claims WHERE src = 'Zed'"), other.op_id);
}

TEST(MaterializeRelate, ContradictionBecomesOneConflictOnBothPeers) {
  TempDir dir;
  auto a = open_peer(dir, "a");
  auto b = open_peer(dir, "b");
  const std::string paris = must(a->record(input("Hana lives in Paris")));
  must(a->relate("Hana", "Paris", "lives_in", 1.0));
  // The second memory gets a vector different from the first one's.
  const std::string rome = must(a->record(input("Hana lives in Rome", testing::sine_vector(kDim, 8))));
  must(a->relate("Hana", "Rome", "lives_in", 1.0));
  // The sender found it too; its detection travels after the relations.
  const std::vector<Conflict> found = must(conflict::scan_conflicts(*a));
  // The sender holds exactly one conflict when its log is replayed.
  ASSERT_EQ(found.size(), 1u);
  replay(*b, log_of(*a));

  const std::vector<Conflict> held = must(b->get_conflicts(ConflictQuery{}));
  ASSERT_EQ(held.size(), 1u);
  // The receiver holds the sender's conflict id, not a second conflict of its own for the same
  // pair; the two sides may be stored in either order.
  EXPECT_EQ(held[0].conflict_id, found[0].conflict_id);
  EXPECT_TRUE((held[0].memory_a == paris && held[0].memory_b == rome) ||
              (held[0].memory_a == rome && held[0].memory_b == paris));
}

// ---- triggers and conflicts ---------------------------------------------------------

TEST(MaterializeTriggers, FireArrivesPendingAndMovesFollowTheirKey) {
  TempDir dir;
  auto b = open_peer(dir, "b");
  // The 3 among the source rids is not a string and is dropped, leaving the two join rows checked
  // below.
  replay(*b, {entry("trigger_fire", {{"trigger_id", "t1"},
                                     {"trigger_type", "decay_review"},
                                     {"reason", "old"},
                                     {"urgency", 0.4},
                                     {"source_rids", {"m1", 3, "m2"}},
                                     {"context", {{"k", "v"}}},
                                     {"expires_at", 99.0}})});
  const std::vector<PersistedTrigger> pending = must(b->get_pending_triggers(10));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].source_rids, (std::vector<std::string>{"m1", "m2"}));
  // The payload gives no created_at, so the trigger takes the entry's timestamp.
  EXPECT_DOUBLE_EQ(pending[0].created_at, 1'700'000'000.0);
  EXPECT_EQ(pending[0].context, (json::Value{{"k", "v"}}));
  EXPECT_EQ(query_int(*b, "SELECT COUNT(*) FROM trigger_source_rids"), 2);

  // An act on a pending trigger is no move; the payload's key, not the
  // type, picks the move.
  replay(*b, {entry("trigger_act", {{"trigger_id", "t1"}, {"acted_at", 5.0}})});
  // The trigger is still pending after the act entry.
  EXPECT_EQ(query_text(*b, "SELECT status FROM trigger_log"), "pending");
  replay(*b, {entry("trigger_ack", {{"trigger_id", "t1"}, {"delivered_at", 6.0}})});
  // delivered_at moves the pending trigger to delivered.
  EXPECT_EQ(query_text(*b, "SELECT status FROM trigger_log"), "delivered");
  replay(*b, {entry("trigger_deliver",
                    {{"trigger_id", "t1"}, {"delivered_at", 7.0}, {"dismissed_at", 8.0}})});
  // With both delivered_at and dismissed_at present, the dismissal wins and its time goes into
  // acted_at.
  EXPECT_EQ(query_text(*b, "SELECT status || ' ' || acted_at FROM trigger_log"), "dismissed 8.0");
}

TEST(MaterializeConflicts, ResolutionForgetsOnlyASideOfAHeldConflict) {
  TempDir dir;
  auto b = open_peer(dir, "b");
  replay(*b, {entry("record", {{"rid", "m1"}, {"text", "a"}}),
              entry("record", {{"rid", "m2"}, {"text", "b"}}),
              entry("record", {{"rid", "m3"}, {"text", "c"}})});
  // The conflict id is derived from the pair m1, m2 with conflict_id_for_pair, so the detection
  // names the id that pair yields.
  const std::string id = conflict::conflict_id_for_pair("m1", "m2");
  replay(*b, {entry("conflict_detect", {{"conflict_id", id},
                                        {"conflict_type", "preference"},
                                        {"memory_a", "m1"},
                                        {"memory_b", "m2"},
                                        {"detection_reason", "why"}})});
  // Another id for a pair already in conflict is no second conflict.
  replay(*b, {entry("conflict_detect", {{"conflict_id", "other"}, {"memory_a", "m2"},
                                        {"memory_b", "m1"}})});
  // The reversed pair under another id added no row.
  EXPECT_EQ(query_int(*b, "SELECT COUNT(*) FROM conflicts"), 1);

  // A loser the conflict does not name is left alone.
  replay(*b, {entry("conflict_resolve", {{"conflict_id", id},
                                         {"strategy", "keep_a"},
                                         {"winner_rid", "m1"},
                                         {"loser_rid", "m3"},
                                         {"resolved_at", 50.0}})});
  EXPECT_EQ(memory(*b, "m3").consolidation_status, "active");
  // The conflict is still closed even though the loser it names was left alone.
  EXPECT_EQ(query_text(*b, "SELECT status FROM conflicts"), "resolved");
  // Resolved here already, the conflict still names m2: it goes.
  replay(*b, {entry("conflict_resolve", {{"conflict_id", id},
                                         {"strategy", "keep_a"},
                                         {"winner_rid", "m1"},
                                         {"loser_rid", "m2"},
                                         {"resolved_at", 60.0}})});
  // The earlier resolution does not block this one: m2 is tombstoned and leaves the cache, while
  // the winner stays active.
  EXPECT_EQ(memory(*b, "m2").consolidation_status, "tombstoned");
  EXPECT_FALSE(cached(*b, "m2"));
  EXPECT_EQ(memory(*b, "m1").consolidation_status, "active");
}

TEST(MaterializeConflicts, DismissalClosesAsDismissedOnlyForTrue) {
  TempDir dir;
  auto b = open_peer(dir, "b");
  for (const char* id : {"c1", "c2"}) {
    replay(*b, {entry("conflict_detect", {{"conflict_id", id},
                                          {"memory_a", std::string(id) + "a"},
                                          {"memory_b", std::string(id) + "b"}})});
  }
  // c1 carries the boolean true and c2 the string "true"; only the boolean closes a conflict as
  // dismissed.
  replay(*b, {entry("conflict_resolve", {{"conflict_id", "c1"}, {"dismissed", true},
                                         {"strategy", "keep_both"}}),
              entry("conflict_resolve", {{"conflict_id", "c2"}, {"dismissed", "true"},
                                         {"strategy", "keep_both"}})});
  // Ordering by id before group_concat fixes the order, c1's status first and c2's second.
  EXPECT_EQ(query_text(*b, "SELECT group_concat(status, ',') FROM (SELECT status FROM conflicts "
                           "ORDER BY conflict_id)"),
            "dismissed,resolved");
}

TEST(MaterializePatterns, ArriveWithTheirDedupKeyAndKeepTheMaxima) {
  TempDir dir;
  Key32 key{};
  key.fill(3);
  auto a = open_peer(dir, "a");
  // Only the receiver has a key, so a pattern that arrives in plaintext must be sealed on arrival.
  auto b = open_peer(dir, "b", key);
  RawPattern found;
  found.pattern_type = "co_occurrence";
  found.description = "Jo and tea come up together";
  found.evidence_rids = {"m1", "m2"};
  found.entity_names = {"Jo", "tea"};
  found.dedup_key = "jo|tea";
  found.confidence = 0.6;
  // upsert_pattern returns true for a pattern the sender did not hold before.
  ASSERT_TRUE(must(patterns::upsert_pattern(*a, found, 100.0)));
  replay(*b, log_of(*a));

  std::vector<Pattern> got = must(patterns::get_patterns(*b, std::nullopt, std::nullopt, 10));
  ASSERT_EQ(got.size(), 1u);
  const Pattern sent = must(patterns::get_patterns(*a, std::nullopt, std::nullopt, 10))[0];
  EXPECT_EQ(got[0].pattern_id, sent.pattern_id);
  // The dedup key travels in the pattern's context, which lets the receiver's own mining find the
  // row later.
  EXPECT_EQ(got[0].context.value("dedup_key", ""), "jo|tea");
  EXPECT_EQ(got[0].description, found.description);
  EXPECT_EQ(got[0].evidence_rids, found.evidence_rids);
  // The description sits in the table as a sealed blob under the receiver's key, though
  // get_patterns returned it readable.
  EXPECT_EQ(query_text(*b, "SELECT typeof(description) FROM patterns"), "blob");
  // The receiver's own mining re-confirms the replicated pattern.
  ASSERT_FALSE(must(patterns::upsert_pattern(*b, found, 200.0)));

  // Older and less sure: the row keeps its values; new links still go in;
  // a count that is not an integer counts as 1 and never lowers the maximum.
  replay(*b, {entry("pattern_upsert", {{"pattern_id", sent.pattern_id},
                                       {"confidence", 0.1},
                                       {"last_confirmed", 50.0},
                                       {"status", "stale"},
                                       {"occurrence_count", 7.0},
                                       {"evidence_rids", {"m3"}}})});
  got = must(patterns::get_patterns(*b, std::nullopt, std::nullopt, 10));
  ASSERT_EQ(got.size(), 1u);
  // 0.1 is below the held 0.6, so the held confidence stays.
  EXPECT_DOUBLE_EQ(got[0].confidence, 0.6);
  // The payload's "stale" status does not replace active.
  EXPECT_EQ(got[0].status, "active");
  // The receiver's own re-confirmation raised the count to 2; the payload's 7.0 counts as 1, and
  // the larger of 2 and 1 is 2.
  EXPECT_EQ(got[0].occurrence_count, 2);
  // 200 is the receiver's own confirmation time, later than the payload's 50.
  EXPECT_DOUBLE_EQ(got[0].last_confirmed, 200.0);
  // m3 joins m1 and m2 as evidence even though the rest of the payload lost.
  EXPECT_EQ(query_int(*b, "SELECT COUNT(*) FROM pattern_evidence"), 3);
}

TEST(MaterializeOtherTypes, ChangeNothing) {
  TempDir dir;
  auto b = open_peer(dir, "b");
  replay(*b, {entry("record", {{"rid", "m1"}, {"text", "a"}})});
  // A fingerprint of every memory's rid, status and importance, compared after the other entries
  // run.
  const std::string before = query_text(
      *b, "SELECT group_concat(rid || consolidation_status || importance) FROM memories");
  // reinforce, record_batch and think leave memories unchanged here, and "Record" differs from
  // "record" only in case, so it does not create m8.
  replay(*b, {entry("reinforce", {{"rid", "m1"}, {"importance", 1.0}}),
              entry("record_batch", {{"rids", {"m9"}}, {"count", 1}}),
              entry("think", json::Value::object()), entry("Record", {{"rid", "m8"}})});
  EXPECT_EQ(query_text(*b, "SELECT group_concat(rid || consolidation_status || importance) FROM "
                           "memories"),
            before);
}

// ---- hostile payloads -------------------------------------------------------------------

struct HostileCase {
  // The case name becomes the gtest parameter name through the lambda below, so it must be usable
  // in a test name.
  const char* name;
  const char* op_type;
  json::Value payload;
};

// What a receiver holds: its memories with status and importance, relations,
// entities, triggers, conflicts, consolidation links and the cache.
std::string state_of(QuorbinDB& db) {
  std::string out;
  // Each query orders its rows before group_concat, so equal states always give equal strings.
  for (const char* sql :
       {"SELECT group_concat(x, '|') FROM (SELECT rid || ':' || type || ':' || "
        "consolidation_status || ':' || importance || ':' || namespace AS x FROM memories ORDER "
        "BY rid)",
        "SELECT group_concat(x, '|') FROM (SELECT claim_id || ':' || src || ':' || dst || ':' || "
        "weight AS x FROM claims ORDER BY claim_id)",
        "SELECT group_concat(x, '|') FROM (SELECT name || ':' || mention_count AS x FROM entities "
        "ORDER BY name)",
        "SELECT group_concat(x, '|') FROM (SELECT trigger_id || ':' || status AS x FROM "
        "trigger_log ORDER BY trigger_id)",
        "SELECT group_concat(x, '|') FROM (SELECT conflict_id || ':' || status AS x FROM "
        "conflicts ORDER BY conflict_id)",
        "SELECT COUNT(*) FROM consolidation_members"}) {
    out += query_text(db, sql) + "\n";
  }
  std::vector<std::string> rids;
  {
    const ScoringCacheView view = db.read_scoring_cache();
    // Cache rows are collected as rid and status, then sorted, so the string does not depend on
    // the order the view yields them.
    for (const auto& [rid, row] : view.rows()) rids.push_back(rid + ":" + row.consolidation_status);
  }
  std::sort(rids.begin(), rids.end());
  for (const std::string& r : rids) out += r + ",";
  return out;
}

class MaterializeHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(MaterializeHostile, ChangesNothingItShouldNot) {
  TempDir dir;
  // The receiver below holds a memory, a relation, a trigger and a conflict, so each hostile
  // payload has something real to name.
  auto b = open_peer(dir, "b");
  // A receiver holding one of everything a payload could name.
  replay(*b, {entry("record", {{"rid", "m1"}, {"text", "Ivy likes tea"}}),
              entry("record", {{"rid", "m2"}, {"text", "Ivy likes coffee"}}),
              entry("relate", {{"edge_id", "e1"}, {"src", "Ivy"}, {"dst", "tea"},
                               {"rel_type", "likes"}, {"created_at", 5}}),
              entry("trigger_fire", {{"trigger_id", "t1"}, {"trigger_type", "decay_review"}}),
              entry("conflict_detect", {{"conflict_id", "c1"}, {"memory_a", "m1"},
                                        {"memory_b", "m2"}})});
  const std::string before = state_of(*b);
  const HostileCase& c = GetParam();
  WriteScope scope = must(b->begin_write());
  // The hostile entry targets m1, a rid the receiver holds, and runs in one write scope as replay
  // does.
  const Status status = materialize_op(*b, scope, entry(c.op_type, c.payload, "m1"));
  // A hostile payload is ignored rather than refused: materialize_op must still report success.
  EXPECT_TRUE(status.ok()) << status.error().display();
  must(scope.commit());
  // Nothing in memories, claims, entities, triggers, conflicts, consolidation links or the cache
  // changed, and no log row was written.
  EXPECT_EQ(state_of(*b), before);
  EXPECT_EQ(oplog_rows(*b), 0);
}

// An array where each branch expects an object.
const json::Value kNotObject = json::Value::array({"rid", "m1"});

// Each case gives a held rid to a creating op, gives a conflict, trigger or memory id where
// another kind is wanted, puts a value of the wrong type under a key, or leaves a needed key out;
// every one must leave state_of unchanged.
INSTANTIATE_TEST_SUITE_P(
    Payloads, MaterializeHostile,
    ::testing::Values(
        HostileCase{"record_not_an_object", "record", kNotObject},
        HostileCase{"record_null", "record", nullptr},
        HostileCase{"record_empty_rid", "record", {{"rid", ""}, {"text", "x"}}},
        HostileCase{"record_number_rid", "record", {{"rid", 5}, {"text", "x"}}},
        HostileCase{"record_held_rid", "record", {{"rid", "m1"}, {"text", "evil"}, {"importance", 1}}},
        HostileCase{"correct_without_new_rid", "correct", {{"original_rid", "m1"}, {"text", "x"}}},
        HostileCase{"correct_wrong_types", "correct", {{"new_rid", 1}, {"original_rid", {"m1"}}}},
        HostileCase{"correct_onto_itself", "correct", {{"new_rid", "m1"}, {"original_rid", "m1"}}},
        HostileCase{"forget_number_rid", "forget", {{"rid", 1}}},
        HostileCase{"forget_a_conflict_id", "forget", {{"rid", "c1"}}},
        HostileCase{"forget_a_trigger_id", "forget", {{"rid", "t1"}}},
        HostileCase{"consolidate_no_sources", "consolidate",
                    {{"consolidated_rid", "m1"}, {"text", "x"}}},
        HostileCase{"consolidate_sources_not_a_list", "consolidate",
                    {{"consolidated_rid", "s1"}, {"source_rids", "m1"}, {"text", "x"}}},
        HostileCase{"consolidate_into_unknown", "consolidate",
                    {{"consolidated_rid", "zz"}, {"source_rids", {"m1", "m2"}}}},
        HostileCase{"consolidate_into_itself", "consolidate",
                    {{"consolidated_rid", "m1"}, {"source_rids", {"m1"}}}},
        HostileCase{"relate_no_dst", "relate", {{"src", "Ivy"}, {"rel_type", "likes"}}},
        HostileCase{"relate_wrong_types", "relate", {{"src", 1}, {"dst", {"x"}}}},
        HostileCase{"fire_no_id", "trigger_fire", {{"trigger_type", "decay_review"}}},
        HostileCase{"fire_held_id", "trigger_fire", {{"trigger_id", "t1"}, {"urgency", 1.0}}},
        HostileCase{"move_no_id", "trigger_dismiss", {{"dismissed_at", 1.0}}},
        HostileCase{"move_time_not_a_number", "trigger_dismiss",
                    {{"trigger_id", "t1"}, {"dismissed_at", "now"}}},
        HostileCase{"move_a_memory_id", "trigger_dismiss", {{"trigger_id", "m1"}, {"dismissed_at", 1}}},
        HostileCase{"detect_no_id", "conflict_detect", {{"memory_a", "m1"}, {"memory_b", "m2"}}},
        HostileCase{"detect_one_side", "conflict_detect", {{"conflict_id", "c9"}, {"memory_a", "m1"}}},
        HostileCase{"detect_held_pair", "conflict_detect",
                    {{"conflict_id", "c9"}, {"memory_a", "m2"}, {"memory_b", "m1"}}},
        HostileCase{"resolve_no_id", "conflict_resolve",
                    {{"strategy", "keep_a"}, {"loser_rid", "m2"}}},
        HostileCase{"resolve_unknown_conflict", "conflict_resolve",
                    {{"conflict_id", "c9"}, {"strategy", "keep_b"}, {"loser_rid", "m1"}}},
        HostileCase{"resolve_memory_id_as_conflict", "conflict_resolve",
                    {{"conflict_id", "m1"}, {"strategy", "keep_b"}, {"loser_rid", "m1"}}},
        HostileCase{"pattern_not_an_object", "pattern_upsert", kNotObject},
        HostileCase{"pattern_no_id", "pattern_upsert", {{"pattern_type", "x"}, {"confidence", 1}}},
        HostileCase{"pattern_empty_id", "pattern_upsert", {{"pattern_id", ""}}}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorbindb
