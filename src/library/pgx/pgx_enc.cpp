// PGX encoder: one grey component of up to 16 bits, always big-endian.

#include <algorithm>
#include <cstdint>
#include <memory>

#include "pgx/pgx_cod.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_seq.h"

namespace {

constexpr int32_t kChunk = 4096;

int pgx_puthdr(zor_stream_t *out, const pgx_hdr_t &hdr) {
  zor_stream_printf(out, "%c%c", 'P', 'G');
  zor_stream_printf(out, " %s %s %d %ld %ld\n", hdr.bigendian ? "ML" : "LM", hdr.sgnd ? "-" : "+",
                    static_cast<int>(hdr.prec), static_cast<long>(hdr.width),
                    static_cast<long>(hdr.height));
  return zor_stream_error(out) ? -1 : 0;
}

// The word of a sample: the low prec bits of its two's-complement value,
// with a signed sample's sign bit copied into the bits above them, as the
// verification model and the other tools write negative samples; only the
// word's bytes are written. A reader that keeps the low prec bits gets the
// same value.
inline uint32_t pgx_inttoword(int32_t v, int prec, bool sgnd) {
  const uint32_t mask = (uint32_t{1} << prec) - 1;
  const uint32_t low = static_cast<uint32_t>(v) & mask;
  return sgnd && ((low >> (prec - 1)) & 1) ? low | ~mask : low;
}

inline void pgx_putword(zor_stream_t *out, int nbytes, uint32_t w) {
  for (int k = nbytes - 1; k >= 0; --k) {
    zor_stream_putc(out, static_cast<int>((w >> (8 * k)) & 0xff));
  }
}

struct MatrixDeleter {
  void operator()(zor_matrix_t *m) const { zor_matrix_destroy(m); }
};

int pgx_putdata(zor_stream_t *out, zor_image_t *image, int cmptno, const pgx_hdr_t &hdr) {
  const auto width = static_cast<int32_t>(hdr.width);
  const auto height = static_cast<int32_t>(hdr.height);
  const int prec = static_cast<int>(hdr.prec);
  const int nbytes = (prec + 7) / 8;
  std::unique_ptr<zor_matrix_t, MatrixDeleter> row(zor_matrix_create(1, std::min(kChunk, width)));
  if (!row) {
    return -1;
  }
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x0 = 0; x0 < width; x0 += kChunk) {
      const int32_t n = std::min(kChunk, width - x0);
      if (zor_image_readcmpt(image, cmptno, x0, y, n, 1, row.get())) {
        return -1;
      }
      const zor_seqent_t *p = zor_matrix_getref(row.get(), 0, 0);
      for (int32_t x = 0; x < n; ++x) {
        pgx_putword(out, nbytes, pgx_inttoword(p[x], prec, hdr.sgnd));
      }
    }
    if (zor_stream_error(out)) {
      return -1;
    }
  }
  return 0;
}

}  // namespace

extern "C" int pgx_encode(zor_image_t *image, zor_stream_t *out, const char * /*optstr*/) {
  if (zor_clrspc_fam(zor_image_clrspc(image)) != ZOR_CLRSPC_FAM_GRAY) {
    return -1;
  }
  const int cmptno = zor_image_getcmptbytype(image, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_GRAY_Y));
  if (cmptno < 0) {
    zor_eprintf("error: missing color component\n");
    return -1;
  }
  if (zor_image_numcmpts(image) != 1 || zor_image_cmptprec(image, cmptno) > 16) {
    return -1;
  }
  pgx_hdr_t hdr;
  hdr.magic = PGX_MAGIC;
  hdr.bigendian = true;
  hdr.sgnd = zor_image_cmptsgnd(image, cmptno) != 0;
  hdr.prec = static_cast<uint32_t>(zor_image_cmptprec(image, cmptno));
  hdr.width = static_cast<uint32_t>(zor_image_cmptwidth(image, cmptno));
  hdr.height = static_cast<uint32_t>(zor_image_cmptheight(image, cmptno));
  if (pgx_puthdr(out, hdr) || pgx_putdata(out, image, cmptno, hdr)) {
    return -1;
  }
  return zor_stream_flush(out) == EOF ? -1 : 0;
}
