// BMP decoder: uncompressed files with a 40-byte information header, 1-, 4-
// and 8-bit palette pixels or 24-bit blue-green-red pixels.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/zor_checked.h"
#include "bmp/bmp_cod.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_malloc.h"
#include "zorvik/zor_seq.h"

namespace {

// Columns per transfer: a multiple of 8, so that a chunk of packed 1- or 4-bit
// pixels starts on a byte.
constexpr int32_t kChunk = 4096;

struct InfoDeleter {
  void operator()(bmp_info_t *info) const { bmp_info_destroy(info); }
};
struct MatrixDeleter {
  void operator()(zor_matrix_t *m) const { zor_matrix_destroy(m); }
};

int bmp_gethdr(zor_stream_t *in, bmp_hdr_t *hdr) {
  int_fast16_t magic;
  int_fast32_t siz;
  int_fast16_t reserved1;
  int_fast16_t reserved2;
  int_fast32_t off;
  if (bmp_getint16(in, &magic) || bmp_getint32(in, &siz) || bmp_getint16(in, &reserved1) ||
      bmp_getint16(in, &reserved2) || bmp_getint32(in, &off)) {
    return -1;
  }
  hdr->magic = static_cast<uint16_t>(magic);
  hdr->siz = static_cast<int32_t>(siz);
  hdr->reserved1 = static_cast<int>(reserved1);
  hdr->reserved2 = static_cast<int>(reserved2);
  hdr->off = static_cast<int32_t>(off);
  return hdr->magic == BMP_MAGIC ? 0 : -1;
}

// The information header and, for palette depths, the palette. Palettes of
// other depths are never looked at, so their entries are skipped unstored.
bmp_info_t *bmp_getinfo(zor_stream_t *in) {
  std::unique_ptr<bmp_info_t, InfoDeleter> info(bmp_info_create());
  if (!info) {
    return nullptr;
  }
  int_fast32_t len, width, height, enctype, siz, hres, vres, numcolors, mincolors;
  int_fast16_t numplanes, depth;
  if (bmp_getint32(in, &len) || len != BMP_INFOLEN || bmp_getint32(in, &width) ||
      bmp_getint32(in, &height) || bmp_getint16(in, &numplanes) || bmp_getint16(in, &depth) ||
      bmp_getint32(in, &enctype) || bmp_getint32(in, &siz) || bmp_getint32(in, &hres) ||
      bmp_getint32(in, &vres) || bmp_getint32(in, &numcolors) || bmp_getint32(in, &mincolors)) {
    return nullptr;
  }
  if (enctype != BMP_ENC_RGB) {
    zor_eprintf("unsupported BMP encoding\n");
    return nullptr;
  }
  // In 64 bits: the most negative height has no int32 absolute value.
  const int64_t absheight = std::llabs(static_cast<int64_t>(height));
  if (width <= 0 || absheight <= 0 || absheight > INT32_MAX || numplanes <= 0 || depth <= 0 ||
      numcolors < 0 || mincolors < 0) {
    return nullptr;
  }
  // A palette never has more entries than a pixel can address.
  if (depth < 31 && numcolors > (int64_t{1} << depth)) {
    return nullptr;
  }
  info->len = static_cast<int32_t>(len);
  info->width = static_cast<int32_t>(width);
  info->height = static_cast<int32_t>(absheight);
  info->topdown = height < 0;
  info->numplanes = static_cast<int>(numplanes);
  info->depth = static_cast<int>(depth);
  info->enctype = static_cast<int32_t>(enctype);
  info->siz = static_cast<int32_t>(siz);
  info->hres = static_cast<int32_t>(hres);
  info->vres = static_cast<int32_t>(vres);
  info->numcolors = static_cast<int32_t>(numcolors);
  info->mincolors = static_cast<int32_t>(mincolors);
  if (info->depth > 8) {
    return bmp_gobble(in, int64_t{BMP_PALENTLEN} * info->numcolors) ? nullptr : info.release();
  }
  if (info->numcolors > 0) {
    size_t bytes;
    if (!zor::checked_bytes(info->numcolors, sizeof(bmp_palent_t), &bytes) ||
        !(info->palents = static_cast<bmp_palent_t *>(zor_malloc(bytes)))) {
      return nullptr;
    }
    for (int32_t i = 0; i < info->numcolors; ++i) {
      const int blu = zor_stream_getc(in);
      const int grn = zor_stream_getc(in);
      const int red = zor_stream_getc(in);
      const int res = zor_stream_getc(in);
      if (res == EOF) {  // the stream's end is sticky: any earlier EOF repeats here
        return nullptr;
      }
      info->palents[i] = {static_cast<uint8_t>(red), static_cast<uint8_t>(grn),
                          static_cast<uint8_t>(blu), static_cast<uint8_t>(res)};
    }
  }
  return info.release();
}

// The sample triple of every possible index: palette entries below numcolors,
// the index itself as a grey level above.
struct Lut {
  uint8_t red[256];
  uint8_t grn[256];
  uint8_t blu[256];
};

void bmp_makelut(const bmp_info_t &info, Lut *lut) {
  for (int i = 0; i < 256; ++i) {
    if (i < info.numcolors) {
      lut->red[i] = info.palents[i].red;
      lut->grn[i] = info.palents[i].grn;
      lut->blu[i] = info.palents[i].blu;
    } else {
      lut->red[i] = lut->grn[i] = lut->blu[i] = static_cast<uint8_t>(i);
    }
  }
}

int bmp_getdata(zor_stream_t *in, const bmp_info_t &info, zor_image_t *image) {
  const int numcmpts = zor_image_numcmpts(image);
  const int depth = info.depth;
  const int32_t width = info.width;
  const int64_t databytes = (int64_t{width} * depth + 7) / 8;
  const int64_t padding = bmp_rowbytes(width, depth) - databytes;
  Lut lut;
  if (depth <= 8) {
    bmp_makelut(info, &lut);
  }
  const int32_t chunk = std::min(kChunk, width);
  std::unique_ptr<zor_matrix_t, MatrixDeleter> rows[3];
  zor_seqent_t *p[3] = {nullptr, nullptr, nullptr};
  for (int c = 0; c < numcmpts; ++c) {
    rows[c].reset(zor_matrix_create(1, chunk));
    if (!rows[c]) {
      return -1;
    }
  }
  const int mask = (1 << std::min(depth, 8)) - 1;
  for (int32_t j = 0; j < info.height; ++j) {
    const int32_t y = info.topdown ? j : info.height - 1 - j;
    int cur = 0;   // the byte holding the next packed pixels
    int left = 0;  // bits of cur not yet used
    for (int32_t x0 = 0; x0 < width; x0 += kChunk) {
      const int32_t n = std::min(kChunk, width - x0);
      for (int c = 0; c < numcmpts; ++c) {
        if (zor_matrix_numcols(rows[c].get()) != n && zor_matrix_resize(rows[c].get(), 1, n)) {
          return -1;
        }
        p[c] = zor_matrix_getref(rows[c].get(), 0, 0);
      }
      if (depth == 24) {
        for (int32_t x = 0; x < n; ++x) {
          const int blu = zor_stream_getc(in);
          const int grn = zor_stream_getc(in);
          const int red = zor_stream_getc(in);
          if (red == EOF) {
            return -1;
          }
          p[0][x] = red;
          p[1][x] = grn;
          p[2][x] = blu;
        }
      } else {
        for (int32_t x = 0; x < n; ++x) {
          if (left == 0) {
            if ((cur = zor_stream_getc(in)) == EOF) {
              return -1;
            }
            left = 8;
          }
          left -= depth;
          const int index = (cur >> left) & mask;
          p[0][x] = lut.red[index];
          if (numcmpts == 3) {
            p[1][x] = lut.grn[index];
            p[2][x] = lut.blu[index];
          }
        }
      }
      for (int c = 0; c < numcmpts; ++c) {
        if (zor_image_writecmpt(image, c, x0, y, n, 1, rows[c].get())) {
          return -1;
        }
      }
    }
    if (bmp_gobble(in, padding)) {
      return -1;
    }
  }
  return 0;
}

}  // namespace

extern "C" zor_image_t *bmp_decode(zor_stream_t *in, const char *optstr) {
  if (optstr && *optstr) {
    zor_eprintf("warning: ignoring BMP decoder options\n");
  }
  zor_eprintf(
      "THE BMP FORMAT IS NOT FULLY SUPPORTED!\n"
      "THAT IS, THE ZORVIK SOFTWARE CANNOT DECODE ALL TYPES OF BMP DATA.\n"
      "IF YOU HAVE ANY PROBLEMS, PLEASE TRY CONVERTING YOUR IMAGE DATA\n"
      "TO THE PNM FORMAT, AND USING THIS FORMAT INSTEAD.\n");
  bmp_hdr_t hdr;
  if (bmp_gethdr(in, &hdr)) {
    zor_eprintf("cannot get header\n");
    return nullptr;
  }
  std::unique_ptr<bmp_info_t, InfoDeleter> info(bmp_getinfo(in));
  if (!info) {
    zor_eprintf("cannot get info\n");
    return nullptr;
  }
  const int depth = info->depth;
  if (hdr.reserved1 != 0 || hdr.reserved2 != 0 || info->numplanes != 1 ||
      (depth != 1 && depth != 4 && depth != 8 && depth != 24) || info->enctype != BMP_ENC_RGB) {
    zor_eprintf("error: unsupported BMP encoding\n");
    return nullptr;
  }
  const int64_t gap =
      int64_t{hdr.off} - int64_t{BMP_PALENTLEN} * info->numcolors - (BMP_HDRLEN + BMP_INFOLEN);
  if (gap < 0) {
    zor_eprintf("error: possibly bad bitmap offset?\n");
    return nullptr;
  }
  if (gap > 0) {
    zor_eprintf("skipping unknown data in BMP file\n");
    if (bmp_gobble(in, gap)) {
      return nullptr;
    }
  }
  const int numcmpts = bmp_numcmpts(info.get());
  zor_image_cmptparm_t parms[3];
  for (int c = 0; c < numcmpts; ++c) {
    parms[c] = {0, 0, 1, 1, info->width, info->height, 8, 0};
  }
  // Sizes the image model cannot hold fail here.
  zor_image_t *image =
      zor_image_create(numcmpts, parms, numcmpts == 3 ? ZOR_CLRSPC_SRGB : ZOR_CLRSPC_SGRAY);
  if (!image) {
    return nullptr;
  }
  if (numcmpts == 3) {
    zor_image_setcmpttype(image, 0, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_RGB_R));
    zor_image_setcmpttype(image, 1, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_RGB_G));
    zor_image_setcmpttype(image, 2, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_RGB_B));
  } else {
    zor_image_setcmpttype(image, 0, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_GRAY_Y));
  }
  if (bmp_getdata(in, *info, image)) {
    zor_image_destroy(image);
    return nullptr;
  }
  return image;
}
