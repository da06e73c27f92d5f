#include <gtest/gtest.h>

#include <string>

#include "zortest.h"

namespace {

TEST(Demo, TranscodesAGeneratedPhoto) {
  if (!zortest::have_tool("python3")) {
    GTEST_SKIP() << "the demo generates its image with python3";
  }
  auto r = zortest::run({"env", std::string("ZORVIK_BIN=") + ZORVIK_BIN_DIR, "bash",
                         std::string(ZORVIK_SOURCE_DIR) + "/scripts/demo"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  // The generated photo, its coded form and the decoded image are all probed.
  const char *kLines[] = {
      "original     589839 bytes   zorprobe: pnm 3 512 384 8 589824\n",
      "decoded      589839 bytes   zorprobe: pnm 3 512 384 8 589824\n",
      "original     196623 bytes   zorprobe: pnm 1 512 384 8 196608\n",
      "zorprobe: pgx 1 512 384 8 196608\n",
      "decoded      196623 bytes   zorprobe: pnm 1 512 384 8 196608\n",
  };
  for (const char *line : kLines) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  // Three PSNR figures for the colour image, one for the grey one.
  size_t psnr = r.out.find("PSNR per component (dB): ");
  ASSERT_NE(psnr, std::string::npos) << r.out;
  double c0, c1, c2;
  EXPECT_EQ(sscanf(r.out.c_str() + psnr, "PSNR per component (dB): %lf %lf %lf", &c0, &c1, &c2), 3);
  EXPECT_NE(r.out.find("PSNR (dB): inf\n"), std::string::npos) << r.out;
}

}  // namespace
