// Encodes small images built from arbitrary bytes and decodes the result.
// The first bytes choose the geometry (components, size, sampling steps,
// precision, signedness) and the option text; the rest are the samples. Any
// stream the encoder accepts to write must decode, and in integer mode
// without a budget it must give back every sample exactly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "jpc/jpc_cod.h"
#include "jpc/jpc_enc.h"
#include "zorvik/zor_image.h"
#include "zorvik/zor_stream.h"

namespace {

// Reads the input front to back; past its end every byte is 0.
struct Bytes {
  const uint8_t *data;
  size_t size;
  size_t pos = 0;
  unsigned next() { return pos < size ? data[pos++] : 0; }
};

// Option words chosen by the bits of two bytes.
const char *const kFlags[] = {"sop",     "eph",   "lazy",      "termall", "segsym",
                              "vcausal", "pterm", "resetprob", "nomct"};
const char *const kPrgs[] = {"lrcp", "rlcp", "rpcl", "pcrl", "cprl"};

// *numtiles is the number of tiles the options make of a width x height image.
std::string options(Bytes &in, int width, int height, bool *lossless, int *numtiles) {
  std::string opts;
  unsigned flags = in.next() | (in.next() << 8);
  for (size_t i = 0; i < std::size(kFlags); ++i) {
    if (flags & (1u << i)) {
      opts += std::string(kFlags[i]) + " ";
    }
  }
  const bool real = flags & 0x200;
  opts += real ? "mode=real " : "mode=int ";
  opts += std::string("prg=") + kPrgs[in.next() % 5] + " ";
  opts += "numrlvls=" + std::to_string(1 + in.next() % 7) + " ";
  unsigned cblk = in.next();
  opts += "cblkwidth=" + std::to_string(4 << (cblk % 5)) + " ";
  opts += "cblkheight=" + std::to_string(4 << ((cblk >> 3) % 5)) + " ";
  if (flags & 0x400) {
    unsigned prc = in.next();
    opts += "prcwidth=" + std::to_string(2 << (prc % 6)) + " ";
    opts += "prcheight=" + std::to_string(2 << ((prc >> 3) % 6)) + " ";
  }
  // The tile grid starts at or before the image area.
  unsigned areax = 0, areay = 0;
  if (flags & 0x1000) {
    areax = in.next() % 5;
    areay = in.next() % 5;
    opts += "imgareatlx=" + std::to_string(areax) + " imgareatly=" + std::to_string(areay) + " ";
  }
  *numtiles = 1;
  if (flags & 0x800) {
    const unsigned tilew = 1 + in.next() % 40;
    const unsigned tileh = 1 + in.next() % 40;
    const unsigned gridx = in.next() % (areax + 1);
    const unsigned gridy = in.next() % (areay + 1);
    opts += "tilewidth=" + std::to_string(tilew) + " tileheight=" + std::to_string(tileh) + " ";
    opts += "tilegrdtlx=" + std::to_string(gridx) + " tilegrdtly=" + std::to_string(gridy) + " ";
    *numtiles = static_cast<int>((areax + width - gridx + tilew - 1) / tilew *
                                 ((areay + height - gridy + tileh - 1) / tileh));
  }
  opts += "numgbits=" + std::to_string(1 + in.next() % 7) + " ";
  bool budget = real || (flags & 0x2000);
  if (budget) {
    opts += "rate=" + std::to_string((1 + in.next()) / 256.0) + " ";
  }
  if (flags & 0x4000) {
    const double first = (1 + in.next()) / 2048.0;
    opts += "ilyrrates=" + std::to_string(first) + "," +
            std::to_string(first + (1 + in.next()) / 512.0) + " ";
  }
  *lossless = !budget;
  return opts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Bytes in{data, size};
  const unsigned shape = in.next();
  const int numcmpts = 1 + static_cast<int>(shape % 4);
  const bool sgnd = shape & 0x04;
  const int width = 1 + static_cast<int>(in.next() % 40);
  const int height = 1 + static_cast<int>(in.next() % 40);
  const int prec = 1 + static_cast<int>(in.next() % 16);
  zor_image_cmptparm_t parms[4];
  for (int c = 0; c < numcmpts; ++c) {
    // Components after the first may be sub-sampled.
    const int hstep = c > 0 && (shape & 0x10) ? 2 : 1;
    const int vstep = c > 0 && (shape & 0x20) ? 2 : 1;
    parms[c] = {
        0,    0,           hstep, vstep, (width + hstep - 1) / hstep, (height + vstep - 1) / vstep,
        prec, sgnd ? 1 : 0};
  }
  bool lossless;
  int numtiles;
  const std::string opts = options(in, width, height, &lossless, &numtiles);
  // Hundreds of one-sample tiles cost seconds under the sanitizers, all of it
  // per-tile set-up that a few dozen tiles exercise as well.
  if (numtiles > 64) {
    return 0;
  }
  zor_image_t *image = zor_image_create(numcmpts, parms, 0);
  if (!image) {
    return 0;
  }
  const int32_t lo = sgnd ? -(1 << (prec - 1)) : 0;
  const uint32_t range = 1u << prec;
  for (int c = 0; c < numcmpts; ++c) {
    for (int y = 0; y < parms[c].height; ++y) {
      for (int x = 0; x < parms[c].width; ++x) {
        unsigned v = in.next() | (in.next() << 8);
        zor_image_writecmptsample(image, c, x, y, lo + static_cast<int32_t>(v % range));
      }
    }
  }

  zor_stream_t *out = zor_stream_memopen(nullptr, 0);
  if (out && jpc_encode(image, out, opts.c_str()) == 0) {
    zor_stream_rewind(out);
    zor_image_t *decoded = jpc_decode(out, nullptr);
    if (!decoded) {
      fprintf(stderr, "the encoder's stream does not decode (options %s)\n", opts.c_str());
      abort();
    }
    if (lossless) {
      for (int c = 0; c < numcmpts; ++c) {
        for (int y = 0; y < parms[c].height; ++y) {
          for (int x = 0; x < parms[c].width; ++x) {
            if (zor_image_readcmptsample(decoded, c, x, y) !=
                zor_image_readcmptsample(image, c, x, y)) {
              fprintf(stderr, "lossless coding changed component %d at %d,%d (options %s)\n", c, x,
                      y, opts.c_str());
              abort();
            }
          }
        }
      }
    }
    zor_image_destroy(decoded);
  }
  zor_stream_close(out);
  zor_image_destroy(image);
  return 0;
}
