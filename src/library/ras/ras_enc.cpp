// Sun raster encoder: standard (uncompressed) files without a colour map,
// grey images at their precision, RGB images as 24-bit pixels (unsigned
// colour samples of other precisions up to 16 bits scaled to 8 bits as the
// rows go out).

#include <algorithm>
#include <cstdint>
#include <memory>

#include "base/zor_checked.h"
#include "base/zor_sample8.h"
#include "ras/ras_cod.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_seq.h"

namespace {

constexpr int32_t kChunk = 4096;

struct MatrixDeleter {
  void operator()(zor_matrix_t *m) const { zor_matrix_destroy(m); }
};

int ras_putint(zor_stream_t *out, int32_t val) {
  const auto v = static_cast<uint32_t>(val);
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (zor_stream_putc(out, (v >> shift) & 0xff) == EOF) {
      return -1;
    }
  }
  return 0;
}

int ras_puthdr(zor_stream_t *out, const ras_hdr_t &hdr) {
  if (ras_putint(out, hdr.magic) || ras_putint(out, hdr.width) || ras_putint(out, hdr.height) ||
      ras_putint(out, hdr.depth) || ras_putint(out, hdr.length) || ras_putint(out, hdr.type) ||
      ras_putint(out, hdr.maptype) || ras_putint(out, hdr.maplength)) {
    return -1;
  }
  return 0;
}

// Rows from the top, each a bit string most significant bit first, padded to
// 16 bits. The accumulator keeps fewer than 8 pending bits between pixels, so
// 64 bits hold them with any sample up to 32 bits.
int ras_putdatastd(zor_stream_t *out, const ras_hdr_t &hdr, zor_image_t *image, int numcmpts,
                   const int *cmptnos, const zor::Sample8 &scale) {
  const int depth = hdr.depth;
  const int32_t width = hdr.width;
  const bool extrabyte = ras_rowpaddedbytes(width, depth) > ras_rowdatabytes(width, depth);
  const uint64_t mask = (uint64_t{1} << depth) - 1;
  const int32_t chunk = std::min(kChunk, width);
  std::unique_ptr<zor_matrix_t, MatrixDeleter> rows[3];
  const zor_seqent_t *p[3] = {nullptr, nullptr, nullptr};
  for (int c = 0; c < numcmpts; ++c) {
    rows[c].reset(zor_matrix_create(1, chunk));
    if (!rows[c]) {
      return -1;
    }
  }
  for (int32_t y = 0; y < hdr.height; ++y) {
    uint64_t acc = 0;
    int nbits = 0;
    for (int32_t x0 = 0; x0 < width; x0 += kChunk) {
      const int32_t n = std::min(kChunk, width - x0);
      for (int t = 0; t < numcmpts; ++t) {
        if (zor_image_readcmpt(image, cmptnos[t], x0, y, n, 1, rows[t].get())) {
          return -1;
        }
        zor_seqent_t *row = zor_matrix_getref(rows[t].get(), 0, 0);
        if (scale.scales()) {
          scale.row(row, n);
        }
        p[t] = row;
      }
      for (int32_t x = 0; x < n; ++x) {
        uint64_t v;
        if (numcmpts == 3) {
          v = (static_cast<uint64_t>(p[0][x]) & 0xff) |
              ((static_cast<uint64_t>(p[1][x]) & 0xff) << 8) |
              ((static_cast<uint64_t>(p[2][x]) & 0xff) << 16);
        } else {
          v = static_cast<uint64_t>(p[0][x]) & mask;
        }
        acc = (acc << depth) | v;
        nbits += depth;
        while (nbits >= 8) {
          nbits -= 8;
          zor_stream_putc(out, static_cast<int>((acc >> nbits) & 0xff));
        }
      }
    }
    if (nbits > 0) {
      zor_stream_putc(out, static_cast<int>((acc << (8 - nbits)) & 0xff));
    }
    if (extrabyte) {
      zor_stream_putc(out, 0);
    }
    if (zor_stream_error(out)) {
      return -1;
    }
  }
  return 0;
}

int ras_putdata(zor_stream_t *out, const ras_hdr_t &hdr, zor_image_t *image, int numcmpts,
                const int *cmptnos, const zor::Sample8 &scale) {
  if (hdr.type != RAS_TYPE_STD) {
    return -1;
  }
  return ras_putdatastd(out, hdr, image, numcmpts, cmptnos, scale);
}

}  // namespace

extern "C" int ras_encode(zor_image_t *image, zor_stream_t *out, const char *optstr) {
  if (optstr && *optstr) {
    zor_eprintf("warning: ignoring RAS encoder options\n");
  }
  const int clrspc = zor_image_clrspc(image);
  int numcmpts;
  switch (zor_clrspc_fam(clrspc)) {
    case ZOR_CLRSPC_FAM_GRAY:
      numcmpts = 1;
      break;
    case ZOR_CLRSPC_FAM_RGB:
      numcmpts = 3;
      break;
    default:
      zor_eprintf("error: unsupported color space\n");
      return -1;
  }
  int cmptnos[3];
  for (int t = 0; t < numcmpts; ++t) {
    if ((cmptnos[t] = zor_image_getcmptbytype(image, ZOR_IMAGE_CT_COLOR(t))) < 0) {
      zor_eprintf("error: missing color component\n");
      return -1;
    }
  }
  if (clrspc != (numcmpts == 1 ? ZOR_CLRSPC_SGRAY : ZOR_CLRSPC_SRGB)) {
    zor_eprintf("warning: inaccurate color\n");
  }
  const int32_t width = zor_image_cmptwidth(image, cmptnos[0]);
  const int32_t height = zor_image_cmptheight(image, cmptnos[0]);
  const int32_t prec = zor_image_cmptprec(image, cmptnos[0]);
  for (int t = 0; t < numcmpts; ++t) {
    const int c = cmptnos[t];
    if (zor_image_cmptwidth(image, c) != width || zor_image_cmptheight(image, c) != height ||
        zor_image_cmptprec(image, c) != prec || zor_image_cmptsgnd(image, c) ||
        zor_image_cmpttlx(image, c) != 0 || zor_image_cmpttly(image, c) != 0) {
      zor_eprintf("The RAS format cannot be used to represent an image with this geometry.\n");
      return -1;
    }
  }
  // Colour pixels are 24 bits, 8 a channel; grey samples keep their own
  // precision, which the depth field states.
  zor::Sample8 scale{};
  if (numcmpts == 3 && !scale.init(prec)) {
    zor_eprintf(
        "error: RAS holds 8-bit colour samples; %d-bit samples are beyond the %d bits "
        "that can be scaled to them\n",
        static_cast<int>(prec), zor::kSample8MaxPrec);
    return -1;
  }
  // A depth of 24 is read back as colour pixels.
  if (numcmpts == 1 && prec == 24) {
    zor_eprintf("error: RAS format cannot hold %d-bit grey samples\n", static_cast<int>(prec));
    return -1;
  }
  if (scale.scales()) {
    zor_eprintf("warning: RAS holds 8-bit colour samples; %d-bit samples are scaled to 8 bits\n",
                static_cast<int>(prec));
  }
  // Opacity and extra channels have no place in the format: the picture
  // still goes out, and the user learns what stays behind.
  if (zor_image_numcmpts(image) > numcmpts) {
    zor_eprintf(
        "warning: RAS format cannot hold components beyond the colour "
        "channels; %d not written\n",
        zor_image_numcmpts(image) - numcmpts);
  }
  ras_hdr_t hdr;
  hdr.magic = static_cast<int32_t>(RAS_MAGIC);
  hdr.width = width;
  hdr.height = height;
  hdr.depth = numcmpts == 3 ? 24 : prec;
  int64_t length;
  // The data length is a 32-bit header field.
  if (!zor::checked_product({ras_rowpaddedbytes(width, hdr.depth), height}, INT32_MAX, &length)) {
    zor_eprintf("error: image too large for the RAS format\n");
    return -1;
  }
  hdr.length = static_cast<int32_t>(length);
  hdr.type = RAS_TYPE_STD;
  hdr.maptype = RAS_MT_NONE;
  hdr.maplength = 0;
  if (ras_puthdr(out, hdr) || ras_putdata(out, hdr, image, numcmpts, cmptnos, scale)) {
    return -1;
  }
  return zor_stream_flush(out) == EOF ? -1 : 0;
}
