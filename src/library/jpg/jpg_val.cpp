// JPEG recognition: the start-of-image marker.

#include "jpg/jpg_cod.h"

extern "C" int jpg_validate(zor_stream_t *in) {
  int buf[JPG_MAGICLEN];
  int n = 0;
  int c;
  while (n < JPG_MAGICLEN && (c = zor_stream_getc(in)) != EOF) {
    buf[n++] = c;
  }
  // Last byte goes back first, so the next reader meets them in order.
  for (int i = n - 1; i >= 0; --i) {
    zor_stream_ungetc(in, buf[i]);
  }
  // Testing n first keeps unset buf entries unread after short input.
  return n == JPG_MAGICLEN && ((buf[0] << 8) | buf[1]) == JPG_MAGIC ? 0 : -1;
}
