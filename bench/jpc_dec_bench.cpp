// Decoding speed of whole code streams, single-threaded, in megapixels per
// second: a lossless and a lossy (about 20:1) stream of the benchmark photo.
// The streams are made once, by opj_compress when it is installed, otherwise
// by the library's own encoder when it has one.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "jpc/jpc_dec.h"
#include "zorvik/zor_image.h"
#include "zorvik/zor_init.h"
#include "zorvik/zor_stream.h"

namespace {

// Times jpc_decode on one photo coded two ways. BM_Decode asks stream() for the lossless or the
// lossy bytes, and stream() makes each at most once per process, through with_opj() or
// with_library(), and keeps it in a function static that later runs share. An empty string stands
// for failure all along this path, and BM_Decode turns it into a skipped benchmark. The streams
// are made before the timed loop starts, so their cost does not count.
const std::string kPhoto = std::string(ZORVIK_SHARED_DIR) + "/bench/photo_rgb.ppm";

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The shell's command -v exits with 0 only if it finds the tool, so the exit status is the answer
// and the output is dropped.
bool have(const char *tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string with_opj(bool lossy) {
  // mkstemp creates an empty file to reserve a unique name. The code stream goes to that name plus
  // .j2k, because opj_compress picks its format by the extension, so there are two files to
  // remove.
  char name[] = "/tmp/jpc_dec_bench_XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return "";
  close(fd);
  std::string out = std::string(name) + ".j2k";
  std::string cmd = "opj_compress -i '" + kPhoto + "' -o '" + out + "'" +
                    (lossy ? " -I -r 20" : "") + " >/dev/null 2>&1";
  std::string bytes = std::system(cmd.c_str()) == 0 ? slurp(out) : "";
  std::remove(out.c_str());
  std::remove(name);
  return bytes;
}

std::string with_library(bool lossy) {
  zor_init();
  const zor_image_fmtinfo_t *pnm = zor_image_lookupfmtbyname("pnm");
  const zor_image_fmtinfo_t *jpc = zor_image_lookupfmtbyname("jpc");
  if (!pnm || !jpc || !pnm->ops.decode_ || !jpc->ops.encode_) return "";
  zor_stream_t *in = zor_stream_fopen(kPhoto.c_str(), "rb");
  if (!in) return "";
  zor_image_t *image = pnm->ops.decode_(in, nullptr);
  zor_stream_close(in);
  if (!image) return "";
  zor_stream_t *out = zor_stream_memopen(nullptr, 0);
  std::string bytes;
  // 0.05 is 1/20, the counterpart of -r 20 in with_opj().
  if (out && jpc->ops.encode_(image, out, lossy ? "rate=0.05" : "") == 0) {
    zor_stream_rewind(out);
    for (int c; (c = zor_stream_getc(out)) != EOF;) bytes.push_back(static_cast<char>(c));
  }
  if (out) zor_stream_close(out);
  zor_image_destroy(image);
  return bytes;
}

const std::string &stream(bool lossy) {
  static std::string made[2];
  static bool tried[2];
  // Set before the attempt, so a failure is not retried. A failed opj_compress run does not fall
  // back to the library either.
  if (!tried[lossy]) {
    tried[lossy] = true;
    made[lossy] = have("opj_compress") ? with_opj(lossy) : with_library(lossy);
  }
  return made[lossy];
}

void BM_Decode(benchmark::State &state, bool lossy) {
  const std::string &bytes = stream(lossy);
  if (bytes.empty()) {
    state.SkipWithError(("no encoder could make a stream of " + kPhoto).c_str());
    return;
  }
  int64_t pixels = 0;
  for (auto _ : state) {
    // Each pass decodes its own copy, which keeps the cached bytes unchanged; the copying is part
    // of the measured time.
    std::string copy = bytes;
    zor_stream_t *in = zor_stream_memopen(copy.data(), static_cast<int32_t>(copy.size()));
    zor_image_t *image = jpc_decode(in, nullptr);
    zor_stream_close(in);
    if (!image) {
      state.SkipWithError("decoding failed");
      return;
    }
    pixels = int64_t{zor_image_width(image)} * zor_image_height(image);
    zor_image_destroy(image);
  }
  // This counter kind multiplies by the iteration count itself, so it takes the pixels of one
  // image. The ratio below assumes 3 raw bytes per pixel: 1,000,000 pixels in 150,000 bytes give
  // 20.
  state.counters["MP/s"] = benchmark::Counter(static_cast<double>(pixels) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
  state.counters["ratio"] = static_cast<double>(pixels) * 3.0 / static_cast<double>(bytes.size());
}

BENCHMARK_CAPTURE(BM_Decode, lossless, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Decode, lossy20, true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
