/* String helpers that allocate through the library's allocator. */
#ifndef ZORVIK_ZOR_STRING_H
#define ZORVIK_ZOR_STRING_H

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* A copy of s allocated with zor_malloc (release it with zor_free), or null. */
char *zor_strdup(const char *s);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
