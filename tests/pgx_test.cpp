/*
 * Checks the PGX decoder, encoder and signature check on files held in strings, with no other
 * program involved. Hand-written bytes go through decode and the resulting image is compared field
 * by field, while images built in memory go through encode and their header and words are compared
 * as text. The round trip joins the two halves, but it would pass if both made the same mistake,
 * so the fixed byte strings are what pin the format itself. Refusals are judged by a null image or
 * a status of -1, together with what was printed on stderr.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pgx/pgx_cod.h"
#include "zortest_image.h"

namespace {

using namespace std::string_literals;
using zortest::ImagePtr;
using zortest::Pattern;

// Gives a null pointer when the decoder refuses the bytes, which is what the malformed cases test
// for.
ImagePtr decode(const std::string &bytes) {
  return zortest::decode_bytes(pgx_decode, bytes);
}

// Passes no options; status receives the encoder's result, 0 on success and -1 on a refusal, and
// has to be looked at before the returned bytes mean anything.
std::string encode(zor_image_t *image, int *status) {
  return zortest::encode_bytes(pgx_encode, image, nullptr, status);
}

TEST(PgxDecode, ByteOrdersSignsAndWidths) {
  struct Case {
    const char *what;
    std::string bytes;
    int prec;
    bool sgnd;
    int32_t width;
    std::vector<int32_t> samples;
  };
  // The s suffix keeps the zero bytes, where a plain literal would end at the first one. The six
  // big-endian words serve two cases: 0x0fff reads as 4095 unsigned and as -1 signed, 0x0800 as
  // 2048 and as -2048.
  const std::string twelve = "\x0f\xff\x00\x01\x08\x00\x00\x00\x00\x00\x07\xff"s;
  const Case kCases[] = {
      {"big-endian 12 bit", "PG ML + 12 3 2\n" + twelve, 12, false, 3, {4095, 1, 2048, 0, 0, 2047}},
      {"little-endian 12 bit", "PG LM + 12 1 2\n\xff\x0f\x01\x00"s, 12, false, 1, {4095, 1}},
      {"signed 12 bit", "PG ML - 12 3 2\n" + twelve, 12, true, 3, {-1, 1, -2048, 0, 0, 2047}},
      {"1 bit in a byte, high bits dropped", "PG ML + 1 2 1\n\x01\xfe", 1, false, 2, {1, 0}},
      {"signed 16 bit little-endian",
       "PG LM - 16 2 1\n\x00\x80\xff\x7f"s,
       16,
       true,
       2,
       {-32768, 32767}},
      {"24 bit in 3 bytes", "PG LM + 24 1 1\n\x03\x02\x01", 24, false, 1, {0x010203}},
      {"31 bit in 4 bytes", "PG ML - 31 1 1\n\x7f\xff\xff\xff", 31, true, 1, {-1}},
      {"comment between numbers, tokens with tails",
       "PG MLx +y 8 # w\n2\n1\n\x05\x06",
       8,
       false,
       2,
       {5, 6}},
      // The header forms of the verification model's decodes and of other
      // tools: a sign glued to the precision, or no sign at all (unsigned).
      {"unsigned sign glued to precision", "PG ML +8 2 1\n\x05\xff", 8, false, 2, {5, 255}},
      {"signed sign glued to precision, little-endian",
       "PG LM -12 3 1\n\xff\xff\x00\xf8\xff\x07"s,
       12,
       true,
       3,
       {-1, -2048, 2047}},
      {"signed sign glued to precision, big-endian",
       "PG ML -12 3 1\n\xff\xff\xf8\x00\x07\xff"s,
       12,
       true,
       3,
       {-1, -2048, 2047}},
      {"no sign, big-endian", "PG ML 12 2 1\n\x0f\xff\x00\x01"s, 12, false, 2, {4095, 1}},
      {"no sign after two blanks, little-endian",
       "PG LM  12 2 1\n\xff\x0f\x01\x00"s,
       12,
       false,
       2,
       {4095, 1}},
      {"sign glued to the byte order", "PG ML-4 2 1\n\xff\x07", 4, true, 2, {-1, 7}},
      {"precision glued to the byte order", "PG LM8 1 1\n\x81", 8, false, 1, {129}},
      // Words sign-extended to the word size and words holding only the
      // precision's bits read alike.
      {"signed 12 bit, sign-extended words",
       "PG ML - 12 4 1\n\xff\xff\xf8\x00\xfc\x00\x00\x05"s,
       12,
       true,
       4,
       {-1, -2048, -1024, 5}},
      {"signed 4 bit in a byte, sign-extended", "PG ML - 4 2 1\n\xf8\x07", 4, true, 2, {-8, 7}},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    ImagePtr image = decode(k.bytes);
    ASSERT_TRUE(image);
    // The checks below address component 0, so the count has to hold before they run.
    ASSERT_EQ(zor_image_numcmpts(image.get()), 1);
    EXPECT_EQ(zor_image_clrspc(image.get()), ZOR_CLRSPC_SGRAY);
    EXPECT_EQ(zor_image_cmpttype(image.get(), 0), ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_GRAY_Y));
    EXPECT_EQ(zor_image_cmptprec(image.get(), 0), k.prec);
    EXPECT_EQ(zor_image_cmptsgnd(image.get(), 0) != 0, k.sgnd);
    EXPECT_EQ(zor_image_cmptwidth(image.get(), 0), k.width);
    EXPECT_EQ(zortest::samples(image.get(), 0), k.samples);
  }
}

// Each string has to be refused with a null image and without a word on stderr. Some sit just past
// a limit: precision 32 where 31 is still read above, width 2147483648 where an int32_t ends at
// 2147483647, and three data bytes for a 2 x 2 image.
TEST(PgxDecode, MalformedInput) {
  const std::string kBad[] = {
      "",
      "PG",
      "PF ML + 8 1 1\n\x00"s,
      "PGML + 8 1 1\n\x00"s,
      "PG XX + 8 1 1\n\x00"s,
      "PG M",
      "PG ML * 8 1 1\n\x00"s,
      "PG ML +",
      "PG ML -",
      "PG ML - - 8 1 1\n\x00"s,
      "PG ML -+8 1 1\n\x00"s,
      "PG LM 8 1\n",
      "PG LMx",
      "PG ML + 32 1 1\n\x00\x00\x00\x00"s,
      "PG ML + 33 1 1\n\x00\x00\x00\x00\x00"s,
      "PG ML + 0 1 1\n\x00"s,
      "PG ML + 8 0 1\n",
      "PG ML + 8 1 0\n",
      "PG ML + 8 2147483648 1\n\x00"s,
      "PG ML + 8 99999999999999999999 1\n\x00"s,
      "PG ML + 8 1 1",
      "PG ML + 8 1 x\n\x00"s,
      "PG ML + 8 2 2\n\x01\x02\x03",
      "PG ML + 16 50000 50000\n",
      "PG ML + 8 20000 20000\n\x01\x02",
  };
  // One clock covers the whole list. Two headers announce 50000 x 50000 and 20000 x 20000 samples
  // with next to no data, so a decoder that worked through the announced size would show up here.
  const auto start = std::chrono::steady_clock::now();
  for (const std::string &bytes : kBad) {
    // GoogleTest allows one stderr capture at a time, so each start needs its matching fetch. The
    // check in between is an EXPECT, which does not leave the loop with a capture still open.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(decode(bytes)) << bytes;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << bytes;
  }
  // The huge header with two samples fails at the first missing one.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
}

TEST(PgxRoundTrip, OneToSixteenBits) {
  for (int prec = 1; prec <= 16; ++prec) {
    for (bool sgnd : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "prec " << prec << " sgnd " << sgnd);
      ImagePtr image = zortest::make_image(1, 4100, 2, prec, sgnd, Pattern::kRandom, prec);
      ASSERT_TRUE(image);
      int status;
      const std::string bytes = encode(image.get(), &status);
      ASSERT_EQ(status, 0);
      // The header is compared literally, for example "PG ML - 12 4100 2" and a newline for signed
      // 12 bit: big-endian, with a blank between sign and precision.
      const std::string header =
          std::string("PG ML ") + (sgnd ? "-" : "+") + " " + std::to_string(prec) + " 4100 2\n";
      EXPECT_EQ(bytes.substr(0, header.size()), header);
      // 4100 x 2 gives 8200 samples, and the division rounds up to whole bytes: 8 bits take 8200
      // bytes, 9 bits take 16400.
      EXPECT_EQ(bytes.size(), header.size() + 8200u * ((prec + 7) / 8));
      ImagePtr back = decode(bytes);
      EXPECT_TRUE(zortest::images_equal(image.get(), back.get()));
    }
  }
}

TEST(PgxEncode, WordsAndRefusals) {
  // The last four values are width, height, precision and signedness, so this is a single signed
  // 12-bit sample.
  zor_image_cmptparm_t p = {0, 0, 1, 1, 1, 1, 12, 1};
  ImagePtr neg(zor_image_create(1, &p, ZOR_CLRSPC_SGRAY));
  zor_image_setcmpttype(neg.get(), 0, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_GRAY_Y));
  zor_image_writecmptsample(neg.get(), 0, 0, 0, -1);
  int status;
  EXPECT_EQ(encode(neg.get(), &status), "PG ML - 12 1 1\n\xff\xff");
  EXPECT_EQ(status, 0);

  // 17 bits is one more than the widest precision of the round trip above.
  ImagePtr wide = zortest::make_image(1, 2, 2, 17, false);
  ImagePtr two = zortest::make_image(1, 2, 2, 8, false);
  // Copies component 0 to index 1, which leaves two grey components where PGX holds one.
  zor_image_copycmpt(two.get(), 1, two.get(), 0);
  ImagePtr rgb = zortest::make_image(3, 2, 2, 8, false);
  ImagePtr untyped = zortest::make_image(1, 2, 2, 8, false);
  zor_image_setcmpttype(untyped.get(), 0, ZOR_IMAGE_CT_UNKNOWN);
  // One grey-typed component, but a colour space outside the grey family.
  ImagePtr notgrey = zortest::make_image(1, 2, 2, 8, false);
  zor_image_setclrspc(notgrey.get(), ZOR_CLRSPC_SRGB);
  for (zor_image_t *image : {wide.get(), two.get(), rgb.get(), untyped.get(), notgrey.get()}) {
    // Only the image without a component type explains itself; the other refusals are silent and
    // show in the status alone.
    testing::internal::CaptureStderr();
    encode(image, &status);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, -1);
    EXPECT_EQ(err, image == untyped.get() ? "error: missing color component\n" : "");
  }
  // A write failure (a fixed buffer too small for the data) is reported.
  char buf[20];
  // 64 samples and a 14-byte header make 78 bytes, far more than the 20 in buf.
  ImagePtr big = zortest::make_image(1, 8, 8, 8, false);
  zor_stream_t *out = zor_stream_memopen(buf, sizeof buf);
  EXPECT_EQ(pgx_encode(big.get(), out, nullptr), -1);
  // The first stream is closed before buf is handed to the second one.
  zor_stream_close(out);
  ImagePtr small = zortest::make_image(1, 2, 1, 8, false);
  out = zor_stream_memopen(buf, sizeof buf);
  EXPECT_EQ(pgx_encode(small.get(), out, nullptr), 0);  // 14 + 2 bytes fit
  zor_stream_close(out);
}

// Negative samples fill their whole word, as the verification model's
// decodes and the other tools have them; the header keeps the sign apart.
TEST(PgxEncode, SignedWordsAreSignExtended) {
  struct Case {
    int prec;
    std::vector<int32_t> samples;
    std::string bytes;
  };
  // The 4 and 12 bit rows show the extension: -8 becomes 0xf8 and -1000 becomes 0xfc18. At 8 and
  // 16 bits the sample already fills its word.
  const Case kCases[] = {
      {4, {-1, -8, 7, 0}, "PG ML - 4 4 1\n\xff\xf8\x07\x00"s},
      {8, {-1, -128, 127, 0}, "PG ML - 8 4 1\n\xff\x80\x7f\x00"s},
      {12, {-1, -2048, 2047, -1000}, "PG ML - 12 4 1\n\xff\xff\xf8\x00\x07\xff\xfc\x18"s},
      {16, {-1, -32768, 32767, 0}, "PG ML - 16 4 1\n\xff\xff\x80\x00\x7f\xff\x00\x00"s},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.prec);
    zor_image_cmptparm_t p = {0, 0, 1, 1, 4, 1, k.prec, 1};
    ImagePtr image(zor_image_create(1, &p, ZOR_CLRSPC_SGRAY));
    ASSERT_TRUE(image);
    zor_image_setcmpttype(image.get(), 0, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_GRAY_Y));
    for (int x = 0; x < 4; ++x) {
      zor_image_writecmptsample(image.get(), 0, x, 0, k.samples[static_cast<size_t>(x)]);
    }
    int status;
    const std::string bytes = encode(image.get(), &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(bytes, k.bytes);
    ImagePtr back = decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(zortest::samples(back.get(), 0), k.samples);
    EXPECT_EQ(zor_image_cmptsgnd(back.get(), 0), 1);
  }
}

TEST(PgxDecode, Validator) {
  for (const char *sig : {"PG", "PX", "P", ""}) {
    // The added "!" gives even the empty signature a byte to read back. The string is declared
    // before the stream over its bytes, so it outlives it.
    std::string copy = std::string(sig) + "!";
    zor_stream_t *s = zor_stream_memopen(copy.data(), static_cast<int32_t>(copy.size()));
    EXPECT_EQ(pgx_validate(s), std::string(sig) == "PG" ? 0 : -1) << sig;
    // The first byte must still be next in the stream whether the check passed or not, since a
    // decoder started afterwards needs the signature again.
    EXPECT_EQ(zor_stream_getc(s), static_cast<unsigned char>(copy[0]));
    zor_stream_close(s);
  }
}

}  // namespace
