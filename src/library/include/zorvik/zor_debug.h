/* Process-wide debug level, error output and hex dumps. */
#ifndef ZORVIK_ZOR_DEBUG_H
#define ZORVIK_ZOR_DEBUG_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The debug level: 0 prints nothing; codecs print more above their thresholds. */
extern int32_t zor_dbglevel;

/* Sets the debug level and returns the previous one. */
int32_t zor_setdbglevel(int32_t level);
int32_t zor_getdbglevel(void);

/* Formats to standard error, as fprintf does; returns the characters written. */
int zor_eprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Hex dump: one line per 16 bytes, "%04x:" then " %02x" per byte. Returns 0. */
int zor_memdump(FILE *out, const void *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif
