#include "jpc/jpc_t2cod.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <numeric>

#include "zorvik/zor_debug.h"
#include "zorvik/zor_malloc.h"

// Position arithmetic runs in 64 bits. Reference-grid coordinates are below
// 2^32 + 1 and exponents are bounded (see pi_checkgeometry), so every value
// either fits exactly or exceeds the grid by far; shifts saturate at 2^62,
// which leaves every modulus and quotient the loops need unchanged.
static constexpr int64_t kSatur = int64_t{1} << 62;
static constexpr int64_t kMaxCoord = int64_t{1} << 32;
static constexpr int kMaxPrcExpn = 30;

static int64_t shl(int64_t v, int e) {
  if (v == 0) {
    return 0;
  }
  if (e >= 62 || v > (kSatur >> e)) {
    return kSatur;
  }
  return v << e;
}

static int64_t shr(int64_t v, int e) {
  return e >= 63 ? 0 : v >> e;
}

static int64_t ceildiv(int64_t a, int64_t b) {
  return (a + b - 1) / b;
}

/******************************************************************************\
* Progression-change lists.
\******************************************************************************/

jpc_pchg_t *jpc_pchg_copy(const jpc_pchg_t *pchg) {
  auto *copy = static_cast<jpc_pchg_t *>(zor_malloc(sizeof(jpc_pchg_t)));
  if (copy) {
    *copy = *pchg;
  }
  return copy;
}

void jpc_pchg_destroy(jpc_pchg_t *pchg) {
  zor_free(pchg);
}

jpc_pchglist_t *jpc_pchglist_create(void) {
  auto *list = static_cast<jpc_pchglist_t *>(zor_malloc(sizeof(jpc_pchglist_t)));
  if (list) {
    list->numpchgs = 0;
    list->maxpchgs = 0;
    list->pchgs = nullptr;
  }
  return list;
}

int jpc_pchglist_insert(jpc_pchglist_t *list, int pchgno, jpc_pchg_t *pchg) {
  if (pchgno < 0) {
    pchgno = list->numpchgs;
  }
  assert(pchgno <= list->numpchgs);
  if (list->numpchgs >= list->maxpchgs) {
    int newmax = list->maxpchgs + 128;
    auto *pchgs = static_cast<jpc_pchg_t **>(
        zor_realloc(list->pchgs, static_cast<size_t>(newmax) * sizeof(jpc_pchg_t *)));
    if (!pchgs) {
      return -1;
    }
    list->pchgs = pchgs;
    list->maxpchgs = newmax;
  }
  memmove(&list->pchgs[pchgno + 1], &list->pchgs[pchgno],
          static_cast<size_t>(list->numpchgs - pchgno) * sizeof(jpc_pchg_t *));
  list->pchgs[pchgno] = pchg;
  ++list->numpchgs;
  return 0;
}

jpc_pchg_t *jpc_pchglist_remove(jpc_pchglist_t *list, int pchgno) {
  assert(pchgno >= 0 && pchgno < list->numpchgs);
  jpc_pchg_t *pchg = list->pchgs[pchgno];
  memmove(&list->pchgs[pchgno], &list->pchgs[pchgno + 1],
          static_cast<size_t>(list->numpchgs - pchgno - 1) * sizeof(jpc_pchg_t *));
  --list->numpchgs;
  return pchg;
}

jpc_pchg_t *jpc_pchglist_get(jpc_pchglist_t *list, int pchgno) {
  assert(pchgno >= 0 && pchgno < list->numpchgs);
  return list->pchgs[pchgno];
}

int jpc_pchglist_numpchgs(const jpc_pchglist_t *list) {
  return list->numpchgs;
}

jpc_pchglist_t *jpc_pchglist_copy(const jpc_pchglist_t *list) {
  jpc_pchglist_t *copy = jpc_pchglist_create();
  if (!copy) {
    return nullptr;
  }
  for (int i = 0; i < list->numpchgs; ++i) {
    jpc_pchg_t *pchg = jpc_pchg_copy(list->pchgs[i]);
    if (!pchg || jpc_pchglist_insert(copy, -1, pchg)) {
      jpc_pchg_destroy(pchg);
      jpc_pchglist_destroy(copy);
      return nullptr;
    }
  }
  return copy;
}

void jpc_pchglist_destroy(jpc_pchglist_t *list) {
  if (!list) {
    return;
  }
  for (int i = 0; i < list->numpchgs; ++i) {
    jpc_pchg_destroy(list->pchgs[i]);
  }
  zor_free(list->pchgs);
  zor_free(list);
}

/******************************************************************************\
* Iterator records.
\******************************************************************************/

void pirlvl_destroy(jpc_pirlvl_t *pirlvl) {
  zor_free(pirlvl->prclyrnos);
  pirlvl->prclyrnos = nullptr;
}

void jpc_picomp_destroy(jpc_picomp_t *picomp) {
  if (picomp->pirlvls) {
    for (int i = 0; i < picomp->numrlvls; ++i) {
      pirlvl_destroy(&picomp->pirlvls[i]);
    }
    zor_free(picomp->pirlvls);
    picomp->pirlvls = nullptr;
  }
}

jpc_pi_t *jpc_pi_create0(void) {
  auto *pi = static_cast<jpc_pi_t *>(zor_calloc(1, sizeof(jpc_pi_t)));
  if (!pi) {
    return nullptr;
  }
  pi->pchglist = jpc_pchglist_create();
  if (!pi->pchglist) {
    zor_free(pi);
    return nullptr;
  }
  pi->picomps = nullptr;
  pi->picomp = nullptr;
  pi->pirlvl = nullptr;
  pi->pchg = nullptr;
  pi->pchgno = -1;
  pi->pktno = -1;
  return pi;
}

jpc_pi_t *jpc_pi_create(int numcomps) {
  jpc_pi_t *pi = jpc_pi_create0();
  if (!pi) {
    return nullptr;
  }
  pi->picomps = numcomps > 0 ? static_cast<jpc_picomp_t *>(
                                   zor_calloc(static_cast<size_t>(numcomps), sizeof(jpc_picomp_t)))
                             : nullptr;
  if (numcomps > 0 && !pi->picomps) {
    jpc_pi_destroy(pi);
    return nullptr;
  }
  pi->numcomps = numcomps > 0 ? numcomps : 0;
  return pi;
}

int jpc_pi_initcomp(jpc_pi_t *pi, int compno, int hsamp, int vsamp, int numrlvls) {
  jpc_picomp_t *picomp = &pi->picomps[compno];
  picomp->hsamp = hsamp;
  picomp->vsamp = vsamp;
  // Levels are counted as they are filled, so that a failure releases only
  // what exists.
  picomp->numrlvls = 0;
  if (numrlvls > 0 && !(picomp->pirlvls = static_cast<jpc_pirlvl_t *>(
                            zor_calloc(static_cast<size_t>(numrlvls), sizeof(jpc_pirlvl_t))))) {
    return -1;
  }
  pi->maxrlvls = std::max(pi->maxrlvls, numrlvls);
  return 0;
}

int jpc_pi_initrlvl(jpc_pi_t *pi, int compno, int rlvlno, int numprcs, int prcwidthexpn,
                    int prcheightexpn, int numhprcs) {
  jpc_picomp_t *picomp = &pi->picomps[compno];
  jpc_pirlvl_t *pirlvl = &picomp->pirlvls[rlvlno];
  picomp->numrlvls = rlvlno + 1;
  pirlvl->numprcs = numprcs;
  pirlvl->prcwidthexpn = prcwidthexpn;
  pirlvl->prcheightexpn = prcheightexpn;
  pirlvl->numhprcs = numhprcs;
  if (numprcs > 0 && !(pirlvl->prclyrnos = static_cast<int *>(
                           zor_calloc(static_cast<size_t>(numprcs), sizeof(int))))) {
    return -1;
  }
  return 0;
}

void jpc_pi_inittile(jpc_pi_t *pi, int numlyrs, int prg, int64_t xstart, int64_t ystart,
                     int64_t xend, int64_t yend) {
  pi->numlyrs = numlyrs;
  pi->xstart = xstart;
  pi->ystart = ystart;
  pi->xend = xend;
  pi->yend = yend;
  pi->defaultpchg.prgord = prg;
  pi->defaultpchg.compnostart = 0;
  pi->defaultpchg.compnoend = pi->numcomps;
  pi->defaultpchg.rlvlnostart = 0;
  pi->defaultpchg.rlvlnoend = pi->maxrlvls;
  pi->defaultpchg.lyrnoend = pi->numlyrs;
  pi->valid = false;
}

void jpc_pi_destroy(jpc_pi_t *pi) {
  if (pi->picomps) {
    for (int i = 0; i < pi->numcomps; ++i) {
      jpc_picomp_destroy(&pi->picomps[i]);
    }
    zor_free(pi->picomps);
  }
  jpc_pchglist_destroy(pi->pchglist);
  zor_free(pi);
}

int jpc_pi_addpchg(jpc_pi_t *pi, jpc_pchg_t *pchg) {
  return jpc_pchglist_insert(pi->pchglist, -1, pchg);
}

void jpc_pi_init(jpc_pi_t *pi) {
  pi->pchg = nullptr;
  pi->pchgno = -1;
  pi->pktno = -1;
  pi->valid = false;
  pi->failed = false;
  pi->picomp = nullptr;
  pi->pirlvl = nullptr;
  for (int c = 0; c < pi->numcomps; ++c) {
    jpc_picomp_t *picomp = &pi->picomps[c];
    for (int r = 0; r < picomp->numrlvls; ++r) {
      jpc_pirlvl_t *pirlvl = &picomp->pirlvls[r];
      for (int p = 0; p < pirlvl->numprcs; ++p) {
        pirlvl->prclyrnos[p] = 0;
      }
    }
  }
}

int jpc_pi_cmptno(const jpc_pi_t *pi) {
  assert(pi->valid);
  return pi->compno;
}

int jpc_pi_rlvlno(const jpc_pi_t *pi) {
  assert(pi->valid);
  return pi->rlvlno;
}

int jpc_pi_prcno(const jpc_pi_t *pi) {
  assert(pi->valid);
  return pi->prcno;
}

int jpc_pi_lyrno(const jpc_pi_t *pi) {
  assert(pi->valid);
  return pi->lyrno;
}

int jpc_pi_prg(const jpc_pi_t *pi) {
  assert(pi->valid);
  return pi->pchg->prgord;
}

/******************************************************************************\
* Position-driven orders: shared geometry.
\******************************************************************************/

// The bounds under which the position arithmetic below is exact.
static int pi_checkgeometry(const jpc_pi_t *pi) {
  bool ok = pi->xstart >= 0 && pi->ystart >= 0 && pi->xend <= kMaxCoord && pi->yend <= kMaxCoord &&
            pi->picomps;
  for (int c = 0; ok && c < pi->numcomps; ++c) {
    const jpc_picomp_t *picomp = &pi->picomps[c];
    ok = picomp->hsamp >= 1 && picomp->vsamp >= 1 && picomp->numrlvls >= 0 &&
         picomp->numrlvls <= JPC_MAXRLVLS && (picomp->pirlvls || !picomp->numrlvls);
    for (int r = 0; ok && r < picomp->numrlvls; ++r) {
      const jpc_pirlvl_t *pirlvl = &picomp->pirlvls[r];
      ok = pirlvl->prcwidthexpn >= 0 && pirlvl->prcwidthexpn <= kMaxPrcExpn &&
           pirlvl->prcheightexpn >= 0 && pirlvl->prcheightexpn <= kMaxPrcExpn &&
           pirlvl->numprcs >= 0 && pirlvl->numhprcs >= 0;
    }
  }
  if (!ok) {
    zor_eprintf("error: inconsistent tile geometry in packet iterator\n");
    return -1;
  }
  return 0;
}

// The position steps: every position at which some precinct of components
// [c0, c1) starts is xstart or a multiple of hsamp * 2^(prcwidthexpn + rr) for
// one of its levels, so the steps are the greatest common divisors of those
// periods. (The smallest period is not enough once sampling factors other
// than powers of two are mixed.)
static int pi_setsteps(jpc_pi_t *pi, int c0, int c1) {
  int64_t xstep = 0;
  int64_t ystep = 0;
  for (int c = c0; c < c1; ++c) {
    const jpc_picomp_t *picomp = &pi->picomps[c];
    for (int r = 0; r < picomp->numrlvls; ++r) {
      const jpc_pirlvl_t *pirlvl = &picomp->pirlvls[r];
      int rr = picomp->numrlvls - 1 - r;
      xstep = std::gcd(xstep, shl(picomp->hsamp, pirlvl->prcwidthexpn + rr));
      ystep = std::gcd(ystep, shl(picomp->vsamp, pirlvl->prcheightexpn + rr));
    }
  }
  if (xstep <= 0 || ystep <= 0) {
    zor_eprintf("error: zero position step in packet iterator\n");
    return -1;
  }
  pi->xstep = xstep;
  pi->ystep = ystep;
  return 0;
}

// Whether a precinct of the current level starts at (x, y), as defined for
// the position-driven orders: at a multiple of the precinct period on the
// reference grid, or at the tile's first row or column when the tile does not
// begin on a precinct boundary. On a start, sets prcno; -1 when the precinct
// number falls outside the level.
static int pi_prcstart(jpc_pi_t *pi) {
  const jpc_picomp_t *picomp = pi->picomp;
  const jpc_pirlvl_t *pirlvl = pi->pirlvl;
  int rr = picomp->numrlvls - 1 - pi->rlvlno;
  int rpx = rr + pirlvl->prcwidthexpn;
  int rpy = rr + pirlvl->prcheightexpn;
  int64_t xdiv = shl(picomp->hsamp, rr);
  int64_t ydiv = shl(picomp->vsamp, rr);
  int64_t trx0 = ceildiv(pi->xstart, xdiv);
  int64_t try0 = ceildiv(pi->ystart, ydiv);
  bool xhit = (pi->x == pi->xstart && shl(trx0, rr) % shl(1, rpx) != 0) ||
              pi->x % shl(picomp->hsamp, rpx) == 0;
  bool yhit = (pi->y == pi->ystart && shl(try0, rr) % shl(1, rpy) != 0) ||
              pi->y % shl(picomp->vsamp, rpy) == 0;
  if (!xhit || !yhit) {
    return 0;
  }
  int64_t prchind =
      shr(ceildiv(pi->x, xdiv), pirlvl->prcwidthexpn) - shr(trx0, pirlvl->prcwidthexpn);
  int64_t prcvind =
      shr(ceildiv(pi->y, ydiv), pirlvl->prcheightexpn) - shr(try0, pirlvl->prcheightexpn);
  // Both indices are below 2^31 once checked, so the product fits.
  if (prchind < 0 || prchind >= pirlvl->numhprcs || prcvind < 0 || prcvind >= pirlvl->numprcs ||
      prcvind * pirlvl->numhprcs + prchind >= pirlvl->numprcs) {
    zor_eprintf("error: precinct number out of range in packet iterator\n");
    return -1;
  }
  pi->prcno = static_cast<int>(prcvind * pirlvl->numhprcs + prchind);
  return 1;
}

static int64_t nextpos(int64_t v, int64_t step) {
  return v + step - (v % step);
}

/******************************************************************************\
* Step functions, one per progression order. Each is a resumable loop nest:
* on a volume's first call the loops start afresh, afterwards they resume just
* behind the packet yielded last (the goto into the innermost body). Locals
* are declared up front so that the jump bypasses no initialisation. Each
* returns 0 for a packet, 1 when the volume is exhausted, -1 on failure.
\******************************************************************************/

static int pi_nextlrcp(jpc_pi_t *pi) {
  const jpc_pchg_t *pchg = pi->pchg;
  int *prclyrno;
  if (!pi->prgvolfirst) {
    goto skip;
  }
  pi->prgvolfirst = false;
  for (pi->lyrno = 0; pi->lyrno < pi->numlyrs && pi->lyrno < pchg->lyrnoend; ++pi->lyrno) {
    for (pi->rlvlno = pchg->rlvlnostart; pi->rlvlno < pi->maxrlvls && pi->rlvlno < pchg->rlvlnoend;
         ++pi->rlvlno) {
      for (pi->compno = pchg->compnostart;
           pi->compno < pi->numcomps && pi->compno < pchg->compnoend; ++pi->compno) {
        pi->picomp = &pi->picomps[pi->compno];
        if (pi->rlvlno >= pi->picomp->numrlvls) {
          continue;
        }
        pi->pirlvl = &pi->picomp->pirlvls[pi->rlvlno];
        for (pi->prcno = 0; pi->prcno < pi->pirlvl->numprcs; ++pi->prcno) {
          prclyrno = &pi->pirlvl->prclyrnos[pi->prcno];
          if (pi->lyrno >= *prclyrno) {
            *prclyrno = pi->lyrno + 1;
            return 0;
          }
        skip:;
        }
      }
    }
  }
  return 1;
}

static int pi_nextrlcp(jpc_pi_t *pi) {
  const jpc_pchg_t *pchg = pi->pchg;
  int *prclyrno;
  if (!pi->prgvolfirst) {
    goto skip;
  }
  pi->prgvolfirst = false;
  for (pi->rlvlno = pchg->rlvlnostart; pi->rlvlno < pi->maxrlvls && pi->rlvlno < pchg->rlvlnoend;
       ++pi->rlvlno) {
    for (pi->lyrno = 0; pi->lyrno < pi->numlyrs && pi->lyrno < pchg->lyrnoend; ++pi->lyrno) {
      for (pi->compno = pchg->compnostart;
           pi->compno < pi->numcomps && pi->compno < pchg->compnoend; ++pi->compno) {
        pi->picomp = &pi->picomps[pi->compno];
        if (pi->rlvlno >= pi->picomp->numrlvls) {
          continue;
        }
        pi->pirlvl = &pi->picomp->pirlvls[pi->rlvlno];
        for (pi->prcno = 0; pi->prcno < pi->pirlvl->numprcs; ++pi->prcno) {
          prclyrno = &pi->pirlvl->prclyrnos[pi->prcno];
          if (pi->lyrno >= *prclyrno) {
            *prclyrno = pi->lyrno + 1;
            return 0;
          }
        skip:;
        }
      }
    }
  }
  return 1;
}

static int pi_nextrpcl(jpc_pi_t *pi) {
  const jpc_pchg_t *pchg = pi->pchg;
  int *prclyrno;
  int hit;
  if (!pi->prgvolfirst) {
    goto skip;
  }
  pi->prgvolfirst = false;
  if (pi_checkgeometry(pi) || pi_setsteps(pi, 0, pi->numcomps)) {
    return -1;
  }
  for (pi->rlvlno = pchg->rlvlnostart; pi->rlvlno < pchg->rlvlnoend && pi->rlvlno < pi->maxrlvls;
       ++pi->rlvlno) {
    for (pi->y = pi->ystart; pi->y < pi->yend; pi->y = nextpos(pi->y, pi->ystep)) {
      for (pi->x = pi->xstart; pi->x < pi->xend; pi->x = nextpos(pi->x, pi->xstep)) {
        for (pi->compno = pchg->compnostart;
             pi->compno < pchg->compnoend && pi->compno < pi->numcomps; ++pi->compno) {
          pi->picomp = &pi->picomps[pi->compno];
          if (pi->rlvlno >= pi->picomp->numrlvls) {
            continue;
          }
          pi->pirlvl = &pi->picomp->pirlvls[pi->rlvlno];
          if (pi->pirlvl->numprcs == 0) {
            continue;
          }
          hit = pi_prcstart(pi);
          if (hit < 0) {
            return -1;
          }
          if (!hit) {
            continue;
          }
          for (pi->lyrno = 0; pi->lyrno < pi->numlyrs && pi->lyrno < pchg->lyrnoend; ++pi->lyrno) {
            prclyrno = &pi->pirlvl->prclyrnos[pi->prcno];
            if (pi->lyrno >= *prclyrno) {
              ++*prclyrno;
              return 0;
            }
          skip:;
          }
        }
      }
    }
  }
  return 1;
}

static int pi_nextpcrl(jpc_pi_t *pi) {
  const jpc_pchg_t *pchg = pi->pchg;
  int *prclyrno;
  int hit;
  if (!pi->prgvolfirst) {
    goto skip;
  }
  pi->prgvolfirst = false;
  if (pi_checkgeometry(pi) || pi_setsteps(pi, 0, pi->numcomps)) {
    return -1;
  }
  for (pi->y = pi->ystart; pi->y < pi->yend; pi->y = nextpos(pi->y, pi->ystep)) {
    for (pi->x = pi->xstart; pi->x < pi->xend; pi->x = nextpos(pi->x, pi->xstep)) {
      for (pi->compno = pchg->compnostart;
           pi->compno < pi->numcomps && pi->compno < pchg->compnoend; ++pi->compno) {
        pi->picomp = &pi->picomps[pi->compno];
        for (pi->rlvlno = pchg->rlvlnostart;
             pi->rlvlno < pi->picomp->numrlvls && pi->rlvlno < pchg->rlvlnoend; ++pi->rlvlno) {
          pi->pirlvl = &pi->picomp->pirlvls[pi->rlvlno];
          if (pi->pirlvl->numprcs == 0) {
            continue;
          }
          hit = pi_prcstart(pi);
          if (hit < 0) {
            return -1;
          }
          if (!hit) {
            continue;
          }
          for (pi->lyrno = 0; pi->lyrno < pi->numlyrs && pi->lyrno < pchg->lyrnoend; ++pi->lyrno) {
            prclyrno = &pi->pirlvl->prclyrnos[pi->prcno];
            if (pi->lyrno >= *prclyrno) {
              ++*prclyrno;
              return 0;
            }
          skip:;
          }
        }
      }
    }
  }
  return 1;
}

static int pi_nextcprl(jpc_pi_t *pi) {
  const jpc_pchg_t *pchg = pi->pchg;
  int *prclyrno;
  int hit;
  if (!pi->prgvolfirst) {
    goto skip;
  }
  pi->prgvolfirst = false;
  if (pi_checkgeometry(pi)) {
    return -1;
  }
  for (pi->compno = pchg->compnostart; pi->compno < pchg->compnoend && pi->compno < pi->numcomps;
       ++pi->compno) {
    pi->picomp = &pi->picomps[pi->compno];
    if (pi_setsteps(pi, pi->compno, pi->compno + 1)) {
      return -1;
    }
    for (pi->y = pi->ystart; pi->y < pi->yend; pi->y = nextpos(pi->y, pi->ystep)) {
      for (pi->x = pi->xstart; pi->x < pi->xend; pi->x = nextpos(pi->x, pi->xstep)) {
        for (pi->rlvlno = pchg->rlvlnostart;
             pi->rlvlno < pi->picomp->numrlvls && pi->rlvlno < pchg->rlvlnoend; ++pi->rlvlno) {
          pi->pirlvl = &pi->picomp->pirlvls[pi->rlvlno];
          if (pi->pirlvl->numprcs == 0) {
            continue;
          }
          hit = pi_prcstart(pi);
          if (hit < 0) {
            return -1;
          }
          if (!hit) {
            continue;
          }
          for (pi->lyrno = 0; pi->lyrno < pi->numlyrs && pi->lyrno < pchg->lyrnoend; ++pi->lyrno) {
            prclyrno = &pi->pirlvl->prclyrnos[pi->prcno];
            if (pi->lyrno >= *prclyrno) {
              ++*prclyrno;
              return 0;
            }
          skip:;
          }
        }
      }
    }
  }
  return 1;
}

int jpc_pi_next(jpc_pi_t *pi) {
  if (pi->failed) {
    return -1;
  }
  for (;;) {
    pi->valid = false;
    if (!pi->pchg) {
      int numpchgs = jpc_pchglist_numpchgs(pi->pchglist);
      if (pi->pchgno > numpchgs) {
        return 1;
      }
      ++pi->pchgno;
      pi->compno = 0;
      pi->rlvlno = 0;
      pi->prcno = 0;
      pi->lyrno = 0;
      pi->prgvolfirst = true;
      if (pi->pchgno < numpchgs) {
        pi->pchg = jpc_pchglist_get(pi->pchglist, pi->pchgno);
      } else if (pi->pchgno == numpchgs) {
        pi->pchg = &pi->defaultpchg;
      } else {
        return 1;
      }
    }
    int ret;
    switch (pi->pchg->prgord) {
      case JPC_PRG_LRCP:
        ret = pi_nextlrcp(pi);
        break;
      case JPC_PRG_RLCP:
        ret = pi_nextrlcp(pi);
        break;
      case JPC_PRG_RPCL:
        ret = pi_nextrpcl(pi);
        break;
      case JPC_PRG_PCRL:
        ret = pi_nextpcrl(pi);
        break;
      case JPC_PRG_CPRL:
        ret = pi_nextcprl(pi);
        break;
      default:
        ret = 1;
        break;
    }
    if (ret == 0) {
      pi->valid = true;
      ++pi->pktno;
      return 0;
    }
    pi->pchg = nullptr;
    if (ret < 0) {
      pi->failed = true;
      return -1;
    }
  }
}
