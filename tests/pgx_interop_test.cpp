// PGX files exchanged with other programs: signed files that zorvik writes
// read back in opj_compress and grk_compress, PGX decodes of opj_decompress
// and grk_decompress and the reference decodes of the conformance suite read
// back in zorvik's reader, each checked sample by sample.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "jpc/jpc_cod.h"
#include "jpc/jpc_enc.h"
#include "pgx/pgx_cod.h"
#include "refimage.h"
#include "zortest.h"
#include "zortest_image.h"

namespace {

using zortest::ImagePtr;

// A signed grey image whose samples cover the whole range, negative ones
// included.
ImagePtr signed_image(int prec) {
  return zortest::make_image(1, 64, 48, prec, true, zortest::Pattern::kRandom,
                             static_cast<uint32_t>(prec));
}

std::vector<int64_t> wide(const std::vector<int32_t> &v) {
  return std::vector<int64_t>(v.begin(), v.end());
}

// Encodes a zorvik-written signed PGX file with another program, lossless by
// default, and decodes the stream with zorvik (and, for opj_compress, with
// opj_decompress too).
TEST(PgxInterop, SignedFilesReadBackInOtherEncoders) {
  const char *kTools[] = {"opj_compress", "grk_compress"};
  bool any = false;
  for (const char *tool : kTools) {
    if (!zortest::have_tool(tool)) {
      continue;
    }
    any = true;
    for (int prec : {8, 12, 16}) {
      SCOPED_TRACE(std::string(tool) + " prec " + std::to_string(prec));
      ImagePtr image = signed_image(prec);
      ASSERT_TRUE(image);
      const std::vector<int32_t> orig = zortest::samples(image.get(), 0);
      ASSERT_LT(*std::min_element(orig.begin(), orig.end()), -(1 << (prec - 2)));
      int status;
      const std::string pgx = zortest::encode_bytes(pgx_encode, image.get(), nullptr, &status);
      ASSERT_EQ(status, 0);
      zortest::TempDir dir;
      zortest::write_file(dir.file("in.pgx"), pgx);
      zortest::RunResult r =
          zortest::run({tool, "-i", dir.file("in.pgx"), "-o", dir.file("x.j2k")});
      ASSERT_EQ(r.status, 0) << r.err;
      ImagePtr ours = zortest::decode_bytes(jpc_decode, zortest::read_file(dir.file("x.j2k")));
      ASSERT_TRUE(ours);
      ASSERT_EQ(zor_image_cmptsgnd(ours.get(), 0), 1);
      const int got = zor_image_cmptprec(ours.get(), 0);
      std::vector<int64_t> expect = wide(orig);
      if (std::string(tool) == "opj_compress") {
        // opj_compress takes the precision from the largest sample rather
        // than from the header, one bit short for signed data, and the
        // decoders clamp to it. Every sample inside that range, a quarter of
        // them negative, must still come back as it was written.
        ASSERT_GE(got, prec - 1);
        ASSERT_LE(got, prec);
        const int64_t lo = -(int64_t{1} << (got - 1)), hi = (int64_t{1} << (got - 1)) - 1;
        for (int64_t &v : expect) {
          v = std::clamp(v, lo, hi);
        }
      } else {
        EXPECT_EQ(got, prec);
      }
      EXPECT_EQ(wide(zortest::samples(ours.get(), 0)), expect);
      if (std::string(tool) == "opj_compress" && zortest::have_tool("opj_decompress")) {
        r = zortest::run({"opj_decompress", "-i", dir.file("x.j2k"), "-o", dir.file("out.pgx")});
        ASSERT_EQ(r.status, 0) << r.err;
        zortest::RefPlane plane;
        std::string why;
        ASSERT_TRUE(zortest::read_pgx(dir.file("out_0.pgx"), &plane, &why)) << why;
        EXPECT_TRUE(plane.sgnd);
        EXPECT_EQ(plane.samples, expect);
      }
    }
  }
  if (!any) {
    GTEST_SKIP() << "neither opj_compress nor grk_compress is installed";
  }
}

// Signed PGX decodes written by other programs (sign-extended words) read
// back in zorvik's reader as the samples zorvik coded.
TEST(PgxInterop, OtherDecodersFilesReadBackInZorvik) {
  const char *kTools[] = {"opj_decompress", "grk_decompress"};
  bool any = false;
  for (const char *tool : kTools) {
    if (!zortest::have_tool(tool)) {
      continue;
    }
    any = true;
    for (int prec : {8, 12, 16}) {
      SCOPED_TRACE(std::string(tool) + " prec " + std::to_string(prec));
      ImagePtr image = signed_image(prec);
      ASSERT_TRUE(image);
      int status;
      const std::string stream = zortest::encode_bytes(jpc_encode, image.get(), nullptr, &status);
      ASSERT_EQ(status, 0);
      zortest::TempDir dir;
      zortest::write_file(dir.file("x.j2k"), stream);
      const zortest::RunResult r =
          zortest::run({tool, "-i", dir.file("x.j2k"), "-o", dir.file("out.pgx")});
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string pgx = zortest::read_file(dir.file("out_0.pgx"));
      ImagePtr back = zortest::decode_bytes(pgx_decode, pgx);
      ASSERT_TRUE(back) << pgx.substr(0, pgx.find('\n'));
      EXPECT_TRUE(zortest::images_equal(image.get(), back.get()));
    }
  }
  if (!any) {
    GTEST_SKIP() << "neither opj_decompress nor grk_decompress is installed";
  }
}

// Every reference decode of the conformance suite ("PG ML +8 ...",
// "PG ML -12 ...", "PG ML 12 ...") reads in zorvik's reader as in the
// tests' own reader.
TEST(PgxInterop, ConformanceReferenceDecodesRead) {
  const std::string dir = zortest::conformance_dir() + "/reference";
  DIR *d = opendir(dir.c_str());
  if (!d) {
    GTEST_SKIP() << "no conformance reference decodes in " << dir;
  }
  std::vector<std::string> names;
  while (const dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pgx") == 0) {
      names.push_back(name);
    }
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  ASSERT_FALSE(names.empty());
  bool nosign = false, glued = false, negative = false;
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    const std::string bytes = zortest::read_file(dir + "/" + name);
    const std::string header = bytes.substr(0, bytes.find('\n'));
    nosign = nosign || header.find_first_of("+-") == std::string::npos;
    glued =
        glued || header.find("-1") != std::string::npos || header.find("+8") != std::string::npos;
    zortest::RefPlane ref;
    std::string why;
    ASSERT_TRUE(zortest::read_pgx(dir + "/" + name, &ref, &why)) << why;
    ImagePtr image = zortest::decode_bytes(pgx_decode, bytes);
    ASSERT_TRUE(image) << header;
    EXPECT_EQ(zor_image_cmptwidth(image.get(), 0), ref.width);
    EXPECT_EQ(zor_image_cmptheight(image.get(), 0), ref.height);
    EXPECT_EQ(zor_image_cmptprec(image.get(), 0), ref.prec);
    EXPECT_EQ(zor_image_cmptsgnd(image.get(), 0) != 0, ref.sgnd);
    const std::vector<int64_t> got = wide(zortest::samples(image.get(), 0));
    EXPECT_TRUE(got == ref.samples) << header;
    negative = negative || std::any_of(got.begin(), got.end(), [](int64_t v) { return v < 0; });
  }
  // The folder shows the header forms this test is about.
  EXPECT_TRUE(nosign);
  EXPECT_TRUE(glued);
  EXPECT_TRUE(negative);
}

}  // namespace
