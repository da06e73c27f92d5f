// Colour profiles and transforms: profiles from codes and ICC profiles, tone
// tables, and transforms checked against round trips, the colorant tags and
// LittleCMS.
#include "zorvik/zor_cm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "zortest.h"
#include "zorvik/zor_clrspc.h"

namespace {

// Packs four characters with the first in the top byte, so "GRAY" gives 0x47524159. Shorter names
// need their padding space, as in "XYZ ". The casts to uint8_t keep a negative char from spreading
// its sign bit over the other bytes.
constexpr uint32_t sig(const char s[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// Samples of several channels, one row, with their format.
struct Pixmap {
  // chans owns the samples, fmts points into chans and pm points into fmts. A copied Pixmap would
  // still point into the original, so use it in place and do not resize either vector after
  // construction.
  std::vector<std::vector<long>> chans;
  std::vector<zor_cmcmptfmt_t> fmts;
  zor_cmpixmap_t pm{};
  Pixmap(int numchans, int width, int prec, int sgnd) : chans(numchans), fmts(numchans) {
    for (int i = 0; i < numchans; ++i) {
      chans[i].assign(width, 0);
      fmts[i] = {chans[i].data(), prec, sgnd, width, 1};
    }
    pm = {numchans, fmts.data()};
  }
};

// Runs samples (one vector per channel) through a transform.
std::vector<std::vector<long>> run(zor_cmxform_t *xform, const std::vector<std::vector<long>> &in,
                                   int inprec, int outprec, int sgnd = 0, int *status = nullptr) {
  // The width is taken from the first channel, so in must not be empty and its vectors must be
  // equally long.
  int width = int(in[0].size());
  Pixmap pin(int(in.size()), width, inprec, sgnd), pout(xform->numoutchans, width, outprec, sgnd);
  for (size_t i = 0; i < in.size(); ++i) {
    pin.chans[i] = in[i];
    // Assigning the vector may move its storage, so the buffer pointer has to be taken again.
    pin.fmts[i].buf = pin.chans[i].data();
  }
  int ret = zor_cmxform_apply(xform, &pin.pm, &pout.pm);
  // With a status pointer the caller judges the result, which lets a test expect a failure.
  // Without one a nonzero result fails the test. The output samples are returned in both cases.
  if (status) {
    *status = ret;
  } else {
    EXPECT_EQ(ret, 0);
  }
  return pout.chans;
}

// A transform through one sequence of a profile (device to reference).
zor_cmxform_t fwdonly(const zor_cmprof_t *prof) {
  // The result borrows the profile's own sequence without taking a reference. It must not outlive
  // the profile and must not be passed to zor_cmxform_destroy. The 3 is the number of reference
  // channels.
  return {prof->numchans, 3, prof->pxformseqs[0], 0, 0};
}

TEST(ZorCm, ProfilesFromCodes) {
  // The expected clrspc values are plain numbers, so renumbering the ZOR_CLRSPC constants fails
  // here too.
  struct Case {
    int code, clrspc, numchans, fwdsteps, revsteps;
  } cases[] = {
      {ZOR_CLRSPC_SRGB, 0x401, 3, 1, 1},
      {ZOR_CLRSPC_SGRAY, 0x301, 1, 1, 1},
      {ZOR_CLRSPC_SYCBCR, 0x501, 3, 2, 2},
  };
  for (const Case &c : cases) {
    zor_cmprof_t *prof = zor_cmprof_createfromclrspc(c.code);
    ASSERT_NE(prof, nullptr) << c.code;
    EXPECT_EQ(prof->clrspc, c.clrspc);
    EXPECT_EQ(prof->numchans, c.numchans);
    EXPECT_EQ(prof->refclrspc, ZOR_CLRSPC_CIEXYZ);
    EXPECT_EQ(prof->numrefchans, 3);
    for (int i = 0; i < ZOR_CMPROF_NUMPXFORMSEQS; ++i) {
      // Slot 0 leads from device to reference and slot 4 back again; the built-in profiles leave
      // the others null.
      EXPECT_EQ(prof->pxformseqs[i] != nullptr, i == 0 || i == 4) << c.code << " slot " << i;
    }
    EXPECT_EQ(prof->pxformseqs[0]->numpxforms, c.fwdsteps);
    EXPECT_EQ(prof->pxformseqs[4]->numpxforms, c.revsteps);
    zor_cmprof_destroy(prof);
  }
  for (int code : {ZOR_CLRSPC_GENRGB, ZOR_CLRSPC_CIEXYZ, ZOR_CLRSPC_GENGRAY, ZOR_CLRSPC_UNKNOWN}) {
    EXPECT_EQ(zor_cmprof_createfromclrspc(code), nullptr) << code;
  }
  // A long tone curve gets an inverse of at most ZOR_CMSHAPMATLUT_MAXINV points.
  zor_iccprof_t *icc = zor_iccprof_createfromclrspc(ZOR_CLRSPC_SRGB);
  ASSERT_NE(icc, nullptr);
  zor_iccattrval_t *longcurv = zor_iccattrval_create(sig("curv"));
  std::vector<int> ents(100000);
  for (size_t i = 0; i < ents.size(); ++i) {
    // A straight ramp that ends at 99999 * 65535 / 99999 = 65535. The product before the division
    // is about 6.5 billion, which needs a 64-bit size_t.
    ents[i] = int(i * 65535 / (ents.size() - 1));
  }
  longcurv->data.curv = {uint32_t(ents.size()), ents.data()};
  zor_iccprof_setattr(icc, sig("gTRC"), longcurv);
  zor_cmprof_t *prof = zor_cmprof_createfromiccprof(icc);
  ASSERT_NE(prof, nullptr);
  // Index 1 is the green curve, the one replaced above. The forward table keeps all its points and
  // the cap applies to the inverse alone. Red, left untouched, still has an inverse of 1024
  // points.
  EXPECT_EQ(prof->pxformseqs[0]->pxforms[0]->shapmat.luts[1].size, 100000);
  EXPECT_EQ(prof->pxformseqs[4]->pxforms[0]->shapmat.luts[1].size, ZOR_CMSHAPMATLUT_MAXINV);
  EXPECT_EQ(prof->pxformseqs[4]->pxforms[0]->shapmat.luts[0].size, 1024);
  zor_cmprof_destroy(prof);
  zor_iccprof_destroy(icc);
  // The entries belong to the vector, so they are detached before the value is destroyed.
  longcurv->data.curv = {0, nullptr};
  zor_iccattrval_destroy(longcurv);

  EXPECT_EQ(zor_clrspc_numchans(ZOR_CLRSPC_GENGRAY), 1);
  for (int code : {ZOR_CLRSPC_CIEXYZ, ZOR_CLRSPC_CIELAB, ZOR_CLRSPC_SRGB, ZOR_CLRSPC_GENYCBCR}) {
    EXPECT_EQ(zor_clrspc_numchans(code), 3) << code;
  }
}

// Each case spoils a fresh copy of the sRGB profile, so changes do not add up from one case to the
// next, and expects that no colour profile can be made from it.
TEST(ZorCm, UnusableIccProfilesGiveNoProfile) {
  zor_iccprof_t *srgb = zor_iccprof_createfromclrspc(ZOR_CLRSPC_SRGB);
  ASSERT_NE(srgb, nullptr);
  // Reusing gXYZ as bXYZ gives the colorant matrix two equal columns. Its determinant is then 0
  // and there is no way back from XYZ. wtpt serves as a value that is not a curve.
  zor_iccattrval_t *gxyz = zor_iccprof_getattr(srgb, sig("gXYZ"));
  zor_iccattrval_t *wtpt = zor_iccprof_getattr(srgb, sig("wtpt"));
  zor_iccattrval_t *falling = zor_iccattrval_create(sig("curv"));
  static int ents[] = {65535, 30000, 0};
  falling->data.curv = {3, ents};
  // A null val stands for a missing tag. The loop sets a tag in every case, so those that are
  // about the header name "desc". Cases that give no refcolorspc get XYZ, which leaves the Luv
  // case as the one that differs there.
  struct Case {
    const char *what, *tag;
    zor_iccattrval_t *val;
    uint32_t colorspc;
    uint32_t refcolorspc = sig("XYZ ");
  } cases[] = {
      {"no red colorant", "rXYZ", nullptr, sig("RGB ")},
      {"tone curve of the wrong type", "gTRC", wtpt, sig("RGB ")},
      {"singular colorants", "bXYZ", gxyz, sig("RGB ")},
      {"decreasing tone curve", "bTRC", falling, sig("RGB ")},
      {"grey without kTRC", "desc", nullptr, sig("GRAY")},
      {"CMYK data", "desc", nullptr, sig("CMYK")},
      {"Luv connection space", "desc", nullptr, sig("RGB "), sig("Luv ")},
  };
  for (const Case &c : cases) {
    zor_iccprof_t *p = zor_iccprof_copy(srgb);
    zor_iccprof_setattr(p, sig(c.tag), c.val);
    p->hdr.colorspc = c.colorspc;
    p->hdr.refcolorspc = c.refcolorspc;
    zor_cmprof_t *prof = zor_cmprof_createfromiccprof(p);
    EXPECT_EQ(prof, nullptr) << c.what;
    // Null when the case passes; after a failed EXPECT the loop goes on, and the unexpected
    // profile is freed here.
    zor_cmprof_destroy(prof);
    zor_iccprof_destroy(p);
  }
  // The entries are a static array and not heap memory, so they are detached before the value is
  // destroyed.
  falling->data.curv = {0, nullptr};
  zor_iccattrval_destroy(falling);
  zor_iccattrval_destroy(gxyz);
  zor_iccattrval_destroy(wtpt);
  zor_iccprof_destroy(srgb);
}

TEST(ZorCm, ToneTables) {
  zor_cmshapmatlut_t lut, inv;
  zor_cmshapmatlut_init(&lut);
  zor_cmshapmatlut_init(&inv);
  // In ICC terms a curve without entries is the identity, for which two points are enough. A
  // single entry is a gamma in 1/256 units, so 256 below means 1.0 and fills a 256-point table
  // with i / 255.
  zor_icccurv_t identity = {0, nullptr};
  ASSERT_EQ(zor_cmshapmatlut_set(&lut, &identity), 0);
  ASSERT_EQ(lut.size, 2);
  EXPECT_EQ(lut.data[0], 0.0);
  EXPECT_EQ(lut.data[1], 1.0);
  int g1[] = {256};
  zor_icccurv_t gamma1 = {1, g1};
  ASSERT_EQ(zor_cmshapmatlut_set(&lut, &gamma1), 0);
  ASSERT_EQ(lut.size, 256);
  for (int i = 0; i < 256; ++i) {
    ASSERT_DOUBLE_EQ(lut.data[i], i / 255.0);
  }
  EXPECT_DOUBLE_EQ(zor_cmshapmatlut_lookup(&lut, -3.0), 0.0);
  EXPECT_DOUBLE_EQ(zor_cmshapmatlut_lookup(&lut, 7.0), 1.0);
  // NaN compares false with any bound, so range checks alone can let it through to the index
  // computation. The lookup has to settle on the first entry.
  EXPECT_DOUBLE_EQ(zor_cmshapmatlut_lookup(&lut, NAN), 0.0);

  // A flat run in the middle maps its value to the middle of the run; a value
  // below the first sample maps to 0.
  int flat[] = {13107, 26214, 26214, 26214, 65535};  // 0.2, 0.4 (points 1 to 3), 1.0
  zor_icccurv_t c = {5, flat};
  ASSERT_EQ(zor_cmshapmatlut_set(&lut, &c), 0);
  ASSERT_EQ(zor_cmshapmatlut_invert(&inv, &lut, 11), 0);
  ASSERT_EQ(inv.size, 11);
  // Entry i is the position where the curve reaches i / 10; the five points lie at 0, 0.25, 0.5,
  // 0.75 and 1. For 0.3, halfway from 0.2 to 0.4, that is 0.125. The flat run at 0.4 spans 0.25 to
  // 0.75 and gives 0.5. For 0.5, one sixth of the way from 0.4 to 1.0, it is 0.75 + 0.25 / 6.
  const double want[11] = {
      0,  0, 0, 0.125, 0.5, 0.75 + 0.25 / 6, 0.75 + 0.5 / 6, 0.875, 0.75 + 1.0 / 6, 0.75 + 1.25 / 6,
      1.0};
  for (int i = 0; i < 11; ++i) {
    EXPECT_NEAR(inv.data[i], want[i], 1e-12) << i;
  }
  // Inverting and looking up again gives the identity on a sampled curve.
  std::vector<int> ramp(1024);
  for (int i = 0; i < 1024; ++i) {
    ramp[i] = int(std::lround(std::pow(i / 1023.0, 2.2) * 65535));
  }
  zor_icccurv_t r = {1024, ramp.data()};
  ASSERT_EQ(zor_cmshapmatlut_set(&lut, &r), 0);
  ASSERT_EQ(zor_cmshapmatlut_invert(&inv, &lut, 1024), 0);
  // Starts above 0 because the curve is nearly flat there and its inverse steep, which makes
  // interpolation poor. The tolerance is about one step of a 1024-point table, 1 / 1023.
  for (double x = 0.05; x < 1.0; x += 0.05) {
    EXPECT_NEAR(zor_cmshapmatlut_lookup(&inv, zor_cmshapmatlut_lookup(&lut, x)), x, 1e-3);
  }
  EXPECT_EQ(zor_cmshapmatlut_invert(&inv, &lut, ZOR_CMSHAPMATLUT_MAXINV + 1), -1);
  int down[] = {0, 40000, 30000};
  zor_icccurv_t dc = {3, down};
  // Setting a table accepts falling samples; it is the inversion that refuses them.
  ASSERT_EQ(zor_cmshapmatlut_set(&lut, &dc), 0);
  EXPECT_EQ(zor_cmshapmatlut_invert(&inv, &lut, 3), -1);
  zor_cmshapmatlut_cleanup(&lut);
  zor_cmshapmatlut_cleanup(&inv);
}

// Goes from sRGB to XYZ and back. Results are cut rather than rounded, so a sample may come back
// one lower, but an unsigned one may not come back higher.
TEST(ZorCm, SrgbToItselfKeepsEverySample) {
  zor_cmprof_t *srgb = zor_cmprof_createfromclrspc(ZOR_CLRSPC_SRGB);
  ASSERT_NE(srgb, nullptr);
  zor_cmxform_t *xform = zor_cmxform_create(srgb, srgb, nullptr, 0, 0, 0);
  ASSERT_NE(xform, nullptr);
  // 768 samples: more than one block of 682, and every value in each channel.
  std::vector<std::vector<long>> in(3, std::vector<long>(768));
  for (int i = 0; i < 768; ++i) {
    in[0][i] = i % 256;
    in[1][i] = 255 - i % 256;
    // 7 is odd, so i * 7 takes all 256 values in each run of 256. The i / 256 term shifts the
    // third channel in each run and so pairs it with different values of the other two.
    in[2][i] = (i * 7 + i / 256) % 256;
  }
  auto out = run(xform, in, 8, 8);
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 768; ++i) {
      long d = in[c][i] - out[c][i];
      ASSERT_TRUE(d == 0 || d == 1)
          << "channel " << c << " value " << in[c][i] << " -> " << out[c][i];
    }
  }
  // Signed samples are offset by half the range: -128 is black, 127 white.
  // Truncation toward zero may leave a negative result one above.
  std::vector<std::vector<long>> sin(3, std::vector<long>(256));
  for (int i = 0; i < 256; ++i) {
    sin[0][i] = i - 128;
    sin[1][i] = 127 - i;
    sin[2][i] = (i * 5) % 256 - 128;
  }
  auto sout = run(xform, sin, 8, 8, 1);
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 256; ++i) {
      // Cutting works toward zero: 100 computed as 99.9999 becomes 99 and d is 1, while -100
      // computed as -99.9999 becomes -99 and d is -1.
      long d = sin[c][i] - sout[c][i];
      ASSERT_TRUE(d == 0 || d == 1 || (d == -1 && sin[c][i] < 0))
          << "signed channel " << c << " value " << sin[c][i];
    }
  }
  zor_cmxform_destroy(xform);
  zor_cmprof_destroy(srgb);
}

TEST(ZorCm, ApplyRejectsBadPixmaps) {
  zor_cmprof_t *srgb = zor_cmprof_createfromclrspc(ZOR_CLRSPC_SRGB);
  zor_cmxform_t *xform = zor_cmxform_create(srgb, srgb, nullptr, 0, 0, 0);
  ASSERT_NE(xform, nullptr);
  int status = 0;
  // One sample just outside the range of its format fails the whole call: 256 and -1 for unsigned
  // 8 bits, then 128 for signed.
  run(xform, {{0, 256}, {0, 0}, {0, 0}}, 8, 8, 0, &status);
  EXPECT_EQ(status, -1);
  run(xform, {{0, -1}, {0, 0}, {0, 0}}, 8, 8, 0, &status);
  EXPECT_EQ(status, -1);
  run(xform, {{0, 128}, {0, 0}, {0, 0}}, 8, 8, 1, &status);
  EXPECT_EQ(status, -1);
  Pixmap a(3, 4, 8, 0), b(3, 4, 8, 0), two(2, 4, 8, 0), narrow(3, 4, 8, 0);
  narrow.fmts[2].width = 3;
  // The matching pair has to succeed first, so that the failures below can be put down to the
  // channel count or the one narrower channel.
  EXPECT_EQ(zor_cmxform_apply(xform, &a.pm, &b.pm), 0);
  EXPECT_EQ(zor_cmxform_apply(xform, &two.pm, &b.pm), -1);
  EXPECT_EQ(zor_cmxform_apply(xform, &a.pm, &two.pm), -1);
  EXPECT_EQ(zor_cmxform_apply(xform, &narrow.pm, &b.pm), -1);
  EXPECT_EQ(zor_cmxform_apply(xform, &a.pm, &narrow.pm), -1);
  zor_cmxform_destroy(xform);
  // Bad operations and intents.
  EXPECT_EQ(zor_cmxform_create(srgb, srgb, nullptr, 4, 0, 0), nullptr);
  EXPECT_EQ(zor_cmxform_create(srgb, srgb, nullptr, 0, 4, 0), nullptr);
  EXPECT_EQ(zor_cmxform_create(srgb, srgb, nullptr, ZOR_CMXFORM_OP_PROOF, 0, 0), nullptr);
  EXPECT_EQ(zor_cmxform_create(srgb, srgb, nullptr, ZOR_CMXFORM_OP_GAMUT, 0, 0), nullptr);
  // Between XYZ and Lab connection spaces there is no conversion, either way.
  zor_iccprof_t *icc = zor_iccprof_createfromclrspc(ZOR_CLRSPC_SRGB);
  ASSERT_NE(icc, nullptr);
  icc->hdr.refcolorspc = sig("Lab ");
  zor_cmprof_t *lab = zor_cmprof_createfromiccprof(icc);
  zor_iccprof_destroy(icc);
  // A Lab profile as such is accepted, unlike the Luv one in UnusableIccProfilesGiveNoProfile. The
  // refusal comes when a transform has to join it to an XYZ profile.
  ASSERT_NE(lab, nullptr);
  EXPECT_EQ(lab->refclrspc, ZOR_CLRSPC_CIELAB);
  EXPECT_EQ(zor_cmxform_create(srgb, lab, nullptr, 0, 0, 0), nullptr);
  EXPECT_EQ(zor_cmxform_create(lab, srgb, nullptr, ZOR_CMXFORM_OP_REV, 0, 0), nullptr);
  zor_cmprof_destroy(lab);
  zor_cmprof_destroy(srgb);
}

TEST(ZorCm, SyccAndGrey) {
  zor_cmprof_t *sycc = zor_cmprof_createfromclrspc(ZOR_CLRSPC_SYCBCR);
  zor_cmprof_t *srgb = zor_cmprof_createfromclrspc(ZOR_CLRSPC_SRGB);
  zor_cmprof_t *grey = zor_cmprof_createfromclrspc(ZOR_CLRSPC_SGRAY);
  ASSERT_TRUE(sycc && srgb && grey);

  // Asks for intent 1, where the other transforms in these tests use 0. The built-in profiles fill
  // slots 0 and 4 alone, and a transform must come out all the same.
  zor_cmxform_t *torgb = zor_cmxform_create(sycc, srgb, nullptr, 0, 1, 0);
  ASSERT_NE(torgb, nullptr);
  // The first index is the channel and the second the sample, so the three columns are black,
  // white and nearly pure red.
  auto rgb = run(torgb, {{0, 255, 76}, {128, 128, 85}, {128, 128, 255}}, 8, 8);
  EXPECT_EQ((std::vector<long>{rgb[0][0], rgb[1][0], rgb[2][0]}), (std::vector<long>{0, 0, 0}));
  for (int c = 0; c < 3; ++c) {
    EXPECT_GE(rgb[c][1], 254) << c;  // Cb = Cr = 128 is not exactly neutral
  }
  // Y 76, Cb 85, Cr 255 is close to pure red.
  EXPECT_GE(rgb[0][2], 253);
  EXPECT_LE(rgb[1][2], 2);
  EXPECT_LE(rgb[2][2], 2);
  zor_cmxform_destroy(torgb);

  // sYCC to XYZ and back, for samples whose RGB lies inside [0, 1].
  zor_cmxform_t *same = zor_cmxform_create(sycc, sycc, nullptr, 0, 0, 0);
  ASSERT_NE(same, nullptr);
  // Tone table lookups clamp their input to [0, 1], so a sample whose RGB falls outside would come
  // back changed.
  std::vector<std::vector<long>> ycc = {
      {16, 60, 128, 200, 235}, {128, 120, 128, 140, 128}, {128, 135, 128, 120, 128}};
  auto back = run(same, ycc, 8, 8);
  for (int c = 0; c < 3; ++c) {
    for (size_t i = 0; i < ycc[c].size(); ++i) {
      long d = ycc[c][i] - back[c][i];
      EXPECT_TRUE(d == 0 || d == 1) << c << " " << ycc[c][i] << " -> " << back[c][i];
    }
  }
  zor_cmxform_destroy(same);

  // Grey from colour takes the luminance Y: pure red has Y = 0.222488.
  zor_cmxform_t *togrey = zor_cmxform_create(srgb, grey, nullptr, 0, 0, 0);
  ASSERT_NE(togrey, nullptr);
  EXPECT_EQ(togrey->numoutchans, 1);
  auto g = run(togrey, {{255, 255, 0}, {0, 255, 0}, {0, 255, 0}}, 8, 8);
  // The grey profile carries the sRGB tone curve.
  double want = (1.055 * std::pow(0.222488, 1 / 2.4) - 0.055) * 255;
  EXPECT_NEAR(double(g[0][0]), want, 1.5);
  EXPECT_GE(g[0][1], 254);
  EXPECT_EQ(g[0][2], 0);
  zor_cmxform_destroy(togrey);
  // Grey to itself through the reverse operation: a 256-point inverse of a
  // gamma curve is coarse near black, so only the rest comes back exactly.
  zor_cmxform_t *gg = zor_cmxform_create(grey, grey, nullptr, ZOR_CMXFORM_OP_REV, 0, 0);
  ASSERT_NE(gg, nullptr);
  std::vector<long> ramp(256);
  for (int i = 0; i < 256; ++i) {
    ramp[i] = i;
  }
  auto gout = run(gg, {ramp}, 8, 8);
  EXPECT_EQ(gout[0][0], 0);
  for (int i = 1; i < 256; ++i) {
    // Below 64 just the order is checked: the output may be off there but must not fall as the
    // input rises.
    ASSERT_LE(gout[0][i - 1], gout[0][i]) << i;
    long d = i - gout[0][i];
    if (i >= 64) {
      ASSERT_TRUE(d == 0 || d == 1) << i << " -> " << gout[0][i];
    }
  }
  zor_cmxform_destroy(gg);

  // A transform and a copied profile outlive the profiles they came from.
  zor_cmprof_t *copy = zor_cmprof_copy(sycc);
  ASSERT_NE(copy, nullptr);
  // Copying a profile shares its steps and counts references instead of duplicating them, hence
  // the same pointer and a count of 2.
  EXPECT_EQ(copy->pxformseqs[0]->pxforms[0], sycc->pxformseqs[0]->pxforms[0]);
  EXPECT_EQ(copy->pxformseqs[0]->pxforms[0]->refcnt, 2);
  zor_cmxform_t *x = zor_cmxform_create(copy, srgb, nullptr, 0, 0, 0);
  // Both holders of the shared steps go before the transform runs, so x works only if it keeps
  // references of its own.
  zor_cmprof_destroy(sycc);
  zor_cmprof_destroy(copy);
  ASSERT_NE(x, nullptr);
  auto w = run(x, {{255}, {128}, {128}}, 8, 8);
  EXPECT_GE(w[0][0], 254);
  zor_cmxform_destroy(x);
  zor_iccprof_t *icc = zor_iccprof_createfromcmprof(grey);
  ASSERT_NE(icc, nullptr);
  EXPECT_EQ(icc->hdr.colorspc, sig("GRAY"));
  zor_iccprof_destroy(icc);
  zor_cmprof_destroy(grey);
  zor_cmprof_destroy(srgb);
}

TEST(ZorCm, SrgbToXyzAgreesWithColorantsAndLittleCms) {
  zor_cmprof_t *srgb = zor_cmprof_createfromclrspc(ZOR_CLRSPC_SRGB);
  ASSERT_NE(srgb, nullptr);
  // Stops at the reference space, so the output channels are X, Y and Z. With 16 bits 65535 stands
  // for 1.0.
  zor_cmxform_t toxyz = fwdonly(srgb);
  const int prec = 16;
  const double scale = 65535.0;
  // Each column is one colour. The first five are red, green, blue, white and black, and the
  // checks below pick them by index; the rest are there for the comparison with LittleCMS.
  std::vector<std::vector<long>> in = {
      {255, 0, 0, 255, 0, 1, 10, 50, 128, 200, 255, 30, 240},
      {0, 255, 0, 255, 0, 2, 10, 100, 128, 60, 255, 180, 20},
      {0, 0, 255, 255, 0, 3, 10, 150, 128, 10, 0, 90, 200},
  };
  auto xyz = run(&toxyz, in, 8, prec);

  // The primaries give the colorant tags, white their sum (D50).
  const char *tags[] = {"rXYZ", "gXYZ", "bXYZ"};
  double white[3] = {};
  for (int c = 0; c < 3; ++c) {
    zor_iccattrval_t *v = zor_iccprof_getattr(srgb->iccprof, sig(tags[c]));
    ASSERT_NE(v, nullptr);
    // The tag values are fixed-point numbers with 16 fraction bits, so 65536 is 1.0 here, unlike
    // the 65535 used for samples.
    const double want[3] = {v->data.xyz.x / 65536.0, v->data.xyz.y / 65536.0,
                            v->data.xyz.z / 65536.0};
    for (int k = 0; k < 3; ++k) {
      // The margin is a little over one 16-bit step, 1 / 65535 or about 1.5e-5.
      EXPECT_NEAR(xyz[k][c] / scale, want[k], 2e-5) << tags[c] << " " << k;
      white[k] += want[k];
    }
    zor_iccattrval_destroy(v);
  }
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(xyz[k][3] / scale, white[k], 4e-5) << k;
    EXPECT_EQ(xyz[k][4], 0);
  }
  EXPECT_NEAR(white[0], 0.9642, 2e-4);
  EXPECT_NEAR(white[1], 1.0, 2e-4);
  EXPECT_NEAR(white[2], 0.8249, 2e-4);

  // The colorant checks above have already run by now, so a machine without the tool skips just
  // the comparison.
  if (!zortest::have_tool("transicc")) {
    GTEST_SKIP() << "transicc (LittleCMS) is not on PATH";
  }
  // Both LittleCMS's own sRGB and the built-in profile's bytes as its input.
  zortest::TempDir tmp;
  std::string ours = tmp.file("srgb.icc");
  zortest::write_file(ours, std::string(reinterpret_cast<const char *>(zor_iccprofdata_srgb),
                                        zor_iccprofdata_srgblen));
  std::string input;
  for (size_t i = 0; i < in[0].size(); ++i) {
    input += std::to_string(in[0][i]) + " " + std::to_string(in[1][i]) + " " +
             std::to_string(in[2][i]) + "\n";
  }
  for (const std::string &inprof : {std::string("*sRGB"), ours}) {
    // The -n option asks for bare numbers that the stream below can parse, and -t 1 selects
    // relative colorimetric, under which white stays at D50 as in the colorant sums.
    auto res = zortest::run({"transicc", "-n", "-t", "1", "-i", inprof, "-o", "*XYZ"}, input);
    ASSERT_EQ(res.status, 0) << res.err;
    std::istringstream lines(res.out);
    for (size_t i = 0; i < in[0].size(); ++i) {
      double ref[3];
      ASSERT_TRUE(lines >> ref[0] >> ref[1] >> ref[2]) << inprof << ": " << res.out;
      for (int k = 0; k < 3; ++k) {
        // transicc prints XYZ on a scale where white has Y = 100, hence the division.
        EXPECT_NEAR(xyz[k][i] / scale, ref[k] / 100.0, 0.002)
            << inprof << " sample " << i << " component " << k;
      }
    }
  }
  zor_cmprof_destroy(srgb);
}

}  // namespace
