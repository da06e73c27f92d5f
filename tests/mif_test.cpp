/*
 * Drives the MIF encoder and decoder in memory and compares the samples, geometry, return status
 * and exact text on standard error. Images built here go through encode and decode and must come
 * back equal, while hand-written headers followed by small PNM or PGX images exercise the decoder
 * alone. The data images are handled by the other registered formats, so the library must be
 * initialised before a test runs, and a test that cleans it up must initialise it again. Later
 * tests bound nesting, file opens and large copies, then check the output with ImageMagick and
 * zorprobe.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "mif/mif_cod.h"
#include "zortest.h"
#include "zortest_image.h"
#include "zorvik/zor_init.h"

namespace {

using namespace std::string_literals;
using zortest::ImagePtr;
using zortest::Pattern;

// Data images are decoded through the registry.
class MifEnv : public ::testing::Environment {
 public:
  void SetUp() override { zor_init(); }
};
// The pointer is there so that the registration runs during static initialisation, before the
// tests start. GoogleTest takes ownership of the environment, so nothing here may delete it.
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new MifEnv);

ImagePtr decode(const std::string &bytes, const char *opts = nullptr) {
  return zortest::decode_bytes(mif_decode, bytes, opts);
}

// The encoder's result goes to status and the bytes written are returned, so a caller can check
// that a failed encode also produced nothing.
std::string encode(zor_image_t *image, const char *opts, int *status) {
  return zortest::encode_bytes(mif_encode, image, opts, status);
}

// Decodes and returns what was printed.
std::string decode_err(const std::string &bytes, ImagePtr *image, const char *opts = nullptr) {
  // GoogleTest allows one capture of standard error at a time, so a caller must not have one open.
  // The image is handed back through the pointer because messages and result are checked together.
  testing::internal::CaptureStderr();
  *image = decode(bytes, opts);
  return testing::internal::GetCapturedStderr();
}

// Components on different grids: full size, sub-sampled at an offset, and a
// signed 12-bit one with unequal steps.
ImagePtr make_multigrid() {
  // The fields are tlx, tly, the two steps, width, height, precision and signedness, in the order
  // in which the header lines expected below print them.
  const zor_image_cmptparm_t parms[] = {
      {0, 0, 1, 1, 33, 20, 8, 0},
      {3, 5, 2, 2, 15, 8, 8, 0},
      {1, 2, 3, 1, 11, 19, 12, 1},
  };
  ImagePtr image(zor_image_create(3, parms, ZOR_CLRSPC_UNKNOWN));
  for (int c = 0; c < 3; ++c) {
    // make_image takes a single size, so each component is filled through an image of its own and
    // then copied. Samples come row by row: in component 1, which is 15 wide, index 17 lands in
    // column 2 of row 1.
    ImagePtr fill = zortest::make_image(1, parms[c].width, parms[c].height, parms[c].prec,
                                        parms[c].sgnd, Pattern::kRandom, c + 5);
    const std::vector<int32_t> s = zortest::samples(fill.get(), 0);
    for (int32_t i = 0; i < int32_t(s.size()); ++i) {
      zor_image_writecmptsample(image.get(), c, i % parms[c].width, i / parms[c].width, s[i]);
    }
  }
  return image;
}

TEST(MifRoundTrip, GreyRgbAndComponentsOnTheirOwnGrids) {
  struct Case {
    const char *what;
    ImagePtr image;
    std::string header;
  };
  // An empty header means that only the round trip is checked. The spelled-out headers pin the
  // field order and show that the encoder writes every field, defaults included.
  Case kCases[] = {
      {"grey", zortest::make_image(1, 40, 30, 8, false),
       "MIF\ncomponent tlx=0 tly=0 sampperx=1 samppery=1 width=40 height=30 prec=8 sgnd=0\nend\n"},
      {"rgb", zortest::make_image(3, 17, 9, 8, false, Pattern::kRandom), ""},
      {"multigrid", make_multigrid(),
       "MIF\n"
       "component tlx=0 tly=0 sampperx=1 samppery=1 width=33 height=20 prec=8 sgnd=0\n"
       "component tlx=3 tly=5 sampperx=2 samppery=2 width=15 height=8 prec=8 sgnd=0\n"
       "component tlx=1 tly=2 sampperx=3 samppery=1 width=11 height=19 prec=12 sgnd=1\n"
       "end\n"},
      {"wider than a row chunk", zortest::make_image(1, 5000, 2, 8, true, Pattern::kRandom), ""},
  };
  for (Case &k : kCases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(k.image);
    int status;
    const std::string bytes = encode(k.image.get(), nullptr, &status);
    ASSERT_EQ(status, 0);
    if (!k.header.empty()) {
      EXPECT_EQ(bytes.substr(0, k.header.size()), k.header);
      // The first data image starts right after the line feed of the end line; a separator there
      // would be read as part of the image.
      EXPECT_EQ(bytes.substr(k.header.size(), 2), "P5");
    }
    ImagePtr back = decode(bytes);
    EXPECT_TRUE(zortest::images_equal(k.image.get(), back.get()));
    ASSERT_TRUE(back);
    // The header has no field for colour space or component type, so both come back as unknown.
    EXPECT_EQ(zor_image_clrspc(back.get()), ZOR_CLRSPC_UNKNOWN);
    EXPECT_EQ(zor_image_cmpttype(back.get(), 0), ZOR_IMAGE_CT_UNKNOWN);
  }
}

TEST(MifEncode, SignedSamplesAreOffsetInThePnmData) {
  // One row of two signed 8-bit samples at the ends of their range. PNM holds unsigned values, so
  // 128 is added: -128 is stored as 0 and 127 as 255. The sgnd=1 field lets the decoder undo this.
  zor_image_cmptparm_t p = {0, 0, 1, 1, 2, 1, 8, 1};
  ImagePtr image(zor_image_create(1, &p, ZOR_CLRSPC_UNKNOWN));
  zor_image_writecmptsample(image.get(), 0, 0, 0, -128);
  zor_image_writecmptsample(image.get(), 0, 1, 0, 127);
  int status;
  const std::string bytes = encode(image.get(), nullptr, &status);
  ASSERT_EQ(status, 0);
  // The s suffix is needed because the data contain a zero byte, at which a plain C string would
  // end.
  const std::string pnm = "P5\n2 1\n255\n\x00\xff"s;
  // Without this check a shorter result would make the subtraction in the next statement wrap
  // around, and substr would throw instead of reporting a plain failure.
  ASSERT_GT(bytes.size(), pnm.size());
  EXPECT_EQ(bytes.substr(bytes.size() - pnm.size()), pnm);
  ImagePtr back = decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(zortest::samples(back.get(), 0), (std::vector<int32_t>{-128, 127}));
}

TEST(MifEncode, OptionsAndMissingPnm) {
  ImagePtr image = zortest::make_image(1, 2, 2, 8, false);
  int status;
  testing::internal::CaptureStderr();
  // Unknown option text only draws a warning; the image is still written and the status stays 0.
  encode(image.get(), "text", &status);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: ignoring unsupported options\n");
  EXPECT_EQ(status, 0);

  ImagePtr empty(zor_image_create0());
  testing::internal::CaptureStderr();
  EXPECT_EQ(encode(empty.get(), nullptr, &status), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: MIF image has no components\n");
  EXPECT_EQ(status, -1);

  // The header fits the output, the PNM data image does not: quietly -1.
  ImagePtr big = zortest::make_image(1, 40, 30, 8, false);
  // The header takes 85 of the 120 bytes. The PNM image needs 13 bytes of header and 1200 of
  // samples, so the failure comes while the data are being written.
  char buf[120];
  zor_stream_t *out = zor_stream_memopen(buf, sizeof buf);
  testing::internal::CaptureStderr();
  EXPECT_EQ(mif_encode(big.get(), out, nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  zor_stream_close(out);
  std::string err;
  EXPECT_EQ(zortest::encode_to_full(mif_encode, big.get(), nullptr, &err), -1);
  EXPECT_EQ(err, "");

  // Cleaning up empties the format registry, so the encoder finds no PNM support. The zor_init at
  // the end of the test must stay, since later tests in the same process need the registry.
  zor_cleanup();
  testing::internal::CaptureStderr();
  EXPECT_EQ(encode(image.get(), nullptr, &status), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: PNM support required\n");
  EXPECT_EQ(status, -1);
  zor_init();
}

const std::string kPgm3x2 = "P5\n3 2\n255\n\x01\x02\x03\x04\x05\x06"s;
const std::string kPgm2x1 = "P5\n2 1\n255\n\x07\x08"s;
// A PGX image of 20 by 1 unsigned 8-bit samples, all 9. Its header is 15 bytes long, which the
// truncation case below relies on.
const std::string kPgx20 = "PG ML + 8 20 1\n" + std::string(20, '\x09');

TEST(MifDecode, HeaderForms) {
  struct Case {
    const char *what;
    std::string bytes;
    // One entry per component expected, so the length of this list is also the component count.
    std::vector<int32_t> widths;
    std::vector<int32_t> first;  // samples of component 0
  };
  // With sgnd=1 over unsigned 8-bit data, 128 is subtracted: 7 and 8 become -121 and -120. Without
  // sgnd the signedness comes from the data, so bytes 0x80 and 0x7f read as -128 and 127. A
  // comment runs through its own line feed, so the blank line after "# c" is what ends that
  // component line. Data images beyond the number of components, like the second one in that case,
  // are left unread.
  const Case kCases[] = {
      {"defaults from the data image",
       "MIF\ncomponent sampperx=1 samppery=1\nend\n" + kPgm3x2,
       {3},
       {1, 2, 3, 4, 5, 6}},
      {"width takes the left columns",
       "MIF\ncomponent sampperx=1 samppery=1 width=2 height=1\nend\n" + kPgm3x2,
       {2},
       {1, 2}},
      {"PGX data",
       "MIF\ncomponent sampperx=1 samppery=1 width=10\nend\n" + kPgx20,
       {10},
       std::vector<int32_t>(10, 9)},
      {"a line without samppery is dropped, its data go to the next",
       "MIF\ncomponent sampperx=1\ncomponent sampperx=2 samppery=2\nend\n" + kPgm2x1,
       {2},
       {7, 8}},
      {"empty lines, other words and comments",
       "MIF\n\nnote anything\n# a comment\ncomponent sampperx=1 samppery=1 # c\n\nend\n" + kPgm2x1 +
           kPgm3x2,
       {2},
       {7, 8}},
      {"backslash continuation",
       "MIF\ncomponent sampperx=1\\\n samppery=1\nend\n" + kPgm2x1,
       {2},
       {7, 8}},
      {"two embedded images",
       "MIF\ncomponent sampperx=1 samppery=1\ncomponent sampperx=1 "
       "samppery=1 tlx=5\nend\n" +
           kPgm2x1 + kPgm3x2,
       {2, 3},
       {7, 8}},
      {"signed over unsigned data",
       "MIF\ncomponent sampperx=1 samppery=1 sgnd=1\nend\n" + kPgm2x1,
       {2},
       {-121, -120}},
      {"signed data taken as they are",
       "MIF\ncomponent sampperx=1 samppery=1\nend\nPG ML - 8 2 1\n\x80\x7f"s,
       {2},
       {-128, 127}},
      {"an embedded MIF image",
       "MIF\ncomponent sampperx=1 samppery=1\nend\nMIF\ncomponent "
       "sampperx=1 samppery=1\nend\n" +
           kPgm2x1,
       {2},
       {7, 8}},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    ImagePtr image = decode(k.bytes);
    ASSERT_TRUE(image);
    ASSERT_EQ(zor_image_numcmpts(image.get()), int(k.widths.size()));
    for (size_t c = 0; c < k.widths.size(); ++c) {
      EXPECT_EQ(zor_image_cmptwidth(image.get(), int(c)), k.widths[c]);
    }
    EXPECT_EQ(zortest::samples(image.get(), 0), k.first);
  }
}

TEST(MifDecode, MalformedAndTruncated) {
  struct Case {
    const char *what;
    std::string bytes;
    // An empty string means that decoding must fail without printing anything, not that the
    // message is left unchecked.
    const char *err;  // what is printed
  };
  // There is no line feed at the end, so that a case can append further fields to the component
  // line.
  const std::string cmpt = "MIF\ncomponent sampperx=1 samppery=1";
  // The width 4294967298 is 2^32 + 2: cut to 32 bits it would be 2, which fits the data and would
  // pass unnoticed. The last column of the off-grid case lies at 2147483000 + 2 * 1000 =
  // 2147485000, beyond 2147483647; vertically, 5 + 2147483647 is too large as well. In the
  // swallowed end line, the comment takes its line feed along, so "end" continues the component
  // line. The truncated PGX keeps 10 of its 20 samples and is an error, whereas short PNM data are
  // filled with zeros.
  const Case kCases[] = {
      {"empty", "", ""},
      {"short signature", "MIF", ""},
      {"bad signature", "MIFX\nend\n", "error: bad signature\n"},
      {"no end", cmpt + "\n", ""},
      {"no line feed", cmpt, ""},
      {"comment swallows the end line", cmpt + " # c\nend\n" + kPgm2x1, ""},
      {"line too long", "MIF\ncomponent " + std::string(4100, 'x') + "\nend\n" + kPgm2x1, ""},
      {"first item not a tag", "MIF\n=x\nend\n", ""},
      {"blank line", "MIF\n   \nend\n", ""},
      {"no components", "MIF\nend\n" + kPgm2x1, ""},
      {"all components dropped", "MIF\ncomponent sampperx=1\nend\n" + kPgm2x1, ""},
      {"missing data", cmpt + "\nend\n", ""},
      {"truncated data", cmpt + "\nend\n" + kPgx20.substr(0, 25), ""},
      {"data no image", cmpt + "\nend\nhello there\n", ""},
      {"wider than the data", cmpt + " width=4\nend\n" + kPgm3x2, ""},
      {"taller than the data", cmpt + " height=3\nend\n" + kPgm3x2, ""},
      {"width beyond 32 bits", cmpt + " width=4294967298\nend\n" + kPgm3x2,
       "error: MIF component field width=4294967298: expected an integer from 0 to "
       "2147483647\n"},
      {"huge number", cmpt + " tlx=99999999999999999999999\nend\n" + kPgm3x2,
       "error: MIF component field tlx=99999999999999999999999: expected an integer from "
       "-2147483648 to 2147483647\n"},
      {"negative step", "MIF\ncomponent sampperx=-1 samppery=1\nend\n" + kPgm3x2,
       "error: MIF component field sampperx=-1: expected an integer from 0 to "
       "2147483647\n"},
      {"negative height", cmpt + " height=-2\nend\n" + kPgm3x2,
       "error: MIF component field height=-2: expected an integer from 0 to "
       "2147483647\n"},
      // A non-number is not read as 0.
      {"not a number", cmpt + " width=ab\nend\n" + kPgm3x2,
       "error: MIF component field width=ab: expected an integer from 0 to 2147483647\n"},
      {"a number's prefix", cmpt + " tlx=3px\nend\n" + kPgm3x2,
       "error: MIF component field tlx=3px: expected an integer from -2147483648 to "
       "2147483647\n"},
      {"precision 32", cmpt + " prec=32\nend\n" + kPgm3x2,
       "error: MIF component field prec=32: expected an integer from 0 to 31\n"},
      {"sgnd 2", cmpt + " sgnd=2\nend\n" + kPgm3x2,
       "error: MIF component field sgnd=2: expected an integer from -1 to 1\n"},
      {"off the grid", "MIF\ncomponent tlx=2147483000 sampperx=1000 samppery=1\nend\n" + kPgm3x2,
       "error: MIF component 0 lies outside the reference grid\n"},
      {"off the grid vertically",
       "MIF\ncomponent tly=5 sampperx=1 samppery=2147483647\nend\n" + kPgm3x2,
       "error: MIF component 0 lies outside the reference grid\n"},
      {"missing data file", cmpt + " data=nonexistent/x.pgm\nend\n",
       "error: cannot open MIF data nonexistent/x.pgm\n"},
      {"a directory", cmpt + " data=.\nend\n", "error: MIF data . is not a regular file\n"},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    ImagePtr image;
    EXPECT_EQ(decode_err(k.bytes, &image), k.err);
    EXPECT_FALSE(image);
  }
}

// A truncated data image stands for a component of zeros that its header
// alone sizes: taking it over as it is costs nothing, while a copy that the
// header asks for (fewer columns here) is refused when it would be huge.
TEST(MifDecode, DataSizedByTheirHeaderAlone) {
  // The header announces 900 million samples and two follow, 5 and 6; the rest read as 0.
  const std::string huge = "P5\n30000 30000\n255\n\x05\x06"s;
  const auto start = std::chrono::steady_clock::now();
  ImagePtr image = decode("MIF\ncomponent tlx=3 sampperx=2 samppery=1\nend\n" + huge);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
  ASSERT_TRUE(image);
  EXPECT_EQ(zor_image_cmptwidth(image.get(), 0), 30000);
  EXPECT_EQ(zor_image_cmptheight(image.get(), 0), 30000);
  EXPECT_EQ(zor_image_cmpttlx(image.get(), 0), 3);
  EXPECT_EQ(zor_image_cmpthstep(image.get(), 0), 2);
  // The last column lies at 3 + 2 * 29999 = 60001, and the right edge of the image is one past it.
  EXPECT_EQ(zor_image_brx(image.get()), 3 + 2 * 29999 + 1);
  EXPECT_EQ(zor_image_readcmptsample(image.get(), 0, 1, 0), 6);
  EXPECT_EQ(zor_image_readcmptsample(image.get(), 0, 29999, 29999), 0);

  ImagePtr refused;
  // Asking for one column less than the data have rules out taking the component over whole, so
  // the decoder would need a copy of 29999 by 30000 samples.
  EXPECT_EQ(decode_err("MIF\ncomponent sampperx=1 samppery=1 width=29999\nend\n" + huge, &refused),
            "warning: PNM data ends 899999998 samples early; they are taken as 0\n"
            "error: MIF component 0 needs a copy too large to make\n");
  EXPECT_FALSE(refused);

  // Copies of rows longer than one transfer keep every sample in place.
  std::string wide = "P5\n5000 2\n255\n";
  // The values repeat every 251 samples, which does not divide the row length: row 0 starts with 0
  // and row 1 with 111. A row or part of one copied to the wrong place therefore shows up. All
  // values stay below 251 and fit the 8-bit data.
  std::vector<int32_t> expect;
  for (int i = 0; i < 10000; ++i) {
    wide += char(i * 7 % 251);
    // Only columns 0 to 4499 of each row are expected, as the width of 4500 below drops the last
    // 500.
    if (i % 5000 < 4500) {
      expect.push_back(i * 7 % 251);
    }
  }
  image = decode("MIF\ncomponent sampperx=1 samppery=1 width=4500\nend\n" + wide);
  ASSERT_TRUE(image);
  EXPECT_EQ(zortest::samples(image.get(), 0), expect);
}

// MIF images whose data are MIF images, embedded or named: recursion and
// the number of files opened stay bounded, whatever the files say. The files
// are named by absolute names, which allowpaths admits in nested MIF images
// too.
TEST(MifDecode, NestingIsBounded) {
  // With no data field the component's data follow the header, so every further copy of this text
  // nests one level deeper.
  const std::string head = "MIF\ncomponent sampperx=1 samppery=1\nend\n";
  std::string nested;
  for (int i = 0; i < 20000; ++i) nested += head;
  ImagePtr image;
  EXPECT_EQ(decode_err(nested + kPgm2x1, &image), "error: MIF data images nested too deeply\n");
  EXPECT_FALSE(image);
  std::string ok;
  // The limit is inclusive: exactly MIF_MAXDEPTH headers around a plain image must still decode.
  for (int i = 0; i < MIF_MAXDEPTH; ++i) ok += head;
  EXPECT_TRUE(decode(ok + kPgm2x1));

  zortest::TempDir dir;
  const std::string self = dir.file("self.mif");
  zortest::write_file(self, "MIF\ncomponent sampperx=1 samppery=1 data=" + self + "\nend\n");
  const std::string a = dir.file("a.mif");
  const std::string b = dir.file("b.mif");
  zortest::write_file(a, "MIF\ncomponent sampperx=1 samppery=1 data=" + b + "\nend\n");
  zortest::write_file(b, "MIF\ncomponent sampperx=1 samppery=1 data=" + a + "\nend\n");
  // Files naming each other a hundred times over: 100^3 opens unless bounded.
  const std::string leaf = dir.file("leaf.pgm");
  zortest::write_file(leaf, kPgm2x1);
  // Each file names the one before it a hundred times, starting from the leaf, and prev ends up as
  // f3.mif. The chain is only three files deep, so it is the count of opened files that has to
  // stop it, not the depth limit.
  std::string prev = leaf;
  for (const char *name : {"f1.mif", "f2.mif", "f3.mif"}) {
    std::string text = "MIF\n";
    for (int i = 0; i < 100; ++i) text += "component sampperx=1 samppery=1 data=" + prev + "\n";
    prev = dir.file(name);
    zortest::write_file(prev, text + "end\n");
  }
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
  // decoder has to refuse it without waiting; the time check after the loop would never be reached
  // if it hung.
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string text = dir.file("text.txt");
  zortest::write_file(text, "just some text\n");
  struct Case {
    std::string data;
    std::string err;
  };
  // The device would deliver bytes without end, so it must be refused by its file type, not by
  // reading it. The text file is a regular one that opens well but holds no known image, which
  // fails without a message.
  const Case kCases[] = {
      {self, "error: MIF data images nested too deeply\n"},
      {a, "error: MIF data images nested too deeply\n"},
      {prev, "error: too many MIF data files\n"},
      {fifo, "error: MIF data " + fifo + " is not a regular file\n"},
      {"/dev/zero", "error: MIF data /dev/zero is not a regular file\n"},
      {text, ""},
  };
  const auto start = std::chrono::steady_clock::now();
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.data);
    EXPECT_EQ(decode_err("MIF\ncomponent sampperx=1 samppery=1 data=" + k.data + "\nend\n", &image,
                         "allowpaths"),
              k.err);
    EXPECT_FALSE(image);
  }
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 20.0);

  // A separate file read in full, with its name as written.
  image = decode("MIF\ncomponent sampperx=1 samppery=1 data=" + leaf + "\nend\n", "allowpaths");
  ASSERT_TRUE(image);
  EXPECT_EQ(zortest::samples(image.get(), 0), (std::vector<int32_t>{7, 8}));
}

TEST(MifDecode, Validator) {
  for (const char *sig : {"MIF\n", "MIF\r", "MIF", ""}) {
    // The added byte gives even the empty signature something to read back, and turns "MIF" into
    // four bytes of which the last is wrong.
    std::string copy = std::string(sig) + "!";
    zor_stream_t *s = zor_stream_memopen(copy.data(), static_cast<int32_t>(copy.size()));
    EXPECT_EQ(mif_validate(s), std::string(sig) == "MIF\n" ? 0 : -1) << sig;
    // Validation must only peek: the first byte has to be readable again afterwards, so that a
    // decoder can start from the beginning of the same stream.
    EXPECT_EQ(zor_stream_getc(s), static_cast<unsigned char>(copy[0]));
    zor_stream_close(s);
  }
}

// The embedded component images are standard PNM files: ImageMagick reads
// every one of them with its size and samples.
TEST(MifInterop, ImageMagickReadsTheComponentImages) {
  if (!zortest::have_tool("identify") || !zortest::have_tool("/usr/bin/convert")) {
    GTEST_SKIP() << "ImageMagick identify or convert not installed";
  }
  ImagePtr image = make_multigrid();
  int status;
  const std::string bytes = encode(image.get(), nullptr, &status);
  ASSERT_EQ(status, 0);
  // The header comes before the binary samples, so the first match is its end line even if the
  // same bytes occur in the data. The four characters skipped below are that line.
  const size_t end = bytes.find("end\n");
  ASSERT_NE(end, std::string::npos);
  zortest::TempDir dir;
  const std::string data = dir.file("data.pnm");
  zortest::write_file(data, bytes.substr(end + 4));
  zortest::RunResult r = zortest::run({"identify", "-format", "%w %h %z\n", data});
  ASSERT_EQ(r.status, 0) << r.err;
  // ImageMagick takes the concatenated PNM images as one file of several images and prints a line
  // for each, in component order.
  EXPECT_EQ(r.out, "33 20 8\n15 8 8\n11 19 12\n");
  const std::string second = dir.file("second.pgm");
  // The index counts from 0, so [1] selects component 1. That component is unsigned, so its
  // samples compare directly; those of the signed component 2 are stored with an offset. Turning
  // compression off makes ImageMagick write the samples as text, so the PNM decoder reads that
  // form here.
  r = zortest::run({"/usr/bin/convert", data + "[1]", "-compress", "None", second});
  ASSERT_EQ(r.status, 0) << r.err;
  ImagePtr theirs = zortest::decode_bytes(zor_image_lookupfmtbyname("pnm")->ops.decode_,
                                          zortest::read_file(second));
  ASSERT_TRUE(theirs);
  EXPECT_EQ(zortest::samples(theirs.get(), 0), zortest::samples(image.get(), 1));
}

TEST(MifProbe, ZorprobeNamesTheFormat) {
  ImagePtr image = make_multigrid();
  int status;
  zortest::TempDir dir;
  const std::string path = dir.file("image.mif");
  zortest::write_file(path, encode(image.get(), nullptr, &status));
  ASSERT_EQ(status, 0);
  // Component 0's geometry; 33 x 20 x 8 + 15 x 8 x 8 + 11 x 19 x 12 bits.
  const zortest::RunResult r = zortest::run({zortest::program("zorprobe"), "-f", path});
  EXPECT_EQ(r.status, 0) << r.err;
  // The format is followed by the number of components, then width, height and precision of
  // component 0. The last figure is the uncompressed size in bytes: 5280 + 960 + 2508 = 8748 bits
  // make 1093.5 bytes, rounded up to 1094.
  EXPECT_EQ(r.out, "mif 3 33 20 8 1094\n");
}

}  // namespace
