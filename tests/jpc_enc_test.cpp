/*
 * Checks the encoder from the inside: how option strings become coding parameters, how a tile is
 * divided into levels, bands, precincts and code blocks, and which markers the driver writes.
 * Small synthetic images with a known sample formula feed the three groups of tests. The option
 * tests call cp_create through a helper that captures its messages, the tile tests build a tile
 * from those parameters and the same image, and the driver tests run the whole of jpc_encode into
 * memory. Messages are compared as exact text in the option tests, so a reworded message needs its
 * expectation changed too.
 */
#include "jpc/jpc_enc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "jpc/jpc_cod.h"
#include "jpc/jpc_cs.h"
#include "jpc/jpc_t1cod.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_image.h"
#include "zorvik/zor_malloc.h"
#include "zorvik/zor_stream.h"
#include "zorvik/zor_version.h"

namespace {

// Filled by position throughout, so the member order must stay as it is: {1, 0, 2, 1, 4, 4, 8, 0}
// is a component starting at x = 1, with a horizontal step of 2, 4 x 4 samples, 8 bits, unsigned.
struct CmptSpec {
  int32_t tlx, tly, hstep, vstep, width, height, prec, sgnd;
};

// An image whose sample (x, y) of component c is fill(x, y, c).
zor_image_t *make_image(
    const std::vector<CmptSpec> &cmpts, int clrspc,
    const std::function<int32_t(int, int, int)> &fill = [](int x, int y, int c) {
      // The mask keeps values in 0 to 127, which fits 8-bit samples with or without a sign. The
      // tile tests repeat this formula to check what was read, so both must change together.
      return (x * 7 + y * 3 + c * 11) & 0x7f;
    }) {
  std::vector<zor_image_cmptparm_t> parms;
  for (const CmptSpec &s : cmpts) {
    parms.push_back({s.tlx, s.tly, s.hstep, s.vstep, s.width, s.height, s.prec, s.sgnd});
  }
  zor_image_t *image = zor_image_create(static_cast<int>(parms.size()), parms.data(), clrspc);
  // Returns null instead of asserting, since a function with a result cannot use ASSERT_TRUE. A
  // returned image belongs to the caller, who puts it in an ImagePtr.
  if (!image) {
    return nullptr;
  }
  // Positions count samples within the component, not points of the reference grid: a component
  // with step 2 and width 5 gets x = 0 to 4.
  for (size_t c = 0; c < cmpts.size(); ++c) {
    for (int y = 0; y < cmpts[c].height; ++y) {
      for (int x = 0; x < cmpts[c].width; ++x) {
        zor_image_writecmptsample(image, static_cast<int>(c), x, y,
                                  fill(x, y, static_cast<int>(c)));
      }
    }
  }
  return image;
}

// Three equal components marked as sRGB, which is what the colour transform asks for. With 8-bit
// samples the raw size is 3 * w * h bytes, so 100 x 100 gives the 30000 that the rate tests build
// on.
zor_image_t *rgb_image(int w, int h) {
  return make_image({{0, 0, 1, 1, w, h, 8, 0}, {0, 0, 1, 1, w, h, 8, 0}, {0, 0, 1, 1, w, h, 8, 0}},
                    ZOR_CLRSPC_SRGB);
}

struct ImageDeleter {
  void operator()(zor_image_t *image) const { zor_image_destroy(image); }
};
using ImagePtr = std::unique_ptr<zor_image_t, ImageDeleter>;

// Lets a test leave early through a failed ASSERT without leaking the parameters.
struct CpDeleter {
  void operator()(jpc_enc_cp_t *cp) const { jpc_enc_cp_destroy(cp); }
};
using CpPtr = std::unique_ptr<jpc_enc_cp_t, CpDeleter>;

// cp_create on the image with its messages captured.
CpPtr make_cp(zor_image_t *image, const char *opts, std::string *err) {
  // The capture must end before this function returns, as Google Test allows one stderr capture at
  // a time. The string is overwritten on each call, so a test can reuse one for several cases.
  testing::internal::CaptureStderr();
  jpc_enc_cp_t *cp = cp_create(opts, image);
  *err = testing::internal::GetCapturedStderr();
  // Null when cp_create rejects the options or the image; the reason is then in err.
  return CpPtr(cp);
}

// ---------------------------------------------------------------------------
// Options and coding parameters.

TEST(JpcEncOptions, DefaultsForAnRgbImage) {
  ImagePtr image(rgb_image(100, 100));
  std::string err;
  // Null options are accepted like an empty string and give the defaults.
  CpPtr cp = make_cp(image.get(), nullptr, &err);
  ASSERT_TRUE(cp);
  EXPECT_EQ(err, "");
  EXPECT_EQ(cp->numtiles, 1u);
  // With no tile size given, one tile covers the whole image.
  EXPECT_EQ(cp->tilewidth, 100u);
  EXPECT_EQ(cp->tileheight, 100u);
  // Six resolution levels mean five wavelet decompositions.
  EXPECT_EQ(cp->tccp.maxrlvls, 6);
  // Sizes are stored as powers of two: exponent 6 is a 64-sample code block side.
  EXPECT_EQ(cp->tccp.cblkwidthexpn, 6u);
  EXPECT_EQ(cp->tccp.cblkheightexpn, 6u);
  EXPECT_EQ(cp->tccp.csty, 0);
  // Exponent 15 is 32768, the largest precinct side. At that size csty stays 0, as no precinct
  // sizes need to be written.
  EXPECT_EQ(cp->tccp.prcwidthexpns[5], 15u);
  // Integer mode goes with the reversible filter and the reversible colour transform; the
  // real-mode cases below expect a different pair.
  EXPECT_EQ(cp->tcp.intmode, 1);
  EXPECT_EQ(cp->tccp.qmfbid, JPC_COX_RFT);
  EXPECT_EQ(cp->tcp.mctid, JPC_MCT_RCT);
  EXPECT_EQ(cp->tcp.numlyrs, 1u);
  // No budget at all, which is what keeps the default stream lossless; a budget equal to the raw
  // size would not be the same thing.
  EXPECT_EQ(cp->totalsize, JPC_ENC_NOLIMIT);
  EXPECT_EQ(cp->numgbits, 2);
  EXPECT_EQ(cp->tcp.prg, JPC_PRG_LRCP);
  EXPECT_EQ(cp->tccp.cblksty, 0);
  // 100 * 100 samples * 3 components * 1 byte.
  EXPECT_EQ(cp->rawsize, 30000u);
}

// Each case: the options on the 100 x 100 sRGB image (raw size 30000), the
// exact messages, and for accepted options a check of the parameters.
struct OptCase {
  // Also serves as the trace label, so it names the failing row.
  const char *opts;
  // Whether cp_create returns parameters. It is independent of err, because some options are
  // accepted with a warning.
  bool ok;
  // Compared with everything written to stderr, so an empty string demands silence.
  const char *err;
  // Run only when parameters were made; nullptr where there is nothing to inspect.
  std::function<void(const jpc_enc_cp_t *)> check;
};

// The accepted values of rate, as its messages give them.
#define RATE_WHAT                                                                               \
  ": expected a fraction of the raw size (such as 0.05; 1 or more keeps every pass) or a byte " \
  "count (such as 1000B)\n"
// Meant to follow a literal such as "error: ilyrrates=1e300": adjacent string literals are joined,
// so the value stays visible in each row and the shared tail is written once.
#define ILYR_WHAT \
  ": expected rates separated by commas, each a fraction of the raw size (such as 0.01,0.05)\n"

// Byte budgets follow from the raw size of 30000: rate=0.5 gives 15000 and ratio=20 gives 30000 /
// 20 = 1500. When an option is repeated, or rate and ratio are both given, the last one wins, as
// the rows with both orders show.
const OptCase kOptCases[] = {
    // Real mode without a budget keeps every pass.
    {"mode=real", true, "",
     [](auto *cp) {
       // Choosing real mode changes the filter and the colour transform together, even though no
       // rate is given.
       EXPECT_EQ(cp->totalsize, JPC_ENC_NOLIMIT);
       EXPECT_EQ(cp->tccp.qmfbid, JPC_COX_NS);
       EXPECT_EQ(cp->tcp.mctid, JPC_MCT_ICT);
     }},
    {"rate=0.5", true, "", [](auto *cp) { EXPECT_EQ(cp->totalsize, 15000u); }},
    {"rate=1000B", true, "", [](auto *cp) { EXPECT_EQ(cp->totalsize, 1000u); }},
    {"rate=1000b", true, "", [](auto *cp) { EXPECT_EQ(cp->totalsize, 1000u); }},
    // A budget of the raw size would make a lossless stream lossy: a rate
    // of 1 or more sets none.
    {"rate=1", true, "", [](auto *cp) { EXPECT_EQ(cp->totalsize, JPC_ENC_NOLIMIT); }},
    {"rate=0.99999", true, "", [](auto *cp) { EXPECT_EQ(cp->totalsize, 29999u); }},
    {"rate=2", true, "warning: rate=2 keeps the whole image; 2:1 is rate=0.5\n",
     [](auto *cp) { EXPECT_EQ(cp->totalsize, JPC_ENC_NOLIMIT); }},
    {"rate=20 _jp2overhead=100", true,
     "warning: rate=20 keeps the whole image; 20:1 is rate=0.05\n",
     [](auto *cp) { EXPECT_EQ(cp->totalsize, JPC_ENC_NOLIMIT); }},
    {"rate=50000B", true, "warning: specified rate is unreasonably large (50000 > 30000)\n",
     [](auto *cp) { EXPECT_EQ(cp->totalsize, 50000u); }},
    // ratio=R is rate=1/R.
    {"ratio=20", true, "", [](auto *cp) { EXPECT_EQ(cp->totalsize, 1500u); }},
    {"ratio=1", true, "", [](auto *cp) { EXPECT_EQ(cp->totalsize, JPC_ENC_NOLIMIT); }},
    {"rate=0.5 ratio=10", true, "", [](auto *cp) { EXPECT_EQ(cp->totalsize, 3000u); }},
    {"ratio=10 rate=0.5", true, "", [](auto *cp) { EXPECT_EQ(cp->totalsize, 15000u); }},
    {"ratio=4 ilyrrates=0.1,0.2", true, "",
     [](auto *cp) {
       // Two intermediate rates and the final layer make three. The final layer's budget is the
       // overall one, 30000 / 4 = 7500.
       ASSERT_EQ(cp->tcp.numlyrs, 3u);
       EXPECT_EQ(cp->tcp.lyrbudgets[2], 7500u);
     }},
    {"ratio=0.5", false,
     "error: ratio=0.5: expected a compression ratio of at least 1 (such as 20 for 20:1)\n",
     nullptr},
    {"ratio=20:1", false,
     "error: ratio=20:1: expected a compression ratio of at least 1 (such as 20 for 20:1)\n",
     nullptr},
    {"rate=0.5 _jp2overhead=100", true, "", [](auto *cp) { EXPECT_EQ(cp->totalsize, 14900u); }},
    {"rate=0.5 _jp2overhead=20000", true, "", [](auto *cp) { EXPECT_EQ(cp->totalsize, 0u); }},
    {"rate=0.5 rate=0.1", true, "", [](auto *cp) { EXPECT_EQ(cp->totalsize, 3000u); }},
    // Rates that would wrap, have no size or are no number fail instead.
    {"rate=-1", false, "error: rate=-1" RATE_WHAT, nullptr},
    {"rate=1e999", false, "error: rate=1e999" RATE_WHAT, nullptr},
    {"rate=4294967296B", false, "error: rate=4294967296B" RATE_WHAT, nullptr},
    {"rate=abc", false, "error: rate=abc" RATE_WHAT, nullptr},
    {"rate=0.5x", false, "error: rate=0.5x" RATE_WHAT, nullptr},
    {"rate=", false, "error: rate=" RATE_WHAT, nullptr},
    {"rate=inf", false, "error: rate=inf" RATE_WHAT, nullptr},
    {"rate=0x10", false, "error: rate=0x10" RATE_WHAT, nullptr},
    {"rate=1e3xB", false, "error: rate=1e3xB" RATE_WHAT, nullptr},
    {"rate=-5B", false, "error: rate=-5B" RATE_WHAT, nullptr},
    {"ilyrrates=0.1,0.2", true, "",
     [](auto *cp) {
       // The stored rates are fixed point with 13 fraction bits: 0.1 * 8192 = 819.2 becomes 819.
       // The budgets come from the rate as given, 0.1 * 30000 = 3000; going through 819 / 8192
       // would give 2999. Without an overall rate the last layer has no limit.
       ASSERT_EQ(cp->tcp.numlyrs, 3u);
       EXPECT_EQ(cp->tcp.ilyrrates[0], 819);
       EXPECT_EQ(cp->tcp.ilyrrates[1], 1638);
       EXPECT_EQ(cp->tcp.lyrbudgets[0], 3000u);
       EXPECT_EQ(cp->tcp.lyrbudgets[1], 6000u);
       EXPECT_EQ(cp->tcp.lyrbudgets[2], JPC_ENC_NOLIMIT);
     }},
    {"ilyrrates=0.2,0.1", false, "intermediate layer rates must increase monotonically\n", nullptr},
    {"ilyrrates=0.1,0.1", false, "intermediate layer rates must increase monotonically\n", nullptr},
    {"rate=0.5 ilyrrates=0.6", false,
     "warning: intermediate layer rates must be less than overall rate\n", nullptr},
    {"rate=0.1 ilyrrates=0.05,0.10001", false,
     "warning: intermediate layer rates must be less than overall rate\n", nullptr},
    {"rate=1000B ilyrrates=0.034", false,
     "warning: intermediate layer rates must be less than overall rate\n", nullptr},
    // Rates are judged as given: not after rounding to fixed point (both of
    // the first are 819 / 8192) or to bytes (5 / 8192 of 30000 bytes is an
    // 18-byte budget, a rate of 0.0006), nor after the file format's
    // overhead has come off the budget.
    {"ilyrrates=0.10001,0.10002", true, "",
     [](auto *cp) {
       // 0.10001 * 30000 = 3000.3 and 0.10002 * 30000 = 3000.6 both drop to 3000 bytes. The rates
       // still increase, so neighbouring layers may have equal budgets.
       ASSERT_EQ(cp->tcp.numlyrs, 3u);
       EXPECT_EQ(cp->tcp.lyrbudgets[0], 3000u);
       EXPECT_EQ(cp->tcp.lyrbudgets[1], 3000u);
     }},
    {"rate=0.0006103515625 ilyrrates=0.0001,0.0006103515625", true, "",
     [](auto *cp) {
       // 0.0001 * 30000 is 3 bytes, and 0.0006103515625 * 30000 = 18.3 drops to 18. An
       // intermediate rate equal to the overall rate is accepted; only a larger one fails.
       ASSERT_EQ(cp->tcp.numlyrs, 3u);
       EXPECT_EQ(cp->tcp.lyrbudgets[0], 3u);
       EXPECT_EQ(cp->tcp.lyrbudgets[1], 18u);
       EXPECT_EQ(cp->tcp.lyrbudgets[2], 18u);
     }},
    {"rate=1000B ilyrrates=0.0333", true, "",
     [](auto *cp) { EXPECT_EQ(cp->tcp.lyrbudgets[0], 999u); }},
    {"rate=0.1 ilyrrates=0.099 _jp2overhead=100", true, "",
     [](auto *cp) {
       // 0.099 * 30000 = 2970, while the final layer has 3000 - 100 = 2900. The overhead comes off
       // the final budget only, so that budget can end up below the one before it.
       EXPECT_EQ(cp->tcp.lyrbudgets[0], 2970u);
       EXPECT_EQ(cp->tcp.lyrbudgets[1], 2900u);
     }},
    {"rate=0.5 ilyrrates=0.1,0.4 _jp2overhead=20000", true, "",
     [](auto *cp) {
       // The overhead of 20000 exceeds the 15000-byte budget. The result stops at 0; an unsigned
       // subtraction would wrap to a huge budget.
       ASSERT_EQ(cp->tcp.numlyrs, 3u);
       EXPECT_EQ(cp->tcp.lyrbudgets[2], 0u);
     }},
    {"ilyrrates=0.1,-0.2", false, "error: ilyrrates=0.1,-0.2" ILYR_WHAT, nullptr},
    {"ilyrrates=1e300", false, "error: ilyrrates=1e300" ILYR_WHAT, nullptr},
    {"ilyrrates=0.1,,0.2", false, "error: ilyrrates=0.1,,0.2" ILYR_WHAT, nullptr},
    {"ilyrrates=0.1,abc", false, "error: ilyrrates=0.1,abc" ILYR_WHAT, nullptr},
    {"ilyrrates=", false, "error: ilyrrates=" ILYR_WHAT, nullptr},
    // Code-block and precinct sizes are powers of two; no other number is
    // rounded down to one.
    {"cblkwidth=100", false,
     "error: cblkwidth=100: expected a power of two from 4 to 1024\ninvalid code block width 100\n",
     nullptr},
    {"cblkwidth=2", false,
     "error: cblkwidth=2: expected a power of two from 4 to 1024\ninvalid code block width 2\n",
     nullptr},
    {"cblkheight=8192", false,
     "error: cblkheight=8192: expected a power of two from 4 to 1024\n"
     "invalid code block height 8192\n",
     nullptr},
    {"cblkwidth=0", false,
     "error: cblkwidth=0: expected a power of two from 4 to 1024\ninvalid code block width 0\n",
     nullptr},
    {"cblkwidth=abc", false, "error: cblkwidth=abc: expected a power of two from 4 to 1024\n",
     nullptr},
    {"cblkwidth=64.0", false, "error: cblkwidth=64.0: expected a power of two from 4 to 1024\n",
     nullptr},
    {"cblkwidth=128 cblkheight=64", false,
     "error: code blocks of 128 x 64 (cblkwidth, cblkheight): at most 4096 samples\n"
     "code block size too large\n",
     nullptr},
    {"cblkwidth=1024 cblkheight=4", true, "",
     [](auto *cp) {
       // 1024 x 4 is 4096 samples, exactly the largest area allowed, so a long side is fine if the
       // other is short enough.
       EXPECT_EQ(cp->tccp.cblkwidthexpn, 10u);
       EXPECT_EQ(cp->tccp.cblkheightexpn, 2u);
     }},
    {"prcwidth=32768", true, "", [](auto *cp) { EXPECT_EQ(cp->tccp.csty, 0); }},
    {"prcwidth=256", true, "",
     [](auto *cp) {
       // 256 is 2^8. Giving one dimension is enough to set JPC_CSTY_PRC, and the height, not
       // given, keeps its default exponent of 15.
       EXPECT_EQ(cp->tccp.csty, JPC_CSTY_PRC);
       // One size applies to each of the six default levels.
       for (int r = 0; r < 6; ++r) {
         EXPECT_EQ(cp->tccp.prcwidthexpns[r], 8u);
         EXPECT_EQ(cp->tccp.prcheightexpns[r], 15u);
       }
     }},
    {"prcwidth=65536", false,
     "error: prcwidth=65536: expected a power of two from 1 to 32768\ninvalid precinct width\n",
     nullptr},
    {"prcheight=0", false,
     "error: prcheight=0: expected a power of two from 1 to 32768\ninvalid precinct height\n",
     nullptr},
    {"prcheight=100", false,
     "error: prcheight=100: expected a power of two from 1 to 32768\ninvalid precinct height\n",
     nullptr},
    // An exponent of 0 suits only the lowest level.
    {"prcwidth=1", false,
     "error: prcwidth=1 suits numrlvls=1 only: precincts above the lowest resolution level are at "
     "least 2 wide\ninvalid precinct width\n",
     nullptr},
    {"prcwidth=1 numrlvls=1", true, "", [](auto *cp) { EXPECT_EQ(cp->tccp.prcwidthexpns[0], 0u); }},
    {"numgbits=9", false,
     "error: numgbits=9: expected an integer from 0 to 7\ninvalid number of guard bits\n", nullptr},
    {"numgbits=8", false,
     "error: numgbits=8: expected an integer from 0 to 7\ninvalid number of guard bits\n", nullptr},
    {"numgbits=two", false, "error: numgbits=two: expected an integer from 0 to 7\n", nullptr},
    {"numgbits=7", true, "", [](auto *cp) { EXPECT_EQ(cp->numgbits, 7); }},
    {"numrlvls=0", false,
     "error: numrlvls=0: expected an integer from 1 to 33\nmust be at least one resolution level\n",
     nullptr},
    {"numrlvls=33", true, "", [](auto *cp) { EXPECT_EQ(cp->tccp.maxrlvls, 33); }},
    {"numrlvls=34", false, "error: numrlvls=34: expected an integer from 1 to 33\n", nullptr},
    // 257 must not become 1 in an 8-bit member.
    {"numrlvls=257", false, "error: numrlvls=257: expected an integer from 1 to 33\n", nullptr},
    {"numrlvls=6x", false, "error: numrlvls=6x: expected an integer from 1 to 33\n", nullptr},
    {"foo=1", true, "warning: ignoring invalid option foo\n", nullptr},
    // Enumerated values: any case, and nothing else.
    {"mode=fast", false, "error: mode=fast: expected int or real\n", nullptr},
    {"mode=", false, "error: mode=: expected int or real\n", nullptr},
    {"prg=xyz", false, "error: prg=xyz: expected lrcp, rlcp, rpcl, pcrl or cprl\n", nullptr},
    {"prg=pcrl prg=rpcl", true, "", [](auto *cp) { EXPECT_EQ(cp->tcp.prg, JPC_PRG_RPCL); }},
    {"prg=RPCL", true, "", [](auto *cp) { EXPECT_EQ(cp->tcp.prg, JPC_PRG_RPCL); }},
    {"prg=CpRl", true, "", [](auto *cp) { EXPECT_EQ(cp->tcp.prg, JPC_PRG_CPRL); }},
    {"mode=REAL rate=0.1", true, "", [](auto *cp) { EXPECT_EQ(cp->tcp.intmode, 0); }},
    {"mode=real mode=Int", true, "", [](auto *cp) { EXPECT_EQ(cp->tcp.intmode, 1); }},
    {"mode=real rate=0.1 nomct", true, "",
     [](auto *cp) {
       // nomct removes the colour transform but leaves the choice of filter to the mode.
       EXPECT_EQ(cp->tccp.qmfbid, JPC_COX_NS);
       EXPECT_EQ(cp->tcp.mctid, JPC_MCT_NONE);
     }},
    {"mode=real rate=0.1", true, "", [](auto *cp) { EXPECT_EQ(cp->tcp.mctid, JPC_MCT_ICT); }},
    {"sop eph lazy termall segsym vcausal pterm resetprob", true, "",
     [](auto *cp) {
       // sop and eph go into the tile's style, the six code-block flags into the component's.
       // Together those six fill the low six bits, 0x3f.
       EXPECT_EQ(cp->tcp.csty, JPC_CSTY_SOP | JPC_CSTY_EPH);
       EXPECT_EQ(cp->tccp.cblksty, 0x3f);
     }},
    // Flags take no value: sop=0 must not turn SOP on.
    {"sop=0", false, "error: sop=0: sop takes no value (give sop alone)\n", nullptr},
    {"nomct=yes", false, "error: nomct=yes: nomct takes no value (give nomct alone)\n", nullptr},
    {"lazy=", true, "", [](auto *cp) { EXPECT_EQ(cp->tccp.cblksty, JPC_CBLKSTY_LAZY); }},
    {"debug=3", true, "", [](auto *cp) { EXPECT_EQ(cp->debug, 3); }},
    {"debug=x", false, "error: debug=x: expected an integer from 0 to 2147483647\n", nullptr},
    {"_jp2overhead=-1", false, "error: _jp2overhead=-1: expected an integer from 0 to 4294967295\n",
     nullptr},
    {"tilewidth=30 tileheight=40 imgareatlx=10", true, "",
     [](auto *cp) {
       // The image spans 10 to 110 on the reference grid, and a tile grid without an offset of its
       // own starts at the image's. That leaves ceil(100 / 30) = 4 tiles across and ceil(100 / 40)
       // = 3 down.
       EXPECT_EQ(cp->imgareatlx, 10u);
       EXPECT_EQ(cp->refgrdwidth, 110u);
       EXPECT_EQ(cp->tilegrdtlx, 10u);
       EXPECT_EQ(cp->numhtiles, 4u);
       EXPECT_EQ(cp->numvtiles, 3u);
       EXPECT_EQ(cp->numtiles, 12u);
     }},
    {"tilegrdtlx=5", false,
     "error: the tile grid offset (5, 0) must lie at or before the image area offset (0, 0), with "
     "the first tile reaching into the image area\ninvalid tile grid offset (5, 0)\n",
     nullptr},
    {"imgareatly=20 tilegrdtly=10 tileheight=10", false,
     "error: the tile grid offset (0, 10) must lie at or before the image area offset (0, 20), "
     "with the first tile reaching into the image area\ninvalid tile grid offset (0, 10)\n",
     nullptr},
    // A grid past the image leaves the default tile no width.
    {"tilegrdtlx=200", false,
     "error: the tile grid offset (200, 0) must lie at or before the image area offset (0, 0), "
     "with the first tile reaching into the image area\ninvalid tile width 0\n",
     nullptr},
    {"tilewidth=-1", false,
     "error: tilewidth=-1: expected an integer from 1 to 2147483647\ninvalid tile width -1\n",
     nullptr},
    {"tilewidth=0", false,
     "error: tilewidth=0: expected an integer from 1 to 2147483647\ninvalid tile width 0\n",
     nullptr},
    {"tileheight=0", false,
     "error: tileheight=0: expected an integer from 1 to 2147483647\ninvalid tile height 0\n",
     nullptr},
    {"tileheight=32.5", false, "error: tileheight=32.5: expected an integer from 1 to 2147483647\n",
     nullptr},
    {"imgareatlx=4294967296", false,
     "error: imgareatlx=4294967296: expected an integer from 0 to 2147483647\n", nullptr},
    {"tilegrdtly=-3", false, "error: tilegrdtly=-3: expected an integer from 0 to 2147483647\n",
     nullptr},
    // Coordinates beyond 31 bits do not fit the tile records.
    {"imgareatlx=2147483600", false,
     "error: image area offset (2147483600, 0): the image would end beyond 2147483647 on the "
     "reference grid\n",
     nullptr},
    {"tilewidth=1 tileheight=1", true, "", [](auto *cp) { EXPECT_EQ(cp->numtiles, 10000u); }},
    {"a,b", false,
     "error: syntax error in the encoder options at \"a,b\": expected tag or tag=value\n", nullptr},
    {"rate=0.5\n  =x", false,
     "error: syntax error in the encoder options at \"=x\": expected tag or tag=value\n", nullptr},
};

TEST(JpcEncOptions, Table) {
  // One image serves the whole table, so the rows rely on cp_create leaving it usable for the
  // next.
  ImagePtr image(rgb_image(100, 100));
  for (const OptCase &c : kOptCases) {
    SCOPED_TRACE(c.opts);
    std::string err;
    CpPtr cp = make_cp(image.get(), c.opts, &err);
    // Expectations rather than assertions, so one bad row does not hide the rows after it.
    EXPECT_EQ(cp != nullptr, c.ok);
    EXPECT_EQ(err, c.err);
    // Both tests are needed: a rejected case has no parameters to look at, and calling an empty
    // std::function throws.
    if (cp && c.check) {
      c.check(cp.get());
    }
  }
}

// A list of rates is read whole, however long its text: none is lost to a
// buffer of fixed size.
TEST(JpcEncOptions, LongRateListsAreReadWhole) {
  ImagePtr image(rgb_image(100, 100));
  // Builds n rising rates. std::to_string prints six decimals, so the step of 0.00003 survives as
  // 0.000030, 0.000060 and so on; a step below 0.000001 would print equal neighbours, which the
  // parser rejects as not increasing. Even 16384 rates end at 0.49152, below 1.
  auto rates = [](int n) {
    std::string text = "ilyrrates=";
    for (int i = 1; i <= n; ++i) {
      text += (i > 1 ? "," : "") + std::to_string(i * 0.00003);
    }
    return text;
  };
  std::string err;
  const std::string many = rates(2000);
  // Guards the test itself: 2000 rates of 8 characters with their commas make about 18000
  // characters, so a shorter format would be noticed here.
  ASSERT_GT(many.size(), 8192u);
  CpPtr cp = make_cp(image.get(), many.c_str(), &err);
  ASSERT_TRUE(cp) << err;
  // The 2000 intermediate layers and the final one.
  EXPECT_EQ(cp->tcp.numlyrs, 2001u);
  // The last rate of the list, 0.06, shows that the tail of the text was parsed and not just
  // counted.
  EXPECT_EQ(cp->tcp.ilyrrates[1999], jpc_dbltofix(2000 * 0.00003));
  // One more than the limit. With the final layer, 16383 intermediate rates make 16384 layers.
  EXPECT_EQ(make_cp(image.get(), rates(16384).c_str(), &err), nullptr);
  EXPECT_EQ(err,
            "error: ilyrrates gives 16384 intermediate layers; at most 16383\ntoo many layers\n");
}

TEST(JpcEncOptions, TooManyTilesFailsBeforeUsingTheNarrowCount) {
  // At most 65535 tiles: the tile index of SOT has 16 bits. 70000 tiles of
  // one row would pass a 16-bit truncation as 4464.
  ImagePtr image(make_image({{0, 0, 1, 1, 70000, 1, 8, 0}}, ZOR_CLRSPC_SGRAY));
  std::string err;
  // Only the width is given; the default height covers the single row, so there is one tile for
  // each of the 70000 columns.
  EXPECT_FALSE(make_cp(image.get(), "tilewidth=1", &err));
  EXPECT_EQ(
      err,
      "error: tiles of 1 x 1 (tilewidth, tileheight) give 70000 tiles; a code stream holds at "
      "most 65535\n");
}

TEST(JpcEncOptions, ColourTransformNeedsAnRgbImage) {
  const CmptSpec s = {0, 0, 1, 1, 8, 8, 8, 0};
  ImagePtr ycc(make_image({s, s, s}, ZOR_CLRSPC_SYCBCR));
  std::string err;
  CpPtr cp = make_cp(ycc.get(), "", &err);
  ASSERT_TRUE(cp);
  // The components match in size and precision, so the colour space alone rules the transform out.
  // Coding goes on without it, after a warning.
  EXPECT_EQ(err, "warning: color space apparently not RGB\n");
  EXPECT_EQ(cp->tcp.mctid, JPC_MCT_NONE);
  // With nomct no transform is wanted, so there is nothing to warn about.
  cp = make_cp(ycc.get(), "nomct", &err);
  ASSERT_TRUE(cp);
  EXPECT_EQ(err, "");

  // Components of different precision cannot be transformed together.
  CmptSpec s12 = s;
  // Here the colour space is right and the precision is not. The transform is dropped silently,
  // unlike in the YCbCr case.
  s12.prec = 12;
  ImagePtr mixed(make_image({s, s12, s}, ZOR_CLRSPC_SRGB));
  cp = make_cp(mixed.get(), "", &err);
  ASSERT_TRUE(cp);
  EXPECT_EQ(err, "");
  EXPECT_EQ(cp->tcp.mctid, JPC_MCT_NONE);
}

TEST(JpcEncOptions, ImageAreaOffsetIsAMultipleOfTheSteps) {
  ImagePtr plain(make_image({{0, 0, 1, 1, 10, 10, 8, 0}}, ZOR_CLRSPC_SGRAY));
  std::string err;
  // With a step of 1 the offset is used as given.
  CpPtr cp = make_cp(plain.get(), "imgareatlx=10", &err);
  ASSERT_TRUE(cp);
  EXPECT_EQ(err, "");
  EXPECT_EQ(cp->imgareatlx, 10u);

  ImagePtr sub(
      make_image({{0, 0, 1, 1, 10, 10, 8, 0}, {0, 0, 2, 1, 5, 10, 8, 0}}, ZOR_CLRSPC_UNKNOWN));
  // The offset is multiplied by the steps even though 10 is already even: 10 * 2 = 20. The image
  // then ends at 20 + 10 = 30. The vertical steps are 1 and no imgareatly is given, so only one
  // warning appears.
  cp = make_cp(sub.get(), "imgareatlx=10", &err);
  ASSERT_TRUE(cp);
  EXPECT_EQ(err, "warning: overriding imgareatlx value\n");
  EXPECT_EQ(cp->imgareatlx, 20u);
  EXPECT_EQ(cp->refgrdwidth, 30u);

  // 255^5 times the largest offset does not even fit 64 bits.
  std::vector<CmptSpec> wide = {{0, 0, 1, 1, 255, 1, 8, 0}};
  // One sample at a step of 255 covers the 255 columns of component 0, so the image itself is
  // acceptable and only the offset can fail.
  for (int c = 0; c < 5; ++c) wide.push_back({0, 0, 255, 1, 1, 1, 8, 0});
  ImagePtr steps(make_image(wide, ZOR_CLRSPC_UNKNOWN));
  // The scaled offset must stop at 2147483647, the value the message shows. A product that wrapped
  // could land on a small offset and be accepted.
  EXPECT_FALSE(make_cp(steps.get(), "imgareatlx=2147483647", &err));
  EXPECT_EQ(err,
            "warning: overriding imgareatlx value\n"
            "error: image area offset (2147483647, 0): the image would end beyond 2147483647 on "
            "the reference grid\n");
}

TEST(JpcEncOptions, UnsupportedImages) {
  // Image, options and expected message; each case here must be rejected.
  struct Case {
    const char *name;
    std::vector<CmptSpec> cmpts;
    const char *opts;
    const char *err;
  };
  // The first four images have a geometry the code stream cannot express. The last two fail on
  // precision, whose limit depends on the mode: 17 bits is too much for real mode, where a 16-bit
  // image is coded further down, and 30 bits is too much for integer mode, where 28 bits still
  // gets past the options.
  const Case cases[] = {
      // Within one step of the right edge, yet one sample short of the
      // ceil(9 / 2) = 5 samples the code stream gives a step-2 component.
      {"short subsampled component",
       {{0, 0, 1, 1, 9, 4, 8, 0}, {0, 0, 2, 1, 4, 4, 8, 0}},
       "",
       "unsupported image type\n"},
      // A component that starts one sample right of the image corner.
      {"offset component",
       {{0, 0, 1, 1, 9, 4, 8, 0}, {1, 0, 2, 1, 4, 4, 8, 0}},
       "",
       "unsupported image type\n"},
      {"component far short of the edge",
       {{0, 0, 1, 1, 9, 4, 8, 0}, {0, 0, 1, 1, 4, 4, 8, 0}},
       "",
       "unsupported image type\n"},
      {"step beyond 8 bits",
       {{0, 0, 1, 1, 300, 1, 8, 0}, {0, 0, 300, 1, 1, 1, 8, 0}},
       "",
       "unsupported image type\n"},
      {"precision too large for real mode",
       {{0, 0, 1, 1, 4, 4, 17, 0}},
       "mode=real rate=0.5",
       "error: precision 17 is too large for real mode\n"},
      {"precision too large for integer mode",
       {{0, 0, 1, 1, 4, 4, 30, 0}},
       "",
       "error: precision 30 is too large for integer mode\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ImagePtr image(make_image(c.cmpts, ZOR_CLRSPC_UNKNOWN));
    // The image must exist, so that the rejection is known to come from cp_create.
    ASSERT_TRUE(image);
    std::string err;
    EXPECT_FALSE(make_cp(image.get(), c.opts, &err));
    EXPECT_EQ(err, c.err);
  }

  // An image without components has no size to derive parameters from and must fail before
  // anything looks at component 0.
  ImagePtr empty(zor_image_create0());
  std::string err;
  EXPECT_FALSE(make_cp(empty.get(), "", &err));
  EXPECT_EQ(err, "unsupported image type\n");
}

TEST(JpcEncOptions, StepSizeWordHelpers) {
  // 1.0, 1.5 and 0.75 in fixed point, and a value whose mantissa is shifted
  // down.
  EXPECT_EQ(jpc_calcssexp(8192), 0u);
  // The mantissa holds 11 bits below the leading one, so a power of two has none set.
  EXPECT_EQ(jpc_calcssmant(8192), 0u);
  // 12288 is 1.5: the half after the leading one is 0.5 * 2048 = 0x400.
  EXPECT_EQ(jpc_calcssmant(8192 + 4096), 0x400u);
  // 0.75 is 1.5 * 2^-1. The exponent -1 comes back in an unsigned type, hence the cast.
  EXPECT_EQ(jpc_calcssexp(6144), static_cast<uint32_t>(-1));
  EXPECT_EQ(jpc_calcssmant(6144), 0x400u);
  // The bits after the leading one are 01b, a quarter: 0.25 * 2048 = 0x200. A small value has to
  // be shifted up, where 12288 is shifted down.
  EXPECT_EQ(jpc_calcssmant(5), 0x200u);  // 101b: the bits below the leading one, aligned
}

TEST(JpcEncDriver, QuantizeTruncatesTowardZero) {
  zor_matrix_t *m = zor_matrix_create(1, 4);
  ASSERT_TRUE(m);
  // Fixed point with 13 fraction bits: 3.0, -3.0, the largest value below 1.0, and the most
  // negative value whose magnitude fits 31 bits.
  const zor_seqent_t in[4] = {3 * 8192, -3 * 8192, 8191, -2147483647};
  for (int j = 0; j < 4; ++j) zor_matrix_set(m, 0, j, in[j]);
  // Divides in place by a step of 2.0. 8191 / 2 = 4095.5 gives 4095 and -2147483647 / 2 gives
  // -1073741823; rounding down instead would give -1073741824.
  jpc_quantize(m, 2 * 8192);
  EXPECT_EQ(zor_matrix_get(m, 0, 0), 12288);  // 1.5 in fixed point
  EXPECT_EQ(zor_matrix_get(m, 0, 1), -12288);
  EXPECT_EQ(zor_matrix_get(m, 0, 2), 4095);
  EXPECT_EQ(zor_matrix_get(m, 0, 3), -1073741823);
  // A step of 1 / 8192 would give indices beyond 31 bits: they saturate.
  jpc_quantize(m, 1);
  // The input is the result of the first call, -1073741823, and dividing by 1 / 8192 multiplies it
  // by 8192. The limit is -2147483647 and not the lowest int32_t, so the magnitude can still be
  // negated.
  EXPECT_EQ(zor_matrix_get(m, 0, 3), -2147483647);
  zor_matrix_destroy(m);
}

// ---------------------------------------------------------------------------
// Tile structures.

struct TileDeleter {
  // The tests declare the tile after the parameters and the image, so it is destroyed before
  // either of them.
  void operator()(jpc_enc_tile_t *tile) const { jpc_enc_tile_destroy(tile); }
};
using TilePtr = std::unique_ptr<jpc_enc_tile_t, TileDeleter>;

// Checks the half-open rectangle [x0, x1) x [y0, y1) of a matrix in its own coordinates.
void expect_rect(const zor_matrix_t *m, int x0, int y0, int x1, int y1) {
  // ASSERT_TRUE leaves this helper only. The calling test carries on after a null matrix, with the
  // failure recorded.
  ASSERT_TRUE(m);
  EXPECT_EQ(zor_seq2d_xstart(m), x0);
  EXPECT_EQ(zor_seq2d_ystart(m), y0);
  EXPECT_EQ(zor_seq2d_xend(m), x1);
  EXPECT_EQ(zor_seq2d_yend(m), y1);
}

TEST(JpcEncTile, LevelsBandsPrecinctsAndCodeBlocks) {
  ImagePtr image(make_image({{0, 0, 1, 1, 100, 80, 8, 0}}, ZOR_CLRSPC_SGRAY));
  std::string err;
  CpPtr cp = make_cp(image.get(), "numrlvls=3", &err);
  ASSERT_TRUE(cp);
  TilePtr tile(jpc_enc_tile_create(cp.get(), image.get(), 0));
  ASSERT_TRUE(tile);
  const jpc_enc_tcmpt_t *tc = &tile->tcmpts[0];
  ASSERT_EQ(tc->numrlvls, 3);
  // One LL band at the lowest level and three bands at each of the two above: 1 + 2 * 3 = 7.
  EXPECT_EQ(tc->numbands, 7u);
  const jpc_enc_rlvl_t *r0 = &tc->rlvls[0];
  // Each level halves the one above, rounding up: 100 / 4 = 25 and 80 / 4 = 20.
  EXPECT_EQ(r0->brx, 25u);
  EXPECT_EQ(r0->bry, 20u);
  EXPECT_EQ(r0->numbands, 1u);
  EXPECT_EQ(r0->numprcs, 1u);
  expect_rect(r0->bands[0].data, 0, 0, 25, 20);
  EXPECT_EQ(r0->bands[0].orient, JPC_TSFB_LL);
  EXPECT_EQ(tc->rlvls[1].brx, 50u);
  EXPECT_EQ(tc->rlvls[1].bry, 40u);
  EXPECT_EQ(tc->rlvls[1].numbands, 3u);
  const jpc_enc_rlvl_t *r2 = &tc->rlvls[2];
  EXPECT_EQ(r2->brx, 100u);
  EXPECT_EQ(r2->bry, 80u);
  // Above the lowest level the bands are stored in the order HL, LH, HH.
  const jpc_enc_band_t *hl = &r2->bands[0];
  EXPECT_EQ(hl->orient, JPC_TSFB_HL);
  // The gain in bits grows by one for each high-pass direction, so HL has 1 and HH has 2. These
  // gains reappear in the exponents of the QCD segment.
  EXPECT_EQ(hl->analgain, 1);
  EXPECT_EQ(r2->bands[2].analgain, 2);
  expect_rect(hl->data, 0, 0, 50, 40);
  ASSERT_EQ(r2->numprcs, 1u);
  const jpc_enc_prc_t *prc = &hl->prcs[0];
  // A band of 50 x 40 fits one 64 x 64 code block.
  EXPECT_EQ(prc->numcblks, 1u);
  // The precinct needs both tag trees and a second copy of each, so all four must have been
  // allocated.
  ASSERT_TRUE(prc->incltree && prc->nlibtree && prc->savincltree && prc->savnlibtree);
  expect_rect(prc->cblks[0].data, 0, 0, 50, 40);
  // The link back to the owning precinct must point into the band's array, not at a temporary.
  EXPECT_EQ(prc->cblks[0].prc, prc);
  // The views share the tile-component's storage: the HL band of the finest
  // level starts right of the 50 low-pass columns.
  EXPECT_EQ(zor_seq2d_getref(hl->data, 0, 0), zor_seq2d_getref(tc->data, 50, 0));
  // Code blocks are views as well: writing a coefficient of the band changes the block's, with no
  // copy to keep in step.
  EXPECT_EQ(zor_seq2d_getref(prc->cblks[0].data, 0, 0), zor_seq2d_getref(hl->data, 0, 0));
  // The samples were read.
  EXPECT_EQ(*zor_seq2d_getref(tc->data, 3, 2), (3 * 7 + 2 * 3) & 0x7f);
}

TEST(JpcEncTile, PrecinctsLimitTheCodeBlocks) {
  ImagePtr image(make_image({{0, 0, 1, 1, 100, 80, 8, 0}}, ZOR_CLRSPC_SGRAY));
  std::string err;
  CpPtr cp = make_cp(image.get(), "numrlvls=3 prcwidth=32 prcheight=32", &err);
  ASSERT_TRUE(cp);
  TilePtr tile(jpc_enc_tile_create(cp.get(), image.get(), 0));
  ASSERT_TRUE(tile);
  const jpc_enc_rlvl_t *r2 = &tile->tcmpts[0].rlvls[2];
  // A 32-wide precinct covers 16 samples of each band above the lowest level, because a band has
  // half the level's resolution: exponent 5 - 1 = 4. The default code block exponent of 6 is cut
  // down to that.
  EXPECT_EQ(r2->cbgwidthexpn, 4);
  EXPECT_EQ(r2->cblkwidthexpn, 4u);
  EXPECT_EQ(r2->cblkheightexpn, 4u);
  // Precincts are counted on the level, not on the band: ceil(100 / 32) = 4 across and ceil(80 /
  // 32) = 3 down.
  EXPECT_EQ(r2->numhprcs, 4u);
  EXPECT_EQ(r2->numvprcs, 3u);
  const jpc_enc_band_t *hl = &r2->bands[0];
  // Precinct (3, 2) of the HL band [0, 50) x [0, 40): [48, 50) x [32, 40).
  const jpc_enc_prc_t *last = &hl->prcs[11];
  // Precincts are stored row by row, so index 11 is 2 * 4 + 3. It starts at 3 * 16 = 48 and 2 * 16
  // = 32 and is cut off at the band's edges.
  EXPECT_EQ(last->tlx, 48u);
  EXPECT_EQ(last->brx, 50u);
  EXPECT_EQ(last->tly, 32u);
  EXPECT_EQ(last->bry, 40u);
  // Every code block is within 16 x 16 and the blocks tile the band exactly.
  int64_t area = 0;
  // The area is summed over the precincts and their blocks; a missing block or one counted twice
  // would change the total from 2000.
  for (uint32_t p = 0; p < r2->numprcs; ++p) {
    const jpc_enc_prc_t *prc = &hl->prcs[p];
    for (uint32_t k = 0; k < prc->numcblks; ++k) {
      const zor_matrix_t *d = prc->cblks[k].data;
      EXPECT_LE(zor_seq2d_width(d), 16);
      EXPECT_LE(zor_seq2d_height(d), 16);
      area += int64_t{zor_seq2d_width(d)} * zor_seq2d_height(d);
    }
  }
  EXPECT_EQ(area, 50 * 40);
  // The lowest level keeps its exponents whole: 32 x 32 blocks at most.
  EXPECT_EQ(tile->tcmpts[0].rlvls[0].cblkwidthexpn, 5u);
}

TEST(JpcEncTile, SubsampledComponentsAndEmptyLevelsAndBands) {
  // A 9 x 6 image in 5 x 5 tiles; component 1 has a horizontal step of 2.
  ImagePtr image(
      make_image({{0, 0, 1, 1, 9, 6, 8, 0}, {0, 0, 2, 1, 5, 6, 8, 0}}, ZOR_CLRSPC_UNKNOWN));
  std::string err;
  CpPtr cp = make_cp(image.get(), "tilewidth=5 tileheight=5 numrlvls=3", &err);
  ASSERT_TRUE(cp);
  // Two tiles across and two down, numbered row by row.
  ASSERT_EQ(cp->numtiles, 4u);
  TilePtr t0(jpc_enc_tile_create(cp.get(), image.get(), 0));
  ASSERT_TRUE(t0);
  // The tile [0, 5) covers samples [0, 3) of the step-2 component.
  expect_rect(t0->tcmpts[1].data, 0, 0, 3, 5);
  TilePtr t1(jpc_enc_tile_create(cp.get(), image.get(), 1));
  ASSERT_TRUE(t1);
  // The tile [5, 9) maps to [ceil(5 / 2), ceil(9 / 2)) = [3, 5). Rounding up at both ends makes
  // neighbouring tiles meet at sample 3 without overlap.
  expect_rect(t1->tcmpts[1].data, 3, 0, 5, 5);
  // Tile data keeps the component's own coordinates instead of restarting at 0, so sample (4, 1)
  // of component 1 holds 28 + 3 + 11 = 42.
  EXPECT_EQ(*zor_seq2d_getref(t1->tcmpts[1].data, 4, 1), (4 * 7 + 1 * 3 + 11) & 0x7f);

  // Tile 3 is [5, 9) x [5, 6): one row at an odd position. Its levels 0 and
  // 1 are empty vertically (ceil(5 / 4) = ceil(6 / 4)).
  TilePtr t3(jpc_enc_tile_create(cp.get(), image.get(), 3));
  ASSERT_TRUE(t3);
  const jpc_enc_tcmpt_t *tc = &t3->tcmpts[0];
  // An empty level has no band array at all, so code that walks the levels must check bands or the
  // counts first.
  for (int r = 0; r < 2; ++r) {
    EXPECT_EQ(tc->rlvls[r].bands, nullptr);
    EXPECT_EQ(tc->rlvls[r].numbands, 0u);
    EXPECT_EQ(tc->rlvls[r].numprcs, 0u);
  }
  // At level 2 the one row is high-pass: HL is empty, LH and HH are not.
  const jpc_enc_rlvl_t *r2 = &tc->rlvls[2];
  ASSERT_TRUE(r2->bands);
  // The empty band keeps its place in the array, with null data and precincts, so the indices of
  // LH and HH do not move.
  EXPECT_EQ(r2->bands[0].data, nullptr);
  EXPECT_EQ(r2->bands[0].prcs, nullptr);
  EXPECT_NE(r2->bands[1].data, nullptr);
  EXPECT_NE(r2->bands[2].data, nullptr);
}

// ---------------------------------------------------------------------------
// The driver: the code stream it writes.

struct Encoded {
  // What jpc_encode returned: 0 for success, -1 for failure.
  int status;
  std::string err;
  std::vector<uint8_t> bytes;
};

// Codes into a memory stream and hands back the outcome. It does not judge success, so that tests
// of failures can use it too.
Encoded encode(zor_image_t *image, const char *opts) {
  Encoded e;
  zor_stream_t *out = zor_stream_memopen(nullptr, 0);
  testing::internal::CaptureStderr();
  e.status = jpc_encode(image, out, opts);
  e.err = testing::internal::GetCapturedStderr();
  // After the encoder returns, the write position is the length of the stream. It has to be taken
  // before the rewind.
  const int64_t len = zor_stream_tell(out);
  e.bytes.resize(static_cast<size_t>(len));
  zor_stream_rewind(out);
  // An empty vector may have a null data pointer, so nothing is read when nothing was written.
  if (len > 0) {
    zor_stream_read(out, e.bytes.data(), static_cast<int32_t>(len));
  }
  zor_stream_close(out);
  return e;
}

// Owns the segments, so they are freed even when an ASSERT ends a test early. It is passed by
// pointer; a copy would destroy each segment twice.
struct Segments {
  std::vector<jpc_ms_t *> mss;
  ~Segments() {
    for (jpc_ms_t *ms : mss) jpc_ms_destroy(ms);
  }
};

// Reads the main header's segments up to the first SOT.
void read_mainhdr(const std::vector<uint8_t> &bytes, Segments *segs) {
  // The memory stream takes a non-const pointer, so it works on a copy and the caller's bytes stay
  // untouched.
  std::vector<uint8_t> copy = bytes;
  zor_stream_t *in =
      zor_stream_memopen(reinterpret_cast<char *>(copy.data()), static_cast<int32_t>(copy.size()));
  ASSERT_TRUE(in);
  // One state serves the whole header, because the layout of later segments depends on earlier
  // ones: the size of the component number in a QCC follows from the component count in SIZ.
  jpc_cstate_t *cstate = jpc_cstate_create();
  for (;;) {
    jpc_ms_t *ms = jpc_getms(in, cstate);
    ASSERT_TRUE(ms);
    // SOT ends the main header and is not added, so tests can compare the number of segments
    // directly.
    if (ms->id == JPC_MS_SOT) {
      jpc_ms_destroy(ms);
      break;
    }
    segs->mss.push_back(ms);
  }
  jpc_cstate_destroy(cstate);
  zor_stream_close(in);
}

// The bytes are widened before the shift, since a byte of 0x80 or more shifted by 24 would
// overflow an int. The caller makes sure four bytes are there.
uint32_t be32(const std::vector<uint8_t> &b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

// Offsets of the SOT markers when every tile-part length is followed from
// the first one; the walk must end exactly at EOC.
std::vector<size_t> walk_tileparts(const std::vector<uint8_t> &b, size_t first) {
  std::vector<size_t> sots;
  size_t at = first;
  // The bound leaves room for a full 12-byte SOT segment, so the reads of its fields below stay
  // inside the buffer.
  while (at + 12 <= b.size() && b[at] == 0xff && b[at + 1] == 0x90) {
    sots.push_back(at);
    // The tile-part length follows the marker, the segment length and the tile index, two bytes
    // each. It counts from the first byte of the SOT marker, so adding it leads to the next one.
    const uint32_t len = be32(b, at + 6);
    // A tile-part holds at least the 12 bytes of SOT and the 2 of SOD. A length of 0 would
    // otherwise keep the loop on the same spot for ever.
    if (len < 14) break;
    at += len;
  }
  EXPECT_EQ(at + 2, b.size());
  // The bytes are looked at only when the walk ended where expected; otherwise the index could lie
  // outside the buffer.
  if (at + 2 == b.size()) {
    EXPECT_EQ(b[at], 0xff);
    EXPECT_EQ(b[at + 1], 0xd9);
  }
  return sots;
}

size_t first_sot(const std::vector<uint8_t> &b) {
  // Without an SOT the result is the size of the buffer, which makes the end check in
  // walk_tileparts fail. Writing the bound as i + 1 avoids an unsigned wrap for an empty buffer.
  for (size_t i = 0; i + 1 < b.size(); ++i) {
    if (b[i] == 0xff && b[i + 1] == 0x90) return i;
  }
  return b.size();
}

TEST(JpcEncDriver, MainHeaderOfAGreyImage) {
  ImagePtr image(make_image({{0, 0, 1, 1, 37, 29, 8, 0}}, ZOR_CLRSPC_SGRAY));
  Encoded e = encode(image.get(), "");
  ASSERT_EQ(e.status, 0) << e.err;
  Segments segs;
  read_mainhdr(e.bytes, &segs);
  // SOC, SIZ, COM, COD and QCD. With a single component no QCC follows.
  ASSERT_EQ(segs.mss.size(), 5u);
  EXPECT_EQ(segs.mss[0]->id, JPC_MS_SOC);
  ASSERT_EQ(segs.mss[1]->id, JPC_MS_SIZ);
  const jpc_siz_t &siz = segs.mss[1]->parms.siz;
  EXPECT_EQ(siz.width, 37u);
  EXPECT_EQ(siz.height, 29u);
  EXPECT_EQ(siz.tilewidth, 37u);
  EXPECT_EQ(siz.numcomps, 1);
  EXPECT_EQ(siz.comps[0].prec, 8);
  ASSERT_EQ(segs.mss[2]->id, JPC_MS_COM);
  const jpc_com_t &com = segs.mss[2]->parms.com;
  // Registration value 1 marks the comment as text in the Latin character set.
  EXPECT_EQ(com.regid, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(com.data), com.len),
            std::string("Creator: Zorvik Version ") + zor_getversion());
  ASSERT_EQ(segs.mss[3]->id, JPC_MS_COD);
  const jpc_cod_t &cod = segs.mss[3]->parms.cod;
  // COD counts decompositions, one fewer than the default six resolution levels.
  EXPECT_EQ(cod.compparms.numdlvls, 5);
  EXPECT_EQ(cod.compparms.qmfbid, JPC_COX_RFT);
  EXPECT_EQ(cod.mctrans, 0);
  EXPECT_EQ(cod.numlyrs, 1);
  // No quantisation in integer mode: exponents 8 (LL), 9 (HL, LH) and 10
  // (HH), the precision plus the band's gain, and no mantissas.
  ASSERT_EQ(segs.mss[4]->id, JPC_MS_QCD);
  const jpc_qcx_compparms_t &q = segs.mss[4]->parms.qcd.compparms;
  EXPECT_EQ(q.qntsty, JPC_QNTSTY_NONE);
  EXPECT_EQ(q.numguard, 2);
  // LL and three bands for each of the five decompositions: 1 + 3 * 5 = 16.
  ASSERT_EQ(q.numstepsizes, 16);
  for (int j = 0; j < 16; ++j) {
    // After LL the bands come in threes as HL, LH, HH. For j = 3, (3 - 1) % 3 = 2 is an HH band
    // and wants 10.
    const int want = j == 0 ? 8 : ((j - 1) % 3 == 2 ? 10 : 9);
    // The exponent fills the top five bits above an 11-bit mantissa, so LL is 8 << 11 = 16384.
    EXPECT_EQ(q.stepsizes[j], want << 11) << "band " << j;
  }
  // One tile-part, framed by its own length.
  EXPECT_EQ(walk_tileparts(e.bytes, first_sot(e.bytes)).size(), 1u);
}

TEST(JpcEncDriver, EveryComponentGetsAQuantisationSegment) {
  ImagePtr image(rgb_image(16, 16));
  Encoded e = encode(image.get(), "mode=real rate=0.5 numrlvls=3 prcwidth=64 sop");
  ASSERT_EQ(e.status, 0) << e.err;
  Segments segs;
  read_mainhdr(e.bytes, &segs);
  // The five segments of a grey image and a QCC for each of components 1 and 2; component 0 is
  // covered by QCD.
  ASSERT_EQ(segs.mss.size(), 7u);
  const jpc_cod_t &cod = segs.mss[3]->parms.cod;
  EXPECT_EQ(cod.mctrans, 1);
  // prcwidth=64 sets the precinct bit without a flag of its own, and sop adds the other.
  EXPECT_EQ(cod.csty, JPC_CSTY_PRC | JPC_CSTY_SOP);
  // 64 is 2^6; the height was not given and keeps 15.
  EXPECT_EQ(cod.compparms.rlvls[2].prcwidth, 6);
  EXPECT_EQ(cod.compparms.rlvls[2].prcheight, 15);
  const jpc_qcx_compparms_t &qcd = segs.mss[4]->parms.qcd.compparms;
  EXPECT_EQ(qcd.qntsty, JPC_QNTSTY_EXPLICIT);
  // Three levels have 1 + 3 * 2 = 7 bands, each with a step size of its own in real mode.
  ASSERT_EQ(qcd.numstepsizes, 7);
  for (int c = 1; c < 3; ++c) {
    ASSERT_EQ(segs.mss[4 + c]->id, JPC_MS_QCC);
    const jpc_qcc_t &qcc = segs.mss[4 + c]->parms.qcc;
    EXPECT_EQ(qcc.compno, c);
    ASSERT_EQ(qcc.compparms.numstepsizes, 7);
    // The components have the same size and precision, so their step sizes must come out the same
    // as those in QCD.
    EXPECT_EQ(0, memcmp(qcc.compparms.stepsizes, qcd.stepsizes, 7 * sizeof(uint16_t)));
  }
}

TEST(JpcEncDriver, TilePartsAndTheirQuantisationSegments) {
  // Four tiles; the bottom ones, [0, 5) x [5, 6) and [5, 9) x [5, 6), have one
  // row at an odd position, which gives their finest level an empty HL band.
  // An empty band keeps the main header's step size, so no tile-part needs a
  // QCC of its own.
  ImagePtr image(make_image({{0, 0, 1, 1, 9, 6, 8, 0}}, ZOR_CLRSPC_SGRAY));
  Encoded e = encode(image.get(), "tilewidth=5 tileheight=5 numrlvls=3");
  ASSERT_EQ(e.status, 0) << e.err;
  const std::vector<size_t> sots = walk_tileparts(e.bytes, first_sot(e.bytes));
  // One tile-part for each tile, in order of the tile index, as the loop checks.
  ASSERT_EQ(sots.size(), 4u);
  for (size_t t = 0; t < sots.size(); ++t) {
    SCOPED_TRACE(t);
    const size_t at = sots[t];
    EXPECT_EQ((e.bytes[at + 4] << 8) | e.bytes[at + 5], static_cast<int>(t));  // tile index
    EXPECT_EQ(e.bytes[at + 10], 0);                                            // part 0
    EXPECT_EQ(e.bytes[at + 11], 1);                                            // of 1
    // SOT is 12 bytes; SOD follows at once.
    const int next = (e.bytes[at + 12] << 8) | e.bytes[at + 13];
    // SOD directly behind SOT shows that the tile-part header holds no segments of its own.
    EXPECT_EQ(next, JPC_MS_SOD);
  }
}

TEST(JpcEncDriver, Failures) {
  // A constant image, its options and the complete message expected from jpc_encode.
  struct Case {
    const char *name;
    std::vector<CmptSpec> cmpts;
    int32_t value;  // every sample
    const char *opts;
    const char *err;
  };
  // The three cases stop at different points: too few guard bits, coefficients out of range, and
  // options that do not parse. In the second, numrlvls=1 leaves out the wavelet, so the shifted
  // sample 2^27 - 1 is itself the coefficient; 6 fraction bits raise it to about 2^33, past 31
  // bits. In the last, jpc_encode adds its own line to that of cp_create.
  const Case cases[] = {
      // All samples 0 shift to -128: the LL band needs 8 - (8 - 1) = 1 guard
      // bit.
      {"guard bits",
       {{0, 0, 1, 1, 8, 8, 8, 0}},
       0,
       "numgbits=0",
       "error: too few guard bits (need at least 1)\n"},
      // Extreme 28-bit samples transform into coefficients whose magnitude
      // tier-1 cannot hold with its 6 fraction bits.
      {"coefficient range",
       {{0, 0, 1, 1, 8, 8, 28, 0}},
       (1 << 28) - 1,
       "numrlvls=1",
       "error: coefficients of component 0 exceed the coder's range\n"},
      {"options",
       {{0, 0, 1, 1, 8, 8, 8, 0}},
       0,
       "mode=lossy",
       "error: mode=lossy: expected int or real\ninvalid JP encoder options\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The fill ignores the position. It captures the case by reference, which is sound because
    // make_image calls it only before returning.
    ImagePtr image(make_image(c.cmpts, ZOR_CLRSPC_SGRAY, [&](int, int, int) { return c.value; }));
    Encoded e = encode(image.get(), c.opts);
    EXPECT_EQ(e.status, -1);
    EXPECT_EQ(e.err, c.err);
  }
  // With one guard bit more the same image is coded.
  ImagePtr image(
      make_image({{0, 0, 1, 1, 8, 8, 8, 0}}, ZOR_CLRSPC_SGRAY, [](int, int, int) { return 0; }));
  // Shows that the number in the error message is exact: the one bit it asks for is enough.
  EXPECT_EQ(encode(image.get(), "numgbits=1").status, 0);
}

TEST(JpcEncDriver, RealModeIndicesOfHighPrecisionsFit) {
  // A smooth 16-bit image: the LL band's step from the weights alone gives
  // quantiser indices beyond 31 bits, which would be clipped.
  ImagePtr image(make_image({{0, 0, 1, 1, 96, 64, 16, 0}}, ZOR_CLRSPC_SGRAY, [](int x, int y, int) {
    // The wave stays within 32768 - 20000 and 32768 + 20000, so no sample leaves the 16-bit range.
    return 32768 + static_cast<int32_t>(20000 * std::sin(x / 17.0) * std::cos(y / 23.0));
  }));
  // A rate of 1 sets no budget, so no coding passes are dropped and the error measured below comes
  // from quantisation and rounding.
  Encoded e = encode(image.get(), "mode=real rate=1");
  ASSERT_EQ(e.status, 0) << e.err;
  zor_stream_t *in = zor_stream_memopen(reinterpret_cast<char *>(e.bytes.data()),
                                        static_cast<int32_t>(e.bytes.size()));
  ASSERT_TRUE(in);
  ImagePtr decoded(jpc_decode(in, nullptr));
  zor_stream_close(in);
  ASSERT_TRUE(decoded);
  int32_t pae = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 96; ++x) {
      // Keeps the largest absolute error over the image, so a single bad sample is enough to fail.
      pae = std::max(pae, std::abs(zor_image_readcmptsample(image.get(), 0, x, y) -
                                   zor_image_readcmptsample(decoded.get(), 0, x, y)));
    }
  }
  // 64 is about a thousandth of the 16-bit range: room for quantisation, but not for clipped LL
  // indices.
  EXPECT_LE(pae, 64);
}

TEST(JpcEncTile, DumpAboveDebugLevelNine) {
  ImagePtr image(make_image({{0, 0, 1, 1, 6, 5, 8, 0}}, ZOR_CLRSPC_SGRAY));
  // The debug level is global. It is put back before the first assertion, so a failure here cannot
  // make later tests print dumps into their captured messages.
  const int32_t old = zor_setdbglevel(10);
  Encoded e = encode(image.get(), "numrlvls=2 cblkwidth=4 cblkheight=4");
  zor_setdbglevel(old);
  ASSERT_EQ(e.status, 0);
  // The 6 x 5 tile has a lower level of ceil(6 / 2) x ceil(5 / 2) = 3 x 3. The spacing is part of
  // the expectation, since whole lines are compared.
  const char *const lines[] = {
      "  tcmpt     0     0     6     5\n",
      "    rlvl     0     0     3     3\n",
      "      band     0     0     3     3\n",
      "        prc     0     0     3     3 (    3     3)\n",
      "         cblk     0     0     3     3\n",
      "    rlvl     0     0     6     5\n",
      "      band     0     0     3     2\n",  // LH: 3 columns of low-pass, 2 rows of high-pass
  };
  for (const char *line : lines) {
    // Each line is searched for by itself, so other output and the order of the lines do not
    // matter.
    EXPECT_NE(e.err.find(line), std::string::npos) << line;
  }
}

}  // namespace
