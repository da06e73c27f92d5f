#include "jpc/jpc_t1cod.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "jpc/jpc_cs.h"
#include "jpc/jpc_math.h"
#include "jpc/jpc_tsfb.h"

namespace {

// The eight neighbours of a sample, by offset, with the state bit that says
// each is significant. The four direct ones also have a sign bit.
struct Neighbour {
  int dx, dy, sig, sgn;
};
const Neighbour kNeighbours[8] = {
    {0, -1, JPC_T1F_NSIG, JPC_T1F_NSGN}, {1, 0, JPC_T1F_ESIG, JPC_T1F_ESGN},
    {0, 1, JPC_T1F_SSIG, JPC_T1F_SSGN},  {-1, 0, JPC_T1F_WSIG, JPC_T1F_WSGN},
    {1, -1, JPC_T1F_NESIG, 0},           {1, 1, JPC_T1F_SESIG, 0},
    {-1, 1, JPC_T1F_SWSIG, 0},           {-1, -1, JPC_T1F_NWSIG, 0},
};

// Zero-coding labels as the standard tabulates them: the first row whose
// conditions hold gives the label. -1 means "any"; a count c >= 10 means
// "at least c - 10".
struct ZcRow {
  int a, b, c, label;
};
bool match(int want, int have) {
  return want < 0 || (want >= 10 ? have >= want - 10 : have == want);
}

// LL and LH bands (HL with horizontal and vertical exchanged): (h, v, d).
const ZcRow kZcLow[] = {{2, -1, -1, 8}, {1, 11, -1, 7}, {1, 0, 11, 6}, {1, 0, 0, 5}, {0, 2, -1, 4},
                        {0, 1, -1, 3},  {0, 0, 12, 2},  {0, 0, 1, 1},  {0, 0, 0, 0}};
// HH bands: (h + v, d, unused).
const ZcRow kZcHH[] = {{-1, 13, -1, 8}, {11, 2, -1, 7}, {0, 2, -1, 6},
                       {12, 1, -1, 5},  {1, 1, -1, 4},  {0, 1, -1, 3},
                       {12, 0, -1, 2},  {1, 0, -1, 1},  {0, 0, -1, 0}};

int zc_label(int h, int v, int d, int orient) {
  if (orient == JPC_TSFB_HH) {
    for (const ZcRow &r : kZcHH) {
      if (match(r.a, h + v) && match(r.b, d)) return r.label;
    }
    return -1;
  }
  if (orient == JPC_TSFB_HL) std::swap(h, v);
  for (const ZcRow &r : kZcLow) {
    if (match(r.a, h) && match(r.b, v) && match(r.c, d)) return r.label;
  }
  return -1;
}

TEST(T1Cod, ZeroCodingContexts) {
  jpc_initluts();
  // Every significance pattern of the 3x3 neighbourhood, in every orientation.
  for (int pattern = 0; pattern < 256; ++pattern) {
    int f = 0, h = 0, v = 0, d = 0;
    for (int n = 0; n < 8; ++n) {
      if (!(pattern & (1 << n))) continue;
      const Neighbour &nb = kNeighbours[n];
      f |= nb.sig;
      if (nb.dx != 0 && nb.dy != 0) {
        ++d;
      } else if (nb.dx != 0) {
        ++h;
      } else {
        ++v;
      }
    }
    for (int orient = 0; orient < 4; ++orient) {
      int want = JPC_CTX_ZC + zc_label(h, v, d, orient);
      ASSERT_EQ(jpc_getzcctxno(f, orient), want) << "f " << f << " orient " << orient;
      // The lookup ignores the sample's other state bits.
      int word = f | JPC_T1F_SIG | JPC_T1F_VISIT | JPC_T1F_NSGN | JPC_T1F_WSGN;
      ASSERT_EQ(JPC_ZCCTXNO(word, orient), want);
    }
  }
  EXPECT_EQ(JPC_ZCCTXNO(JPC_T1F_ESIG | JPC_T1F_WSIG, 0), 9);
  EXPECT_EQ(JPC_ZCCTXNO(JPC_T1F_NSIG | JPC_T1F_SSIG, 2), 9);
  EXPECT_EQ(JPC_ZCCTXNO(JPC_T1F_NESIG | JPC_T1F_SESIG | JPC_T1F_NWSIG | JPC_T1F_ESIG, 3), 9);
}

// Sign coding from the states of the four direct neighbours, each
// insignificant, positive or negative; the contribution of a pair and the
// (context label, XOR bit) for each pair of contributions are the standard's
// tables.
TEST(T1Cod, SignContextsAndPrediction) {
  jpc_initluts();
  auto contribution = [](int a, int b) {
    // a, b: 0 insignificant, 1 positive, 2 negative.
    if (a == 0) std::swap(a, b);
    if (a == 0) return 0;
    if (b == 0 || b == a) return a == 1 ? 1 : -1;
    return 0;
  };
  struct ScRow {
    int h, v, label, xorbit;
  };
  const ScRow rows[] = {{1, 1, 13, 0},  {1, 0, 12, 0},  {1, -1, 11, 0},
                        {0, 1, 10, 0},  {0, 0, 9, 0},   {0, -1, 10, 1},
                        {-1, 1, 11, 1}, {-1, 0, 12, 1}, {-1, -1, 13, 1}};
  int seen = 0;
  for (int n = 0; n < 81; ++n) {
    int st[4] = {n % 3, n / 3 % 3, n / 9 % 3, n / 27};  // N, E, S, W
    int f = 0;
    for (int k = 0; k < 4; ++k) {
      if (st[k]) f |= kNeighbours[k].sig;
      if (st[k] == 2) f |= kNeighbours[k].sgn;
    }
    int h = contribution(st[1], st[3]);
    int v = contribution(st[0], st[2]);
    for (const ScRow &r : rows) {
      if (r.h != h || r.v != v) continue;
      ++seen;
      ASSERT_EQ(jpc_getscctxno(f), JPC_CTX_SC + r.label - 9) << "f " << f;
      ASSERT_EQ(jpc_getspb(f), r.xorbit) << "f " << f;
      int word = f | JPC_T1F_SIG | JPC_T1F_NESIG | JPC_T1F_REFINE;
      ASSERT_EQ(JPC_SCCTXNO(word), JPC_CTX_SC + r.label - 9);
      ASSERT_EQ(JPC_SPB(word), r.xorbit);
    }
  }
  EXPECT_EQ(seen, 81);
  // East positive and west negative cancel.
  EXPECT_EQ(jpc_getscctxno(JPC_T1F_ESIG | JPC_T1F_WSIG | JPC_T1F_WSGN), JPC_CTX_SC);
  EXPECT_EQ(jpc_spblut[0x33], 1);
  EXPECT_EQ(jpc_scctxnolut[0x33], 17);
  EXPECT_EQ(jpc_spblut[0x22], 1);
  EXPECT_EQ(jpc_scctxnolut[0x22], 16);
}

TEST(T1Cod, RefinementContexts) {
  jpc_initluts();
  for (int pattern = 0; pattern < 256; ++pattern) {
    for (int refined = 0; refined < 2; ++refined) {
      int word = pattern | JPC_T1F_SIG | JPC_T1F_SSGN | (refined ? JPC_T1F_REFINE : 0);
      // Labels 14 (first refinement, no significant neighbour), 15 (first,
      // some neighbour), 16 (later refinements).
      int label = refined ? 16 : pattern ? 15 : 14;
      ASSERT_EQ(JPC_MAGCTXNO(word), JPC_CTX_MAG + label - 14);
      ASSERT_EQ(jpc_getmagctxno(word), JPC_CTX_MAG + label - 14);
    }
  }
}

TEST(T1Cod, InitialContexts) {
  jpc_initluts();
  jpc_mqctx_t ctxs[JPC_CTX_COUNT];
  jpc_initctxs(ctxs);
  for (int i = 0; i < JPC_CTX_COUNT; ++i) {
    EXPECT_EQ(ctxs[i].mps, 0);
    EXPECT_EQ(ctxs[i].ind, jpc_mqctxs[i].ind);
    EXPECT_EQ(ctxs[i].mps, jpc_mqctxs[i].mps);
  }
  // Run-length, first zero-coding and uniform contexts start elsewhere.
  EXPECT_EQ(ctxs[JPC_CTX_AGG].ind, 3);
  EXPECT_EQ(ctxs[JPC_CTX_ZC].ind, 4);
  EXPECT_EQ(ctxs[JPC_CTX_UNI].ind, 46);
  EXPECT_EQ(ctxs[JPC_CTX_ZC + 1].ind, 0);
  EXPECT_EQ(ctxs[JPC_CTX_SC + 4].ind, 0);
}

// The decrease of squared error, with magnitudes in units of the current
// bit-plane: a newly significant sample in [1, 2) goes from reconstruction 0
// to 1.5; a refined one moves from the middle of its half-open interval to
// the middle of the half it falls in.
TEST(T1Cod, DistortionTables) {
  jpc_initluts();
  auto fix = [](double x) { return static_cast<int>(std::floor(x * 64 + 0.5) / 64 * 8192); };
  for (int i = 0; i < 128; ++i) {
    double t = i / 64.0;
    ASSERT_EQ(jpc_signmsedec[i], fix(t * t - (t - 1.5) * (t - 1.5))) << i;
    ASSERT_EQ(jpc_signmsedec0[i], fix(t * t)) << i;
    double r = i >= 64 ? 1.5 : 0.5;
    ASSERT_EQ(jpc_refnmsedec[i], fix((t - 1) * (t - 1) - (t - r) * (t - r))) << i;
    ASSERT_EQ(jpc_refnmsedec0[i], fix((t - 1) * (t - 1))) << i;
    ASSERT_EQ(jpc_signmsedec[i] % 128, 0);
  }
  EXPECT_EQ(jpc_signmsedec[64], 6144);
  EXPECT_EQ(jpc_signmsedec[127], 30336);
  EXPECT_EQ(jpc_signmsedec0[64], 8192);
  EXPECT_EQ(jpc_refnmsedec[0], 6144);
  EXPECT_EQ(jpc_refnmsedec[64], -2048);
  EXPECT_EQ(jpc_refnmsedec0[0], 8192);
  EXPECT_EQ(jpc_refnmsedec0[64], 0);

  // Lookups take the 7 bits below and including bitpos.
  EXPECT_EQ(jpc_getsignmsedec(0x5 << 10 | 0x3ff, 12), jpc_signmsedec[0x5 << 4 | 0xf]);
  EXPECT_EQ(jpc_getsignmsedec_func(0x5, 2), jpc_signmsedec0[0x50]);
  EXPECT_EQ(jpc_getrefnmsedec(0x7f, 6), jpc_refnmsedec0[0x7f]);
  EXPECT_EQ(jpc_getrefnmsedec(0x1 << 20, 20), jpc_refnmsedec[64]);
}

// Segments of a code block as the standard forms them: without bypass one
// segment, terminated at the end; with terminate-all one per pass; with
// bypass the first ten passes, then per bit-plane a raw segment of the
// significance and refinement passes and an arithmetic one for the cleanup.
TEST(T1Cod, PassesAndSegments) {
  struct Seg {
    int first, count, type;
  };
  struct Case {
    int firstpassno, numpasses, bypass, termall;
    std::vector<Seg> segs;
  };
  const int MQ = JPC_SEG_MQ, RAW = JPC_SEG_RAW;
  const Case cases[] = {
      {0,
       20,
       1,
       0,
       {{0, 10, MQ},
        {10, 2, RAW},
        {12, 1, MQ},
        {13, 2, RAW},
        {15, 1, MQ},
        {16, 2, RAW},
        {18, 1, MQ},
        {19, 1, RAW}}},
      {0, 7, 1, 0, {{0, 7, MQ}}},
      {0, 13, 0, 0, {{0, 13, MQ}}},
      {0, 4, 0, 1, {{0, 1, MQ}, {1, 1, MQ}, {2, 1, MQ}, {3, 1, MQ}}},
      {0,
       12,
       1,
       1,
       {{0, 1, MQ},
        {1, 1, MQ},
        {2, 1, MQ},
        {3, 1, MQ},
        {4, 1, MQ},
        {5, 1, MQ},
        {6, 1, MQ},
        {7, 1, MQ},
        {8, 1, MQ},
        {9, 1, MQ},
        {10, 1, RAW},
        {11, 1, RAW}}},
  };
  for (const Case &c : cases) {
    std::vector<Seg> got;
    for (int p = c.firstpassno; p < c.firstpassno + c.numpasses;) {
      int n = JPC_SEGPASSCNT(p, c.firstpassno, c.numpasses, c.bypass, c.termall);
      ASSERT_GT(n, 0);
      got.push_back({p, n, JPC_SEGTYPE(p, c.firstpassno, c.bypass)});
      for (int q = p; q < p + n; ++q) {
        EXPECT_EQ(JPC_ISTERMINATED(q, c.firstpassno, c.numpasses, c.termall, c.bypass),
                  q == p + n - 1 ? 1 : 0)
            << "pass " << q;
      }
      p += n;
    }
    ASSERT_EQ(got.size(), c.segs.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.segs[i].first);
      EXPECT_EQ(got[i].count, c.segs[i].count);
      EXPECT_EQ(got[i].type, c.segs[i].type) << "segment " << i;
    }
  }
  // The decoder asks with a large pass count, from a block's first pass on.
  EXPECT_EQ(JPC_SEGPASSCNT(9, 9, 10000, 1, 0), 10);
  EXPECT_EQ(JPC_SEGPASSCNT(19, 9, 10000, 1, 0), 2);
  EXPECT_EQ(JPC_SEGPASSCNT(21, 9, 10000, 1, 0), 1);
  EXPECT_EQ(JPC_SEGTYPE(19, 9, 1), JPC_SEG_RAW);
  EXPECT_EQ(JPC_SEGTYPE(18, 9, 1), JPC_SEG_MQ);
  EXPECT_EQ(JPC_SEGPASSCNT(9, 9, 10000, 0, 0), 94);
  const int types[] = {JPC_PASS_CLN, JPC_PASS_SIG, JPC_PASS_REF};
  for (int p = 0; p < 12; ++p) EXPECT_EQ(JPC_PASSTYPE(p), types[p % 3]);
}

TEST(T1Cod, NominalGains) {
  // 5/3: log2 of the band gains; 9/7: none.
  struct Case {
    int qmfbid, lvlno, orient, gain;
  };
  const Case cases[] = {{JPC_COX_RFT, 0, JPC_TSFB_LL, 0}, {JPC_COX_RFT, 1, JPC_TSFB_LH, 1},
                        {JPC_COX_RFT, 3, JPC_TSFB_HL, 1}, {JPC_COX_RFT, 2, JPC_TSFB_HH, 2},
                        {JPC_COX_NS, 0, JPC_TSFB_LL, 0},  {JPC_COX_NS, 1, JPC_TSFB_LH, 0},
                        {JPC_COX_NS, 4, JPC_TSFB_HH, 0}};
  for (const Case &c : cases) {
    EXPECT_EQ(JPC_NOMINALGAIN(c.qmfbid, 5, c.lvlno, c.orient), c.gain);
  }
}

TEST(JpcMath, Helpers) {
  struct Case {
    int32_t x;
    int floorlog2, firstone;
  };
  const Case cases[] = {{1, 0, 0},      {2, 1, 1},      {3, 1, 1},          {5, 2, 2},
                        {8192, 13, 13}, {8191, 12, 12}, {INT32_MAX, 30, 30}};
  for (const Case &c : cases) {
    EXPECT_EQ(jpc_floorlog2(c.x), c.floorlog2) << c.x;
    EXPECT_EQ(jpc_firstone(c.x), c.firstone) << c.x;
  }
  EXPECT_EQ(jpc_firstone(0), -1);
  EXPECT_EQ(jpc_pow2i(0), 1.0);
  EXPECT_EQ(jpc_pow2i(10), 1024.0);
  EXPECT_EQ(jpc_pow2i(-3), 0.125);
  EXPECT_EQ(jpc_pow2i(-1074), std::ldexp(1.0, -1074));
  EXPECT_EQ(ZOR_ONES(0), 0);
  EXPECT_EQ(ZOR_ONES(7), 0x7f);
  EXPECT_EQ(ZOR_ONES(32), -1);
}

}  // namespace
