// The JPEG-2000 code-stream encoder: its coding parameters, the record tree of
// the tile being encoded (tile, tile-component, resolution level, band,
// precinct, code block, coding pass) and the entry points by which the
// driver, tier-1 coding, tier-2 coding and rate allocation reach each other.
//
// Ownership: the encoder owns its parameters, its code-stream state and the
// current tile; a tile owns everything below it. Members that tier-1 fills in
// a code block (passes, stream, mqenc, flags) are released by
// jpc_enc_tile_destroy, so they must come from zor_malloc/zor_calloc,
// zor_stream_memopen, jpc_mqenc_create and zor_matrix_create respectively.
#ifndef ZORVIK_JPC_JPC_ENC_H
#define ZORVIK_JPC_JPC_ENC_H

#include <cstdint>
#include <cstdio>

#include "jpc/jpc_cs.h"
#include "jpc/jpc_fix.h"
#include "jpc/jpc_mct.h"
#include "jpc/jpc_mqenc.h"
#include "jpc/jpc_t2cod.h"
#include "jpc/jpc_tagtree.h"
#include "jpc/jpc_tsfb.h"
#include "zorvik/zor_image.h"
#include "zorvik/zor_seq.h"
#include "zorvik/zor_stream.h"

// A byte budget of this value means "no limit" (lossless in integer mode).
// Only the last layer of a tile may have it.
#define JPC_ENC_NOLIMIT UINT32_MAX

/******************************************************************************\
* Coding parameters.
\******************************************************************************/

// Per-component parameters.
struct jpc_enc_ccp_t {
  uint8_t sampgrdstepx;  // sampling steps: 1 to 255 (8 bits in SIZ)
  uint8_t sampgrdstepy;
  uint8_t prec;  // bits per sample
  uint8_t sgnd;  // 1 for signed samples
  // The main header's step-size words, one per band (LL, then HL, LH, HH of
  // each level from the lowest); 0 entries until the main header is written.
  uint32_t numstepsizes;
  uint32_t stepsizes[JPC_MAXBANDS];
};

// Parameters of every tile.
struct jpc_enc_tcp_t {
  uint8_t intmode;  // 1: reversible (integer) coding, 0: irreversible (real)
  uint8_t csty;     // JPC_CSTY_SOP, JPC_CSTY_EPH
  uint8_t prg;      // JPC_PRG_...
  uint8_t mctid;    // JPC_MCT_NONE, JPC_MCT_ICT or JPC_MCT_RCT
  uint32_t numlyrs;
  // numlyrs - 1 rates of the layers before the last, as fractions of the raw
  // size with 13 fraction bits, non-decreasing (the rates as given increase
  // strictly); null for one layer.
  jpc_fix_t *ilyrrates;
  // numlyrs cumulative byte budgets of the tile data of layers 0 to k, the
  // intermediate ones from the rates as given. The last one is totalsize
  // until the main header is written, then what the main header leaves of
  // it; then the others are bounded by it, and a layer whose budget equals
  // the next one's is merged into it. Only the last may be JPC_ENC_NOLIMIT.
  uint32_t *lyrbudgets;
};

// Parameters of every tile-component.
struct jpc_enc_tccp_t {
  uint8_t csty;            // JPC_CSTY_PRC when precinct sizes are not the maximum
  uint8_t maxrlvls;        // resolution levels, 1 to JPC_MAXRLVLS
  uint32_t cblkwidthexpn;  // base-2 logarithms of the nominal code-block size
  uint32_t cblkheightexpn;
  uint8_t cblksty;  // JPC_CBLKSTY_...
  uint8_t qmfbid;   // JPC_COX_RFT in integer mode, JPC_COX_NS in real mode
  // Precinct size exponents per resolution level; the same for every level
  // below maxrlvls, at least 1 except at level 0.
  uint32_t prcwidthexpns[JPC_MAXRLVLS];
  uint32_t prcheightexpns[JPC_MAXRLVLS];
};

struct jpc_enc_cp_t {
  int32_t debug;
  int threads;  // tier-1 threads, at least 1
  // Every coordinate below fits in 31 bits: the tile records hold them in
  // matrices with 32-bit signed bounds.
  uint32_t imgareatlx, imgareatly;
  uint32_t refgrdwidth, refgrdheight;
  uint32_t tilegrdtlx, tilegrdtly;
  uint32_t tilewidth, tileheight;
  uint32_t numhtiles, numvtiles, numtiles;  // numtiles <= JPC_MAXTILES
  uint32_t numcmpts;
  jpc_enc_ccp_t *ccps;  // numcmpts entries, owned
  jpc_enc_tcp_t tcp;
  jpc_enc_tccp_t tccp;
  uint8_t numgbits;    // 0 to 7 (three bits in QCD)
  uint32_t totalsize;  // byte budget of the tile data, or JPC_ENC_NOLIMIT
  uint32_t rawsize;    // zor_image_rawsize of the image
};

/******************************************************************************\
* Tile structures.
\******************************************************************************/

struct jpc_enc_tile_t;
struct jpc_enc_tcmpt_t;
struct jpc_enc_rlvl_t;
struct jpc_enc_band_t;
struct jpc_enc_prc_t;
struct jpc_enc_cblk_t;

// One coding pass of a code block, recorded by tier-1.
struct jpc_enc_pass_t {
  int32_t start;                // offset of the pass's first byte in the code block's stream
  int32_t end;                  // truncation point: the code block's length after this pass
  int32_t type;                 // JPC_SEG_MQ or JPC_SEG_RAW
  int32_t term;                 // 1 when the pass ends a codeword segment
  jpc_mqencstate_t mqencstate;  // MQ registers after the pass
  int32_t lyrno;                // layer of the pass, -1 for none
  double rdslope;               // rate-distortion slope, set by rate allocation
  double wmsedec;               // weighted decrease of squared error
  double cumwmsedec;            // wmsedec summed over this and all earlier passes
  int64_t nmsedec;              // normalised decrease, a sum of jpc_fix_t entries
};

struct jpc_enc_cblk_t {
  int32_t numpasses;
  jpc_enc_pass_t *passes;   // numpasses entries (null for none), owned
  int32_t numencpasses;     // passes already sent; 0: never included yet
  int32_t numimsbs;         // band numbps - numbps
  int32_t numlenbits;       // Lblock
  zor_stream_t *stream;     // the coded bytes (growable memory stream), owned
  jpc_mqenc_t *mqenc;       // owned
  zor_matrix_t *data;       // view of the band's coefficients, band coordinates
  zor_matrix_t *flags;      // tier-1 state words, (rows + 2) x (columns + 2), owned
  int32_t numbps;           // magnitude bit-planes of the block's coefficients
  jpc_enc_pass_t *curpass;  // first pass not yet sent, or null
  jpc_enc_prc_t *prc;       // owner
  // Copies kept around trial packet encodings.
  jpc_enc_pass_t *savedcurpass;
  int32_t savednumlenbits;
  int32_t savednumencpasses;
};

struct jpc_enc_prc_t {
  // The precinct's rectangle in band coordinates; an empty precinct has
  // tlx == brx and tly == bry, no code blocks and no tag trees.
  uint32_t tlx, tly, brx, bry;
  uint32_t numhcblks, numvcblks, numcblks;
  jpc_enc_cblk_t *cblks;       // numcblks entries, owned; null when empty
  jpc_tagtree_t *incltree;     // inclusion, numhcblks x numvcblks leaves, owned
  jpc_tagtree_t *nlibtree;     // missing most significant bit-planes, owned
  jpc_enc_band_t *band;        // owner
  jpc_tagtree_t *savincltree;  // saved copies, owned
  jpc_tagtree_t *savnlibtree;
};

struct jpc_enc_band_t {
  // One per precinct of the level (the level's numprcs), owned; null when
  // the band is empty. Precincts may still be empty individually.
  jpc_enc_prc_t *prcs;
  // View of the tile-component's coefficients with the band's own
  // coordinates; null when the band is empty.
  zor_matrix_t *data;
  int32_t orient;         // JPC_TSFB_LL, _LH, _HL or _HH
  int32_t numbps;         // magnitude bit-planes M_b of the band
  jpc_fix_t absstepsize;  // absolute quantiser step size
  uint32_t stepsize;      // the step-size word
  // Synthesis energy weight, 13 fraction bits. 64 bits wide: the weights of
  // the deepest decompositions do not fit jpc_fix_t.
  int64_t synweight;
  int32_t analgain;      // log2 nominal gain of the band
  jpc_enc_rlvl_t *rlvl;  // owner
};

struct jpc_enc_rlvl_t {
  uint32_t tlx, tly, brx, bry;  // the level's rectangle
  int32_t prcwidthexpn, prcheightexpn;
  uint32_t numhprcs, numvprcs, numprcs;  // 0 for an empty level
  int32_t cbgwidthexpn, cbgheightexpn;   // the precinct size seen from a band
  uint32_t cblkwidthexpn, cblkheightexpn;
  // 1 at level 0, else 3; 0 for an empty level, whose bands is null.
  uint32_t numbands;
  jpc_enc_band_t *bands;   // owned
  jpc_enc_tcmpt_t *tcmpt;  // owner
};

struct jpc_enc_tcmpt_t {
  int32_t numrlvls;
  jpc_enc_rlvl_t *rlvls;  // numrlvls entries, owned
  // The samples on the tile-component's grid, later the coefficients; owned.
  zor_matrix_t *data;
  int32_t qmfbid;
  uint32_t numbands;    // 3 x numrlvls - 2
  jpc_tsfb_t *tsfb;     // owned
  jpc_fix_t synweight;  // colour-transform synthesis weight
  uint32_t prcwidthexpns[JPC_MAXRLVLS];
  uint32_t prcheightexpns[JPC_MAXRLVLS];
  uint32_t cblkwidthexpn, cblkheightexpn;
  uint32_t csty;
  int32_t cblksty;
  int32_t numstepsizes;  // = numbands
  // The step-size word of each band, in the order of jpc_enc_ccp_t; 0 for an
  // empty band.
  uint32_t stepsizes[JPC_MAXBANDS];
  jpc_enc_tile_t *tile;  // owner
};

struct jpc_enc_tile_t {
  uint32_t tileno;
  uint32_t tlx, tly, brx, bry;  // on the reference grid
  uint8_t csty;
  uint8_t prg;
  int32_t numlyrs;
  uint8_t mctid;
  jpc_pi_t *pi;  // owned
  uint8_t intmode;
  // Cumulative byte budget of layers 0 to k, filled by the driver:
  // non-decreasing, and only the last may be JPC_ENC_NOLIMIT.
  uint32_t *lyrsizes;  // numlyrs entries, owned
  int32_t numtcmpts;
  jpc_enc_tcmpt_t *tcmpts;  // owned
  uint32_t rawsize;         // the tile's share of the raw size
};

/******************************************************************************\
* The encoder.
\******************************************************************************/

namespace zor {
class Pool;
}

struct jpc_enc_t {
  zor_image_t *image;       // not owned
  zor_stream_t *out;        // not owned
  jpc_enc_cp_t *cp;         // owned
  jpc_enc_tile_t *curtile;  // owned while it is encoded
  jpc_cstate_t *cstate;     // owned
  uint32_t len;             // bytes written so far
  uint32_t mainbodysize;    // budget left for the tile data, or JPC_ENC_NOLIMIT
  // Each tile's share of mainbodysize (numtiles entries, owned), null without
  // a budget: in proportion to the tiles' areas, except that a tile whose
  // share cannot hold the packet headers of its layers gets what they need,
  // taken from the others.
  uint32_t *tilebodysizes;
  jpc_ms_t *mrk;            // marker segment being written
  zor_stream_t *tmpstream;  // the tile-part being built
  zor::Pool *pool;          // made at the first tile coded with threads > 1
};

extern "C" {
// Registry entry point: writes image as a code stream; 0 or -1.
int jpc_encode(zor_image_t *image, zor_stream_t *out, const char *optstr);
}

// Driver, parameters and tile records (jpc_enc.cpp).

// Coding parameters from an option text (null counts as empty), checked
// against the image; null with a message on failure.
jpc_enc_cp_t *cp_create(const char *optstr, zor_image_t *image);
void jpc_enc_cp_destroy(jpc_enc_cp_t *cp);
// Takes ownership of cp, also on failure (null).
jpc_enc_t *jpc_enc_create(jpc_enc_cp_t *cp, zor_stream_t *out, zor_image_t *image);
void jpc_enc_destroy(jpc_enc_t *enc);
int jpc_enc_encodemainhdr(jpc_enc_t *enc);
int jpc_enc_encodemainbody(jpc_enc_t *enc);
int jpc_enc_encodetiledata(jpc_enc_t *enc);
void jpc_quantize(zor_matrix_t *data, jpc_fix_t stepsize);
uint32_t jpc_calcssexp(jpc_fix_t stepsize);
uint32_t jpc_calcssmant(jpc_fix_t stepsize);
jpc_enc_tile_t *jpc_enc_tile_create(jpc_enc_cp_t *cp, zor_image_t *image, int tileno);
void jpc_enc_tile_destroy(jpc_enc_tile_t *tile);
void jpc_enc_dump(jpc_enc_t *enc);

// Tier-1 (jpc_t1enc.cpp): codes every code block of enc->curtile; 0 or -1.
int jpc_enc_enccblks(jpc_enc_t *enc);

// Tier-2 (jpc_t2enc.cpp).
int jpc_enc_encpkts(jpc_enc_t *enc, zor_stream_t *out);
int jpc_enc_encpkt(jpc_enc_t *enc, zor_stream_t *out, int compno, int rlvlno, int prcno, int lyrno);
void jpc_init_t2state(jpc_enc_t *enc, int raflag);
void jpc_save_t2state(jpc_enc_t *enc);
void jpc_restore_t2state(jpc_enc_t *enc);
// The tile's packet iterator, built from its level records; null without
// memory.
jpc_pi_t *jpc_enc_pi_create(jpc_enc_cp_t *cp, jpc_enc_tile_t *tile);

// Rate allocation: assigns the passes of enc->curtile to numlyrs layers whose
// cumulative budgets are cumlens (non-decreasing; only the last may be
// JPC_ENC_NOLIMIT); 0 or -1.
int rateallocate(jpc_enc_t *enc, int numlyrs, uint32_t *cumlens);

#endif
