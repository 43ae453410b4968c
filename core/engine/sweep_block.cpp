/*
 * Provides three bitmask kernels over a block of rows for the recall sweep. Each kernel returns
 * bit i set for row i. taken marks rows that are live, at or above an importance floor, with the
 * given status and not yet known. current marks rows whose two use counters agree and whose state
 * is held. intervals derives each row's cosine bounds from its dot product and scale, stores the
 * upper ends and flags rows certainly below or at and above a threshold. Portable loops are always
 * available; AVX2 and AVX-512F versions exist on GCC-style x86-64 builds and fall back to the
 * portable loop for a partial block. sweep_block_kernels picks once, at its first call, the last
 * kernel set the CPU supports.
 */
#include "core/engine/sweep_block.h"

#include <cstddef>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
// The vector kernels are compiled only for GCC-compatible x86-64 builds.
#define QDB_X86_SWEEP_KERNELS 1
#endif

namespace quorbindb::recall {

namespace {

// The bitwise & evaluates all four tests without branching. Row i sets bit i, so a full block of
// sixteen rows uses bits 0 to 15.
uint32_t taken_portable(const SweepBlock& b, double floor, uint32_t active) {
  uint32_t bits = 0;
  for (size_t i = 0; i < b.rows; ++i) {
    const bool take = (b.live[i] != 0) & (b.importance[i] >= floor) & (b.status[i] == active) &
                      (b.known[i] == 0);
    bits |= static_cast<uint32_t>(take) << i;
  }
  return bits;
}

uint32_t current_portable(const uint32_t* hot_uses, const uint32_t* slot_uses,
                          const HotRow* state, size_t rows) {
  uint32_t bits = 0;
  for (size_t i = 0; i < rows; ++i) {
    // A row is current only when both counters match and its state is kHeld.
    const bool current = (hot_uses[i] == slot_uses[i]) & (state[i] == HotRow::kHeld);
    bits |= static_cast<uint32_t>(current) << i;
  }
  return bits;
}

// The below bit means even the upper end misses the threshold, and the above bit means even the
// lower end reaches it. A row with neither bit is undecided. A NaN bound fails both comparisons,
// so it leaves both bits clear.
void intervals_portable(const float* dots, const compact::RowScale* scales, size_t rows,
                        double room, double threshold, double* hi, uint32_t* below,
                        uint32_t* above) {
  uint32_t lower = 0;
  uint32_t upper = 0;
  for (size_t i = 0; i < rows; ++i) {
    const compact::CosineInterval cos = compact::CosineBounds::interval_of(dots[i], scales[i], room);
    hi[i] = cos.hi;
    lower |= static_cast<uint32_t>(cos.hi < threshold) << i;
    upper |= static_cast<uint32_t>(cos.lo >= threshold) << i;
  }
  *below = lower;
  *above = upper;
}

#ifdef QDB_X86_SWEEP_KERNELS
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// These checks back the loads below. HotRow is one byte, so sixteen states load as sixteen bytes.
// Each RowScale is a double scale followed by a double slack, so the scale array can be read as
// interleaved doubles.
static_assert(compact::kBlockRows == 16, "a block's rows fill sixteen 32-bit lanes");
static_assert(sizeof(HotRow) == 1 && sizeof(compact::RowScale) == 16);
static_assert(offsetof(compact::RowScale, slack) == sizeof(double));
// These rounding flags feed the AVX-512 explicit-rounding operations.
constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

// Sixteen bytes' test against zero as sixteen row bits.
__attribute__((target("avx2"))) inline uint32_t zero_bytes16(const void* p) {
  const __m128i bytes = _mm_loadu_si128(static_cast<const __m128i*>(p));
  // Each matching byte becomes all ones, and movemask gathers one bit per byte.
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
}

__attribute__((target("avx2"))) inline __m256i words8(const uint32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Eight 32-bit lanes equal to those of `value`, as eight row bits.
__attribute__((target("avx2"))) inline uint32_t equal_words8(const uint32_t* p, __m256i value) {
  const __m256i eq = _mm256_cmpeq_epi32(words8(p), value);
  // A cmpeq lane is all ones or all zeros, so the sign bit that movemask_ps takes is that lane's
  // result.
  return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(eq)));
}

// Sixteen 32-bit lanes equal to `value`, as sixteen row bits.
__attribute__((target("avx2"))) inline uint32_t equal_words16(const uint32_t* p, __m256i value) {
  return equal_words8(p, value) | equal_words8(p + 8, value) << 8;
}

__attribute__((target("avx2"))) uint32_t taken_avx2(const SweepBlock& b, double floor,
                                                    uint32_t active) {
  // A partial block goes to the portable loop, because the vector loads below always read sixteen
  // rows.
  if (b.rows != compact::kBlockRows) return taken_portable(b, floor, active);
  const __m256d at_floor = _mm256_set1_pd(floor);
  uint32_t important = 0;
  for (int quarter = 0; quarter < 4; ++quarter) {
    const __m256d imp = _mm256_loadu_pd(b.importance + 4 * quarter);
    // _CMP_GE_OQ is false when either side is NaN, which matches the portable >=.
    important |= static_cast<uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(imp, at_floor, _CMP_GE_OQ)))
                 << (4 * quarter);
  }
  const uint32_t status = equal_words16(b.status, _mm256_set1_epi32(static_cast<int>(active)));
  // Inverting the zero test marks the nonzero live bytes, but it also sets bits 16 to 31. The
  // 16-bit status mask clears those bits.
  return ~zero_bytes16(b.live) & zero_bytes16(b.known) & status & important;
}

__attribute__((target("avx2"))) uint32_t current_avx2(const uint32_t* hot_uses,
                                                     const uint32_t* slot_uses,
                                                     const HotRow* state, size_t rows) {
  if (rows != compact::kBlockRows) return current_portable(hot_uses, slot_uses, state, rows);
  const __m128i marks = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  const auto held = static_cast<uint32_t>(_mm_movemask_epi8(
      _mm_cmpeq_epi8(marks, _mm_set1_epi8(static_cast<char>(HotRow::kHeld)))));
  // The second group of eight counters is compared the same way and shifted to bits 8 to 15.
  const uint32_t same = equal_words8(hot_uses, words8(slot_uses)) |
                        equal_words8(hot_uses + 8, words8(slot_uses + 8)) << 8;
  return same & held;
}

// Without "fma" in the target the compiler cannot fuse the multiply with the
// add or subtract after it: each end is rounded twice, as the portable loop's.
__attribute__((target("avx2"))) void intervals_avx2(const float* dots,
                                                   const compact::RowScale* scales, size_t rows,
                                                   double room, double threshold, double* hi,
                                                   uint32_t* below, uint32_t* above) {
  if (rows != compact::kBlockRows) {
    intervals_portable(dots, scales, rows, room, threshold, hi, below, above);
    return;
  }
  const __m256d at = _mm256_set1_pd(threshold);
  const __m256d widen = _mm256_set1_pd(room);
  const auto* raw = reinterpret_cast<const double*>(scales);
  uint32_t lower = 0;
  uint32_t upper = 0;
  for (int quarter = 0; quarter < 4; ++quarter) {
    // Four rows' {scale, slack} pairs: the unpacks give rows 0, 2, 1, 3 of
    // each, which the permute puts back in order.
    const __m256d a = _mm256_loadu_pd(raw + 8 * quarter);
    const __m256d b = _mm256_loadu_pd(raw + 8 * quarter + 4);
    const __m256d scale = _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), 0xD8);
    const __m256d row_slack = _mm256_permute4x64_pd(_mm256_unpackhi_pd(a, b), 0xD8);
    // slack is row_slack + room × (1 + row_slack). For example, row_slack 0.01 and room 0.5 give
    // 0.01 + 0.5 × 1.01 = 0.515.
    const __m256d slack = _mm256_add_pd(
        row_slack, _mm256_mul_pd(widen, _mm256_add_pd(_mm256_set1_pd(1.0), row_slack)));
    // Dots are widened from float to double before the multiply. For example, scale 2 and dot 0.4
    // give a middle of 0.8. With slack 0.515 the bounds are 0.285 and 1.315.
    const __m256d dot = _mm256_cvtps_pd(_mm_loadu_ps(dots + 4 * quarter));
    const __m256d middle = _mm256_mul_pd(scale, dot);
    const __m256d lo = _mm256_sub_pd(middle, slack);
    const __m256d up = _mm256_add_pd(middle, slack);
    // The upper end is stored for every row, whatever the comparisons give.
    _mm256_storeu_pd(hi + 4 * quarter, up);
    lower |= static_cast<uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(up, at, _CMP_LT_OQ)))
             << (4 * quarter);
    upper |= static_cast<uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(lo, at, _CMP_GE_OQ)))
             << (4 * quarter);
  }
  *below = lower;
  *above = upper;
}

__attribute__((target("avx512f"))) inline __m512i bytes16(const void* p) {
  // The sixteen bytes are zero-extended into sixteen 32-bit lanes, so byte masks can be tested
  // with 32-bit lane operations.
  return _mm512_cvtepu8_epi32(_mm_loadu_si128(static_cast<const __m128i*>(p)));
}

// Two halves of eight double lanes to one mask of sixteen rows.
__attribute__((target("avx512f"))) inline uint32_t join(__mmask8 lo, __mmask8 hi) {
  return static_cast<uint32_t>(lo) | static_cast<uint32_t>(hi) << 8;
}

__attribute__((target("avx512f"))) uint32_t taken_avx512(const SweepBlock& b, double floor,
                                                         uint32_t active) {
  if (b.rows != compact::kBlockRows) return taken_portable(b, floor, active);
  const __m512i live = bytes16(b.live);
  const __m512i known = bytes16(b.known);
  const __m512d at_floor = _mm512_set1_pd(floor);
  const __mmask16 status = _mm512_cmpeq_epi32_mask(
      _mm512_loadu_si512(b.status), _mm512_set1_epi32(static_cast<int>(active)));
  const uint32_t important =
      join(_mm512_cmp_pd_mask(_mm512_loadu_pd(b.importance), at_floor, _CMP_GE_OQ),
           _mm512_cmp_pd_mask(_mm512_loadu_pd(b.importance + 8), at_floor, _CMP_GE_OQ));
  // test marks the nonzero live lanes and testn marks the zero known lanes. These combine with the
  // status mask before widening to 32 bits.
  return static_cast<uint32_t>(_mm512_test_epi32_mask(live, live) & status &
                               _mm512_testn_epi32_mask(known, known)) &
         important;
}

__attribute__((target("avx512f"))) uint32_t current_avx512(const uint32_t* hot_uses,
                                                           const uint32_t* slot_uses,
                                                           const HotRow* state, size_t rows) {
  if (rows != compact::kBlockRows) return current_portable(hot_uses, slot_uses, state, rows);
  const __mmask16 same = _mm512_cmpeq_epi32_mask(_mm512_loadu_si512(hot_uses),
                                                 _mm512_loadu_si512(slot_uses));
  // The state bytes are widened first, so they are compared against kHeld as 32-bit lanes.
  const __mmask16 held =
      _mm512_cmpeq_epi32_mask(bytes16(state), _mm512_set1_epi32(static_cast<int>(HotRow::kHeld)));
  return static_cast<uint32_t>(same & held);
}

__attribute__((target("avx512f"))) void intervals_avx512(const float* dots,
                                                         const compact::RowScale* scales,
                                                         size_t rows, double room,
                                                         double threshold, double* hi,
                                                         uint32_t* below, uint32_t* above) {
  if (rows != compact::kBlockRows) {
    intervals_portable(dots, scales, rows, room, threshold, hi, below, above);
    return;
  }
  const __m512d at = _mm512_set1_pd(threshold);
  const __m512d widen = _mm512_set1_pd(room);
  const __m512d one = _mm512_set1_pd(1.0);
  // The indices run over the sixteen doubles of a followed by b. The even positions are the eight
  // rows' scales and the odd positions are their slacks.
  const __m512i even = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
  const __m512i odd = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
  const auto* raw = reinterpret_cast<const double*>(scales);
  // There is one mask per half of eight rows. They are joined into sixteen row bits after the
  // loop.
  __mmask8 lower[2];
  __mmask8 upper[2];
  for (int half = 0; half < 2; ++half) {
    // Eight rows' {scale, slack} pairs, split into a vector of each.
    const __m512d a = _mm512_loadu_pd(raw + 16 * half);
    const __m512d b = _mm512_loadu_pd(raw + 16 * half + 8);
    const __m512d scale = _mm512_permutex2var_pd(a, even, b);
    const __m512d row_slack = _mm512_permutex2var_pd(a, odd, b);
    const __m512d slack = _mm512_add_round_pd(
        row_slack,
        _mm512_mul_round_pd(widen, _mm512_add_round_pd(one, row_slack, kNearest), kNearest),
        kNearest);
    const __m512d dot = _mm512_cvtps_pd(_mm256_loadu_ps(dots + 8 * half));
    // Each operation rounded on its own, as the portable loop's are: the
    // explicit rounding keeps the compiler from fusing them.
    const __m512d middle = _mm512_mul_round_pd(scale, dot, kNearest);
    const __m512d lo = _mm512_sub_round_pd(middle, slack, kNearest);
    const __m512d up = _mm512_add_round_pd(middle, slack, kNearest);
    _mm512_storeu_pd(hi + 8 * half, up);
    lower[half] = _mm512_cmp_pd_mask(up, at, _CMP_LT_OQ);
    upper[half] = _mm512_cmp_pd_mask(lo, at, _CMP_GE_OQ);
  }
  *below = join(lower[0], lower[1]);
  *above = join(upper[0], upper[1]);
}

#pragma GCC diagnostic pop
#endif  // QDB_X86_SWEEP_KERNELS

}  // namespace

std::vector<SweepBlockKernels> available_sweep_block_kernels() {
  // The portable set is always first. Wider sets are appended only when the CPU reports support,
  // so the list runs from narrowest to widest.
  std::vector<SweepBlockKernels> out{
      {"portable", taken_portable, current_portable, intervals_portable}};
#ifdef QDB_X86_SWEEP_KERNELS
  // The CPU feature data is initialized before __builtin_cpu_supports reads it.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) {
    out.push_back({"avx2", taken_avx2, current_avx2, intervals_avx2});
  }
  if (__builtin_cpu_supports("avx512f")) {
    out.push_back({"avx512", taken_avx512, current_avx512, intervals_avx512});
  }
#endif
  return out;
}

const SweepBlockKernels& sweep_block_kernels() {
  // The function-local static is initialized once, and that initialization is thread-safe. The
  // last entry is the AVX-512 set when the CPU supports it, otherwise AVX2, otherwise the portable
  // set.
  static const SweepBlockKernels chosen = available_sweep_block_kernels().back();
  return chosen;
}

}  // namespace quorbindb::recall
