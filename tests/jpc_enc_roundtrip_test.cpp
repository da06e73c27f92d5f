// Lossless round trips of the code-stream encoder: images written as PNM or
// PGX, coded by zorvik with a table of option sets, decoded by zorvik and by
// independent decoders, and compared sample by sample with the original.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jpc/jpc_cod.h"
#include "jpc/jpc_enc.h"
#include "zortest.h"
#include "zorvik/zor_image.h"
#include "zorvik/zor_init.h"
#include "zorvik/zor_stream.h"

namespace {

struct ImageDeleter {
  void operator()(zor_image_t *image) const { zor_image_destroy(image); }
};
using ImagePtr = std::unique_ptr<zor_image_t, ImageDeleter>;

struct CmptSpec {
  int32_t hstep, vstep, width, height;
};

struct ImageSpec {
  const char *name;
  const char *fmt;  // the file format zorvik reads and writes it in
  int prec;
  bool sgnd;
  int clrspc;
  std::vector<CmptSpec> cmpts;
  // opj_decompress and grk_decompress turn three components with
  // sub-sampled chroma into upsampled RGB, so they cannot be compared.
  bool foreign = true;
};

// Samples over the whole range of the precision: a ramp with a few extremes
// and pseudo-random detail, so that every bit-plane carries data.
int32_t sample(int x, int y, int c, int prec, bool sgnd) {
  const int64_t range = int64_t{1} << prec;
  uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^
               static_cast<uint32_t>(c) * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  int64_t v = ((x + 2 * y + 5 * c) * range / 97 + (h % 7)) % range;
  if ((x + y) % 11 == 0) v = range - 1;
  if ((x * y) % 13 == 5) v = 0;
  return static_cast<int32_t>(sgnd ? v - range / 2 : v);
}

zor_image_t *make_image(const ImageSpec &s) {
  std::vector<zor_image_cmptparm_t> parms;
  for (const CmptSpec &c : s.cmpts) {
    parms.push_back({0, 0, c.hstep, c.vstep, c.width, c.height, s.prec, s.sgnd ? 1 : 0});
  }
  zor_image_t *image = zor_image_create(static_cast<int>(parms.size()), parms.data(), s.clrspc);
  if (!image) return nullptr;
  for (size_t c = 0; c < s.cmpts.size(); ++c) {
    // Grey and RGB writers look their channels up by type.
    zor_image_setcmpttype(image, static_cast<int>(c), ZOR_IMAGE_CT_COLOR(static_cast<int>(c)));
    for (int y = 0; y < s.cmpts[c].height; ++y) {
      for (int x = 0; x < s.cmpts[c].width; ++x) {
        zor_image_writecmptsample(image, static_cast<int>(c), x, y,
                                  sample(x, y, static_cast<int>(c), s.prec, s.sgnd));
      }
    }
  }
  return image;
}

// Empty when component ca of a and component cb of b have the same size,
// sample format (and sampling steps, if asked) and samples; otherwise a
// description of the first difference.
std::string compare_cmpt(zor_image_t *a, int ca, zor_image_t *b, int cb, bool steps) {
  if (zor_image_cmptwidth(a, ca) != zor_image_cmptwidth(b, cb) ||
      zor_image_cmptheight(a, ca) != zor_image_cmptheight(b, cb) ||
      (steps && (zor_image_cmpthstep(a, ca) != zor_image_cmpthstep(b, cb) ||
                 zor_image_cmptvstep(a, ca) != zor_image_cmptvstep(b, cb))) ||
      zor_image_cmptprec(a, ca) != zor_image_cmptprec(b, cb) ||
      (zor_image_cmptsgnd(a, ca) != 0) != (zor_image_cmptsgnd(b, cb) != 0)) {
    return "geometry of component " + std::to_string(ca) + " differs";
  }
  for (int y = 0; y < zor_image_cmptheight(a, ca); ++y) {
    for (int x = 0; x < zor_image_cmptwidth(a, ca); ++x) {
      const int32_t va = zor_image_readcmptsample(a, ca, x, y);
      const int32_t vb = zor_image_readcmptsample(b, cb, x, y);
      if (va != vb) {
        return "component " + std::to_string(ca) + " sample (" + std::to_string(x) + ", " +
               std::to_string(y) + "): " + std::to_string(va) + " != " + std::to_string(vb);
      }
    }
  }
  return "";
}

std::string compare(zor_image_t *a, zor_image_t *b) {
  if (zor_image_numcmpts(a) != zor_image_numcmpts(b)) return "component counts differ";
  for (int c = 0; c < zor_image_numcmpts(a); ++c) {
    const std::string d = compare_cmpt(a, c, b, c, true);
    if (!d.empty()) return d;
  }
  return "";
}

// Largest absolute difference between the samples of two images of the same
// geometry; -1 when the geometry differs.
int64_t pae(zor_image_t *a, zor_image_t *b) {
  if (zor_image_numcmpts(a) != zor_image_numcmpts(b)) return -1;
  int64_t mx = 0;
  for (int c = 0; c < zor_image_numcmpts(a); ++c) {
    if (zor_image_cmptwidth(a, c) != zor_image_cmptwidth(b, c) ||
        zor_image_cmptheight(a, c) != zor_image_cmptheight(b, c)) {
      return -1;
    }
    for (int y = 0; y < zor_image_cmptheight(a, c); ++y) {
      for (int x = 0; x < zor_image_cmptwidth(a, c); ++x) {
        const int64_t d =
            int64_t{zor_image_readcmptsample(a, c, x, y)} - zor_image_readcmptsample(b, c, x, y);
        mx = std::max(mx, d < 0 ? -d : d);
      }
    }
  }
  return mx;
}

bool write_image(zor_image_t *image, const std::string &path, const char *fmt) {
  zor_stream_t *out = zor_stream_fopen(path.c_str(), "w+b");
  if (!out) return false;
  const int r = zor_image_encode(image, out, zor_image_strtofmt(fmt), nullptr);
  return zor_stream_close(out) == 0 && r == 0;
}

ImagePtr read_image(const std::string &path) {
  zor_stream_t *in = zor_stream_fopen(path.c_str(), "rb");
  if (!in) return nullptr;
  zor_image_t *image = zor_image_decode(in, -1, nullptr);
  zor_stream_close(in);
  return ImagePtr(image);
}

// Images that zorvik reads from files: 1 and 3 components, 1 to 16 bits,
// signed and unsigned, odd sizes.
const ImageSpec kFileImages[] = {
    {"grey8", "pnm", 8, false, ZOR_CLRSPC_SGRAY, {{1, 1, 37, 29}}},
    {"rgb8", "pnm", 8, false, ZOR_CLRSPC_SRGB, {{1, 1, 61, 47}, {1, 1, 61, 47}, {1, 1, 61, 47}}},
    {"rgb16", "pnm", 16, false, ZOR_CLRSPC_SRGB, {{1, 1, 33, 17}, {1, 1, 33, 17}, {1, 1, 33, 17}}},
    {"grey12", "pgx", 12, false, ZOR_CLRSPC_SGRAY, {{1, 1, 41, 23}}},
    {"grey12s", "pgx", 12, true, ZOR_CLRSPC_SGRAY, {{1, 1, 23, 41}}},
    {"grey16s", "pgx", 16, true, ZOR_CLRSPC_SGRAY, {{1, 1, 19, 31}}},
    {"grey1", "pgx", 1, false, ZOR_CLRSPC_SGRAY, {{1, 1, 45, 9}}},
    // MIF holds any number of components on any sampling grid.
    {"ycc420",
     "mif",
     8,
     false,
     ZOR_CLRSPC_SYCBCR,
     {{1, 1, 31, 27}, {2, 2, 16, 14}, {2, 2, 16, 14}},
     false},
    {"cmyk12",
     "mif",
     12,
     false,
     ZOR_CLRSPC_UNKNOWN,
     {{1, 1, 13, 11}, {1, 1, 13, 11}, {1, 1, 13, 11}, {1, 1, 13, 11}}},
};

// Option sets: tiles with odd offsets, all five progressions, precincts,
// code-block sizes, every code-block style flag, SOP/EPH, 1 to 33
// resolution levels, several layers. grk_decompress misdecodes some tiles
// that start on an odd row (with 37 x 9 tiles and 2 levels even the streams
// of its own grk_compress), so those sets are not given to it.
struct OptionSet {
  const char *opts;
  bool grk;
};
const OptionSet kOptionSets[] = {
    {"", true},
    {"imgareatlx=3 imgareatly=5 tilegrdtlx=1 tilegrdtly=2 tilewidth=13 tileheight=23", false},
    {"imgareatlx=3 tilegrdtlx=1 tilewidth=13 tileheight=16", true},
    {"prg=lrcp prcwidth=8 prcheight=16 ilyrrates=0.1,0.3", true},
    {"prg=rlcp prcwidth=16 prcheight=8 ilyrrates=0.2", true},
    {"prg=rpcl prcwidth=4 prcheight=4 tilewidth=20 tileheight=17 numrlvls=3", true},
    {"prg=pcrl prcwidth=32 prcheight=16 tilewidth=24 tileheight=24 ilyrrates=0.05,0.1,0.4", true},
    {"prg=cprl prcwidth=8 prcheight=8 sop eph", true},
    {"cblkwidth=4 cblkheight=128 numrlvls=2", true},
    {"cblkwidth=1024 cblkheight=4", true},
    {"lazy", true},
    {"termall", true},
    {"segsym", true},
    {"vcausal", true},
    {"pterm", true},
    {"resetprob", true},
    {"lazy termall segsym vcausal pterm resetprob sop eph ilyrrates=0.1,0.2 cblkwidth=8 "
     "cblkheight=8",
     true},
    {"numrlvls=1", true},
    {"numrlvls=33", true},
    {"numrlvls=10 tilewidth=7 tileheight=5", false},
    {"numrlvls=10 tilewidth=8 tileheight=8", true},
    {"nomct numgbits=7", true},
};

const char *const kOtherDecoders[] = {"opj_decompress", "grk_decompress"};

// The command line of another decoder. grk_decompress runs on one thread:
// with several it now and then misdecodes streams of many small tiles.
std::vector<std::string> decoder_args(const std::string &tool, const std::string &in,
                                      const std::string &out) {
  std::vector<std::string> args = {tool, "-i", in, "-o", out};
  if (tool == "grk_decompress") {
    args.insert(args.end(), {"-H", "1"});
  }
  return args;
}

TEST(JpcEncRoundTrip, LosslessThroughZorvikAndOtherDecoders) {
  zor_init();
  zortest::TempDir dir;
  const std::string zorvik = zortest::program("zorvik");
  int streams = 0;
  int foreign = 0;
  for (const ImageSpec &spec : kFileImages) {
    ImagePtr image(make_image(spec));
    ASSERT_TRUE(image) << spec.name;
    const std::string ext = spec.fmt;
    const std::string src = dir.file(std::string(spec.name) + "." + ext);
    ASSERT_TRUE(write_image(image.get(), src, spec.fmt)) << spec.name;
    const std::string srcbytes = zortest::read_file(src);
    for (const OptionSet &set : kOptionSets) {
      const char *opts = set.opts;
      SCOPED_TRACE(std::string(spec.name) + " [" + opts + "]");
      const std::string jpc = dir.file("x.jpc");
      const std::string back = dir.file("back." + ext);
      zortest::RunResult r = zortest::run({zorvik, "-f", src, "-F", jpc, "-T", "jpc", "-O", opts});
      ASSERT_EQ(r.status, 0) << r.err;
      r = zortest::run({zorvik, "-f", jpc, "-F", back, "-T", spec.fmt});
      ASSERT_EQ(r.status, 0) << r.err;
      ImagePtr decoded = read_image(back);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(compare(image.get(), decoded.get()), "");
      // The same writer on the same samples gives the same file.
      EXPECT_TRUE(zortest::read_file(back) == srcbytes);
      ++streams;

      for (const std::string tool : kOtherDecoders) {
        if (!spec.foreign || !zortest::have_tool(tool) || (tool == "grk_decompress" && !set.grk)) {
          continue;
        }
        // Colour images come back as PPM, the rest as one PGX file per
        // component, which both tools name after the component.
        if (ext == "pnm") {
          const std::string other = dir.file("other.ppm");
          const zortest::RunResult o = zortest::run(decoder_args(tool, jpc, other));
          ASSERT_EQ(o.status, 0) << tool << ": " << o.err;
          ImagePtr theirs = read_image(other);
          ASSERT_TRUE(theirs) << tool;
          EXPECT_EQ(compare(image.get(), theirs.get()), "") << tool;
        } else {
          const zortest::RunResult o = zortest::run(decoder_args(tool, jpc, dir.file("other.pgx")));
          ASSERT_EQ(o.status, 0) << tool << ": " << o.err;
          for (int c = 0; c < zor_image_numcmpts(image.get()); ++c) {
            ImagePtr theirs = read_image(dir.file("other_" + std::to_string(c) + ".pgx"));
            ASSERT_TRUE(theirs) << tool;
            EXPECT_EQ(compare_cmpt(image.get(), c, theirs.get(), 0, false), "") << tool;
          }
        }
        ++foreign;
      }
    }
  }
  EXPECT_EQ(streams, static_cast<int>(std::size(kFileImages) * std::size(kOptionSets)));
  if (!foreign) {
    GTEST_SKIP() << "opj_decompress and grk_decompress not installed: decoded by zorvik only";
  }
}

// Images no file format of zorvik's holds: four components, and sub-sampled
// components as in 4:2:0 and 4:2:2 colour. They are coded and decoded in
// memory.
TEST(JpcEncRoundTrip, LosslessInMemory) {
  const ImageSpec specs[] = {
      {"cmyk8",
       "",
       8,
       false,
       ZOR_CLRSPC_UNKNOWN,
       {{1, 1, 29, 21}, {1, 1, 29, 21}, {1, 1, 29, 21}, {1, 1, 29, 21}}},
      {"ycc420", "", 8, false, ZOR_CLRSPC_SYCBCR, {{1, 1, 31, 27}, {2, 2, 16, 14}, {2, 2, 16, 14}}},
      {"ycc422s", "", 10, true, ZOR_CLRSPC_SYCBCR, {{1, 1, 30, 9}, {2, 1, 15, 9}, {2, 1, 15, 9}}},
      {"steps3x5", "", 12, false, ZOR_CLRSPC_UNKNOWN, {{1, 1, 22, 26}, {3, 5, 8, 6}}},
      {"grey20", "", 20, false, ZOR_CLRSPC_UNKNOWN, {{1, 1, 19, 17}}},
      {"rgb20s", "", 20, true, ZOR_CLRSPC_SRGB, {{1, 1, 9, 7}, {1, 1, 9, 7}, {1, 1, 9, 7}}},
  };
  const char *const opts[] = {
      "",
      "imgareatlx=1 imgareatly=3 tilegrdtlx=1 tilegrdtly=2 tilewidth=9 tileheight=17",
      "prg=rpcl prcwidth=4 prcheight=8 numrlvls=4 ilyrrates=0.1",
      "prg=cprl lazy termall sop eph numrlvls=33",
      // Tiles one sample wide: at odd columns the sub-sampled components have
      // no samples in the tile.
      "tilewidth=1 tileheight=3 numrlvls=2",
  };
  for (const ImageSpec &spec : specs) {
    ImagePtr image(make_image(spec));
    ASSERT_TRUE(image) << spec.name;
    for (const char *o : opts) {
      SCOPED_TRACE(std::string(spec.name) + " [" + o + "]");
      std::unique_ptr<zor_stream_t, int (*)(zor_stream_t *)> s(zor_stream_memopen(nullptr, 0),
                                                               zor_stream_close);
      ASSERT_TRUE(s);
      testing::internal::CaptureStderr();
      const int r = jpc_encode(image.get(), s.get(), o);
      const std::string err = testing::internal::GetCapturedStderr();
      // Only the warning about an image area offset on sub-sampled grids.
      EXPECT_TRUE(err.empty() || err.find("warning: overriding imgarea") == 0) << err;
      ASSERT_EQ(r, 0) << err;
      zor_stream_rewind(s.get());
      ImagePtr decoded(jpc_decode(s.get(), nullptr));
      ASSERT_TRUE(decoded);
      EXPECT_EQ(compare(image.get(), decoded.get()), "");
    }
  }
}

// Irreversible coding: the other decoders' reconstructions stay within 4 of
// zorvik's own for 8-bit samples (their 9/7 arithmetic rounds differently).
TEST(JpcEncRoundTrip, LossyStreamsDecodeAlikeElsewhere) {
  zor_init();
  std::vector<std::string> tools;
  for (const std::string tool : kOtherDecoders) {
    if (zortest::have_tool(tool)) tools.push_back(tool);
  }
  if (tools.empty()) {
    GTEST_SKIP() << "opj_decompress and grk_decompress not installed";
  }
  zortest::TempDir dir;
  const std::string zorvik = zortest::program("zorvik");
  const ImageSpec spec = {
      "rgb8", "pnm", 8, false, ZOR_CLRSPC_SRGB, {{1, 1, 96, 80}, {1, 1, 96, 80}, {1, 1, 96, 80}}};
  ImagePtr image(make_image(spec));
  ASSERT_TRUE(image);
  const std::string src = dir.file("src.ppm");
  ASSERT_TRUE(write_image(image.get(), src, "pnm"));
  const char *const sets[] = {
      "mode=real rate=0.1",
      "mode=real rate=0.5 nomct",
      "mode=real rate=0.3 tilewidth=32 tileheight=48 ilyrrates=0.05,0.1 prg=rpcl",
      "mode=real rate=0.3 numrlvls=8 prcwidth=16 prcheight=16 lazy termall sop eph",
  };
  for (const char *opts : sets) {
    SCOPED_TRACE(opts);
    const std::string jpc = dir.file("l.jpc");
    const std::string ours = dir.file("ours.ppm");
    zortest::RunResult r = zortest::run({zorvik, "-f", src, "-F", jpc, "-T", "jpc", "-O", opts});
    ASSERT_EQ(r.status, 0) << r.err;
    r = zortest::run({zorvik, "-f", jpc, "-F", ours, "-T", "pnm"});
    ASSERT_EQ(r.status, 0) << r.err;
    ImagePtr mine = read_image(ours);
    ASSERT_TRUE(mine);
    for (const std::string &tool : tools) {
      const std::string other = dir.file("other.ppm");
      const zortest::RunResult o = zortest::run(decoder_args(tool, jpc, other));
      ASSERT_EQ(o.status, 0) << tool << ": " << o.err;
      ImagePtr theirs = read_image(other);
      ASSERT_TRUE(theirs) << tool;
      const int64_t d = pae(mine.get(), theirs.get());
      EXPECT_GE(d, 0) << tool;
      EXPECT_LE(d, 4) << tool;
    }
  }
}

}  // namespace
