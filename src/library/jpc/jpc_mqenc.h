// MQ arithmetic encoder: codes the arithmetic-coded passes of tier-1.
//
// The coded bytes go to a byte stream when the encoder has one (out), else
// into a growable buffer of the encoder's own, which is how tier-1 uses it:
// a byte is then one store and one bound test. The C++ coder jpc_mqcoder at
// the end of this header holds the registers in locals for a whole coding
// pass.
#ifndef ZORVIK_JPC_JPC_MQENC_H
#define ZORVIK_JPC_JPC_MQENC_H

#include <stdint.h>
#include <stdio.h>

#include "jpc/jpc_mqcod.h"
#include "zorvik/zor_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

// Termination modes of jpc_mqenc_flush.
#define JPC_MQENC_DEFTERM 0  // the standard's FLUSH
#define JPC_MQENC_PTERM 1    // predictable termination

typedef struct {
  uint32_t creg;   // code register C
  uint32_t areg;   // interval register A
  uint32_t ctreg;  // shifts left before the next byte-out
  int32_t maxctxs;
  const jpc_mqstate_t **ctxs;    // current state of each context; owned
  const jpc_mqstate_t **curctx;  // element of ctxs of the current context
  zor_stream_t *out;             // not owned; null: bytes go to buf
  int32_t outbuf;                // pending byte B; -1 when none
  int32_t lastbyte;              // byte most recently written, -1 if none
  uint32_t err;                  // a byte write failed; cleared by jpc_mqenc_init
  // The bytes coded while out is null, kept across jpc_mqenc_init so that
  // the segments of a code block follow each other; owned.
  uint8_t *buf;
  int32_t len;
  int32_t cap;
} jpc_mqenc_t;

// Register snapshot taken by tier-1 after each pass to estimate pass lengths.
typedef struct {
  uint32_t areg;
  uint32_t creg;
  uint32_t ctreg;
  int32_t lastbyte;
} jpc_mqencstate_t;

// An encoder with maxctxs contexts at entry 0, context 0 current, already
// initialised. out may be null (bytes to the encoder's buffer). Null when
// memory runs out.
jpc_mqenc_t *jpc_mqenc_create(int maxctxs, zor_stream_t *out);
void jpc_mqenc_destroy(jpc_mqenc_t *enc);

// Starts a new code word; contexts, output and buffered bytes are kept.
void jpc_mqenc_init(jpc_mqenc_t *enc);
void jpc_mqenc_setctxs(jpc_mqenc_t *enc, int numctxs, const jpc_mqctx_t *ctxs);

// The buffered bytes (out null): all coded since the last jpc_mqenc_clearbuf.
static inline const uint8_t *jpc_mqenc_bytes(const jpc_mqenc_t *enc) {
  return enc->buf;
}
static inline int32_t jpc_mqenc_numbytes(const jpc_mqenc_t *enc) {
  return enc->len;
}
// Empties the buffer (its storage is kept for the next code block).
void jpc_mqenc_clearbuf(jpc_mqenc_t *enc);
// Appends n bytes to the buffer as they are (raw segments between the
// arithmetic-coded ones); 0, or -1 (and err set) when memory runs out.
int jpc_mqenc_append(jpc_mqenc_t *enc, const uint8_t *bytes, int32_t n);

// Renormalising paths of coding a bit; 0, or -1 once a write has failed.
int jpc_mqenc_codemps2(jpc_mqenc_t *enc);
int jpc_mqenc_codelps(jpc_mqenc_t *enc);
int jpc_mqenc_putbit_func(jpc_mqenc_t *enc, int bit);

void jpc_mqenc_getstate(const jpc_mqenc_t *enc, jpc_mqencstate_t *state);
// Terminates the code word with JPC_MQENC_DEFTERM or JPC_MQENC_PTERM; 0.
int jpc_mqenc_flush(jpc_mqenc_t *enc, int termmode);
// SETBITS of the default termination.
void jpc_mqenc_setbits(jpc_mqenc_t *enc);

void jpc_mqenc_dump(const jpc_mqenc_t *enc, FILE *out);

// Slow path of a byte write: the stream's byte write, or the buffer grown.
// Returns where the next buffered byte goes (null in stream mode); sets err
// on failure.
uint8_t *jpc_mqenc_putbyte_slow(jpc_mqenc_t *enc, uint8_t *p, int byte);

static inline void jpc_mqenc_setcurctx(jpc_mqenc_t *enc, int ctxno) {
  enc->curctx = &enc->ctxs[ctxno];
}

// Codes one bit (any non-zero value is a 1) in the current context; an MPS
// that needs no renormalisation stays inline.
static inline int jpc_mqenc_putbit(jpc_mqenc_t *enc, int bit) {
  const jpc_mqstate_t *state = *enc->curctx;
  if (state->mps == (bit != 0)) {
    enc->areg -= state->qeval;
    if (!(enc->areg & 0x8000)) {
      return jpc_mqenc_codemps2(enc);
    }
    enc->creg += state->qeval;
    return enc->err ? -1 : 0;
  }
  return jpc_mqenc_codelps(enc);
}

#ifdef __cplusplus
}

// The coding steps must fold into the loops of tier-1's passes.
#if defined(__GNUC__)
#define JPC_MQENC_INLINE inline __attribute__((always_inline))
#else
#define JPC_MQENC_INLINE inline
#endif

// The encoder's registers, pending byte and output position in locals, for a
// run of symbols: load with the constructor, code with put, write back with
// save before the encoder is used otherwise. Renormalisation shifts by the
// count of leading zeros of A in one step, stopping only where a byte is due.
class jpc_mqcoder {
 public:
  explicit jpc_mqcoder(jpc_mqenc_t *enc)
      : enc_(enc),
        ctxs_(enc->ctxs),
        a_(enc->areg),
        c_(enc->creg),
        ct_(static_cast<int32_t>(enc->ctreg)),
        b_(enc->outbuf),
        last_(enc->lastbyte),
        p_(enc->out ? nullptr : enc->buf + enc->len),
        end_(enc->out ? nullptr : enc->buf + enc->cap) {}

  void save() const {
    enc_->areg = a_;
    enc_->creg = c_;
    enc_->ctreg = static_cast<uint32_t>(ct_);
    enc_->outbuf = b_;
    enc_->lastbyte = last_;
    if (!enc_->out) {
      enc_->len = static_cast<int32_t>(p_ - enc_->buf);
    }
  }

  // Codes bit (0 or 1) in context ctxno.
  JPC_MQENC_INLINE void put(int ctxno, int bit) { putctx(ctxs_ + ctxno, bit); }

  // Without branches on the symbol: which of MPS and LPS it is, and whether
  // the interval needs renormalising, are as good as random in the lower
  // bit-planes, and a mispredicted branch costs more than the arithmetic.
  // With d = A - Qe, the symbol keeps the lower sub-interval (A = d, C += Qe)
  // exactly when it is the MPS and d >= Qe, or the LPS and d < Qe (the
  // conditional exchange); otherwise A = Qe.
  JPC_MQENC_INLINE void putctx(const jpc_mqstate_t **cx, int bit) {
    const jpc_mqstate_t *st = *cx;
    const jpc_mqstate_t *nmps = st->nmps;
    const jpc_mqstate_t *nlps = st->nlps;
    const uint32_t qe = st->qeval;
    const uint32_t d = a_ - qe;
    const uint32_t mps = 0u - static_cast<uint32_t>(st->mps == bit);
    const uint32_t lower = mps ^ (0u - static_cast<uint32_t>(d < qe));
    c_ += qe & lower;
    a_ = (d & lower) | (qe & ~lower);
    const int n = __builtin_clz(a_) - 16;
    // The state moves on after an LPS, and after an MPS that renormalised.
    const uintptr_t keepmask = 0 - static_cast<uintptr_t>(n == 0);
    const uintptr_t mpsmask = 0 - static_cast<uintptr_t>(mps & 1);
    const uintptr_t next =
        (mpsmask & ((reinterpret_cast<uintptr_t>(st) & keepmask) |
                    (reinterpret_cast<uintptr_t>(nmps) & ~keepmask))) |
        (~mpsmask & reinterpret_cast<uintptr_t>(nlps));
    *cx = reinterpret_cast<const jpc_mqstate_t *>(next);
    a_ <<= n;
    if (__builtin_expect(n < ct_, 1)) {
      c_ <<= n;
      ct_ -= n;
      return;
    }
    shiftout(n);
  }

  // Shifts C by n (at least CT) with a byte out whenever CT runs out, as the
  // standard's bit-by-bit loop does; A has been shifted already.
  JPC_MQENC_INLINE void shiftout(int n) {
    do {
      c_ <<= ct_;
      n -= ct_;
      byteout();
    } while (n >= ct_);
    c_ <<= n;
    ct_ -= n;
  }

  // BYTEOUT with a pending byte B. A carry out of C propagates into B; a B
  // of 0xff is followed by a byte with only 7 bits, which keeps marker codes
  // out of the code word.
  JPC_MQENC_INLINE void byteout() {
    if (b_ == 0xff) {
      emit();
      b_ = static_cast<int32_t>((c_ >> 20) & 0xff);
      c_ &= 0xfffff;
      ct_ = 7;
      return;
    }
    if (c_ & 0x8000000) {
      ++b_;
      if (b_ == 0xff) {
        c_ &= 0x7ffffff;
        emit();
        b_ = static_cast<int32_t>((c_ >> 20) & 0xff);
        c_ &= 0xfffff;
        ct_ = 7;
        return;
      }
    }
    emit();
    b_ = static_cast<int32_t>((c_ >> 19) & 0xff);
    c_ &= 0x7ffff;
    ct_ = 8;
  }

  uint32_t &areg() { return a_; }
  uint32_t &creg() { return c_; }
  int32_t &ctreg() { return ct_; }
  int32_t outbuf() const { return b_; }

 private:
  // Writes the pending byte (nothing for the initial -1) and remembers it.
  JPC_MQENC_INLINE void emit() {
    if (b_ >= 0) {
      if (__builtin_expect(p_ != end_, 1)) {
        *p_++ = static_cast<uint8_t>(b_);
      } else {
        p_ = jpc_mqenc_putbyte_slow(enc_, p_, b_);
        end_ = enc_->out ? nullptr : enc_->buf + enc_->cap;
      }
    }
    last_ = b_;
  }

  jpc_mqenc_t *enc_;
  const jpc_mqstate_t **ctxs_;
  uint32_t a_;
  uint32_t c_;
  int32_t ct_;
  int32_t b_;
  int32_t last_;
  uint8_t *p_;
  uint8_t *end_;
};

#endif

#endif
