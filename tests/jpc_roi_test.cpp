// Region-of-interest shifts in code streams of independent encoders, up to
// the largest shift they accept, decoded with zorvik and judged against
// opj_decompress's decode: bit-exact for reversible streams, within the
// interoperability tolerance for irreversible ones.
//
// Both encoders signal the shift for a whole component without a region mask,
// but code it differently: grk_compress counts the shift among every block's
// missing bit-planes (all background), opj_compress leaves its blocks' planes
// as they are, so that every coefficient is decoded lifted by the shift (all
// region) and a block of an 8-bit component reaches 32 bit-planes from a shift
// of 22 on. opj_decompress itself gives up on some of these streams: for grk
// shifts above 30 it returns a flat image, for opj blocks of 31 planes or more
// it fails. The shift changes no coded pass, though, so for those the oracle
// is the same encode without the shift.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "refimage.h"
#include "zortest.h"

namespace {

constexpr int kWidth = 83;
constexpr int kHeight = 61;

// Smooth shading, sharp edges and noise, so that every band carries data.
std::string make_image(int numcmpts, int prec) {
  const int maxval = (1 << prec) - 1;
  uint32_t state = 12345u;
  return zortest::pnm(kWidth, kHeight, numcmpts, maxval, [&](int x, int y, int c) {
    state = state * 1664525u + 1013904223u;
    double v = 0.5 + 0.3 * std::sin(0.07 * x + 0.9 * c) * std::cos(0.05 * y - 0.4 * c);
    v += ((x / 19 + y / 13 + c) % 3 == 0) ? 0.15 : 0.0;
    v += ((state >> 8) % 1000) / 1000.0 * 0.1 - 0.05;
    const int s = static_cast<int>(v * maxval);
    return s < 0 ? 0 : (s > maxval ? maxval : s);
  });
}

enum Oracle {
  kSameStream,  // opj_decompress's decode of the same stream
  kUnshifted,   // the decodes of the same encode without the shift
};

struct Case {
  const char *name;
  const char *tool;  // the encoder
  int numcmpts, prec;
  int roicmpt, shift;
  std::vector<std::string> args;
  Oracle oracle;
};

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

const char kOpj[] = "opj_compress";
const char kGrk[] = "grk_compress";

// Both encoders accept shifts up to 37. Rows beyond opj_decompress's reach
// keep every pass or choose passes by quality (-q), so that the shift
// changes nothing else; rate targets (-r) count the header bits the shift
// adds and would choose other passes.
const Case kCases[] = {
    {"grk_grey8_u22", kGrk, 1, 8, 0, 22, {}, kSameStream},
    {"grk_grey8_u30", kGrk, 1, 8, 0, 30, {}, kSameStream},
    {"grk_grey8_u37", kGrk, 1, 8, 0, 37, {}, kUnshifted},
    {"grk_rgb8_u22", kGrk, 3, 8, 1, 22, {}, kSameStream},
    {"grk_rgb8_u37", kGrk, 3, 8, 0, 37, {}, kUnshifted},
    {"grk_grey16_u30", kGrk, 1, 16, 0, 30, {}, kSameStream},
    {"grk_grey16_u37", kGrk, 1, 16, 0, 37, {}, kUnshifted},
    {"grk_rgb16_u31", kGrk, 3, 16, 2, 31, {}, kUnshifted},
    {"grk_irrev_grey8_u22", kGrk, 1, 8, 0, 22, {"-I"}, kSameStream},
    {"grk_irrev_rgb8_u30", kGrk, 3, 8, 0, 30, {"-I"}, kSameStream},
    {"grk_irrev_rgb8_u37", kGrk, 3, 8, 0, 37, {"-I"}, kUnshifted},
    {"grk_irrev_grey16_u37", kGrk, 1, 16, 0, 37, {"-I"}, kUnshifted},
    {"grk_rate_grey8_u22", kGrk, 1, 8, 0, 22, {"-r", "20"}, kSameStream},
    {"grk_rate_rgb8_u30", kGrk, 3, 8, 0, 30, {"-r", "40,10,1"}, kSameStream},
    {"grk_rate_grey16_u30", kGrk, 1, 16, 0, 30, {"-r", "10"}, kSameStream},
    {"grk_irrev_rate_rgb8_u30", kGrk, 3, 8, 1, 30, {"-I", "-r", "20"}, kSameStream},
    {"grk_quality_rgb8_u37", kGrk, 3, 8, 0, 37, {"-q", "35"}, kUnshifted},
    {"grk_irrev_quality_grey8_u37", kGrk, 1, 8, 0, 37, {"-I", "-q", "35"}, kUnshifted},
    {"opj_irrev_grey8_u10", kOpj, 1, 8, 0, 10, {"-I"}, kSameStream},
    {"opj_rate_rgb8_u15", kOpj, 3, 8, 0, 15, {"-r", "20"}, kSameStream},
    {"opj_grey8_u22", kOpj, 1, 8, 0, 22, {}, kUnshifted},
    {"opj_grey8_u37", kOpj, 1, 8, 0, 37, {}, kUnshifted},
    {"opj_rgb8_u37", kOpj, 3, 8, 1, 37, {}, kUnshifted},
    {"opj_grey16_u37", kOpj, 1, 16, 0, 37, {}, kUnshifted},
    {"opj_allmodes_grey8_u30", kOpj, 1, 8, 0, 30, {"-M", "63"}, kUnshifted},
    {"opj_irrev_grey8_u37", kOpj, 1, 8, 0, 37, {"-I"}, kUnshifted},
    {"opj_irrev_rate_rgb8_u30", kOpj, 3, 8, 0, 30, {"-I", "-r", "20"}, kUnshifted},
    {"opj_rate_grey16_u37", kOpj, 1, 16, 0, 37, {"-r", "10"}, kUnshifted},
};

bool reversible(const Case &c) {
  for (const std::string &a : c.args) {
    if (a == "-I") return false;
  }
  return true;
}

// How far an irreversible decode may lie from opj_decompress's: that
// decoder's own rounding, as in the interoperability tests.
struct Tolerance {
  int64_t peak;
  double mse;
};
Tolerance tolerance(const Case &c) {
  if (reversible(c)) return {0, 0.0};
  return c.prec > 8 ? Tolerance{3, 0.5} : Tolerance{1, 0.005};
}

std::string encode(const Case &c, const zortest::TempDir &tmp, const std::string &src,
                   int shift, std::string *err) {
  const std::string stream = tmp.file("u" + std::to_string(shift) + ".j2k");
  std::vector<std::string> argv = {c.tool, "-i", src, "-o", stream};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  if (shift > 0) {
    argv.push_back(c.tool == std::string(kGrk) ? "-R" : "-ROI");
    argv.push_back("c=" + std::to_string(c.roicmpt) + ",U=" + std::to_string(shift));
  }
  const zortest::RunResult r = zortest::run(argv);
  if (r.status != 0) {
    *err = c.tool + std::string(" failed: ") + r.err + r.out;
    return "";
  }
  return stream;
}

bool zorvik_decode(const std::string &stream, const std::string &out,
                   std::vector<zortest::RefPlane> *planes, std::string *why) {
  const zortest::RunResult r =
      zortest::run({zortest::program("zorvik"), "-f", stream, "-T", "pnm", "-F", out});
  if (r.status != 0) {
    *why = "zorvik failed: " + r.err;
    return false;
  }
  return zortest::read_pnm(out, planes, why);
}

// opj_decompress writes one PGX file per component, named after it.
bool opj_decode(const std::string &stream, const zortest::TempDir &tmp, const std::string &name,
                int numcmpts, std::vector<zortest::RefPlane> *planes, std::string *why) {
  const zortest::RunResult r =
      zortest::run({"opj_decompress", "-i", stream, "-o", tmp.file(name + ".pgx")});
  if (r.status != 0) {
    *why = "opj_decompress failed: " + r.err + r.out;
    return false;
  }
  planes->resize(numcmpts);
  for (int k = 0; k < numcmpts; ++k) {
    if (!zortest::read_pgx(tmp.file(name + "_" + std::to_string(k) + ".pgx"), &(*planes)[k],
                           why)) {
      return false;
    }
  }
  return true;
}

void expect_close(const std::vector<zortest::RefPlane> &got,
                  const std::vector<zortest::RefPlane> &want, const Tolerance &tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < got.size(); ++k) {
    zortest::PlaneDiff diff;
    std::string why;
    ASSERT_TRUE(zortest::compare_planes(got[k], want[k], &diff, &why)) << why;
    EXPECT_LE(diff.peak, tol.peak) << "component " << k;
    EXPECT_LE(diff.mse, tol.mse) << "component " << k;
  }
}

class Roi : public ::testing::TestWithParam<Case> {};

TEST_P(Roi, DecodesAsOpjDecompress) {
  const Case &c = GetParam();
  if (!zortest::have_tool(c.tool)) GTEST_SKIP() << c.tool << " not installed";
  if (!zortest::have_tool("opj_decompress")) GTEST_SKIP() << "opj_decompress not installed";
  zortest::TempDir tmp;
  const std::string src = tmp.file(c.numcmpts == 1 ? "src.pgm" : "src.ppm");
  zortest::write_file(src, make_image(c.numcmpts, c.prec));
  std::string why;
  const std::string stream = encode(c, tmp, src, c.shift, &why);
  ASSERT_FALSE(stream.empty()) << why;
  std::vector<zortest::RefPlane> got, want;
  ASSERT_TRUE(zorvik_decode(stream, tmp.file("zorvik.pnm"), &got, &why)) << why;
  if (c.oracle == kSameStream) {
    ASSERT_TRUE(opj_decode(stream, tmp, "opj", c.numcmpts, &want, &why)) << why;
    expect_close(got, want, tolerance(c));
    return;
  }
  const std::string plain = encode(c, tmp, src, 0, &why);
  ASSERT_FALSE(plain.empty()) << why;
  std::vector<zortest::RefPlane> unshifted;
  ASSERT_TRUE(zorvik_decode(plain, tmp.file("plain.pnm"), &unshifted, &why)) << why;
  expect_close(got, unshifted, {0, 0.0});
  ASSERT_TRUE(opj_decode(plain, tmp, "opj", c.numcmpts, &want, &why)) << why;
  expect_close(got, want, tolerance(c));
}

INSTANTIATE_TEST_SUITE_P(Encoders, Roi, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The shift byte of the stream's RGN segment (the stream has fewer than 257
// components, so the segment is FF5E, length, component, style, shift).
size_t rgn_shift_offset(const std::string &stream) {
  const size_t pos = stream.find("\xff\x5e", 0, 2);
  return pos == std::string::npos || pos + 6 >= stream.size() ? std::string::npos : pos + 6;
}

// Every block of an opj_compress ROI stream is decoded lifted by the shift, so
// raising the shift in its RGN segment alone leaves a stream that decodes to
// the same samples, as long as no block needs more than the 63 bit-planes of
// 64-bit values. An 8-bit component has at most 11 bit-planes per band, so a
// shift of 52 always fits and the standard's largest, 255, never does.
TEST(RoiBound, ShiftsUpToSixtyThreePlanesDecodeAndLargerOnesAreRefused) {
  if (!zortest::have_tool(kOpj)) GTEST_SKIP() << kOpj << " not installed";
  zortest::TempDir tmp;
  const Case c = {"", kOpj, 1, 8, 0, 37, {}, kUnshifted};
  const std::string src = tmp.file("src.pgm");
  const std::string image = make_image(1, 8);
  zortest::write_file(src, image);
  std::string why;
  const std::string stream = encode(c, tmp, src, c.shift, &why);
  ASSERT_FALSE(stream.empty()) << why;
  const std::string bytes = zortest::read_file(stream);
  const size_t at = rgn_shift_offset(bytes);
  ASSERT_NE(at, std::string::npos) << "no RGN segment";
  ASSERT_EQ(static_cast<unsigned char>(bytes[at]), 37);
  std::vector<zortest::RefPlane> source;
  ASSERT_TRUE(zortest::read_pnm(src, &source, &why)) << why;

  bool refused = false;
  for (int shift = 37; shift <= 255; ++shift) {
    SCOPED_TRACE("shift " + std::to_string(shift));
    std::string patched = bytes;
    patched[at] = static_cast<char>(shift);
    const std::string path = tmp.file("patched.j2k");
    zortest::write_file(path, patched);
    const zortest::RunResult r = zortest::run(
        {zortest::program("zorvik"), "-f", path, "-T", "pnm", "-F", tmp.file("out.pnm")});
    if (r.status == 0) {
      // Once a shift is too large, every larger one is too.
      ASSERT_FALSE(refused) << "decoded after a smaller shift was refused";
      std::vector<zortest::RefPlane> got;
      ASSERT_TRUE(zortest::read_pnm(tmp.file("out.pnm"), &got, &why)) << why;
      expect_close(got, source, {0, 0.0});
    } else {
      ASSERT_GT(shift, 52) << r.err;
      const std::string msg = "error: ROI shift of " + std::to_string(shift) + " needs ";
      EXPECT_NE(r.err.find(msg), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("bit-planes in a code block; at most 63 can be decoded\n"),
                std::string::npos)
          << r.err;
      refused = true;
    }
  }
  EXPECT_TRUE(refused) << "a shift of 255 was decoded";
}

}  // namespace
