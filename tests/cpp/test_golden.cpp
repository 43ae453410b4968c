// The engine's observable results over one reproducible run, reduced to a
// single digest. A fixed clock, a counting id source and a seeded level
// generator make every run identical, so a refactoring or a speed-up that
// changes any recall or record result (an order, a score beyond 12
// significant digits, a flag, a hint) changes the digest.
//
// When the digest moves on purpose, run with QUORBINDB_GOLDEN_DUMP=<file> to
// see the full text it is taken over, compare it with the old run's, and
// only then update kExpectedDigest.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/engine/quorbindb.h"
#include "core/platform/blake3.h"
#include "tests/cpp/engine_fixture.h"

namespace quorbindb {
namespace {

using testing::must;
using testing::TempDir;

constexpr const char* kExpectedDigest =
    "52d11a2e1a6ca4e7485873ea7ff83c3963aab24239e8982b86406880fc2db55d";

constexpr size_t kDim = 16;
constexpr double kStart = 1'700'000'000.0;
constexpr double kHour = 3600.0;
constexpr double kDay = 86400.0;

// splitmix64: the corpus generator, independent of the standard library's
// distributions so the corpus is the same on every platform.
struct Rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
  double signed_unit() { return 2.0 * unit() - 1.0; }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

const std::vector<std::string> kTopics = {"budget", "hiking", "recipe", "server", "garden", "music"};
const std::vector<std::string> kPeople = {"Alice", "Bob", "Carol", "Dave", "Erin"};
const std::vector<std::string> kPlaces = {"Paris", "Berlin", "Tokyo"};
const std::vector<std::string> kMoods = {"", " and felt happy and proud", " and it was sad and difficult",
                                         " with great success", " under stress, a tough problem"};

std::vector<float> normalised(std::vector<float> v) {
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * x;
  const double norm = std::sqrt(sum);
  for (float& x : v) x = static_cast<float>(x / norm);
  return v;
}

// The run's state: the clock and id source the engine reads through its
// hooks, and the text every outcome is written to.
class Golden {
 public:
  EngineHooks hooks() {
    EngineHooks h;
    h.now_secs = [this] { return clock; };
    h.new_id = [this] {
      char buf[40];
      std::snprintf(buf, sizeof buf, "00000000-0000-7000-8000-%012llx",
                    static_cast<unsigned long long>(++ids_));
      return std::string(buf);
    };
    h.hnsw_level_seed = 7;
    return h;
  }

  std::shared_ptr<QuorbinDB> open(const std::string& path, std::optional<Key32> key) {
    OpenOptions options;
    options.path = path;
    options.embedding_dim = kDim;
    options.master_key = key;
    options.attach_bundled_embedder = false;
    options.hooks = hooks();
    return must(QuorbinDB::open(options));
  }

  // A vector near topic `t`'s centre.
  std::vector<float> near(size_t t, double spread) {
    std::vector<float> v = centres_[t];
    for (float& x : v) x += static_cast<float>(spread * rng_.signed_unit());
    return normalised(std::move(v));
  }

  RecordInput input(size_t i) {
    const size_t t = rng_.below(kTopics.size());
    RecordInput in;
    in.text = kPeople[rng_.below(kPeople.size())] + " talked about the " + kTopics[t] +
              " plan in " + kPlaces[rng_.below(kPlaces.size())] + kMoods[i % kMoods.size()];
    in.memory_type = i % 7 == 0 ? "semantic" : (i % 11 == 0 ? "procedural" : "episodic");
    in.embedding = near(t, 0.45);
    in.namespace_ = i % 4 == 0 ? "work" : "default";
    in.domain = i % 3 == 0 ? "finance" : (i % 5 == 0 ? "health" : "general");
    in.source = i % 6 == 0 ? "inference" : "user";
    if (i % 5 == 1) in.emotional_state = "calm";
    in.metadata = json::Value{{"i", static_cast<int64_t>(i)}, {"topic", kTopics[t]}};
    in.importance = 0.1 + 0.85 * rng_.unit();
    in.valence = i % 5 == 1 ? 0.8 : (i % 5 == 2 ? -0.7 : 0.2 * rng_.signed_unit());
    in.half_life = 604800.0 * (0.5 + rng_.unit());
    in.certainty = 0.5 + 0.5 * rng_.unit();
    return in;
  }

  std::string record(QuorbinDB& db, const RecordInput& in) {
    std::string rid = must(db.record(in));
    recorded(rid);
    return rid;
  }

  void recorded(const std::string& rid) {
    order_.emplace(rid, order_.size());
    out_ += "record " + name(rid) + "\n";
  }

  std::string name(const std::string& rid) const {
    auto it = order_.find(rid);
    return it == order_.end() ? "?" + rid : "#" + std::to_string(it->second);
  }

  void num(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.11e ", v);  // 12 significant digits
    out_ += buf;
  }

  void line(const std::string& text) { out_ += text + "\n"; }

  void results(const std::string& label, const std::vector<RecallResult>& list) {
    out_ += label + " (" + std::to_string(list.size()) + ")\n";
    for (const RecallResult& r : list) {
      out_ += "  " + name(r.rid) + " " + r.memory_type + " " + r.namespace_ + " " + r.domain + " " +
              r.source + " " + r.emotional_state.value_or("-") + " | " + r.text + " | " +
              must(json::dump_compact(r.metadata)) + " |";
      for (const std::string& why : r.why_retrieved) out_ += " [" + why + "]";
      out_ += "\n    ";
      for (double v : {r.created_at, r.importance, r.valence, r.score, r.valence_multiplier,
                       r.certainty, r.scores.similarity, r.scores.decay, r.scores.recency,
                       r.scores.importance, r.scores.graph_proximity, r.contributions.similarity,
                       r.contributions.decay, r.contributions.recency,
                       r.contributions.importance, r.contributions.graph_proximity}) {
        num(v);
      }
      out_ += "\n";
    }
  }

  void response(const std::string& label, const RecallResponse& resp) {
    results(label, resp.results);
    out_ += "  confidence ";
    num(resp.confidence);
    for (const std::string& reason : resp.certainty_reasons) out_ += "[" + reason + "]";
    out_ += "\n  summary ";
    num(resp.retrieval_summary.top_similarity);
    num(resp.retrieval_summary.score_spread);
    out_ += std::to_string(resp.retrieval_summary.candidate_count);
    for (const std::string& s : resp.retrieval_summary.sources_used) out_ += " " + s;
    out_ += "\n";
    for (const RefinementHint& h : resp.hints) {
      out_ += "  hint " + h.hint_type + ": " + h.suggestion;
      for (const std::string& e : h.related_entities) out_ += " <" + e + ">";
      out_ += "\n";
    }
  }

  // The text with every recorded rid (also inside metadata) replaced by its name.
  std::string text() const {
    std::string t = out_;
    for (const auto& [rid, index] : order_) {
      const std::string to = "#" + std::to_string(index);
      for (size_t at = t.find(rid); at != std::string::npos; at = t.find(rid, at + to.size())) {
        t.replace(at, rid.size(), to);
      }
    }
    return t;
  }

  double clock = kStart;
  double corpus_start = kStart;

 private:
  Rng rng_{20240611};
  std::vector<std::vector<float>> centres_ = [this] {
    std::vector<std::vector<float>> c;
    for (size_t t = 0; t < kTopics.size(); ++t) {
      std::vector<float> v(kDim);
      for (float& x : v) x = static_cast<float>(rng_.signed_unit());
      c.push_back(normalised(std::move(v)));
    }
    return c;
  }();
  uint64_t ids_ = 0;
  std::map<std::string, size_t> order_;
  std::string out_;
};

RecallOptions options(size_t top_k) {
  RecallOptions o;
  o.top_k = top_k;
  return o;
}

// The recalls every database of the run answers: filters, keyword and
// graph sources, valence, diversity, the cold tier, with and without
// reinforcement.
void recall_suite(Golden& g, QuorbinDB& db, const std::string& label) {
  std::vector<std::pair<std::string, RecallOptions>> cases;
  cases.emplace_back("plain", options(5));
  {
    RecallOptions o = options(8);
    o.skip_reinforce = true;
    cases.emplace_back("plain-noreinforce", o);
  }
  {
    RecallOptions o = options(6);
    o.memory_type = "episodic";
    o.namespace_ = "default";
    cases.emplace_back("type-ns", o);
  }
  {
    RecallOptions o = options(6);
    o.domain = "finance";
    o.source = "user";
    o.include_consolidated = true;
    cases.emplace_back("domain-source", o);
  }
  {
    RecallOptions o = options(10);
    o.time_window = std::make_pair(g.corpus_start + 5 * kHour, g.corpus_start + 30 * kHour);
    cases.emplace_back("window", o);
  }
  {
    RecallOptions o = options(5);
    o.query_text = "What did Alice say about the hiking plan in Paris?";
    o.expand_entities = true;
    cases.emplace_back("graph", o);
  }
  {
    RecallOptions o = options(2);  // few vector hits leave room for the valence sweep
    o.query_text = "joy and love, a celebration";
    o.domain = "general";
    cases.emplace_back("valence-positive", o);
  }
  {
    RecallOptions o = options(1);
    o.query_text = "worried, upset and anxious about the server";
    o.skip_reinforce = true;
    cases.emplace_back("valence-negative", o);
  }
  {
    RecallOptions o = options(3);  // a large list against a small top_k diversifies
    cases.emplace_back("mmr", o);
  }
  {
    RecallOptions o = options(4);
    o.query_text = "garden Tokyo";
    cases.emplace_back("keyword", o);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::vector<float> query = g.near(i % kTopics.size(), 0.3);
    g.results(label + " recall " + cases[i].first,
              must(db.recall(query, cases[i].second)));
    g.clock += 60.0;
  }
  {
    RecallOptions o = options(5);
    o.query_text = "Bob and the music plan";
    o.expand_entities = true;
    g.response(label + " response graph", must(db.recall_with_response(g.near(5, 0.3), o)));
    RecallOptions narrow = options(2);
    narrow.memory_type = "semantic";
    narrow.skip_reinforce = true;
    g.response(label + " response narrow", must(db.recall_with_response(g.near(1, 0.3), narrow)));
  }
  {
    const std::vector<RecallResult> first = must(db.recall(g.near(2, 0.3), options(3)));
    std::vector<std::string> seen;
    for (const RecallResult& r : first) seen.push_back(r.rid);
    g.response(label + " refine",
               must(testing::recall_refine(db, g.near(2, 0.3), g.near(3, 0.3), seen, 4, std::nullopt,
                                     std::nullopt, std::nullopt)));
  }
  g.results(label + " procedural",
            must(testing::surface_procedural(db, g.near(0, 0.3), std::string("budget plan"), std::nullopt,
                                       5, std::nullopt)));
  {
    // Long after the corpus every memory has decayed and scores low, which
    // lets the search for never-recalled memories in.
    g.clock += 400 * kDay;
    const std::vector<float> far = g.near(1, 0.6);
    RecallOptions o = options(2);  // few vector hits leave unseen memories to find
    o.skip_reinforce = true;
    o.query_text = "budget hiking recipe server garden music";
    g.results(label + " recall cold", must(db.recall(far, o)));
  }
}

// Records the corpus one by one and in a batch, and shapes it with relations,
// a forget, a correction, procedural memories and the cold tier.
void build_corpus(Golden& g, QuorbinDB& db, size_t singles, size_t batched) {
  g.corpus_start = g.clock;
  std::vector<std::string> rids;
  for (size_t i = 0; i < singles; ++i) {
    rids.push_back(g.record(db, g.input(i)));
    g.clock += kHour;
  }
  std::vector<RecordInput> batch;
  for (size_t i = singles; i < singles + batched; ++i) batch.push_back(g.input(i));
  for (const std::string& rid : must(db.record_batch(batch))) {
    g.recorded(rid);
    rids.push_back(rid);
  }
  g.clock += kHour;

  must(db.relate("Alice", "Bob", "knows", 0.9));
  must(db.relate("Bob", "Paris", "works_in", 0.7));
  must(db.relate("Carol", "hiking", "likes", 0.6));
  must(db.relate(rids[3], "Dave", "mentions", 0.5));
  g.line("forget " + std::string(must(db.forget(rids[1])) ? "yes" : "no"));
  g.line("forget again " + std::string(must(db.forget(rids[1])) ? "yes" : "no"));
  const CorrectionResult corrected =
      must(testing::correct(db, rids[3], "Dave corrected the budget plan in Berlin", 0.9, std::nullopt,
                      g.near(0, 0.2), std::string("typo")));
  g.recorded(corrected.corrected_rid);
  g.line("corrected " + g.name(corrected.original_rid));
  g.clock += kHour;
  g.recorded(must(testing::record_procedural(db, "Deploy the server plan with a canary first",
                                       g.near(3, 0.2), "ops", "deploys", 0.85, "default")));
  g.recorded(must(testing::record_procedural(db, "Water the garden plan at dawn", g.near(4, 0.2),
                                       "general", "gardening", 1.4, "work")));
  for (size_t i = 5; i < rids.size(); i += 6) {
    g.line("archive " + g.name(rids[i]) + " " + (must(db.archive(rids[i])) ? "yes" : "no"));
  }
  g.line("hydrate " + std::string(must(db.hydrate(rids[11])) ? "yes" : "no"));
  g.clock += 3 * kDay;
}

TEST(Golden, RecallAndRecordResultsKeepTheirDigest) {
  TempDir dir;
  Golden g;
  {
    std::shared_ptr<QuorbinDB> db = g.open(dir.file("plain.db"), std::nullopt);
    build_corpus(g, *db, 40, 24);
    recall_suite(g, *db, "plain");
    must(db->close());
  }
  {
    // Reopened: the vector index is now a seeded graph built from the table.
    g.clock += kDay;
    std::shared_ptr<QuorbinDB> db = g.open(dir.file("plain.db"), std::nullopt);
    recall_suite(g, *db, "reopened");
    must(db->close());
  }
  {
    Key32 key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(3 * i + 1);
    std::shared_ptr<QuorbinDB> db = g.open(dir.file("sealed.db"), key);
    build_corpus(g, *db, 20, 10);
    recall_suite(g, *db, "sealed");
    must(db->close());
  }

  const std::string text = g.text();
  if (const char* dump = std::getenv("QUORBINDB_GOLDEN_DUMP")) std::ofstream(dump) << text;
  const std::string digest = blake3::to_hex(
      blake3::hash(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  EXPECT_EQ(digest, kExpectedDigest);
}

}  // namespace
}  // namespace quorbindb
