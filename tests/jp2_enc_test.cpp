// JP2 encoding: the boxes written around the code stream, read back here
// without the library's box reader; round trips through the JP2 decoder; and
// files that independent decoders and a validator accept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jp2/jp2_cod.h"
#include "pnm/pnm_cod.h"
#include "refimage.h"
#include "zortest.h"
#include "zortest_image.h"
#include "zorvik/zor_cm.h"
#include "zorvik/zor_icc.h"
#include "zorvik/zor_seq.h"

namespace {

using namespace std::string_literals;
using zortest::ImagePtr;

// Writes the low n bytes of v, most significant first, as JP2 stores its numbers: be(22, 4) gives
// 00 00 00 16 in hex. Higher bits are dropped silently, so n must be wide enough for the value.
std::string be(uint64_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

// Needs four bytes from pos on, since there is no range check here. The cast to uint8_t matters
// where char is signed: a byte of 0xff would otherwise widen to -1 and set all the higher bits of
// v.
uint32_t get32(const std::string &s, size_t pos) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[pos + i]);
  return v;
}

// len is the length field as stored, so it counts the 8 header bytes, or is 0 for a box that runs
// to the end. data leaves the header out: a stored length of 22 comes with 14 bytes of data.
struct Box {
  std::string type;
  uint32_t len;
  std::string data;
};

// The boxes of bytes; a length of 0 runs to the end.
std::vector<Box> boxes(const std::string &bytes) {
  std::vector<Box> out;
  size_t pos = 0;
  // A tail of fewer than 8 bytes cannot hold a box header and ends the loop. pos then stays short
  // of the size, and the check after the loop reports it.
  while (pos + 8 <= bytes.size()) {
    const uint32_t len = get32(bytes, pos);
    const size_t end = len == 0 ? bytes.size() : pos + len;
    // A length under 8 would make the data length below wrap around, and could keep pos from
    // moving past the header. This also rejects a length of 1, which in JP2 announces an extended
    // 8-byte length; these tests expect none.
    if (len != 0 && (len < 8 || end > bytes.size())) {
      ADD_FAILURE() << "bad box length " << len << " at " << pos;
      break;
    }
    out.push_back({bytes.substr(pos + 4, 4), len, bytes.substr(pos + 8, end - pos - 8)});
    // After a box of length 0 this is the end of the input, so such a box is the last one
    // returned.
    pos = end;
  }
  EXPECT_EQ(pos, bytes.size());
  return out;
}

// type is the channel role handed to the image: 0, 1 and 2 for the colours in order, or a
// ZOR_IMAGE_CT constant. It has no default, so each initializer has to give it.
struct Cmpt {
  int prec = 8;
  bool sgnd = false;
  int type;
};

// An image of 7 x 5 samples per component with distinct values.
ImagePtr image(const std::vector<Cmpt> &cmpts, int clrspc) {
  std::vector<zor_image_cmptparm_t> parms;
  for (const Cmpt &c : cmpts) parms.push_back({0, 0, 1, 1, 7, 5, c.prec, c.sgnd});
  ImagePtr im(zor_image_create(static_cast<int>(cmpts.size()), parms.data(), clrspc));
  for (size_t c = 0; c < cmpts.size(); ++c) {
    zor_image_setcmpttype(im.get(), c, cmpts[c].type);
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < 7; ++x) {
        // The mask keeps one bit less than the precision, so that signed samples can be shifted
        // below zero and still fit. At 8 bits the last sample of component 0 is 6 * 37 + 4 * 11 =
        // 266, and 266 & 127 = 10. At 12 signed bits the offset is 1024, so the first sample is
        // -1024, within the range from -2048.
        const int v =
            (x * 37 + y * 11 + static_cast<int>(c) * 5) & ((1 << (cmpts[c].prec - 1)) - 1);
        zor_image_writecmptsample(im.get(), c, x, y,
                                  cmpts[c].sgnd ? v - (1 << (cmpts[c].prec - 2)) : v);
      }
    }
  }
  return im;
}

std::string encode(zor_image_t *im, int *status, const char *opts = nullptr) {
  return zortest::encode_bytes(jp2_encode, im, opts, status);
}

// unk: the colour space is not known (the header's UnkC).
std::string ihdr_data(int numcmpts, int bpc, int unk = 0) {
  // The height, 5, comes before the width, 7. bpc is the precision less one, with the top bit set
  // for signed samples: 12 signed bits give 0x80 + 11 = 0x8b. 255 says that the precisions differ
  // and a bpcc box lists them. The s suffix keeps the final zero byte, which a plain literal would
  // lose. The 14 bytes make a box of 22.
  return be(5, 4) + be(7, 4) + be(numcmpts, 2) + be(bpc, 1) + "\x07"s + be(unk, 1) + "\x00"s;
}
// Each entry is channel, type, association. Type 0 is colour, 1 opacity and 65535 unspecified; the
// association is the colour's number from 1, 0 for the whole image or 65535 for none. With the
// count in front, three entries take 2 + 3 * 6 = 20 bytes, a box of 28.
std::string cdef_data(const std::vector<std::vector<int>> &ents) {
  std::string d = be(ents.size(), 2);
  for (const auto &e : ents) d += be(e[0], 2) + be(e[1], 2) + be(e[2], 2);
  return d;
}
// Method 1, an enumerated space, then zero precedence and approximation bytes, then the code: 16
// for sRGB, 17 for grey, 18 for sYCC. Seven bytes of data make a box of 15.
std::string enum_colr(int csid) {
  return "\x01\x00\x00"s + be(csid, 4);
}

// Encodes one small image per case and compares the boxes in jp2h byte for byte with hand-built
// ones. The outer boxes are the same for every case, so they are checked in the loop rather than
// listed in the table.
TEST(Jp2Enc, Layout) {
  const Cmpt r{8, false, 0}, g{8, false, 1}, b{8, false, 2};
  const Cmpt opacity{8, false, ZOR_IMAGE_CT_OPACITY};
  struct Case {
    const char *what;
    std::vector<Cmpt> cmpts;
    int clrspc;
    std::vector<Box> header;  // the boxes inside jp2h, lengths included
  };
  // The cases without a cdef box have their colours in the default order, or three components of
  // unknown space. Reversed channels need one: component 0 is blue, so its association is 3. In
  // the unknown spaces here, two components are written as grey and three or more as sRGB. With
  // five, the opacity at index 1 is passed over, so components 0, 2 and 3 become colours 1 to 3
  // and component 4 is left unspecified.
  const Case kCases[] = {
      {"sRGB",
       {r, g, b},
       ZOR_CLRSPC_SRGB,
       {{"ihdr", 22, ihdr_data(3, 7)}, {"colr", 15, enum_colr(16)}}},
      {"differing precisions",
       {r, g, {12, false, 2}},
       ZOR_CLRSPC_SRGB,
       {{"ihdr", 22, ihdr_data(3, 255)},
        {"bpcc", 11, "\x07\x07\x0b"},
        {"colr", 15, enum_colr(16)}}},
      {"signed grey",
       {{12, true, 0}},
       ZOR_CLRSPC_SGRAY,
       {{"ihdr", 22, ihdr_data(1, 0x8b)}, {"colr", 15, enum_colr(17)}}},
      {"opacity alone",
       {opacity},
       ZOR_CLRSPC_SGRAY,
       {{"ihdr", 22, ihdr_data(1, 7)},
        {"colr", 15, enum_colr(17)},
        {"cdef", 16, cdef_data({{0, 1, 0}})}}},
      {"grey and opacity",
       {{8, false, 0}, opacity},
       ZOR_CLRSPC_SGRAY,
       {{"ihdr", 22, ihdr_data(2, 7)},
        {"colr", 15, enum_colr(17)},
        {"cdef", 22, cdef_data({{0, 0, 1}, {1, 1, 0}})}}},
      {"reversed channels",
       {b, g, r},
       ZOR_CLRSPC_SRGB,
       {{"ihdr", 22, ihdr_data(3, 7)},
        {"colr", 15, enum_colr(16)},
        {"cdef", 28, cdef_data({{0, 0, 3}, {1, 0, 2}, {2, 0, 1}})}}},
      {"RGB and opacity",
       {r, g, b, opacity},
       ZOR_CLRSPC_SRGB,
       {{"ihdr", 22, ihdr_data(4, 7)},
        {"colr", 15, enum_colr(16)},
        {"cdef", 34, cdef_data({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 0}})}}},
      {"a component of no known role",
       {r, g, b, {8, false, ZOR_IMAGE_CT_UNKNOWN}},
       ZOR_CLRSPC_SRGB,
       {{"ihdr", 22, ihdr_data(4, 7)},
        {"colr", 15, enum_colr(16)},
        {"cdef", 34, cdef_data({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 65535, 65535}})}}},
      {"sYCC",
       {r, g, b},
       ZOR_CLRSPC_SYCBCR,
       {{"ihdr", 22, ihdr_data(3, 7)}, {"colr", 15, enum_colr(18)}}},
      // Spaces JP2 cannot name: the nearest enumerated space, marked as not
      // the image's own, with every component kept.
      {"generic RGB without a profile",
       {r, g, b},
       ZOR_CLRSPC_GENRGB,
       {{"ihdr", 22, ihdr_data(3, 7, 1)}, {"colr", 15, enum_colr(16)}}},
      {"generic grey and opacity without a profile",
       {{8, false, 0}, opacity},
       ZOR_CLRSPC_GENGRAY,
       {{"ihdr", 22, ihdr_data(2, 7, 1)},
        {"colr", 15, enum_colr(17)},
        {"cdef", 22, cdef_data({{0, 0, 1}, {1, 1, 0}})}}},
      {"two components of unknown space",
       {r, r},
       ZOR_CLRSPC_UNKNOWN,
       {{"ihdr", 22, ihdr_data(2, 7, 1)},
        {"colr", 15, enum_colr(17)},
        {"cdef", 22, cdef_data({{0, 0, 1}, {1, 65535, 65535}})}}},
      {"three components of unknown space, whatever their types",
       {b, {8, false, ZOR_IMAGE_CT_UNKNOWN}, r},
       ZOR_CLRSPC_UNKNOWN,
       {{"ihdr", 22, ihdr_data(3, 7, 1)}, {"colr", 15, enum_colr(16)}}},
      {"five components of unknown space, one an opacity",
       {r, opacity, r, r, r},
       ZOR_CLRSPC_UNKNOWN,
       {{"ihdr", 22, ihdr_data(5, 7, 1)},
        {"colr", 15, enum_colr(16)},
        {"cdef", 40, cdef_data({{0, 0, 1}, {1, 1, 0}, {2, 0, 2}, {3, 0, 3}, {4, 65535, 65535}})}}},
      {"Lab",
       {r, g, b},
       ZOR_CLRSPC_CIELAB,
       {{"ihdr", 22, ihdr_data(3, 7, 1)}, {"colr", 15, enum_colr(16)}}},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    ImagePtr im = image(k.cmpts, k.clrspc);
    // Starts as a failure, so that a status the encoder never sets cannot pass for success.
    int status = -1;
    const std::string bytes = encode(im.get(), &status);
    ASSERT_EQ(status, 0);
    std::vector<Box> top = boxes(bytes);
    // Fatal, because the four boxes are indexed below.
    ASSERT_EQ(top.size(), 4u);
    EXPECT_EQ(top[0].type, "jP  ");
    EXPECT_EQ(top[0].len, 12u);
    EXPECT_EQ(top[0].data, "\x0d\x0a\x87\x0a");
    EXPECT_EQ(top[1].type, "ftyp");
    // The s suffix is needed for the zero bytes of the minor version; a plain literal would stop
    // after the first brand.
    EXPECT_EQ(top[1].data, "jp2 \x00\x00\x00\x00jp2 "s);
    EXPECT_EQ(top[2].type, "jp2h");
    EXPECT_EQ(top[3].type, "jp2c");
    // The code stream box has no stored length and runs to the end of the file, so nothing can
    // follow it. Its data must open with the SOC marker, ff 4f.
    EXPECT_EQ(top[3].len, 0u);
    EXPECT_EQ(top[3].data.substr(0, 2), "\xff\x4f");
    // jp2h is a box of boxes, so its data go through the same reader, which also checks that the
    // inner boxes fill it exactly.
    std::vector<Box> header = boxes(top[2].data);
    ASSERT_EQ(header.size(), k.header.size());
    for (size_t i = 0; i < header.size(); ++i) {
      EXPECT_EQ(header[i].type, k.header[i].type);
      // Not implied by the data check: a last box written with length 0 would yield the same data.
      EXPECT_EQ(header[i].len, k.header[i].len);
      EXPECT_EQ(header[i].data, k.header[i].data) << header[i].type;
    }
  }
}

TEST(Jp2Enc, ImagesWithoutComponentsFail) {
  ImagePtr im(zor_image_create0());
  ASSERT_TRUE(im);
  // Starts as success here, the opposite of the expected result, so that the encoder has to report
  // the failure itself.
  int status = 0;
  testing::internal::CaptureStderr();
  encode(im.get(), &status);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, -1);
  EXPECT_EQ(err, "error: a JP2 file holds 1 to 16384 components, not 0\n");
}

// A profile taken from a JP2 file is written back as the ICC data it holds,
// and channel roles survive the trip.
TEST(Jp2Enc, RoundTripsThroughTheDecoder) {
  ImagePtr im =
      image({{8, false, 0}, {8, false, 1}, {8, false, 2}, {8, false, ZOR_IMAGE_CT_OPACITY}},
            ZOR_CLRSPC_GENRGB);
  zor_iccprof_t *icc = zor_iccprof_createfromclrspc(ZOR_CLRSPC_SRGB);
  ASSERT_TRUE(icc);
  zor_image_setcmprof(im.get(), zor_cmprof_createfromiccprof(icc));
  // The test gives up its own handle before encoding, so the image's colour profile has to work
  // without it.
  zor_iccprof_destroy(icc);
  // Also catches a failed profile creation, whose result was passed on unchecked above.
  ASSERT_TRUE(zor_image_cmprof(im.get()));

  int status = -1;
  const std::string first = encode(im.get(), &status);
  ASSERT_EQ(status, 0);
  std::vector<Box> header = boxes(boxes(first)[2].data);
  // ihdr, colr and cdef; the last is there because of the opacity component.
  ASSERT_EQ(header.size(), 3u);
  ASSERT_EQ(header[1].type, "colr");
  // Method 2, an embedded ICC profile, in place of the enumerated space that generic RGB gets
  // without a profile. The profile starts after these three bytes.
  EXPECT_EQ(header[1].data.substr(0, 3), "\x02\x00\x00"s);
  const std::string profile = header[1].data.substr(3);
  // Fixed places in the ICC header: the signature at byte 36, the data colour space at 16 and the
  // total size in the first four bytes. The size must match the rest of the box, so the profile is
  // neither cut nor padded.
  EXPECT_EQ(profile.substr(36, 4), "acsp");
  EXPECT_EQ(profile.substr(16, 4), "RGB ");
  EXPECT_EQ(get32(profile, 0), profile.size());

  ImagePtr back = zortest::decode_bytes(jp2_decode, first);
  ASSERT_TRUE(back);
  EXPECT_EQ(zor_image_clrspc(back.get()), ZOR_CLRSPC_GENRGB);
  ASSERT_TRUE(zor_image_cmprof(back.get()));
  ASSERT_EQ(zor_image_numcmpts(back.get()), 4);
  EXPECT_EQ(zor_image_cmpttype(back.get(), 3), ZOR_IMAGE_CT_OPACITY);
  EXPECT_TRUE(zortest::images_equal(back.get(), im.get()));
  const std::string second = encode(back.get(), &status);
  ASSERT_EQ(status, 0);
  // Compares the whole colr data, so the profile must come through decoding and a second encoding
  // without a changed byte.
  EXPECT_EQ(boxes(boxes(second)[2].data)[1].data, header[1].data);
}

// The components' samples as the reference reader sees them.
std::vector<zortest::RefPlane> planes(zor_image_t *im) {
  // Planes stay in component order, since the caller pairs index c with the decoder's output file
  // for component c.
  std::vector<zortest::RefPlane> out;
  for (int c = 0; c < zor_image_numcmpts(im); ++c) {
    zortest::RefPlane p;
    p.width = zor_image_cmptwidth(im, c);
    p.height = zor_image_cmptheight(im, c);
    for (int32_t v : zortest::samples(im, c)) p.samples.push_back(v);
    out.push_back(std::move(p));
  }
  return out;
}

// With the opacity role from a channel definition, decoders write PNG with
// an alpha channel.
ImagePtr with_opacity(ImagePtr im, int clrspc) {
  zor_image_setclrspc(im.get(), clrspc);
  const int n = zor_image_numcmpts(im.get());
  // The last component becomes the opacity and the others colours in order: of four, components 0
  // to 2 are colours and 3 is the opacity.
  for (int c = 0; c < n; ++c) {
    zor_image_setcmpttype(im.get(), c, c == n - 1 ? ZOR_IMAGE_CT_OPACITY : ZOR_IMAGE_CT_COLOR(c));
  }
  return im;
}

TEST(Jp2Enc, IndependentDecodersAndValidator) {
  const char *kDecoders[] = {"opj_decompress", "grk_decompress"};
  for (const char *tool : kDecoders) {
    // One missing decoder skips the whole test, while a missing validator only leaves out its own
    // check.
    if (!zortest::have_tool(tool)) GTEST_SKIP() << tool << " not installed";
  }
  const bool validator = zortest::have_tool("jpylyzer");
  struct Case {
    const char *what;
    ImagePtr im;
    const char *opts;
    // Repeats the rate given in opts and must be kept in step with it: it sets the size limit, and
    // 0 demands exact samples.
    double rate;  // 0: lossless
    bool alpha;
  };
  Case cases[] = {
      {"grey", zortest::make_image(1, 61, 47, 8, false), nullptr, 0, false},
      {"grey 16-bit", zortest::make_image(1, 61, 47, 16, false), nullptr, 0, false},
      // The edge tiles are small enough for the default six levels to leave
      // some of their bands empty.
      {"RGB tiled", zortest::make_image(3, 70, 45, 8, false), "tilewidth=32 tileheight=24", 0,
       false},
      {"RGB tiled lossy", zortest::make_image(3, 70, 45, 8, false),
       "tilewidth=32 tileheight=24 mode=real rate=0.2", 0.2, false},
      {"RGB lossy", zortest::make_image(3, 70, 45, 8, false), "mode=real rate=0.1", 0.1, false},
      {"RGB 16-bit lossy", zortest::make_image(3, 70, 45, 16, false), "mode=real rate=0.2", 0.2,
       false},
      {"RGB and opacity", with_opacity(zortest::make_image(4, 40, 33, 8, false), ZOR_CLRSPC_SRGB),
       nullptr, 0, true},
      {"grey and opacity lossy",
       with_opacity(zortest::make_image(2, 40, 33, 8, false), ZOR_CLRSPC_SGRAY), "rate=0.3", 0.3,
       true},
      {"grey and opacity", with_opacity(zortest::make_image(2, 40, 33, 8, false), ZOR_CLRSPC_SGRAY),
       nullptr, 0, true},
      // Written as sRGB and unspecified channels, all of them decoded.
      {"seven components of unknown space", zortest::make_image(7, 29, 23, 8, false), nullptr, 0,
       false},
      {"two components of unknown space, 12-bit", zortest::make_image(2, 29, 23, 12, false),
       nullptr, 0, false},
  };
  zortest::TempDir dir;
  for (Case &k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(k.im);
    int status = -1;
    const std::string bytes = encode(k.im.get(), &status, k.opts);
    ASSERT_EQ(status, 0);
    if (k.rate > 0) {
      // The limit applies to the whole file, so the boxes count against the rate as well as the
      // code stream.
      EXPECT_LE(static_cast<double>(bytes.size()), k.rate * zor_image_rawsize(k.im.get()));
    }
    const std::string file = dir.file("x.jp2");
    zortest::write_file(file, bytes);
    if (validator) {
      zortest::RunResult rr = zortest::run({"jpylyzer", file});
      EXPECT_NE(rr.out.find("<isValid format=\"jp2\">True</isValid>"), std::string::npos) << rr.out;
    }
    ImagePtr ours = zortest::decode_bytes(jp2_decode, bytes);
    ASSERT_TRUE(ours);
    if (k.rate == 0) {
      EXPECT_TRUE(zortest::images_equal(ours.get(), k.im.get()));
    }
    // The other decoders are compared with this library's decoding, not with the source image, so
    // that lossy cases measure only the difference between decoders. Lossless cases are tied to
    // the source by the check above.
    const std::vector<zortest::RefPlane> mine = planes(ours.get());
    for (const char *tool : kDecoders) {
      SCOPED_TRACE(tool);
      // Given d.pgx, the tools write one file per component, d_0.pgx, d_1.pgx and so on, which the
      // loop below reads back.
      zortest::RunResult rr = zortest::run({tool, "-i", file, "-o", dir.file("d.pgx")});
      ASSERT_EQ(rr.status, 0) << rr.err;
      for (size_t c = 0; c < mine.size(); ++c) {
        zortest::RefPlane theirs;
        std::string why;
        ASSERT_TRUE(zortest::read_pgx(dir.file("d_" + std::to_string(c) + ".pgx"), &theirs, &why))
            << why;
        zortest::PlaneDiff diff;
        ASSERT_TRUE(zortest::compare_planes(mine[c], theirs, &diff, &why)) << why;
        // Decoders of the irreversible transforms round differently: by two
        // units at 8 bits, and by 1/1024 of the range more at higher depths.
        const int prec = zor_image_cmptprec(ours.get(), static_cast<int>(c));
        // In lossy cases, 8 bits allow 2 + 256 / 1024 = 2, as the division drops the fraction, and
        // 16 bits allow 2 + 65536 / 1024 = 66. Lossless cases allow no difference.
        const int64_t tolerance = k.rate > 0 ? 2 + (int64_t{1} << prec) / 1024 : 0;
        EXPECT_LE(diff.peak, tolerance) << "component " << c;
      }
      // PGX files hold bare components without their roles, so the images with opacity are decoded
      // once more, to PNG.
      if (k.alpha && zortest::have_tool("identify")) {
        rr = zortest::run({tool, "-i", file, "-o", dir.file("d.png")});
        ASSERT_EQ(rr.status, 0) << rr.err;
        rr = zortest::run({"identify", "-format", "%[channels]", dir.file("d.png")});
        EXPECT_NE(rr.out.find('a'), std::string::npos) << rr.out;
      }
    }
  }
}

}  // namespace
