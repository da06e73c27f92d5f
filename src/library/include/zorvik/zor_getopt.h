/* The programs' command-line scanner: long options "--name" for every name in
   the table, short options "-c" for one-character names, each option's
   argument in the following word. */
#ifndef ZORVIK_ZOR_GETOPT_H
#define ZORVIK_ZOR_GETOPT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define ZOR_GETOPT_EOF (-1)
#define ZOR_GETOPT_ERR '?'

/* The option takes an argument. */
#define ZOR_OPT_HASARG 0x01

/* One option; the table ends with a negative id or a null name. */
typedef struct {
  int32_t id;
  const char *name;
  int32_t flags;
} zor_opt_t;

/* Index of the next word to scan (0: not started). */
extern int32_t zor_optind;
/* The argument of the last option, or null. */
extern char *zor_optarg;
/* Print messages on errors when non-zero (the default). */
extern int32_t zor_opterr;

/* Scans the next option: its id, ZOR_GETOPT_EOF at the first word that is not
   an option (or after "--"), or ZOR_GETOPT_ERR for an unknown option or a
   missing argument. */
int zor_getopt(int argc, char *const *argv, const zor_opt_t *opts);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
