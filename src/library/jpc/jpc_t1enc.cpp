#include "jpc/jpc_t1enc.h"

#include <cstdio>

#include "jpc/jpc_enc_walk.h"
#include "jpc/jpc_math.h"
#include "jpc/jpc_t1cod.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_malloc.h"

// The per-sample steps must fold into the unrolled column loops.
#if defined(__GNUC__)
#define ZOR_T1_INLINE inline __attribute__((always_inline))
#else
#define ZOR_T1_INLINE inline
#endif

namespace {

constexpr int32_t kSigVisit = JPC_T1F_SIG | JPC_T1F_VISIT;
// A column of four in this state can start a run: nothing significant in or
// around it and nothing visited.
constexpr int32_t kRunMask = JPC_T1F_SIGMASK | JPC_T1F_SIG | JPC_T1F_VISIT;

// The two arrays of a block as raw pointers: fp0 is the state word of sample
// (0, 0), so every neighbour of a sample is a fixed offset away.
struct Block {
  int32_t *fp0;
  int32_t fstep;
  int32_t *dp0;
  int32_t dstep;
  int32_t width;
  int32_t height;
};

bool getblock(zor_matrix_t *flags, zor_matrix_t *data, Block *b) {
  b->width = zor_matrix_numcols(data);
  b->height = zor_matrix_numrows(data);
  if (zor_matrix_numrows(flags) != b->height + 2 || zor_matrix_numcols(flags) != b->width + 2) {
    return false;
  }
  b->fstep = zor_matrix_rowstep(flags);
  b->fp0 = zor_matrix_getref(flags, 1, 1);
  if (b->height > 0 && b->width > 0) {
    b->dp0 = zor_matrix_getref(data, 0, 0);
    b->dstep = zor_matrix_rowstep(data);
  } else {
    b->dp0 = nullptr;
    b->dstep = 0;
  }
  return true;
}

inline uint32_t magnitude(int32_t x) {
  return x < 0 ? 0u - static_cast<uint32_t>(x) : static_cast<uint32_t>(x);
}

// Marks the sample at fp significant and tells its eight neighbours. With
// vertically causal contexts a sample in the first row of a stripe keeps its
// significance from the stripe above (skipup).
ZOR_T1_INLINE void setsig(int32_t *fp, int32_t fstep, bool neg, bool skipup) {
  int32_t *up = fp - fstep;
  int32_t *dn = fp + fstep;
  if (!skipup) {
    up[-1] |= JPC_T1F_SESIG;
    up[0] |= neg ? (JPC_T1F_SSIG | JPC_T1F_SSGN) : JPC_T1F_SSIG;
    up[1] |= JPC_T1F_SWSIG;
  }
  fp[-1] |= neg ? (JPC_T1F_ESIG | JPC_T1F_ESGN) : JPC_T1F_ESIG;
  fp[1] |= neg ? (JPC_T1F_WSIG | JPC_T1F_WSGN) : JPC_T1F_WSIG;
  dn[-1] |= JPC_T1F_NESIG;
  dn[0] |= neg ? (JPC_T1F_NSIG | JPC_T1F_NSGN) : JPC_T1F_NSIG;
  dn[1] |= JPC_T1F_NWSIG;
  fp[0] |= JPC_T1F_SIG;
}

// Arithmetic coding: one table lookup gives the context. The interval and
// code registers live in locals for the whole pass, so the common MPS case
// is a subtraction, a test and an addition in registers; the renormalising
// paths go through the encoder, with the registers handed over and back.
struct MqCoder {
  jpc_mqenc_t *enc;
  const jpc_mqstate_t **ctxs;
  uint32_t a;
  uint32_t c;

  explicit MqCoder(jpc_mqenc_t *e) : enc(e), ctxs(e->ctxs), a(e->areg), c(e->creg) {}

  ZOR_T1_INLINE void put(int ctxno, int bit) {
    const jpc_mqstate_t **cx = ctxs + ctxno;
    const jpc_mqstate_t *st = *cx;
    if (st->mps == bit) {
      uint32_t na = a - st->qeval;
      if (na & 0x8000) {
        a = na;
        c += st->qeval;
        return;
      }
      enc->areg = na;
      enc->creg = c;
      enc->curctx = cx;
      jpc_mqenc_codemps2(enc);
    } else {
      enc->areg = a;
      enc->creg = c;
      enc->curctx = cx;
      jpc_mqenc_codelps(enc);
    }
    a = enc->areg;
    c = enc->creg;
  }
  ZOR_T1_INLINE void sign(int32_t f, bool neg) {
    int i = JPC_T1F_SCINDEX(f);
    put(jpc_scctxnolut[i], static_cast<int>(neg) ^ jpc_spblut[i]);
  }
  int finish(int term) {
    enc->areg = a;
    enc->creg = c;
    if (term != JPC_T1ENC_NOTERM) {
      jpc_mqenc_flush(enc, term == JPC_T1ENC_PTERM ? JPC_MQENC_PTERM : JPC_MQENC_DEFTERM);
    }
    return enc->err ? -1 : 0;
  }
};

// Raw (bypass) coding: bits and signs as they are.
struct RawCoder {
  jpc_bitstream_t *bs;
  bool err;
  ZOR_T1_INLINE void put(int, int bit) {
    if (jpc_bitstream_putbit(bs, bit) < 0) {
      err = true;
    }
  }
  ZOR_T1_INLINE void sign(int32_t, bool neg) { put(0, neg ? 1 : 0); }
  int finish(int term) {
    // The fill pattern 0101010 starts with a 0, so the padded byte can never
    // be 0xff.
    if (term != JPC_T1ENC_NOTERM && jpc_bitstream_outalign(bs, 0x2a)) {
      err = true;
    }
    return err ? -1 : 0;
  }
};

// Visits every sample in stripe order, handing the step a column of up to
// four rows; a full column gets the unrolled form.
template <typename Step>
ZOR_T1_INLINE void forcolumns(const Block &b, Step step) {
  for (int32_t y = 0; y < b.height; y += 4) {
    int32_t *fcol = b.fp0 + static_cast<intptr_t>(y) * b.fstep;
    int32_t *dcol = b.dp0 + static_cast<intptr_t>(y) * b.dstep;
    int32_t rows = b.height - y < 4 ? b.height - y : 4;
    for (int32_t x = 0; x < b.width; ++x, ++fcol, ++dcol) {
      step(fcol, dcol, rows);
    }
  }
}

template <typename Coder>
ZOR_T1_INLINE void sigstep(Coder &coder, int32_t *fp, const int32_t *dp, int32_t fstep, int bitpos,
                           const int *zclut, bool skipup, int64_t &nmsedec) {
  int32_t f = *fp;
  if ((f & JPC_T1F_SIGMASK) && !(f & kSigVisit)) {
    uint32_t a = magnitude(*dp);
    int v = static_cast<int>((a >> bitpos) & 1);
    coder.put(zclut[f & JPC_T1F_SIGMASK], v);
    if (v) {
      nmsedec += jpc_getsignmsedec(static_cast<int32_t>(a), bitpos);
      bool neg = *dp < 0;
      coder.sign(f, neg);
      setsig(fp, fstep, neg, skipup);
    }
    *fp |= JPC_T1F_VISIT;
  }
}

template <typename Coder>
int sigpass(Coder &coder, int bitpos, int orient, int vcausal, zor_matrix_t *flags,
            zor_matrix_t *data, int term, int64_t *nmsedec) {
  *nmsedec = 0;
  Block b;
  if (!getblock(flags, data, &b)) {
    return -1;
  }
  const int *zclut = &jpc_zcctxnolut[orient << 8];
  const bool vc = vcausal != 0;
  const int32_t fs = b.fstep;
  const int32_t ds = b.dstep;
  int64_t dec = 0;
  forcolumns(b, [&](int32_t *fp, const int32_t *dp, int32_t rows) {
    if (rows == 4) {
      // Most columns of the early planes have no significant neighbour.
      if (!((fp[0] | fp[fs] | fp[2 * fs] | fp[3 * fs]) & JPC_T1F_SIGMASK)) {
        return;
      }
      sigstep(coder, fp, dp, fs, bitpos, zclut, vc, dec);
      sigstep(coder, fp + fs, dp + ds, fs, bitpos, zclut, false, dec);
      sigstep(coder, fp + 2 * fs, dp + 2 * ds, fs, bitpos, zclut, false, dec);
      sigstep(coder, fp + 3 * fs, dp + 3 * ds, fs, bitpos, zclut, false, dec);
    } else {
      for (int32_t k = 0; k < rows; ++k) {
        sigstep(coder, fp + k * fs, dp + k * ds, fs, bitpos, zclut, vc && k == 0, dec);
      }
    }
  });
  *nmsedec = dec;
  return coder.finish(term);
}

template <typename Coder>
ZOR_T1_INLINE void refstep(Coder &coder, int32_t *fp, const int32_t *dp, int bitpos,
                           int64_t &nmsedec) {
  int32_t f = *fp;
  if ((f & kSigVisit) == JPC_T1F_SIG) {
    uint32_t a = magnitude(*dp);
    nmsedec += jpc_getrefnmsedec(static_cast<int32_t>(a), bitpos);
    coder.put(JPC_MAGCTXNO(f), static_cast<int>((a >> bitpos) & 1));
    *fp = f | JPC_T1F_REFINE;
  }
}

template <typename Coder>
int refpass(Coder &coder, int bitpos, zor_matrix_t *flags, zor_matrix_t *data, int term,
            int64_t *nmsedec) {
  *nmsedec = 0;
  Block b;
  if (!getblock(flags, data, &b)) {
    return -1;
  }
  const int32_t fs = b.fstep;
  const int32_t ds = b.dstep;
  int64_t dec = 0;
  forcolumns(b, [&](int32_t *fp, const int32_t *dp, int32_t rows) {
    if (rows == 4) {
      if (!((fp[0] | fp[fs] | fp[2 * fs] | fp[3 * fs]) & JPC_T1F_SIG)) {
        return;
      }
      refstep(coder, fp, dp, bitpos, dec);
      refstep(coder, fp + fs, dp + ds, bitpos, dec);
      refstep(coder, fp + 2 * fs, dp + 2 * ds, bitpos, dec);
      refstep(coder, fp + 3 * fs, dp + 3 * ds, bitpos, dec);
    } else {
      for (int32_t k = 0; k < rows; ++k) {
        refstep(coder, fp + k * fs, dp + k * ds, bitpos, dec);
      }
    }
  });
  *nmsedec = dec;
  return coder.finish(term);
}

// A sample that becomes significant in the cleanup pass: its sign, its
// distortion and its neighbours.
ZOR_T1_INLINE void clnsig(MqCoder &coder, int32_t *fp, const int32_t *dp, int32_t fstep, int bitpos,
                          bool skipup, int64_t &nmsedec) {
  nmsedec += jpc_getsignmsedec(static_cast<int32_t>(magnitude(*dp)), bitpos);
  bool neg = *dp < 0;
  coder.sign(*fp, neg);
  setsig(fp, fstep, neg, skipup);
}

ZOR_T1_INLINE void clnstep(MqCoder &coder, int32_t *fp, const int32_t *dp, int32_t fstep,
                           int bitpos, const int *zclut, bool skipup, int64_t &nmsedec) {
  int32_t f = *fp;
  if (!(f & kSigVisit)) {
    int v = static_cast<int>((magnitude(*dp) >> bitpos) & 1);
    coder.put(zclut[f & JPC_T1F_SIGMASK], v);
    if (v) {
      clnsig(coder, fp, dp, fstep, bitpos, skipup, nmsedec);
    }
  }
  *fp &= ~JPC_T1F_VISIT;
}

}  // namespace

int jpc_encsigpass(jpc_mqenc_t *mqenc, int bitpos, int orient, int vcausal, zor_matrix_t *flags,
                   zor_matrix_t *data, int term, int64_t *nmsedec) {
  MqCoder coder(mqenc);
  return sigpass(coder, bitpos, orient, vcausal, flags, data, term, nmsedec);
}

int jpc_encrawsigpass(jpc_bitstream_t *out, int bitpos, int vcausal, zor_matrix_t *flags,
                      zor_matrix_t *data, int term, int64_t *nmsedec) {
  RawCoder coder{out, false};
  // The orientation only selects zero-coding contexts, which raw coding has
  // none of.
  return sigpass(coder, bitpos, 0, vcausal, flags, data, term, nmsedec);
}

int jpc_encrefpass(jpc_mqenc_t *mqenc, int bitpos, int, zor_matrix_t *flags, zor_matrix_t *data,
                   int term, int64_t *nmsedec) {
  MqCoder coder(mqenc);
  return refpass(coder, bitpos, flags, data, term, nmsedec);
}

int jpc_encrawrefpass(jpc_bitstream_t *out, int bitpos, int, zor_matrix_t *flags,
                      zor_matrix_t *data, int term, int64_t *nmsedec) {
  RawCoder coder{out, false};
  return refpass(coder, bitpos, flags, data, term, nmsedec);
}

int jpc_encclnpass(jpc_mqenc_t *mqenc, int bitpos, int orient, int vcausal, int segsym,
                   zor_matrix_t *flags, zor_matrix_t *data, int term, int64_t *nmsedec) {
  *nmsedec = 0;
  Block b;
  if (!getblock(flags, data, &b)) {
    return -1;
  }
  MqCoder coder(mqenc);
  const int *zclut = &jpc_zcctxnolut[orient << 8];
  const bool vc = vcausal != 0;
  const int32_t fs = b.fstep;
  const int32_t ds = b.dstep;
  int64_t dec = 0;
  forcolumns(b, [&](int32_t *fp, const int32_t *dp, int32_t rows) {
    int32_t k = 0;
    if (rows == 4 && !((fp[0] | fp[fs] | fp[2 * fs] | fp[3 * fs]) & kRunMask)) {
      // Run mode: one symbol says whether any of the four becomes
      // significant, two more say where the first one is.
      int runlen;
      for (runlen = 0; runlen < 4; ++runlen) {
        if ((magnitude(dp[runlen * ds]) >> bitpos) & 1) {
          break;
        }
      }
      if (runlen == 4) {
        coder.put(JPC_CTX_AGG, 0);
        return;
      }
      coder.put(JPC_CTX_AGG, 1);
      coder.put(JPC_CTX_UNI, runlen >> 1);
      coder.put(JPC_CTX_UNI, runlen & 1);
      clnsig(coder, fp + runlen * fs, dp + runlen * ds, fs, bitpos, vc && runlen == 0, dec);
      k = runlen + 1;
    }
    if (k == 0 && rows == 4) {
      clnstep(coder, fp, dp, fs, bitpos, zclut, vc, dec);
      clnstep(coder, fp + fs, dp + ds, fs, bitpos, zclut, false, dec);
      clnstep(coder, fp + 2 * fs, dp + 2 * ds, fs, bitpos, zclut, false, dec);
      clnstep(coder, fp + 3 * fs, dp + 3 * ds, fs, bitpos, zclut, false, dec);
      return;
    }
    for (; k < rows; ++k) {
      clnstep(coder, fp + k * fs, dp + k * ds, fs, bitpos, zclut, vc && k == 0, dec);
    }
  });
  if (segsym) {
    coder.put(JPC_CTX_UNI, 1);
    coder.put(JPC_CTX_UNI, 0);
    coder.put(JPC_CTX_UNI, 1);
    coder.put(JPC_CTX_UNI, 0);
  }
  *nmsedec = dec;
  return coder.finish(term);
}

int getthebyte(zor_stream_t *stream, int64_t pos) {
  int64_t oldpos = zor_stream_tell(stream);
  if (oldpos < 0 || zor_stream_seek(stream, pos, 0) < 0) {
    return EOF;
  }
  int c = zor_stream_getc(stream);
  if (zor_stream_seek(stream, oldpos, 0) < 0) {
    return EOF;
  }
  return c;
}

void dump_passes(const jpc_enc_pass_t *passes, int numpasses, jpc_enc_cblk_t *cblk) {
  int64_t size = zor_stream_length(cblk->stream);
  int64_t pos = zor_stream_tell(cblk->stream);
  for (int i = 0; i < numpasses; ++i) {
    const jpc_enc_pass_t *pass = &passes[i];
    int c = getthebyte(cblk->stream, pass->start);
    zor_eprintf("start=%d end=%d type=%d term=%d lyrno=%d firstchar=%02x size=%ld pos=%ld\n",
                static_cast<int>(pass->start), static_cast<int>(pass->end),
                static_cast<int>(pass->type), static_cast<int>(pass->term),
                static_cast<int>(pass->lyrno), c == EOF ? 0 : c, static_cast<long>(size),
                static_cast<long>(pos));
  }
}

namespace {

// Number of integer magnitude bit-planes of a block: its largest magnitude's
// top bit above the 6 fraction bits.
int32_t countbps(const zor_matrix_t *data) {
  uint32_t m = 0;
  for (int32_t i = 0; i < zor_matrix_numrows(data); ++i) {
    const int32_t *row = zor_matrix_getref(data, i, 0);
    for (int32_t j = 0; j < zor_matrix_numcols(data); ++j) {
      m |= magnitude(row[j]);
    }
  }
  // Or-ing the magnitudes keeps the top bit of the largest one.
  int top = m ? 31 - __builtin_clz(m) : -1;
  return top >= 6 ? top - 5 : 0;
}

inline double square(double x) {
  return x * x;
}

// Estimated truncation points. An unterminated arithmetic-coded pass needs
// the bytes its coder still holds (the pending byte, the bits of C and a
// possible stuffed byte) to decode correctly when the block is cut after it;
// no point may pass the end of the segment or follow a 0xff byte, which would
// turn the next byte into half a marker.
void settruncpoints(jpc_enc_cblk_t *cblk) {
  int32_t n = 0;
  for (int32_t i = 0; i < cblk->numpasses; ++i) {
    jpc_enc_pass_t *pass = &cblk->passes[i];
    if (pass->start < n) {
      pass->start = n;
    }
    if (pass->end < n) {
      pass->end = n;
    }
    if (!pass->term) {
      const jpc_enc_pass_t *termpass = pass + 1;
      while (!termpass->term) {
        ++termpass;
      }
      if (pass->type == JPC_SEG_MQ) {
        int32_t extra = 4;
        if (pass->mqencstate.ctreg < 5) {
          ++extra;
        }
        if (pass->mqencstate.lastbyte == 0xff) {
          ++extra;
        }
        pass->end += extra;
      }
      if (pass->end > termpass->end) {
        pass->end = termpass->end;
      }
      if (pass->end > 0 && getthebyte(cblk->stream, pass->end - 1) == 0xff) {
        ++pass->end;
      }
    }
    if (pass->end > n) {
      n = pass->end;
    }
  }
}

// Allocates what a block's coding needs; false when memory runs out.
bool cblk_setup(jpc_enc_cblk_t *cblk) {
  cblk->stream = zor_stream_memopen(nullptr, 0);
  if (!cblk->stream) {
    return false;
  }
  cblk->mqenc = jpc_mqenc_create(JPC_CTX_COUNT, cblk->stream);
  if (!cblk->mqenc) {
    return false;
  }
  jpc_mqenc_setctxs(cblk->mqenc, JPC_CTX_COUNT, jpc_mqctxs);
  if (cblk->numpasses > 0) {
    cblk->passes = static_cast<jpc_enc_pass_t *>(
        zor_calloc(static_cast<size_t>(cblk->numpasses), sizeof(jpc_enc_pass_t)));
    if (!cblk->passes) {
      return false;
    }
  }
  cblk->flags =
      zor_matrix_create(zor_matrix_numrows(cblk->data) + 2, zor_matrix_numcols(cblk->data) + 2);
  return cblk->flags != nullptr;
}

}  // namespace

int jpc_enc_enccblk(jpc_enc_t *, zor_stream_t *, jpc_enc_tcmpt_t *tcmpt, jpc_enc_band_t *band,
                    jpc_enc_cblk_t *cblk) {
  const int cblksty = tcmpt->cblksty;
  const int termall = (cblksty & JPC_CBLKSTY_TERMALL) != 0;
  const int lazy = (cblksty & JPC_CBLKSTY_LAZY) != 0;
  const int vcausal = (cblksty & JPC_CBLKSTY_VSC) != 0;
  const int segsym = (cblksty & JPC_CBLKSTY_SEGSYM) != 0;
  const int termmode = (cblksty & JPC_CBLKSTY_PTERM) ? JPC_T1ENC_PTERM : JPC_T1ENC_DEFTERM;

  cblk->numpasses = cblk->numbps > 0 ? 3 * cblk->numbps - 2 : 0;
  if (!cblk_setup(cblk)) {
    zor_eprintf("error: out of memory while coding a code block\n");
    return -1;
  }
  for (int32_t i = 0; i < cblk->numpasses; ++i) {
    jpc_enc_pass_t *pass = &cblk->passes[i];
    pass->start = 0;
    pass->end = 0;
    pass->term = JPC_ISTERMINATED(i, 0, cblk->numpasses, termall, lazy);
    pass->type = JPC_SEGTYPE(i, 0, lazy);
    pass->lyrno = -1;
  }

  // The three weights are the same for every pass: the colour transform's,
  // the band's energy gain and the quantiser step, each squared.
  const double weight = square(tcmpt->synweight / 8192.0) * square(band->synweight / 8192.0) *
                        square(band->absstepsize / 8192.0);
  jpc_bitstream_t *bout = nullptr;
  int bitplane = cblk->numbps - 1;
  int ret = 0;
  for (int32_t i = 0; i < cblk->numpasses && ret == 0; ++i) {
    jpc_enc_pass_t *pass = &cblk->passes[i];
    const int bitpos = bitplane + 6;
    if (pass->type == JPC_SEG_RAW && !bout) {
      bout = jpc_bitstream_sopen(cblk->stream, "w");
      if (!bout) {
        zor_eprintf("error: out of memory while coding a code block\n");
        ret = -1;
        break;
      }
    }
    pass->start = static_cast<int32_t>(zor_stream_tell(cblk->stream));
    const int term = pass->term ? termmode : JPC_T1ENC_NOTERM;
    int64_t nmsedec = 0;
    const int passtype = JPC_PASSTYPE(i);
    if (pass->type == JPC_SEG_MQ) {
      switch (passtype) {
        case JPC_PASS_SIG:
          ret = jpc_encsigpass(cblk->mqenc, bitpos, band->orient, vcausal, cblk->flags, cblk->data,
                               term, &nmsedec);
          break;
        case JPC_PASS_REF:
          ret =
              jpc_encrefpass(cblk->mqenc, bitpos, vcausal, cblk->flags, cblk->data, term, &nmsedec);
          break;
        default:
          ret = jpc_encclnpass(cblk->mqenc, bitpos, band->orient, vcausal, segsym, cblk->flags,
                               cblk->data, term, &nmsedec);
          break;
      }
      if (pass->term) {
        jpc_mqenc_init(cblk->mqenc);
      }
      jpc_mqenc_getstate(cblk->mqenc, &pass->mqencstate);
      pass->end = static_cast<int32_t>(zor_stream_tell(cblk->stream));
      if (cblksty & JPC_CBLKSTY_RESET) {
        jpc_mqenc_setctxs(cblk->mqenc, JPC_CTX_COUNT, jpc_mqctxs);
      }
    } else {
      if (passtype == JPC_PASS_SIG) {
        ret = jpc_encrawsigpass(bout, bitpos, vcausal, cblk->flags, cblk->data, term, &nmsedec);
      } else {
        ret = jpc_encrawrefpass(bout, bitpos, vcausal, cblk->flags, cblk->data, term, &nmsedec);
      }
      if (pass->term) {
        if (jpc_bitstream_pending(bout) && jpc_bitstream_outalign(bout, 0x2a)) {
          ret = -1;
        }
        if (jpc_bitstream_close(bout)) {
          ret = -1;
        }
        bout = nullptr;
        pass->end = static_cast<int32_t>(zor_stream_tell(cblk->stream));
      } else {
        pass->end =
            static_cast<int32_t>(zor_stream_tell(cblk->stream)) + jpc_bitstream_pending(bout);
      }
    }
    pass->nmsedec = nmsedec;
    pass->wmsedec = weight * square(jpc_pow2i(bitplane)) * (static_cast<double>(nmsedec) / 8192.0);
    pass->cumwmsedec = pass->wmsedec + (i > 0 ? cblk->passes[i - 1].cumwmsedec : 0.0);
    if (passtype == JPC_PASS_CLN) {
      --bitplane;
    }
  }
  if (bout && jpc_bitstream_close(bout)) {
    ret = -1;
  }
  if (ret != 0) {
    zor_eprintf("error: cannot write the coded data of a code block\n");
    return -1;
  }
  settruncpoints(cblk);
  if (zor_dbglevel > 9) {
    dump_passes(cblk->passes, cblk->numpasses, cblk);
  }
  return 0;
}

int jpc_enc_enccblks(jpc_enc_t *enc) {
  return jpc_enc_forprcs(enc->curtile, [&](const jpc_enc_prcref_t &ref) {
    jpc_enc_prc_t *prc = ref.prc;
    for (uint32_t k = 0; k < prc->numcblks; ++k) {
      jpc_enc_cblk_t *cblk = &prc->cblks[k];
      cblk->numbps = countbps(cblk->data);
      cblk->numimsbs = ref.band->numbps - cblk->numbps;
      if (cblk->numimsbs < 0) {
        // The guard-bit check upstream keeps every block within its band's
        // bit-planes; a block beyond them cannot be signalled.
        zor_eprintf("error: code block needs more bit-planes than its band has\n");
        return -1;
      }
    }
    for (uint32_t k = 0; k < prc->numcblks; ++k) {
      if (jpc_enc_enccblk(enc, nullptr, ref.tcmpt, ref.band, &prc->cblks[k])) {
        return -1;
      }
    }
    return 0;
  });
}
