// PAM encoder: grey or RGB images, with an opacity component as alpha, of 1
// to 16 unsigned bits, under the tuple types GRAYSCALE, GRAYSCALE_ALPHA, RGB
// and RGB_ALPHA.

#include <algorithm>
#include <cstdint>
#include <memory>

#include "base/zor_codec.h"
#include "pnm/pnm_cod.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_seq.h"
#include "zorvik/zor_tvp.h"

namespace {

// The component selection made at the start supplies the size, precision and channel order for
// both the header and the samples, so the two agree. Each row is read from the image in stretches
// of at most kChunk columns, one matrix per component, and interleaved into tuples on the way out.
// Single writes are not tested; the stream's error state is looked at after the header and after
// each row, and the final flush decides the result.
constexpr int32_t kChunk = 4096;

struct MatrixDeleter {
  void operator()(zor_matrix_t *m) const { zor_matrix_destroy(m); }
};

// No option is known here, so each one gets a warning and only a parser failure stops the encode.
int pam_parseencopts(const char *optstr) {
  zor_tvparser_t *tvp = zor_tvparser_create(optstr ? optstr : "");
  if (!tvp) {
    return -1;
  }
  int r;
  while ((r = zor_tvparser_next(tvp)) == 0) {
    zor_eprintf("warning: ignoring invalid option %s\n", zor_tvparser_gettag(tvp));
  }
  zor_tvparser_destroy(tvp);
  if (r < 0) {
    zor_eprintf("error: invalid PAM encoder options\n");
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" int pam_encode(zor_image_t *image, zor_stream_t *out, const char *optstr) {
  zor_codec_cmpts_t sel;
  // Both steps come before the first write, so a bad option string or an unsuitable image leaves
  // the output untouched.
  if (pam_parseencopts(optstr) || zor_codec_selectcmpts(image, "PAM", 16, false, false, &sel)) {
    return -1;
  }
  static const char *const kTypes[2][2] = {{"GRAYSCALE", "GRAYSCALE_ALPHA"},
                                           {"RGB", "RGB_ALPHA"}};
  // A precision of 8 gives 255 and one of 10 gives 1023. The same value later serves as the sample
  // mask and decides the sample size.
  const long maxval = (1L << sel.prec) - 1;
  zor_stream_printf(out, "P7\nWIDTH %ld\nHEIGHT %ld\nDEPTH %d\nMAXVAL %ld\nTUPLTYPE %s\nENDHDR\n",
                    static_cast<long>(sel.width), static_cast<long>(sel.height), sel.numcmpts,
                    maxval, kTypes[sel.numcolour == 3][sel.alpha]);
  if (zor_stream_error(out)) {
    return -1;
  }
  const int32_t chunk = std::min(kChunk, sel.width);
  std::unique_ptr<zor_matrix_t, MatrixDeleter> rows[4];
  for (int c = 0; c < sel.numcmpts; ++c) {
    rows[c].reset(zor_matrix_create(1, chunk));
    if (!rows[c]) {
      return -1;
    }
  }
  const bool wide = maxval > 255;
  for (int32_t y = 0; y < sel.height; ++y) {
    for (int32_t x0 = 0; x0 < sel.width; x0 += kChunk) {
      const int32_t n = std::min(kChunk, sel.width - x0);
      const zor_seqent_t *p[4];
      for (int c = 0; c < sel.numcmpts; ++c) {
        if (zor_image_readcmpt(image, sel.cmpts[c], x0, y, n, 1, rows[c].get())) {
          return -1;
        }
        p[c] = zor_matrix_getref(rows[c].get(), 0, 0);
      }
      for (int32_t x = 0; x < n; ++x) {
        for (int c = 0; c < sel.numcmpts; ++c) {
          // The mask keeps a sample from exceeding the declared MAXVAL, which a decoder may
          // reject. At 10 bits, 677 (0x2A5) is written as the bytes 0x02 and 0xA5.
          const int v = static_cast<int>(p[c][x] & maxval);
          if (wide) {
            zor_stream_putc(out, v >> 8);
          }
          zor_stream_putc(out, v & 0xff);
        }
      }
    }
    if (zor_stream_error(out)) {
      return -1;
    }
  }
  // Buffered bytes may reach their target only now, so a failed flush fails the encode.
  return zor_stream_flush(out) == EOF ? -1 : 0;
}
