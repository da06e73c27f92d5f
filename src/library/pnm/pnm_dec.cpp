// PNM decoder: the six classic variants plus signed samples (a negative
// maximum value). Rows are decoded in chunks of columns into one matrix per
// component, so the scratch space is bounded whatever the header claims.

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <limits>
#include <memory>

#include "pnm/pnm_cod.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_seq.h"

namespace {

// Samples that cannot be read in grey or colour data are taken as 0.
constexpr bool pnm_allowtrunc = true;

constexpr int32_t kChunk = 4096;

inline bool pnm_isspace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Next character with comments removed: "#" up to and including a line feed
// or carriage return vanishes.
inline int pnm_getc(zor_stream_t *in) {
  int c = zor_stream_getc(in);
  while (c == '#') {
    do {
      c = zor_stream_getc(in);
      if (c == EOF) {
        return EOF;
      }
    } while (c != '\n' && c != '\r');
    c = zor_stream_getc(in);
  }
  return c;
}

// Digits from c on, then exactly one white-space character. The magnitude is
// capped at INT32_MAX: a longer number is still consumed whole, then refused.
// With needdigit, a number without digits is refused.
int pnm_getdigits(zor_stream_t *in, int c, bool needdigit, int32_t *val) {
  int64_t v = 0;
  bool overflow = false;
  bool any = false;
  while (c >= '0' && c <= '9') {
    any = true;
    v = v * 10 + (c - '0');
    if (v > std::numeric_limits<int32_t>::max()) {
      overflow = true;
      v = std::numeric_limits<int32_t>::max();
    }
    c = pnm_getc(in);
  }
  if (!pnm_isspace(c) || overflow || (needdigit && !any)) {
    return -1;
  }
  *val = static_cast<int32_t>(v);
  return 0;
}

int pnm_skipspace(zor_stream_t *in) {
  int c;
  do {
    c = pnm_getc(in);
  } while (pnm_isspace(c));
  return c;
}

int pnm_getuintstr(zor_stream_t *in, int32_t *val) {
  const int c = pnm_skipspace(in);
  if (c == EOF) {
    return -1;
  }
  return pnm_getdigits(in, c, true, val);
}

// An optional sign, then digits; a sign alone reads as 0.
int pnm_getsintstr(zor_stream_t *in, int32_t *val) {
  int c = pnm_skipspace(in);
  if (c == EOF) {
    return -1;
  }
  bool neg = false;
  bool sign = false;
  if (c == '-' || c == '+') {
    neg = c == '-';
    sign = true;
    c = pnm_getc(in);
  }
  int32_t v;
  if (pnm_getdigits(in, c, !sign, &v)) {
    return -1;
  }
  *val = neg ? -v : v;
  return 0;
}

// Plain bilevel data: anything but "0" and "1" is skipped.
int pnm_getbitstr(zor_stream_t *in, int32_t *val) {
  for (;;) {
    const int c = pnm_getc(in);
    if (c == EOF) {
      return -1;
    }
    if (c == '0' || c == '1') {
      *val = c - '0';
      return 0;
    }
  }
}

// A raw word of (wbits + 7) / 8 bytes, most significant first, low wbits kept.
inline int pnm_getuint(zor_stream_t *in, int wbits, uint32_t *val) {
  uint32_t v = 0;
  for (int n = (wbits + 7) / 8; n > 0; --n) {
    const int c = zor_stream_getc(in);
    if (c == EOF) {
      return -1;
    }
    v = (v << 8) | static_cast<uint32_t>(c);
  }
  *val = wbits >= 32 ? v : v & ((uint32_t{1} << wbits) - 1);
  return 0;
}

// Raw signed samples are the low wbits of the value in two's complement; the
// encoder writes them the same way.
inline int pnm_getsint(zor_stream_t *in, int wbits, int32_t *val) {
  uint32_t v;
  if (pnm_getuint(in, wbits, &v)) {
    return -1;
  }
  if ((v >> (wbits - 1)) & 1) {
    *val = static_cast<int32_t>(static_cast<int64_t>(v) - (int64_t{1} << wbits));
  } else {
    *val = static_cast<int32_t>(v);
  }
  return 0;
}

int pnm_gethdr(zor_stream_t *in, pnm_hdr_t *hdr) {
  const int c0 = zor_stream_getc(in);
  const int c1 = zor_stream_getc(in);
  if (c0 == EOF || c1 == EOF) {
    return -1;
  }
  hdr->magic = (c0 << 8) | c1;
  const int type = pnm_type(hdr->magic);
  if (type == PNM_TYPE_INVALID) {
    return -1;
  }
  if (pnm_getsintstr(in, &hdr->width) || pnm_getsintstr(in, &hdr->height)) {
    return -1;
  }
  if (type == PNM_TYPE_PBM) {
    hdr->maxval = 1;
    hdr->sgnd = false;
  } else {
    int32_t maxval;
    if (pnm_getsintstr(in, &maxval)) {
      return -1;
    }
    hdr->sgnd = maxval < 0;
    hdr->maxval = maxval < 0 ? -maxval : maxval;
  }
  hdr->numcmpts = type == PNM_TYPE_PPM ? 3 : 1;
  return 0;
}

struct MatrixDeleter {
  void operator()(zor_matrix_t *m) const { zor_matrix_destroy(m); }
};
using MatrixPtr = std::unique_ptr<zor_matrix_t, MatrixDeleter>;

// Bilevel rows: a failure to read fails decoding. Black (bit or digit 1) is 0.
int pnm_getbilevel(zor_stream_t *in, zor_image_t *image, const pnm_hdr_t &hdr, zor_matrix_t *row) {
  const bool raw = pnm_fmt(hdr.magic) == PNM_FMT_BIN;
  for (int32_t y = 0; y < hdr.height; ++y) {
    int bits = 0;
    int nbits = 0;
    for (int32_t x0 = 0; x0 < hdr.width; x0 += kChunk) {
      const int32_t n = std::min(kChunk, hdr.width - x0);
      if (zor_matrix_numcols(row) != n && zor_matrix_resize(row, 1, n)) {
        return -1;
      }
      zor_seqent_t *p = zor_matrix_getref(row, 0, 0);
      for (int32_t x = 0; x < n; ++x) {
        int32_t b;
        if (raw) {
          if (nbits == 0) {
            if ((bits = zor_stream_getc(in)) == EOF) {
              return -1;
            }
            nbits = 8;
          }
          b = (bits >> --nbits) & 1;
        } else if (pnm_getbitstr(in, &b)) {
          return -1;
        }
        p[x] = 1 - b;
      }
      if (zor_image_writecmpt(image, 0, x0, y, n, 1, row)) {
        return -1;
      }
    }
  }
  return 0;
}

// Fills n pixels of numcmpts interleaved samples with read(&v) (0 or -1).
// At the end of the data the chunk is completed with zeros and *ended set to
// the number of samples of the chunk that were read in full.
template <int NumCmpts, typename Read>
int pnm_getchunk(zor_stream_t *in, zor_seqent_t *const *p, int32_t n, Read read, int64_t *ended) {
  for (int32_t x = 0; x < n; ++x) {
    for (int c = 0; c < NumCmpts; ++c) {
      int32_t v;
      if (read(&v)) {
        if (!pnm_allowtrunc) {
          return -1;
        }
        v = 0;
        if (zor_stream_eof(in) || zor_stream_error(in)) {
          for (int k = c; k < NumCmpts; ++k) p[k][x] = 0;
          for (int k = 0; k < NumCmpts; ++k) std::fill(p[k] + x + 1, p[k] + n, 0);
          *ended = int64_t{x} * NumCmpts + c;
          return 0;
        }
      }
      p[c][x] = v;
    }
  }
  return 0;
}

template <typename Read>
int pnm_getchunkn(zor_stream_t *in, int numcmpts, zor_seqent_t *const *p, int32_t n, Read read,
                  int64_t *ended) {
  return numcmpts == 3 ? pnm_getchunk<3>(in, p, n, read, ended)
                       : pnm_getchunk<1>(in, p, n, read, ended);
}

// Grey and colour rows, components interleaved per pixel. At the end of the
// data the rest of the image stays as created, all zeros, so reading stops;
// a truncated file decodes, but never without saying how much it lacked.
int pnm_getgreycolour(zor_stream_t *in, zor_image_t *image, const pnm_hdr_t &hdr,
                      zor_matrix_t **rows) {
  const bool raw = pnm_fmt(hdr.magic) == PNM_FMT_BIN;
  const int depth = pnm_maxvaltodepth(static_cast<uint32_t>(hdr.maxval));
  const int numcmpts = hdr.numcmpts;
  const int nbytes = (depth + 7) / 8;
  const auto maxval = static_cast<uint32_t>(hdr.maxval);
  // Unsigned samples are checked against maxval unless their bytes cannot
  // exceed it (raw samples whose maxval fills their bytes).
  const bool checkmax =
      !hdr.sgnd && (!raw || nbytes > 2 || maxval != (uint32_t{1} << (8 * nbytes)) - 1);
  // The common raw forms get their own loops; the byte operations inline.
  auto rawbyte = [in](int32_t *v) {
    const int c = zor_stream_getc(in);
    *v = static_cast<int32_t>(static_cast<uint32_t>(c) & 0xffu);
    return c == EOF ? -1 : 0;
  };
  auto rawword = [in](int32_t *v) {
    const int c0 = zor_stream_getc(in);
    const int c1 = zor_stream_getc(in);
    *v = static_cast<int32_t>(((static_cast<uint32_t>(c0) << 8) | static_cast<uint32_t>(c1)) &
                              0xffffu);
    return c1 == EOF ? -1 : 0;
  };
  auto rawuint = [in, nbytes](int32_t *v) {
    uint32_t u;
    const int r = pnm_getuint(in, 8 * nbytes, &u);
    *v = static_cast<int32_t>(u);
    return r;
  };
  auto rawsint = [in, depth](int32_t *v) { return pnm_getsint(in, depth, v); };
  auto textuint = [in](int32_t *v) { return pnm_getuintstr(in, v); };
  auto textsint = [in](int32_t *v) { return pnm_getsintstr(in, v); };
  for (int32_t y = 0; y < hdr.height; ++y) {
    for (int32_t x0 = 0; x0 < hdr.width; x0 += kChunk) {
      const int32_t n = std::min(kChunk, hdr.width - x0);
      zor_seqent_t *p[3];
      for (int c = 0; c < numcmpts; ++c) {
        if (zor_matrix_numcols(rows[c]) != n && zor_matrix_resize(rows[c], 1, n)) {
          return -1;
        }
        p[c] = zor_matrix_getref(rows[c], 0, 0);
      }
      int64_t ended = -1;
      int r;
      if (!raw) {
        r = hdr.sgnd ? pnm_getchunkn(in, numcmpts, p, n, textsint, &ended)
                     : pnm_getchunkn(in, numcmpts, p, n, textuint, &ended);
      } else if (hdr.sgnd) {
        r = pnm_getchunkn(in, numcmpts, p, n, rawsint, &ended);
      } else if (nbytes == 1) {
        r = pnm_getchunkn(in, numcmpts, p, n, rawbyte, &ended);
      } else if (nbytes == 2) {
        r = pnm_getchunkn(in, numcmpts, p, n, rawword, &ended);
      } else {
        r = pnm_getchunkn(in, numcmpts, p, n, rawuint, &ended);
      }
      if (r) {
        return -1;
      }
      // A sample above maxval has no meaning; it is not quietly wrapped.
      if (checkmax) {
        for (int c = 0; c < numcmpts; ++c) {
          for (int32_t x = 0; x < n; ++x) {
            if (static_cast<uint32_t>(p[c][x]) > maxval) {
              zor_eprintf("error: PNM sample %lu at (%ld, %ld) is above the maxval %lu\n",
                          static_cast<unsigned long>(static_cast<uint32_t>(p[c][x])),
                          static_cast<long>(x0 + x), static_cast<long>(y),
                          static_cast<unsigned long>(maxval));
              return -1;
            }
          }
        }
      }
      for (int c = 0; c < numcmpts; ++c) {
        if (zor_image_writecmpt(image, c, x0, y, n, 1, rows[c])) {
          return -1;
        }
      }
      if (ended >= 0) {
        const int64_t total = int64_t{hdr.width} * hdr.height * numcmpts;
        const int64_t got = (int64_t{y} * hdr.width + x0) * numcmpts + ended;
        zor_eprintf("warning: PNM data ends %" PRId64 " samples early; they are taken as 0\n",
                    total - got);
        return 0;
      }
    }
  }
  return 0;
}

int pnm_getdata(zor_stream_t *in, zor_image_t *image, const pnm_hdr_t &hdr) {
  const int32_t chunk = std::min(kChunk, hdr.width);
  MatrixPtr rows[3];
  zor_matrix_t *raw[3];
  for (int c = 0; c < hdr.numcmpts; ++c) {
    rows[c].reset(zor_matrix_create(1, chunk));
    if (!(raw[c] = rows[c].get())) {
      return -1;
    }
  }
  if (pnm_type(hdr.magic) == PNM_TYPE_PBM) {
    return pnm_getbilevel(in, image, hdr, raw[0]);
  }
  return pnm_getgreycolour(in, image, hdr, raw);
}

}  // namespace

extern "C" zor_image_t *pnm_decode(zor_stream_t *in, const char *optstr) {
  if (optstr && *optstr) {
    zor_eprintf("warning: ignoring options\n");
  }
  pnm_hdr_t hdr;
  if (pnm_gethdr(in, &hdr)) {
    return nullptr;
  }
  const int depth = pnm_maxvaltodepth(static_cast<uint32_t>(hdr.maxval));
  // The image holds a precision, not a maxval: samples keep their values in
  // the smallest number of bits that holds maxval.
  if (depth < 32 && static_cast<uint32_t>(hdr.maxval) != (uint32_t{1} << depth) - 1) {
    zor_eprintf("warning: PNM maxval %lu is not 2^n - 1; samples are kept as %d-bit values\n",
                static_cast<unsigned long>(hdr.maxval), depth);
  }
  zor_image_cmptparm_t parms[3];
  for (int c = 0; c < hdr.numcmpts; ++c) {
    parms[c] = {0, 0, 1, 1, hdr.width, hdr.height, depth, hdr.sgnd ? 1 : 0};
  }
  // Geometry the image model cannot hold (a size or precision of 0, data
  // beyond 2^31 bytes) fails here.
  const bool colour = hdr.numcmpts == 3;
  zor_image_t *image =
      zor_image_create(hdr.numcmpts, parms, colour ? ZOR_CLRSPC_SRGB : ZOR_CLRSPC_SGRAY);
  if (!image) {
    return nullptr;
  }
  if (colour) {
    zor_image_setcmpttype(image, 0, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_RGB_R));
    zor_image_setcmpttype(image, 1, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_RGB_G));
    zor_image_setcmpttype(image, 2, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_RGB_B));
  } else {
    zor_image_setcmpttype(image, 0, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_GRAY_Y));
  }
  if (pnm_getdata(in, image, hdr)) {
    zor_image_destroy(image);
    return nullptr;
  }
  return image;
}
