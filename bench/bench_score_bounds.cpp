// Score bounds of a recall's sweep: nanoseconds per row for each batch path,
// over rows like a store's (similarities in [0, 1], ages up to a few years,
// half-lives of hours to months), in batches of 8, 16 and 64 rows. Each
// query gets a fresh bound, whose gate table fills as it goes, as in recall,
// and bounds `rows` rows taken in turn from a pool of 4,096 that stays in
// cache (a sweep bounds each batch right after computing its cosines).
//
// Usage: bench_score_bounds [rows] [queries]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <vector>

#include "core/base/score_bounds.h"

using namespace quorbindb;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 90'000;
  const int queries = argc > 2 ? std::atoi(argv[2]) : 50;
  constexpr double kNow = 1.75e9;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  constexpr size_t kPool = 4096;
  std::vector<double> sim(kPool), imp(kPool), hl(kPool), la(kPool), ca(kPool), val(kPool),
      out(kPool);
  for (size_t i = 0; i < kPool; ++i) {
    sim[i] = unit(rng);
    imp[i] = unit(rng);
    hl[i] = 3600.0 * std::exp(7 * unit(rng));
    ca[i] = kNow - 1e8 * unit(rng);
    la[i] = ca[i] + (kNow - ca[i]) * unit(rng);
    val[i] = 2 * unit(rng) - 1;
  }
  double sink = 0;
  for (auto path : scoring::ScoreUpperBound::available_batch_paths()) {
    for (size_t batch : {8, 16, 64}) {
      std::vector<double> per_query;
      for (int q = 0; q < queries; ++q) {
        scoring::ScoreUpperBound bound(LearnedWeights{}, q % 3 - 1.0, kNow);
        const auto start = Clock::now();
        for (size_t done = 0; done < rows; done += batch) {
          const size_t n = std::min(batch, rows - done);
          const size_t at = done % kPool;  // batches divide the pool
          const auto col = [&](const std::vector<double>& c) {
            return std::span<const double>(c).subspan(at, n);
          };
          bound.bounds(path, col(sim), col(imp), col(hl), col(la), col(ca), col(val),
                       std::span<double>(out).subspan(at, n));
        }
        per_query.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        sink += out[static_cast<size_t>(q) % kPool];
      }
      std::sort(per_query.begin(), per_query.end());
      std::printf("path=%s batch=%zu rows=%zu ns_per_row_median=%.2f ns_per_row_best=%.2f\n",
                  scoring::ScoreUpperBound::batch_path_name(path), batch, rows,
                  per_query[per_query.size() / 2] / static_cast<double>(rows),
                  per_query.front() / static_cast<double>(rows));
    }
  }
  return sink == 12345.0;  // keeps the results alive
}
