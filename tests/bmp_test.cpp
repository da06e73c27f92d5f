#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bmp/bmp_cod.h"
#include "pnm/pnm_cod.h"
#include "zortest.h"
#include "zortest_image.h"

namespace {

using namespace std::string_literals;
using zortest::ImagePtr;
using zortest::Pattern;

const std::string kNotice =
    "THE BMP FORMAT IS NOT FULLY SUPPORTED!\n"
    "THAT IS, THE ZORVIK SOFTWARE CANNOT DECODE ALL TYPES OF BMP DATA.\n"
    "IF YOU HAVE ANY PROBLEMS, PLEASE TRY CONVERTING YOUR IMAGE DATA\n"
    "TO THE PNM FORMAT, AND USING THIS FORMAT INSTEAD.\n";

void put16(std::string *s, uint32_t v) {
  s->push_back(static_cast<char>(v & 0xff));
  s->push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string *s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}
uint32_t get32(const std::string &s, size_t pos) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[pos + i]);
  return v;
}

// A file built field by field; off < 0 places the data right after the
// palette.
struct BmpFile {
  int32_t width = 3;
  int32_t height = 2;
  int depth = 24;
  std::optional<int32_t> numcolors;  // default: the palette's size
  std::vector<uint32_t> palette;     // 0xRRGGBB
  std::string data;
  int64_t off = -1;
  uint32_t len = 40;
  int numplanes = 1;
  uint32_t enctype = 0;
  int reserved1 = 0;
  int reserved2 = 0;
  int32_t mincolors = 0;

  std::string bytes() const {
    const int32_t ncolors = numcolors.value_or(static_cast<int32_t>(palette.size()));
    const auto offset = static_cast<uint32_t>(off < 0 ? 54 + 4 * palette.size() : off);
    std::string s = "BM";
    put32(&s, static_cast<uint32_t>(offset + data.size()));
    put16(&s, reserved1);
    put16(&s, reserved2);
    put32(&s, offset);
    put32(&s, len);
    put32(&s, static_cast<uint32_t>(width));
    put32(&s, static_cast<uint32_t>(height));
    put16(&s, numplanes);
    put16(&s, depth);
    put32(&s, enctype);
    put32(&s, static_cast<uint32_t>(data.size()));
    put32(&s, 2835);
    put32(&s, 2835);
    put32(&s, static_cast<uint32_t>(ncolors));
    put32(&s, static_cast<uint32_t>(mincolors));
    for (uint32_t rgb : palette) {
      s.push_back(static_cast<char>(rgb & 0xff));
      s.push_back(static_cast<char>((rgb >> 8) & 0xff));
      s.push_back(static_cast<char>((rgb >> 16) & 0xff));
      s.push_back(0);
    }
    return s + data;
  }
};

std::vector<uint32_t> grey_palette(int n) {
  std::vector<uint32_t> p;
  for (int i = 0; i < n; ++i) p.push_back(static_cast<uint32_t>(i * 0x010101));
  return p;
}

// Decodes with stderr captured into *err.
ImagePtr decode(const std::string &bytes, std::string *err, const char *opts = nullptr) {
  testing::internal::CaptureStderr();
  ImagePtr image = zortest::decode_bytes(bmp_decode, bytes, opts);
  *err = testing::internal::GetCapturedStderr();
  return image;
}

std::string encode(zor_image_t *image, const char *opts, int *status, std::string *err) {
  testing::internal::CaptureStderr();
  std::string bytes = zortest::encode_bytes(bmp_encode, image, opts, status);
  *err = testing::internal::GetCapturedStderr();
  return bytes;
}

TEST(BmpDecode, Variants) {
  BmpFile rgb24;  // 3 x 2, 9 data and 3 padding bytes per row
  rgb24.data =
      "\x01\x02\x03\x04\x05\x06\x07\x08\x09\0\0\0\x11\x12\x13\x14\x15\x16\x17\x18\x19\0\0\0"s;
  BmpFile topdown = rgb24;
  topdown.height = -2;
  BmpFile grey8;
  grey8.depth = 8;
  grey8.palette = grey_palette(256);
  grey8.data = "\x00\x7f\xff\0\x10\x20\x30\0"s;
  BmpFile colour8 = grey8;
  colour8.palette[0x7f] = 0x102030;
  BmpFile short8;  // 16 colours, index 200 beyond them
  short8.depth = 8;
  short8.height = 1;
  short8.palette = grey_palette(16);
  short8.palette[1] = 0xa0b0c0;
  short8.data = "\x01\xc8\x02\0"s;
  BmpFile wide8;  // width 5: 5 data and 3 padding bytes per row
  wide8.width = 5;
  wide8.depth = 8;
  wide8.palette = {0xff0000, 0x00ff00, 0x0000ff};
  wide8.data = "\x00\x01\x02\x01\x00\xee\xee\xee\x02\x02\x02\x02\x02\xee\xee\xee"s;
  BmpFile bits1;  // width 10: 2 data and 2 padding bytes per row
  bits1.width = 10;
  bits1.height = 1;
  bits1.depth = 1;
  bits1.palette = {0x0000ff, 0xffff00};
  bits1.data = "\xa5\x40\xff\xff"s;
  BmpFile bits4;  // width 3: the last nibble of each row is unused
  bits4.depth = 4;
  bits4.palette = {0x000000, 0x404040, 0x808080, 0xffffff};
  bits4.data = "\x01\x2f\0\0\x33\x1f\0\0"s;
  BmpFile nopal = grey8;  // no palette: the index bytes are the grey levels
  nopal.palette.clear();
  BmpFile gap = rgb24;
  gap.off = 54 + 40;
  gap.data = std::string(40, '\x5a') + rgb24.data;

  struct Case {
    const char *what;
    std::string bytes;
    std::string message;  // after the notice
    std::vector<std::vector<int32_t>> cmpts;
  };
  const Case kCases[] = {
      {"24-bit bottom-up",
       rgb24.bytes(),
       "",
       {{0x13, 0x16, 0x19, 0x03, 0x06, 0x09},
        {0x12, 0x15, 0x18, 0x02, 0x05, 0x08},
        {0x11, 0x14, 0x17, 0x01, 0x04, 0x07}}},
      {"24-bit top-down",
       topdown.bytes(),
       "",
       {{0x03, 0x06, 0x09, 0x13, 0x16, 0x19},
        {0x02, 0x05, 0x08, 0x12, 0x15, 0x18},
        {0x01, 0x04, 0x07, 0x11, 0x14, 0x17}}},
      {"8-bit grey palette", grey8.bytes(), "", {{0x10, 0x20, 0x30, 0x00, 0x7f, 0xff}}},
      {"8-bit colour palette",
       colour8.bytes(),
       "",
       {{0x10, 0x20, 0x30, 0x00, 0x10, 0xff},
        {0x10, 0x20, 0x30, 0x00, 0x20, 0xff},
        {0x10, 0x20, 0x30, 0x00, 0x30, 0xff}}},
      {"index beyond the palette is a grey level",
       short8.bytes(),
       "",
       {{0xa0, 200, 2}, {0xb0, 200, 2}, {0xc0, 200, 2}}},
      {"8-bit rows padded",
       wide8.bytes(),
       "",
       {{0, 0, 0, 0, 0, 0xff, 0, 0, 0, 0xff},
        {0, 0, 0, 0, 0, 0, 0xff, 0, 0xff, 0},
        {0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0xff, 0, 0}}},
      {"1-bit palette",
       bits1.bytes(),
       "",
       {{0xff, 0, 0xff, 0, 0, 0xff, 0, 0xff, 0, 0xff},
        {0xff, 0, 0xff, 0, 0, 0xff, 0, 0xff, 0, 0xff},
        {0, 0xff, 0, 0xff, 0xff, 0, 0xff, 0, 0xff, 0}}},
      {"4-bit grey palette", bits4.bytes(), "", {{0xff, 0xff, 0x40, 0x00, 0x40, 0x80}}},
      {"8-bit without palette", nopal.bytes(), "", {{0x10, 0x20, 0x30, 0x00, 0x7f, 0xff}}},
      {"unknown data before the pixels",
       gap.bytes(),
       "skipping unknown data in BMP file\n",
       {{0x13, 0x16, 0x19, 0x03, 0x06, 0x09},
        {0x12, 0x15, 0x18, 0x02, 0x05, 0x08},
        {0x11, 0x14, 0x17, 0x01, 0x04, 0x07}}},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    std::string err;
    ImagePtr image = decode(k.bytes, &err);
    ASSERT_TRUE(image) << err;
    EXPECT_EQ(err, kNotice + k.message);
    ASSERT_EQ(zor_image_numcmpts(image.get()), static_cast<int>(k.cmpts.size()));
    EXPECT_EQ(zor_image_clrspc(image.get()),
              k.cmpts.size() == 3 ? ZOR_CLRSPC_SRGB : ZOR_CLRSPC_SGRAY);
    for (size_t c = 0; c < k.cmpts.size(); ++c) {
      EXPECT_EQ(zor_image_cmpttype(image.get(), c), static_cast<int>(c));
      EXPECT_EQ(zor_image_cmptprec(image.get(), c), 8);
      EXPECT_EQ(zor_image_cmptsgnd(image.get(), c), 0);
      EXPECT_EQ(zortest::samples(image.get(), c), k.cmpts[c]) << c;
    }
  }
  std::string err;
  EXPECT_TRUE(decode(rgb24.bytes(), &err, "x=1"));
  EXPECT_EQ(err, "warning: ignoring BMP decoder options\n" + kNotice);
}

TEST(BmpDecode, MalformedAndTruncated) {
  const std::string kHeader = "cannot get header\n";
  const std::string kInfo = "cannot get info\n";
  const std::string kUnsupported = "error: unsupported BMP encoding\n";
  BmpFile good;
  good.data = std::string(24, '\x01');
  const std::string ok = good.bytes();
  struct Case {
    const char *what;
    BmpFile file;
    std::string message;
  };
  auto with = [&good](auto change) {
    BmpFile f = good;
    change(f);
    return f;
  };
  const Case kCases[] = {
      {"header length 12", with([](BmpFile &f) { f.len = 12; }), kInfo},
      {"width 0", with([](BmpFile &f) { f.width = 0; }), kInfo},
      {"negative width", with([](BmpFile &f) { f.width = -3; }), kInfo},
      {"most negative height", with([](BmpFile &f) { f.height = INT32_MIN; }), kInfo},
      {"no planes", with([](BmpFile &f) { f.numplanes = 0; }), kInfo},
      {"depth 0", with([](BmpFile &f) { f.depth = 0; }), kInfo},
      {"negative colour count", with([](BmpFile &f) { f.numcolors = -1 << 20; }), kInfo},
      {"negative important colours", with([](BmpFile &f) { f.mincolors = -1; }), kInfo},
      {"3 colours for 1-bit pixels", with([](BmpFile &f) {
         f.depth = 1;
         f.palette = grey_palette(3);
       }),
       kInfo},
      {"257 colours for 8-bit pixels", with([](BmpFile &f) {
         f.depth = 8;
         f.palette = grey_palette(257);
       }),
       kInfo},
      {"huge colour count, no palette", with([](BmpFile &f) {
         f.depth = 8;
         f.numcolors = INT32_MAX;
       }),
       kInfo},
      {"24-bit palette beyond the data", with([](BmpFile &f) { f.numcolors = 1 << 24; }), kInfo},
      {"run-length encoded", with([](BmpFile &f) { f.enctype = 1; }),
       "unsupported BMP encoding\n" + kInfo},
      {"reserved field set", with([](BmpFile &f) { f.reserved1 = 1; }), kUnsupported},
      {"second reserved field set", with([](BmpFile &f) { f.reserved2 = 0x8000; }), kUnsupported},
      {"two planes", with([](BmpFile &f) { f.numplanes = 2; }), kUnsupported},
      {"16-bit pixels", with([](BmpFile &f) { f.depth = 16; }), kUnsupported},
      {"32-bit pixels", with([](BmpFile &f) { f.depth = 32; }), kUnsupported},
      {"offset inside the headers", with([](BmpFile &f) { f.off = 53; }),
       "error: possibly bad bitmap offset?\n"},
      {"offset inside the palette", with([](BmpFile &f) {
         f.depth = 8;
         f.palette = grey_palette(4);
         f.off = 54 + 12;
       }),
       "error: possibly bad bitmap offset?\n"},
      {"offset beyond the data", with([](BmpFile &f) { f.off = 1 << 20; }),
       "skipping unknown data in BMP file\n"},
      {"more rows than data", with([](BmpFile &f) { f.height = 3; }), ""},
      {"more rows than data, top-down", with([](BmpFile &f) { f.height = -3; }), ""},
      {"1-bit rows beyond the data", with([](BmpFile &f) {
         f.depth = 1;
         f.width = 4000;
         f.palette = grey_palette(2);
       }),
       ""},
      {"too large for the image model", with([](BmpFile &f) {
         f.width = 100000;
         f.height = 100000;
       }),
       ""},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    std::string err;
    EXPECT_FALSE(decode(k.file.bytes(), &err));
    EXPECT_EQ(err, kNotice + k.message);
  }
  // Every proper prefix of a valid file fails: in the header, the
  // information header, the palette, the pixels or the last row's padding.
  BmpFile paletted = good;
  paletted.depth = 8;
  paletted.palette = grey_palette(5);
  paletted.data = std::string(8, '\x02');
  std::string err;
  for (const BmpFile &file : {good, paletted}) {
    const std::string whole = file.bytes();
    const size_t infoend = 54 + 4 * file.palette.size();
    ASSERT_TRUE(decode(whole, &err));
    for (size_t n = 0; n < whole.size(); ++n) {
      SCOPED_TRACE(::testing::Message() << "depth " << file.depth << ", " << n << " bytes");
      EXPECT_FALSE(decode(whole.substr(0, n), &err));
      EXPECT_EQ(err, kNotice + (n < 14 ? kHeader : n < infoend ? kInfo : ""));
    }
  }
  EXPECT_FALSE(decode("BA" + ok.substr(2), &err));
  EXPECT_EQ(err, kNotice + kHeader);
}

TEST(BmpDecode, ValidatorPutsTheSignatureBack) {
  struct Case {
    std::string bytes;
    int result;
  };
  const Case kCases[] = {{"BM", 0}, {"BA", -1}, {"MB", -1}, {"B", -1}, {"", -1}};
  for (const Case &k : kCases) {
    std::string copy = k.bytes + "!";
    zor_stream_t *s = zor_stream_memopen(copy.data(), static_cast<int32_t>(copy.size()));
    EXPECT_EQ(bmp_validate(s), k.result) << k.bytes;
    EXPECT_EQ(zor_stream_getc(s), static_cast<unsigned char>(copy[0])) << k.bytes;
    zor_stream_close(s);
  }
}

TEST(BmpRoundTrip, GreyAndColour) {
  // Widths 1 to 4 give every row padding; 4500 spans two column chunks.
  for (int numcmpts : {1, 3}) {
    for (int32_t width : {1, 2, 3, 4, 5, 4500}) {
      SCOPED_TRACE(::testing::Message() << numcmpts << " x " << width);
      ImagePtr image = zortest::make_image(numcmpts, width, 3, 8, false, Pattern::kRandom, width);
      int status;
      std::string err;
      const std::string bytes = encode(image.get(), nullptr, &status, &err);
      ASSERT_EQ(status, 0);
      EXPECT_EQ(err, "");
      ImagePtr back = decode(bytes, &err);
      ASSERT_TRUE(back);
      EXPECT_EQ(zor_image_clrspc(back.get()), zor_image_clrspc(image.get()));
      EXPECT_TRUE(zortest::images_equal(image.get(), back.get()));
    }
  }
}

TEST(BmpEncode, Layout) {
  ImagePtr grey = zortest::make_image(1, 3, 2, 8, false, Pattern::kRandom, 3);
  int status;
  std::string err;
  std::string bytes = encode(grey.get(), nullptr, &status, &err);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(bytes.size(), 1078u + 8u);
  EXPECT_EQ(bytes.substr(0, 2), "BM");
  EXPECT_EQ(get32(bytes, 2), 1086u);   // file size
  EXPECT_EQ(get32(bytes, 10), 1078u);  // data offset
  EXPECT_EQ(get32(bytes, 14), 40u);
  EXPECT_EQ(get32(bytes, 22), 2u);             // positive height: bottom-up
  EXPECT_EQ(get32(bytes, 26), 1u | 8u << 16);  // one plane, depth 8
  EXPECT_EQ(get32(bytes, 34), 8u);             // data size
  EXPECT_EQ(get32(bytes, 46), 256u);           // colours
  for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(get32(bytes, 54 + 4 * i), i * 0x010101u) << i;
  const std::vector<int32_t> s = zortest::samples(grey.get(), 0);
  const std::string bottom_first = {char(s[3]), char(s[4]), char(s[5]), 0,
                                    char(s[0]), char(s[1]), char(s[2]), 0};
  EXPECT_EQ(bytes.substr(1078), bottom_first);

  ImagePtr rgb = zortest::make_image(3, 1, 1, 8, false, Pattern::kRandom, 4);
  zor_image_setclrspc(rgb.get(), ZOR_CLRSPC_GENRGB);
  bytes = encode(rgb.get(), "quality=5", &status, &err);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(err, "warning: ignoring BMP encoder options\nwarning: inaccurate color\n");
  ASSERT_EQ(bytes.size(), 58u);
  EXPECT_EQ(get32(bytes, 10), 54u);
  EXPECT_EQ(get32(bytes, 46), 0u);
  const std::string bgr = {char(zor_image_readcmptsample(rgb.get(), 2, 0, 0)),
                           char(zor_image_readcmptsample(rgb.get(), 1, 0, 0)),
                           char(zor_image_readcmptsample(rgb.get(), 0, 0, 0)), 0};
  EXPECT_EQ(bytes.substr(54), bgr);
}

TEST(BmpEncode, Refusals) {
  const std::string kGeometry =
      "The BMP format cannot be used to represent an image with this geometry.\n";
  const auto kTooDeep = [](int prec) {
    return "error: BMP holds 8-bit samples; " + std::to_string(prec) +
           "-bit samples are beyond the 16 bits that can be scaled to them\n";
  };
  struct Case {
    const char *what;
    int numcmpts;
    int prec;
    bool sgnd;
    int clrspc;
    std::string message;
  };
  const Case kCases[] = {
      {"signed", 1, 8, true, ZOR_CLRSPC_SGRAY, kGeometry},
      {"signed 12-bit", 3, 12, true, ZOR_CLRSPC_SRGB, kGeometry},
      {"17-bit", 1, 17, false, ZOR_CLRSPC_SGRAY, kTooDeep(17)},
      {"24-bit", 3, 24, false, ZOR_CLRSPC_SRGB, kTooDeep(24)},
      {"YCbCr", 3, 8, false, ZOR_CLRSPC_SYCBCR, "error: BMP format does not support color space\n"},
      {"RGB with one component", 1, 8, false, ZOR_CLRSPC_SRGB, "error: missing color component\n"},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    ImagePtr image = zortest::make_image(k.numcmpts, 4, 2, k.prec, k.sgnd);
    zor_image_setclrspc(image.get(), k.clrspc);
    int status;
    std::string err;
    encode(image.get(), nullptr, &status, &err);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(err, k.message);
  }
  // Components of different sizes.
  ImagePtr image = zortest::make_image(3, 4, 2, 8, false);
  const zor_image_cmptparm_t small = {0, 0, 1, 1, 2, 2, 8, 0};
  zor_image_delcmpt(image.get(), 2);
  ASSERT_EQ(zor_image_addcmpt(image.get(), 2, &small), 0);
  zor_image_setcmpttype(image.get(), 2, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_RGB_B));
  int status;
  std::string err;
  encode(image.get(), nullptr, &status, &err);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(err, kGeometry);
  // A grey component off the origin.
  const zor_image_cmptparm_t moved = {1, 0, 1, 1, 4, 2, 8, 0};
  image.reset(zor_image_create(1, &moved, ZOR_CLRSPC_SGRAY));
  zor_image_setcmpttype(image.get(), 0, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_GRAY_Y));
  encode(image.get(), nullptr, &status, &err);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(err, kGeometry);
  // Write failures are reported by the result alone.
  for (int numcmpts : {1, 3}) {
    image = zortest::make_image(numcmpts, 4, 2, 8, false);
    EXPECT_EQ(zortest::encode_to_full(bmp_encode, image.get(), nullptr, &err), -1) << numcmpts;
    EXPECT_EQ(err, "");
  }
  // A file longer than its 32-bit size fields can say: a column of 2^29
  // samples is held in 2^29 bytes but written as 2^31 (4 bytes a row).
  const zor_image_cmptparm_t tall = {0, 0, 1, 1, 1, 1 << 29, 8, 0};
  image.reset(zor_image_create(1, &tall, ZOR_CLRSPC_SGRAY));
  ASSERT_TRUE(image);
  zor_image_setcmpttype(image.get(), 0, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_GRAY_Y));
  EXPECT_EQ(encode(image.get(), nullptr, &status, &err), "");
  EXPECT_EQ(status, -1);
  EXPECT_EQ(err, "error: image too large for the BMP format\n");
}

TEST(BmpInterop, ImageMagick) {
  if (!zortest::have_tool("/usr/bin/convert") || !zortest::have_tool("identify")) {
    GTEST_SKIP() << "ImageMagick convert and identify not installed";
  }
  zortest::TempDir dir;
  // Files written here: identify sees the geometry, convert the samples.
  for (int numcmpts : {1, 3}) {
    SCOPED_TRACE(numcmpts);
    ImagePtr image = zortest::make_image(numcmpts, 37, 23, 8, false);
    int status;
    std::string err;
    const std::string ours = dir.file("ours.bmp");
    zortest::write_file(ours, encode(image.get(), nullptr, &status, &err));
    ASSERT_EQ(status, 0);
    zortest::RunResult r = zortest::run({"identify", "-format", "%m %w %h", ours});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "BMP3 37 23");
    const std::string theirs = dir.file("theirs.ppm");
    r = zortest::run({"/usr/bin/convert", ours, theirs});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto planes = zortest::pnm_rgb_planes(zortest::read_file(theirs));
    ASSERT_EQ(planes.size(), 3u);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(planes[c], zortest::samples(image.get(), c % numcmpts));
  }
  // Files ImageMagick writes, against the PNM it writes from each of them.
  ImagePtr source = zortest::make_image(3, 37, 23, 8, false);
  int status;
  std::string err;
  const std::string src = dir.file("src.ppm");
  zortest::write_file(src, zortest::encode_bytes(pnm_encode, source.get(), nullptr, &status));
  ASSERT_EQ(status, 0);
  struct Case {
    std::vector<std::string> options;
    int depth;
    int numcmpts;
  };
  const Case kCases[] = {
      {{}, 24, 3},
      {{"-colors", "200"}, 8, 3},
      {{"-colorspace", "gray", "-colors", "100"}, 8, 1},
      {{"-colors", "12"}, 4, 3},
      {{"-monochrome"}, 1, 1},
      {{"-colors", "2"}, 1, 3},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(::testing::Message() << "depth " << k.depth << " cmpts " << k.numcmpts);
    const std::string bmp = dir.file("theirs.bmp");
    const std::string ppm = dir.file("theirs.ppm");
    std::vector<std::string> argv = {"/usr/bin/convert", src};
    argv.insert(argv.end(), k.options.begin(), k.options.end());
    argv.insert(argv.end(), {"-compress", "None", "BMP3:" + bmp});
    zortest::RunResult r = zortest::run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    r = zortest::run({"/usr/bin/convert", bmp, "-depth", "8", ppm});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bytes = zortest::read_file(bmp);
    ASSERT_GE(bytes.size(), 54u);
    ASSERT_EQ(get32(bytes, 28) & 0xffff, static_cast<uint32_t>(k.depth));
    ImagePtr back = decode(bytes, &err);
    ASSERT_TRUE(back) << err;
    ASSERT_EQ(zor_image_numcmpts(back.get()), k.numcmpts);
    const auto planes = zortest::pnm_rgb_planes(zortest::read_file(ppm));
    ASSERT_EQ(planes.size(), 3u);
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(zortest::samples(back.get(), c % k.numcmpts), planes[c]) << c;
    }
  }
}

// Unsigned samples of 1 to 16 bits other than 8 go out as 8-bit samples
// rounded from v * 255 / (2^prec - 1), with one warning; zorvik, netpbm and
// ImageMagick all read those values back.
TEST(BmpEncode, OtherPrecisionsAreScaledToEightBits) {
  const bool netpbm = zortest::have_tool("bmptopnm");
  const bool magick = zortest::have_tool("/usr/bin/convert");
  zortest::TempDir dir;
  const std::string file = dir.file("scaled.bmp");
  for (int numcmpts : {1, 3}) {
    for (int prec : {1, 4, 9, 10, 12, 16}) {
      // 4500 columns span two of the encoder's column chunks.
      for (int32_t width : {7, 4500}) {
        SCOPED_TRACE(::testing::Message() << numcmpts << " x " << width << " prec " << prec);
        ImagePtr image =
            zortest::make_image(numcmpts, width, 3, prec, false, Pattern::kRandom, prec);
        const int32_t maxval = (int32_t{1} << prec) - 1;
        std::vector<std::vector<int32_t>> expected;
        for (int c = 0; c < numcmpts; ++c) {
          zor_image_writecmptsample(image.get(), c, 0, 0, 0);
          zor_image_writecmptsample(image.get(), c, 1, 2, maxval);
          expected.emplace_back();
          for (int32_t v : zortest::samples(image.get(), c)) {
            expected.back().push_back(static_cast<int32_t>(std::lround(v * 255.0 / maxval)));
          }
        }
        int status;
        std::string err;
        const std::string bytes = encode(image.get(), nullptr, &status, &err);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(err, "warning: BMP holds 8-bit samples; " + std::to_string(prec) +
                           "-bit samples are scaled to 8 bits\n");
        ASSERT_GE(bytes.size(), 54u);
        EXPECT_EQ(get32(bytes, 26), 1u | uint32_t(8 * numcmpts) << 16);  // depth
        EXPECT_EQ(bytes.size(), get32(bytes, 2));
        ImagePtr back = decode(bytes, &err);
        ASSERT_TRUE(back) << err;
        ASSERT_EQ(zor_image_numcmpts(back.get()), numcmpts);
        for (int c = 0; c < numcmpts; ++c) {
          EXPECT_EQ(zor_image_cmptprec(back.get(), c), 8);
          EXPECT_EQ(zortest::samples(back.get(), c), expected[c]) << "component " << c;
        }
        zortest::write_file(file, bytes);
        std::vector<zortest::RunResult> theirs;
        if (netpbm) theirs.push_back(zortest::run({"bmptopnm", file}));
        if (magick)
          theirs.push_back(zortest::run({"/usr/bin/convert", file, "-depth", "8", "ppm:-"}));
        for (const zortest::RunResult &r : theirs) {
          ASSERT_EQ(r.status, 0) << r.err;
          const auto planes = zortest::pnm_rgb_planes(r.out);
          ASSERT_EQ(planes.size(), 3u);
          for (int c = 0; c < 3; ++c) EXPECT_EQ(planes[c], expected[c % numcmpts]) << c;
        }
      }
    }
  }
  if (!netpbm || !magick) {
    GTEST_SKIP() << "checked by zorvik only: netpbm's bmptopnm or ImageMagick's convert missing";
  }
}

TEST(BmpProgram, ProbeNamesTheFormat) {
  zortest::TempDir dir;
  ImagePtr image = zortest::make_image(3, 5, 4, 8, false);
  int status;
  std::string err;
  const std::string file = dir.file("probe.bmp");
  zortest::write_file(file, encode(image.get(), nullptr, &status, &err));
  ASSERT_EQ(status, 0);
  const zortest::RunResult r = zortest::run({zortest::program("zorprobe"), "-f", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "bmp 3 5 4 8 60\n");
}

}  // namespace
