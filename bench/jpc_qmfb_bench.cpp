// Two-dimensional wavelet synthesis, five levels on a 2048 × 2048
// tile-component, for both filters: the inner loop of every decode.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "jpc/jpc_tsfb.h"
#include "zorvik/zor_seq.h"

namespace {

constexpr int kSize = 2048;
constexpr int kLevels = 5;
constexpr int kCoxNs = 0, kCoxRft = 1;

void BM_Synthesize(benchmark::State &state, int qmfbid) {
  zor_matrix_t *m = zor_matrix_create(kSize, kSize);
  zor_matrix_t *coefs = zor_matrix_create(kSize, kSize);
  jpc_tsfb_t *tsfb = jpc_cod_gettsfb(qmfbid, kLevels);
  // Coefficients of a plausible image: a smooth gradient with 8-bit noise,
  // in fixed point for the 9/7 filter.
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> noise(-16, 16);
  for (int i = 0; i < kSize; ++i) {
    for (int j = 0; j < kSize; ++j) {
      const int v = ((i + j) >> 4) % 224 - 112 + noise(rng);
      zor_matrix_set(coefs, i, j, qmfbid == kCoxNs ? v * 8192 : v);
    }
  }
  jpc_tsfb_analyze(tsfb, coefs);
  const size_t bytes = sizeof(zor_seqent_t) * kSize * kSize;
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(zor_matrix_getref(m, 0, 0), zor_matrix_getref(coefs, 0, 0), bytes);
    state.ResumeTiming();
    if (jpc_tsfb_synthesize(tsfb, m)) state.SkipWithError("synthesis failed");
    benchmark::DoNotOptimize(zor_matrix_getref(m, 0, 0));
    benchmark::ClobberMemory();
  }
  state.counters["samples/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kSize * kSize, benchmark::Counter::kIsRate);
  jpc_tsfb_destroy(tsfb);
  zor_matrix_destroy(coefs);
  zor_matrix_destroy(m);
}

BENCHMARK_CAPTURE(BM_Synthesize, ft53, kCoxRft)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Synthesize, ns97, kCoxNs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
