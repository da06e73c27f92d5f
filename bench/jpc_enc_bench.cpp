// JPEG-2000 encoding throughput on the shared photograph, single-threaded,
// in megapixels per second: lossless (integer mode) and lossy (real mode at
// rate 0.05, which also runs the rate search); and tier-1 coding alone of a
// 64 x 64 code block of wavelet-like coefficients, in samples per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "jpc/jpc_enc.h"
#include "jpc/jpc_t1cod.h"
#include "jpc/jpc_t1enc.h"
#include "jpc/jpc_tsfb.h"
#include "pnm/pnm_cod.h"
#include "zorvik/zor_image.h"
#include "zorvik/zor_malloc.h"
#include "zorvik/zor_stream.h"

namespace {

zor_image_t *load_photo() {
  static zor_image_t *image = [] {
    const std::string path = std::string(ZORVIK_SHARED_DIR) + "/bench/photo_rgb.ppm";
    zor_stream_t *in = zor_stream_fopen(path.c_str(), "rb");
    if (!in) {
      return static_cast<zor_image_t *>(nullptr);
    }
    zor_image_t *decoded = pnm_decode(in, nullptr);
    zor_stream_close(in);
    return decoded;
  }();
  return image;
}

void encode(benchmark::State &state, const char *opts) {
  zor_image_t *image = load_photo();
  if (!image) {
    state.SkipWithError("no photo_rgb.ppm in the shared bench folder");
    return;
  }
  const double pixels =
      static_cast<double>(zor_image_width(image)) * static_cast<double>(zor_image_height(image));
  int64_t bytes = 0;
  for (auto _ : state) {
    zor_stream_t *out = zor_stream_memopen(nullptr, 0);
    if (jpc_encode(image, out, opts)) {
      state.SkipWithError("encoding failed");
      zor_stream_close(out);
      return;
    }
    bytes = zor_stream_tell(out);
    zor_stream_close(out);
  }
  state.counters["Mpixel/s"] =
      benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_EncodeLossless(benchmark::State &state) {
  encode(state, "mode=int");
}
void BM_EncodeLossy(benchmark::State &state) {
  encode(state, "mode=real rate=0.05");
}

// Magnitudes fall off like a high-pass band's: mostly small, a few large,
// with 6 fraction bits as tier-1 receives them.
void BM_Tier1CodeBlock(benchmark::State &state) {
  jpc_initluts();
  zor_matrix_t *data = zor_matrix_create(64, 64);
  std::mt19937 rng(3);
  std::exponential_distribution<double> mag(0.05);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      int32_t v = static_cast<int32_t>(std::min(mag(rng), 4000.0) * 64.0);
      zor_matrix_set(data, y, x, (rng() & 1) ? -v : v);
    }
  }
  jpc_enc_tcmpt_t tcmpt{};
  tcmpt.synweight = 8192;
  jpc_enc_band_t band{};
  band.orient = JPC_TSFB_HL;
  band.synweight = 8192;
  band.absstepsize = 8192;
  for (auto _ : state) {
    jpc_enc_cblk_t cblk{};
    cblk.data = data;
    cblk.numbps = 12;
    if (jpc_enc_enccblk(nullptr, nullptr, &tcmpt, &band, &cblk)) {
      state.SkipWithError("coding failed");
    }
    benchmark::DoNotOptimize(cblk.passes);
    zor_stream_close(cblk.stream);
    jpc_mqenc_destroy(cblk.mqenc);
    zor_matrix_destroy(cblk.flags);
    zor_free(cblk.passes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 64 * 64);
  zor_matrix_destroy(data);
}

BENCHMARK(BM_Tier1CodeBlock);
BENCHMARK(BM_EncodeLossless)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_EncodeLossy)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
