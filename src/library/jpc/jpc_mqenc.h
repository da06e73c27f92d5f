// MQ arithmetic encoder: codes the arithmetic-coded passes of tier-1.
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
  zor_stream_t *out;             // not owned
  int32_t outbuf;                // pending byte B; -1 when none
  int32_t lastbyte;              // byte most recently written, -1 if none
  uint32_t err;                  // a byte write failed; cleared by jpc_mqenc_init
} jpc_mqenc_t;

// Register snapshot taken by tier-1 after each pass to estimate pass lengths.
typedef struct {
  uint32_t areg;
  uint32_t creg;
  uint32_t ctreg;
  int32_t lastbyte;
} jpc_mqencstate_t;

// An encoder with maxctxs contexts at entry 0, context 0 current, already
// initialised. Null when memory runs out.
jpc_mqenc_t *jpc_mqenc_create(int maxctxs, zor_stream_t *out);
void jpc_mqenc_destroy(jpc_mqenc_t *enc);

// Starts a new code word; contexts and output are kept.
void jpc_mqenc_init(jpc_mqenc_t *enc);
void jpc_mqenc_setctxs(jpc_mqenc_t *enc, int numctxs, const jpc_mqctx_t *ctxs);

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
#endif

#endif
