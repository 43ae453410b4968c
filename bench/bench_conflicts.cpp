// One conflict scan over a populated store: the relation, memory and
// consolidation scan (the Python method's limit 50) on its first run, when it
// creates conflicts, and again, when everything it finds is known; and the
// think pass's two scans at their limit 5.
//
// Usage: bench_conflicts [--memories N] [--relations R] [--json]
// Rows are bulk-inserted with SQL in one transaction after the engine opened;
// the scans read only the tables. Memories cluster around their entity, so
// pairs sharing an entity come close in meaning; a fifth of the relations use
// single-valued relation names, and a subject often has two of their values.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/base/embedding_codec.h"
#include "core/distributed/conflict.h"
#include "core/engine/quorbindb.h"
#include "core/id.h"
#include "core/time.h"

using namespace quorbindb;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kDim = 64;
constexpr size_t kMemoriesPerEntity = 20;

const char* kVerbs[] = {"met",    "called", "reviewed", "shipped", "visited", "hired",
                        "funded", "fixed",  "planned",  "moved",   "joined",  "left"};
const char* kTopics[] = {"the launch", "the budget",  "postgresql", "mysql",   "the roadmap",
                         "kubernetes", "the outage",  "aws",        "gcp",     "the offsite",
                         "the design", "the contract", "python",    "rust",    "the audit"};
const char* kDays[] = {"monday", "tuesday", "friday", "today", "yesterday", "3rd", "14th"};
// Single-valued names first: a fifth of the relations use them.
const char* kRelations[] = {"lives_in", "works_at", "likes",      "knows",   "manages",
                            "reports_to", "uses",   "related_to", "mentors", "owns"};

// Unwraps a Result or ends the process with exit code 1, printing the label and the error, so
// every setup step either succeeds or stops the benchmark before any timing is reported.
template <typename T>
T check(Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

// The Status form of the same check, for calls such as execute_batch and execute that return no
// value.
void check(const Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().display().c_str());
    std::exit(1);
  }
}

// Scales to unit length, accumulating the squared norm in double so the sum stays precise over the
// float terms; the embeddings stored below are therefore all unit vectors.
std::vector<float> normalised(std::vector<float> v) {
  double norm = 0;
  for (float x : v) norm += double(x) * x;
  const float inv = static_cast<float>(1.0 / std::sqrt(norm));
  for (float& x : v) x *= inv;
  return v;
}

std::vector<float> random_unit(std::mt19937_64& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(kDim);
  for (float& x : v) x = normal(rng);
  return normalised(std::move(v));
}

// A point near `centre`: cosines with it mostly between 0.5 and 0.95.
std::vector<float> near(const std::vector<float>& centre, std::mt19937_64& rng) {
  // The noise is itself a unit vector; in 64 dimensions it is nearly orthogonal to the centre, so
  // the cosine with the centre is about 1/sqrt(1+s²): s = 0.3 gives about 0.96 and s = 1.2 about
  // 0.64.
  std::vector<float> noise = random_unit(rng);
  std::uniform_real_distribution<float> spread(0.3f, 1.2f);
  const float s = spread(rng);
  for (size_t i = 0; i < kDim; ++i) noise[i] = centre[i] + s * noise[i];
  return normalised(std::move(noise));
}

std::string entity_name(size_t i) { return "Entity" + std::to_string(i); }

void populate(QuorbinDB& db, size_t memories, size_t relations, std::mt19937_64& rng) {
  // One entity per kMemoriesPerEntity memories: 100,000 memories give 5,000 entities; below 40
  // memories the minimum of 2 applies, which also keeps entities - 1 a valid upper bound for
  // pick_entity.
  const size_t entities = std::max<size_t>(2, memories / kMemoriesPerEntity);
  std::vector<std::vector<float>> centres;
  for (size_t e = 0; e < entities; ++e) centres.push_back(random_unit(rng));
  std::uniform_int_distribution<size_t> pick_entity(0, entities - 1);
  // Picks one element of any fixed-size array uniformly, using std::size for the bound.
  auto pick = [&rng](const auto& table) {
    return table[std::uniform_int_distribution<size_t>(0, std::size(table) - 1)(rng)];
  };

  // Each relation gets a subject and object; single-valued ones often reuse
  // the subject of the relation before, giving it a second value.
  struct Relation {
    size_t src, dst;
    const char* rel_type;
  };
  std::vector<Relation> rels;
  // single decides whether a relation starts with a single-valued name (probability 0.2);
  // second_value decides, for those, whether it instead repeats the previous relation (probability
  // 0.5).
  std::bernoulli_distribution single(0.2), second_value(0.5);
  for (size_t i = 0; i < relations; ++i) {
    const bool one_value = single(rng);
    // Single-valued names come from the first three entries (i % 3) and the others from the
    // remaining seven (3 + i % 7): i = 8 gives likes or manages.
    const char* rel_type = one_value ? kRelations[i % 3] : kRelations[3 + i % 7];
    size_t src = pick_entity(rng);
    // The new relation copies both the subject and the type of the previous one, so when that one
    // was single-valued the same subject ends up with two objects under one single-valued name.
    if (one_value && !rels.empty() && second_value(rng)) {
      src = rels.back().src;
      rel_type = rels.back().rel_type;
    }
    // The object is drawn independently of the subject, so it can equal the subject.
    rels.push_back({src, pick_entity(rng), rel_type});
  }

  // One timestamp anchors every created_at, so the relative ages below depend only on position in
  // the loop.
  const double now = time::now_secs();
  auto w = db.conn();
  // All inserts run in one explicit transaction; each prepared statement is reset after execute so
  // it can be bound again on the next row.
  check(w->execute_batch("BEGIN"), "begin");
  auto memory = check(
      w->prepare("INSERT INTO memories (rid, text, embedding, created_at, updated_at, "
                 "last_access) VALUES (?1, ?2, ?3, ?4, ?4, ?4)"),
      "prepare memory");
  auto link = check(
      w->prepare("INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)"),
      "prepare link");
  auto claim = check(
      w->prepare("INSERT OR IGNORE INTO claims (claim_id, src, dst, rel_type, created_at) VALUES "
                 "(?1, ?2, ?3, ?4, ?5)"),
      "prepare claim");
  auto entity = check(
      w->prepare("INSERT OR IGNORE INTO entities (name, entity_type, first_seen, last_seen) "
                 "VALUES (?1, 'person', ?2, ?2)"),
      "prepare entity");
  // Entities go in before memories and claims, which refer to them by name.
  for (size_t e = 0; e < entities; ++e) {
    check(entity.bind_all(entity_name(e), now), "bind entity");
    check(entity.execute(), "insert entity");
    entity.reset();
  }
  for (size_t i = 0; i < memories; ++i) {
    // The first memories say the relations: linked to both ends.
    const size_t primary = i < rels.size() ? rels[i].src : pick_entity(rng);
    const size_t secondary = i < rels.size() ? rels[i].dst : pick_entity(rng);
    const std::string rid = id::new_id();
    const std::string text = entity_name(primary) + " " + pick(kVerbs) + " " +
                             entity_name(secondary) + " about " + pick(kTopics) + " on " +
                             pick(kDays);
    // Memory i is dated memories - i seconds before now, so creation times rise with i: with
    // 100,000 memories the first is 100,000 s old and the last 1 s.
    const double created = now - static_cast<double>(memories - i);
    // The embedding is drawn near the primary entity's centre only, so memories sharing a primary
    // entity come close in meaning.
    check(memory.bind_all(rid, text, embedding_codec::serialize_f32(near(centres[primary], rng)),
                          created),
          "bind memory");
    check(memory.execute(), "insert memory");
    memory.reset();
    // Each memory gets a link row for both its primary and its secondary entity.
    for (size_t e : {primary, secondary}) {
      check(link.bind_all(rid, entity_name(e)), "bind link");
      check(link.execute(), "insert link");
      link.reset();
    }
  }
  for (size_t i = 0; i < rels.size(); ++i) {
    // Claims are dated the same way as memories, rels.size() - i seconds before now, each with a
    // fresh id.
    check(claim.bind_all(id::new_id(), entity_name(rels[i].src), entity_name(rels[i].dst),
                         rels[i].rel_type, now - static_cast<double>(rels.size() - i)),
          "bind claim");
    check(claim.execute(), "insert claim");
    claim.reset();
  }
  check(w->execute_batch("COMMIT"), "commit");
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t memories = 100'000;
  size_t relations = 10'000;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (std::strcmp(argv[i], "--memories") == 0 && i + 1 < argc) {
      memories = std::stoul(argv[++i]);
    } else if (std::strcmp(argv[i], "--relations") == 0 && i + 1 < argc) {
      relations = std::stoul(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_conflicts [--memories N] [--relations R] [--json]\n");
      return 2;
    }
  }

  // The process id in the directory name keeps runs started at the same time apart.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quorbindb-bench-conflicts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // A fixed seed makes every run populate the same entities, texts and embeddings.
  std::mt19937_64 rng(20261212);
  nlohmann::json out = {{"memories", memories}, {"relations", relations}};
  {
    auto db = check(QuorbinDB::open_new((dir / "scan.db").string(), kDim), "open");
    auto t = Clock::now();
    populate(*db, memories, relations, rng);
    out["populate_s"] = ms_since(t) / 1000.0;

    t = Clock::now();
    // The first scan finds pairs nobody has recorded yet; its result size is the number of
    // conflicts it created.
    const size_t first = check(conflict::scan_conflicts(*db), "scan").size();
    out["first_scan_ms"] = ms_since(t);
    out["first_created"] = first;

    t = Clock::now();
    // The second scan over unchanged tables measures the cost when every conflict it finds is
    // already known.
    const size_t again = check(conflict::scan_conflicts(*db), "scan again").size();
    out["repeat_scan_ms"] = ms_since(t);
    out["repeat_created"] = again;

    // Both think-pass scans are timed together, and their created counts are summed.
    t = Clock::now();
    const size_t think_scan = check(conflict::scan_conflicts_limited(*db, 5), "think scan").size();
    const size_t claims = check(conflict::scan_claim_conflicts(*db, 5), "claim scan").size();
    out["think_scans_ms"] = ms_since(t);
    out["think_created"] = think_scan + claims;
  }
  std::filesystem::remove_all(dir);

  // --json prints the whole object on one line; otherwise one text line carries the main figures.
  if (json) {
    std::printf("%s\n", out.dump().c_str());
  } else {
    std::printf("memories=%zu relations=%zu first_scan_ms=%.1f created=%zu repeat_scan_ms=%.1f "
                "think_scans_ms=%.1f\n",
                memories, relations, out["first_scan_ms"].get<double>(),
                out["first_created"].get<size_t>(), out["repeat_scan_ms"].get<double>(),
                out["think_scans_ms"].get<double>());
  }
  return 0;
}
