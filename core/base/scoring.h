// Scoring helpers of recall: the learned weights, the composite score (plain
// and graph-aware) with its parts, the query sentiment from cue words, the
// explanation texts of a hit and the stem behind full-text prefix terms.
// All pure: no state, no locks, no database; callable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbindb {

// The single `learned_weights` row in memory. The member defaults are the
// values used when the row is missing (and the columns' own defaults).
struct LearnedWeights {
  double w_sim = 0.5;
  double w_decay = 0.2;
  double w_recency = 0.3;
  double gate_tau = 0.25;
  double alpha_imp = 0.8;
  double keyword_boost = 0.31;
  int64_t generation = 0;
};

namespace scoring {

// Time constant of recency: one week.
inline constexpr double kRecencyTimeConstantSecs = 604800.0;
// The graph score's damping of the importance boost: the largest double
// below 0.75 (0.75 - 2^-53), kept exactly so scores stay comparable.
inline constexpr double kGraphBoostFactor = 0.7499999999999999;

// The cue words of detect_query_sentiment, in table order.
inline constexpr std::array<std::string_view, 21> NEGATIVE_CUE_WORDS = {
    "sad",     "frustrated", "angry",   "bad",     "worst",   "low",      "lows",
    "difficult", "hard",     "struggle", "pain",   "stress",  "anxious",  "upset",
    "failed",  "failure",    "problem", "negative", "stressing", "worried", "tough"};
inline constexpr std::array<std::string_view, 14> POSITIVE_CUE_WORDS = {
    "happy",    "joy",     "great",       "best",     "high",     "good",        "wonderful",
    "excited",  "proud",   "success",     "achievement", "positive", "celebration", "love"};

// importance x 2^(-(now - last_access) / half_life); 0 when half_life <= 0.
double decayed_importance(double importance, double half_life, double last_access, double now);
// e^(-(now - created_at) / one week). Not clamped: a future time exceeds 1.
double recency(double created_at, double now);
// The importance gate, half open at gate_tau: 1 / (1 + e^(-12 (sim - tau))).
double importance_gate(double similarity, double gate_tau);
// (1 + 0.3 |valence|), scaled by 1 +/- 0.2 when the query has a sentiment and
// the memory a valence (|valence| >= 1e-10): agreeing moods lift, opposed ones damp.
double valence_multiplier(double valence, double query_sentiment);

// A score with the weighted terms it was built from, as a recall hit reports them.
struct ScoreParts {
  double score = 0;
  double similarity = 0;        // weighted similarity term
  double decay = 0;             // weighted decay term
  double recency = 0;           // weighted recency term
  double importance = 0;        // the importance boost term (inside 1 + ...)
  double graph_proximity = 0;   // 0.3 x proximity, graph score only
  double valence_multiplier = 1;
};

// The composite score without graph:
// ((w_sim sim + w_decay decay) + w_recency recency) x (1 + min(imp, 1) (alpha gate)) x vm.
// A NaN importance counts as 1.
ScoreParts composite_parts(const LearnedWeights& w, double similarity, double decay,
                           double recency, double importance, double valence,
                           double query_sentiment);
double adaptive_composite_score(const LearnedWeights& w, double similarity, double decay,
                                double recency, double importance, double valence,
                                double query_sentiment);

// The score of a candidate found through graph expansion. With proximity > 0
// the three weights are rescaled to sum 0.7 (0.35, 0.15, 0.20 when they sum to
// 0 or less), 0.3 x proximity joins the base and the boost is damped by
// kGraphBoostFactor; with proximity <= 0 it is the plain composite score.
ScoreParts graph_composite_parts(const LearnedWeights& w, double similarity, double decay,
                                 double recency, double importance, double valence,
                                 double graph_proximity, double query_sentiment);
double adaptive_graph_composite_score(const LearnedWeights& w, double similarity, double decay,
                                      double recency, double importance, double valence,
                                      double graph_proximity, double query_sentiment);

// Suffix stripper of the sentiment detector; returns a prefix view of `word`
// of at least 3 bytes, or `word` itself.
std::string_view sentiment_stem(std::string_view word);
// -1.0, 0.0 or 1.0: whether more words match the negative or the positive cues.
double detect_query_sentiment(std::string_view query);

// The explanation texts of a recall hit; never empty. Note the argument order.
std::vector<std::string> build_why(double similarity, double recency, double decay, double valence);

}  // namespace scoring

namespace recall {

struct StemSuffix {
  std::string_view suffix;
  size_t min_stem;  // bytes the stem must keep
};
// Tried in this order; the first that ends the word and leaves its minimum wins.
inline constexpr std::array<StemSuffix, 28> STEM_SUFFIXES = {{
    {"ations", 3}, {"ation", 3}, {"tions", 3}, {"ments", 3}, {"tion", 3}, {"sion", 3},
    {"ment", 3},   {"ence", 3},  {"ance", 3},  {"ness", 3},  {"ible", 3}, {"able", 3},
    {"ful", 3},    {"ous", 3},   {"ive", 3},   {"ary", 3},   {"ery", 3},  {"ory", 3},
    {"ing", 3},    {"ble", 3},   {"ity", 3},   {"ish", 3},   {"ed", 3},   {"er", 3},
    {"ly", 3},     {"al", 3},    {"es", 3},    {"s", 3},
}};

// The stem of a (lowercase) word for a full-text prefix term, or nothing for
// words under 5 bytes and words no suffix applies to.
std::optional<std::string> simple_stem(std::string_view word);

}  // namespace recall

}  // namespace quorbindb
