// BMP (Windows bitmap) codec: registry entry points, the file and
// information header records, and the pieces the decoder and the encoder
// share. Every number in the file is little-endian.
#ifndef ZORVIK_BMP_BMP_COD_H
#define ZORVIK_BMP_BMP_COD_H

#include <cstdint>

#include "zorvik/zor_image.h"

extern "C" {
zor_image_t *bmp_decode(zor_stream_t *in, const char *optstr);
int bmp_encode(zor_image_t *image, zor_stream_t *out, const char *optstr);
int bmp_validate(zor_stream_t *in);
}

constexpr int BMP_MAGIC = 0x4d42;   // "BM" read as a little-endian number
constexpr int32_t BMP_ENC_RGB = 0;   // uncompressed
constexpr int32_t BMP_ENC_RLE8 = 1;  // run lengths of 8-bit indices
constexpr int32_t BMP_ENC_RLE4 = 2;  // run lengths of 4-bit indices
constexpr int32_t BMP_ENC_BITFIELDS = 3;       // 16- or 32-bit pixels under colour masks
constexpr int32_t BMP_ENC_ALPHABITFIELDS = 6;  // the same with an alpha mask
constexpr int32_t BMP_HDRLEN = 14;
// Information header lengths: the classic one, the ones that end with the
// red, green, blue (and alpha) masks, and the V4 and V5 headers, which add
// colour-space fields after them.
constexpr int32_t BMP_INFOLEN = 40;
constexpr int32_t BMP_INFOLEN_RGBMASKS = 52;
constexpr int32_t BMP_INFOLEN_ALPHAMASK = 56;
constexpr int32_t BMP_INFOLEN_V4 = 108;
constexpr int32_t BMP_INFOLEN_V5 = 124;
constexpr int32_t BMP_PALENTLEN = 4;

struct bmp_hdr_t {
  int magic;
  int32_t siz;
  int reserved1;
  int reserved2;
  int32_t off;
};

struct bmp_palent_t {
  uint8_t red;
  uint8_t grn;
  uint8_t blu;
  uint8_t res;
};

struct bmp_info_t {
  int32_t len;
  int32_t width;
  int32_t height; /* made positive; topdown tells the row order */
  bool topdown;
  int numplanes;
  int depth;
  int32_t enctype;
  int32_t siz;
  int32_t hres;
  int32_t vres;
  int32_t numcolors;
  int32_t mincolors;
  bmp_palent_t *palents; /* numcolors entries for depths up to 8, else null */
  /* Red, green, blue and alpha masks of 16- and 32-bit pixels (the header's
     or the defaults of uncompressed data); alpha 0 when there is none. */
  uint32_t masks[4];
  /* Bytes of masks stored after a 40-byte header (bit-field compressions). */
  int32_t masklen;
};

bmp_info_t *bmp_info_create(void);
void bmp_info_destroy(bmp_info_t *info);
// 1 when every entry has equal red, green and blue (also for none).
int bmp_isgrayscalepal(const bmp_palent_t *palents, int numents);
int bmp_numcmpts(const bmp_info_t *info);

int bmp_getint16(zor_stream_t *in, int_fast16_t *val);
int bmp_getint32(zor_stream_t *in, int_fast32_t *val);
int bmp_putint16(zor_stream_t *out, int_fast16_t val);
int bmp_putint32(zor_stream_t *out, int_fast32_t val);
// Skips n bytes; -1 when the data ends first.
int bmp_gobble(zor_stream_t *in, int64_t n);

// Bytes of one stored row: width pixels of depth bits, padded to 4 bytes.
inline int64_t bmp_rowbytes(int64_t width, int64_t depth) {
  return (width * depth + 31) / 32 * 4;
}

#endif
