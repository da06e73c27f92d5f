/*
 * Sets up and restarts an MQ decoder, whose bit-by-bit work is done by the inline code of the
 * header. Contexts are pointers into the shared state table, and decoding moves them along it.
 * Starting a segment resets the registers but keeps the contexts, so these are set separately.
 */
#include "jpc/jpc_mqdec.h"

#include <cassert>

#include "zorvik/zor_malloc.h"

extern "C" {

jpc_mqdec_t *jpc_mqdec_create(int maxctxs, zor_stream_t *in) {
  assert(maxctxs > 0);
  auto *dec = static_cast<jpc_mqdec_t *>(zor_malloc(sizeof(jpc_mqdec_t)));
  if (!dec) {
    return nullptr;
  }
  dec->ctxs = static_cast<const jpc_mqstate_t **>(
      zor_calloc(static_cast<size_t>(maxctxs), sizeof(const jpc_mqstate_t *)));
  if (!dec->ctxs) {
    zor_free(dec);
    return nullptr;
  }
  dec->maxctxs = maxctxs;
  for (int i = 0; i < maxctxs; ++i) {
    dec->ctxs[i] = &jpc_mqstates[0];
  }
  dec->curctx = &dec->ctxs[0];
  dec->in = in;
  dec->creg = 0;
  dec->areg = 0;
  dec->ctreg = 0;
  dec->inbuffer = 0;
  dec->eof = 0;
  // Without an input A stays 0, so jpc_mqdec_setinput and then jpc_mqdec_init must run before the
  // first bit is decoded.
  if (in) {
    jpc_mqdec_init(dec);
  }
  return dec;
}

void jpc_mqdec_destroy(jpc_mqdec_t *dec) {
  if (dec) {
    zor_free(dec->ctxs);
    zor_free(dec);
  }
}

void jpc_mqdec_setinput(jpc_mqdec_t *dec, zor_stream_t *in) {
  dec->in = in;
}

void jpc_mqdec_init(jpc_mqdec_t *dec) {
  dec->eof = 0;
  dec->creg = 0;
  int c = zor_stream_getc(dec->in);
  if (c == EOF) {
    c = 0xff;
    dec->eof = 1;
  }
  // Must be stored before the byte-in, which checks it for 0xff to choose between 7 and 8 new
  // bits.
  dec->inbuffer = static_cast<uint32_t>(c);
  dec->creg += static_cast<uint32_t>(c) << 16;
  jpc_mqdec_bytein(dec);
  // Leaves CT at 1, or at 0 if the second byte brought 7 bits.
  dec->creg <<= 7;
  dec->ctreg -= 7;
  dec->areg = 0x8000;
}

void jpc_mqdec_setctxs(jpc_mqdec_t *dec, int numctxs, const jpc_mqctx_t *ctxs) {
  int n = numctxs < dec->maxctxs ? numctxs : dec->maxctxs;
  int i = 0;
  for (; i < n; ++i) {
    dec->ctxs[i] = jpc_mqctx_state(&ctxs[i]);
  }
  for (; i < dec->maxctxs; ++i) {
    dec->ctxs[i] = &jpc_mqstates[0];
  }
}

// curctx points at the slot, so changing the current context affects the next bit; ctxno must be
// below maxctxs.
void jpc_mqdec_setctx(jpc_mqdec_t *dec, int ctxno, const jpc_mqctx_t *ctx) {
  dec->ctxs[ctxno] = jpc_mqctx_state(ctx);
}

int jpc_mqdec_getbit_func(jpc_mqdec_t *dec) {
  return jpc_mqdec_getbit(dec);
}

void jpc_mqdec_bytein_func(jpc_mqdec_t *dec) {
  jpc_mqdec_bytein(dec);
}

void jpc_mqdec_dump(const jpc_mqdec_t *dec, FILE *out) {
  const jpc_mqstate_t *state = *dec->curctx;
  fprintf(out, "MQDEC A = %08lx, C = %08lx, CT=%08lx, ", static_cast<unsigned long>(dec->areg),
          static_cast<unsigned long>(dec->creg), static_cast<unsigned long>(dec->ctreg));
  fprintf(out, "CTX = %d, ", static_cast<int>(dec->curctx - dec->ctxs));
  // IND is the table entry: state 5 with MPS 1 prints 11.
  fprintf(out, "IND %d, MPS %d, QEVAL %x\n", static_cast<int>(state - jpc_mqstates), state->mps,
          static_cast<unsigned>(state->qeval));
}
}
