#include "jpc/jpc_t1cod.h"

#include <cassert>
#include <cmath>
#include <mutex>

#include "jpc/jpc_cs.h"
#include "jpc/jpc_tsfb.h"

extern "C" {

jpc_mqctx_t jpc_mqctxs[JPC_CTX_COUNT];

int jpc_zcctxnolut[4 * 256];
int jpc_spblut[256];
int jpc_scctxnolut[256];
int jpc_magctxnolut[4096];
jpc_fix_t jpc_signmsedec[128];
jpc_fix_t jpc_signmsedec0[128];
jpc_fix_t jpc_refnmsedec[128];
jpc_fix_t jpc_refnmsedec0[128];

}  // extern "C"

namespace {

inline int bit(int f, int mask) {
  return (f & mask) != 0;
}

// A direct neighbour's contribution to a sign: 1 positive, -1 negative, 0 not
// significant.
inline int signof(int f, int sigmask, int sgnmask) {
  if (!(f & sigmask)) {
    return 0;
  }
  return (f & sgnmask) ? -1 : 1;
}

// min(1, positives) - min(1, negatives) over a pair of neighbours.
inline int contribution(int a, int b) {
  int pos = (a > 0 || b > 0) ? 1 : 0;
  int neg = (a < 0 || b < 0) ? 1 : 0;
  return pos - neg;
}

void signcontribs(int f, int *hc, int *vc) {
  *hc = contribution(signof(f, JPC_T1F_WSIG, JPC_T1F_WSGN), signof(f, JPC_T1F_ESIG, JPC_T1F_ESGN));
  *vc = contribution(signof(f, JPC_T1F_NSIG, JPC_T1F_NSGN), signof(f, JPC_T1F_SSIG, JPC_T1F_SSGN));
}

// Rounds to a multiple of 2^-6 and converts to fixed point, as the rate
// control's sums expect.
jpc_fix_t tofix(float x) {
  double r = std::floor(static_cast<double>(x) * 64.0 + 0.5) / 64.0;
  return static_cast<jpc_fix_t>(r * 8192.0);
}

}  // namespace

extern "C" {

void jpc_initctxs(jpc_mqctx_t *ctxs) {
  for (int i = 0; i < JPC_CTX_COUNT; ++i) {
    ctxs[i].mps = 0;
    switch (i) {
      case JPC_CTX_UNI:
        ctxs[i].ind = 46;
        break;
      case JPC_CTX_ZC:
        ctxs[i].ind = 4;
        break;
      case JPC_CTX_AGG:
        ctxs[i].ind = 3;
        break;
      default:
        ctxs[i].ind = 0;
        break;
    }
  }
}

void jpc_initmqctxs(void) {
  jpc_initctxs(jpc_mqctxs);
}

// Horizontal (W, E), vertical (N, S) and diagonal neighbour counts select the
// zero-coding label; HL bands swap the roles of h and v, HH bands lead with d.
int jpc_getzcctxno(int f, int orient) {
  int h = bit(f, JPC_T1F_WSIG) + bit(f, JPC_T1F_ESIG);
  int v = bit(f, JPC_T1F_NSIG) + bit(f, JPC_T1F_SSIG);
  int d =
      bit(f, JPC_T1F_NWSIG) + bit(f, JPC_T1F_NESIG) + bit(f, JPC_T1F_SESIG) + bit(f, JPC_T1F_SWSIG);
  int label;
  if (orient == JPC_TSFB_HH) {
    int hv = h + v;
    if (d == 0) {
      label = hv == 0 ? 0 : hv == 1 ? 1 : 2;
    } else if (d == 1) {
      label = hv == 0 ? 3 : hv == 1 ? 4 : 5;
    } else if (d == 2) {
      label = hv == 0 ? 6 : 7;
    } else {
      label = 8;
    }
  } else {
    if (orient == JPC_TSFB_HL) {
      int t = h;
      h = v;
      v = t;
    }
    if (h == 2) {
      label = 8;
    } else if (h == 1) {
      label = v >= 1 ? 7 : d >= 1 ? 6 : 5;
    } else if (v == 2) {
      label = 4;
    } else if (v == 1) {
      label = 3;
    } else {
      label = d >= 2 ? 2 : d == 1 ? 1 : 0;
    }
  }
  return JPC_CTX_ZC + label;
}

int jpc_getspb(int f) {
  int hc, vc;
  signcontribs(f, &hc, &vc);
  if ((hc == 0 && vc == 0) || hc > 0 || (hc == 0 && vc > 0)) {
    return 0;
  }
  return 1;
}

// The prediction absorbs the overall sign, so the context depends only on
// the contributions once hc is made non-negative.
int jpc_getscctxno(int f) {
  int hc, vc;
  signcontribs(f, &hc, &vc);
  if (hc < 0) {
    hc = -hc;
    vc = -vc;
  }
  if (hc == 0) {
    return vc == 0 ? JPC_CTX_SC : JPC_CTX_SC + 1;
  }
  return JPC_CTX_SC + 3 + vc;
}

int jpc_getmagctxno(int f) {
  if (f & JPC_T1F_REFINE) {
    return JPC_CTX_MAG + 2;
  }
  return (f & JPC_T1F_SIGMASK) ? JPC_CTX_MAG + 1 : JPC_CTX_MAG;
}

// The tables depend on nothing but the rules above, so they are built once,
// by whichever coder runs first; coders on other threads wait for them.
static void buildluts() {
  jpc_initmqctxs();
  for (int orient = 0; orient < 4; ++orient) {
    for (int i = 0; i < 256; ++i) {
      jpc_zcctxnolut[(orient << 8) | i] = jpc_getzcctxno(i, orient);
    }
  }
  for (int i = 0; i < 256; ++i) {
    jpc_spblut[i] = jpc_getspb(i << 4);
    jpc_scctxnolut[i] = jpc_getscctxno(i << 4);
  }
  for (int i = 0; i < 4096; ++i) {
    jpc_magctxnolut[i] = jpc_getmagctxno((i & 2047) | ((i & 2048) ? JPC_T1F_REFINE : 0));
  }
  // Distortion decrease of a sample whose magnitude, scaled to the current
  // bit-plane, is t (6 fraction bits): u is the error before the bit, v after.
  for (int i = 0; i < 128; ++i) {
    float t = static_cast<float>(i) * (1.0f / 64.0f);
    float u = t;
    float v = t - 1.5f;
    jpc_signmsedec[i] = tofix(u * u - v * v);
    jpc_signmsedec0[i] = tofix(u * u);
    u = t - 1.0f;
    v = (i & 64) ? t - 1.5f : t - 0.5f;
    jpc_refnmsedec[i] = tofix(u * u - v * v);
    jpc_refnmsedec0[i] = tofix(u * u);
  }
}

void jpc_initluts(void) {
  static std::once_flag built;
  std::call_once(built, buildluts);
}

jpc_fix_t jpc_getsignmsedec_func(int32_t x, int bitpos) {
  assert(!(x & (~ZOR_ONES(bitpos + 1))));
  return jpc_getsignmsedec(x, bitpos);
}

int jpc_nominalgain(int qmfbid, int, int lvlno, int orient) {
  if (qmfbid == JPC_COX_NS || lvlno == 0) {
    return 0;
  }
  return orient == JPC_TSFB_HH ? 2 : 1;
}
}
