/*
 * Writes the packets of the encoder's current tile: each holds one layer of one precinct at one
 * resolution level of one component, as a bit-packed header followed by the code blocks' bytes.
 * jpc_enc_encpkts resets the tile's state, then lets the packet iterator choose the order and
 * calls jpc_enc_encpkt for each packet. Header and body writers share each block's curpass,
 * numencpasses and numlenbits and the precinct's two tag trees. The header reads curpass and only
 * the body advances it, so a packet's header must come first and layers must rise. The save and
 * restore functions let a caller encode packets and then return to the earlier state.
 */
#include "jpc/jpc_t2enc.h"

#include <cassert>

#include "jpc/jpc_cs.h"
#include "jpc/jpc_enc_walk.h"
#include "jpc/jpc_math.h"
#include "zorvik/zor_malloc.h"

namespace {

// Calls fn(band, prc) for every precinct of the tile that has code blocks.
template <typename Fn>
void forprcs(jpc_enc_tile_t *tile, Fn fn) {
  jpc_enc_forprcs(tile, [&](const jpc_enc_prcref_t &ref) {
    // Precincts without code blocks are skipped, so callbacks may use the tag trees and blocks
    // unchecked.
    if (ref.prc->cblks) {
      fn(ref.band, ref.prc);
    }
    return 0;
  });
}

// One past the last pass, from curpass on, that belongs to layer lyrno.
jpc_enc_pass_t *endofnewpasses(jpc_enc_cblk_t *cblk, int lyrno) {
  jpc_enc_pass_t *end = cblk->passes + cblk->numpasses;
  jpc_enc_pass_t *pass = cblk->curpass;
  // The end test comes first because end is one past the array. With pass layers 0, 0, 1 and
  // curpass at the first, layer 0 yields passes + 2.
  while (pass != end && pass->lyrno == lyrno) {
    ++pass;
  }
  return pass;
}

// The lengths of the codeword segments of a block's new passes: a segment
// ends at a terminated pass or at the last new pass.
int putlengths(jpc_bitstream_t *bs, jpc_enc_cblk_t *cblk, jpc_enc_pass_t *endpass) {
  int increase = 0;
  // Two rounds over the same segments: the first finds the widening that lets the longest length
  // fit and sends it as a comma code, the second writes the lengths. With numlenbits 3 and one
  // single-pass segment of 100 bytes, 7 bits are needed, so 11110 goes out, then 100 in 7 bits.
  for (int pass = 0; pass < 2; ++pass) {
    int32_t prevend = cblk->curpass->start;
    int passcount = 0;
    for (jpc_enc_pass_t *p = cblk->curpass; p != endpass; ++p) {
      ++passcount;
      if (!p->term && p + 1 != endpass) {
        continue;
      }
      int32_t datalen = p->end - prevend;
      // A segment of several passes gets extra length bits without signalling: 5 passes add 2.
      int lenbits = jpc_floorlog2(passcount);
      if (pass == 0) {
        int need = jpc_firstone(datalen) + 1 - cblk->numlenbits - lenbits;
        if (need > increase) {
          increase = need;
        }
      } else {
        int n = cblk->numlenbits + lenbits;
        // A block's data stay far below 2^31 bytes; a longer field would be
        // beyond the bit writer.
        if (n > 31 || jpc_bitstream_putbits(bs, n, datalen)) {
          return -1;
        }
      }
      prevend = p->end;
      passcount = 0;
    }
    if (pass == 0) {
      if (jpc_putcommacode(bs, increase)) {
        return -1;
      }
      // The wider field stays in force for the block's later layers, and the second round already
      // depends on it.
      cblk->numlenbits += increase;
    }
  }
  return 0;
}

// The header's part for one precinct of one band.
int putprchdr(jpc_bitstream_t *bs, jpc_enc_prc_t *prc, int lyrno) {
  // All leaves are set before any is coded, since inner nodes hold minima and a value lowered
  // later could contradict bits already sent. Blocks not yet due keep the unset maximum, which is
  // enough to code "not in this layer".
  for (uint32_t k = 0; k < prc->numcblks; ++k) {
    jpc_enc_cblk_t *cblk = &prc->cblks[k];
    if (lyrno == 0) {
      jpc_tagtree_setvalue(prc->nlibtree, jpc_tagtree_getleaf(prc->nlibtree, k), cblk->numimsbs);
    }
    if (cblk->curpass && cblk->curpass->lyrno == lyrno && cblk->numencpasses == 0) {
      jpc_tagtree_setvalue(prc->incltree, jpc_tagtree_getleaf(prc->incltree, k), lyrno);
    }
  }
  for (uint32_t k = 0; k < prc->numcblks; ++k) {
    jpc_enc_cblk_t *cblk = &prc->cblks[k];
    const bool included = cblk->curpass && cblk->curpass->lyrno == lyrno;
    // A block sent before needs one plain bit; until then the tag tree codes whether its first
    // layer is below lyrno + 1.
    if (cblk->numencpasses > 0) {
      if (jpc_bitstream_putbit(bs, included ? 1 : 0) < 0) {
        return -1;
      }
    } else if (jpc_tagtree_encode(prc->incltree, jpc_tagtree_getleaf(prc->incltree, k), lyrno + 1,
                                  bs) < 0) {
      return -1;
    }
    if (!included) {
      continue;
    }
    if (cblk->numencpasses == 0) {
      // The zero bit-planes go out with the first inclusion: the thresholds
      // rise until the leaf's value is passed.
      jpc_tagtreenode_t *leaf = jpc_tagtree_getleaf(prc->nlibtree, k);
      // In a single-node tree with value 2, thresholds 1 and 2 each send a 0 and return 0;
      // threshold 3 sends a 1 and ends the loop.
      for (int32_t i = 1;; ++i) {
        int ret = jpc_tagtree_encode(prc->nlibtree, leaf, i, bs);
        if (ret < 0) {
          return -1;
        }
        if (ret) {
          assert(leaf->known_ && i == leaf->value_ + 1);
          break;
        }
      }
    }
    jpc_enc_pass_t *endpass = endofnewpasses(cblk, lyrno);
    if (jpc_putnumnewpasses(bs, static_cast<int>(endpass - cblk->curpass)) ||
        putlengths(bs, cblk, endpass)) {
      return -1;
    }
  }
  return 0;
}

// The bodies' part for one precinct: the new passes' bytes, after which the
// blocks move on to their first pass not yet sent.
int putprcbody(zor_stream_t *out, jpc_enc_prc_t *prc, int lyrno) {
  for (uint32_t k = 0; k < prc->numcblks; ++k) {
    jpc_enc_cblk_t *cblk = &prc->cblks[k];
    if (!cblk->curpass) {
      continue;
    }
    // The next passes belong to a later layer, or to none when the number is negative. A smaller
    // non-negative number would mean that a layer was skipped.
    if (cblk->curpass->lyrno != lyrno) {
      assert(cblk->curpass->lyrno < 0 || cblk->curpass->lyrno > lyrno);
      continue;
    }
    jpc_enc_pass_t *endpass = endofnewpasses(cblk, lyrno);
    // At least one pass matches here, so endpass[-1] is valid.
    int32_t len = endpass[-1].end - cblk->curpass->start;
    if (zor_stream_seek(cblk->stream, cblk->curpass->start, SEEK_SET) < 0 ||
        jpc_putdata(out, cblk->stream, len)) {
      return -1;
    }
    cblk->numencpasses += static_cast<int32_t>(endpass - cblk->curpass);
    // Null marks a block with nothing left; later headers code it as not included.
    cblk->curpass = endpass != cblk->passes + cblk->numpasses ? endpass : nullptr;
  }
  return 0;
}

int putmarker(jpc_enc_t *enc, zor_stream_t *out, int id, int pktno) {
  jpc_ms_t *ms = jpc_ms_create(id);
  if (!ms) {
    return -1;
  }
  if (id == JPC_MS_SOP) {
    // The sequence number counts packets modulo its 16 bits.
    ms->parms.sop.seqno = static_cast<uint16_t>(pktno);
  }
  int ret = jpc_putms(out, enc->cstate, ms);
  jpc_ms_destroy(ms);
  return ret ? -1 : 0;
}

}  // namespace

int jpc_putcommacode(jpc_bitstream_t *out, int n) {
  assert(n >= 0);
  while (--n >= 0) {
    if (jpc_bitstream_putbit(out, 1) == EOF) {
      return -1;
    }
  }
  return jpc_bitstream_putbit(out, 0) == EOF ? -1 : 0;
}

int jpc_putnumnewpasses(jpc_bitstream_t *out, int n) {
  int ret;
  // Zero has no code: a block without new passes is left out through its inclusion bit instead.
  if (n <= 0 || n > 164) {
    return -1;
  }
  if (n == 1) {
    ret = jpc_bitstream_putbit(out, 0) == EOF ? -1 : 0;
  } else if (n == 2) {
    ret = jpc_bitstream_putbits(out, 2, 2);
  } else if (n <= 5) {
    // The two low bits reach only 2 here, which leaves 1111 free as the prefix of the longer
    // codes. Likewise the 9-bit form stops at 30 in its five low bits; n = 10 gives 111100100.
    ret = jpc_bitstream_putbits(out, 4, 0xc | (n - 3));
  } else if (n <= 36) {
    ret = jpc_bitstream_putbits(out, 9, 0x1e0 | (n - 6));
  } else {
    ret = jpc_bitstream_putbits(out, 16, 0xff80 | (n - 37));
  }
  return ret;
}

int jpc_enc_encpkt(jpc_enc_t *enc, zor_stream_t *out, int compno, int rlvlno, int prcno,
                   int lyrno) {
  jpc_enc_tile_t *tile = enc->curtile;
  jpc_enc_rlvl_t *rlvl = &tile->tcmpts[compno].rlvls[rlvlno];

  if ((tile->csty & JPC_CSTY_SOP) && putmarker(enc, out, JPC_MS_SOP, tile->pi->pktno)) {
    return -1;
  }
  jpc_bitstream_t *bs = jpc_bitstream_sopen(out, "w+");
  if (!bs) {
    return -1;
  }
  // The packet is never signalled as empty, even when no block contributes.
  int ret = jpc_bitstream_putbit(bs, 1) == EOF ? -1 : 0;
  // A failure ends the loop but not the function, so the bit stream is still closed below.
  for (uint32_t b = 0; ret == 0 && rlvl->bands && b < rlvl->numbands; ++b) {
    jpc_enc_band_t *band = &rlvl->bands[b];
    if (band->data && band->prcs[prcno].cblks) {
      ret = putprchdr(bs, &band->prcs[prcno], lyrno);
    }
  }
  // Padding to a byte boundary and closing come before the end marker and the bodies, which are
  // written to out directly.
  if (ret == 0 && jpc_bitstream_outalign(bs, 0)) {
    ret = -1;
  }
  if (jpc_bitstream_close(bs)) {
    ret = -1;
  }
  if (ret || ((tile->csty & JPC_CSTY_EPH) && putmarker(enc, out, JPC_MS_EPH, 0))) {
    return -1;
  }
  // Bodies follow the headers of all bands, in the same band and block order, because a reader
  // matches bytes to blocks by position.
  for (uint32_t b = 0; rlvl->bands && b < rlvl->numbands; ++b) {
    jpc_enc_band_t *band = &rlvl->bands[b];
    if (band->data && band->prcs[prcno].cblks && putprcbody(out, &band->prcs[prcno], lyrno)) {
      return -1;
    }
  }
  return 0;
}

int jpc_enc_encpkts(jpc_enc_t *enc, zor_stream_t *out) {
  jpc_pi_t *pi = enc->curtile->pi;
  jpc_init_t2state(enc, 0);
  jpc_pi_init(pi);
  int ret;
  // A positive result is the normal end of the packets; a negative one is an error.
  while ((ret = jpc_pi_next(pi)) == 0) {
    if (jpc_enc_encpkt(enc, out, jpc_pi_cmptno(pi), jpc_pi_rlvlno(pi), jpc_pi_prcno(pi),
                       jpc_pi_lyrno(pi))) {
      return -1;
    }
  }
  return ret < 0 ? -1 : 0;
}

// Rate allocation (1) and the final encoding (0) start from the same state.
void jpc_init_t2state(jpc_enc_t *enc, int) {
  forprcs(enc->curtile, [](jpc_enc_band_t *band, jpc_enc_prc_t *prc) {
    // The reset must precede setvalue, which only ever lowers a node's value.
    jpc_tagtree_reset(prc->incltree);
    jpc_tagtree_reset(prc->nlibtree);
    for (uint32_t k = 0; k < prc->numcblks; ++k) {
      jpc_enc_cblk_t *cblk = &prc->cblks[k];
      zor_stream_rewind(cblk->stream);
      cblk->curpass = cblk->numpasses > 0 ? cblk->passes : nullptr;
      cblk->numencpasses = 0;
      cblk->numlenbits = 3;
      // With 10 bit-planes in the band and 7 in the block, 3 are signalled as missing.
      cblk->numimsbs = band->numbps - cblk->numbps;
      assert(cblk->numimsbs >= 0);
      jpc_tagtree_setvalue(prc->nlibtree, jpc_tagtree_getleaf(prc->nlibtree, k), cblk->numimsbs);
    }
  });
}

// There is one saved slot per block and precinct, so a second save replaces the first. Stream
// positions are not kept; putprcbody seeks before each read.
void jpc_save_t2state(jpc_enc_t *enc) {
  forprcs(enc->curtile, [](jpc_enc_band_t *, jpc_enc_prc_t *prc) {
    jpc_tagtree_copy(prc->savincltree, prc->incltree);
    jpc_tagtree_copy(prc->savnlibtree, prc->nlibtree);
    for (uint32_t k = 0; k < prc->numcblks; ++k) {
      jpc_enc_cblk_t *cblk = &prc->cblks[k];
      cblk->savedcurpass = cblk->curpass;
      cblk->savednumlenbits = cblk->numlenbits;
      cblk->savednumencpasses = cblk->numencpasses;
    }
  });
}

// Needs an earlier jpc_save_t2state on the same tile, as the saved fields are copied back
// unchecked.
void jpc_restore_t2state(jpc_enc_t *enc) {
  forprcs(enc->curtile, [](jpc_enc_band_t *, jpc_enc_prc_t *prc) {
    jpc_tagtree_copy(prc->incltree, prc->savincltree);
    jpc_tagtree_copy(prc->nlibtree, prc->savnlibtree);
    for (uint32_t k = 0; k < prc->numcblks; ++k) {
      jpc_enc_cblk_t *cblk = &prc->cblks[k];
      cblk->curpass = cblk->savedcurpass;
      cblk->numlenbits = cblk->savednumlenbits;
      cblk->numencpasses = cblk->savednumencpasses;
    }
  });
}

// Gives the iterator the geometry of every component and resolution level, then the tile's bounds
// and progression. The caller receives the iterator; a failure part way destroys it and returns
// null.
jpc_pi_t *jpc_enc_pi_create(jpc_enc_cp_t *cp, jpc_enc_tile_t *tile) {
  jpc_pi_t *pi = jpc_pi_create(static_cast<int>(cp->numcmpts));
  if (!pi) {
    return nullptr;
  }
  for (int c = 0; c < pi->numcomps; ++c) {
    const jpc_enc_tcmpt_t *tcmpt = &tile->tcmpts[c];
    if (jpc_pi_initcomp(pi, c, cp->ccps[c].sampgrdstepx, cp->ccps[c].sampgrdstepy,
                        tcmpt->numrlvls)) {
      jpc_pi_destroy(pi);
      return nullptr;
    }
    for (int r = 0; r < tcmpt->numrlvls; ++r) {
      const jpc_enc_rlvl_t *rlvl = &tcmpt->rlvls[r];
      if (jpc_pi_initrlvl(pi, c, r, static_cast<int>(rlvl->numprcs), rlvl->prcwidthexpn,
                          rlvl->prcheightexpn, static_cast<int>(rlvl->numhprcs))) {
        jpc_pi_destroy(pi);
        return nullptr;
      }
    }
  }
  jpc_pi_inittile(pi, tile->numlyrs, tile->prg, tile->tlx, tile->tly, tile->brx, tile->bry);
  return pi;
}
