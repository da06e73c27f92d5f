// Sun raster decoder: rows of depth-bit pixels, stored as they are or
// byte-encoded (runs of one byte value), grey for any depth but 24 and 32,
// which hold blue-green-red pixels (red-green-blue in the RGB type). A colour
// map is read but not applied: colour-mapped files decode to their index
// values.

#include <algorithm>
#include <cstdint>
#include <memory>

#include "ras/ras_cod.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_seq.h"

namespace {

constexpr int32_t kChunk = 4096;

struct MatrixDeleter {
  void operator()(zor_matrix_t *m) const { zor_matrix_destroy(m); }
};

int ras_getint(zor_stream_t *in, int32_t *val) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int c = zor_stream_getc(in);
    if (c == EOF) {
      return -1;
    }
    v = (v << 8) | static_cast<uint32_t>(c);
  }
  *val = static_cast<int32_t>(v);
  return 0;
}

int ras_gethdr(zor_stream_t *in, ras_hdr_t *hdr) {
  if (ras_getint(in, &hdr->magic) || ras_getint(in, &hdr->width) || ras_getint(in, &hdr->height) ||
      ras_getint(in, &hdr->depth) || ras_getint(in, &hdr->length) || ras_getint(in, &hdr->type) ||
      ras_getint(in, &hdr->maptype) || ras_getint(in, &hdr->maplength)) {
    return -1;
  }
  return 0;
}

int ras_getcmap(zor_stream_t *in, const ras_hdr_t &hdr, ras_cmap_t *cmap) {
  cmap->len = 0;
  switch (hdr.maptype) {
    case RAS_MT_NONE:
      return 0;
    case RAS_MT_EQUALRGB: {
      zor_eprintf("warning: palettized images not fully supported\n");
      // Every index of a pixel must fit the map.
      if (hdr.depth > 8) {
        return -1;
      }
      const int numcolors = 1 << hdr.depth;
      if (hdr.maplength < 0 || hdr.maplength % 3 != 0 || hdr.maplength > 3 * numcolors) {
        return -1;
      }
      const int len = hdr.maplength / 3;
      std::fill(cmap->data, cmap->data + RAS_CMAP_MAXSIZ, 0);
      for (int plane = 0; plane < 3; ++plane) {
        for (int i = 0; i < len; ++i) {
          const int c = zor_stream_getc(in);
          if (c == EOF) {
            return -1;
          }
          cmap->data[i] |= static_cast<uint32_t>(c) << (8 * plane);
        }
      }
      cmap->len = len;
      return 0;
    }
    default:
      return -1;
  }
}

// The bytes of standard data.
struct RasPlainBytes {
  zor_stream_t *in;
  int get() { return zor_stream_getc(in); }
};

// The bytes that byte-encoded data stand for. A run may go on across rows.
struct RasRleBytes {
  zor_stream_t *in;
  int count = 0;  // bytes of the current run still to come
  int value = 0;
  int get() {
    if (count > 0) {
      --count;
      return value;
    }
    const int c = zor_stream_getc(in);
    if (c != RAS_RLE_ESC) {
      return c;
    }
    const int n = zor_stream_getc(in);
    if (n == EOF) {
      return EOF;
    }
    if (n == 0) {
      return RAS_RLE_ESC;
    }
    if ((value = zor_stream_getc(in)) == EOF) {
      return EOF;
    }
    count = n;  // n + 1 bytes, this one included
    return value;
  }
};

// Each row is a bit string read most significant bit first. The accumulator
// holds up to 7 bits left from the previous pixel plus a 32-bit pixel, so it
// is 64 bits wide.
template <typename Bytes>
int ras_getrows(Bytes bytes, const ras_hdr_t &hdr, zor_image_t *image) {
  const int numcmpts = zor_image_numcmpts(image);
  const int depth = hdr.depth;
  const int32_t width = hdr.width;
  const bool extrabyte = ras_rowpaddedbytes(width, depth) > ras_rowdatabytes(width, depth);
  const uint64_t mask = (uint64_t{1} << depth) - 1;
  // The byte order of colour pixels: the last byte is red, or blue.
  const int rshift = hdr.type == RAS_TYPE_RGB ? 16 : 0;
  const int bshift = 16 - rshift;
  const int32_t chunk = std::min(kChunk, width);
  std::unique_ptr<zor_matrix_t, MatrixDeleter> rows[3];
  zor_seqent_t *p[3] = {nullptr, nullptr, nullptr};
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
      for (int c = 0; c < numcmpts; ++c) {
        if (zor_matrix_numcols(rows[c].get()) != n && zor_matrix_resize(rows[c].get(), 1, n)) {
          return -1;
        }
        p[c] = zor_matrix_getref(rows[c].get(), 0, 0);
      }
      for (int32_t x = 0; x < n; ++x) {
        while (nbits < depth) {
          const int c = bytes.get();
          if (c == EOF) {
            return -1;
          }
          acc = (acc << 8) | static_cast<uint64_t>(c);
          nbits += 8;
        }
        nbits -= depth;
        const uint64_t v = (acc >> nbits) & mask;
        if (numcmpts == 3) {
          p[0][x] = static_cast<zor_seqent_t>((v >> rshift) & 0xff);
          p[1][x] = static_cast<zor_seqent_t>((v >> 8) & 0xff);
          p[2][x] = static_cast<zor_seqent_t>((v >> bshift) & 0xff);
        } else {
          p[0][x] = static_cast<zor_seqent_t>(v);
        }
      }
      for (int c = 0; c < numcmpts; ++c) {
        if (zor_image_writecmpt(image, c, x0, y, n, 1, rows[c].get())) {
          return -1;
        }
      }
    }
    if (extrabyte && bytes.get() == EOF) {
      return -1;
    }
  }
  return 0;
}

int ras_getdatastd(zor_stream_t *in, const ras_hdr_t &hdr, zor_image_t *image) {
  return ras_getrows(RasPlainBytes{in}, hdr, image);
}

int ras_getdata(zor_stream_t *in, const ras_hdr_t &hdr, zor_image_t *image) {
  switch (hdr.type) {
    case RAS_TYPE_OLD:
    case RAS_TYPE_STD:
    case RAS_TYPE_RGB:
      return ras_getdatastd(in, hdr, image);
    case RAS_TYPE_RLE:
      return ras_getrows(RasRleBytes{in}, hdr, image);
    default:
      zor_eprintf("error: encoding method not supported\n");
      return -1;
  }
}

}  // namespace

extern "C" int ras_validate(zor_stream_t *in) {
  unsigned char buf[RAS_MAGICLEN];
  int n = 0;
  while (n < RAS_MAGICLEN) {
    const int c = zor_stream_getc(in);
    if (c == EOF) {
      break;
    }
    buf[n++] = static_cast<unsigned char>(c);
  }
  for (int i = n - 1; i >= 0; --i) {
    zor_stream_ungetc(in, buf[i]);
  }
  if (n < RAS_MAGICLEN) {
    return -1;
  }
  const uint32_t magic = (uint32_t{buf[0]} << 24) | (uint32_t{buf[1]} << 16) |
                         (uint32_t{buf[2]} << 8) | uint32_t{buf[3]};
  return magic == RAS_MAGIC ? 0 : -1;
}

extern "C" zor_image_t *ras_decode(zor_stream_t *in, const char *optstr) {
  if (optstr && *optstr) {
    zor_eprintf("warning: ignoring RAS decoder options\n");
  }
  ras_hdr_t hdr;
  if (ras_gethdr(in, &hdr) || static_cast<uint32_t>(hdr.magic) != RAS_MAGIC || hdr.width <= 0 ||
      hdr.height <= 0 || hdr.depth < 1 || hdr.depth > 32) {
    return nullptr;
  }
  const bool colour = hdr.depth == 24 || hdr.depth == 32;
  const int numcmpts = colour ? 3 : 1;
  zor_image_cmptparm_t parms[3];
  for (int c = 0; c < numcmpts; ++c) {
    parms[c] = {0, 0, 1, 1, hdr.width, hdr.height, colour ? 8 : hdr.depth, 0};
  }
  // Sizes the image model cannot hold fail here.
  zor_image_t *image = zor_image_create(numcmpts, parms, ZOR_CLRSPC_UNKNOWN);
  if (!image) {
    return nullptr;
  }
  ras_cmap_t cmap;
  if (ras_getcmap(in, hdr, &cmap) || ras_getdata(in, hdr, image)) {
    zor_image_destroy(image);
    return nullptr;
  }
  if (colour) {
    zor_image_setclrspc(image, ZOR_CLRSPC_SRGB);
    zor_image_setcmpttype(image, 0, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_RGB_R));
    zor_image_setcmpttype(image, 1, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_RGB_G));
    zor_image_setcmpttype(image, 2, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_RGB_B));
  } else {
    zor_image_setclrspc(image, ZOR_CLRSPC_SGRAY);
    zor_image_setcmpttype(image, 0, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_GRAY_Y));
  }
  return image;
}
