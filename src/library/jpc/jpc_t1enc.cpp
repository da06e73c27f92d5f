#include "jpc/jpc_t1enc.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/zor_pool.h"
#include "jpc/jpc_enc_walk.h"
#include "jpc/jpc_math.h"
#include "jpc/jpc_t1cod.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_malloc.h"

// The per-sample steps must fold into the unrolled column loops.
#if defined(__GNUC__)
#define ZOR_T1_INLINE inline __attribute__((always_inline))
#define ZOR_T1_LAMBDA_INLINE __attribute__((always_inline))
#else
#define ZOR_T1_INLINE inline
#define ZOR_T1_LAMBDA_INLINE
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

// Arithmetic coding: one table lookup gives the context. The encoder's
// registers live in locals for the whole pass (jpc_mqcoder), so coding a
// symbol, renormalisation and byte output included, touches no memory but
// the context and the output byte.
struct MqCoder {
  jpc_mqenc_t *enc;
  jpc_mqcoder mq;

  explicit MqCoder(jpc_mqenc_t *e) : enc(e), mq(e) {}

  ZOR_T1_INLINE void put(int ctxno, int bit) { mq.put(ctxno, bit); }
  ZOR_T1_INLINE void sign(int32_t f, bool neg) {
    int i = JPC_T1F_SCINDEX(f);
    put(jpc_scctxnolut[i], static_cast<int>(neg) ^ jpc_spblut[i]);
  }
  int finish(int term) {
    mq.save();
    if (term != JPC_T1ENC_NOTERM) {
      jpc_mqenc_flush(enc, term == JPC_T1ENC_PTERM ? JPC_MQENC_PTERM : JPC_MQENC_DEFTERM);
    }
    return enc->err ? -1 : 0;
  }
};

// Raw (bypass) coding: bits and signs as they are.
struct RawCoder {
  jpc_bitstream_t *bs;
  bool err = false;

  explicit RawCoder(jpc_bitstream_t *b) : bs(b) {}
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

template <bool kDist, typename Coder>
ZOR_T1_INLINE void sigstep(Coder &coder, int32_t *fp, const int32_t *dp, int32_t fstep, int bitpos,
                           const int *zclut, bool skipup, int64_t &nmsedec) {
  int32_t f = *fp;
  if ((f & JPC_T1F_SIGMASK) && !(f & kSigVisit)) {
    uint32_t a = magnitude(*dp);
    int v = static_cast<int>((a >> bitpos) & 1);
    coder.put(zclut[f & JPC_T1F_SIGMASK], v);
    if (v) {
      if constexpr (kDist) {
        nmsedec += jpc_getsignmsedec(static_cast<int32_t>(a), bitpos);
      }
      bool neg = *dp < 0;
      coder.sign(f, neg);
      setsig(fp, fstep, neg, skipup);
    }
    *fp |= JPC_T1F_VISIT;
  }
}

// Each pass makes its own coder from the sink (jpc_mqenc_t or
// jpc_bitstream_t), so that the coder's registers stay in machine registers:
// a coder passed in by reference would live in memory.
template <bool kDist, typename Coder, typename Sink>
int sigpass(Sink *sink, const Block &b, int bitpos, int orient, bool vc, int term,
            int64_t *nmsedec) {
  Coder coder(sink);
  const int *zclut = &jpc_zcctxnolut[orient << 8];
  const int32_t fs = b.fstep;
  const int32_t ds = b.dstep;
  int64_t dec = 0;
  forcolumns(b, [&](int32_t *fp, const int32_t *dp, int32_t rows) ZOR_T1_LAMBDA_INLINE {
    if (rows == 4) {
      // Most columns of the early planes have no significant neighbour.
      if (!((fp[0] | fp[fs] | fp[2 * fs] | fp[3 * fs]) & JPC_T1F_SIGMASK)) {
        return;
      }
      sigstep<kDist>(coder, fp, dp, fs, bitpos, zclut, vc, dec);
      sigstep<kDist>(coder, fp + fs, dp + ds, fs, bitpos, zclut, false, dec);
      sigstep<kDist>(coder, fp + 2 * fs, dp + 2 * ds, fs, bitpos, zclut, false, dec);
      sigstep<kDist>(coder, fp + 3 * fs, dp + 3 * ds, fs, bitpos, zclut, false, dec);
    } else {
      for (int32_t k = 0; k < rows; ++k) {
        sigstep<kDist>(coder, fp + k * fs, dp + k * ds, fs, bitpos, zclut, vc && k == 0, dec);
      }
    }
  });
  *nmsedec = dec;
  return coder.finish(term);
}

template <bool kDist, typename Coder>
ZOR_T1_INLINE void refstep(Coder &coder, int32_t *fp, const int32_t *dp, int bitpos,
                           int64_t &nmsedec) {
  int32_t f = *fp;
  if ((f & kSigVisit) == JPC_T1F_SIG) {
    uint32_t a = magnitude(*dp);
    if constexpr (kDist) {
      nmsedec += jpc_getrefnmsedec(static_cast<int32_t>(a), bitpos);
    }
    coder.put(JPC_MAGCTXNO(f), static_cast<int>((a >> bitpos) & 1));
    *fp = f | JPC_T1F_REFINE;
  }
}

template <bool kDist, typename Coder, typename Sink>
int refpass(Sink *sink, const Block &b, int bitpos, int term, int64_t *nmsedec) {
  Coder coder(sink);
  const int32_t fs = b.fstep;
  const int32_t ds = b.dstep;
  int64_t dec = 0;
  forcolumns(b, [&](int32_t *fp, const int32_t *dp, int32_t rows) ZOR_T1_LAMBDA_INLINE {
    if (rows == 4) {
      if (!((fp[0] | fp[fs] | fp[2 * fs] | fp[3 * fs]) & JPC_T1F_SIG)) {
        return;
      }
      refstep<kDist>(coder, fp, dp, bitpos, dec);
      refstep<kDist>(coder, fp + fs, dp + ds, bitpos, dec);
      refstep<kDist>(coder, fp + 2 * fs, dp + 2 * ds, bitpos, dec);
      refstep<kDist>(coder, fp + 3 * fs, dp + 3 * ds, bitpos, dec);
    } else {
      for (int32_t k = 0; k < rows; ++k) {
        refstep<kDist>(coder, fp + k * fs, dp + k * ds, bitpos, dec);
      }
    }
  });
  *nmsedec = dec;
  return coder.finish(term);
}

// A sample that becomes significant in the cleanup pass: its sign, its
// distortion and its neighbours.
template <bool kDist>
ZOR_T1_INLINE void clnsig(MqCoder &coder, int32_t *fp, const int32_t *dp, int32_t fstep, int bitpos,
                          bool skipup, int64_t &nmsedec) {
  if constexpr (kDist) {
    nmsedec += jpc_getsignmsedec(static_cast<int32_t>(magnitude(*dp)), bitpos);
  }
  bool neg = *dp < 0;
  coder.sign(*fp, neg);
  setsig(fp, fstep, neg, skipup);
}

template <bool kDist>
ZOR_T1_INLINE void clnstep(MqCoder &coder, int32_t *fp, const int32_t *dp, int32_t fstep,
                           int bitpos, const int *zclut, bool skipup, int64_t &nmsedec) {
  int32_t f = *fp;
  if (!(f & kSigVisit)) {
    int v = static_cast<int>((magnitude(*dp) >> bitpos) & 1);
    coder.put(zclut[f & JPC_T1F_SIGMASK], v);
    if (v) {
      clnsig<kDist>(coder, fp, dp, fstep, bitpos, skipup, nmsedec);
    }
  }
  *fp &= ~JPC_T1F_VISIT;
}

template <bool kDist>
int clnpass(jpc_mqenc_t *mq, const Block &b, int bitpos, int orient, bool vc, bool segsym, int term,
            int64_t *nmsedec) {
  MqCoder coder(mq);
  const int *zclut = &jpc_zcctxnolut[orient << 8];
  const int32_t fs = b.fstep;
  const int32_t ds = b.dstep;
  int64_t dec = 0;
  forcolumns(b, [&](int32_t *fp, const int32_t *dp, int32_t rows) ZOR_T1_LAMBDA_INLINE {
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
      clnsig<kDist>(coder, fp + runlen * fs, dp + runlen * ds, fs, bitpos, vc && runlen == 0, dec);
      k = runlen + 1;
    }
    if (k == 0 && rows == 4) {
      clnstep<kDist>(coder, fp, dp, fs, bitpos, zclut, vc, dec);
      clnstep<kDist>(coder, fp + fs, dp + ds, fs, bitpos, zclut, false, dec);
      clnstep<kDist>(coder, fp + 2 * fs, dp + 2 * ds, fs, bitpos, zclut, false, dec);
      clnstep<kDist>(coder, fp + 3 * fs, dp + 3 * ds, fs, bitpos, zclut, false, dec);
      return;
    }
    for (; k < rows; ++k) {
      clnstep<kDist>(coder, fp + k * fs, dp + k * ds, fs, bitpos, zclut, vc && k == 0, dec);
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

}  // namespace

int jpc_encsigpass(jpc_mqenc_t *mqenc, int bitpos, int orient, int vcausal, zor_matrix_t *flags,
                   zor_matrix_t *data, int term, int64_t *nmsedec) {
  *nmsedec = 0;
  Block b;
  if (!getblock(flags, data, &b)) {
    return -1;
  }
  return sigpass<true, MqCoder>(mqenc, b, bitpos, orient, vcausal != 0, term, nmsedec);
}

int jpc_encrawsigpass(jpc_bitstream_t *out, int bitpos, int vcausal, zor_matrix_t *flags,
                      zor_matrix_t *data, int term, int64_t *nmsedec) {
  *nmsedec = 0;
  Block b;
  if (!getblock(flags, data, &b)) {
    return -1;
  }
  // The orientation only selects zero-coding contexts, which raw coding has
  // none of.
  return sigpass<true, RawCoder>(out, b, bitpos, 0, vcausal != 0, term, nmsedec);
}

int jpc_encrefpass(jpc_mqenc_t *mqenc, int bitpos, int, zor_matrix_t *flags, zor_matrix_t *data,
                   int term, int64_t *nmsedec) {
  *nmsedec = 0;
  Block b;
  if (!getblock(flags, data, &b)) {
    return -1;
  }
  return refpass<true, MqCoder>(mqenc, b, bitpos, term, nmsedec);
}

int jpc_encrawrefpass(jpc_bitstream_t *out, int bitpos, int, zor_matrix_t *flags,
                      zor_matrix_t *data, int term, int64_t *nmsedec) {
  *nmsedec = 0;
  Block b;
  if (!getblock(flags, data, &b)) {
    return -1;
  }
  return refpass<true, RawCoder>(out, b, bitpos, term, nmsedec);
}

int jpc_encclnpass(jpc_mqenc_t *mqenc, int bitpos, int orient, int vcausal, int segsym,
                   zor_matrix_t *flags, zor_matrix_t *data, int term, int64_t *nmsedec) {
  *nmsedec = 0;
  Block b;
  if (!getblock(flags, data, &b)) {
    return -1;
  }
  return clnpass<true>(mqenc, b, bitpos, orient, vcausal != 0, segsym != 0, term, nmsedec);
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
void settruncpoints(jpc_enc_cblk_t *cblk, const uint8_t *bytes) {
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
      if (pass->end > 0 && bytes[pass->end - 1] == 0xff) {
        ++pass->end;
      }
    }
    if (pass->end > n) {
      n = pass->end;
    }
  }
}

// What coding a block needs besides its records, kept from one block to the
// next: the arithmetic coder (its buffer receives the block's bytes) and the
// state words.
struct Workspace {
  jpc_mqenc_t *mq = nullptr;
  int32_t *flags = nullptr;
  size_t flagcap = 0;

  Workspace() = default;
  Workspace(const Workspace &) = delete;
  Workspace &operator=(const Workspace &) = delete;
  ~Workspace() {
    jpc_mqenc_destroy(mq);
    zor_free(flags);
  }
  bool init() {
    mq = jpc_mqenc_create(JPC_CTX_COUNT, nullptr);
    return mq != nullptr;
  }
  // Zeroed state words for a block of w x h samples with their border.
  bool getflags(int32_t w, int32_t h, Block *b) {
    const size_t n = static_cast<size_t>(w + 2) * static_cast<size_t>(h + 2);
    if (n > flagcap) {
      zor_free(flags);
      flags = static_cast<int32_t *>(zor_malloc(n * sizeof(int32_t)));
      flagcap = flags ? n : 0;
      if (!flags) {
        return false;
      }
    }
    memset(flags, 0, n * sizeof(int32_t));
    b->fstep = w + 2;
    b->fp0 = flags + b->fstep + 1;
    b->width = w;
    b->height = h;
    return true;
  }
};

// The bytes of a raw segment in the making, after those already in the
// arithmetic coder's buffer.
struct RawSegment {
  zor_stream_t *stream = nullptr;
  jpc_bitstream_t *bs = nullptr;

  ~RawSegment() { close(nullptr); }
  bool open() {
    stream = zor_stream_memopen(nullptr, 0);
    bs = stream ? jpc_bitstream_sopen(stream, "w") : nullptr;
    return bs != nullptr;
  }
  int32_t pos() const { return static_cast<int32_t>(zor_stream_tell(stream)); }
  // Ends the segment; its bytes go to mq's buffer (none when mq is null).
  bool close(jpc_mqenc_t *mq) {
    bool ok = true;
    if (bs && jpc_bitstream_close(bs)) {
      ok = false;
    }
    bs = nullptr;
    if (stream) {
      const int64_t len = zor_stream_tell(stream);
      if (mq && len > 0) {
        ok = ok && zor_stream_seek(stream, 0, SEEK_SET) == 0;
        uint8_t chunk[512];
        for (int64_t left = len; ok && left > 0;) {
          const int32_t n = zor_stream_read(
              stream, chunk, static_cast<int32_t>(left < 512 ? left : int64_t{512}));
          ok = n > 0 && jpc_mqenc_append(mq, chunk, n) == 0;
          left -= n;
        }
      }
      zor_stream_close(stream);
      stream = nullptr;
    }
    return ok;
  }
};

// Codes one block with the workspace; the distortion estimates are made only
// when dist is set (rate allocation needs them, lossless coding does not).
int codeblock(Workspace &ws, jpc_enc_tcmpt_t *tcmpt, jpc_enc_band_t *band, jpc_enc_cblk_t *cblk,
              bool dist) {
  const int cblksty = tcmpt->cblksty;
  const int termall = (cblksty & JPC_CBLKSTY_TERMALL) != 0;
  const int lazy = (cblksty & JPC_CBLKSTY_LAZY) != 0;
  const bool vcausal = (cblksty & JPC_CBLKSTY_VSC) != 0;
  const bool segsym = (cblksty & JPC_CBLKSTY_SEGSYM) != 0;
  const int termmode = (cblksty & JPC_CBLKSTY_PTERM) ? JPC_T1ENC_PTERM : JPC_T1ENC_DEFTERM;

  cblk->numpasses = cblk->numbps > 0 ? 3 * cblk->numbps - 2 : 0;
  Block b;
  bool ok = ws.getflags(zor_matrix_numcols(cblk->data), zor_matrix_numrows(cblk->data), &b);
  if (ok && b.width > 0 && b.height > 0) {
    b.dp0 = zor_matrix_getref(cblk->data, 0, 0);
    b.dstep = zor_matrix_rowstep(cblk->data);
  } else {
    b.dp0 = nullptr;
    b.dstep = 0;
  }
  if (ok) {
    cblk->stream = zor_stream_memopen(nullptr, 0);
    ok = cblk->stream != nullptr;
  }
  if (ok && cblk->numpasses > 0) {
    cblk->passes = static_cast<jpc_enc_pass_t *>(
        zor_calloc(static_cast<size_t>(cblk->numpasses), sizeof(jpc_enc_pass_t)));
    ok = cblk->passes != nullptr;
  }
  if (!ok) {
    zor_eprintf("error: out of memory while coding a code block\n");
    return -1;
  }
  jpc_mqenc_t *mq = ws.mq;
  jpc_mqenc_clearbuf(mq);
  jpc_mqenc_init(mq);
  jpc_mqenc_setctxs(mq, JPC_CTX_COUNT, jpc_mqctxs);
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
  RawSegment raw;
  int bitplane = cblk->numbps - 1;
  int ret = 0;
  for (int32_t i = 0; i < cblk->numpasses && ret == 0; ++i) {
    jpc_enc_pass_t *pass = &cblk->passes[i];
    const int bitpos = bitplane + 6;
    const int term = pass->term ? termmode : JPC_T1ENC_NOTERM;
    int64_t nmsedec = 0;
    const int passtype = JPC_PASSTYPE(i);
    if (pass->type == JPC_SEG_MQ) {
      pass->start = jpc_mqenc_numbytes(mq);
      switch (passtype) {
        case JPC_PASS_SIG:
          ret = dist ? sigpass<true, MqCoder>(mq, b, bitpos, band->orient, vcausal, term, &nmsedec)
                     : sigpass<false, MqCoder>(mq, b, bitpos, band->orient, vcausal, term, &nmsedec);
          break;
        case JPC_PASS_REF:
          ret = dist ? refpass<true, MqCoder>(mq, b, bitpos, term, &nmsedec)
                     : refpass<false, MqCoder>(mq, b, bitpos, term, &nmsedec);
          break;
        default:
          ret = dist ? clnpass<true>(mq, b, bitpos, band->orient, vcausal, segsym, term,
                                     &nmsedec)
                     : clnpass<false>(mq, b, bitpos, band->orient, vcausal, segsym, term,
                                      &nmsedec);
          break;
      }
      if (pass->term) {
        jpc_mqenc_init(mq);
      }
      jpc_mqenc_getstate(mq, &pass->mqencstate);
      pass->end = jpc_mqenc_numbytes(mq);
      if (cblksty & JPC_CBLKSTY_RESET) {
        jpc_mqenc_setctxs(mq, JPC_CTX_COUNT, jpc_mqctxs);
      }
    } else {
      if (!raw.bs && !raw.open()) {
        zor_eprintf("error: out of memory while coding a code block\n");
        return -1;
      }
      pass->start = jpc_mqenc_numbytes(mq) + raw.pos();
      if (passtype == JPC_PASS_SIG) {
        ret = dist ? sigpass<true, RawCoder>(raw.bs, b, bitpos, 0, vcausal, term, &nmsedec)
                   : sigpass<false, RawCoder>(raw.bs, b, bitpos, 0, vcausal, term, &nmsedec);
      } else {
        ret = dist ? refpass<true, RawCoder>(raw.bs, b, bitpos, term, &nmsedec)
                   : refpass<false, RawCoder>(raw.bs, b, bitpos, term, &nmsedec);
      }
      if (pass->term) {
        if (jpc_bitstream_pending(raw.bs) && jpc_bitstream_outalign(raw.bs, 0x2a)) {
          ret = -1;
        }
        if (!raw.close(mq)) {
          ret = -1;
        }
        pass->end = jpc_mqenc_numbytes(mq);
      } else {
        pass->end = jpc_mqenc_numbytes(mq) + raw.pos() + jpc_bitstream_pending(raw.bs);
      }
    }
    pass->nmsedec = nmsedec;
    pass->wmsedec =
        dist ? weight * square(jpc_pow2i(bitplane)) * (static_cast<double>(nmsedec) / 8192.0) : 0.0;
    pass->cumwmsedec = pass->wmsedec + (i > 0 ? cblk->passes[i - 1].cumwmsedec : 0.0);
    if (passtype == JPC_PASS_CLN) {
      --bitplane;
    }
  }
  if (!raw.close(mq)) {
    ret = -1;
  }
  const int32_t len = jpc_mqenc_numbytes(mq);
  if (ret != 0 || mq->err ||
      (len > 0 && zor_stream_write(cblk->stream, jpc_mqenc_bytes(mq), len) != len)) {
    zor_eprintf("error: cannot write the coded data of a code block\n");
    return -1;
  }
  settruncpoints(cblk, jpc_mqenc_bytes(mq));
  if (zor_dbglevel > 9) {
    dump_passes(cblk->passes, cblk->numpasses, cblk);
  }
  return 0;
}

}  // namespace

int jpc_enc_enccblk(jpc_enc_t *, zor_stream_t *, jpc_enc_tcmpt_t *tcmpt, jpc_enc_band_t *band,
                    jpc_enc_cblk_t *cblk) {
  Workspace ws;
  if (!ws.init()) {
    zor_eprintf("error: out of memory while coding a code block\n");
    return -1;
  }
  return codeblock(ws, tcmpt, band, cblk, true);
}

namespace {

struct BlockJob {
  jpc_enc_tcmpt_t *tcmpt;
  jpc_enc_band_t *band;
  jpc_enc_cblk_t *cblk;
};

// A block's messages, coded on a worker thread and printed in block order.
struct BlockOut {
  std::string text;
  int ret = 0;
};

void logtext(void *user, const char *text) {
  static_cast<BlockOut *>(user)->text += text;
}

}  // namespace

int jpc_enc_enccblks(jpc_enc_t *enc) {
  // Without a byte budget every pass is kept whatever it is worth, and the
  // distortion estimates would go unused.
  const jpc_enc_tcp_t *tcp = &enc->cp->tcp;
  const bool dist = !(tcp->numlyrs == 1 && tcp->lyrbudgets[0] == JPC_ENC_NOLIMIT);
  const bool parallel = enc->cp->threads > 1;
  Workspace ws;
  if (!ws.init()) {
    zor_eprintf("error: out of memory while coding a code block\n");
    return -1;
  }
  std::vector<BlockJob> jobs;
  const int ret = jpc_enc_forprcs(enc->curtile, [&](const jpc_enc_prcref_t &ref) {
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
      if (parallel) {
        jobs.push_back({ref.tcmpt, ref.band, &prc->cblks[k]});
      } else if (codeblock(ws, ref.tcmpt, ref.band, &prc->cblks[k], dist)) {
        return -1;
      }
    }
    return 0;
  });
  if (ret || jobs.empty()) {
    return ret;
  }
  // Blocks are coded independently, each into its own records; only the
  // workspace is per thread. Rate control later reads the records as one
  // thread would have left them, so the bytes do not depend on the count.
  if (!enc->pool) {
    enc->pool = new (std::nothrow) zor::Pool(enc->cp->threads);
  }
  const int nws = enc->pool ? enc->pool->size() : 1;
  std::unique_ptr<Workspace[]> wss(new (std::nothrow) Workspace[static_cast<size_t>(nws)]);
  std::vector<BlockOut> outs(jobs.size());
  bool ok = wss != nullptr;
  for (int w = 0; ok && w < nws; ++w) {
    ok = wss[w].init();
  }
  if (!ok) {
    zor_eprintf("error: out of memory while coding a code block\n");
    return -1;
  }
  auto one = [&](size_t i, int worker) {
    BlockOut *out = &outs[i];
    zor_logfn_t oldfn;
    void *olduser;
    zor_setlogfn(logtext, out, &oldfn, &olduser);
    out->ret = codeblock(wss[worker], jobs[i].tcmpt, jobs[i].band, jobs[i].cblk, dist);
    zor_setlogfn(oldfn, olduser, nullptr, nullptr);
  };
  if (enc->pool) {
    enc->pool->run(jobs.size(), one);
  } else {
    for (size_t i = 0; i < jobs.size(); ++i) {
      one(i, 0);
    }
  }
  for (const BlockOut &out : outs) {
    if (!out.text.empty()) {
      zor_eprintf("%s", out.text.c_str());
    }
    if (out.ret) {
      return -1;
    }
  }
  return 0;
}
