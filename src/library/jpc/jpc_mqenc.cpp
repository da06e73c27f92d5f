#include "jpc/jpc_mqenc.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "zorvik/zor_debug.h"
#include "zorvik/zor_malloc.h"

namespace {

// Room for at least need bytes in the buffer; false (err set) when memory
// runs out or the buffer would pass the 31-bit positions of tier-1.
bool reserve(jpc_mqenc_t *enc, int64_t need) {
  if (need <= enc->cap) {
    return true;
  }
  int64_t cap = enc->cap ? 2 * static_cast<int64_t>(enc->cap) : 4096;
  while (cap < need) {
    cap *= 2;
  }
  if (cap > INT32_MAX) {
    cap = INT32_MAX;
  }
  if (need > cap) {
    enc->err = 1;
    return false;
  }
  auto *buf = static_cast<uint8_t *>(zor_realloc(enc->buf, static_cast<size_t>(cap)));
  if (!buf) {
    enc->err = 1;
    return false;
  }
  enc->buf = buf;
  enc->cap = static_cast<int32_t>(cap);
  return true;
}

}  // namespace

extern "C" {

jpc_mqenc_t *jpc_mqenc_create(int maxctxs, zor_stream_t *out) {
  assert(maxctxs > 0);
  auto *enc = static_cast<jpc_mqenc_t *>(zor_calloc(1, sizeof(jpc_mqenc_t)));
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
    zor_free(enc->buf);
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

void jpc_mqenc_clearbuf(jpc_mqenc_t *enc) {
  enc->len = 0;
}

int jpc_mqenc_append(jpc_mqenc_t *enc, const uint8_t *bytes, int32_t n) {
  if (n <= 0) {
    return 0;
  }
  if (!reserve(enc, static_cast<int64_t>(enc->len) + n)) {
    return -1;
  }
  memcpy(enc->buf + enc->len, bytes, static_cast<size_t>(n));
  enc->len += n;
  return 0;
}

uint8_t *jpc_mqenc_putbyte_slow(jpc_mqenc_t *enc, uint8_t *p, int byte) {
  if (enc->out) {
    if (zor_stream_putc(enc->out, byte) == EOF) {
      enc->err = 1;
    }
    return nullptr;
  }
  const int32_t len = static_cast<int32_t>(p - enc->buf);
  if (!reserve(enc, static_cast<int64_t>(len) + 1)) {
    // The byte is lost; err tells tier-1 that the block failed.
    return enc->buf + len;
  }
  enc->buf[len] = static_cast<uint8_t>(byte);
  return enc->buf + len + 1;
}

// Entered with A already reduced by Qe and below 0x8000.
int jpc_mqenc_codemps2(jpc_mqenc_t *enc) {
  const jpc_mqstate_t *state = *enc->curctx;
  // Undo the inline subtraction: the coder repeats it.
  enc->areg += state->qeval;
  jpc_mqcoder coder(enc);
  coder.putctx(enc->curctx, state->mps);
  coder.save();
  return enc->err ? -1 : 0;
}

int jpc_mqenc_codelps(jpc_mqenc_t *enc) {
  const jpc_mqstate_t *state = *enc->curctx;
  jpc_mqcoder coder(enc);
  coder.putctx(enc->curctx, !state->mps);
  coder.save();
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
  if (termmode == JPC_MQENC_DEFTERM) {
    jpc_mqenc_setbits(enc);
  } else if (termmode != JPC_MQENC_PTERM) {
    // Only tier-1 picks the mode, from the code-block style.
    zor_eprintf("error: invalid MQ termination mode %d\n", termmode);
    abort();
  }
  jpc_mqcoder coder(enc);
  uint32_t &c = coder.creg();
  int32_t &ct = coder.ctreg();
  if (termmode == JPC_MQENC_DEFTERM) {
    c <<= ct;
    coder.byteout();
    c <<= ct;
    coder.byteout();
  } else {
    // The bits of C are sent as they stand, padded with 0s and without
    // SETBITS, so the end of the word follows from the symbols alone and a
    // decoder can check it.
    int k = 12 - ct;
    while (k > 0) {
      c <<= ct;
      ct = 0;
      coder.byteout();
      k -= ct;
    }
  }
  // A final 0xff is left out: the decoder reads it back from its fill.
  if (coder.outbuf() != 0xff) {
    coder.byteout();
  }
  coder.save();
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
