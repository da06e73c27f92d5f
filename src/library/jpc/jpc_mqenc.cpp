#include "jpc/jpc_mqenc.h"

#include <cassert>
#include <cstdlib>

#include "zorvik/zor_debug.h"
#include "zorvik/zor_malloc.h"

namespace {

// Writes the pending byte (nothing for the initial -1) and remembers it.
inline void emit(jpc_mqenc_t *enc) {
  if (enc->outbuf >= 0 && zor_stream_putc(enc->out, enc->outbuf) == EOF) {
    enc->err = 1;
  }
  enc->lastbyte = enc->outbuf;
}

// BYTEOUT with a pending byte B. A carry out of C propagates into B; a B of
// 0xff is followed by a byte with only 7 bits, which keeps marker codes out
// of the code word.
void byteout(jpc_mqenc_t *enc) {
  if (enc->outbuf == 0xff) {
    emit(enc);
    enc->outbuf = static_cast<int32_t>((enc->creg >> 20) & 0xff);
    enc->creg &= 0xfffff;
    enc->ctreg = 7;
    return;
  }
  if (enc->creg & 0x8000000) {
    ++enc->outbuf;
    if (enc->outbuf == 0xff) {
      enc->creg &= 0x7ffffff;
      emit(enc);
      enc->outbuf = static_cast<int32_t>((enc->creg >> 20) & 0xff);
      enc->creg &= 0xfffff;
      enc->ctreg = 7;
      return;
    }
  }
  emit(enc);
  enc->outbuf = static_cast<int32_t>((enc->creg >> 19) & 0xff);
  enc->creg &= 0x7ffff;
  enc->ctreg = 8;
}

// Shifts A back into [0x8000, 0xffff], emitting a byte whenever CT runs out.
inline void renorme(jpc_mqenc_t *enc) {
  do {
    enc->areg <<= 1;
    enc->creg <<= 1;
    if (--enc->ctreg == 0) {
      byteout(enc);
    }
  } while (!(enc->areg & 0x8000));
}

}  // namespace

extern "C" {

jpc_mqenc_t *jpc_mqenc_create(int maxctxs, zor_stream_t *out) {
  assert(maxctxs > 0);
  auto *enc = static_cast<jpc_mqenc_t *>(zor_malloc(sizeof(jpc_mqenc_t)));
  if (!enc) {
    return nullptr;
  }
  enc->ctxs = static_cast<const jpc_mqstate_t **>(
      zor_calloc(static_cast<size_t>(maxctxs), sizeof(const jpc_mqstate_t *)));
  if (!enc->ctxs) {
    zor_free(enc);
    return nullptr;
  }
  enc->maxctxs = maxctxs;
  for (int i = 0; i < maxctxs; ++i) {
    enc->ctxs[i] = &jpc_mqstates[0];
  }
  enc->curctx = &enc->ctxs[0];
  enc->out = out;
  jpc_mqenc_init(enc);
  return enc;
}

void jpc_mqenc_destroy(jpc_mqenc_t *enc) {
  if (enc) {
    zor_free(enc->ctxs);
    zor_free(enc);
  }
}

void jpc_mqenc_init(jpc_mqenc_t *enc) {
  enc->areg = 0x8000;
  enc->creg = 0;
  enc->ctreg = 12;
  enc->outbuf = -1;
  enc->lastbyte = -1;
  enc->err = 0;
}

void jpc_mqenc_setctxs(jpc_mqenc_t *enc, int numctxs, const jpc_mqctx_t *ctxs) {
  int n = numctxs < enc->maxctxs ? numctxs : enc->maxctxs;
  int i = 0;
  for (; i < n; ++i) {
    enc->ctxs[i] = jpc_mqctx_state(&ctxs[i]);
  }
  for (; i < enc->maxctxs; ++i) {
    enc->ctxs[i] = &jpc_mqstates[0];
  }
}

// Entered with A already reduced by Qe and below 0x8000: when A is now the
// smaller part, the MPS takes the Qe sub-interval instead (conditional
// exchange).
int jpc_mqenc_codemps2(jpc_mqenc_t *enc) {
  const jpc_mqstate_t *state = *enc->curctx;
  if (enc->areg < state->qeval) {
    enc->areg = state->qeval;
  } else {
    enc->creg += state->qeval;
  }
  *enc->curctx = state->nmps;
  renorme(enc);
  return enc->err ? -1 : 0;
}

int jpc_mqenc_codelps(jpc_mqenc_t *enc) {
  const jpc_mqstate_t *state = *enc->curctx;
  enc->areg -= state->qeval;
  if (enc->areg < state->qeval) {
    enc->creg += state->qeval;
  } else {
    enc->areg = state->qeval;
  }
  *enc->curctx = state->nlps;
  renorme(enc);
  return enc->err ? -1 : 0;
}

int jpc_mqenc_putbit_func(jpc_mqenc_t *enc, int bit) {
  return jpc_mqenc_putbit(enc, bit);
}

void jpc_mqenc_getstate(const jpc_mqenc_t *enc, jpc_mqencstate_t *state) {
  state->areg = enc->areg;
  state->creg = enc->creg;
  state->ctreg = enc->ctreg;
  state->lastbyte = enc->lastbyte;
}

// Sets as many low bits of C as the interval allows, so that the fewest bytes
// identify a value inside [C, C + A).
void jpc_mqenc_setbits(jpc_mqenc_t *enc) {
  uint32_t tmp = enc->creg + enc->areg;
  enc->creg |= 0xffff;
  if (enc->creg >= tmp) {
    enc->creg -= 0x8000;
  }
}

int jpc_mqenc_flush(jpc_mqenc_t *enc, int termmode) {
  switch (termmode) {
    case JPC_MQENC_DEFTERM:
      jpc_mqenc_setbits(enc);
      enc->creg <<= enc->ctreg;
      byteout(enc);
      enc->creg <<= enc->ctreg;
      byteout(enc);
      break;
    case JPC_MQENC_PTERM: {
      // The bits of C are sent as they stand, padded with 0s and without
      // SETBITS, so the end of the word follows from the symbols alone and a
      // decoder can check it.
      int k = 12 - static_cast<int>(enc->ctreg);
      while (k > 0) {
        enc->creg <<= enc->ctreg;
        enc->ctreg = 0;
        byteout(enc);
        k -= static_cast<int>(enc->ctreg);
      }
      break;
    }
    default:
      // Only tier-1 picks the mode, from the code-block style.
      zor_eprintf("error: invalid MQ termination mode %d\n", termmode);
      abort();
  }
  // A final 0xff is left out: the decoder reads it back from its fill.
  if (enc->outbuf != 0xff) {
    byteout(enc);
  }
  return 0;
}

void jpc_mqenc_dump(const jpc_mqenc_t *enc, FILE *out) {
  const jpc_mqstate_t *state = *enc->curctx;
  fprintf(out, "AREG = %08x, CREG = %08x, CTREG = %d\n", static_cast<unsigned>(enc->areg),
          static_cast<unsigned>(enc->creg), static_cast<int>(enc->ctreg));
  fprintf(out, "IND = %02d, MPS = %d, QEVAL = %04x\n", static_cast<int>(state - jpc_mqstates),
          state->mps, static_cast<unsigned>(state->qeval));
}
}
