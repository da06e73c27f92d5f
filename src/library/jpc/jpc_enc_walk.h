// A walk over the precincts of an encoder tile, shared by tier-1, tier-2 and
// rate allocation so the nesting of components, levels, bands and precincts
// is written once.
#ifndef ZORVIK_JPC_ENC_WALK_H
#define ZORVIK_JPC_ENC_WALK_H

#include <cstdint>

#include "jpc/jpc_enc.h"

struct jpc_enc_prcref_t {
  int32_t cmptno;
  int32_t rlvlno;
  uint32_t bandno;
  uint32_t prcno;
  jpc_enc_tcmpt_t *tcmpt;
  jpc_enc_band_t *band;
  jpc_enc_prc_t *prc;
};

// Calls fn(ref) for every precinct of every non-empty band of the tile, in
// component, level, band and precinct order; a non-zero result of fn ends the
// walk and is returned.
template <typename Fn>
int jpc_enc_forprcs(jpc_enc_tile_t *tile, Fn fn) {
  for (int32_t c = 0; c < tile->numtcmpts; ++c) {
    jpc_enc_tcmpt_t *tcmpt = &tile->tcmpts[c];
    for (int32_t r = 0; r < tcmpt->numrlvls; ++r) {
      jpc_enc_rlvl_t *rlvl = &tcmpt->rlvls[r];
      if (!rlvl->bands) {
        continue;
      }
      for (uint32_t b = 0; b < rlvl->numbands; ++b) {
        jpc_enc_band_t *band = &rlvl->bands[b];
        if (!band->data) {
          continue;
        }
        for (uint32_t p = 0; p < rlvl->numprcs; ++p) {
          if (int ret = fn(jpc_enc_prcref_t{c, r, b, p, tcmpt, band, &band->prcs[p]})) {
            return ret;
          }
        }
      }
    }
  }
  return 0;
}

#endif
