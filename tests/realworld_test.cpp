// Files written by other encoders (the shared realworld folder), each of a
// kind that once made zorvik refuse a file or return the wrong channel. Every
// one must decode, component by component, as opj_decompress decodes it:
// bit-exact for reversible streams, within the interoperability tolerance for
// irreversible ones, with the component count its channel definitions give.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "refimage.h"
#include "zortest.h"

namespace {

struct Case {
  const char *file;
  int numcmpts;                     // components of the decoded image
  bool reversible;                  // 5/3 throughout: the decode must be exact
  std::vector<const char *> warns;  // what "warning: " lines must name; none for a clean file
  // Sub-sampled YCbCr, which opj_decompress turns into RGB unless it is asked
  // for one component at a time (which then skips any component transform).
  bool onebyone = false;
};

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.file;
}

const Case kCases[] = {
    {"123.j2c", 1, true, {"multicomponent transform of 1 component skipped"}},
    {"Marrin.jp2", 2, false, {}},
    {"db11217111510058.jp2", 3, false, {"COD marker segment in tile-part 1 of tile 0"}, true},
    {"issue399.j2k", 1, true, {"missing bit-planes", "more coding passes", "fill bits"}},
    {"kodak_2layers_lrcp.j2c", 3, false, {"fill bits", "more coding passes"}},
    {"relax.jp2", 3, true, {"ICC"}},
    {"test_lossless.j2k", 1, true, {"more coding passes"}},
    {"text_GBR.jp2", 3, true, {"tile 0 has 6 tile-parts, more than the 5"}},
};

std::vector<std::string> warning_lines(const std::string &err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("warning: ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

std::string realworld_dir() {
  return zortest::shared_dir() + "/realworld";
}

class RealWorld : public ::testing::TestWithParam<Case> {};

TEST_P(RealWorld, DecodesAsOpenJpegDoes) {
  const Case &c = GetParam();
  const std::string path = realworld_dir() + "/" + c.file;
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is absent";
  if (!zortest::have_tool("opj_decompress")) GTEST_SKIP() << "opj_decompress not installed";
  zortest::TempDir tmp;

  auto probe = zortest::run({zortest::program("zorprobe"), "-f", path});
  ASSERT_EQ(probe.status, 0) << probe.err;
  std::istringstream fields(probe.out);
  std::string format;
  int numcmpts = 0;
  fields >> format >> numcmpts;
  EXPECT_EQ(numcmpts, c.numcmpts) << probe.out;

  for (int k = 0; k < c.numcmpts; ++k) {
    SCOPED_TRACE("component " + std::to_string(k));
    const std::string mine = tmp.file("zorvik_" + std::to_string(k) + ".pgx");
    auto dec = zortest::run({zortest::program("zorvik"), "-f", path, "--cmptno", std::to_string(k),
                             "-T", "pgx", "-F", mine});
    ASSERT_EQ(dec.status, 0) << dec.err;
    const auto warnings = warning_lines(dec.err);
    // What was tolerated is said, and said once, however often it occurs.
    for (size_t i = 0; i < warnings.size(); ++i) {
      const std::string kind = warnings[i].substr(0, warnings[i].find('('));
      for (size_t j = 0; j < i; ++j) EXPECT_NE(warnings[j].rfind(kind, 0), 0u) << dec.err;
    }
    for (const char *w : c.warns) {
      int named = 0;
      for (const auto &line : warnings) named += line.find(w) != std::string::npos;
      EXPECT_EQ(named, 1) << w << " in:\n" << dec.err;
    }
    if (c.warns.empty()) {
      EXPECT_TRUE(warnings.empty()) << dec.err;
    }
    // opj_decompress names the PGX file of component k with the suffix _k,
    // or _0 when it is asked for that component alone.
    const std::string ref = tmp.file("opj");
    if (k == 0 || c.onebyone) {
      std::vector<std::string> argv = {"opj_decompress", "-i", path, "-o", ref + ".pgx"};
      if (c.onebyone) argv.insert(argv.end(), {"-c", std::to_string(k)});
      auto theirs = zortest::run(argv);
      ASSERT_EQ(theirs.status, 0) << theirs.err << theirs.out;
    }
    zortest::RefPlane got, want;
    std::string why;
    ASSERT_TRUE(zortest::read_pgx(mine, &got, &why)) << why;
    ASSERT_TRUE(
        zortest::read_pgx(ref + "_" + std::to_string(c.onebyone ? 0 : k) + ".pgx", &want, &why))
        << why;
    EXPECT_EQ(got.prec, want.prec);
    EXPECT_EQ(got.sgnd, want.sgnd);
    zortest::PlaneDiff diff;
    ASSERT_TRUE(zortest::compare_planes(got, want, &diff, &why)) << why;
    if (c.reversible) {
      EXPECT_EQ(diff.peak, 0);
    } else {
      // The interoperability tolerance: the other decoder's own rounding.
      EXPECT_LE(diff.peak, got.prec > 8 ? 3 : 1);
      EXPECT_LE(diff.mse, got.prec > 8 ? 0.5 : 0.005);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, RealWorld, ::testing::ValuesIn(kCases), [](const auto &info) {
  std::string name = info.param.file;
  for (char &ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

}  // namespace
