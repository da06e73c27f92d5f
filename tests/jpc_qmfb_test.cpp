#include "jpc/jpc_qmfb.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using Seq = std::vector<int32_t>;

// Reference lifting written directly on the interleaved sequence with 64-bit
// intermediates, wrapped to 32 bits once per step; the split layout is made
// afterwards. A position i holds a low-pass sample when parity + i is even.
struct RefStep {
  bool low;          // which samples the step updates
  int32_t c, cedge;  // 9/7 constants (unused by the 5/3 steps)
  int kind;          // 0: 5/3 predict, 1: 5/3 update, 2: 9/7 lifting, 3: scaling
};

int32_t wrap(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}
int64_t fixmul(int64_t c, int64_t v) {
  return static_cast<int32_t>((c * v) >> 13);
}

void refstep(Seq &x, int parity, const RefStep &st, int sign) {
  const int n = static_cast<int>(x.size());
  for (int i = 0; i < n; ++i) {
    if ((((parity + i) & 1) == 0) != st.low) continue;
    int64_t delta;
    if (st.kind == 3) {
      x[i] = static_cast<int32_t>(fixmul(st.c, x[i]));
      continue;
    }
    const bool hasl = i > 0, hasr = i + 1 < n;
    if (hasl && hasr) {
      const int64_t sum = static_cast<int64_t>(x[i - 1]) + x[i + 1];
      delta = st.kind == 0 ? sum >> 1 : st.kind == 1 ? (sum + 2) >> 2 : fixmul(st.c, sum);
    } else {
      const int64_t y = hasl ? x[i - 1] : x[i + 1];
      delta = st.kind == 0 ? y : st.kind == 1 ? (y + 1) >> 1 : fixmul(st.cedge, y);
    }
    x[i] = wrap(x[i] + sign * delta);
  }
}

Seq refsplit(const Seq &x, int parity) {
  Seq out;
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < x.size(); ++i) {
      if ((((parity + i) & 1) == 0) == (pass == 0)) out.push_back(x[i]);
    }
  }
  return out;
}

Seq refjoin(const Seq &y, int parity) {
  Seq out(y.size());
  size_t k = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < y.size(); ++i) {
      if ((((parity + i) & 1) == 0) == (pass == 0)) out[i] = y[k++];
    }
  }
  return out;
}

const RefStep kNsSteps[] = {{false, -12993, -25987, 2},
                            {true, -434, -868, 2},
                            {false, 7232, 14465, 2},
                            {true, 3633, 7266, 2}};

Seq ref_fwd(Seq x, int parity, bool ns) {
  const size_t n = x.size();
  if (n == 1) {
    if (!ns && parity) x[0] = wrap(2 * static_cast<int64_t>(x[0]));
    return x;
  }
  if (ns) {
    for (const RefStep &st : kNsSteps) refstep(x, parity, st, 1);
    refstep(x, parity, {true, 6659, 0, 3}, 1);
    refstep(x, parity, {false, 5038, 0, 3}, 1);
  } else {
    refstep(x, parity, {false, 0, 0, 0}, -1);
    refstep(x, parity, {true, 0, 0, 1}, 1);
  }
  return refsplit(x, parity);
}

Seq ref_inv(const Seq &y, int parity, bool ns) {
  Seq x = refjoin(y, parity);
  if (x.size() == 1) {
    if (!ns && parity) x[0] >>= 1;
    return x;
  }
  if (ns) {
    refstep(x, parity, {true, 10077, 0, 3}, 1);
    refstep(x, parity, {false, 13318, 0, 3}, 1);
    for (int s = 3; s >= 0; --s) refstep(x, parity, kNsSteps[s], -1);
  } else {
    refstep(x, parity, {true, 0, 0, 1}, -1);
    refstep(x, parity, {false, 0, 0, 0}, 1);
  }
  return x;
}

// A rectangle inside a wider array, so that the stride differs from the width.
struct Rect {
  int w, h, stride;
  Seq a;
  Rect(int w_, int h_) : w(w_), h(h_), stride(w_ + 3), a(static_cast<size_t>(stride) * h_) {}
  int32_t *data() { return a.data(); }
  int32_t &at(int i, int j) { return a[static_cast<size_t>(i) * stride + j]; }
};

void fill(Rect &r, std::mt19937 &rng, int32_t lo, int32_t hi) {
  std::uniform_int_distribution<int32_t> dist(lo, hi);
  for (auto &v : r.a) v = dist(rng);
}

// Separable reference: columns then rows for analysis, the reverse for
// synthesis, column parity from y, row parity from x.
void ref2d(Rect &r, int x0, int y0, bool ns, bool fwd) {
  auto cols = [&] {
    for (int j = 0; j < r.w; ++j) {
      Seq c(r.h);
      for (int i = 0; i < r.h; ++i) c[i] = r.at(i, j);
      c = fwd ? ref_fwd(c, y0 & 1, ns) : ref_inv(c, y0 & 1, ns);
      for (int i = 0; i < r.h; ++i) r.at(i, j) = c[i];
    }
  };
  auto rows = [&] {
    for (int i = 0; i < r.h; ++i) {
      Seq c(&r.at(i, 0), &r.at(i, 0) + r.w);
      c = fwd ? ref_fwd(c, x0 & 1, ns) : ref_inv(c, x0 & 1, ns);
      std::copy(c.begin(), c.end(), &r.at(i, 0));
    }
  };
  if (fwd) {
    cols();
    rows();
  } else {
    rows();
    cols();
  }
}

const jpc_qmfb2d_t *const kFilters[] = {&jpc_ft_qmfb2d, &jpc_ns_qmfb2d};

// Widths 1 to 33 (none, one and two column groups with every residue), and
// some past the 64-column blocks of the column pass.
std::vector<int> widths() {
  std::vector<int> w;
  for (int i = 1; i <= 33; ++i) w.push_back(i);
  for (int i : {63, 64, 65, 80, 97, 128, 143}) w.push_back(i);
  return w;
}

TEST(Qmfb, FiveThreeWorkedRows) {
  struct Case {
    Seq in;
    int parity;
    Seq out;
  };
  const Case kCases[] = {
      {{10, 20, 30, 40}, 0, {10, 33, 0, 10}},
      {{10, 20, 30}, 1, {20, -10, 10}},
      {{7}, 1, {14}},
      {{7}, 0, {7}},
      {{5, 5, 5, 5, 5}, 1, {5, 5, 0, 0, 0}},
      {{0, 0, 0}, 0, {0, 0, 0}},
  };
  for (const Case &c : kCases) {
    Seq x = c.in;
    ASSERT_EQ(jpc_qmfb_split_row(x.data(), static_cast<int>(x.size()), c.parity), 0);
    jpc_ft_fwdlift_row(x.data(), static_cast<int>(x.size()), c.parity);
    EXPECT_EQ(x, c.out);
    jpc_ft_invlift_row(x.data(), static_cast<int>(x.size()), c.parity);
    ASSERT_EQ(jpc_qmfb_join_row(x.data(), static_cast<int>(x.size()), c.parity), 0);
    EXPECT_EQ(x, c.in);
  }
}

// One level of 2-D analysis and synthesis against the separable reference,
// for every width and many heights and every parity, on full-range samples: the results must agree
// bit for bit, so the overflow-safe sums give the plain results wherever those exist.
TEST(Qmfb, TwoDimensionalMatchesReference) {
  std::mt19937 rng(1);
  for (int f = 0; f < 2; ++f) {
    const bool ns = f == 1;
    for (int w : widths()) {
      for (int h = 1; h <= 33; h += (w % 4 == 0 ? 1 : 5)) {
        for (int par = 0; par < 4; ++par) {
          const int x0 = 6 + (par & 1), y0 = 10 + (par >> 1);
          for (bool fwd : {true, false}) {
            Rect r(w, h);
            fill(r, rng, INT32_MIN, INT32_MAX);
            Rect ref = r;
            ref2d(ref, x0, y0, ns, fwd);
            auto op = fwd ? kFilters[f]->analyze : kFilters[f]->synthesize;
            ASSERT_EQ(op(r.data(), x0, y0, w, h, r.stride), 0);
            ASSERT_EQ(r.a, ref.a) << "filter " << f << " fwd " << fwd << " " << w << "x" << h
                                  << " at " << x0 << "," << y0;
          }
        }
      }
    }
  }
}

// The single-column, group and residue variants treat each column as the
// row variant treats a row.
TEST(Qmfb, ColumnVariantsMatchRows) {
  using Lift = void (*)(int32_t *, int, int);
  using LiftCol = void (*)(int32_t *, int, int, int);
  using LiftGrp = void (*)(int32_t *, int, int, int);
  using LiftRes = void (*)(int32_t *, int, int, int, int);
  struct Variant {
    Lift row;
    LiftCol col;
    LiftGrp grp;
    LiftRes res;
  };
  const Variant kLifts[] = {
      {jpc_ft_fwdlift_row, jpc_ft_fwdlift_col, jpc_ft_fwdlift_colgrp, jpc_ft_fwdlift_colres},
      {jpc_ft_invlift_row, jpc_ft_invlift_col, jpc_ft_invlift_colgrp, jpc_ft_invlift_colres},
      {jpc_ns_fwdlift_row, jpc_ns_fwdlift_col, jpc_ns_fwdlift_colgrp, jpc_ns_fwdlift_colres},
      {jpc_ns_invlift_row, jpc_ns_invlift_col, jpc_ns_invlift_colgrp, jpc_ns_invlift_colres},
  };
  std::mt19937 rng(2);
  for (int n = 1; n <= 33; ++n) {
    for (int parity = 0; parity < 2; ++parity) {
      for (int ncols : {1, 5, 15, 16}) {
        Rect src(ncols, n);
        fill(src, rng, -(1 << 30), 1 << 30);
        // Expected: each column as a row through split, the lifting steps, join.
        std::vector<Seq> want(ncols);
        for (int j = 0; j < ncols; ++j) {
          Seq c(n);
          for (int i = 0; i < n; ++i) c[i] = src.at(i, j);
          ASSERT_EQ(jpc_qmfb_split_row(c.data(), n, parity), 0);
          for (const Variant &v : kLifts) v.row(c.data(), n, parity);
          ASSERT_EQ(jpc_qmfb_join_row(c.data(), n, parity), 0);
          want[j] = c;
        }
        Rect got = src;
        int32_t *a = got.data();
        if (ncols == 1) {
          ASSERT_EQ(jpc_qmfb_split_col(a, n, got.stride, parity), 0);
          for (const Variant &v : kLifts) v.col(a, n, got.stride, parity);
          ASSERT_EQ(jpc_qmfb_join_col(a, n, got.stride, parity), 0);
        } else if (ncols == JPC_QMFB_COLGRPSIZE) {
          ASSERT_EQ(jpc_qmfb_split_colgrp(a, n, got.stride, parity), 0);
          for (const Variant &v : kLifts) v.grp(a, n, got.stride, parity);
          ASSERT_EQ(jpc_qmfb_join_colgrp(a, n, got.stride, parity), 0);
        } else {
          ASSERT_EQ(jpc_qmfb_split_colres(a, n, ncols, got.stride, parity), 0);
          for (const Variant &v : kLifts) v.res(a, n, ncols, got.stride, parity);
          ASSERT_EQ(jpc_qmfb_join_colres(a, n, ncols, got.stride, parity), 0);
        }
        for (int j = 0; j < ncols; ++j) {
          for (int i = 0; i < n; ++i) {
            ASSERT_EQ(got.at(i, j), want[j][i]) << n << " rows, " << ncols << " cols, parity "
                                                << parity << ", at " << i << "," << j;
          }
        }
        // The padding columns beyond the rectangle are never touched.
        for (int i = 0; i < n; ++i) {
          for (int j = ncols; j < got.stride; ++j) ASSERT_EQ(got.at(i, j), src.at(i, j));
        }
      }
    }
  }
}

// 5/3 synthesis undoes analysis exactly, even where sums pass 2^31 (samples
// below 2^29 in magnitude, so that a lone odd sample can be doubled in both
// directions).
TEST(Qmfb, FiveThreeIsReversible) {
  std::mt19937 rng(3);
  for (int w : widths()) {
    for (int h = 1; h <= 33; ++h) {
      for (int par = 0; par < 4; ++par) {
        Rect r(w, h);
        fill(r, rng, -(1 << 29), (1 << 29) - 1);
        const Seq orig = r.a;
        ASSERT_EQ(jpc_ft_analyze(r.data(), par & 1, par >> 1, w, h, r.stride), 0);
        ASSERT_EQ(jpc_ft_synthesize(r.data(), par & 1, par >> 1, w, h, r.stride), 0);
        ASSERT_EQ(r.a, orig) << w << "x" << h << " parity " << par;
      }
    }
  }
}

// 9/7 round trip on 8-bit samples in fixed point (magnitudes up to 2^20).
// The lifting steps cancel exactly; only the scalings do not: the products
// 6659 × 10077 and 5038 × 13318 fall short of 2^26 by 0.0091% and 0.019%,
// and each scaling product truncates by less than one unit. A coefficient
// (at most about 2^21 here) thus comes back within some 400 units plus a few,
// and the inverse lifting spreads that over the neighbours with gains below
// 2: 1024 units, 1/8 of an integer sample, bounds one 2-D level, so the
// decoder's rounding to integers restores every sample.
TEST(Qmfb, NineSevenRoundTripWithinBound) {
  std::mt19937 rng(4);
  int32_t worst = 0;
  for (int w = 1; w <= 33; ++w) {
    for (int h = 1; h <= 33; ++h) {
      for (int par = 0; par < 4; ++par) {
        Rect r(w, h);
        fill(r, rng, -128, 127);
        for (auto &v : r.a) v *= 8192;
        const Seq orig = r.a;
        ASSERT_EQ(jpc_ns_analyze(r.data(), par & 1, par >> 1, w, h, r.stride), 0);
        ASSERT_EQ(jpc_ns_synthesize(r.data(), par & 1, par >> 1, w, h, r.stride), 0);
        for (size_t i = 0; i < orig.size(); ++i) {
          worst = std::max(worst, std::abs(r.a[i] - orig[i]));
        }
      }
    }
  }
  EXPECT_LE(worst, 1024);
  // Truncated constants: the filter is never lossless.
  EXPECT_GT(worst, 0);
}

}  // namespace
