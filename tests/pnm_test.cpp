/*
 * Exercises the PNM and PAM coders through in-memory byte strings, checking decoded samples,
 * encoded bytes and the exact text written to stderr. Table-driven cases pass through small
 * helpers that hand a coder function to the zortest utilities; the PNM tests come first and the
 * PAM tests follow in the same pattern. Images are held by ImagePtr, which tests false when
 * decoding failed, while encoders report through a separate status. Messages are checked by
 * capturing stderr around a single coder call, so a capture has to be closed before the next one
 * opens. The interop tests exchange temporary files with external tools and skip themselves when
 * the tools they look for are absent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "pnm/pnm_cod.h"
#include "zortest.h"
#include "zortest_image.h"

namespace {

using namespace std::string_literals;
using zortest::ImagePtr;
using zortest::Pattern;

// Yields an ImagePtr that tests false on failure, which the malformed-input tests rely on. The
// coder is passed as a function, so the PAM tests use the same zortest helper with pam_decode.
ImagePtr decode(const std::string &bytes) {
  return zortest::decode_bytes(pnm_decode, bytes);
}

// The bytes are returned and the encoder's result goes to *status, so a caller must look at the
// status before it trusts the bytes. A null opts means no options, which gives raw output.
std::string encode(zor_image_t *image, const char *opts, int *status) {
  return zortest::encode_bytes(pnm_encode, image, opts, status);
}

TEST(PnmDecode, Variants) {
  struct Case {
    const char *what;
    std::string bytes;
    int prec;
    bool sgnd;
    // One inner vector per component, with samples in row order. The outer size also sets the
    // expected component count and decides between sRGB (3) and grey.
    std::vector<std::vector<int32_t>> cmpts;
  };
  // The s suffix matters wherever the data hold \x00: a plain literal converted to std::string
  // would stop at that byte. Raw 16-bit words are big-endian (01 02 is 258). Bilevel bits are
  // inverted, 1 becoming sample 0, so 0x80 0x40 at width 10 gives 0, eight ones, 0. A negative
  // maxval marks signed samples, its magnitude setting the precision: -127 gives 7 bits. A comment
  // disappears together with its line end, so "12#d\n34" reads as 1234. A plain number must be
  // followed by another byte to count, hence the 0 for the final 9.
  const Case kCases[] = {
      {"raw grey", "P5\n2 1\n255\n\x00\xff"s, 8, false, {{0, 255}}},
      {"plain grey 16 bit", "P2\n2 1\n65535\n0 65535\n", 16, false, {{0, 65535}}},
      {"raw grey 16 bit", "P5\n2 1\n65535\n\x01\x02\xff\xfe", 16, false, {{258, 65534}}},
      {"last plain number unterminated", "P2\n2 1\n255\n7 9", 8, false, {{7, 0}}},
      {"raw colour, sixth sample missing",
       "P6 2 1 255 \x01\x02\x03\x04\x05",
       8,
       false,
       {{1, 4}, {2, 5}, {3, 0}}},
      {"plain colour", "P3\n2 1\n15\n1 2 3\n4 5 6\n", 4, false, {{1, 4}, {2, 5}, {3, 6}}},
      {"raw bilevel", "P4\n10 1\n\x80\x40", 1, false, {{0, 1, 1, 1, 1, 1, 1, 1, 1, 0}}},
      {"raw bilevel, a new byte per row", "P4 3 2\n\xa0\x40", 1, false, {{0, 1, 0, 1, 0, 1}}},
      {"plain bilevel", "P1\n3 2\n1 0 1\n0x1.0", 1, false, {{0, 1, 0, 1, 0, 1}}},
      {"plain signed", "P2\n3 1\n-127\n-5 0 +5\n", 7, true, {{-5, 0, 5}}},
      {"raw signed", "P5 3 1 -255\n\xfb\x00\x05"s, 8, true, {{-5, 0, 5}}},
      {"maxval 100 keeps its values", "P2 1 1 100 100\n", 7, false, {{100}}},
      {"comments in header and data",
       "P2 # a\n2# b\n 1\n#c\r65535\n12#d\n34 5\n",
       16,
       false,
       {{1234, 5}}},
      {"# in raw data is a byte", "P5\n2 1\n255\n#\n", 8, false, {{35, 10}}},
      {"malformed plain sample reads 0", "P2 3 1 255 4 x 6 ", 8, false, {{4, 0, 6}}},
      {"a sign alone reads 0", "P2 2 1 -255 - 3 ", 8, true, {{0, 3}}},
  };
  // An ASSERT leaves the whole test, so the cases after a failing one do not run; the trace names
  // the case that stopped it.
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    ImagePtr image = decode(k.bytes);
    ASSERT_TRUE(image);
    // The count has to match before the loop below asks for components by index.
    ASSERT_EQ(zor_image_numcmpts(image.get()), static_cast<int>(k.cmpts.size()));
    EXPECT_EQ(zor_image_clrspc(image.get()),
              k.cmpts.size() == 3 ? ZOR_CLRSPC_SRGB : ZOR_CLRSPC_SGRAY);
    for (size_t c = 0; c < k.cmpts.size(); ++c) {
      EXPECT_EQ(zor_image_cmpttype(image.get(), c), static_cast<int>(c));
      EXPECT_EQ(zor_image_cmptprec(image.get(), c), k.prec);
      EXPECT_EQ(zor_image_cmptsgnd(image.get(), c) != 0, k.sgnd);
      EXPECT_EQ(zortest::samples(image.get(), c), k.cmpts[c]);
    }
  }
}

TEST(PnmDecode, MalformedInput) {
  // Covers bad signatures, sizes and maxvals, numbers beyond 32 bits (2147483648 is one too many),
  // and headers whose last number has no byte after it. The two large sizes announce 2.5 and 4.8
  // billion samples. Bilevel data are stricter than grey or colour: ten P4 pixels need two bytes,
  // and a P1 digit inside a comment does not count, so these short inputs fail instead of being
  // filled with zeros.
  const std::string kBad[] = {
      "",
      "P",
      "P7 1 1 255 \x01",
      "P0 1 1 255 \x01",
      "P5 0 1 255 ",
      "P5 2 -1 255 ",
      "P5 2 1 0 ",
      "P5 2 1 -0 ",
      "P5 2 1 255",
      "P5 2x 1 255 ",
      "P6 2 ",
      "P5 99999999999 1 255 ",
      "P5 2 1 2147483648 ",
      "P5 1 1 -99999999999999999999 ",
      "P5 50000 50000 255 ",
      "P6 40000 40000 65535 ",
      "P4 10 1\n\x80",
      "P1 2 1\n1",
      "P1 2 1\n1 # 0\n",
      "P1 2 1\n1 # 0",
  };
  for (const std::string &bytes : kBad) {
    // googletest allows one stderr capture at a time, so each one is closed in the same pass. The
    // check in between is an EXPECT, which carries on after a failure and so still reaches the
    // closing call.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(decode(bytes)) << bytes;
    // Malformed data fail quietly.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << bytes;
  }
}

TEST(PnmDecode, TruncatedDataStopsAtTheEnd) {
  // 1.2 billion samples announced, three present: the rest stays zero and is
  // never visited.
  const auto start = std::chrono::steady_clock::now();
  // The three bytes are the red, green and blue of the first pixel, so component 2 begins with 9
  // and the next sample of component 0 is already missing.
  ImagePtr image = decode("P6 20000 20000 255\n\x07\x08\x09");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(image);
  // The time limit is what detects a decoder that walks through the missing samples, since the
  // sample values alone would be the same zeros.
  EXPECT_LT(seconds, 2.0);
  EXPECT_EQ(zor_image_readcmptsample(image.get(), 2, 0, 0), 9);
  EXPECT_EQ(zor_image_readcmptsample(image.get(), 0, 1, 0), 0);
  EXPECT_EQ(zor_image_readcmptsample(image.get(), 1, 19999, 19999), 0);
  // Plain data ending within a row beyond the first chunk of columns.
  std::string plain = "P2 5000 2 255\n";
  // Each number is followed by a space, so the last one is complete too: samples 0 to 4499 are
  // present, the last being 4499 % 200 = 99. The data stop in the first row of 5000, leaving 500
  // samples of that row and the whole second row at 0.
  for (int i = 0; i < 4500; ++i) plain += std::to_string(i % 200) + " ";
  image = decode(plain);
  ASSERT_TRUE(image);
  const std::vector<int32_t> s = zortest::samples(image.get(), 0);
  EXPECT_EQ(s[4499], 4499 % 200);
  EXPECT_EQ(s[4500], 0);
  EXPECT_EQ(s[9999], 0);
}

// Data that end before the header's samples do still decode (as zeros), but
// never silently: the warning counts the samples taken as 0.
TEST(PnmDecode, ShortDataAreReported) {
  // Builds the full expected line, newline included, because the captured text is compared for
  // equality.
  const auto warning = [](int64_t n) {
    return "warning: PNM data ends " + std::to_string(n) + " samples early; they are taken as 0\n";
  };
  // 4500 of 5000 * 2 samples are present, so 5500 are reported missing.
  std::string wide = "P2 5000 2 255\n";
  for (int i = 0; i < 4500; ++i) wide += std::to_string(i % 200) + " ";
  struct Case {
    const char *what;
    std::string bytes;
    std::string err;
  };
  // Samples are counted over all components: 2 by 2 colour without data lacks 12, and five numbers
  // of the 4 * 3 in the P3 case leave 7. Half a 16-bit word counts as missing, so three bytes for
  // six samples give one sample and a count of 5. Surplus bytes after the last sample draw no
  // message, nor does a malformed number in the middle, which reads as 0 without being an early
  // end.
  const Case kCases[] = {
      {"complete", "P5\n2 1\n255\n\x00\xff"s, ""},
      {"complete, with bytes after the samples", "P5\n1 1\n255\n\x07 more", ""},
      {"malformed sample, not the end", "P2 3 1 255 4 x 6 ", ""},
      {"raw colour, sixth sample missing", "P6 2 1 255 \x01\x02\x03\x04\x05", warning(1)},
      {"no samples at all", "P6 2 2 255 ", warning(12)},
      {"last plain number unterminated", "P2\n2 1\n255\n7 9", warning(1)},
      {"plain colour in the second pixel", "P3 4 1 255 1 2 3 4 5 ", warning(7)},
      {"16-bit word cut in half", "P5 3 2 65535 \x01\x02\x03"s, warning(5)},
      {"second row, beyond the first chunk of columns", wide, warning(5500)},
      {"1.2 billion samples announced, 3 present", "P6 20000 20000 255\n\x07\x08\x09",
       warning(1199999997)},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    testing::internal::CaptureStderr();
    ImagePtr image = decode(k.bytes);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), k.err);
    EXPECT_TRUE(image);
  }
}

// A maxval that is not 2^n - 1 keeps the samples as n-bit values, with a
// warning; a sample above maxval fails.
TEST(PnmDecode, MaxvalRules) {
  // 1000 lies between 2^9 - 1 = 511 and 2^10 - 1 = 1023, so 10 bits are needed.
  const std::string kOdd =
      "warning: PNM maxval 1000 is not 2^n - 1; samples are kept as 10-bit values\n";
  struct Case {
    const char *what;
    std::string bytes;
    std::string err;
    std::vector<int32_t> samples;  // empty: the decode fails
    int prec = 0;
  };
  // The limit is the maxval itself and not the precision: 0x03fc is 1020, which fits in 10 bits
  // but exceeds 1000, and 0xfa is 250, which fits in 8 bits but exceeds 200. In failing cases the
  // maxval warning still comes first, as it is issued before any sample is read. The position in
  // the error names the pixel and not the component, so the second sample of a one-pixel P3 file
  // is at (0, 0).
  const Case kCases[] = {
      {"maxval 1000, raw", "P5 2 1 1000 \x03\xe8\x00\x07"s, kOdd, {1000, 7}, 10},
      {"maxval 1000, plain", "P2 2 1 1000 999 0 ", kOdd, {999, 0}, 10},
      {"maxval 255", "P5 2 1 255 \xff\x00"s, "", {255, 0}, 8},
      {"raw sample above maxval 1000",
       "P5 2 1 1000 \x00\x07\x03\xfc"s,
       kOdd + "error: PNM sample 1020 at (1, 0) is above the maxval 1000\n",
       {}},
      {"raw 16-bit word beyond the precision",
       "P5 1 1 1000 \xff\xff"s,
       kOdd + "error: PNM sample 65535 at (0, 0) is above the maxval 1000\n",
       {}},
      {"raw byte above maxval 200",
       "P5 2 1 200 \x05\xfa"s,
       "warning: PNM maxval 200 is not 2^n - 1; samples are kept as 8-bit values\n"
       "error: PNM sample 250 at (1, 0) is above the maxval 200\n",
       {}},
      {"plain sample above maxval 255",
       "P3 1 1 255 1 256 3 ",
       "error: PNM sample 256 at (0, 0) is above the maxval 255\n",
       {}},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    testing::internal::CaptureStderr();
    ImagePtr image = decode(k.bytes);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), k.err);
    // An empty samples vector doubles as the mark of an expected failure, so a case that should
    // succeed must list at least one sample.
    ASSERT_EQ(static_cast<bool>(image), !k.samples.empty());
    if (image) {
      EXPECT_EQ(zor_image_cmptprec(image.get(), 0), k.prec);
      EXPECT_EQ(zortest::samples(image.get(), 0), k.samples);
    }
  }
}

TEST(PnmDecode, ValidatorPutsTheSignatureBack) {
  struct Case {
    std::string bytes;
    int result;
  };
  // P7 is PAM, recognised by its own entry.
  const Case kCases[] = {{"P6", 0},  {"P7", -1}, {"P0", 0}, {"Px", -1},
                         {"Q5", -1}, {"P", -1},  {"", -1}};
  for (const Case &k : kCases) {
    // The extra byte keeps the stream from being empty, so there is a next byte to compare even
    // for the "" case. The copy also provides the writable buffer that the stream is opened on,
    // and it outlives the stream.
    std::string copy = k.bytes + "!";
    zor_stream_t *s = zor_stream_memopen(copy.data(), static_cast<int32_t>(copy.size()));
    EXPECT_EQ(pnm_validate(s), k.result) << k.bytes;
    // The next byte read must be the first of the buffer, whether the signature was accepted or
    // not; otherwise a later reader of the stream would start in the wrong place.
    EXPECT_EQ(zor_stream_getc(s), static_cast<unsigned char>(copy[0])) << k.bytes;
    zor_stream_close(s);
  }
}

TEST(PnmRoundTrip, GreyAndColourRawAndText) {
  struct Case {
    int numcmpts;
    int32_t width;
    int prec;
    bool sgnd;
  };
  // The widths 5000 and 4500 take rows past one chunk of columns, and the precisions run from 1 to
  // 31 bits, including signed samples.
  const Case kCases[] = {{1, 17, 1, false},  {1, 33, 8, false},  {3, 21, 8, false},
                         {1, 9, 12, false},  {3, 13, 16, false}, {1, 5000, 16, false},
                         {1, 11, 8, true},   {3, 7, 12, true},   {1, 3, 31, false},
                         {3, 4500, 8, false}};
  for (const Case &k : kCases) {
    // The cast gives both list elements the type const char *; a bare nullptr next to a string
    // literal would leave the list's element type undeducible.
    for (const char *opts : {static_cast<const char *>(nullptr), "text"}) {
      SCOPED_TRACE(::testing::Message() << k.numcmpts << " x " << k.width << " prec " << k.prec
                                        << " sgnd " << k.sgnd << " " << (opts ? opts : "raw"));
      ImagePtr image =
          zortest::make_image(k.numcmpts, k.width, 3, k.prec, k.sgnd, Pattern::kRandom, k.width);
      ASSERT_TRUE(image);
      // Signed images draw a warning about nonstandard data, so stderr is captured and dropped
      // here; the message itself is checked in HeaderTextLinesAndMessages.
      testing::internal::CaptureStderr();
      int status;
      const std::string bytes = encode(image.get(), opts, &status);
      testing::internal::GetCapturedStderr();
      ASSERT_EQ(status, 0);
      // The signature depends on the component count and the text option alone. The 1-bit grey
      // image is therefore expected as P5 or P2, not as the bilevel P4 or P1.
      EXPECT_EQ(bytes.substr(0, 2),
                std::string(k.numcmpts == 1 ? (opts ? "P2" : "P5") : (opts ? "P3" : "P6")));
      ImagePtr back = decode(bytes);
      EXPECT_TRUE(zortest::images_equal(image.get(), back.get()));
    }
  }
}

TEST(PnmEncode, HeaderTextLinesAndMessages) {
  ImagePtr grey = zortest::make_image(1, 40, 2, 8, true, Pattern::kRandom, 5);
  ASSERT_TRUE(grey);
  testing::internal::CaptureStderr();
  int status;
  std::string bytes = encode(grey.get(), "text", &status);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(status, 0);
  // The header takes 13 characters, with the maxval negated to mark signed samples. The 14th is
  // the minus sign of the first sample, so this check depends on the pattern and the final
  // argument 5 used to make the image.
  EXPECT_EQ(bytes.substr(0, 14), "P2\n40 2\n-255\n-");
  EXPECT_EQ(err,
            "warning: support for signed sample data requires use of nonstandard extension to "
            "PNM format\nYou may not be able to read or correctly display the resulting PNM "
            "data with other software.\n");
  size_t lines = 0;
  // Steps from line to line, next being the position of the newline that ends the current one.
  for (size_t pos = 0, next; pos < bytes.size(); pos = next + 1, ++lines) {
    next = bytes.find('\n', pos);
    // Requires the last line to end in a newline as well. It must stop the test: npos + 1 wraps to
    // 0, and the loop would start again from the beginning.
    ASSERT_NE(next, std::string::npos);
    EXPECT_LE(next - pos, 79u);
  }
  // Three header lines and one line for each of the two rows would make exactly 5, so a larger
  // count proves that rows were broken up.
  EXPECT_GT(lines, 5u);  // 40 samples of up to 4 characters per row need continuation lines

  // An unknown option warns and writes raw data; a generic colour space warns.
  ImagePtr rgb = zortest::make_image(3, 4, 4, 8, false);
  zor_image_setclrspc(rgb.get(), ZOR_CLRSPC_GENRGB);
  testing::internal::CaptureStderr();
  bytes = encode(rgb.get(), "binary", &status);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(bytes.substr(0, 11), "P6\n4 4\n255\n");
  // 11 header bytes and 4 * 4 * 3 one-byte samples.
  EXPECT_EQ(bytes.size(), 11u + 48u);
  EXPECT_EQ(err, "warning: ignoring invalid option binary\nwarning: inaccurate color\n");
}

TEST(PnmEncode, Refusals) {
  ImagePtr ycc = zortest::make_image(3, 4, 4, 8, false);
  zor_image_setclrspc(ycc.get(), ZOR_CLRSPC_SYCBCR);
  // Swaps the third component for one that is narrower than the two 4 by 4 components beside it.
  // Its type is set to blue again so that the image has all its colours and is refused for its
  // geometry.
  ImagePtr narrow = zortest::make_image(3, 4, 4, 8, false);
  zor_image_delcmpt(narrow.get(), 2);
  zor_image_cmptparm_t p = {0, 0, 1, 1, 2, 4, 8, 0};
  zor_image_addcmpt(narrow.get(), 2, &p);
  zor_image_setcmpttype(narrow.get(), 2, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_RGB_B));
  ImagePtr nogreen = zortest::make_image(3, 4, 4, 8, false);
  // Still three components, but none of them is green any more, so the count alone does not make
  // the image acceptable.
  zor_image_setcmpttype(nogreen.get(), 1, ZOR_IMAGE_CT_OPACITY);
  ImagePtr grey = zortest::make_image(1, 4, 4, 8, false);
  struct Case {
    zor_image_t *image;
    const char *opts;
    const char *err;
  };
  // The pointers are borrowed, so the ImagePtr objects above must live as long as this table. The
  // malformed option string "a,b" makes the encoder fail, whereas an unknown name such as "binary"
  // only draws a warning.
  const Case kCases[] = {
      {ycc.get(), nullptr, "error: unsupported color space\n"},
      {narrow.get(), nullptr,
       "The PNM format cannot be used to represent an image with this geometry.\n"},
      {nogreen.get(), nullptr, "error: missing color component\n"},
      {grey.get(), "a,b", "invalid PNM encoder options specified\n"},
  };
  for (const Case &k : kCases) {
    testing::internal::CaptureStderr();
    int status;
    encode(k.image, k.opts, &status);
    EXPECT_EQ(status, -1) << k.err;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), k.err);
  }
  // A write failure (a fixed buffer too small for the data) is reported.
  char buf[40];
  zor_stream_t *out = zor_stream_memopen(buf, sizeof buf);
  EXPECT_EQ(pnm_encode(grey.get(), out, nullptr), 0);  // 11 + 16 bytes fit
  zor_stream_close(out);
  // 8 by 8 needs 11 + 64 = 75 bytes, more than the 40 of the buffer.
  ImagePtr big = zortest::make_image(1, 8, 8, 8, false);
  out = zor_stream_memopen(buf, sizeof buf);
  EXPECT_EQ(pnm_encode(big.get(), out, nullptr), -1);
  zor_stream_close(out);
}

// The shared photographs are plain netpbm output: decoding and re-encoding
// them reproduces every byte.
TEST(PnmRoundTrip, SharedPhotographsByteForByte) {
  const std::string dir = zortest::shared_dir() + "/bench";
  if (!std::filesystem::exists(dir + "/photo_rgb.ppm")) {
    GTEST_SKIP() << "no shared bench images in " << dir;
  }
  for (const char *name : {"photo_rgb.ppm", "photo_grey.pgm"}) {
    const std::string bytes = zortest::read_file(dir + "/" + name);
    ImagePtr image = decode(bytes);
    ASSERT_TRUE(image) << name;
    int status;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both whole files, as EXPECT_EQ
    // would.
    EXPECT_TRUE(encode(image.get(), nullptr, &status) == bytes) << name;
    EXPECT_EQ(status, 0);
  }
}

// Files written here are read by netpbm and ImageMagick; files ImageMagick
// writes are read back here.
TEST(PnmInterop, NetpbmAndImageMagick) {
  if (!zortest::have_tool("pamfile") || !zortest::have_tool("/usr/bin/convert")) {
    GTEST_SKIP() << "netpbm pamfile or ImageMagick convert not installed";
  }
  zortest::TempDir dir;
  struct Case {
    int numcmpts;
    int prec;
    const char *opts;
    const char *ext;
    const char *pamfile;
  };
  // 37 by 23 has no common factor and differs in both directions, so swapped dimensions would
  // show. The expected text must match pamfile's wording to the space.
  const Case kCases[] = {
      {1, 8, nullptr, "pgm", "PGM raw, 37 by 23  maxval 255"},
      {3, 8, nullptr, "ppm", "PPM raw, 37 by 23  maxval 255"},
      {1, 16, "text", "pgm", "PGM plain, 37 by 23  maxval 65535"},
      {3, 16, nullptr, "ppm", "PPM raw, 37 by 23  maxval 65535"},
      {3, 10, "text", "ppm", "PPM plain, 37 by 23  maxval 1023"},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.pamfile);
    ImagePtr image = zortest::make_image(k.numcmpts, 37, 23, k.prec, false);
    int status;
    const std::string bytes = encode(image.get(), k.opts, &status);
    ASSERT_EQ(status, 0);
    const std::string ours = dir.file(std::string("ours.") + k.ext);
    zortest::write_file(ours, bytes);
    zortest::RunResult r = zortest::run({"pamfile", ours});
    ASSERT_EQ(r.status, 0) << r.err;
    // Searched as a substring, because pamfile prints more than this description, such as the file
    // name.
    EXPECT_NE(r.out.find(k.pamfile), std::string::npos) << r.out;
    r = zortest::run({"identify", "-format", "%w %h %z", ours});
    ASSERT_EQ(r.status, 0) << r.err;
    // The %z field is the bit depth, so ImageMagick must derive the original precision from the
    // maxval, for example 10 from 1023.
    EXPECT_EQ(r.out, "37 23 " + std::to_string(k.prec));
    // ImageMagick rewrites 8- and 16-bit images raw and plain (other depths it
    // rescales); both read back exactly.
    for (const char *compress : {"Undefined", "None"}) {
      // Leaves the 10-bit case with only the pamfile and identify checks.
      if (k.prec != 8 && k.prec != 16) break;
      // The extension selects the format ImageMagick writes, so theirs stays PGM or PPM like ours.
      const std::string theirs = dir.file(std::string("theirs.") + k.ext);
      r = zortest::run({"/usr/bin/convert", ours, "-compress", compress, theirs});
      ASSERT_EQ(r.status, 0) << r.err;
      ImagePtr back = decode(zortest::read_file(theirs));
      EXPECT_TRUE(zortest::images_equal(image.get(), back.get())) << compress;
    }
  }
}

// A grey or RGB image, with an opacity component last when alpha is set.
ImagePtr pam_image(int numcolour, bool alpha, int32_t width, int32_t height, int prec,
                   uint32_t seed = 1) {
  return zortest::make_layered(numcolour, alpha, width, height, prec, false, seed);
}

// Runs one decode with stderr diverted into *err, replacing what was there, so that a test can
// compare the messages of just that call. It opens its own capture and must not be called while
// another is active.
ImagePtr pam_decode_quiet(const std::string &bytes, std::string *err) {
  testing::internal::CaptureStderr();
  ImagePtr image = zortest::decode_bytes(pam_decode, bytes);
  *err = testing::internal::GetCapturedStderr();
  return image;
}

// Every tuple type at 1 to 16 bits writes the header it names and reads back
// exactly, with the component types it had.
TEST(PamRoundTrip, EveryLayout) {
  struct Layout {
    int numcolour;
    bool alpha;
    const char *tupltype;
  };
  const Layout kLayouts[] = {{1, false, "GRAYSCALE"},
                             {1, true, "GRAYSCALE_ALPHA"},
                             {3, false, "RGB"},
                             {3, true, "RGB_ALPHA"}};
  for (const Layout &l : kLayouts) {
    // 8 and 9 lie on either side of the step from one to two bytes per sample. The precision also
    // serves as the seed, so the layouts differ in content from depth to depth.
    for (int prec : {1, 2, 5, 8, 9, 12, 16}) {
      SCOPED_TRACE(::testing::Message() << l.tupltype << " " << prec << " bits");
      ImagePtr image = pam_image(l.numcolour, l.alpha, 13, 7, prec, prec);
      int status;
      const std::string bytes = zortest::encode_bytes(pam_encode, image.get(), nullptr, &status);
      ASSERT_EQ(status, 0);
      const int depth = l.numcolour + (l.alpha ? 1 : 0);
      // The 1-bit grey image is written as GRAYSCALE with MAXVAL 1, not as BLACKANDWHITE, a name
      // the decoder accepts on input.
      const std::string header = "P7\nWIDTH 13\nHEIGHT 7\nDEPTH " + std::to_string(depth) +
                                 "\nMAXVAL " + std::to_string((1 << prec) - 1) + "\nTUPLTYPE " +
                                 l.tupltype + "\nENDHDR\n";
      ASSERT_EQ(bytes.substr(0, header.size()), header);
      // Samples are not packed: even a 1-bit sample takes a whole byte, and above 8 bits each
      // takes two. RGB_ALPHA at 12 bits gives 13 * 7 * 4 * 2 = 728 bytes after the header.
      EXPECT_EQ(bytes.size(), header.size() + 13 * 7 * depth * (prec > 8 ? 2 : 1));
      std::string err;
      ImagePtr back = pam_decode_quiet(bytes, &err);
      ASSERT_TRUE(back) << err;
      EXPECT_EQ(err, "");
      EXPECT_TRUE(zortest::images_equal(image.get(), back.get()));
      EXPECT_EQ(zor_image_clrspc(back.get()), zor_image_clrspc(image.get()));
      for (int c = 0; c < depth; ++c) {
        EXPECT_EQ(zor_image_cmpttype(back.get(), c), zor_image_cmpttype(image.get(), c));
      }
    }
  }
}

TEST(PamDecode, HeaderForms) {
  struct Case {
    const char *what;
    std::string bytes;
    int prec;
    std::vector<int> types;
    std::vector<std::vector<int32_t>> cmpts;
  };
  const int kA = ZOR_IMAGE_CT_OPACITY;
  // Samples are interleaved by tuple: in the two-sample case 0102 0304 is the first pixel and ffff
  // 0000 the second, which splits into {0x0102, 0xffff} and {0x0304, 0}. ENDHDR ends in a bare
  // newline even in the carriage-return case, and the data begin with the byte after it. MAXVAL
  // 100 gives 7 bits and leaves the values unscaled, so 0x32 stays 50.
  const Case kCases[] = {
      {"comments, blank lines, spaces and tabs",
       "P7\n# made by hand\n\n  WIDTH\t2 \nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n# x\nTUPLTYPE GRAYSCALE\n"
       "ENDHDR\n\x07\xf0"s,
       8,
       {0},
       {{7, 0xf0}}},
      {"carriage returns",
       "P7\r\nWIDTH 1\r\nHEIGHT 1\r\nDEPTH 3\r\nMAXVAL 15\r\nENDHDR\n\x01\x02\x03"s,
       4,
       {0, 1, 2},
       {{1}, {2}, {3}}},
      {"no tuple type: two samples are grey and alpha",
       "P7\nWIDTH 1\nHEIGHT 2\nDEPTH 2\nMAXVAL 65535\nENDHDR\n\x01\x02\x03\x04\xff\xff\x00\x00"s,
       16,
       {0, kA},
       {{0x0102, 0xffff}, {0x0304, 0}}},
      {"bilevel",
       "P7\nWIDTH 3\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\x01\x00\x01"s,
       1,
       {0},
       {{1, 0, 1}}},
      {"maximum value 100",
       "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 100\nTUPLTYPE RGB_ALPHA\nENDHDR\n\x64\x00\x32\x10"s,
       7,
       {0, 1, 2, kA},
       {{100}, {0}, {50}, {16}}},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    std::string err;
    ImagePtr image = pam_decode_quiet(k.bytes, &err);
    ASSERT_TRUE(image) << err;
    EXPECT_EQ(err, "");
    ASSERT_EQ(zor_image_numcmpts(image.get()), static_cast<int>(k.cmpts.size()));
    // Depths 1 and 2 are grey and depths 3 and 4 are colour; alpha does not affect the colour
    // space.
    EXPECT_EQ(zor_image_clrspc(image.get()),
              k.types.size() >= 3 ? ZOR_CLRSPC_SRGB : ZOR_CLRSPC_SGRAY);
    for (size_t c = 0; c < k.cmpts.size(); ++c) {
      EXPECT_EQ(zor_image_cmptprec(image.get(), c), k.prec);
      EXPECT_EQ(zor_image_cmpttype(image.get(), c), k.types[c]);
      EXPECT_EQ(zortest::samples(image.get(), c), k.cmpts[c]) << c;
    }
  }
}

TEST(PamDecode, MalformedInput) {
  // Complete except for ENDHDR, so that a case can add a tuple type, the end line and data of its
  // own.
  const std::string kHead = "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\n";
  const std::string kEnd = "error: PAM data end early\n";
  std::string tuplelines;  // TUPLTYPE lines add up
  // 30 lines of 10 letters make at least 300 characters once joined.
  for (int i = 0; i < 30; ++i) tuplelines += "TUPLTYPE ABCDEFGHIJ\n";
  struct Case {
    const char *what;
    std::string bytes;
    std::string message;
  };
  // A value that is not a positive decimal number is refused under its field's name, while a
  // missing field, a 0 or a MAXVAL above 65535 gives the common message about all four. Unlike
  // PNM, short data are an error here: 2 by 2 needs four bytes and three are given. The oversized
  // case would need 2e9 * 2e9 * 4 * 2 = 3.2e19 bytes, above 2^64, about 1.8e19. The last sample,
  // 0x65 = 101, fits in 7 bits but exceeds MAXVAL 100.
  const Case kCases[] = {
      {"empty", "", "error: not a PAM file\n"},
      {"a PNM signature", "P6\n1 1 255\n\x01\x02\x03"s, "error: not a PAM file\n"},
      {"junk after the signature", "P7 WIDTH 1\n", "error: bad PAM header\n"},
      {"no ENDHDR", kHead, "error: PAM header without ENDHDR\n"},
      {"an endless header line", "P7\n" + std::string(5000, 'W'),
       "error: PAM header without ENDHDR\n"},
      {"endless comment lines", "P7\n" + std::string(2000, '#') + std::string(2000, '\n'),
       "error: PAM header without ENDHDR\n"},
      {"unknown field", "P7\nCOLOURS 3\nENDHDR\n", "error: unknown PAM header field COLOURS\n"},
      {"width not a number", "P7\nWIDTH 2x\nENDHDR\n", "error: bad PAM WIDTH value\n"},
      {"negative height", "P7\nHEIGHT -2\nENDHDR\n", "error: bad PAM HEIGHT value\n"},
      {"width beyond 32 bits", "P7\nWIDTH 99999999999\nENDHDR\n", "error: bad PAM WIDTH value\n"},
      {"no maximum value", "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nENDHDR\n",
       "error: PAM header without a valid WIDTH, HEIGHT, DEPTH and MAXVAL\n"},
      {"maximum value 65536", "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 65536\nENDHDR\n",
       "error: PAM header without a valid WIDTH, HEIGHT, DEPTH and MAXVAL\n"},
      {"width 0", "P7\nWIDTH 0\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nENDHDR\n",
       "error: PAM header without a valid WIDTH, HEIGHT, DEPTH and MAXVAL\n"},
      {"unknown tuple type", kHead + "TUPLTYPE CMYK\nENDHDR\n",
       "error: unsupported PAM tuple type \"CMYK\" of depth 1\n"},
      {"tuple type of another depth", kHead + "TUPLTYPE RGB\nENDHDR\n",
       "error: unsupported PAM tuple type \"RGB\" of depth 1\n"},
      {"five samples, no tuple type", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n",
       "error: unsupported PAM tuple type \"\" of depth 5\n"},
      {"a tuple type too long", kHead + tuplelines, "error: PAM tuple type too long\n"},
      {"data short", kHead + "ENDHDR\n\x01\x02\x03"s, kEnd},
      {"a billion samples claimed, three present",
       "P7\nWIDTH 40000\nHEIGHT 30000\nDEPTH 1\nMAXVAL 255\nENDHDR\n\x01\x02\x03"s, kEnd},
      {"a size beyond 64 bits",
       "P7\nWIDTH 2000000000\nHEIGHT 2000000000\nDEPTH 4\nMAXVAL 65535\nENDHDR\n",
       "error: image too large\n"},
      {"sample above the maximum value",
       "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 100\nENDHDR\n\x65"s,
       "error: PAM sample 101 above the maximum value 100\n"},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    std::string err;
    EXPECT_FALSE(pam_decode_quiet(k.bytes, &err));
    EXPECT_EQ(err, k.message);
  }
  // Every proper prefix of a valid file fails with a message.
  ImagePtr image = pam_image(3, true, 3, 2, 12);
  int status;
  const std::string whole = zortest::encode_bytes(pam_encode, image.get(), nullptr, &status);
  std::string err;
  // Shows first that the whole file decodes, so that the failures below come from the cut alone.
  ASSERT_TRUE(pam_decode_quiet(whole, &err));
  // The cuts fall in the signature, in the header and in the 3 * 2 * 4 * 2 = 48 bytes of data, so
  // the message varies and only its start is compared; rfind with position 0 tests for a prefix.
  for (size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(pam_decode_quiet(whole.substr(0, n), &err));
    EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
  }
}

TEST(PamValidate, SignatureAndPutBack) {
  struct Case {
    std::string bytes;
    int result;
  };
  // The signature is "P7" and a whitespace byte. With the "!" added below, the bare "P7" is seen
  // as "P7!" and refused because of its third byte.
  const Case kCases[] = {{"P7\n", 0},  {"P7 ", 0}, {"P7\r", 0}, {"P7x", -1},
                         {"P6\n", -1}, {"P7", -1}, {"P", -1},   {"", -1}};
  for (const Case &k : kCases) {
    std::string copy = k.bytes + "!";
    zor_stream_t *s = zor_stream_memopen(copy.data(), static_cast<int32_t>(copy.size()));
    EXPECT_EQ(pam_validate(s), k.result) << k.bytes;
    // What PAM recognises, PNM leaves alone.
    if (k.result == 0) {
      // Runs on the same stream, so it also needs pam_validate to have put its bytes back. No file
      // is claimed by both formats.
      EXPECT_EQ(pnm_validate(s), -1) << k.bytes;
    }
    EXPECT_EQ(zor_stream_getc(s), static_cast<unsigned char>(copy[0])) << k.bytes;
    zor_stream_close(s);
  }
}

TEST(PamEncode, Refusals) {
  struct Case {
    const char *what;
    ImagePtr image;
    std::string message;
  };
  ImagePtr sgnd = zortest::make_image(1, 4, 4, 8, true);
  // One bit more than the 16 that a PAM sample can hold.
  ImagePtr deep = zortest::make_image(3, 4, 4, 17, false);
  ImagePtr ycc = zortest::make_image(3, 4, 4, 8, false);
  zor_image_setclrspc(ycc.get(), ZOR_CLRSPC_SYCBCR);
  // Replaces the alpha component with a narrower one and marks it as opacity again, so that the
  // layout is still RGB with alpha and only the geometry is wrong. The index 3 used for the type
  // is that of the component just added.
  ImagePtr narrow = pam_image(3, true, 4, 4, 8);
  zor_image_delcmpt(narrow.get(), 3);
  const zor_image_cmptparm_t small = {0, 0, 1, 1, 3, 4, 8, 0};
  zor_image_addcmpt(narrow.get(), -1, &small);
  zor_image_setcmpttype(narrow.get(), 3, ZOR_IMAGE_CT_OPACITY);
  ImagePtr generic = zortest::make_image(1, 4, 4, 8, false);
  zor_image_setclrspc(generic.get(), ZOR_CLRSPC_GENGRAY);
  struct Want {
    zor_image_t *image;
    int status;
    std::string message;
  };
  // A generic grey colour space is not a refusal: the image is written with status 0 and a
  // warning. The other four fail with -1.
  const Want kWants[] = {
      {sgnd.get(), -1, "error: the PAM format holds unsigned samples only\n"},
      {deep.get(), -1, "error: the PAM format holds samples of at most 16 bits\n"},
      {ycc.get(), -1, "error: PAM format does not support color space\n"},
      {narrow.get(), -1,
       "error: The PAM format cannot be used to represent an image with this geometry.\n"},
      {generic.get(), 0, "warning: inaccurate color\n"},
  };
  for (const Want &w : kWants) {
    int status;
    testing::internal::CaptureStderr();
    zortest::encode_bytes(pam_encode, w.image, "x=1", &status);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, w.status) << w.message;
    // The option "x=1" is passed in each case, so its warning comes ahead of the case's own
    // message. It names the option without its value and does not itself make the encoder fail.
    EXPECT_EQ(err, "warning: ignoring invalid option x\n" + w.message);
  }
}

// netpbm and ImageMagick read the files written here and write files read
// back here, with and without alpha.
TEST(PamInterop, NetpbmAndImageMagick) {
  if (!zortest::have_tool("pamtopnm") || !zortest::have_tool("pamtopam") ||
      !zortest::have_tool("/usr/bin/convert")) {
    GTEST_SKIP() << "netpbm pamtopnm, pamtopam or ImageMagick convert not installed";
  }
  zortest::TempDir dir;
  for (int numcolour : {1, 3}) {
    for (int prec : {8, 16}) {
      SCOPED_TRACE(::testing::Message() << numcolour << " colours, " << prec << " bits");
      int status;
      // Without alpha: netpbm's PNM of our PAM is our PNM; its PAM of our
      // PNM is read back as the image.
      ImagePtr plain = pam_image(numcolour, false, 29, 11, prec, 3);
      zortest::write_file(dir.file("ours.pam"),
                          zortest::encode_bytes(pam_encode, plain.get(), nullptr, &status));
      zortest::write_file(dir.file("ours.pnm"), encode(plain.get(), nullptr, &status));
      // The netpbm tools write to standard output, so a shell is used to redirect it into a file.
      zortest::RunResult r = zortest::run(
          {"sh", "-c", "pamtopnm " + dir.file("ours.pam") + " > " + dir.file("theirs.pnm")});
      ASSERT_EQ(r.status, 0) << r.err;
      // Compares whole files, so the header layout must agree with netpbm's as well as the
      // samples.
      EXPECT_EQ(zortest::read_file(dir.file("theirs.pnm")),
                zortest::read_file(dir.file("ours.pnm")));
      r = zortest::run(
          {"sh", "-c", "pamtopam < " + dir.file("ours.pnm") + " > " + dir.file("theirs.pam")});
      ASSERT_EQ(r.status, 0) << r.err;
      std::string err;
      ImagePtr back = pam_decode_quiet(zortest::read_file(dir.file("theirs.pam")), &err);
      ASSERT_TRUE(back) << err;
      EXPECT_TRUE(zortest::images_equal(plain.get(), back.get()));
      // With alpha: ImageMagick rewrites our PAM as its own.
      ImagePtr alpha = pam_image(numcolour, true, 29, 11, prec, 4);
      // Reuses the names ours.pam and theirs.pam, which is possible because the comparison without
      // alpha is finished by now.
      zortest::write_file(dir.file("ours.pam"),
                          zortest::encode_bytes(pam_encode, alpha.get(), nullptr, &status));
      r = zortest::run({"/usr/bin/convert", dir.file("ours.pam"), dir.file("theirs.pam")});
      ASSERT_EQ(r.status, 0) << r.err;
      back = pam_decode_quiet(zortest::read_file(dir.file("theirs.pam")), &err);
      ASSERT_TRUE(back) << err;
      EXPECT_TRUE(zortest::images_equal(alpha.get(), back.get()));
      // Opacity follows the colour components, so its index is numcolour: 1 for grey, 3 for RGB.
      EXPECT_EQ(zor_image_cmpttype(back.get(), numcolour), ZOR_IMAGE_CT_OPACITY);
    }
  }
}

TEST(PamProgram, ProbeNamesTheFormat) {
  zortest::TempDir dir;
  ImagePtr image = pam_image(3, true, 5, 4, 8);
  int status;
  const std::string file = dir.file("probe.pam");
  zortest::write_file(file, zortest::encode_bytes(pam_encode, image.get(), nullptr, &status));
  ASSERT_EQ(status, 0);
  const zortest::RunResult r = zortest::run({zortest::program("zorprobe"), "-f", file});
  EXPECT_EQ(r.status, 0) << r.err;
  // After the format name come 4 components, width 5, height 4 and 8 bits. The final 80 equals 5 *
  // 4 * 4 one-byte samples and is less than the size of the file, which has a header too.
  EXPECT_EQ(r.out, "pam 4 5 4 8 80\n");
}

}  // namespace
