/*
 * Checks the PNG decoder, encoder and signature check, first alone and then against other
 * programs. Small helpers assemble PNG files chunk by chunk, valid or deliberately broken, so the
 * decoder meets layouts and errors that the encoder does not write; others read header fields and
 * chunk names back out of encoded files. Images go through encode and decode and are compared
 * sample by sample, and the printed messages are compared as well, since a warning on a good file
 * counts as a failure. The interop tests pass files through netpbm, ImageMagick and OpenJPEG in a
 * temporary directory, and the last ones run the zorprobe and zorvik programs.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/zor_codec.h"
#include "png/png_cod.h"
#include "pnm/pnm_cod.h"
#include "zortest.h"
#include "zortest_image.h"
#include "zorvik/zor_malloc.h"

namespace {

using namespace std::string_literals;
using zortest::ImagePtr;
using zortest::Pattern;

// A grey or RGB image, with an opacity component last when alpha is set.
ImagePtr make(int numcolour, bool alpha, int32_t width, int32_t height, int prec,
              uint32_t seed = 1) {
  return zortest::make_layered(numcolour, alpha, width, height, prec, false, seed);
}

// Gives a null pointer on failure. The printed messages go to err, which the tests compare with
// exact text or search for "error: ".
ImagePtr decode(const std::string &bytes, std::string *err, const char *opts = nullptr) {
  return zortest::decode_err(png_decode, bytes, err, opts);
}

// The outcome is in status, and err holds the messages; a status of 0 can still come with a
// warning, as for an unknown option.
std::string encode(zor_image_t *image, const char *opts, int *status, std::string *err) {
  return zortest::encode_err(png_encode, image, opts, status, err);
}

// PNG stores integers with the high byte first, so 258 becomes 00 00 01 02.
void put32(std::string *s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s->push_back(static_cast<char>((v >> shift) & 0xff));
}
// Needs four bytes from pos on. The cast to unsigned char matters where char is signed: a byte
// such as 0x89 would otherwise be sign-extended and set the upper 24 bits of the result.
uint32_t get32(const std::string &s, size_t pos) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[pos + i]);
  return v;
}

// PNG files built chunk by chunk.
const std::string kSignature = "\x89PNG\r\n\x1a\n"s;

// The length field counts the data alone, while the CRC covers type and data but not the length. A
// chunk is therefore 12 bytes longer than its data. The type is not checked, which lets a test
// invent chunks such as "ABCD".
std::string chunk(const std::string &type, const std::string &data) {
  std::string s;
  put32(&s, static_cast<uint32_t>(data.size()));
  const std::string body = type + data;
  s += body;
  put32(&s, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(body.data()),
                                        static_cast<uInt>(body.size()))));
  return s;
}

// Checks none of its arguments, so the malformed cases can ask for width 0, depth 3 or colour type
// 5 and still get a chunk with a correct CRC. The 13 data bytes make a chunk of 25, so the next
// chunk of a file begins at offset 33.
std::string ihdr(uint32_t width, uint32_t height, int depth, int colortype, int interlace = 0) {
  std::string d;
  put32(&d, width);
  put32(&d, height);
  d += static_cast<char>(depth);
  d += static_cast<char>(colortype);
  // Compression method and filter method; zero is the only value the PNG standard defines for
  // either.
  d += '\0';
  d += '\0';
  d += static_cast<char>(interlace);
  return chunk("IHDR", d);
}

// Makes a complete zlib stream, the form that IDAT, zTXt and iCCP data share.
std::string deflate(const std::string &raw) {
  // compressBound gives the worst-case size, so compress2 cannot run out of room. It takes len as
  // the capacity and leaves the real length in it, to which the string is then cut.
  uLongf len = compressBound(static_cast<uLong>(raw.size()));
  std::string out(len, '\0');
  compress2(reinterpret_cast<Bytef *>(out.data()), &len,
            reinterpret_cast<const Bytef *>(raw.data()), static_cast<uLong>(raw.size()), 9);
  out.resize(len);
  return out;
}

// Rows of filter type 0 followed by their bytes.
std::string idat(const std::vector<std::string> &rows) {
  // The rows share one zlib stream. Samples below 8 bits must already be packed into bytes by the
  // caller, and row lengths are not compared with the header, which is how a file with too few
  // rows can be built.
  std::string raw;
  for (const std::string &r : rows) raw += '\0' + r;
  return chunk("IDAT", deflate(raw));
}

// With no data this is exactly 12 bytes, the figure that the prefix test below relies on.
std::string iend() {
  return chunk("IEND", "");
}

// The IHDR fields of a file: bit depth, colour type, interlace method.
struct Ihdr {
  int depth;
  int colortype;
  int interlace;
};
// The data of IHDR begin at offset 16, after the 8-byte signature, the length and the type. Width
// and height take 8 bytes, which puts the depth at 24, the colour type at 25 and, past the
// compression and filter bytes, the interlace method at 28. The string must hold at least 29
// bytes.
Ihdr read_ihdr(const std::string &png) {
  return {static_cast<unsigned char>(png[24]), static_cast<unsigned char>(png[25]),
          static_cast<unsigned char>(png[28])};
}

// Walks from chunk to chunk by their length fields instead of searching the whole string, because
// compressed data could contain the four letters by chance.
bool has_chunk(const std::string &png, const std::string &type) {
  for (size_t pos = 8; pos + 8 <= png.size();) {
    const uint32_t len = get32(png, pos);
    if (png.compare(pos + 4, 4, type) == 0) return true;
    // Length, type and CRC take 12 bytes besides the data. After IEND this lands on the end of the
    // file and the loop stops.
    pos += 12 + len;
  }
  return false;
}

// The channels of other equal image's: grey may come back as three equal
// colour planes, as ImageMagick writes grey PAM files.
::testing::AssertionResult same_channels(zor_image_t *image, int numcolour, bool alpha,
                                         zor_image_t *other) {
  if (!other) return ::testing::AssertionFailure() << "no image";
  const int n = zor_image_numcmpts(other);
  // One or two components are read as grey with or without alpha, three or more as colour.
  const int othercolour = n >= 3 ? 3 : 1;
  // What is left after the colour planes must be exactly the alpha, if there is one. Grey may come
  // back as colour, but colour that comes back as grey is refused.
  if (n - othercolour != (alpha ? 1 : 0) || (numcolour == 3 && othercolour != 3)) {
    return ::testing::AssertionFailure() << n << " components";
  }
  for (int c = 0; c < n; ++c) {
    // Alpha sits at index numcolour in image, whatever its place in other. For grey with alpha
    // returned as four components, planes 0 to 2 are compared with component 0 and plane 3 with
    // component 1.
    const int src = c >= othercolour ? numcolour : numcolour == 1 ? 0 : c;
    if (zor_image_cmptprec(other, c) != zor_image_cmptprec(image, src) ||
        zortest::samples(other, c) != zortest::samples(image, src)) {
      return ::testing::AssertionFailure() << "component " << c << " differs";
    }
  }
  return ::testing::AssertionSuccess();
}

// Every layout round-trips exactly, with or without interlacing: precisions
// PNG stores directly, and the others through wider depths and sBIT.
TEST(PngRoundTrip, EveryLayout) {
  struct Layout {
    int numcolour;
    bool alpha;
    int colortype;
  };
  // PNG's colour types are sums of flags, 2 for colour and 4 for alpha, so RGB with alpha is 6.
  const Layout kLayouts[] = {{1, false, 0}, {1, true, 4}, {3, false, 2}, {3, true, 6}};
  for (const Layout &l : kLayouts) {
    for (int prec : {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16}) {
      for (bool interlace : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "colour type " << l.colortype << ", " << prec
                                          << " bits" << (interlace ? ", interlaced" : ""));
        // 11 x 9 leaves every interlace pass a partial last column and row.
        ImagePtr image = make(l.numcolour, l.alpha, 11, 9, prec, prec * 7 + l.colortype);
        int status;
        std::string err;
        const std::string bytes =
            encode(image.get(), interlace ? "interlace" : nullptr, &status, &err);
        ASSERT_EQ(status, 0) << err;
        EXPECT_EQ(err, "");
        const Ihdr h = read_ihdr(bytes);
        // PNG allows depths below 8 for grey without alpha, and for palettes, which are not
        // expected here. So 3-bit grey goes into 4 bits, but 3-bit grey with alpha into 8.
        const bool packed = l.colortype == 0 && prec <= 4;
        EXPECT_EQ(h.depth, packed ? (prec == 3 ? 4 : prec) : prec <= 8 ? 8 : 16);
        EXPECT_EQ(h.colortype, l.colortype);
        EXPECT_EQ(h.interlace, interlace ? 1 : 0);
        // sBIT records the real precision when the stored depth is wider: 12 bits in 16 need it, 8
        // bits in 8 do not. Without it the decoder could not return the original precision.
        EXPECT_EQ(has_chunk(bytes, "sBIT"), prec != h.depth);
        EXPECT_TRUE(has_chunk(bytes, "sRGB"));
        ImagePtr back = decode(bytes, &err);
        ASSERT_TRUE(back) << err;
        EXPECT_EQ(err, "");
        EXPECT_TRUE(zortest::images_equal(image.get(), back.get()));
        EXPECT_EQ(zor_image_clrspc(back.get()), zor_image_clrspc(image.get()));
        for (int c = 0; c < zor_image_numcmpts(image.get()); ++c) {
          EXPECT_EQ(zor_image_cmpttype(back.get(), c), zor_image_cmpttype(image.get(), c));
        }
      }
    }
  }
}

// Files as other writers make them: palettes expanded, transparency turned
// into alpha, packed grey kept at its depth, sBIT only when it fits.
TEST(PngDecode, LayoutsOfOtherWriters) {
  const int kA = ZOR_IMAGE_CT_OPACITY;
  // Entry 0 is 10 20 30, entry 1 is 40 50 60 and entry 2 is 70 80 90, in hex. The packed byte 0x24
  // is 00 10 01 00 in bits, so its pixels are entries 0, 2 and 1, and the last two bits are
  // padding.
  std::string plte = chunk("PLTE", "\x10\x20\x30\x40\x50\x60\x70\x80\x90"s);
  struct Case {
    const char *what;
    std::string bytes;
    int prec;
    // One entry for each component, in the order of cmpts; 0, 1 and 2 are red, green and blue, and
    // a lone 0 is grey.
    std::vector<int> types;
    std::vector<std::vector<int32_t>> cmpts;
  };
  // A tRNS chunk shorter than the palette leaves the remaining entries opaque, hence 0xff for
  // entry 2. For grey it names one level, so 0x1234 gets alpha 0 and everything else full alpha.
  // With sBIT 5 the samples are shifted down by 3: 0xf8 gives 31, 0x08 gives 1 and 0x84 gives 16.
  // The zTXt chunk holds 100000 bytes once inflated.
  const Case kCases[] = {
      {"2-bit palette",
       kSignature + ihdr(3, 1, 2, 3) + plte + idat({"\x24"s}) + iend(),
       8,
       {0, 1, 2},
       {{0x10, 0x70, 0x40}, {0x20, 0x80, 0x50}, {0x30, 0x90, 0x60}}},
      {"palette with transparency",
       kSignature + ihdr(3, 1, 8, 3) + plte + chunk("tRNS", "\x00\x80"s) + idat({"\x00\x01\x02"s}) +
           iend(),
       8,
       {0, 1, 2, kA},
       {{0x10, 0x40, 0x70}, {0x20, 0x50, 0x80}, {0x30, 0x60, 0x90}, {0, 0x80, 0xff}}},
      {"4-bit grey",
       kSignature + ihdr(3, 1, 4, 0) + idat({"\x1f\x70"s}) + iend(),
       4,
       {0},
       {{1, 15, 7}}},
      {"16-bit grey with a transparent level",
       kSignature + ihdr(2, 1, 16, 0) + chunk("tRNS", "\x12\x34"s) + idat({"\x12\x34\xff\xff"s}) +
           iend(),
       16,
       {0, kA},
       {{0x1234, 0xffff}, {0, 0xffff}}},
      {"RGB with sBIT 5",
       kSignature + ihdr(1, 1, 8, 2) + chunk("sBIT", "\x05\x05\x05"s) + idat({"\xf8\x08\x84"s}) +
           iend(),
       5,
       {0, 1, 2},
       {{31}, {1}, {16}}},
      {"RGB with unequal sBIT: full depth",
       kSignature + ihdr(1, 1, 8, 2) + chunk("sBIT", "\x05\x06\x05"s) + idat({"\xf8\x08\x84"s}) +
           iend(),
       8,
       {0, 1, 2},
       {{0xf8}, {0x08}, {0x84}}},
      {"ancillary chunks skipped",
       kSignature + ihdr(1, 1, 8, 0) + chunk("tEXt", "Title\0x"s) +
           chunk("zTXt", "Big\0\0"s + deflate(std::string(100000, 'z'))) + chunk("prVt", "abc") +
           idat({"\x42"s}) + iend(),
       8,
       {0},
       {{0x42}}},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    std::string err;
    ImagePtr image = decode(k.bytes, &err);
    ASSERT_TRUE(image) << err;
    // Skipping an ancillary chunk must be silent, even one of an unknown type.
    EXPECT_EQ(err, "");
    ASSERT_EQ(zor_image_numcmpts(image.get()), static_cast<int>(k.cmpts.size()));
    for (size_t c = 0; c < k.cmpts.size(); ++c) {
      EXPECT_EQ(zor_image_cmptprec(image.get(), c), k.prec);
      EXPECT_EQ(zor_image_cmpttype(image.get(), c), k.types[c]);
      EXPECT_EQ(zortest::samples(image.get(), c), k.cmpts[c]) << c;
    }
  }
}

// The colour chunks: sRGB (or its gamma and primaries, or nothing) is sRGB;
// another gamma is a generic space; an embedded profile comes back as the
// image's profile and is written again.
TEST(PngColour, ChunksAndProfiles) {
  const std::string row = idat({"\x10\x20\x30"s});
  // gAMA holds the gamma times 100000: 45455 stands for 1/2.2 and 100000 for linear samples.
  auto gama = [](uint32_t g) {
    std::string d;
    put32(&d, g);
    return chunk("gAMA", d);
  };
  // cHRM lists x and y of the white point, red, green and blue, each times 100000, so 31270 is
  // 0.3127.
  std::string chrm;
  for (uint32_t v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u})
    put32(&chrm, v);
  std::string widechrm;  // Adobe RGB's primaries
  for (uint32_t v : {31270u, 32900u, 64000u, 33000u, 21000u, 71000u, 15000u, 6000u}) {
    put32(&widechrm, v);
  }
  struct Case {
    const char *what;
    std::string chunks;
    int clrspc;
  };
  const Case kCases[] = {
      {"no colour chunk", "", ZOR_CLRSPC_SRGB},
      {"sRGB", chunk("sRGB", "\x00"s), ZOR_CLRSPC_SRGB},
      {"sRGB gamma", gama(45455), ZOR_CLRSPC_SRGB},
      {"sRGB gamma and primaries", gama(45455) + chunk("cHRM", chrm), ZOR_CLRSPC_SRGB},
      {"sRGB gamma, other primaries", gama(45455) + chunk("cHRM", widechrm), ZOR_CLRSPC_GENRGB},
      {"linear gamma", gama(100000), ZOR_CLRSPC_GENRGB},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    std::string err;
    // The colour chunks go between IHDR and the image data, since PNG requires them before the
    // first IDAT.
    ImagePtr image = decode(kSignature + ihdr(1, 1, 8, 2) + k.chunks + row + iend(), &err);
    ASSERT_TRUE(image) << err;
    EXPECT_EQ(zor_image_clrspc(image.get()), k.clrspc);
    // A generic space found from gamma and primaries alone must not bring a profile with it.
    EXPECT_EQ(zor_image_cmprof(image.get()), nullptr);
  }

  // A generic RGB image described by a profile: written as iCCP, read back
  // with the same profile data.
  for (int numcolour : {1, 3}) {
    SCOPED_TRACE(numcolour);
    ImagePtr image = make(numcolour, numcolour == 3, 9, 5, 8);
    const int standard = numcolour == 1 ? ZOR_CLRSPC_SGRAY : ZOR_CLRSPC_SRGB;
    // The space is generic while the profile describes the standard one, so the colour can only be
    // kept by embedding the profile. An sRGB chunk in its place would fail the two chunk checks
    // below.
    zor_image_setclrspc(image.get(), numcolour == 1 ? ZOR_CLRSPC_GENGRAY : ZOR_CLRSPC_GENRGB);
    zor_image_setcmprof(image.get(), zor_cmprof_createfromclrspc(standard));
    uint8_t *want;
    int32_t wantlen;
    // Takes the profile before encoding as the reference. The buffer belongs to the test and is
    // released with zor_free further down.
    ASSERT_EQ(zor_codec_getprofile(image.get(), &want, &wantlen), 0);
    int status;
    std::string err;
    const std::string bytes = encode(image.get(), nullptr, &status, &err);
    ASSERT_EQ(status, 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_TRUE(has_chunk(bytes, "iCCP"));
    EXPECT_FALSE(has_chunk(bytes, "sRGB"));
    ImagePtr back = decode(bytes, &err);
    ASSERT_TRUE(back) << err;
    EXPECT_EQ(zor_image_clrspc(back.get()), zor_image_clrspc(image.get()));
    uint8_t *got;
    int32_t gotlen;
    ASSERT_EQ(zor_codec_getprofile(back.get(), &got, &gotlen), 0);
    // Built with explicit lengths, because profile data are binary and contain zero bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(got), gotlen),
              std::string(reinterpret_cast<char *>(want), wantlen));
    zor_free(got);
    zor_free(want);
    EXPECT_TRUE(zortest::images_equal(image.get(), back.get()));
  }

  // Without a profile a generic space is written without colour chunks.
  ImagePtr generic = make(3, false, 4, 4, 8);
  zor_image_setclrspc(generic.get(), ZOR_CLRSPC_GENRGB);
  int status;
  std::string err;
  const std::string bytes = encode(generic.get(), nullptr, &status, &err);
  EXPECT_EQ(status, 0);
  // Losing the description of the colour is worth a warning but does not fail the encode, so the
  // status stays 0.
  EXPECT_EQ(err, "warning: inaccurate color\n");
  EXPECT_FALSE(has_chunk(bytes, "sRGB") || has_chunk(bytes, "iCCP") || has_chunk(bytes, "gAMA"));
}

// Three parts: broken files that must fail with a known message, one oversized profile that must
// not fail, and files cut short at each length.
TEST(PngDecode, MalformedInput) {
  const std::string good =
      kSignature + ihdr(2, 2, 8, 0) + idat({"\x01\x02"s, "\x03\x04"s}) + iend();
  // The signature takes 8 bytes, length and type another 8 and the data 13, so offset 29 is the
  // first byte of the CRC.
  std::string badcrc = good;
  badcrc[8 + 8 + 13] ^= 1;  // the IHDR's CRC
  // Rows of an image whose compressed data are a few hundred bytes.
  const std::string bomb = kSignature + ihdr(9000, 9000, 8, 0) +
                           chunk("IDAT", deflate(std::string(9001 * 16, '\0'))) + iend();
  // An ICC profile that inflates past the chunk limit is dropped with a warning.
  const std::string iccbomb = kSignature + ihdr(1, 1, 8, 0) +
                              chunk("iCCP", "icc\0\0"s + deflate(std::string(40 << 20, 'x'))) +
                              idat({"\x07"s}) + iend();
  struct Case {
    const char *what;
    std::string bytes;
    const char *opts;
    std::string message;  // the start of what is printed
  };
  // Cutting good at 8 removes the signature, and at 33 the IHDR chunk too. Width 0x80000000 is one
  // above PNG's largest integer. The 9000 x 9000 file holds only 16 rows, but its 81000000 samples
  // exceed the limit of 67108864, so that message has to come from the size in the header and not
  // from the missing rows. The 2 x 2 file has 4 samples, one more than maxsamples=3 allows.
  const Case kCases[] = {
      {"no signature", "\x89PNX\r\n\x1a\n"s + good.substr(8), nullptr,
       "error: PNG library: Not a PNG file"},
      {"IHDR with a bad CRC", badcrc, nullptr, "error: PNG library: IHDR: CRC error"},
      {"width 0", kSignature + ihdr(0, 2, 8, 0) + iend(), nullptr,
       "warning: PNG library: Image width is zero"},
      {"width beyond 2^31", kSignature + ihdr(0x80000000u, 1, 8, 0) + iend(), nullptr,
       "error: PNG library: PNG unsigned integer out of range"},
      {"width beyond the limit", kSignature + ihdr(20000000, 1, 8, 0) + iend(), nullptr,
       "warning: PNG library: Image width exceeds user limit"},
      {"bit depth 3", kSignature + ihdr(2, 2, 3, 0) + iend(), nullptr,
       "warning: PNG library: Invalid bit depth"},
      {"colour type 5", kSignature + ihdr(2, 2, 8, 5) + iend(), nullptr,
       "warning: PNG library: Invalid color type"},
      {"an unknown critical chunk",
       kSignature + ihdr(2, 2, 8, 0) + chunk("ABCD", "x") + good.substr(33), nullptr,
       "error: PNG library: ABCD: unhandled critical chunk"},
      {"no image data", kSignature + ihdr(2, 2, 8, 0) + iend(), nullptr, "error: PNG library: "},
      {"image data that do not inflate",
       kSignature + ihdr(2, 2, 8, 0) + chunk("IDAT", "garbage") + iend(), nullptr,
       "error: PNG library: "},
      {"too few rows", kSignature + ihdr(2, 3, 8, 0) + idat({"\x01\x02"s, "\x03\x04"s}) + iend(),
       nullptr, "error: PNG library: "},
      {"a palette image without a palette",
       kSignature + ihdr(2, 2, 8, 3) + idat({"\x01\x02"s, "\x03\x04"s}) + iend(), nullptr,
       "error: PNG library: "},
      {"81 million samples", bomb, nullptr,
       "error: image of 81000000 samples exceeds the limit of 67108864 (maxsamples)\n"},
      {"under a smaller budget", good, "maxsamples=3",
       "error: image of 4 samples exceeds the limit of 3 (maxsamples)\n"},
      {"a bad budget", good, "maxsamples=-1",
       "error: maxsamples=-1: expected a number of samples, or 0 for no limit\n"},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    std::string err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(decode(k.bytes, &err, k.opts));
    // The time limit would expose a decoder that works through a large announced size before
    // refusing it.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    // Only the start is compared, so a case can leave open how the PNG library words the rest.
    EXPECT_EQ(err.substr(0, std::string(k.message).size()), k.message) << err;
    // Where the expected text is a warning, an error still has to follow it, because the image is
    // refused.
    EXPECT_NE(err.find("error: "), std::string::npos) << err;
  }
  std::string err;
  // The profile inflates to 40 MiB. It describes colour only, so the samples are still worth
  // returning and the image merely goes without a profile.
  ImagePtr image = decode(iccbomb, &err);
  ASSERT_TRUE(image) << err;
  EXPECT_EQ(err.rfind("warning: PNG library: iCCP", 0), 0u) << err;
  EXPECT_EQ(zor_image_cmprof(image.get()), nullptr);

  // Every proper prefix of a valid file fails with a message, interlaced or
  // not: no partial image passes for a whole one.
  for (const char *opts : {"", "interlace"}) {
    // A small image keeps the loop short, as the file is decoded once for nearly each of its
    // lengths.
    ImagePtr src = make(3, true, 5, 4, 16);
    int status;
    const std::string whole = encode(src.get(), opts, &status, &err);
    ASSERT_EQ(status, 0);
    // Shows that the uncut file is good, so a failure below is due to the cut alone.
    ASSERT_TRUE(decode(whole, &err));
    // The final IEND chunk is not needed for the samples.
    for (size_t n = 0; n + 12 < whole.size(); ++n) {
      SCOPED_TRACE(::testing::Message() << opts << " " << n << " bytes");
      EXPECT_FALSE(decode(whole.substr(0, n), &err));
      EXPECT_NE(err.find("error: "), std::string::npos) << err;
    }
  }
}

TEST(PngValidate, SignatureAndPutBack) {
  struct Case {
    std::string bytes;
    int result;
  };
  // The second case lacks the last byte of the signature and the third has a wrong one there, so a
  // check of only the first seven bytes would be caught.
  const Case kCases[] = {
      {kSignature, 0}, {kSignature.substr(0, 7), -1}, {"\x89PNG\r\n\x1a\r"s, -1}, {"", -1}};
  for (const Case &k : kCases) {
    // The extra byte gives the empty case something to read back. It also makes the seven-byte
    // case eight bytes long, with the "!" where the signature's last byte belongs.
    std::string copy = k.bytes + "!";
    zor_stream_t *s = zor_stream_memopen(copy.data(), static_cast<int32_t>(copy.size()));
    EXPECT_EQ(png_validate(s), k.result);
    // The signature check must leave the stream at its start, as the decoder reads the signature
    // itself. The cast matches getc, which returns a byte such as 0x89 as a positive number.
    EXPECT_EQ(zor_stream_getc(s), static_cast<unsigned char>(copy[0]));
    zor_stream_close(s);
  }
}

TEST(PngEncode, RefusalsAndOptions) {
  ImagePtr sgnd = zortest::make_image(1, 4, 4, 8, true);
  ImagePtr deep = zortest::make_image(3, 4, 4, 17, false);
  ImagePtr ycc = zortest::make_image(3, 4, 4, 8, false);
  zor_image_setclrspc(ycc.get(), ZOR_CLRSPC_SYCBCR);
  ImagePtr mixed = make(3, true, 4, 4, 8);  // alpha of another precision
  // Removes the 8-bit alpha so that a 12-bit one of the same size can take its place. The -1
  // appends it, which is why its type is set at index 3.
  zor_image_delcmpt(mixed.get(), 3);
  const zor_image_cmptparm_t alpha12 = {0, 0, 1, 1, 4, 4, 12, 0};
  zor_image_addcmpt(mixed.get(), -1, &alpha12);
  zor_image_setcmpttype(mixed.get(), 3, ZOR_IMAGE_CT_OPACITY);
  ImagePtr nogreen = make(3, false, 4, 4, 8);
  // The colour space still says RGB, so the encoder looks for a green component and finds none.
  zor_image_setcmpttype(nogreen.get(), 1, ZOR_IMAGE_CT_UNKNOWN);
  ImagePtr ok = make(1, false, 4, 4, 8);
  struct Case {
    const char *what;
    zor_image_t *image;
    const char *opts;
    int status;
    std::string message;
  };
  // An unknown option is only warned about, but a bad value for a known one fails the encode.
  // Level 10 is one past zlib's highest, and level 0, which stores without compressing, must be
  // accepted.
  const Case kCases[] = {
      {"signed", sgnd.get(), nullptr, -1, "error: the PNG format holds unsigned samples only\n"},
      {"17 bits", deep.get(), nullptr, -1,
       "error: the PNG format holds samples of at most 16 bits\n"},
      {"YCbCr", ycc.get(), nullptr, -1, "error: PNG format does not support color space\n"},
      {"alpha of another precision", mixed.get(), nullptr, -1,
       "error: The PNG format cannot be used to represent an image with this geometry.\n"},
      {"no green", nogreen.get(), nullptr, -1, "error: missing color component\n"},
      {"unknown option", ok.get(), "fast", 0, "warning: ignoring invalid option fast\n"},
      {"compression 10", ok.get(), "compression=10", -1,
       "error: compression=10: expected a zlib level from 0 to 9\n"},
      {"compression 0", ok.get(), "compression=0", 0, ""},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    int status;
    std::string err;
    const std::string bytes = encode(k.image, k.opts, &status, &err);
    EXPECT_EQ(status, k.status);
    EXPECT_EQ(err, k.message);
    // Encodes that went through are decoded again, so an ignored option or level 0 cannot quietly
    // damage the samples.
    if (status == 0) {
      ImagePtr back = decode(bytes, &err);
      EXPECT_TRUE(zortest::images_equal(k.image, back.get()));
    }
  }
  // A failing output stream fails the encode.
  std::string err;
  // The samples come to 270000 bytes before compression. The failure happens in the library's
  // output, and it has to arrive both as the return value and as a message.
  ImagePtr big = make(3, false, 300, 300, 8);
  EXPECT_EQ(zortest::encode_to_full(png_encode, big.get(), nullptr, &err), -1);
  EXPECT_NE(err.find("error: PNG library: cannot write the output"), std::string::npos) << err;
}

// netpbm and ImageMagick read what is written here, and write what is read
// here; OpenJPEG's tools read and write PNG too.
TEST(PngInterop, NetpbmImageMagickOpenJpeg) {
  // The tools are looked up in pairs, since each block uses both directions. Blocks run
  // independently, and the test is skipped only when no block can run.
  const bool netpbm = zortest::have_tool("pngtopam") && zortest::have_tool("pamtopng");
  const bool magick = zortest::have_tool("/usr/bin/convert");
  const bool openjpeg = zortest::have_tool("opj_compress") && zortest::have_tool("opj_decompress");
  if (!netpbm && !magick && !openjpeg) {
    GTEST_SKIP() << "none of netpbm, ImageMagick convert or opj_compress installed";
  }
  zortest::TempDir dir;
  const std::string ours = dir.file("ours.png");
  const std::string theirs = dir.file("theirs.png");
  for (int numcolour : {1, 3}) {
    for (bool alpha : {false, true}) {
      for (int prec : {8, 16}) {
        SCOPED_TRACE(::testing::Message() << numcolour << " colours"
                                          << (alpha ? " + alpha, " : ", ") << prec << " bits");
        ImagePtr image = make(numcolour, alpha, 31, 17, prec, numcolour * 4 + prec);
        int status;
        std::string err;
        zortest::write_file(ours, encode(image.get(), nullptr, &status, &err));
        ASSERT_EQ(status, 0) << err;
        // Their decode of ours, as PAM; their encode of that PAM, read here.
        const std::string pam = dir.file("theirs.pam");
        // Reads the file at the time of the call, so it must follow the command that wrote it.
        // pngtopam writes PAM, which begins with P7, only when asked for alpha; otherwise it
        // writes plain PGM or PPM, which needs the other decoder.
        auto check_pam = [&](const char *who) {
          const std::string bytes = zortest::read_file(pam);
          ImagePtr back =
              zortest::decode_bytes(bytes.rfind("P7", 0) == 0 ? pam_decode : pnm_decode, bytes);
          EXPECT_TRUE(same_channels(image.get(), numcolour, alpha, back.get())) << who;
        };
        // Stricter than check_pam: the image must match exactly, so grey may not return as three
        // planes. The ASSERT leaves only this function, not the test.
        auto check_png = [&](const char *who) {
          ImagePtr back = decode(zortest::read_file(theirs), &err);
          ASSERT_TRUE(back) << who << ": " << err;
          EXPECT_TRUE(zortest::images_equal(image.get(), back.get())) << who;
          if (alpha) {
            EXPECT_EQ(zor_image_cmpttype(back.get(), numcolour), ZOR_IMAGE_CT_OPACITY) << who;
          }
        };
        if (netpbm) {
          // Both netpbm tools write to standard output, so a shell is needed to redirect it into a
          // file.
          zortest::RunResult r = zortest::run(
              {"sh", "-c",
               std::string("pngtopam ") + (alpha ? "-alphapam " : "") + ours + " > " + pam});
          ASSERT_EQ(r.status, 0) << r.err;
          check_pam("pngtopam");
          // Encodes the PAM that was just compared with the image, which leaves pamtopng and the
          // decoder here as the parts under test.
          r = zortest::run({"sh", "-c", "pamtopng " + pam + " > " + theirs});
          ASSERT_EQ(r.status, 0) << r.err;
          check_png("pamtopng");
        }
        if (magick) {
          zortest::RunResult r = zortest::run({"/usr/bin/convert", ours, pam});
          ASSERT_EQ(r.status, 0) << r.err;
          check_pam("convert to PAM");
          r = zortest::run({"/usr/bin/convert", ours, "PNG:" + theirs});
          ASSERT_EQ(r.status, 0) << r.err;
          check_png("convert");
          r = zortest::run({"/usr/bin/convert", ours, "-interlace", "PNG", "PNG:" + theirs});
          ASSERT_EQ(r.status, 0) << r.err;
          // Makes sure the file really is interlaced; otherwise the check below would only repeat
          // the one before.
          ASSERT_EQ(read_ihdr(zortest::read_file(theirs)).interlace, 1);
          check_png("convert, interlaced");
        }
        if (openjpeg) {
          // OpenJPEG's reader applies the gamma of a file with colour
          // chunks; without them its samples are the file's.
          zor_image_setclrspc(image.get(), numcolour == 1 ? ZOR_CLRSPC_GENGRAY : ZOR_CLRSPC_GENRGB);
          // Writes the file again with the generic space, and so without colour chunks. This block
          // stands last in the loop because it changes image, and the blocks above are meant to
          // see the standard space.
          zortest::write_file(ours, encode(image.get(), nullptr, &status, &err));
          ASSERT_EQ(status, 0) << err;
          const std::string j2k = dir.file("x.j2k");
          // Without a rate opj_compress codes losslessly, so the samples must survive both
          // programs exactly. The -n option sets the number of resolutions.
          zortest::RunResult r = zortest::run({"opj_compress", "-i", ours, "-o", j2k, "-n", "3"});
          ASSERT_EQ(r.status, 0) << r.err;
          r = zortest::run({"opj_decompress", "-i", j2k, "-o", theirs});
          ASSERT_EQ(r.status, 0) << r.err;
          check_png("opj_compress and opj_decompress");
        }
      }
    }
  }
  if (magick) {
    // Palettes, with transparency, and packed grey from ImageMagick, against
    // its own decode.
    ImagePtr image = make(3, false, 31, 17, 8);
    int status;
    const std::string ppm = dir.file("src.ppm");
    zortest::write_file(ppm, zortest::encode_bytes(pnm_encode, image.get(), nullptr, &status));
    // The options go between the source and the output name, and coder is the prefix that picks
    // the kind of PNG to write. The last two fields are what the file and its decode must then
    // show.
    struct Case {
      std::vector<std::string> options;
      std::string coder;
      int colortype;
      int numcmpts;
    };
    // The second case paints one pixel black and makes black transparent, which gives the palette
    // a transparent entry and the decoded image a fourth component.
    const Case kCases[] = {
        {{"-colors", "40"}, "PNG8:", 3, 3},
        {{"-colors", "40", "-fill", "black", "-draw", "point 3,3", "-transparent", "black"},
         "PNG8:",
         3,
         4},
        {{"-colorspace", "gray", "-depth", "4"}, "PNG:", 0, 1},
        {{"-monochrome"}, "PNG:", 0, 1},
    };
    for (const Case &k : kCases) {
      std::string what;
      for (const std::string &o : k.options) what += o + " ";
      SCOPED_TRACE(what);
      std::vector<std::string> argv = {"/usr/bin/convert", ppm};
      argv.insert(argv.end(), k.options.begin(), k.options.end());
      argv.push_back(k.coder + theirs);
      zortest::RunResult r = zortest::run(argv);
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string bytes = zortest::read_file(theirs);
      // Confirms that convert chose the expected layout, without which the case would not test
      // palettes or packed grey at all.
      ASSERT_EQ(read_ihdr(bytes).colortype, k.colortype);
      const std::string pam = dir.file("ref.pam");
      // The reference is brought to 8 bits, whatever the depth of the PNG, and is reduced again
      // below.
      r = zortest::run({"/usr/bin/convert", theirs, "-depth", "8", pam});
      ASSERT_EQ(r.status, 0) << r.err;
      ImagePtr ref = zortest::decode_bytes(pam_decode, zortest::read_file(pam));
      ASSERT_TRUE(ref);
      std::string err;
      ImagePtr back = decode(bytes, &err);
      ASSERT_TRUE(back) << err;
      ASSERT_EQ(zor_image_numcmpts(back.get()), k.numcmpts);
      const int prec = zor_image_cmptprec(back.get(), 0);
      // The index into the reference wraps around, so a single grey plane there can stand for each
      // of several components here.
      for (int c = 0; c < k.numcmpts; ++c) {
        // Packed grey keeps its depth: ImageMagick's 8-bit values begin with ours.
        std::vector<int32_t> want = zortest::samples(ref.get(), c % zor_image_numcmpts(ref.get()));
        // Keeps the top prec bits. A 4-bit 11 is scaled to 187 at 8 bits, and 187 >> 4 is 11
        // again; at 8 bits nothing is shifted.
        for (int32_t &v : want) v >>= 8 - prec;
        EXPECT_EQ(zortest::samples(back.get(), c), want) << c;
      }
    }
  }
}

TEST(PngProgram, ProbeNamesTheFormat) {
  zortest::TempDir dir;
  ImagePtr image = make(3, true, 5, 4, 8);
  int status;
  std::string err;
  const std::string file = dir.file("probe.png");
  zortest::write_file(file, encode(image.get(), nullptr, &status, &err));
  ASSERT_EQ(status, 0);
  zortest::RunResult r = zortest::run({zortest::program("zorprobe"), "-f", file});
  EXPECT_EQ(r.status, 0) << r.err;
  // After the format name come 4 components, width 5, height 4 and 8 bits; 80 is 5 x 4 x 4 samples
  // of one byte.
  EXPECT_EQ(r.out, "png 4 5 4 8 80\n");
  // The transcoder names PNG by its extension both ways.
  r = zortest::run({zortest::program("zorvik"), "-f", file, "-F", dir.file("copy.png")});
  EXPECT_EQ(r.status, 0) << r.err;
  // Compared byte for byte, so the program must hand on samples, alpha and colour space unchanged
  // and encode with the same defaults as the direct call above.
  EXPECT_EQ(zortest::read_file(dir.file("copy.png")), zortest::read_file(file));
}

// The alpha of a PNG survives the transcoder's way to JP2: an opacity
// channel that opj_decompress returns as the alpha of its PNG.
TEST(PngInterop, AlphaGoesToJp2AsOpacity) {
  if (!zortest::have_tool("opj_decompress")) GTEST_SKIP() << "opj_decompress not installed";
  zortest::TempDir dir;
  for (int numcolour : {1, 3}) {
    SCOPED_TRACE(numcolour);
    // Alpha is the last component, at index numcolour, which the checks on the returned image rely
    // on.
    ImagePtr image = make(numcolour, true, 29, 19, 8, 7 + numcolour);
    // Generic colour, so that the other decoder applies no gamma.
    zor_image_setclrspc(image.get(), numcolour == 1 ? ZOR_CLRSPC_GENGRAY : ZOR_CLRSPC_GENRGB);
    int status;
    std::string err;
    zortest::write_file(dir.file("in.png"), encode(image.get(), nullptr, &status, &err));
    ASSERT_EQ(status, 0) << err;
    // The formats follow from the file extensions, so this one call reads PNG and writes JP2.
    zortest::RunResult r = zortest::run(
        {zortest::program("zorvik"), "-f", dir.file("in.png"), "-F", dir.file("x.jp2")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = zortest::run({"opj_decompress", "-i", dir.file("x.jp2"), "-o", dir.file("out.png")});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    ImagePtr back = decode(zortest::read_file(dir.file("out.png")), &err);
    ASSERT_TRUE(back) << err;
    // An alpha lost on the way would leave one component fewer, and the type check below would
    // then ask for an index that does not exist.
    ASSERT_EQ(zor_image_numcmpts(back.get()), numcolour + 1);
    EXPECT_EQ(zor_image_cmpttype(back.get(), numcolour), ZOR_IMAGE_CT_OPACITY);
    // The bound includes numcolour itself, so the alpha samples are compared too.
    for (int c = 0; c <= numcolour; ++c) {
      EXPECT_EQ(zortest::samples(back.get(), c), zortest::samples(image.get(), c)) << c;
    }
  }
}

}  // namespace
