// Code-stream encoding speed on the shared photograph (a generated image of
// the same size when it is absent), single-threaded, in megapixels per
// second: lossless integer coding and irreversible coding at rate 0.05,
// whose rate search rewrites only packets.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "jpc/jpc_enc.h"
#include "pnm/pnm_cod.h"
#include "zorvik/zor_image.h"
#include "zorvik/zor_stream.h"

namespace {

std::string generated_ppm() {
  const int w = 1953;
  const int h = 1301;
  std::string bytes = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  uint32_t r = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      r = r * 1664525u + 1013904223u;
      bytes.push_back(static_cast<char>((x + y) / 13 + (r >> 29)));
      bytes.push_back(static_cast<char>(x / 8 + (r >> 28)));
      bytes.push_back(static_cast<char>(y / 6 + (r >> 27)));
    }
  }
  return bytes;
}

zor_image_t *photo() {
  static const std::string bytes = [] {
    std::ifstream in(std::string(ZORVIK_SHARED_DIR) + "/bench/photo_rgb.ppm", std::ios::binary);
    if (in) {
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return generated_ppm();
  }();
  std::string copy = bytes;
  zor_stream_t *in = zor_stream_memopen(copy.data(), static_cast<int32_t>(copy.size()));
  zor_image_t *image = in ? pnm_decode(in, nullptr) : nullptr;
  if (in) zor_stream_close(in);
  return image;
}

void encode(benchmark::State &state, const char *opts) {
  zor_image_t *image = photo();
  if (!image) {
    state.SkipWithError("no image");
    return;
  }
  const double pixels =
      static_cast<double>(zor_image_width(image)) * static_cast<double>(zor_image_height(image));
  int64_t bytes = 0;
  for (auto _ : state) {
    zor_stream_t *out = zor_stream_memopen(nullptr, 0);
    if (!out || jpc_encode(image, out, opts)) {
      if (out) zor_stream_close(out);
      state.SkipWithError("encode failed");
      break;
    }
    bytes = zor_stream_tell(out);
    zor_stream_close(out);
  }
  state.counters["Mpixel/s"] =
      benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes"] = static_cast<double>(bytes);
  zor_image_destroy(image);
}

void BM_JpcEncodeLossless(benchmark::State &state) {
  encode(state, "");
}
void BM_JpcEncodeReal005(benchmark::State &state) {
  encode(state, "mode=real rate=0.05");
}

BENCHMARK(BM_JpcEncodeLossless)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpcEncodeReal005)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
