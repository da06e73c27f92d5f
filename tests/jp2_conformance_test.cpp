// Decodes every conformance JP2 file with zorvik, converted to 8-bit sRGB, and
// judges each channel against the reference decode by the suite's peak and
// mean-squared-error limits.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "refimage.h"
#include "zortest.h"

namespace {

using zortest::ConformanceRow;

class Jp2Conformance : public ::testing::TestWithParam<ConformanceRow> {};

// The sRGB planes of one file, decoded once for all its rows.
const std::vector<zortest::RefPlane> *decoded(const std::string &input, std::string *why) {
  // Lives as long as the test program. Adding to a std::map does not move its elements, so
  // pointers returned earlier stay valid.
  static std::map<std::string, std::vector<zortest::RefPlane>> cache;
  auto it = cache.find(input);
  if (it != cache.end()) return &it->second;
  zortest::TempDir tmp;
  const std::string out = tmp.file("decoded.ppm");
  auto run =
      zortest::run({zortest::program("zorvik"), "-f", zortest::conformance_dir() + "/" + input,
                    "--force-srgb", "-T", "pnm", "-F", out});
  // A failure is not cached, so the next row of the same file runs the decoder again and reports
  // its own reason.
  if (run.status != 0) {
    *why = "zorvik failed: " + run.err;
    return nullptr;
  }
  std::vector<zortest::RefPlane> planes;
  if (!zortest::read_pnm(out, &planes, why)) return nullptr;
  return &cache.emplace(input, std::move(planes)).first->second;
}

TEST_P(Jp2Conformance, WithinTolerance) {
  const ConformanceRow &row = GetParam();
  std::string why;
  const std::vector<zortest::RefPlane> *planes = decoded(row.input, &why);
  ASSERT_TRUE(planes) << why;
  std::vector<zortest::RefPlane> reference;
  ASSERT_TRUE(zortest::read_pnm(zortest::conformance_dir() + "/" + row.reference, &reference, &why))
      << why;
  // Forced sRGB output has three planes, even for a grey file. This and the next check come before
  // the indexing by row.component.
  ASSERT_EQ(planes->size(), 3u);
  ASSERT_LT(row.component, static_cast<int>(reference.size()));
  zortest::PlaneDiff diff;
  ASSERT_TRUE(
      zortest::compare_planes((*planes)[row.component], reference[row.component], &diff, &why))
      << why;
  EXPECT_LE(diff.peak, row.peak) << row.input << " channel " << row.component;
  EXPECT_LE(diff.mse, row.mse) << row.input << " channel " << row.component;
  RecordProperty("peak", static_cast<int>(diff.peak));
  // Recorded as text to keep the fraction, where the peak is cut to an integer.
  RecordProperty("mse", std::to_string(diff.mse));
}

// Evaluated while tests are being registered, when nothing can be skipped yet, so missing data
// gives an empty list.
std::vector<ConformanceRow> rows() {
  const std::string dir = zortest::conformance_dir();
  if (!std::filesystem::exists(dir + "/tolerances.tsv")) return {};
  return zortest::conformance_rows(dir, "jp2/");
}

// Test names may hold only letters, digits and underscores and must be unique: jp2/file1.jp2 with
// component 0 becomes file1_c0.
std::string row_name(const ::testing::TestParamInfo<ConformanceRow> &info) {
  return std::filesystem::path(info.param.input).stem().string() + "_c" +
         std::to_string(info.param.component);
}

INSTANTIATE_TEST_SUITE_P(Suite, Jp2Conformance, ::testing::ValuesIn(rows()), row_name);
// Without this, googletest reports the suite as failed when the list is empty.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Jp2Conformance);

TEST(Jp2ConformanceData, Present) {
  if (!std::filesystem::exists(zortest::conformance_dir() + "/tolerances.tsv")) {
    GTEST_SKIP() << "conformance data not found at " << zortest::conformance_dir()
                 << " (set ZORVIK_CONFORMANCE_DIR)";
  }
  // Catches a table that is there but lost rows, which would otherwise just run fewer tests.
  EXPECT_EQ(rows().size(), 27u);
}

}  // namespace
