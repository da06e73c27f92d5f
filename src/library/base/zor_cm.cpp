// Colour-management profiles and transforms. A profile holds sequences of
// shaper-matrices leading from its device space to the reference space and
// back; a transform chains one profile's forward sequence with another's
// reverse sequence and runs integer samples through it in fixed blocks.
#include "zorvik/zor_cm.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstring>

#include "base/zor_checked.h"
#include "zorvik/zor_clrspc.h"
#include "zorvik/zor_malloc.h"

namespace {

// A new sequence starts with this many slots, and zor_cmpxformseq_insertpxform adds the same
// number whenever it finds the array full, so most inserts need no reallocation.
constexpr int kSeqGrowth = 16;
constexpr int kBufLen = 2048;  // doubles in each of the two working buffers
// X and Z of the D50 white point for Y = 1. mono() scales grey by them so that a full grey value
// lands on the reference white.
constexpr double kD50X = 0.9642;
constexpr double kD50Z = 0.8249;

// Reached through shapmat_ops when the last reference is dropped. It releases only the tables;
// zor_cmpxform_destroy frees the structure itself afterwards.
void zor_cmshapmat_destroy(zor_cmpxform_t *pxform) {
  for (auto &lut : pxform->shapmat.luts) {
    zor_cmshapmatlut_cleanup(&lut);
  }
}

// Runs cnt interleaved samples through tables and matrix. With order 0 the tables come first
// (device to reference), with order 1 the matrix does (reference to device). The mono form turns
// one value into three for order 0 and three into one for order 1. zor_cmxform_apply passes the
// same buffer as in and out when the channel count does not grow, so each sample must be read
// before its place is overwritten.
int zor_cmshapmat_apply(zor_cmpxform_t *pxform, double *in, double *out, int cnt) {
  const zor_cmshapmat_t &sm = pxform->shapmat;
  const auto &m = sm.mat;
  if (!sm.mono) {
    for (int i = 0; i < cnt; ++i) {
      // The three inputs go into locals first because every matrix row needs all of them and out
      // may be the same buffer as in.
      double a = in[3 * i], b = in[3 * i + 1], c = in[3 * i + 2];
      if (sm.order == 0 && sm.useluts) {
        a = zor_cmshapmatlut_lookup(&sm.luts[0], a);
        b = zor_cmshapmatlut_lookup(&sm.luts[1], b);
        c = zor_cmshapmatlut_lookup(&sm.luts[2], c);
      }
      if (sm.usemat) {
        // The fourth matrix column is a constant offset added after the 3x3 product. The YCbCr
        // steps use it to centre chroma; triclr leaves it at zero.
        double x = m[0][0] * a + m[0][1] * b + m[0][2] * c + m[0][3];
        double y = m[1][0] * a + m[1][1] * b + m[1][2] * c + m[1][3];
        double z = m[2][0] * a + m[2][1] * b + m[2][2] * c + m[2][3];
        a = x;
        b = y;
        c = z;
      }
      if (sm.order == 1 && sm.useluts) {
        a = zor_cmshapmatlut_lookup(&sm.luts[0], a);
        b = zor_cmshapmatlut_lookup(&sm.luts[1], b);
        c = zor_cmshapmatlut_lookup(&sm.luts[2], c);
      }
      out[3 * i] = a;
      out[3 * i + 1] = b;
      out[3 * i + 2] = c;
    }
  } else if (sm.order == 0) {
    // Backwards, so that the three outputs of a sample never overwrite an
    // input not yet read when in and out are the same buffer.
    for (int i = cnt - 1; i >= 0; --i) {
      double v = in[i];
      if (sm.useluts) {
        v = zor_cmshapmatlut_lookup(&sm.luts[0], v);
      }
      // Only the first matrix column matters here: one grey value is spread over the three
      // reference values, so 1.0 becomes (0.9642, 1.0, 0.8249) with the matrix set by mono().
      out[3 * i] = v * m[0][0];
      out[3 * i + 1] = v * m[1][0];
      out[3 * i + 2] = v * m[2][0];
    }
  } else {
    // A grey value is the luminance: Y, the second reference value.
    for (int i = 0; i < cnt; ++i) {
      // Going forwards is enough in place, since sample i is written at index i and read at 3 * i
      // + 1, which is always further on.
      double v = in[3 * i + 1] * m[1][0];
      if (sm.useluts) {
        v = zor_cmshapmatlut_lookup(&sm.luts[0], v);
      }
      out[i] = v;
    }
  }
  return 0;
}

const zor_cmpxformops_t shapmat_ops = {zor_cmshapmat_destroy, zor_cmshapmat_apply};

// std::pow(0, 0) is 1, so without the special case a gamma of zero would map black to full
// intensity.
double gammafn(double x, double g) {
  return x == 0.0 ? 0.0 : std::pow(x, g);
}

// Maps an ICC signature to a generic colour-space code, or to -1 when it is not supported. The
// reference side accepts XYZ and Lab, the device side grey, RGB and YCbCr, so a signature valid on
// one side is refused on the other.
int icctoclrspc(zor_iccsig_t sig, int isrefspace) {
  if (isrefspace) {
    switch (sig) {
      case ZOR_ICC_CS_XYZ:
        return ZOR_CLRSPC_CIEXYZ;
      case ZOR_ICC_CS_LAB:
        return ZOR_CLRSPC_CIELAB;
    }
    return -1;
  }
  switch (sig) {
    case ZOR_ICC_CS_GRAY:
      return ZOR_CLRSPC_GENGRAY;
    case ZOR_ICC_CS_RGB:
      return ZOR_CLRSPC_GENRGB;
    case ZOR_ICC_CS_YCBCR:
      return ZOR_CLRSPC_GENYCBCR;
  }
  return -1;
}

// The value under tag when it has the given type; a new reference or null.
zor_iccattrval_t *getattr_typed(const zor_iccprof_t *iccprof, zor_icctagsig_t tag,
                                zor_iccsig_t type) {
  zor_iccattrval_t *val = zor_iccprof_getattr(iccprof, tag);
  // A value of the wrong type is released here, so a caller that gets null has nothing to clean
  // up.
  if (val && val->type != type) {
    zor_iccattrval_destroy(val);
    return nullptr;
  }
  return val;
}

// Fills luts[c] of a shaper-matrix from a tone curve, inverted for the
// reverse direction.
int set_tonelut(zor_cmshapmatlut_t *dst, const zor_icccurv_t *curv, int reverse) {
  if (!reverse) {
    return zor_cmshapmatlut_set(dst, curv);
  }
  // Inversion needs the forward table only while it runs, so that table lives in a local and is
  // cleaned up on success and failure alike. The inverse gets as many points as the forward table,
  // capped at ZOR_CMSHAPMATLUT_MAXINV.
  zor_cmshapmatlut_t fwd;
  zor_cmshapmatlut_init(&fwd);
  int ret = zor_cmshapmatlut_set(&fwd, curv);
  if (!ret) {
    ret = zor_cmshapmatlut_invert(dst, &fwd, std::min(fwd.size, ZOR_CMSHAPMATLUT_MAXINV));
  }
  zor_cmshapmatlut_cleanup(&fwd);
  return ret;
}

// A one-step sequence holding pxform; the sequence takes over the reference.
zor_cmpxformseq_t *seq_of(zor_cmpxform_t *pxform) {
  // Inserting takes a reference of its own, so the caller's reference is dropped below whether or
  // not the insert worked. After a failure pxform is already released and must not be destroyed
  // again.
  zor_cmpxformseq_t *seq = zor_cmpxformseq_create();
  if (seq && zor_cmpxformseq_insertpxform(seq, -1, pxform)) {
    zor_cmpxformseq_destroy(seq);
    seq = nullptr;
  }
  zor_cmpxform_destroy(pxform);
  return seq;
}

// Builds the single step of a grey profile from its tone curve. Forward it turns one channel into
// three, reverse three into one. On success *retseq owns the new sequence; a missing or wrongly
// typed curve gives -1.
int mono(const zor_iccprof_t *iccprof, int reverse, zor_cmpxformseq_t **retseq) {
  zor_iccattrval_t *trc = getattr_typed(iccprof, ZOR_ICC_TAG_GRYTRC, ZOR_ICC_TYPE_CURV);
  if (!trc) {
    return -1;
  }
  zor_cmpxform_t *pxform = zor_cmpxform_createshapmat();
  if (!pxform) {
    zor_iccattrval_destroy(trc);
    return -1;
  }
  pxform->numinchans = reverse ? 3 : 1;
  pxform->numoutchans = reverse ? 1 : 3;
  zor_cmshapmat_t &sm = pxform->shapmat;
  sm.mono = 1;
  // Forward the curve is applied before the scaling to the white point; in reverse the luminance
  // is picked first and then sent through the inverted curve.
  sm.order = reverse ? 1 : 0;
  sm.useluts = 1;
  sm.usemat = 1;
  int ret = set_tonelut(&sm.luts[0], &trc->data.curv, reverse);
  // The curve's entries have been turned into a table by now, so the attribute can go before the
  // result is checked.
  zor_iccattrval_destroy(trc);
  if (ret) {
    zor_cmpxform_destroy(pxform);
    return -1;
  }
  sm.mat[0][0] = reverse ? 1.0 / kD50X : kD50X;
  sm.mat[1][0] = 1.0;
  sm.mat[2][0] = reverse ? 1.0 / kD50Z : kD50Z;
  return (*retseq = seq_of(pxform)) ? 0 : -1;
}

// Builds the single step of a three-channel profile from three tone curves and three colorant
// columns. Forward applies the curves and then the matrix; reverse applies the inverse matrix and
// then the inverted curves. All six attributes must be present with the expected type.
int triclr(const zor_iccprof_t *iccprof, int reverse, zor_cmpxformseq_t **retseq) {
  static const zor_icctagsig_t trctags[3] = {ZOR_ICC_TAG_REDTRC, ZOR_ICC_TAG_GRNTRC,
                                             ZOR_ICC_TAG_BLUTRC};
  static const zor_icctagsig_t coltags[3] = {ZOR_ICC_TAG_REDMATCOL, ZOR_ICC_TAG_GRNMATCOL,
                                             ZOR_ICC_TAG_BLUMATCOL};
  // Starting from null lets the cleanup below release exactly the attributes that were found,
  // however many of the six are missing.
  zor_iccattrval_t *trcs[3] = {}, *cols[3] = {};
  zor_cmpxform_t *pxform = nullptr;
  int ret = -1;
  for (int c = 0; c < 3; ++c) {
    trcs[c] = getattr_typed(iccprof, trctags[c], ZOR_ICC_TYPE_CURV);
    cols[c] = getattr_typed(iccprof, coltags[c], ZOR_ICC_TYPE_XYZ);
  }
  if (trcs[0] && trcs[1] && trcs[2] && cols[0] && cols[1] && cols[2] &&
      (pxform = zor_cmpxform_createshapmat())) {
    pxform->numinchans = 3;
    pxform->numoutchans = 3;
    zor_cmshapmat_t &sm = pxform->shapmat;
    sm.order = reverse ? 1 : 0;
    sm.useluts = 1;
    sm.usemat = 1;
    double colmat[3][4] = {};
    for (int c = 0; c < 3; ++c) {
      const zor_iccxyz_t &xyz = cols[c]->data.xyz;
      // The ICC XYZ numbers are fixed point with 16 fraction bits, so 32768 stands for 0.5. Each
      // colorant fills one column, which makes the matrix product the sum of the three colorants
      // weighted by the linear channel values.
      colmat[0][c] = xyz.x / 65536.0;
      colmat[1][c] = xyz.y / 65536.0;
      colmat[2][c] = xyz.z / 65536.0;
    }
    ret = 0;
    if (reverse) {
      // Colorants that are nearly linearly dependent have no usable inverse; the call then fails,
      // and the loop below skips the tables.
      ret = zor_cmshapmat_invmat(sm.mat, colmat);
    } else {
      memcpy(sm.mat, colmat, sizeof colmat);
    }
    for (int c = 0; c < 3 && !ret; ++c) {
      ret = set_tonelut(&sm.luts[c], &trcs[c]->data.curv, reverse);
    }
  }
  for (int c = 0; c < 3; ++c) {
    if (trcs[c]) {
      zor_iccattrval_destroy(trcs[c]);
    }
    if (cols[c]) {
      zor_iccattrval_destroy(cols[c]);
    }
  }
  // A null pxform means that an attribute was missing or the step could not be created. Otherwise
  // ret tells whether filling it worked, and a half-filled step is released through the normal
  // destroy path.
  if (!pxform) {
    return -1;
  }
  if (ret) {
    zor_cmpxform_destroy(pxform);
    return -1;
  }
  return (*retseq = seq_of(pxform)) ? 0 : -1;
}

// Derives the profile from the sRGB one: a YCbCr-to-RGB matrix step goes in front of each forward
// sequence and its inverse behind each reverse sequence. The reference space stays that of the
// sRGB profile.
zor_cmprof_t *zor_cmprof_createsycc() {
  zor_cmprof_t *prof = zor_cmprof_createfromclrspc(ZOR_CLRSPC_SRGB);
  if (!prof) {
    return nullptr;
  }
  prof->clrspc = ZOR_CLRSPC_SYCBCR;
  assert(prof->numchans == 3 && prof->numrefchans == 3 && prof->refclrspc == ZOR_CLRSPC_CIEXYZ);
  zor_cmpxform_t *fwd = zor_cmpxform_createshapmat();
  zor_cmpxform_t *rev = zor_cmpxform_createshapmat();
  bool ok = fwd && rev;
  if (ok) {
    fwd->numinchans = fwd->numoutchans = 3;
    rev->numinchans = rev->numoutchans = 3;
    // YCbCr to RGB on [0, 1], chroma centred at 0.5.
    const double m[3][4] = {{1.0, 0.0, 1.402, -0.5 * 1.402},
                            {1.0, -0.34413, -0.71414, -0.5 * (-0.34413 - 0.71414)},
                            {1.0, 1.772, 0.0, -0.5 * 1.772}};
    zor_cmshapmat_t &f = fwd->shapmat;
    f.usemat = 1;
    // The last column removes the chroma centre: with Cb = Cr = 0.5 the first row gives Y + 0.701
    // - 0.701 = Y, and the other two rows reduce to Y as well, so neutral colours stay neutral.
    memcpy(f.mat, m, sizeof m);
    zor_cmshapmat_t &r = rev->shapmat;
    r.order = 1;
    r.usemat = 1;
    ok = zor_cmshapmat_invmat(r.mat, f.mat) == 0;
  }
  // Empty slots are skipped, and seq_for later falls back to the intent-0 slot. The same two steps
  // are shared by all sequences they go into, each holding its own reference.
  for (int intent = 0; intent < 4 && ok; ++intent) {
    zor_cmpxformseq_t *fseq = prof->pxformseqs[ZOR_CMPROF_FWDSEQ(intent)];
    zor_cmpxformseq_t *rseq = prof->pxformseqs[ZOR_CMPROF_REVSEQ(intent)];
    // Index 0 puts the matrix before the RGB steps, while -1 on the reverse side appends it after
    // them. Swapping the two would feed YCbCr values to the RGB tone curves.
    if (fseq && zor_cmpxformseq_insertpxform(fseq, 0, fwd)) {
      ok = false;
    }
    if (ok && rseq && zor_cmpxformseq_insertpxform(rseq, -1, rev)) {
      ok = false;
    }
  }
  // These drop the references from creation. The sequences keep the steps alive, and after a
  // failure the steps go away together with prof.
  if (fwd) {
    zor_cmpxform_destroy(fwd);
  }
  if (rev) {
    zor_cmpxform_destroy(rev);
  }
  if (!ok) {
    zor_cmprof_destroy(prof);
    return nullptr;
  }
  return prof;
}

// The sequence of a kind (forward, reverse, simulation) for an intent,
// falling back to the intent-0 slot of that kind.
const zor_cmpxformseq_t *seq_for(const zor_cmprof_t *prof, int base, int intent) {
  // The slots of one kind lie next to each other in intent order, so intent must be in 0..3, which
  // zor_cmxform_create checks before calling.
  const zor_cmpxformseq_t *seq = prof->pxformseqs[base + intent];
  return seq ? seq : prof->pxformseqs[base];
}

// A missing sequence counts as an error, so a transform is not created with one of its stages
// silently left out.
int append_seq(zor_cmpxformseq_t *dst, const zor_cmpxformseq_t *src) {
  return src ? zor_cmpxformseq_append(dst, src) : -1;
}

// Samples outside the range of their precision and signedness fail.
inline int zor_cmgetint(long **bufptr, int sgnd, int prec, long *val) {
  long v = **bufptr;
  long lo = sgnd ? -(1L << (prec - 1)) : 0;
  // The upper bound is exclusive: 8 bits accept 0 to 255 unsigned and -128 to 127 signed.
  long hi = sgnd ? (1L << (prec - 1)) : (1L << prec);
  if (v < lo || v >= hi) {
    return -1;
  }
  *val = v;
  ++*bufptr;
  return 0;
}

// Counterpart of zor_cmgetint for output: stores the value and advances the pointer. A value out
// of range leaves both the buffer and the pointer as they were.
inline int zor_cmputint(long **bufptr, int sgnd, int prec, long val) {
  long lo = sgnd ? -(1L << (prec - 1)) : 0;
  long hi = sgnd ? (1L << (prec - 1)) : (1L << prec);
  if (val < lo || val >= hi) {
    return -1;
  }
  **bufptr = val;
  ++*bufptr;
  return 0;
}

// Precisions for which the shifts above and the scale below stay exact.
bool prec_ok(int prec) {
  return prec >= 1 && prec <= 32;
}

}  // namespace

extern "C" {

// The count depends on the family alone, so generic and specific spaces of one family agree. An
// unknown family stops at the assertion, or yields 0 where assertions are disabled.
int zor_clrspc_numchans(int clrspc) {
  switch (zor_clrspc_fam(clrspc)) {
    case ZOR_CLRSPC_FAM_GRAY:
      return 1;
    case ZOR_CLRSPC_FAM_XYZ:
    case ZOR_CLRSPC_FAM_LAB:
    case ZOR_CLRSPC_FAM_RGB:
    case ZOR_CLRSPC_FAM_YCBCR:
      return 3;
  }
  assert(!"colour space without a channel count");
  return 0;
}

// ---- tables ----

void zor_cmshapmatlut_init(zor_cmshapmatlut_t *lut) {
  lut->data = nullptr;
  lut->size = 0;
}

// Resets the table to empty after freeing it, so that cleaning up twice or refilling it does not
// touch the old memory.
void zor_cmshapmatlut_cleanup(zor_cmshapmatlut_t *lut) {
  zor_free(lut->data);
  zor_cmshapmatlut_init(lut);
}

// Replaces the table's contents with size uninitialised entries. The old data is freed first, so
// the table must have been initialised, and it is left empty on failure. The size arrives as 64
// bits and is checked before it is narrowed to int.
static int lut_alloc(zor_cmshapmatlut_t *lut, int64_t size) {
  zor_cmshapmatlut_cleanup(lut);
  size_t bytes;
  if (size < 1 || size > INT32_MAX || !zor::checked_bytes(size, sizeof(double), &bytes)) {
    return -1;
  }
  if (!(lut->data = static_cast<double *>(zor_malloc(bytes)))) {
    return -1;
  }
  lut->size = static_cast<int>(size);
  return 0;
}

// Turns an ICC curve into a table over [0, 1]. No entries means the identity, for which two points
// suffice because lookups interpolate; one entry is a gamma exponent; more entries are the curve's
// own 16-bit samples.
int zor_cmshapmatlut_set(zor_cmshapmatlut_t *lut, const zor_icccurv_t *curv) {
  if (curv->numents == 0) {
    if (lut_alloc(lut, 2)) {
      return -1;
    }
    lut->data[0] = 0.0;
    lut->data[1] = 1.0;
  } else if (curv->numents == 1) {
    if (lut_alloc(lut, 256)) {
      return -1;
    }
    // The exponent has 8 fraction bits: an entry of 512 gives 2.0, and table point 128 then holds
    // (128 / 255)^2, about 0.252.
    double g = curv->ents[0] / 256.0;
    for (int i = 0; i < 256; ++i) {
      lut->data[i] = gammafn(i / 255.0, g);
    }
  } else {
    if (lut_alloc(lut, curv->numents)) {
      return -1;
    }
    for (int i = 0; i < lut->size; ++i) {
      lut->data[i] = curv->ents[i] / 65535.0;
    }
  }
  return 0;
}

// Interpolates linearly between the two nearest points. With 256 entries, x = 0.5 gives t = 127.5,
// halfway between entries 127 and 128. The table must hold at least one entry.
double zor_cmshapmatlut_lookup(const zor_cmshapmatlut_t *lut, double x) {
  double t = x * (lut->size - 1);
  // Out-of-range (and NaN) inputs clamp to the ends before any conversion.
  if (!(t >= 0.0)) {
    return lut->data[0];
  }
  if (t >= lut->size - 1) {
    return lut->data[lut->size - 1];
  }
  int lo = static_cast<int>(std::floor(t));
  int hi = static_cast<int>(std::ceil(t));
  return lut->data[lo] + (t - lo) * (lut->data[hi] - lut->data[lo]);
}

// For each point y of the inverse, the first source point j that equals y or
// starts an interval containing y. Both y and that j only grow, so one pass
// over the source serves all points.
int zor_cmshapmatlut_invert(zor_cmshapmatlut_t *invlut, const zor_cmshapmatlut_t *lut, int n) {
  const int N = lut->size;
  const double *d = lut->data;
  // Two points are the minimum because y is computed by dividing by n - 1.
  if (n < 2 || n > ZOR_CMSHAPMATLUT_MAXINV || N < 1) {
    return -1;
  }
  for (int i = 1; i < N; ++i) {
    // A curve that falls anywhere has no single-valued inverse and is refused. Flat stretches are
    // allowed and handled below.
    if (d[i - 1] > d[i]) {
      return -1;
    }
  }
  // Allocation frees what invlut held, so invlut must not be the table that d points into.
  if (lut_alloc(invlut, n)) {
    return -1;
  }
  const double step = N > 1 ? 1.0 / (N - 1) : 0.0;
  int m = 0;  // first source point with d[m] >= y
  int k = 0;  // end of the flat run starting at m
  for (int i = 0; i < n; ++i) {
    double y = static_cast<double>(i) / (n - 1);
    double x;
    while (m < N && d[m] < y) {
      ++m;
    }
    // Targets below the first source value map to 0 and targets above the last one to 1, so a
    // curve that does not span [0, 1] still gets a complete inverse.
    if (y < d[0]) {
      x = 0.0;
    } else if (m == N) {
      x = 1.0;
    } else if (d[m] == y) {
      k = std::max(k, m + 1);
      while (k < N && d[k] == y) {
        ++k;
      }
      // A flat run maps to its middle, or to 1 when it reaches the end of the table. For the
      // source {0, 0, 0.5, 1}, y = 0 covers points 0 and 1 and gives (0 + 1/3) / 2 = 1/6, while y
      // = 1 gives 1.
      x = k < N ? (m * step + (k - 1) * step) / 2.0 : 1.0;
    } else {
      int j = m - 1;  // d[j] < y < d[m]
      // Here y lies strictly between two neighbours, so m is at least 1 and the divisor is
      // positive. With {0, 0, 0.5, 1} and y = 1/3, j is 1 and x = 1/3 + (1/3) / 0.5 * 1/3 = 5/9.
      x = j * step + (y - d[j]) / (d[m] - d[j]) * step;
    }
    invlut->data[i] = x;
  }
  return 0;
}

// Inverts the affine map y = M * x + t as x = M^-1 * y - M^-1 * t, using cofactors over the
// determinant. A determinant below 1e-6 in magnitude counts as singular and leaves out untouched.
// Everything is computed before out is written, so out may be the same array as in.
int zor_cmshapmat_invmat(double out[3][4], const double in[3][4]) {
  const double a = in[0][0], b = in[0][1], c = in[0][2];
  const double d = in[1][0], e = in[1][1], f = in[1][2];
  const double g = in[2][0], h = in[2][1], k = in[2][2];
  double det = a * (e * k - f * h) - b * (d * k - f * g) + c * (d * h - e * g);
  if (std::fabs(det) < 1e-6) {
    return -1;
  }
  double inv[3][3] = {{(e * k - f * h) / det, (c * h - b * k) / det, (b * f - c * e) / det},
                      {(f * g - d * k) / det, (a * k - c * g) / det, (c * d - a * f) / det},
                      {(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det}};
  double t[3];
  for (int r = 0; r < 3; ++r) {
    t[r] = -(inv[r][0] * in[0][3] + inv[r][1] * in[1][3] + inv[r][2] * in[2][3]);
  }
  for (int r = 0; r < 3; ++r) {
    for (int col = 0; col < 3; ++col) {
      out[r][col] = inv[r][col];
    }
    out[r][3] = t[r];
  }
  return 0;
}

// ---- primitive transforms ----

zor_cmpxform_t *zor_cmpxform_create0(void) {
  auto *pxform = static_cast<zor_cmpxform_t *>(zor_calloc(1, sizeof(zor_cmpxform_t)));
  if (pxform) {
    pxform->refcnt = 1;
  }
  return pxform;
}

// Returns the same object with one more reference, not a duplicate. A step reached from several
// sequences or profiles is therefore shared, and changing it would change all of them.
zor_cmpxform_t *zor_cmpxform_copy(zor_cmpxform_t *pxform) {
  ++pxform->refcnt;
  return pxform;
}

void zor_cmpxform_destroy(zor_cmpxform_t *pxform) {
  if (--pxform->refcnt > 0) {
    return;
  }
  // A step fresh from zor_cmpxform_create0 has no operations yet, so both pointers are tested
  // before the type-specific cleanup.
  if (pxform->ops && pxform->ops->destroy) {
    pxform->ops->destroy(pxform);
  }
  zor_free(pxform);
}

// The tables are set to empty at once, so the step can be destroyed at any later point, even if
// filling it stops halfway.
zor_cmpxform_t *zor_cmpxform_createshapmat(void) {
  zor_cmpxform_t *pxform = zor_cmpxform_create0();
  if (!pxform) {
    return nullptr;
  }
  pxform->ops = &shapmat_ops;
  for (auto &lut : pxform->shapmat.luts) {
    zor_cmshapmatlut_init(&lut);
  }
  return pxform;
}

// ---- sequences ----

zor_cmpxformseq_t *zor_cmpxformseq_create(void) {
  auto *seq = static_cast<zor_cmpxformseq_t *>(zor_calloc(1, sizeof(zor_cmpxformseq_t)));
  if (!seq) {
    return nullptr;
  }
  if (zor_cmpxformseq_resize(seq, kSeqGrowth)) {
    zor_free(seq);
    return nullptr;
  }
  return seq;
}

// Copies the list but shares the steps, each gaining a reference.
zor_cmpxformseq_t *zor_cmpxformseq_copy(const zor_cmpxformseq_t *seq) {
  zor_cmpxformseq_t *copy = zor_cmpxformseq_create();
  if (copy && zor_cmpxformseq_append(copy, seq)) {
    zor_cmpxformseq_destroy(copy);
    return nullptr;
  }
  return copy;
}

void zor_cmpxformseq_destroy(zor_cmpxformseq_t *seq) {
  if (!seq) {
    return;
  }
  while (seq->numpxforms > 0) {
    // Deleting from the end matches zor_cmpxformseq_delete, which accepts only the last index.
    zor_cmpxformseq_delete(seq, seq->numpxforms - 1);
  }
  zor_free(seq->pxforms);
  zor_free(seq);
}

int zor_cmpxformseq_delete(zor_cmpxformseq_t *seq, int i) {
  if (i != seq->numpxforms - 1) {
    return -1;
  }
  zor_cmpxform_destroy(seq->pxforms[i]);
  seq->pxforms[i] = nullptr;
  --seq->numpxforms;
  return 0;
}

// Changes the capacity, not the number of steps. A capacity below the current count is refused,
// which also rejects negative n, and on failure the old array stays in place.
int zor_cmpxformseq_resize(zor_cmpxformseq_t *seq, int n) {
  size_t bytes;
  if (n < seq->numpxforms || !zor::checked_bytes(n, sizeof(zor_cmpxform_t *), &bytes)) {
    return -1;
  }
  auto *p = static_cast<zor_cmpxform_t **>(zor_realloc(seq->pxforms, std::max<size_t>(bytes, 1)));
  if (!p) {
    return -1;
  }
  seq->pxforms = p;
  seq->maxpxforms = n;
  return 0;
}

// Inserts before position i; a negative i or one equal to the count appends. The sequence takes
// its own reference, and the caller keeps the one it had.
int zor_cmpxformseq_insertpxform(zor_cmpxformseq_t *seq, int i, zor_cmpxform_t *pxform) {
  if (i < 0) {
    i = seq->numpxforms;
  }
  if (i > seq->numpxforms) {
    return -1;
  }
  if (seq->numpxforms >= seq->maxpxforms &&
      zor_cmpxformseq_resize(seq, seq->maxpxforms + kSeqGrowth)) {
    return -1;
  }
  // Shifts the later steps up by one slot, which the capacity check above has made room for.
  memmove(&seq->pxforms[i + 1], &seq->pxforms[i],
          static_cast<size_t>(seq->numpxforms - i) * sizeof(zor_cmpxform_t *));
  seq->pxforms[i] = zor_cmpxform_copy(pxform);
  ++seq->numpxforms;
  return 0;
}

int zor_cmpxformseq_append(zor_cmpxformseq_t *seq, const zor_cmpxformseq_t *other) {
  // Space for all the new steps is secured before the first is added, so a failure leaves seq
  // unchanged.
  int n = seq->numpxforms + other->numpxforms;
  if (n > seq->maxpxforms && zor_cmpxformseq_resize(seq, n)) {
    return -1;
  }
  for (int i = 0; i < other->numpxforms; ++i) {
    seq->pxforms[seq->numpxforms++] = zor_cmpxform_copy(other->pxforms[i]);
  }
  return 0;
}

int zor_cmpxformseq_appendcnvt(zor_cmpxformseq_t *, int from, int to) {
  // Only profiles sharing one reference space can be chained.
  return from == to ? 0 : -1;
}

// ---- profiles ----

zor_cmprof_t *zor_cmprof_create(void) {
  return static_cast<zor_cmprof_t *>(zor_calloc(1, sizeof(zor_cmprof_t)));
}

void zor_cmprof_destroy(zor_cmprof_t *prof) {
  if (!prof) {
    return;
  }
  for (auto *seq : prof->pxformseqs) {
    zor_cmpxformseq_destroy(seq);
  }
  zor_iccprof_destroy(prof->iccprof);
  zor_free(prof);
}

// The sequences are new lists over shared steps, and the ICC profile is copied through its own
// function. Slots not yet filled are null, so the partial copy can be destroyed at any failure.
zor_cmprof_t *zor_cmprof_copy(const zor_cmprof_t *prof) {
  zor_cmprof_t *copy = zor_cmprof_create();
  if (!copy) {
    return nullptr;
  }
  copy->clrspc = prof->clrspc;
  copy->numchans = prof->numchans;
  copy->refclrspc = prof->refclrspc;
  copy->numrefchans = prof->numrefchans;
  if (prof->iccprof && !(copy->iccprof = zor_iccprof_copy(prof->iccprof))) {
    zor_cmprof_destroy(copy);
    return nullptr;
  }
  for (int i = 0; i < ZOR_CMPROF_NUMPXFORMSEQS; ++i) {
    if (prof->pxformseqs[i] && !(copy->pxformseqs[i] = zor_cmpxformseq_copy(prof->pxformseqs[i]))) {
      zor_cmprof_destroy(copy);
      return nullptr;
    }
  }
  return copy;
}

// Builds a profile from its ICC header and attributes, keeping its own copy of iccprof. Only the
// intent-0 forward and reverse slots are filled; the other intents reach them through seq_for.
zor_cmprof_t *zor_cmprof_createfromiccprof(const zor_iccprof_t *iccprof) {
  zor_cmprof_t *prof = zor_cmprof_create();
  if (!prof) {
    return nullptr;
  }
  zor_icchdr_t hdr;
  zor_iccprof_gethdr(iccprof, &hdr);
  if (!(prof->iccprof = zor_iccprof_copy(iccprof))) {
    zor_cmprof_destroy(prof);
    return nullptr;
  }
  prof->clrspc = icctoclrspc(hdr.colorspc, 0);
  prof->refclrspc = icctoclrspc(hdr.refcolorspc, 1);
  if (prof->clrspc < 0 || prof->refclrspc < 0) {
    zor_cmprof_destroy(prof);
    return nullptr;
  }
  prof->numchans = zor_clrspc_numchans(prof->clrspc);
  prof->numrefchans = zor_clrspc_numchans(prof->refclrspc);
  // One channel takes the grey path; every other supported device space has three channels and
  // takes the matrix path.
  auto build = prof->numchans == 1 ? mono : triclr;
  if (build(prof->iccprof, 0, &prof->pxformseqs[ZOR_CMPROF_FWDSEQ(0)]) ||
      build(prof->iccprof, 1, &prof->pxformseqs[ZOR_CMPROF_REVSEQ(0)])) {
    zor_cmprof_destroy(prof);
    return nullptr;
  }
  return prof;
}

zor_cmprof_t *zor_cmprof_createfromclrspc(int clrspc) {
  // createsycc calls back here with the sRGB code, which skips this branch, so the recursion ends
  // after one level.
  if (clrspc == ZOR_CLRSPC_SYCBCR) {
    return zor_cmprof_createsycc();
  }
  zor_iccprof_t *iccprof = zor_iccprof_createfromclrspc(clrspc);
  if (!iccprof) {
    return nullptr;
  }
  zor_cmprof_t *prof = zor_cmprof_createfromiccprof(iccprof);
  zor_iccprof_destroy(iccprof);
  // The ICC header yields only generic codes, so a specific space asked for by the caller, such as
  // sRGB, has to be restored here.
  if (prof && zor_clrspc_mbr(clrspc) != 0) {
    prof->clrspc = clrspc;
  }
  return prof;
}

zor_iccprof_t *zor_iccprof_createfromcmprof(const zor_cmprof_t *prof) {
  return zor_iccprof_copy(prof->iccprof);
}

// ---- transforms ----

zor_cmxform_t *zor_cmxform_create(const zor_cmprof_t *inprof, const zor_cmprof_t *outprof,
                                  const zor_cmprof_t *prfprof, int op, int intent, int) {
  // The intent becomes an offset into the slot array, so it is checked before any sequence is
  // looked up.
  if (intent < 0 || intent > 3 || !inprof || !outprof) {
    return nullptr;
  }
  auto *xform = static_cast<zor_cmxform_t *>(zor_calloc(1, sizeof(zor_cmxform_t)));
  if (!xform) {
    return nullptr;
  }
  zor_cmpxformseq_t *seq = xform->pxformseq = zor_cmpxformseq_create();
  // From here on each chain starts with ret ||, so after one failure the remaining steps are
  // skipped and a null seq is not touched.
  int ret = seq ? 0 : -1;
  const int fwd = ZOR_CMPROF_FWDSEQ(0), rev = ZOR_CMPROF_REVSEQ(0), sim = ZOR_CMPROF_SIMSEQ(0);
  switch (op) {
    case ZOR_CMXFORM_OP_FWD:
      ret = ret || append_seq(seq, seq_for(inprof, fwd, intent)) ||
            zor_cmpxformseq_appendcnvt(seq, inprof->refclrspc, outprof->refclrspc) ||
            append_seq(seq, seq_for(outprof, rev, intent));
      xform->numinchans = zor_clrspc_numchans(inprof->clrspc);
      xform->numoutchans = zor_clrspc_numchans(outprof->clrspc);
      xform->inycc = zor_clrspc_fam(inprof->clrspc) == ZOR_CLRSPC_FAM_YCBCR;
      xform->outycc = zor_clrspc_fam(outprof->clrspc) == ZOR_CLRSPC_FAM_YCBCR;
      break;
    case ZOR_CMXFORM_OP_REV:
      // Same chain as the forward case with the profiles' roles exchanged: it starts in the device
      // space of outprof and ends in that of inprof.
      ret = ret || append_seq(seq, seq_for(outprof, fwd, intent)) ||
            zor_cmpxformseq_appendcnvt(seq, outprof->refclrspc, inprof->refclrspc) ||
            append_seq(seq, seq_for(inprof, rev, intent));
      xform->numinchans = zor_clrspc_numchans(outprof->clrspc);
      xform->numoutchans = zor_clrspc_numchans(inprof->clrspc);
      xform->inycc = zor_clrspc_fam(outprof->clrspc) == ZOR_CLRSPC_FAM_YCBCR;
      xform->outycc = zor_clrspc_fam(inprof->clrspc) == ZOR_CLRSPC_FAM_YCBCR;
      break;
    case ZOR_CMXFORM_OP_PROOF: {
      if (!prfprof) {
        ret = -1;
        break;
      }
      const zor_cmpxformseq_t *simseq = seq_for(outprof, sim, intent);
      ret = ret || append_seq(seq, seq_for(inprof, fwd, intent)) ||
            zor_cmpxformseq_appendcnvt(seq, inprof->refclrspc, outprof->refclrspc);
      if (simseq) {
        ret = ret || append_seq(seq, simseq);
      } else {
        // With no simulation sequence, going to the output device space and back takes its place,
        // so the clamping of the tables on that path shows in the result.
        ret = ret || append_seq(seq, seq_for(outprof, rev, intent)) ||
              append_seq(seq, seq_for(outprof, fwd, intent));
      }
      ret = ret || zor_cmpxformseq_appendcnvt(seq, outprof->refclrspc, inprof->refclrspc) ||
            append_seq(seq, seq_for(prfprof, fwd, intent));
      xform->numinchans = zor_clrspc_numchans(inprof->clrspc);
      xform->numoutchans = zor_clrspc_numchans(prfprof->clrspc);
      break;
    }
    case ZOR_CMXFORM_OP_GAMUT:
      // The gamut sequence is one slot for all intents, so it is read directly rather than through
      // seq_for. Its result is a single channel.
      ret = ret || append_seq(seq, seq_for(inprof, fwd, intent)) ||
            zor_cmpxformseq_appendcnvt(seq, inprof->refclrspc, outprof->refclrspc) ||
            append_seq(seq, outprof->pxformseqs[ZOR_CMPROF_GAMSEQ]);
      xform->numinchans = zor_clrspc_numchans(inprof->clrspc);
      xform->numoutchans = 1;
      break;
    default:
      ret = -1;
  }
  // The steps must fit together, or applying would read past a sample.
  if (!ret) {
    int chans = xform->numinchans;
    // The channel count is followed from step to step. Grey to RGB runs 1 to 3 and then 3 to 3,
    // which matches an output of 3; a mismatch at any link or at the end rejects the transform.
    for (int i = 0; i < seq->numpxforms && !ret; ++i) {
      ret = seq->pxforms[i]->numinchans == chans ? 0 : -1;
      chans = seq->pxforms[i]->numoutchans;
    }
    if (chans != xform->numoutchans) {
      ret = -1;
    }
  }
  if (ret) {
    zor_cmxform_destroy(xform);
    return nullptr;
  }
  return xform;
}

void zor_cmxform_destroy(zor_cmxform_t *xform) {
  if (!xform) {
    return;
  }
  zor_cmpxformseq_destroy(xform->pxformseq);
  zor_free(xform);
}

// Converts all samples of in to out in blocks. Components beyond the transform's channel counts
// are ignored; the others must agree in width and height and have a precision of 1 to 32. A sample
// out of range ends the call with -1, and blocks written before it stay in out.
int zor_cmxform_apply(zor_cmxform_t *xform, zor_cmpixmap_t *in, zor_cmpixmap_t *out) {
  const int numin = xform->numinchans, numout = xform->numoutchans;
  if (in->numcmpts < numin || out->numcmpts < numout || numin < 1 || numout < 1) {
    return -1;
  }
  const int width = in->cmptfmts[0].width, height = in->cmptfmts[0].height;
  for (int i = 0; i < numin; ++i) {
    const zor_cmcmptfmt_t &f = in->cmptfmts[i];
    if (f.width != width || f.height != height || !prec_ok(f.prec)) {
      return -1;
    }
  }
  for (int i = 0; i < numout; ++i) {
    const zor_cmcmptfmt_t &f = out->cmptfmts[i];
    if (f.width != width || f.height != height || !prec_ok(f.prec)) {
      return -1;
    }
  }
  const zor_cmpxformseq_t *seq = xform->pxformseq;
  // A block must fit at the widest point of the chain, not just at its ends: grey to grey passes
  // through three reference values, so it needs room for three per sample.
  int maxchans = std::max(numin, numout);
  for (int i = 0; i < seq->numpxforms; ++i) {
    maxchans = std::max({maxchans, seq->pxforms[i]->numinchans, seq->pxforms[i]->numoutchans});
  }
  // Three channels give 2048 / 3 = 682 samples per block, so a row of 1000 samples takes two
  // blocks, of 682 and 318.
  const int bufmax = kBufLen / maxchans;
  if (width < 0 || height < 0 || bufmax < 1) {
    return -1;
  }
  // The product is formed in 64 bits because two int factors can exceed int. A zero width or
  // height makes it 0, and the call succeeds without touching a sample.
  const int64_t total = int64_t{width} * height;

  std::array<double, kBufLen> buf0, buf1;
  long *inptrs[ZOR_ICC_MAXCHANS + 1];
  long *outptrs[ZOR_ICC_MAXCHANS + 1];
  if (numin > ZOR_ICC_MAXCHANS + 1 || numout > ZOR_ICC_MAXCHANS + 1) {
    return -1;
  }
  for (int i = 0; i < numin; ++i) {
    inptrs[i] = in->cmptfmts[i].buf;
  }
  for (int j = 0; j < numout; ++j) {
    outptrs[j] = out->cmptfmts[j].buf;
  }

  // The sample pointers carry on from block to block, since reading and writing advance them. Rows
  // are not treated separately, so each buffer must hold width * height samples without gaps.
  for (int64_t done = 0; done < total;) {
    const int cnt = static_cast<int>(std::min<int64_t>(bufmax, total - done));
    for (int i = 0; i < numin; ++i) {
      const zor_cmcmptfmt_t &f = in->cmptfmts[i];
      const double scale = std::ldexp(1.0, f.prec) - 1.0;
      // YCbCr chroma is centred at 2^(prec-1) codes, half a code above the
      // middle of [0, 2^prec - 1] that the matrices take as their centre.
      const double bias = (f.sgnd ? std::ldexp(1.0, f.prec - 1) : 0.0) -
                          (xform->inycc && (i == 1 || i == 2) ? 0.5 : 0.0);
      for (int s = 0; s < cnt; ++s) {
        long v;
        if (zor_cmgetint(&inptrs[i], f.sgnd, f.prec, &v)) {
          return -1;
        }
        // Maps codes to [0, 1], interleaved by channel. At 8 bits, 255 becomes 1.0, a signed -128
        // becomes 0, and unsigned YCbCr chroma 128 becomes (128 - 0.5) / 255 = 0.5, the centre the
        // matrices expect.
        buf0[s * numin + i] = (static_cast<double>(v) + bias) / scale;
      }
    }
    double *cur = buf0.data(), *other = buf1.data();
    for (int k = 0; k < seq->numpxforms; ++k) {
      zor_cmpxform_t *px = seq->pxforms[k];
      // A step that widens the sample cannot run in place in general, so it writes to the other
      // buffer and the two swap roles. Afterwards cur holds the latest result either way.
      if (px->numinchans < px->numoutchans) {
        px->ops->apply(px, cur, other, cnt);
        std::swap(cur, other);
      } else {
        px->ops->apply(px, cur, cur, cnt);
      }
    }
    for (int j = 0; j < numout; ++j) {
      const zor_cmcmptfmt_t &f = out->cmptfmts[j];
      const double scale = std::ldexp(1.0, f.prec) - 1.0;
      const double bias = f.sgnd ? std::ldexp(1.0, f.prec - 1) : 0.0;
      const double lo = f.sgnd ? -bias : 0.0;
      const double hi = f.sgnd ? bias : std::ldexp(1.0, f.prec);
      const double centre = xform->outycc && (j == 1 || j == 2) ? 0.5 : 0.0;
      for (int s = 0; s < cnt; ++s) {
        // Undoes the input mapping: chroma 0.5 at 8 bits gives 0.5 * 255 + 0.5 = 128.
        double x = cur[s * numout + j] * scale - bias + centre;
        // Checking before the conversion keeps huge and NaN values out of it;
        // rounding to nearest (not truncation, which biases every sample
        // downwards) is then clamped to the component's range.
        if (!(x > lo - 1.0 && x < hi)) {
          return -1;
        }
        double r = std::floor(x + 0.5);
        // Values within one code of the range get past the check above and can round just outside
        // it: at 8 bits, 255.7 rounds to 256 and is brought back to 255, and -0.8 rounds to -1 and
        // becomes 0.
        r = r < lo ? lo : r > hi - 1.0 ? hi - 1.0 : r;
        if (zor_cmputint(&outptrs[j], f.sgnd, f.prec, static_cast<long>(r))) {
          return -1;
        }
      }
    }
    done += cnt;
  }
  return 0;
}

}  // extern "C"
