#include "jpc/jpc_mct.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "zorvik/zor_seq.h"

namespace {

struct MatrixDeleter {
  void operator()(zor_matrix_t *m) const { zor_matrix_destroy(m); }
};
using Matrix = std::unique_ptr<zor_matrix_t, MatrixDeleter>;

using Transform = int (*)(zor_matrix_t *, zor_matrix_t *, zor_matrix_t *);

struct Planes {
  Matrix c[3];
  Planes(int rows, int cols) {
    for (auto &m : c) m.reset(zor_matrix_create(rows, cols));
  }
  int run(Transform f) { return f(c[0].get(), c[1].get(), c[2].get()); }
  std::vector<int32_t> sample(int i, int j) const {
    return {zor_matrix_get(c[0].get(), i, j), zor_matrix_get(c[1].get(), i, j),
            zor_matrix_get(c[2].get(), i, j)};
  }
  void set(int i, int j, const std::vector<int32_t> &v) {
    for (int k = 0; k < 3; ++k) zor_matrix_set(c[k].get(), i, j, v[k]);
  }
  void fill(std::mt19937 &rng, int32_t lo, int32_t hi) {
    std::uniform_int_distribution<int32_t> dist(lo, hi);
    for (auto &m : c) {
      for (int i = 0; i < zor_matrix_numrows(m.get()); ++i) {
        for (int j = 0; j < zor_matrix_numcols(m.get()); ++j)
          zor_matrix_set(m.get(), i, j, dist(rng));
      }
    }
  }
  std::vector<int32_t> all() const {
    std::vector<int32_t> v;
    for (auto &m : c) {
      for (int i = 0; i < zor_matrix_numrows(m.get()); ++i) {
        for (int j = 0; j < zor_matrix_numcols(m.get()); ++j)
          v.push_back(zor_matrix_get(m.get(), i, j));
      }
    }
    return v;
  }
};

int32_t wrap(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}
int64_t fixmul(int64_t c, int64_t v) {
  return static_cast<int32_t>((c * v) >> 13);
}

// The transforms in 64-bit arithmetic, wrapped to 32 bits at the end.
std::vector<int32_t> ref(Transform f, const std::vector<int32_t> &in) {
  const int64_t a = in[0], b = in[1], c = in[2];
  if (f == jpc_rct) return {wrap((a + 2 * b + c) >> 2), wrap(c - b), wrap(a - b)};
  if (f == jpc_irct) {
    const int64_t g = a - ((b + c) >> 2);
    return {wrap(c + g), wrap(g), wrap(b + g)};
  }
  if (f == jpc_ict) {
    return {wrap(fixmul(2449, a) + fixmul(4808, b) + fixmul(933, c)),
            wrap(fixmul(-1382, a) + fixmul(-2713, b) + fixmul(4096, c)),
            wrap(fixmul(4096, a) + fixmul(-3429, b) + fixmul(-666, c))};
  }
  return {wrap(a + fixmul(11485, c)), wrap(a + fixmul(-2819, b) + fixmul(-5850, c)),
          wrap(a + fixmul(14516, b))};
}

TEST(Mct, RctWorkedSamples) {
  struct Case {
    std::vector<int32_t> rgb, yuv;
  };
  const Case kCases[] = {
      {{77, 77, 77}, {77, 0, 0}},
      {{1, 0, 0}, {0, 0, 1}},
      {{-1, 0, 0}, {-1, 0, -1}},
      {{255, 0, 128}, {95, 128, 255}},
  };
  for (const Case &c : kCases) {
    Planes p(1, 1);
    p.set(0, 0, c.rgb);
    ASSERT_EQ(p.run(jpc_rct), 0);
    EXPECT_EQ(p.sample(0, 0), c.yuv);
    ASSERT_EQ(p.run(jpc_irct), 0);
    EXPECT_EQ(p.sample(0, 0), c.rgb);
  }
}

// Full-range samples against the 64-bit formulas: the overflow-safe sums give
// the plain results wherever those fit, and every transform reads a
// position's three inputs before it writes.
TEST(Mct, TransformsMatchWideArithmetic) {
  std::mt19937 rng(7);
  for (Transform f : {jpc_rct, jpc_irct, jpc_ict, jpc_iict}) {
    Planes p(5, 9);
    p.fill(rng, INT32_MIN, INT32_MAX);
    const Planes &cp = p;
    std::vector<std::vector<int32_t>> want;
    for (int i = 0; i < 5; ++i) {
      for (int j = 0; j < 9; ++j) want.push_back(ref(f, cp.sample(i, j)));
    }
    ASSERT_EQ(p.run(f), 0);
    for (int i = 0; i < 5; ++i) {
      for (int j = 0; j < 9; ++j) ASSERT_EQ(p.sample(i, j), want[i * 9 + j]);
    }
  }
}

// The RCT is exact for every input whose differences fit 32 bits.
TEST(Mct, RctRoundTripIsExact) {
  std::mt19937 rng(8);
  Planes p(64, 33);
  p.fill(rng, -(1 << 30), (1 << 30) - 1);
  const auto before = p.all();
  ASSERT_EQ(p.run(jpc_rct), 0);
  ASSERT_EQ(p.run(jpc_irct), 0);
  EXPECT_EQ(p.all(), before);
}

// ICT round trip on 8-bit samples in fixed point (up to 2^20). The constants
// are truncated, so the product of the inverse and forward matrices misses
// the identity: by at most 3.8e-4 summed over a row, some 400 units here,
// plus under 10 units from the truncating products. 512 units, 1/16 of an
// integer sample, bounds it.
TEST(Mct, IctRoundTripWithinBound) {
  std::mt19937 rng(9);
  Planes p(64, 64);
  p.fill(rng, -128, 127);
  for (auto &m : p.c) zor_matrix_asl(m.get(), 13);
  const auto before = p.all();
  ASSERT_EQ(p.run(jpc_ict), 0);
  ASSERT_EQ(p.run(jpc_iict), 0);
  const auto after = p.all();
  int32_t worst = 0;
  for (size_t i = 0; i < before.size(); ++i)
    worst = std::max(worst, std::abs(after[i] - before[i]));
  EXPECT_LE(worst, 512);
  EXPECT_GT(worst, 0);

  // Grey stays grey: the Y constants fall 2/8192 short of 1, those of Cb and
  // Cr sum to 1/8192 instead of 0.
  Planes g(1, 1);
  const int32_t v = 100 << 13;
  g.set(0, 0, {v, v, v});
  ASSERT_EQ(g.run(jpc_ict), 0);
  const auto ycc = g.sample(0, 0);
  EXPECT_NEAR(ycc[0], v - 2 * 100, 3);
  EXPECT_NEAR(ycc[1], 100, 3);
  EXPECT_NEAR(ycc[2], 100, 3);
}

// Unequal components are refused, whatever the transform, without a change.
TEST(Mct, UnequalSizesAreRefused) {
  struct Case {
    int rows1, cols1, rows2, cols2;
  };
  const Case kCases[] = {{4, 5, 3, 6}, {3, 5, 3, 6}, {3, 6, 4, 6}, {0, 6, 3, 6}};
  for (Transform f : {jpc_rct, jpc_irct, jpc_ict, jpc_iict}) {
    for (const Case &c : kCases) {
      Matrix c0(zor_matrix_create(3, 6)), c1(zor_matrix_create(c.rows1, c.cols1)),
          c2(zor_matrix_create(c.rows2, c.cols2));
      zor_matrix_setall(c0.get(), 11);
      EXPECT_EQ(f(c0.get(), c1.get(), c2.get()), -1);
      EXPECT_EQ(zor_matrix_get(c0.get(), 2, 5), 11);
    }
  }
  Planes empty(0, 0);
  EXPECT_EQ(empty.run(jpc_rct), 0);
}

TEST(Mct, SynthesisWeights) {
  struct Case {
    int mctid, cmptno;
    double gain;
  };
  const Case kCases[] = {
      {JPC_MCT_RCT, 0, 3.0},
      {JPC_MCT_RCT, 1, 0.6875},
      {JPC_MCT_RCT, 2, 0.6875},
      {JPC_MCT_ICT, 0, 3.0},
      {JPC_MCT_ICT, 1, 3.2584},
      {JPC_MCT_ICT, 2, 2.4755},
      {JPC_MCT_NONE, 0, 1.0},
      {JPC_MCT_NONE, 2, 1.0},
      {JPC_MCT_RCT, 3, 1.0},
      {JPC_MCT_ICT, -1, 1.0},
      {7, 1, 1.0},
  };
  for (const Case &c : kCases) {
    EXPECT_EQ(jpc_mct_getsynweight(c.mctid, c.cmptno),
              static_cast<jpc_fix_t>(std::sqrt(c.gain) * 8192))
        << c.mctid << "/" << c.cmptno;
  }
}

}  // namespace
