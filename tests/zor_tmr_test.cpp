#include "zorvik/zor_tmr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>

#include "zortest.h"

namespace {

TEST(Timer, GetUsesOnlyTheRecordedTimes) {
  zor_tmr_t tmr;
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
  std::regex pattern(
      "zor_tmr_start \\d+\\.\\d{3} us\n"
      "zor_tmr_stop  \\d+\\.\\d{3} us\n"
      "zero time \\d+\\.\\d{3} us\n"
      "time delay (\\d+\\.\\d{8}) s\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, pattern)) << r.out;
  double delay = std::stod(m[1]);
  EXPECT_GE(delay, 1.0);
  EXPECT_LT(delay, 1.5);
}

}  // namespace
