#include "jpc/jpc_t2cod.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>

#include "zorvik/zor_debug.h"
#include "zorvik/zor_malloc.h"

// Position arithmetic runs in 64 bits. Reference-grid coordinates are below
// 2^32 + 1 and exponents are bounded (see pi_pairok), so every value either
// fits exactly or exceeds the grid by far; shifts and products saturate at
// 2^62, which leaves every comparison with the grid unchanged.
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

static int64_t mulsat(int64_t a, int64_t b) {
  if (a == 0 || b == 0) {
    return 0;
  }
  return a > kSatur / b ? kSatur : a * b;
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
  zor_free(pi->mintrees);
  zor_free(pi->nolvls);
  zor_free(pi->heap);
  zor_free(pi);
}

int jpc_pi_addpchg(jpc_pi_t *pi, jpc_pchg_t *pchg) {
  return jpc_pchglist_insert(pi->pchglist, -1, pchg);
}

/******************************************************************************\
* The trees of next layers. Leaf c of level r's tree holds the smallest
* next layer of component c's precincts at that level; an inner node the
* smaller of its children. A walk finds the next component with a packet due
* in time logarithmic in the number of components, so that components and
* levels without precincts, or with nothing left, cost nothing to pass over.
\******************************************************************************/

static int *pi_tree(const jpc_pi_t *pi, int rlvlno) {
  return pi->mintrees + static_cast<ptrdiff_t>(rlvlno) * 2 * pi->treecap;
}

static void pi_treeset(jpc_pi_t *pi, int rlvlno, int compno, int value) {
  int *t = pi_tree(pi, rlvlno);
  int i = pi->treecap + compno;
  t[i] = value;
  for (i >>= 1; i >= 1; i >>= 1) {
    const int v = std::min(t[2 * i], t[2 * i + 1]);
    if (t[i] == v) {
      break;
    }
    t[i] = v;
  }
}

// The first component in [lo, hi) whose leaf is at most limit, or -1.
static int pi_treefind(const int *t, int node, int nlo, int nhi, int lo, int hi, int limit) {
  if (nhi <= lo || nlo >= hi || t[node] > limit) {
    return -1;
  }
  if (nhi - nlo == 1) {
    return nlo;
  }
  const int mid = (nlo + nhi) / 2;
  const int c = pi_treefind(t, 2 * node, nlo, mid, lo, hi, limit);
  return c >= 0 ? c : pi_treefind(t, 2 * node + 1, mid, nhi, lo, hi, limit);
}

static int pi_findcomp(const jpc_pi_t *pi, int rlvlno, int lo, int hi, int limit) {
  if (lo >= hi) {
    return -1;
  }
  return pi_treefind(pi_tree(pi, rlvlno), 1, 0, pi->treecap, lo, hi, limit);
}

// The smallest leaf in [lo, hi), or INT_MAX.
static int pi_treemin(const int *t, int node, int nlo, int nhi, int lo, int hi) {
  if (nhi <= lo || nlo >= hi) {
    return INT_MAX;
  }
  if (lo <= nlo && nhi <= hi) {
    return t[node];
  }
  const int mid = (nlo + nhi) / 2;
  return std::min(pi_treemin(t, 2 * node, nlo, mid, lo, hi),
                  pi_treemin(t, 2 * node + 1, mid, nhi, lo, hi));
}

// The smallest next layer of the precincts of levels [r0, r1) and
// components [c0, c1), or INT_MAX when they have none.
static int pi_rangemin(const jpc_pi_t *pi, int r0, int r1, int c0, int c1) {
  int v = INT_MAX;
  for (int r = r0; r < r1 && c0 < c1; ++r) {
    v = std::min(v, pi_treemin(pi_tree(pi, r), 1, 0, pi->treecap, c0, c1));
  }
  return v;
}

// Moves a precinct's next layer on to lyrno and keeps the level's smallest
// one up to date. The precincts of a level that a volume covers all start it
// at the same layer, so the rescan happens only once all of them have moved.
static void pi_setprclyrno(jpc_pi_t *pi, int compno, int rlvlno, int prcno, int lyrno) {
  jpc_pirlvl_t *pirlvl = &pi->picomps[compno].pirlvls[rlvlno];
  const int old = pirlvl->prclyrnos[prcno];
  pirlvl->prclyrnos[prcno] = lyrno;
  if (old != pirlvl->minlyrno || lyrno <= old || --pirlvl->nummin > 0) {
    return;
  }
  int m = INT_MAX;
  int n = 0;
  for (int p = 0; p < pirlvl->numprcs; ++p) {
    const int v = pirlvl->prclyrnos[p];
    if (v < m) {
      m = v;
      n = 1;
    } else if (v == m) {
      ++n;
    }
  }
  pirlvl->minlyrno = m;
  pirlvl->nummin = n;
  pi_treeset(pi, rlvlno, compno, m);
}

void jpc_pi_init(jpc_pi_t *pi) {
  pi->pchg = nullptr;
  pi->pchgno = -1;
  pi->pktno = -1;
  pi->valid = false;
  pi->failed = false;
  pi->ownstarted = false;
  pi->picomp = nullptr;
  pi->pirlvl = nullptr;
  pi->heapsize = 0;
  pi->incurprc = false;
  for (int c = 0; c < pi->numcomps; ++c) {
    jpc_picomp_t *picomp = &pi->picomps[c];
    for (int r = 0; r < picomp->numrlvls; ++r) {
      jpc_pirlvl_t *pirlvl = &picomp->pirlvls[r];
      for (int p = 0; p < pirlvl->numprcs; ++p) {
        pirlvl->prclyrnos[p] = 0;
      }
      pirlvl->minlyrno = 0;
      pirlvl->nummin = pirlvl->numprcs;
    }
  }
  zor_free(pi->mintrees);
  zor_free(pi->nolvls);
  pi->mintrees = nullptr;
  pi->nolvls = nullptr;
  int cap = 1;
  while (cap < pi->numcomps) {
    cap <<= 1;
  }
  pi->treecap = cap;
  const int numrlvls = std::clamp(pi->maxrlvls, 0, JPC_MAXRLVLS);
  pi->mintrees = static_cast<int *>(
      zor_malloc(sizeof(int) * static_cast<size_t>(std::max(numrlvls, 1)) * 2 * cap));
  pi->nolvls =
      static_cast<int *>(zor_malloc(sizeof(int) * (static_cast<size_t>(pi->numcomps) + 1)));
  if (!pi->mintrees || !pi->nolvls) {
    zor_eprintf("error: out of memory in packet iterator\n");
    pi->failed = true;
    return;
  }
  pi->nolvls[0] = 0;
  for (int c = 0; c < pi->numcomps; ++c) {
    pi->nolvls[c + 1] = pi->nolvls[c] + (pi->picomps[c].numrlvls <= 0);
  }
  for (int r = 0; r < numrlvls; ++r) {
    int *t = pi_tree(pi, r);
    for (int c = 0; c < cap; ++c) {
      const jpc_picomp_t *picomp = c < pi->numcomps ? &pi->picomps[c] : nullptr;
      t[cap + c] = picomp && r < picomp->numrlvls && picomp->pirlvls[r].numprcs > 0 ? 0 : INT_MAX;
    }
    for (int i = cap - 1; i >= 1; --i) {
      t[i] = std::min(t[2 * i], t[2 * i + 1]);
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
* Step functions, one per kind of progression order. Each resumes the
* volume's walk where the last packet left it (or starts it afresh on the
* volume's first call) and returns 0 for a packet, 1 when the volume is
* exhausted, -1 on failure.
\******************************************************************************/

namespace {

// The bounds of the current volume.
struct Vol {
  int numlyrs, r0, r1, c0, c1;
};

Vol pi_vol(const jpc_pi_t *pi) {
  const jpc_pchg_t *v = pi->pchg;
  Vol vol;
  vol.numlyrs = std::min(pi->numlyrs, v->lyrnoend);
  vol.r0 = std::max(v->rlvlnostart, 0);
  vol.r1 = std::min({pi->maxrlvls, v->rlvlnoend, JPC_MAXRLVLS});
  vol.c0 = std::max(v->compnostart, 0);
  vol.c1 = std::min(pi->numcomps, v->compnoend);
  return vol;
}

void pi_yield(jpc_pi_t *pi, int compno, int rlvlno, int prcno, int lyrno) {
  pi->compno = compno;
  pi->rlvlno = rlvlno;
  pi->prcno = prcno;
  pi->lyrno = lyrno;
  pi->picomp = &pi->picomps[compno];
  pi->pirlvl = &pi->picomp->pirlvls[rlvlno];
}

// Yields the next precinct of the current level and component that is due
// in layer curlyrno (LRCP and RLCP), moving its next layer on; false when
// the level has none left.
bool pi_levelnext(jpc_pi_t *pi) {
  const int c = pi->curcompno;
  const int r = pi->currlvlno;
  const int l = pi->curlyrno;
  const jpc_pirlvl_t *pirlvl = &pi->picomps[c].pirlvls[r];
  while (pi->curprcno < pirlvl->numprcs) {
    const int p = pi->curprcno++;
    if (pirlvl->prclyrnos[p] <= l) {
      pi_yield(pi, c, r, p, l);
      pi_setprclyrno(pi, c, r, p, l + 1);
      return true;
    }
  }
  return false;
}

// Layer, level, component, precinct.
int pi_nextlrcp(jpc_pi_t *pi) {
  const Vol v = pi_vol(pi);
  if (pi->prgvolfirst) {
    pi->prgvolfirst = false;
    pi->curlyrno = pi_rangemin(pi, v.r0, v.r1, v.c0, v.c1);
    pi->currlvlno = v.r0;
    pi->curcompno = v.c0;
    pi->inlevel = false;
  }
  for (;;) {
    if (pi->curlyrno >= v.numlyrs) {
      return 1;
    }
    if (pi->inlevel) {
      if (pi_levelnext(pi)) {
        return 0;
      }
      pi->inlevel = false;
      ++pi->curcompno;
    }
    if (pi->currlvlno < v.r1) {
      const int c = pi_findcomp(pi, pi->currlvlno, pi->curcompno, v.c1, pi->curlyrno);
      if (c >= 0) {
        pi->curcompno = c;
        pi->curprcno = 0;
        pi->inlevel = true;
      } else {
        ++pi->currlvlno;
        pi->curcompno = v.c0;
      }
      continue;
    }
    // The layer is done; layers for which nothing is due are passed over.
    pi->curlyrno = std::max(pi->curlyrno + 1, pi_rangemin(pi, v.r0, v.r1, v.c0, v.c1));
    pi->currlvlno = v.r0;
    pi->curcompno = v.c0;
  }
}

// Level, layer, component, precinct.
int pi_nextrlcp(jpc_pi_t *pi) {
  const Vol v = pi_vol(pi);
  if (pi->prgvolfirst) {
    pi->prgvolfirst = false;
    pi->currlvlno = v.r0;
    pi->curlyrno = v.r0 < v.r1 ? pi_rangemin(pi, v.r0, v.r0 + 1, v.c0, v.c1) : INT_MAX;
    pi->curcompno = v.c0;
    pi->inlevel = false;
  }
  for (;;) {
    if (pi->currlvlno >= v.r1) {
      return 1;
    }
    if (pi->inlevel) {
      if (pi_levelnext(pi)) {
        return 0;
      }
      pi->inlevel = false;
      ++pi->curcompno;
    }
    const int r = pi->currlvlno;
    if (pi->curlyrno < v.numlyrs) {
      const int c = pi_findcomp(pi, r, pi->curcompno, v.c1, pi->curlyrno);
      if (c >= 0) {
        pi->curcompno = c;
        pi->curprcno = 0;
        pi->inlevel = true;
        continue;
      }
      pi->curlyrno = std::max(pi->curlyrno + 1, pi_rangemin(pi, r, r + 1, v.c0, v.c1));
      pi->curcompno = v.c0;
      continue;
    }
    ++pi->currlvlno;
    pi->curcompno = v.c0;
    pi->curlyrno = pi->currlvlno < v.r1
                       ? pi_rangemin(pi, pi->currlvlno, pi->currlvlno + 1, v.c0, v.c1)
                       : INT_MAX;
  }
}

/******************************************************************************\
* Position-driven orders. A precinct of level r of component c starts on the
* reference grid at a multiple of its period hsamp * 2^(PPx + NL - r) across
* (likewise down), or at the tile's first column (row) when the level's first
* column (row) is not on its precinct grid. Rather than stepping through the
* grid's positions, the walk takes the precincts themselves, in the order of
* their starts: a heap holds the next precinct of each level and component
* that the volume covers and that has layers left, so positions where no
* precinct starts cost nothing.
\******************************************************************************/

int pi_geomfail() {
  zor_eprintf("error: inconsistent tile geometry in packet iterator\n");
  return -1;
}

int pi_rangefail() {
  zor_eprintf("error: precinct number out of range in packet iterator\n");
  return -1;
}

// The start of precinct column (or row) k of a level: n the number of
// level samples per reference-grid step there (hsamp << rr), e the precinct
// exponent, t0 the tile's first position.
int64_t pi_prcstart(int64_t t0, int64_t n, int e, int64_t k) {
  const int64_t lvl0 = ceildiv(t0, n);
  if (k == 0 && (lvl0 & ((int64_t{1} << e) - 1)) != 0) {
    return t0;
  }
  return mulsat((lvl0 >> e) + k, shl(n, e));
}

// The number of precinct columns (or rows) of a level over [t0, t1).
int64_t pi_prccount(int64_t t0, int64_t t1, int64_t n, int e) {
  const int64_t lvl0 = ceildiv(t0, n);
  const int64_t lvl1 = ceildiv(t1, n);
  if (lvl1 <= lvl0) {
    return 0;
  }
  return ceildiv(lvl1, int64_t{1} << e) - (lvl0 >> e);
}

// Checks a level that a position-driven volume is to walk: parameters the
// position arithmetic can take, and precinct counts that match the tile.
int pi_pairok(const jpc_pi_t *pi, int compno, int rlvlno) {
  const jpc_picomp_t *picomp = &pi->picomps[compno];
  const jpc_pirlvl_t *pirlvl = &picomp->pirlvls[rlvlno];
  if (picomp->hsamp < 1 || picomp->vsamp < 1 || picomp->numrlvls > JPC_MAXRLVLS ||
      pirlvl->prcwidthexpn < 0 || pirlvl->prcwidthexpn > kMaxPrcExpn || pirlvl->prcheightexpn < 0 ||
      pirlvl->prcheightexpn > kMaxPrcExpn || pirlvl->numhprcs < 0) {
    return pi_geomfail();
  }
  const int rr = picomp->numrlvls - 1 - rlvlno;
  const int64_t nh =
      pi_prccount(pi->xstart, pi->xend, shl(picomp->hsamp, rr), pirlvl->prcwidthexpn);
  const int64_t nv =
      pi_prccount(pi->ystart, pi->yend, shl(picomp->vsamp, rr), pirlvl->prcheightexpn);
  if (nh != pirlvl->numhprcs || nh * nv != pirlvl->numprcs) {
    return pi_rangefail();
  }
  return 0;
}

// Sets the start of precinct prc->prcno.
void pi_place(const jpc_pi_t *pi, jpc_piprc_t *prc) {
  const jpc_picomp_t *picomp = &pi->picomps[prc->compno];
  const jpc_pirlvl_t *pirlvl = &picomp->pirlvls[prc->rlvlno];
  const int rr = picomp->numrlvls - 1 - prc->rlvlno;
  const int h = prc->prcno % pirlvl->numhprcs;
  const int v = prc->prcno / pirlvl->numhprcs;
  prc->x = pi_prcstart(pi->xstart, shl(picomp->hsamp, rr), pirlvl->prcwidthexpn, h);
  prc->y = pi_prcstart(pi->ystart, shl(picomp->vsamp, rr), pirlvl->prcheightexpn, v);
}

// Whether precinct a comes after precinct b in the order prg.
bool pi_after(int prg, const jpc_piprc_t &a, const jpc_piprc_t &b) {
  int64_t ka[4], kb[4];
  switch (prg) {
    case JPC_PRG_RPCL:
      ka[0] = a.rlvlno, ka[1] = a.y, ka[2] = a.x, ka[3] = a.compno;
      kb[0] = b.rlvlno, kb[1] = b.y, kb[2] = b.x, kb[3] = b.compno;
      break;
    case JPC_PRG_PCRL:
      ka[0] = a.y, ka[1] = a.x, ka[2] = a.compno, ka[3] = a.rlvlno;
      kb[0] = b.y, kb[1] = b.x, kb[2] = b.compno, kb[3] = b.rlvlno;
      break;
    default:  // CPRL
      ka[0] = a.compno, ka[1] = a.y, ka[2] = a.x, ka[3] = a.rlvlno;
      kb[0] = b.compno, kb[1] = b.y, kb[2] = b.x, kb[3] = b.rlvlno;
      break;
  }
  return std::lexicographical_compare(kb, kb + 4, ka, ka + 4);
}

void pi_push(jpc_pi_t *pi, const jpc_piprc_t &prc) {
  const int prg = pi->pchg->prgord;
  pi->heap[pi->heapsize++] = prc;
  std::push_heap(pi->heap, pi->heap + pi->heapsize,
                 [prg](const jpc_piprc_t &a, const jpc_piprc_t &b) { return pi_after(prg, a, b); });
}

jpc_piprc_t pi_pop(jpc_pi_t *pi) {
  const int prg = pi->pchg->prgord;
  std::pop_heap(pi->heap, pi->heap + pi->heapsize,
                [prg](const jpc_piprc_t &a, const jpc_piprc_t &b) { return pi_after(prg, a, b); });
  return pi->heap[--pi->heapsize];
}

// Fills the heap with the first precinct of every level and component of
// the volume that has layers left.
int pi_startpositions(jpc_pi_t *pi, const Vol &v) {
  if (pi->xstart < 0 || pi->ystart < 0 || pi->xend > kMaxCoord || pi->yend > kMaxCoord ||
      !pi->picomps) {
    return pi_geomfail();
  }
  if (pi->pchg->prgord == JPC_PRG_CPRL && v.c0 < v.c1 && pi->nolvls[v.c1] != pi->nolvls[v.c0]) {
    zor_eprintf("error: zero position step in packet iterator\n");
    return -1;
  }
  pi->heapsize = 0;
  pi->incurprc = false;
  for (int r = v.r0; r < v.r1; ++r) {
    for (int c = v.c0; (c = pi_findcomp(pi, r, c, v.c1, v.numlyrs - 1)) >= 0; ++c) {
      if (pi_pairok(pi, c, r)) {
        return -1;
      }
      if (pi->heapsize == pi->heapmax) {
        const int max = std::max(64, 2 * pi->heapmax);
        auto *heap = static_cast<jpc_piprc_t *>(
            zor_realloc(pi->heap, sizeof(jpc_piprc_t) * static_cast<size_t>(max)));
        if (!heap) {
          zor_eprintf("error: out of memory in packet iterator\n");
          return -1;
        }
        pi->heap = heap;
        pi->heapmax = max;
      }
      jpc_piprc_t prc{0, 0, c, r, 0};
      pi_place(pi, &prc);
      if (prc.x >= pi->xend || prc.y >= pi->yend) {
        return pi_rangefail();
      }
      pi_push(pi, prc);
    }
  }
  return 0;
}

int pi_nextpos(jpc_pi_t *pi) {
  const Vol v = pi_vol(pi);
  if (pi->prgvolfirst) {
    pi->prgvolfirst = false;
    if (pi_startpositions(pi, v)) {
      return -1;
    }
  }
  for (;;) {
    if (pi->incurprc) {
      jpc_piprc_t *prc = &pi->curprc;
      const jpc_pirlvl_t *pirlvl = &pi->picomps[prc->compno].pirlvls[prc->rlvlno];
      const int l = pirlvl->prclyrnos[prc->prcno];
      if (l < v.numlyrs) {
        pi_yield(pi, prc->compno, prc->rlvlno, prc->prcno, l);
        pi_setprclyrno(pi, prc->compno, prc->rlvlno, prc->prcno, l + 1);
        return 0;
      }
      pi->incurprc = false;
      // The level's next precinct takes its place in the queue.
      if (prc->prcno + 1 < pirlvl->numprcs) {
        jpc_piprc_t next = *prc;
        ++next.prcno;
        pi_place(pi, &next);
        if (next.x >= pi->xend || next.y >= pi->yend) {
          return pi_rangefail();
        }
        pi_push(pi, next);
      }
    }
    if (pi->heapsize == 0) {
      return 1;
    }
    pi->curprc = pi_pop(pi);
    pi->incurprc = true;
  }
}

}  // namespace

int jpc_pi_next(jpc_pi_t *pi) {
  if (pi->failed) {
    return -1;
  }
  for (;;) {
    pi->valid = false;
    if (!pi->pchg) {
      // The tile's own progression covers every packet: once it has run,
      // nothing is left, and changes appended since come too late.
      if (pi->ownstarted) {
        return 1;
      }
      ++pi->pchgno;
      pi->compno = 0;
      pi->rlvlno = 0;
      pi->prcno = 0;
      pi->lyrno = 0;
      pi->prgvolfirst = true;
      if (pi->pchgno < jpc_pchglist_numpchgs(pi->pchglist)) {
        pi->pchg = jpc_pchglist_get(pi->pchglist, pi->pchgno);
      } else {
        pi->pchg = &pi->defaultpchg;
        pi->ownstarted = true;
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
      case JPC_PRG_PCRL:
      case JPC_PRG_CPRL:
        ret = pi_nextpos(pi);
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
