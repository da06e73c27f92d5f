// The JPEG-2000 code-stream decoder: the marker-driven driver, its coding
// parameters, the tile structures that tier-2 decoding fills and tier-1
// decoding consumes, and the entry points shared by the decoder's modules.
#ifndef ZORVIK_JPC_JPC_DEC_H
#define ZORVIK_JPC_JPC_DEC_H

#include <cstdint>
#include <cstdio>

#include "jpc/jpc_bs.h"
#include "jpc/jpc_cod.h"
#include "jpc/jpc_cs.h"
#include "jpc/jpc_fix.h"
#include "jpc/jpc_mqdec.h"
#include "jpc/jpc_t2cod.h"
#include "jpc/jpc_tagtree.h"
#include "jpc/jpc_tsfb.h"
#include "zorvik/zor_image.h"
#include "zorvik/zor_seq.h"
#include "zorvik/zor_stream.h"

/******************************************************************************\
* Options.
\******************************************************************************/

// Default sample budget: no image and no tile-component may hold more. It
// admits photographs of well over a hundred million pixels in three
// components; what a stream may cost beyond its samples (records, set-up,
// coding passes) is bounded in proportion to it.
#define JPC_DEC_DEFMAXSAMPLES (int64_t{1} << 29)

// Tier-1 decoding may run coding passes over this many samples for each
// sample of the budget (never less than for 2^16 samples). A pass costs some
// nanoseconds a sample, and a header of a few bits can claim one over a
// whole code block, so the budget bounds decoding time as well as memory.
#define JPC_DEC_PASSESPERSAMPLE 12
// Beyond 2^26 budgeted samples, pass work (samples a pass covers) allowed
// for each byte of the code stream read.
#define JPC_DEC_PASSWORKPERBYTE 256

struct jpc_dec_opts_t {
  int debug;           // accepted and stored, otherwise unused
  int maxlyrs;         // layers from this number on are parsed but discarded; < 0: no limit
  int maxpkts;         // < 0: no limit
  int reduce;          // highest resolution levels to discard
  int64_t maxsamples;  // 0: no limit
  int tile;            // the one tile to decode; < 0: every tile
  int hasregion;       // region holds the window of the reference grid to decode
  int64_t region[4];   // x0, y0, x1, y1 (x1 and y1 exclusive)
  int threads;         // tier-1 threads; 0: every core the process may use
};

/******************************************************************************\
* Coding parameters.
\******************************************************************************/

// jpc_dec_cp_t.flags and jpc_dec_ccp_t.flags.
#define JPC_CP_CODSET 0x01
#define JPC_CP_QCDSET 0x02
#define JPC_CP_FROMCOC 0x04
#define JPC_CP_FROMQCC 0x08

// Coding parameters of one component.
struct jpc_dec_ccp_t {
  int flags;
  int csty;  // JPC_CSTY_PRC or 0
  uint8_t numrlvls;
  uint8_t cblkwidthexpn;
  uint8_t cblkheightexpn;
  uint8_t qmfbid;
  uint8_t cblksty;
  uint8_t qntsty;
  uint8_t numguard;
  uint8_t roishift;
  int numstepsizes;
  // Index 0 the LL band, then HL, LH, HH of each level from the lowest.
  uint16_t stepsizes[JPC_MAXBANDS];
  int prcwidthexpn[JPC_MAXRLVLS];
  int prcheightexpn[JPC_MAXRLVLS];
};

struct jpc_dec_cp_t {
  int flags;
  int prg;
  int numlyrs;
  int mct;   // JPC_MCT_NONE, JPC_MCT_ICT or JPC_MCT_RCT
  int csty;  // JPC_CSTY_SOP and JPC_CSTY_EPH
  int numcomps;
  jpc_dec_ccp_t *ccps;  // numcomps entries
  jpc_pchglist_t *pchglist;
};

/******************************************************************************\
* Packet-header tables and stream lists.
\******************************************************************************/

struct jpc_ppxstabent_t {
  int ind;  // Zppm or Zppt
  uint32_t len;
  uint8_t *data;  // owned
};

struct jpc_ppxstab_t {
  int numents;
  int maxents;
  jpc_ppxstabent_t **ents;  // sorted by ind, equal ones in arrival order
};

struct jpc_streamlist_t {
  int numstreams;
  int maxstreams;
  zor_stream_t **streams;  // owned
};

/******************************************************************************\
* Tile structures.
\******************************************************************************/

// One codeword segment of a code block.
struct jpc_dec_seg_t {
  jpc_dec_seg_t *next;
  jpc_dec_seg_t *prev;
  int passno;     // first pass of the segment
  int numpasses;  // passes received so far
  int maxpasses;  // passes the segment can hold
  int type;       // JPC_SEG_MQ or JPC_SEG_RAW
  // The bytes received so far (owned): plain storage while packets arrive, so
  // that a block of many segments holds no stream buffers; tier-1 opens a
  // stream over them only while it decodes the segment.
  unsigned char *data;
  int32_t len;
  int32_t cap;
  zor_stream_t *stream;  // open over data while tier-1 decodes, or null
  int32_t cnt;           // bytes announced by the current packet and not yet copied
  int lyrno;             // layer in which the segment's data began
};

struct jpc_dec_seglist_t {
  jpc_dec_seg_t *head;
  jpc_dec_seg_t *tail;
};

struct jpc_dec_cblk_t {
  int numpasses;  // passes received so far
  jpc_dec_seglist_t segs;
  jpc_dec_seg_t *curseg;     // first segment not yet completely received
  int numimsbs;              // missing most significant bit-planes
  int numlenbits;            // Lblock, starting at 3
  int firstpassno;           // 3 * numimsbs, or -1 before the first inclusion
  int numkeptpasses;         // passes whose data were kept rather than discarded
  jpc_mqdec_t *mqdec;        // made on first use, kept across segments
  jpc_bitstream_t *nulldec;  // reader of the current raw segment, or null
  // (rows + 2) x (columns + 2) sample states with a one-sample border; made
  // on the first decoding of the block.
  zor_matrix_t *flags;
  // The block's rectangle inside the band's view, made when the tile is
  // reconstructed; null before, and when the block's level is discarded (see
  // jpc_dec_band_t.data).
  zor_matrix_t *data;
  // The block's rectangle on the band's grid.
  int32_t xstart, ystart, xend, yend;
};

struct jpc_dec_prc_t {
  // Set once the precinct's records below are made, at its first packet
  // that is not empty: a precinct no data reach costs no more than this
  // record.
  bool ready;
  // The precinct's part of the band, on the band's grid.
  int32_t xstart, ystart, xend, yend;
  int numhcblks, numvcblks, numcblks;
  // All three null when the precinct has no part in the band.
  jpc_dec_cblk_t *cblks;
  jpc_tagtree_t *incltagtree;
  jpc_tagtree_t *numimsbstagtree;
};

struct jpc_dec_band_t {
  // Precincts of the level (numprcs of them); null when the band is empty.
  jpc_dec_prc_t *prcs;
  // The band's rectangle in the tile-component array, addressed in the
  // band's own coordinates, made when the tile is reconstructed. Null
  // before, when the band is empty, and also when its level lies above the
  // resolution requested by the "reduce" option: such a band keeps its
  // precincts so that packet headers can be parsed, but its data are
  // discarded and tier-1 decoding skips it.
  zor_matrix_t *data;
  // The band's area on its own grid, and, when it is kept, where it lies in
  // the tile-component array.
  int32_t xstart, ystart, xend, yend;
  bool kept;
  int32_t locxstart, locystart, locxend, locyend;
  int orient;  // JPC_TSFB_LL and kin
  uint16_t stepsize;
  jpc_fix_t absstepsize;
  int numbps;  // magnitude bit-planes: numguard + exponent - 1
  int analgain;
  int roishift;  // ROI up-shift applied to this band
};

// One resolution level; 0 is the lowest.
struct jpc_dec_rlvl_t {
  int numbands;  // 1 at level 0, 3 above; 0 when the level is empty
  jpc_dec_band_t *bands;
  int32_t xstart, ystart, xend, yend;
  int prcwidthexpn, prcheightexpn;
  int numhprcs, numvprcs, numprcs;
  int cbgwidthexpn, cbgheightexpn;
  int64_t tlcbgxstart, tlcbgystart;  // the code-block-group grid's origin
  int cblkwidthexpn, cblkheightexpn;
};

struct jpc_dec_tcomp_t {
  // The tile's area divided by the sub-sampling factors, rounded up.
  int64_t xstart, ystart, xend, yend;
  int numrlvls;  // every level of the code stream, including discarded ones
  jpc_dec_rlvl_t *rlvls;
  // Sample array over the decoded resolution (the whole tile-component
  // unless levels are discarded); bands and code blocks are windows into it.
  // Made when the tile is reconstructed, and only when some code block of
  // the tile-component received data (or a colour transform mixes it with
  // one that did): without any, its samples are all the level shift.
  zor_matrix_t *data;
  jpc_tsfb_t *tsfb;
  bool coded;  // some code block received coding passes that are kept
};

#define JPC_TILE_INIT 0    // no tile-part seen yet
#define JPC_TILE_ACTIVE 1  // tile-parts are being received
#define JPC_TILE_DONE 2    // decoded and released

struct jpc_dec_tile_t {
  int tileno;
  int state;
  int64_t xstart, ystart, xend, yend;  // on the reference grid
  int partno;                          // next expected tile-part
  int numparts;                        // 0 while unknown
  jpc_dec_cp_t *cp;                    // null before the first tile-part
  jpc_dec_tcomp_t *tcomps;             // numcomps entries
  jpc_pi_t *pi;
  zor_stream_t *pkthdrstream;  // packet headers from PPM or PPT, or null
  jpc_ppxstab_t *pptstab;      // PPT data of the current tile-part header
  int realmode;                // real arithmetic for irreversible components
  int64_t charge;              // its precinct and code-block records, in samples
  // Set when a later tile-part header changed the coding parameters before
  // any packet of the tile was read: the tile is built anew at its next SOD.
  int rebuild;
};

// One component, from SIZ.
struct jpc_dec_cmpt_t {
  int hstep, vstep;
  int64_t width, height;  // at full resolution
  int prec;
  int sgnd;
};

/******************************************************************************\
* The decoder.
\******************************************************************************/

// Decoder states, a bit set so that permitted states test with one AND.
#define JPC_DEC_EXPSOC 0x01
#define JPC_DEC_EXPSIZ 0x02
#define JPC_DEC_MAINHDR 0x04
#define JPC_DEC_EXPSOT 0x08
#define JPC_DEC_TILEHDR 0x10
#define JPC_DEC_DONE 0x20

// Kinds of tolerated departures from the code-stream syntax, each reported
// once per code stream (jpc_dec_t.warned), however many tiles or packets
// show it.
#define JPC_DEC_WARN_NOEOC 0x01        // the code stream ends without EOC
#define JPC_DEC_WARN_NUMPARTS 0x02     // more tile-parts than TNsot counts
#define JPC_DEC_WARN_EXTRAPART 0x04    // a tile-part after its tile was decoded
#define JPC_DEC_WARN_LATESAME 0x08     // a later tile-part repeats the tile's parameters
#define JPC_DEC_WARN_LATEAPPLIED 0x10  // ... changes them before any packet
#define JPC_DEC_WARN_LATEIGNORED 0x20  // ... changes them after packets were read
#define JPC_DEC_WARN_MCT 0x40          // a colour transform without three components
#define JPC_DEC_WARN_FILL 0x80         // non-zero fill bits in an empty packet header
#define JPC_DEC_WARN_IMSBS 0x100       // a block lacks more bit-planes than its band has
#define JPC_DEC_WARN_PASSES 0x200      // a block has passes beyond its bit-planes
#define JPC_DEC_WARN_ROIMAG 0x400      // ROI magnitudes beyond the band's bit-planes

// Warnings that the data may bring up again and again (for every code block,
// packet, tile-part or segment). Each is printed the first time and counted;
// the end of decoding tells how often one came up when that was more than
// once. From debug level JPC_DEC_DBG_EVERYWARNING on, every one is printed.
enum {
  JPC_DEC_RW_SEGSYM,   // "warning: bad segmentation symbol"
  JPC_DEC_RW_PTERM,    // "warning: bad termination pattern detected"
  JPC_DEC_RW_GARBAGE,  // "warning: ignoring trailing garbage (%lu bytes)"
  JPC_DEC_RW_SHORT,    // "warning: not enough tile data (%lu bytes)"
  JPC_DEC_RW_UNKNOWN,  // "warning: ignoring unknown marker segment"
  JPC_DEC_RW_STOP,     // "warning: stopping decode prematurely as requested"
  JPC_DEC_RW_COUNT
};
#define JPC_DEC_DBG_EVERYWARNING 5

namespace zor {
class Pool;
}

struct jpc_dec_t {
  zor_image_t *image;  // created at the first SOT
  int64_t xstart, ystart, xend, yend;
  int64_t tilewidth, tileheight, tilexoff, tileyoff;
  int numhtiles, numvtiles, numtiles;
  // numtiles entries, each null until the tile's first tile-part arrives.
  jpc_dec_tile_t **tiles;
  jpc_dec_tile_t *curtile;
  int64_t numlivetcomps;  // tile-components of tiles received and not yet released
  int64_t livecharge;     // the record charges of the tiles built and not yet released
  int64_t passwork;       // samples covered by the coding passes decoded so far
  int64_t rebuilt;        // samples of the tile-components built anew so far
  int64_t setupwork;      // the set-up of all tile-components so far, in samples' worth
  int numcomps;
  jpc_dec_cmpt_t *cmpts;
  zor_stream_t *in;
  jpc_dec_cp_t *cp;
  int maxlyrs;  // < 0: no limit
  int maxpkts;
  int numpkts;
  int reduce;
  int64_t maxsamples;
  // The window of the reference grid the output image covers (the whole
  // image area unless a tile or a region was asked for); tiles outside it
  // are passed over by their tile-part lengths.
  int reqtile;  // < 0: none
  int hasregion;
  int64_t reqregion[4];
  int64_t winx0, winy0, winx1, winy1;
  int state;
  jpc_streamlist_t *pkthdrstreams;
  jpc_ppxstab_t *ppmstab;
  int64_t curtileendoff;  // 0 when the tile-part's length is unknown
  jpc_cstate_t *cstate;
  int threads;      // tier-1 threads (resolved: at least 1)
  zor::Pool *pool;  // made at the first tile-component decoded with threads > 1
  unsigned warned;                    // JPC_DEC_WARN_... kinds reported so far
  int64_t repeats[JPC_DEC_RW_COUNT];  // how often each JPC_DEC_RW_... warning came up
  // Where the marker being handled starts, and the last tile-part whose data
  // were read (-1 before the first), for messages that say where a failure lies.
  int64_t msoff;
  int lasttileno, lastpartno;
  // Tile-parts found ahead in the input once it has been searched (at the
  // first tile-part that its count makes a tile's last): the highest part
  // index seen of each tile, -1 for none.
  int scanned;
  int16_t *scanparts;
};

/******************************************************************************\
* Entry points.
\******************************************************************************/

// A marker handler: negative for failure, 0 to go on, positive to finish.
typedef int (*jpc_dec_action_t)(jpc_dec_t *dec, jpc_ms_t *ms);

struct jpc_dec_mstab_entry_t {
  int id;                   // 0 in the final entry, which serves every other code
  int validstates;          // decoder states in which the marker may appear
  jpc_dec_action_t action;  // null: accepted and ignored
};

const jpc_dec_mstab_entry_t *jpc_dec_mstab_lookup(int id);

int jpc_dec_parseopts(const char *optstr, jpc_dec_opts_t *opts);
jpc_dec_t *jpc_dec_create(const jpc_dec_opts_t *opts, zor_stream_t *in);
void jpc_dec_destroy(jpc_dec_t *dec);
int jpc_dec_decode(jpc_dec_t *dec);
// Charges n samples' worth of records (precincts, code blocks, segments) to
// the tile being built against the sample budget; -1 with a message once the
// tiles held would exceed it.
int jpc_dec_charge(jpc_dec_t *dec, jpc_dec_tile_t *tile, int64_t n);
void jpc_dec_dump(jpc_dec_t *dec, FILE *out);
// 1 the first time a kind of tolerated departure (JPC_DEC_WARN_...) is met
// in the code stream, when its warning is due; 0 afterwards.
int jpc_dec_firstwarning(jpc_dec_t *dec, unsigned kind);
// Counts a warning that may repeat (JPC_DEC_RW_...): 1 when it is to be
// printed (the first time, or always at JPC_DEC_DBG_EVERYWARNING), 0 when
// only counted.
int jpc_dec_repeatwarning(jpc_dec_t *dec, int kind);
// Tells how often each warning that came up more than once did.
void jpc_dec_warnsummary(jpc_dec_t *dec);
// Reports that the sample budget refuses a stream: "error: " and what, then
// how to lift the limit.
void jpc_dec_budgeterror(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Coding parameters.
jpc_dec_cp_t *jpc_dec_cp_create(int numcomps);
jpc_dec_cp_t *jpc_dec_cp_copy(const jpc_dec_cp_t *cp);
void jpc_dec_cp_resetflags(jpc_dec_cp_t *cp);
void jpc_dec_cp_destroy(jpc_dec_cp_t *cp);
int jpc_dec_cp_isvalid(const jpc_dec_cp_t *cp);
int jpc_dec_cp_prepare(jpc_dec_cp_t *cp);
int jpc_dec_cp_setfromcod(jpc_dec_cp_t *cp, const jpc_cod_t *cod);
int jpc_dec_cp_setfromcoc(jpc_dec_cp_t *cp, const jpc_coc_t *coc);
int jpc_dec_cp_setfromcox(jpc_dec_cp_t *cp, jpc_dec_ccp_t *ccp,
                          const jpc_cox_compparms_t *compparms, int flags);
int jpc_dec_cp_setfromqcd(jpc_dec_cp_t *cp, const jpc_qcd_t *qcd);
int jpc_dec_cp_setfromqcc(jpc_dec_cp_t *cp, const jpc_qcc_t *qcc);
int jpc_dec_cp_setfromqcx(jpc_dec_cp_t *cp, jpc_dec_ccp_t *ccp,
                          const jpc_qcx_compparms_t *compparms, int flags);
int jpc_dec_cp_setfromrgn(jpc_dec_cp_t *cp, const jpc_rgn_t *rgn);
int jpc_dec_cp_setfrompoc(jpc_dec_cp_t *cp, const jpc_poc_t *poc, int reset);
int jpc_pi_addpchgfrompoc(jpc_pi_t *pi, const jpc_poc_t *poc);

// Packet-header tables and stream lists.
jpc_ppxstab_t *jpc_ppxstab_create(void);
void jpc_ppxstab_destroy(jpc_ppxstab_t *tab);
int jpc_ppxstab_grow(jpc_ppxstab_t *tab, int maxents);
int jpc_ppxstab_insert(jpc_ppxstab_t *tab, jpc_ppxstabent_t *ent);
jpc_ppxstabent_t *jpc_ppxstabent_create(void);
void jpc_ppxstabent_destroy(jpc_ppxstabent_t *ent);
jpc_streamlist_t *jpc_ppmstabtostreams(jpc_ppxstab_t *tab);
int jpc_pptstabwrite(zor_stream_t *out, jpc_ppxstab_t *tab);

jpc_streamlist_t *jpc_streamlist_create(void);
int jpc_streamlist_insert(jpc_streamlist_t *list, int index, zor_stream_t *stream);
zor_stream_t *jpc_streamlist_remove(jpc_streamlist_t *list, int index);
zor_stream_t *jpc_streamlist_get(jpc_streamlist_t *list, int index);
int jpc_streamlist_numstreams(const jpc_streamlist_t *list);
void jpc_streamlist_destroy(jpc_streamlist_t *list);

// Tile reconstruction.
int jpc_dec_tileinit(jpc_dec_t *dec, jpc_dec_tile_t *tile);
// Makes a precinct's code blocks and tag trees (at its first packet that is
// not empty); 0 or -1.
int jpc_dec_prcinit(jpc_dec_t *dec, jpc_dec_tile_t *tile, const jpc_dec_rlvl_t *rlvl,
                    const jpc_dec_band_t *band, jpc_dec_prc_t *prc, int prcno);
int jpc_dec_tiledecode(jpc_dec_t *dec, jpc_dec_tile_t *tile);
int jpc_dec_tilefini(jpc_dec_t *dec, jpc_dec_tile_t *tile);
jpc_fix_t jpc_calcabsstepsize(int stepsize, int numbits);
void jpc_dequantize(zor_matrix_t *x, jpc_fix_t absstepsize);
void jpc_undo_roi(zor_matrix_t *x, int roishift, int bgshift, int numbps);

// Tier-1 decoding (jpc_t1dec.cpp): every code block of a tile, or one.
int jpc_dec_decodecblks(jpc_dec_t *dec, jpc_dec_tile_t *tile);
// Every code block of one tile-component, on dec->threads threads; messages
// and failures are those of decoding the blocks one after another.
int jpc_dec_decodetcomp(jpc_dec_t *dec, jpc_dec_tile_t *tile, jpc_dec_tcomp_t *tcomp);
int jpc_dec_decodecblk(jpc_dec_t *dec, jpc_dec_tile_t *tile, jpc_dec_tcomp_t *tcomp,
                       jpc_dec_band_t *band, jpc_dec_cblk_t *cblk, int dopartial, int maxlyrs);

// Code-block segments (jpc_t1dec.cpp).
jpc_dec_seg_t *jpc_seg_alloc(void);
void jpc_seg_destroy(jpc_dec_seg_t *seg);
// Releases a block's decoding state (flags, arithmetic and raw decoders),
// needed only while its segments are decoded.
void jpc_dec_cblk_releasecoder(jpc_dec_cblk_t *cblk);
// Links seg after ins, or at the head when ins is null.
void jpc_seglist_insert(jpc_dec_seglist_t *list, jpc_dec_seg_t *ins, jpc_dec_seg_t *seg);
void jpc_seglist_remove(jpc_dec_seglist_t *list, jpc_dec_seg_t *seg);

#endif
