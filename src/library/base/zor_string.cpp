// String helpers.
#include "zorvik/zor_string.h"

#include <cstring>

#include "zorvik/zor_malloc.h"

// Copies the terminator too; returns null when allocation fails, and s must not be null.
char *zor_strdup(const char *s) {
  const size_t n = strlen(s) + 1;
  auto *copy = static_cast<char *>(zor_malloc(n));
  if (copy) {
    memcpy(copy, s, n);
  }
  return copy;
}
