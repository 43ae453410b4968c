#include "core/engine/learning.h"

#include <array>
#include <shared_mutex>
#include <unordered_map>

#include "core/engine/quorbindb.h"
#include "core/engine/sealing.h"
#include "core/time.h"

namespace quorbindb {

namespace learning {

namespace {

enum class Knob { Sim, Decay, Recency, GateTau, AlphaImp };

struct Step {
  Knob knob;
  double delta;
};

// Tried in this order; a kept step is the starting point of the next.
constexpr std::array<Step, 10> kSteps = {{
    {Knob::Sim, +0.05},
    {Knob::Sim, -0.05},
    {Knob::Decay, +0.05},
    {Knob::Decay, -0.05},
    {Knob::Recency, +0.05},
    {Knob::Recency, -0.05},
    {Knob::GateTau, +0.05},
    {Knob::GateTau, -0.05},
    {Knob::AlphaImp, +0.05},
    {Knob::AlphaImp, -0.05},
}};

// Leaves a NaN as it is (std::clamp would too, but states no such promise).
double clamp(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

void apply_step(LearnedWeights& w, const Step& step) {
  switch (step.knob) {
    case Knob::Sim:
      w.w_sim = clamp(w.w_sim * (1.0 + step.delta), 0.05, 0.9);
      break;
    case Knob::Decay:
      w.w_decay = clamp(w.w_decay * (1.0 + step.delta), 0.05, 0.9);
      break;
    case Knob::Recency:
      w.w_recency = clamp(w.w_recency * (1.0 + step.delta), 0.05, 0.9);
      break;
    case Knob::GateTau:
      // An absolute step: the gate's centre lives on the similarity scale.
      w.gate_tau = clamp(w.gate_tau + 0.1 * step.delta, 0.1, 0.5);
      break;
    case Knob::AlphaImp:
      w.alpha_imp = clamp(w.alpha_imp * (1.0 + step.delta), 0.1, 1.5);
      break;
  }
}

// Keeps the three additive weights summing to 1, so a step on one of them is
// a shift of emphasis rather than a rescaling of every score.
void renormalise(LearnedWeights& w) {
  const double total = w.w_sim + w.w_decay + w.w_recency;
  if (total > 0) {
    w.w_sim /= total;
    w.w_decay /= total;
    w.w_recency /= total;
  }
}

void clamp_to_trust_region(LearnedWeights& w, const LearnedWeights& loaded) {
  auto around = [](double v, double centre) {
    return clamp(v, centre - kTrustRegion, centre + kTrustRegion);
  };
  w.w_sim = around(w.w_sim, loaded.w_sim);
  w.w_decay = around(w.w_decay, loaded.w_decay);
  w.w_recency = around(w.w_recency, loaded.w_recency);
  w.gate_tau = around(w.gate_tau, loaded.gate_tau);
  w.alpha_imp = around(w.alpha_imp, loaded.alpha_imp);
}

Result<FeedbackRow> read_feedback_row(const QuorbinDB& db, const sqlite::Statement& stmt) {
  FeedbackRow row;
  // Rows group by query text, so sealed texts are opened before they compare.
  QDB_ASSIGN(row.query_text, sealing::open_optional_text(db, stmt, 0));
  QDB_ASSIGN(row.rid, stmt.get_text(1));
  QDB_ASSIGN(row.feedback, stmt.get_text(2));
  QDB_ASSIGN(row.score_at_retrieval, stmt.get_optional_real(3));
  return row;
}

}  // namespace

std::vector<FeedbackFeatures> build_samples(std::span<const FeedbackRow> rows,
                                            const ScoringCache& cache,
                                            const LearnedWeights& weights, double now) {
  std::unordered_map<std::string, size_t> groups;
  std::vector<FeedbackFeatures> samples;
  samples.reserve(rows.size());
  for (const FeedbackRow& row : rows) {
    // Groups are numbered over every row read, whether or not its memory is cached.
    const std::string& query = row.query_text ? *row.query_text : std::string();
    const size_t group = groups.try_emplace(query, groups.size()).first->second;

    auto it = cache.find(row.rid);
    if (it == cache.end()) continue;
    const ScoringRow& r = it->second;
    FeedbackFeatures f;
    f.feedback = row.feedback;
    f.decay = scoring::decayed_importance(r.importance, r.half_life, r.last_access, now);
    f.recency = scoring::recency(r.created_at, now);
    f.similarity = kFallbackSimilarity;
    if (row.score_at_retrieval && weights.w_sim > 0) {
      // The stored score, with the gate taken as fully open and no valence
      // factor, solved for the similarity under today's weights.
      const double d = weights.alpha_imp * r.importance + 1.0;
      const double x = d > 0 ? *row.score_at_retrieval / d : *row.score_at_retrieval;
      f.similarity =
          clamp((x - weights.w_decay * f.decay - weights.w_recency * f.recency) / weights.w_sim,
                -1.0, 1.0);
    }
    f.importance = r.importance;
    f.valence = r.valence;
    f.query_group = group;
    samples.push_back(std::move(f));
  }
  return samples;
}

double compute_loss(const LearnedWeights& weights, std::span<const FeedbackFeatures> samples) {
  struct Group {
    std::vector<size_t> relevant;
    std::vector<size_t> irrelevant;
  };
  std::vector<Group> groups;
  std::vector<double> predicted(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const FeedbackFeatures& s = samples[i];
    predicted[i] = scoring::adaptive_composite_score(weights, s.similarity, s.decay, s.recency,
                                                     s.importance, s.valence, 0.0);
    const bool relevant = s.feedback == "relevant";
    if (!relevant && s.feedback != "irrelevant") continue;
    if (groups.size() <= s.query_group) groups.resize(s.query_group + 1);
    (relevant ? groups[s.query_group].relevant : groups[s.query_group].irrelevant).push_back(i);
  }
  double sum = 0.0;
  int64_t pairs = 0;
  for (const Group& g : groups) {
    for (size_t r : g.relevant) {
      for (size_t i : g.irrelevant) {
        const double m = predicted[i] - predicted[r] + kRankingMargin;
        if (m > 0) sum += m * m;
        ++pairs;
      }
    }
  }
  return pairs > 0 ? sum / static_cast<double>(pairs) : 0.0;
}

SearchOutcome search_weights(const LearnedWeights& loaded,
                             std::span<const FeedbackFeatures> samples) {
  SearchOutcome out;
  out.base_loss = compute_loss(loaded, samples);
  out.best_loss = out.base_loss;
  LearnedWeights best = loaded;
  for (const Step& step : kSteps) {
    LearnedWeights candidate = best;
    apply_step(candidate, step);
    renormalise(candidate);
    const double loss = compute_loss(candidate, samples);
    if (loss < out.best_loss) {
      best = candidate;
      out.best_loss = loss;
    }
  }
  clamp_to_trust_region(best, loaded);
  renormalise(best);
  // Steps are kept only on a strictly lower loss, so this says whether any was.
  out.improved = out.best_loss < out.base_loss;
  best.keyword_boost = loaded.keyword_boost;
  best.generation = loaded.generation;
  out.weights = best;
  return out;
}

}  // namespace learning

Status QuorbinDB::save_learned_weights(const LearnedWeights& weights) {
  const double now = now_secs();
  auto writer = conn();
  // A missing row updates nothing, which is not an error.
  QDB_TRY(writer->execute(
      "UPDATE learned_weights SET w_sim = ?1, w_decay = ?2, w_recency = ?3, gate_tau = ?4, "
      "alpha_imp = ?5, keyword_boost = ?6, updated_at = ?7, generation = ?8 WHERE id = 1",
      weights.w_sim, weights.w_decay, weights.w_recency, weights.gate_tau, weights.alpha_imp,
      weights.keyword_boost, now, weights.generation));
  return {};
}

Result<bool> QuorbinDB::run_learning() {
  if (feedback_count() < learning::kMinFeedbackCount) return false;
  QDB_ASSIGN(LearnedWeights loaded, load_learned_weights());

  std::vector<learning::FeedbackRow> rows;
  {
    auto writer = conn();
    QDB_ASSIGN(sqlite::Statement stmt,
               writer->prepare("SELECT query_text, rid, feedback, score_at_retrieval FROM "
                               "recall_feedback ORDER BY created_at DESC LIMIT 500"));
    for (;;) {
      QDB_ASSIGN(bool has_row, stmt.step());
      if (!has_row) break;
      QDB_ASSIGN(learning::FeedbackRow row, learning::read_feedback_row(*this, stmt));
      rows.push_back(std::move(row));
    }
  }
  if (rows.empty()) return false;

  std::vector<learning::FeedbackFeatures> samples;
  {
    const ScoringCacheView cache_view = read_scoring_cache();
    samples = learning::build_samples(rows, cache_view.rows(), loaded, now_secs());
  }
  if (samples.empty()) return false;

  // No lock is held while the losses are computed.
  learning::SearchOutcome outcome = learning::search_weights(loaded, samples);
  if (!outcome.improved) return false;
  LearnedWeights next = outcome.weights;
  next.generation = loaded.generation + 1;
  QDB_TRY(save_learned_weights(next));
  return true;
}

}  // namespace quorbindb
