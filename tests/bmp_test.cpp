/*
 * Exercises the BMP decoder and encoder, largely through tables of cases. A byte builder assembles
 * files field by field, right or deliberately wrong, and wrappers run the codec in memory while
 * collecting its status and stderr text. Tests then compare samples, header fields and the exact
 * wording of messages, so a reworded diagnostic breaks them. Round trips tie encoder and decoder
 * together, and the interoperability tests set both against ImageMagick and netpbm, skipping where
 * a tool is missing. No mutable state is shared between tests; those that need files on disk use a
 * temporary directory of their own.
 */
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

// The decoder is expected to print this on stderr even when it succeeds, so expected texts start
// with it. Two option cases differ: the warning about an ignored option comes before it, and a
// rejected maxsamples value leaves it out altogether.
const std::string kNotice =
    "THE BMP FORMAT IS NOT FULLY SUPPORTED!\n"
    "THAT IS, THE ZORVIK SOFTWARE CANNOT DECODE ALL TYPES OF BMP DATA.\n"
    "IF YOU HAVE ANY PROBLEMS, PLEASE TRY CONVERTING YOUR IMAGE DATA\n"
    "TO THE PNM FORMAT, AND USING THIS FORMAT INSTEAD.\n";

// Appends the low 16 bits of v, low byte first, and drops the bits above them. Signed fields such
// as the reserved words arrive here converted to unsigned, which keeps their bit pattern.
void put16(std::string *s, uint32_t v) {
  s->push_back(static_cast<char>(v & 0xff));
  s->push_back(static_cast<char>((v >> 8) & 0xff));
}
// The low half goes first, so 0x12345678 is stored as 78 56 34 12, the byte order of BMP fields.
void put32(std::string *s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}
// Reads the little-endian value by starting at its highest byte, s[pos + 3]. The cast to unsigned
// char matters where char is signed: a byte such as 0xff would otherwise sign-extend and overwrite
// the bits above it. There is no bounds check, so callers first assert that the file is long
// enough.
uint32_t get32(const std::string &s, size_t pos) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[pos + i]);
  return v;
}

// A file built field by field; off < 0 places the data right after the
// palette. Masks go inside an information header longer than 40 bytes (which
// is padded with zeros to its length), else right after it.
struct BmpFile {
  // The defaults describe a 24-bit image whose rows are 9 bytes of pixels padded to 12, so it
  // needs 24 bytes of data. A negative height is written in two's complement and marks a file
  // whose first stored row is the top one.
  int32_t width = 3;
  int32_t height = 2;
  int depth = 24;
  // Kept apart from the palette so that a header can claim a count the file does not back up, such
  // as 0 or INT32_MAX with no entries.
  std::optional<int32_t> numcolors;  // default: the palette's size
  std::vector<uint32_t> palette;     // 0xRRGGBB
  std::vector<uint32_t> masks;
  // Copied into the file as it stands: row padding, row order and run-length codes are up to the
  // test.
  std::string data;
  int64_t off = -1;
  uint32_t len = 40;
  int numplanes = 1;
  uint32_t enctype = 0;
  int reserved1 = 0;
  int reserved2 = 0;
  int32_t mincolors = 0;

  // Writes the 14-byte file header, 40 bytes of information header fields, the masks, zero padding
  // for longer headers, the palette and the data, in that order. Nothing is validated, so
  // contradictory fields reach the decoder exactly as set.
  std::string bytes() const {
    const int32_t ncolors = numcolors.value_or(static_cast<int32_t>(palette.size()));
    // Masks move the pixels only when they follow a 40-byte header: three of them put the data at
    // 14 + 40 + 12 = 66. In a longer header they are already counted in len.
    const size_t after = len == 40 ? 4 * masks.size() : 0;
    const auto offset =
        static_cast<uint32_t>(off < 0 ? 14 + len + after + 4 * palette.size() : off);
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
    // One loop serves both layouts, because the masks start at byte 54 whether they are part of
    // the header or come after it.
    for (uint32_t m : masks) put32(&s, m);
    // Fills the rest of a longer header: with len 124 and no masks the string grows from 54 to 138
    // bytes. The size test keeps resize from cutting off masks that reach beyond the stated
    // length.
    if (len > 40 && s.size() < 14 + len) s.resize(14 + len, '\0');
    // A palette entry is stored as blue, green, red and a zero byte, so 0x102030 becomes 30 20 10
    // 00.
    for (uint32_t rgb : palette) {
      s.push_back(static_cast<char>(rgb & 0xff));
      s.push_back(static_cast<char>((rgb >> 8) & 0xff));
      s.push_back(static_cast<char>((rgb >> 16) & 0xff));
      s.push_back(0);
    }
    return s + data;
  }
};

// Multiplying by 0x010101 copies i into all three colour bytes, which holds for i up to 255. The
// palette of 257 entries is there for its size alone; its last entry is no longer grey.
std::vector<uint32_t> grey_palette(int n) {
  std::vector<uint32_t> p;
  for (int i = 0; i < n; ++i) p.push_back(static_cast<uint32_t>(i * 0x010101));
  return p;
}

// Decodes with stderr captured into *err.
ImagePtr decode(const std::string &bytes, std::string *err, const char *opts = nullptr) {
  // Tests pass the same err string to several calls and compare it whole, so they rely on each
  // call replacing its contents rather than adding to them.
  return zortest::decode_err(bmp_decode, bytes, err, opts);
}

// Returns the bytes written and leaves the encoder's result in *status, which the callers check
// before they look at the bytes. Text from stderr goes to *err.
std::string encode(zor_image_t *image, const char *opts, int *status, std::string *err) {
  return zortest::encode_err(bmp_encode, image, opts, status, err);
}

// Expected samples are listed per component in the order red, green, blue, row by row from the
// top, while the files hold blue, green, red and usually the bottom row first. In the first case
// the leading bytes 01 02 03 are the bottom left pixel, so its red value 0x03 is the fourth entry
// of the first list.
TEST(BmpDecode, Variants) {
  BmpFile rgb24;  // 3 x 2, 9 data and 3 padding bytes per row
  // The s suffix is essential in these data strings: it keeps the length of the literal, whereas a
  // conversion from a plain literal would stop at the first zero byte.
  rgb24.data =
      "\x01\x02\x03\x04\x05\x06\x07\x08\x09\0\0\0\x11\x12\x13\x14\x15\x16\x17\x18\x19\0\0\0"s;
  BmpFile topdown = rgb24;
  // The same bytes as before, so the expected rows simply swap places.
  topdown.height = -2;
  BmpFile grey8;
  grey8.depth = 8;
  grey8.palette = grey_palette(256);
  grey8.data = "\x00\x7f\xff\0\x10\x20\x30\0"s;
  BmpFile colour8 = grey8;
  // One entry with unequal red, green and blue is enough to turn the result from one grey
  // component into three colour components.
  colour8.palette[0x7f] = 0x102030;
  BmpFile count0 = colour8;  // a colour count of 0: all 256 entries
  count0.numcolors = 0;
  BmpFile wide8;  // width 5: 5 data and 3 padding bytes per row
  wide8.width = 5;
  wide8.depth = 8;
  wide8.palette = {0xff0000, 0x00ff00, 0x0000ff};
  // The padding bytes 0xee are no valid index into a palette of three entries, so a decoder that
  // took padding for pixels would fail here instead of returning plausible samples.
  wide8.data = "\x00\x01\x02\x01\x00\xee\xee\xee\x02\x02\x02\x02\x02\xee\xee\xee"s;
  BmpFile bits1;  // width 10: 2 data and 2 padding bytes per row
  bits1.width = 10;
  bits1.height = 1;
  bits1.depth = 1;
  bits1.palette = {0x0000ff, 0xffff00};
  // 0xa5 0x40 is 10100101 01000000 in binary. Taken from the most significant bit, the ten pixels
  // are 1 0 1 0 0 1 0 1 0 1, with index 0 blue and index 1 yellow.
  bits1.data = "\xa5\x40\xff\xff"s;
  BmpFile bits4;  // width 3: the last nibble of each row is unused
  bits4.depth = 4;
  bits4.palette = {0x000000, 0x404040, 0x808080, 0xffffff};
  // The high nibble is the left pixel, so the bottom row is 0 1 2 and the top row 3 3 1. The
  // unused nibbles are 0xf, beyond the four palette entries, and must not be treated as an index.
  bits4.data = "\x01\x2f\0\0\x33\x1f\0\0"s;
  BmpFile gap = rgb24;
  // The headers end at 54 and the pixels start at 94; the 40 filler bytes between them are to be
  // skipped with a message, not refused.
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
      {"colour count 0",
       count0.bytes(),
       "",
       {{0x10, 0x20, 0x30, 0x00, 0x10, 0xff},
        {0x10, 0x20, 0x30, 0x00, 0x20, 0xff},
        {0x10, 0x20, 0x30, 0x00, 0x30, 0xff}}},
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
    // An assertion rather than an expectation, because the loop below indexes the image's
    // components by the expected count.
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
  // An option the decoder does not know costs a warning, not the image.
  std::string err;
  EXPECT_TRUE(decode(rgb24.bytes(), &err, "x=1"));
  EXPECT_EQ(err, "warning: ignoring BMP decoder options\n" + kNotice);
  // The sample budget of run-length files is the one option.
  BmpFile rle;
  // Four bytes of run-length data are enough for an image of any declared size, as skipped pixels
  // take index 0, so the file's length cannot bound the work. The palette is coloured, giving
  // three components: 4000 x 20000 x 3 = 240000000 samples.
  rle.depth = 8;
  rle.enctype = 1;
  rle.width = 4000;
  rle.height = 20000;
  rle.palette = {0x102030, 0x405060};
  rle.data = "\x02\x01\x00\x01"s;
  EXPECT_FALSE(decode(rle.bytes(), &err));
  EXPECT_EQ(
      err,
      kNotice + "error: image of 240000000 samples exceeds the limit of 67108864 (maxsamples)\n");
  // Now 4000 x 2 x 3 = 24000 samples, small by default but above the limit passed as an option.
  rle.height = 2;
  EXPECT_FALSE(decode(rle.bytes(), &err, "maxsamples=20000"));
  EXPECT_EQ(err,
            kNotice + "error: image of 24000 samples exceeds the limit of 20000 (maxsamples)\n");
  EXPECT_FALSE(decode(rle.bytes(), &err, "maxsamples=-5"));
  EXPECT_EQ(err, "error: maxsamples=-5: expected a number of samples, or 0 for no limit\n");
  // With the limit switched off, 4000 x 5000 x 3 = 60000000 samples are decoded from the same four
  // bytes.
  rle.height = 5000;
  ImagePtr image = decode(rle.bytes(), &err, "maxsamples=0");
  ASSERT_TRUE(image) << err;
  EXPECT_EQ(err, kNotice);
  // The bottom row starts with two pixels of index 1; index 0 fills the rest.
  EXPECT_EQ(zor_image_readcmptsample(image.get(), 0, 1, 4999), 0x40);
  // The arguments are component, column and row. Column 2 of the bottom row is the first pixel
  // after the run, so it shows the blue of entry 0.
  EXPECT_EQ(zor_image_readcmptsample(image.get(), 2, 2, 4999), 0x30);
  EXPECT_EQ(zor_image_readcmptsample(image.get(), 1, 3999, 0), 0x20);
}

// The message tells which stage refused the file: one text for the file header, one for the
// information header with its masks and palette, and specific errors for unsupported layouts.
// Where the expected message is empty, decoding must fail with nothing printed beyond the notice,
// as when the pixel data run out.
TEST(BmpDecode, MalformedAndTruncated) {
  const std::string kHeader = "cannot get header\n";
  const std::string kInfo = "cannot get info\n";
  const std::string kUnsupported = "error: unsupported BMP encoding\n";
  const std::string kMasks = "error: unsupported BMP colour masks\n";
  BmpFile good;
  good.data = std::string(24, '\x01');
  const std::string ok = good.bytes();
  struct Case {
    const char *what;
    BmpFile file;
    std::string message;
  };
  // Applies one change to a copy of the good file. The original stays as it was, so each case
  // differs from a decodable file only in the fields its lambda sets.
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
         // One bit can address two entries, so a third is refused; the 8-bit case below does the
         // same with 257 against 256.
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
      {"JPEG compression", with([](BmpFile &f) { f.enctype = 4; }),
       "unsupported BMP encoding\n" + kInfo},
      {"header length 64", with([](BmpFile &f) { f.len = 64; }), kInfo},
      {"run lengths of 24-bit pixels", with([](BmpFile &f) { f.enctype = 1; }), kUnsupported},
      {"4-bit run lengths of 8-bit pixels", with([](BmpFile &f) {
         // Encoding 1 goes with 8-bit pixels and encoding 2 with 4-bit pixels; this case crosses
         // them.
         f.depth = 8;
         f.enctype = 2;
       }),
       kUnsupported},
      {"bit fields of 24-bit pixels", with([](BmpFile &f) {
         f.enctype = 3;
         f.masks = {0xff0000, 0xff00, 0xff};
       }),
       kUnsupported},
      {"2-bit pixels", with([](BmpFile &f) { f.depth = 2; }), kUnsupported},
      {"overlapping masks", with([](BmpFile &f) {
         // 0xff0000 and 0x1ff00 both claim bit 16.
         f.depth = 32;
         f.enctype = 3;
         f.masks = {0xff0000, 0x1ff00, 0xff};
       }),
       kMasks},
      {"a mask that is not one run of bits", with([](BmpFile &f) {
         // 0xf00f has a hole at bits 4 to 11. The blue mask 0xf0 lies inside that hole, so the
         // masks do not overlap and the broken run is the one thing wrong.
         f.depth = 32;
         f.enctype = 3;
         f.masks = {0xff0000, 0xf00f, 0xf0};
       }),
       kMasks},
      {"no green mask", with([](BmpFile &f) {
         f.depth = 16;
         f.enctype = 3;
         f.masks = {0xf800, 0, 0x1f};
       }),
       kMasks},
      {"a mask beyond 16-bit pixels", with([](BmpFile &f) {
         // The red mask covers bits 16 to 20, which a 16-bit pixel does not have.
         f.depth = 16;
         f.enctype = 3;
         f.masks = {0x1f0000, 0x7e0, 0x1f};
       }),
       kMasks},
      {"a mask of 17 bits", with([](BmpFile &f) {
         // The three masks are contiguous and disjoint (bits 0 to 16, 17 to 19 and 20 to 23),
         // which leaves the width of the first as the reason for refusal.
         f.depth = 32;
         f.enctype = 3;
         f.masks = {0x1ffff, 0xe0000, 0xf00000};
       }),
       kMasks},
      {"masks beyond the data", with([](BmpFile &f) {
         // The file stops at byte 54, exactly where the masks of a 40-byte header should begin.
         f.depth = 32;
         f.enctype = 3;
         f.data.clear();
         f.off = 54;
       }),
       kInfo},
      {"run lengths of 400 million samples", with([](BmpFile &f) {
         // The palette is grey, so there is one component and 6 x 67108868 = 402653208 samples,
         // refused although the file itself is tiny.
         f.depth = 8;
         f.enctype = 1;
         f.width = 6;
         f.height = 67108868;
         f.palette = grey_palette(4);
         f.data = "\x00\x01"s;
       }),
       "error: image of 402653208 samples exceeds the limit of 67108864 (maxsamples)\n"},
      {"run lengths without their end", with([](BmpFile &f) {
         // A run of three and an end of line complete the bottom row, then a run of two leaves the
         // top row one pixel short with no end-of-bitmap code.
         f.depth = 8;
         f.enctype = 1;
         f.palette = grey_palette(4);
         f.data = "\x03\x01\x00\x00\x02\x02"s;
       }),
       ""},
      {"a literal run cut short", with([](BmpFile &f) {
         // The code 00 05 announces five literal indices, but two follow.
         f.depth = 8;
         f.enctype = 1;
         f.palette = grey_palette(4);
         f.data = "\x00\x05\x01\x02"s;
       }),
       ""},
      {"a move cut short", with([](BmpFile &f) {
         // A move, 00 02, takes two more bytes, the steps right and up; just one is present.
         f.depth = 4;
         f.enctype = 2;
         f.palette = grey_palette(4);
         f.data = "\x00\x02\x01"s;
       }),
       ""},
      // A pixel may only use an entry of its palette.
      {"an index beyond the palette", with([](BmpFile &f) {
         // 0xc8 is 200, the second pixel of the bottom row, while the palette has 16 entries.
         f.depth = 8;
         f.palette = grey_palette(16);
         f.data = "\x01\xc8\x02\0\x01\x01\x01\0"s;
       }),
       "error: BMP pixel index 200 is beyond the palette of 16 entries\n"},
      {"a colour count of 0 and no room for the palette", with([](BmpFile &f) {
         // A count of 0 would stand for all 256 entries, but the pixels start straight after the
         // header at byte 54. That leaves a palette of 0 entries, so the first pixel, 0x10, is
         // already out of range.
         f.depth = 8;
         f.palette.clear();
         f.data = "\x10\x20\x30\0\x01\x01\x01\0"s;
       }),
       "error: BMP pixel index 16 is beyond the palette of 0 entries\n"},
      {"a run of an index beyond the palette", with([](BmpFile &f) {
         f.depth = 8;
         f.enctype = 1;
         f.palette = grey_palette(4);
         f.data = "\x03\x09\x00\x01"s;
       }),
       "error: BMP pixel index 9 is beyond the palette of 4 entries\n"},
      {"rows skipped at an index beyond the palette", with([](BmpFile &f) {
         // The data end the bitmap at once, without naming an index. Skipped pixels still take
         // index 0, which needs a palette entry like any other.
         f.depth = 8;
         f.enctype = 1;
         f.palette = {};
         f.numcolors = 0;
         f.off = 54;
         f.data = "\x00\x01"s;
       }),
       "error: BMP pixel index 0 is beyond the palette of 0 entries\n"},
      {"reserved field set", with([](BmpFile &f) { f.reserved1 = 1; }), kUnsupported},
      {"second reserved field set", with([](BmpFile &f) { f.reserved2 = 0x8000; }), kUnsupported},
      {"two planes", with([](BmpFile &f) { f.numplanes = 2; }), kUnsupported},
      {"offset inside the headers", with([](BmpFile &f) { f.off = 53; }),
       "error: possibly bad bitmap offset?\n"},
      {"offset inside the palette", with([](BmpFile &f) {
         // The palette runs from byte 54 to 70, so an offset of 66 falls on its last entry.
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
         // A row of 4000 one-bit pixels takes 500 bytes, so two rows need 1000 where the file has
         // 24.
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
  // Three 8-bit pixels take 4 bytes per row with padding, hence 8 bytes of data; index 2 is within
  // the five entries.
  paletted.depth = 8;
  paletted.palette = grey_palette(5);
  paletted.data = std::string(8, '\x02');
  std::string err;
  BmpFile v5 = paletted;
  v5.len = 124;
  BmpFile fields = good;  // masks after a 40-byte header
  // Three 32-bit pixels also make 12 bytes per row, so the 24 data bytes of the good file still
  // fit.
  fields.depth = 32;
  fields.enctype = 3;
  fields.masks = {0xff, 0xff00, 0xff0000};
  for (const BmpFile &file : {good, paletted, v5, fields}) {
    const std::string whole = file.bytes();
    // The first byte after masks and palette: 54, 74, 158 and 66 for the four files. Adding the
    // masks to the header length is right here because the one file that has masks uses a 40-byte
    // header; with a longer header they would be counted twice.
    const size_t infoend = 14 + file.len + 4 * (file.palette.size() + file.masks.size());
    // The whole file must decode first, or the failures below would say nothing about truncation.
    ASSERT_TRUE(decode(whole, &err));
    for (size_t n = 0; n < whole.size(); ++n) {
      SCOPED_TRACE(::testing::Message()
                   << "depth " << file.depth << ", header " << file.len << ", " << n << " bytes");
      EXPECT_FALSE(decode(whole.substr(0, n), &err));
      // Below 14 bytes the file header is incomplete and below infoend the information header,
      // masks or palette is. From there on pixels are missing, and the failure is silent.
      EXPECT_EQ(err, kNotice + (n < 14 ? kHeader : n < infoend ? kInfo : ""));
    }
  }
  EXPECT_FALSE(decode("BA" + ok.substr(2), &err));
  EXPECT_EQ(err, kNotice + kHeader);
}

// Run-length data of 8-bit (or, in nibbles, 4-bit) indices: runs, literal
// stretches padded to 16 bits, ends of lines, moves and the end of the
// bitmap; skipped pixels take index 0.
std::string rle8_rows() {
  // Meant for an image 5 pixels wide and 4 high. The move starts at column 0 of the second line,
  // so that line stays skipped and drawing resumes at column 1 of the third. The single s suffix
  // at the end applies to the whole concatenated literal, zero bytes included.
  return "\x02\x01"                  // two pixels of index 1
         "\x00\x03\x02\x03\x00\x00"  // three literal pixels, padded
         "\x00\x00"                  // end of the (bottom) line: 1 1 2 3 0
         "\x00\x02\x01\x01"          // move one right and one up
         "\x01\x03"                  // one pixel of index 3: the third line is 0 3 0 0 0
         "\x00\x01"s;                // end of the bitmap: rows 1 and 0 at index 0
}

// Covers header lengths 40, 52, 56, 108 and 124 with direct pixels, bit fields and run lengths.
// The precision of the result follows the widest field, so it is part of the expectations, unlike
// in the plain variants.
TEST(BmpDecode, NewerHeadersAndEncodings) {
  BmpFile v4;
  v4.len = 108;
  v4.data = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\0\0\0\x11\x12\x13\x14\x15\x16\x17\x18\x19\0\0\0"s;
  BmpFile v5 = v4;
  v5.len = 124;
  // These masks put red in the low byte, the reverse of the stored order. A decoder that wrongly
  // applied them would swap red and blue, and the comparison would show it.
  v5.masks = {0xff, 0xff00, 0xff0000};  // ignored without bit fields
  BmpFile masks52 = v4;
  masks52.len = 52;
  BmpFile rgb555;  // 3 x 1, 6 data and 2 padding bytes
  rgb555.depth = 16;
  rgb555.height = 1;
  // The pixels are 0x7fff, 0x0421 and 0x8000. Five bits per component give 31, 1 and 0 in each;
  // the last has just the unused top bit set and must come out black.
  rgb555.data = "\xff\x7f\x21\x04\x00\x80\0\0"s;
  BmpFile rgb565 = rgb555;  // masks after a 40-byte header
  rgb565.enctype = 3;
  rgb565.masks = {0xf800, 0x07e0, 0x001f};
  // The pixels 0xf800, 0x07e0 and 0x001f are pure red, green and blue. A red of 31 becomes (31 <<
  // 1) | (31 >> 4) = 63 at 6 bits.
  rgb565.data = "\x00\xf8\xe0\x07\x1f\x00\0\0"s;
  BmpFile xrgb;  // 32 bits, the top byte unused
  xrgb.depth = 32;
  xrgb.width = 2;
  xrgb.height = -1;
  // The top bytes differ, 0xff and 0x00, so using them for anything would show; the file with an
  // alpha mask reuses these data and gets exactly these two values as opacity.
  xrgb.data = "\x01\x02\x03\xff\x04\x05\x06\x00"s;
  BmpFile argb = xrgb;  // V5 bit fields with alpha
  argb.len = 124;
  argb.enctype = 3;
  argb.masks = {0xff0000, 0xff00, 0xff, 0xff000000};
  BmpFile alphafields = argb;  // the same masks after a 40-byte header
  alphafields.len = 40;
  // Four masks after the header put the pixels at 14 + 40 + 16 = 70, and encoding 6 is the one
  // that announces the fourth.
  alphafields.enctype = 6;
  BmpFile rgba4444 = xrgb;  // 4 bits each, red in the top nibble
  rgba4444.depth = 16;
  rgba4444.len = 56;
  rgba4444.enctype = 3;
  rgba4444.masks = {0xf000, 0x0f00, 0x00f0, 0x000f};
  // The pixels are 0x1234 and 0x0ff0, that is red 1, green 2, blue 3, alpha 4 and then 0, 15, 15,
  // 0. The header length of 56 is exactly 40 bytes plus the four masks.
  rgba4444.data = "\x34\x12\xf0\x0f"s;
  BmpFile rle8;
  rle8.width = 5;
  rle8.height = 4;
  rle8.depth = 8;
  rle8.enctype = 1;
  rle8.palette = {0x000000, 0x102030, 0x405060, 0x708090};
  rle8.data = rle8_rows();
  BmpFile rle8bg = rle8;  // index 0 not black: the skipped pixels show it
  rle8bg.palette[0] = 0x0a0b0c;
  BmpFile rle4 = rle8;
  rle4.depth = 4;
  rle4.enctype = 2;
  // Runs alternate two nibbles; literal nibbles fill (count + 1) / 2 bytes,
  // padded to 16 bits. Top-down: the first line is the top row.
  rle4.height = -2;
  // The run 05 12 gives 1 2 1 2 1. The literal 00 03 31 20 gives 3 1 2, its fourth nibble being
  // filler, and the last two pixels of that row are skipped and take index 0.
  rle4.data = "\x05\x12\x00\x00\x00\x03\x31\x20\x00\x01"s;
  BmpFile tall = rle8;  // more lines than rows: the rest is ignored
  tall.height = 1;
  // The first line fills the single row with index 2. The second line, of index 1, must neither
  // overwrite it nor cause an error.
  tall.data = "\x05\x02\x00\x00\x05\x01\x00\x00"s;

  struct Case {
    const char *what;
    std::string bytes;
    int prec;
    std::vector<std::vector<int32_t>> cmpts;
  };
  const std::vector<std::vector<int32_t>> kRgb24 = {{0x13, 0x16, 0x19, 0x03, 0x06, 0x09},
                                                    {0x12, 0x15, 0x18, 0x02, 0x05, 0x08},
                                                    {0x11, 0x14, 0x17, 0x01, 0x04, 0x07}};
  const Case kCases[] = {
      {"V4 header, 24 bits", v4.bytes(), 8, kRgb24},
      {"V5 header, 24 bits", v5.bytes(), 8, kRgb24},
      {"header with masks, 24 bits", masks52.bytes(), 8, kRgb24},
      {"16 bits, 5 each", rgb555.bytes(), 5, {{31, 1, 0}, {31, 1, 0}, {31, 1, 0}}},
      // Red and blue widened to green's 6 bits by repeating their bits.
      {"16 bits, 5-6-5 fields", rgb565.bytes(), 6, {{63, 0, 0}, {0, 63, 0}, {0, 0, 63}}},
      {"32 bits, top byte unused", xrgb.bytes(), 8, {{3, 6}, {2, 5}, {1, 4}}},
      {"32 bits, V5 fields with alpha", argb.bytes(), 8, {{3, 6}, {2, 5}, {1, 4}, {0xff, 0}}},
      {"32 bits, alpha fields after the header",
       alphafields.bytes(),
       8,
       {{3, 6}, {2, 5}, {1, 4}, {0xff, 0}}},
      {"16 bits, 4 each with alpha", rgba4444.bytes(), 4, {{1, 0}, {2, 0xf}, {3, 0xf}, {4, 0}}},
      {"8-bit run lengths",
       rle8.bytes(),
       8,
       {{0, 0, 0, 0, 0, 0, 0x70, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x10, 0x40, 0x70, 0},
        {0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x20, 0x50, 0x80, 0},
        {0, 0, 0, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0x30, 0x30, 0x60, 0x90, 0}}},
      {"8-bit run lengths, index 0 not black",
       rle8bg.bytes(),
       8,
       {{10, 10, 10, 10, 10, 10, 0x70, 10, 10, 10, 10, 10, 10, 10, 10, 0x10, 0x10, 0x40, 0x70, 10},
        {11, 11, 11, 11, 11, 11, 0x80, 11, 11, 11, 11, 11, 11, 11, 11, 0x20, 0x20, 0x50, 0x80, 11},
        {12, 12, 12, 12, 12, 12,   0x90, 12,   12,   12,
         12, 12, 12, 12, 12, 0x30, 0x30, 0x60, 0x90, 12}}},
      {"4-bit run lengths, top-down",
       rle4.bytes(),
       8,
       {{0x10, 0x40, 0x10, 0x40, 0x10, 0x70, 0x10, 0x40, 0, 0},
        {0x20, 0x50, 0x20, 0x50, 0x20, 0x80, 0x20, 0x50, 0, 0},
        {0x30, 0x60, 0x30, 0x60, 0x30, 0x90, 0x30, 0x60, 0, 0}}},
      {"more lines than rows",
       tall.bytes(),
       8,
       {{0x40, 0x40, 0x40, 0x40, 0x40},
        {0x50, 0x50, 0x50, 0x50, 0x50},
        {0x60, 0x60, 0x60, 0x60, 0x60}}},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    std::string err;
    ImagePtr image = decode(k.bytes, &err);
    ASSERT_TRUE(image) << err;
    EXPECT_EQ(err, kNotice);
    ASSERT_EQ(zor_image_numcmpts(image.get()), static_cast<int>(k.cmpts.size()));
    EXPECT_EQ(zor_image_clrspc(image.get()), ZOR_CLRSPC_SRGB);
    for (size_t c = 0; c < k.cmpts.size(); ++c) {
      // A fourth component, where there is one, must be marked as opacity and not as another
      // colour.
      EXPECT_EQ(zor_image_cmpttype(image.get(), c), c == 3 ? ZOR_IMAGE_CT_OPACITY : int(c));
      EXPECT_EQ(zor_image_cmptprec(image.get(), c), k.prec);
      EXPECT_EQ(zortest::samples(image.get(), c), k.cmpts[c]) << c;
    }
  }
}

TEST(BmpDecode, ValidatorPutsTheSignatureBack) {
  struct Case {
    std::string bytes;
    int result;
  };
  const Case kCases[] = {{"BM", 0}, {"BA", -1}, {"MB", -1}, {"B", -1}, {"", -1}};
  for (const Case &k : kCases) {
    // The extra byte keeps the stream non-empty even for an empty signature, so the read after
    // validation has something to return. It also makes the "B" case a two-byte mismatch, "B!".
    std::string copy = k.bytes + "!";
    zor_stream_t *s = zor_stream_memopen(copy.data(), static_cast<int32_t>(copy.size()));
    EXPECT_EQ(bmp_validate(s), k.result) << k.bytes;
    // Getting the first byte again shows that the validator put back what it read, which a decoder
    // started on the same stream depends on.
    EXPECT_EQ(zor_stream_getc(s), static_cast<unsigned char>(copy[0])) << k.bytes;
    zor_stream_close(s);
  }
}

// Shows that encoder and decoder agree with each other. A mistake made alike in both would pass
// here; the byte-level layout test and the external tools are there to catch that.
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
  // The pixels start at 14 + 40 + 4 x 256 = 1078, since grey is written with a full palette. Two
  // rows of three samples and one padding byte make the other 8.
  ASSERT_EQ(bytes.size(), 1078u + 8u);
  EXPECT_EQ(bytes.substr(0, 2), "BM");
  EXPECT_EQ(get32(bytes, 2), 1086u);   // file size
  EXPECT_EQ(get32(bytes, 10), 1078u);  // data offset
  EXPECT_EQ(get32(bytes, 14), 40u);
  EXPECT_EQ(get32(bytes, 22), 2u);             // positive height: bottom-up
  // One read covers two adjacent 16-bit fields, the planes in the low half and the depth in the
  // high half.
  EXPECT_EQ(get32(bytes, 26), 1u | 8u << 16);  // one plane, depth 8
  EXPECT_EQ(get32(bytes, 34), 8u);             // data size
  EXPECT_EQ(get32(bytes, 46), 256u);           // colours
  for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(get32(bytes, 54 + 4 * i), i * 0x010101u) << i;
  // Samples come top row first, so s[3] to s[5] form the bottom row, which the file stores first.
  const std::vector<int32_t> s = zortest::samples(grey.get(), 0);
  const std::string bottom_first = {char(s[3]), char(s[4]), char(s[5]), 0,
                                    char(s[0]), char(s[1]), char(s[2]), 0};
  EXPECT_EQ(bytes.substr(1078), bottom_first);

  ImagePtr rgb = zortest::make_image(3, 1, 1, 8, false, Pattern::kRandom, 4);
  // A generic RGB colour space is accepted with a warning about colour, next to the one for the
  // unknown option.
  zor_image_setclrspc(rgb.get(), ZOR_CLRSPC_GENRGB);
  bytes = encode(rgb.get(), "quality=5", &status, &err);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(err, "warning: ignoring BMP encoder options\nwarning: inaccurate color\n");
  // No palette this time: 54 bytes of headers, one pixel of three bytes and one byte of padding.
  ASSERT_EQ(bytes.size(), 58u);
  EXPECT_EQ(get32(bytes, 10), 54u);
  EXPECT_EQ(get32(bytes, 46), 0u);
  const std::string bgr = {char(zor_image_readcmptsample(rgb.get(), 2, 0, 0)),
                           char(zor_image_readcmptsample(rgb.get(), 1, 0, 0)),
                           char(zor_image_readcmptsample(rgb.get(), 0, 0, 0)), 0};
  EXPECT_EQ(bytes.substr(54), bgr);
}

// An image the format cannot hold must give status -1 and exactly one message. The signed 12-bit
// case shows that signedness is refused even at a precision that would otherwise be scaled.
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
    // Changes the declared colour space without touching the components, which is how the
    // mismatched cases, such as RGB with one component, come about.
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
  // The blue component is replaced by one of 2 x 2 samples beside two of 4 x 2. Its type is set
  // again afterwards so that blue is not missing and the size is what gets refused.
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
  // Empty output means that the size is checked before the first byte is written.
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
    // ImageMagick names the variant with the 40-byte information header BMP3, so this also pins
    // the header version. At 37 columns both grey and colour rows need padding: 37 to 40 bytes and
    // 111 to 112.
    EXPECT_EQ(r.out, "BMP3 37 23");
    const std::string theirs = dir.file("theirs.ppm");
    r = zortest::run({"/usr/bin/convert", ours, theirs});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto planes = zortest::pnm_rgb_planes(zortest::read_file(theirs));
    ASSERT_EQ(planes.size(), 3u);
    // The PPM has three planes even for a grey image; the remainder maps all three onto component
    // 0 in that case.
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
    // The prefix fixes the output format to the older header whatever the file name says, and
    // compression is turned off so that the palette cases are stored as plain rows.
    argv.insert(argv.end(), {"-compress", "None", "BMP3:" + bmp});
    zortest::RunResult r = zortest::run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    // The reference is ImageMagick's own reading of the BMP, not the source picture, because
    // reducing the colours changes the samples.
    r = zortest::run({"/usr/bin/convert", bmp, "-depth", "8", ppm});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bytes = zortest::read_file(bmp);
    ASSERT_GE(bytes.size(), 54u);
    // The depth is the 16-bit field at 28; the mask removes the start of the next field. Checking
    // it proves that the options really produced the depth the case is about.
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
          // Puts both ends of the range into the image whatever the random pattern holds, so that
          // 0 must map to 0 and the maximum to 255.
          zor_image_writecmptsample(image.get(), c, 0, 0, 0);
          zor_image_writecmptsample(image.get(), c, 1, 2, maxval);
          expected.emplace_back();
          for (int32_t v : zortest::samples(image.get(), c)) {
            // At 10 bits, 512 x 255 / 1023 = 127.6 gives 128. Exact halves cannot occur because
            // maxval is odd, so the encoder's way of rounding ties makes no difference.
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
        // Holds one result per installed tool and may be empty, in which case the loop below
        // checks nothing.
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
  // Placed at the end so that the checks against our own decoder have run by now. A failed
  // expectation still makes the test fail, as gtest ranks failure above skipping.
  if (!netpbm || !magick) {
    GTEST_SKIP() << "checked by zorvik only: netpbm's bmptopnm or ImageMagick's convert missing";
  }
}

// Newer layouts as ImageMagick writes them, against the PNM it writes from
// each file (a top-down file is made from a bottom-up one by reversing its
// rows): V5 headers, 32-bit bit fields with alpha, run lengths, 16-bit fields.
TEST(BmpInterop, ImageMagickNewerLayouts) {
  if (!zortest::have_tool("/usr/bin/convert")) {
    GTEST_SKIP() << "ImageMagick convert not installed";
  }
  zortest::TempDir dir;
  ImagePtr source = zortest::make_image(4, 37, 23, 8, false, Pattern::kRandom, 5);
  zor_image_setclrspc(source.get(), ZOR_CLRSPC_SRGB);
  for (int c = 0; c < 3; ++c) zor_image_setcmpttype(source.get(), c, ZOR_IMAGE_CT_COLOR(c));
  zor_image_setcmpttype(source.get(), 3, ZOR_IMAGE_CT_OPACITY);
  int status;
  const std::string rgba = dir.file("src.pam");
  zortest::write_file(rgba, zortest::encode_bytes(pam_encode, source.get(), nullptr, &status));
  ASSERT_EQ(status, 0);
  const std::string rgb = dir.file("src.ppm");
  zortest::write_file(rgb, zortest::encode_bytes(pnm_encode, source.get(), nullptr, &status));
  ASSERT_EQ(status, 0);
  struct Case {
    const char *what;
    std::vector<std::string> argv;  // source and options, the output appended
    uint32_t len;                   // information header length
    uint32_t enctype;
    int prec;
    bool alpha;
    bool flip;  // reverse the rows into a top-down file
  };
  const Case kCases[] = {
      {"V5, 24 bits", {rgb}, 124, 0, 8, false, false},
      {"V5, 32-bit fields with alpha", {rgba}, 124, 3, 8, true, false},
      {"V5, 8-bit run lengths",
       {rgb, "-colors", "200", "-compress", "RLE", "-type", "Palette"},
       124,
       1,
       8,
       false,
       false},
      {"V5, 16 bits, 5-6-5 fields",
       {rgb, "-define", "bmp:subtype=RGB565"},
       124,
       3,
       6,
       false,
       false},
      {"V5, 16 bits, 5 each", {rgb, "-define", "bmp:subtype=RGB555"}, 124, 3, 5, false, false},
      {"8-bit run lengths",
       {rgb, "-colors", "100", "-compress", "RLE", "-type", "Palette"},
       40,
       1,
       8,
       false,
       false},
      {"24 bits, top-down", {rgb, "-compress", "None"}, 40, 0, 8, false, true},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    const std::string bmp = dir.file("theirs.bmp");
    std::vector<std::string> argv = {"/usr/bin/convert"};
    argv.insert(argv.end(), k.argv.begin(), k.argv.end());
    // ImageMagick's plain BMP output is expected to have the 124-byte header, and the BMP3 prefix
    // asks for the 40-byte one. The assertions on length and encoding below stop the case if it
    // writes some other layout.
    const bool bmp3 = k.flip || k.len == 40;
    argv.push_back((bmp3 ? "BMP3:" : "BMP:") + bmp);
    zortest::RunResult r = zortest::run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string bytes = zortest::read_file(bmp);
    ASSERT_GE(bytes.size(), 54u);
    ASSERT_EQ(get32(bytes, 14), k.len);
    ASSERT_EQ(get32(bytes, 30), k.enctype);
    // Their decode: 8 bits, with alpha as a PAM.
    const std::string ref = dir.file(k.alpha ? "theirs.pam" : "theirs.ppm");
    r = zortest::run({"/usr/bin/convert", bmp, "-depth", "8", ref});
    ASSERT_EQ(r.status, 0) << r.err;
    ImagePtr theirs =
        zortest::decode_bytes(k.alpha ? pam_decode : pnm_decode, zortest::read_file(ref));
    ASSERT_TRUE(theirs);
    if (k.flip) {
      // Builds the top-down file by hand after the reference was made from the bottom-up one; both
      // must show the same picture.
      const uint32_t off = get32(bytes, 10);
      // 3 x 37 = 111 bytes of pixels, rounded up to 112.
      const size_t row = (3 * 37 + 3) / 4 * 4;
      std::string flipped = bytes.substr(0, off);
      for (int y = 22; y >= 0; --y) flipped += bytes.substr(off + y * row, row);
      bytes = flipped;
      // -23 is 0xffffffe9 and goes into the height field at byte 22 as e9 ff ff ff. Reversing the
      // rows without this would turn the picture upside down.
      const uint32_t negative = static_cast<uint32_t>(-23);
      for (int i = 0; i < 4; ++i) bytes[22 + i] = static_cast<char>((negative >> (8 * i)) & 0xff);
    }
    std::string err;
    ImagePtr back = decode(bytes, &err);
    ASSERT_TRUE(back) << err;
    const int numcmpts = k.alpha ? 4 : 3;
    ASSERT_EQ(zor_image_numcmpts(back.get()), numcmpts);
    ASSERT_EQ(zor_image_numcmpts(theirs.get()), numcmpts);
    for (int c = 0; c < numcmpts; ++c) {
      EXPECT_EQ(zor_image_cmptprec(back.get(), c), k.prec);
      // A 5-bit 21 is 173 at 8 bits, and 173 >> 3 gives 21 again. At 8 bits the shift is 0.
      std::vector<int32_t> want = zortest::samples(theirs.get(), c);
      // Fields narrower than 8 bits: their 8-bit values begin with ours.
      for (int32_t &v : want) v >>= 8 - k.prec;
      EXPECT_EQ(zortest::samples(back.get(), c), want) << c;
    }
    // Where nothing was lost the result must also equal the source. Run-length files are left out
    // because their colours were reduced first, and narrower fields because they dropped bits.
    if (k.prec == 8 && k.enctype != 1) {
      for (int c = 0; c < numcmpts; ++c) {
        EXPECT_EQ(zortest::samples(back.get(), c), zortest::samples(source.get(), c)) << c;
      }
    }
  }
}

// Checks through the installed program that a BMP file is recognised and reported under the name
// bmp. The expected line carries the 3 components, 5 x 4 pixels and 8 bits of the image; 60 is 3 x
// 5 x 4.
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
