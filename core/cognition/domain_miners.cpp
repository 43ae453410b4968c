// The miners that look across domains: cross-domain links between similar
// memories of different domains, and entities that bridge domains.
//
// Cross-domain cost: per domain two small sampling statements and one read
// of the domain's rids for the remainder share; per sample
// one k = 10 search of the delta index; per accepted neighbour at most one
// domain lookup and one entity-support count. The samples' vectors are
// fetched after the writer mutex is released; the searches take only the
// index's own reader lock.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/base/embedding_codec.h"
#include "core/platform/blake3.h"
#include "core/cognition/patterns.h"
#include "core/engine/quorbindb.h"
#include "core/platform/number_text.h"

namespace quorbindb::patterns {

namespace {

constexpr size_t kNeighbours = 10;
constexpr size_t kMaxBridges = 10;

int64_t as_sql_int(uint64_t value) {
  return static_cast<int64_t>(std::min<uint64_t>(value, static_cast<uint64_t>(INT64_MAX)));
}

struct Sample {
  std::string rid;
  std::string domain;
  std::vector<float> vector;
};

// Importance, recency and remainder shares of the per-domain budget.
struct SampleShares {
  uint64_t importance;
  uint64_t recency;
  uint64_t rest;
};

SampleShares sample_shares(uint64_t budget) {
  const uint64_t importance = std::max<uint64_t>(budget * 50 / 100, 1);
  const uint64_t recency = std::max<uint64_t>(budget * 30 / 100, 1);
  const uint64_t used = importance + recency;
  return {importance, recency, std::max<uint64_t>(budget > used ? budget - used : 0, 1)};
}

// The first two shares: most important, then newest.
constexpr std::array<const char*, 2> kRankedSampleSql = {
    "SELECT rid FROM memories WHERE consolidation_status = 'active' AND domain = ?1 AND "
    "embedding IS NOT NULL ORDER BY importance DESC, rid LIMIT ?2",
    "SELECT rid FROM memories WHERE consolidation_status = 'active' AND domain = ?1 AND "
    "embedding IS NOT NULL ORDER BY created_at DESC, rid LIMIT ?2",
};
// The third share was a random draw. It is drawn from the rest of the domain
// in the order of a hash of each rid under a fixed key instead: spread like a
// random draw, yet the same data yields the same samples on every peer.
constexpr const char* kRemainingSql =
    "SELECT rid FROM memories WHERE consolidation_status = 'active' AND domain = ?1 AND "
    "embedding IS NOT NULL";
constexpr std::string_view kRemainderOrderKey = "quorbindb cross-domain remainder share v1";

blake3::Digest remainder_rank(std::string_view rid) {
  std::string keyed(kRemainderOrderKey);
  keyed += '\0';
  keyed += rid;
  return blake3::hash(
      std::span(reinterpret_cast<const uint8_t*>(keyed.data()), keyed.size()));
}

// Up to `count` of `rids` in the order of their remainder rank.
std::vector<std::string> take_by_rank(std::vector<std::string> rids, uint64_t count) {
  std::vector<std::pair<blake3::Digest, std::string>> ranked;
  ranked.reserve(rids.size());
  for (std::string& rid : rids) {
    blake3::Digest rank = remainder_rank(rid);
    ranked.emplace_back(rank, std::move(rid));
  }
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(count, ranked.size()));
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep),
                    ranked.end());
  std::vector<std::string> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back(std::move(ranked[i].second));
  return out;
}

Result<std::vector<std::string>> column_texts(sqlite::Statement& stmt) {
  std::vector<std::string> out;
  while (true) {
    QDB_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    QDB_ASSIGN(std::string text, stmt.get_text(0));
    out.push_back(std::move(text));
  }
  return out;
}

struct DomainCensus {
  std::vector<std::string> domains;  // in name order
  std::unordered_map<std::string, double> counts;
  double total = 0.0;
  // (rid, domain) in sampling order, each rid once (its first place).
  std::vector<std::pair<std::string, std::string>> sampled;
};

Result<DomainCensus> take_census(QuorbinDB& db, uint64_t budget) {
  DomainCensus census;
  ConnectionGuard writer = db.conn();
  QDB_ASSIGN(sqlite::Statement domains,
             writer->prepare("SELECT DISTINCT domain FROM memories WHERE consolidation_status = "
                             "'active' AND domain != 'general' ORDER BY domain"));
  QDB_ASSIGN(census.domains, column_texts(domains));
  if (census.domains.size() < 2) return census;

  QDB_ASSIGN(sqlite::Statement total,
             writer->prepare("SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active'"));
  QDB_ASSIGN(bool has_total, total.step());
  census.total = has_total ? static_cast<double>(total.column_int64(0)) : 0.0;
  QDB_ASSIGN(sqlite::Statement per_domain,
             writer->prepare("SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active' "
                             "AND domain = ?1"));
  for (const std::string& domain : census.domains) {
    QDB_TRY(per_domain.bind_all(domain));
    QDB_ASSIGN(bool has_row, per_domain.step());
    census.counts[domain] = has_row ? static_cast<double>(per_domain.column_int64(0)) : 0.0;
    per_domain.reset();
  }

  const SampleShares shares = sample_shares(budget);
  const std::array<uint64_t, 2> limits = {shares.importance, shares.recency};
  std::unordered_set<std::string> seen;
  auto add_samples = [&](std::vector<std::string> rids, const std::string& domain) {
    for (std::string& rid : rids) {
      if (seen.insert(rid).second) census.sampled.emplace_back(std::move(rid), domain);
    }
  };
  for (const std::string& domain : census.domains) {
    for (size_t i = 0; i < kRankedSampleSql.size(); ++i) {
      QDB_ASSIGN(sqlite::Statement stmt, writer->prepare(kRankedSampleSql[i]));
      QDB_TRY(stmt.bind_all(domain, as_sql_int(limits[i])));
      QDB_ASSIGN(std::vector<std::string> rids, column_texts(stmt));
      add_samples(std::move(rids), domain);
    }
    QDB_ASSIGN(sqlite::Statement remaining, writer->prepare(kRemainingSql));
    QDB_TRY(remaining.bind_all(domain));
    QDB_ASSIGN(std::vector<std::string> rids, column_texts(remaining));
    std::erase_if(rids, [&](const std::string& rid) { return seen.contains(rid); });
    add_samples(take_by_rank(std::move(rids), shares.rest), domain);
  }
  return census;
}

// The neighbour's domain: from the samples, else from its row (any status).
std::optional<std::string> domain_of(sqlite::Connection& conn, const std::string& rid,
                                     const std::unordered_map<std::string, std::string>& known) {
  if (auto it = known.find(rid); it != known.end()) return it->second;
  auto stmt = conn.prepare("SELECT domain FROM memories WHERE rid = ?1");
  if (!stmt.ok() || !stmt->bind_all(rid).ok()) return std::nullopt;
  auto row = stmt->step();
  if (!row.ok() || !*row) return std::nullopt;
  auto domain = stmt->get_text(0);
  if (!domain.ok()) return std::nullopt;
  return std::move(domain).value();
}

// 1.0 plus 0.5 per entity linked to both memories; 1.0 when the count fails.
double entity_support(sqlite::Connection& conn, const std::string& a, const std::string& b) {
  auto stmt = conn.prepare(
      "SELECT COUNT(*) FROM memory_entities me1 JOIN memory_entities me2 ON me1.entity_name = "
      "me2.entity_name WHERE me1.memory_rid = ?1 AND me2.memory_rid = ?2");
  if (!stmt.ok() || !stmt->bind_all(a, b).ok()) return 1.0;
  auto row = stmt->step();
  if (!row.ok() || !*row) return 1.0;
  return 1.0 + 0.5 * static_cast<double>(stmt->column_int64(0));
}

// Stable sort by confidence, highest first. Insertion sort: safe with NaN,
// which std::stable_sort's comparator contract is not; lists are short.
void sort_by_confidence(std::vector<RawPattern>& items) {
  for (size_t i = 1; i < items.size(); ++i) {
    for (size_t j = i; j > 0 && items[j - 1].confidence < items[j].confidence; --j) {
      std::swap(items[j - 1], items[j]);
    }
  }
}

}  // namespace

Result<std::vector<RawPattern>> mine_cross_domain_patterns(QuorbinDB& db,
                                                           const PatternMiningConfig& config) {
  QDB_ASSIGN(DomainCensus census, take_census(db, config.cross_domain_samples_per_domain));
  std::vector<RawPattern> out;
  if (census.domains.size() < 2) return out;

  // Vectors after the writer mutex is released: decrypted, cold frames
  // decompressed. A sample whose vector is gone is dropped.
  std::vector<std::string> rids;
  for (const auto& [rid, domain] : census.sampled) rids.push_back(rid);
  QDB_ASSIGN(auto vectors, db.fetch_embeddings_by_rids(rids));
  std::vector<Sample> samples;
  std::unordered_map<std::string, std::string> sample_domains;
  for (auto& [rid, domain] : census.sampled) {
    auto found = vectors.find(rid);
    if (found == vectors.end()) continue;
    sample_domains[rid] = domain;
    samples.push_back({rid, domain, embedding_codec::deserialize_f32(found->second)});
  }

  const auto count_of = [&](const std::string& domain) {
    auto it = census.counts.find(domain);
    return it == census.counts.end() ? 1.0 : it->second;
  };
  std::map<std::pair<std::string, std::string>, uint64_t> per_pair;
  for (const Sample& s : samples) {
    // A vector of another length than the index's is refused: skip it.
    Result<std::vector<VectorHit>> hits = db.vec_index().search(s.vector, kNeighbours);
    if (!hits.ok()) continue;
    ConnectionGuard writer = db.conn();
    for (const VectorHit& hit : *hits) {
      if (hit.id == s.rid) continue;
      const double similarity = 1.0 - hit.distance;
      if (!(similarity >= config.cross_domain_min_similarity)) continue;  // NaN too
      std::optional<std::string> other = domain_of(*writer, hit.id, sample_domains);
      if (!other || *other == s.domain || *other == "general") continue;
      auto pair = s.domain < *other ? std::make_pair(s.domain, *other)
                                    : std::make_pair(*other, s.domain);
      uint64_t& used = per_pair[pair];
      if (used >= config.cross_domain_max_per_pair) continue;

      const double expected = count_of(s.domain) * count_of(*other) / (census.total * census.total);
      const double surprise = 1.0 - std::min(expected, 1.0);
      const double support = entity_support(*writer, s.rid, hit.id);
      const double score = similarity * surprise * support;
      ++used;

      RawPattern p;
      p.pattern_type = "cross_domain";
      p.description = "Cross-domain connection between " + s.domain + " and " + *other +
                      " (sim=" + number_text::fixed(similarity, 2) +
                      ", surprise=" + number_text::fixed(surprise, 2) + ")";
      p.evidence_rids = {s.rid, hit.id};
      p.dedup_key = "cross_domain:" + std::min(s.rid, hit.id) + ":" + std::max(s.rid, hit.id);
      p.context = {{"domain_a", s.domain},   {"domain_b", *other},
                   {"similarity", similarity}, {"domain_surprise", surprise},
                   {"entity_support", support}, {"score", score}};
      p.confidence = std::min(score, 1.0);
      out.push_back(std::move(p));
    }
  }
  sort_by_confidence(out);
  if (out.size() > config.max_candidates) out.resize(static_cast<size_t>(config.max_candidates));
  return out;
}

Result<std::vector<RawPattern>> mine_entity_bridges(QuorbinDB& db, uint64_t min_domains,
                                                    uint64_t min_mentions) {
  ConnectionGuard writer = db.conn();
  QDB_ASSIGN(sqlite::Statement stmt,
             writer->prepare("SELECT me.entity_name, m.domain, COUNT(*) as cnt FROM "
                             "memory_entities me JOIN memories m ON m.rid = me.memory_rid WHERE "
                             "m.consolidation_status = 'active' AND m.domain != 'general' GROUP BY "
                             "me.entity_name, m.domain HAVING cnt >= ?1 ORDER BY me.entity_name, "
                             "m.domain"));
  QDB_TRY(stmt.bind_all(as_sql_int(min_mentions)));
  // Entities in name order (the query's), each with its domains in row order.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, int64_t>>>> entities;
  while (true) {
    QDB_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    QDB_ASSIGN(std::string entity, stmt.get_text(0));
    QDB_ASSIGN(std::string domain, stmt.get_text(1));
    QDB_ASSIGN(int64_t count, stmt.get_int64(2));
    if (entities.empty() || entities.back().first != entity) entities.push_back({entity, {}});
    entities.back().second.emplace_back(std::move(domain), count);
  }

  QDB_ASSIGN(sqlite::Statement total, writer->prepare("SELECT COUNT(*) FROM entities"));
  QDB_ASSIGN(bool has_total, total.step());
  const double n_entities = has_total ? static_cast<double>(total.column_int64(0)) : 0.0;

  std::vector<RawPattern> out;
  for (const auto& [entity, domains] : entities) {
    if (domains.size() < min_domains) continue;
    int64_t mentions = 0;
    for (const auto& [domain, count] : domains) mentions += count;
    double entropy = 0.0;
    json::Value listed = json::Value::array();
    for (const auto& [domain, count] : domains) {
      const double p = static_cast<double>(count) / static_cast<double>(mentions);
      if (p > 0.0) entropy -= p * std::log(p);
      listed.push_back({{"count", count}, {"domain", domain}});
    }
    // A failed lookup, no row included, counts as one mention.
    double denominator = 2.0;
    if (auto lookup = writer->prepare("SELECT mention_count FROM entities WHERE name = ?1");
        lookup.ok() && lookup->bind_all(entity).ok()) {
      auto row = lookup->step();
      if (row.ok() && *row) {
        if (auto mention_count = lookup->get_real(0); mention_count.ok()) {
          denominator = *mention_count + 1.0;
        }
      }
    }
    const double idf = std::max(std::log(n_entities / denominator), 0.1);
    const double raw = std::log(static_cast<double>(domains.size())) * entropy * idf;

    RawPattern p;
    p.pattern_type = "entity_bridge";
    p.description = "'" + entity + "' bridges " + std::to_string(domains.size()) +
                    " domains (" + std::to_string(mentions) + " total mentions)";
    p.entity_names = {entity};
    p.dedup_key = "entity_bridge:" + entity;
    p.context = {{"bridge_score", raw}, {"domains", listed}, {"entropy", entropy}, {"idf", idf}};
    p.confidence = std::min(raw / 5.0, 1.0);
    out.push_back(std::move(p));
  }
  sort_by_confidence(out);
  if (out.size() > kMaxBridges) out.resize(kMaxBridges);
  return out;
}

}  // namespace quorbindb::patterns
