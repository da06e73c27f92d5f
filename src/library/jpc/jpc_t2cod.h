// The packet iterator: yields the (component, resolution level, precinct,
// layer) of each packet of a tile in code-stream order, following the tile's
// progression order and its progression changes.
#ifndef ZORVIK_JPC_JPC_T2COD_H
#define ZORVIK_JPC_JPC_T2COD_H

#include <cstdint>

#include "jpc/jpc_cs.h"

struct jpc_pchglist_t {
  int numpchgs;
  int maxpchgs;
  jpc_pchg_t **pchgs;  // owned entries
};

// One resolution level of one component.
struct jpc_pirlvl_t {
  int numprcs;       // may be 0
  int *prclyrnos;    // per precinct, the next layer not yet yielded (owned)
  int prcwidthexpn;  // precinct size exponents in the level's coordinates
  int prcheightexpn;
  int numhprcs;  // precincts per row
  // The smallest of prclyrnos and how many precincts have it, kept by the
  // iterator (jpc_pi_init sets them).
  int minlyrno;
  int nummin;
};

// A precinct of a position-driven volume waiting for its turn: its start on
// the reference grid, its level and component, and its number.
struct jpc_piprc_t {
  int64_t y, x;
  int compno, rlvlno;
  int prcno;
};

struct jpc_picomp_t {
  int numrlvls;
  jpc_pirlvl_t *pirlvls;  // owned, numrlvls entries
  int hsamp;
  int vsamp;
};

struct jpc_pi_t {
  // Set by the creator.
  int numlyrs;
  int numcomps;
  jpc_picomp_t *picomps;  // owned, numcomps entries
  int maxrlvls;
  int64_t xstart, ystart, xend, yend;  // the tile on the reference grid
  jpc_pchglist_t *pchglist;
  jpc_pchg_t defaultpchg;  // the tile's own progression, run last

  // Current position.
  int compno, rlvlno, prcno, lyrno;
  jpc_picomp_t *picomp;
  jpc_pirlvl_t *pirlvl;
  int64_t x, y;
  int64_t xstep, ystep;

  jpc_pchg_t *pchg;  // current progression volume, or null
  int pchgno;
  bool prgvolfirst;  // the volume has not yielded yet: start its loops afresh
  bool valid;        // a packet is current
  bool failed;       // the geometry proved inconsistent; nothing more is yielded
  bool ownstarted;   // the tile's own progression has begun: changes appended now come too late
  int pktno;

  // Where a volume's walk stands, apart from the packet yielded: the layer,
  // level, component and precinct to look at next, and whether the walk is
  // inside that level's precincts.
  int curlyrno, currlvlno, curcompno, curprcno;
  bool inlevel;

  // For each level, a tree over the components (treecap leaves) of the
  // smallest next layer of their precincts, INT_MAX where a component has no
  // precinct at that level: it finds the next component with a packet due
  // without visiting those that have none (owned, made by jpc_pi_init).
  int *mintrees;
  int treecap;
  // Components without levels among the first c (numcomps + 1 entries).
  int *nolvls;

  // The precincts of a position-driven volume, a heap in the volume's order
  // (owned), and the one whose layers are being yielded.
  jpc_piprc_t *heap;
  int heapsize;
  int heapmax;
  jpc_piprc_t curprc;
  bool incurprc;
};

jpc_pi_t *jpc_pi_create0(void);
// The coders build a tile's iterator in three steps: the components, each
// component's sampling and levels, then the tile. Each step returns 0, or -1
// when memory runs out (the caller then destroys the iterator).
jpc_pi_t *jpc_pi_create(int numcomps);
int jpc_pi_initcomp(jpc_pi_t *pi, int compno, int hsamp, int vsamp, int numrlvls);
// Level rlvlno of component compno, after the levels before it.
int jpc_pi_initrlvl(jpc_pi_t *pi, int compno, int rlvlno, int numprcs, int prcwidthexpn,
                    int prcheightexpn, int numhprcs);
// The tile's layers, progression and rectangle; the default progression
// volume covers everything.
void jpc_pi_inittile(jpc_pi_t *pi, int numlyrs, int prg, int64_t xstart, int64_t ystart,
                     int64_t xend, int64_t yend);
void jpc_pi_destroy(jpc_pi_t *pi);
// Appends a progression change, taking ownership; 0 or -1.
int jpc_pi_addpchg(jpc_pi_t *pi, jpc_pchg_t *pchg);
void jpc_pi_init(jpc_pi_t *pi);
// 0 when a packet is current, 1 when the tile has no more packets, -1 (with a
// message) when the tile's geometry makes the order undefined.
int jpc_pi_next(jpc_pi_t *pi);

int jpc_pi_cmptno(const jpc_pi_t *pi);
int jpc_pi_rlvlno(const jpc_pi_t *pi);
int jpc_pi_prcno(const jpc_pi_t *pi);
int jpc_pi_lyrno(const jpc_pi_t *pi);
int jpc_pi_prg(const jpc_pi_t *pi);

void jpc_picomp_destroy(jpc_picomp_t *picomp);
void pirlvl_destroy(jpc_pirlvl_t *pirlvl);

jpc_pchglist_t *jpc_pchglist_create(void);
// A negative pchgno appends; otherwise later entries move up. 0 or -1.
int jpc_pchglist_insert(jpc_pchglist_t *list, int pchgno, jpc_pchg_t *pchg);
jpc_pchg_t *jpc_pchglist_remove(jpc_pchglist_t *list, int pchgno);
jpc_pchg_t *jpc_pchglist_get(jpc_pchglist_t *list, int pchgno);
int jpc_pchglist_numpchgs(const jpc_pchglist_t *list);
jpc_pchglist_t *jpc_pchglist_copy(const jpc_pchglist_t *list);
void jpc_pchglist_destroy(jpc_pchglist_t *list);
jpc_pchg_t *jpc_pchg_copy(const jpc_pchg_t *pchg);
void jpc_pchg_destroy(jpc_pchg_t *pchg);

#endif
