/*
 * Checks that a timer reports the span between its recorded start and stop, and that the zorclock
 * program prints its measurements in a fixed format. The timer is called directly, the program
 * through its output and exit status.
 */
#include "zorvik/zor_tmr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "zortest.h"

namespace {

TEST(Timer, GetUsesOnlyTheRecordedTimes) {
  zor_tmr_t tmr;
  // 102.25 - 100.75 is 1.5; the microseconds of stop are smaller, so their negative difference
  // must be carried into the seconds.
  tmr.start = {100, 750000};
  tmr.stop = {102, 250000};
  EXPECT_DOUBLE_EQ(zor_tmr_get(&tmr), 1.5);
  EXPECT_DOUBLE_EQ(zor_tmr_get(&tmr), 1.5);
}

TEST(Timer, MeasuresWallClock) {
  zor_tmr_t tmr;
  zor_tmr_start(&tmr);
  usleep(100000);
  zor_tmr_stop(&tmr);
  double t = zor_tmr_get(&tmr);
  EXPECT_GE(t, 0.1);
  EXPECT_LT(t, 0.5);
  usleep(20000);
  // Exact equality holds because time passing after the stop must not enter the result.
  EXPECT_EQ(zor_tmr_get(&tmr), t);
}

TEST(Zorclock, WithoutArgumentIsUsageError) {
  auto r = zortest::run({zortest::program("zorclock")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "bad usage :P\n");
  EXPECT_EQ(r.out, "");
}

TEST(Zorclock, PrintsFourMeasurements) {
  auto r = zortest::run({zortest::program("zorclock"), "1000"});
  ASSERT_EQ(r.status, 0) << r.err;
  const char *kFormat =
      "zor_tmr_start %lf us\nzor_tmr_stop  %lf us\nzero time %lf us\ntime delay %lf s\n";
  double start, stop, zero, delay;
  ASSERT_EQ(sscanf(r.out.c_str(), kFormat, &start, &stop, &zero, &delay), 4) << r.out;
  // Printing the values back with the expected precisions gives the same text.
  char again[256];
  // %lf accepts any number of digits, so scanning alone would not check the precision.
  snprintf(again, sizeof again,
           "zor_tmr_start %.3f us\nzor_tmr_stop  %.3f us\nzero time %.3f us\ntime delay %.8f s\n",
           start, stop, zero, delay);
  EXPECT_EQ(r.out, again);
  EXPECT_GE(delay, 1.0);
  EXPECT_LT(delay, 1.5);
  EXPECT_GE(zero, 0.0);
}

}  // namespace
