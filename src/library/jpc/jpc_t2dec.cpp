// Tier-2 decoding: packet headers (inclusion, missing bit-planes, pass
// counts, segment lengths) and packet bodies into code-block segments.
#include "jpc/jpc_t2dec.h"

#include <algorithm>
#include <climits>

#include "jpc/jpc_math.h"
#include "jpc/jpc_t1cod.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_malloc.h"

long jpc_dec_peekcode(zor_stream_t *in) {
  const int c0 = zor_stream_getc(in);
  if (c0 == EOF) {
    return -1;
  }
  const int c1 = zor_stream_getc(in);
  if (c1 == EOF) {
    zor_stream_ungetc(in, c0);
    return -1;
  }
  if (zor_stream_ungetc(in, c1) || zor_stream_ungetc(in, c0)) {
    return -1;
  }
  return (long{c0} << 8) | c1;
}

long jpc_dec_lookahead(zor_stream_t *in) {
  const long x = jpc_dec_peekcode(in);
  return x < 0 ? -1 : x >= 0xff80 ? x : 0;
}

int jpc_getcommacode(jpc_bitstream_t *in) {
  int n = 0;
  for (;;) {
    const int v = jpc_bitstream_getbit(in);
    if (jpc_bitstream_eof(in)) {
      return -1;
    }
    if (!v) {
      return n;
    }
    // Each 1 bit costs a bit of input, so n stays far below INT_MAX; the
    // caller bounds what it accepts.
    ++n;
  }
}

int jpc_getnumnewpasses(jpc_bitstream_t *in) {
  long n;
  if (!jpc_bitstream_getbit(in)) {
    n = 1;
  } else if (!jpc_bitstream_getbit(in)) {
    n = 2;
  } else if ((n = jpc_bitstream_getbits(in, 2)) < 3) {
    n += 3;
  } else if ((n = jpc_bitstream_getbits(in, 5)) < 31) {
    n += 6;
  } else {
    n = jpc_bitstream_getbits(in, 7) + 37;
  }
  return jpc_bitstream_eof(in) || n < 0 ? -1 : static_cast<int>(n);
}

namespace {

// The number of bit-planes coded for a band's blocks, with its ROI shift.
int bandbitplanes(const jpc_dec_band_t *band) {
  return band->numbps + band->roishift;
}

// No band of any code stream has more bit-planes than 37 (7 guard bits and
// exponent 31) plus the largest ROI shift, 255: a block said to lack more
// than that cannot come from an encoder.
constexpr int kMaxCodedPlanes = 37 + 255;

// Where a packet lies in its tile, for messages.
struct PktPos {
  int compno, rlvlno, prcno, lyrno;
};

// The tile's index, looked up only for a message.
int tileno(const jpc_dec_t *dec, const jpc_dec_tile_t *tile) {
  for (int i = 0; i < dec->numtiles; ++i) {
    if (dec->tiles[i] == tile) {
      return i;
    }
  }
  return -1;
}

// Short of an ROI shift, a block of any band has at most 3 * 37 - 2 passes.
constexpr int kMaxSegPasses = 3 * 37 - 2;

// How many passes, from pass passno on, still belong to the codeword segment
// that holds passno. Without the bypass and terminate-each-pass styles a
// block's passes form one segment; only a block with more passes than any
// band's bit-planes allow (which some writers produce) reaches the limit,
// and its further passes start a new segment with a length of its own, as
// the other decoders read them. The bounds follow from the pass numbers
// alone, so that discarded packets are parsed alike.
int segcapacity(int passno, int firstpassno, int lazy, int termall) {
  if (!lazy && !termall) {
    return kMaxSegPasses - (passno - firstpassno) % kMaxSegPasses;
  }
  return JPC_SEGPASSCNT(passno, firstpassno, INT_MAX, lazy, termall);
}

// Fails with a message unless the bit stream is still within its data.
bool hdr_ok(jpc_bitstream_t *inb) {
  if (jpc_bitstream_eof(inb)) {
    zor_eprintf("error: packet header extends past the end of data\n");
    return false;
  }
  return true;
}

// Reports a failed tag-tree read.
int tagtree_fail(jpc_bitstream_t *inb) {
  if (hdr_ok(inb)) {
    zor_eprintf("error: invalid packet header\n");
  }
  return -1;
}

constexpr int64_t kSamplesPerSegRecord =
    static_cast<int64_t>((sizeof(jpc_dec_seg_t) + 64) / sizeof(int32_t));

// Reads the header of a non-empty packet: the inclusion, bit-planes, passes
// and segment lengths of each code block of the precinct. Adds the body
// length to *bodylen.
int decodehdr(jpc_dec_t *dec, jpc_dec_tile_t *tile, jpc_bitstream_t *inb, const PktPos &pos,
              jpc_dec_rlvl_t *rlvl, bool discard, int64_t *bodylen) {
  const int prcno = pos.prcno;
  const int lyrno = pos.lyrno;
  const jpc_dec_ccp_t *ccp = &tile->cp->ccps[pos.compno];
  const int lazy = ccp->cblksty & JPC_CBLKSTY_LAZY;
  const int termall = ccp->cblksty & JPC_CBLKSTY_TERMALL;
  for (int bandno = 0; bandno < rlvl->numbands; ++bandno) {
    jpc_dec_band_t *band = &rlvl->bands[bandno];
    if (!band->prcs) {
      continue;
    }
    jpc_dec_prc_t *prc = &band->prcs[prcno];
    if (!prc->ready && jpc_dec_prcinit(dec, tile, rlvl, band, prc, prcno)) {
      return -1;
    }
    if (!prc->cblks) {
      continue;
    }
    const int maxbps = bandbitplanes(band);
    for (int cblkno = 0; cblkno < prc->numcblks; ++cblkno) {
      jpc_dec_cblk_t *cblk = &prc->cblks[cblkno];
      int included;
      if (!cblk->numpasses) {
        jpc_tagtreenode_t *leaf = jpc_tagtree_getleaf(prc->incltagtree, cblkno);
        included = jpc_tagtree_decode(prc->incltagtree, leaf, lyrno + 1, inb);
        if (included < 0) {
          return tagtree_fail(inb);
        }
      } else {
        included = jpc_bitstream_getbit(inb);
      }
      if (!hdr_ok(inb)) {
        return -1;
      }
      if (!included) {
        continue;
      }
      if (!cblk->numpasses) {
        jpc_tagtreenode_t *leaf = jpc_tagtree_getleaf(prc->numimsbstagtree, cblkno);
        int i = 1;
        for (;;) {
          const int ret = jpc_tagtree_decode(prc->numimsbstagtree, leaf, i, inb);
          if (ret < 0) {
            return tagtree_fail(inb);
          }
          if (!hdr_ok(inb)) {
            return -1;
          }
          if (ret) {
            break;
          }
          if (i > kMaxCodedPlanes) {
            zor_eprintf("error: code block %d lacks more than %d bit-planes\n", cblkno,
                        kMaxCodedPlanes);
            return -1;
          }
          ++i;
        }
        cblk->numimsbs = i - 1;
        cblk->firstpassno = cblk->numimsbs * 3;
        // Some writers signal more missing bit-planes than the band has;
        // such a block has no plane left and decodes as zeros.
        if (cblk->numimsbs > maxbps && jpc_dec_firstwarning(dec, JPC_DEC_WARN_IMSBS)) {
          zor_eprintf(
              "warning: missing bit-planes beyond the band's %d (%d in code block %d of tile %d, "
              "component %d, resolution %d, precinct %d, layer %d); such blocks decode as zeros\n",
              maxbps, cblk->numimsbs, cblkno, tileno(dec, tile), pos.compno, pos.rlvlno, prcno,
              lyrno);
        }
      }
      const int numnewpasses = jpc_getnumnewpasses(inb);
      if (!hdr_ok(inb) || numnewpasses < 0) {
        return -1;
      }
      // Cleanup of the top remaining bit-plane, then three passes for each
      // further one. Some writers code more passes than that (samples beyond
      // the band's nominal range); their lengths still count, and tier-1
      // decoding stops at the last plane, as the other decoders do.
      const int planes = maxbps - cblk->numimsbs;
      const int maxpasses = planes > 0 ? 3 * planes - 2 : 0;
      if (cblk->numpasses + numnewpasses > maxpasses && planes >= 0 &&
          jpc_dec_firstwarning(dec, JPC_DEC_WARN_PASSES)) {
        zor_eprintf(
            "warning: more coding passes than the code block's bit-planes allow (%d for %d "
            "bit-planes in code block %d of tile %d, component %d, resolution %d, precinct %d, "
            "layer %d); the passes beyond are ignored\n",
            cblk->numpasses + numnewpasses, planes, cblkno, tileno(dec, tile), pos.compno,
            pos.rlvlno, prcno, lyrno);
      }
      const int commacode = jpc_getcommacode(inb);
      if (!hdr_ok(inb) || commacode < 0) {
        return -1;
      }
      // Lengths are read at most 31 bits at a time.
      if (cblk->numlenbits + commacode > 31) {
        zor_eprintf("error: codeword segment length field too wide\n");
        return -1;
      }
      cblk->numlenbits += commacode;
      jpc_dec_seg_t *seg = cblk->curseg;
      int done = 0;
      while (done < numnewpasses) {
        const int passno = cblk->firstpassno + cblk->numpasses + done;
        const int segpasses = segcapacity(passno, cblk->firstpassno, lazy, termall);
        if (!discard && !seg) {
          // A block may hold a segment per pass, each costing a few header
          // bits: the records count against the budget like the blocks'.
          if (jpc_dec_charge(dec, tile, kSamplesPerSegRecord) || !(seg = jpc_seg_alloc())) {
            return -1;
          }
          seg->passno = passno;
          seg->type = JPC_SEGTYPE(passno, cblk->firstpassno, lazy);
          seg->maxpasses = segpasses;
          jpc_seglist_insert(&cblk->segs, cblk->segs.tail, seg);
          if (!cblk->curseg) {
            cblk->curseg = seg;
          }
        }
        const int n = std::min(numnewpasses - done, segpasses);
        const int lenbits = cblk->numlenbits + jpc_floorlog2(n);
        if (lenbits > 31) {
          zor_eprintf("error: codeword segment length field too wide\n");
          return -1;
        }
        const long len = jpc_bitstream_getbits(inb, lenbits);
        if (!hdr_ok(inb) || len < 0) {
          return -1;
        }
        if (!discard) {
          seg->lyrno = lyrno;
          seg->numpasses += n;
          seg->cnt = static_cast<int32_t>(len);
          seg = seg->next;
        }
        *bodylen += len;
        done += n;
      }
      cblk->numpasses += numnewpasses;
      if (!discard) {
        cblk->numkeptpasses += numnewpasses;
        tile->tcomps[pos.compno].coded = true;
      }
    }
  }
  return 0;
}

// Appends the seg->cnt bytes a packet announced to the segment's data. The
// storage grows with the bytes that actually arrive (at most twice what has
// arrived), never by what a length field claims. 0; 1 when the input ends first or the segment
// would pass 2^31 bytes; -1 when memory runs out.
int appenddata(jpc_dec_seg_t *seg, zor_stream_t *in) {
  constexpr int64_t kMinChunk = 4096;
  int64_t left = seg->cnt;
  if (int64_t{seg->len} + left > INT32_MAX) {
    return 1;
  }
  while (left > 0) {
    const int64_t chunk = std::min(left, std::max<int64_t>(kMinChunk, seg->len));
    const int64_t need = int64_t{seg->len} + chunk;
    if (need > seg->cap) {
      // At least doubled, so that a segment fed a little by each of many
      // layers is not copied again for every one.
      const int64_t cap =
          std::min<int64_t>(INT32_MAX, std::max<int64_t>(need, 2 * int64_t{seg->cap}));
      auto *p = static_cast<unsigned char *>(zor_realloc(seg->data, static_cast<size_t>(cap)));
      if (!p) {
        return -1;
      }
      seg->data = p;
      seg->cap = static_cast<int32_t>(cap);
    }
    const int32_t n = zor_stream_read(in, seg->data + seg->len, static_cast<int32_t>(chunk));
    if (n > 0) {
      seg->len += n;
    }
    if (n != chunk) {
      return 1;
    }
    left -= chunk;
  }
  return 0;
}

// Copies the packet body into the segments announced by its header.
int decodebody(jpc_dec_rlvl_t *rlvl, int prcno, zor_stream_t *in) {
  for (int bandno = 0; bandno < rlvl->numbands; ++bandno) {
    jpc_dec_band_t *band = &rlvl->bands[bandno];
    if (!band->prcs) {
      continue;
    }
    jpc_dec_prc_t *prc = &band->prcs[prcno];
    if (!prc->cblks) {
      continue;
    }
    for (int cblkno = 0; cblkno < prc->numcblks; ++cblkno) {
      jpc_dec_cblk_t *cblk = &prc->cblks[cblkno];
      jpc_dec_seg_t *seg = cblk->curseg;
      while (seg) {
        if (seg->cnt > 0) {
          const int ret = appenddata(seg, in);
          if (ret) {
            if (ret > 0) {
              zor_eprintf("error: packet body extends past the end of data\n");
            }
            return -1;
          }
          seg->cnt = 0;
        }
        if (seg->numpasses >= seg->maxpasses) {
          cblk->curseg = seg->next;
        }
        seg = seg->next;
      }
    }
  }
  return 0;
}

int skipbody(zor_stream_t *in, int64_t n) {
  while (n > 0) {
    const int32_t chunk = static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
    if (zor_stream_gobble(in, chunk) != chunk) {
      zor_eprintf("error: packet body extends past the end of data\n");
      return -1;
    }
    n -= chunk;
  }
  return 0;
}

}  // namespace

int jpc_dec_decodepkt(jpc_dec_t *dec, zor_stream_t *pkthdrstream, zor_stream_t *in, int compno,
                      int rlvlno, int prcno, int lyrno) {
  jpc_dec_tile_t *tile = dec->curtile;
  jpc_dec_tcomp_t *tcomp = &tile->tcomps[compno];
  jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[rlvlno];
  // Layers beyond maxlyrs and levels above the requested resolution are
  // parsed for their state but their data are dropped.
  const bool discard =
      (dec->maxlyrs >= 0 && lyrno >= dec->maxlyrs) || rlvlno >= tcomp->numrlvls - dec->reduce;

  if ((tile->cp->csty & JPC_CSTY_SOP) && jpc_dec_lookahead(in) == JPC_MS_SOP) {
    jpc_ms_t *ms = jpc_getms(in, dec->cstate);
    if (!ms) {
      return -1;
    }
    const bool sop = ms->id == JPC_MS_SOP;
    jpc_ms_destroy(ms);
    if (!sop) {
      zor_eprintf("missing SOP marker segment\n");
      return -1;
    }
  }

  const PktPos pos{compno, rlvlno, prcno, lyrno};
  const int64_t hdroffstart = zor_stream_getrwcount(pkthdrstream);
  jpc_bitstream_t *inb = jpc_bitstream_sopen(pkthdrstream, "r");
  if (!inb) {
    return -1;
  }
  int64_t bodylen = 0;
  const int present = jpc_bitstream_getbit(inb);
  if (!hdr_ok(inb)) {
    jpc_bitstream_close(inb);
    return -1;
  }
  if (!present) {
    // The fill bits of a header are not data: some writers leave garbage
    // in those of an empty packet, and the other decoders ignore them.
    if (jpc_bitstream_inalign(inb, 0x7f, 0) && jpc_dec_firstwarning(dec, JPC_DEC_WARN_FILL)) {
      zor_eprintf(
          "warning: non-zero fill bits after an empty packet header (tile %d, component %d, "
          "resolution %d, precinct %d, layer %d)\n",
          tileno(dec, tile), compno, rlvlno, prcno, lyrno);
    }
    if (!hdr_ok(inb)) {
      jpc_bitstream_close(inb);
      return -1;
    }
  } else {
    if (decodehdr(dec, tile, inb, pos, rlvl, discard, &bodylen)) {
      jpc_bitstream_close(inb);
      return -1;
    }
    jpc_bitstream_inalign(inb, 0, 0);
  }
  jpc_bitstream_close(inb);
  if (zor_getdbglevel() >= 5) {
    zor_eprintf("hdrlen=%lu bodylen=%lu \n",
                static_cast<unsigned long>(zor_stream_getrwcount(pkthdrstream) - hdroffstart),
                static_cast<unsigned long>(bodylen));
  }

  if ((tile->cp->csty & JPC_CSTY_EPH) && jpc_dec_lookahead(pkthdrstream) == JPC_MS_EPH) {
    jpc_ms_t *ms = jpc_getms(pkthdrstream, dec->cstate);
    if (!ms) {
      zor_eprintf("cannot get (EPH) marker segment\n");
      return -1;
    }
    const bool eph = ms->id == JPC_MS_EPH;
    jpc_ms_destroy(ms);
    if (!eph) {
      zor_eprintf("missing EPH marker segment\n");
      return -1;
    }
  }

  if (zor_getdbglevel() >= 1) {
    zor_eprintf("packet body offset=%06ld\n", static_cast<long>(zor_stream_getrwcount(in)));
  }
  if (discard) {
    return skipbody(in, bodylen);
  }
  return present ? decodebody(rlvl, prcno, in) : 0;
}

int jpc_dec_decodepkts(jpc_dec_t *dec, zor_stream_t *pkthdrstream, zor_stream_t *in) {
  jpc_dec_tile_t *tile = dec->curtile;
  jpc_pi_t *pi = tile->pi;
  for (;;) {
    if (!tile->pkthdrstream || zor_stream_peekc(tile->pkthdrstream) == EOF) {
      // Packets never cross a tile-part's end.
      if (dec->curtileendoff > 0 && zor_stream_getrwcount(in) >= dec->curtileendoff) {
        return 0;
      }
      long next = jpc_dec_lookahead(in);
      // A single byte left cannot be a marker: a packet, or the truncated
      // end of the code stream that the marker loop will report.
      if (next < 0 && zor_stream_peekc(in) != EOF) {
        next = 0;
      }
      // A tile-part of unknown length that runs to the end of the input
      // ends there; the marker loop judges the missing EOC.
      if (next < 0 && dec->curtileendoff == 0) {
        return 0;
      }
      switch (next) {
        case JPC_MS_SOT:
        case JPC_MS_EOC:
          return 0;
        case JPC_MS_SOP:
        case JPC_MS_EPH:
        case 0:
          break;
        default:
          zor_eprintf("error: tile %d: unexpected data in tile-part (offset %ld)\n",
                      tileno(dec, tile), static_cast<long>(zor_stream_getrwcount(in)));
          return -1;
      }
    }
    // Before the iterator moves, so that no packet is skipped unseen.
    if (dec->maxpkts >= 0 && dec->numpkts >= dec->maxpkts) {
      if (jpc_dec_repeatwarning(dec, JPC_DEC_RW_STOP)) {
        zor_eprintf("warning: stopping decode prematurely as requested\n");
      }
      return 0;
    }
    const int ret = jpc_pi_next(pi);
    if (ret) {
      // With its length known, what follows the tile's last packet in a
      // tile-part is skipped as trailing garbage.
      if (ret > 0 && dec->curtileendoff > 0) {
        return 0;
      }
      if (ret > 0) {
        zor_eprintf("error: tile %d: tile-part data after the tile's last packet\n",
                    tileno(dec, tile));
      }
      return ret;
    }
    if (zor_getdbglevel() >= 1) {
      zor_eprintf("packet offset=%08ld prg=%d cmptno=%02d rlvlno=%02d prcno=%03d lyrno=%02d\n",
                  static_cast<long>(zor_stream_getrwcount(in)), jpc_pi_prg(pi), jpc_pi_cmptno(pi),
                  jpc_pi_rlvlno(pi), jpc_pi_prcno(pi), jpc_pi_lyrno(pi));
    }
    if (jpc_dec_decodepkt(dec, pkthdrstream, in, jpc_pi_cmptno(pi), jpc_pi_rlvlno(pi),
                          jpc_pi_prcno(pi), jpc_pi_lyrno(pi))) {
      zor_eprintf(
          "error: packet %d of tile %d (component %d, resolution %d, precinct %d, layer %d) "
          "in tile-part %d cannot be decoded (offset %ld)\n",
          pi->pktno, tileno(dec, tile), jpc_pi_cmptno(pi), jpc_pi_rlvlno(pi), jpc_pi_prcno(pi),
          jpc_pi_lyrno(pi), tile->partno, static_cast<long>(zor_stream_getrwcount(in)));
      return -1;
    }
    ++dec->numpkts;
  }
}

jpc_pi_t *jpc_dec_pi_create(jpc_dec_t *dec, jpc_dec_tile_t *tile) {
  jpc_pi_t *pi = jpc_pi_create(dec->numcomps);
  if (!pi) {
    return nullptr;
  }
  for (int compno = 0; compno < pi->numcomps; ++compno) {
    const jpc_dec_tcomp_t *tcomp = &tile->tcomps[compno];
    if (jpc_pi_initcomp(pi, compno, dec->cmpts[compno].hstep, dec->cmpts[compno].vstep,
                        tcomp->numrlvls)) {
      jpc_pi_destroy(pi);
      return nullptr;
    }
    for (int r = 0; r < tcomp->numrlvls; ++r) {
      const jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[r];
      if (jpc_pi_initrlvl(pi, compno, r, rlvl->numprcs, rlvl->prcwidthexpn, rlvl->prcheightexpn,
                          rlvl->numhprcs)) {
        jpc_pi_destroy(pi);
        return nullptr;
      }
    }
  }
  jpc_pi_inittile(pi, tile->cp->numlyrs, tile->cp->prg, tile->xstart, tile->ystart, tile->xend,
                  tile->yend);
  return pi;
}
