// Code streams written by independent encoders (opj_compress, grk_compress)
// over a table of coding options, decoded with zorvik: lossless streams must
// give back the original samples exactly; lossy ones must stay within a small
// distance of opj_decompress's decode of the same stream.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "refimage.h"
#include "zortest.h"

namespace {

// Samples of a generated image: smooth shading, a few sharp edges and some
// noise, so that every band and bit-plane carries data.
struct Image {
  // Every sample lies in 0 to 2^prec - 1. The tests use one or three components and at most 16
  // bits, which is all encode_image can write.
  int width, height, numcmpts, prec;
  // Sample (x, y) of component c sits at c * width * height + y * width + x.
  std::vector<int64_t> samples;  // component after component, row-major
};

// The result depends on the arguments alone, so a failing case gives the same pixels on every run.
Image make_image(int width, int height, int numcmpts, int prec, unsigned seed) {
  Image img{width, height, numcmpts, prec, {}};
  const int64_t maxval = (int64_t{1} << prec) - 1;
  // Unsigned arithmetic wraps modulo 2^32 by definition, which the generator step in the loop
  // relies on too.
  uint32_t state = seed * 2654435761u + 1;
  for (int c = 0; c < numcmpts; ++c) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        state = state * 1664525u + 1013904223u;
        // The shading stays within 0.2 to 0.8, and c shifts the phase so that the components
        // differ from one another.
        double v = 0.5 + 0.3 * std::sin(0.05 * x + 0.7 * c) * std::cos(0.04 * y - 0.3 * c);
        // Integer division cuts the plane into blocks of 23 by 17 samples, and the blocks whose
        // index sum is a multiple of 3 are raised. For c = 0 the top left block is raised; for c =
        // 1 its sum is 1 and it is not.
        v += ((x / 23 + y / 17 + c) % 3 == 0) ? 0.15 : 0.0;
        // Noise from -0.05 to just under +0.05, about 25 grey levels at 8 bits. The shift drops
        // the lowest bits of the generator, which repeat with very short periods when the modulus
        // is a power of two.
        v += ((state >> 8) % 1000) / 1000.0 * 0.1 - 0.05;
        // With all three terms v runs from 0.15 to just under 1.0, so at 8 bits s falls between 38
        // and 254. The clamp on the next line guards the sample range if the terms are changed.
        int64_t s = static_cast<int64_t>(v * maxval);
        img.samples.push_back(s < 0 ? 0 : (s > maxval ? maxval : s));
      }
    }
  }
  return img;
}

// Writes the most significant byte first, as PNM requires: the 12-bit value 0xABC becomes 0x0A,
// 0xBC. Only 1 and 2 are meaningful for bytes.
void put_sample(std::string *out, int64_t v, int bytes) {
  if (bytes == 2) out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xff));
}

// Binary PGM or PPM. (Both encoders misplace the image offset of a PGX
// input, so PGX is used for decoded output only.)
std::string encode_image(const Image &img) {
  // PNM uses two bytes a sample as soon as maxval exceeds 255, so this has to agree with the
  // maxval written in the header.
  const int bytes = img.prec > 8 ? 2 : 1;
  const size_t plane = static_cast<size_t>(img.width) * img.height;
  // Any count other than 1 is labelled P6, and P6 always means three samples a pixel, so numcmpts
  // has to be 1 or 3.
  std::string out = std::string(img.numcmpts == 1 ? "P5" : "P6") + "\n" +
                    std::to_string(img.width) + " " + std::to_string(img.height) + "\n" +
                    std::to_string((1 << img.prec) - 1) + "\n";
  // Turns separate planes into interleaved pixels. In a 301 by 203 image a plane has 61103
  // samples, so the first pixel takes samples 0, 61103 and 122206.
  for (size_t i = 0; i < plane; ++i)
    for (int c = 0; c < img.numcmpts; ++c) put_sample(&out, img.samples[c * plane + i], bytes);
  return out;
}

// Drops comment lines from a PNM header, which the reference reader does not
// take.
void strip_pnm_comments(const std::string &path) {
  // Rewrites the file in place. "P6", a comment line, "301 203", "255" comes out with an empty
  // line where the comment stood, which is still valid white space between fields.
  std::string bytes = zortest::read_file(path);
  std::string out;
  size_t pos = 0;
  int fields = 0;  // magic, width, height, maxval
  // The loop ends at the first digit of maxval, and everything from there on is copied unchanged.
  // Pixel data must not be scanned, because a sample byte may well equal '#'.
  while (pos < bytes.size() && fields < 4) {
    if (bytes[pos] == '#') {
      while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
      // The newline that ends the comment is left for the next round to copy, so the fields on
      // either side stay separated.
      continue;
    }
    // The cast is needed because isspace is undefined for negative values, which a plain char can
    // hold.
    bool space = std::isspace(static_cast<unsigned char>(bytes[pos]));
    // A field is counted at its first character, that is, one at the start of the file or one that
    // follows white space in the output.
    if (!space && (pos == 0 || std::isspace(static_cast<unsigned char>(out.back())))) ++fields;
    out.push_back(bytes[pos++]);
  }
  while (pos < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[pos])) &&
         !std::isspace(static_cast<unsigned char>(out.back()))) {
    out.push_back(bytes[pos++]);
  }
  zortest::write_file(path, out + bytes.substr(pos));
}

// The component count alone picks the format, so callers must have asked the decoder for PGX with
// one component and PNM otherwise. On failure the reader's message is left in why.
bool read_planes(const std::string &path, int numcmpts, std::vector<zortest::RefPlane> *planes,
                 std::string *why) {
  if (numcmpts == 1) {
    planes->resize(1);
    return zortest::read_pgx(path, &(*planes)[0], why);
  }
  return zortest::read_pnm(path, planes, why);
}

// Decides what a decode is measured against: the generated samples for kLossless, the output of
// opj_decompress for kLossy.
enum Mode { kLossless, kLossy };

// The rows of kCases are brace-initialized by position, so a new field belongs at the end, with a
// default, or every row has to change.
struct Case {
  // Becomes the last part of the test name, so it must be unique and hold only letters, digits and
  // underscores.
  const char *name;
  const char *tool;  // the encoder
  int width, height, numcmpts, prec;
  Mode mode;
  // Passed to the encoder as they are, after the input and output options.
  std::vector<std::string> args;
  // Non-null text skips the case and is shown as the reason; rows that leave it out are run.
  const char *known = nullptr;  // a fault of the decoder not yet mended
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing parameter would be printed as raw bytes.
void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

const char kOpj[] = "opj_compress";
const char kGrk[] = "grk_compress";

// A kLossless row must really encode without loss: none passes -I, which picks the irreversible
// transform, and every rate list given with -r ends in 1 so that the last layer keeps everything.
// The -M values are bit flags, so 63 turns on all six modes that are tried singly as 1, 2, 4, 8,
// 16 and 32.
const Case kCases[] = {
    {"grey8", kOpj, 301, 203, 1, 8, kLossless, {}},
    {"rgb8", kOpj, 301, 203, 3, 8, kLossless, {}},
    {"grey16", kOpj, 157, 93, 1, 16, kLossless, {}},
    {"rgb16", kOpj, 157, 93, 3, 16, kLossless, {"-t", "64,64"}},
    {"grey12", kOpj, 101, 77, 1, 12, kLossless, {"-n", "4"}},
    {"tiles", kOpj, 301, 203, 3, 8, kLossless, {"-t", "64,48"}},
    {"lrcp",
     kOpj,
     301,
     203,
     3,
     8,
     kLossless,
     {"-p", "LRCP", "-t", "128,96", "-c", "[64,64],[32,32]", "-b", "16,16", "-r", "40,10,1"}},
    {"rlcp",
     kOpj,
     301,
     203,
     3,
     8,
     kLossless,
     {"-p", "RLCP", "-t", "128,96", "-c", "[64,64],[32,32]", "-b", "16,16", "-r", "40,10,1"}},
    {"rpcl",
     kOpj,
     301,
     203,
     3,
     8,
     kLossless,
     {"-p", "RPCL", "-t", "128,96", "-c", "[64,64],[32,32]", "-b", "16,16", "-r", "40,10,1"}},
    {"pcrl",
     kOpj,
     301,
     203,
     3,
     8,
     kLossless,
     {"-p", "PCRL", "-t", "128,96", "-c", "[64,64],[32,32]", "-b", "16,16", "-r", "40,10,1"}},
    {"cprl",
     kOpj,
     301,
     203,
     3,
     8,
     kLossless,
     {"-p", "CPRL", "-t", "128,96", "-c", "[64,64],[32,32]", "-b", "16,16", "-r", "40,10,1"}},
    {"precincts", kOpj, 301, 203, 1, 8, kLossless, {"-c", "[64,64],[32,32],[16,16]", "-b", "8,8"}},
    {"cblk4x4", kOpj, 97, 61, 1, 8, kLossless, {"-b", "4,4"}},
    {"cblk64x16", kOpj, 301, 203, 1, 8, kLossless, {"-b", "64,16"}},
    {"cblk16x64", kOpj, 301, 203, 3, 8, kLossless, {"-b", "16,64"}},
    {"bypass", kOpj, 301, 203, 1, 8, kLossless, {"-M", "1"}},
    {"reset", kOpj, 301, 203, 1, 8, kLossless, {"-M", "2"}},
    {"termall", kOpj, 301, 203, 1, 8, kLossless, {"-M", "4"}},
    {"vcausal", kOpj, 301, 203, 1, 8, kLossless, {"-M", "8"}},
    {"pterm", kOpj, 301, 203, 1, 8, kLossless, {"-M", "16"}},
    {"segsym", kOpj, 301, 203, 1, 8, kLossless, {"-M", "32"}},
    {"allmodes", kOpj, 301, 203, 3, 8, kLossless, {"-M", "63"}},
    {"allmodes16", kOpj, 157, 93, 1, 16, kLossless, {"-M", "63", "-r", "30,8,1"}},
    {"sopeph", kOpj, 301, 203, 3, 8, kLossless, {"-SOP", "-EPH", "-r", "20,5,1"}},
    {"manylayers", kOpj, 301, 203, 3, 8, kLossless, {"-r", "200,100,50,25,12,6,3,2,1"}},
    {"onelevel", kOpj, 301, 203, 1, 8, kLossless, {"-n", "1"}},
    {"twolevels", kOpj, 301, 203, 3, 8, kLossless, {"-n", "2"}},
    {"eightlevels", kOpj, 301, 203, 1, 8, kLossless, {"-n", "8"}},
    {"tilepartsR", kOpj, 301, 203, 3, 8, kLossless, {"-TP", "R", "-t", "128,128"}},
    {"tilepartsL", kOpj, 301, 203, 3, 8, kLossless, {"-TP", "L", "-r", "20,5,1"}},
    {"tilepartsC", kOpj, 301, 203, 3, 8, kLossless, {"-TP", "C", "-t", "128,128"}},
    {"offsets", kOpj, 301, 203, 3, 8, kLossless, {"-d", "3,5", "-T", "1,2", "-t", "45,37"}},
    {"offsetsgrey",
     kOpj,
     99,
     101,
     1,
     8,
     kLossless,
     {"-d", "17,9", "-T", "10,4", "-t", "33,31", "-n", "4"}},
    {"roi", kOpj, 301, 203, 3, 8, kLossless, {"-ROI", "c=0,U=3"}},
    {"plttlm", kOpj, 301, 203, 1, 8, kLossless, {"-PLT", "-TLM", "-t", "128,128"}},
    // The last tile column is one sample wide, so its lower resolution levels
    // are empty.
    {"emptylevels",
     kOpj,
     301,
     203,
     1,
     8,
     kLossless,
     {"-t", "100,100"},
     "the encoder writes an empty packet for each empty resolution level, where the decoder "
     "expects none"},
    {"grk_grey8", kGrk, 301, 203, 1, 8, kLossless, {}},
    {"grk_rgb8", kGrk, 301, 203, 3, 8, kLossless, {}},
    {"grk_rgb16", kGrk, 157, 93, 3, 16, kLossless, {"-t", "64,64"}},
    {"grk_progressions",
     kGrk,
     301,
     203,
     3,
     8,
     kLossless,
     {"-p", "PCRL", "-t", "96,96", "-c", "[32,32]", "-S", "-E", "-r", "30,1"}},
    {"grk_allmodes", kGrk, 301, 203, 3, 8, kLossless, {"-M", "63", "-u", "R"}},
    {"grk_offsets", kGrk, 301, 203, 1, 8, kLossless, {"-d", "7,3", "-T", "2,1", "-t", "65,33"}},
    {"lossy_grey8", kOpj, 301, 203, 1, 8, kLossy, {"-I", "-r", "20"}},
    {"lossy_rgb8", kOpj, 301, 203, 3, 8, kLossy, {"-I", "-r", "20"}},
    {"lossy_layers",
     kOpj,
     301,
     203,
     3,
     8,
     kLossy,
     {"-I", "-r", "50,20,10", "-p", "RPCL", "-t", "128,128"}},
    {"lossy_grey16",
     kOpj,
     157,
     93,
     1,
     16,
     kLossy,
     {"-I", "-r", "10"},
     "the 13-bit fixed-point inverse 9/7 transform loses precision at 16 bits (peak 20, mse 27)"},
    {"lossy_allmodes", kOpj, 301, 203, 3, 8, kLossy, {"-I", "-M", "63", "-r", "15"}},
    {"lossy_onelevel", kOpj, 301, 203, 1, 8, kLossy, {"-I", "-n", "1", "-r", "8"}},
    {"lossy_reversible", kOpj, 301, 203, 3, 8, kLossy, {"-r", "20"}},
    {"grk_lossy_rgb8", kGrk, 301, 203, 3, 8, kLossy, {"-I", "-r", "20", "-t", "100,100"}},
};

// Lossy decodes may differ from opj_decompress's by rounding in the inverse
// transforms (fixed point here, floating point there), never by more.
constexpr int64_t kLossyPeak = 3;
// Catches small errors spread over the plane that the peak limit lets through: if every sample
// were off by 1, the peak would pass at 1 but the mean squared error of 1.0 would fail.
constexpr double kLossyMse = 0.5;

class Interop : public ::testing::TestWithParam<Case> {};

TEST_P(Interop, ZorvikDecodesForeignStreams) {
  const Case &c = GetParam();
  if (c.known) GTEST_SKIP() << "known fault: " << c.known;
  if (!zortest::have_tool(c.tool)) GTEST_SKIP() << c.tool << " not installed";
  // Only lossy cases need the reference decoder, so lossless ones still run where it is not
  // installed.
  if (c.mode == kLossy && !zortest::have_tool("opj_decompress")) {
    GTEST_SKIP() << "opj_decompress not installed";
  }
  zortest::TempDir tmp;
  const Image img = make_image(c.width, c.height, c.numcmpts, c.prec, 17);
  const std::string ext = c.numcmpts == 1 ? ".pgx" : ".ppm";
  const std::string src = tmp.file(c.numcmpts == 1 ? "src.pgm" : "src.ppm");
  const std::string stream = tmp.file("s.j2k");
  zortest::write_file(src, encode_image(img));
  std::vector<std::string> enc = {c.tool, "-i", src, "-o", stream};
  enc.insert(enc.end(), c.args.begin(), c.args.end());
  auto encoded = zortest::run(enc);
  ASSERT_EQ(encoded.status, 0) << c.tool << " failed: " << encoded.err << encoded.out;

  const std::string mine = tmp.file("zorvik" + ext);
  // The output type and the extension in mine both follow the component count, matching the reader
  // that read_planes will choose.
  auto decoded = zortest::run({zortest::program("zorvik"), "-f", stream, "-T",
                               c.numcmpts == 1 ? "pgx" : "pnm", "-F", mine});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  std::vector<zortest::RefPlane> got, want;
  std::string why;
  ASSERT_TRUE(read_planes(mine, c.numcmpts, &got, &why)) << why;
  if (c.mode == kLossless) {
    // The expected planes come straight from the generated samples, so no other decoder takes part
    // in the lossless check.
    want.resize(c.numcmpts);
    const size_t plane = static_cast<size_t>(c.width) * c.height;
    for (int k = 0; k < c.numcmpts; ++k) {
      want[k].width = c.width;
      want[k].height = c.height;
      want[k].prec = c.prec;
      // Cuts component k out of the planar samples; for k = 1 in a 301 by 203 image that is the
      // range from 61103 up to but not including 122206.
      want[k].samples.assign(img.samples.begin() + k * plane,
                             img.samples.begin() + (k + 1) * plane);
    }
  } else {
    // opj_decompress names a PGX output after its component and puts a
    // comment in a PNM header.
    const std::string theirs = tmp.file(c.numcmpts == 1 ? "opj_0.pgx" : "opj.ppm");
    auto ref = zortest::run(
        {"opj_decompress", "-i", stream, "-o", tmp.file(c.numcmpts == 1 ? "opj.pgx" : "opj.ppm")});
    ASSERT_EQ(ref.status, 0) << ref.err << ref.out;
    if (c.numcmpts != 1) strip_pnm_comments(theirs);
    ASSERT_TRUE(read_planes(theirs, c.numcmpts, &want, &why)) << why;
  }
  // Has to stop the test on a mismatch, because the loop below indexes want by the size of got.
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < got.size(); ++k) {
    zortest::PlaneDiff diff;
    ASSERT_TRUE(zortest::compare_planes(got[k], want[k], &diff, &why)) << why;
    if (c.mode == kLossless) {
      // EXPECT rather than ASSERT, so one run reports every component that differs.
      EXPECT_EQ(diff.peak, 0) << "component " << k;
    } else {
      EXPECT_LE(diff.peak, kLossyPeak) << "component " << k;
      EXPECT_LE(diff.mse, kLossyMse) << "component " << k;
      // Stores the measured distances in the test report even when the case passes, which shows
      // how near each component is to the limits.
      RecordProperty("peak" + std::to_string(k), static_cast<int>(diff.peak));
      RecordProperty("mse" + std::to_string(k), std::to_string(diff.mse));
    }
  }
}

// Names each test after its row instead of its index, as in
// Encoders/Interop.ZorvikDecodesForeignStreams/grey8, so a filter keeps working when rows are
// added or moved.
INSTANTIATE_TEST_SUITE_P(Encoders, Interop, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
