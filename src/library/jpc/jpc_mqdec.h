// MQ arithmetic decoder: reads the arithmetic-coded segments of tier-1.
#ifndef ZORVIK_JPC_JPC_MQDEC_H
#define ZORVIK_JPC_JPC_MQDEC_H

#include <stdint.h>
#include <stdio.h>

#include "jpc/jpc_mqcod.h"
#include "zorvik/zor_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint32_t creg;                 // code register C; its upper 16 bits are Chigh
  uint32_t areg;                 // interval register A
  uint32_t ctreg;                // bits left in C before the next byte-in
  const jpc_mqstate_t **curctx;  // element of ctxs holding the current state
  const jpc_mqstate_t **ctxs;    // current state of each context
  int maxctxs;
  zor_stream_t *in;   // not owned
  uint32_t inbuffer;  // the last byte read
  int eof;            // once set, every byte-in supplies 0xff00
} jpc_mqdec_t;

// A decoder with maxctxs contexts at entry 0, context 0 current; initialised
// on in when in is not null. Null when memory runs out.
jpc_mqdec_t *jpc_mqdec_create(int maxctxs, zor_stream_t *in);
void jpc_mqdec_destroy(jpc_mqdec_t *dec);

void jpc_mqdec_setinput(jpc_mqdec_t *dec, zor_stream_t *in);
// Starts decoding a segment on the current input (INITDEC).
void jpc_mqdec_init(jpc_mqdec_t *dec);

// The first min(numctxs, maxctxs) contexts take the given settings, the
// others go to entry 0.
void jpc_mqdec_setctxs(jpc_mqdec_t *dec, int numctxs, const jpc_mqctx_t *ctxs);
void jpc_mqdec_setctx(jpc_mqdec_t *dec, int ctxno, const jpc_mqctx_t *ctx);

// Out-of-line forms of jpc_mqdec_getbit and jpc_mqdec_bytein.
int jpc_mqdec_getbit_func(jpc_mqdec_t *dec);
void jpc_mqdec_bytein_func(jpc_mqdec_t *dec);

void jpc_mqdec_dump(const jpc_mqdec_t *dec, FILE *out);

static inline void jpc_mqdec_setcurctx(jpc_mqdec_t *dec, int ctxno) {
  dec->curctx = &dec->ctxs[ctxno];
}

// BYTEIN. A byte after 0xff carries 7 bits; a byte above 0x8f after 0xff is a
// marker and contributes 1 bits only. Past the end of the input the decoder
// keeps feeding 0xff00 so that a truncated segment still decodes
// deterministically.
static inline void jpc_mqdec_bytein(jpc_mqdec_t *dec) {
  if (dec->eof) {
    dec->creg += 0xff00;
    dec->ctreg = 8;
    return;
  }
  int c = zor_stream_getc(dec->in);
  if (c == EOF) {
    dec->eof = 1;
    c = 0xff;
  }
  uint32_t prev = dec->inbuffer;
  dec->inbuffer = (uint32_t)c;
  if (prev == 0xff) {
    if (c > 0x8f) {
      dec->creg += 0xff00;
      dec->ctreg = 8;
    } else {
      dec->creg += (uint32_t)c << 9;
      dec->ctreg = 7;
    }
  } else {
    dec->creg += (uint32_t)c << 8;
    dec->ctreg = 8;
  }
}

#ifdef __cplusplus
}

// The decoding steps, written once over any register set with the record's
// names (areg, creg, ctreg, curctx): the record itself, or a copy that a
// coding pass keeps in machine registers while it runs (as members of the
// record they would be reloaded after every store into the sample arrays,
// which may alias them). Bytes come in through dec, whose creg and ctreg are
// brought up to date around each byte-in.
template <class Regs>
inline __attribute__((always_inline)) void jpc_mqdec_renorm(Regs &r, jpc_mqdec_t *dec) {
  // Shifts A back into [0x8000, 0xffff], the shifts between two byte-ins at
  // once; A is never 0 here.
  uint32_t n = (uint32_t)__builtin_clz(r.areg) - 16;
  r.areg <<= n;
  while (n > 0) {
    if (r.ctreg == 0) {
      dec->creg = r.creg;
      jpc_mqdec_bytein(dec);
      r.creg = dec->creg;
      r.ctreg = dec->ctreg;
    }
    const uint32_t k = n < r.ctreg ? n : r.ctreg;
    r.creg <<= k;
    r.ctreg -= k;
    n -= k;
  }
}

// Decodes one bit in the current context.
template <class Regs>
inline __attribute__((always_inline)) int jpc_mqdec_decode(Regs &r, jpc_mqdec_t *dec) {
  const jpc_mqstate_t *state = *r.curctx;
  const uint32_t qeval = state->qeval;
  r.areg -= qeval;
  int bit;
  if ((r.creg >> 16) < qeval) {
    // The LPS sub-interval, of size Qe; with A below Qe it is the larger one
    // and carries the MPS.
    if (r.areg < qeval) {
      bit = state->mps;
      *r.curctx = state->nmps;
    } else {
      bit = 1 - state->mps;
      *r.curctx = state->nlps;
    }
    r.areg = qeval;
  } else {
    r.creg -= qeval << 16;
    if (r.areg & 0x8000) {
      return state->mps;
    }
    // The MPS-side interval fell below 0x8000: when A has become smaller than
    // Qe, the sub-intervals swap roles.
    if (r.areg < qeval) {
      bit = 1 - state->mps;
      *r.curctx = state->nlps;
    } else {
      bit = state->mps;
      *r.curctx = state->nmps;
    }
  }
  jpc_mqdec_renorm(r, dec);
  return bit;
}

inline int jpc_mqdec_getbit(jpc_mqdec_t *dec) {
  return jpc_mqdec_decode(*dec, dec);
}
#endif

#endif
