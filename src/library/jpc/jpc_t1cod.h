// What the tier-1 decoder and encoder share: context numbers and initial
// states, per-sample state bits, context and sign lookup tables, the pass and
// segment rules, nominal band gains and the distortion-decrease tables.
#ifndef ZORVIK_JPC_JPC_T1COD_H
#define ZORVIK_JPC_JPC_T1COD_H

#include <stdint.h>

#include "jpc/jpc_fix.h"
#include "jpc/jpc_math.h"
#include "jpc/jpc_mqcod.h"

#ifdef __cplusplus
extern "C" {
#endif

// Arithmetic-coding contexts.
#define JPC_NUMZCCTXS 9
#define JPC_NUMMAGCTXS 3
#define JPC_NUMSCCTXS 5
#define JPC_CTX_AGG 0                              // run-length coding in the cleanup pass
#define JPC_CTX_ZC 1                               // 1 + zero-coding label
#define JPC_CTX_MAG (JPC_CTX_ZC + JPC_NUMZCCTXS)   // 10: 10 + label - 14
#define JPC_CTX_SC (JPC_CTX_MAG + JPC_NUMMAGCTXS)  // 13: 13 + label - 9
#define JPC_CTX_UNI (JPC_CTX_SC + JPC_NUMSCCTXS)   // 18: run position, segmentation
#define JPC_CTX_COUNT (JPC_CTX_UNI + 1)

// Per-sample state bits of a code block.
#define JPC_T1F_NESIG 0x0001
#define JPC_T1F_SESIG 0x0002
#define JPC_T1F_SWSIG 0x0004
#define JPC_T1F_NWSIG 0x0008
#define JPC_T1F_NSIG 0x0010
#define JPC_T1F_ESIG 0x0020
#define JPC_T1F_SSIG 0x0040
#define JPC_T1F_WSIG 0x0080
#define JPC_T1F_NSGN 0x0100
#define JPC_T1F_ESGN 0x0200
#define JPC_T1F_SSGN 0x0400
#define JPC_T1F_WSGN 0x0800
#define JPC_T1F_SIG 0x1000
#define JPC_T1F_REFINE 0x2000
#define JPC_T1F_VISIT 0x4000
#define JPC_T1F_SIGMASK 0x00ff  // the eight neighbours' significance
// Index of the sign tables: the direct neighbours' significance and signs.
#define JPC_T1F_SCINDEX(f) (((f) >> 4) & 0xff)

// Coding passes and segments.
#define JPC_PASS_SIG 0
#define JPC_PASS_REF 1
#define JPC_PASS_CLN 2
#define JPC_SEG_MQ 1
#define JPC_SEG_RAW 2

// Initial context states, filled by jpc_initluts.
extern jpc_mqctx_t jpc_mqctxs[JPC_CTX_COUNT];

extern int jpc_zcctxnolut[4 * 256];
extern int jpc_spblut[256];
extern int jpc_scctxnolut[256];
extern int jpc_magctxnolut[4096];
extern jpc_fix_t jpc_signmsedec[128];
extern jpc_fix_t jpc_signmsedec0[128];
extern jpc_fix_t jpc_refnmsedec[128];
extern jpc_fix_t jpc_refnmsedec0[128];

// Builds jpc_mqctxs and every table above; idempotent.
void jpc_initluts(void);
void jpc_initctxs(jpc_mqctx_t *ctxs);
void jpc_initmqctxs(void);

// The rules the tables are built from.
int jpc_getzcctxno(int f, int orient);
int jpc_getspb(int f);
int jpc_getscctxno(int f);
int jpc_getmagctxno(int f);

// Table lookups of the tier-1 coders.
#define JPC_ZCCTXNO(f, orient) (jpc_zcctxnolut[((orient) << 8) | ((f)&JPC_T1F_SIGMASK)])
#define JPC_SPB(f) (jpc_spblut[JPC_T1F_SCINDEX(f)])
#define JPC_SCCTXNO(f) (jpc_scctxnolut[JPC_T1F_SCINDEX(f)])
#define JPC_MAGCTXNO(f) (jpc_magctxnolut[(((f)&JPC_T1F_REFINE) ? 2048 : 0) + ((f)&JPC_T1F_SIGMASK)])

// Distortion decrease, in jpc_fix_t, of a sample x that becomes significant
// (or is refined) at bit-plane bitpos; x has no bits above bitpos.
static inline jpc_fix_t jpc_getsignmsedec(int32_t x, int bitpos) {
  uint32_t u = (uint32_t)x;
  return bitpos > 6 ? jpc_signmsedec[(u >> (bitpos - 6)) & 0x7f]
                    : jpc_signmsedec0[(u << (6 - bitpos)) & 0x7f];
}
static inline jpc_fix_t jpc_getrefnmsedec(int32_t x, int bitpos) {
  uint32_t u = (uint32_t)x;
  return bitpos > 6 ? jpc_refnmsedec[(u >> (bitpos - 6)) & 0x7f]
                    : jpc_refnmsedec0[(u << (6 - bitpos)) & 0x7f];
}
jpc_fix_t jpc_getsignmsedec_func(int32_t x, int bitpos);

// Pass and segment rules, shared with packet coding. Every third pass,
// starting at 0, is a cleanup pass; firstpassno is the number of a code
// block's first pass (the cleanup of its top bit-plane).
static inline int jpc_passtype(int passno) {
  switch (passno % 3) {
    case 0:
      return JPC_PASS_CLN;
    case 1:
      return JPC_PASS_SIG;
    default:
      return JPC_PASS_REF;
  }
}

// In bypass mode the first ten passes (the top cleanup and three full
// bit-planes) and every later cleanup are arithmetic coded, the rest raw.
static inline int jpc_segtype(int passno, int firstpassno, int bypass) {
  if (bypass && jpc_passtype(passno) != JPC_PASS_CLN && passno >= firstpassno + 10) {
    return JPC_SEG_RAW;
  }
  return JPC_SEG_MQ;
}

// How many passes from passno on share one codeword segment. In bypass mode
// a bit-plane's raw significance and refinement passes form one segment.
// Without a mode that splits segments, 3 * 32 - 2 exceeds any block's passes.
static inline int jpc_segpasscnt(int passno, int firstpassno, int numpasses, int bypass,
                                 int termall) {
  int ret;
  if (termall) {
    ret = 1;
  } else if (bypass) {
    if (passno < firstpassno + 10) {
      ret = 10 - (passno - firstpassno);
    } else {
      ret = jpc_passtype(passno) == JPC_PASS_SIG ? 2 : 1;
    }
  } else {
    ret = 3 * 32 - 2;
  }
  return ret < numpasses - passno ? ret : numpasses - passno;
}

// Note the order of the flags, unlike jpc_segpasscnt.
static inline int jpc_isterminated(int passno, int firstpassno, int numpasses, int termall,
                                   int lazy) {
  return passno - firstpassno == numpasses - 1 ||
         jpc_segpasscnt(passno, firstpassno, numpasses, lazy, termall) <= 1;
}

// Log2 gain of a band of the reversible transform; 0 for the irreversible one.
int jpc_nominalgain(int qmfbid, int numlvls, int lvlno, int orient);

#define JPC_PASSTYPE(passno) jpc_passtype(passno)
#define JPC_SEGTYPE(passno, firstpassno, bypass) jpc_segtype(passno, firstpassno, bypass)
#define JPC_SEGPASSCNT(passno, firstpassno, numpasses, bypass, termall) \
  jpc_segpasscnt(passno, firstpassno, numpasses, bypass, termall)
#define JPC_ISTERMINATED(passno, firstpassno, numpasses, termall, lazy) \
  jpc_isterminated(passno, firstpassno, numpasses, termall, lazy)
#define JPC_NOMINALGAIN(qmfbid, numlvls, lvlno, orient) \
  jpc_nominalgain(qmfbid, numlvls, lvlno, orient)

#ifdef __cplusplus
}
#endif

#endif
