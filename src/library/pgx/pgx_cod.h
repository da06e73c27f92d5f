// PGX (the JPEG-2000 verification model's raw format) codec: registry entry
// points and the header record.
#ifndef ZORVIK_PGX_PGX_COD_H
#define ZORVIK_PGX_PGX_COD_H

#include <cstdint>

#include "zorvik/zor_image.h"

extern "C" {
zor_image_t *pgx_decode(zor_stream_t *in, const char *optstr);
int pgx_encode(zor_image_t *image, zor_stream_t *out, const char *optstr);
int pgx_validate(zor_stream_t *in);
}

constexpr uint16_t PGX_MAGIC = 0x5047;  // "PG"

struct pgx_hdr_t {
  uint16_t magic;
  bool bigendian; /* "ML": most significant byte first */
  bool sgnd;      /* "-" */
  uint32_t prec;
  uint32_t width;
  uint32_t height;
};

#endif
