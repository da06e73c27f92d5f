/*
 * Exercises the JPEG encoder and decoder through in-memory round trips, refused images, damaged
 * input and comparison with outside tools. Most tests build a synthetic image, pass it through
 * encode and decode, and compare samples, status and the exact text on stderr. Inputs that the
 * encoder never produces come from libjpeg directly or from patching bytes of a good file. The
 * interoperability checks use djpeg as the reference and are skipped or reduced where the tools
 * are not installed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

// clang-format off
#include <jpeglib.h>
// clang-format on

#include "jpg/jpg_cod.h"
#include "zortest.h"
#include "zortest_image.h"
#include "zorvik/zor_init.h"

namespace {

using namespace std::string_literals;
using zortest::ImagePtr;
using zortest::Pattern;

// Runs zor_init once, before the first test of the program.
class JpgEnv : public ::testing::Environment {
 public:
  void SetUp() override { zor_init(); }
};
// The initializer runs before main, which is early enough for googletest to pick the environment
// up. Googletest takes ownership of the object, so it must not be deleted here.
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new JpgEnv);

ImagePtr decode(const std::string &bytes) {
  return zortest::decode_bytes(jpg_decode, bytes);
}

// The tests expect an empty string whenever status comes back nonzero, and opts may be null for
// the defaults.
std::string encode(zor_image_t *image, const char *opts, int *status) {
  return zortest::encode_bytes(jpg_encode, image, opts, status);
}

// PSNR in dB of component c of b against a, 8-bit peak.
double psnr(zor_image_t *a, zor_image_t *b, int c) {
  const std::vector<int32_t> sa = zortest::samples(a, c);
  const std::vector<int32_t> sb = zortest::samples(b, c);
  // Planes of different size, or none at all, score 0 dB, which is below every threshold used in
  // this file, so a lost component fails the test instead of indexing past the end.
  if (sa.size() != sb.size() || sa.empty()) {
    return 0;
  }
  double se = 0;
  for (size_t i = 0; i < sa.size(); ++i) se += double(sa[i] - sb[i]) * (sa[i] - sb[i]);
  // Identical planes would divide by zero, so they get a fixed 99 dB. Otherwise a mean squared
  // error of 1 gives 10 * log10(65025), about 48.1 dB.
  return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * sa.size() / se);
}

// A JPEG made by libjpeg itself, for inputs the codec never writes: four
// components (CMYK or YCCK), or progressive scans.
std::string libjpeg_file(J_COLOR_SPACE in, int numcmpts, J_COLOR_SPACE out, bool progressive) {
  // The order of the calls matters: the error manager must be in place before
  // jpeg_create_compress, the image fields before jpeg_set_defaults, and the output colour space
  // after it, as the defaults choose one themselves. The progressive script depends on the
  // components, so it comes last. The standard error manager ends the process on an error, so pass
  // only combinations that libjpeg accepts.
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  // A null buffer makes jpeg_mem_dest allocate one with malloc and enlarge it as needed. The
  // pointer and the size are final only after jpeg_finish_compress.
  unsigned char *mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = 16;
  cinfo.image_height = 16;
  cinfo.input_components = numcmpts;
  cinfo.in_color_space = in;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, out);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(16 * numcmpts);
  for (int y = 0; y < 16; ++y) {
    for (size_t i = 0; i < row.size(); ++i) row[i] = JSAMPLE((i * 7 + y * 13) & 0xff);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // jpeg_destroy_compress does not release the output buffer, so it is copied here and then freed
  // by hand.
  std::string bytes(reinterpret_cast<char *>(mem), size);
  free(mem);
  return bytes;
}

// The PNM samples of a binary PGM or PPM (maxval 255) as written by djpeg.
std::vector<std::vector<int32_t>> pnm_planes(const std::string &bytes) {
  // Data that does not decode gives an empty list, which then differs from the planes of any
  // decoded image.
  ImagePtr image = zortest::decode_bytes(zor_image_lookupfmtbyname("pnm")->ops.decode_, bytes);
  std::vector<std::vector<int32_t>> planes;
  for (int c = 0; image && c < zor_image_numcmpts(image.get()); ++c) {
    planes.push_back(zortest::samples(image.get(), c));
  }
  return planes;
}

std::vector<std::vector<int32_t>> planes_of(zor_image_t *image) {
  std::vector<std::vector<int32_t>> planes;
  for (int c = 0; image && c < zor_image_numcmpts(image); ++c) {
    planes.push_back(zortest::samples(image, c));
  }
  return planes;
}

TEST(JpgRoundTrip, QualityNinetyKeepsThePicture) {
  for (int numcmpts : {1, 3}) {
    SCOPED_TRACE(numcmpts);
    // 83 x 61 is a multiple of neither 8 nor 16, so the right and bottom edges end in partly
    // filled blocks and the decoder has to crop back to the true size.
    ImagePtr image = zortest::make_image(numcmpts, 83, 61, 8, false);
    int status;
    const std::string bytes = encode(image.get(), "quality=90", &status);
    ASSERT_EQ(status, 0);
    ImagePtr back = decode(bytes);
    ASSERT_TRUE(back);
    ASSERT_EQ(zor_image_numcmpts(back.get()), numcmpts);
    EXPECT_EQ(zor_image_clrspc(back.get()), numcmpts == 3 ? ZOR_CLRSPC_SRGB : ZOR_CLRSPC_SGRAY);
    for (int c = 0; c < numcmpts; ++c) {
      EXPECT_EQ(zor_image_cmpttype(back.get(), c), ZOR_IMAGE_CT_COLOR(c));
      EXPECT_EQ(zor_image_cmptwidth(back.get(), c), 83);
      EXPECT_EQ(zor_image_cmptheight(back.get(), c), 61);
      EXPECT_EQ(zor_image_cmptprec(back.get(), c), 8);
      // 37.5 dB allows a mean squared error of about 11.6, roughly 3.4 steps of 255 per sample.
      EXPECT_GE(psnr(image.get(), back.get(), c), 37.5) << "component " << c;
    }
  }
}

TEST(JpgEncode, QualityOption) {
  ImagePtr image = zortest::make_image(3, 64, 64, 8, false, Pattern::kPhoto, 3);
  struct Case {
    const char *opts;
    const char *err;
  };
  const Case kCases[] = {
      {nullptr, ""},
      {"quality=10", ""},
      {"quality=90", ""},
      {"speed=3", "warning: ignoring invalid option speed\n"},
  };
  // Filled in the order of kCases, which the indices below rely on: 0 is the default, 1 is quality
  // 10, 2 is quality 90 and 3 is the unknown option.
  std::vector<size_t> sizes;
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.opts ? k.opts : "none");
    int status;
    testing::internal::CaptureStderr();
    const std::string bytes = encode(image.get(), k.opts, &status);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), k.err);
    EXPECT_EQ(status, 0);
    sizes.push_back(bytes.size());
  }
  // The library's default is 75: between the two settings, and what an
  // unknown option leaves.
  EXPECT_LT(sizes[1], sizes[0]);
  EXPECT_GT(sizes[2], sizes[0]);
  EXPECT_EQ(sizes[3], sizes[0]);
  int status;
  // An option string that cannot be parsed fails the whole call, unlike an unknown name, which
  // only draws a warning.
  EXPECT_EQ(encode(image.get(), "=bad", &status), "");
  EXPECT_EQ(status, -1);
  // A quality that is not one of libjpeg's 1 to 100 is refused, not
  // replaced by the default or by the nearest one.
  for (const char *bad : {"quality=abc", "quality=99999999999", "quality=0", "quality=101",
                          "quality=9x", "quality="}) {
    // The list covers text without digits, a number too large for 32 bits, both values just
    // outside the range, trailing characters after a digit, and a missing value.
    SCOPED_TRACE(bad);
    testing::internal::CaptureStderr();
    EXPECT_EQ(encode(image.get(), bad, &status), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("error: ") + bad + ": expected an integer from 1 to 100\n");
    EXPECT_EQ(status, -1);
  }
}

TEST(JpgEncode, ColourSpacesAndRefusals) {
  // sYCC samples are handed over as YCbCr: Y 100, Cb 128, Cr 200 decode to
  // about (201, 49, 100), not to the same numbers taken as RGB.
  ImagePtr ycc = zortest::make_image(3, 16, 16, 8, false);
  // Only the label changes here; the samples are overwritten below, so the encoder has to act on
  // the colour space and not on the component types.
  zor_image_setclrspc(ycc.get(), ZOR_CLRSPC_SYCBCR);
  const int32_t kYcc[3] = {100, 128, 200};
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) zor_image_writecmptsample(ycc.get(), c, x, y, kYcc[c]);
    }
  }
  int status;
  testing::internal::CaptureStderr();
  ImagePtr back = decode(encode(ycc.get(), nullptr, &status));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(back);
  // With Cr 72 above its centre and Cb at its centre, R = 100 + 1.402 * 72 = 200.9, G = 100 -
  // 0.714 * 72 = 48.6 and B = 100. The tolerance of 2 leaves room for quantization and rounding.
  const int32_t kRgb[3] = {201, 49, 100};
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(zor_image_readcmptsample(back.get(), c, 8, 8), kRgb[c], 2) << c;
  }

  ImagePtr generic = zortest::make_image(3, 8, 8, 8, false);
  zor_image_setclrspc(generic.get(), ZOR_CLRSPC_GENRGB);
  ImagePtr deep = zortest::make_image(1, 8, 8, 17, false);
  ImagePtr sgnd = zortest::make_image(1, 8, 8, 8, true);
  ImagePtr untyped = zortest::make_image(1, 8, 8, 8, false);
  zor_image_setcmpttype(untyped.get(), 0, ZOR_IMAGE_CT_UNKNOWN);
  ImagePtr lab = zortest::make_image(3, 8, 8, 8, false);
  zor_image_setclrspc(lab.get(), ZOR_CLRSPC_CIELAB);
  // A second, larger component widens the bounding box past the grey one.
  ImagePtr small = zortest::make_image(1, 8, 8, 8, false);
  const zor_image_cmptparm_t big = {0, 0, 1, 1, 9, 8, 8, 0};
  // The new component is 9 samples wide against 8 for the grey one, so the grey one no longer
  // fills the image area.
  zor_image_addcmpt(small.get(), 1, &big);
  const zor_image_cmptparm_t subparm = {0, 0, 2, 1, 8, 8, 8, 0};
  ImagePtr sub(zor_image_create(1, &subparm, ZOR_CLRSPC_SGRAY));
  zor_image_setcmpttype(sub.get(), 0, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_GRAY_Y));
  const std::string geometry =
      "error: The JPG encoder cannot handle an image with this geometry.\n";
  // The image pointer is borrowed: the ImagePtr variables above own the images and have to outlive
  // the table.
  struct Case {
    const char *what;
    zor_image_t *image;
    int status;
    std::string err;
  };
  const Case kCases[] = {
      {"generic RGB", generic.get(), 0, "warning: inaccurate color\n"},
      {"17 bit", deep.get(), -1,
       "error: JPG holds 8-bit samples; 17-bit samples are beyond the 16 bits that can be scaled "
       "to them\n"},
      {"signed", sgnd.get(), -1, geometry},
      {"smaller than the bounding box", small.get(), -1, geometry},
      {"sub-sampled", sub.get(), -1, geometry},
      {"no grey component", untyped.get(), -1, "error: missing color component\n"},
      {"Lab", lab.get(), -1, "error: JPG format does not support color space\n"},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    testing::internal::CaptureStderr();
    const std::string bytes = encode(k.image, nullptr, &status);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), k.err);
    EXPECT_EQ(status, k.status);
    // Output must be present exactly when the call succeeds, so the generic RGB case still has to
    // produce a file despite its warning.
    EXPECT_EQ(bytes.empty(), k.status != 0);
  }
  // Samples that cannot be read stop the compression: no partial file.
  ImagePtr broken = zortest::make_image(1, 8, 8, 8, false);
  char store[20] = {};
  // The component's samples now come from a 20-byte store. At one byte per sample, rows 0 and 1
  // use 16 bytes and row 2 finds only 4 of its 8, hence the row number in the message. The old
  // stream is closed first because its pointer is overwritten next.
  zor_stream_close(broken->cmpts_[0]->stream_);
  broken->cmpts_[0]->stream_ = zor_stream_memopen(store, sizeof store);
  testing::internal::CaptureStderr();
  EXPECT_EQ(encode(broken.get(), nullptr, &status), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: cannot read image row 2\n");
  EXPECT_EQ(status, -1);
  // Output that cannot be written: quietly -1, for a fixed buffer as for a
  // file whose writes fail only when its buffer is flushed.
  ImagePtr grey = zortest::make_image(1, 8, 8, 8, false);
  char tiny[100];
  // 100 bytes cannot hold even the headers: for one grey component the start marker, JFIF segment,
  // quantization table and frame header already take 2 + 18 + 69 + 13 = 102.
  zor_stream_t *out = zor_stream_memopen(tiny, sizeof tiny);
  testing::internal::CaptureStderr();
  EXPECT_EQ(jpg_encode(grey.get(), out, nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  zor_stream_close(out);
  std::string err;
  EXPECT_EQ(zortest::encode_to_full(jpg_encode, grey.get(), nullptr, &err), -1);
  EXPECT_EQ(err, "");
  // libjpeg's own refusal comes back as a failure with its message.
  const zor_image_cmptparm_t wide = {0, 0, 1, 1, 70000, 1, 8, 0};
  // A single row keeps the image small while its width of 70000 exceeds libjpeg's limit of 65500,
  // so the refusal comes from the library and not from the encoder's own checks.
  ImagePtr huge(zor_image_create(1, &wide, ZOR_CLRSPC_SGRAY));
  zor_image_setcmpttype(huge.get(), 0, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_GRAY_Y));
  testing::internal::CaptureStderr();
  EXPECT_EQ(encode(huge.get(), nullptr, &status), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: JPEG library: Maximum supported image dimension is 65500 pixels\n");
  EXPECT_EQ(status, -1);
}

TEST(JpgDecode, MalformedAndTruncated) {
  ImagePtr image = zortest::make_image(3, 64, 48, 8, false);
  int status;
  const std::string good = encode(image.get(), nullptr, &status);
  ASSERT_EQ(status, 0);
  // Progressive data claiming 65000 x 65000 samples would need a 25 GB
  // coefficient buffer.
  std::string huge = libjpeg_file(JCS_RGB, 3, JCS_YCbCr, true);
  // FF C2 starts the frame header of a progressive file. After the marker come two length bytes
  // and one precision byte, so height and width, two bytes each, begin at offset 5. FD E8 is
  // 65000.
  const size_t sof = huge.find("\xff\xc2"s);
  ASSERT_NE(sof, std::string::npos);
  huge.replace(sof + 5, 4, "\xfd\xe8\xfd\xe8"s);
  std::string twelve = good;
  // FF C0 is the baseline frame header, and offset 4 is its precision byte, normally 8.
  twelve[good.find("\xff\xc0"s) + 4] = 12;
  struct Case {
    const char *what;
    std::string bytes;
    const char *err;  // start of the message
  };
  // For a file cut in the scan, libjpeg by itself only warns and fills in the missing part. Here
  // the decoder must turn that into an error and return no image.
  const Case kCases[] = {
      {"empty", "", "error: JPEG library: Empty input file"},
      {"marker only", "\xff\xd8"s, "error: JPEG library: "},
      {"cut in the header", good.substr(0, 100), "error: JPEG library: Premature end"},
      {"cut in the scan", good.substr(0, good.size() / 2), "error: JPEG library: Premature end"},
      {"not a JPEG", "\xff\xd8hello, world"s, "error: JPEG library: "},
      {"12-bit samples", twelve, "error: JPEG library: Unsupported JPEG data precision 12"},
      {"CMYK", libjpeg_file(JCS_CMYK, 4, JCS_CMYK, false),
       "error: CMYK and YCCK JPEG images are not supported\n"},
      {"YCCK", libjpeg_file(JCS_CMYK, 4, JCS_YCCK, false),
       "error: CMYK and YCCK JPEG images are not supported\n"},
      {"huge progressive", huge, "error: JPEG library: "},
  };
  const auto start = std::chrono::steady_clock::now();
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    testing::internal::CaptureStderr();
    ImagePtr back = decode(k.bytes);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(back);
    // rfind with position 0 matches only at the start of the text, so this is a prefix test; the
    // full message is printed when it fails.
    EXPECT_EQ(err.rfind(k.err, 0), 0u) << err;
  }
  // The limit covers the whole table and is there for the huge progressive case, which must be
  // turned down quickly instead of being allocated and decoded.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
  // A progressive file of sane size decodes.
  EXPECT_TRUE(decode(libjpeg_file(JCS_RGB, 3, JCS_YCbCr, true)));
  // An input stream that fails to read (a directory) fails quietly before
  // libjpeg sees any of it.
  const int fd = open(".", O_RDONLY);
  // Opening a directory read-only succeeds, and only the later reads fail, which puts the error
  // inside the stream.
  ASSERT_GE(fd, 0);
  zor_stream_t *in = zor_stream_fdopen(fd, "rb");
  ASSERT_TRUE(in);
  testing::internal::CaptureStderr();
  ImagePtr back(jpg_decode(in, nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(back);
  zor_stream_close(in);
}

TEST(JpgDecode, ValidatorAndOptions) {
  for (const std::string &sig : {"\xff\xd8"s, "\xff\xd9"s, "\xff"s, ""s}) {
    // The extra byte gives the empty signature something to read and follows the lone FF with a
    // wrong second byte.
    std::string copy = sig + "!";
    zor_stream_t *s = zor_stream_memopen(copy.data(), static_cast<int32_t>(copy.size()));
    EXPECT_EQ(jpg_validate(s), sig == "\xff\xd8"s ? 0 : -1);
    // Validation must leave the stream at its first byte, since a decoder may read it next. The
    // cast is needed because zor_stream_getc returns FF as 255, while a signed char would compare
    // as -1.
    EXPECT_EQ(zor_stream_getc(s), static_cast<unsigned char>(copy[0]));
    zor_stream_close(s);
  }
  ImagePtr image = zortest::make_image(1, 9, 7, 8, false);
  int status;
  const std::string bytes = encode(image.get(), nullptr, &status);
  testing::internal::CaptureStderr();
  // Decoding takes no notice of options: no warning appears, unlike in the encoder, and the
  // samples equal those of a plain decode.
  ImagePtr a = zortest::decode_bytes(jpg_decode, bytes, "quality=5 whatever");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(zortest::images_equal(a.get(), decode(bytes).get()));
}

// Our files are read by ImageMagick and djpeg; files cjpeg and ImageMagick
// write decode here to the samples djpeg gives.
TEST(JpgInterop, DjpegCjpegAndImageMagick) {
  if (!zortest::have_tool("djpeg") || !zortest::have_tool("cjpeg")) {
    GTEST_SKIP() << "libjpeg-turbo's djpeg or cjpeg not installed";
  }
  const bool magick = zortest::have_tool("identify") && zortest::have_tool("/usr/bin/convert");
  zortest::TempDir dir;
  auto djpeg = [&](const std::string &jpg) {
    const std::string pnm = dir.file("djpeg.pnm");
    zortest::RunResult r = zortest::run({"djpeg", "-pnm", "-outfile", pnm, jpg});
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // lambda that returns one. Each call overwrites the same djpeg.pnm, so the planes are read
    // back at once.
    EXPECT_EQ(r.status, 0) << r.err;
    return pnm_planes(zortest::read_file(pnm));
  };
  for (int numcmpts : {1, 3}) {
    SCOPED_TRACE(numcmpts);
    ImagePtr image = zortest::make_image(numcmpts, 45, 31, 8, false);
    int status;
    const std::string ours = dir.file("ours.jpg");
    zortest::write_file(ours, encode(image.get(), "quality=90", &status));
    ASSERT_EQ(status, 0);
    ImagePtr back = decode(zortest::read_file(ours));
    // The comparison is exact, so a change of DCT method or chroma upsampling in the decoder would
    // show up here.
    EXPECT_EQ(djpeg(ours), planes_of(back.get()));
    if (magick) {
      zortest::RunResult r = zortest::run({"identify", "-format", "%m %w %h %z", ours});
      EXPECT_EQ(r.out, "JPEG 45 31 8") << r.err;
      const std::string pnm = dir.file("magick.pnm");
      r = zortest::run({"/usr/bin/convert", ours, pnm});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(pnm_planes(zortest::read_file(pnm)), planes_of(back.get()));
    }
  }

  ImagePtr source = zortest::make_image(3, 50, 37, 8, false, Pattern::kPhoto, 9);
  const std::string ppm = dir.file("source.ppm");
  int status;
  zortest::write_file(ppm, zortest::encode_bytes(zor_image_lookupfmtbyname("pnm")->ops.encode_,
                                                 source.get(), nullptr, &status));
  // Together these cover default and grey output, progressive scans, restart markers with
  // optimized Huffman tables, and colour stored at full or half horizontal resolution.
  std::vector<std::vector<std::string>> writers = {
      {"cjpeg"},
      {"cjpeg", "-grayscale"},
      {"cjpeg", "-progressive", "-quality", "60"},
      {"cjpeg", "-sample", "1x1", "-optimize", "-restart", "1"},
      {"cjpeg", "-sample", "2x1,1x1,1x1", "-dct", "float"},
  };
  if (magick) {
    writers.push_back({"/usr/bin/convert", ppm, "-quality", "80"});
    writers.push_back({"/usr/bin/convert", ppm, "-colorspace", "Gray"});
    writers.push_back({"/usr/bin/convert", ppm, "-interlace", "JPEG"});
  }
  // Taken by value, as the file names are added to the argument list below.
  for (std::vector<std::string> argv : writers) {
    const std::string theirs = dir.file("theirs.jpg");
    // cjpeg names its output with -outfile and takes the input last; the convert commands already
    // hold the input and take the output last.
    if (argv[0] == "cjpeg") {
      argv.insert(argv.end(), {"-outfile", theirs, ppm});
    } else {
      argv.push_back(theirs);
    }
    SCOPED_TRACE(argv[1]);
    zortest::RunResult r = zortest::run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    ImagePtr back = decode(zortest::read_file(theirs));
    ASSERT_TRUE(back);
    EXPECT_EQ(planes_of(back.get()), djpeg(theirs));
  }
}

// Samples of 1 to 16 bits other than 8 reach libjpeg rounded from
// v * 255 / (2^prec - 1), with one warning: the file is byte for byte the one
// written from the 8-bit image of those values, and zorvik and djpeg decode it
// close to them.
TEST(JpgEncode, OtherPrecisionsAreScaledToEightBits) {
  const bool djpeg = zortest::have_tool("djpeg");
  zortest::TempDir dir;
  const std::string file = dir.file("scaled.jpg");
  const std::string pnm = dir.file("scaled.pnm");
  for (int numcmpts : {1, 3}) {
    for (int prec : {1, 4, 9, 10, 12, 16}) {
      SCOPED_TRACE(::testing::Message() << numcmpts << " prec " << prec);
      ImagePtr image = zortest::make_image(numcmpts, 45, 31, prec, false, Pattern::kPhoto, prec);
      ImagePtr scaled = zortest::make_image(numcmpts, 45, 31, 8, false);
      // The largest sample value, 15 for 4 bits, so a sample of 7 maps to 7 * 255 / 15 = 119. It
      // is odd for every precision, so v * 255 / maxval never falls exactly halfway between two
      // integers and the rule for ties cannot matter.
      const int32_t maxval = (int32_t{1} << prec) - 1;
      for (int c = 0; c < numcmpts; ++c) {
        for (int32_t y = 0; y < 31; ++y) {
          for (int32_t x = 0; x < 45; ++x) {
            const int64_t v = zor_image_readcmptsample(image.get(), c, x, y);
            zor_image_writecmptsample(scaled.get(), c, x, y, std::lround(v * 255.0 / maxval));
          }
        }
      }
      int status;
      testing::internal::CaptureStderr();
      const std::string bytes = encode(image.get(), "quality=95", &status);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: JPG holds 8-bit samples; " +
                                                            std::to_string(prec) +
                                                            "-bit samples are scaled to 8 bits\n");
      ASSERT_EQ(status, 0);
      testing::internal::CaptureStderr();
      const std::string expected = encode(scaled.get(), "quality=95", &status);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      ASSERT_EQ(status, 0);
      // Comparing inside EXPECT_TRUE keeps two binary files out of the failure message.
      EXPECT_TRUE(bytes == expected) << "the file differs from that of the scaled samples";
      ImagePtr back = decode(bytes);
      ASSERT_TRUE(back);
      ASSERT_EQ(zor_image_numcmpts(back.get()), numcmpts);
      for (int c = 0; c < numcmpts; ++c) {
        EXPECT_EQ(zor_image_cmptprec(back.get(), c), 8);
        // Two or sixteen levels make edges that JPEG smooths, the more so
        // in sub-sampled colour.
        const double least = prec >= 8 ? 36.0 : prec >= 4 ? 30.0 : 18.0;
        // Measured against the scaled image, because the source samples have another range. The 18
        // dB floor applies to 1 bit only, 30 dB to 4 bits and 36 dB to 9 bits and up.
        EXPECT_GE(psnr(scaled.get(), back.get(), c), least) << "component " << c;
      }
      if (djpeg) {
        zortest::write_file(file, bytes);
        const zortest::RunResult r = zortest::run({"djpeg", "-pnm", "-outfile", pnm, file});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(pnm_planes(zortest::read_file(pnm)), planes_of(back.get()));
      }
    }
  }
  // The skip comes last, so all checks that do not need djpeg have already run and their failures
  // still count.
  if (!djpeg) {
    GTEST_SKIP() << "checked by zorvik only: libjpeg-turbo's djpeg missing";
  }
}

TEST(JpgProbe, ZorprobeNamesTheFormat) {
  ImagePtr image = zortest::make_image(3, 45, 31, 8, false);
  int status;
  const std::string bytes = encode(image.get(), nullptr, &status);
  ASSERT_EQ(status, 0);
  const zortest::RunResult r = zortest::run({zortest::program("zorprobe")}, bytes);
  EXPECT_EQ(r.status, 0) << r.err;
  // The fields are format, components, width, height and bits per sample, then the raw size: 3 *
  // 45 * 31 = 4185 bytes.
  EXPECT_EQ(r.out, "jpg 3 45 31 8 4185\n");
}

}  // namespace
