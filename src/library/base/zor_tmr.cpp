// The stopwatch is also compiled into zorclock on its own, so it must not
// depend on any other part of the library.
#include "zorvik/zor_tmr.h"

#include <sys/time.h>

#include <cstdlib>

namespace {

void now(zor_tmr_tv_t *tv) {
  timeval t;
  if (gettimeofday(&t, nullptr) != 0) {
    abort();
  }
  tv->sec = t.tv_sec;
  tv->usec = t.tv_usec;
}

}  // namespace

void zor_tmr_start(zor_tmr_t *tmr) {
  now(&tmr->start);
}

void zor_tmr_stop(zor_tmr_t *tmr) {
  now(&tmr->stop);
}

double zor_tmr_get(const zor_tmr_t *tmr) {
  double t0 = static_cast<double>(tmr->start.sec) + static_cast<double>(tmr->start.usec) / 1e6;
  double t1 = static_cast<double>(tmr->stop.sec) + static_cast<double>(tmr->stop.usec) / 1e6;
  return t1 - t0;
}
