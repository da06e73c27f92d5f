// BMP pieces shared by the decoder and the encoder: the signature test,
// little-endian integers, and the information header record.

#include "bmp/bmp_cod.h"

#include <algorithm>

#include "zorvik/zor_malloc.h"

// Peeks at the first two bytes and puts them back, so that bmp_gethdr can read the signature
// again.
extern "C" int bmp_validate(zor_stream_t *in) {
  const int c0 = zor_stream_getc(in);
  if (c0 == EOF) {
    return -1;
  }
  const int c1 = zor_stream_getc(in);
  if (c1 != EOF) {
    zor_stream_ungetc(in, c1);
  }
  // Put back in the reverse of reading order, so that the next read gives c0 first.
  zor_stream_ungetc(in, c0);
  return (c1 != EOF && (c0 | (c1 << 8)) == BMP_MAGIC) ? 0 : -1;
}

// The result is sign-extended: bytes ff ff give -1. On a short read *val is left alone.
int bmp_getint16(zor_stream_t *in, int_fast16_t *val) {
  const int c0 = zor_stream_getc(in);
  const int c1 = zor_stream_getc(in);
  if (c0 == EOF || c1 == EOF) {
    return -1;
  }
  *val = static_cast<int16_t>(static_cast<uint16_t>(c0 | (c1 << 8)));
  return 0;
}

int bmp_getint32(zor_stream_t *in, int_fast32_t *val) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int c = zor_stream_getc(in);
    if (c == EOF) {
      return -1;
    }
    // The first byte is the lowest: 28 00 00 00 gives 40.
    v |= static_cast<uint32_t>(c) << (8 * i);
  }
  *val = static_cast<int32_t>(v);
  return 0;
}

int bmp_putint16(zor_stream_t *out, int_fast16_t val) {
  const auto v = static_cast<uint16_t>(val);
  if (zor_stream_putc(out, v & 0xff) == EOF || zor_stream_putc(out, (v >> 8) & 0xff) == EOF) {
    return -1;
  }
  return 0;
}

int bmp_putint32(zor_stream_t *out, int_fast32_t val) {
  const auto v = static_cast<uint32_t>(val);
  for (int i = 0; i < 4; ++i) {
    if (zor_stream_putc(out, (v >> (8 * i)) & 0xff) == EOF) {
      return -1;
    }
  }
  return 0;
}

int bmp_gobble(zor_stream_t *in, int64_t n) {
  while (n > 0) {
    // n can exceed one int32_t step, as when a palette of INT32_MAX entries is skipped at 4 bytes
    // each.
    const auto step = static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
    if (zor_stream_gobble(in, step) != step) {
      return -1;
    }
    n -= step;
  }
  return 0;
}

bmp_info_t *bmp_info_create(void) {
  // Zeroed, so palents is null and bmp_info_destroy can take a record that bmp_getinfo left half
  // filled.
  auto *info = static_cast<bmp_info_t *>(zor_calloc(1, sizeof(bmp_info_t)));
  return info;
}

void bmp_info_destroy(bmp_info_t *info) {
  if (info) {
    zor_free(info->palents);
    zor_free(info);
  }
}

int bmp_isgrayscalepal(const bmp_palent_t *palents, int numents) {
  for (int i = 0; i < numents; ++i) {
    if (palents[i].red != palents[i].grn || palents[i].red != palents[i].blu) {
      return 0;
    }
  }
  return 1;
}

int bmp_numcmpts(const bmp_info_t *info) {
  if (info->depth == 24) {
    return 3;
  }
  // Above 8 bits numcolors may be set while palents is null, so the count passed is then 0, which
  // yields 1 component.
  return bmp_isgrayscalepal(info->palents, info->palents ? info->numcolors : 0) ? 1 : 3;
}
