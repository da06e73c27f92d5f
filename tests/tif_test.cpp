/*
 * Tests the TIFF codec from four sides: round trips through its own encoder, files converted by
 * other tools, directories built by hand with TiffFile, and the command line programs. Most tests
 * go through the local encode and decode, which also return the text printed on standard error, so
 * messages are checked along with samples. images_equal covers geometry and samples but not colour
 * space or component types, which are therefore checked separately where they matter. Tests that
 * need external tools skip themselves when those are not installed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/zor_codec.h"
#include "pnm/pnm_cod.h"
#include "tif/tif_cod.h"
#include "zortest.h"
#include "zortest_image.h"
#include "zorvik/zor_malloc.h"

namespace {

using namespace std::string_literals;
using zortest::ImagePtr;
using zortest::Pattern;

// A grey or RGB image, with an opacity component last when alpha is set.
ImagePtr make(int numcolour, bool alpha, int32_t width, int32_t height, int prec, bool sgnd = false,
              uint32_t seed = 1) {
  return zortest::make_layered(numcolour, alpha, width, height, prec, sgnd, seed);
}

// Replaces *err at each call, so one string can serve several calls in a test without old text
// remaining in it.
ImagePtr decode(const std::string &bytes, std::string *err, const char *opts = nullptr) {
  return zortest::decode_err(tif_decode, bytes, err, opts);
}

std::string encode(zor_image_t *image, const char *opts, int *status, std::string *err) {
  return zortest::encode_err(tif_encode, image, opts, status, err);
}

// A little-endian TIFF built entry by entry: values of up to 4 bytes sit in
// the entry, longer ones after the directory.
struct TiffFile {
  // One directory entry. The values are held as 32-bit numbers and cut down to the width of the
  // type when written.
  struct Entry {
    uint16_t tag;
    uint16_t type;  // 3 SHORT, 4 LONG, 7 UNDEFINED
    std::vector<uint32_t> values;
  };
  std::vector<Entry> entries;
  std::string data;  // pixel data, placed right after the header

  // Replaces the values of a tag already present, so a test can start from grey_file and change
  // one field without creating a duplicate entry.
  void set(uint16_t tag, uint16_t type, std::vector<uint32_t> values) {
    for (Entry &e : entries) {
      if (e.tag == tag) {
        e = {tag, type, std::move(values)};
        return;
      }
    }
    entries.push_back({tag, type, std::move(values)});
  }

  // Lays the file out as an 8-byte header, the pixel data, the directory, then the values too long
  // for their entries. Nothing is checked for consistency, which lets tests describe files that
  // contradict themselves.
  std::string bytes() const {
    // Appends the low n bytes of v, least significant first.
    auto le = [](std::string *s, uint32_t v, int n) {
      for (int i = 0; i < n; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    // The s suffix makes a std::string of all four bytes; a plain literal would end at the zero
    // byte.
    std::string s = "II*\0"s;
    // The directory follows the header and data: 4 bytes of data put it at offset 12.
    const uint32_t ifd = static_cast<uint32_t>(8 + data.size());
    le(&s, ifd, 4);
    s += data;
    // TIFF wants entries in ascending tag order, while set appends them in call order. Sorting a
    // copy keeps this method const.
    std::vector<Entry> sorted = entries;
    std::sort(sorted.begin(), sorted.end(),
              [](const Entry &a, const Entry &b) { return a.tag < b.tag; });
    std::string extra;
    // The directory takes 2 bytes for the count, 12 per entry and 4 for the link to the next one.
    // With 9 entries at offset 12, the long values start at 12 + 2 + 108 + 4 = 126.
    const uint32_t extrastart = ifd + 2 + 12 * static_cast<uint32_t>(sorted.size()) + 4;
    le(&s, static_cast<uint32_t>(sorted.size()), 2);
    for (const Entry &e : sorted) {
      const int size = e.type == 3 ? 2 : e.type == 4 ? 4 : 1;
      std::string vals;
      for (uint32_t v : e.values) le(&vals, v, size);
      le(&s, e.tag, 2);
      le(&s, e.type, 2);
      // This field counts values, not bytes: three SHORTs are written as 3, though they take 6
      // bytes.
      le(&s, static_cast<uint32_t>(e.values.size()), 4);
      if (vals.size() <= 4) {
        // Short values are left-aligned and padded with zeros, so a SHORT of 8 becomes 08 00 00
        // 00.
        vals.resize(4, '\0');
        s += vals;
      } else {
        // The entry holds a file offset instead. It must be computed before the values are
        // appended, as extra's current size is where they will begin.
        le(&s, extrastart + static_cast<uint32_t>(extra.size()), 4);
        extra += vals;
      }
    }
    // A zero link marks this as the last directory.
    le(&s, 0, 4);
    return s + extra;
  }
};

// An uncompressed 8-bit grey strip image of width x height with its data.
TiffFile grey_file(uint32_t width, uint32_t height, const std::string &data) {
  // The nine entries describe a single strip holding all rows. Callers override fields afterwards,
  // and the data size recorded here does not follow a later change of f.data.
  TiffFile f;
  f.data = data;
  f.set(256, 4, {width});
  f.set(257, 4, {height});
  f.set(258, 3, {8});
  f.set(259, 3, {1});
  f.set(262, 3, {1});
  // The strip starts at offset 8 because bytes() puts the data right after the header.
  f.set(273, 4, {8});
  f.set(277, 3, {1});
  f.set(278, 4, {height});
  f.set(279, 4, {static_cast<uint32_t>(data.size())});
  return f;
}

TEST(TifRoundTrip, EveryLayout) {
  for (int numcolour : {1, 3}) {
    for (bool alpha : {false, true}) {
      for (int prec : {1, 4, 7, 8, 12, 16}) {
        for (bool sgnd : {false, true}) {
          for (const char *opts : {"", "compression=deflate"}) {
            // Signed samples are tried from 8 bits up only.
            if (sgnd && prec < 8) continue;
            SCOPED_TRACE(::testing::Message()
                         << numcolour << " colours" << (alpha ? " + alpha, " : ", ") << prec
                         << " bits" << (sgnd ? " signed " : " ") << opts);
            // At width 23 many rows end inside a byte: 23 one-bit grey samples fill 2 bytes and 7
            // bits. The seed varies with the layout, so the sample values do too.
            ImagePtr image = make(numcolour, alpha, 23, 13, prec, sgnd, prec + numcolour);
            int status;
            std::string err;
            const std::string bytes = encode(image.get(), opts, &status, &err);
            ASSERT_EQ(status, 0) << err;
            // A successful encode must also be silent; a stray warning fails the test.
            EXPECT_EQ(err, "");
            ImagePtr back = decode(bytes, &err);
            ASSERT_TRUE(back) << err;
            EXPECT_EQ(err, "");
            EXPECT_TRUE(zortest::images_equal(image.get(), back.get()));
            // images_equal ignores the colour space and the component types, so both are compared
            // here.
            EXPECT_EQ(zor_image_clrspc(back.get()), zor_image_clrspc(image.get()));
            for (int c = 0; c < zor_image_numcmpts(image.get()); ++c) {
              EXPECT_EQ(zor_image_cmpttype(back.get(), c), zor_image_cmpttype(image.get(), c));
            }
          }
        }
      }
    }
  }
  // Deflate makes a smooth image smaller; an image of many strips survives.
  ImagePtr photo = zortest::make_image(3, 300, 500, 8, false);
  int status;
  std::string err;
  const std::string plain = encode(photo.get(), nullptr, &status, &err);
  const std::string packed = encode(photo.get(), "compression=deflate", &status, &err);
  // Packed must be under three quarters of plain, written in whole numbers. The samples alone take
  // 300 * 500 * 3 = 450000 bytes, so the limit is somewhat above 337500.
  EXPECT_LT(packed.size() * 4, plain.size() * 3);
  for (const std::string *bytes : {&plain, &packed}) {
    ImagePtr back = decode(*bytes, &err);
    EXPECT_TRUE(zortest::images_equal(photo.get(), back.get())) << err;
  }
}

// An ICC profile goes into the file with a generic colour space and comes
// back as the same profile.
TEST(TifColour, EmbeddedProfile) {
  for (int numcolour : {1, 3}) {
    SCOPED_TRACE(numcolour);
    ImagePtr image = make(numcolour, true, 9, 5, 16);
    // The generic colour space is set together with a profile made from the matching standard one,
    // so the image's colour is defined by the profile.
    zor_image_setclrspc(image.get(), numcolour == 1 ? ZOR_CLRSPC_GENGRAY : ZOR_CLRSPC_GENRGB);
    zor_image_setcmprof(image.get(), zor_cmprof_createfromclrspc(numcolour == 1 ? ZOR_CLRSPC_SGRAY
                                                                                : ZOR_CLRSPC_SRGB));
    // The profile is serialised before encoding, to be compared with both the file's contents and
    // the profile read back. The test frees both buffers with zor_free.
    uint8_t *want;
    int32_t wantlen;
    ASSERT_EQ(zor_codec_getprofile(image.get(), &want, &wantlen), 0);
    int status;
    std::string err;
    const std::string bytes = encode(image.get(), nullptr, &status, &err);
    ASSERT_EQ(status, 0) << err;
    EXPECT_EQ(err, "");
    // The profile must stand in the file byte for byte and in one piece.
    EXPECT_NE(bytes.find(std::string(reinterpret_cast<char *>(want), wantlen)), std::string::npos);
    ImagePtr back = decode(bytes, &err);
    ASSERT_TRUE(back) << err;
    EXPECT_EQ(zor_image_clrspc(back.get()), zor_image_clrspc(image.get()));
    uint8_t *got;
    int32_t gotlen;
    ASSERT_EQ(zor_codec_getprofile(back.get(), &got, &gotlen), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(got), gotlen),
              std::string(reinterpret_cast<char *>(want), wantlen));
    zor_free(got);
    zor_free(want);
    EXPECT_TRUE(zortest::images_equal(image.get(), back.get()));
  }
  // A profile the colour engine cannot use is reported and dropped.
  TiffFile f = grey_file(2, 1, "\x01\x02"s);
  // 200 bytes of value 7 have the entry's shape but are no profile. The decode must still succeed
  // and fall back to sGray.
  f.set(34675, 7, std::vector<uint32_t>(200, 7));
  std::string err;
  ImagePtr image = decode(f.bytes(), &err);
  ASSERT_TRUE(image) << err;
  EXPECT_NE(err.find("warning: cannot load ICC profile, ignored\n"), std::string::npos) << err;
  EXPECT_EQ(zor_image_clrspc(image.get()), ZOR_CLRSPC_SGRAY);
}

// Layouts other writers use, made from one of ours by libtiff's tiffcp
// (tiles, separate planes, other compressions) and by ImageMagick (palette,
// white at zero, associated alpha).
TEST(TifDecode, LayoutsOfOtherWriters) {
  if (!zortest::have_tool("tiffcp")) GTEST_SKIP() << "libtiff's tiffcp not installed";
  zortest::TempDir dir;
  for (int prec : {8, 16}) {
    ImagePtr image = make(3, true, 45, 37, prec, false, prec);
    int status;
    std::string err;
    const std::string ours = dir.file("ours.tif");
    // The file is written before the status is checked, but the assertion that follows stops the
    // test before any tool reads a bad file.
    zortest::write_file(ours, encode(image.get(), nullptr, &status, &err));
    ASSERT_EQ(status, 0) << err;
    // The tile sizes do not divide the image, so edge tiles carry padding: 45 columns need three
    // 16-wide tiles, the last with 13 used. Likewise 5 rows per strip leave a last strip of 2 rows
    // out of 37. The -B option asks for big-endian output.
    const std::vector<std::vector<std::string>> kOptions = {
        {"-t", "-w", "16", "-l", "16"},
        {"-p", "separate"},
        {"-p", "separate", "-t", "-w", "32", "-l", "16"},
        {"-c", "lzw:2"},
        {"-c", "packbits"},
        {"-c", "zip", "-r", "5"},
        {"-t", "-c", "lzw", "-w", "16", "-l", "32"},
        {"-B"},
    };
    for (const auto &options : kOptions) {
      // tiffcp splits planes of 8-bit samples only.
      if (prec != 8 && std::find(options.begin(), options.end(), "separate") != options.end()) {
        continue;
      }
      std::string what;
      for (const std::string &o : options) what += o + " ";
      SCOPED_TRACE(::testing::Message() << prec << " bits: tiffcp " << what);
      std::vector<std::string> argv = {"tiffcp"};
      argv.insert(argv.end(), options.begin(), options.end());
      argv.insert(argv.end(), {ours, dir.file("theirs.tif")});
      // Removes the previous round's result, so that it cannot be mistaken for output of this run.
      std::remove(dir.file("theirs.tif").c_str());
      zortest::RunResult r = zortest::run(argv);
      ASSERT_EQ(r.status, 0) << r.err;
      ImagePtr back = decode(zortest::read_file(dir.file("theirs.tif")), &err);
      ASSERT_TRUE(back) << err;
      EXPECT_EQ(err, "");
      EXPECT_TRUE(zortest::images_equal(image.get(), back.get()));
      // Checks that the fourth component is still marked as opacity after the conversion, which
      // images_equal would not notice.
      EXPECT_EQ(zor_image_cmpttype(back.get(), 3), ZOR_IMAGE_CT_OPACITY);
    }
  }
  // By now the tiffcp comparisons have run; the skip only leaves out the rest of this test.
  if (!zortest::have_tool("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick convert not installed";
  // ImageMagick's files against its own decode of them.
  ImagePtr image = make(3, false, 45, 37, 8);
  int status;
  const std::string ppm = dir.file("src.ppm");
  zortest::write_file(ppm, zortest::encode_bytes(pnm_encode, image.get(), nullptr, &status));
  // The component count and precision that our decoder must report for the file that convert makes
  // with these options.
  struct Case {
    std::vector<std::string> options;
    int numcmpts;
    int prec;
  };
  // The palette case expects 16 bits because samples take the depth of the colour map's entries,
  // not of the stored indexes.
  const Case kCases[] = {
      {{"-colors", "40", "-type", "Palette"}, 3, 16},
      {{"-monochrome", "-depth", "1"}, 1, 1},
      {{"-monochrome", "-compress", "Group4"}, 1, 1},
      {{"-colorspace", "gray", "-depth", "4"}, 1, 4},
      {{"-compress", "JPEG", "-quality", "90"}, 3, 8},
      {{"-alpha", "set", "-channel", "A", "-evaluate", "set", "40%", "+channel"}, 4, 8},
  };
  for (const Case &k : kCases) {
    std::string what;
    for (const std::string &o : k.options) what += o + " ";
    SCOPED_TRACE(what);
    const std::string tif = dir.file("theirs.tif");
    std::vector<std::string> argv = {"/usr/bin/convert", ppm};
    argv.insert(argv.end(), k.options.begin(), k.options.end());
    // The TIFF: prefix selects the output format explicitly.
    argv.push_back("TIFF:" + tif);
    zortest::RunResult r = zortest::run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string pam = dir.file("ref.pam");
    // The reference is always reduced to 8 bits, whatever the depth of the TIFF, so the two sides
    // are brought to a common scale below.
    r = zortest::run({"/usr/bin/convert", tif, "-depth", "8", pam});
    ASSERT_EQ(r.status, 0) << r.err;
    ImagePtr ref = zortest::decode_bytes(pam_decode, zortest::read_file(pam));
    ASSERT_TRUE(ref);
    std::string err;
    ImagePtr back = decode(zortest::read_file(tif), &err);
    ASSERT_TRUE(back) << err;
    // Asserted before the loop, which uses the expected count as an index into the decoded
    // components.
    ASSERT_EQ(zor_image_numcmpts(back.get()), k.numcmpts);
    for (int c = 0; c < k.numcmpts; ++c) {
      EXPECT_EQ(zor_image_cmptprec(back.get(), c), k.prec);
      // Depths below 8: ImageMagick's 8-bit values begin with ours; 16 bits
      // (its palette entries): they are ours scaled down to 8 bits.
      std::vector<int32_t> want = zortest::samples(ref.get(), c % zor_image_numcmpts(ref.get()));
      std::vector<int32_t> got = zortest::samples(back.get(), c);
      if (k.prec > 8) {
        // An 8-bit value widened to 16 bits is v * 257, so the division restores it: 200 is stored
        // as 51400 and 51400 / 257 = 200.
        for (int32_t &v : got) v /= 257;
      } else {
        // Keeps the leading bits: at 4 bits 0xaa becomes 0xa, at 1 bit 255 becomes 1. At 8 bits
        // the shift is zero and nothing changes.
        for (int32_t &v : want) v >>= 8 - k.prec;
      }
      EXPECT_EQ(got, want) << c;
    }
  }
}

// Associated alpha: the colour samples are kept as stored, premultiplied,
// and ImageMagick's decode divides them by the alpha.
TEST(TifDecode, AssociatedAlphaKeptAsStored) {
  if (!zortest::have_tool("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick convert not installed";
  zortest::TempDir dir;
  ImagePtr image = make(3, false, 45, 37, 8);
  int status;
  const std::string ppm = dir.file("src.ppm");
  zortest::write_file(ppm, zortest::encode_bytes(pnm_encode, image.get(), nullptr, &status));
  const std::string tif = dir.file("theirs.tif");
  zortest::RunResult r =
      zortest::run({"/usr/bin/convert", ppm, "-alpha", "set", "-channel", "A", "-evaluate", "set",
                    "40%", "+channel", "-define", "tiff:alpha=associated", "TIFF:" + tif});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string err;
  ImagePtr back = decode(zortest::read_file(tif), &err);
  ASSERT_TRUE(back) << err;
  ASSERT_EQ(zor_image_numcmpts(back.get()), 4);
  EXPECT_EQ(zor_image_cmpttype(back.get(), 3), ZOR_IMAGE_CT_OPACITY);
  // The alpha is read from the file rather than assumed, so the check follows whatever value
  // convert stored.
  const std::vector<int32_t> alpha = zortest::samples(back.get(), 3);
  for (int c = 0; c < 3; ++c) {
    const std::vector<int32_t> got = zortest::samples(back.get(), c);
    const std::vector<int32_t> source = zortest::samples(image.get(), c);
    for (size_t i = 0; i < got.size(); ++i) {
      // With alpha 102 (40% of 255), a source sample of 200 must be stored as about 80. The
      // tolerance of 1 allows for the writer's rounding.
      EXPECT_NEAR(got[i], source[i] * alpha[i] / 255.0, 1.0) << c << " " << i;
    }
  }
}

TEST(TifDecode, HandMadeDirectories) {
  // White at zero is inverted; signed samples keep their sign.
  TiffFile white = grey_file(3, 1, "\x00\x10\xff"s);
  // Inversion is 255 - v at 8 bits, so 0x00, 0x10 and 0xff come out as 255, 0xef and 0.
  white.set(262, 3, {0});
  TiffFile sgnd = grey_file(3, 1, "\x80\x7f\xff"s);
  // Sample format 2 means two's complement: 0x80 reads as -128 and 0xff as -1.
  sgnd.set(339, 3, {2});
  TiffFile bits2 = grey_file(5, 1, "\x1b\xc0"s);  // 2 bits: 0 1 2 3 3
  bits2.set(258, 3, {2});
  TiffFile rotated = grey_file(2, 1, "\x05\x06"s);
  // The orientation is reported but not applied, so the samples keep their stored order 5, 6.
  rotated.set(274, 3, {3});
  TiffFile pal = grey_file(3, 1, "\x00\x01\x01"s);  // 1-bit palette, 2 rows of 16-bit entries
  pal.set(258, 3, {1});
  // Three 1-bit indexes fit in one byte: 0x40 starts with the bits 0, 1, 0. The strip's byte count
  // was taken from the earlier data, so it has to be set again.
  pal.data = "\x40"s;
  pal.set(279, 4, {1});
  pal.set(262, 3, {3});
  // The map lists all reds, then all greens, then all blues. Index 0 is therefore (0x1234, 0x0000,
  // 0x4321) and index 1 is (0xffff, 0x8000, 0x0001).
  pal.set(320, 3, {0x1234, 0xffff, 0x0000, 0x8000, 0x4321, 0x0001});
  // One hand-made file with the exact text that decoding must print, where empty means silence,
  // and the expected samples of each component.
  struct Case {
    const char *what;
    std::string bytes;
    std::string message;
    int prec;
    bool sgnd;
    std::vector<std::vector<int32_t>> cmpts;
  };
  const Case kCases[] = {
      {"white at zero", white.bytes(), "", 8, false, {{255, 0xef, 0}}},
      {"signed", sgnd.bytes(), "", 8, true, {{-128, 127, -1}}},
      {"2 bits", bits2.bytes(), "", 2, false, {{0, 1, 2, 3, 3}}},
      {"orientation", rotated.bytes(), "warning: TIFF orientation 3 ignored\n", 8, false, {{5, 6}}},
      {"16-bit palette",
       pal.bytes(),
       "",
       16,
       false,
       {{0x1234, 0xffff, 0x1234}, {0x0000, 0x8000, 0x0000}, {0x4321, 0x0001, 0x4321}}},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    std::string err;
    ImagePtr image = decode(k.bytes, &err);
    ASSERT_TRUE(image) << err;
    EXPECT_EQ(err, k.message);
    ASSERT_EQ(zor_image_numcmpts(image.get()), static_cast<int>(k.cmpts.size()));
    for (size_t c = 0; c < k.cmpts.size(); ++c) {
      EXPECT_EQ(zor_image_cmptprec(image.get(), c), k.prec);
      EXPECT_EQ(zor_image_cmptsgnd(image.get(), c) != 0, k.sgnd);
      EXPECT_EQ(zortest::samples(image.get(), c), k.cmpts[c]) << c;
    }
  }
}

TEST(TifDecode, MalformedInput) {
  const std::string data = "\x01\x02\x03\x04"s;
  // Applies one change to a new copy of a valid 2 x 2 file, so cases do not affect each other and
  // each failure comes from its own change.
  auto with = [&](auto change) {
    TiffFile f = grey_file(2, 2, data);
    change(f);
    return f.bytes();
  };
  // One deflate strip that claims 9000 x 9000 samples.
  TiffFile bomb = grey_file(9000, 9000, "\x78\x9c\x03\x00\x00\x00\x00\x01"s);
  // Marks the strip as deflate. A few bytes now claim 81 million samples, more than the default
  // limit of 67108864, and the refusal must come from the claimed size.
  bomb.set(259, 3, {8});
  // A null opts leaves the default sample budget in force.
  struct Case {
    const char *what;
    std::string bytes;
    const char *opts;
    std::string message;  // the start of what is printed
  };
  const Case kCases[] = {
      {"not TIFF", "II*\x01"s + std::string(20, '\0'), nullptr, "error: TIFF library: "},
      {"directory beyond the data", "II*\0\xff\xff\0\0"s, nullptr, "error: TIFF library: "},
      {"no width", with([](TiffFile &f) { f.entries.erase(f.entries.begin()); }), nullptr,
       "error: TIFF library: "},
      {"float samples", with([](TiffFile &f) { f.set(339, 3, {3}); }), nullptr,
       "error: TIFF sample format 3 not supported\n"},
      {"32-bit samples", with([](TiffFile &f) { f.set(258, 3, {32}); }), nullptr,
       "error: TIFF samples of 32 bits not supported\n"},
      {"CMYK", with([](TiffFile &f) {
         // The sample count and the four bit depths are changed too, so that the directory is
         // consistent and the photometric value is the thing refused.
         f.set(262, 3, {5});
         f.set(277, 3, {4});
         f.set(258, 3, {8, 8, 8, 8});
       }),
       nullptr, "error: TIFF photometric interpretation 5 not supported\n"},
      {"RGB of one sample", with([](TiffFile &f) { f.set(262, 3, {2}); }), nullptr,
       "error: TIFF image of 1 samples per pixel not supported\n"},
      {"4-bit palette without a map", with([](TiffFile &f) {
         f.set(262, 3, {3});
         f.set(258, 3, {4});
       }),
       nullptr, "error: TIFF library: "},
      {"strip beyond the data", with([](TiffFile &f) { f.set(273, 4, {5000}); }), nullptr,
       "error: TIFF library: "},
      {"strip longer than the file", with([](TiffFile &f) {
         f.set(259, 3, {32773});  // PackBits: the count is taken as given
         // The whole file is only 126 bytes long, so a count of 5000 runs far past its end.
         f.set(279, 4, {5000});
       }),
       nullptr, "error: "},
      {"unknown compression", with([](TiffFile &f) { f.set(259, 3, {60000}); }), nullptr,
       "error: TIFF compression 60000 not supported\n"},
      {"deflate data that do not inflate", with([](TiffFile &f) { f.set(259, 3, {8}); }), nullptr,
       "error: TIFF library: "},
      {"81 million samples", bomb.bytes(), nullptr,
       "error: image of 81000000 samples exceeds the limit of 67108864 (maxsamples)\n"},
      {"81 million samples, no budget, too little data", bomb.bytes(), "maxsamples=0",
       "error: TIFF library: "},
      {"tiles of 2^31 samples", with([](TiffFile &f) {
         // Takes out the strip entries (offsets, rows per strip, byte counts), since the tile
         // entries set below describe the data instead.
         f.entries.erase(std::remove_if(f.entries.begin(), f.entries.end(),
                                        [](const TiffFile::Entry &e) {
                                          return e.tag == 273 || e.tag == 278 || e.tag == 279;
                                        }),
                         f.entries.end());
         // 65536 * 32768 is 2^31, one more than a signed 32-bit integer can hold.
         f.set(322, 4, {65536});
         f.set(323, 4, {32768});
         f.set(324, 4, {8});
         f.set(325, 4, {4});
       }),
       nullptr, "error: TIFF"},
      {"tiles of 2 x 4 samples", with([](TiffFile &f) {
         f.entries.erase(std::remove_if(f.entries.begin(), f.entries.end(),
                                        [](const TiffFile::Entry &e) {
                                          return e.tag == 273 || e.tag == 278 || e.tag == 279;
                                        }),
                         f.entries.end());
         // TIFF requires tile sides to be multiples of 16.
         f.set(322, 4, {2});
         f.set(323, 4, {4});
         f.set(324, 4, {8});
         f.set(325, 4, {8});
       }),
       nullptr, "error: TIFF tiles of 2 x 4 samples are not supported\n"},
      {"a bad budget", with([](TiffFile &) {}), "maxsamples=x",
       "error: maxsamples=x: expected a number of samples, or 0 for no limit\n"},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    std::string err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(decode(k.bytes, &err, k.opts));
    // A bound on the time catches decoders that work through a size the file merely claims. The
    // steady clock is not affected by changes of the system time.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    // The text may stand anywhere in the output, so the wording that the TIFF library adds after
    // the prefix does not matter.
    EXPECT_NE(err.find(k.message), std::string::npos) << err;
  }
  // Every proper prefix of a written file fails with a message.
  ImagePtr image = make(3, true, 5, 4, 16);
  int status;
  std::string err;
  for (const char *opts : {"", "compression=deflate"}) {
    const std::string whole = encode(image.get(), opts, &status, &err);
    // The complete file must decode, which shows that the failures below come from the cut alone.
    ASSERT_TRUE(decode(whole, &err));
    // Starts with an empty input and ends one byte short of the whole file, so every byte written
    // has to matter to the decoder.
    for (size_t n = 0; n < whole.size(); ++n) {
      SCOPED_TRACE(::testing::Message() << opts << " " << n << " bytes");
      EXPECT_FALSE(decode(whole.substr(0, n), &err));
      EXPECT_NE(err.find("error: "), std::string::npos) << err;
    }
  }
}

TEST(TifValidate, SignatureAndPutBack) {
  struct Case {
    std::string bytes;
    int result;
  };
  // The accepted signatures hold 42 ('*') or 43 ('+', BigTIFF) in the byte order that II or MM
  // announces. "II\0*" has the right bytes in the wrong order for II.
  const Case kCases[] = {{"II*\0"s, 0},  {"MM\0*"s, 0},  {"II+\0"s, 0}, {"MM\0+"s, 0},
                         {"II\0*"s, -1}, {"MI*\0"s, -1}, {"II*"s, -1},  {"", -1}};
  for (const Case &k : kCases) {
    // The extra byte means that the stream is never empty. "II*" is thus followed by '!' and fails
    // on its fourth byte, while the empty case leaves a stream of a single byte.
    std::string copy = k.bytes + "!";
    zor_stream_t *s = zor_stream_memopen(copy.data(), static_cast<int32_t>(copy.size()));
    EXPECT_EQ(tif_validate(s), k.result) << k.bytes;
    // The validator must put back what it read, on refusal as well as on success, so that the next
    // reader starts at the first byte. The cast matches getc, which returns bytes as non-negative
    // numbers.
    EXPECT_EQ(zor_stream_getc(s), static_cast<unsigned char>(copy[0]));
    zor_stream_close(s);
  }
}

TEST(TifEncode, RefusalsAndOptions) {
  // 17 bits is the first precision beyond the limit of 16.
  ImagePtr deep = zortest::make_image(3, 4, 4, 17, false);
  ImagePtr ycc = zortest::make_image(3, 4, 4, 8, false);
  zor_image_setclrspc(ycc.get(), ZOR_CLRSPC_SYCBCR);
  ImagePtr narrow = make(3, false, 4, 4, 8);
  // Replaces blue with a component 3 samples wide beside two of width 4. Its colour type is set
  // again, so that only the geometry is at fault.
  zor_image_delcmpt(narrow.get(), 2);
  const zor_image_cmptparm_t small = {0, 0, 1, 1, 3, 4, 8, 0};
  zor_image_addcmpt(narrow.get(), -1, &small);
  zor_image_setcmpttype(narrow.get(), 2, ZOR_IMAGE_CT_COLOR(2));
  ImagePtr ok = make(1, false, 4, 4, 8);
  // Here the status and the complete printed text are compared. An unknown option gives only a
  // warning and status 0, unlike a bad value for a known one.
  struct Case {
    const char *what;
    zor_image_t *image;
    const char *opts;
    int status;
    std::string message;
  };
  const Case kCases[] = {
      {"17 bits", deep.get(), nullptr, -1,
       "error: the TIFF format holds samples of at most 16 bits\n"},
      {"YCbCr", ycc.get(), nullptr, -1, "error: TIFF format does not support color space\n"},
      {"narrow blue", narrow.get(), nullptr, -1,
       "error: The TIFF format cannot be used to represent an image with this geometry.\n"},
      {"unknown compression", ok.get(), "compression=lzma", -1,
       "error: compression=lzma: expected none or deflate\n"},
      {"unknown option", ok.get(), "tiles", 0, "warning: ignoring invalid option tiles\n"},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    int status;
    std::string err;
    encode(k.image, k.opts, &status, &err);
    EXPECT_EQ(status, k.status);
    EXPECT_EQ(err, k.message);
  }
  std::string err;
  ImagePtr big = make(3, false, 300, 300, 8);
  // The helper returns 1 when /dev/full cannot be opened, so -1 shows that the encoder itself
  // reported the failed writes.
  EXPECT_EQ(zortest::encode_to_full(tif_encode, big.get(), nullptr, &err), -1);
}

// netpbm, ImageMagick and OpenJPEG read what is written here and write what
// is read here.
TEST(TifInterop, NetpbmImageMagickOpenJpeg) {
  // Each toolset counts only when both its directions are available, and the test is skipped only
  // if none of the three is.
  const bool netpbm = zortest::have_tool("tifftopnm") && zortest::have_tool("pnmtotiff");
  const bool magick = zortest::have_tool("/usr/bin/convert");
  const bool openjpeg = zortest::have_tool("opj_compress") && zortest::have_tool("opj_decompress");
  if (!netpbm && !magick && !openjpeg) {
    GTEST_SKIP() << "none of netpbm, ImageMagick convert or opj_compress installed";
  }
  zortest::TempDir dir;
  const std::string ours = dir.file("ours.tif");
  const std::string theirs = dir.file("theirs.tif");
  for (int numcolour : {1, 3}) {
    for (bool alpha : {false, true}) {
      for (int prec : {8, 16}) {
        for (const char *opts : {"", "compression=deflate"}) {
          SCOPED_TRACE(::testing::Message()
                       << numcolour << " colours" << (alpha ? " + alpha, " : ", ") << prec
                       << " bits " << opts);
          ImagePtr image = make(numcolour, alpha, 37, 33, prec, false, numcolour + prec);
          int status;
          std::string err;
          zortest::write_file(ours, encode(image.get(), opts, &status, &err));
          ASSERT_EQ(status, 0) << err;
          // Decodes what a tool left in theirs.tif and compares it with the source image. A failed
          // assertion returns from this lambda only, so the remaining tools are still tried.
          auto check_tif = [&](const char *who) {
            ImagePtr back = decode(zortest::read_file(theirs), &err);
            ASSERT_TRUE(back) << who << ": " << err;
            EXPECT_TRUE(zortest::images_equal(image.get(), back.get())) << who;
            if (alpha) {
              EXPECT_EQ(zor_image_cmpttype(back.get(), numcolour), ZOR_IMAGE_CT_OPACITY) << who;
            }
          };
          const std::string pnm = dir.file("theirs.pnm");
          // PNM files have no opacity component, so images with alpha are left to the other tools.
          if (netpbm && !alpha) {
            zortest::RunResult r =
                zortest::run({"sh", "-c", "tifftopnm -byrow " + ours + " > " + pnm});
            ASSERT_EQ(r.status, 0) << r.err;
            ImagePtr back = zortest::decode_bytes(pnm_decode, zortest::read_file(pnm));
            EXPECT_TRUE(zortest::images_equal(image.get(), back.get())) << "tifftopnm";
            // Feeds tifftopnm's result to pnmtotiff, so our reader is tested on a file that went
            // through both programs.
            r = zortest::run({"sh", "-c", "pnmtotiff " + pnm + " > " + theirs});
            ASSERT_EQ(r.status, 0) << r.err;
            check_tif("pnmtotiff");
          }
          if (magick) {
            const std::string pam = dir.file("theirs.pam");
            zortest::RunResult r = zortest::run({"/usr/bin/convert", ours, pam});
            ASSERT_EQ(r.status, 0) << r.err;
            ImagePtr viapam = zortest::decode_bytes(pam_decode, zortest::read_file(pam));
            ASSERT_TRUE(viapam);
            // ImageMagick writes grey PAM files as RGB ones.
            for (int c = 0; c < zor_image_numcmpts(viapam.get()); ++c) {
              // Maps a PAM component to ours. When a grey image comes back as RGB, components 0 to
              // 2 all map to 0 and a fourth to our opacity at index 1. For colour images the index
              // stays the same.
              const int src =
                  c >= (numcolour == 1 && zor_image_numcmpts(viapam.get()) >= 3 ? 3 : numcolour)
                      ? numcolour
                  : numcolour == 1 ? 0
                                   : c;
              EXPECT_EQ(zortest::samples(viapam.get(), c), zortest::samples(image.get(), src)) << c;
            }
            r = zortest::run({"/usr/bin/convert", ours, "TIFF:" + theirs});
            ASSERT_EQ(r.status, 0) << r.err;
            check_tif("convert");
          }
          // Run once per layout, on the uncompressed file. The samples pass through JPEG 2000 and
          // are still compared exactly, so this relies on opj_compress being lossless without a
          // rate option.
          if (openjpeg && *opts == '\0') {
            const std::string j2k = dir.file("x.j2k");
            zortest::RunResult r = zortest::run({"opj_compress", "-i", ours, "-o", j2k, "-n", "3"});
            ASSERT_EQ(r.status, 0) << r.err;
            r = zortest::run({"opj_decompress", "-i", j2k, "-o", theirs});
            ASSERT_EQ(r.status, 0) << r.err;
            check_tif("opj_compress and opj_decompress");
          }
        }
      }
    }
  }
}

// The programs find TIFF by its extensions and content, also through pipes,
// where the data pass through a temporary file.
TEST(TifProgram, ExtensionsPipesAndProbe) {
  zortest::TempDir dir;
  ImagePtr image = make(3, true, 5, 4, 8);
  int status;
  std::string err;
  const std::string file = dir.file("probe.tiff");
  zortest::write_file(file, encode(image.get(), nullptr, &status, &err));
  ASSERT_EQ(status, 0);
  zortest::RunResult r = zortest::run({zortest::program("zorprobe"), "-f", file});
  EXPECT_EQ(r.status, 0) << r.err;
  // The numbers match the image made above: 4 components, 5 x 4 samples, 8 bits, and 5 * 4 * 4 =
  // 80 bytes of samples.
  EXPECT_EQ(r.out, "tif 4 5 4 8 80\n");
  const std::string zorvik = zortest::program("zorvik");
  // A cat at each end makes both standard input and output pipes, and -T names the output format
  // as there is no file name to tell it. The shell returns the status of the last cat, so a
  // failure of zorvik itself shows up in the comparison below.
  r = zortest::run({"sh", "-c",
                    "cat " + file + " | " + zorvik + " -T tif -O compression=deflate | cat > " +
                        dir.file("copy.tif")});
  ASSERT_EQ(r.status, 0) << r.err;
  ImagePtr back = decode(zortest::read_file(dir.file("copy.tif")), &err);
  EXPECT_TRUE(zortest::images_equal(image.get(), back.get())) << err;
  // Now with file names and no -T, so the output format has to come from the .tif extension. This
  // overwrites the copy made through the pipe.
  r = zortest::run({zorvik, "-f", file, "-F", dir.file("copy.tif")});
  EXPECT_EQ(r.status, 0) << r.err;
  back = decode(zortest::read_file(dir.file("copy.tif")), &err);
  EXPECT_TRUE(zortest::images_equal(image.get(), back.get())) << err;
}

}  // namespace
