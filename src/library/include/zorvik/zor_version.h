/* The library's version text. */
#ifndef ZORVIK_ZOR_VERSION_H
#define ZORVIK_ZOR_VERSION_H

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Three dot-separated decimal numbers; constant, not to be freed. */
const char *zor_getversion(void);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
