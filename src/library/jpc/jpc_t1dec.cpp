// Tier-1 decoding: the coding passes of one code block and the driver that
// feeds them the block's codeword segments.
#include "jpc/jpc_t1dec.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/zor_checked.h"
#include "base/zor_pool.h"
#include "jpc/jpc_bs.h"
#include "jpc/jpc_dec.h"
#include "jpc/jpc_mqdec.h"
#include "jpc/jpc_t1cod.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_malloc.h"
#include "zorvik/zor_seq.h"
#include "zorvik/zor_stream.h"

#define ZOR_T1_INLINE inline __attribute__((always_inline))

namespace {

// The largest bit-plane whose values still fit a sample of type T: 1.5 *
// 2^30 plus all lower refinements stays below 2^31, and likewise 1.5 * 2^62
// below 2^63.
template <typename T>
constexpr int kMaxBpno = 8 * static_cast<int>(sizeof(T)) - 2;

// The arithmetic decoder's registers, held in the pass for its duration (see
// jpc_mqdec_decode); the record is brought up to date when the pass ends.
class Mq {
 public:
  explicit Mq(jpc_mqdec_t *dec)
      : r_{dec->areg, dec->creg, dec->ctreg, dec->curctx}, ctxs_(dec->ctxs), dec_(dec) {}
  ~Mq() {
    dec_->areg = r_.areg;
    dec_->creg = r_.creg;
    dec_->ctreg = r_.ctreg;
    dec_->curctx = r_.curctx;
  }
  Mq(const Mq &) = delete;
  Mq &operator=(const Mq &) = delete;

  ZOR_T1_INLINE void setctx(int ctxno) { r_.curctx = &ctxs_[ctxno]; }
  ZOR_T1_INLINE int getbit() { return jpc_mqdec_decode(r_, dec_); }

 private:
  struct Regs {
    uint32_t areg;
    uint32_t creg;
    uint32_t ctreg;
    const jpc_mqstate_t **curctx;
  };
  Regs r_;
  const jpc_mqstate_t **ctxs_;
  jpc_mqdec_t *dec_;
};

// Geometry shared by the passes: the first sample's state word and value, and
// the distances between rows of each array. The state array has a one-word
// border on every side, so neighbour updates never test for edges. Values
// are T: 32-bit samples in the block's own view, or 64-bit ones in a scratch
// array for the few blocks whose bit-planes reach beyond 30 (ROI shifts).
template <typename T>
struct Block {
  zor_seqent_t *flags;  // state word of sample (0, 0)
  T *data;              // value of sample (0, 0)
  ptrdiff_t fstep;      // row distance in the state array
  ptrdiff_t dstep;      // row distance in the value array
  int width;
  int height;
};

// The state array must be the bordered companion of a width x height block.
bool getflags(zor_matrix_t *flags, int width, int height, zor_seqent_t **first, ptrdiff_t *fstep) {
  if (width <= 0 || height <= 0 || zor_matrix_numrows(flags) != height + 2 ||
      zor_matrix_numcols(flags) != width + 2) {
    return false;
  }
  *fstep = zor_matrix_rowstep(flags);
  *first = zor_matrix_getref(flags, 1, 1);
  return true;
}

bool getblock(zor_matrix_t *flags, zor_matrix_t *data, Block<zor_seqent_t> *blk) {
  blk->width = zor_matrix_numcols(data);
  blk->height = zor_matrix_numrows(data);
  if (!getflags(flags, blk->width, blk->height, &blk->flags, &blk->fstep)) {
    return false;
  }
  blk->dstep = zor_matrix_rowstep(data);
  blk->data = zor_matrix_getref(data, 0, 0);
  return true;
}

// A sample becomes significant: its neighbours learn of it. With vertically
// causal coding a sample in the first row of a stripe leaves the stripe above
// untouched.
ZOR_T1_INLINE void setsig(zor_seqent_t *fp, ptrdiff_t fstep, bool neg, bool vcausal) {
  zor_seqent_t *np = fp - fstep;
  zor_seqent_t *sp = fp + fstep;
  sp[-1] |= JPC_T1F_NESIG;
  sp[1] |= JPC_T1F_NWSIG;
  if (neg) {
    sp[0] |= JPC_T1F_NSIG | JPC_T1F_NSGN;
    fp[-1] |= JPC_T1F_ESIG | JPC_T1F_ESGN;
    fp[1] |= JPC_T1F_WSIG | JPC_T1F_WSGN;
  } else {
    sp[0] |= JPC_T1F_NSIG;
    fp[-1] |= JPC_T1F_ESIG;
    fp[1] |= JPC_T1F_WSIG;
  }
  if (!vcausal) {
    np[-1] |= JPC_T1F_SESIG;
    np[1] |= JPC_T1F_SWSIG;
    np[0] |= neg ? (JPC_T1F_SSIG | JPC_T1F_SSGN) : JPC_T1F_SSIG;
  }
  fp[0] |= JPC_T1F_SIG;
}

// Sign decoding and significance with the sign contexts and prediction.
template <typename T>
ZOR_T1_INLINE void mqsign(Mq &mq, zor_seqent_t *fp, ptrdiff_t fstep, T *dp, T oneplushalf,
                          bool vcausal) {
  int idx = JPC_T1F_SCINDEX(*fp);
  mq.setctx(jpc_scctxnolut[idx]);
  bool neg = (mq.getbit() ^ jpc_spblut[idx]) != 0;
  *dp = neg ? -oneplushalf : oneplushalf;
  setsig(fp, fstep, neg, vcausal);
}

template <typename T>
ZOR_T1_INLINE void sigstep(Mq &mq, const int *zclut, zor_seqent_t *fp, ptrdiff_t fstep, T *dp,
                           T oneplushalf, bool vcausal) {
  zor_seqent_t f = *fp;
  if ((f & JPC_T1F_SIGMASK) && !(f & (JPC_T1F_SIG | JPC_T1F_VISIT))) {
    mq.setctx(zclut[f & JPC_T1F_SIGMASK]);
    if (mq.getbit()) {
      mqsign(mq, fp, fstep, dp, oneplushalf, vcausal);
    }
    *fp |= JPC_T1F_VISIT;
  }
}

// Raw reads: 0 or 1, or -1 when the bit reader fails.
template <typename T>
ZOR_T1_INLINE int rawsigstep(jpc_bitstream_t *in, zor_seqent_t *fp, ptrdiff_t fstep, T *dp,
                             T oneplushalf, bool vcausal) {
  zor_seqent_t f = *fp;
  if ((f & JPC_T1F_SIGMASK) && !(f & (JPC_T1F_SIG | JPC_T1F_VISIT))) {
    int bit = jpc_bitstream_getbit(in);
    if (bit < 0) {
      return -1;
    }
    if (bit) {
      int sgn = jpc_bitstream_getbit(in);
      if (sgn < 0) {
        return -1;
      }
      *dp = sgn ? -oneplushalf : oneplushalf;
      setsig(fp, fstep, sgn != 0, vcausal);
    }
    *fp |= JPC_T1F_VISIT;
  }
  return 0;
}

// The magnitude grows by poshalf on a 1 bit and shrinks by neghalf on a 0,
// keeping each value at the middle of the interval its bits define.
template <typename T>
ZOR_T1_INLINE void refine(zor_seqent_t *fp, T *dp, int bit, T poshalf, T neghalf) {
  T t = bit ? poshalf : neghalf;
  T v = *dp;
  *dp = v >= 0 ? v + t : v - t;
  *fp |= JPC_T1F_REFINE;
}

template <typename T>
ZOR_T1_INLINE void refstep(Mq &mq, zor_seqent_t *fp, T *dp, T poshalf, T neghalf) {
  zor_seqent_t f = *fp;
  if ((f & (JPC_T1F_SIG | JPC_T1F_VISIT)) == JPC_T1F_SIG) {
    mq.setctx(jpc_magctxnolut[((f & JPC_T1F_REFINE) ? 2048 : 0) + (f & JPC_T1F_SIGMASK)]);
    refine(fp, dp, mq.getbit(), poshalf, neghalf);
  }
}

template <typename T>
ZOR_T1_INLINE int rawrefstep(jpc_bitstream_t *in, zor_seqent_t *fp, T *dp, T poshalf, T neghalf) {
  zor_seqent_t f = *fp;
  if ((f & (JPC_T1F_SIG | JPC_T1F_VISIT)) == JPC_T1F_SIG) {
    int bit = jpc_bitstream_getbit(in);
    if (bit < 0) {
      return -1;
    }
    refine(fp, dp, bit, poshalf, neghalf);
  }
  return 0;
}

// A cleanup step codes what the significance pass left alone and ends the
// bit-plane for the sample, whether or not it coded it: a sample the
// significance pass visited must be open to the next bit-plane's passes.
template <typename T>
ZOR_T1_INLINE void clnstep(Mq &mq, const int *zclut, zor_seqent_t *fp, ptrdiff_t fstep, T *dp,
                           T oneplushalf, bool vcausal) {
  zor_seqent_t f = *fp;
  if (!(f & (JPC_T1F_SIG | JPC_T1F_VISIT))) {
    mq.setctx(zclut[f & JPC_T1F_SIGMASK]);
    if (mq.getbit()) {
      mqsign(mq, fp, fstep, dp, oneplushalf, vcausal);
    }
  }
  *fp &= ~JPC_T1F_VISIT;
}

template <typename T>
T sigvalue(int bpno) {
  T one = T{1} << bpno;
  return one | (one >> 1);
}

template <typename T>
void sigpass(jpc_mqdec_t *mqdec, int bpno, int orient, bool vc, Block<T> b) {
  Mq m(mqdec);
  const T oneplushalf = sigvalue<T>(bpno);
  const int *zclut = &jpc_zcctxnolut[(orient & 3) << 8];
  const ptrdiff_t fs = b.fstep;
  const ptrdiff_t ds = b.dstep;
  for (int y = 0; y < b.height; y += 4) {
    zor_seqent_t *fp = b.flags + y * fs;
    T *dp = b.data + y * ds;
    const int n = b.height - y < 4 ? b.height - y : 4;
    if (n == 4) {
      for (int x = 0; x < b.width; ++x, ++fp, ++dp) {
        // Most columns have no candidate: none of them next to a significant
        // sample, or all of them significant already.
        const zor_seqent_t f0 = fp[0], f1 = fp[fs], f2 = fp[2 * fs], f3 = fp[3 * fs];
        if (!((f0 | f1 | f2 | f3) & JPC_T1F_SIGMASK) || (f0 & f1 & f2 & f3 & JPC_T1F_SIG)) {
          continue;
        }
        sigstep(m, zclut, fp, fs, dp, oneplushalf, vc);
        sigstep(m, zclut, fp + fs, fs, dp + ds, oneplushalf, false);
        sigstep(m, zclut, fp + 2 * fs, fs, dp + 2 * ds, oneplushalf, false);
        sigstep(m, zclut, fp + 3 * fs, fs, dp + 3 * ds, oneplushalf, false);
      }
    } else {
      for (int x = 0; x < b.width; ++x, ++fp, ++dp) {
        for (int k = 0; k < n; ++k) {
          sigstep(m, zclut, fp + k * fs, fs, dp + k * ds, oneplushalf, vc && k == 0);
        }
      }
    }
  }
}

template <typename T>
int rawsigpass(jpc_bitstream_t *in, int bpno, bool vc, Block<T> b) {
  const T oneplushalf = sigvalue<T>(bpno);
  const ptrdiff_t fs = b.fstep;
  const ptrdiff_t ds = b.dstep;
  for (int y = 0; y < b.height; y += 4) {
    zor_seqent_t *fp = b.flags + y * fs;
    T *dp = b.data + y * ds;
    const int n = b.height - y < 4 ? b.height - y : 4;
    for (int x = 0; x < b.width; ++x, ++fp, ++dp) {
      for (int k = 0; k < n; ++k) {
        if (rawsigstep(in, fp + k * fs, fs, dp + k * ds, oneplushalf, vc && k == 0) < 0) {
          return -1;
        }
      }
    }
  }
  return 0;
}

template <typename T>
void refpass(jpc_mqdec_t *mqdec, int bpno, Block<T> b) {
  Mq m(mqdec);
  const T poshalf = (T{1} << bpno) >> 1;
  const T neghalf = bpno > 0 ? -poshalf : -1;
  const ptrdiff_t fs = b.fstep;
  const ptrdiff_t ds = b.dstep;
  for (int y = 0; y < b.height; y += 4) {
    zor_seqent_t *fp = b.flags + y * fs;
    T *dp = b.data + y * ds;
    const int n = b.height - y < 4 ? b.height - y : 4;
    if (n == 4) {
      for (int x = 0; x < b.width; ++x, ++fp, ++dp) {
        if (!((fp[0] | fp[fs] | fp[2 * fs] | fp[3 * fs]) & JPC_T1F_SIG)) {
          continue;
        }
        refstep(m, fp, dp, poshalf, neghalf);
        refstep(m, fp + fs, dp + ds, poshalf, neghalf);
        refstep(m, fp + 2 * fs, dp + 2 * ds, poshalf, neghalf);
        refstep(m, fp + 3 * fs, dp + 3 * ds, poshalf, neghalf);
      }
    } else {
      for (int x = 0; x < b.width; ++x, ++fp, ++dp) {
        for (int k = 0; k < n; ++k) {
          refstep(m, fp + k * fs, dp + k * ds, poshalf, neghalf);
        }
      }
    }
  }
}

template <typename T>
int rawrefpass(jpc_bitstream_t *in, int bpno, Block<T> b) {
  const T poshalf = (T{1} << bpno) >> 1;
  const T neghalf = bpno > 0 ? -poshalf : -1;
  const ptrdiff_t fs = b.fstep;
  const ptrdiff_t ds = b.dstep;
  for (int y = 0; y < b.height; y += 4) {
    zor_seqent_t *fp = b.flags + y * fs;
    T *dp = b.data + y * ds;
    const int n = b.height - y < 4 ? b.height - y : 4;
    for (int x = 0; x < b.width; ++x, ++fp, ++dp) {
      for (int k = 0; k < n; ++k) {
        if (rawrefstep(in, fp + k * fs, dp + k * ds, poshalf, neghalf) < 0) {
          return -1;
        }
      }
    }
  }
  return 0;
}

// The cleanup pass; a bad segmentation symbol sets *badsegsym.
template <typename T>
void clnpass(jpc_mqdec_t *mqdec, int bpno, int orient, bool vc, bool segsym, Block<T> b,
             bool *badsegsym) {
  Mq m(mqdec);
  const T oneplushalf = sigvalue<T>(bpno);
  const int *zclut = &jpc_zcctxnolut[(orient & 3) << 8];
  const ptrdiff_t fs = b.fstep;
  const ptrdiff_t ds = b.dstep;
  // Run mode needs a column free of significance, visits and significant
  // neighbours.
  constexpr zor_seqent_t kBusy = JPC_T1F_SIG | JPC_T1F_VISIT | JPC_T1F_SIGMASK;
  for (int y = 0; y < b.height; y += 4) {
    zor_seqent_t *fp = b.flags + y * fs;
    T *dp = b.data + y * ds;
    const int n = b.height - y < 4 ? b.height - y : 4;
    for (int x = 0; x < b.width; ++x, ++fp, ++dp) {
      int k = 0;
      if (n == 4 && !((fp[0] | fp[fs] | fp[2 * fs] | fp[3 * fs]) & kBusy)) {
        m.setctx(JPC_CTX_AGG);
        if (!m.getbit()) {
          continue;
        }
        m.setctx(JPC_CTX_UNI);
        k = m.getbit() << 1;
        k |= m.getbit();
        // The run's first significant sample needs no zero-coding decision.
        mqsign(m, fp + k * fs, fs, dp + k * ds, oneplushalf, vc && k == 0);
        fp[k * fs] &= ~JPC_T1F_VISIT;
        ++k;
      } else if (n == 4) {
        clnstep(m, zclut, fp, fs, dp, oneplushalf, vc);
        clnstep(m, zclut, fp + fs, fs, dp + ds, oneplushalf, false);
        clnstep(m, zclut, fp + 2 * fs, fs, dp + 2 * ds, oneplushalf, false);
        clnstep(m, zclut, fp + 3 * fs, fs, dp + 3 * ds, oneplushalf, false);
        continue;
      }
      for (; k < n; ++k) {
        clnstep(m, zclut, fp + k * fs, fs, dp + k * ds, oneplushalf, vc && k == 0);
      }
    }
  }
  if (segsym) {
    m.setctx(JPC_CTX_UNI);
    int sym = m.getbit() << 3;
    sym |= m.getbit() << 2;
    sym |= m.getbit() << 1;
    sym |= m.getbit();
    if (sym != 0xa) {
      *badsegsym = true;
    }
  }
}

// The block of a public pass decoder, when the bit-plane fits its 32-bit
// values and the arrays fit together.
bool passblock(int bpno, zor_matrix_t *flags, zor_matrix_t *data, Block<zor_seqent_t> *b) {
  return bpno >= 0 && bpno <= kMaxBpno<zor_seqent_t> && getblock(flags, data, b);
}

}  // namespace

int dec_sigpass(jpc_mqdec_t *mqdec, int bpno, int orient, int vcausal, zor_matrix_t *flags,
                zor_matrix_t *data) {
  Block<zor_seqent_t> b;
  if (!passblock(bpno, flags, data, &b)) {
    return -1;
  }
  sigpass(mqdec, bpno, orient, vcausal != 0, b);
  return 0;
}

int dec_rawsigpass(jpc_bitstream_t *in, int bpno, int vcausal, zor_matrix_t *flags,
                   zor_matrix_t *data) {
  Block<zor_seqent_t> b;
  if (!passblock(bpno, flags, data, &b)) {
    return -1;
  }
  return rawsigpass(in, bpno, vcausal != 0, b);
}

int dec_refpass(jpc_mqdec_t *mqdec, int bpno, zor_matrix_t *flags, zor_matrix_t *data) {
  Block<zor_seqent_t> b;
  if (!passblock(bpno, flags, data, &b)) {
    return -1;
  }
  refpass(mqdec, bpno, b);
  return 0;
}

int dec_rawrefpass(jpc_bitstream_t *in, int bpno, zor_matrix_t *flags, zor_matrix_t *data) {
  Block<zor_seqent_t> b;
  if (!passblock(bpno, flags, data, &b)) {
    return -1;
  }
  return rawrefpass(in, bpno, b);
}

int dec_clnpass(jpc_mqdec_t *mqdec, int bpno, int orient, int vcausal, int segsym,
                zor_matrix_t *flags, zor_matrix_t *data) {
  Block<zor_seqent_t> b;
  if (!passblock(bpno, flags, data, &b)) {
    return -1;
  }
  bool bad = false;
  clnpass(mqdec, bpno, orient, vcausal != 0, segsym != 0, b, &bad);
  if (bad) {
    zor_eprintf("warning: bad segmentation symbol\n");
  }
  return 0;
}

/******************************************************************************\
* Code blocks.
\******************************************************************************/

namespace {

// What decoding one block on a worker thread would have done to the shared
// decoder state, kept to be applied on the calling thread in block order, so
// that messages, warning counts and budget failures are those of one thread.
struct BlockLog {
  struct Event {
    int type;          // kText, kRepeat or kFirst
    int kind;          // JPC_DEC_RW_... or JPC_DEC_WARN_...
    int64_t work;      // the block's pass charges when it came up
    std::string text;  // kText: the message
  };
  static constexpr int kText = 0, kRepeat = 1, kFirst = 2;
  std::vector<Event> events;
  int64_t base = 0;   // dec->passwork before this block, as one thread has it
  int64_t work = 0;   // the block's own pass charges
  unsigned firsts = 0;
  int ret = 0;
};

// The log of the block this thread decodes, when it is deferred.
thread_local BlockLog *t_log = nullptr;

void logtext(void *user, const char *text) {
  auto *log = static_cast<BlockLog *>(user);
  log->events.push_back({BlockLog::kText, 0, log->work, text});
}

const char *const kRepeatTexts[JPC_DEC_RW_COUNT] = {
    "warning: bad segmentation symbol\n", "warning: bad termination pattern detected\n",
    nullptr, nullptr, nullptr, nullptr,
};

// A warning printed once per decode with a count of its repetitions.
void repeatwarn(jpc_dec_t *dec, int kind) {
  if (t_log) {
    t_log->events.push_back({BlockLog::kRepeat, kind, t_log->work, {}});
  } else if (jpc_dec_repeatwarning(dec, kind)) {
    zor_eprintf("%s", kRepeatTexts[kind]);
  }
}

// A warning printed once per code stream.
void firstwarn(jpc_dec_t *dec, unsigned kind, const char *text) {
  if (t_log) {
    // The decoder's flags are only read while blocks are decoded in parallel.
    if (!(dec->warned & kind) && !(t_log->firsts & kind)) {
      t_log->firsts |= kind;
      t_log->events.push_back({BlockLog::kFirst, static_cast<int>(kind), t_log->work, text});
    }
  } else if (jpc_dec_firstwarning(dec, kind)) {
    zor_eprintf("%s", text);
  }
}

// One pass of a segment over the block b (null when the block's arrays do
// not fit together); 0 or -1.
template <typename T>
int decodepass(jpc_dec_t *dec, jpc_dec_cblk_t *cblk, const jpc_dec_band_t *band, int cblksty,
               int segtype, int passtype, int bpno, const Block<T> *b) {
  if (!b || bpno < 0 || bpno > kMaxBpno<T>) {
    return -1;
  }
  const bool vcausal = (cblksty & JPC_CBLKSTY_VSC) != 0;
  const bool segsym = (cblksty & JPC_CBLKSTY_SEGSYM) != 0;
  if (segtype == JPC_SEG_MQ) {
    switch (passtype) {
      case JPC_PASS_SIG:
        sigpass(cblk->mqdec, bpno, band->orient, vcausal, *b);
        return 0;
      case JPC_PASS_REF:
        refpass(cblk->mqdec, bpno, *b);
        return 0;
      default: {
        // Reported once for the decode, however many blocks have one.
        bool bad = false;
        clnpass(cblk->mqdec, bpno, band->orient, vcausal, segsym, *b, &bad);
        if (bad) {
          repeatwarn(dec, JPC_DEC_RW_SEGSYM);
        }
        return 0;
      }
    }
  }
  switch (passtype) {
    case JPC_PASS_SIG:
      return rawsigpass(cblk->nulldec, bpno, vcausal, *b);
    case JPC_PASS_REF:
      return rawrefpass(cblk->nulldec, bpno, *b);
    default:
      // Bypass mode always codes cleanup passes arithmetically.
      return -1;
  }
}

// Ends a raw segment: skips its fill bits, checking the predictable
// termination pattern when the block uses it.
void endrawseg(jpc_dec_t *dec, jpc_dec_cblk_t *cblk, int cblksty) {
  if (!cblk->nulldec) {
    return;
  }
  if (cblksty & JPC_CBLKSTY_PTERM) {
    if (jpc_bitstream_inalign(cblk->nulldec, 0x7f, 0x2a)) {
      repeatwarn(dec, JPC_DEC_RW_PTERM);
    }
  } else {
    jpc_bitstream_inalign(cblk->nulldec, 0, 0);
  }
  jpc_bitstream_close(cblk->nulldec);
  cblk->nulldec = nullptr;
}

// Counts a pass over the block against the decoding budget: 12 passes a
// sample of the budget; beyond the first 2^26 samples only as much of it as
// the data read pay for (256 samples a byte, where a lossless photograph
// needs about 40 and a 100:1 one a few hundred). So a large budget admits
// large images without letting a small stream that claims many passes over
// many samples buy work in proportion to its claims.
int64_t passlimit(const jpc_dec_t *dec) {
  constexpr int64_t kFree = int64_t{1} << 26;
  const int64_t budget = std::max<int64_t>(dec->maxsamples, int64_t{1} << 16);
  int64_t limit = std::min(budget, kFree) * JPC_DEC_PASSESPERSAMPLE;
  if (budget > kFree) {
    const int64_t paid =
        JPC_DEC_PASSWORKPERBYTE * std::max<int64_t>(zor_stream_getrwcount(dec->in), 0);
    limit += std::min((budget - kFree) * JPC_DEC_PASSESPERSAMPLE, paid);
  }
  return limit;
}

void passerror(const jpc_dec_t *dec) {
  jpc_dec_budgeterror("error: too many coding passes for the limit of %lld samples (maxsamples)",
                      static_cast<long long>(dec->maxsamples));
}

int chargepass(jpc_dec_t *dec, const jpc_dec_cblk_t *cblk) {
  if (dec->maxsamples <= 0) {
    return 0;
  }
  const int64_t samples = int64_t{zor_matrix_numrows(cblk->data)} * zor_matrix_numcols(cblk->data);
  if (t_log) {
    // The stream is not read while blocks are decoded, so the limit holds
    // still; the block's base is exact (passcharge), so it fails where one
    // thread would.
    t_log->work += samples;
    if (t_log->base + t_log->work > passlimit(dec)) {
      return -1;
    }
    return 0;
  }
  dec->passwork += samples;
  if (dec->passwork > passlimit(dec)) {
    passerror(dec);
    return -1;
  }
  return 0;
}

// The block's top bit-plane: with an ROI shift the band's planes lie above
// the shift, and the block lacks numimsbs of them.
int64_t topplane(const jpc_dec_band_t *band, const jpc_dec_cblk_t *cblk) {
  return int64_t{band->roishift} + band->numbps - 1 - cblk->numimsbs;
}

// Decodes the block's segments into the values of b; 0 or -1.
template <typename T>
int decodesegs(jpc_dec_t *dec, const jpc_dec_band_t *band, const jpc_dec_ccp_t *ccp,
               jpc_dec_cblk_t *cblk, const Block<T> *b, int dopartial, int maxlyrs) {
  const int cblksty = ccp->cblksty;
  jpc_dec_seg_t *seg;
  while ((seg = cblk->segs.head) && (dopartial || seg != cblk->curseg) &&
         (maxlyrs < 0 || seg->lyrno < maxlyrs)) {
    if (!seg->stream) {
      // A segment whose body never arrived decodes as an empty one.
      if (!(seg->stream = seg->len > 0
                              ? zor_stream_memopen(reinterpret_cast<char *>(seg->data), seg->len)
                              : zor_stream_memopen(nullptr, 0))) {
        return -1;
      }
    }
    zor_stream_rewind(seg->stream);
    zor_stream_setrwcount(seg->stream, 0);
    if (seg->type == JPC_SEG_MQ) {
      if (!cblk->mqdec) {
        if (!(cblk->mqdec = jpc_mqdec_create(JPC_CTX_COUNT, nullptr))) {
          return -1;
        }
        jpc_mqdec_setctxs(cblk->mqdec, JPC_CTX_COUNT, jpc_mqctxs);
      }
      jpc_mqdec_setinput(cblk->mqdec, seg->stream);
      jpc_mqdec_init(cblk->mqdec);
    } else if (seg->type == JPC_SEG_RAW) {
      if (!cblk->nulldec && !(cblk->nulldec = jpc_bitstream_sopen(seg->stream, "r"))) {
        return -1;
      }
    } else {
      zor_eprintf("coding pass failed passtype=%d segtype=%d\n", -1, seg->type);
      return -1;
    }
    if (seg->passno < 0 || cblk->firstpassno < 0 || seg->passno < cblk->firstpassno) {
      zor_eprintf("coding pass failed passtype=%d segtype=%d\n", -1, seg->type);
      return -1;
    }
    for (int i = 0; i < seg->numpasses; ++i) {
      // A block may lack more bit-planes than its band has only when an ROI
      // shift adds planes above them: then it is a background block, whose
      // top plane lies below the shifted ROI planes. Reported once for the
      // code stream, and not again when packet decoding already has.
      if (cblk->numimsbs > band->numbps &&
          (ccp->roishift == 0 || cblk->numimsbs < ccp->roishift - band->numbps)) {
        firstwarn(dec, JPC_DEC_WARN_IMSBS, "warning: corrupt code stream\n");
      }
      const int64_t passno = (int64_t)seg->passno + i;
      const int64_t bpno = topplane(band, cblk) - (passno - cblk->firstpassno + 2) / 3;
      if (bpno < 0) {
        // No bit-plane is left for this or any later pass.
        endrawseg(dec, cblk, 0);
        return 0;
      }
      if (bpno > kMaxBpno<T>) {
        // Only a large ROI shift lifts a plane this high; the value would not
        // fit even 64 bits.
        zor_eprintf(
            "error: ROI shift of %d needs %lld bit-planes in a code block; at most %d can "
            "be decoded\n",
            band->roishift, static_cast<long long>(bpno + 1), kMaxBpno<T> + 1);
        return -1;
      }
      if (chargepass(dec, cblk)) {
        return -1;
      }
      const int passtype = (int)((passno + 2) % 3);
      const int ret = decodepass(dec, cblk, band, cblksty, seg->type, passtype, (int)bpno, b);
      if ((cblksty & JPC_CBLKSTY_RESET) && cblk->mqdec) {
        jpc_mqdec_setctxs(cblk->mqdec, JPC_CTX_COUNT, jpc_mqctxs);
      }
      if (ret) {
        zor_eprintf("coding pass failed passtype=%d segtype=%d\n", passtype, seg->type);
        return -1;
      }
    }
    if (seg->type == JPC_SEG_RAW) {
      // Only a segment that received all its passes was terminated by the
      // encoder; in a cut one the bits after the last pass are just data.
      endrawseg(dec, cblk, seg->numpasses >= seg->maxpasses ? cblksty : 0);
    }
    if (cblk->curseg == seg) {
      cblk->curseg = seg->next;
    }
    jpc_seglist_remove(&cblk->segs, seg);
    jpc_seg_destroy(seg);
  }
  return 0;
}

struct ZorFree {
  void operator()(void *p) const { zor_free(p); }
};

// Brings a block decoded in 64-bit values back to its 32-bit samples,
// undoing the ROI shift on the way: a value of at least 2^roishift is an ROI
// coefficient and loses the shift, any other is background. Either way the
// band has numbps magnitude bit-planes below the shift; bits beyond them
// cannot have been coded and are dropped with a warning, as for 32-bit
// blocks (jpc_undo_roi).
bool narrow_roi(const int64_t *in, zor_matrix_t *out, int roishift, int numbps) {
  const int keep = std::clamp(numbps, 0, 31);
  const uint64_t mask = (uint64_t{1} << keep) - 1;
  bool warn = false;
  const int32_t numcols = zor_matrix_numcols(out);
  for (int32_t i = 0; i < zor_matrix_numrows(out); ++i, in += numcols) {
    zor_seqent_t *p = zor_matrix_getref(out, i, 0);
    for (int32_t j = 0; j < numcols; ++j) {
      const int64_t v = in[j];
      // Values stay within 2^63 - 1 in magnitude (kMaxBpno), so the
      // negation is defined.
      uint64_t mag = static_cast<uint64_t>(v < 0 ? -v : v);
      if (roishift < 63 && mag >= uint64_t{1} << roishift) {
        mag >>= roishift;
      }
      if (mag & ~mask) {
        warn = true;
        mag &= mask;
      }
      const auto m = static_cast<zor_seqent_t>(mag);
      p[j] = v < 0 ? -m : m;
    }
  }
  return warn;
}

// Decodes a block whose top bit-plane lies above what 32-bit values hold, in
// a 64-bit scratch copy of its values. Only ROI shifts make such blocks, so
// ordinary decoding never comes here.
int decodewide(jpc_dec_t *dec, const jpc_dec_band_t *band, const jpc_dec_ccp_t *ccp,
               jpc_dec_cblk_t *cblk, int dopartial, int maxlyrs) {
  const int32_t numrows = zor_matrix_numrows(cblk->data);
  const int32_t numcols = zor_matrix_numcols(cblk->data);
  size_t bytes;
  if (!zor::checked_bytes(int64_t{numrows} * numcols, sizeof(int64_t), &bytes)) {
    return -1;
  }
  std::unique_ptr<int64_t[], ZorFree> vals(
      static_cast<int64_t *>(zor_malloc(bytes > 0 ? bytes : 1)));
  if (!vals) {
    return -1;
  }
  for (int32_t i = 0; i < numrows; ++i) {
    const zor_seqent_t *p = zor_matrix_getref(cblk->data, i, 0);
    std::copy(p, p + numcols, vals.get() + static_cast<ptrdiff_t>(i) * numcols);
  }
  Block<int64_t> b{nullptr, vals.get(), 0, numcols, numcols, numrows};
  const bool ok = getflags(cblk->flags, numcols, numrows, &b.flags, &b.fstep);
  if (decodesegs(dec, band, ccp, cblk, ok ? &b : nullptr, dopartial, maxlyrs)) {
    return -1;
  }
  // Magnitudes beyond the band's planes are reported once per code stream,
  // however many blocks show them.
  if (narrow_roi(vals.get(), cblk->data, band->roishift, band->numbps)) {
    firstwarn(dec, JPC_DEC_WARN_ROIMAG, "warning: possibly corrupt code stream\n");
  }
  return 0;
}

int decodecblk(jpc_dec_t *dec, jpc_dec_tile_t *tile, jpc_dec_tcomp_t *tcomp, jpc_dec_band_t *band,
               jpc_dec_cblk_t *cblk, int dopartial, int maxlyrs) {
  if (!cblk->data) {
    // The block's level lies above the requested resolution.
    return 0;
  }
  const jpc_dec_ccp_t *ccp = &tile->cp->ccps[tcomp - tile->tcomps];
  if (!cblk->flags) {
    cblk->flags =
        zor_matrix_create(zor_matrix_numrows(cblk->data) + 2, zor_matrix_numcols(cblk->data) + 2);
    if (!cblk->flags) {
      return -1;
    }
  }
  if (topplane(band, cblk) > kMaxBpno<zor_seqent_t>) {
    return decodewide(dec, band, ccp, cblk, dopartial, maxlyrs);
  }
  Block<zor_seqent_t> b;
  const bool ok = getblock(cblk->flags, cblk->data, &b);
  if (decodesegs(dec, band, ccp, cblk, ok ? &b : nullptr, dopartial, maxlyrs)) {
    return -1;
  }
  // The ROI shift is undone block by block, as each block's values are
  // complete: the 64-bit blocks come back undone already.
  jpc_undo_roi(cblk->data, band->roishift, 0, band->numbps);
  return 0;
}

}  // namespace

int jpc_dec_decodecblk(jpc_dec_t *dec, jpc_dec_tile_t *tile, jpc_dec_tcomp_t *tcomp,
                       jpc_dec_band_t *band, jpc_dec_cblk_t *cblk, int dopartial, int maxlyrs) {
  const int ret = decodecblk(dec, tile, tcomp, band, cblk, dopartial, maxlyrs);
  // A partial decode resumes on the block's state when more data arrive.
  if (ret || dopartial) {
    jpc_dec_cblk_releasecoder(cblk);
  }
  return ret;
}

int jpc_dec_decodecblks(jpc_dec_t *dec, jpc_dec_tile_t *tile) {
  if (!tile->tcomps) {
    return 0;
  }
  for (int compno = 0; compno < dec->numcomps; ++compno) {
    jpc_dec_tcomp_t *tcomp = &tile->tcomps[compno];
    if (!tcomp->rlvls) {
      continue;
    }
    for (int rlvlno = 0; rlvlno < tcomp->numrlvls; ++rlvlno) {
      jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[rlvlno];
      if (!rlvl->bands) {
        continue;
      }
      for (int bandno = 0; bandno < rlvl->numbands; ++bandno) {
        jpc_dec_band_t *band = &rlvl->bands[bandno];
        if (!band->data || !band->prcs) {
          continue;
        }
        for (int prcno = 0; prcno < rlvl->numprcs; ++prcno) {
          jpc_dec_prc_t *prc = &band->prcs[prcno];
          if (!prc->cblks) {
            continue;
          }
          for (int cblkno = 0; cblkno < prc->numcblks; ++cblkno) {
            // The layer limit was already applied to the packets, so the
            // code blocks hold nothing beyond it.
            if (jpc_dec_decodecblk(dec, tile, tcomp, band, &prc->cblks[cblkno], 1, dec->maxlyrs)) {
              return -1;
            }
          }
        }
      }
    }
  }
  return 0;
}

namespace {

struct BlockJob {
  jpc_dec_band_t *band;
  jpc_dec_cblk_t *cblk;
};

// The pass charges decoding the block will make unless it fails first: the
// loop of decodesegs without the decoding.
int64_t passcharge(const jpc_dec_t *dec, const jpc_dec_band_t *band, const jpc_dec_cblk_t *cblk,
                   int maxlyrs) {
  if (!cblk->data || dec->maxsamples <= 0) {
    return 0;
  }
  const int64_t samples = int64_t{zor_matrix_numrows(cblk->data)} * zor_matrix_numcols(cblk->data);
  int64_t passes = 0;
  for (const jpc_dec_seg_t *seg = cblk->segs.head; seg && (maxlyrs < 0 || seg->lyrno < maxlyrs);
       seg = seg->next) {
    if (seg->passno < 0 || cblk->firstpassno < 0 || seg->passno < cblk->firstpassno) {
      break;
    }
    for (int i = 0; i < seg->numpasses; ++i) {
      const int64_t passno = int64_t{seg->passno} + i;
      const int64_t bpno = topplane(band, cblk) - (passno - cblk->firstpassno + 2) / 3;
      if (bpno < 0 || bpno > kMaxBpno<int64_t>) {
        return passes * samples;
      }
      ++passes;
    }
  }
  return passes * samples;
}

// Applies a block's deferred effects as decoding it on this thread would
// have; 0, or -1 when the decode stops at this block.
int replay(jpc_dec_t *dec, const BlockLog &log) {
  const bool budget = dec->maxsamples > 0;
  const int64_t limit = budget ? passlimit(dec) : 0;
  for (const BlockLog::Event &e : log.events) {
    // One thread stops at the first pass charged beyond the limit, and never
    // says what came after it.
    if (budget && dec->passwork + e.work > limit) {
      break;
    }
    switch (e.type) {
      case BlockLog::kRepeat:
        if (jpc_dec_repeatwarning(dec, e.kind)) {
          zor_eprintf("%s", kRepeatTexts[e.kind]);
        }
        break;
      case BlockLog::kFirst:
        if (jpc_dec_firstwarning(dec, static_cast<unsigned>(e.kind))) {
          zor_eprintf("%s", e.text.c_str());
        }
        break;
      default:
        zor_eprintf("%s", e.text.c_str());
        break;
    }
  }
  if (budget) {
    dec->passwork += log.work;
    if (dec->passwork > limit) {
      passerror(dec);
      return -1;
    }
  }
  return log.ret ? -1 : 0;
}

}  // namespace

int jpc_dec_decodetcomp(jpc_dec_t *dec, jpc_dec_tile_t *tile, jpc_dec_tcomp_t *tcomp) {
  std::vector<BlockJob> jobs;
  for (int r = 0; r < tcomp->numrlvls; ++r) {
    jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[r];
    for (int b = 0; b < rlvl->numbands; ++b) {
      jpc_dec_band_t *band = &rlvl->bands[b];
      if (!band->data || !band->prcs) {
        continue;
      }
      for (int p = 0; p < rlvl->numprcs; ++p) {
        jpc_dec_prc_t *prc = &band->prcs[p];
        for (int c = 0; prc->cblks && c < prc->numcblks; ++c) {
          if (dec->threads <= 1) {
            // The layer limit was already applied to the packets.
            if (jpc_dec_decodecblk(dec, tile, tcomp, band, &prc->cblks[c], 1, dec->maxlyrs)) {
              return -1;
            }
          } else {
            jobs.push_back({band, &prc->cblks[c]});
          }
        }
      }
    }
  }
  if (jobs.empty()) {
    return 0;
  }
  // Each block's budget base is what one thread would have charged before
  // it; blocks after the first that cannot fit are not decoded at all, so
  // the work stays within the budget whatever the thread count.
  std::vector<BlockLog> logs(jobs.size());
  const int64_t limit = dec->maxsamples > 0 ? passlimit(dec) : 0;
  int64_t base = dec->passwork;
  size_t count = 0;
  while (count < jobs.size()) {
    logs[count].base = base;
    base += passcharge(dec, jobs[count].band, jobs[count].cblk, dec->maxlyrs);
    ++count;
    if (dec->maxsamples > 0 && base > limit) {
      break;
    }
  }
  if (!dec->pool) {
    dec->pool = new (std::nothrow) zor::Pool(dec->threads);
  }
  auto one = [&](size_t i, int) {
    BlockLog *log = &logs[i];
    zor_logfn_t oldfn;
    void *olduser;
    zor_setlogfn(logtext, log, &oldfn, &olduser);
    t_log = log;
    log->ret = jpc_dec_decodecblk(dec, tile, tcomp, jobs[i].band, jobs[i].cblk, 1, dec->maxlyrs);
    t_log = nullptr;
    zor_setlogfn(oldfn, olduser, nullptr, nullptr);
  };
  if (dec->pool) {
    dec->pool->run(count, one);
  } else {
    for (size_t i = 0; i < count; ++i) {
      one(i, 0);
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (replay(dec, logs[i])) {
      return -1;
    }
  }
  return 0;
}

/******************************************************************************\
* Segments.
\******************************************************************************/

// Released once the block is decoded, a tile's blocks do not hold a flag
// array each until the tile is done (that roughly doubled the memory of a
// large tile).
void jpc_dec_cblk_releasecoder(jpc_dec_cblk_t *cblk) {
  if (cblk->flags) {
    zor_matrix_destroy(cblk->flags);
    cblk->flags = nullptr;
  }
  if (cblk->mqdec) {
    jpc_mqdec_destroy(cblk->mqdec);
    cblk->mqdec = nullptr;
  }
  if (cblk->nulldec) {
    jpc_bitstream_close(cblk->nulldec);
    cblk->nulldec = nullptr;
  }
}

jpc_dec_seg_t *jpc_seg_alloc(void) {
  auto *seg = static_cast<jpc_dec_seg_t *>(zor_malloc(sizeof(jpc_dec_seg_t)));
  if (!seg) {
    return nullptr;
  }
  seg->next = nullptr;
  seg->prev = nullptr;
  seg->passno = -1;
  seg->numpasses = 0;
  seg->maxpasses = 0;
  seg->type = 0;
  seg->data = nullptr;
  seg->len = 0;
  seg->cap = 0;
  seg->stream = nullptr;
  seg->cnt = 0;
  seg->lyrno = -1;
  return seg;
}

void jpc_seg_destroy(jpc_dec_seg_t *seg) {
  if (seg->stream) {
    zor_stream_close(seg->stream);
  }
  zor_free(seg->data);
  zor_free(seg);
}

void jpc_seglist_insert(jpc_dec_seglist_t *list, jpc_dec_seg_t *ins, jpc_dec_seg_t *seg) {
  jpc_dec_seg_t *next = ins ? ins->next : list->head;
  seg->prev = ins;
  seg->next = next;
  if (ins) {
    ins->next = seg;
  } else {
    list->head = seg;
  }
  if (next) {
    next->prev = seg;
  } else {
    list->tail = seg;
  }
}

void jpc_seglist_remove(jpc_dec_seglist_t *list, jpc_dec_seg_t *seg) {
  if (seg->prev) {
    seg->prev->next = seg->next;
  } else {
    list->head = seg->next;
  }
  if (seg->next) {
    seg->next->prev = seg->prev;
  } else {
    list->tail = seg->prev;
  }
  seg->next = nullptr;
  seg->prev = nullptr;
}
