/* Process-wide debug level, error output and hex dumps. */
#ifndef ZORVIK_ZOR_DEBUG_H
#define ZORVIK_ZOR_DEBUG_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* The debug level: 0 prints nothing; codecs print more above their thresholds. */
extern int32_t zor_dbglevel;

/* Sets the debug level and returns the previous one. */
int32_t zor_setdbglevel(int32_t level);
int32_t zor_getdbglevel(void);

/* Formats to standard error, as fprintf does; returns the characters written.
   While the calling thread has a message sink (zor_setlogfn), the formatted
   text goes to the sink instead, one call per message. */
int zor_eprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* A message sink: receives each message as the library would have printed
   it, trailing newline included. */
typedef void (*zor_logfn_t)(void *user, const char *msg);

/* Routes the messages of the calling thread to fn with user (a null fn
   restores standard error). The previous sink and its user pointer are
   stored through oldfn and olduser when they are not null, so that a caller
   can put them back. Each thread starts with standard error. */
void zor_setlogfn(zor_logfn_t fn, void *user, zor_logfn_t *oldfn, void **olduser);

/* Where dumps and other multi-line diagnostics are written: standard error,
   or, while the calling thread has a sink, a stream that hands each finished
   line to it. */
FILE *zor_errfile(void);

/* Hex dump: one line per 16 bytes, "%04x:" then " %02x" per byte. Returns 0. */
int zor_memdump(FILE *out, const void *data, size_t len);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
