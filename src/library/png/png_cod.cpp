// PNG pieces shared by the decoder and the encoder: the signature test and
// libpng's error and warning functions.

#include "png/png_cod.h"

#include "zorvik/zor_debug.h"

void png_zor_error(png_structp png, png_const_charp msg) {
  zor_eprintf("error: PNG library: %s\n", msg);
  png_longjmp(png, 1);
}

void png_zor_warning(png_structp /*png*/, png_const_charp msg) {
  zor_eprintf("warning: PNG library: %s\n", msg);
}

extern "C" int png_validate(zor_stream_t *in) {
  static const unsigned char kMagic[PNG_MAGICLEN] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  int buf[PNG_MAGICLEN];
  int n = 0;
  int c;
  while (n < PNG_MAGICLEN && (c = zor_stream_getc(in)) != EOF) {
    buf[n++] = c;
  }
  bool same = n == PNG_MAGICLEN;
  for (int i = n - 1; i >= 0; --i) {
    same = same && buf[i] == kMagic[i];
    zor_stream_ungetc(in, buf[i]);
  }
  return same ? 0 : -1;
}
