/* The allocation wrappers through which the whole library allocates. */
#ifndef ZORVIK_ZOR_MALLOC_H
#define ZORVIK_ZOR_MALLOC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

void *zor_malloc(size_t size);
void zor_free(void *ptr);
/* On failure the old block stays valid and null is returned. */
void *zor_realloc(void *ptr, size_t size);
/* A count × size product that does not fit a size_t fails with null. */
void *zor_calloc(size_t count, size_t size);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
