// PNM (portable bitmap, graymap and pixmap) codec: registry entry points and
// the pieces the decoder and the encoder share.
#ifndef ZORVIK_PNM_PNM_COD_H
#define ZORVIK_PNM_PNM_COD_H

#include <cstdint>

#include "zorvik/zor_image.h"

extern "C" {
zor_image_t *pnm_decode(zor_stream_t *in, const char *optstr);
int pnm_encode(zor_image_t *image, zor_stream_t *out, const char *optstr);
int pnm_validate(zor_stream_t *in);
// PAM (P7): the header of named fields and the tuple types of grey and
// colour images with or without alpha. A format of its own in the registry;
// the PNM validator leaves its signature alone.
zor_image_t *pam_decode(zor_stream_t *in, const char *optstr);
int pam_encode(zor_image_t *image, zor_stream_t *out, const char *optstr);
int pam_validate(zor_stream_t *in);
}

// The first two bytes of the file, big-endian.
constexpr int PNM_MT_PBMPLAIN = 0x5031;
constexpr int PNM_MT_PGMPLAIN = 0x5032;
constexpr int PNM_MT_PPMPLAIN = 0x5033;
constexpr int PNM_MT_PBMRAW = 0x5034;
constexpr int PNM_MT_PGMRAW = 0x5035;
constexpr int PNM_MT_PPMRAW = 0x5036;

constexpr int PNM_TYPE_INVALID = -1;
constexpr int PNM_TYPE_PPM = 0;
constexpr int PNM_TYPE_PGM = 1;
constexpr int PNM_TYPE_PBM = 2;

constexpr int PNM_FMT_INVALID = -1;
constexpr int PNM_FMT_TXT = 0;
constexpr int PNM_FMT_BIN = 1;

constexpr int PNM_MT_PAM = 0x5037;

// Text lines written by the encoder stay within this many characters.
constexpr int PNM_MAXLINELEN = 79;

struct pnm_hdr_t {
  int32_t magic;
  int32_t width;
  int32_t height;
  int32_t numcmpts;
  int32_t maxval; /* absolute value of the header's maximum value */
  bool sgnd;      /* the header's maximum value was negative */
};

int pnm_type(int magic);
int pnm_fmt(int magic);
// Number of significant bits of maxval.
int pnm_maxvaltodepth(uint32_t maxval);

#endif
