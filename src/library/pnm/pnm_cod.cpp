/*
 * Recognises PNM and PAM signatures without consuming them, and turns a magic number into the
 * facts the codec branches on. Both validators read a few bytes, push them back last-read first so
 * the stream stands where it was, and answer 0 for a match or -1. The classifiers keep no state;
 * the decoder uses them to refuse an unknown magic, to choose text or binary reading and to derive
 * the sample precision.
 */
#include "pnm/pnm_cod.h"

#include <cctype>

// "P" and a digit, except "P7": PAM files are recognised by their own entry.
int pnm_validate(zor_stream_t *in) {
  int c0 = zor_stream_getc(in);
  if (c0 == EOF) {
    return -1;
  }
  int c1 = zor_stream_getc(in);
  if (c1 != EOF) {
    zor_stream_ungetc(in, c1);
  }
  zor_stream_ungetc(in, c0);
  return (c0 == 'P' && c1 != EOF && std::isdigit(c1) && c1 != '7') ? 0 : -1;
}

int pam_validate(zor_stream_t *in) {
  int c0 = zor_stream_getc(in);
  if (c0 == EOF) {
    return -1;
  }
  int c1 = zor_stream_getc(in);
  // After an end of data at c1 nothing more is read; c2 becomes EOF too, so neither is pushed
  // back.
  int c2 = c1 == EOF ? EOF : zor_stream_getc(in);
  if (c2 != EOF) {
    zor_stream_ungetc(in, c2);
  }
  if (c1 != EOF) {
    zor_stream_ungetc(in, c1);
  }
  zor_stream_ungetc(in, c0);
  return (c0 == 'P' && c1 == '7' && (c2 == '\n' || c2 == '\r' || c2 == ' ' || c2 == '\t'))
             ? 0
             : -1;
}

int pnm_type(int magic) {
  switch (magic) {
    case PNM_MT_PPMPLAIN:
    case PNM_MT_PPMRAW:
      return PNM_TYPE_PPM;
    case PNM_MT_PGMPLAIN:
    case PNM_MT_PGMRAW:
      return PNM_TYPE_PGM;
    case PNM_MT_PBMPLAIN:
    case PNM_MT_PBMRAW:
      return PNM_TYPE_PBM;
    default:
      return PNM_TYPE_INVALID;
  }
}

int pnm_fmt(int magic) {
  switch (magic) {
    case PNM_MT_PPMPLAIN:
    case PNM_MT_PGMPLAIN:
    case PNM_MT_PBMPLAIN:
      return PNM_FMT_TXT;
    case PNM_MT_PPMRAW:
    case PNM_MT_PGMRAW:
    case PNM_MT_PBMRAW:
      return PNM_FMT_BIN;
    default:
      return PNM_FMT_INVALID;
  }
}

// Shifts until no bit is left: 255 gives 8, 256 gives 9 and 0 gives 0.
int pnm_maxvaltodepth(uint32_t maxval) {
  int depth = 0;
  while (maxval > 0) {
    maxval >>= 1;
    ++depth;
  }
  return depth;
}
