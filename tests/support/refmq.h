// A reference MQ encoder for the tests: the coder as the standard describes
// it, one renormalising shift at a time and one byte at a time into a
// vector, against which the library's register-held, branch-free coder and
// its buffer are checked.
#ifndef ZORVIK_TESTS_REFMQ_H
#define ZORVIK_TESTS_REFMQ_H

#include <cstdint>
#include <vector>

#include "jpc/jpc_mqcod.h"
#include "jpc/jpc_mqenc.h"

namespace zortest {

// put() narrows the interval and renorm() scales it back up, calling byteout() whenever ct runs
// out. flush() ends a segment; restart() resets the registers for the next but keeps out and the
// adapted contexts.
struct RefMqEncoder {
  uint32_t a = 0x8000, c = 0;
  int ct = 12;
  int b = -1;
  int lastbyte = -1;
  std::vector<uint8_t> out;
  std::vector<const jpc_mqstate_t *> ctxs;

  RefMqEncoder(const jpc_mqctx_t *init, int numctxs) { reset(init, numctxs); }
  void reset(const jpc_mqctx_t *init, int numctxs) {
    ctxs.clear();
    for (int i = 0; i < numctxs; ++i) ctxs.push_back(jpc_mqctx_state(&init[i]));
  }
  void restart() {
    a = 0x8000;
    c = 0;
    ct = 12;
    b = -1;
    lastbyte = -1;
  }
  void emit() {
    if (b >= 0) out.push_back(static_cast<uint8_t>(b));
    lastbyte = b;
  }
  void byteout() {
    // After 0xff only seven new bits are taken: bits 20 to 27 form the byte, so a carry lands in
    // its top bit and cannot ripple into the 0xff.
    if (b == 0xff) {
      emit();
      b = (c >> 20) & 0xff;
      c &= 0xfffff;
      ct = 7;
    } else if (c & 0x8000000) {
      ++b;
      // A carry that makes 0xff needs the same seven-bit step, with the spent carry bit cleared
      // first so that it is not counted twice.
      if (b == 0xff) {
        c &= 0x7ffffff;
        emit();
        b = (c >> 20) & 0xff;
        c &= 0xfffff;
        ct = 7;
      } else {
        emit();
        b = (c >> 19) & 0xff;
        c &= 0x7ffff;
        ct = 8;
      }
    } else {
      emit();
      b = (c >> 19) & 0xff;
      c &= 0x7ffff;
      ct = 8;
    }
  }
  void renorm() {
    do {
      a <<= 1;
      c <<= 1;
      if (--ct == 0) byteout();
    } while (!(a & 0x8000));
  }
  void put(int ctx, int bit) {
    const jpc_mqstate_t *st = ctxs[ctx];
    const uint32_t qe = st->qeval;
    a -= qe;
    if (bit == st->mps) {
      if (a & 0x8000) {
        c += qe;
        return;
      }
      // When the remainder is smaller than qe the symbols swap sub-intervals, so the likelier one
      // keeps the larger.
      if (a < qe) {
        a = qe;
      } else {
        c += qe;
      }
      ctxs[ctx] = st->nmps;
    } else {
      if (a < qe) {
        c += qe;
      } else {
        a = qe;
      }
      ctxs[ctx] = st->nlps;
    }
    renorm();
  }
  void flush(int termmode) {
    if (termmode == JPC_MQENC_DEFTERM) {
      // Picks a value inside the interval, below c + a, whose low 15 bits are all ones.
      const uint32_t t = c + a;
      c |= 0xffff;
      if (c >= t) c -= 0x8000;
      c <<= ct;
      byteout();
      c <<= ct;
      byteout();
    } else {
      for (int k = 12 - ct; k > 0; k -= ct) {
        c <<= ct;
        ct = 0;
        byteout();
      }
    }
    // byteout() writes out the pending byte; a final 0xff is left off.
    if (b != 0xff) byteout();
  }
};

}  // namespace zortest

#endif
