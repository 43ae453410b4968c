// The keyword source's ranked and importance lists from the full-text
// index's rowids and ranks, with memory rows looked up only as far as the
// lists need them (see recall_keyword.h).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "core/engine/quorbindb.h"
#include "core/engine/recall_keyword.h"
#include "core/engine/recall_match_walk.h"
#include "core/engine/recall_rank_gate.h"
#include "core/platform/unicode.h"

namespace quorbindb::recall {

namespace {

using Outcome = KeywordPass::Outcome;

constexpr size_t kImportantLimit = 100;

double threshold_of_sum(double sum, size_t n) {
  return std::fmax(0.7 * (sum / static_cast<double>(n)), 0.25);
}

// The least and greatest importance of the table (two index seeks), read
// by `stmt`, which stays on its row: the read transaction it opened stays
// open with it, so the rest of the pass sees the same rows and its lookups
// start no transaction of their own. Nothing unless both are finite
// numbers, so that every importance is one.
constexpr const char* kImportanceRangeSql =
    "SELECT (SELECT min(importance) FROM memories), (SELECT max(importance) FROM memories)";

std::optional<std::pair<double, double>> importance_range(sqlite::Statement& stmt) {
  auto row = stmt.step();
  if (!row.ok() || !*row) return std::nullopt;
  if (stmt.column_type(0) != SQLITE_FLOAT || stmt.column_type(1) != SQLITE_FLOAT) {
    return std::nullopt;
  }
  const double lo = stmt.column_double(0);
  const double hi = stmt.column_double(1);
  if (!std::isfinite(lo) || !std::isfinite(hi)) return std::nullopt;
  return std::make_pair(lo, hi);
}

struct Matches {
  std::vector<int64_t> rowids;  // in the index's order
  std::vector<double> ranks;    // when ranked; NaN for a match left unranked
};

// The rank in column 1, as the statements can order by it: a finite real.
std::optional<double> rank_of(const sqlite::Statement& stmt) {
  if (stmt.column_type(1) != SQLITE_FLOAT) return std::nullopt;
  const double rank = stmt.column_double(1);
  if (!std::isfinite(rank)) return std::nullopt;
  return rank;
}

std::optional<Matches> read_matches(sqlite::Connection& conn, const std::string& expression,
                                    bool ranked) {
  auto stmt = conn.prepare_cached(
      ranked ? "SELECT rowid, rank FROM memories_fts WHERE memories_fts MATCH ?1"
             : "SELECT rowid FROM memories_fts WHERE memories_fts MATCH ?1");
  if (!stmt.ok() || !stmt->bind(1, expression).ok()) return std::nullopt;
  Matches m;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return std::nullopt;
    if (!*row) break;
    if (stmt->column_type(0) != SQLITE_INTEGER) return std::nullopt;
    m.rowids.push_back(stmt->column_int64(0));
    if (ranked) {
      const std::optional<double> rank = rank_of(*stmt);
      if (!rank) return std::nullopt;
      m.ranks.push_back(*rank);
    }
  }
  return m;
}

// A match's key, rank * (0.5 + importance), lies between its rank times 0.5
// plus the least and plus the greatest importance (rounding keeps that
// order): the floor and the ceiling below.
struct KeyFactors {
  double lo;
  double hi;
  explicit KeyFactors(std::pair<double, double> range)
      : lo(0.5 + range.first), hi(0.5 + range.second) {}
  double floor(double rank) const { return std::min(rank * lo, rank * hi); }
  double ceiling(double rank) const { return std::max(rank * lo, rank * hi); }
};

// The `limit`-th least (ceiling, index) among the matches ranked so far,
// while they count as passing: no match after them whose floor is not
// below its key can enter the first `limit`.
struct Cutoff {
  double key = RankGate::kNoCutoff;
  size_t index = 0;
};

// The `limit` least (ceiling, index) among the matches ranked so far; once
// it holds `limit`, the last of them is the cutoff of the gate.
class LeastCeilings {
 public:
  LeastCeilings(KeyFactors factors, size_t limit, RankGate& gate, Cutoff& cutoff,
                bool ties_too = false)
      : factors_(factors), limit_(limit), gate_(gate), cutoff_(cutoff), ties_too_(ties_too) {}

  void offer(double rank, size_t index) {
    const Entry entry{factors_.ceiling(rank), index};
    if (least_.size() < limit_) {
      least_.push_back(entry);
      std::push_heap(least_.begin(), least_.end());
    } else if (entry < least_.front()) {
      std::pop_heap(least_.begin(), least_.end());
      least_.back() = entry;
      std::push_heap(least_.begin(), least_.end());
    } else {
      return;
    }
    if (least_.size() == limit_) {
      cutoff_ = {least_.front().first, least_.front().second};
      gate_.set_cutoff(cutoff_.key, ties_too_);
    }
  }

 private:
  using Entry = std::pair<double, size_t>;
  KeyFactors factors_;
  size_t limit_;
  RankGate& gate_;
  Cutoff& cutoff_;
  bool ties_too_;
  std::vector<Entry> least_;  // a max-heap
};

// The gated statement for `expression`, with `gate` bound; the gate must
// outlive its steps.
std::optional<sqlite::CachedStatement> gated_statement(sqlite::Connection& conn,
                                                       const std::string& expression,
                                                       RankGate& gate) {
  auto stmt = conn.prepare_cached(kGatedMatchesSql);
  if (!stmt.ok() || !stmt->bind(1, expression).ok() ||
      !stmt->bind_pointer(2, &gate, kRankGatePointer).ok()) {
    return std::nullopt;
  }
  return std::move(stmt).value();
}

// Every match of `expression`, with the ranks the first `limit` by key can
// need: the gate leaves unranked each match whose least key is not below
// the cutoff of the matches before it. `cutoff` is the last one used.
std::optional<Matches> read_gated_matches(sqlite::Connection& conn,
                                          const std::string& expression, KeyFactors factors,
                                          size_t limit, Cutoff& cutoff) {
  RankGate gate(factors.lo, factors.hi);
  auto stmt = gated_statement(conn, expression, gate);
  if (!stmt) return std::nullopt;
  LeastCeilings least(factors, limit, gate, cutoff);
  Matches m;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return std::nullopt;
    if (!*row) break;
    if (stmt->column_type(0) != SQLITE_INTEGER) return std::nullopt;
    const size_t index = m.rowids.size();
    m.rowids.push_back(stmt->column_int64(0));
    if (stmt->column_type(1) == SQLITE_NULL) {
      m.ranks.push_back(std::numeric_limits<double>::quiet_NaN());
      continue;
    }
    const std::optional<double> rank = rank_of(*stmt);
    if (!rank) return std::nullopt;
    m.ranks.push_back(*rank);
    least.offer(*rank, index);
  }
  return m;
}

// Walked match i's rank as the gate would leave it: NaN when the gate
// would not rank it, nothing when its size cannot be read or its rank is no
// finite number (the statement's reader gives up there too).
std::optional<double> gated_walk_rank(const WalkedMatches& w, size_t i, const RankGate& gate,
                                      DocSizes& sizes, sqlite3* db) {
  constexpr double kUnranked = std::numeric_limits<double>::quiet_NaN();
  const double* frequency = w.frequency_of(i);
  // The least size first: it costs nothing to read.
  std::optional<double> bound = w.bm25.bound(frequency, w.least_size[i]);
  if (bound && !gate.may_enter(*bound)) return kUnranked;
  const std::optional<double> size = sizes.read(db, w.rowids[i]);
  if (!size) return std::nullopt;
  bound = w.bm25.bound(frequency, *size);
  if (bound && !gate.may_enter(*bound)) return kUnranked;
  const double rank = w.rank(i, *size);
  if (!std::isfinite(rank)) return std::nullopt;
  return rank;
}

// The walked matches with the ranks the first `limit` by key can need.
// They are taken best least key first, so the cutoff is soon as tight as
// it gets and the first match whose least key lies above it ends the work:
// every match after it is left unranked without its size being read. A
// match is left out only when its least key lies above the cutoff, never
// at it, as the order no longer puts the cutoff's match before it.
std::optional<Matches> rank_walked(const WalkedMatches& w, KeyFactors factors, size_t limit,
                                   Cutoff& cutoff, DocSizes& sizes, sqlite3* db) {
  RankGate gate(factors.lo, factors.hi);
  LeastCeilings least(factors, limit, gate, cutoff, true);
  const size_t n = w.rowids.size();
  using Entry = std::pair<double, size_t>;  // (least key, index)
  std::vector<Entry> order(n);
  for (size_t i = 0; i < n; ++i) {
    const std::optional<double> bound = w.bm25.bound(w.frequency_of(i), w.least_size[i]);
    order[i] = {bound ? gate.least_key(*bound) : -std::numeric_limits<double>::infinity(), i};
  }
  // A min-heap: only the few matches before the end are ever taken out.
  std::make_heap(order.begin(), order.end(), std::greater<>());
  Matches m;
  m.rowids = w.rowids;
  m.ranks.assign(n, std::numeric_limits<double>::quiet_NaN());
  while (!order.empty()) {
    std::pop_heap(order.begin(), order.end(), std::greater<>());
    const auto [least_key, i] = order.back();
    order.pop_back();
    // Every match left has a least key at or above this one's.
    if (!gate.below_cutoff(least_key)) break;
    const std::optional<double> rank = gated_walk_rank(w, i, gate, sizes, db);
    if (!rank) return std::nullopt;
    if (std::isnan(*rank)) continue;
    m.ranks[i] = *rank;
    least.offer(*rank, i);
  }
  return m;
}

// rank_statement_up_to (below) for walked matches.
bool rank_walked_up_to(const WalkedMatches& w, KeyFactors factors, double key, DocSizes& sizes,
                       sqlite3* db, Matches& m) {
  RankGate gate(factors.lo, factors.hi);
  gate.set_cutoff(key, true);
  for (size_t i = 0; i < m.rowids.size(); ++i) {
    if (!std::isnan(m.ranks[i])) continue;
    const std::optional<double> rank = gated_walk_rank(w, i, gate, sizes, db);
    if (!rank) return false;
    m.ranks[i] = *rank;
  }
  return true;
}

// Ranks the matches left unranked whose least key is at or below `key`, in
// a second pass over the same matches (the same read transaction).
bool rank_statement_up_to(sqlite::Connection& conn, const std::string& expression,
                          KeyFactors factors, double key, Matches& m) {
  std::vector<uint8_t> known(m.ranks.size());
  for (size_t i = 0; i < known.size(); ++i) known[i] = std::isnan(m.ranks[i]) ? 0 : 1;
  RankGate gate(factors.lo, factors.hi);
  gate.set_cutoff(key, true);
  gate.follow(known);
  auto stmt = gated_statement(conn, expression, gate);
  if (!stmt) return false;
  for (size_t i = 0;; ++i) {
    gate.set_next_index(i);
    auto row = stmt->step();
    if (!row.ok()) return false;
    if (!*row) return i == m.rowids.size();
    if (i >= m.rowids.size() || stmt->column_type(0) != SQLITE_INTEGER ||
        stmt->column_int64(0) != m.rowids[i]) {
      return false;
    }
    if (stmt->column_type(1) == SQLITE_NULL) continue;
    const std::optional<double> rank = rank_of(*stmt);
    if (!rank) return false;
    m.ranks[i] = *rank;
  }
}

// The memory rows of the matches, each looked up once, when first needed:
// whether it passes the statements' row test, its rid and importance.
class MatchRows {
 public:
  MatchRows(sqlite::Connection& conn, const Matches& matches, const RecallOptions& o)
      : conn_(conn), matches_(matches), options_(o), rows_(matches.rowids.size()) {
    std::string sql =
        "SELECT rid, importance FROM memories WHERE rowid = ?1 "
        "AND consolidation_status = 'active' ";
    int next_param = 2;
    if (o.memory_type) sql += "AND type = ?" + std::to_string(next_param++) + " ";
    if (o.namespace_) sql += "AND namespace = ?" + std::to_string(next_param) + " ";
    sql_ = std::move(sql);
  }

  // False when the row cannot be read as the statements read it.
  bool load(size_t i) {
    Row& row = rows_[i];
    if (row.state != State::kUnread) return true;
    if (!lookup_) {
      auto stmt = conn_.prepare_cached(sql_);
      if (!stmt.ok()) return false;
      lookup_.emplace(std::move(stmt).value());
    }
    sqlite::Statement& stmt = *lookup_;
    stmt.reset();
    int index = 0;
    bool bound = stmt.bind(++index, matches_.rowids[i]).ok();
    if (options_.memory_type) bound = bound && stmt.bind(++index, *options_.memory_type).ok();
    if (options_.namespace_) bound = bound && stmt.bind(++index, *options_.namespace_).ok();
    if (!bound) return false;
    auto found = stmt.step();
    if (!found.ok()) return false;
    if (!*found) {
      row.state = State::kFails;
      return true;
    }
    if (stmt.column_type(1) != SQLITE_FLOAT) return false;
    row.importance = stmt.column_double(1);
    if (stmt.column_type(0) == SQLITE_TEXT) {
      std::string rid = stmt.column_text(0);
      if (unicode::is_valid_utf8(rid)) row.rid = std::move(rid);
    }
    row.state = State::kPasses;
    return true;
  }
  bool passes(size_t i) const { return rows_[i].state == State::kPasses; }
  double importance(size_t i) const { return rows_[i].importance; }
  // Empty for a rid that is not valid UTF-8 text: such a row keeps its
  // place in a list but yields no rid, as the statements' readers skip it.
  const std::optional<std::string>& rid(size_t i) const { return rows_[i].rid; }

 private:
  enum class State : uint8_t { kUnread, kFails, kPasses };
  struct Row {
    State state = State::kUnread;
    double importance = 0.0;
    std::optional<std::string> rid;
  };
  sqlite::Connection& conn_;
  const Matches& matches_;
  const RecallOptions& options_;
  std::string sql_;
  std::optional<sqlite::CachedStatement> lookup_;
  std::vector<Row> rows_;
};

// Keeps the `limit` first entries of a strict order `before` among those
// offered; front() is the last of them once `limit` are held.
template <typename Before>
class FirstEntries {
 public:
  FirstEntries(size_t limit, Before before) : limit_(limit), before_(before) {}
  bool full() const { return held_.size() >= limit_; }
  size_t last() const { return held_.front(); }
  void offer(size_t i) {
    if (limit_ == 0) return;
    if (!full()) {
      held_.push_back(i);
      std::push_heap(held_.begin(), held_.end(), before_);
    } else if (before_(i, held_.front())) {
      std::pop_heap(held_.begin(), held_.end(), before_);
      held_.back() = i;
      std::push_heap(held_.begin(), held_.end(), before_);
    }
  }
  std::vector<size_t> in_order() {
    std::sort(held_.begin(), held_.end(), before_);
    return held_;
  }

 private:
  size_t limit_;
  Before before_;
  std::vector<size_t> held_;
};

std::vector<std::string> rids_of(const MatchRows& rows, const std::vector<size_t>& order) {
  std::vector<std::string> rids;
  for (size_t i : order) {
    if (rows.rid(i)) rids.push_back(*rows.rid(i));
  }
  return rids;
}

// The first `limit` passing ranked matches by key, equal keys in index
// order. Rows are read by floor, stopping once the next floor is above the
// last key held.
struct RankedList {
  std::vector<size_t> order;
  double last_key = 0.0;  // when `order` holds `limit`
};

std::optional<RankedList> first_ranked(MatchRows& rows, const Matches& m, KeyFactors factors,
                                       size_t limit) {
  RankedList list;
  if (limit == 0) return list;
  const size_t n = m.rowids.size();
  std::vector<double> keys(n);
  std::vector<double> floors(n);
  std::vector<size_t> by_floor;
  by_floor.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (std::isnan(m.ranks[i])) continue;
    floors[i] = factors.floor(m.ranks[i]);
    by_floor.push_back(i);
  }
  std::sort(by_floor.begin(), by_floor.end(), [&](size_t a, size_t b) {
    return floors[a] < floors[b] || (floors[a] == floors[b] && a < b);
  });
  const auto before = [&](size_t a, size_t b) {
    return keys[a] < keys[b] || (keys[a] == keys[b] && a < b);
  };
  FirstEntries first(limit, before);
  for (size_t i : by_floor) {
    if (first.full() && floors[i] > keys[first.last()]) break;
    if (!rows.load(i)) return std::nullopt;
    if (!rows.passes(i)) continue;
    keys[i] = m.ranks[i] * (0.5 + rows.importance(i));
    first.offer(i);
  }
  list.order = first.in_order();
  if (list.order.size() == limit) list.last_key = keys[list.order.back()];
  return list;
}

// Whether the gated ranks settle the list: every match left unranked had a
// floor not below a cutoff of matches taken as passing. When the list's
// last (key, index) is at or before the last cutoff, those matches did
// pass, or others as good did, and none left out could come before it.
bool settles(const RankedList& list, const Cutoff& cutoff, size_t limit) {
  if (cutoff.key == RankGate::kNoCutoff) return true;
  if (list.order.size() < limit) return false;
  const std::pair<double, size_t> last{list.last_key, list.order.back()};
  return last <= std::make_pair(cutoff.key, cutoff.index);
}

// The ranked list: from the gated ranks when they settle it, otherwise
// after ranking every match that could come before its last.
template <typename RankUpTo>
std::optional<std::vector<std::string>> ranked_hits(MatchRows& rows, Matches& m,
                                                    KeyFactors factors, const Cutoff& cutoff,
                                                    size_t limit, RankUpTo rank_up_to) {
  std::optional<RankedList> list = first_ranked(rows, m, factors, limit);
  if (!list) return std::nullopt;
  if (!settles(*list, cutoff, limit)) {
    const double key = list->order.size() == limit ? list->last_key : RankGate::kNoCutoff;
    if (!rank_up_to(key, m)) return std::nullopt;
    list = first_ranked(rows, m, factors, limit);
    if (!list) return std::nullopt;
  }
  return rids_of(rows, list->order);
}

// The first 100 passing matches above the threshold by importance, largest
// first, equal importances in index order. Rows are read in index order;
// once the last of 100 held has the table's greatest importance, no later
// match can come before it.
KeywordPass important_hits(MatchRows& rows, size_t n, double greatest,
                           ThresholdBounds threshold) {
  const auto before = [&](size_t a, size_t b) {
    const double x = rows.importance(a);
    const double y = rows.importance(b);
    return x > y || (x == y && a < b);
  };
  FirstEntries first(kImportantLimit, before);
  for (size_t i = 0; i < n; ++i) {
    if (first.full() && rows.importance(first.last()) >= greatest) break;
    if (!rows.load(i)) return {Outcome::kUnusable, {}};
    if (!rows.passes(i)) continue;
    const double importance = rows.importance(i);
    if (!(importance > threshold.lo)) continue;
    if (!(importance > threshold.hi)) return {Outcome::kNeedsExactThreshold, {}};
    first.offer(i);
  }
  KeywordPass pass{Outcome::kDone, {}};
  pass.hits.important = rids_of(rows, first.in_order());
  return pass;
}

}  // namespace

double importance_threshold(const ScoringCache& cache) {
  const size_t n = cache.size();
  if (n == 0) return 0.5;
  double sum = 0.0;
  const std::span<const double> importance = cache.importance();
  for (auto it = cache.begin(); it != cache.end(); ++it) sum += importance[it.slot()];
  return threshold_of_sum(sum, n);
}

ThresholdBounds importance_threshold_bounds(const ScoringCache& cache) {
  const size_t n = cache.size();
  if (n == 0) return {0.5, 0.5};
  // The cache's running totals: the rows' importances summed run by run.
  const auto [sum, magnitude] = cache.importance_totals();
  if (!std::isfinite(sum) || !std::isfinite(magnitude)) {
    const double exact = importance_threshold(cache);
    return {exact, exact};
  }
  // Two sums of the same n terms in different orders differ by at most
  // about 2 (n - 1) u times the sum of magnitudes (u = DBL_EPSILON / 2);
  // four times that also covers the rounding of the sums below.
  const double gap = 4.0 * static_cast<double>(n) * DBL_EPSILON * magnitude;
  return {threshold_of_sum(sum - gap, n), threshold_of_sum(sum + gap, n)};
}

KeywordPass keyword_pass(QuorbinDB& db, const std::string& expression, HitRequest want,
                         ThresholdBounds threshold, const RecallOptions& o) {
  ConnectionGuard conn = db.read_conn();
  auto range_stmt = conn->prepare_cached(kImportanceRangeSql);
  if (!range_stmt.ok()) return {};
  const std::optional<std::pair<double, double>> range = importance_range(*range_stmt);
  if (!range) return {};
  const KeyFactors factors(*range);
  const size_t limit = want.ranked_limit;
  // One walk of each phrase serves every list; where the expression cannot
  // be walked so, the statements are stepped.
  std::optional<WalkedMatches> walked = walk_matches(*conn, expression);
  DocSizes sizes;
  Cutoff cutoff;
  const auto read_unranked = [&]() -> std::optional<Matches> {
    if (walked) return Matches{walked->rowids, {}};
    return read_matches(*conn, expression, false);
  };
  const auto read_ranked = [&]() -> std::optional<Matches> {
    if (limit == 0) return read_unranked();
    if (walked) {
      cutoff = {};
      if (auto ranked = rank_walked(*walked, factors, limit, cutoff, sizes, conn->raw())) {
        return ranked;
      }
      walked.reset();
    }
    cutoff = {};
    if (auto gated = read_gated_matches(*conn, expression, factors, limit, cutoff)) return gated;
    cutoff = {};
    return read_matches(*conn, expression, true);
  };
  // Ranking costs a walk of each phrase's postings besides the matches; a
  // list of fewer matches than `rank_from` is not wanted ranked.
  const bool rank_now = want.ranked && want.rank_from == 0;
  std::optional<Matches> matches = rank_now ? read_ranked() : read_unranked();
  if (!matches) return {};
  if (want.ranked && !rank_now) {
    if (matches->rowids.size() < want.rank_from) {
      want.ranked = false;
    } else {
      matches = read_ranked();
      if (!matches) return {};
    }
  }
  MatchRows rows(*conn, *matches, o);

  KeywordPass pass{Outcome::kDone, {}};
  if (want.important) {
    pass = important_hits(rows, matches->rowids.size(), range->second, threshold);
    if (pass.outcome != Outcome::kDone) return pass;
  }
  if (want.ranked) {
    const auto rank_up_to = [&](double key, Matches& m) {
      // The walked ranks came from the walk, or its ranking gave way to the
      // statement's before `matches` was read.
      if (walked) return rank_walked_up_to(*walked, factors, key, sizes, conn->raw(), m);
      return rank_statement_up_to(*conn, expression, factors, key, m);
    };
    std::optional<std::vector<std::string>> ranked =
        ranked_hits(rows, *matches, factors, cutoff, limit, rank_up_to);
    if (!ranked) return {};
    pass.hits.ranked = std::move(*ranked);
  }
  return pass;
}

}  // namespace quorbindb::recall
