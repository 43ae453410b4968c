// The miners that read memories rather than relations: hour-of-week
// clusters, the valence trend, and recurring topics. The temporal miner reads
// every active episodic memory once (rids and valences only); the topic
// miner is bounded by its 200 newest memories, clustered pairwise.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "core/cognition/consolidate.h"
#include "core/cognition/patterns.h"
#include "core/engine/quorbindb.h"
#include "core/platform/number_text.h"

namespace quorbindb::patterns {

namespace {

// Days are counted in seconds so ages and spans below can be divided by it directly.
constexpr double kSecsPerDay = 86400.0;
// One bucket per hour of the week; bucket / 24 picks the weekday in kWeekdays (0 to 6) and bucket
// % 24 the hour.
constexpr uint64_t kHoursPerWeek = 168;
// Hour 0 of the epoch fell on a Thursday.
constexpr std::array<const char*, 7> kWeekdays = {"Thursday", "Friday",  "Saturday", "Sunday",
                                                  "Monday",   "Tuesday", "Wednesday"};

// The mean valence of a cluster must exceed this in magnitude before its description names a
// positive or negative tone.
constexpr double kToneThreshold = 0.3;
// Five weeks, matching the five week slots of mine_valence_trend; older rows are not read at all.
constexpr double kTrendWindowSecs = 35.0 * kSecsPerDay;
constexpr double kTrendMinShift = 0.3;
// Both the recent and the baseline side need at least this many memories before a trend is
// reported.
constexpr size_t kTrendMinPerSide = 3;

constexpr size_t kTopicMinMemories = 5;
constexpr uint64_t kTopicMinClusterSize = 5;
// The topic miner clusters the newest memories that carry a vector.
constexpr int64_t kTopicSample = 200;
// Passed to find_clusters as the cap on a topic cluster's size.
constexpr uint64_t kTopicMaxClusterSize = 20;
// Topic clusters whose members span less than a week are dropped.
constexpr double kTopicMinSpanDays = 7.0;

// A time as whole non-negative seconds (a negative or NaN time counts as 0).
uint64_t whole_secs(double t) {
  // Written as a negated comparison so NaN falls here along with zero and negative times.
  if (!(t > 0.0)) return 0;
  // 1.8e19 lies just below UINT64_MAX, so the cast below stays in range and larger times saturate.
  if (t >= 1.8e19) return UINT64_MAX;
  return static_cast<uint64_t>(t);
}

struct BucketRow {
  std::string rid;
  double valence = 0.0;
};

// Example: bucket 50 gives kWeekdays[2] and hour 2, so "Saturday 2:00".
std::string bucket_label(uint64_t bucket) {
  return std::string(kWeekdays[bucket / 24]) + " " + std::to_string(bucket % 24) + ":00";
}

// Callers pass only buckets holding more rows than the per-bucket mean, which is positive, so
// count is never zero here.
RawPattern temporal_candidate(uint64_t bucket, const std::vector<BucketRow>& rows, double mean) {
  const double count = static_cast<double>(rows.size());
  double valence_sum = 0.0;
  for (const BucketRow& row : rows) valence_sum += row.valence;
  const double mean_valence = valence_sum / count;
  const std::string label = bucket_label(bucket);

  RawPattern p;
  p.pattern_type = "temporal_cluster";
  p.description = "Memories cluster around " + label + " (" + std::to_string(rows.size()) +
                  " events)";
  if (std::fabs(mean_valence) > kToneThreshold) {
    p.description += std::string(" with ") + (mean_valence > 0 ? "positive" : "negative") +
                     " emotional tone";
  }
  // The bucket's share above the mean: 336 events give a mean of 2, and a bucket of 10 gets (10 -
  // 2) / 10 = 0.8; with a positive mean it stays below 1.
  p.confidence = std::min((count - mean) / count, 1.0);
  for (const BucketRow& row : rows) p.evidence_rids.push_back(row.rid);
  p.context = {{"event_count", static_cast<uint64_t>(rows.size())},
               {"hour_of_week", bucket},
               {"label", label},
               {"mean_valence", mean_valence}};
  // Keyed by bucket alone, so the same hour of the week yields the same key on every run whatever
  // its rids.
  p.dedup_key = "temporal_cluster:" + std::to_string(bucket);
  return p;
}

// A topic-miner row as stored: text and metadata possibly under the data key.
// The 200 newest active memories with a vector, of every type, namespace and
// tier, returned oldest first. Rows are read under the writer mutex; the
// vectors are fetched after it is released, through the engine's own path
// (decrypted, cold frames decompressed). A row whose vector is gone by then,
// or does not decode, is left out.
Result<std::vector<consolidate::MemoryWithEmbedding>> load_topic_memories(QuorbinDB& db) {
  // The query orders newest first so LIMIT keeps the newest kTopicSample rows; ties on created_at
  // are broken by rid.
  QDB_ASSIGN(std::vector<consolidate::MemoryWithEmbedding> newest_first,
             consolidate::load_memories_with_vectors(
                 db,
                 "SELECT rid, type, text, created_at, importance, valence, half_life, "
                 "last_access, metadata, namespace FROM memories WHERE consolidation_status = "
                 "'active' AND embedding IS NOT NULL ORDER BY created_at DESC, rid DESC LIMIT ?1",
                 kTopicSample));
  // Flipped so the caller gets the rows oldest first.
  std::reverse(newest_first.begin(), newest_first.end());
  return newest_first;
}

}  // namespace

Result<std::vector<RawPattern>> mine_temporal_clusters(QuorbinDB& db, uint64_t min_events) {
  std::array<std::vector<BucketRow>, kHoursPerWeek> buckets;
  uint64_t total = 0;
  {
    ConnectionGuard writer = db.conn();
    QDB_ASSIGN(sqlite::Statement stmt,
               writer->prepare("SELECT rid, created_at, valence FROM memories WHERE type = "
                               "'episodic' AND consolidation_status = 'active' ORDER BY "
                               "created_at, rid"));
    while (true) {
      QDB_ASSIGN(bool has_row, stmt.step());
      if (!has_row) break;
      BucketRow row;
      QDB_ASSIGN(row.rid, stmt.get_text(0));
      QDB_ASSIGN(double created_at, stmt.get_real(1));
      QDB_ASSIGN(row.valence, stmt.get_real(2));
      // Hours since the epoch, folded into the week; 1,000,000 s is hour 277, and 277 % 168 = 109,
      // which is Monday 13:00.
      const uint64_t bucket = (whole_secs(created_at) / 3600) % kHoursPerWeek;
      buckets[bucket].push_back(std::move(row));
      ++total;
    }
  }
  std::vector<RawPattern> out;
  // Fewer rows than three buckets' worth cannot show a cluster.
  if (total / 3 < min_events) return out;

  // Rows per bucket on average; it is zero only when no rows were read, which min_events 0 lets
  // through.
  const double mean = static_cast<double>(total) / static_cast<double>(kHoursPerWeek);
  if (mean == 0.0) return out;
  double squares = 0.0;
  for (const auto& rows : buckets) {
    const double d = static_cast<double>(rows.size()) - mean;
    squares += d * d;
  }
  // Mean plus two population standard deviations, taken over all 168 buckets, empty ones included.
  const double threshold = mean + 2.0 * std::sqrt(squares / static_cast<double>(kHoursPerWeek));
  for (uint64_t b = 0; b < kHoursPerWeek; ++b) {
    const auto& rows = buckets[b];
    // A bucket must reach min_events and strictly exceed the threshold; a NaN threshold passes no
    // bucket.
    if (rows.size() < min_events || !(static_cast<double>(rows.size()) > threshold)) continue;
    out.push_back(temporal_candidate(b, rows, mean));
  }
  return out;
}

Result<std::vector<RawPattern>> mine_valence_trend(QuorbinDB& db) {
  const double now = db.now_secs();
  std::array<std::vector<double>, 5> weeks;
  {
    ConnectionGuard writer = db.conn();
    QDB_ASSIGN(sqlite::Statement stmt,
               writer->prepare("SELECT valence, created_at FROM memories WHERE "
                               "consolidation_status = 'active' AND created_at > ?1 ORDER BY "
                               "created_at"));
    QDB_TRY(stmt.bind_all(now - kTrendWindowSecs));
    while (true) {
      QDB_ASSIGN(bool has_row, stmt.step());
      if (!has_row) break;
      QDB_ASSIGN(double valence, stmt.get_real(0));
      QDB_ASSIGN(double created_at, stmt.get_real(1));
      // Age in whole weeks: 10 days old gives week 1; a row dated in the future has a negative age
      // and lands in week 0; a rounding to week 5 is dropped by the bound check.
      const uint64_t week = whole_secs(std::floor((now - created_at) / kSecsPerDay / 7.0));
      if (week < weeks.size()) weeks[week].push_back(valence);
    }
  }
  // Pools the valences of weeks [from, to), stores their count in n and returns 0 for an empty
  // range.
  const auto mean_of = [&](size_t from, size_t to, size_t& n) {
    double sum = 0.0;
    n = 0;
    for (size_t w = from; w < to; ++w) {
      for (double v : weeks[w]) sum += v;
      n += weeks[w].size();
    }
    return n == 0 ? 0.0 : sum / static_cast<double>(n);
  };
  size_t recent_n = 0, baseline_n = 0;
  // Weeks 0 and 1 (the last 14 days) against weeks 2 to 4 (14 to 35 days ago).
  const double recent_avg = mean_of(0, 2, recent_n);
  const double baseline_avg = mean_of(2, 5, baseline_n);
  std::vector<RawPattern> out;
  if (recent_n < kTrendMinPerSide || baseline_n < kTrendMinPerSide) return out;
  const double delta = recent_avg - baseline_avg;
  // Negated so a NaN delta reports nothing.
  if (!(std::fabs(delta) > kTrendMinShift)) return out;

  const std::string direction = delta > 0 ? "positive" : "negative";
  RawPattern p;
  p.pattern_type = "valence_trend";
  p.description = "Emotional tone has shifted " + direction + " by " +
                  number_text::fixed(std::fabs(delta), 2) + " over recent weeks";
  // Example: recent 0.4 and baseline -0.1 give delta 0.5, direction "positive" and confidence 0.5.
  p.confidence = std::min(std::fabs(delta), 1.0);
  p.context = {{"baseline_avg", baseline_avg},
               {"delta", delta},
               {"direction", direction},
               {"recent_avg", recent_avg}};
  // Only the direction is in the key, so every positive shift shares one key and every negative
  // shift another.
  p.dedup_key = "valence_trend:" + direction;
  out.push_back(std::move(p));
  return out;
}

Result<std::vector<RawPattern>> mine_topic_clusters(QuorbinDB& db, double similarity_threshold,
                                                    double window_days) {
  QDB_ASSIGN(std::vector<consolidate::MemoryWithEmbedding> memories, load_topic_memories(db));
  std::vector<RawPattern> out;
  if (memories.size() < kTopicMinMemories) return out;

  const consolidate::ClusterOptions options{similarity_threshold, window_days,
                                            kTopicMinClusterSize, kTopicMaxClusterSize};
  const auto clusters = consolidate::find_clusters(memories, options, nullptr);
  // Each cluster's confidence is its size over the largest's, so the largest scores 1.0; with no
  // clusters the loop below never divides.
  size_t largest = 0;
  for (const auto& cluster : clusters) largest = std::max(largest, cluster.size());

  for (const auto& cluster : clusters) {
    // The span runs from the earliest to the latest created_at in the cluster; the summary text
    // comes from its most important member, the first one on ties.
    double earliest = memories[cluster.front()].created_at;
    double latest = earliest;
    size_t top = cluster.front();
    for (size_t at : cluster) {
      earliest = std::min(earliest, memories[at].created_at);
      latest = std::max(latest, memories[at].created_at);
      if (memories[at].importance > memories[top].importance) top = at;
    }
    const double span_days = (latest - earliest) / kSecsPerDay;
    // Negated so a NaN span is dropped too.
    if (!(span_days >= kTopicMinSpanDays)) continue;

    const std::string& summary = memories[top].text;
    RawPattern p;
    p.pattern_type = "topic_cluster";
    p.description = "Recurring topic (" + std::to_string(cluster.size()) + " memories over " +
                    number_text::fixed(span_days, 0) + " days): " + summary;
    p.confidence = static_cast<double>(cluster.size()) / static_cast<double>(largest);
    std::vector<std::string> sorted_rids;
    for (size_t at : cluster) {
      p.evidence_rids.push_back(memories[at].rid);
      sorted_rids.push_back(memories[at].rid);
    }
    p.context = {{"cluster_size", static_cast<uint64_t>(cluster.size())},
                 {"span_days", span_days},
                 {"summary", summary}};
    // Only the key uses sorted rids, so the same members give the same key in any order;
    // evidence_rids keeps the cluster's order.
    std::sort(sorted_rids.begin(), sorted_rids.end());
    p.dedup_key = "topic_cluster:";
    for (size_t i = 0; i < sorted_rids.size(); ++i) {
      if (i > 0) p.dedup_key += ",";
      p.dedup_key += sorted_rids[i];
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace quorbindb::patterns
