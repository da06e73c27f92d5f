// Rate allocation: post-compression rate-distortion optimisation of the
// current tile's layers. Each code block's truncation points are reduced to
// the lower convex hull of its rate-distortion curve; each layer's slope
// threshold is found by bisection, measuring a candidate by writing the
// layer's packets into a scratch stream. Code blocks are never coded again:
// a trial only rewrites packets from the passes tier-1 recorded.
#include "jpc/jpc_enc_rate.h"

#include <cassert>
#include <cfloat>
#include <cstdio>

#include "jpc/jpc_enc_walk.h"
#include "jpc/jpc_t2enc.h"
#include "zorvik/zor_debug.h"

namespace {

// Calls fn(cblk) for every code block of the tile.
template <typename Fn>
void forcblks(jpc_enc_tile_t *tile, Fn fn) {
  jpc_enc_forprcs(tile, [&](const jpc_enc_prcref_t &ref) {
    for (uint32_t k = 0; k < ref.prc->numcblks; ++k) {
      fn(&ref.prc->cblks[k]);
    }
    return 0;
  });
}

// Gives layer lyrno to the passes from curpass up to the last one whose slope
// reaches thresh, and no layer to the rest. Passes off the hull (slope 0 or
// -1) thus travel with the next hull pass after them.
void assignlayer(jpc_enc_tile_t *tile, int lyrno, double thresh, bool assign) {
  forcblks(tile, [&](jpc_enc_cblk_t *cblk) {
    if (!cblk->curpass) {
      return;
    }
    jpc_enc_pass_t *end = cblk->passes + cblk->numpasses;
    jpc_enc_pass_t *last = nullptr;
    if (assign) {
      for (jpc_enc_pass_t *pass = cblk->curpass; pass != end; ++pass) {
        if (pass->rdslope >= thresh) {
          last = pass;
        }
      }
    }
    for (jpc_enc_pass_t *pass = cblk->curpass; pass != end; ++pass) {
      pass->lyrno = (last && pass <= last) ? lyrno : -1;
    }
  });
}

// Every packet of one layer, in component, level and precinct order.
int writelayer(jpc_enc_t *enc, zor_stream_t *out, int lyrno) {
  jpc_enc_tile_t *tile = enc->curtile;
  for (int32_t c = 0; c < tile->numtcmpts; ++c) {
    jpc_enc_tcmpt_t *tcmpt = &tile->tcmpts[c];
    for (int32_t r = 0; r < tcmpt->numrlvls; ++r) {
      jpc_enc_rlvl_t *rlvl = &tcmpt->rlvls[r];
      if (!rlvl->bands) {
        continue;
      }
      for (uint32_t p = 0; p < rlvl->numprcs; ++p) {
        if (jpc_enc_encpkt(enc, out, c, r, static_cast<int>(p), lyrno)) {
          return -1;
        }
      }
    }
  }
  return 0;
}

// Writes layer lyrno as threshold thresh would make it and leaves its
// cumulative size in *pos; the coding state and the scratch stream are put
// back afterwards. -1 on failure.
int trylayer(jpc_enc_t *enc, zor_stream_t *scratch, int lyrno, double thresh, int64_t *pos) {
  jpc_save_t2state(enc);
  int64_t mark = zor_stream_tell(scratch);
  assignlayer(enc->curtile, lyrno, thresh, true);
  if (mark < 0 || writelayer(enc, scratch, lyrno)) {
    jpc_restore_t2state(enc);
    return -1;
  }
  *pos = zor_stream_tell(scratch);
  jpc_restore_t2state(enc);
  return zor_stream_seek(scratch, mark, SEEK_SET) < 0 ? -1 : 0;
}

// One layer: the smallest threshold whose cumulative size fits the budget,
// or -1.0 (every remaining pass) for an unlimited budget. 1 when a threshold
// was found, 0 when none fits, -1 on failure.
int searchlayer(jpc_enc_t *enc, zor_stream_t *scratch, int lyrno, uint32_t budget, double mnrdslope,
                double mxrdslope, double *goodthresh) {
  if (budget == JPC_ENC_NOLIMIT) {
    *goodthresh = -1.0;
    return 1;
  }
  double lo = mnrdslope;
  double hi = mxrdslope;
  bool success = false;
  *goodthresh = 0;
  int64_t pos;
  // The highest threshold takes the fewest passes. When even that layer is
  // over budget no lower one fits, and the search would only write it again
  // and again (for every tile: with many small tiles, most of the time).
  if (lo <= hi) {
    if (trylayer(enc, scratch, lyrno, hi, &pos)) {
      return -1;
    }
    if (pos < 0 || pos > static_cast<int64_t>(budget)) {
      return 0;
    }
  }
  int numtrials = 0;
  do {
    double thresh = (lo + hi) / 2;
    if (trylayer(enc, scratch, lyrno, thresh, &pos)) {
      return -1;
    }
    if (pos < 0 || pos > static_cast<int64_t>(budget)) {
      lo = thresh;
    } else {
      hi = thresh;
      if (!success || thresh < *goodthresh) {
        *goodthresh = thresh;
        success = true;
      }
    }
    if (zor_dbglevel) {
      zor_eprintf("maxlen=%08ld actuallen=%08ld thresh=%f\n", static_cast<long>(budget),
                  static_cast<long>(pos), thresh);
    }
    ++numtrials;
  } while (lo < hi - 0.001 && numtrials < 32);
  return success ? 1 : 0;
}

}  // namespace

// The walk restarts whenever a hull point turns out not to be one (its
// successor is steeper, or adds no bytes); the passes already settled behind
// the progress mark are then left out.
void calcrdslopes(jpc_enc_cblk_t *cblk) {
  jpc_enc_pass_t *const first = cblk->passes;
  jpc_enc_pass_t *const endpasses = cblk->passes + cblk->numpasses;
  double slope0 = 0;
  jpc_enc_pass_t *mark = first;
  while (mark != endpasses) {
    jpc_enc_pass_t *hull = nullptr;
    for (jpc_enc_pass_t *pass = first; pass != endpasses; ++pass) {
      double dd = pass->cumwmsedec;
      int32_t dr = pass->end;
      if (hull) {
        dd -= hull->cumwmsedec;
        dr -= hull->end;
      }
      if (dd <= 0) {
        pass->rdslope = -1.0;
        if (pass >= mark) {
          mark = pass + 1;
        }
        continue;
      }
      if (pass < mark && pass->rdslope <= 0) {
        continue;
      }
      if (!dr) {
        // The first pass of a block always has bytes, so a pass without new
        // bytes has a hull point before it.
        assert(hull);
        hull->rdslope = 0;
        break;
      }
      double slope = dd / dr;
      if (hull && slope >= slope0) {
        hull->rdslope = 0;
        break;
      }
      pass->rdslope = slope;
      hull = pass;
      slope0 = slope;
      if (pass >= mark) {
        mark = pass + 1;
      }
    }
  }
}

int rateallocate(jpc_enc_t *enc, int numlyrs, uint32_t *cumlens) {
  jpc_enc_tile_t *tile = enc->curtile;
  zor_stream_t *scratch = zor_stream_memopen(nullptr, 0);
  if (!scratch) {
    zor_eprintf("error: cannot create a scratch stream for rate allocation\n");
    return -1;
  }
  double mnrdslope = DBL_MAX;
  double mxrdslope = 0;
  forcblks(tile, [&](jpc_enc_cblk_t *cblk) {
    calcrdslopes(cblk);
    for (int32_t i = 0; i < cblk->numpasses; ++i) {
      double slope = cblk->passes[i].rdslope;
      if (slope > 0) {
        mnrdslope = slope < mnrdslope ? slope : mnrdslope;
        mxrdslope = slope > mxrdslope ? slope : mxrdslope;
      }
    }
  });
  if (zor_dbglevel) {
    zor_eprintf("min rdslope = %f max rdslope = %f\n", mnrdslope, mxrdslope);
  }
  jpc_init_t2state(enc, 1);

  // Budgets are cumulative. One below its predecessor could only produce an
  // empty layer, so it is raised to it; an unlimited one before the last
  // takes every remaining pass and leaves nothing for the layers after it.
  uint32_t floor = 0;
  for (int lyrno = 0; lyrno < numlyrs; ++lyrno) {
    uint32_t budget = cumlens[lyrno] < floor ? floor : cumlens[lyrno];
    floor = budget;
    double goodthresh;
    int found = searchlayer(enc, scratch, lyrno, budget, mnrdslope, mxrdslope, &goodthresh);
    if (found < 0) {
      zor_eprintf("error: cannot write the packets of layer %d\n", lyrno);
      zor_stream_close(scratch);
      return -1;
    }
    if (!found) {
      zor_eprintf("warning: empty layer generated\n");
    }
    if (zor_dbglevel) {
      zor_eprintf("success %d goodthresh %f\n", found, goodthresh);
    }
    assignlayer(tile, lyrno, goodthresh, found != 0);
    if (writelayer(enc, scratch, lyrno)) {
      zor_eprintf("error: cannot write the packets of layer %d\n", lyrno);
      zor_stream_close(scratch);
      return -1;
    }
  }
  if (zor_dbglevel > 4) {
    dump_layeringinfo(enc);
  }
  zor_stream_close(scratch);
  return 0;
}

void dump_layeringinfo(jpc_enc_t *enc) {
  jpc_enc_tile_t *tile = enc->curtile;
  for (int32_t lyrno = 0; lyrno < tile->numlyrs; ++lyrno) {
    zor_eprintf("lyrno = %02d\n", static_cast<int>(lyrno));
    jpc_enc_forprcs(tile, [&](const jpc_enc_prcref_t &ref) {
      for (uint32_t k = 0; k < ref.prc->numcblks; ++k) {
        const jpc_enc_cblk_t *cblk = &ref.prc->cblks[k];
        for (int32_t i = 0; i < cblk->numpasses; ++i) {
          if (cblk->passes[i].lyrno == lyrno) {
            zor_eprintf(
                "lyrno=%02d cmptno=%02d rlvlno=%02d bandno=%02d prcno=%02d cblkno=%03d "
                "passno=%03d\n",
                static_cast<int>(lyrno), static_cast<int>(ref.cmptno), static_cast<int>(ref.rlvlno),
                static_cast<int>(ref.bandno), static_cast<int>(ref.prcno), static_cast<int>(k),
                static_cast<int>(i));
          }
        }
      }
      return 0;
    });
  }
}
