// The transcoder's codec options and output colour spaces, through the built
// programs: every option value is checked (a refused one fails with what the
// option accepts and leaves no file behind), enumerated values take any
// case, rates keep what they promise, and an output format that cannot hold
// the decoded colour space gets a converted or relabelled image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "jp2/jp2_cod.h"
#include "zortest.h"
#include "zortest_image.h"
#include "zorvik/zor_clrspc.h"
#include "zorvik/zor_image.h"
#include "zorvik/zor_init.h"

namespace {

namespace fs = std::filesystem;
using zortest::run;

std::string zorvik() {
  return zortest::program("zorvik");
}

bool have_format(const char *name) {
  zor_init();
  return zor_image_strtofmt(name) >= 0;
}

// Every name in the folder, hidden ones included, with its bytes.
std::map<std::string, std::string> listing(const std::string &dir) {
  std::map<std::string, std::string> out;
  for (const auto &e : fs::directory_iterator(dir)) {
    out[e.path().filename().string()] =
        e.is_regular_file() ? zortest::read_file(e.path().string()) : "";
  }
  return out;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool has_line(const std::string &text, const std::string &line) {
  const auto all = lines(text);
  return std::find(all.begin(), all.end(), line) != all.end();
}

// A smooth colour image, like a photograph without its noise.
std::string smooth_rgb(int w, int h) {
  return zortest::pnm(w, h, 3, 255, [](int x, int y, int c) {
    return static_cast<int>(128 + 90 * std::sin(x / (5.0 + c)) * std::cos(y / (7.0 - c)));
  });
}

// Samples that no coder can shrink: a lossless code stream of them is larger
// than the raw samples.
std::string noise_rgb(int w, int h) {
  uint32_t state = 12345;
  return zortest::pnm(w, h, 3, 255, [&](int, int, int) {
    state = state * 1664525u + 1013904223u;
    return static_cast<int>(state >> 24);
  });
}

// Y, Cb and Cr of pixel (x, y) of the sYCC fixture, kept where no channel of
// its sRGB form is clipped.
int ycc_sample(int x, int y, int c) {
  switch (c) {
    case 0:
      return 70 + 7 * x + 3 * y;
    case 1:
      return 128 + 5 * (y - 4);
    default:
      return 128 - 4 * (x - 6);
  }
}

// A JP2 file of an 8-bit sYCC image, 12 x 9.
std::string sycc_jp2() {
  std::vector<zor_image_cmptparm_t> parms(3, {0, 0, 1, 1, 12, 9, 8, 0});
  zortest::ImagePtr image(zor_image_create(3, parms.data(), ZOR_CLRSPC_SYCBCR));
  EXPECT_TRUE(image);
  if (!image) return "";
  for (int c = 0; c < 3; ++c) {
    zor_image_setcmpttype(image.get(), c, ZOR_IMAGE_CT_COLOR(c));
    for (int y = 0; y < 9; ++y) {
      for (int x = 0; x < 12; ++x) {
        zor_image_writecmptsample(image.get(), c, x, y, ycc_sample(x, y, c));
      }
    }
  }
  int status = -1;
  testing::internal::CaptureStderr();  // the code stream's note on its colour transform
  std::string bytes = zortest::encode_bytes(jp2_encode, image.get(), nullptr, &status);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0);
  return bytes;
}

// A MIF image whose components are grey PNM images of w x h with
// component c's sample (x, y) = sample(x, y, c); step[c] is its sampling
// step on the reference grid.
std::string mif(int numcmpts, int w, int h, const std::vector<int> &step,
                int (*sample)(int, int, int)) {
  std::string head = "MIF\n";
  std::string data;
  for (int c = 0; c < numcmpts; ++c) {
    head += "component sampperx=" + std::to_string(step[c]) +
            " samppery=" + std::to_string(step[c]) + "\n";
    const int cw = (w + step[c] - 1) / step[c];
    const int ch = (h + step[c] - 1) / step[c];
    data += zortest::pnm(cw, ch, 1, 255, [&](int x, int y, int) { return sample(x, y, c); });
  }
  return head + "end\n" + data;
}

int mif_sample(int x, int y, int c) {
  return (x * 29 + y * 13 + c * 71) % 256;
}

class ZorvikOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    zortest::write_file(file("rgb.ppm"), smooth_rgb(40, 30));
    auto r = run({zorvik(), "-f", file("rgb.ppm"), "-F", file("in.jp2")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({zorvik(), "-f", file("rgb.ppm"), "-F", file("in.jpc")});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::string file(const std::string &name) const { return dir_.file(name); }

  // Runs zorvik with the arguments, names starting with "@" taken as files
  // of the scratch folder.
  zortest::RunResult transcode(const std::vector<std::string> &args) const {
    std::vector<std::string> argv = {zorvik()};
    for (const std::string &a : args) argv.push_back(a[0] == '@' ? file(a.substr(1)) : a);
    return run(argv);
  }

  std::string encoded(const std::vector<std::string> &args) {
    auto r = transcode(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return zortest::read_file(file(args.back().substr(1)));
  }

  zortest::TempDir dir_;
};

// Each refused value: exit status 1, the line that names the option and
// what it accepts, and the folder as it was (no output, no temporary).
TEST_F(ZorvikOptions, RefusedValues) {
  const std::string kRate =
      ": expected a fraction of the raw size (such as 0.05; 1 or more keeps every pass) or a "
      "byte count (such as 1000B)";
  const bool jpg = have_format("jpg");
  zortest::write_file(file("bad.mif"),
                      "MIF\ncomponent tlx=abc sampperx=1 samppery=1\nend\n" +
                          zortest::pnm(2, 1, 1, 255, [](int, int, int) { return 1; }));
  // Three components on different grids cannot be taken for RGB.
  zortest::write_file(file("sub.mif"), mif(3, 8, 6, {1, 2, 2}, mif_sample));
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string line;  // a line of standard error
  };
  const std::string ppm = "@rgb.ppm";
  const std::vector<Case> kCases = {
      // Encoder options, JP2 and code stream alike.
      {"rate not a number",
       {"-f", ppm, "-F", "@out.jp2", "-O", "rate=abc"},
       "error: rate=abc" + kRate},
      {"negative rate",
       {"-f", ppm, "-F", "@out.jpc", "-O", "rate=-0.1"},
       "error: rate=-0.1" + kRate},
      {"rate with a unit",
       {"-f", ppm, "-F", "@out.jp2", "-O", "rate=5%"},
       "error: rate=5%" + kRate},
      {"ratio below 1",
       {"-f", ppm, "-F", "@out.jp2", "-O", "ratio=0.5"},
       "error: ratio=0.5: expected a compression ratio of at least 1 (such as 20 for 20:1)"},
      {"ratio not a number",
       {"-f", ppm, "-F", "@out.jpc", "-O", "ratio=x"},
       "error: ratio=x: expected a compression ratio of at least 1 (such as 20 for 20:1)"},
      {"unknown mode",
       {"-f", ppm, "-F", "@out.jp2", "-O", "mode=lossy"},
       "error: mode=lossy: expected int or real"},
      {"unknown progression",
       {"-f", ppm, "-F", "@out.jpc", "-O", "prg=zigzag"},
       "error: prg=zigzag: expected lrcp, rlcp, rpcl, pcrl or cprl"},
      {"code-block width not a power of two",
       {"-f", ppm, "-F", "@out.jp2", "-O", "cblkwidth=100"},
       "error: cblkwidth=100: expected a power of two from 4 to 1024"},
      {"code-block height not a number",
       {"-f", ppm, "-F", "@out.jp2", "-O", "cblkheight=abc"},
       "error: cblkheight=abc: expected a power of two from 4 to 1024"},
      {"code block too large",
       {"-f", ppm, "-F", "@out.jp2", "-O", "cblkwidth=128", "-O", "cblkheight=64"},
       "error: code blocks of 128 x 64 (cblkwidth, cblkheight): at most 4096 samples"},
      {"precinct width",
       {"-f", ppm, "-F", "@out.jpc", "-O", "prcwidth=3"},
       "error: prcwidth=3: expected a power of two from 1 to 32768"},
      {"zero tile width",
       {"-f", ppm, "-F", "@out.jp2", "-O", "tilewidth=0"},
       "error: tilewidth=0: expected an integer from 1 to 2147483647"},
      {"tile height in another notation",
       {"-f", ppm, "-F", "@out.jp2", "-O", "tileheight=1e3"},
       "error: tileheight=1e3: expected an integer from 1 to 2147483647"},
      {"negative tile-grid offset",
       {"-f", ppm, "-F", "@out.jpc", "-O", "tilegrdtlx=-4"},
       "error: tilegrdtlx=-4: expected an integer from 0 to 2147483647"},
      {"image-area offset",
       {"-f", ppm, "-F", "@out.jp2", "-O", "imgareatly=x"},
       "error: imgareatly=x: expected an integer from 0 to 2147483647"},
      {"resolution levels",
       {"-f", ppm, "-F", "@out.jp2", "-O", "numrlvls=40"},
       "error: numrlvls=40: expected an integer from 1 to 33"},
      {"guard bits",
       {"-f", ppm, "-F", "@out.jp2", "-O", "numgbits=9"},
       "error: numgbits=9: expected an integer from 0 to 7"},
      {"layer rates",
       {"-f", ppm, "-F", "@out.jp2", "-O", "ilyrrates=0.1,x"},
       "error: ilyrrates=0.1,x: expected rates separated by commas, each a fraction of the raw "
       "size (such as 0.01,0.05)"},
      {"layer rates out of order",
       {"-f", ppm, "-F", "@out.jp2", "-O", "ilyrrates=0.2,0.1"},
       "intermediate layer rates must increase monotonically"},
      {"encoder debug",
       {"-f", ppm, "-F", "@out.jp2", "-O", "debug=-1"},
       "error: debug=-1: expected an integer from 0 to 2147483647"},
      {"flag with a value",
       {"-f", ppm, "-F", "@out.jp2", "-O", "sop=no"},
       "error: sop=no: sop takes no value (give sop alone)"},
      {"rate list",
       {"-f", ppm, "-F", "@out.jp2", "-O", "rate=0.1,0.2"},
       "error: rate=0.1,0.2" + kRate},
      {"syntax",
       {"-f", ppm, "-F", "@out.jp2", "-O", "rate=0.1", "-O", "=x"},
       "error: syntax error in the encoder options at \"=x\": expected tag or tag=value"},
      // Decoder options.
      {"layers not a number",
       {"-f", "@in.jp2", "-F", "@out.ppm", "-o", "maxlyrs=abc"},
       "error: maxlyrs=abc: expected an integer from 0 to 2147483647"},
      {"packets",
       {"-f", "@in.jpc", "-F", "@out.ppm", "-o", "maxpkts=x"},
       "error: maxpkts=x: expected an integer from 0 to 2147483647, or -1 for no limit"},
      {"negative reduction",
       {"-f", "@in.jp2", "-F", "@out.ppm", "-o", "reduce=-1"},
       "error: reduce=-1: expected an integer from 0 to 32"},
      {"reduction beyond the code stream's limit",
       {"-f", "@in.jpc", "-F", "@out.ppm", "-o", "reduce=33"},
       "error: reduce=33: expected an integer from 0 to 32"},
      {"sample limit",
       {"-f", "@in.jp2", "-F", "@out.ppm", "-o", "maxsamples=-1"},
       "error: maxsamples=-1: expected a sample count from 0 (no limit) up"},
      {"decoder debug",
       {"-f", "@in.jpc", "-F", "@out.ppm", "-o", "debug=x"},
       "error: debug=x: expected an integer from 0 to 2147483647"},
      // Other codecs.
      {"PNM flag with a value",
       {"-f", ppm, "-F", "@out.ppm", "-O", "text=1"},
       "error: text=1: text takes no value (give text alone)"},
      {"MIF field not a number",
       {"-f", "@bad.mif", "-F", "@out.ppm"},
       "error: MIF component field tlx=abc: expected an integer from -2147483648 to 2147483647"},
      {"MIF components on different grids",
       {"-f", "@sub.mif", "-F", "@out.ppm"},
       "error: unsupported color space"},
      // Option texts that do not fit.
      {"encoder options too long",
       {"-f", ppm, "-F", "@out.jp2", "-O", "rate=0.1", "-O", "x=" + std::string(4090, 'y')},
       "error: the encoder options (-O) exceed 4095 characters in all"},
      {"decoder options too long",
       {"-f", "@in.jp2", "-F", "@out.ppm", "-o", std::string(4096, 'z')},
       "error: the decoder options (-o) exceed 4095 characters in all"},
  };
  std::vector<Case> cases = kCases;
  if (jpg) {
    cases.push_back({"JPEG quality not a number",
                     {"-f", ppm, "-F", "@out.jpg", "-O", "quality=abc"},
                     "error: quality=abc: expected an integer from 1 to 100"});
    cases.push_back({"JPEG quality beyond 100",
                     {"-f", ppm, "-F", "@out.jpg", "-O", "quality=101"},
                     "error: quality=101: expected an integer from 1 to 100"});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = listing(dir_.path());
    auto r = transcode(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_line(r.err, c.line)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(listing(dir_.path()) == before) << "the folder changed";
  }
}

TEST_F(ZorvikOptions, EnumeratedValuesTakeAnyCase) {
  struct Case {
    std::vector<std::string> upper, lower;
  };
  const Case kCases[] = {
      {{"-O", "prg=RPCL"}, {"-O", "prg=rpcl"}},
      {{"-O", "prg=Cprl"}, {"-O", "prg=cprl"}},
      {{"-O", "mode=REAL", "-O", "rate=0.2"}, {"-O", "mode=real", "-O", "rate=0.2"}},
      {{"-O", "mode=Int"}, {"-O", "mode=int"}},
  };
  const std::string lrcp = encoded({"-f", "@rgb.ppm", "-F", "@lrcp.jpc"});
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.upper[1]);
    std::vector<std::string> a = {"-f", "@rgb.ppm"}, b = a;
    a.insert(a.end(), c.upper.begin(), c.upper.end());
    b.insert(b.end(), c.lower.begin(), c.lower.end());
    a.insert(a.end(), {"-F", "@upper.jpc"});
    b.insert(b.end(), {"-F", "@lower.jpc"});
    const std::string upper = encoded(a);
    EXPECT_EQ(upper, encoded(b));
    // Taken, not ignored: all but the default differ from it.
    if (c.lower[1] != "mode=int") {
      EXPECT_NE(upper, lrcp);
    }
  }
}

// rate is a fraction of the raw size: above 1 it is most likely a ratio,
// and 1 or more keeps every pass, even where the lossless code stream is
// larger than the raw samples.
TEST_F(ZorvikOptions, RateOfOneOrMoreIsLossless) {
  const std::string noise = noise_rgb(48, 40);
  zortest::write_file(file("noise.ppm"), noise);
  struct Case {
    std::string opt;
    std::string err;
  };
  const Case kCases[] = {
      {"rate=2", "warning: rate=2 keeps the whole image; 2:1 is rate=0.5\n"},
      {"rate=20", "warning: rate=20 keeps the whole image; 20:1 is rate=0.05\n"},
      {"rate=1", ""},
      {"ratio=1", ""},
  };
  const size_t raw = 48 * 40 * 3;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.opt);
    for (const char *ext : {"jp2", "jpc"}) {
      SCOPED_TRACE(ext);
      const std::string out = std::string("@noise.") + ext;
      auto r = transcode({"-f", "@noise.ppm", "-F", out, "-O", c.opt});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, c.err);
      EXPECT_GT(zortest::read_file(file(out.substr(1))).size(), raw);
      r = transcode({"-f", out, "-F", "@back.ppm"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(zortest::read_file(file("back.ppm")) == noise) << "not lossless";
    }
  }
}

TEST_F(ZorvikOptions, RatioIsTheRateItsInverseGives) {
  // Large enough for the budget to exceed the headers.
  zortest::write_file(file("big.ppm"), smooth_rgb(128, 96));
  const size_t raw = 128 * 96 * 3;
  for (const char *ext : {"jp2", "jpc"}) {
    SCOPED_TRACE(ext);
    const std::string a =
        encoded({"-f", "@big.ppm", "-O", "ratio=20", "-F", std::string("@a.") + ext});
    const std::string b =
        encoded({"-f", "@big.ppm", "-O", "rate=0.05", "-F", std::string("@b.") + ext});
    EXPECT_TRUE(a == b) << a.size() << " and " << b.size() << " bytes";
    EXPECT_LE(a.size(), raw / 20);
    const std::string c = encoded(
        {"-f", "@big.ppm", "-O", "ratio=8", "-O", "mode=real", "-F", std::string("@c.") + ext});
    const std::string d = encoded(
        {"-f", "@big.ppm", "-O", "rate=0.125", "-O", "mode=real", "-F", std::string("@d.") + ext});
    EXPECT_TRUE(c == d) << c.size() << " and " << d.size() << " bytes";
  }
}

// PSNR of each component of a decoded file against the source, by zordiff.
std::vector<double> psnrs(const std::string &orig, const std::string &recon) {
  auto r = run({zortest::program("zordiff"), "-f", orig, "-F", recon, "-m", "psnr"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<double> out;
  for (const std::string &line : lines(r.out)) out.push_back(std::stod(line));
  return out;
}

// Real mode without a rate keeps every pass of the 9/7 coder, as other
// encoders' irreversible modes do.
TEST_F(ZorvikOptions, RealModeWithoutRateKeepsEveryPass) {
  auto r = transcode({"-f", "@rgb.ppm", "-F", "@real.jp2", "-O", "mode=real"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = transcode({"-f", "@rgb.ppm", "-F", "@part.jp2", "-O", "mode=real", "-O", "rate=0.1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<double> full = psnrs(file("rgb.ppm"), file("real.jp2"));
  const std::vector<double> half = psnrs(file("rgb.ppm"), file("part.jp2"));
  ASSERT_EQ(full.size(), 3u);
  ASSERT_EQ(half.size(), 3u);
  for (int c = 0; c < 3; ++c) {
    EXPECT_GE(full[c], 50.0) << "component " << c;
    EXPECT_GT(full[c], half[c]) << "component " << c;
  }
  // Not the reversible coder under another name.
  EXPECT_NE(zortest::read_file(file("real.jp2")), zortest::read_file(file("in.jp2")));
}

// The three channels of a P6 image, or the one of a P5 image.
std::vector<std::vector<int>> pnm_planes(const std::string &bytes, std::string *magic) {
  std::istringstream in(bytes);
  int w = 0, h = 0, maxval = 0;
  in >> *magic >> w >> h >> maxval;
  in.get();
  const int n = *magic == "P6" ? 3 : 1;
  std::vector<std::vector<int>> planes(n);
  for (int i = 0; i < w * h * n; ++i) {
    planes[i % n].push_back(static_cast<unsigned char>(in.get()));
  }
  return planes;
}

// An output format that cannot hold an image with a colour profile gets the
// image converted to sRGB, as -S would, and says so at --verbose.
TEST_F(ZorvikOptions, ProfiledColourSpacesBecomeSrgb) {
  zortest::write_file(file("ycc.jp2"), sycc_jp2());
  auto r = transcode({"-f", "@ycc.jp2", "-F", "@ycc.ppm"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string converted = zortest::read_file(file("ycc.ppm"));
  r = transcode({"-f", "@ycc.jp2", "-F", "@forced.ppm", "-S"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(converted == zortest::read_file(file("forced.ppm")));

  // The full-range BT.601 matrix of sYCC.
  std::string magic;
  const auto planes = pnm_planes(converted, &magic);
  ASSERT_EQ(magic, "P6");
  ASSERT_EQ(planes[0].size(), 12u * 9u);
  for (int y = 0; y < 9; ++y) {
    for (int x = 0; x < 12; ++x) {
      const double yy = ycc_sample(x, y, 0), cb = ycc_sample(x, y, 1) - 128.0,
                   cr = ycc_sample(x, y, 2) - 128.0;
      const double rgb[3] = {yy + 1.402 * cr, yy - 0.344136 * cb - 0.714136 * cr, yy + 1.772 * cb};
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(planes[c][y * 12 + x], rgb[c], 3.0) << x << "," << y << " channel " << c;
      }
    }
  }

  r = transcode({"-f", "@ycc.jp2", "-F", "@ycc.bmp", "--verbose"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has_line(r.err, "converting from sYCC to sRGB: the bmp format cannot hold sYCC"))
      << r.err;
  r = transcode({"-f", "@ycc.bmp", "-F", "@bmp.ppm"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(zortest::read_file(file("bmp.ppm")) == converted);

  // A format that holds the colour space keeps it.
  r = transcode({"-f", "@ycc.jp2", "-F", "@again.jp2"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = transcode({"-f", "@again.jp2", "-F", "@again.ppm"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(zortest::read_file(file("again.ppm")) == converted);
}

// MIF says nothing about colour: three components on one grid are written
// as RGB, one as grey, with a warning.
TEST_F(ZorvikOptions, ImagesWithoutColourSpaceAreRelabelled) {
  struct Case {
    int numcmpts;
    std::string out;
    std::string magic;
    std::string warning;
  };
  const Case kCases[] = {
      {3, "rgb.ppm", "P6",
       "warning: the pnm format cannot hold the unknown colour space; the three components are "
       "written as RGB"},
      {1, "grey.pgm", "P5",
       "warning: the pnm format cannot hold the unknown colour space; the component is written "
       "as grey"},
      {3, "rgb.bmp", "P6",
       "warning: the bmp format cannot hold the unknown colour space; the three components are "
       "written as RGB"},
      {1, "grey.jp2", "P5",
       "warning: the jp2 format cannot hold the unknown colour space; the component is written "
       "as grey"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.out);
    const std::string in = "in" + std::to_string(c.numcmpts) + ".mif";
    zortest::write_file(file(in), mif(c.numcmpts, 9, 7, {1, 1, 1}, mif_sample));
    auto r = transcode({"-f", "@" + in, "-F", "@" + c.out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.warning + "\n");
    std::string pnm = zortest::read_file(file(c.out));
    if (c.out.substr(c.out.size() - 3) != "pgm" && c.out.substr(c.out.size() - 3) != "ppm") {
      r = transcode({"-f", "@" + c.out, "-F", "@back.pnm"});
      ASSERT_EQ(r.status, 0) << r.err;
      pnm = zortest::read_file(file("back.pnm"));
    }
    std::string magic;
    const auto planes = pnm_planes(pnm, &magic);
    EXPECT_EQ(magic, c.magic);
    ASSERT_EQ(static_cast<int>(planes.size()), c.numcmpts);
    for (int k = 0; k < c.numcmpts; ++k) {
      ASSERT_EQ(planes[k].size(), 9u * 7u);
      for (int i = 0; i < 9 * 7; ++i) {
        ASSERT_EQ(planes[k][i], mif_sample(i % 9, i / 9, k)) << "component " << k << " at " << i;
      }
    }
  }
  // The code stream holds any image as it is.
  auto r = transcode({"-f", "@in3.mif", "-F", "@any.jpc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "warning: color space apparently not RGB\n");
}

// One channel of a colour image is generic grey without a profile, which
// JP2 has no enumerated code for: it is written as grey.
TEST_F(ZorvikOptions, OneChannelToJp2) {
  auto r = transcode({"-f", "@rgb.ppm", "--cmptno", "1", "-F", "@green.jp2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "warning: the jp2 format cannot hold the generic grey colour space; the component is "
            "written as grey\n");
  r = transcode({"-f", "@green.jp2", "-F", "@green.pgm"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = transcode({"-f", "@rgb.ppm", "--cmptno", "1", "-F", "@direct.pgm"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(zortest::read_file(file("green.pgm")) == zortest::read_file(file("direct.pgm")));
}

}  // namespace
