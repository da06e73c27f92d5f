#include "zorvik/zor_debug.h"

#include <cstdarg>

extern "C" {

int32_t zor_dbglevel = 0;

int32_t zor_setdbglevel(int32_t level) {
  int32_t old = zor_dbglevel;
  zor_dbglevel = level;
  return old;
}

int32_t zor_getdbglevel(void) { return zor_dbglevel; }

int zor_eprintf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vfprintf(stderr, fmt, ap);
  va_end(ap);
  return n;
}

int zor_memdump(FILE *out, const void *data, size_t len) {
  const auto *bytes = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < len; i += 16) {
    fprintf(out, "%04zx:", i);
    for (size_t j = i; j < i + 16 && j < len; ++j) {
      fprintf(out, " %02x", bytes[j]);
    }
    fprintf(out, "\n");
  }
  return 0;
}

}  // extern "C"
