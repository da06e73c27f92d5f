// Lifting implementation of the 5/3 and 9/7 wavelet filters.
//
// Every kernel works on a sequence of n positions, position k lying k × step
// samples after the first, each position holding `lanes` adjacent samples:
// one for a row (unit step) or a single column, 16 for a column group, 1 to
// 15 for a column residue, 64 (integers) or 32 (reals) for the blocks of the two-dimensional column
// pass. The lifting steps run on the split layout, so a step reads one
// contiguous half and updates the other: rows become unit-stride loops and
// column blocks sweep each row once per step with all their lanes together.

#include "jpc/jpc_qmfb.h"

#include <cstddef>
#include <cstdint>

#include "base/zor_checked.h"
#include "base/zor_sanitize.h"
#include "zorvik/zor_malloc.h"

#define JPC_QMFB_INLINE [[gnu::always_inline]] inline
// The 9/7 products vectorise far better with a 32-bit lane multiply
// (SSE4.1); the two-dimensional drivers are built twice and the loader
// picks the variant the processor supports.
#if defined(__x86_64__) && defined(__GNUC__) && !ZOR_TSAN
#define JPC_QMFB_CLONES __attribute__((target_clones("sse4.1", "default")))
// The real-valued drivers gain most from four doubles per vector (AVX2).
#define JPC_QMFB_REAL_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define JPC_QMFB_CLONES
#define JPC_QMFB_REAL_CLONES
#endif

namespace {

using ent = zor_seqent_t;

// Split and join work through a scratch copy of the sequence; small requests
// stay on the stack.
template <class T>
class Scratch {
 public:
  explicit Scratch(int64_t count) {
    size_t bytes;
    if (count <= kLocal) {
      ptr_ = local_;
    } else if (zor::checked_bytes(count, sizeof(T), &bytes)) {
      ptr_ = static_cast<T *>(zor_malloc(bytes));
    }
  }
  ~Scratch() {
    if (ptr_ != local_) zor_free(ptr_);
  }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  T *get() const { return ptr_; }

 private:
  static constexpr int kLocal = 512;
  T local_[kLocal];
  T *ptr_ = nullptr;
};

constexpr int kGrp = JPC_QMFB_COLGRPSIZE;

// Lane count for a row: one sample per position, unit step.
constexpr int kRow = -1;

// Number of low-pass samples of a sequence of n samples with the given parity.
constexpr int numlow(int n, int parity) {
  return (n + 1 - parity) >> 1;
}

template <int NC>
JPC_QMFB_INLINE int lanecount(int nc) {
  return NC > 0 ? NC : NC == kRow ? 1 : nc;
}
template <int NC>
JPC_QMFB_INLINE ptrdiff_t stepof(ptrdiff_t step) {
  return NC == kRow ? 1 : step;
}

template <int NC, class T>
JPC_QMFB_INLINE void copylanes(T *__restrict dst, const T *__restrict src, int nc) {
  const int lanes = lanecount<NC>(nc);
  for (int j = 0; j < lanes; ++j) dst[j] = src[j];
}

// Copies n positions between two disjoint arrays.
template <int NC, class T>
JPC_QMFB_INLINE void copyseq(T *__restrict dst, ptrdiff_t dstep, const T *__restrict src,
                             ptrdiff_t sstep, int n, int nc) {
  for (int k = 0; k < n; ++k) copylanes<NC>(dst + k * dstep, src + k * sstep, nc);
}

// Row loops run in blocks of a fixed length, which the compiler turns into
// vector code; the remainder goes through the plain loop.
constexpr int kRowBlock = 8;

// Interleaved src to low-then-high dst (disjoint). Low-pass samples lie at
// positions 2k + parity, high-pass ones at 2k + 1 - parity.
template <int NC, class T>
JPC_QMFB_INLINE void gathersplit(T *__restrict dst, ptrdiff_t dstep, const T *__restrict src,
                                 ptrdiff_t sstep, int n, int parity, int nc) {
  const int nl = numlow(n, parity);
  if constexpr (NC == kRow) {
    // Even positions to e, odd ones to o, pair by pair.
    T *__restrict e = parity ? dst + nl : dst;
    T *__restrict o = parity ? dst : dst + nl;
    const int pairs = n >> 1;
    int k = 0;
    for (; k + kRowBlock <= pairs; k += kRowBlock) {
      for (int u = 0; u < kRowBlock; ++u) {
        e[k + u] = src[2 * (k + u)];
        o[k + u] = src[2 * (k + u) + 1];
      }
    }
    for (; k < pairs; ++k) {
      e[k] = src[2 * k];
      o[k] = src[2 * k + 1];
    }
    if (n & 1) e[pairs] = src[n - 1];
  } else {
    for (int k = 0; k < nl; ++k) {
      copylanes<NC>(dst + k * dstep, src + (2 * k + parity) * sstep, nc);
    }
    for (int k = 0; k < n - nl; ++k) {
      copylanes<NC>(dst + (nl + k) * dstep, src + (2 * k + 1 - parity) * sstep, nc);
    }
  }
}

// Low-then-high src to interleaved dst (disjoint).
template <int NC, class T>
JPC_QMFB_INLINE void scatterjoin(T *__restrict dst, ptrdiff_t dstep, const T *__restrict src,
                                 ptrdiff_t sstep, int n, int parity, int nc) {
  const int nl = numlow(n, parity);
  if constexpr (NC == kRow) {
    const T *__restrict e = parity ? src + nl : src;
    const T *__restrict o = parity ? src : src + nl;
    const int pairs = n >> 1;
    int k = 0;
    for (; k + kRowBlock <= pairs; k += kRowBlock) {
      for (int u = 0; u < kRowBlock; ++u) {
        dst[2 * (k + u)] = e[k + u];
        dst[2 * (k + u) + 1] = o[k + u];
      }
    }
    for (; k < pairs; ++k) {
      dst[2 * k] = e[k];
      dst[2 * k + 1] = o[k];
    }
    if (n & 1) dst[n - 1] = e[pairs];
  } else {
    for (int k = 0; k < nl; ++k) {
      copylanes<NC>(dst + (2 * k + parity) * dstep, src + k * sstep, nc);
    }
    for (int k = 0; k < n - nl; ++k) {
      copylanes<NC>(dst + (2 * k + 1 - parity) * dstep, src + (nl + k) * sstep, nc);
    }
  }
}

// In-place split and join through a scratch copy of the sequence (n
// positions of lanes samples).
template <int NC, class T>
JPC_QMFB_INLINE void split(T *a, int n, ptrdiff_t step, int parity, int nc, T *buf) {
  if (n < 2) return;
  const int lanes = lanecount<NC>(nc);
  step = stepof<NC>(step);
  copyseq<NC>(buf, lanes, a, step, n, nc);
  gathersplit<NC>(a, step, buf, lanes, n, parity, nc);
}
template <int NC, class T>
JPC_QMFB_INLINE void join(T *a, int n, ptrdiff_t step, int parity, int nc, T *buf) {
  if (n < 2) return;
  const int lanes = lanecount<NC>(nc);
  step = stepof<NC>(step);
  copyseq<NC>(buf, lanes, a, step, n, nc);
  scatterjoin<NC>(a, step, buf, lanes, n, parity, nc);
}

// One lifting step on a split sequence: each of the nt target samples t[k]
// is updated from its neighbours s[k - off] and s[k - off + 1] among the ns
// source samples, with op.pair where both exist and op.one at an end (the
// whole-sample symmetric extension uses the single neighbour twice, which
// each op folds into its edge form). The two halves never overlap.
template <int NC, class T, class Op>
JPC_QMFB_INLINE void liftstep(T *__restrict t, int nt, const T *__restrict s, int ns, int off,
                              ptrdiff_t step, int nc, Op op) {
  const int lanes = lanecount<NC>(nc);
  step = stepof<NC>(step);
  int k = 0;
  if (off == 1 && nt > 0) {
    for (int j = 0; j < lanes; ++j) t[j] = op.one(t[j], s[j]);
    k = 1;
  }
  const int kend = nt < ns - 1 + off ? nt : ns - 1 + off;
  if constexpr (NC == kRow) {
    for (; k + kRowBlock <= kend; k += kRowBlock) {
      T *__restrict tp = t + k;
      const T *__restrict lp = s + (k - off);
      for (int u = 0; u < kRowBlock; ++u) tp[u] = op.pair(tp[u], lp[u], lp[u + 1]);
    }
  }
  for (; k < kend; ++k) {
    T *__restrict tp = t + k * step;
    const T *__restrict lp = s + (k - off) * step;
    const T *__restrict rp = lp + step;
    for (int j = 0; j < lanes; ++j) tp[j] = op.pair(tp[j], lp[j], rp[j]);
  }
  for (; k < nt; ++k) {
    T *__restrict tp = t + k * step;
    const T *__restrict xp = s + (k - off) * step;
    for (int j = 0; j < lanes; ++j) tp[j] = op.one(tp[j], xp[j]);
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
// converted the same way (not twice the constant).
//
// The fixed-point product is the 64-bit product shifted right by 13 bits and
// truncated to 32 bits, and the neighbour sum it multiplies needs 33 bits.
// Both are formed here in 32-bit lanes, which vectorise (jpc_fix_mulparts):
// the sum is split into its high and low 16-bit parts directly. The result is
// the low 32 bits of the 64-bit computation for every input, so it equals the
// plain 32-bit sums wherever those do not overflow.

constexpr jpc_fix_t kNsAlpha = -12993, kNsAlphaEdge = -25987;
constexpr jpc_fix_t kNsBeta = -434, kNsBetaEdge = -868;
constexpr jpc_fix_t kNsGamma = 7232, kNsGammaEdge = 14465;
constexpr jpc_fix_t kNsDelta = 3633, kNsDeltaEdge = 7266;
constexpr jpc_fix_t kNsLowFwd = 6659, kNsHighFwd = 5038;
constexpr jpc_fix_t kNsLowInv = 10077, kNsHighInv = 13318;

// jpc_fix_mul(C, x)
template <jpc_fix_t C>
JPC_QMFB_INLINE int32_t ns_mul(int32_t x) {
  return jpc_fix_mulconst<C>(x);
}
// jpc_fix_mul(C, l + r) with the sum taken in full.
template <jpc_fix_t C>
JPC_QMFB_INLINE int32_t ns_mulsum(int32_t l, int32_t r) {
  const int32_t low = (l & 0xffff) + (r & 0xffff);
  return jpc_fix_mulparts<C>((l >> 16) + (r >> 16) + (low >> 16), low & 0xffff);
}

template <jpc_fix_t C, jpc_fix_t CE>
struct NsAdd {
  JPC_QMFB_INLINE int32_t pair(int32_t t, int32_t l, int32_t r) const {
    return jpc_wrapadd(t, ns_mulsum<C>(l, r));
  }
  JPC_QMFB_INLINE int32_t one(int32_t t, int32_t x) const { return jpc_wrapadd(t, ns_mul<CE>(x)); }
};
template <jpc_fix_t C, jpc_fix_t CE>
struct NsSub {
  JPC_QMFB_INLINE int32_t pair(int32_t t, int32_t l, int32_t r) const {
    return jpc_wrapsub(t, ns_mulsum<C>(l, r));
  }
  JPC_QMFB_INLINE int32_t one(int32_t t, int32_t x) const { return jpc_wrapsub(t, ns_mul<CE>(x)); }
};

// Multiplies every sample of n positions by a fixed-point constant.
template <int NC, jpc_fix_t C>
JPC_QMFB_INLINE void scale(ent *a, int n, ptrdiff_t step, int nc) {
  const int lanes = lanecount<NC>(nc);
  step = stepof<NC>(step);
  if constexpr (NC == kRow) {
    int k = 0;
    for (; k + kRowBlock <= n; k += kRowBlock) {
      for (int u = 0; u < kRowBlock; ++u) a[k + u] = ns_mul<C>(a[k + u]);
    }
    for (; k < n; ++k) a[k] = ns_mul<C>(a[k]);
  } else {
    for (int k = 0; k < n; ++k) {
      ent *p = a + k * step;
      for (int j = 0; j < lanes; ++j) p[j] = ns_mul<C>(p[j]);
    }
  }
}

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
    scale<NC, kNsLowFwd>(lo, nl, step, nc);
    scale<NC, kNsHighFwd>(hi, nh, step, nc);
  }
  template <int NC>
  JPC_QMFB_INLINE static void inv(ent *a, int n, ptrdiff_t step, int parity, int nc) {
    if (n < 2) return;
    const int nl = numlow(n, parity);
    const int nh = n - nl;
    ent *lo = a;
    ent *hi = a + nl * step;
    scale<NC, kNsLowInv>(lo, nl, step, nc);
    scale<NC, kNsHighInv>(hi, nh, step, nc);
    liftstep<NC>(lo, nl, hi, nh, 1 - parity, step, nc, NsSub<kNsDelta, kNsDeltaEdge>{});
    liftstep<NC>(hi, nh, lo, nl, parity, step, nc, NsSub<kNsGamma, kNsGammaEdge>{});
    liftstep<NC>(lo, nl, hi, nh, 1 - parity, step, nc, NsSub<kNsBeta, kNsBetaEdge>{});
    liftstep<NC>(hi, nh, lo, nl, parity, step, nc, NsSub<kNsAlpha, kNsAlphaEdge>{});
  }
};

// --- synthesis in double precision --------------------------------------
//
// The decoder reconstructs irreversible components in doubles: deep samples
// lose too much in the 13 fraction bits above, where every step and scaling
// truncates. The structure is that of the integer kernels (same steps, same
// edges, same single-sample rules); only the arithmetic is exact real
// arithmetic, rounded once by the decoder at the end.

// t - c (l + r) where both neighbours exist, t - 2 c x at an end.
struct RealSub {
  double c;
  JPC_QMFB_INLINE double pair(double t, double l, double r) const { return t - c * (l + r); }
  JPC_QMFB_INLINE double one(double t, double x) const { return t - 2.0 * c * x; }
};
struct RealAdd {
  double c;
  JPC_QMFB_INLINE double pair(double t, double l, double r) const { return t + c * (l + r); }
  JPC_QMFB_INLINE double one(double t, double x) const { return t + 2.0 * c * x; }
};

template <int NC>
JPC_QMFB_INLINE void scalereal(double *a, int n, ptrdiff_t step, int nc, double c) {
  const int lanes = lanecount<NC>(nc);
  step = stepof<NC>(step);
  for (int k = 0; k < n; ++k) {
    double *p = a + k * step;
    for (int j = 0; j < lanes; ++j) p[j] *= c;
  }
}

// The 5/3 filter without its floors. It serves a reversible-filter component
// of a tile under the irreversible colour transform, whose samples are real.
struct FtReal {
  template <int NC>
  JPC_QMFB_INLINE static void inv(double *a, int n, ptrdiff_t step, int parity, int nc) {
    if (n < 2) {
      if (n == 1 && parity) scalereal<NC>(a, 1, step, nc, 0.5);
      return;
    }
    const int nl = numlow(n, parity);
    double *lo = a;
    double *hi = a + nl * step;
    liftstep<NC>(lo, nl, hi, n - nl, 1 - parity, step, nc, RealSub{0.25});
    liftstep<NC>(hi, n - nl, lo, nl, parity, step, nc, RealAdd{0.5});
  }
};

struct NsReal {
  static constexpr double kAlpha = -1.586134342059924;
  static constexpr double kBeta = -0.052980118572961;
  static constexpr double kGamma = 0.882911075530934;
  static constexpr double kDelta = 0.443506852043971;
  static constexpr double kK = 1.230174104914001;
  template <int NC>
  JPC_QMFB_INLINE static void inv(double *a, int n, ptrdiff_t step, int parity, int nc) {
    if (n < 2) return;
    const int nl = numlow(n, parity);
    const int nh = n - nl;
    double *lo = a;
    double *hi = a + nl * step;
    scalereal<NC>(lo, nl, step, nc, kK);
    scalereal<NC>(hi, nh, step, nc, 2.0 / kK);
    liftstep<NC>(lo, nl, hi, nh, 1 - parity, step, nc, RealSub{kDelta});
    liftstep<NC>(hi, nh, lo, nl, parity, step, nc, RealSub{kGamma});
    liftstep<NC>(lo, nl, hi, nh, 1 - parity, step, nc, RealSub{kBeta});
    liftstep<NC>(hi, nh, lo, nl, parity, step, nc, RealSub{kAlpha});
  }
};

// --- two-dimensional drivers -------------------------------------------

// Column blocks are transformed in a contiguous copy. Rows of a large
// tile-component lie a power-of-two distance apart, so the samples of one
// column map onto a handful of cache sets; sweeping them in place once per
// lifting step would miss the cache on every row. The copy is made in the
// split order on the way in (analysis) or written back interleaved on the way
// out (synthesis), so every row is read and written once per level and the
// arithmetic is that of the single-column variant, column by column. A
// block's row is 256 bytes: 64 integer or 32 real samples.
template <class T>
constexpr int kBlock = 256 / sizeof(T);

// Scratch for one level: a column block or a row.
template <class T>
int64_t scratchsize(int width, int height) {
  const int64_t lanes = width < kBlock<T> ? width : kBlock<T>;
  const int64_t cols = static_cast<int64_t>(height) * lanes;
  return cols > width ? cols : width;
}

template <class F, bool Fwd, int NC, class T>
JPC_QMFB_INLINE void colblock(T *a, int height, ptrdiff_t stride, int parity, int nc, T *buf) {
  const int lanes = lanecount<NC>(nc);
  if constexpr (Fwd) {
    gathersplit<NC>(buf, lanes, a, stride, height, parity, nc);
    F::template fwd<NC>(buf, height, lanes, parity, nc);
    copyseq<NC>(a, stride, buf, lanes, height, nc);
  } else {
    copyseq<NC>(buf, lanes, a, stride, height, nc);
    F::template inv<NC>(buf, height, lanes, parity, nc);
    scatterjoin<NC>(a, stride, buf, lanes, height, parity, nc);
  }
}

template <class F, bool Fwd, class T>
JPC_QMFB_INLINE void columns(T *a, int width, int height, ptrdiff_t stride, int parity, T *buf) {
  int j = 0;
  for (; j + kBlock<T> <= width; j += kBlock<T>) {
    colblock<F, Fwd, kBlock<T>>(a + j, height, stride, parity, kBlock<T>, buf);
  }
  for (; j + kGrp <= width; j += kGrp) {
    colblock<F, Fwd, kGrp>(a + j, height, stride, parity, kGrp, buf);
  }
  if (j < width) colblock<F, Fwd, 0>(a + j, height, stride, parity, width - j, buf);
}

template <class F>
JPC_QMFB_INLINE int analyze2d(ent *a, int xstart, int ystart, int width, int height, int stride) {
  if (width <= 0 || height <= 0) return 0;
  Scratch<ent> scratch(scratchsize<ent>(width, height));
  ent *buf = scratch.get();
  if (!buf) return -1;
  columns<F, true>(a, width, height, stride, ystart & 1, buf);
  const int rowparity = xstart & 1;
  for (int i = 0; i < height; ++i) {
    ent *p = a + static_cast<ptrdiff_t>(i) * stride;
    split<kRow>(p, width, 1, rowparity, 1, buf);
    F::template fwd<kRow>(p, width, 1, rowparity, 1);
  }
  return 0;
}

template <class F, class T>
JPC_QMFB_INLINE int synthesize2d(T *a, int xstart, int ystart, int width, int height, int stride) {
  if (width <= 0 || height <= 0) return 0;
  Scratch<T> scratch(scratchsize<T>(width, height));
  T *buf = scratch.get();
  if (!buf) return -1;
  const int rowparity = xstart & 1;
  for (int i = 0; i < height; ++i) {
    T *p = a + static_cast<ptrdiff_t>(i) * stride;
    F::template inv<kRow>(p, width, 1, rowparity, 1);
    join<kRow>(p, width, 1, rowparity, 1, buf);
  }
  columns<F, false>(a, width, height, stride, ystart & 1, buf);
  return 0;
}

// Public one-dimensional split and join: a scratch buffer per call.
template <int NC, bool Split>
int splitjoin(ent *a, int n, ptrdiff_t step, int parity, int nc) {
  if (n < 2) return 0;
  Scratch<ent> scratch(static_cast<int64_t>(n) * lanecount<NC>(nc));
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
  return splitjoin<kRow, true>(a, numcols, 1, parity & 1, 1);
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
  return splitjoin<kRow, false>(a, numcols, 1, parity & 1, 1);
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
  Ft::fwd<kRow>(a, numcols, 1, parity & 1, 1);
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
  Ft::inv<kRow>(a, numcols, 1, parity & 1, 1);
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
  Ns::fwd<kRow>(a, numcols, 1, parity & 1, 1);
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
  Ns::inv<kRow>(a, numcols, 1, parity & 1, 1);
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

JPC_QMFB_CLONES int jpc_ft_analyze(ent *a, int xstart, int ystart, int width, int height,
                                   int stride) {
  return analyze2d<Ft>(a, xstart, ystart, width, height, stride);
}
JPC_QMFB_CLONES int jpc_ft_synthesize(ent *a, int xstart, int ystart, int width, int height,
                                      int stride) {
  return synthesize2d<Ft>(a, xstart, ystart, width, height, stride);
}
JPC_QMFB_CLONES int jpc_ns_analyze(ent *a, int xstart, int ystart, int width, int height,
                                   int stride) {
  return analyze2d<Ns>(a, xstart, ystart, width, height, stride);
}
JPC_QMFB_CLONES int jpc_ns_synthesize(ent *a, int xstart, int ystart, int width, int height,
                                      int stride) {
  return synthesize2d<Ns>(a, xstart, ystart, width, height, stride);
}

JPC_QMFB_REAL_CLONES int jpc_ft_synthesize_real(double *a, int xstart, int ystart, int width,
                                                int height, int stride) {
  return synthesize2d<FtReal>(a, xstart, ystart, width, height, stride);
}
JPC_QMFB_REAL_CLONES int jpc_ns_synthesize_real(double *a, int xstart, int ystart, int width,
                                                int height, int stride) {
  return synthesize2d<NsReal>(a, xstart, ystart, width, height, stride);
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
                                    jpc_ft_hpenergywts, jpc_ft_synthesize_real};
const jpc_qmfb2d_t jpc_ns_qmfb2d = {jpc_ns_analyze, jpc_ns_synthesize, jpc_ns_lpenergywts,
                                    jpc_ns_hpenergywts, jpc_ns_synthesize_real};
