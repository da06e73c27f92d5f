// Rate control on the shared photograph: every budget holds for the whole
// code stream in both modes, and a layered stream cut after any layer is a
// valid stream of about that layer's size. Prints the share of each budget
// used and the quality reached, and compares the irreversible encoding at
// rate 0.05 with opj_compress at the same size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "jp2/jp2_cod.h"
#include "jpc/jpc_cod.h"
#include "jpc/jpc_enc.h"
#include "pnm/pnm_cod.h"
#include "zortest.h"
#include "zortest_image.h"

namespace {

const int64_t kRawSize = 1953LL * 1301 * 3;

zortest::ImagePtr photo() {
  const std::string path = zortest::shared_dir() + "/bench/photo_rgb.ppm";
  FILE *fp = fopen(path.c_str(), "rb");
  if (!fp) {
    return nullptr;
  }
  fclose(fp);
  return zortest::decode_bytes(pnm_decode, zortest::read_file(path));
}

// PSNR over all samples of all components, peak 255.
double psnr(zor_image_t *a, zor_image_t *b) {
  double sum = 0;
  size_t n = 0;
  for (int c = 0; c < 3; ++c) {
    std::vector<int32_t> x = zortest::samples(a, c);
    std::vector<int32_t> y = zortest::samples(b, c);
    EXPECT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      double d = x[i] - y[i];
      sum += d * d;
    }
    n += x.size();
  }
  return sum == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sum);
}

std::string encode(zor_image_t *image, const std::string &opts) {
  int status = -1;
  std::string bytes = zortest::encode_bytes(jpc_encode, image, opts.c_str(), &status);
  EXPECT_EQ(status, 0) << opts;
  return bytes;
}

TEST(JpcRate, BudgetsHoldInBothModes) {
  zortest::ImagePtr image = photo();
  if (!image) {
    GTEST_SKIP() << "no shared photograph in " << zortest::shared_dir() << "/bench";
  }
  const double kRates[] = {0.5, 0.1, 0.05, 0.02, 0.01};
  printf("%-5s %6s %10s %10s %8s %8s\n", "mode", "rate", "budget", "bytes", "used", "PSNR");
  for (const char *mode : {"int", "real"}) {
    // Without a budget every pass is kept: no budget needs more than that.
    const double full =
        static_cast<double>(encode(image.get(), std::string("mode=") + mode + " rate=1").size());
    double lastpsnr = INFINITY;
    for (double rate : kRates) {
      const std::string opts = std::string("mode=") + mode + " rate=" + std::to_string(rate);
      const std::string bytes = encode(image.get(), opts);
      const int64_t budget = static_cast<int64_t>(rate * static_cast<double>(kRawSize));
      EXPECT_LE(static_cast<int64_t>(bytes.size()), budget) << opts;
      zortest::ImagePtr decoded = zortest::decode_bytes(jpc_decode, bytes);
      ASSERT_TRUE(decoded) << opts;
      const double q = psnr(image.get(), decoded.get());
      printf("%-5s %6.2f %10lld %10zu %7.1f%% %8.2f\n", mode, rate, static_cast<long long>(budget),
             bytes.size(), 100.0 * static_cast<double>(bytes.size()) / static_cast<double>(budget),
             q);
      // Smaller budgets cost quality, and a budget is well used: at least
      // 90%, unless all passes fit.
      EXPECT_LT(q, lastpsnr) << opts;
      EXPECT_GE(static_cast<double>(bytes.size()),
                std::min(0.9 * static_cast<double>(budget), 0.99 * full))
          << opts;
      lastpsnr = q;
    }
  }
}

uint32_t be32(const std::string &b, size_t at) {
  return (uint32_t{static_cast<uint8_t>(b[at])} << 24) |
         (uint32_t{static_cast<uint8_t>(b[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[at + 2])} << 8) | static_cast<uint8_t>(b[at + 3]);
}

// Every layer of a single-tile stream ends where the next layer's first SOP
// marker segment begins (layer progression, numbered packets); the stream
// cut there, with the tile-part length mended and EOC appended, must decode.
TEST(JpcRate, LayeredStreamsTruncateAtEveryLayer) {
  zortest::ImagePtr image = photo();
  if (!image) {
    GTEST_SKIP() << "no shared photograph in " << zortest::shared_dir() << "/bench";
  }
  const double kLayerRates[] = {0.005, 0.01, 0.02, 0.05, 0.1};
  const bool opj = zortest::have_tool("opj_decompress");
  zortest::TempDir dir;
  for (const char *mode : {"int", "real"}) {
    const std::string opts =
        std::string("mode=") + mode + " sop numrlvls=6 ilyrrates=0.005,0.01,0.02,0.05 rate=0.1";
    const std::string bytes = encode(image.get(), opts);
    const size_t sot = bytes.find("\xff\x90");
    ASSERT_NE(sot, std::string::npos);
    // One tile-part; packets per layer: 3 components x 6 levels x 1 precinct.
    const int kPacketsPerLayer = 3 * 6;
    std::vector<size_t> sops;
    for (size_t at = bytes.find("\xff\x91\x00\x04", sot); at != std::string::npos;
         at = bytes.find("\xff\x91\x00\x04", at + 6)) {
      const unsigned seqno =
          (static_cast<uint8_t>(bytes[at + 4]) << 8) | static_cast<uint8_t>(bytes[at + 5]);
      if (seqno == sops.size()) {
        sops.push_back(at);
      }
    }
    ASSERT_EQ(sops.size(), 5u * kPacketsPerLayer);
    double lastpsnr = 0;
    for (int k = 0; k < 5; ++k) {
      const size_t cut =
          k < 4 ? sops[static_cast<size_t>((k + 1) * kPacketsPerLayer)] : bytes.size() - 2;
      std::string part = bytes.substr(0, cut) + "\xff\xd9";
      const uint32_t len = static_cast<uint32_t>(cut - sot);
      for (int i = 0; i < 4; ++i) {
        part[sot + 6 + static_cast<size_t>(i)] = static_cast<char>(len >> (24 - 8 * i));
      }
      ASSERT_EQ(be32(part, sot + 6), len);
      // Budgets count the tile data only: the main header and EOC come on top.
      EXPECT_LE(static_cast<double>(part.size()),
                kLayerRates[k] * static_cast<double>(kRawSize) + static_cast<double>(sot) + 2)
          << mode << " layer " << k;
      zortest::ImagePtr decoded = zortest::decode_bytes(jpc_decode, part);
      ASSERT_TRUE(decoded) << mode << " layer " << k;
      if (opj) {
        // An independent decoder takes the cut stream as it stands, too.
        zortest::write_file(dir.file("cut.j2k"), part);
        zortest::RunResult r =
            zortest::run({"opj_decompress", "-i", dir.file("cut.j2k"), "-o", dir.file("cut.ppm")});
        EXPECT_EQ(r.status, 0) << mode << " layer " << k << ": " << r.err;
      }
      const double q = psnr(image.get(), decoded.get());
      EXPECT_GT(q, lastpsnr) << mode << " layer " << k;
      lastpsnr = q;
    }
  }
}

// The number of layers that the COD segment of a code stream (found after
// SOC and SIZ, inside a JP2 file too) announces; -1 without one.
int codnumlyrs(const std::string &b) {
  size_t at = b.find("\xff\x4f\xff\x51");
  if (at == std::string::npos) {
    return -1;
  }
  for (at += 2; at + 8 <= b.size();) {
    const unsigned marker = (static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]);
    const unsigned len = (static_cast<uint8_t>(b[at + 2]) << 8) | static_cast<uint8_t>(b[at + 3]);
    if (marker == 0xff52) {
      return (static_cast<uint8_t>(b[at + 6]) << 8) | static_cast<uint8_t>(b[at + 7]);
    }
    if (marker == 0xff90 || len < 2) {
      return -1;
    }
    at += 2 + len;
  }
  return -1;
}

// Layer-rate sets through the whole encoder, as code stream and as JP2:
// valid sets are accepted whatever rounding to bytes and the JP2 overhead
// do to them; rates that end on one byte budget make one layer, with a
// warning, and the stream says so; invalid sets are still refused.
TEST(JpcRate, LayerRateSets) {
  const std::string kMerged01 =
      "warning: layers 0 and 1 have the same byte budget (0 bytes); they are coded as one layer\n";
  const std::string kMerged12 =
      "warning: layers 1 and 2 have the same byte budget (0 bytes); they are coded as one layer\n";
  const std::string kEmpty = "warning: empty layer generated\n";
  const std::string kAbove =
      "warning: intermediate layer rates must be less than overall rate\n"
      "invalid JP encoder options\n";
  const std::string kOrder =
      "intermediate layer rates must increase monotonically\n"
      "invalid JP encoder options\n";
  struct Case {
    const char *what;
    int size;  // of a square RGB image
    bool jp2;
    const char *opts;
    int numlyrs;      // in COD; 0: refused
    std::string err;  // the messages, or their start when ending in "("
    int64_t budget;   // bytes the whole output must fit in; 0: not attainable
  };
  const Case kCases[] = {
      {"increasing, below the overall rate", 64, false, "rate=0.5 ilyrrates=0.1,0.2", 3, "", 6144},
      {"the same in JP2", 64, true, "rate=0.5 ilyrrates=0.1,0.2", 3, "", 6144},
      {"four tiles, real mode", 64, true,
       "mode=real rate=0.2 tilewidth=32 tileheight=32 ilyrrates=0.05,0.1", 3, "", 2457},
      // The 0.1 layer is bounded by what the headers leave of the overall
      // budget and ends on it.
      {"last rate equal to the overall rate", 64, true, "rate=0.1 ilyrrates=0.05,0.1", 2,
       "warning: layers 1 and 2 have the same byte budget (", 1228},
      // 1/8192 and 2/8192 of a 768-byte image are 0 bytes each.
      {"two rates on one byte count", 16, false, "ilyrrates=0.0001220703125,0.000244140625", 2,
       kMerged01 + kEmpty, 0},
      // 0.1 of 768 bytes is less than the JP2 overhead (85 bytes): every
      // layer's budget is 0.
      {"JP2 overhead above the budget", 16, true, "rate=0.1 ilyrrates=0.01,0.05", 1,
       kMerged01 + kMerged12 + kEmpty, 0},
      {"decreasing", 64, false, "rate=0.5 ilyrrates=0.2,0.1", 0, kOrder, 0},
      {"repeated", 64, true, "rate=0.5 ilyrrates=0.1,0.1", 0, kOrder, 0},
      {"above the overall rate", 64, false, "rate=0.1 ilyrrates=0.05,0.2", 0, kAbove, 0},
      {"above the overall rate in JP2", 16, true, "rate=0.1 ilyrrates=0.11", 0, kAbove, 0},
  };
  const bool opj = zortest::have_tool("opj_decompress");
  zortest::TempDir dir;
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.opts + (c.jp2 ? " (JP2)" : ""));
    zortest::ImagePtr image = zortest::make_image(3, c.size, c.size, 8, false);
    ASSERT_TRUE(image);
    int status = -1;
    testing::internal::CaptureStderr();
    const std::string bytes =
        zortest::encode_bytes(c.jp2 ? jp2_encode : jpc_encode, image.get(), c.opts, &status);
    const std::string err = testing::internal::GetCapturedStderr();
    if (!c.err.empty() && c.err.back() == '(') {
      EXPECT_EQ(err.substr(0, c.err.size()), c.err);
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      EXPECT_EQ(err, c.err);
    }
    EXPECT_EQ(status, c.numlyrs ? 0 : -1);
    if (c.numlyrs == 0 || status != 0) {
      continue;
    }
    EXPECT_EQ(codnumlyrs(bytes), c.numlyrs);
    if (c.budget) {
      EXPECT_LE(static_cast<int64_t>(bytes.size()), c.budget);
    }
    zortest::ImagePtr back = zortest::decode_bytes(c.jp2 ? jp2_decode : jpc_decode, bytes);
    EXPECT_TRUE(back);
    if (opj) {
      zortest::write_file(dir.file(c.jp2 ? "x.jp2" : "x.j2k"), bytes);
      const zortest::RunResult r = zortest::run(
          {"opj_decompress", "-i", dir.file(c.jp2 ? "x.jp2" : "x.j2k"), "-o", dir.file("x.ppm")});
      EXPECT_EQ(r.status, 0) << r.err;
    }
  }
}

// Packet headers are written for every layer, even an empty one, so many
// layers or many small tiles can need more than a budget that each layer
// keeps. The whole stream still fits: layers whose headers cannot fit are
// merged (with a warning), every layer leaves room for the headers of the
// layers after it, and a tile too small for its headers takes them from the
// others. Every stream decodes, in zorvik and in opj_decompress.
TEST(JpcRate, ManyLayersAndSmallTilesStayWithinTheBudget) {
  std::string rates200;
  for (int i = 1; i <= 200; ++i) {
    rates200 += (i > 1 ? "," : "") + std::to_string(0.0004 * i);
  }
  std::string rates20;
  for (int i = 1; i <= 20; ++i) {
    rates20 += (i > 1 ? "," : "") + std::to_string(0.004 * i);
  }
  struct Case {
    const char *what;
    int w, h;
    double rate;
    std::string opts;
    bool merged;  // a warning that layers were merged
  };
  const Case kCases[] = {
      {"201 layers", 64, 64, 0.1, "rate=0.1 ilyrrates=" + rates200, true},
      {"21 layers", 64, 64, 0.1, "rate=0.1 ilyrrates=" + rates20, false},
      {"201 layers with SOP and EPH", 96, 80, 0.2, "sop eph rate=0.2 ilyrrates=" + rates200, true},
      {"small tiles, SOP", 45, 38, 0.5,
       "tilewidth=16 tileheight=16 numrlvls=3 sop prg=lrcp rate=0.5 ilyrrates=0.01,0.05", true},
      {"small tiles, three layers", 45, 38, 0.5,
       "tilewidth=16 tileheight=16 numrlvls=3 sop prg=lrcp rate=0.5 ilyrrates=0.14,0.26", false},
      {"small tiles, one layer", 45, 38, 0.3,
       "tilewidth=16 tileheight=16 numrlvls=3 sop prg=lrcp rate=0.3", false},
      {"edge tiles of 5 columns, real mode", 69, 40, 0.1,
       "mode=real tilewidth=32 tileheight=32 rate=0.1 ilyrrates=0.02,0.05", true},
  };
  const bool opj = zortest::have_tool("opj_decompress");
  zortest::TempDir dir;
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.opts.substr(0, 80));
    zortest::ImagePtr image = zortest::make_image(3, c.w, c.h, 8, false);
    ASSERT_TRUE(image);
    int status = -1;
    testing::internal::CaptureStderr();
    const std::string bytes = zortest::encode_bytes(jpc_encode, image.get(), c.opts.c_str(), &status);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, 0) << err;
    const int64_t budget = static_cast<int64_t>(c.rate * c.w * c.h * 3);
    EXPECT_LE(static_cast<int64_t>(bytes.size()), budget);
    EXPECT_EQ(err.find("are coded as") != std::string::npos, c.merged) << err;
    zortest::ImagePtr back = zortest::decode_bytes(jpc_decode, bytes);
    EXPECT_TRUE(back);
    if (opj) {
      zortest::write_file(dir.file("x.j2k"), bytes);
      const zortest::RunResult r =
          zortest::run({"opj_decompress", "-i", dir.file("x.j2k"), "-o", dir.file("x.ppm")});
      EXPECT_EQ(r.status, 0) << r.err;
    }
  }
}

// The numbers for the README: zorvik's quality at rate 0.05 in real mode,
// and opj_compress's irreversible coding at the same file size.
TEST(JpcRate, QualityAgainstOpjCompressAtTheSameSize) {
  zortest::ImagePtr image = photo();
  if (!image) {
    GTEST_SKIP() << "no shared photograph in " << zortest::shared_dir() << "/bench";
  }
  if (!zortest::have_tool("opj_compress") || !zortest::have_tool("opj_decompress")) {
    GTEST_SKIP() << "opj_compress or opj_decompress not installed";
  }
  const std::string bytes = encode(image.get(), "mode=real rate=0.05");
  zortest::ImagePtr ours = zortest::decode_bytes(jpc_decode, bytes);
  ASSERT_TRUE(ours);
  const double ourpsnr = psnr(image.get(), ours.get());

  zortest::TempDir dir;
  const std::string j2k = dir.file("opj.j2k");
  const std::string ppm = dir.file("opj.ppm");
  const double ratio = static_cast<double>(kRawSize) / static_cast<double>(bytes.size());
  zortest::RunResult r =
      zortest::run({"opj_compress", "-i", zortest::shared_dir() + "/bench/photo_rgb.ppm", "-o", j2k,
                    "-I", "-r", std::to_string(ratio)});
  ASSERT_EQ(r.status, 0) << r.err;
  r = zortest::run({"opj_decompress", "-i", j2k, "-o", ppm});
  ASSERT_EQ(r.status, 0) << r.err;
  zortest::ImagePtr theirs = zortest::decode_bytes(pnm_decode, zortest::read_file(ppm));
  ASSERT_TRUE(theirs);
  const double theirpsnr = psnr(image.get(), theirs.get());
  const size_t theirsize = zortest::read_file(j2k).size();
  printf(
      "rate 0.05 real mode: zorvik %zu bytes, PSNR %.2f dB; opj_compress -I %zu bytes, "
      "PSNR %.2f dB\n",
      bytes.size(), ourpsnr, theirsize, theirpsnr);
  // Both encoders optimise the same measure over the same transform; zorvik
  // must not fall far behind.
  EXPECT_GT(ourpsnr, theirpsnr - 1.5);
}

}  // namespace
