// BMP decoder: classic, V4 and V5 information headers; uncompressed 1-, 4-
// and 8-bit palette pixels, 24-bit blue-green-red pixels, 16- and 32-bit
// pixels under colour masks (with alpha when there is an alpha mask), and
// run-length encoded 4- and 8-bit palette pixels; rows bottom-up or
// top-down.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/zor_checked.h"
#include "base/zor_codec.h"
#include "bmp/bmp_cod.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_malloc.h"
#include "zorvik/zor_seq.h"
#include "zorvik/zor_tvp.h"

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

// Bits of a mask that is one run of set bits (0 for an empty mask), or -1.
int bmp_maskwidth(uint32_t mask, int *shift) {
  if (mask == 0) {
    *shift = 0;
    return 0;
  }
  *shift = __builtin_ctz(mask);
  const uint32_t run = mask >> *shift;
  return (run & (run + 1)) == 0 ? __builtin_popcount(mask) : -1;
}

bool bmp_headerlen(int_fast32_t len) {
  return len == BMP_INFOLEN || len == BMP_INFOLEN_RGBMASKS || len == BMP_INFOLEN_ALPHAMASK ||
         len == BMP_INFOLEN_V4 || len == BMP_INFOLEN_V5;
}

bool bmp_encoding(int_fast32_t enctype) {
  return enctype == BMP_ENC_RGB || enctype == BMP_ENC_RLE8 || enctype == BMP_ENC_RLE4 ||
         enctype == BMP_ENC_BITFIELDS || enctype == BMP_ENC_ALPHABITFIELDS;
}

// The information header (classic, with masks, V4 or V5: the colour-space
// fields of the last two are skipped), the masks that bit-field data keep
// after a classic header, and for palette depths the palette. Palettes of
// other depths are never looked at, so their entries are skipped unstored.
// A colour count of 0 means a full palette of 2^depth entries, as the format
// defines; a file whose pixel data (at dataoff) leave no room for all of them
// keeps the entries that fit.
bmp_info_t *bmp_getinfo(zor_stream_t *in, int64_t dataoff) {
  std::unique_ptr<bmp_info_t, InfoDeleter> info(bmp_info_create());
  if (!info) {
    return nullptr;
  }
  int_fast32_t len, width, height, enctype, siz, hres, vres, numcolors, mincolors;
  int_fast16_t numplanes, depth;
  if (bmp_getint32(in, &len) || !bmp_headerlen(len) || bmp_getint32(in, &width) ||
      bmp_getint32(in, &height) || bmp_getint16(in, &numplanes) || bmp_getint16(in, &depth) ||
      bmp_getint32(in, &enctype) || bmp_getint32(in, &siz) || bmp_getint32(in, &hres) ||
      bmp_getint32(in, &vres) || bmp_getint32(in, &numcolors) || bmp_getint32(in, &mincolors)) {
    return nullptr;
  }
  if (!bmp_encoding(enctype)) {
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
  // Masks: in the longer headers, or after a classic one for bit fields.
  const bool bitfields = enctype == BMP_ENC_BITFIELDS || enctype == BMP_ENC_ALPHABITFIELDS;
  int nummasks = 0;
  if (len >= BMP_INFOLEN_ALPHAMASK) {
    nummasks = 4;
  } else if (len == BMP_INFOLEN_RGBMASKS) {
    nummasks = 3;
  } else if (bitfields) {
    nummasks = enctype == BMP_ENC_ALPHABITFIELDS ? 4 : 3;
    info->masklen = 4 * nummasks;
  }
  uint32_t masks[4] = {0, 0, 0, 0};
  for (int i = 0; i < nummasks; ++i) {
    int_fast32_t m;
    if (bmp_getint32(in, &m)) {
      return nullptr;
    }
    masks[i] = static_cast<uint32_t>(m);
  }
  if (len > BMP_INFOLEN_ALPHAMASK && bmp_gobble(in, len - BMP_INFOLEN_ALPHAMASK)) {
    return nullptr;
  }
  if (bitfields) {
    std::copy(masks, masks + 4, info->masks);
  } else if (info->depth == 16) {  // 5 bits each, the top bit unused
    info->masks[0] = 0x7c00;
    info->masks[1] = 0x03e0;
    info->masks[2] = 0x001f;
  } else if (info->depth == 32) {  // 8 bits each, the top byte unused
    info->masks[0] = 0xff0000;
    info->masks[1] = 0x00ff00;
    info->masks[2] = 0x0000ff;
  }
  if (info->depth > 8) {
    return bmp_gobble(in, int64_t{BMP_PALENTLEN} * info->numcolors) ? nullptr : info.release();
  }
  if (info->numcolors == 0) {
    const int64_t room =
        (dataoff - (BMP_HDRLEN + int64_t{info->len} + info->masklen)) / BMP_PALENTLEN;
    info->numcolors = static_cast<int32_t>(std::clamp<int64_t>(room, 0, int64_t{1} << info->depth));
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

// The sample triple of every possible index: palette entries below numcolors;
// indices beyond the palette are marked bad, and a pixel that uses one fails.
struct Lut {
  uint8_t red[256];
  uint8_t grn[256];
  uint8_t blu[256];
  uint8_t bad[256];
  int32_t numcolors;
};

// Reports a pixel index beyond the palette.
int bmp_badindex(const Lut &lut, int index) {
  zor_eprintf("error: BMP pixel index %d is beyond the palette of %d entries\n", index,
              static_cast<int>(lut.numcolors));
  return -1;
}

void bmp_makelut(const bmp_info_t &info, Lut *lut) {
  for (int i = 0; i < 256; ++i) {
    if (i < info.numcolors) {
      lut->red[i] = info.palents[i].red;
      lut->grn[i] = info.palents[i].grn;
      lut->blu[i] = info.palents[i].blu;
      lut->bad[i] = 0;
    } else {
      lut->red[i] = lut->grn[i] = lut->blu[i] = 0;
      lut->bad[i] = 1;
    }
  }
  lut->numcolors = info.numcolors;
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
          if (lut.bad[index]) {
            return bmp_badindex(lut, index);
          }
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

// How the components of 16- and 32-bit pixels come out of their masks: all
// share the widest mask's precision, narrower fields widened by repeating
// their bits (which a shift right undoes exactly).
struct bmp_fields_t {
  int numcmpts;  // 3, or 4 with an alpha mask
  int prec;
  int shift[4];
  int width[4];
  uint32_t mask[4];
};

// -1 for masks that are not runs of bits, overlap, leave out a colour or are
// wider than 16 bits.
int bmp_getfields(const bmp_info_t &info, bmp_fields_t *f) {
  f->numcmpts = info.masks[3] ? 4 : 3;
  f->prec = 0;
  uint32_t seen = 0;
  for (int c = 0; c < f->numcmpts; ++c) {
    const uint32_t m = info.masks[c];
    if (info.depth == 16 && (m >> 16)) {
      return -1;
    }
    f->width[c] = bmp_maskwidth(m, &f->shift[c]);
    if (f->width[c] <= 0 || f->width[c] > 16 || (seen & m)) {
      return -1;
    }
    seen |= m;
    f->mask[c] = m;
    f->prec = std::max(f->prec, f->width[c]);
  }
  return 0;
}

inline zor_seqent_t bmp_widen(uint32_t v, int width, int prec) {
  uint32_t out = 0;
  int bits = 0;
  while (bits < prec) {
    out = (out << width) | v;
    bits += width;
  }
  return static_cast<zor_seqent_t>(out >> (bits - prec));
}

int bmp_getbitfields(zor_stream_t *in, const bmp_info_t &info, const bmp_fields_t &f,
                     zor_image_t *image) {
  const int32_t width = info.width;
  const int bytes = info.depth / 8;
  const int64_t padding = bmp_rowbytes(width, info.depth) - int64_t{width} * bytes;
  const int32_t chunk = std::min(kChunk, width);
  std::unique_ptr<zor_matrix_t, MatrixDeleter> rows[4];
  zor_seqent_t *p[4];
  for (int c = 0; c < f.numcmpts; ++c) {
    rows[c].reset(zor_matrix_create(1, chunk));
    if (!rows[c]) {
      return -1;
    }
  }
  for (int32_t j = 0; j < info.height; ++j) {
    const int32_t y = info.topdown ? j : info.height - 1 - j;
    for (int32_t x0 = 0; x0 < width; x0 += kChunk) {
      const int32_t n = std::min(kChunk, width - x0);
      for (int c = 0; c < f.numcmpts; ++c) {
        if (zor_matrix_numcols(rows[c].get()) != n && zor_matrix_resize(rows[c].get(), 1, n)) {
          return -1;
        }
        p[c] = zor_matrix_getref(rows[c].get(), 0, 0);
      }
      for (int32_t x = 0; x < n; ++x) {
        uint32_t v = 0;
        int last = 0;
        for (int b = 0; b < bytes; ++b) {
          last = zor_stream_getc(in);
          v |= static_cast<uint32_t>(last) << (8 * b);
        }
        if (last == EOF) {  // the end is sticky: an earlier EOF repeats here
          return -1;
        }
        for (int c = 0; c < f.numcmpts; ++c) {
          const uint32_t field = (v & f.mask[c]) >> f.shift[c];
          p[c][x] = f.width[c] == f.prec ? static_cast<zor_seqent_t>(field)
                                         : bmp_widen(field, f.width[c], f.prec);
        }
      }
      for (int c = 0; c < f.numcmpts; ++c) {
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

// Run-length encoded 4- and 8-bit indices. Pixels that the data skip (by
// the end of a line, a move or the end of the bitmap) take index 0; rows
// left wholly at index 0 are not written when that index is black, as the
// image starts out zero.
class BmpRleRows {
 public:
  BmpRleRows(const bmp_info_t &info, const Lut &lut, zor_image_t *image)
      : info_(info), lut_(lut), image_(image) {}

  int init() {
    for (int c = 0; c < zor_image_numcmpts(image_); ++c) {
      rows_[c].reset(zor_matrix_create(1, std::min(kChunk, info_.width)));
      if (!rows_[c]) {
        return -1;
      }
    }
    index_.assign(static_cast<size_t>(info_.width), 0);
    return 0;
  }

  bool done() const { return row_ >= info_.height; }

  void put(int64_t x, uint8_t v) {
    if (x < info_.width) {
      index_[static_cast<size_t>(x)] = v;
      touched_ = true;
    }
  }

  // Passes over n rows left wholly at index 0 (after the current one was
  // written), in blocks of rows: a few bytes of run lengths can skip
  // millions of rows.
  int skip(int64_t n) {
    n = std::min<int64_t>(n, info_.height - row_);
    if (n <= 0) {
      return 0;
    }
    if (lut_.bad[0]) {
      return bmp_badindex(lut_, 0);
    }
    if (lut_.red[0] != 0 || lut_.grn[0] != 0 || lut_.blu[0] != 0) {
      const int numcmpts = zor_image_numcmpts(image_);
      const int32_t cols = std::min(kChunk, info_.width);
      const auto rows = static_cast<int32_t>(std::min<int64_t>(n, std::max(1, (1 << 16) / cols)));
      const uint8_t fill[3] = {lut_.red[0], lut_.grn[0], lut_.blu[0]};
      std::unique_ptr<zor_matrix_t, MatrixDeleter> block[3];
      for (int c = 0; c < numcmpts; ++c) {
        block[c].reset(zor_matrix_create(rows, cols));
        if (!block[c]) {
          return -1;
        }
        zor_matrix_setall(block[c].get(), fill[c]);
      }
      // The rows row_ .. row_ + n - 1 are one stretch of image rows.
      const int64_t top = info_.topdown ? row_ : info_.height - row_ - n;
      for (int64_t y0 = top; y0 < top + n; y0 += rows) {
        const auto h = static_cast<int32_t>(std::min<int64_t>(rows, top + n - y0));
        for (int32_t x0 = 0; x0 < info_.width; x0 += cols) {
          const int32_t w = std::min(cols, info_.width - x0);
          for (int c = 0; c < numcmpts; ++c) {
            zor_matrix_t *m = block[c].get();
            if (zor_matrix_numrows(m) != h || zor_matrix_numcols(m) != w) {
              if (zor_matrix_resize(m, h, w)) {
                return -1;
              }
              zor_matrix_setall(m, fill[c]);
            }
            if (zor_image_writecmpt(image_, c, x0, static_cast<int32_t>(y0), w, h, m)) {
              return -1;
            }
          }
        }
      }
    }
    row_ += static_cast<int32_t>(n);
    return 0;
  }

  // Writes the current row and starts the next one.
  int next() {
    if (done()) {
      return 0;
    }
    const bool blank =
        !touched_ && !lut_.bad[0] && lut_.red[0] == 0 && lut_.grn[0] == 0 && lut_.blu[0] == 0;
    if (!blank) {
      const int numcmpts = zor_image_numcmpts(image_);
      const int32_t y = info_.topdown ? row_ : info_.height - 1 - row_;
      for (int32_t x0 = 0; x0 < info_.width; x0 += kChunk) {
        const int32_t n = std::min(kChunk, info_.width - x0);
        zor_seqent_t *p[3];
        for (int c = 0; c < numcmpts; ++c) {
          if (zor_matrix_numcols(rows_[c].get()) != n && zor_matrix_resize(rows_[c].get(), 1, n)) {
            return -1;
          }
          p[c] = zor_matrix_getref(rows_[c].get(), 0, 0);
        }
        const uint8_t *q = index_.data() + x0;
        for (int32_t x = 0; x < n; ++x) {
          if (lut_.bad[q[x]]) {
            return bmp_badindex(lut_, q[x]);
          }
          p[0][x] = lut_.red[q[x]];
          if (numcmpts == 3) {
            p[1][x] = lut_.grn[q[x]];
            p[2][x] = lut_.blu[q[x]];
          }
        }
        for (int c = 0; c < numcmpts; ++c) {
          if (zor_image_writecmpt(image_, c, x0, y, n, 1, rows_[c].get())) {
            return -1;
          }
        }
      }
    }
    if (touched_) {
      std::fill(index_.begin(), index_.end(), 0);
      touched_ = false;
    }
    ++row_;
    return 0;
  }

 private:
  const bmp_info_t &info_;
  const Lut &lut_;
  zor_image_t *image_;
  std::unique_ptr<zor_matrix_t, MatrixDeleter> rows_[3];
  std::vector<uint8_t> index_;
  bool touched_ = false;
  int32_t row_ = 0;
};

int bmp_getrle(zor_stream_t *in, const bmp_info_t &info, zor_image_t *image) {
  const bool four = info.enctype == BMP_ENC_RLE4;
  Lut lut;
  bmp_makelut(info, &lut);
  BmpRleRows rows(info, lut, image);
  if (rows.init()) {
    return -1;
  }
  int64_t x = 0;
  while (!rows.done()) {
    const int c0 = zor_stream_getc(in);
    const int c1 = zor_stream_getc(in);
    if (c1 == EOF) {
      return -1;
    }
    if (c0 > 0) {  // a run of c0 pixels; in 4 bits, two indices alternating
      for (int k = 0; k < c0; ++k, ++x) {
        rows.put(x, static_cast<uint8_t>(four ? (k % 2 ? c1 & 0x0f : c1 >> 4) : c1));
      }
      continue;
    }
    switch (c1) {
      case 0:  // end of the line
        if (rows.next()) {
          return -1;
        }
        x = 0;
        break;
      case 1:  // end of the bitmap: the rest stays at index 0
        if (rows.next() || rows.skip(info.height)) {
          return -1;
        }
        break;
      case 2: {  // move right and up (to later rows)
        const int dx = zor_stream_getc(in);
        const int dy = zor_stream_getc(in);
        if (dy == EOF) {
          return -1;
        }
        if (dy > 0 && (rows.next() || rows.skip(dy - 1))) {
          return -1;
        }
        x += dx;
        break;
      }
      default: {  // c1 literal indices, padded to a 16-bit boundary
        const int bytes = four ? (c1 + 1) / 2 : c1;
        int b = 0;
        for (int k = 0; k < c1; ++k, ++x) {
          if (!four || k % 2 == 0) {
            if ((b = zor_stream_getc(in)) == EOF) {
              return -1;
            }
          }
          rows.put(x, static_cast<uint8_t>(four ? (k % 2 ? b & 0x0f : b >> 4) : b));
        }
        if (bytes % 2 && zor_stream_getc(in) == EOF) {
          return -1;
        }
        break;
      }
    }
  }
  return 0;
}

// The one decoder option is the sample budget of run-length encoded files
// ("maxsamples", 0 for none); anything else is ignored with the decoder's
// warning. -1 for a bad budget.
// The BMP decoder's options: "maxsamples" only, any other ignored with the
// decoder's one warning.
int bmp_parsedecopts(const char *optstr, int64_t *maxsamples) {
  return zor_codec_parsedecopts(optstr, maxsamples, "warning: ignoring BMP decoder options\n");
}

}  // namespace

extern "C" zor_image_t *bmp_decode(zor_stream_t *in, const char *optstr) {
  int64_t maxsamples;
  if (bmp_parsedecopts(optstr, &maxsamples)) {
    return nullptr;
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
  std::unique_ptr<bmp_info_t, InfoDeleter> info(bmp_getinfo(in, hdr.off));
  if (!info) {
    zor_eprintf("cannot get info\n");
    return nullptr;
  }
  const int depth = info->depth;
  const int32_t enctype = info->enctype;
  const bool bitfields = enctype == BMP_ENC_BITFIELDS || enctype == BMP_ENC_ALPHABITFIELDS;
  bool known;
  switch (depth) {
    case 1:
    case 24:
      known = enctype == BMP_ENC_RGB;
      break;
    case 4:
      known = enctype == BMP_ENC_RGB || enctype == BMP_ENC_RLE4;
      break;
    case 8:
      known = enctype == BMP_ENC_RGB || enctype == BMP_ENC_RLE8;
      break;
    case 16:
    case 32:
      known = enctype == BMP_ENC_RGB || bitfields;
      break;
    default:
      known = false;
      break;
  }
  if (hdr.reserved1 != 0 || hdr.reserved2 != 0 || info->numplanes != 1 || !known) {
    zor_eprintf("error: unsupported BMP encoding\n");
    return nullptr;
  }
  bmp_fields_t fields{};
  if (depth > 8 && depth != 24 && bmp_getfields(*info, &fields)) {
    zor_eprintf("error: unsupported BMP colour masks\n");
    return nullptr;
  }
  const int64_t gap = int64_t{hdr.off} - int64_t{BMP_PALENTLEN} * info->numcolors -
                      (BMP_HDRLEN + int64_t{info->len} + info->masklen);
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
  const bool rle = enctype == BMP_ENC_RLE4 || enctype == BMP_ENC_RLE8;
  const bool packed = depth == 16 || depth == 32;
  const int numcmpts = packed ? fields.numcmpts : bmp_numcmpts(info.get());
  const int prec = packed ? fields.prec : 8;
  zor_image_cmptparm_t parms[4];
  for (int c = 0; c < numcmpts; ++c) {
    parms[c] = {0, 0, 1, 1, info->width, info->height, prec, 0};
  }
  // Run lengths can describe a large image in a few bytes (the end of the
  // bitmap leaves every pixel after it at index 0), so these files get the
  // sample budget of the other compressed formats.
  if (rle && zor_codec_checksamples(info->width, info->height, numcmpts, maxsamples)) {
    return nullptr;
  }
  // Sizes the image model cannot hold fail here.
  zor_image_t *image =
      zor_image_create(numcmpts, parms, numcmpts == 1 ? ZOR_CLRSPC_SGRAY : ZOR_CLRSPC_SRGB);
  if (!image) {
    return nullptr;
  }
  if (numcmpts >= 3) {
    zor_image_setcmpttype(image, 0, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_RGB_R));
    zor_image_setcmpttype(image, 1, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_RGB_G));
    zor_image_setcmpttype(image, 2, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_RGB_B));
    if (numcmpts == 4) {
      zor_image_setcmpttype(image, 3, ZOR_IMAGE_CT_OPACITY);
    }
  } else {
    zor_image_setcmpttype(image, 0, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_GRAY_Y));
  }
  int r;
  if (packed) {
    r = bmp_getbitfields(in, *info, fields, image);
  } else if (rle) {
    r = bmp_getrle(in, *info, image);
  } else {
    r = bmp_getdata(in, *info, image);
  }
  if (r) {
    zor_image_destroy(image);
    return nullptr;
  }
  return image;
}
