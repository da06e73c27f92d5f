#include "base/zor_sample8.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Every value of every precision that is scaled, against rounding in
// floating point (exact here: v * 255 / m is never halfway between integers
// and is far from the limits of a double).
TEST(Sample8, EveryValueOfEveryPrecisionRoundsToNearest) {
  for (int prec = 1; prec <= zor::kSample8MaxPrec; ++prec) {
    SCOPED_TRACE(prec);
    zor::Sample8 scale;
    ASSERT_TRUE(scale.init(prec));
    EXPECT_EQ(scale.scales(), prec != 8);
    const int32_t maxval = (int32_t{1} << prec) - 1;
    std::vector<zor_seqent_t> row(maxval + 1);
    for (int32_t v = 0; v <= maxval; ++v) row[v] = v;
    if (scale.scales()) {
      scale.row(row.data(), static_cast<int32_t>(row.size()));
    }
    int mismatches = 0;
    for (int32_t v = 0; v <= maxval; ++v) {
      const auto expected = static_cast<zor_seqent_t>(std::lround(v * 255.0 / maxval));
      if (row[v] != expected ||
          zor::sample8_scale(static_cast<uint32_t>(v), prec) != static_cast<uint32_t>(expected)) {
        ADD_FAILURE() << v << " gives " << row[v] << ", expected " << expected;
        if (++mismatches == 5) break;
      }
    }
    EXPECT_EQ(row.front(), 0);
    EXPECT_EQ(row.back(), 255);
  }
}

TEST(Sample8, PrecisionsOutsideTheScaledRangeAreRefused) {
  for (int prec : {0, -1, 17, 24, 31, 32}) {
    zor::Sample8 scale{};
    EXPECT_FALSE(scale.init(prec)) << prec;
    EXPECT_FALSE(scale.scales()) << prec;
  }
  // A refused precision leaves no scaling behind from an earlier one.
  zor::Sample8 scale;
  ASSERT_TRUE(scale.init(12));
  EXPECT_FALSE(scale.init(20));
  EXPECT_FALSE(scale.scales());
}

}  // namespace
