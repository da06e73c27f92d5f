// zorclock: measures what the stopwatch itself costs, and checks it against a
// one-second sleep.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "zorvik/zor_tmr.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "bad usage :P\n");
    return 1;
  }
  // The count of passes for the loops below, and the divisor that turns their totals into an
  // average.
  int n = atoi(argv[1]);
  zor_tmr_t tmr;
  zor_tmr_t dummy;

  // One outer timing spans the whole loop, so calls too short to time singly are averaged: 0.05 s
  // over 1000000 passes prints 0.050 us.
  zor_tmr_start(&tmr);
  for (int i = 0; i < n; ++i) {
    zor_tmr_start(&dummy);
  }
  zor_tmr_stop(&tmr);
  printf("zor_tmr_start %.3f us\n", zor_tmr_get(&tmr) / n * 1e6);

  zor_tmr_start(&tmr);
  for (int i = 0; i < n; ++i) {
    zor_tmr_stop(&dummy);
  }
  zor_tmr_stop(&tmr);
  printf("zor_tmr_stop  %.3f us\n", zor_tmr_get(&tmr) / n * 1e6);

  double sum = 0.0;
  // Here each empty interval is timed by itself.
  for (int i = 0; i < n; ++i) {
    zor_tmr_start(&tmr);
    zor_tmr_stop(&tmr);
    sum += zor_tmr_get(&tmr);
  }
  printf("zero time %.3f us\n", sum / n * 1e6);

  zor_tmr_start(&tmr);
  sleep(1);
  zor_tmr_stop(&tmr);
  printf("time delay %.8f s\n", zor_tmr_get(&tmr));
  return 0;
}
