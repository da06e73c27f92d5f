// PGX decoder: a one-line text header, then one grey component's samples as
// words of (prec + 7) / 8 bytes in the declared byte order.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "pgx/pgx_cod.h"
#include "zorvik/zor_seq.h"

namespace {

constexpr int32_t kChunk = 4096;

inline bool pgx_isspace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Next header character with comments ("#" to the end of the line) removed.
int pgx_getc(zor_stream_t *in) {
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

int pgx_skipspace(zor_stream_t *in) {
  int c;
  do {
    c = pgx_getc(in);
  } while (pgx_isspace(c));
  return c;
}

// Consumes characters up to and including the next white space; anything
// glued to a token is ignored.
int pgx_skiptoken(zor_stream_t *in) {
  int c;
  do {
    if ((c = pgx_getc(in)) == EOF) {
      return -1;
    }
  } while (!pgx_isspace(c));
  return 0;
}

// The byte-order token. A sign or the precision glued to it is left for the
// next field; any other tail is ignored up to the next white space.
int pgx_getbyteorder(zor_stream_t *in, bool *bigendian) {
  const int c0 = pgx_skipspace(in);
  const int c1 = pgx_getc(in);
  if (c0 == 'M' && c1 == 'L') {
    *bigendian = true;
  } else if (c0 == 'L' && c1 == 'M') {
    *bigendian = false;
  } else {
    return -1;
  }
  const int c = pgx_getc(in);
  if (c == '+' || c == '-' || (c >= '0' && c <= '9')) {
    return zor_stream_ungetc(in, c) ? -1 : 0;
  }
  return c == EOF ? -1 : pgx_isspace(c) ? 0 : pgx_skiptoken(in);
}

// The sign: "+" or "-", alone or glued to the precision ("-12"), or absent
// for unsigned samples, as the verification model's own decodes write it.
int pgx_getsgnd(zor_stream_t *in, bool *sgnd) {
  const int c = pgx_skipspace(in);
  if (c >= '0' && c <= '9') {
    *sgnd = false;
    return zor_stream_ungetc(in, c) ? -1 : 0;
  }
  if (c == '+') {
    *sgnd = false;
  } else if (c == '-') {
    *sgnd = true;
  } else {
    return -1;
  }
  const int d = pgx_getc(in);
  if (d >= '0' && d <= '9') {
    return zor_stream_ungetc(in, d) ? -1 : 0;
  }
  return d == EOF ? -1 : pgx_isspace(d) ? 0 : pgx_skiptoken(in);
}

// Decimal digits followed by one white-space character; values beyond
// INT32_MAX are refused (every header number becomes an int32 size).
int pgx_getuint32(zor_stream_t *in, uint32_t *val) {
  int c = pgx_skipspace(in);
  if (c < '0' || c > '9') {
    return -1;
  }
  int64_t v = 0;
  while (c >= '0' && c <= '9') {
    v = v * 10 + (c - '0');
    if (v > std::numeric_limits<int32_t>::max()) {
      return -1;
    }
    c = pgx_getc(in);
  }
  if (!pgx_isspace(c)) {
    return -1;
  }
  *val = static_cast<uint32_t>(v);
  return 0;
}

int pgx_gethdr(zor_stream_t *in, pgx_hdr_t *hdr) {
  const int c0 = zor_stream_getc(in);
  const int c1 = zor_stream_getc(in);
  if (c0 == EOF || c1 == EOF || ((c0 << 8) | c1) != PGX_MAGIC) {
    return -1;
  }
  hdr->magic = PGX_MAGIC;
  if (!pgx_isspace(pgx_getc(in)) || pgx_getbyteorder(in, &hdr->bigendian) ||
      pgx_getsgnd(in, &hdr->sgnd) || pgx_getuint32(in, &hdr->prec) ||
      pgx_getuint32(in, &hdr->width) || pgx_getuint32(in, &hdr->height)) {
    return -1;
  }
  return 0;
}

// One word: byte i of n (file order) lands at bit 8 (n - 1 - i) big-endian or
// 8 i little-endian; the low prec bits are kept.
inline int pgx_getword(zor_stream_t *in, bool bigendian, int prec, uint32_t *val) {
  const int n = (prec + 7) / 8;
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    const int c = zor_stream_getc(in);
    if (c == EOF) {
      return -1;
    }
    v |= static_cast<uint32_t>(c) << (8 * (bigendian ? n - 1 - i : i));
  }
  *val = v & ((uint32_t{1} << prec) - 1);
  return 0;
}

inline int32_t pgx_wordtoint(uint32_t v, int prec, bool sgnd) {
  if (sgnd && ((v >> (prec - 1)) & 1)) {
    return static_cast<int32_t>(static_cast<int64_t>(v) - (int64_t{1} << prec));
  }
  return static_cast<int32_t>(v);
}

struct MatrixDeleter {
  void operator()(zor_matrix_t *m) const { zor_matrix_destroy(m); }
};

int pgx_getdata(zor_stream_t *in, zor_image_t *image, const pgx_hdr_t &hdr) {
  const auto width = static_cast<int32_t>(hdr.width);
  const auto height = static_cast<int32_t>(hdr.height);
  const int prec = static_cast<int>(hdr.prec);
  std::unique_ptr<zor_matrix_t, MatrixDeleter> row(zor_matrix_create(1, std::min(kChunk, width)));
  if (!row) {
    return -1;
  }
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x0 = 0; x0 < width; x0 += kChunk) {
      const int32_t n = std::min(kChunk, width - x0);
      if (zor_matrix_numcols(row.get()) != n && zor_matrix_resize(row.get(), 1, n)) {
        return -1;
      }
      zor_seqent_t *p = zor_matrix_getref(row.get(), 0, 0);
      for (int32_t x = 0; x < n; ++x) {
        uint32_t w;
        if (pgx_getword(in, hdr.bigendian, prec, &w)) {
          return -1;
        }
        p[x] = pgx_wordtoint(w, prec, hdr.sgnd);
      }
      if (zor_image_writecmpt(image, 0, x0, y, n, 1, row.get())) {
        return -1;
      }
    }
  }
  return 0;
}

}  // namespace

extern "C" int pgx_validate(zor_stream_t *in) {
  const int c0 = zor_stream_getc(in);
  if (c0 == EOF) {
    return -1;
  }
  const int c1 = zor_stream_getc(in);
  if (c1 != EOF) {
    zor_stream_ungetc(in, c1);
  }
  zor_stream_ungetc(in, c0);
  return (c0 == 'P' && c1 == 'G') ? 0 : -1;
}

extern "C" zor_image_t *pgx_decode(zor_stream_t *in, const char * /*optstr*/) {
  pgx_hdr_t hdr;
  // Samples are held in at most 31 bits; wider words are refused.
  if (pgx_gethdr(in, &hdr) || hdr.prec > 31) {
    return nullptr;
  }
  // Created like any decoded image, so that a large one lives in a
  // temporary file; sizes of 0 and data beyond 2^31 bytes fail here.
  const zor_image_cmptparm_t parm = {0,
                                     0,
                                     1,
                                     1,
                                     static_cast<int32_t>(hdr.width),
                                     static_cast<int32_t>(hdr.height),
                                     static_cast<int32_t>(hdr.prec),
                                     hdr.sgnd ? 1 : 0};
  zor_image_t *image = zor_image_create(1, &parm, ZOR_CLRSPC_SGRAY);
  if (!image) {
    return nullptr;
  }
  if (pgx_getdata(in, image, hdr)) {
    zor_image_destroy(image);
    return nullptr;
  }
  zor_image_setcmpttype(image, 0, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_GRAY_Y));
  return image;
}
