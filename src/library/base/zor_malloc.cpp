#include "zorvik/zor_malloc.h"

#include <cstdlib>

extern "C" {

void *zor_malloc(size_t size) {
  return std::malloc(size ? size : 1);
}

void zor_free(void *ptr) {
  std::free(ptr);
}

void *zor_realloc(void *ptr, size_t size) {
  return std::realloc(ptr, size ? size : 1);
}

void *zor_calloc(size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    return nullptr;
  }
  // The C library's calloc hands out fresh pages without touching them, so a
  // large zeroed block costs memory only as it is used.
  return std::calloc(total ? total : 1, 1);
}

}  // extern "C"
