// Decodes every conformance code stream with zorvik, one component at a time
// to PGX, and judges each against its reference decode by the suite's peak and
// mean-squared-error limits.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "refimage.h"
#include "zortest.h"

namespace {

using zortest::ConformanceRow;

class CodestreamConformance : public ::testing::TestWithParam<ConformanceRow> {};

TEST_P(CodestreamConformance, WithinTolerance) {
  const ConformanceRow &row = GetParam();
  const std::string dir = zortest::conformance_dir();
  // Removed with its contents at the end of the test, so the decoded file must be read before
  // then.
  zortest::TempDir tmp;
  std::string out = tmp.file("decoded.pgx");
  std::vector<std::string> argv = {zortest::program("zorvik"), "-f", dir + "/" + row.input,
                                   "--cmptno", std::to_string(row.component), "-T", "pgx",
                                   "-F", out};
  // The option is passed only for rows that ask for a reduced decode; the others run with the
  // program's defaults.
  if (row.reduce > 0) {
    argv.push_back("-o");
    argv.push_back("reduce=" + std::to_string(row.reduce));
  }
  auto run = zortest::run(argv);
  // Stops here on failure, as the output file may not exist; the child's error text explains why.
  ASSERT_EQ(run.status, 0) << run.err;
  zortest::RefPlane decoded, reference;
  std::string why;
  ASSERT_TRUE(zortest::read_pgx(out, &decoded, &why)) << why;
  ASSERT_TRUE(zortest::read_pgx(dir + "/" + row.reference, &reference, &why)) << why;
  zortest::PlaneDiff diff;
  ASSERT_TRUE(zortest::compare_planes(decoded, reference, &diff, &why)) << why;
  // Both limits are inclusive: a difference equal to the row's value passes.
  EXPECT_LE(diff.peak, row.peak) << row.input << " component " << row.component;
  EXPECT_LE(diff.mse, row.mse) << row.input << " component " << row.component;
  RecordProperty("peak", static_cast<int>(diff.peak));
  RecordProperty("mse", std::to_string(diff.mse));
}

// Called while googletest registers the tests, so missing data gives an empty list instead of a
// failure.
std::vector<ConformanceRow> rows() {
  const std::string dir = zortest::conformance_dir();
  if (!std::filesystem::exists(dir + "/tolerances.tsv")) return {};
  return zortest::conformance_rows(dir, "codestreams/");
}

// Builds names such as "abc_c2" for component 2 of "abc.j2k". Googletest needs unique names of
// letters, digits and underscores, and the reduce value is not included, so two rows differing
// only in that would clash.
std::string row_name(const ::testing::TestParamInfo<ConformanceRow> &info) {
  std::string name = std::filesystem::path(info.param.input).stem().string() + "_c" +
                     std::to_string(info.param.component);
  return name;
}

INSTANTIATE_TEST_SUITE_P(Suite, CodestreamConformance, ::testing::ValuesIn(rows()), row_name);
// Without this, googletest reports a failure when rows() is empty and the suite has no tests.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CodestreamConformance);

// Makes absent data show up as a skip, since the suite above would then silently run nothing. When
// the table exists, the minimum count catches one that yields too few rows.
TEST(CodestreamConformanceData, Present) {
  if (!std::filesystem::exists(zortest::conformance_dir() + "/tolerances.tsv")) {
    GTEST_SKIP() << "conformance data not found at " << zortest::conformance_dir()
                 << " (set ZORVIK_CONFORMANCE_DIR)";
  }
  EXPECT_GE(rows().size(), 40u);
}

}  // namespace
