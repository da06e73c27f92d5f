// Deep (and shallow) images written by the transcoder to the formats that
// hold 8-bit samples only: no option needed, one warning, 8-bit samples out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "zortest.h"
#include "zortest_image.h"

namespace {

// Runs zorvik as a child process on a generated 19 x 11 PNM image for each case and compares its
// whole standard error with the expected warning. The result then passes through zorprobe, which
// reports format, component count, size and precision. The bmp and ras outputs are converted back
// to PNM and compared sample by sample with values computed here. The cases share one directory,
// so in.pnm and back.pnm are overwritten each time.
TEST(ZorvikScale8, DeepPnmGoesToEightBitFormats) {
  struct Case {
    const char *ext;
    int numcmpts;
    int maxval;
    const char *warning;  // empty: written as it is
    int outprec;
  };
  const Case kCases[] = {
      {"bmp", 1, 65535, "warning: BMP holds 8-bit samples; 16-bit samples are scaled to 8 bits\n",
       8},
      {"bmp", 3, 1023, "warning: BMP holds 8-bit samples; 10-bit samples are scaled to 8 bits\n",
       8},
      {"bmp", 3, 255, "", 8},
      {"ras", 3, 4095,
       "warning: RAS holds 8-bit colour samples; 12-bit samples are scaled to 8 bits\n", 8},
      {"ras", 1, 65535, "", 16},  // grey rasters keep their depth
      {"jpg", 1, 511, "warning: JPG holds 8-bit samples; 9-bit samples are scaled to 8 bits\n", 8},
      {"jpg", 3, 65535, "warning: JPG holds 8-bit samples; 16-bit samples are scaled to 8 bits\n",
       8},
  };
  zortest::TempDir dir;
  const std::string in = dir.file("in.pnm");
  for (const Case &k : kCases) {
    SCOPED_TRACE(::testing::Message() << k.ext << " " << k.numcmpts << " maxval " << k.maxval);
    // The modulus keeps samples in 0 to maxval, and the largest sum, 1189894, fits an int.
    auto sample = [&](int x, int y, int c) {
      return (x * 7919 + y * 104729 + c * 31) % (k.maxval + 1);
    };
    zortest::write_file(in, zortest::pnm(19, 11, k.numcmpts, k.maxval, sample));
    const std::string out = dir.file(std::string("out.") + k.ext);
    zortest::RunResult r = zortest::run({zortest::program("zorvik"), "-f", in, "-F", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, k.warning);
    r = zortest::run({zortest::program("zorprobe"), "-f", out});
    ASSERT_EQ(r.status, 0) << r.err;
    // Cutting at the last space drops zorprobe's final field, which is not compared.
    EXPECT_EQ(r.out.substr(0, r.out.rfind(' ')), std::string(k.ext) + " " +
                                                     std::to_string(k.numcmpts) + " 19 11 " +
                                                     std::to_string(k.outprec));
    if (std::string(k.ext) == "jpg") {
      continue;  // lossy: the codec's own tests compare its samples
    }
    const std::string back = dir.file("back.pnm");
    r = zortest::run({zortest::program("zorvik"), "-f", out, "-F", back});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto planes = zortest::pnm_rgb_planes(zortest::read_file(back));
    ASSERT_EQ(planes.size(), 3u);
    const int outmax = (1 << k.outprec) - 1;
    for (int c = 0; c < 3; ++c) {
      std::vector<int32_t> expected;
      for (int y = 0; y < 11; ++y) {
        for (int x = 0; x < 19; ++x) {
          // A grey file also yields three planes; with one component c % 1 is 0, so each plane is
          // compared with the same samples.
          const double v = sample(x, y, c % k.numcmpts);
          // Scaling rounds to nearest: 512 of 1023 gives 512 * 255 / 1023 = 127.6, so 128. Where
          // outmax equals maxval, the samples are unchanged.
          expected.push_back(static_cast<int32_t>(std::lround(v * outmax / k.maxval)));
        }
      }
      EXPECT_EQ(planes[c], expected) << "component " << c;
    }
  }
}

}  // namespace
