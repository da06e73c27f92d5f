// JPEG-2000 encoding throughput on the shared photograph, single-threaded,
// in megapixels per second: lossless (integer mode) and lossy (real mode at
// rate 0.05, which also runs the rate search).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "jpc/jpc_enc.h"
#include "pnm/pnm_cod.h"
#include "zorvik/zor_image.h"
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

BENCHMARK(BM_EncodeLossless)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_EncodeLossy)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
