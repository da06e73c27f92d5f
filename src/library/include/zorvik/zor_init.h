/* Library start-up: fills the format registry; clean-up empties it. */
#ifndef ZORVIK_ZOR_INIT_H
#define ZORVIK_ZOR_INIT_H

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Registers every format and installs zor_cleanup as an exit handler.
   Returns 0. Calling it again registers only what is missing (everything,
   after zor_cleanup), so it is safe to call more than once and from several
   threads; the interface of zorvik/zorvik.h calls it itself. */
int zor_init(void);

/* Empties the format registry; harmless on an empty one. */
void zor_cleanup(void);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
