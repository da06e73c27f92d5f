// PNM decode and encode throughput on a 2.5-megapixel RGB image, in samples
// per second: the shared photograph when present, else a generated one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pnm/pnm_cod.h"
#include "zorvik/zor_image.h"
#include "zorvik/zor_seq.h"

namespace {

// Measures the PNM codec in memory, with file reading kept out of the timed loops. input_ppm()
// loads or generates the input once, and the three benchmarks share that string. BM_PnmDecode
// parses it on each pass, while BM_PnmEncode and BM_ReadCmpt first decode it through decode() and
// then work on the one resulting image. Rates count samples, not pixels, by way of num_samples(),
// so an RGB pixel counts three times.
std::string generated_ppm() {
  const int w = 1936;
  const int h = 1296;
  std::string bytes = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  uint32_t r = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // A linear congruential step modulo 2^32 with a fixed seed, so every run gets the same
      // image. The noise is taken from the top bits, since the low bits of such a generator repeat
      // quickly. Red, for example, peaks at 3230 / 13 + 7 = 255.
      r = r * 1664525u + 1013904223u;
      bytes.push_back(static_cast<char>((x + y) / 13 + (r >> 29)));
      bytes.push_back(static_cast<char>(x / 8 + (r >> 28)));
      bytes.push_back(static_cast<char>(y / 6 + (r >> 27)));
    }
  }
  return bytes;
}

const std::string &input_ppm() {
  static const std::string bytes = [] {
    std::ifstream in(std::string(ZORVIK_SHARED_DIR) + "/bench/photo_rgb.ppm", std::ios::binary);
    // This tests only that the file opened; a file that opens is used as it is, even when empty.
    if (in) {
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return generated_ppm();
  }();
  return bytes;
}

zor_image_t *decode(const std::string &bytes) {
  std::string copy = bytes;
  zor_stream_t *in = zor_stream_memopen(copy.data(), static_cast<int32_t>(copy.size()));
  zor_image_t *image = pnm_decode(in, nullptr);
  zor_stream_close(in);
  return image;
}

int64_t num_samples(const zor_image_t *image) {
  int64_t n = 0;
  for (int c = 0; c < zor_image_numcmpts(image); ++c) {
    // Widened before multiplying, so the product is formed in 64 bits. The generated image gives 3
    // x 1936 x 1296 = 7,527,168.
    n += int64_t{zor_image_cmptwidth(image, c)} * zor_image_cmptheight(image, c);
  }
  return n;
}

void BM_PnmDecode(benchmark::State &state) {
  const std::string &bytes = input_ppm();
  int64_t samples = 0;
  for (auto _ : state) {
    // Unlike decode(), this makes no copy of the input, so none is timed.
    zor_stream_t *in =
        zor_stream_memopen(const_cast<char *>(bytes.data()), static_cast<int32_t>(bytes.size()));
    zor_image_t *image = pnm_decode(in, nullptr);
    zor_stream_close(in);
    if (!image) {
      state.SkipWithError("decode failed");
      return;
    }
    samples = num_samples(image);
    zor_image_destroy(image);
  }
  state.SetItemsProcessed(state.iterations() * samples);
  state.counters["samples"] = static_cast<double>(samples);
}

void BM_PnmEncode(benchmark::State &state) {
  zor_image_t *image = decode(input_ppm());
  if (!image) {
    state.SkipWithError("decode failed");
    return;
  }
  // The benchmark argument selects the variant: 1 passes the "text" option, 0 passes no options.
  const char *opts = state.range(0) ? "text" : nullptr;
  for (auto _ : state) {
    zor_stream_t *out = zor_stream_memopen(nullptr, 0);
    if (pnm_encode(image, out, opts)) {
      state.SkipWithError("encode failed");
    }
    zor_stream_close(out);
  }
  // The samples are counted here because the image must still exist; it is destroyed next.
  state.SetItemsProcessed(state.iterations() * num_samples(image));
  zor_image_destroy(image);
}

// Component transfers alone: the whole image through rectangular reads.
void BM_ReadCmpt(benchmark::State &state) {
  zor_image_t *image = decode(input_ppm());
  if (!image) {
    state.SkipWithError("decode failed");
    return;
  }
  // The size of component 0 serves for all components, which holds for PNM, where they share one
  // size. The total from num_samples() matches the samples read only under that condition.
  const int32_t w = zor_image_cmptwidth(image, 0);
  const int32_t h = zor_image_cmptheight(image, 0);
  zor_matrix_t *m = zor_matrix_create(1, w);
  for (auto _ : state) {
    for (int c = 0; c < zor_image_numcmpts(image); ++c) {
      for (int32_t y = 0; y < h; ++y) {
        // Reads one full-width row into the same 1 x w matrix each time, so no allocation of the
        // benchmark's own falls inside the loop. The generated image takes 3 x 1296 = 3888 calls
        // per pass.
        zor_image_readcmpt(image, c, 0, y, w, 1, m);
      }
    }
    benchmark::DoNotOptimize(zor_matrix_get(m, 0, 0));
  }
  state.SetItemsProcessed(state.iterations() * num_samples(image));
  zor_matrix_destroy(m);
  zor_image_destroy(image);
}

}  // namespace

BENCHMARK(BM_PnmDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PnmEncode)->Arg(0)->Arg(1)->ArgNames({"text"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCmpt)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
