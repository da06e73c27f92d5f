// Rate allocation: post-compression rate-distortion optimisation of the
// current tile's layers. Each code block's truncation points are reduced to
// the lower convex hull of its rate-distortion curve; each layer's slope
// threshold is found by bisection, measuring a candidate by writing the
// layer's packets into a scratch stream. Code blocks are never coded again:
// a trial only rewrites packets from the passes tier-1 recorded.
#include "jpc/jpc_enc_rate.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cstdio>
#include <functional>
#include <vector>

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

// The bytes that the new passes of layer lyrno would bring under threshold
// thresh: the code blocks' data only, which the pass records give exactly.
int64_t bodybytes(jpc_enc_tile_t *tile, double thresh) {
  int64_t sum = 0;
  forcblks(tile, [&](jpc_enc_cblk_t *cblk) {
    if (!cblk->curpass) {
      return;
    }
    const jpc_enc_pass_t *last = nullptr;
    for (const jpc_enc_pass_t *pass = cblk->curpass; pass != cblk->passes + cblk->numpasses;
         ++pass) {
      if (pass->rdslope >= thresh) {
        last = pass;
      }
    }
    if (last) {
      sum += last->end - cblk->curpass->start;
    }
  });
  return sum;
}

// The distinct positive slopes of the passes not yet sent, largest first:
// the thresholds that make different layers. Any threshold between two of
// them takes the same passes as the larger one.
std::vector<double> candidates(jpc_enc_tile_t *tile) {
  std::vector<double> slopes;
  forcblks(tile, [&](jpc_enc_cblk_t *cblk) {
    if (!cblk->curpass) {
      return;
    }
    for (const jpc_enc_pass_t *pass = cblk->curpass; pass != cblk->passes + cblk->numpasses;
         ++pass) {
      if (pass->rdslope > 0) {
        slopes.push_back(pass->rdslope);
      }
    }
  });
  std::sort(slopes.begin(), slopes.end(), std::greater<double>());
  slopes.erase(std::unique(slopes.begin(), slopes.end()), slopes.end());
  return slopes;
}

// One layer: the smallest candidate threshold whose cumulative size fits the
// budget, or -1.0 (every remaining pass) for an unlimited budget. 1 when a
// threshold was found, 0 when none fits, -1 on failure.
//
// Sizes grow as the threshold falls. The data bytes of a threshold are known
// from the pass records; only the packet headers need a trial write. So the
// next threshold to try is the one whose data, with the headers as the last
// trial measured them, just fit, and a trial write then confirms it and its
// neighbour: a handful of trials, where a bisection over the slopes' range
// writes the layer 30 times. When two guided trials in a row leave more than
// half of the interval open, the third bisects it, which bounds the trials
// by three times the logarithm of the number of candidates.
int searchlayer(jpc_enc_t *enc, zor_stream_t *scratch, int lyrno, int64_t budget,
                double *goodthresh) {
  *goodthresh = 0;
  jpc_enc_tile_t *tile = enc->curtile;
  const std::vector<double> slopes = candidates(tile);
  const int64_t base = zor_stream_tell(scratch);
  if (base < 0) {
    return -1;
  }
  if (slopes.empty()) {
    // Every pass that lowers the distortion has been sent: the layer
    // carries nothing new, by no fault of its budget.
    *goodthresh = DBL_MAX;
    return 1;
  }
  const int64_t n = static_cast<int64_t>(slopes.size());
  // Body bytes per candidate, computed when first needed.
  std::vector<int64_t> body(slopes.size(), -1);
  auto bodyof = [&](int64_t i) {
    if (body[i] < 0) {
      body[i] = bodybytes(tile, slopes[i]);
    }
    return body[i];
  };
  // The largest index whose estimated size fits, within (fit, nofit).
  auto estimate = [&](int64_t fit, int64_t nofit, int64_t hdr) {
    int64_t lo = fit;
    int64_t hi = nofit;
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (base + bodyof(mid) + hdr <= budget) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    return lo;
  };
  int64_t fit = -1;   // the largest index known to fit
  int64_t nofit = n;  // the smallest index known not to fit
  int64_t hdr = 0;    // header bytes of the last trial
  int slow = 0;       // guided trials in a row that left more than half open
  while (nofit - fit > 1) {
    const int64_t open = nofit - fit;
    int64_t i;
    if (slow < 2) {
      i = estimate(fit, nofit, hdr);
      // The estimate names a fitting index; the trial of its successor
      // tells whether it is the last one.
      if (i == fit) {
        i = fit + 1;
      }
    } else {
      i = fit + open / 2;
      slow = 0;
    }
    int64_t pos;
    if (trylayer(enc, scratch, lyrno, slopes[i], &pos)) {
      return -1;
    }
    if (zor_dbglevel) {
      zor_eprintf("maxlen=%08ld actuallen=%08ld thresh=%f\n", static_cast<long>(budget),
                  static_cast<long>(pos), slopes[i]);
    }
    hdr = pos - base - bodyof(i);
    if (pos <= budget) {
      fit = i;
    } else {
      nofit = i;
    }
    slow = 2 * (nofit - fit) > open ? slow + 1 : 0;
  }
  if (fit < 0) {
    // No pass fits; the layer is only empty by its budget's fault when even
    // its bare packet headers do not fit.
    int64_t pos;
    if (trylayer(enc, scratch, lyrno, DBL_MAX, &pos)) {
      return -1;
    }
    if (pos > budget) {
      return 0;
    }
    *goodthresh = DBL_MAX;
    return 1;
  }
  *goodthresh = slopes[fit];
  return 1;
}

// An upper bound on the bytes that one layer adds when it carries no new
// pass: per packet the bit that says it is not empty, at most one 0 bit per
// inclusion tag-tree node (a leaf of a block already included sends one
// 0 bit; the nodes above blocks not yet included send at most one each as
// the threshold rises by one), and the SOP and EPH markers.
int64_t emptylayerbytes(jpc_enc_tile_t *tile) {
  int64_t sum = 0;
  const int64_t markers = ((tile->csty & JPC_CSTY_SOP) ? 6 : 0) + ((tile->csty & JPC_CSTY_EPH) ? 2 : 0);
  for (int32_t c = 0; c < tile->numtcmpts; ++c) {
    jpc_enc_tcmpt_t *tcmpt = &tile->tcmpts[c];
    for (int32_t r = 0; r < tcmpt->numrlvls; ++r) {
      jpc_enc_rlvl_t *rlvl = &tcmpt->rlvls[r];
      if (!rlvl->bands) {
        continue;
      }
      for (uint32_t p = 0; p < rlvl->numprcs; ++p) {
        int64_t bits = 1;
        for (uint32_t b = 0; b < rlvl->numbands; ++b) {
          const jpc_enc_band_t *band = &rlvl->bands[b];
          if (band->data && band->prcs[p].cblks) {
            bits += band->prcs[p].incltree->numnodes_;
          }
        }
        sum += (bits + 7) / 8 + markers;
      }
    }
  }
  return sum;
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
  // Each layer also leaves room for the packet headers of the layers after
  // it, which are written even when they carry nothing: without it many
  // layers could together overrun a budget that each of them keeps.
  const int64_t empty = emptylayerbytes(tile);
  std::vector<uint32_t> budgets(cumlens, cumlens + numlyrs);
  for (int lyrno = 1; lyrno < numlyrs; ++lyrno) {
    budgets[lyrno] = std::max(budgets[lyrno], budgets[lyrno - 1]);
  }
  for (int lyrno = 0; lyrno < numlyrs; ++lyrno) {
    const uint32_t budget = budgets[lyrno];
    int64_t limit = budget;
    for (int m = lyrno + 1; m < numlyrs; ++m) {
      if (budgets[m] != JPC_ENC_NOLIMIT) {
        limit = std::min(limit, static_cast<int64_t>(budgets[m]) - (m - lyrno) * empty);
      }
    }
    double goodthresh = 0;
    int found = 1;
    if (budget == JPC_ENC_NOLIMIT) {
      // Only the last layer may be unlimited.
      assert(lyrno == numlyrs - 1);
      goodthresh = -1.0;
    } else {
      found = searchlayer(enc, scratch, lyrno, limit, &goodthresh);
    }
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
