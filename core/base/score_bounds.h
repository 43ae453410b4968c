// Cheap, provably safe bounds of the composite score. Recall ranks a long
// candidate list by these and computes the exact score (with the standard
// library's pow and exp, as scoring.h does) only for the candidates that can
// still reach the top. No shared state: callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/base/scoring.h"

namespace quorbindb::scoring {

struct Interval {
  double lo = 0.0;
  double hi = 0.0;
};

// lo <= 2^x <= hi, and std::pow(2.0, x) lies in [lo, hi] too: the bounds are
// doubles around the true value with room for the library's last-bit error.
// About 2^(1/256) apart. Nothing for a NaN or an x above 1000; below
// -1000 (down to -inf) the bounds are [0, 2^-1000].
std::optional<Interval> pow2_bounds(double x);
// The same for e^y and std::exp(y), through 2^(y log2 e) with room for the
// rounding of that product. Nothing for a NaN or a y above about 690.
std::optional<Interval> exp_bounds(double y);

// The largest of each score input over a set of rows, the similarity aside
// (which depends on the query): the valence by its magnitude for each of
// valence_multiplier's three kinds (a magnitude below 1e-10 counts as none),
// -1 for a kind no row has. `in_domain` turns false for good once a row's
// inputs lie outside what ScoreUpperBound can prove a bound for (whether
// the times lie in the past is checked when the bound is taken).
struct InputMaxima {
  double importance = 0.0;
  double half_life = 0.0;
  double last_access = -std::numeric_limits<double>::infinity();
  double created_at = -std::numeric_limits<double>::infinity();
  double none = -1.0;
  double positive = -1.0;
  double negative = -1.0;
  bool in_domain = true;

  void add(double importance, double half_life, double last_access, double created_at,
           double valence);
};

// Upper bounds of composite_parts(w, similarity, decayed_importance(
// importance, half_life, last_access, now), recency(created_at, now),
// importance, valence, query_sentiment).score, for one set of weights, query
// sentiment and time. With every term non-negative, rounding to nearest keeps
// + and x monotone, so replacing decay, recency and the gate by their upper
// bounds in the very same expression bounds the exact double from above.
// Within 1 % of it; a table of gate bounds, filled as similarities come,
// makes each call cheap.
class ScoreUpperBound {
 public:
  ScoreUpperBound(const LearnedWeights& w, double query_sentiment, double now);
  // Nothing when the inputs do not let the bound be proven: every weight,
  // alpha, the similarity and the importance finite and >= 0, gate_tau,
  // valence, query_sentiment and now finite, half_life finite and > 0,
  // last_access and created_at finite and <= now.
  std::optional<double> operator()(double similarity, double importance, double half_life,
                                   double last_access, double created_at, double valence);

  // The ways of bounding a batch of rows, narrowest first: the row-by-row
  // loop over operator(), then (where the CPU has them) AVX2, which gathers
  // joint_bound's inputs four rows at a time and bounds a batch row by row,
  // and AVX-512, which does both eight rows at a time.
  enum class BatchPath { kRowByRow, kAvx2, kAvx512 };
  static std::vector<BatchPath> available_batch_paths();
  static const char* batch_path_name(BatchPath path);

  // out[i] >= the exact score of row i, or +infinity where operator() gives
  // nothing (the caller then scores the row exactly). Every span holds the
  // same number of rows. Takes the widest path this CPU runs.
  void bounds(std::span<const double> similarity, std::span<const double> importance,
              std::span<const double> half_life, std::span<const double> last_access,
              std::span<const double> created_at, std::span<const double> valence,
              std::span<double> out);
  // The same by a given path, one of available_batch_paths().
  void bounds(BatchPath path, std::span<const double> similarity,
              std::span<const double> importance, std::span<const double> half_life,
              std::span<const double> last_access, std::span<const double> created_at,
              std::span<const double> valence, std::span<double> out);

  // One bound for the rows i with bit i of `rows` set (each span holds at
  // least bit_width(rows) values): operator()'s bound at each input's
  // largest value over those rows, with the largest valence multiplier
  // among theirs. Every term of the score grows with each input, so it
  // bounds each such row's score and operator()'s bound of it. Nothing
  // when one of the rows has inputs operator() refuses. Takes the widest
  // path.
  std::optional<double> joint_bound(std::span<const double> similarity,
                                    std::span<const double> importance,
                                    std::span<const double> half_life,
                                    std::span<const double> last_access,
                                    std::span<const double> created_at,
                                    std::span<const double> valence, uint64_t rows);
  // The same bound at maxima gathered ahead (a superset of the rows is
  // fine: every maximum only grows) and a similarity at least each row's.
  // Nothing where joint_bound would give nothing for such rows, and for
  // maxima of no row.
  std::optional<double> maxima_bound(double similarity, const InputMaxima& maxima);
  std::optional<double> joint_bound(BatchPath path, std::span<const double> similarity,
                                    std::span<const double> importance,
                                    std::span<const double> half_life,
                                    std::span<const double> last_access,
                                    std::span<const double> created_at,
                                    std::span<const double> valence, uint64_t rows);

 private:
  static constexpr size_t kGateSteps = 1024;  // similarity steps in [0, 1]
  double gate_upper(double similarity) const;
  // The table's bound for a similarity in [0, 1], filled on first use.
  double gate_entry(double similarity);
  double row_bound(double similarity, double importance, double half_life, double last_access,
                   double created_at, double valence);
  // operator()'s bound for inputs it has checked, with the valence
  // multiplier `multiplier` in place of the valence.
  std::optional<double> bound_at(double similarity, double importance, double half_life,
                                 double last_access, double created_at, double multiplier);
  // The joint bound at maxima already checked against operator()'s domain.
  std::optional<double> bound_of_maxima(double similarity, const InputMaxima& maxima);

  LearnedWeights w_;
  double sentiment_;
  double now_;
  bool usable_ = false;
  std::vector<double> gate_hi_;  // at similarity i / kGateSteps; NaN: not yet
};

}  // namespace quorbindb::scoring
