/*
 * Turns a recall hit's similarity, decay, recency, importance and valence into a score, its
 * weighted parts and short explanation texts, and reads a query's mood from cue words.
 * composite_parts builds the plain score. graph_composite_parts rescales the three weights to
 * leave room for a proximity term, and uses the plain path when proximity is not positive. Both
 * pass through importance_gate and valence_multiplier. For sentiment, the lowercased query is
 * split into alphanumeric runs, and each word and its sentiment_stem is matched against both cue
 * lists. No state is kept between calls.
 */
#include "core/base/scoring.h"

#include <cmath>

#include "core/platform/number_text.h"
#include "core/platform/unicode.h"

namespace quorbindb {

namespace scoring {

namespace {

// Only the first `count` entries of `suffixes` are tried; the remaining slots are empty views.
struct SuffixGroup {
  std::array<std::string_view, 6> suffixes;
  size_t count;
  size_t min_len;  // the word's length in bytes for the group to apply
};

// Every group leaves a stem of at least 3 bytes.
constexpr std::array<SuffixGroup, 4> kSentimentSuffixGroups = {{
    {{"iest", "ness", "ment"}, 3, 7},
    {{"ful", "est", "ing", "ous", "ive", "ity"}, 6, 6},
    {{"ed", "er", "ly", "al", "es"}, 5, 5},
    {{"s"}, 1, 4},
}};

// A cue matches when it equals the word or the stem, or is a prefix of a word of 4 or more bytes
// ("goodness" matches "good"), or when a stem of 4 or more bytes is a prefix of the cue
// ("failures" stems to "failur", a prefix of "failure").
template <size_t N>
bool matches_any(std::string_view word, std::string_view stem,
                 const std::array<std::string_view, N>& cues) {
  for (std::string_view cue : cues) {
    if (word == cue || stem == cue) return true;
    if (word.size() >= 4 && word.starts_with(cue)) return true;
    if (stem.size() >= 4 && cue.starts_with(stem)) return true;
  }
  return false;
}

}  // namespace

double decayed_importance(double importance, double half_life, double last_access, double now) {
  // The negated test also sends a NaN half-life to 0.
  if (!(half_life > 0)) return 0.0;
  // With importance 0.8 and one half-life elapsed this gives 0.4; a last_access later than now
  // gives more than importance.
  return importance * std::pow(2.0, -(now - last_access) / half_life);
}

double recency(double created_at, double now) {
  return std::exp(-(now - created_at) / kRecencyTimeConstantSecs);
}

double importance_gate(double similarity, double gate_tau) {
  // At similarity equal to tau the gate is 0.5; at tau + 0.25 it is 1 / (1 + e^-3), about 0.95.
  return 1.0 / (1.0 + std::exp(-12.0 * (similarity - gate_tau)));
}

double valence_multiplier(double valence, double query_sentiment) {
  const double base = 1.0 + 0.3 * std::fabs(valence);
  // Valence 0.5 with query -1 gives base 1.15 and then 1.15 x 0.8 = 0.92.
  if (query_sentiment == 0.0 || std::fabs(valence) < 1e-10) return base;
  const double sign = std::signbit(valence) ? -1.0 : 1.0;
  return base * (1.0 + 0.2 * query_sentiment * sign);
}

ScoreParts composite_parts(const LearnedWeights& w, double similarity, double decay,
                           double recency, double importance, double valence,
                           double query_sentiment) {
  ScoreParts p;
  const double gate = importance_gate(similarity, w.gate_tau);
  // fmin, unlike std::min, lets a NaN importance count as 1.
  const double imp = std::fmin(importance, 1.0);
  p.similarity = w.w_sim * similarity;
  p.decay = w.w_decay * decay;
  p.recency = w.w_recency * recency;
  p.importance = imp * (w.alpha_imp * gate);
  p.graph_proximity = 0.0;
  p.valence_multiplier = valence_multiplier(valence, query_sentiment);
  // With default weights, sim 0.8, decay 0.5, recency 1: base 0.4 + 0.1 + 0.3 = 0.8, boost 0.5 x
  // 0.8 x 0.9986 ≈ 0.40, score ≈ 1.12. Floating addition is not associative, so regrouping can
  // change the last bits.
  p.score = ((p.similarity + p.decay) + p.recency) * (1.0 + p.importance) * p.valence_multiplier;
  return p;
}

double adaptive_composite_score(const LearnedWeights& w, double similarity, double decay,
                                double recency, double importance, double valence,
                                double query_sentiment) {
  return composite_parts(w, similarity, decay, recency, importance, valence, query_sentiment)
      .score;
}

ScoreParts graph_composite_parts(const LearnedWeights& w, double similarity, double decay,
                                 double recency, double importance, double valence,
                                 double graph_proximity, double query_sentiment) {
  // The negated test also routes a NaN proximity to the plain score.
  if (!(graph_proximity > 0)) {
    return composite_parts(w, similarity, decay, recency, importance, valence, query_sentiment);
  }
  double ws = 0.35;
  double wd = 0.15;
  double wr = 0.20;
  const double total = w.w_sim + w.w_decay + w.w_recency;
  // The guard avoids dividing by a zero total; the defaults 0.5, 0.2, 0.3 become 0.35, 0.14, 0.21.
  if (total > 0) {
    ws = 0.7 * w.w_sim / total;
    wd = 0.7 * w.w_decay / total;
    wr = 0.7 * w.w_recency / total;
  }
  ScoreParts p;
  const double gate = importance_gate(similarity, w.gate_tau);
  const double imp = std::fmin(importance, 1.0);
  p.decay = wd * decay;
  p.similarity = ws * similarity;
  p.recency = wr * recency;
  p.graph_proximity = 0.3 * graph_proximity;
  p.importance = imp * gate * (w.alpha_imp * kGraphBoostFactor);
  p.valence_multiplier = valence_multiplier(valence, query_sentiment);
  const double base = p.decay + p.similarity + p.recency + p.graph_proximity;
  p.score = base * (1.0 + p.importance) * p.valence_multiplier;
  return p;
}

double adaptive_graph_composite_score(const LearnedWeights& w, double similarity, double decay,
                                      double recency, double importance, double valence,
                                      double graph_proximity, double query_sentiment) {
  return graph_composite_parts(w, similarity, decay, recency, importance, valence,
                               graph_proximity, query_sentiment)
      .score;
}

std::string_view sentiment_stem(std::string_view word) {
  const size_t n = word.size();
  for (const SuffixGroup& group : kSentimentSuffixGroups) {
    // Groups are tried in table order, and the first suffix that ends the word wins: "happiest" (8
    // bytes) loses "iest" and gives "happ".
    if (n < group.min_len) continue;
    for (size_t i = 0; i < group.count; ++i) {
      if (word.ends_with(group.suffixes[i])) {
        return word.substr(0, n - group.suffixes[i].size());
      }
    }
  }
  return word;
}

double detect_query_sentiment(std::string_view query) {
  const std::string lower = unicode::to_lowercase(query);
  size_t negative = 0;
  size_t positive = 0;
  // One word may count toward both tallies.
  for (std::string_view word :
       unicode::split_runs(lower, [](char32_t cp) { return unicode::is_alphanumeric(cp); })) {
    const std::string_view stem = sentiment_stem(word);
    if (matches_any(word, stem, NEGATIVE_CUE_WORDS)) ++negative;
    if (matches_any(word, stem, POSITIVE_CUE_WORDS)) ++positive;
  }
  // A tie, including no matches at all, gives 0.0.
  if (positive > negative) return 1.0;
  if (negative > positive) return -1.0;
  return 0.0;
}

std::vector<std::string> build_why(double similarity, double recency, double decay,
                                   double valence) {
  std::vector<std::string> why;
  // Two decimals, rounded from the exact binary value with ties to even.
  if (similarity > 0.5) {
    why.push_back("semantically similar (" + number_text::fixed(similarity, 2) + ")");
  }
  if (recency > 0.5) why.emplace_back("recent");
  if (decay > 0.3) why.push_back("important (decay=" + number_text::fixed(decay, 2) + ")");
  if (std::fabs(valence) > 0.5) {
    why.push_back("emotionally weighted (" + number_text::fixed(valence, 2) + ")");
  }
  if (why.empty()) why.emplace_back("matched query");
  return why;
}

}  // namespace scoring

namespace recall {

std::optional<std::string> simple_stem(std::string_view word) {
  // "nations" skips "ations" and "tions", whose stems would be under 3 bytes, and loses only "s",
  // giving "nation".
  if (word.size() < 5) return std::nullopt;
  for (const StemSuffix& row : STEM_SUFFIXES) {
    if (word.ends_with(row.suffix) && word.size() - row.suffix.size() >= row.min_stem) {
      return std::string(word.substr(0, word.size() - row.suffix.size()));
    }
  }
  return std::nullopt;
}

}  // namespace recall

}  // namespace quorbindb
