// Lifting implementation of the 5/3 and 9/7 wavelet filters.
//
// Every kernel works on a sequence of n positions, position k lying k × step
// samples after the first, each position holding `lanes` adjacent samples
// (one for a row or a single column, 16 for a column group, 1 to 15 for a
// column residue). The lifting steps run on the split layout, so a step reads
// one contiguous half and updates the other: rows become unit-stride loops and
// column groups sweep each row once per step with all their lanes together.

#include "jpc/jpc_qmfb.h"

#include <cstddef>
#include <cstdint>

#include "base/zor_checked.h"
#include "zorvik/zor_malloc.h"

#define JPC_QMFB_INLINE [[gnu::always_inline]] inline

namespace {

using ent = zor_seqent_t;

// Split and join use a scratch buffer of one half-sequence per lane; small
// requests stay on the stack.
class Scratch {
 public:
  explicit Scratch(int64_t count) {
    size_t bytes;
    if (count <= kLocal) {
      ptr_ = local_;
    } else if (zor::checked_bytes(count, sizeof(ent), &bytes)) {
      ptr_ = static_cast<ent *>(zor_malloc(bytes));
    }
  }
  ~Scratch() {
    if (ptr_ != local_) zor_free(ptr_);
  }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  ent *get() const { return ptr_; }

 private:
  static constexpr int kLocal = 512;
  ent local_[kLocal];
  ent *ptr_ = nullptr;
};

constexpr int kGrp = JPC_QMFB_COLGRPSIZE;

// Number of low-pass samples of a sequence of n samples with the given parity.
constexpr int numlow(int n, int parity) {
  return (n + 1 - parity) >> 1;
}

template <int NC>
JPC_QMFB_INLINE int lanecount(int nc) {
  return NC > 0 ? NC : nc;
}

// Interleaved to low-then-high. Low-pass samples lie at positions
// 2k + parity, high-pass ones at 2k + 1 - parity.
template <int NC>
JPC_QMFB_INLINE void split(ent *a, int n, ptrdiff_t step, int parity, int nc, ent *buf) {
  if (n < 2) return;
  const int lanes = lanecount<NC>(nc);
  const int nl = numlow(n, parity);
  const int nh = n - nl;
  const int hp0 = 1 - parity;
  for (int k = 0; k < nh; ++k) {
    const ent *src = a + (2 * k + hp0) * step;
    ent *dst = buf + k * lanes;
    for (int j = 0; j < lanes; ++j) dst[j] = src[j];
  }
  // Compacting forwards is safe: position k is filled from 2k + parity >= k
  // (with parity 0, position 0 is already in place).
  for (int k = 1 - parity; k < nl; ++k) {
    const ent *src = a + (2 * k + parity) * step;
    ent *dst = a + k * step;
    for (int j = 0; j < lanes; ++j) dst[j] = src[j];
  }
  for (int k = 0; k < nh; ++k) {
    const ent *src = buf + k * lanes;
    ent *dst = a + (nl + k) * step;
    for (int j = 0; j < lanes; ++j) dst[j] = src[j];
  }
}

// Low-then-high to interleaved.
template <int NC>
JPC_QMFB_INLINE void join(ent *a, int n, ptrdiff_t step, int parity, int nc, ent *buf) {
  if (n < 2) return;
  const int lanes = lanecount<NC>(nc);
  const int nl = numlow(n, parity);
  const int nh = n - nl;
  const int hp0 = 1 - parity;
  for (int k = 0; k < nh; ++k) {
    const ent *src = a + (nl + k) * step;
    ent *dst = buf + k * lanes;
    for (int j = 0; j < lanes; ++j) dst[j] = src[j];
  }
  // Spreading backwards is safe: position 2k + parity >= k is written only
  // after every position below it has been read.
  for (int k = nl - 1; k >= 1 - parity; --k) {
    const ent *src = a + k * step;
    ent *dst = a + (2 * k + parity) * step;
    for (int j = 0; j < lanes; ++j) dst[j] = src[j];
  }
  for (int k = 0; k < nh; ++k) {
    const ent *src = buf + k * lanes;
    ent *dst = a + (2 * k + hp0) * step;
    for (int j = 0; j < lanes; ++j) dst[j] = src[j];
  }
}

// One lifting step on a split sequence: each of the nt target samples t[k]
// is updated from its neighbours s[k - off] and s[k - off + 1] among the ns
// source samples, with op.pair where both exist and op.one at an end (the
// whole-sample symmetric extension uses the single neighbour twice, which
// each op folds into its edge form). The two halves never overlap.
template <int NC, class Op>
JPC_QMFB_INLINE void liftstep(ent *__restrict t, int nt, const ent *__restrict s, int ns, int off,
                              ptrdiff_t step, int nc, Op op) {
  const int lanes = lanecount<NC>(nc);
  int k = 0;
  if (off == 1 && nt > 0) {
    for (int j = 0; j < lanes; ++j) t[j] = op.one(t[j], s[j]);
    k = 1;
  }
  const int kend = nt < ns - 1 + off ? nt : ns - 1 + off;
  for (; k < kend; ++k) {
    ent *__restrict tp = t + k * step;
    const ent *__restrict lp = s + (k - off) * step;
    const ent *__restrict rp = lp + step;
    for (int j = 0; j < lanes; ++j) tp[j] = op.pair(tp[j], lp[j], rp[j]);
  }
  for (; k < nt; ++k) {
    ent *__restrict tp = t + k * step;
    const ent *__restrict xp = s + (k - off) * step;
    for (int j = 0; j < lanes; ++j) tp[j] = op.one(tp[j], xp[j]);
  }
}

// Multiplies every sample of n positions by a fixed-point constant.
template <int NC>
JPC_QMFB_INLINE void scale(ent *a, int n, ptrdiff_t step, int nc, jpc_fix_t c) {
  const int lanes = lanecount<NC>(nc);
  for (int k = 0; k < n; ++k) {
    ent *p = a + k * step;
    for (int j = 0; j < lanes; ++j) p[j] = jpc_fix_mul(c, p[j]);
  }
}

// --- 5/3 ---------------------------------------------------------------
//
// The sums of the 5/3 steps are formed without leaving 32 bits: splitting
// each operand into its quotient and remainder gives exactly the floor of the
// full-width sum, and the final addition wraps modulo 2^32, so a step and its
// inverse cancel for every input.

// floor((l + r) / 2)
JPC_QMFB_INLINE int32_t ft_halfsum(int32_t l, int32_t r) {
  return (l >> 1) + (r >> 1) + (l & r & 1);
}
// floor((l + r + 2) / 4)
JPC_QMFB_INLINE int32_t ft_quartersum(int32_t l, int32_t r) {
  return (l >> 2) + (r >> 2) + (((l & 3) + (r & 3) + 2) >> 2);
}
// floor((x + 1) / 2)
JPC_QMFB_INLINE int32_t ft_halfup(int32_t x) {
  return (x >> 1) + (x & 1);
}

struct FtPredict {
  JPC_QMFB_INLINE int32_t pair(int32_t d, int32_t l, int32_t r) const {
    return jpc_wrapsub(d, ft_halfsum(l, r));
  }
  JPC_QMFB_INLINE int32_t one(int32_t d, int32_t x) const { return jpc_wrapsub(d, x); }
};
struct FtUnpredict {
  JPC_QMFB_INLINE int32_t pair(int32_t d, int32_t l, int32_t r) const {
    return jpc_wrapadd(d, ft_halfsum(l, r));
  }
  JPC_QMFB_INLINE int32_t one(int32_t d, int32_t x) const { return jpc_wrapadd(d, x); }
};
struct FtUpdate {
  JPC_QMFB_INLINE int32_t pair(int32_t s, int32_t l, int32_t r) const {
    return jpc_wrapadd(s, ft_quartersum(l, r));
  }
  JPC_QMFB_INLINE int32_t one(int32_t s, int32_t y) const { return jpc_wrapadd(s, ft_halfup(y)); }
};
struct FtUnupdate {
  JPC_QMFB_INLINE int32_t pair(int32_t s, int32_t l, int32_t r) const {
    return jpc_wrapsub(s, ft_quartersum(l, r));
  }
  JPC_QMFB_INLINE int32_t one(int32_t s, int32_t y) const { return jpc_wrapsub(s, ft_halfup(y)); }
};

// In the split layout the high-pass sample d(k) has the low-pass neighbours
// s(k - parity) and s(k - parity + 1); the low-pass sample s(k) has the
// high-pass neighbours d(k - 1 + parity) and d(k + parity).
struct Ft {
  template <int NC>
  JPC_QMFB_INLINE static void fwd(ent *a, int n, ptrdiff_t step, int parity, int nc) {
    const int lanes = lanecount<NC>(nc);
    if (n < 2) {
      if (n == 1 && parity) {
        for (int j = 0; j < lanes; ++j) a[j] = jpc_wrapadd(a[j], a[j]);
      }
      return;
    }
    const int nl = numlow(n, parity);
    ent *lo = a;
    ent *hi = a + nl * step;
    liftstep<NC>(hi, n - nl, lo, nl, parity, step, nc, FtPredict{});
    liftstep<NC>(lo, nl, hi, n - nl, 1 - parity, step, nc, FtUpdate{});
  }
  template <int NC>
  JPC_QMFB_INLINE static void inv(ent *a, int n, ptrdiff_t step, int parity, int nc) {
    const int lanes = lanecount<NC>(nc);
    if (n < 2) {
      if (n == 1 && parity) {
        for (int j = 0; j < lanes; ++j) a[j] >>= 1;
      }
      return;
    }
    const int nl = numlow(n, parity);
    ent *lo = a;
    ent *hi = a + nl * step;
    liftstep<NC>(lo, nl, hi, n - nl, 1 - parity, step, nc, FtUnupdate{});
    liftstep<NC>(hi, n - nl, lo, nl, parity, step, nc, FtUnpredict{});
  }
};

// --- 9/7 ---------------------------------------------------------------
//
// Each constant is its real value times 8192, truncated towards zero; the
// edge constant, used with a single neighbour, is twice the real value
// converted the same way (not twice the constant). Neighbour sums are formed
// in 64 bits, where the product is taken anyway, so they cannot overflow; the
// result is the 32-bit sum exactly whenever that sum fits.

constexpr jpc_fix_t kNsAlpha = -12993, kNsAlphaEdge = -25987;
constexpr jpc_fix_t kNsBeta = -434, kNsBetaEdge = -868;
constexpr jpc_fix_t kNsGamma = 7232, kNsGammaEdge = 14465;
constexpr jpc_fix_t kNsDelta = 3633, kNsDeltaEdge = 7266;
constexpr jpc_fix_t kNsLowFwd = 6659, kNsHighFwd = 5038;
constexpr jpc_fix_t kNsLowInv = 10077, kNsHighInv = 13318;

template <jpc_fix_t C, jpc_fix_t CE>
struct NsAdd {
  JPC_QMFB_INLINE int32_t pair(int32_t t, int32_t l, int32_t r) const {
    return jpc_wrapadd(t, jpc_fix_mul(C, static_cast<int64_t>(l) + r));
  }
  JPC_QMFB_INLINE int32_t one(int32_t t, int32_t x) const {
    return jpc_wrapadd(t, jpc_fix_mul(CE, x));
  }
};
template <jpc_fix_t C, jpc_fix_t CE>
struct NsSub {
  JPC_QMFB_INLINE int32_t pair(int32_t t, int32_t l, int32_t r) const {
    return jpc_wrapsub(t, jpc_fix_mul(C, static_cast<int64_t>(l) + r));
  }
  JPC_QMFB_INLINE int32_t one(int32_t t, int32_t x) const {
    return jpc_wrapsub(t, jpc_fix_mul(CE, x));
  }
};

struct Ns {
  template <int NC>
  JPC_QMFB_INLINE static void fwd(ent *a, int n, ptrdiff_t step, int parity, int nc) {
    if (n < 2) return;
    const int nl = numlow(n, parity);
    const int nh = n - nl;
    ent *lo = a;
    ent *hi = a + nl * step;
    liftstep<NC>(hi, nh, lo, nl, parity, step, nc, NsAdd<kNsAlpha, kNsAlphaEdge>{});
    liftstep<NC>(lo, nl, hi, nh, 1 - parity, step, nc, NsAdd<kNsBeta, kNsBetaEdge>{});
    liftstep<NC>(hi, nh, lo, nl, parity, step, nc, NsAdd<kNsGamma, kNsGammaEdge>{});
    liftstep<NC>(lo, nl, hi, nh, 1 - parity, step, nc, NsAdd<kNsDelta, kNsDeltaEdge>{});
    scale<NC>(lo, nl, step, nc, kNsLowFwd);
    scale<NC>(hi, nh, step, nc, kNsHighFwd);
  }
  template <int NC>
  JPC_QMFB_INLINE static void inv(ent *a, int n, ptrdiff_t step, int parity, int nc) {
    if (n < 2) return;
    const int nl = numlow(n, parity);
    const int nh = n - nl;
    ent *lo = a;
    ent *hi = a + nl * step;
    scale<NC>(lo, nl, step, nc, kNsLowInv);
    scale<NC>(hi, nh, step, nc, kNsHighInv);
    liftstep<NC>(lo, nl, hi, nh, 1 - parity, step, nc, NsSub<kNsDelta, kNsDeltaEdge>{});
    liftstep<NC>(hi, nh, lo, nl, parity, step, nc, NsSub<kNsGamma, kNsGammaEdge>{});
    liftstep<NC>(lo, nl, hi, nh, 1 - parity, step, nc, NsSub<kNsBeta, kNsBetaEdge>{});
    liftstep<NC>(hi, nh, lo, nl, parity, step, nc, NsSub<kNsAlpha, kNsAlphaEdge>{});
  }
};

// --- two-dimensional drivers -------------------------------------------

// Scratch for one level: half a column per lane of a group, or half a row.
int64_t scratchsize(int width, int height) {
  const int64_t lanes = width < kGrp ? width : kGrp;
  const int64_t cols = ((static_cast<int64_t>(height) + 1) >> 1) * lanes;
  const int64_t rows = (static_cast<int64_t>(width) + 1) >> 1;
  return cols > rows ? cols : rows;
}

template <class F>
int analyze2d(ent *a, int xstart, int ystart, int width, int height, int stride) {
  if (width <= 0 || height <= 0) return 0;
  Scratch scratch(scratchsize(width, height));
  ent *buf = scratch.get();
  if (!buf) return -1;
  const ptrdiff_t step = stride;
  const int colparity = ystart & 1;
  const int numgrps = width / kGrp;
  for (int g = 0; g < numgrps; ++g) {
    ent *p = a + g * kGrp;
    split<kGrp>(p, height, step, colparity, kGrp, buf);
    F::template fwd<kGrp>(p, height, step, colparity, kGrp);
  }
  if (const int res = width % kGrp) {
    ent *p = a + numgrps * kGrp;
    split<0>(p, height, step, colparity, res, buf);
    F::template fwd<0>(p, height, step, colparity, res);
  }
  const int rowparity = xstart & 1;
  for (int i = 0; i < height; ++i) {
    ent *p = a + i * step;
    split<1>(p, width, 1, rowparity, 1, buf);
    F::template fwd<1>(p, width, 1, rowparity, 1);
  }
  return 0;
}

template <class F>
int synthesize2d(ent *a, int xstart, int ystart, int width, int height, int stride) {
  if (width <= 0 || height <= 0) return 0;
  Scratch scratch(scratchsize(width, height));
  ent *buf = scratch.get();
  if (!buf) return -1;
  const ptrdiff_t step = stride;
  const int rowparity = xstart & 1;
  for (int i = 0; i < height; ++i) {
    ent *p = a + i * step;
    F::template inv<1>(p, width, 1, rowparity, 1);
    join<1>(p, width, 1, rowparity, 1, buf);
  }
  const int colparity = ystart & 1;
  const int numgrps = width / kGrp;
  for (int g = 0; g < numgrps; ++g) {
    ent *p = a + g * kGrp;
    F::template inv<kGrp>(p, height, step, colparity, kGrp);
    join<kGrp>(p, height, step, colparity, kGrp, buf);
  }
  if (const int res = width % kGrp) {
    ent *p = a + numgrps * kGrp;
    F::template inv<0>(p, height, step, colparity, res);
    join<0>(p, height, step, colparity, res, buf);
  }
  return 0;
}

// Public one-dimensional split and join: a scratch buffer per call.
template <int NC, bool Split>
int splitjoin(ent *a, int n, ptrdiff_t step, int parity, int nc) {
  if (n < 2) return 0;
  Scratch scratch(((static_cast<int64_t>(n) + 1) >> 1) * lanecount<NC>(nc));
  if (!scratch.get()) return -1;
  if (Split) {
    split<NC>(a, n, step, parity, nc, scratch.get());
  } else {
    join<NC>(a, n, step, parity, nc, scratch.get());
  }
  return 0;
}

}  // namespace

int jpc_qmfb_split_row(ent *a, int numcols, int parity) {
  return splitjoin<1, true>(a, numcols, 1, parity & 1, 1);
}
int jpc_qmfb_split_col(ent *a, int numrows, int stride, int parity) {
  return splitjoin<1, true>(a, numrows, stride, parity & 1, 1);
}
int jpc_qmfb_split_colgrp(ent *a, int numrows, int stride, int parity) {
  return splitjoin<kGrp, true>(a, numrows, stride, parity & 1, kGrp);
}
int jpc_qmfb_split_colres(ent *a, int numrows, int numcols, int stride, int parity) {
  return splitjoin<0, true>(a, numrows, stride, parity & 1, numcols);
}
int jpc_qmfb_join_row(ent *a, int numcols, int parity) {
  return splitjoin<1, false>(a, numcols, 1, parity & 1, 1);
}
int jpc_qmfb_join_col(ent *a, int numrows, int stride, int parity) {
  return splitjoin<1, false>(a, numrows, stride, parity & 1, 1);
}
int jpc_qmfb_join_colgrp(ent *a, int numrows, int stride, int parity) {
  return splitjoin<kGrp, false>(a, numrows, stride, parity & 1, kGrp);
}
int jpc_qmfb_join_colres(ent *a, int numrows, int numcols, int stride, int parity) {
  return splitjoin<0, false>(a, numrows, stride, parity & 1, numcols);
}

void jpc_ft_fwdlift_row(ent *a, int numcols, int parity) {
  Ft::fwd<1>(a, numcols, 1, parity & 1, 1);
}
void jpc_ft_fwdlift_col(ent *a, int numrows, int stride, int parity) {
  Ft::fwd<1>(a, numrows, stride, parity & 1, 1);
}
void jpc_ft_fwdlift_colgrp(ent *a, int numrows, int stride, int parity) {
  Ft::fwd<kGrp>(a, numrows, stride, parity & 1, kGrp);
}
void jpc_ft_fwdlift_colres(ent *a, int numrows, int numcols, int stride, int parity) {
  Ft::fwd<0>(a, numrows, stride, parity & 1, numcols);
}
void jpc_ft_invlift_row(ent *a, int numcols, int parity) {
  Ft::inv<1>(a, numcols, 1, parity & 1, 1);
}
void jpc_ft_invlift_col(ent *a, int numrows, int stride, int parity) {
  Ft::inv<1>(a, numrows, stride, parity & 1, 1);
}
void jpc_ft_invlift_colgrp(ent *a, int numrows, int stride, int parity) {
  Ft::inv<kGrp>(a, numrows, stride, parity & 1, kGrp);
}
void jpc_ft_invlift_colres(ent *a, int numrows, int numcols, int stride, int parity) {
  Ft::inv<0>(a, numrows, stride, parity & 1, numcols);
}
void jpc_ns_fwdlift_row(ent *a, int numcols, int parity) {
  Ns::fwd<1>(a, numcols, 1, parity & 1, 1);
}
void jpc_ns_fwdlift_col(ent *a, int numrows, int stride, int parity) {
  Ns::fwd<1>(a, numrows, stride, parity & 1, 1);
}
void jpc_ns_fwdlift_colgrp(ent *a, int numrows, int stride, int parity) {
  Ns::fwd<kGrp>(a, numrows, stride, parity & 1, kGrp);
}
void jpc_ns_fwdlift_colres(ent *a, int numrows, int numcols, int stride, int parity) {
  Ns::fwd<0>(a, numrows, stride, parity & 1, numcols);
}
void jpc_ns_invlift_row(ent *a, int numcols, int parity) {
  Ns::inv<1>(a, numcols, 1, parity & 1, 1);
}
void jpc_ns_invlift_col(ent *a, int numrows, int stride, int parity) {
  Ns::inv<1>(a, numrows, stride, parity & 1, 1);
}
void jpc_ns_invlift_colgrp(ent *a, int numrows, int stride, int parity) {
  Ns::inv<kGrp>(a, numrows, stride, parity & 1, kGrp);
}
void jpc_ns_invlift_colres(ent *a, int numrows, int numcols, int stride, int parity) {
  Ns::inv<0>(a, numrows, stride, parity & 1, numcols);
}

int jpc_ft_analyze(ent *a, int xstart, int ystart, int width, int height, int stride) {
  return analyze2d<Ft>(a, xstart, ystart, width, height, stride);
}
int jpc_ft_synthesize(ent *a, int xstart, int ystart, int width, int height, int stride) {
  return synthesize2d<Ft>(a, xstart, ystart, width, height, stride);
}
int jpc_ns_analyze(ent *a, int xstart, int ystart, int width, int height, int stride) {
  return analyze2d<Ns>(a, xstart, ystart, width, height, stride);
}
int jpc_ns_synthesize(ent *a, int xstart, int ystart, int width, int height, int stride) {
  return synthesize2d<Ns>(a, xstart, ystart, width, height, stride);
}

// Entries 20 to 31 repeat entry 19.
#define JPC_QMFB_WT19X12(v) v, v, v, v, v, v, v, v, v, v, v, v

const double jpc_ft_lpenergywts[JPC_QMFB_NUMENERGYWTS] = {
    1.224744871391589,  1.6583123951777,    2.318404623873926,
    3.2691742076555053, 4.619929653144082,  6.53237131522696,
    9.237745260614194,  13.063995129744958, 18.475226233391567,
    26.12789681906104,  36.95041943055248,  52.25578195804628,
    73.90083473157416,  104.51156245608291, 147.80166894695697,
    209.0231247296646,  295.60333782939,    418.04624943470594,
    591.2066756503631,  836.0924988714709,  JPC_QMFB_WT19X12(836.0924988714709)};
const double jpc_ft_hpenergywts[JPC_QMFB_NUMENERGYWTS] = {
    0.8477912478906585, 0.960143218483576,  1.2593401049756179,
    1.744410717119108,  2.4538713036750726, 3.4656517695088755,
    4.899527639859786,  6.928397040216084,  9.798027494013144,
    13.856430687111265, 19.59592650765356,  27.71281594942455,
    39.191836955204586, 55.425626220744405, 78.38367190289591,
    110.85125173172568, 156.7673435548527,  221.70250337392443,
    313.53468707875516, 443.40500673516595, JPC_QMFB_WT19X12(443.40500673516595)};
const double jpc_ns_lpenergywts[JPC_QMFB_NUMENERGYWTS] = {
    1.4021081679297411, 2.0303718560817923, 2.9011625562785555,
    4.1152851751758,    5.824510863772807,  8.238759934572517,
    11.651954647921084, 16.478560647064437, 23.30427764446068,
    32.95725156137404,  46.60860134877828,  65.91451940768609,
    93.2172084551804,   131.82904085100043, 186.43441763006257,
    263.6580819564562,  372.86883535009554, 527.3161639447194,
    745.7376707114039,  1054.6323278917823, JPC_QMFB_WT19X12(1054.6323278917823)};
const double jpc_ns_hpenergywts[JPC_QMFB_NUMENERGYWTS] = {
    1.4425227650161456, 1.9669426082455688, 2.883924808278889,
    4.147520839343298,  5.894649753067782,  8.347178917859095,
    11.808604655104746, 16.70127804156478,  23.619665703224662,
    33.403425510859236, 47.23963888816326,  66.8069597416714,
    94.47931621545007,  133.6139330736999,  188.95863723582494,
    267.22786784618694, 377.91727507223914, 534.4557359047059,
    755.8345502191498,  1068.911471835357,  JPC_QMFB_WT19X12(1068.911471835357)};

const jpc_qmfb2d_t jpc_ft_qmfb2d = {jpc_ft_analyze, jpc_ft_synthesize, jpc_ft_lpenergywts,
                                    jpc_ft_hpenergywts};
const jpc_qmfb2d_t jpc_ns_qmfb2d = {jpc_ns_analyze, jpc_ns_synthesize, jpc_ns_lpenergywts,
                                    jpc_ns_hpenergywts};
