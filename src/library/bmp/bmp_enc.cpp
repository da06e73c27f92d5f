// BMP encoder: 8-bit grey images with a grey palette, 8-bit RGB images as
// 24-bit pixels; rows bottom-up, each padded to 4 bytes. Unsigned samples of
// other precisions up to 16 bits are scaled to 8 bits as the rows go out.

#include <algorithm>
#include <cstdint>
#include <memory>

#include "base/zor_checked.h"
#include "base/zor_sample8.h"
#include "bmp/bmp_cod.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_seq.h"

namespace {

// Turns an image into a BMP stream in two phases. bmp_encode first settles the colour family,
// finds the colour components by type, and checks geometry, precision and total size, so a refused
// image leaves the stream untouched. It then fills both headers and has the helpers write file
// header, info header, palette and rows in that order, which the offset stored in the header
// relies on. Samples pass through small one-row matrices, at most kChunk columns at a time, so
// memory use does not grow with the image. Failures come back as -1, and bytes already written
// stay in the stream.
constexpr int32_t kChunk = 4096;

// Lets unique_ptr release the row matrices on every return path of bmp_putdata.
struct MatrixDeleter {
  void operator()(zor_matrix_t *m) const { zor_matrix_destroy(m); }
};

// The order of the puts is the file layout, 2 + 4 + 2 + 2 + 4 = 14 bytes. The || chain stops at
// the first put that fails.
int bmp_puthdr(zor_stream_t *out, const bmp_hdr_t &hdr) {
  if (bmp_putint16(out, hdr.magic) || bmp_putint32(out, hdr.siz) ||
      bmp_putint16(out, hdr.reserved1) || bmp_putint16(out, hdr.reserved2) ||
      bmp_putint32(out, hdr.off)) {
    return -1;
  }
  return 0;
}

// Writes 40 bytes: nine 4-byte fields and two 2-byte ones. Adding a field here would also shift
// the pixel data away from hdr.off.
int bmp_putinfo(zor_stream_t *out, const bmp_info_t &info) {
  if (bmp_putint32(out, info.len) || bmp_putint32(out, info.width) ||
      bmp_putint32(out, info.height) || bmp_putint16(out, info.numplanes) ||
      bmp_putint16(out, info.depth) || bmp_putint32(out, info.enctype) ||
      bmp_putint32(out, info.siz) || bmp_putint32(out, info.hres) || bmp_putint32(out, info.vres) ||
      bmp_putint32(out, info.numcolors) || bmp_putint32(out, info.mincolors)) {
    return -1;
  }
  return 0;
}

// The grey palette (for one component), then the rows from the bottom image
// row up; cmptnos[t] is the component of colour type t.
int bmp_putdata(zor_stream_t *out, const bmp_info_t &info, zor_image_t *image, int numcmpts,
                const int *cmptnos, const zor::Sample8 &scale) {
  if (info.numcolors > 0 && numcmpts == 3) {
    zor_eprintf("no palettized image support for BMP format\n");
    return -1;
  }
  // Entry i is (i, i, i, 0), so a sample used as palette index shows as the grey level of the same
  // value.
  for (int32_t i = 0; i < info.numcolors; ++i) {
    zor_stream_putc(out, i);
    zor_stream_putc(out, i);
    zor_stream_putc(out, i);
    zor_stream_putc(out, 0);
  }
  const int32_t width = info.width;
  const int64_t databytes = int64_t{numcmpts} * width;
  // Zero to three bytes. An RGB row of width 5 has 15 data bytes, rounded up to 16, so the padding
  // is 1; a grey row of width 8 needs none.
  const auto padding = static_cast<int32_t>((databytes + 3) / 4 * 4 - databytes);
  const int32_t chunk = std::min(kChunk, width);
  std::unique_ptr<zor_matrix_t, MatrixDeleter> rows[3];
  const zor_seqent_t *p[3] = {nullptr, nullptr, nullptr};
  for (int c = 0; c < numcmpts; ++c) {
    rows[c].reset(zor_matrix_create(1, chunk));
    if (!rows[c]) {
      return -1;
    }
  }
  for (int32_t y = info.height - 1; y >= 0; --y) {
    for (int32_t x0 = 0; x0 < width; x0 += kChunk) {
      const int32_t n = std::min(kChunk, width - x0);
      for (int t = 0; t < numcmpts; ++t) {
        if (zor_image_readcmpt(image, cmptnos[t], x0, y, n, 1, rows[t].get())) {
          return -1;
        }
        // Fetched again after each read, because zor_image_readcmpt resizes the matrix and an
        // older pointer might no longer be valid.
        zor_seqent_t *row = zor_matrix_getref(rows[t].get(), 0, 0);
        if (scale.scales()) {
          // Scales the copy in the matrix; the image keeps its own samples.
          scale.row(row, n);
        }
        p[t] = row;
      }
      if (numcmpts == 3) {
        for (int32_t x = 0; x < n; ++x) {
          // BMP stores a pixel as blue, green, red, while p is indexed by colour type with red at
          // 0, hence the reversed order.
          zor_stream_putc(out, p[2][x] & 0xff);
          zor_stream_putc(out, p[1][x] & 0xff);
          zor_stream_putc(out, p[0][x] & 0xff);
        }
      } else {
        for (int32_t x = 0; x < n; ++x) {
          zor_stream_putc(out, p[0][x] & 0xff);
        }
      }
    }
    zor_stream_pad(out, padding, 0);
    // The results of the single puts are not looked at; the stream's error state is tested once
    // per row instead.
    if (zor_stream_error(out)) {
      return -1;
    }
  }
  return 0;
}

}  // namespace

extern "C" int bmp_encode(zor_image_t *image, zor_stream_t *out, const char *optstr) {
  if (optstr && *optstr) {
    zor_eprintf("warning: ignoring BMP encoder options\n");
  }
  const int clrspc = zor_image_clrspc(image);
  int numcmpts;
  // Only the family decides. Other members, such as generic RGB, are written unconverted with a
  // warning.
  switch (zor_clrspc_fam(clrspc)) {
    case ZOR_CLRSPC_FAM_GRAY:
      numcmpts = 1;
      if (clrspc != ZOR_CLRSPC_SGRAY) {
        zor_eprintf("warning: inaccurate color\n");
      }
      break;
    case ZOR_CLRSPC_FAM_RGB:
      numcmpts = 3;
      if (clrspc != ZOR_CLRSPC_SRGB) {
        zor_eprintf("warning: inaccurate color\n");
      }
      break;
    default:
      zor_eprintf("error: BMP format does not support color space\n");
      return -1;
  }
  int cmptnos[3];
  for (int t = 0; t < numcmpts; ++t) {
    if ((cmptnos[t] = zor_image_getcmptbytype(image, ZOR_IMAGE_CT_COLOR(t))) < 0) {
      zor_eprintf("error: missing color component\n");
      return -1;
    }
  }
  const int32_t width = zor_image_cmptwidth(image, cmptnos[0]);
  const int32_t height = zor_image_cmptheight(image, cmptnos[0]);
  const int32_t prec = zor_image_cmptprec(image, cmptnos[0]);
  // Starts at 0 although component 0 supplies the reference values, since its sign and origin need
  // checking too.
  for (int t = 0; t < numcmpts; ++t) {
    const int c = cmptnos[t];
    if (zor_image_cmptwidth(image, c) != width || zor_image_cmptheight(image, c) != height ||
        zor_image_cmptprec(image, c) != prec || zor_image_cmptsgnd(image, c) ||
        zor_image_cmpttlx(image, c) != 0 || zor_image_cmpttly(image, c) != 0) {
      zor_eprintf("The BMP format cannot be used to represent an image with this geometry.\n");
      return -1;
    }
  }
  // The rows hold one byte per sample: every precision goes out as 8 bits
  // (even 1 and 4, whose packed palette files would decode to the same
  // scaled levels).
  zor::Sample8 scale{};
  if (!scale.init(prec)) {
    zor_eprintf(
        "error: BMP holds 8-bit samples; %d-bit samples are beyond the %d bits that can "
        "be scaled to them\n",
        static_cast<int>(prec), zor::kSample8MaxPrec);
    return -1;
  }
  const int32_t numcolors = numcmpts == 1 ? 256 : 0;
  const int64_t rowbytes = (int64_t{numcmpts} * width + 3) / 4 * 4;
  // Grey: 14 + 40 + 4 * 256 = 1078. RGB has no palette, so 54.
  const int64_t off = BMP_HDRLEN + BMP_INFOLEN + int64_t{BMP_PALENTLEN} * numcolors;
  int64_t datasize;
  int64_t filesize;
  // Both sizes are 32-bit header fields.
  if (!zor::checked_product({height, rowbytes}, INT32_MAX, &datasize) ||
      !zor::checked_add(off, datasize, &filesize) || filesize > INT32_MAX) {
    zor_eprintf("error: image too large for the BMP format\n");
    return -1;
  }
  if (scale.scales()) {
    zor_eprintf("warning: BMP holds 8-bit samples; %d-bit samples are scaled to 8 bits\n",
                static_cast<int>(prec));
  }
  // Opacity and extra channels have no place in the format: the picture
  // still goes out, and the user learns what stays behind.
  if (zor_image_numcmpts(image) > numcmpts) {
    zor_eprintf(
        "warning: BMP format cannot hold components beyond the colour "
        "channels; %d not written\n",
        zor_image_numcmpts(image) - numcmpts);
  }
  // Value-initialised, so the resolution fields and mincolors go out as 0.
  bmp_info_t info{};
  info.len = BMP_INFOLEN;
  info.width = width;
  info.height = height;
  info.numplanes = 1;
  info.depth = numcmpts * 8;
  info.enctype = BMP_ENC_RGB;
  info.siz = static_cast<int32_t>(datasize);
  info.numcolors = numcolors;
  bmp_hdr_t hdr{};
  hdr.magic = BMP_MAGIC;
  hdr.siz = static_cast<int32_t>(filesize);
  hdr.off = static_cast<int32_t>(off);
  if (bmp_puthdr(out, hdr) || bmp_putinfo(out, info) ||
      bmp_putdata(out, info, image, numcmpts, cmptnos, scale)) {
    return -1;
  }
  // Buffered bytes may fail only now, so the flush result decides success.
  return zor_stream_flush(out) == EOF ? -1 : 0;
}
