// JP2 channels: files whose channel definitions arrange their channels in
// every way the box allows, assembled here around code streams of real
// samples, decode to one component per channel, colour channels first in
// colour order, typed as defined; the transcoder reaches each component and
// says what a format without room for the extra ones leaves out; sample files
// from other writers agree with an independent decoder; and JP2 files the
// transcoder writes from images of 2, 4 and 7 components are valid and decode
// elsewhere to the same components.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bmp/bmp_cod.h"
#include "jp2/jp2_cod.h"
#include "jpc/jpc_enc.h"
#include "mif/mif_cod.h"
#include "pnm/pnm_cod.h"
#include "ras/ras_cod.h"
#include "refimage.h"
#include "zortest.h"
#include "zortest_image.h"
#include "zorvik/zor_init.h"

namespace {

using namespace std::string_literals;
using zortest::ImagePtr;

constexpr int kWidth = 13;
constexpr int kHeight = 9;

std::string be(uint64_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

std::string box(const std::string &type, const std::string &data) {
  return be(data.size() + 8, 4) + type + data;
}

std::string ihdr(int numcmpts) {
  return box("ihdr", be(kHeight, 4) + be(kWidth, 4) + be(numcmpts, 2) + "\x07\x07\x00\x00"s);
}
std::string colr(int csid) {
  return box("colr", "\x01\x00\x00"s + be(csid, 4));
}
struct DefEnt {
  int channo, type, assoc;
};
std::string cdef(const std::vector<DefEnt> &ents) {
  std::string d = be(ents.size(), 2);
  for (const DefEnt &e : ents) d += be(e.channo, 2) + be(e.type, 2) + be(e.assoc, 2);
  return box("cdef", d);
}
struct MapEnt {
  int cmptno, map, pcol;
};
std::string cmap(const std::vector<MapEnt> &ents) {
  std::string d;
  for (const MapEnt &e : ents) d += be(e.cmptno, 2) + be(e.map, 1) + be(e.pcol, 1);
  return box("cmap", d);
}

std::string jp2(const std::string &header, const std::string &cs) {
  return box("jP  ", "\x0d\x0a\x87\x0a") + box("ftyp", "jp2 \x00\x00\x00\x00jp2 "s) +
         box("jp2h", header) + box("jp2c", cs);
}

// Components of random 8-bit samples, each unlike the others.
ImagePtr source(int numcmpts) {
  return zortest::make_image(numcmpts, kWidth, kHeight, 8, false, zortest::Pattern::kRandom, 7);
}

// A reversible code stream of the image's components.
std::string codestream(zor_image_t *im) {
  int status = -1;
  std::string cs = zortest::encode_bytes(jpc_encode, im, "mode=int", &status);
  EXPECT_EQ(status, 0);
  return cs;
}

using Decoded = zortest::Decoded;

Decoded decode(const std::string &bytes) {
  return zortest::decode_captured(jp2_decode, bytes);
}

std::vector<int64_t> samples64(zor_image_t *im, int cmptno) {
  const std::vector<int32_t> s = zortest::samples(im, cmptno);
  return {s.begin(), s.end()};
}

// The planes an independent decoder makes of a file, one PGX per component,
// in its order; empty when it cannot decode the file.
std::vector<zortest::RefPlane> peer_planes(const std::string &tool, const std::string &file,
                                           const zortest::TempDir &dir, const std::string &stem) {
  std::vector<zortest::RefPlane> planes;
  zortest::RunResult rr = zortest::run({tool, "-i", file, "-o", dir.file(stem + ".pgx")});
  EXPECT_EQ(rr.status, 0) << tool << ": " << rr.err;
  for (int c = 0;; ++c) {
    zortest::RefPlane p;
    std::string why;
    if (!zortest::read_pgx(dir.file(stem + "_" + std::to_string(c) + ".pgx"), &p, &why)) break;
    planes.push_back(std::move(p));
  }
  return planes;
}

constexpr int kGrey = ZOR_IMAGE_CT_GRAY_Y;
constexpr int kR = ZOR_IMAGE_CT_RGB_R;
constexpr int kG = ZOR_IMAGE_CT_RGB_G;
constexpr int kB = ZOR_IMAGE_CT_RGB_B;
constexpr int kOpacity = ZOR_IMAGE_CT_OPACITY;
constexpr int kUnknown = ZOR_IMAGE_CT_UNKNOWN;

struct Out {
  int src;  // the code-stream component it holds
  int type;
};

struct Layout {
  const char *what;
  int numcmpts;
  int csid;
  std::vector<DefEnt> defs;  // empty: no channel-definition box
  std::vector<Out> out;
  // Whether an independent decoder gives the same components in the same
  // order.
  bool peers_agree = true;
};

const Layout kLayouts[] = {
    {"grey associated with the whole image, and opacity",
     2,
     17,
     {{0, 0, 0}, {1, 1, 0}},
     {{0, kGrey}, {1, kOpacity}}},
    // Other decoders move only the colour channels that name their colour
    // and leave this one behind the opacity.
    {"opacity first, grey of no association",
     2,
     17,
     {{0, 1, 0}, {1, 0, 0xffff}},
     {{1, kGrey}, {0, kOpacity}},
     false},
    {"grey and an unspecified channel of no association",
     2,
     17,
     {{0, 0, 1}, {1, 0xffff, 0xffff}},
     {{0, kGrey}, {1, kUnknown}}},
    {"more whole-image colour channels than grey has",
     2,
     17,
     {{0, 0, 0}, {1, 0, 0}},
     {{0, kGrey}, {1, kUnknown}}},
    {"RGB and opacity",
     4,
     16,
     {{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 0}},
     {{0, kR}, {1, kG}, {2, kB}, {3, kOpacity}}},
    {"opacity of one colour channel",
     4,
     16,
     {{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 2}},
     {{0, kR}, {1, kG}, {2, kB}, {3, kOpacity}}},
    // The image model has no type of its own for premultiplied opacity.
    {"premultiplied opacity",
     4,
     16,
     {{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 2, 0}},
     {{0, kR}, {1, kG}, {2, kB}, {3, kOpacity}}},
    {"reordered colour channels behind an opacity",
     4,
     16,
     {{0, 1, 0}, {1, 0, 3}, {2, 0, 2}, {3, 0, 1}},
     {{3, kR}, {2, kG}, {1, kB}, {0, kOpacity}}},
    {"whole-image colour channels take the colours no channel names",
     3,
     16,
     {{0, 0, 0}, {1, 0, 1}, {2, 0, 0}},
     {{1, kR}, {0, kG}, {2, kB}}},
    {"five channels: unspecified, colours, premultiplied opacity",
     5,
     16,
     {{0, 0xffff, 0xffff}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {4, 2, 0}},
     {{1, kR}, {2, kG}, {3, kB}, {0, kUnknown}, {4, kOpacity}}},
    // Refused by other decoders.
    {"a channel the definitions leave out",
     4,
     16,
     {{0, 0, 1}, {1, 0, 2}, {3, 0, 3}},
     {{0, kR}, {1, kG}, {3, kB}, {2, kUnknown}},
     false},
    {"five channels and no definitions", 5, 16, {}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}},
};

std::string layout_file(const Layout &k, zor_image_t *src) {
  std::string header = ihdr(k.numcmpts) + colr(k.csid);
  if (!k.defs.empty()) header += cdef(k.defs);
  return jp2(header, codestream(src));
}

void expect_layout(zor_image_t *got, zor_image_t *src, const std::vector<Out> &out) {
  ASSERT_EQ(zor_image_numcmpts(got), static_cast<int>(out.size()));
  for (size_t c = 0; c < out.size(); ++c) {
    SCOPED_TRACE("component " + std::to_string(c));
    EXPECT_EQ(zor_image_cmpttype(got, c), out[c].type);
    EXPECT_EQ(zortest::samples(got, c), zortest::samples(src, out[c].src));
  }
}

TEST(Jp2Channels, EveryLayoutKeepsEveryChannel) {
  for (const Layout &k : kLayouts) {
    SCOPED_TRACE(k.what);
    ImagePtr src = source(k.numcmpts);
    Decoded d = decode(layout_file(k, src.get()));
    ASSERT_TRUE(d.image) << d.err;
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(zor_image_clrspc(d.image.get()), k.csid == 17 ? ZOR_CLRSPC_SGRAY : ZOR_CLRSPC_SRGB);
    expect_layout(d.image.get(), src.get(), k.out);
  }
}

// An independent decoder puts the channels in the same order.
TEST(Jp2Channels, LayoutsAgreeWithAnIndependentDecoder) {
  if (!zortest::have_tool("opj_decompress")) GTEST_SKIP() << "opj_decompress not installed";
  zortest::TempDir dir;
  for (const Layout &k : kLayouts) {
    if (!k.peers_agree) continue;
    SCOPED_TRACE(k.what);
    ImagePtr src = source(k.numcmpts);
    const std::string bytes = layout_file(k, src.get());
    const std::string file = dir.file("x.jp2");
    zortest::write_file(file, bytes);
    Decoded d = decode(bytes);
    ASSERT_TRUE(d.image) << d.err;
    const std::vector<zortest::RefPlane> theirs = peer_planes("opj_decompress", file, dir, "o");
    ASSERT_EQ(theirs.size(), k.out.size());
    for (size_t c = 0; c < theirs.size(); ++c) {
      EXPECT_EQ(samples64(d.image.get(), static_cast<int>(c)), theirs[c].samples)
          << "component " << c;
    }
    for (size_t c = 0; c < theirs.size(); ++c) {
      std::remove(dir.file("o_" + std::to_string(c) + ".pgx").c_str());
    }
  }
}

// A palette of 256 entries of three 8-bit columns: entry k is (k, 255 - k, k / 2).
std::string rgb_palette() {
  std::string d = be(256, 2) + be(3, 1) + "\x07\x07\x07"s;
  for (int k = 0; k < 256; ++k) d += be(k, 1) + be(255 - k, 1) + be(k / 2, 1);
  return box("pclr", d);
}

// Palette columns and direct components under channel definitions.
TEST(Jp2Channels, PalettesUnderChannelDefinitions) {
  ImagePtr src = source(1);
  const std::vector<int32_t> index = zortest::samples(src.get(), 0);
  auto column = [&index](int col) {
    std::vector<int32_t> v;
    for (int32_t k : index) v.push_back(col == 0 ? k : (col == 1 ? 255 - k : k / 2));
    return v;
  };
  const std::string cs = codestream(src.get());
  struct Case {
    const char *what;
    std::string header;
    std::vector<int> types;
    std::vector<std::vector<int32_t>> planes;
    bool peer_decodes = true;  // false: refused by the independent decoder
  };
  const Case kCases[] = {
      {"reordered palette colours",
       ihdr(1) + rgb_palette() + cmap({{0, 1, 0}, {0, 1, 1}, {0, 1, 2}}) + colr(16) +
           cdef({{0, 0, 3}, {1, 0, 2}, {2, 0, 1}}),
       {kR, kG, kB},
       {column(2), column(1), column(0)}},
      {"palette opacity of a direct grey",
       ihdr(1) + rgb_palette() + cmap({{0, 1, 1}, {0, 0, 0}}) + colr(17) +
           cdef({{0, 1, 0}, {1, 0, 0}}),
       {kGrey, kOpacity},
       {index, column(1)},
       false},
      // The component is copied for its second channel.
      {"one component for two channels",
       ihdr(1) + rgb_palette() + cmap({{0, 0, 0}, {0, 0, 0}}) + colr(17) +
           cdef({{0, 0, 1}, {1, 1, 0}}),
       {kGrey, kOpacity},
       {index, index},
       false},
  };
  const bool peer = zortest::have_tool("opj_decompress");
  zortest::TempDir dir;
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    const std::string bytes = jp2(k.header, cs);
    Decoded d = decode(bytes);
    ASSERT_TRUE(d.image) << d.err;
    EXPECT_EQ(d.err, "");
    ASSERT_EQ(zor_image_numcmpts(d.image.get()), static_cast<int>(k.types.size()));
    for (size_t c = 0; c < k.types.size(); ++c) {
      EXPECT_EQ(zor_image_cmpttype(d.image.get(), c), k.types[c]) << c;
      EXPECT_EQ(zortest::samples(d.image.get(), c), k.planes[c]) << c;
    }
    if (peer && k.peer_decodes) {
      const std::string file = dir.file(std::string(k.what) + ".jp2");
      zortest::write_file(file, bytes);
      const std::vector<zortest::RefPlane> theirs =
          peer_planes("opj_decompress", file, dir, k.what);
      ASSERT_EQ(theirs.size(), k.planes.size());
      for (size_t c = 0; c < theirs.size(); ++c) {
        EXPECT_EQ(samples64(d.image.get(), static_cast<int>(c)), theirs[c].samples) << c;
      }
    }
  }
}

const Layout &layout(const char *what) {
  for (const Layout &k : kLayouts) {
    if (std::string(k.what) == what) return k;
  }
  ADD_FAILURE() << "no layout " << what;
  return kLayouts[0];
}

zortest::RunResult zorvik(const std::vector<std::string> &args) {
  std::vector<std::string> argv{zortest::program("zorvik")};
  argv.insert(argv.end(), args.begin(), args.end());
  return zortest::run(argv);
}

TEST(Jp2Channels, CmptnoReachesEveryChannel) {
  zortest::TempDir dir;
  const Layout &k = layout("five channels: unspecified, colours, premultiplied opacity");
  ImagePtr src = source(k.numcmpts);
  zortest::write_file(dir.file("in.jp2"), layout_file(k, src.get()));
  for (size_t c = 0; c < k.out.size(); ++c) {
    SCOPED_TRACE("component " + std::to_string(c));
    const std::string out = dir.file("c" + std::to_string(c) + ".pgx");
    zortest::RunResult rr =
        zorvik({"-f", dir.file("in.jp2"), "--cmptno", std::to_string(c), "-F", out});
    ASSERT_EQ(rr.status, 0) << rr.err;
    zortest::RefPlane plane;
    std::string why;
    ASSERT_TRUE(zortest::read_pgx(out, &plane, &why)) << why;
    EXPECT_EQ(plane.samples, samples64(src.get(), k.out[c].src));
  }
}

// Formats of grey or colour pixels alone write the colour channels and say
// what they leave out.
TEST(Jp2Channels, FormatsWithoutRoomForExtraChannelsWarn) {
  zortest::TempDir dir;
  struct Case {
    const char *layout;
    const char *format;
    const char *name;
    zortest::DecodeFn decode;  // reads the output back; null: lossy
  };
  const Case kCases[] = {
      {"grey associated with the whole image, and opacity", "pnm", "PNM", pnm_decode},
      {"RGB and opacity", "pnm", "PNM", pnm_decode},
      {"five channels: unspecified, colours, premultiplied opacity", "pnm", "PNM", pnm_decode},
      {"grey associated with the whole image, and opacity", "bmp", "BMP", bmp_decode},
      {"RGB and opacity", "bmp", "BMP", bmp_decode},
      {"RGB and opacity", "ras", "RAS", ras_decode},
      {"RGB and opacity", "jpg", "JPG", nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.layout) + " as " + c.format);
    const Layout &k = layout(c.layout);
    ImagePtr src = source(k.numcmpts);
    zortest::write_file(dir.file("in.jp2"), layout_file(k, src.get()));
    const std::string out = dir.file("out");
    zortest::RunResult rr = zorvik({"-f", dir.file("in.jp2"), "-T", c.format, "-F", out});
    ASSERT_EQ(rr.status, 0) << rr.err;
    int numcolour = 0;
    for (const Out &o : k.out) numcolour += o.type != kOpacity && o.type != kUnknown;
    const std::string warning = "warning: "s + c.name +
                                " format cannot hold components beyond the colour channels; " +
                                std::to_string(k.numcmpts - numcolour) + " not written\n";
    EXPECT_NE(rr.err.find(warning), std::string::npos) << rr.err;
    if (!c.decode) continue;
    testing::internal::CaptureStderr();  // the BMP reader's banner
    ImagePtr back = zortest::decode_bytes(c.decode, zortest::read_file(out));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(back);
    ASSERT_EQ(zor_image_numcmpts(back.get()), numcolour);
    for (int i = 0; i < numcolour; ++i) {
      EXPECT_EQ(zortest::samples(back.get(), i), zortest::samples(src.get(), k.out[i].src)) << i;
    }
  }
}

// Files from other writers, against an independent decoder's decode.
TEST(Jp2Channels, SampleFilesMatchAnIndependentDecoder) {
  const std::string folder = zortest::shared_dir() + "/realworld";
  if (zortest::read_file(folder + "/Marrin.jp2").empty()) {
    GTEST_SKIP() << folder << " is absent";
  }
  if (!zortest::have_tool("opj_decompress")) GTEST_SKIP() << "opj_decompress not installed";
  struct Case {
    const char *file;
    std::vector<int> types;
    int clrspc;
    const char *warning;  // expected in the messages, or "" for none at all
    int64_t tolerance;    // 0 for reversible streams
  };
  const Case kCases[] = {
      // Grey associated with the whole image, then opacity; 9/7 filter.
      {"Marrin.jp2", {kGrey, kOpacity}, ZOR_CLRSPC_SGRAY, "", 1},
      // An RGB profile whose colorants are all but zero: no transform can be
      // built from it.
      {"relax.jp2",
       {kR, kG, kB},
       ZOR_CLRSPC_GENRGB,
       "warning: unsupported ICC profile (RGB data); decoding without it\n",
       0},
  };
  zortest::TempDir dir;
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.file);
    const std::string file = folder + "/" + k.file;
    Decoded d = decode(zortest::read_file(file));
    ASSERT_TRUE(d.image) << d.err;
    if (*k.warning) {
      EXPECT_NE(d.err.find(k.warning), std::string::npos) << d.err;
    } else {
      EXPECT_EQ(d.err, "");
    }
    EXPECT_EQ(zor_image_clrspc(d.image.get()), k.clrspc);
    EXPECT_EQ(zor_image_cmprof(d.image.get()), nullptr);
    ASSERT_EQ(zor_image_numcmpts(d.image.get()), static_cast<int>(k.types.size()));
    const std::vector<zortest::RefPlane> theirs = peer_planes("opj_decompress", file, dir, k.file);
    ASSERT_EQ(theirs.size(), k.types.size());
    for (size_t c = 0; c < k.types.size(); ++c) {
      SCOPED_TRACE("component " + std::to_string(c));
      EXPECT_EQ(zor_image_cmpttype(d.image.get(), c), k.types[c]);
      zortest::RefPlane ours;
      ours.width = zor_image_cmptwidth(d.image.get(), c);
      ours.height = zor_image_cmptheight(d.image.get(), c);
      ours.samples = samples64(d.image.get(), static_cast<int>(c));
      zortest::PlaneDiff diff;
      std::string why;
      ASSERT_TRUE(zortest::compare_planes(ours, theirs[c], &diff, &why)) << why;
      EXPECT_LE(diff.peak, k.tolerance);
    }
    // The transcoder writes the picture to a format of colour pixels alone.
    zortest::RunResult rr = zorvik({"-f", file, "-F", dir.file("out.pnm")});
    EXPECT_EQ(rr.status, 0) << rr.err;
  }
}

// JP2 files the transcoder writes from images of 2, 4 and 7 components are
// valid, and independent decoders get every component back unchanged.
TEST(Jp2Channels, TranscoderWritesValidFilesOfEveryChannel) {
  const char *kPeers[] = {"opj_decompress", "grk_decompress"};
  for (const char *tool : kPeers) {
    if (!zortest::have_tool(tool)) GTEST_SKIP() << tool << " not installed";
  }
  const bool validator = zortest::have_tool("jpylyzer");
  zor_init();
  zortest::TempDir dir;
  ImagePtr seven = source(7);
  int status = -1;
  const std::string mif = zortest::encode_bytes(mif_encode, seven.get(), nullptr, &status);
  ASSERT_EQ(status, 0);
  struct Case {
    const char *what;
    std::string input;
    zor_image_t *src;  // the components expected, in order
    std::vector<int> types;
  };
  ImagePtr two = source(2);
  ImagePtr four = source(4);
  const Case kCases[] = {
      {"grey and opacity",
       layout_file(layout("grey associated with the whole image, and opacity"), two.get()),
       two.get(),
       {kGrey, kOpacity}},
      {"RGB and opacity",
       layout_file(layout("RGB and opacity"), four.get()),
       four.get(),
       {kR, kG, kB, kOpacity}},
      // MIF carries no colour space: three colour channels and four
      // unspecified ones.
      {"seven components of MIF",
       mif,
       seven.get(),
       {kR, kG, kB, kUnknown, kUnknown, kUnknown, kUnknown}},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    zortest::write_file(dir.file("in"), k.input);
    const std::string file = dir.file("out.jp2");
    zortest::RunResult rr = zorvik({"-f", dir.file("in"), "-F", file, "-O", "mode=int"});
    ASSERT_EQ(rr.status, 0) << rr.err;
    if (validator) {
      rr = zortest::run({"jpylyzer", file});
      EXPECT_NE(rr.out.find("<isValid format=\"jp2\">True</isValid>"), std::string::npos) << rr.out;
    }
    const int n = zor_image_numcmpts(k.src);
    for (const char *tool : kPeers) {
      SCOPED_TRACE(tool);
      const std::vector<zortest::RefPlane> theirs = peer_planes(tool, file, dir, k.what);
      ASSERT_EQ(theirs.size(), static_cast<size_t>(n));
      for (int c = 0; c < n; ++c) {
        EXPECT_EQ(theirs[c].samples, samples64(k.src, c)) << "component " << c;
      }
    }
    Decoded d = decode(zortest::read_file(file));
    ASSERT_TRUE(d.image) << d.err;
    ASSERT_EQ(zor_image_numcmpts(d.image.get()), n);
    for (int c = 0; c < n; ++c) {
      EXPECT_EQ(zor_image_cmpttype(d.image.get(), c), k.types[c]) << c;
      EXPECT_EQ(zortest::samples(d.image.get(), c), zortest::samples(k.src, c)) << c;
    }
  }
}

}  // namespace
