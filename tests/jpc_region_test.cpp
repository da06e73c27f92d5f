// Region and tile decoding: for a table of generated code streams (tiled and
// untiled, with and without precincts, several progressions, both wavelets,
// odd image and tile offsets), every region and tile decode at reduce 0 to 2
// must equal the same window cut out of the whole decode, sample for sample,
// and agree with opj_decompress -d / -t / -r (exactly for reversible streams,
// within the interoperability tolerance otherwise).
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "refimage.h"
#include "zortest.h"

namespace {

// One generated stream. The offset and tile fields repeat what args tell the encoder, because the
// test works out its windows from them and does not parse the stream; a case whose fields and
// arguments disagree compares the wrong samples. A tilew of 0 stands for an untiled image.
struct Case {
  const char *name;
  const char *tool;  // "zorvik" or "opj_compress"
  int numcmpts;
  bool lossless;
  std::vector<std::string> args;  // encoder arguments (zorvik: -O options)
  int xoff, yoff;                 // image area offset on the reference grid
  int tilex0, tiley0, tilew, tileh;  // tile grid (0 width: one tile)
};

// Neither side is a multiple of a tile size used below, so the last tiles are cut short, and being
// odd both sides round up when reduced: 203 columns without an offset become 102 at reduce 1.
// RegionErrors spells out 203 and 177 in its expected messages, so a change here has to be made
// there too.
constexpr int kWidth = 203, kHeight = 177;  // the image, offsets excluded

// Each row gives its geometry twice, once in the encoder's arguments and once in the trailing
// numbers: "-d 3,5" and "-T 1,2" of the opj_compress case return as 3, 5, 1, 2. The lossless flag
// decides whether opj_decompress must be matched exactly or within the tolerance.
const Case kCases[] = {
    {"zorvik_untiled_53", "zorvik", 1, true, {"mode=int"}, 0, 0, 0, 0, 0, 0},
    {"zorvik_tiled_53_rpcl_prc",
     "zorvik",
     1,
     true,
     {"mode=int", "tilewidth=64", "tileheight=48", "prg=rpcl", "prcwidth=32", "prcheight=32",
      "numrlvls=4"},
     0,
     0,
     0,
     0,
     64,
     48},
    {"zorvik_tiled_97_rgb_offsets",
     "zorvik",
     3,
     false,
     {"mode=real", "rate=0.3", "tilewidth=50", "tileheight=40", "imgareatlx=7", "imgareatly=5",
      "tilegrdtlx=3", "tilegrdtly=2", "prg=pcrl", "numrlvls=5"},
     7,
     5,
     3,
     2,
     50,
     40},
    {"zorvik_tiled_53_rgb_cprl",
     "zorvik",
     3,
     true,
     {"mode=int", "tilewidth=80", "tileheight=80", "prg=cprl", "numrlvls=3"},
     0,
     0,
     0,
     0,
     80,
     80},
    {"opj_tiled_53_rpcl_prc_offsets",
     "opj_compress",
     1,
     true,
     {"-t", "64,48", "-n", "4", "-d", "3,5", "-T", "1,2", "-p", "RPCL", "-c",
      "[32,32],[64,64]"},
     3,
     5,
     1,
     2,
     64,
     48},
    {"opj_tiled_97_lrcp_layers",
     "opj_compress",
     1,
     false,
     {"-I", "-t", "60,70", "-n", "3", "-r", "40,10", "-p", "LRCP"},
     0,
     0,
     0,
     0,
     60,
     70},
    {"opj_untiled_97_rgb_prc",
     "opj_compress",
     3,
     false,
     {"-I", "-n", "6", "-r", "20", "-p", "RLCP", "-c", "[64,64],[32,32]", "-b", "16,16"},
     0,
     0,
     0,
     0,
     0,
     0},
    {"opj_tiled_53_rgb_pcrl_tileparts",
     "opj_compress",
     3,
     true,
     {"-t", "96,64", "-n", "4", "-p", "PCRL", "-TP", "R"},
     0,
     0,
     0,
     0,
     96,
     64},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of the struct's raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Grey or RGB samples with edges and noise, so that every band carries data.
std::string make_pnm(int numcmpts) {
  // The fixed seed makes the noise the same on every run. The generator steps once per sample, so
  // the noise depends on the order in which samples are asked for, not on their coordinates.
  uint32_t state = 12345;
  return zortest::pnm(kWidth, kHeight, numcmpts, 255, [&](int x, int y, int c) {
    state = state * 1664525u + 1013904223u;
    // The sum stays within 0.15 and just under 1.0: 0.5 less 0.3 and 0.05 at the bottom, 0.5 plus
    // 0.3, 0.15 and 0.0499 at the top. Samples thus run from 38 to 254, and the clamp below
    // matters only if these amplitudes are raised.
    double v = 0.5 + 0.3 * std::sin(0.07 * x + c) * std::cos(0.05 * y - 0.4 * c);
    v += ((x / 19 + y / 13 + c) % 3 == 0) ? 0.15 : 0.0;
    // Noise of -0.05 to just under 0.05. The low eight bits are shifted out because the low bits
    // of a generator modulo a power of two repeat with short periods.
    v += ((state >> 8) % 1000) / 1000.0 * 0.1 - 0.05;
    const int s = static_cast<int>(v * 255);
    return s < 0 ? 0 : (s > 255 ? 255 : s);
  });
}

// Drops comment lines from a PNM header, which the reference reader does not
// take.
void strip_pnm_comments(const std::string &path) {
  const std::string bytes = zortest::read_file(path);
  std::string out;
  size_t pos = 0;
  int fields = 0;
  // fields counts the tokens begun so far: magic, width, height and maximum. The loop ends on the
  // first character of the fourth, so a sample byte that happens to equal '#' is not mistaken for
  // a comment.
  while (pos < bytes.size() && fields < 4) {
    // The skip stops at the newline and leaves it to be copied, so the tokens on either side of a
    // comment stay apart.
    if (bytes[pos] == '#') {
      while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
      continue;
    }
    const bool space = std::isspace(static_cast<unsigned char>(bytes[pos]));
    // A token begins where a non-space follows a space already copied. Looking at out instead of
    // bytes leaves the dropped comment text out of the decision, and testing pos first avoids
    // calling back() on the empty string at the first byte.
    if (!space && (pos == 0 || std::isspace(static_cast<unsigned char>(out.back())))) ++fields;
    out.push_back(bytes[pos++]);
  }
  while (pos < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[pos])) &&
         !std::isspace(static_cast<unsigned char>(out.back()))) {
    out.push_back(bytes[pos++]);
  }
  // The rest, binary samples included, is copied untouched.
  out.append(bytes, pos, std::string::npos);
  zortest::write_file(path, out);
}

// Reads a decoder's output in the format the tests ask for: a PNM file for several components, a
// PGX file for one. Returns false with the reason in *why. With one component, planes has one
// entry even if the read fails, so its size does not prove success.
bool read_planes(const std::string &path, int numcmpts, std::vector<zortest::RefPlane> *planes,
                 std::string *why) {
  if (numcmpts > 1) return zortest::read_pnm(path, planes, why);
  planes->resize(1);
  return zortest::read_pgx(path, &(*planes)[0], why);
}

// Rounds up for a >= 0 and b > 0, as with ceildiv(203, 4) = 206 / 4 = 51. Integer division
// truncates towards zero, so a negative a could give a wrong result; callers pass grid
// coordinates, which are not negative.
int64_t ceildiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// The window [x0, x1) x [y0, y1) of the reference grid cut out of a whole
// decode at reduce r (components not subsampled).
zortest::RefPlane cut(const zortest::RefPlane &full, const Case &c, int r, int64_t x0, int64_t y0,
                      int64_t x1, int64_t y1) {
  // Both window edges and the image origin are rounded up on the grid before they are subtracted;
  // rounding the difference instead can be off by one. With xoff 3 and r 1, x from 16 to 153 gives
  // 8 - 2 = 6 to 77 - 2 = 75, a width of 69, whereas ceildiv(16 - 3, 2) would start at 7. The
  // window must lie within the image, since the copy below does not check its indices.
  const int64_t s = int64_t{1} << r;
  const int64_t ox = ceildiv(c.xoff, s), oy = ceildiv(c.yoff, s);
  const int64_t cx0 = ceildiv(x0, s) - ox, cy0 = ceildiv(y0, s) - oy;
  const int64_t cx1 = ceildiv(x1, s) - ox, cy1 = ceildiv(y1, s) - oy;
  zortest::RefPlane out;
  out.width = static_cast<int>(cx1 - cx0);
  out.height = static_cast<int>(cy1 - cy0);
  out.prec = full.prec;
  out.sgnd = full.sgnd;
  for (int64_t y = cy0; y < cy1; ++y) {
    for (int64_t x = cx0; x < cx1; ++x) {
      out.samples.push_back(full.samples[static_cast<size_t>(y * full.width + x)]);
    }
  }
  return out;
}

// The coordinates are filled in for tile windows as well, because cut() needs them to find the
// expected samples; tile only changes which option the decoders are given.
struct Window {
  int64_t x0, y0, x1, y1;
  int tile;  // >= 0: the tile option instead of region
};

// SetUp encodes the case's image into stream_, and the two helpers then decode that stream as
// often as the test asks. Each helper reuses one output name within tmp_, so a decode has to be
// read into planes before the next one replaces it, which the helpers do themselves.
class Region : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case &c = GetParam();
    // A skip or a fatal failure in SetUp keeps the test body from running, so the body can rely on
    // stream_ existing.
    if (std::string(c.tool) != "zorvik" && !zortest::have_tool(c.tool)) {
      GTEST_SKIP() << c.tool << " not installed";
    }
    const std::string src = tmp_.file(c.numcmpts == 1 ? "src.pgm" : "src.ppm");
    zortest::write_file(src, make_pnm(c.numcmpts));
    stream_ = tmp_.file("s.j2k");
    std::vector<std::string> enc;
    if (std::string(c.tool) == "zorvik") {
      enc = {zortest::program("zorvik"), "-f", src, "-F", stream_, "-T", "jpc"};
      for (const std::string &a : c.args) {
        enc.push_back("-O");
        enc.push_back(a);
      }
    } else {
      enc = {c.tool, "-i", src, "-o", stream_};
      enc.insert(enc.end(), c.args.begin(), c.args.end());
    }
    const auto encoded = zortest::run(enc);
    ASSERT_EQ(encoded.status, 0) << encoded.err << encoded.out;
  }

  // Decodes with zorvik under the given options into planes.
  void zorvik(const std::vector<std::string> &opts, std::vector<zortest::RefPlane> *planes) {
    const Case &c = GetParam();
    const std::string out = tmp_.file(c.numcmpts == 1 ? "z.pgx" : "z.ppm");
    std::vector<std::string> argv = {zortest::program("zorvik"), "-f", stream_, "-t", "jpc",
                                     "-T", c.numcmpts == 1 ? "pgx" : "pnm", "-F", out};
    for (const std::string &o : opts) {
      argv.push_back("-o");
      argv.push_back(o);
    }
    const auto res = zortest::run(argv);
    // A failed ASSERT leaves only this helper, not the test that called it. If the run fails,
    // planes stays as empty as it was passed in, and the caller's check of the plane count then
    // ends the test.
    ASSERT_EQ(res.status, 0) << res.err;
    std::string why;
    ASSERT_TRUE(read_planes(out, c.numcmpts, planes, &why)) << why;
  }

  // The same decode by opj_decompress.
  void opj(const std::vector<std::string> &args, std::vector<zortest::RefPlane> *planes) {
    const Case &c = GetParam();
    // opj_decompress chooses its output format by the file's extension.
    const std::string out = tmp_.file(c.numcmpts == 1 ? "o.pgx" : "o.ppm");
    std::vector<std::string> argv = {"opj_decompress", "-i", stream_, "-o", out};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto res = zortest::run(argv);
    ASSERT_EQ(res.status, 0) << res.err << res.out;
    // For PGX the tool writes a file per component and puts the component's index into the name,
    // so o.pgx arrives as o_0.pgx.
    const std::string theirs = c.numcmpts == 1 ? tmp_.file("o_0.pgx") : out;
    if (c.numcmpts != 1) strip_pnm_comments(theirs);
    std::string why;
    ASSERT_TRUE(read_planes(theirs, c.numcmpts, planes, &why)) << why;
  }

  zortest::TempDir tmp_;
  std::string stream_;
};

TEST_P(Region, WindowsEqualTheWholeDecodeAndOpenJpeg) {
  const Case &c = GetParam();
  // Exclusive ends of the image area on the reference grid, offsets included.
  const int64_t xend = c.xoff + kWidth, yend = c.yoff + kHeight;
  // Windows are in full-resolution grid coordinates at every reduction. The narrow column must
  // still hold samples at reduce 2: with xoff 0, x from 61 to 66 becomes 16 to 17, a single
  // column, and it crosses the tile border at 64 where tiles are 64 wide.
  std::vector<Window> windows = {
      {c.xoff, c.yoff, xend, yend, -1},                       // the whole image
      {c.xoff + 13, c.yoff + 21, c.xoff + 150, c.yoff + 99, -1},  // across tile borders
      {xend - 37, yend - 29, xend, yend, -1},                 // the far corner
      {c.xoff + 61, c.yoff + 3, c.xoff + 66, c.yoff + 170, -1},   // a narrow column
  };
  const bool tiled = c.tilew > 0;
  // Tiles are counted from the tile grid's origin, not from the image's. For the case with offsets
  // 7,5 and grid origin 3,2 that is ceildiv(210 - 3, 50) = 5 across and ceildiv(182 - 2, 40) = 5
  // down.
  const int across = tiled ? static_cast<int>(ceildiv(xend - c.tilex0, c.tilew)) : 1;
  const int down = tiled ? static_cast<int>(ceildiv(yend - c.tiley0, c.tileh)) : 1;
  // The first tile, the last one and the one diagonally below the first, numbered row by row: 0,
  // 24 and 6 in a grid of 5 x 5. If there is no such diagonal tile, tile 0 is simply tried again,
  // as in the untiled cases.
  for (int t : {0, across * down - 1, across + 1 < across * down ? across + 1 : 0}) {
    const int64_t col = t % across, row = t / across;
    const int64_t tw = tiled ? c.tilew : xend, th = tiled ? c.tileh : yend;
    const int64_t tx0 = tiled ? c.tilex0 : 0, ty0 = tiled ? c.tiley0 : 0;
    // Border tiles are clipped to the image area: tile 0 of the grid at 3,2 with 50 x 40 tiles
    // covers 7,5 to 53,42 when the image starts at 7,5.
    windows.push_back({std::max<int64_t>(tx0 + col * tw, c.xoff),
                       std::max<int64_t>(ty0 + row * th, c.yoff),
                       std::min<int64_t>(tx0 + (col + 1) * tw, xend),
                       std::min<int64_t>(ty0 + (row + 1) * th, yend), t});
  }
  const bool withopj = zortest::have_tool("opj_decompress");
  // The opj_compress case with "-n 3" has three resolutions, so 2 is the largest reduction it
  // allows.
  for (int r = 0; r <= 2; ++r) {
    std::vector<zortest::RefPlane> full;
    // One whole decode per reduction serves as the reference for all windows below.
    zorvik({"reduce=" + std::to_string(r)}, &full);
    ASSERT_EQ(static_cast<int>(full.size()), c.numcmpts);
    for (const Window &w : windows) {
      const std::string what =
          (w.tile >= 0 ? "tile " + std::to_string(w.tile)
                       : "region " + std::to_string(w.x0) + "," + std::to_string(w.y0) + "," +
                             std::to_string(w.x1) + "," + std::to_string(w.y1)) +
          " reduce " + std::to_string(r);
      SCOPED_TRACE(what);
      const std::string opt = w.tile >= 0 ? "tile=" + std::to_string(w.tile)
                                          : "region=" + std::to_string(w.x0) + "," +
                                                std::to_string(w.y0) + "," + std::to_string(w.x1) +
                                                "," + std::to_string(w.y1);
      std::vector<zortest::RefPlane> got;
      zorvik({opt, "reduce=" + std::to_string(r)}, &got);
      ASSERT_EQ(got.size(), full.size());
      for (size_t k = 0; k < got.size(); ++k) {
        const zortest::RefPlane want = cut(full[k], c, r, w.x0, w.y0, w.x1, w.y1);
        zortest::PlaneDiff diff;
        std::string why;
        ASSERT_TRUE(zortest::compare_planes(got[k], want, &diff, &why)) << why;
        // No difference is allowed for irreversible streams either, as both sides come from the
        // same decoder; the tolerance further down is for the other decoder only.
        EXPECT_EQ(diff.peak, 0) << "component " << k;
      }
      // Without opj_decompress the comparison with the whole decode above has still been made, so
      // the test goes on instead of being skipped.
      if (!withopj) continue;
      std::vector<zortest::RefPlane> theirs;
      std::vector<std::string> args = {"-r", std::to_string(r)};
      if (w.tile >= 0) {
        args.insert(args.end(), {"-t", std::to_string(w.tile)});
      } else {
        args.insert(args.end(), {"-d", std::to_string(w.x0) + "," + std::to_string(w.y0) + "," +
                                           std::to_string(w.x1) + "," + std::to_string(w.y1)});
      }
      opj(args, &theirs);
      ASSERT_EQ(theirs.size(), got.size());
      for (size_t k = 0; k < got.size(); ++k) {
        zortest::PlaneDiff diff;
        std::string why;
        ASSERT_TRUE(zortest::compare_planes(got[k], theirs[k], &diff, &why)) << why;
        // The interoperability tolerance of 8-bit irreversible streams.
        EXPECT_LE(diff.peak, c.lossless ? 0 : 1) << "component " << k;
        // Where each differing sample is off by one, a mean squared error of 0.005 allows one
        // sample in 200, or about 179 of the 35931 in a full plane.
        EXPECT_LE(diff.mse, c.lossless ? 0.0 : 0.005) << "component " << k;
      }
    }
  }
}

// GoogleTest accepts only letters, digits and underscores in these names and requires them to be
// unique, which binds the names in kCases.
INSTANTIATE_TEST_SUITE_P(Streams, Region, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The conformance code streams (subsampled components, PPM and PPT packet
// headers, many tile-parts, odd offsets): a region decode of each component
// equals the same window cut out of its whole decode.
class RegionConformance : public ::testing::TestWithParam<const char *> {};

TEST_P(RegionConformance, WindowsEqualTheWholeDecode) {
  const std::string dir = zortest::conformance_dir() + "/codestreams";
  const std::vector<std::string> names = {GetParam()};
  zortest::TempDir tmp;
  // Counts the component comparisons that reached their end; if it stays 0 the test reports itself
  // as skipped, not as passed.
  int checked = 0;
  for (const std::string &name : names) {
    const std::string path = dir + "/" + name + ".j2k";
    const std::string bytes = zortest::read_file(path);
    if (bytes.size() < 40 + 3) continue;
    SCOPED_TRACE(name);
    // Reads a big-endian 32-bit field. The cast to uint8_t comes before the widening, since a char
    // of 0x80 or more could otherwise extend its sign over the higher bytes.
    const auto u32 = [&](size_t at) {
      return (int64_t{static_cast<uint8_t>(bytes[at])} << 24) |
             (int64_t{static_cast<uint8_t>(bytes[at + 1])} << 16) |
             (int64_t{static_cast<uint8_t>(bytes[at + 2])} << 8) |
             int64_t{static_cast<uint8_t>(bytes[at + 3])};
    };
    // SOC, then SIZ: Lsiz Rsiz Xsiz Ysiz XOsiz YOsiz ... Csiz, components.
    const int64_t xend = u32(8), yend = u32(12), xoff = u32(16), yoff = u32(20);
    // The 4-byte fields that start at offset 8 end at 40, where the 2-byte component count lies.
    // From 42 on each component takes three bytes, of which the second and third are its
    // horizontal and vertical steps, read below.
    const int numcmpts = (static_cast<uint8_t>(bytes[40]) << 8) | static_cast<uint8_t>(bytes[41]);
    // A window inside the image that holds at least one grid point even for a tiny image, thanks
    // to the + 1 and the max. A 128 x 128 image without offsets gives x from 32 to 97 and y from
    // 42 to 103.
    const int64_t x0 = xoff + (xend - xoff) / 4, y0 = yoff + (yend - yoff) / 3;
    const int64_t x1 = std::min(xend, xoff + 3 * (xend - xoff) / 4 + 1);
    const int64_t y1 = std::max(y0 + 1, yend - (yend - yoff) / 5);
    const std::string region = "region=" + std::to_string(x0) + "," + std::to_string(y0) + "," +
                               std::to_string(x1) + "," + std::to_string(y1);
    for (int r = 0; r <= 1; ++r) {
      for (int k = 0; k < std::min(numcmpts, 4); ++k) {
        const int hstep = static_cast<uint8_t>(bytes[42 + 3 * k + 1]);
        const int vstep = static_cast<uint8_t>(bytes[42 + 3 * k + 2]);
        // Subsampling and reduction are merged into one divisor. Rounding up once by the product
        // equals rounding up by each factor in turn, so a step of 2 at reduce 1 is a single
        // division by 4.
        const int64_t hs = int64_t{hstep} << r, vs = int64_t{vstep} << r;
        std::vector<zortest::RefPlane> planes(2);
        // Run 0 decodes the whole component, run 1 the region. Both write c.pgx, so each result is
        // read before the next run overwrites it.
        for (int which = 0; which < 2; ++which) {
          std::vector<std::string> argv = {zortest::program("zorvik"), "-f", path, "-T", "pgx",
                                           "-F", tmp.file("c.pgx"), "--cmptno", std::to_string(k),
                                           "-o", "reduce=" + std::to_string(r)};
          if (which) argv.insert(argv.end(), {"-o", region});
          const auto res = zortest::run(argv);
          ASSERT_EQ(res.status, 0) << res.err;
          std::string why;
          ASSERT_TRUE(zortest::read_pgx(tmp.file("c.pgx"), &planes[which], &why)) << why;
        }
        const zortest::RefPlane &full = planes[0];
        // The window's origin within the whole plane, found as in cut() but with the component's
        // own steps. The image offset cancels out of the width and height.
        const int64_t cx0 = ceildiv(x0, hs) - ceildiv(xoff, hs);
        const int64_t cy0 = ceildiv(y0, vs) - ceildiv(yoff, vs);
        const int64_t cw = ceildiv(x1, hs) - ceildiv(x0, hs);
        const int64_t ch = ceildiv(y1, vs) - ceildiv(y0, vs);
        // The size has to match before the samples are compared, because cw is used as the row
        // stride of the region's plane.
        ASSERT_EQ(planes[1].width, cw) << "component " << k << " reduce " << r;
        ASSERT_EQ(planes[1].height, ch) << "component " << k << " reduce " << r;
        // Mismatches are summed so that a bad window gives one failure, not one per sample.
        int64_t bad = 0;
        for (int64_t y = 0; y < ch; ++y) {
          for (int64_t x = 0; x < cw; ++x) {
            bad += planes[1].samples[static_cast<size_t>(y * cw + x)] !=
                   full.samples[static_cast<size_t>((cy0 + y) * full.width + cx0 + x)];
          }
        }
        EXPECT_EQ(bad, 0) << "component " << k << " reduce " << r;
        ++checked;
      }
    }
  }
  if (!checked) GTEST_SKIP() << "no conformance code stream " << GetParam() << " in " << dir;
}

// Each stream is a test of its own, so one that cannot be checked skips only itself.
INSTANTIATE_TEST_SUITE_P(Streams, RegionConformance,
                         ::testing::Values("p0_01", "p0_02", "p0_03", "p0_04", "p0_05", "p0_06",
                                           "p0_08", "p0_09", "p0_10", "p0_12", "p0_14",
                                           "p0_15", "p0_16", "p1_01", "p1_02", "p1_03", "p1_04",
                                           "p1_05", "p1_06"),
                         [](const auto &info) { return std::string(info.param); });

// Windows that hold no samples, or lie partly outside the image, and tile
// numbers beyond the tiles fail with a message; malformed values are refused
// as the other options' are.
TEST(RegionErrors, RefusedWithAMessage) {
  zortest::TempDir tmp;
  const std::string src = tmp.file("src.pgm");
  zortest::write_file(src, make_pnm(1));
  const std::string stream = tmp.file("s.j2k");
  // Tiles of 100 x 100 over 203 x 177 samples make 3 across and 2 down: the six tiles, 0 to 5,
  // that the tile=6 row expects to be told of.
  auto enc = zortest::run({zortest::program("zorvik"), "-f", src, "-F", stream, "-T", "jpc", "-O",
                           "tilewidth=100", "-O", "tileheight=100"});
  ASSERT_EQ(enc.status, 0) << enc.err;
  // The message need only occur somewhere in the error output, so a row can name just the part
  // that matters.
  struct Row {
    std::vector<std::string> opts;
    const char *message;
  };
  // Region ends are exclusive, so 204 is the first right edge beyond the width of 203, and
  // 10,10,10,20 has no columns. The window 1,1,2,2 is valid at full size but vanishes at reduce 1,
  // where both edges round up to 1. tile=6 is the first number past the last tile.
  const Row rows[] = {
      {{"region=10,10,10,20"}, "error: the region 10,10,10,20 is empty"},
      {{"region=30,10,20,20"}, "is empty"},
      {{"region=0,0,204,10"}, "does not lie within the image area 0,0,203,177"},
      {{"region=300,300,400,400"}, "does not lie within"},
      {{"region=1,1,2,2", "reduce=1"}, "no samples of component 0 at the requested resolution"},
      {{"tile=6"}, "error: tile 6 does not exist: the image has 6 tiles (0 to 5)"},
      {{"tile=-1"}, "tile=-1"},
      {{"tile=1", "region=0,0,5,5"}, "cannot be combined"},
      {{"region=1,2,3"}, "expected four integers"},
      {{"region=1,2,3,4,5"}, "expected four integers"},
      {{"region=1,2,x,4"}, "expected four integers"},
      {{"region=-1,2,3,4"}, "expected four integers"},
  };
  for (const Row &row : rows) {
    std::vector<std::string> argv = {zortest::program("zorvik"), "-f", stream, "-T", "pgx", "-F",
                                     tmp.file("out.pgx")};
    for (const std::string &o : row.opts) {
      argv.push_back("-o");
      argv.push_back(o);
    }
    const auto res = zortest::run(argv);
    // Both the exit status and the text are checked, and neither check is fatal, so the remaining
    // rows still run after a failure.
    EXPECT_NE(res.status, 0) << row.opts[0];
    EXPECT_NE(res.err.find(row.message), std::string::npos) << row.opts[0] << ": " << res.err;
  }
}

// A region of a large tiled image decodes only the tiles it meets: a small
// fraction of the whole decode's time. The figures go to the test's record.
TEST(RegionSpeed, SmallRegionOfALargeTiledImage) {
  zortest::TempDir tmp;
  constexpr int kSide = 2048;
  const std::string src = tmp.file("big.pgm");
  zortest::write_file(src, zortest::pnm(kSide, kSide, 1, 255, [](int x, int y, int) {
                        // The largest product, 2047 * 2047, fits in an int, and the mask keeps
                        // samples within 0 to 255.
                        return (x * 7 + y * 3 + (x * y) % 31) & 255;
                      }));
  const std::string stream = tmp.file("big.j2k");
  auto enc = zortest::run({zortest::program("zorvik"), "-f", src, "-F", stream, "-T", "jpc", "-O",
                           "tilewidth=256", "-O", "tileheight=256", "-O", "mode=int"});
  ASSERT_EQ(enc.status, 0) << enc.err;
  // Times the whole process, including start-up, reading the stream and writing the output. An
  // empty opt means a whole decode. The status check is EXPECT because GoogleTest's fatal
  // assertions need a function returning void, and this one returns the seconds.
  const auto timed = [&](const std::string &opt) {
    std::vector<std::string> argv = {zortest::program("zorvik"), "-f", stream, "-T", "pgx", "-F",
                                     tmp.file("out.pgx")};
    if (!opt.empty()) argv.insert(argv.end(), {"-o", opt});
    const auto t0 = std::chrono::steady_clock::now();
    const auto res = zortest::run(argv);
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(res.status, 0) << res.err;
    return std::chrono::duration<double>(t1 - t0).count();
  };
  const double whole = timed("");
  // 256 x 256 across four tiles.
  const double part = timed("region=896,896,1152,1152");
  RecordProperty("whole_seconds", std::to_string(whole));
  RecordProperty("region_seconds", std::to_string(part));
  std::printf("whole decode %.3f s, 256x256 region %.3f s\n", whole, part);
  // The region runs from 3.5 to 4.5 tiles in both directions and so meets 4 of the 8 x 8 = 64
  // tiles, a sixteenth of the work. Asking only for a quarter leaves room for start-up costs,
  // which do not shrink with the region, and for timing noise.
  EXPECT_LT(part, whole / 4);
}

}  // namespace
