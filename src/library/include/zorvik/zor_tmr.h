/* Wall-clock stopwatch. */
#ifndef ZORVIK_ZOR_TMR_H
#define ZORVIK_ZOR_TMR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* A time of day as the system clock reports it. */
typedef struct {
  int64_t sec;
  int64_t usec;
} zor_tmr_tv_t;

typedef struct {
  zor_tmr_tv_t start;
  zor_tmr_tv_t stop;
} zor_tmr_t;

/* Record the current time of day; the process aborts if the clock cannot be read. */
void zor_tmr_start(zor_tmr_t *tmr);
void zor_tmr_stop(zor_tmr_t *tmr);

/* Seconds from start to stop; reads only the record, never the clock. */
double zor_tmr_get(const zor_tmr_t *tmr);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
