// Colour transforms, sample by sample over three equally sized matrices.
//
// All sums are formed so that they cannot overflow: halved sums are split
// into quotient and remainder, other sums wrap modulo 2^32. The fixed-point
// products are taken in 32-bit parts (jpc_fix_mulconst), which gives the
// truncated 64-bit product exactly and lets the loops vectorise. The results
// equal plain 32-bit arithmetic wherever that does not overflow.

#include "jpc/jpc_mct.h"

#include <cstdint>

namespace {

bool samesize(const zor_matrix_t *c0, const zor_matrix_t *c1, const zor_matrix_t *c2) {
  const int numrows = zor_matrix_numrows(c0);
  const int numcols = zor_matrix_numcols(c0);
  return zor_matrix_numrows(c1) == numrows && zor_matrix_numcols(c1) == numcols &&
         zor_matrix_numrows(c2) == numrows && zor_matrix_numcols(c2) == numcols;
}

// floor((a + b) / 2)
inline int32_t halfsum(int32_t a, int32_t b) {
  return (a >> 1) + (b >> 1) + (a & b & 1);
}

// Applies f(r, g, b) to every position; f reads its three inputs before it
// stores any output.
template <class F>
int apply(zor_matrix_t *c0, zor_matrix_t *c1, zor_matrix_t *c2, F f) {
  if (!samesize(c0, c1, c2)) return -1;
  const int numrows = zor_matrix_numrows(c0);
  const int numcols = zor_matrix_numcols(c0);
  for (int i = 0; i < numrows && numcols > 0; ++i) {
    zor_seqent_t *__restrict p0 = zor_matrix_getref(c0, i, 0);
    zor_seqent_t *__restrict p1 = zor_matrix_getref(c1, i, 0);
    zor_seqent_t *__restrict p2 = zor_matrix_getref(c2, i, 0);
    for (int j = 0; j < numcols; ++j) f(p0[j], p1[j], p2[j]);
  }
  return 0;
}

}  // namespace

int jpc_rct(zor_matrix_t *c0, zor_matrix_t *c1, zor_matrix_t *c2) {
  return apply(c0, c1, c2, [](zor_seqent_t &x0, zor_seqent_t &x1, zor_seqent_t &x2) {
    const int32_t r = x0, g = x1, b = x2;
    // floor((r + 2g + b) / 4) as two halvings.
    x0 = halfsum(halfsum(r, b), g);
    x1 = jpc_wrapsub(b, g);
    x2 = jpc_wrapsub(r, g);
  });
}

int jpc_irct(zor_matrix_t *c0, zor_matrix_t *c1, zor_matrix_t *c2) {
  return apply(c0, c1, c2, [](zor_seqent_t &x0, zor_seqent_t &x1, zor_seqent_t &x2) {
    const int32_t y = x0, u = x1, v = x2;
    // floor((u + v) / 4) as two halvings.
    const int32_t g = jpc_wrapsub(y, halfsum(u, v) >> 1);
    x0 = jpc_wrapadd(v, g);
    x1 = g;
    x2 = jpc_wrapadd(u, g);
  });
}

int jpc_ict(zor_matrix_t *c0, zor_matrix_t *c1, zor_matrix_t *c2) {
  return apply(c0, c1, c2, [](zor_seqent_t &x0, zor_seqent_t &x1, zor_seqent_t &x2) {
    const int32_t r = x0, g = x1, b = x2;
    x0 = jpc_wrapadd(jpc_wrapadd(jpc_fix_mulconst<2449>(r), jpc_fix_mulconst<4808>(g)),
                     jpc_fix_mulconst<933>(b));
    x1 = jpc_wrapadd(jpc_wrapadd(jpc_fix_mulconst<-1382>(r), jpc_fix_mulconst<-2713>(g)),
                     jpc_fix_mulconst<4096>(b));
    x2 = jpc_wrapadd(jpc_wrapadd(jpc_fix_mulconst<4096>(r), jpc_fix_mulconst<-3429>(g)),
                     jpc_fix_mulconst<-666>(b));
  });
}

int jpc_iict(zor_matrix_t *c0, zor_matrix_t *c1, zor_matrix_t *c2) {
  return apply(c0, c1, c2, [](zor_seqent_t &x0, zor_seqent_t &x1, zor_seqent_t &x2) {
    const int32_t y = x0, cb = x1, cr = x2;
    x0 = jpc_wrapadd(y, jpc_fix_mulconst<11485>(cr));
    x1 = jpc_wrapadd(jpc_wrapadd(y, jpc_fix_mulconst<-2819>(cb)), jpc_fix_mulconst<-5850>(cr));
    x2 = jpc_wrapadd(y, jpc_fix_mulconst<14516>(cb));
  });
}

jpc_fix_t jpc_mct_getsynweight(int mctid, int cmptno) {
  // The square roots of the transforms' energy gains, truncated.
  static constexpr jpc_fix_t kRct[3] = {14188, 6792, 6792};    // 3, 0.6875, 0.6875
  static constexpr jpc_fix_t kIct[3] = {14188, 14787, 12889};  // 3, 3.2584, 2.4755
  if (cmptno < 0 || cmptno > 2) return JPC_FIX_ONE;
  switch (mctid) {
    case JPC_MCT_RCT:
      return kRct[cmptno];
    case JPC_MCT_ICT:
      return kIct[cmptno];
    default:
      return JPC_FIX_ONE;
  }
}
