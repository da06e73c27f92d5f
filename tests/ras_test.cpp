/*
 * Exercises the RAS (Sun raster) decoder, encoder and signature check against hand-built byte
 * strings, round trips and outside tools. Decoder tests fill in a RasFile, serialise it with
 * bytes() and compare the resulting samples, component properties and exact message text; encoder
 * tests build an image, then read the emitted header back with get32 at fixed offsets. The interop
 * tests exchange files with ImageMagick and netpbm through a temporary directory, skipping or
 * shortening themselves when a tool is absent. Messages are compared whole, so an additional
 * warning or a changed wording fails a test just as a wrong sample does.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pnm/pnm_cod.h"
#include "ras/ras_cod.h"
#include "zortest.h"
#include "zortest_image.h"

namespace {

using namespace std::string_literals;
using zortest::ImagePtr;
using zortest::Pattern;

// Appends v most significant byte first, the order of every header word: 0x00000102 becomes 00 00
// 01 02.
void put32(std::string *s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s->push_back(static_cast<char>((v >> shift) & 0xff));
}
// Reads a big-endian word back from a header. The caller must make sure that pos + 4 bytes exist,
// which is why tests on encoded or foreign files first assert a size of at least 32.
uint32_t get32(const std::string &s, size_t pos) {
  uint32_t v = 0;
  // Without the unsigned char cast a byte of 0x80 or more could be sign-extended where char is
  // signed, and would set all the higher bits of v.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[pos + i]);
  return v;
}

// Values of depth bits packed most significant bit first, the last byte
// filled with zeros.
std::string pack(const std::vector<uint32_t> &values, int depth) {
  // Bits leave in whole bytes, so values may straddle byte borders at any depth up to 32. Packing
  // 0xabc, 0x123, 0x456 at depth 12 gives 36 bits: ab c1 23 45 60. Only the last byte is filled
  // up; the caller adds the extra byte that makes a row even.
  std::string s;
  uint64_t acc = 0;
  int nbits = 0;
  for (uint32_t v : values) {
    for (int b = depth - 1; b >= 0; --b) {
      acc = (acc << 1) | ((v >> b) & 1);
      if (++nbits == 8) {
        s.push_back(static_cast<char>(acc));
        acc = 0;
        nbits = 0;
      }
    }
  }
  // Moves the leftover bits to the top of the final byte. With 4 bits 0110 left over, the shift by
  // 4 yields 0x60.
  if (nbits) s.push_back(static_cast<char>(acc << (8 - nbits)));
  return s;
}

// A raster file described field by field, by default a standard 1 x 1 image of 8 bits without a
// map. Nothing is validated or padded here, so a test can state contradictory headers, and data
// must already contain the padding that brings each row to an even number of bytes.
struct RasFile {
  uint32_t magic = RAS_MAGIC;
  int32_t width = 1;
  int32_t height = 1;
  int32_t depth = 8;
  int32_t type = RAS_TYPE_STD;
  int32_t maptype = RAS_MT_NONE;
  std::optional<int32_t> maplength;  // default: the map's size
  std::string map;
  std::string data;

  // Writes eight 32-bit words, then the map, then the data. The word offsets are relied on
  // throughout: width 4, height 8, depth 12, data length 16, type 20, map type 24, map length 28,
  // with the map starting at 32. The data length is the stored size, so for byte-encoded files it
  // counts the encoded bytes. Setting maplength makes the header disagree with the map actually
  // appended.
  std::string bytes() const {
    std::string s;
    put32(&s, magic);
    put32(&s, static_cast<uint32_t>(width));
    put32(&s, static_cast<uint32_t>(height));
    put32(&s, static_cast<uint32_t>(depth));
    put32(&s, static_cast<uint32_t>(data.size()));
    put32(&s, static_cast<uint32_t>(type));
    put32(&s, static_cast<uint32_t>(maptype));
    put32(&s, static_cast<uint32_t>(maplength.value_or(static_cast<int32_t>(map.size()))));
    return s + map + data;
  }
};

ImagePtr decode(const std::string &bytes, std::string *err, const char *opts = nullptr) {
  return zortest::decode_err(ras_decode, bytes, err, opts);
}

// Status and err are separate results because a successful encode can still leave warnings in err.
std::string encode(zor_image_t *image, const char *opts, int *status, std::string *err) {
  return zortest::encode_err(ras_encode, image, opts, status, err);
}

// Expected whenever a header with an equal-RGB map gets past the basic geometry checks, whether or
// not decoding then succeeds. In the malformed cases its presence or absence therefore shows how
// far the decoder got before it gave up.
const char kPaletteWarning[] = "warning: palettized images not fully supported\n";

// Decodes one small file per pixel depth and type and compares the planes sample by sample.
TEST(RasDecode, Variants) {
  RasFile bits10;  // 2 bytes per row, no extra byte
  bits10.width = 10;
  bits10.height = 2;
  bits10.depth = 1;
  // The first row, a5 40, is 10100101 01 followed by six unused bits, hence the expected 1 0 1 0 0
  // 1 0 1 0 1.
  bits10.data = "\xa5\x40\x3f\xc0"s;
  RasFile bits20;  // 3 data bytes and an extra one; the last 4 bits are unused
  bits20.width = 20;
  bits20.height = 2;
  bits20.depth = 1;
  // Junk is placed where the decoder must not look: the low four bits of 0xaf and the extra byte
  // 0x99 are nonzero in the first row, so reading either as samples would change the result.
  bits20.data = "\xff\x00\xaf\x99\x00\xff\x5f\x00"s;
  RasFile rgb24;
  rgb24.depth = 24;
  // Standard files store blue, green, red, so 0x10 is the blue sample and comes out in component
  // 2. Three bytes of pixel need one byte of padding.
  rgb24.data = "\x10\x20\x30\x00"s;
  RasFile rgb32;
  rgb32.depth = 32;
  // The byte ahead of the three colours is skipped; 0xff must not show up in any component.
  rgb32.data = "\xff\x10\x20\x30"s;
  RasFile mapped;
  mapped.width = 3;
  mapped.maptype = RAS_MT_EQUALRGB;
  // Two entries stored as planes: both reds, both greens, both blues. The decoder keeps the
  // indices 0 1 1 and does not look them up here.
  mapped.map = "\x10\x11\x20\x21\x30\x31"s;
  mapped.data = "\x00\x01\x01\x00"s;
  // Same pixels as the mapped file, but copied before the type changes and stripped of the map, so
  // no palette warning is expected.
  RasFile old = mapped;
  old.type = RAS_TYPE_OLD;
  old.maptype = RAS_MT_NONE;
  old.map.clear();
  RasFile grey12;
  grey12.width = 3;
  grey12.depth = 12;
  grey12.data = pack({0xabc, 0x123, 0x456}, 12) + '\0';
  // 31-bit pixels leave up to 7 bits waiting beside a whole pixel.
  RasFile grey31;
  grey31.width = 5;
  grey31.height = 2;
  grey31.depth = 31;
  const std::vector<uint32_t> kWide = {0x7fffffff, 0x12345678, 1,          0x40000000, 0x2aaaaaaa,
                                       0x55555555, 0,          0x7ffffffe, 0x01020304, 0x70605040};
  // Each row is packed on its own since rows start on a byte border: 5 x 31 = 155 bits fill 20
  // bytes, already even, so no padding follows.
  grey31.data =
      pack({kWide.begin(), kWide.begin() + 5}, 31) + pack({kWide.begin() + 5, kWide.end()}, 31);

  // cmpts holds one vector per component, samples row by row; its size also decides the expected
  // component count and colour space.
  struct Case {
    const char *what;
    std::string bytes;
    int prec;
    std::string message;
    std::vector<std::vector<int32_t>> cmpts;
  };
  const Case kCases[] = {
      {"1-bit, width 10", bits10.bytes(), 1, "", {{1, 0, 1, 0, 0, 1, 0, 1, 0, 1,
                                                   0, 0, 1, 1, 1, 1, 1, 1, 1, 1}}},
      {"1-bit, width 20", bits20.bytes(), 1, "", {{1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0,
                                                   0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                   1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1}}},
      {"24-bit", rgb24.bytes(), 8, "", {{0x30}, {0x20}, {0x10}}},
      {"32-bit", rgb32.bytes(), 8, "", {{0x30}, {0x20}, {0x10}}},
      {"colour map, indices kept", mapped.bytes(), 8, kPaletteWarning, {{0, 1, 1}}},
      {"old type", old.bytes(), 8, "", {{0, 1, 1}}},
      {"12-bit", grey12.bytes(), 12, "", {{0xabc, 0x123, 0x456}}},
      {"31-bit", grey31.bytes(), 31, "", {{kWide.begin(), kWide.end()}}},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    std::string err;
    ImagePtr image = decode(k.bytes, &err);
    ASSERT_TRUE(image) << err;
    EXPECT_EQ(err, k.message);
    ASSERT_EQ(zor_image_numcmpts(image.get()), static_cast<int>(k.cmpts.size()));
    EXPECT_EQ(zor_image_clrspc(image.get()),
              k.cmpts.size() == 3 ? ZOR_CLRSPC_SRGB : ZOR_CLRSPC_SGRAY);
    for (size_t c = 0; c < k.cmpts.size(); ++c) {
      // Component types must run 0, 1, 2, which fixes red, green, blue order whatever order the
      // file stores.
      EXPECT_EQ(zor_image_cmpttype(image.get(), c), static_cast<int>(c));
      EXPECT_EQ(zor_image_cmptprec(image.get(), c), k.prec);
      EXPECT_EQ(zor_image_cmptsgnd(image.get(), c), 0);
      EXPECT_EQ(zortest::samples(image.get(), c), k.cmpts[c]) << c;
    }
  }
  std::string err;
  // Unknown options are only warned about; the image still decodes.
  EXPECT_TRUE(decode(rgb24.bytes(), &err, "x=1"));
  EXPECT_EQ(err, "warning: ignoring RAS decoder options\n");
}

// Starts from one valid mapped file and breaks it in one respect per case. Each case checks the
// refusal and also the messages, which reveal whether the fault was caught before or after the
// palette warning.
TEST(RasDecode, MalformedAndTruncated) {
  RasFile good;
  good.width = 3;
  good.height = 2;
  good.maptype = RAS_MT_EQUALRGB;
  good.map = "\x01\x02\x03\x04\x05\x06"s;
  // Two rows of three indices plus one padding byte each, 8 bytes in all. Together with the header
  // and the 6-byte map, the good file is 46 bytes long.
  good.data = "\x00\x01\x01\x00\x01\x00\x00\x00"s;
  const std::string ok = good.bytes();
  // Hands the change a fresh copy of good, so cases cannot affect one another.
  auto with = [&good](auto change) {
    RasFile f = good;
    change(f);
    return f;
  };
  struct Case {
    const char *what;
    RasFile file;
    std::string message;
  };
  const Case kCases[] = {
      {"wrong magic", with([](RasFile &f) { f.magic = 0x59a66a96; }), ""},
      {"width 0", with([](RasFile &f) { f.width = 0; }), ""},
      {"negative height", with([](RasFile &f) { f.height = -2; }), ""},
      {"depth 0", with([](RasFile &f) { f.depth = 0; }), ""},
      {"depth 33", with([](RasFile &f) { f.depth = 33; }), ""},
      {"colour map on 9-bit pixels", with([](RasFile &f) { f.depth = 9; }), kPaletteWarning},
      {"map length not a multiple of 3", with([](RasFile &f) { f.maplength = 7; }),
       kPaletteWarning},
      {"map longer than 256 entries", with([](RasFile &f) { f.maplength = 3 * 257; }),
       kPaletteWarning},
      {"negative map length", with([](RasFile &f) { f.maplength = -3; }), kPaletteWarning},
      {"map longer than 1-bit pixels need", with([](RasFile &f) {
         f.depth = 1;
         // Nine bytes are three entries, while 1-bit pixels can index only two.
         f.maplength = 9;
       }),
       kPaletteWarning},
      {"map beyond the data", with([](RasFile &f) { f.maplength = 3 * 200; }), kPaletteWarning},
      {"unknown map type", with([](RasFile &f) { f.maptype = 2; }), ""},
      {"byte-encoded run without its value", with([](RasFile &f) {
         f.type = RAS_TYPE_RLE;
         // 0x80 starts a run and 0x05 is its count, but the data end before the byte to repeat.
         f.data = "\x00\x01\x80\x05"s;
       }),
       kPaletteWarning},
      {"byte-encoded escape at the end", with([](RasFile &f) {
         f.type = RAS_TYPE_RLE;
         f.data = "\x00\x01\x02\x03\x80"s;
       }),
       kPaletteWarning},
      {"byte-encoded runs shorter than the rows", with([](RasFile &f) {
         f.type = RAS_TYPE_RLE;
         // A count of 6 means seven bytes, one short of the 2 x 4 that the padded rows need.
         f.data = "\x80\x06\x01"s;
       }),
       kPaletteWarning},
      {"unknown type", with([](RasFile &f) { f.type = 4; }),
       kPaletteWarning + "error: encoding method not supported\n"s},
      {"more rows than data", with([](RasFile &f) { f.height = 3; }), kPaletteWarning},
      {"too large for the image model", with([](RasFile &f) {
         // Refused without the palette warning although a map is declared, so the size check has
         // to come before the map is considered.
         f.width = 1 << 30;
         f.height = 1 << 30;
       }),
       ""},
      {"32-bit rows beyond the data", with([](RasFile &f) {
         f.depth = 32;
         // A row would take 5000 x 4 = 20000 bytes against the 8 present. Map type and map are
         // cleared because a map is not accepted at this depth and would hide the fault under
         // test.
         f.width = 5000;
         f.maptype = RAS_MT_NONE;
         f.map.clear();
       }),
       ""},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    std::string err;
    EXPECT_FALSE(decode(k.file.bytes(), &err));
    EXPECT_EQ(err, k.message);
  }
  // Every proper prefix fails: in the header, the map or the data (the last
  // row's extra byte included).
  std::string err;
  // Confirms that the full file decodes, without which the prefix failures below would prove
  // nothing.
  ASSERT_TRUE(decode(ok, &err));
  for (size_t n = 0; n < ok.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(decode(ok.substr(0, n), &err));
    // The header is 32 bytes, so shorter prefixes fail silently. From 32 on the header is complete
    // and the warning appears even when the map itself is cut off. The exact comparison also
    // relies on decode replacing the text left in err by the previous round.
    EXPECT_EQ(err, n < 32 ? "" : kPaletteWarning);
  }
}

// Byte-encoded data stand for the bytes of standard data, runs crossing
// rows and row padding; the RGB type stores colour pixels red first.
TEST(RasDecode, ByteEncodedAndRgbOrder) {
  struct Case {
    const char *what;
    RasFile file;
    std::vector<std::vector<int32_t>> cmpts;
  };
  // Leaves the map type at none, which is why every case here expects an empty err.
  auto file = [](int32_t width, int32_t height, int32_t depth, int32_t type, std::string data) {
    RasFile f;
    f.width = width;
    f.height = height;
    f.depth = depth;
    f.type = type;
    f.data = std::move(data);
    return f;
  };
  // In byte-encoded data, 80 n v stands for n + 1 copies of v, and 80 00 for a single 0x80. In the
  // first run case 80 05 07 gives six 7s, five pixels and the padding of row one; 80 00 01 02 03
  // 04 00 then gives 0x80 1 2 3 4 and the second padding byte. Expansion happens before pixels are
  // cut out, so in the 24-bit case six bytes of 0x11 make two whole pixels.
  const Case kCases[] = {
      {"RGB order, 24 bits",
       file(2, 1, 24, RAS_TYPE_RGB, "\x10\x20\x30\x40\x50\x60"s),
       {{0x10, 0x40}, {0x20, 0x50}, {0x30, 0x60}}},
      {"RGB order, 32 bits",
       file(1, 1, 32, RAS_TYPE_RGB, "\xff\x10\x20\x30"s),
       {{0x10}, {0x20}, {0x30}}},
      {"RGB type of grey pixels", file(2, 1, 8, RAS_TYPE_RGB, "\x05\x06"s), {{5, 6}}},
      // Width 5: rows of 5 bytes and one of padding.
      {"runs, an escaped 0x80 and literals",
       file(5, 2, 8, RAS_TYPE_RLE, "\x80\x05\x07\x80\x00\x01\x02\x03\x04\x00"s),
       {{7, 7, 7, 7, 7, 0x80, 1, 2, 3, 4}}},
      {"one run over both rows and their padding",
       file(5, 2, 8, RAS_TYPE_RLE, "\x80\x0b\x09"s),
       {{9, 9, 9, 9, 9, 9, 9, 9, 9, 9}}},
      {"a literal 0x80 twice", file(2, 1, 8, RAS_TYPE_RLE, "\x80\x00\x80\x00"s), {{0x80, 0x80}}},
      {"24-bit pixels in runs",
       file(3, 1, 24, RAS_TYPE_RLE, "\x80\x05\x11\x22\x33\x44\x00"s),
       {{0x11, 0x11, 0x44}, {0x11, 0x11, 0x33}, {0x11, 0x11, 0x22}}},
      {"1-bit pixels in a run",
       file(16, 1, 1, RAS_TYPE_RLE, "\x80\x01\xf0"s),
       {{1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0}}},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    std::string err;
    ImagePtr image = decode(k.file.bytes(), &err);
    ASSERT_TRUE(image) << err;
    EXPECT_EQ(err, "");
    ASSERT_EQ(zor_image_numcmpts(image.get()), static_cast<int>(k.cmpts.size()));
    for (size_t c = 0; c < k.cmpts.size(); ++c) {
      EXPECT_EQ(zortest::samples(image.get(), static_cast<int>(c)), k.cmpts[c]) << c;
    }
  }
}

// Checks that validation leaves the stream as it was, so that whoever reads next still sees the
// signature. The cases cover a match, a wrong last byte, reversed byte order, and input too short
// to hold four bytes.
TEST(RasDecode, ValidatorPutsTheSignatureBack) {
  struct Case {
    std::string bytes;
    int result;
  };
  const Case kCases[] = {{"\x59\xa6\x6a\x95", 0},
                         {"\x59\xa6\x6a\x94", -1},
                         {"\x95\x6a\xa6\x59", -1},
                         {"\x59\xa6\x6a", -1},
                         {"", -1}};
  for (const Case &k : kCases) {
    std::string copy = k.bytes;
    zor_stream_t *s = copy.empty() ? zor_stream_memopen(nullptr, 0)
                                   : zor_stream_memopen(copy.data(), int32_t(copy.size()));
    EXPECT_EQ(ras_validate(s), k.result);
    std::string back;
    // c is an int so that EOF stays distinct from every byte value. Reading to the end proves that
    // the bytes came back complete and in order, after a failed match or a short read too.
    for (int c; (c = zor_stream_getc(s)) != EOF;) back.push_back(static_cast<char>(c));
    EXPECT_EQ(back, k.bytes);
    zor_stream_close(s);
  }
}

// Encodes, checks the size arithmetic, decodes and expects an identical image. Grey depth 24 is
// missing from the list because the encoder refuses it, as the Refusals test shows; a file of that
// depth decodes as three colour components.
TEST(RasRoundTrip, ColourAndGreyPrecisions) {
  struct Case {
    int numcmpts;
    int prec;
  };
  const Case kCases[] = {{3, 8},  {1, 8},  {1, 1},  {1, 4},  {1, 12},
                         {1, 16}, {1, 23}, {1, 25}, {1, 29}, {1, 31}};
  for (const Case &k : kCases) {
    for (int32_t width : {1, 2, 3, 7, 4500}) {
      SCOPED_TRACE(::testing::Message() << k.numcmpts << " x " << width << " prec " << k.prec);
      ImagePtr image =
          zortest::make_image(k.numcmpts, width, 3, k.prec, false, Pattern::kRandom, width);
      int status;
      std::string err;
      const std::string bytes = encode(image.get(), nullptr, &status, &err);
      ASSERT_EQ(status, 0);
      EXPECT_EQ(err, "");
      ASSERT_GE(bytes.size(), 32u);
      const int depth = k.numcmpts == 3 ? 24 : k.prec;
      // Rounds the row up to a multiple of 16 bits. Width 7 at 12 bits is 84 bits: (84 + 15) / 16
      // = 6, times 2 gives 12 bytes. Both the file size and the length word at offset 16 must
      // agree with this.
      const uint32_t rowbytes = (uint32_t(width) * depth + 15) / 16 * 2;
      EXPECT_EQ(bytes.size(), 32u + 3 * rowbytes);
      EXPECT_EQ(get32(bytes, 16), 3 * rowbytes);
      ImagePtr back = decode(bytes, &err);
      ASSERT_TRUE(back);
      EXPECT_EQ(zor_image_clrspc(back.get()), zor_image_clrspc(image.get()));
      EXPECT_TRUE(zortest::images_equal(image.get(), back.get()));
    }
  }
}

// Pins the encoder's exact bytes, which a round trip alone could not do if encoder and decoder
// shared a mistake.
TEST(RasEncode, Layout) {
  ImagePtr grey = zortest::make_image(1, 3, 1, 4, false, Pattern::kRandom, 9);
  int status;
  std::string err;
  const std::string bytes = encode(grey.get(), nullptr, &status, &err);
  ASSERT_EQ(status, 0);
  std::string header;
  // Width 3, height 1, depth 4, data length 2, type 1, no map. The length counts the padded row:
  // 12 bits take 2 bytes.
  for (uint32_t v : {RAS_MAGIC, 3u, 1u, 4u, 2u, 1u, 0u, 0u}) put32(&header, v);
  const std::vector<int32_t> s = zortest::samples(grey.get(), 0);
  // Samples 5, 10, 3 would give 5a 30: the first pixel sits in the high half of its byte and the
  // unused low half is zero.
  const std::string data = {static_cast<char>(s[0] << 4 | s[1]), static_cast<char>(s[2] << 4)};
  EXPECT_EQ(bytes, header + data);

  ImagePtr grey12 = zortest::make_image(1, 2, 2, 12, false);
  // A generic grey space is accepted with a warning, so status stays 0, and the option warning
  // must come first.
  zor_image_setclrspc(grey12.get(), ZOR_CLRSPC_GENGRAY);
  encode(grey12.get(), "depth=8", &status, &err);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "warning: ignoring RAS encoder options\nwarning: inaccurate color\n");
}

// Every image here must be turned down with status -1 and exactly the given text. The signed
// 12-bit colour case also fixes precedence: its precision alone would merely be scaled, yet the
// sign makes it a geometry error.
TEST(RasEncode, Refusals) {
  const std::string kGeometry =
      "The RAS format cannot be used to represent an image with this geometry.\n";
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
      {"signed 12-bit colour", 3, 12, true, ZOR_CLRSPC_SRGB, kGeometry},
      {"17-bit colour", 3, 17, false, ZOR_CLRSPC_SRGB,
       "error: RAS holds 8-bit colour samples; 17-bit samples are beyond the 16 bits that can be "
       "scaled to them\n"},
      {"24-bit grey", 1, 24, false, ZOR_CLRSPC_SGRAY,
       "error: RAS format cannot hold 24-bit grey samples\n"},
      {"YCbCr", 3, 8, false, ZOR_CLRSPC_SYCBCR, "error: unsupported color space\n"},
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
  // Components of different sizes or off the origin.
  const zor_image_cmptparm_t smallparm = {0, 0, 1, 1, 2, 2, 8, 0};
  ImagePtr small = zortest::make_image(3, 4, 2, 8, false);
  // Swaps the green component of a 4 x 2 image for a 2 x 2 one. Its type is set again afterwards
  // so that the refusal concerns the size and not a missing green component.
  zor_image_delcmpt(small.get(), 1);
  ASSERT_EQ(zor_image_addcmpt(small.get(), 1, &smallparm), 0);
  zor_image_setcmpttype(small.get(), 1, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_RGB_G));
  // Sizes are fine here; only the offset of 3 makes the image unacceptable.
  const zor_image_cmptparm_t movedparm = {0, 3, 1, 1, 4, 2, 8, 0};
  ImagePtr moved(zor_image_create(1, &movedparm, ZOR_CLRSPC_SGRAY));
  zor_image_setcmpttype(moved.get(), 0, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_GRAY_Y));
  for (zor_image_t *image : {small.get(), moved.get()}) {
    int status;
    std::string err;
    encode(image, nullptr, &status, &err);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(err, kGeometry);
  }
  // Write failures are reported by the result alone.
  for (int numcmpts : {1, 3}) {
    ImagePtr image = zortest::make_image(numcmpts, 4, 2, 8, false);
    std::string err;
    EXPECT_EQ(zortest::encode_to_full(ras_encode, image.get(), nullptr, &err), -1) << numcmpts;
    EXPECT_EQ(err, "");
  }
  // Data longer than the 32-bit length field can say: a column of 2^30 1-bit
  // samples is held in 2^30 bytes but written as 2^31 (2 bytes a row).
  const zor_image_cmptparm_t tall = {0, 0, 1, 1, 1, 1 << 30, 1, 0};
  ImagePtr image(zor_image_create(1, &tall, ZOR_CLRSPC_SGRAY));
  ASSERT_TRUE(image);
  zor_image_setcmpttype(image.get(), 0, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_GRAY_Y));
  int status;
  std::string err;
  EXPECT_EQ(encode(image.get(), nullptr, &status, &err), "");
  EXPECT_EQ(status, -1);
  EXPECT_EQ(err, "error: image too large for the RAS format\n");
}

// Checks both directions: files encoded here are read by ImageMagick, and files it writes, mapped
// and true-colour, are decoded here.
TEST(RasInterop, ImageMagick) {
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
    const std::string ours = dir.file("ours.ras");
    zortest::write_file(ours, encode(image.get(), nullptr, &status, &err));
    ASSERT_EQ(status, 0);
    zortest::RunResult r = zortest::run({"identify", "-format", "%m %w %h", ours});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "SUN 37 23");
    const std::string theirs = dir.file("theirs.ppm");
    r = zortest::run({"/usr/bin/convert", ours, "-depth", "8", theirs});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto planes = zortest::pnm_rgb_planes(zortest::read_file(theirs));
    ASSERT_EQ(planes.size(), 3u);
    // For a grey image c % 1 is 0, so all three planes must equal the single component; for colour
    // each plane meets its own.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(planes[c], zortest::samples(image.get(), c % numcmpts));
  }
  // ImageMagick writes colour-mapped files as standard rasters: the indices
  // decoded here, looked up in the file's map, give the PNM it writes from the
  // same file; declared as the old type they decode the same.
  ImagePtr source = zortest::make_image(3, 37, 23, 8, false);
  int status;
  std::string err;
  const std::string src = dir.file("src.ppm");
  zortest::write_file(src, zortest::encode_bytes(pnm_encode, source.get(), nullptr, &status));
  ASSERT_EQ(status, 0);
  const std::string ras = dir.file("theirs.ras");
  const std::string ppm = dir.file("theirs.ppm");
  // Reducing to 60 colours is meant to make the tool write a colour map. The assertions below on
  // depth, type and map type stop the test if it chose another layout, because the lookup would
  // then be meaningless.
  zortest::RunResult r = zortest::run({"/usr/bin/convert", src, "-colors", "60", "SUN:" + ras});
  ASSERT_EQ(r.status, 0) << r.err;
  r = zortest::run({"/usr/bin/convert", ras, "-depth", "8", ppm});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string bytes = zortest::read_file(ras);
  ASSERT_GE(bytes.size(), 32u);
  ASSERT_EQ(get32(bytes, 12), 8u);
  ASSERT_EQ(get32(bytes, 20), uint32_t(RAS_TYPE_STD));
  ASSERT_EQ(get32(bytes, 24), uint32_t(RAS_MT_EQUALRGB));
  // Entries per colour, a third of the map's byte length. The size check that follows keeps the
  // later lookups inside the file.
  const uint32_t maplen = get32(bytes, 28) / 3;
  ASSERT_GE(bytes.size(), 32 + 3 * maplen);
  const auto planes = zortest::pnm_rgb_planes(zortest::read_file(ppm));
  ASSERT_EQ(planes.size(), 3u);
  for (uint32_t type : {RAS_TYPE_STD, RAS_TYPE_OLD}) {
    SCOPED_TRACE(type);
    // Byte 23 is the low byte of the big-endian type word at offset 20, so this one store
    // redeclares the type and leaves everything else alone.
    bytes[23] = static_cast<char>(type);
    ImagePtr back = decode(bytes, &err);
    ASSERT_TRUE(back) << err;
    EXPECT_EQ(err, kPaletteWarning);
    ASSERT_EQ(zor_image_numcmpts(back.get()), 1);
    const std::vector<int32_t> indices = zortest::samples(back.get(), 0);
    for (int c = 0; c < 3; ++c) {
      std::vector<int32_t> looked_up;
      for (int32_t i : indices) {
        // The unsigned cast makes a negative index huge, so one comparison covers both ends.
        ASSERT_LT(uint32_t(i), maplen);
        // The map is stored as all reds, then all greens, then all blues. With 60 entries, index 5
        // finds red at byte 37, green at 97 and blue at 157.
        looked_up.push_back(static_cast<unsigned char>(bytes[32 + c * maplen + i]));
      }
      EXPECT_EQ(looked_up, planes[c]) << c;
    }
  }
  // Its true-colour files use the red-green-blue type.
  r = zortest::run({"/usr/bin/convert", src, "SUN:" + ras});
  ASSERT_EQ(r.status, 0) << r.err;
  bytes = zortest::read_file(ras);
  ASSERT_GE(bytes.size(), 32u);
  ASSERT_EQ(get32(bytes, 20), uint32_t(RAS_TYPE_RGB));
  ImagePtr back = decode(bytes, &err);
  ASSERT_TRUE(back) << err;
  EXPECT_EQ(err, "");
  // Exact equality is possible because the source has 8-bit samples and no palette was involved.
  EXPECT_TRUE(zortest::images_equal(back.get(), source.get()));
}

// netpbm writes byte-encoded colour-mapped rasters; the indices decoded
// here, looked up in the map, give the image its own reader decodes.
TEST(RasInterop, NetpbmByteEncoded) {
  if (!zortest::have_tool("pnmtorast") || !zortest::have_tool("rasttopnm")) {
    GTEST_SKIP() << "netpbm pnmtorast and rasttopnm not installed";
  }
  zortest::TempDir dir;
  // Few colours in long runs, so that the encoding has runs to find.
  const std::string src = dir.file("src.ppm");
  // x / 7 + y / 5 runs from 0 to 8, so there are at most nine colours and a map can hold them. At
  // x = 14, y = 5 the sum is 3, giving 120, 210 and 300 % 256 = 44.
  zortest::write_file(src, zortest::pnm(41, 19, 3, 255, [](int x, int y, int c) {
                        return ((x / 7 + y / 5) * 40 + c * 90) % 256;
                      }));
  const std::string ras = dir.file("theirs.ras");
  // A shell is needed for the redirection, as the tool writes its raster to standard output.
  zortest::RunResult r = zortest::run({"sh", "-c", "pnmtorast -rle " + src + " > " + ras});
  ASSERT_EQ(r.status, 0) << r.err;
  r = zortest::run({"sh", "-c", "rasttopnm " + ras + " > " + dir.file("theirs.ppm")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string bytes = zortest::read_file(ras);
  ASSERT_GE(bytes.size(), 32u);
  // Guards the purpose of the test: without this a tool writing plain data would pass without any
  // run being decoded.
  ASSERT_EQ(get32(bytes, 20), uint32_t(RAS_TYPE_RLE));
  ASSERT_EQ(get32(bytes, 24), uint32_t(RAS_MT_EQUALRGB));
  const uint32_t maplen = get32(bytes, 28) / 3;
  std::string err;
  ImagePtr back = decode(bytes, &err);
  ASSERT_TRUE(back) << err;
  const auto planes = zortest::pnm_rgb_planes(zortest::read_file(dir.file("theirs.ppm")));
  ASSERT_EQ(planes.size(), 3u);
  const std::vector<int32_t> indices = zortest::samples(back.get(), 0);
  for (int c = 0; c < 3; ++c) {
    std::vector<int32_t> looked_up;
    for (int32_t i : indices) {
      ASSERT_LT(uint32_t(i), maplen);
      looked_up.push_back(static_cast<unsigned char>(bytes[32 + c * maplen + i]));
    }
    EXPECT_EQ(looked_up, planes[c]) << c;
  }
}

// Unsigned colour samples of 1 to 16 bits other than 8 go out as 24-bit
// pixels of samples rounded from v * 255 / (2^prec - 1), with one warning;
// zorvik, netpbm and ImageMagick all read those values back. (Grey samples
// keep their precision: see the round trips.)
TEST(RasEncode, OtherColourPrecisionsAreScaledToEightBits) {
  const bool netpbm = zortest::have_tool("rasttopnm");
  const bool magick = zortest::have_tool("/usr/bin/convert");
  zortest::TempDir dir;
  const std::string file = dir.file("scaled.ras");
  for (int prec : {1, 4, 9, 10, 12, 16}) {
    // 4500 columns span two of the encoder's column chunks.
    for (int32_t width : {7, 4500}) {
      SCOPED_TRACE(::testing::Message() << width << " prec " << prec);
      ImagePtr image = zortest::make_image(3, width, 3, prec, false, Pattern::kRandom, prec);
      const int32_t maxval = (int32_t{1} << prec) - 1;
      std::vector<std::vector<int32_t>> expected;
      for (int c = 0; c < 3; ++c) {
        // Plants both extremes in every component so that 0 mapping to 0 and the maximum mapping
        // to 255 are checked whatever the random samples are. This has to precede the reading of
        // samples from which expected is built.
        zor_image_writecmptsample(image.get(), c, 0, 0, 0);
        zor_image_writecmptsample(image.get(), c, 1, 2, maxval);
        expected.emplace_back();
        for (int32_t v : zortest::samples(image.get(), c)) {
          // At 10 bits, 512 x 255 / 1023 is 127.62 and must become 128, where truncation would
          // give 127. Exact halves cannot occur because maxval is odd, so the direction in which
          // ties round does not matter.
          expected.back().push_back(static_cast<int32_t>(std::lround(v * 255.0 / maxval)));
        }
      }
      int status;
      std::string err;
      const std::string bytes = encode(image.get(), nullptr, &status, &err);
      ASSERT_EQ(status, 0);
      EXPECT_EQ(err, "warning: RAS holds 8-bit colour samples; " + std::to_string(prec) +
                         "-bit samples are scaled to 8 bits\n");
      ASSERT_GE(bytes.size(), 32u);
      EXPECT_EQ(get32(bytes, 12), 24u);
      EXPECT_EQ(bytes.size(), 32u + get32(bytes, 16));
      ImagePtr back = decode(bytes, &err);
      ASSERT_TRUE(back) << err;
      ASSERT_EQ(zor_image_numcmpts(back.get()), 3);
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(zor_image_cmptprec(back.get(), c), 8);
        EXPECT_EQ(zortest::samples(back.get(), c), expected[c]) << "component " << c;
      }
      zortest::write_file(file, bytes);
      std::vector<zortest::RunResult> theirs;
      if (netpbm) theirs.push_back(zortest::run({"rasttopnm", file}));
      if (magick)
        theirs.push_back(zortest::run({"/usr/bin/convert", file, "-depth", "8", "ppm:-"}));
      // Both outside readers are held to the same expected planes as the decoder here, so a
      // scaling error cannot be masked by a matching one on the decoding side.
      for (const zortest::RunResult &r : theirs) {
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(zortest::pnm_rgb_planes(r.out), expected);
      }
    }
  }
  // Skips only at the end, after the checks that need no tool have run, to record that an outside
  // reader was missing.
  if (!netpbm || !magick) {
    GTEST_SKIP() << "checked by zorvik only: netpbm's rasttopnm or ImageMagick's convert missing";
  }
}

TEST(RasProgram, ProbeNamesTheFormat) {
  zortest::TempDir dir;
  ImagePtr image = zortest::make_image(1, 5, 4, 8, false);
  int status;
  std::string err;
  const std::string file = dir.file("probe.ras");
  zortest::write_file(file, encode(image.get(), nullptr, &status, &err));
  ASSERT_EQ(status, 0);
  const zortest::RunResult r = zortest::run({zortest::program("zorprobe"), "-f", file});
  EXPECT_EQ(r.status, 0) << r.err;
  // The numbers 1 5 4 8 match the arguments given to make_image. The last one, 20, equals 5 x 4
  // and is not the file length, which is 32 + 4 x 6 = 56 with padded rows.
  EXPECT_EQ(r.out, "ras 1 5 4 8 20\n");
}

}  // namespace
