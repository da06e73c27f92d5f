/* Library start-up: fills the format registry; clean-up empties it. */
#ifndef ZORVIK_ZOR_INIT_H
#define ZORVIK_ZOR_INIT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Registers every format and installs zor_cleanup as an exit handler.
   Returns 0. */
int zor_init(void);

/* Empties the format registry; harmless on an empty one. */
void zor_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
