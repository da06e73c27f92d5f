// Sun raster codec: registry entry points and the header and colour-map
// records. Every number in the file is a big-endian 32-bit integer.
#ifndef ZORVIK_RAS_RAS_COD_H
#define ZORVIK_RAS_RAS_COD_H

#include <cstdint>

#include "zorvik/zor_image.h"

extern "C" {
zor_image_t *ras_decode(zor_stream_t *in, const char *optstr);
int ras_encode(zor_image_t *image, zor_stream_t *out, const char *optstr);
int ras_validate(zor_stream_t *in);
}

constexpr uint32_t RAS_MAGIC = 0x59a66a95;
constexpr int32_t RAS_MAGICLEN = 4;

constexpr int32_t RAS_TYPE_OLD = 0;
constexpr int32_t RAS_TYPE_STD = 1;
constexpr int32_t RAS_TYPE_RLE = 2;  // byte-encoded
constexpr int32_t RAS_TYPE_RGB = 3;  // standard, colour pixels in red-green-blue order

// The escape byte of byte-encoded data: 0x80 0 is one 0x80 byte, 0x80 n v is
// n + 1 bytes v.
constexpr int RAS_RLE_ESC = 0x80;

constexpr int32_t RAS_MT_NONE = 0;
constexpr int32_t RAS_MT_EQUALRGB = 1;  // red, green and blue planes

constexpr int RAS_CMAP_MAXSIZ = 256;

struct ras_hdr_t {
  int32_t magic;
  int32_t width;
  int32_t height;
  int32_t depth;
  int32_t length;
  int32_t type;
  int32_t maptype;
  int32_t maplength;
};

struct ras_cmap_t {
  int len;
  // Red in bits 0-7, green in bits 8-15, blue in bits 16-23.
  uint32_t data[RAS_CMAP_MAXSIZ];
};

// Bytes of one stored row of width pixels of depth bits: the bits rounded up
// to bytes (data) and to 16-bit words (padded).
inline int64_t ras_rowdatabytes(int64_t width, int64_t depth) {
  return (width * depth + 7) / 8;
}
inline int64_t ras_rowpaddedbytes(int64_t width, int64_t depth) {
  return (width * depth + 15) / 16 * 2;
}

#endif
