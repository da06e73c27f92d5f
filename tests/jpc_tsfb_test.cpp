#include "jpc/jpc_tsfb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "zorvik/zor_seq.h"

namespace {

constexpr int kRft = 1, kNs = 0;

struct TsfbDeleter {
  void operator()(jpc_tsfb_t *t) const { jpc_tsfb_destroy(t); }
};
using Tsfb = std::unique_ptr<jpc_tsfb_t, TsfbDeleter>;
struct MatrixDeleter {
  void operator()(zor_matrix_t *m) const { zor_matrix_destroy(m); }
};
using Matrix = std::unique_ptr<zor_matrix_t, MatrixDeleter>;

// ceil(v / 2^n) for any sign.
int64_t ceildiv(int64_t v, int n) {
  const int64_t d = int64_t{1} << n;
  return v >= 0 ? (v + d - 1) / d : -((-v) / d);
}

std::vector<jpc_tsfb_band_t> getbands(const jpc_tsfb_t *t, int x0, int y0, int x1, int y1) {
  std::vector<jpc_tsfb_band_t> bands(JPC_TSFB_MAXBANDS);
  bands.resize(jpc_tsfb_getbands(t, x0, y0, x1, y1, bands.data()));
  return bands;
}

void fill(zor_matrix_t *m, std::mt19937 &rng, int32_t lo, int32_t hi) {
  std::uniform_int_distribution<int32_t> dist(lo, hi);
  for (int i = 0; i < zor_matrix_numrows(m); ++i) {
    for (int j = 0; j < zor_matrix_numcols(m); ++j) zor_matrix_set(m, i, j, dist(rng));
  }
}

std::vector<int32_t> contents(const zor_matrix_t *m) {
  std::vector<int32_t> v;
  for (int i = 0; i < zor_matrix_numrows(m); ++i) {
    for (int j = 0; j < zor_matrix_numcols(m); ++j) v.push_back(zor_matrix_get(m, i, j));
  }
  return v;
}

struct Geometry {
  int x0, y0, x1, y1, numlvls;
};
const Geometry kGeometries[] = {
    {0, 0, 5, 3, 1}, {1, 0, 4, 1, 1},     {3, 7, 20, 19, 3},         {17, 5, 50, 38, 4},
    {1, 1, 2, 2, 2}, {5, 9, 6, 10, 3},    {1023, 511, 1040, 530, 5}, {7, 13, 8, 45, 6},
    {0, 0, 1, 1, 8}, {33, 65, 97, 66, 7},
};

// Band ranges against the standard's rule: a band of level n with offset
// (ox, oy) covers ceil((x - 2^(n-1) ox) / 2^n) for x at the range's ends.
// Locations must tile the array exactly, the low-pass band at the origin.
TEST(Tsfb, BandGeometryFollowsTheStandardRule) {
  for (const Geometry &g : kGeometries) {
    Tsfb t(jpc_cod_gettsfb(kRft, g.numlvls));
    ASSERT_TRUE(t);
    const auto bands = getbands(t.get(), g.x0, g.y0, g.x1, g.y1);
    ASSERT_EQ(bands.size(), static_cast<size_t>(3 * g.numlvls + 1));
    const int w = g.x1 - g.x0, h = g.y1 - g.y0;
    std::vector<int> cover(static_cast<size_t>(w) * h);
    for (size_t b = 0; b < bands.size(); ++b) {
      const jpc_tsfb_band_t &band = bands[b];
      // Band 0 is LL of the coarsest level; then HL, LH, HH per level from
      // the coarsest.
      const int n = b == 0 ? g.numlvls : g.numlvls - static_cast<int>(b - 1) / 3;
      static constexpr int kOrients[3] = {JPC_TSFB_HL, JPC_TSFB_LH, JPC_TSFB_HH};
      const int orient = b == 0 ? JPC_TSFB_LL : kOrients[(b - 1) % 3];
      const int ox = orient == JPC_TSFB_HL || orient == JPC_TSFB_HH;
      const int oy = orient == JPC_TSFB_LH || orient == JPC_TSFB_HH;
      const int64_t half = n > 0 ? int64_t{1} << (n - 1) : 0;
      SCOPED_TRACE(testing::Message() << g.x0 << "," << g.y0 << "-" << g.x1 << "," << g.y1 << "/"
                                      << g.numlvls << " band " << b);
      EXPECT_EQ(band.orient, orient);
      EXPECT_EQ(band.xstart, ceildiv(g.x0 - half * ox, n));
      EXPECT_EQ(band.xend, ceildiv(g.x1 - half * ox, n));
      EXPECT_EQ(band.ystart, ceildiv(g.y0 - half * oy, n));
      EXPECT_EQ(band.yend, ceildiv(g.y1 - half * oy, n));
      EXPECT_EQ(band.locxend - band.locxstart, band.xend - band.xstart);
      EXPECT_EQ(band.locyend - band.locystart, band.yend - band.ystart);
      if (b == 0) {
        EXPECT_EQ(band.locxstart, g.x0);
        EXPECT_EQ(band.locystart, g.y0);
      }
      for (int y = band.locystart; y < band.locyend; ++y) {
        for (int x = band.locxstart; x < band.locxend; ++x) {
          ASSERT_TRUE(x >= g.x0 && x < g.x1 && y >= g.y0 && y < g.y1);
          ++cover[static_cast<size_t>(y - g.y0) * w + (x - g.x0)];
        }
      }
    }
    EXPECT_TRUE(std::all_of(cover.begin(), cover.end(), [](int c) { return c == 1; }));
  }
}

TEST(Tsfb, OneLevelBandsOfASmallTile) {
  Tsfb t(jpc_cod_gettsfb(kRft, 1));
  const auto bands = getbands(t.get(), 0, 0, 5, 3);
  // {xstart, ystart, xend, yend, orient, locxstart, locystart, locxend, locyend}
  const int32_t want[4][9] = {{0, 0, 3, 2, JPC_TSFB_LL, 0, 0, 3, 2},
                              {0, 0, 2, 2, JPC_TSFB_HL, 3, 0, 5, 2},
                              {0, 0, 3, 1, JPC_TSFB_LH, 0, 2, 3, 3},
                              {0, 0, 2, 1, JPC_TSFB_HH, 3, 2, 5, 3}};
  ASSERT_EQ(bands.size(), 4u);
  for (int b = 0; b < 4; ++b) {
    const jpc_tsfb_band_t &x = bands[b];
    const int32_t got[9] = {x.xstart,    x.ystart,    x.xend,    x.yend,   x.orient,
                            x.locxstart, x.locystart, x.locxend, x.locyend};
    EXPECT_TRUE(std::equal(got, got + 9, want[b])) << "band " << b;
  }
}

TEST(Tsfb, BandWeights) {
  struct Case {
    int qmfbid, numlvls;
    int band;
    int64_t weight;
  };
  const Case kCases[] = {
      // 1.224744871391589^2 falls just below 1.5: truncation gives 12287.
      {kRft, 1, 0, 12287},
      {kRft, 1, 1, 8505},
      {kRft, 1, 2, 8505},
      {kRft, 1, 3, 5888},
      {kNs, 1, 0, 16104},
      {kNs, 1, 1, 16568},
      {kNs, 1, 3, 17046},
      // The deepest decompositions need more than 32 bits.
      {kRft, 32, 0, 5726623061},
      {kNs, 32, 3, 9359947650},
      {kNs, 32, 2, 9234912000},
      {kNs, 0, 0, 8192},
  };
  for (const Case &c : kCases) {
    Tsfb t(jpc_cod_gettsfb(c.qmfbid, c.numlvls));
    ASSERT_TRUE(t);
    const auto bands = getbands(t.get(), 0, 0, 64, 64);
    EXPECT_EQ(bands[c.band].synenergywt, c.weight)
        << "filter " << c.qmfbid << ", " << c.numlvls << " levels, band " << c.band;
  }
}

// The energy-weight tables are the L2 norms of the synthesis basis functions:
// built here from the filters' impulse responses in double precision, each
// level's function being the previous one upsampled and filtered by the
// low-pass synthesis filter.
TEST(Tsfb, EnergyWeightsAreSynthesisNorms) {
  struct Filter {
    const jpc_qmfb2d_t *qmfb;
    std::vector<double> h0, h1;
  };
  const Filter kFiltersUnderTest[] = {
      {&jpc_ft_qmfb2d, {0.5, 1, 0.5}, {-0.125, -0.25, 0.75, -0.25, -0.125}},
      {&jpc_ns_qmfb2d,
       {-0.09127176316409158, -0.05754352625992341, 0.5912717634371365, 1.1150870530659331,
        0.5912717634371365, -0.05754352625992341, -0.09127176316409158},
       {0.05349751479240578, 0.033728236867331285, -0.15644653297255018, -0.5337282365942918,
        1.2058980358141982, -0.5337282365942918, -0.15644653297255018, 0.033728236867331285,
        0.05349751479240578}},
  };
  auto next = [](const std::vector<double> &f, const std::vector<double> &h) {
    std::vector<double> out(2 * f.size() - 1 + h.size() - 1);
    for (size_t i = 0; i < f.size(); ++i) {
      for (size_t k = 0; k < h.size(); ++k) out[2 * i + k] += f[i] * h[k];
    }
    return out;
  };
  auto norm = [](const std::vector<double> &f) {
    double s = 0;
    for (double v : f) s += v * v;
    return std::sqrt(s);
  };
  for (const Filter &f : kFiltersUnderTest) {
    std::vector<double> lp = f.h0, hp = f.h1;
    for (int j = 0; j < 16; ++j) {
      EXPECT_NEAR(f.qmfb->lpenergywts[j], norm(lp), 1e-8 * norm(lp)) << "level " << j;
      EXPECT_NEAR(f.qmfb->hpenergywts[j], norm(hp), 1e-8 * norm(hp)) << "level " << j;
      lp = next(lp, f.h0);
      hp = next(hp, f.h0);
    }
    for (int j = 20; j < JPC_QMFB_NUMENERGYWTS; ++j) {
      EXPECT_EQ(f.qmfb->lpenergywts[j], f.qmfb->lpenergywts[19]);
      EXPECT_EQ(f.qmfb->hpenergywts[j], f.qmfb->hpenergywts[19]);
    }
  }
}

TEST(Tsfb, FilterChoiceAndLevelLimits) {
  struct Case {
    int qmfbid, numlvls;
    bool made;
    int32_t wantlvls;
    const jpc_qmfb2d_t *qmfb;
  };
  const Case kCases[] = {
      {kNs, 3, true, 3, &jpc_ns_qmfb2d}, {kRft, 3, true, 3, &jpc_ft_qmfb2d},
      {7, 2, true, 2, &jpc_ft_qmfb2d},   {kNs, 0, true, 0, nullptr},
      {kRft, -4, true, 0, nullptr},      {kRft, 32, true, 32, &jpc_ft_qmfb2d},
      {kRft, 33, false, 0, nullptr},
  };
  for (const Case &c : kCases) {
    Tsfb t(jpc_cod_gettsfb(c.qmfbid, c.numlvls));
    ASSERT_EQ(t != nullptr, c.made) << c.qmfbid << "/" << c.numlvls;
    if (!t) continue;
    EXPECT_EQ(t->numlvls, c.wantlvls);
    EXPECT_EQ(t->qmfb, c.qmfb);
  }
}

// Multi-level round trips on windows at odd offsets inside a larger parent,
// whose other samples must stay untouched: exact for 5/3 at 1 to 8 levels.
// For 9/7 on 8-bit data a coarser level's error reaches the samples through
// the finer levels' low-pass synthesis, whose DC gain is 1, so the errors do
// not pile up: 1/4 of an integer sample (2048 units, twice the one-level
// bound of the qmfb tests) bounds any depth here.
TEST(Tsfb, MultiLevelRoundTrip) {
  std::mt19937 rng(5);
  // Every width up to 33 at both parities, with heights of both parities
  // too, and a few larger windows.
  std::vector<Geometry> windows = {{3, 1, 150, 40, 0}, {2, 9, 71, 134, 0}};
  for (int w = 1; w <= 33; ++w) {
    for (int x0 : {4, 7}) {
      const int y0 = 2 + w % 2, h = 1 + (w * 7) % 33;
      windows.push_back({x0, y0, x0 + w, y0 + h, 0});
    }
  }
  for (const Geometry &g : windows) {
    for (int numlvls = 1; numlvls <= 8; ++numlvls) {
      for (int qmfbid : {kRft, kNs}) {
        Matrix parent(zor_seq2d_create(g.x0 - 2, g.y0 - 1, g.x1 + 3, g.y1 + 2));
        ASSERT_TRUE(parent);
        fill(parent.get(), rng, -128, 127);
        if (qmfbid == kNs) zor_matrix_asl(parent.get(), 13);
        Matrix win(zor_matrix_create(0, 0));
        zor_seq2d_bindsub(win.get(), parent.get(), g.x0, g.y0, g.x1, g.y1);
        const auto before = contents(parent.get());
        const auto inside = contents(win.get());
        Tsfb t(jpc_cod_gettsfb(qmfbid, numlvls));
        ASSERT_EQ(jpc_tsfb_analyze(t.get(), win.get()), 0);
        ASSERT_EQ(jpc_tsfb_synthesize(t.get(), win.get()), 0);
        const auto after = contents(win.get());
        int32_t worst = 0;
        for (size_t i = 0; i < inside.size(); ++i) {
          worst = std::max(worst, std::abs(after[i] - inside[i]));
        }
        EXPECT_LE(worst, qmfbid == kRft ? 0 : 2048) << numlvls << " levels, filter " << qmfbid;
        // Outside the window nothing changed.
        for (int y = g.y0; y < g.y1; ++y) {
          for (int x = g.x0; x < g.x1; ++x) *zor_seq2d_getref(parent.get(), x, y) = 0;
        }
        auto rest = contents(parent.get());
        auto want = before;
        size_t k = 0;
        for (int y = g.y0 - 1; y < g.y1 + 2; ++y) {
          for (int x = g.x0 - 2; x < g.x1 + 3; ++x, ++k) {
            if (x >= g.x0 && x < g.x1 && y >= g.y0 && y < g.y1) want[k] = 0;
          }
        }
        EXPECT_EQ(rest, want);
      }
    }
  }
}

// A constant tile under the 5/3 filter keeps its value in LL and gives zero
// high-pass bands, which shows that the coefficients land where getbands
// says. (Lone odd samples, which the filter doubles, are avoided.)
TEST(Tsfb, CoefficientsLieWhereBandsSay) {
  const Geometry kTiles[] = {{3, 7, 20, 19, 3}, {17, 5, 50, 38, 3}, {0, 0, 64, 48, 4}};
  for (const Geometry &g : kTiles) {
    Matrix m(zor_seq2d_create(g.x0, g.y0, g.x1, g.y1));
    zor_matrix_setall(m.get(), 37);
    Tsfb t(jpc_cod_gettsfb(kRft, g.numlvls));
    ASSERT_EQ(jpc_tsfb_analyze(t.get(), m.get()), 0);
    for (const jpc_tsfb_band_t &b : getbands(t.get(), g.x0, g.y0, g.x1, g.y1)) {
      const int32_t want = b.orient == JPC_TSFB_LL ? 37 : 0;
      for (int y = b.locystart; y < b.locyend; ++y) {
        for (int x = b.locxstart; x < b.locxend; ++x) {
          ASSERT_EQ(*zor_seq2d_getref(m.get(), x, y), want) << x << "," << y;
        }
      }
    }
  }
}

// One sample wide at an odd x: the next level's low-pass range is empty, so
// only the first level runs; at an even x every level runs.
TEST(Tsfb, LevelsStopAtEmptyRanges) {
  std::mt19937 rng(6);
  for (int x0 : {1, 2}) {
    Matrix one(zor_seq2d_create(x0, 0, x0 + 1, 8));
    fill(one.get(), rng, -1000, 1000);
    Matrix three(zor_seq2d_create(x0, 0, x0 + 1, 8));
    for (int i = 0; i < 8; ++i) zor_matrix_set(three.get(), i, 0, zor_matrix_get(one.get(), i, 0));
    Tsfb t1(jpc_cod_gettsfb(kRft, 1)), t3(jpc_cod_gettsfb(kRft, 3));
    ASSERT_EQ(jpc_tsfb_analyze(t1.get(), one.get()), 0);
    ASSERT_EQ(jpc_tsfb_analyze(t3.get(), three.get()), 0);
    EXPECT_EQ(zor_matrix_cmp(one.get(), three.get()) == 0, x0 == 1) << "x0 " << x0;
  }
  // No levels, or an empty matrix: nothing happens.
  Matrix m(zor_seq2d_create(3, 4, 9, 7));
  fill(m.get(), rng, -1000, 1000);
  const auto before = contents(m.get());
  Tsfb t0(jpc_cod_gettsfb(kRft, 0));
  EXPECT_EQ(jpc_tsfb_analyze(t0.get(), m.get()), 0);
  EXPECT_EQ(jpc_tsfb_synthesize(t0.get(), m.get()), 0);
  EXPECT_EQ(contents(m.get()), before);
  Matrix empty(zor_seq2d_create(3, 4, 3, 7));
  Tsfb t2(jpc_cod_gettsfb(kNs, 2));
  EXPECT_EQ(jpc_tsfb_analyze(t2.get(), empty.get()), 0);
  EXPECT_EQ(jpc_tsfb_synthesize(t2.get(), empty.get()), 0);
}

}  // namespace
