// The JPEG-2000 code-stream decoder: marker handling, coding parameters,
// packed packet headers, and tile set-up and reconstruction.
#include "jpc/jpc_dec.h"
#include "base/zor_pool.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/zor_checked.h"
#include "base/zor_sanitize.h"
#include "jpc/jpc_math.h"
#include "jpc/jpc_mct.h"
#include "jpc/jpc_t1cod.h"
#include "jpc/jpc_t2dec.h"
#include "jpc/jpc_tsfb.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_malloc.h"
#include "zorvik/zor_tvp.h"

namespace {

// ceil(a / 2^n) and floor(a / 2^n) for a >= 0 on the reference grid; n may
// exceed the width of a.
int64_t ceilpow2(int64_t a, int n) {
  if (n >= 62) {
    return a > 0 ? 1 : 0;
  }
  return (a + (int64_t{1} << n) - 1) >> n;
}
int64_t floorpow2(int64_t a, int n) {
  return n >= 62 ? 0 : a >> n;
}
int64_t ceildiv(int64_t a, int64_t b) {
  return (a + b - 1) / b;
}

// Code-stream parameter cells that the decoder cannot represent fail here
// rather than deep inside reconstruction.
constexpr int kMaxDecPrec = 31;

// Every tile-component record (its coding parameters and tile structures) is
// charged this many samples against the sample budget while its tile is
// held, so that streams of many tiny tiles of many components, all completed
// only at EOC, cannot hold an unbounded number of records.
constexpr int64_t kSamplesPerTcompRecord = 1024;

// A built tile holds, besides its sample arrays, a record for every precinct
// and code block; with the smallest blocks these outweigh the samples many
// times. The tiles held may have records worth as many bytes as that many
// array samples (never too few for a small image under a tiny budget).
constexpr int64_t kSamplesPerCblkRecord =
    static_cast<int64_t>((sizeof(jpc_dec_cblk_t) + 64) / sizeof(int32_t));
constexpr int64_t kSamplesPerPrcRecord =
    static_cast<int64_t>((sizeof(jpc_dec_prc_t) + 64) / sizeof(int32_t));
constexpr int64_t kMinRecordBudget = int64_t{1} << 16;

// Setting up a tile-component (its levels, bands, precinct tables, filter
// bank and iterator records) is charged this many samples, and each of its
// levels this many more, against the sample budget over the whole decode:
// a stream of many tiles of many components cannot buy unbounded set-up
// work with a byte or two per tile-part. The charges weigh the set-up against
// decoding the samples themselves; an ordinary image pays a small share.
constexpr int64_t kSetupPerTcomp = 64;
constexpr int64_t kSetupPerRlvl = 16;

}  // namespace

void jpc_dec_budgeterror(const char *fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  zor_eprintf("%s; use -o maxsamples=0 for no limit\n", text);
}

int jpc_dec_charge(jpc_dec_t *dec, jpc_dec_tile_t *tile, int64_t n) {
  tile->charge += n;
  dec->livecharge += n;
  if (dec->maxsamples > 0 && dec->livecharge > std::max(dec->maxsamples, kMinRecordBudget)) {
    jpc_dec_budgeterror(
        "error: too many precincts and code blocks for the limit of %lld samples (maxsamples)",
        static_cast<long long>(dec->maxsamples));
    return -1;
  }
  return 0;
}

int jpc_dec_firstwarning(jpc_dec_t *dec, unsigned kind) {
  if (dec->warned & kind) {
    return 0;
  }
  dec->warned |= kind;
  return 1;
}

int jpc_dec_repeatwarning(jpc_dec_t *dec, int kind) {
  return dec->repeats[kind]++ == 0 || zor_getdbglevel() >= JPC_DEC_DBG_EVERYWARNING;
}

void jpc_dec_warnsummary(jpc_dec_t *dec) {
  static const char *const kTexts[JPC_DEC_RW_COUNT] = {
      "bad segmentation symbol",         "bad termination pattern detected",
      "ignoring trailing garbage",       "not enough tile data",
      "ignoring unknown marker segment", "stopping decode prematurely as requested",
  };
  if (zor_getdbglevel() >= JPC_DEC_DBG_EVERYWARNING) {
    return;
  }
  for (int k = 0; k < JPC_DEC_RW_COUNT; ++k) {
    if (dec->repeats[k] > 1) {
      zor_eprintf("warning: %s: %lld times in all, reported once\n", kTexts[k],
                  static_cast<long long>(dec->repeats[k]));
    }
  }
}

namespace {

int nomem() {
  zor_eprintf("error: out of memory\n");
  return -1;
}

// Where in the code stream the decoder stands, for messages: "in the main
// header", "in tile-part 1 of tile 3", "after tile-part 0 of tile 2".
struct Where {
  char text[64];
};
Where where(const jpc_dec_t *dec) {
  Where w;
  switch (dec->state) {
    case JPC_DEC_EXPSOC:
      snprintf(w.text, sizeof w.text, "at the start of the code stream");
      break;
    case JPC_DEC_TILEHDR:
      snprintf(w.text, sizeof w.text, "in tile-part %d of tile %d", dec->curtile->partno,
               dec->curtile->tileno);
      break;
    case JPC_DEC_EXPSOT:
      snprintf(w.text, sizeof w.text, "after tile-part %d of tile %d", dec->lastpartno,
               dec->lasttileno);
      break;
    default:
      snprintf(w.text, sizeof w.text, "in the main header");
      break;
  }
  return w;
}

const char *ms_name(int id) {
  return jpc_mstab_lookup(id)->name;
}

}  // namespace

/******************************************************************************\
* Options.
\******************************************************************************/

namespace {

enum {
  OPT_MAXLYRS,
  OPT_MAXPKTS,
  OPT_DEBUG,
  OPT_REDUCE,
  OPT_MAXSAMPLES,
  OPT_TILE,
  OPT_REGION,
  OPT_THREADS,
};

const zor_taginfo_t decopts[] = {
    {OPT_MAXLYRS, "maxlyrs"}, {OPT_MAXPKTS, "maxpkts"},       {OPT_DEBUG, "debug"},
    {OPT_REDUCE, "reduce"},   {OPT_MAXSAMPLES, "maxsamples"}, {OPT_TILE, "tile"},
    {OPT_REGION, "region"},   {OPT_THREADS, "threads"},       {-1, nullptr},
};

// Four grid coordinates separated by commas, each a whole number that SIZ
// could hold; 0 or -1 (with a message).
int parse_region(const char *tag, const char *val, int64_t *out) {
  constexpr const char *kWhat = "four integers x0,y0,x1,y1 from 0 to 4294967295";
  const char *p = val ? val : "";
  for (int i = 0; i < 4; ++i) {
    const char *comma = std::strchr(p, ',');
    if ((i < 3) != (comma != nullptr)) {
      zor_tvp_badval(tag, val ? val : "", kWhat);
      return -1;
    }
    const std::string part = comma ? std::string(p, comma) : std::string(p);
    if (zor_tvp_strtoint(part.c_str(), &out[i]) || out[i] < 0 || out[i] > UINT32_MAX) {
      zor_tvp_badval(tag, val ? val : "", kWhat);
      return -1;
    }
    p = comma ? comma + 1 : p;
  }
  return 0;
}

}  // namespace

int jpc_dec_parseopts(const char *optstr, jpc_dec_opts_t *opts) {
  opts->debug = 0;
  opts->maxlyrs = -1;
  opts->maxpkts = -1;
  opts->reduce = 0;
  opts->maxsamples = JPC_DEC_DEFMAXSAMPLES;
  opts->tile = -1;
  opts->hasregion = 0;
  opts->threads = 1;
  zor_tvparser_t *tvp = zor_tvparser_create(optstr ? optstr : "");
  if (!tvp) {
    return -1;
  }
  // Every value is checked in full: a value that is not one of the accepted
  // numbers fails the decoding rather than being read as 0 or as its prefix.
  int ret = 0;
  int r = 0;
  while (ret == 0 && (r = zor_tvparser_next(tvp)) == 0) {
    const char *tag = zor_tvparser_gettag(tvp);
    const char *val = zor_tvparser_getval(tvp);
    int64_t v = 0;
    switch (zor_taginfo_nonull(zor_taginfos_lookup(decopts, tag))->id) {
      case OPT_MAXLYRS:
        ret = zor_tvp_getint(tag, val, 0, INT32_MAX, nullptr, &v);
        opts->maxlyrs = static_cast<int>(v);
        break;
      case OPT_MAXPKTS:
        ret = zor_tvp_getint(tag, val, -1, INT32_MAX,
                             "an integer from 0 to 2147483647, or -1 for no limit", &v);
        opts->maxpkts = static_cast<int>(v);
        break;
      case OPT_DEBUG:
        ret = zor_tvp_getint(tag, val, 0, INT32_MAX, nullptr, &v);
        opts->debug = static_cast<int>(v);
        break;
      case OPT_REDUCE:
        ret = zor_tvp_getint(tag, val, 0, JPC_MAXDLVLS, nullptr, &v);
        opts->reduce = static_cast<int>(v);
        break;
      case OPT_MAXSAMPLES:
        ret = zor_tvp_getint(tag, val, 0, INT64_MAX, "a sample count from 0 (no limit) up", &v);
        opts->maxsamples = v;
        break;
      case OPT_TILE:
        ret = zor_tvp_getint(tag, val, 0, 65534, nullptr, &v);
        opts->tile = static_cast<int>(v);
        break;
      case OPT_REGION:
        ret = parse_region(tag, val, opts->region);
        opts->hasregion = ret == 0;
        break;
      case OPT_THREADS:
        ret = zor_tvp_getint(tag, val, 0, zor::kPoolMaxThreads,
                             "a thread count from 1 to 1024, or 0 for every core", &v);
        opts->threads = static_cast<int>(v);
        break;
      default:
        zor_eprintf("warning: ignoring invalid option %s\n", tag);
        break;
    }
  }
  if (ret == 0 && r < 0) {
    zor_eprintf("error: syntax error in the decoder options: expected tag or tag=value\n");
    ret = -1;
  }
  zor_tvparser_destroy(tvp);
  return ret;
}

/******************************************************************************\
* Entry point.
\******************************************************************************/

zor_image_t *jpc_decode(zor_stream_t *in, const char *optstr) {
  jpc_dec_opts_t opts;
  if (jpc_dec_parseopts(optstr, &opts)) {
    return nullptr;
  }
  jpc_initluts();
  jpc_dec_t *dec = jpc_dec_create(&opts, in);
  if (!dec) {
    return nullptr;
  }
  const int ret = jpc_dec_decode(dec);
  jpc_dec_warnsummary(dec);
  if (ret || !dec->image) {
    jpc_dec_destroy(dec);
    return nullptr;
  }
  zor_image_t *image = dec->image;
  // The labels follow the component count alone: the code stream carries no
  // colour information of its own.
  if (zor_image_numcmpts(image) >= 3) {
    zor_image_setclrspc(image, ZOR_CLRSPC_SRGB);
    zor_image_setcmpttype(image, 0, ZOR_IMAGE_CT_RGB_R);
    zor_image_setcmpttype(image, 1, ZOR_IMAGE_CT_RGB_G);
    zor_image_setcmpttype(image, 2, ZOR_IMAGE_CT_RGB_B);
  } else {
    zor_image_setclrspc(image, ZOR_CLRSPC_SGRAY);
    zor_image_setcmpttype(image, 0, ZOR_IMAGE_CT_GRAY_Y);
  }
  dec->image = nullptr;
  jpc_dec_destroy(dec);
  return image;
}

/******************************************************************************\
* Decoder records.
\******************************************************************************/

jpc_dec_t *jpc_dec_create(const jpc_dec_opts_t *opts, zor_stream_t *in) {
  auto *dec = static_cast<jpc_dec_t *>(zor_calloc(1, sizeof(jpc_dec_t)));
  if (!dec) {
    return nullptr;
  }
  dec->in = in;
  dec->maxlyrs = opts->maxlyrs;
  dec->maxpkts = opts->maxpkts;
  dec->reduce = opts->reduce;
  dec->maxsamples = opts->maxsamples;
  dec->reqtile = opts->tile;
  dec->hasregion = opts->hasregion;
  std::copy(opts->region, opts->region + 4, dec->reqregion);
  dec->threads = zor::pool_threads(opts->threads);
  dec->state = JPC_DEC_EXPSOC;
  dec->lasttileno = dec->lastpartno = -1;
  return dec;
}

static void tile_destroy(jpc_dec_t *dec, jpc_dec_tile_t *tile) {
  jpc_dec_tilefini(dec, tile);
  zor_free(tile);
}

void jpc_dec_destroy(jpc_dec_t *dec) {
  delete dec->pool;
  if (dec->cstate) {
    jpc_cstate_destroy(dec->cstate);
  }
  if (dec->pkthdrstreams) {
    jpc_streamlist_destroy(dec->pkthdrstreams);
  }
  if (dec->image) {
    zor_image_destroy(dec->image);
  }
  if (dec->cp) {
    jpc_dec_cp_destroy(dec->cp);
  }
  zor_free(dec->cmpts);
  if (dec->tiles) {
    for (int i = 0; i < dec->numtiles; ++i) {
      if (dec->tiles[i]) {
        tile_destroy(dec, dec->tiles[i]);
      }
    }
    zor_free(dec->tiles);
  }
  if (dec->ppmstab) {
    jpc_ppxstab_destroy(dec->ppmstab);
  }
  zor_free(dec->scanparts);
  zor_free(dec);
}

/******************************************************************************\
* Marker loop.
\******************************************************************************/

static int jpc_dec_process_soc(jpc_dec_t *dec, jpc_ms_t *ms);
static int jpc_dec_process_siz(jpc_dec_t *dec, jpc_ms_t *ms);
static int jpc_dec_process_sot(jpc_dec_t *dec, jpc_ms_t *ms);
static int jpc_dec_process_sod(jpc_dec_t *dec, jpc_ms_t *ms);
static int jpc_dec_process_eoc(jpc_dec_t *dec, jpc_ms_t *ms);
static int jpc_dec_process_cod(jpc_dec_t *dec, jpc_ms_t *ms);
static int jpc_dec_process_coc(jpc_dec_t *dec, jpc_ms_t *ms);
static int jpc_dec_process_rgn(jpc_dec_t *dec, jpc_ms_t *ms);
static int jpc_dec_process_qcd(jpc_dec_t *dec, jpc_ms_t *ms);
static int jpc_dec_process_qcc(jpc_dec_t *dec, jpc_ms_t *ms);
static int jpc_dec_process_poc(jpc_dec_t *dec, jpc_ms_t *ms);
static int jpc_dec_process_ppm(jpc_dec_t *dec, jpc_ms_t *ms);
static int jpc_dec_process_ppt(jpc_dec_t *dec, jpc_ms_t *ms);
static int jpc_dec_process_crg(jpc_dec_t *dec, jpc_ms_t *ms);
static int jpc_dec_process_com(jpc_dec_t *dec, jpc_ms_t *ms);
static int jpc_dec_process_unk(jpc_dec_t *dec, jpc_ms_t *ms);

namespace {

constexpr int kHdr = JPC_DEC_MAINHDR | JPC_DEC_TILEHDR;

const jpc_dec_mstab_entry_t jpc_dec_mstab[] = {
    {JPC_MS_SOC, JPC_DEC_EXPSOC, jpc_dec_process_soc},
    {JPC_MS_SOT, JPC_DEC_MAINHDR | JPC_DEC_EXPSOT, jpc_dec_process_sot},
    {JPC_MS_SOD, JPC_DEC_TILEHDR, jpc_dec_process_sod},
    {JPC_MS_EOC, JPC_DEC_EXPSOT, jpc_dec_process_eoc},
    {JPC_MS_SIZ, JPC_DEC_EXPSIZ, jpc_dec_process_siz},
    {JPC_MS_COD, kHdr, jpc_dec_process_cod},
    {JPC_MS_COC, kHdr, jpc_dec_process_coc},
    {JPC_MS_RGN, kHdr, jpc_dec_process_rgn},
    {JPC_MS_QCD, kHdr, jpc_dec_process_qcd},
    {JPC_MS_QCC, kHdr, jpc_dec_process_qcc},
    {JPC_MS_POC, kHdr, jpc_dec_process_poc},
    {JPC_MS_TLM, JPC_DEC_MAINHDR, nullptr},
    {JPC_MS_PLM, JPC_DEC_MAINHDR, nullptr},
    {JPC_MS_PLT, JPC_DEC_TILEHDR, nullptr},
    {JPC_MS_PPM, JPC_DEC_MAINHDR, jpc_dec_process_ppm},
    {JPC_MS_PPT, JPC_DEC_TILEHDR, jpc_dec_process_ppt},
    {JPC_MS_SOP, 0, nullptr},
    {JPC_MS_CRG, JPC_DEC_MAINHDR, jpc_dec_process_crg},
    {JPC_MS_COM, kHdr, jpc_dec_process_com},
    {0, kHdr, jpc_dec_process_unk},
};

}  // namespace

const jpc_dec_mstab_entry_t *jpc_dec_mstab_lookup(int id) {
  const jpc_dec_mstab_entry_t *ent = jpc_dec_mstab;
  while (ent->id != 0 && ent->id != id) {
    ++ent;
  }
  return ent;
}

namespace {

// A code stream that stops after a tile-part's data, at its end or before
// bytes that are no marker, has lost (or never had) its EOC. That is
// tolerated when every tile has come whole; otherwise the stream was cut
// short. 1 when decoding is finished, -1 on failure.
int missing_eoc(jpc_dec_t *dec);

}  // namespace

int jpc_dec_decode(jpc_dec_t *dec) {
  dec->cstate = jpc_cstate_create();
  if (!dec->cstate) {
    return nomem();
  }
  dec->state = JPC_DEC_EXPSOC;
  for (;;) {
    dec->msoff = zor_stream_getrwcount(dec->in);
    if (dec->state == JPC_DEC_EXPSOT) {
      const long next = jpc_dec_peekcode(dec->in);
      if (next < JPC_MS_MIN) {
        return missing_eoc(dec) > 0 ? 0 : -1;
      }
    }
    jpc_ms_t *ms = jpc_getms(dec->in, dec->cstate);
    if (!ms) {
      if (zor_stream_getrwcount(dec->in) == dec->msoff) {
        zor_eprintf("error: the code stream ends at offset %lld %s\n",
                    static_cast<long long>(dec->msoff), where(dec).text);
      } else {
        zor_eprintf("error: unreadable marker segment at offset %lld %s\n",
                    static_cast<long long>(dec->msoff), where(dec).text);
      }
      zor_eprintf("cannot get marker segment\n");
      return -1;
    }
    const jpc_dec_mstab_entry_t *ent = jpc_dec_mstab_lookup(ms->id);
    if (!(dec->state & ent->validstates)) {
      zor_eprintf("error: %s marker (0x%04x) at offset %lld not allowed %s\n", ms_name(ms->id),
                  ms->id, static_cast<long long>(dec->msoff), where(dec).text);
      zor_eprintf("unexpected marker segment type\n");
      jpc_ms_destroy(ms);
      return -1;
    }
    const Where at = where(dec);
    int ret = ent->action ? ent->action(dec, ms) : 0;
    if (ret < 0) {
      zor_eprintf("error: decoding stopped at the %s marker at offset %lld, %s\n", ms_name(ms->id),
                  static_cast<long long>(dec->msoff), at.text);
    }
    jpc_ms_destroy(ms);
    if (ret < 0) {
      return -1;
    }
    if (ret > 0) {
      return 0;
    }
  }
}

/******************************************************************************\
* SOC and SIZ.
\******************************************************************************/

static int jpc_dec_process_soc(jpc_dec_t *dec, jpc_ms_t *) {
  dec->state = JPC_DEC_EXPSIZ;
  return 0;
}

// Everything the decoder later derives from SIZ is checked here, in 64 bits,
// before anything is allocated from it.
static int siz_validate(const jpc_dec_t *dec, const jpc_siz_t *siz) {
  const int64_t xend = siz->width, yend = siz->height;
  const int64_t xoff = siz->xoff, yoff = siz->yoff;
  const int64_t tw = siz->tilewidth, th = siz->tileheight;
  const int64_t txoff = siz->tilexoff, tyoff = siz->tileyoff;
  if (xoff >= xend || yoff >= yend) {
    zor_eprintf("error: image offset not below the image extent in SIZ marker segment\n");
    return -1;
  }
  if (tw <= 0 || th <= 0) {
    zor_eprintf("error: zero tile size in SIZ marker segment\n");
    return -1;
  }
  if (txoff > xoff || tyoff > yoff || txoff + tw <= xoff || tyoff + th <= yoff) {
    zor_eprintf("error: tile grid does not cover the image area in SIZ marker segment\n");
    return -1;
  }
  int64_t numtiles;
  if (!zor::checked_product({ceildiv(xend - txoff, tw), ceildiv(yend - tyoff, th)}, JPC_MAXTILES,
                            &numtiles)) {
    zor_eprintf("error: too many tiles in SIZ marker segment\n");
    return -1;
  }
  if (siz->numcomps < 1 || siz->numcomps > JPC_MAXCOMPS) {
    zor_eprintf("error: invalid number of components in SIZ marker segment\n");
    return -1;
  }
  int64_t total = 0;
  for (int i = 0; i < siz->numcomps; ++i) {
    const jpc_siz_comp_t *comp = &siz->comps[i];
    if (comp->hsamp < 1 || comp->hsamp > 255 || comp->vsamp < 1 || comp->vsamp > 255) {
      zor_eprintf("error: invalid sampling factors of component %d in SIZ marker segment\n", i);
      return -1;
    }
    if (comp->prec < 1 || comp->prec > kMaxDecPrec) {
      zor_eprintf("error: component %d has %d-bit samples; at most %d bits can be decoded\n", i,
                  comp->prec, kMaxDecPrec);
      return -1;
    }
    // The size of the image as it will be built, after any reduction.
    const int64_t hs = int64_t{comp->hsamp} << dec->reduce;
    const int64_t vs = int64_t{comp->vsamp} << dec->reduce;
    const int64_t w = ceildiv(xend, hs) - ceildiv(xoff, hs);
    const int64_t h = ceildiv(yend, vs) - ceildiv(yoff, vs);
    if (w <= 0 || h <= 0) {
      zor_eprintf("error: component %d has no samples%s\n", i,
                  dec->reduce ? " at the requested reduction" : "");
      return -1;
    }
    int64_t n;
    if (w > INT32_MAX || h > INT32_MAX || !zor::checked_mul(w, h, &n) ||
        !zor::checked_add(total, n, &total)) {
      zor_eprintf("error: image too large\n");
      return -1;
    }
  }
  if (dec->maxsamples > 0 && total > dec->maxsamples) {
    jpc_dec_budgeterror("error: image of %lld samples exceeds the limit of %lld (maxsamples)",
                        static_cast<long long>(total), static_cast<long long>(dec->maxsamples));
    return -1;
  }
  return 0;
}

static int jpc_dec_process_siz(jpc_dec_t *dec, jpc_ms_t *ms) {
  const jpc_siz_t *siz = &ms->parms.siz;
  if (siz_validate(dec, siz)) {
    return -1;
  }
  dec->xstart = siz->xoff;
  dec->ystart = siz->yoff;
  dec->xend = siz->width;
  dec->yend = siz->height;
  dec->tilewidth = siz->tilewidth;
  dec->tileheight = siz->tileheight;
  dec->tilexoff = siz->tilexoff;
  dec->tileyoff = siz->tileyoff;
  dec->numcomps = siz->numcomps;
  if (!(dec->cp = jpc_dec_cp_create(dec->numcomps))) {
    return nomem();
  }
  dec->cmpts = static_cast<jpc_dec_cmpt_t *>(
      zor_calloc(static_cast<size_t>(dec->numcomps), sizeof(jpc_dec_cmpt_t)));
  if (!dec->cmpts) {
    return nomem();
  }
  for (int i = 0; i < dec->numcomps; ++i) {
    jpc_dec_cmpt_t *cmpt = &dec->cmpts[i];
    cmpt->hstep = siz->comps[i].hsamp;
    cmpt->vstep = siz->comps[i].vsamp;
    cmpt->width = ceildiv(dec->xend, cmpt->hstep) - ceildiv(dec->xstart, cmpt->hstep);
    cmpt->height = ceildiv(dec->yend, cmpt->vstep) - ceildiv(dec->ystart, cmpt->vstep);
    cmpt->prec = siz->comps[i].prec;
    cmpt->sgnd = siz->comps[i].sgnd;
  }
  dec->numhtiles = static_cast<int>(ceildiv(dec->xend - dec->tilexoff, dec->tilewidth));
  dec->numvtiles = static_cast<int>(ceildiv(dec->yend - dec->tileyoff, dec->tileheight));
  dec->numtiles = dec->numhtiles * dec->numvtiles;
  dec->tiles = static_cast<jpc_dec_tile_t **>(
      zor_calloc(static_cast<size_t>(dec->numtiles), sizeof(jpc_dec_tile_t *)));
  if (!dec->tiles) {
    return nomem();
  }
  dec->pkthdrstreams = nullptr;
  dec->state = JPC_DEC_MAINHDR;
  return 0;
}

/******************************************************************************\
* Coding-parameter segments.
\******************************************************************************/

namespace {

// Whether two sets of prepared coding parameters decode a tile alike. The
// override marks and the progression changes do not enter: the marks only
// rank segments of one header, and progression changes are applied apart.
bool cp_same(const jpc_dec_cp_t *a, const jpc_dec_cp_t *b) {
  // Fewer than three components never take the colour transform.
  const int amct = a->numcomps < 3 ? JPC_MCT_NONE : a->mct;
  const int bmct = b->numcomps < 3 ? JPC_MCT_NONE : b->mct;
  if (a->prg != b->prg || a->numlyrs != b->numlyrs || amct != bmct || a->csty != b->csty ||
      a->numcomps != b->numcomps) {
    return false;
  }
  for (int i = 0; i < a->numcomps; ++i) {
    const jpc_dec_ccp_t *x = &a->ccps[i];
    const jpc_dec_ccp_t *y = &b->ccps[i];
    if (x->csty != y->csty || x->numrlvls != y->numrlvls || x->cblkwidthexpn != y->cblkwidthexpn ||
        x->cblkheightexpn != y->cblkheightexpn || x->qmfbid != y->qmfbid ||
        x->cblksty != y->cblksty || x->qntsty != y->qntsty || x->numguard != y->numguard ||
        x->roishift != y->roishift) {
      return false;
    }
    // Only the step sizes of the bands there are count.
    const int need = std::min(3 * x->numrlvls - 2, JPC_MAXBANDS);
    const int n = std::min({need, x->numstepsizes, y->numstepsizes});
    if ((x->numstepsizes >= need) != (y->numstepsizes >= need) ||
        !std::equal(x->stepsizes, x->stepsizes + n, y->stepsizes) ||
        !std::equal(x->prcwidthexpn, x->prcwidthexpn + x->numrlvls, y->prcwidthexpn) ||
        !std::equal(x->prcheightexpn, x->prcheightexpn + x->numrlvls, y->prcheightexpn)) {
      return false;
    }
  }
  return true;
}

using CpApply = int (*)(jpc_dec_cp_t *cp, const jpc_ms_t *ms);

// A COD, COC, QCD, QCC or RGN segment in a later tile-part of a tile, where
// the syntax allows none: the tile's parameters were fixed by its first
// tile-part, and the packets read since were read with them. A segment that
// leaves them as they are changes nothing; one that changes them is applied
// while no packet of the tile has been read (the tile is then built anew
// from them at this tile-part's SOD), and ignored afterwards, since the data
// already read would not fit them. Values this decoder cannot use fail as
// they would in a first tile-part.
int late_hdr(jpc_dec_t *dec, const jpc_ms_t *ms, CpApply apply) {
  jpc_dec_tile_t *tile = dec->curtile;
  jpc_dec_cp_t *cp = jpc_dec_cp_copy(tile->cp);
  if (!cp) {
    return nomem();
  }
  if (apply(cp, ms) || jpc_dec_cp_prepare(cp)) {
    jpc_dec_cp_destroy(cp);
    return -1;
  }
  unsigned kind;
  const char *outcome;
  if (cp_same(cp, tile->cp)) {
    kind = JPC_DEC_WARN_LATESAME;
    outcome = "it repeats the tile's parameters";
  } else if (!tile->pi || tile->pi->pktno < 0) {
    kind = JPC_DEC_WARN_LATEAPPLIED;
    outcome = "applied, as no packet of the tile has been read";
    tile->rebuild = 1;
  } else {
    kind = JPC_DEC_WARN_LATEIGNORED;
    outcome = "ignored, as packets of the tile were read before it";
  }
  // One warning for the lot, and one more only where a later segment fares
  // worse than those reported (repeated, then applied, then ignored).
  if (jpc_dec_firstwarning(dec, kind)) {
    zor_eprintf(
        "warning: %s marker segment in tile-part %d of tile %d, where only a tile's first "
        "tile-part may carry one: %s\n",
        ms_name(ms->id), tile->partno, tile->tileno, outcome);
    dec->warned |=
        JPC_DEC_WARN_LATESAME | (kind == JPC_DEC_WARN_LATEIGNORED ? JPC_DEC_WARN_LATEAPPLIED : 0);
  }
  if (kind == JPC_DEC_WARN_LATEIGNORED) {
    jpc_dec_cp_destroy(cp);
  } else {
    // The copy carries the segment's override marks on to later segments of
    // the same header.
    jpc_dec_cp_destroy(tile->cp);
    tile->cp = cp;
  }
  return 0;
}

// Applies a header segment: to the main parameters, to the current tile's in
// its first tile-part, or as a later tile-part's segment.
int hdr_apply(jpc_dec_t *dec, const jpc_ms_t *ms, CpApply apply) {
  if (dec->state == JPC_DEC_MAINHDR) {
    return apply(dec->cp, ms);
  }
  jpc_dec_tile_t *tile = dec->curtile;
  return tile->partno == 0 ? apply(tile->cp, ms) : late_hdr(dec, ms, apply);
}

}  // namespace

static int jpc_dec_process_cod(jpc_dec_t *dec, jpc_ms_t *ms) {
  return hdr_apply(dec, ms, [](jpc_dec_cp_t *cp, const jpc_ms_t *m) {
    return jpc_dec_cp_setfromcod(cp, &m->parms.cod);
  });
}

static int jpc_dec_process_coc(jpc_dec_t *dec, jpc_ms_t *ms) {
  if (ms->parms.coc.compno >= dec->numcomps) {
    zor_eprintf("invalid component number in COC marker segment\n");
    return -1;
  }
  return hdr_apply(dec, ms, [](jpc_dec_cp_t *cp, const jpc_ms_t *m) {
    return jpc_dec_cp_setfromcoc(cp, &m->parms.coc);
  });
}

static int jpc_dec_process_rgn(jpc_dec_t *dec, jpc_ms_t *ms) {
  if (ms->parms.rgn.compno >= dec->numcomps) {
    zor_eprintf("invalid component number in RGN marker segment\n");
    return -1;
  }
  return hdr_apply(dec, ms, [](jpc_dec_cp_t *cp, const jpc_ms_t *m) {
    return jpc_dec_cp_setfromrgn(cp, &m->parms.rgn);
  });
}

static int jpc_dec_process_qcd(jpc_dec_t *dec, jpc_ms_t *ms) {
  return hdr_apply(dec, ms, [](jpc_dec_cp_t *cp, const jpc_ms_t *m) {
    return jpc_dec_cp_setfromqcd(cp, &m->parms.qcd);
  });
}

static int jpc_dec_process_qcc(jpc_dec_t *dec, jpc_ms_t *ms) {
  if (ms->parms.qcc.compno >= dec->numcomps) {
    zor_eprintf("invalid component number in QCC marker segment\n");
    return -1;
  }
  return hdr_apply(dec, ms, [](jpc_dec_cp_t *cp, const jpc_ms_t *m) {
    return jpc_dec_cp_setfromqcc(cp, &m->parms.qcc);
  });
}

static int jpc_dec_process_poc(jpc_dec_t *dec, jpc_ms_t *ms) {
  if (dec->state == JPC_DEC_MAINHDR) {
    return jpc_dec_cp_setfrompoc(dec->cp, &ms->parms.poc, 1);
  }
  jpc_dec_tile_t *tile = dec->curtile;
  if (tile->partno == 0) {
    return jpc_dec_cp_setfrompoc(tile->cp, &ms->parms.poc, 1);
  }
  // A later tile-part extends the progression already running; the tile's
  // parameters keep the changes too, for a tile built anew.
  if (jpc_dec_cp_setfrompoc(tile->cp, &ms->parms.poc, 0)) {
    return -1;
  }
  return jpc_pi_addpchgfrompoc(tile->pi, &ms->parms.poc) ? nomem() : 0;
}

// Takes over the segment's data block into an entry of *tab.
static int ppx_take(jpc_ppxstab_t **tab, int ind, uint32_t len, uint8_t **data) {
  if (!*tab && !(*tab = jpc_ppxstab_create())) {
    return -1;
  }
  jpc_ppxstabent_t *ent = jpc_ppxstabent_create();
  if (!ent) {
    return -1;
  }
  ent->ind = ind;
  ent->len = len;
  ent->data = *data;
  *data = nullptr;
  if (jpc_ppxstab_insert(*tab, ent)) {
    jpc_ppxstabent_destroy(ent);
    return -1;
  }
  return 0;
}

static int jpc_dec_process_ppm(jpc_dec_t *dec, jpc_ms_t *ms) {
  jpc_ppm_t *ppm = &ms->parms.ppm;
  return ppx_take(&dec->ppmstab, ppm->ind, ppm->len, &ppm->data) ? nomem() : 0;
}

static int jpc_dec_process_ppt(jpc_dec_t *dec, jpc_ms_t *ms) {
  jpc_ppt_t *ppt = &ms->parms.ppt;
  return ppx_take(&dec->curtile->pptstab, ppt->ind, ppt->len, &ppt->data) ? nomem() : 0;
}

static int jpc_dec_process_crg(jpc_dec_t *, jpc_ms_t *) {
  return 0;
}

static int jpc_dec_process_com(jpc_dec_t *, jpc_ms_t *) {
  return 0;
}

static int jpc_dec_process_unk(jpc_dec_t *dec, jpc_ms_t *ms) {
  if (jpc_dec_repeatwarning(dec, JPC_DEC_RW_UNKNOWN)) {
    zor_eprintf("warning: ignoring unknown marker segment\n");
    jpc_ms_dump(ms, zor_errfile());
  }
  return 0;
}

/******************************************************************************\
* SOT, SOD and EOC.
\******************************************************************************/

// The area of a tile on the reference grid, within the image area.
static void tile_area(const jpc_dec_t *dec, int tileno, int64_t *x0, int64_t *y0, int64_t *x1,
                      int64_t *y1) {
  const int64_t c = tileno % dec->numhtiles;
  const int64_t r = tileno / dec->numhtiles;
  *x0 = std::max(dec->tilexoff + c * dec->tilewidth, dec->xstart);
  *y0 = std::max(dec->tileyoff + r * dec->tileheight, dec->ystart);
  *x1 = std::min(dec->tilexoff + (c + 1) * dec->tilewidth, dec->xend);
  *y1 = std::min(dec->tileyoff + (r + 1) * dec->tileheight, dec->yend);
}

// Whether a tile has samples in the window the output covers.
static bool tile_wanted(const jpc_dec_t *dec, int tileno) {
  int64_t x0, y0, x1, y1;
  tile_area(dec, tileno, &x0, &y0, &x1, &y1);
  return !dec->image || (x0 < dec->winx1 && dec->winx0 < x1 && y0 < dec->winy1 && dec->winy0 < y1);
}

// Sets the window from the tile or region options once SIZ is known; 0 or
// -1 with a message.
static int set_window(jpc_dec_t *dec) {
  dec->winx0 = dec->xstart;
  dec->winy0 = dec->ystart;
  dec->winx1 = dec->xend;
  dec->winy1 = dec->yend;
  if (dec->reqtile >= 0 && dec->hasregion) {
    zor_eprintf("error: the tile and region options cannot be combined\n");
    return -1;
  }
  if (dec->reqtile >= 0) {
    if (dec->reqtile >= dec->numtiles) {
      zor_eprintf("error: tile %d does not exist: the image has %d tiles (0 to %d)\n",
                  dec->reqtile, dec->numtiles, dec->numtiles - 1);
      return -1;
    }
    tile_area(dec, dec->reqtile, &dec->winx0, &dec->winy0, &dec->winx1, &dec->winy1);
  } else if (dec->hasregion) {
    const int64_t *r = dec->reqregion;
    if (r[2] <= r[0] || r[3] <= r[1]) {
      zor_eprintf("error: the region %lld,%lld,%lld,%lld is empty\n", static_cast<long long>(r[0]),
                  static_cast<long long>(r[1]), static_cast<long long>(r[2]),
                  static_cast<long long>(r[3]));
      return -1;
    }
    if (r[0] < dec->xstart || r[1] < dec->ystart || r[2] > dec->xend || r[3] > dec->yend) {
      zor_eprintf(
          "error: the region %lld,%lld,%lld,%lld does not lie within the image area "
          "%lld,%lld,%lld,%lld\n",
          static_cast<long long>(r[0]), static_cast<long long>(r[1]), static_cast<long long>(r[2]),
          static_cast<long long>(r[3]), static_cast<long long>(dec->xstart),
          static_cast<long long>(dec->ystart), static_cast<long long>(dec->xend),
          static_cast<long long>(dec->yend));
      return -1;
    }
    dec->winx0 = r[0];
    dec->winy0 = r[1];
    dec->winx1 = r[2];
    dec->winy1 = r[3];
  } else {
    return 0;
  }
  for (int i = 0; i < dec->numcomps; ++i) {
    const jpc_dec_cmpt_t *cmpt = &dec->cmpts[i];
    const int64_t hs = int64_t{cmpt->hstep} << dec->reduce;
    const int64_t vs = int64_t{cmpt->vstep} << dec->reduce;
    if (ceildiv(dec->winx1, hs) <= ceildiv(dec->winx0, hs) ||
        ceildiv(dec->winy1, vs) <= ceildiv(dec->winy0, vs)) {
      zor_eprintf("error: the %s has no samples of component %d at the requested resolution\n",
                  dec->hasregion ? "region" : "tile", i);
      return -1;
    }
  }
  return 0;
}

static int create_image(jpc_dec_t *dec) {
  if (set_window(dec)) {
    return -1;
  }
  auto *parms = static_cast<zor_image_cmptparm_t *>(
      zor_calloc(static_cast<size_t>(dec->numcomps), sizeof(zor_image_cmptparm_t)));
  if (!parms) {
    return -1;
  }
  for (int i = 0; i < dec->numcomps; ++i) {
    const jpc_dec_cmpt_t *cmpt = &dec->cmpts[i];
    // siz_validate has bounded these sizes.
    const int64_t hs = int64_t{cmpt->hstep} << dec->reduce;
    const int64_t vs = int64_t{cmpt->vstep} << dec->reduce;
    parms[i].tlx = 0;
    parms[i].tly = 0;
    parms[i].hstep = cmpt->hstep;
    parms[i].vstep = cmpt->vstep;
    parms[i].width = static_cast<int32_t>(ceildiv(dec->winx1, hs) - ceildiv(dec->winx0, hs));
    parms[i].height = static_cast<int32_t>(ceildiv(dec->winy1, vs) - ceildiv(dec->winy0, vs));
    parms[i].prec = cmpt->prec;
    parms[i].sgnd = cmpt->sgnd;
  }
  dec->image = zor_image_create(dec->numcomps, parms, ZOR_CLRSPC_UNKNOWN);
  zor_free(parms);
  if (!dec->image) {
    zor_eprintf("error: cannot create the image\n");
    return -1;
  }
  return 0;
}

// The record of a tile whose first tile-part has just arrived.
static jpc_dec_tile_t *tile_create(jpc_dec_t *dec, int tileno) {
  const int64_t limit = dec->maxsamples > 0 ? dec->maxsamples / kSamplesPerTcompRecord : 0;
  if (limit > 0 && dec->numlivetcomps + dec->numcomps > std::max<int64_t>(limit, dec->numcomps)) {
    jpc_dec_budgeterror(
        "error: too many tiles held at once for the limit of %lld samples (maxsamples)",
        static_cast<long long>(dec->maxsamples));
    return nullptr;
  }
  auto *tile = static_cast<jpc_dec_tile_t *>(zor_calloc(1, sizeof(jpc_dec_tile_t)));
  if (!tile) {
    nomem();
    return nullptr;
  }
  tile->tcomps = static_cast<jpc_dec_tcomp_t *>(
      zor_calloc(static_cast<size_t>(dec->numcomps), sizeof(jpc_dec_tcomp_t)));
  if (!tile->tcomps) {
    zor_free(tile);
    nomem();
    return nullptr;
  }
  tile->tileno = tileno;
  const int64_t c = tileno % dec->numhtiles;
  const int64_t r = tileno / dec->numhtiles;
  tile->state = JPC_TILE_INIT;
  tile->xstart = std::max(dec->tilexoff + c * dec->tilewidth, dec->xstart);
  tile->ystart = std::max(dec->tileyoff + r * dec->tileheight, dec->ystart);
  tile->xend = std::min(dec->tilexoff + (c + 1) * dec->tilewidth, dec->xend);
  tile->yend = std::min(dec->tileyoff + (r + 1) * dec->tileheight, dec->yend);
  for (int i = 0; i < dec->numcomps; ++i) {
    jpc_dec_tcomp_t *tcomp = &tile->tcomps[i];
    const jpc_dec_cmpt_t *cmpt = &dec->cmpts[i];
    tcomp->xstart = ceildiv(tile->xstart, cmpt->hstep);
    tcomp->ystart = ceildiv(tile->ystart, cmpt->vstep);
    tcomp->xend = ceildiv(tile->xend, cmpt->hstep);
    tcomp->yend = ceildiv(tile->yend, cmpt->vstep);
  }
  dec->numlivetcomps += dec->numcomps;
  return tile;
}

// Reads and discards n bytes; 0 or -1.
static int skip_bytes(zor_stream_t *in, int64_t n) {
  while (n > 0) {
    const int32_t chunk = static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
    if (zor_stream_gobble(in, chunk) != chunk) {
      return -1;
    }
    n -= chunk;
  }
  return 0;
}

// Passes over a tile-part of a tile that has been reconstructed already: the
// count its first tile-parts gave was too small, and the input could not be
// searched ahead to learn so in time (see scan_tileparts). Its data cannot
// join the tile any more, so the tile stays as decoded.
static int skip_tilepart(jpc_dec_t *dec, jpc_dec_tile_t *tile, const jpc_sot_t *sot) {
  if (!dec->curtileendoff) {
    zor_eprintf(
        "error: tile-part %d of tile %d follows the tile's last one (of %d), and its length "
        "is unknown\n",
        sot->partno, tile->tileno, tile->numparts);
    return -1;
  }
  if (jpc_dec_firstwarning(dec, JPC_DEC_WARN_EXTRAPART)) {
    zor_eprintf(
        "warning: ignoring tile-part %d of tile %d, beyond the %d tile-parts its SOT marker "
        "segments count: the tile was decoded without it\n",
        sot->partno, tile->tileno, tile->numparts);
  }
  if (skip_bytes(dec->in, dec->curtileendoff - zor_stream_getrwcount(dec->in))) {
    zor_eprintf("error: the code stream ends inside tile-part %d of tile %d\n", sot->partno,
                tile->tileno);
    return -1;
  }
  dec->lasttileno = tile->tileno;
  dec->lastpartno = sot->partno;
  ++tile->partno;
  dec->curtile = nullptr;
  dec->state = JPC_DEC_EXPSOT;
  return 0;
}

// Passes over a tile-part of a tile outside the window by its length,
// without reading its header or packets; its packet headers kept in PPM go
// with it.
static int pass_over(jpc_dec_t *dec, const jpc_sot_t *sot) {
  if (skip_bytes(dec->in, dec->curtileendoff - zor_stream_getrwcount(dec->in))) {
    zor_eprintf("error: the code stream ends inside tile-part %d of tile %d\n", sot->partno,
                sot->tileno);
    return -1;
  }
  if (dec->pkthdrstreams && jpc_streamlist_numstreams(dec->pkthdrstreams)) {
    zor_stream_close(jpc_streamlist_remove(dec->pkthdrstreams, 0));
  }
  dec->lasttileno = sot->tileno;
  dec->lastpartno = sot->partno;
  dec->curtile = nullptr;
  dec->state = JPC_DEC_EXPSOT;
  return 0;
}

static int jpc_dec_process_sot(jpc_dec_t *dec, jpc_ms_t *ms) {
  const jpc_sot_t *sot = &ms->parms.sot;
  if (dec->state == JPC_DEC_MAINHDR) {
    if (create_image(dec)) {
      return -1;
    }
    if (dec->ppmstab) {
      dec->pkthdrstreams = jpc_ppmstabtostreams(dec->ppmstab);
      jpc_ppxstab_destroy(dec->ppmstab);
      dec->ppmstab = nullptr;
      if (!dec->pkthdrstreams) {
        zor_eprintf(
            "error: the PPM marker segments do not split into a record for each tile-part\n");
        return -1;
      }
    }
  }
  // Psot counts from the first byte of the SOT marker.
  if (sot->len > 0) {
    dec->curtileendoff = zor_stream_getrwcount(dec->in) - int64_t{ms->len} - 4 + int64_t{sot->len};
  } else {
    dec->curtileendoff = 0;
  }
  if (sot->tileno >= dec->numtiles) {
    zor_eprintf("invalid tile number in SOT marker segment\n");
    return -1;
  }
  if (dec->curtileendoff > 0 && !tile_wanted(dec, sot->tileno)) {
    return pass_over(dec, sot);
  }
  jpc_dec_tile_t *tile = dec->tiles[sot->tileno];
  if (!tile) {
    if (!(tile = tile_create(dec, sot->tileno))) {
      return -1;
    }
    dec->tiles[sot->tileno] = tile;
  }
  if (sot->partno != tile->partno) {
    zor_eprintf("error: tile-part %d of tile %d out of order: tile-part %d expected\n", sot->partno,
                tile->tileno, tile->partno);
    return -1;
  }
  if (tile->state == JPC_TILE_DONE) {
    return skip_tilepart(dec, tile, sot);
  }
  dec->curtile = tile;
  if (!tile->numparts && sot->numparts > 0) {
    tile->numparts = sot->numparts;
  }
  if (tile->pptstab) {
    jpc_ppxstab_destroy(tile->pptstab);
    tile->pptstab = nullptr;
  }
  if (tile->state == JPC_TILE_INIT) {
    tile->state = JPC_TILE_ACTIVE;
    if (!(tile->cp = jpc_dec_cp_copy(dec->cp))) {
      return nomem();
    }
    // The tile header's COD and QCD override what the main header's COC
    // and QCC set.
    jpc_dec_cp_resetflags(tile->cp);
  }
  dec->state = JPC_DEC_TILEHDR;
  return 0;
}

namespace {

// Finds, once per code stream, the tile-parts that follow in the input: it
// walks the chain of SOT marker segments that their lengths link, notes the
// highest part index of each tile, and goes back. This lets the decoder hold
// back a tile whose SOT marker segments count fewer tile-parts than it has
// (a writer counting from 0 gives the last one the count as its index), so
// that all its data are read before it is reconstructed. Only a seekable
// input can be searched; the walk stops at the first thing that is not a
// tile-part of known length, and never passes a read limit, so it costs one
// short read for each tile-part at most. -1 (with a message) only when the
// input cannot be put back where it was.
int scan_tileparts(jpc_dec_t *dec) {
  dec->scanned = 1;
  zor_stream_t *in = dec->in;
  if (!zor_stream_isseekable(in)) {
    return 0;
  }
  const int64_t start = zor_stream_tell(in);
  if (start < 0) {
    return 0;
  }
  dec->scanparts =
      static_cast<int16_t *>(zor_malloc(static_cast<size_t>(dec->numtiles) * sizeof(int16_t)));
  if (!dec->scanparts) {
    return 0;
  }
  std::fill(dec->scanparts, dec->scanparts + dec->numtiles, int16_t{-1});
  const int64_t rwcnt = zor_stream_getrwcount(in);
  const int64_t rwlimit = zor_stream_getrwlimit(in);
  constexpr int kSotBytes = 12;  // marker, Lsot, Isot, Psot, TPsot, TNsot
  // Short tile-parts are read through rather than sought past, which would
  // refill the buffer each time.
  constexpr int64_t kMaxReadThrough = 4096;
  for (int64_t pos = start;;) {
    if (rwlimit >= 0 && rwcnt + (pos - start) + kSotBytes > rwlimit) {
      break;
    }
    unsigned char b[kSotBytes];
    if (zor_stream_read(in, b, kSotBytes) != kSotBytes) {
      break;
    }
    const int tileno = (b[4] << 8) | b[5];
    const int64_t psot = (int64_t{b[6]} << 24) | (b[7] << 16) | (b[8] << 8) | b[9];
    if (((b[0] << 8) | b[1]) != JPC_MS_SOT || ((b[2] << 8) | b[3]) != 10 ||
        tileno >= dec->numtiles) {
      break;
    }
    dec->scanparts[tileno] = std::max<int16_t>(dec->scanparts[tileno], b[10]);
    // A length of 0 runs to the end of the code stream; one below SOT and
    // SOD together cannot be followed.
    const int64_t next = pos + psot;
    if (psot < kSotBytes + 2 || next > INT32_MAX ||
        (rwlimit >= 0 && rwcnt + (next - start) + kSotBytes > rwlimit)) {
      break;
    }
    if (psot - kSotBytes <= kMaxReadThrough) {
      const int32_t n = static_cast<int32_t>(psot - kSotBytes);
      if (zor_stream_gobble(in, n) != n) {
        break;
      }
    } else if (zor_stream_seek(in, next, SEEK_SET) != next) {
      break;
    }
    pos = next;
    zor_stream_setrwcount(in, rwcnt + (pos - start));
  }
  zor_stream_setrwcount(in, rwcnt);
  if (zor_stream_seek(in, start, SEEK_SET) != start) {
    zor_eprintf("error: cannot return to offset %lld after searching the input ahead\n",
                static_cast<long long>(start));
    return -1;
  }
  return 0;
}

// Whether the tile whose last counted tile-part has just been read has more
// in the input; its count is then corrected.
int more_tileparts(jpc_dec_t *dec, jpc_dec_tile_t *tile) {
  if (!dec->scanned && scan_tileparts(dec)) {
    return -1;
  }
  if (!dec->scanparts || dec->scanparts[tile->tileno] < tile->numparts) {
    return 0;
  }
  const int found = dec->scanparts[tile->tileno] + 1;
  if (jpc_dec_firstwarning(dec, JPC_DEC_WARN_NUMPARTS)) {
    zor_eprintf(
        "warning: tile %d has %d tile-parts, more than the %d its SOT marker segments count; "
        "all are decoded\n",
        tile->tileno, found, tile->numparts);
  }
  tile->numparts = found;
  return 1;
}

// Why a tile's coding parameters cannot be used at its first SOD.
void report_invalid(const jpc_dec_tile_t *tile) {
  const jpc_dec_cp_t *cp = tile->cp;
  if (!(cp->flags & JPC_CP_CODSET)) {
    zor_eprintf("error: no COD marker segment for tile %d\n", tile->tileno);
    return;
  }
  if (!(cp->flags & JPC_CP_QCDSET)) {
    zor_eprintf("error: no QCD marker segment for tile %d\n", tile->tileno);
    return;
  }
  for (int i = 0; i < cp->numcomps; ++i) {
    const jpc_dec_ccp_t *ccp = &cp->ccps[i];
    const int need = ccp->qntsty == JPC_QNTSTY_IMPLICIT ? 1 : 3 * ccp->numrlvls - 2;
    if (ccp->numstepsizes < need ||
        (ccp->qntsty == JPC_QNTSTY_IMPLICIT && ccp->numstepsizes != 1)) {
      zor_eprintf("error: component %d of tile %d has %d quantisation step sizes, not %d\n", i,
                  tile->tileno, ccp->numstepsizes, need);
      return;
    }
  }
}

}  // namespace

static void release_tcomps(jpc_dec_t *dec, jpc_dec_tile_t *tile);

static int jpc_dec_process_sod(jpc_dec_t *dec, jpc_ms_t *) {
  jpc_dec_tile_t *tile = dec->curtile;
  if (tile->partno == 0 || tile->rebuild) {
    if (tile->rebuild) {
      // Each empty tile-part could change the parameters again: the work of
      // building tiles anew stays within the sample budget.
      for (int i = 0; dec->maxsamples > 0 && i < dec->numcomps; ++i) {
        const jpc_dec_tcomp_t *tcomp = &tile->tcomps[i];
        dec->rebuilt += (tcomp->xend - tcomp->xstart) * (tcomp->yend - tcomp->ystart);
      }
      if (dec->maxsamples > 0 && dec->rebuilt > dec->maxsamples) {
        jpc_dec_budgeterror(
            "error: tiles built anew for changed coding parameters exceed the limit of %lld "
            "samples (maxsamples)",
            static_cast<long long>(dec->maxsamples));
        return -1;
      }
      release_tcomps(dec, tile);
      tile->rebuild = 0;
    }
    if (!jpc_dec_cp_isvalid(tile->cp)) {
      report_invalid(tile);
      return -1;
    }
    if (jpc_dec_cp_prepare(tile->cp) || jpc_dec_tileinit(dec, tile)) {
      return -1;
    }
  }
  if (dec->pkthdrstreams) {
    if (!jpc_streamlist_numstreams(dec->pkthdrstreams)) {
      zor_eprintf("error: no PPM packet headers left for tile-part %d of tile %d\n", tile->partno,
                  tile->tileno);
      return -1;
    }
    if (tile->pkthdrstream) {
      zor_stream_close(tile->pkthdrstream);
    }
    tile->pkthdrstream = jpc_streamlist_remove(dec->pkthdrstreams, 0);
  }
  if (tile->pptstab) {
    if (!tile->pkthdrstream && !(tile->pkthdrstream = zor_stream_memopen(nullptr, 0))) {
      return nomem();
    }
    // New headers queue up behind those not yet read.
    const int64_t pos = zor_stream_tell(tile->pkthdrstream);
    if (pos < 0 || zor_stream_seek(tile->pkthdrstream, 0, SEEK_END) < 0 ||
        jpc_pptstabwrite(tile->pkthdrstream, tile->pptstab) ||
        zor_stream_seek(tile->pkthdrstream, pos, SEEK_SET) < 0) {
      return nomem();
    }
    jpc_ppxstab_destroy(tile->pptstab);
    tile->pptstab = nullptr;
  }
  if (zor_getdbglevel() >= 10) {
    jpc_dec_dump(dec, zor_errfile());
  }
  if (jpc_dec_decodepkts(dec, tile->pkthdrstream ? tile->pkthdrstream : dec->in, dec->in)) {
    zor_eprintf("jpc_dec_decodepkts failed\n");
    return -1;
  }
  if (dec->curtileendoff > 0) {
    const int64_t pos = zor_stream_getrwcount(dec->in);
    if (pos < dec->curtileendoff) {
      const int64_t n = dec->curtileendoff - pos;
      if (jpc_dec_repeatwarning(dec, JPC_DEC_RW_GARBAGE)) {
        zor_eprintf("warning: ignoring trailing garbage (%lu bytes)\n",
                    static_cast<unsigned long>(n));
      }
      if (skip_bytes(dec->in, n)) {
        zor_eprintf("error: the code stream ends inside tile-part %d of tile %d\n", tile->partno,
                    tile->tileno);
        zor_eprintf("read error\n");
        return -1;
      }
    } else if (pos > dec->curtileendoff && jpc_dec_repeatwarning(dec, JPC_DEC_RW_SHORT)) {
      zor_eprintf("warning: not enough tile data (%lu bytes)\n",
                  static_cast<unsigned long>(pos - dec->curtileendoff));
    }
  }
  dec->lasttileno = tile->tileno;
  dec->lastpartno = tile->partno;
  if (tile->numparts > 0 && tile->partno == tile->numparts - 1) {
    const int more = more_tileparts(dec, tile);
    if (more < 0) {
      return -1;
    }
    if (!more) {
      if (jpc_dec_tiledecode(dec, tile)) {
        zor_eprintf("error: cannot reconstruct tile %d\n", tile->tileno);
        return -1;
      }
      jpc_dec_tilefini(dec, tile);
    }
  }
  dec->curtile = nullptr;
  ++tile->partno;
  dec->state = JPC_DEC_EXPSOT;
  return 0;
}

static int jpc_dec_process_eoc(jpc_dec_t *dec, jpc_ms_t *) {
  int missing = 0;
  for (int i = 0; i < dec->numtiles; ++i) {
    jpc_dec_tile_t *tile = dec->tiles[i];
    if (!tile) {
      missing += tile_wanted(dec, i);
      continue;
    }
    if (tile->state == JPC_TILE_ACTIVE && jpc_dec_tiledecode(dec, tile)) {
      zor_eprintf("error: cannot reconstruct tile %d\n", tile->tileno);
      return -1;
    }
    jpc_dec_tilefini(dec, tile);
  }
  if (missing) {
    zor_eprintf("warning: %d of %d tiles never received\n", missing, dec->numtiles);
  }
  dec->state = JPC_DEC_DONE;
  return 1;
}

namespace {

int missing_eoc(jpc_dec_t *dec) {
  const long long off = static_cast<long long>(dec->msoff);
  for (int i = 0; i < dec->numtiles; ++i) {
    const jpc_dec_tile_t *tile = dec->tiles[i];
    if (!tile && tile_wanted(dec, i)) {
      zor_eprintf("error: the code stream ends at offset %lld %s, without EOC, before tile %d\n",
                  off, where(dec).text, i);
      return -1;
    }
    if (!tile) {
      continue;
    }
    if (tile->state == JPC_TILE_ACTIVE && tile->numparts > 0 && tile->partno < tile->numparts) {
      zor_eprintf(
          "error: the code stream ends at offset %lld %s, without EOC, before tile-part %d of "
          "tile %d\n",
          off, where(dec).text, tile->partno, i);
      return -1;
    }
  }
  if (jpc_dec_firstwarning(dec, JPC_DEC_WARN_NOEOC)) {
    zor_eprintf("warning: missing EOC marker: the code stream ends at offset %lld %s\n", off,
                where(dec).text);
  }
  return jpc_dec_process_eoc(dec, nullptr);
}

}  // namespace

/******************************************************************************\
* Coding parameters.
\******************************************************************************/

jpc_dec_cp_t *jpc_dec_cp_create(int numcomps) {
  auto *cp = static_cast<jpc_dec_cp_t *>(zor_calloc(1, sizeof(jpc_dec_cp_t)));
  if (!cp) {
    return nullptr;
  }
  cp->prg = JPC_PRG_LRCP;
  cp->numlyrs = 0;
  cp->mct = JPC_MCT_NONE;
  cp->numcomps = numcomps;
  cp->ccps = static_cast<jpc_dec_ccp_t *>(
      zor_calloc(static_cast<size_t>(numcomps), sizeof(jpc_dec_ccp_t)));
  cp->pchglist = jpc_pchglist_create();
  if (!cp->ccps || !cp->pchglist) {
    jpc_dec_cp_destroy(cp);
    return nullptr;
  }
  return cp;
}

jpc_dec_cp_t *jpc_dec_cp_copy(const jpc_dec_cp_t *cp) {
  auto *copy = static_cast<jpc_dec_cp_t *>(zor_calloc(1, sizeof(jpc_dec_cp_t)));
  if (!copy) {
    return nullptr;
  }
  *copy = *cp;
  copy->ccps = static_cast<jpc_dec_ccp_t *>(
      zor_malloc(static_cast<size_t>(cp->numcomps) * sizeof(jpc_dec_ccp_t)));
  copy->pchglist = jpc_pchglist_copy(cp->pchglist);
  if (!copy->ccps || !copy->pchglist) {
    jpc_dec_cp_destroy(copy);
    return nullptr;
  }
  memcpy(copy->ccps, cp->ccps, static_cast<size_t>(cp->numcomps) * sizeof(jpc_dec_ccp_t));
  return copy;
}

void jpc_dec_cp_resetflags(jpc_dec_cp_t *cp) {
  cp->flags &= JPC_CP_CODSET | JPC_CP_QCDSET;
  for (int i = 0; i < cp->numcomps; ++i) {
    cp->ccps[i].flags = 0;
  }
}

void jpc_dec_cp_destroy(jpc_dec_cp_t *cp) {
  zor_free(cp->ccps);
  if (cp->pchglist) {
    jpc_pchglist_destroy(cp->pchglist);
  }
  zor_free(cp);
}

int jpc_dec_cp_isvalid(const jpc_dec_cp_t *cp) {
  if (!(cp->flags & JPC_CP_CODSET) || !(cp->flags & JPC_CP_QCDSET)) {
    return 0;
  }
  for (int i = 0; i < cp->numcomps; ++i) {
    const jpc_dec_ccp_t *ccp = &cp->ccps[i];
    if (ccp->qntsty == JPC_QNTSTY_IMPLICIT) {
      if (ccp->numstepsizes != 1) {
        return 0;
      }
    } else if (ccp->numstepsizes < 3 * ccp->numrlvls - 2) {
      return 0;
    }
  }
  return 1;
}

// The implicit step sizes: band b of level r = (b + 2) / 3 takes the LL
// mantissa and the LL exponent less r - 1. 0, or -1 when an exponent would
// drop below 0.
static int calcstepsizes(uint16_t refstepsize, int numrlvls, uint16_t *stepsizes) {
  const int expn = JPC_QCX_GETEXPN(refstepsize);
  const int mant = JPC_QCX_GETMANT(refstepsize);
  const int numbands = 3 * numrlvls - 2;
  for (int b = 0; b < numbands; ++b) {
    const int r = (b + 2) / 3;
    const int e = b == 0 ? expn : expn - (r - 1);
    if (e < 0) {
      return -1;
    }
    stepsizes[b] = static_cast<uint16_t>((e << 11) | mant);
  }
  return 0;
}

int jpc_dec_cp_prepare(jpc_dec_cp_t *cp) {
  for (int i = 0; i < cp->numcomps; ++i) {
    jpc_dec_ccp_t *ccp = &cp->ccps[i];
    if (!(ccp->csty & JPC_CSTY_PRC)) {
      for (int r = 0; r < JPC_MAXRLVLS; ++r) {
        ccp->prcwidthexpn[r] = 15;
        ccp->prcheightexpn[r] = 15;
      }
    }
    if (ccp->qntsty == JPC_QNTSTY_IMPLICIT) {
      if (calcstepsizes(ccp->stepsizes[0], ccp->numrlvls, ccp->stepsizes)) {
        zor_eprintf("error: implicit quantisation exponent below 0 in component %d\n", i);
        return -1;
      }
      ccp->numstepsizes = 3 * ccp->numrlvls - 2;
    }
  }
  return 0;
}

int jpc_dec_cp_setfromcod(jpc_dec_cp_t *cp, const jpc_cod_t *cod) {
  if (cod->mctrans > 1) {
    zor_eprintf("error: unsupported multicomponent transform (%d)\n", cod->mctrans);
    return -1;
  }
  if (cod->prg > JPC_PRG_CPRL) {
    zor_eprintf("error: unknown progression order (%d)\n", cod->prg);
    return -1;
  }
  cp->flags |= JPC_CP_CODSET;
  cp->prg = cod->prg;
  if (!cod->mctrans) {
    cp->mct = JPC_MCT_NONE;
  } else {
    cp->mct = cod->compparms.qmfbid == JPC_COX_RFT ? JPC_MCT_RCT : JPC_MCT_ICT;
  }
  cp->numlyrs = cod->numlyrs;
  cp->csty = cod->csty & (JPC_CSTY_SOP | JPC_CSTY_EPH);
  for (int i = 0; i < cp->numcomps; ++i) {
    if (jpc_dec_cp_setfromcox(cp, &cp->ccps[i], &cod->compparms, 0)) {
      return -1;
    }
  }
  return 0;
}

int jpc_dec_cp_setfromcoc(jpc_dec_cp_t *cp, const jpc_coc_t *coc) {
  return jpc_dec_cp_setfromcox(cp, &cp->ccps[coc->compno], &coc->compparms, JPC_CP_FROMCOC);
}

int jpc_dec_cp_setfromcox(jpc_dec_cp_t *, jpc_dec_ccp_t *ccp, const jpc_cox_compparms_t *compparms,
                          int flags) {
  // Code-block styles beyond those of the standard's first part change the
  // bit stream in ways this decoder does not know.
  if (compparms->cblksty & ~0x3f) {
    zor_eprintf("error: unsupported code-block style (0x%02x)\n", compparms->cblksty);
    return -1;
  }
  if (compparms->qmfbid != JPC_COX_NS && compparms->qmfbid != JPC_COX_RFT) {
    zor_eprintf("error: unknown wavelet transform (%d)\n", compparms->qmfbid);
    return -1;
  }
  if (compparms->numrlvls < 1 || compparms->numrlvls > JPC_MAXRLVLS) {
    zor_eprintf("error: invalid number of decomposition levels\n");
    return -1;
  }
  // A COD never overrides a COC of the same header.
  if (!(flags & JPC_CP_FROMCOC) && (ccp->flags & JPC_CP_FROMCOC)) {
    return 0;
  }
  ccp->flags |= flags | JPC_CP_CODSET;
  ccp->numrlvls = static_cast<uint8_t>(compparms->numrlvls);
  ccp->cblkwidthexpn = static_cast<uint8_t>(compparms->cblkwidthval + 2);
  ccp->cblkheightexpn = static_cast<uint8_t>(compparms->cblkheightval + 2);
  ccp->qmfbid = compparms->qmfbid;
  ccp->cblksty = compparms->cblksty;
  ccp->csty = compparms->csty & JPC_CSTY_PRC;
  for (int r = 0; r < compparms->numrlvls; ++r) {
    ccp->prcwidthexpn[r] = compparms->rlvls[r].prcwidth;
    ccp->prcheightexpn[r] = compparms->rlvls[r].prcheight;
  }
  return 0;
}

int jpc_dec_cp_setfromqcd(jpc_dec_cp_t *cp, const jpc_qcd_t *qcd) {
  for (int i = 0; i < cp->numcomps; ++i) {
    if (jpc_dec_cp_setfromqcx(cp, &cp->ccps[i], &qcd->compparms, 0)) {
      return -1;
    }
  }
  cp->flags |= JPC_CP_QCDSET;
  return 0;
}

int jpc_dec_cp_setfromqcc(jpc_dec_cp_t *cp, const jpc_qcc_t *qcc) {
  return jpc_dec_cp_setfromqcx(cp, &cp->ccps[qcc->compno], &qcc->compparms, JPC_CP_FROMQCC);
}

int jpc_dec_cp_setfromqcx(jpc_dec_cp_t *, jpc_dec_ccp_t *ccp, const jpc_qcx_compparms_t *compparms,
                          int flags) {
  // A QCD never overrides a QCC of the same header.
  if (!(flags & JPC_CP_FROMQCC) && (ccp->flags & JPC_CP_FROMQCC)) {
    return 0;
  }
  // Step sizes beyond the band limit belong to no band the code stream can
  // have, so only the first JPC_MAXBANDS are kept.
  const int n = std::min(std::max(compparms->numstepsizes, 0), JPC_MAXBANDS);
  ccp->flags |= flags | JPC_CP_QCDSET;
  ccp->numstepsizes = n;
  for (int i = 0; i < n; ++i) {
    ccp->stepsizes[i] = compparms->stepsizes[i];
  }
  ccp->numguard = compparms->numguard;
  ccp->qntsty = compparms->qntsty;
  return 0;
}

int jpc_dec_cp_setfromrgn(jpc_dec_cp_t *cp, const jpc_rgn_t *rgn) {
  cp->ccps[rgn->compno].roishift = rgn->roishift;
  return 0;
}

int jpc_pi_addpchgfrompoc(jpc_pi_t *pi, const jpc_poc_t *poc) {
  for (int i = 0; i < poc->numpchgs; ++i) {
    jpc_pchg_t *pchg = jpc_pchg_copy(&poc->pchgs[i]);
    if (!pchg) {
      return -1;
    }
    if (jpc_pi_addpchg(pi, pchg)) {
      jpc_pchg_destroy(pchg);
      return -1;
    }
  }
  return 0;
}

int jpc_dec_cp_setfrompoc(jpc_dec_cp_t *cp, const jpc_poc_t *poc, int reset) {
  if (reset) {
    while (jpc_pchglist_numpchgs(cp->pchglist) > 0) {
      jpc_pchg_destroy(jpc_pchglist_remove(cp->pchglist, 0));
    }
  }
  for (int i = 0; i < poc->numpchgs; ++i) {
    if (poc->pchgs[i].prgord < 0 || poc->pchgs[i].prgord > JPC_PRG_CPRL) {
      zor_eprintf("error: unknown progression order (%d)\n", poc->pchgs[i].prgord);
      return -1;
    }
    jpc_pchg_t *pchg = jpc_pchg_copy(&poc->pchgs[i]);
    if (!pchg) {
      return nomem();
    }
    if (jpc_pchglist_insert(cp->pchglist, -1, pchg)) {
      jpc_pchg_destroy(pchg);
      return nomem();
    }
  }
  return 0;
}

/******************************************************************************\
* Packed packet headers.
\******************************************************************************/

jpc_ppxstab_t *jpc_ppxstab_create(void) {
  return static_cast<jpc_ppxstab_t *>(zor_calloc(1, sizeof(jpc_ppxstab_t)));
}

void jpc_ppxstab_destroy(jpc_ppxstab_t *tab) {
  for (int i = 0; i < tab->numents; ++i) {
    jpc_ppxstabent_destroy(tab->ents[i]);
  }
  zor_free(tab->ents);
  zor_free(tab);
}

int jpc_ppxstab_grow(jpc_ppxstab_t *tab, int maxents) {
  if (maxents <= tab->maxents) {
    return 0;
  }
  auto *ents = static_cast<jpc_ppxstabent_t **>(
      zor_realloc(tab->ents, static_cast<size_t>(maxents) * sizeof(jpc_ppxstabent_t *)));
  if (!ents) {
    return -1;
  }
  tab->ents = ents;
  tab->maxents = maxents;
  return 0;
}

int jpc_ppxstab_insert(jpc_ppxstab_t *tab, jpc_ppxstabent_t *ent) {
  // After every entry of the same index, so that equal ones keep their order.
  int pos = tab->numents;
  while (pos > 0 && tab->ents[pos - 1]->ind > ent->ind) {
    --pos;
  }
  if (tab->numents >= tab->maxents && jpc_ppxstab_grow(tab, tab->maxents + 128)) {
    return -1;
  }
  memmove(&tab->ents[pos + 1], &tab->ents[pos],
          static_cast<size_t>(tab->numents - pos) * sizeof(jpc_ppxstabent_t *));
  tab->ents[pos] = ent;
  ++tab->numents;
  return 0;
}

jpc_ppxstabent_t *jpc_ppxstabent_create(void) {
  return static_cast<jpc_ppxstabent_t *>(zor_calloc(1, sizeof(jpc_ppxstabent_t)));
}

void jpc_ppxstabent_destroy(jpc_ppxstabent_t *ent) {
  zor_free(ent->data);
  zor_free(ent);
}

jpc_streamlist_t *jpc_ppmstabtostreams(jpc_ppxstab_t *tab) {
  jpc_streamlist_t *streams = jpc_streamlist_create();
  if (!streams) {
    return nullptr;
  }
  if (!tab->numents) {
    return streams;
  }
  int entno = 0;
  const jpc_ppxstabent_t *ent = tab->ents[0];
  const uint8_t *p = ent->data;
  uint32_t left = ent->len;
  for (;;) {
    // A length field never straddles two segments.
    if (left < 4) {
      jpc_streamlist_destroy(streams);
      return nullptr;
    }
    zor_stream_t *stream = zor_stream_memopen(nullptr, 0);
    if (!stream) {
      jpc_streamlist_destroy(streams);
      return nullptr;
    }
    if (jpc_streamlist_insert(streams, jpc_streamlist_numstreams(streams), stream)) {
      zor_stream_close(stream);
      jpc_streamlist_destroy(streams);
      return nullptr;
    }
    uint32_t n = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    p += 4;
    left -= 4;
    while (n > 0) {
      if (!left) {
        if (++entno >= tab->numents) {
          jpc_streamlist_destroy(streams);
          return nullptr;
        }
        ent = tab->ents[entno];
        p = ent->data;
        left = ent->len;
        continue;
      }
      const uint32_t m = std::min(n, left);
      if (zor_stream_write(stream, p, static_cast<int32_t>(m)) != static_cast<int32_t>(m)) {
        jpc_streamlist_destroy(streams);
        return nullptr;
      }
      p += m;
      left -= m;
      n -= m;
    }
    if (zor_stream_rewind(stream) < 0) {
      jpc_streamlist_destroy(streams);
      return nullptr;
    }
    if (!left) {
      if (++entno >= tab->numents) {
        return streams;
      }
      ent = tab->ents[entno];
      p = ent->data;
      left = ent->len;
    }
  }
}

int jpc_pptstabwrite(zor_stream_t *out, jpc_ppxstab_t *tab) {
  for (int i = 0; i < tab->numents; ++i) {
    const jpc_ppxstabent_t *ent = tab->ents[i];
    if (ent->len > INT32_MAX || zor_stream_write(out, ent->data, static_cast<int32_t>(ent->len)) !=
                                    static_cast<int32_t>(ent->len)) {
      return -1;
    }
  }
  return 0;
}

jpc_streamlist_t *jpc_streamlist_create(void) {
  auto *list = static_cast<jpc_streamlist_t *>(zor_calloc(1, sizeof(jpc_streamlist_t)));
  if (!list) {
    return nullptr;
  }
  list->maxstreams = 100;
  list->streams = static_cast<zor_stream_t **>(
      zor_calloc(static_cast<size_t>(list->maxstreams), sizeof(zor_stream_t *)));
  if (!list->streams) {
    zor_free(list);
    return nullptr;
  }
  return list;
}

int jpc_streamlist_insert(jpc_streamlist_t *list, int index, zor_stream_t *stream) {
  if (index != list->numstreams) {
    return -1;
  }
  if (list->numstreams >= list->maxstreams) {
    const int newmax = list->maxstreams + 1024;
    auto *streams = static_cast<zor_stream_t **>(
        zor_realloc(list->streams, static_cast<size_t>(newmax) * sizeof(zor_stream_t *)));
    if (!streams) {
      return -1;
    }
    list->streams = streams;
    list->maxstreams = newmax;
  }
  list->streams[list->numstreams++] = stream;
  return 0;
}

zor_stream_t *jpc_streamlist_remove(jpc_streamlist_t *list, int index) {
  if (index < 0 || index >= list->numstreams) {
    return nullptr;
  }
  zor_stream_t *stream = list->streams[index];
  memmove(&list->streams[index], &list->streams[index + 1],
          static_cast<size_t>(list->numstreams - index - 1) * sizeof(zor_stream_t *));
  --list->numstreams;
  return stream;
}

zor_stream_t *jpc_streamlist_get(jpc_streamlist_t *list, int index) {
  return index >= 0 && index < list->numstreams ? list->streams[index] : nullptr;
}

int jpc_streamlist_numstreams(const jpc_streamlist_t *list) {
  return list->numstreams;
}

void jpc_streamlist_destroy(jpc_streamlist_t *list) {
  for (int i = 0; i < list->numstreams; ++i) {
    zor_stream_close(list->streams[i]);
  }
  zor_free(list->streams);
  zor_free(list);
}

/******************************************************************************\
* Tile set-up.
\******************************************************************************/

jpc_fix_t jpc_calcabsstepsize(int stepsize, int numbits) {
  const int expn = JPC_QCX_GETEXPN(stepsize);
  const int mant = JPC_QCX_GETMANT(stepsize);
  const int64_t base = (int64_t{1} << JPC_FIX_FRACBITS) + (int64_t{mant} << 2);
  const int shift = numbits - expn;
  int64_t v;
  if (shift >= 0) {
    // Saturates: the caller rejects step sizes that do not fit.
    v = shift >= 32 ? INT64_MAX : base << shift;
  } else {
    v = -shift >= 32 ? 0 : base >> -shift;
  }
  return static_cast<jpc_fix_t>(std::min<int64_t>(v, INT32_MAX));
}

namespace {

// A band's area on its own grid (Annex B of the standard): level r of a
// component with numrlvls levels, in the tile-component area tc.
struct Area {
  int64_t x0, y0, x1, y1;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

Area bandarea(const jpc_dec_tcomp_t *tcomp, int numrlvls, int r, int orient) {
  const int nb = r == 0 ? numrlvls - 1 : numrlvls - r;
  if (nb == 0) {
    return {tcomp->xstart, tcomp->ystart, tcomp->xend, tcomp->yend};
  }
  const int64_t xo = (orient == JPC_TSFB_HL || orient == JPC_TSFB_HH) ? int64_t{1} << (nb - 1) : 0;
  const int64_t yo = (orient == JPC_TSFB_LH || orient == JPC_TSFB_HH) ? int64_t{1} << (nb - 1) : 0;
  return {ceilpow2(tcomp->xstart - xo, nb), ceilpow2(tcomp->ystart - yo, nb),
          ceilpow2(tcomp->xend - xo, nb), ceilpow2(tcomp->yend - yo, nb)};
}

// A window onto parent over [x0, x1) x [y0, y1), or null.
zor_matrix_t *makeview(zor_matrix_t *parent, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  zor_matrix_t *view = zor_matrix_create(0, 0);
  if (!view) {
    nomem();
    return nullptr;
  }
  zor_seq2d_bindsub(view, parent, static_cast<int32_t>(x0), static_cast<int32_t>(y0),
                    static_cast<int32_t>(x1), static_cast<int32_t>(y1));
  if (zor_matrix_numrows(view) != y1 - y0 || zor_matrix_numcols(view) != x1 - x0) {
    zor_eprintf("error: a band or code block lies outside its tile-component\n");
    zor_matrix_destroy(view);
    return nullptr;
  }
  return view;
}

// Builds one tile-component's levels, bands and precinct tables: what the
// packet iterator and the packet headers need. A precinct's code blocks and
// tag trees wait for its first packet that is not empty (jpc_dec_prcinit),
// and the sample array with its views for the tile's reconstruction
// (bindtcomp), so that what a tile costs follows the data it receives.
int inittcomp(jpc_dec_t *dec, jpc_dec_tile_t *tile, int compno) {
  jpc_dec_tcomp_t *tcomp = &tile->tcomps[compno];
  const jpc_dec_ccp_t *ccp = &tile->cp->ccps[compno];
  const jpc_dec_cmpt_t *cmpt = &dec->cmpts[compno];
  const int numrlvls = ccp->numrlvls;
  if (dec->reduce > numrlvls - 1) {
    zor_eprintf(
        "error: cannot reduce by %d levels: a tile-component has only %d decomposition "
        "levels\n",
        dec->reduce, numrlvls - 1);
    return -1;
  }
  if (tcomp->xend > INT32_MAX || tcomp->yend > INT32_MAX) {
    zor_eprintf("error: tile-component coordinates beyond 2^31 are not supported\n");
    return -1;
  }
  int64_t samples;
  if (!zor::checked_mul(tcomp->xend - tcomp->xstart, tcomp->yend - tcomp->ystart, &samples) ||
      (dec->maxsamples > 0 && samples > dec->maxsamples)) {
    jpc_dec_budgeterror(
        "error: tile-component of %lld samples exceeds the limit of %lld (maxsamples)",
        static_cast<long long>(samples), static_cast<long long>(dec->maxsamples));
    return -1;
  }
  dec->setupwork += kSetupPerTcomp + kSetupPerRlvl * numrlvls;
  if (dec->maxsamples > 0 && dec->setupwork > std::max(dec->maxsamples, kMinRecordBudget)) {
    jpc_dec_budgeterror(
        "error: setting up the tile-components of so many tiles exceeds the limit of %lld "
        "samples (maxsamples)",
        static_cast<long long>(dec->maxsamples));
    return -1;
  }
  const int numkept = numrlvls - dec->reduce;
  const int64_t rx0 = ceilpow2(tcomp->xstart, dec->reduce);
  const int64_t ry0 = ceilpow2(tcomp->ystart, dec->reduce);
  const int64_t rx1 = ceilpow2(tcomp->xend, dec->reduce);
  const int64_t ry1 = ceilpow2(tcomp->yend, dec->reduce);
  tcomp->numrlvls = numrlvls;
  tcomp->coded = false;
  tcomp->tsfb = jpc_cod_gettsfb(ccp->qmfbid, numkept - 1);
  tcomp->rlvls = static_cast<jpc_dec_rlvl_t *>(
      zor_calloc(static_cast<size_t>(numrlvls), sizeof(jpc_dec_rlvl_t)));
  if (!tcomp->tsfb || !tcomp->rlvls) {
    return nomem();
  }
  // Where the kept bands lie in the sample array after the transform.
  jpc_tsfb_band_t bandinfos[JPC_TSFB_MAXBANDS];
  jpc_tsfb_getbands(tcomp->tsfb, static_cast<int32_t>(rx0), static_cast<int32_t>(ry0),
                    static_cast<int32_t>(rx1), static_cast<int32_t>(ry1), bandinfos);

  for (int r = 0; r < numrlvls; ++r) {
    jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[r];
    const int shift = numrlvls - 1 - r;
    const int64_t xs = ceilpow2(tcomp->xstart, shift);
    const int64_t ys = ceilpow2(tcomp->ystart, shift);
    const int64_t xe = ceilpow2(tcomp->xend, shift);
    const int64_t ye = ceilpow2(tcomp->yend, shift);
    rlvl->xstart = static_cast<int32_t>(xs);
    rlvl->ystart = static_cast<int32_t>(ys);
    rlvl->xend = static_cast<int32_t>(xe);
    rlvl->yend = static_cast<int32_t>(ye);
    const int ppx = ccp->prcwidthexpn[r];
    const int ppy = ccp->prcheightexpn[r];
    rlvl->prcwidthexpn = ppx;
    rlvl->prcheightexpn = ppy;
    if (xs >= xe || ys >= ye) {
      rlvl->numhprcs = rlvl->numvprcs = rlvl->numprcs = 0;
      rlvl->numbands = 0;
      rlvl->bands = nullptr;
      continue;
    }
    const int64_t tlprcx = floorpow2(xs, ppx) << ppx;
    const int64_t tlprcy = floorpow2(ys, ppy) << ppy;
    const int64_t brprcx = ceilpow2(xe, ppx) << ppx;
    const int64_t brprcy = ceilpow2(ye, ppy) << ppy;
    const int64_t numh = (brprcx - tlprcx) >> ppx;
    const int64_t numv = (brprcy - tlprcy) >> ppy;
    int64_t numprcs;
    if (!zor::checked_product({numh, numv}, INT32_MAX, &numprcs)) {
      zor_eprintf("error: too many precincts in a resolution level\n");
      return -1;
    }
    rlvl->numhprcs = static_cast<int>(numh);
    rlvl->numvprcs = static_cast<int>(numv);
    rlvl->numprcs = static_cast<int>(numprcs);
    if (r == 0) {
      rlvl->tlcbgxstart = tlprcx;
      rlvl->tlcbgystart = tlprcy;
      rlvl->cbgwidthexpn = ppx;
      rlvl->cbgheightexpn = ppy;
    } else {
      if (ppx < 1 || ppy < 1) {
        zor_eprintf("error: invalid precinct size at resolution level %d\n", r);
        return -1;
      }
      rlvl->tlcbgxstart = ceilpow2(tlprcx, 1);
      rlvl->tlcbgystart = ceilpow2(tlprcy, 1);
      rlvl->cbgwidthexpn = ppx - 1;
      rlvl->cbgheightexpn = ppy - 1;
    }
    rlvl->cblkwidthexpn = std::min<int>(ccp->cblkwidthexpn, rlvl->cbgwidthexpn);
    rlvl->cblkheightexpn = std::min<int>(ccp->cblkheightexpn, rlvl->cbgheightexpn);
    rlvl->numbands = r == 0 ? 1 : 3;
    rlvl->bands = static_cast<jpc_dec_band_t *>(
        zor_calloc(static_cast<size_t>(rlvl->numbands), sizeof(jpc_dec_band_t)));
    if (!rlvl->bands) {
      return nomem();
    }
    for (int b = 0; b < rlvl->numbands; ++b) {
      jpc_dec_band_t *band = &rlvl->bands[b];
      static constexpr int kOrients[3] = {JPC_TSFB_HL, JPC_TSFB_LH, JPC_TSFB_HH};
      const int k = r == 0 ? 0 : 3 * (r - 1) + 1 + b;
      band->orient = r == 0 ? JPC_TSFB_LL : kOrients[b];
      band->stepsize = ccp->stepsizes[k];
      band->analgain = JPC_NOMINALGAIN(ccp->qmfbid, numrlvls - 1, r, band->orient);
      const int expn = JPC_QCX_GETEXPN(band->stepsize);
      band->numbps = ccp->numguard + expn - 1;
      if (band->numbps > 31) {
        zor_eprintf("error: %d bit-planes in a band; at most 31 can be decoded\n", band->numbps);
        return -1;
      }
      // The whole shift, however far it lifts the band's planes: tier-1
      // decodes the blocks that reach beyond 32-bit values in 64 bits.
      band->roishift = ccp->roishift;
      band->absstepsize = jpc_calcabsstepsize(band->stepsize, cmpt->prec + band->analgain);
      const Area area = bandarea(tcomp, numrlvls, r, band->orient);
      if (area.empty()) {
        band->data = nullptr;
        band->prcs = nullptr;
        continue;
      }
      band->xstart = static_cast<int32_t>(area.x0);
      band->ystart = static_cast<int32_t>(area.y0);
      band->xend = static_cast<int32_t>(area.x1);
      band->yend = static_cast<int32_t>(area.y1);
      if (r < numkept) {
        const jpc_tsfb_band_t *info = &bandinfos[k];
        // Both descriptions of the band agree by the nesting of the ceiling
        // divisions; only the position in the array comes from the filter
        // bank.
        if (info->xstart != area.x0 || info->ystart != area.y0 || info->xend != area.x1 ||
            info->yend != area.y1) {
          zor_eprintf("error: inconsistent band geometry\n");
          return -1;
        }
        band->kept = true;
        band->locxstart = info->locxstart;
        band->locystart = info->locystart;
        band->locxend = info->locxend;
        band->locyend = info->locyend;
      }
      if (jpc_dec_charge(dec, tile, rlvl->numprcs * kSamplesPerPrcRecord)) {
        return -1;
      }
      band->prcs = static_cast<jpc_dec_prc_t *>(
          zor_calloc(static_cast<size_t>(rlvl->numprcs), sizeof(jpc_dec_prc_t)));
      if (!band->prcs) {
        return nomem();
      }
    }
  }
  return 0;
}

// Makes a tile-component's sample array and the views of its kept bands and
// of the code blocks that exist, for its reconstruction.
int bindtcomp(jpc_dec_t *dec, jpc_dec_tcomp_t *tcomp) {
  const int64_t rx0 = ceilpow2(tcomp->xstart, dec->reduce);
  const int64_t ry0 = ceilpow2(tcomp->ystart, dec->reduce);
  const int64_t rx1 = ceilpow2(tcomp->xend, dec->reduce);
  const int64_t ry1 = ceilpow2(tcomp->yend, dec->reduce);
  if (!(tcomp->data = zor_seq2d_create(static_cast<int32_t>(rx0), static_cast<int32_t>(ry0),
                                       static_cast<int32_t>(rx1), static_cast<int32_t>(ry1)))) {
    zor_eprintf("error: out of memory for a tile-component\n");
    return -1;
  }
  for (int r = 0; r < tcomp->numrlvls; ++r) {
    jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[r];
    for (int b = 0; b < rlvl->numbands; ++b) {
      jpc_dec_band_t *band = &rlvl->bands[b];
      if (!band->prcs || !band->kept) {
        continue;
      }
      if (!(band->data = makeview(tcomp->data, band->locxstart, band->locystart, band->locxend,
                                  band->locyend))) {
        return -1;
      }
      // Address the view in the band's own coordinates.
      band->data->xstart_ = band->xstart;
      band->data->ystart_ = band->ystart;
      band->data->xend_ = band->xend;
      band->data->yend_ = band->yend;
      for (int p = 0; p < rlvl->numprcs; ++p) {
        jpc_dec_prc_t *prc = &band->prcs[p];
        for (int c = 0; prc->cblks && c < prc->numcblks; ++c) {
          jpc_dec_cblk_t *cblk = &prc->cblks[c];
          if (!(cblk->data =
                    makeview(band->data, cblk->xstart, cblk->ystart, cblk->xend, cblk->yend))) {
            return -1;
          }
        }
      }
    }
  }
  return 0;
}

}  // namespace

int jpc_dec_prcinit(jpc_dec_t *dec, jpc_dec_tile_t *tile, const jpc_dec_rlvl_t *rlvl,
                    const jpc_dec_band_t *band, jpc_dec_prc_t *prc, int prcno) {
  prc->ready = true;
  const int64_t cbgw = int64_t{1} << rlvl->cbgwidthexpn;
  const int64_t cbgh = int64_t{1} << rlvl->cbgheightexpn;
  const int64_t cbgx0 = rlvl->tlcbgxstart + (prcno % rlvl->numhprcs) * cbgw;
  const int64_t cbgy0 = rlvl->tlcbgystart + (prcno / rlvl->numhprcs) * cbgh;
  prc->xstart = static_cast<int32_t>(std::max<int64_t>(cbgx0, band->xstart));
  prc->ystart = static_cast<int32_t>(std::max<int64_t>(cbgy0, band->ystart));
  prc->xend = static_cast<int32_t>(std::min<int64_t>(cbgx0 + cbgw, band->xend));
  prc->yend = static_cast<int32_t>(std::min<int64_t>(cbgy0 + cbgh, band->yend));
  if (prc->xstart >= prc->xend || prc->ystart >= prc->yend) {
    prc->xend = prc->xstart;
    prc->yend = prc->ystart;
    return 0;
  }
  const int xcb = rlvl->cblkwidthexpn;
  const int ycb = rlvl->cblkheightexpn;
  const int64_t tlx = floorpow2(prc->xstart, xcb) << xcb;
  const int64_t tly = floorpow2(prc->ystart, ycb) << ycb;
  const int64_t brx = ceilpow2(prc->xend, xcb) << xcb;
  const int64_t bry = ceilpow2(prc->yend, ycb) << ycb;
  const int64_t numh = (brx - tlx) >> xcb;
  const int64_t numv = (bry - tly) >> ycb;
  int64_t numcblks;
  if (!zor::checked_product({numh, numv}, INT32_MAX, &numcblks)) {
    zor_eprintf("error: too many code blocks in a precinct\n");
    return -1;
  }
  if (jpc_dec_charge(dec, tile, numcblks * kSamplesPerCblkRecord)) {
    return -1;
  }
  prc->numhcblks = static_cast<int>(numh);
  prc->numvcblks = static_cast<int>(numv);
  prc->numcblks = static_cast<int>(numcblks);
  prc->cblks = static_cast<jpc_dec_cblk_t *>(
      zor_calloc(static_cast<size_t>(numcblks), sizeof(jpc_dec_cblk_t)));
  if (!prc->cblks) {
    return nomem();
  }
  prc->incltagtree = jpc_tagtree_create(prc->numhcblks, prc->numvcblks);
  prc->numimsbstagtree = jpc_tagtree_create(prc->numhcblks, prc->numvcblks);
  if (!prc->incltagtree || !prc->numimsbstagtree) {
    return nomem();
  }
  // The code-block grid is aligned to the precinct, so every cell of it that
  // the precinct spans holds a non-empty block.
  jpc_dec_cblk_t *cblk = prc->cblks;
  for (int64_t y = tly; y < bry; y += int64_t{1} << ycb) {
    for (int64_t x = tlx; x < brx; x += int64_t{1} << xcb, ++cblk) {
      cblk->numlenbits = 3;
      cblk->firstpassno = -1;
      cblk->xstart = static_cast<int32_t>(std::max<int64_t>(x, prc->xstart));
      cblk->ystart = static_cast<int32_t>(std::max<int64_t>(y, prc->ystart));
      cblk->xend = static_cast<int32_t>(std::min<int64_t>(x + (int64_t{1} << xcb), prc->xend));
      cblk->yend = static_cast<int32_t>(std::min<int64_t>(y + (int64_t{1} << ycb), prc->yend));
    }
  }
  return 0;
}

int jpc_dec_tileinit(jpc_dec_t *dec, jpc_dec_tile_t *tile) {
  jpc_dec_cp_t *cp = tile->cp;
  // The colour transform works on three components; with fewer, writers
  // that set its flag regardless mean the samples as they are.
  if (cp->mct != JPC_MCT_NONE && dec->numcomps < 3) {
    if (jpc_dec_firstwarning(dec, JPC_DEC_WARN_MCT)) {
      zor_eprintf("warning: multicomponent transform of %d component%s skipped: it needs three\n",
                  dec->numcomps, dec->numcomps == 1 ? "" : "s");
    }
    cp->mct = JPC_MCT_NONE;
  }
  tile->realmode = cp->mct == JPC_MCT_ICT;
  for (int i = 0; i < dec->numcomps; ++i) {
    if (cp->ccps[i].qmfbid == JPC_COX_NS) {
      tile->realmode = 1;
    }
  }
  if (cp->mct != JPC_MCT_NONE) {
    for (int i = 1; i < 3; ++i) {
      const jpc_dec_tcomp_t *a = &tile->tcomps[0];
      const jpc_dec_tcomp_t *b = &tile->tcomps[i];
      if (a->xstart != b->xstart || a->ystart != b->ystart || a->xend != b->xend ||
          a->yend != b->yend) {
        zor_eprintf("error: a multicomponent transform needs components 0 to 2 of equal size\n");
        return -1;
      }
    }
  }
  if (cp->mct == JPC_MCT_RCT) {
    for (int i = 0; i < 3; ++i) {
      if (cp->ccps[i].qmfbid != JPC_COX_RFT) {
        zor_eprintf("error: reversible colour transform over an irreversible component\n");
        return -1;
      }
    }
  }
  for (int i = 0; i < dec->numcomps; ++i) {
    if (inittcomp(dec, tile, i)) {
      return -1;
    }
  }
  if (!(tile->pi = jpc_dec_pi_create(dec, tile))) {
    return nomem();
  }
  for (int i = 0; i < jpc_pchglist_numpchgs(cp->pchglist); ++i) {
    jpc_pchg_t *pchg = jpc_pchg_copy(jpc_pchglist_get(cp->pchglist, i));
    if (!pchg) {
      return nomem();
    }
    if (jpc_pi_addpchg(tile->pi, pchg)) {
      jpc_pchg_destroy(pchg);
      return nomem();
    }
  }
  jpc_pi_init(tile->pi);
  return 0;
}

/******************************************************************************\
* Tile reconstruction.
\******************************************************************************/

void jpc_undo_roi(zor_matrix_t *x, int roishift, int bgshift, int numbps) {
  if (roishift <= 0 && bgshift <= 0) {
    return;
  }
  const int64_t thresh = int64_t{1} << std::min(roishift, 62);
  const uint64_t mask = numbps <= 0 ? 0 : (uint64_t{1} << std::min(numbps, 63)) - 1;
  bool warn = false;
  for (int32_t i = 0; i < zor_matrix_numrows(x); ++i) {
    zor_seqent_t *p = zor_matrix_getref(x, i, 0);
    for (int32_t j = 0; j < zor_matrix_numcols(x); ++j, ++p) {
      const int64_t v = *p;
      uint64_t mag = static_cast<uint64_t>(v < 0 ? -v : v);
      if (static_cast<int64_t>(mag) >= thresh) {
        mag >>= std::min(roishift, 63);
      } else if (mag) {
        // Background: shifting past the band's bit-planes leaves only bits
        // that cannot have been coded.
        const uint64_t shifted = bgshift >= 32 ? ~uint64_t{0} : mag << bgshift;
        if (shifted & ~mask) {
          warn = true;
        }
        mag = shifted & mask;
      }
      const int64_t m = static_cast<int64_t>(mag);
      *p = static_cast<zor_seqent_t>(v < 0 ? -m : m);
    }
  }
  if (warn) {
    zor_eprintf("warning: possibly corrupt code stream\n");
  }
}

void jpc_dequantize(zor_matrix_t *x, jpc_fix_t absstepsize) {
  if (absstepsize == JPC_FIX_ONE) {
    return;
  }
  for (int32_t i = 0; i < zor_matrix_numrows(x); ++i) {
    zor_seqent_t *p = zor_matrix_getref(x, i, 0);
    for (int32_t j = 0; j < zor_matrix_numcols(x); ++j, ++p) {
      *p = static_cast<zor_seqent_t>((int64_t{*p} * absstepsize) >> JPC_FIX_FRACBITS);
    }
  }
}

namespace {

// The value range of a component's samples and the level shift that moves
// its reconstructed (zero-centred) values into it.
struct SampleRange {
  int64_t shift, lo, hi;
};
SampleRange sample_range(int prec, bool sgnd) {
  if (sgnd) {
    return {0, -(int64_t{1} << (prec - 1)), (int64_t{1} << (prec - 1)) - 1};
  }
  return {int64_t{1} << (prec - 1), 0, (int64_t{1} << prec) - 1};
}

// Adds the level shift to integer samples and clips them, in one pass.
void finish_samples(zor_matrix_t *x, int prec, bool sgnd) {
  const SampleRange r = sample_range(prec, sgnd);
  for (int32_t i = 0; i < zor_matrix_numrows(x); ++i) {
    zor_seqent_t *p = zor_matrix_getref(x, i, 0);
    for (int32_t j = 0; j < zor_matrix_numcols(x); ++j, ++p) {
      *p = static_cast<zor_seqent_t>(std::clamp(int64_t{*p} + r.shift, r.lo, r.hi));
    }
  }
}

// Real coefficients of one tile-component, row after row, as many per row
// as the component's sample array has columns.
struct ZorFree {
  void operator()(double *p) const { zor_free(p); }
};
using RealBuf = std::unique_ptr<double[], ZorFree>;

// Sample loops run in blocks of a fixed length, which the compiler turns
// into vector code; the remainder goes through the plain loop.
constexpr int kSampleBlock = 8;

// Rounding to the nearest integer, exact halves toward zero. floor and ceil
// are single instructions from SSE4.1 on, and AVX2 takes four doubles at a
// time, so the rounding pass is built for each and the loader picks the
// variant the processor supports.
#if defined(__x86_64__) && defined(__GNUC__) && !ZOR_TSAN
#define JPC_DEC_CLONES __attribute__((target_clones("avx2", "sse4.1", "default")))
#else
#define JPC_DEC_CLONES
#endif

// Rounds real samples into the component's sample array, adds the level
// shift and clips. The clamp comes first, which keeps the conversion defined
// for any value, NaN included; the clamped, rounded values are integers
// below 2^40 and exact in doubles.
JPC_DEC_CLONES void finish_real(const double *in, zor_matrix_t *x, int prec, bool sgnd) {
  const SampleRange r = sample_range(prec, sgnd);
  const double shift = static_cast<double>(r.shift);
  const double lo = static_cast<double>(r.lo - r.shift);
  const double hi = static_cast<double>(r.hi - r.shift);
  auto one = [=](double v) {
    v = lo < v ? v : lo;
    v = v < hi ? v : hi;
    const double t = v < 0 ? std::floor(v + 0.5) : std::ceil(v - 0.5);
    return static_cast<zor_seqent_t>(static_cast<int64_t>(t + shift));
  };
  const int32_t numcols = zor_matrix_numcols(x);
  for (int32_t i = 0; i < zor_matrix_numrows(x); ++i) {
    zor_seqent_t *__restrict p = zor_matrix_getref(x, i, 0);
    const double *__restrict q = in + static_cast<ptrdiff_t>(i) * numcols;
    int32_t j = 0;
    for (; j + kSampleBlock <= numcols; j += kSampleBlock) {
      for (int u = 0; u < kSampleBlock; ++u) p[j + u] = one(q[j + u]);
    }
    for (; j < numcols; ++j) p[j] = one(q[j]);
  }
}

// Dequantises a code block's integer coefficients into the real array of
// its tile-component: a magnitude q becomes (q + r) x (1 + mant / 2^11) x
// 2^(numbits - expn). r is 1/2 for coefficients known down to bit-plane 0,
// the middle of their quantisation interval; values of blocks cut off
// earlier are already mid-points. The block's place in the array follows
// from its view's offset into the component's sample array.
void dequantize_toreal(const zor_matrix_t *cblk, const zor_matrix_t *cmpt, double *out,
                       int stepsize, int numbits, bool exact) {
  const int32_t numrows = zor_matrix_numrows(cblk);
  const int32_t numcols = zor_matrix_numcols(cblk);
  if (numrows <= 0 || numcols <= 0) {
    return;
  }
  const ptrdiff_t off = zor_matrix_getref(cblk, 0, 0) - zor_matrix_getref(cmpt, 0, 0);
  const ptrdiff_t rowstep = zor_matrix_rowstep(cmpt);
  const ptrdiff_t row0 = rowstep ? off / rowstep : 0;
  const ptrdiff_t col0 = rowstep ? off % rowstep : off;
  const ptrdiff_t outstride = zor_matrix_numcols(cmpt);
  const double delta =
      std::ldexp(2048.0 + JPC_QCX_GETMANT(stepsize), numbits - JPC_QCX_GETEXPN(stepsize) - 11);
  const double half = exact ? 0.5 * delta : 0.0;
  auto one = [=](zor_seqent_t c) {
    const double v = c;
    const double r = v > 0 ? half : -half;
    return v * delta + (v != 0 ? r : 0.0);
  };
  for (int32_t i = 0; i < numrows; ++i) {
    const zor_seqent_t *__restrict p = zor_matrix_getref(cblk, i, 0);
    double *__restrict q = out + (row0 + i) * outstride + col0;
    int32_t j = 0;
    for (; j + kSampleBlock <= numcols; j += kSampleBlock) {
      for (int u = 0; u < kSampleBlock; ++u) q[j + u] = one(p[j + u]);
    }
    for (; j < numcols; ++j) q[j] = one(p[j]);
  }
}

// Whether the coefficients of a block are known down to their last bit-plane.
// After the refinement or the cleanup pass of a plane that plane is
// complete; after the significance pass alone its refinements are still
// missing. Background coefficients need every plane down to 0; ROI
// coefficients, lifted by the shift, only those down to the shift. A block
// whose top plane lies below the shift holds background alone. In a block
// that reaches above it, the ROI coefficients are complete first and take
// the offset from then on; background ones beside them, cut short and
// already mid-points, take it too, half a step off at most, so that the
// region's values come out right.
bool cblk_exact(const jpc_dec_band_t *band, const jpc_dec_cblk_t *cblk) {
  if (cblk->numkeptpasses <= 0) {
    return false;
  }
  const int64_t last = cblk->numkeptpasses - 1;
  const int64_t top = int64_t{band->roishift} + band->numbps - 1 - cblk->numimsbs;
  const int64_t plane = top - (last + 2) / 3;
  const int64_t complete = last % 3 == 1 ? plane + 1 : plane;
  return complete <= 0 || (band->roishift > 0 && top >= band->roishift &&
                           complete <= band->roishift);
}

// Whether a tile-component is reconstructed in real values: under the 9/7
// filter, or as part of the irreversible colour transform. A reversible
// component of the same tile stays in integers so that it decodes exactly.
bool cmpt_realmode(const jpc_dec_tile_t *tile, int compno) {
  return tile->cp->ccps[compno].qmfbid == JPC_COX_NS ||
         (tile->cp->mct == JPC_MCT_ICT && compno < 3);
}

// The dequantised and inverse-transformed real samples of a tile-component,
// or null (with a message) when memory runs out or the transform fails.
// Integer arithmetic of 32 bits with 13 fraction bits would leave deep
// samples (16 bits and more) several units off after a few levels; doubles
// carry the full precision of every coefficient through all levels.
RealBuf reconstruct_real(jpc_dec_t *dec, jpc_dec_tcomp_t *tcomp, int compno) {
  zor_matrix_t *data = tcomp->data;
  const int64_t count = int64_t{zor_matrix_numrows(data)} * zor_matrix_numcols(data);
  size_t bytes;
  if (!zor::checked_bytes(count > 0 ? count : 1, sizeof(double), &bytes)) {
    zor_eprintf("error: tile-component too large\n");
    return nullptr;
  }
  // The code blocks tile the bands and the bands the array; only where some
  // are missing does the array need zeros first.
  int64_t covered = 0;
  for (int r = 0; r < tcomp->numrlvls; ++r) {
    const jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[r];
    for (int b = 0; b < rlvl->numbands; ++b) {
      const jpc_dec_band_t *band = &rlvl->bands[b];
      for (int p = 0; band->data && p < rlvl->numprcs; ++p) {
        const jpc_dec_prc_t *prc = &band->prcs[p];
        for (int c = 0; prc->cblks && c < prc->numcblks; ++c) {
          const zor_matrix_t *m = prc->cblks[c].data;
          covered += int64_t{zor_matrix_numrows(m)} * zor_matrix_numcols(m);
        }
      }
    }
  }
  RealBuf buf(static_cast<double *>(covered == count ? zor_malloc(bytes) : zor_calloc(1, bytes)));
  if (!buf) {
    zor_eprintf("error: out of memory for a tile-component\n");
    return nullptr;
  }
  if (count <= 0) {
    return buf;
  }
  const int prec = dec->cmpts[compno].prec;
  for (int r = 0; r < tcomp->numrlvls; ++r) {
    const jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[r];
    for (int b = 0; b < rlvl->numbands; ++b) {
      const jpc_dec_band_t *band = &rlvl->bands[b];
      if (!band->data) {
        continue;
      }
      const int numbits = prec + band->analgain;
      for (int p = 0; p < rlvl->numprcs; ++p) {
        const jpc_dec_prc_t *prc = &band->prcs[p];
        for (int c = 0; prc->cblks && c < prc->numcblks; ++c) {
          const jpc_dec_cblk_t *cblk = &prc->cblks[c];
          dequantize_toreal(cblk->data, data, buf.get(), band->stepsize, numbits,
                            cblk_exact(band, cblk));
        }
      }
    }
  }
  if (jpc_tsfb_synthesize_real(tcomp->tsfb, buf.get(), zor_seq2d_xstart(data),
                               zor_seq2d_ystart(data), zor_seq2d_xend(data), zor_seq2d_yend(data),
                               zor_matrix_numcols(data))) {
    zor_eprintf("error: inverse wavelet transform failed\n");
    return nullptr;
  }
  return buf;
}

// Writes the samples of a tile-component that received no data: all of them
// the level shift (the clipped reconstruction of zero coefficients).
int write_flat(jpc_dec_t *dec, int compno, int64_t x, int64_t y, int64_t w, int64_t h) {
  const jpc_dec_cmpt_t *cmpt = &dec->cmpts[compno];
  const int64_t value = cmpt->sgnd ? 0 : int64_t{1} << (cmpt->prec - 1);
  // Rows go out in blocks of a bounded size.
  const int64_t rows = std::clamp<int64_t>((int64_t{1} << 16) / w, 1, h);
  zor_matrix_t *m = zor_matrix_create(static_cast<int32_t>(rows), static_cast<int32_t>(w));
  if (!m) {
    return nomem();
  }
  zor_matrix_setall(m, static_cast<zor_seqent_t>(value));
  int ret = 0;
  for (int64_t r = 0; r < h && !ret; r += rows) {
    const int64_t n = std::min(rows, h - r);
    if (n != zor_matrix_numrows(m)) {
      zor_matrix_resize(m, static_cast<int32_t>(n), static_cast<int32_t>(w));
    }
    ret = zor_image_writecmpt(dec->image, compno, static_cast<int32_t>(x),
                              static_cast<int32_t>(y + r), static_cast<int32_t>(w),
                              static_cast<int32_t>(n), m);
  }
  zor_matrix_destroy(m);
  return ret;
}

}  // namespace

namespace {

// Tier-1 decoding of one tile-component's code blocks.
int decodecblks(jpc_dec_t *dec, jpc_dec_tile_t *tile, jpc_dec_tcomp_t *tcomp) {
  if (jpc_dec_decodetcomp(dec, tile, tcomp)) {
    zor_eprintf("jpc_dec_decodecblks failed\n");
    return -1;
  }
  return 0;
}

// Releases a tile-component's sample array and its views once its samples
// are in the image.
void unbindtcomp(jpc_dec_tcomp_t *tcomp) {
  for (int r = 0; r < tcomp->numrlvls; ++r) {
    jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[r];
    for (int b = 0; b < rlvl->numbands; ++b) {
      jpc_dec_band_t *band = &rlvl->bands[b];
      for (int p = 0; band->prcs && p < rlvl->numprcs; ++p) {
        jpc_dec_prc_t *prc = &band->prcs[p];
        for (int c = 0; prc->cblks && c < prc->numcblks; ++c) {
          zor_matrix_destroy(prc->cblks[c].data);
          prc->cblks[c].data = nullptr;
        }
      }
      zor_matrix_destroy(band->data);
      band->data = nullptr;
    }
  }
  zor_matrix_destroy(tcomp->data);
  tcomp->data = nullptr;
}

// Reconstructs tile-components [c0, c1) and writes them into the image;
// with mct, components 0 to 2 under the tile's colour transform. Only those
// that received data are reconstructed (all three of a colour transform when
// one did); the others hold the level shift alone.
int reconstruct(jpc_dec_t *dec, jpc_dec_tile_t *tile, int c0, int c1, bool mct) {
  for (int compno = c0; compno < c1; ++compno) {
    jpc_dec_tcomp_t *tcomp = &tile->tcomps[compno];
    if (!tcomp->rlvls || !(tcomp->coded || mct)) {
      continue;
    }
    if (bindtcomp(dec, tcomp) || decodecblks(dec, tile, tcomp)) {
      return -1;
    }
  }
  const bool ict = mct && tile->cp->mct == JPC_MCT_ICT;
  // Components 0 to 2 under the ICT wait in real form for the colour
  // transform; every other real component is rounded as soon as it is built.
  RealBuf ictbufs[3];
  for (int compno = c0; compno < c1; ++compno) {
    jpc_dec_tcomp_t *tcomp = &tile->tcomps[compno];
    const jpc_dec_cmpt_t *cmpt = &dec->cmpts[compno];
    // Tier-1 decoding has undone the ROI shift of every block.
    if (!tcomp->data) {
      continue;
    }
    if (!cmpt_realmode(tile, compno)) {
      if (jpc_tsfb_synthesize(tcomp->tsfb, tcomp->data)) {
        zor_eprintf("error: inverse wavelet transform failed\n");
        return -1;
      }
      continue;
    }
    RealBuf buf = reconstruct_real(dec, tcomp, compno);
    if (!buf) {
      return -1;
    }
    if (ict) {
      ictbufs[compno] = std::move(buf);
    } else {
      finish_real(buf.get(), tcomp->data, cmpt->prec, cmpt->sgnd != 0);
    }
  }
  switch (mct ? tile->cp->mct : JPC_MCT_NONE) {
    case JPC_MCT_RCT:
      if (jpc_irct(tile->tcomps[0].data, tile->tcomps[1].data, tile->tcomps[2].data)) {
        zor_eprintf("error: inverse colour transform failed\n");
        return -1;
      }
      break;
    case JPC_MCT_ICT: {
      // Equal sizes were checked when the tile was set up.
      const zor_matrix_t *m0 = tile->tcomps[0].data;
      jpc_iict_real(ictbufs[0].get(), ictbufs[1].get(), ictbufs[2].get(),
                    int64_t{zor_matrix_numrows(m0)} * zor_matrix_numcols(m0));
      for (int compno = 0; compno < 3; ++compno) {
        const jpc_dec_cmpt_t *cmpt = &dec->cmpts[compno];
        finish_real(ictbufs[compno].get(), tile->tcomps[compno].data, cmpt->prec, cmpt->sgnd != 0);
        ictbufs[compno].reset();
      }
      break;
    }
    default:
      break;
  }
  for (int compno = c0; compno < c1; ++compno) {
    jpc_dec_tcomp_t *tcomp = &tile->tcomps[compno];
    const jpc_dec_cmpt_t *cmpt = &dec->cmpts[compno];
    if (tcomp->data && !cmpt_realmode(tile, compno)) {
      finish_samples(tcomp->data, cmpt->prec, cmpt->sgnd != 0);
    }
    // The part of the tile-component within the window, in the
    // component's coordinates at the decoded resolution.
    const int64_t hs = int64_t{cmpt->hstep} << dec->reduce;
    const int64_t vs = int64_t{cmpt->vstep} << dec->reduce;
    const int64_t wx0 = ceildiv(dec->winx0, hs), wy0 = ceildiv(dec->winy0, vs);
    const int64_t tx0 = ceilpow2(tcomp->xstart, dec->reduce);
    const int64_t ty0 = ceilpow2(tcomp->ystart, dec->reduce);
    const int64_t x0 = std::max(tx0, wx0);
    const int64_t y0 = std::max(ty0, wy0);
    const int64_t w = std::min(ceilpow2(tcomp->xend, dec->reduce), ceildiv(dec->winx1, hs)) - x0;
    const int64_t h = std::min(ceilpow2(tcomp->yend, dec->reduce), ceildiv(dec->winy1, vs)) - y0;
    if (w <= 0 || h <= 0 || !tcomp->rlvls) {
      unbindtcomp(tcomp);
      continue;
    }
    const int64_t x = x0 - wx0;
    const int64_t y = y0 - wy0;
    int ret = 0;
    if (!tcomp->data) {
      ret = write_flat(dec, compno, x, y, w, h);
    } else if (x0 == tx0 && y0 == ty0 && w == zor_matrix_numcols(tcomp->data) &&
               h == zor_matrix_numrows(tcomp->data)) {
      ret = zor_image_writecmpt(dec->image, compno, static_cast<int32_t>(x),
                                static_cast<int32_t>(y), static_cast<int32_t>(w),
                                static_cast<int32_t>(h), tcomp->data);
    } else {
      zor_matrix_t *view = makeview(tcomp->data, x0, y0, x0 + w, y0 + h);
      ret = !view ? -1
                  : zor_image_writecmpt(dec->image, compno, static_cast<int32_t>(x),
                                        static_cast<int32_t>(y), static_cast<int32_t>(w),
                                        static_cast<int32_t>(h), view);
      if (view) {
        zor_matrix_destroy(view);
      }
    }
    if (ret) {
      zor_eprintf("write component failed\n");
      return -1;
    }
    unbindtcomp(tcomp);
  }
  return 0;
}

}  // namespace

int jpc_dec_tiledecode(jpc_dec_t *dec, jpc_dec_tile_t *tile) {
  // Under a colour transform components 0 to 2 go together; every other
  // component is reconstructed, written and released on its own, so that a
  // tile holds one component's samples at a time.
  const bool mctcoded = tile->cp->mct != JPC_MCT_NONE &&
                        (tile->tcomps[0].coded || tile->tcomps[1].coded || tile->tcomps[2].coded);
  int compno = 0;
  if (mctcoded) {
    if (reconstruct(dec, tile, 0, 3, true)) {
      return -1;
    }
    compno = 3;
  }
  for (; compno < dec->numcomps; ++compno) {
    if (reconstruct(dec, tile, compno, compno + 1, false)) {
      return -1;
    }
  }
  return 0;
}

// Releases what a tile was built from its coding parameters (levels,
// bands, precincts, code blocks, sample arrays, filter banks, the packet
// iterator), keeping the tile-components' areas, so that the tile can be
// built again.
static void release_tcomps(jpc_dec_t *dec, jpc_dec_tile_t *tile) {
  for (int compno = 0; tile->tcomps && compno < dec->numcomps; ++compno) {
    jpc_dec_tcomp_t *tcomp = &tile->tcomps[compno];
    for (int r = 0; tcomp->rlvls && r < tcomp->numrlvls; ++r) {
      jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[r];
      for (int b = 0; rlvl->bands && b < rlvl->numbands; ++b) {
        jpc_dec_band_t *band = &rlvl->bands[b];
        for (int p = 0; band->prcs && p < rlvl->numprcs; ++p) {
          jpc_dec_prc_t *prc = &band->prcs[p];
          for (int c = 0; prc->cblks && c < prc->numcblks; ++c) {
            jpc_dec_cblk_t *cblk = &prc->cblks[c];
            while (cblk->segs.head) {
              jpc_dec_seg_t *seg = cblk->segs.head;
              jpc_seglist_remove(&cblk->segs, seg);
              jpc_seg_destroy(seg);
            }
            jpc_dec_cblk_releasecoder(cblk);
            if (cblk->data) {
              zor_matrix_destroy(cblk->data);
            }
          }
          if (prc->incltagtree) {
            jpc_tagtree_destroy(prc->incltagtree);
          }
          if (prc->numimsbstagtree) {
            jpc_tagtree_destroy(prc->numimsbstagtree);
          }
          zor_free(prc->cblks);
        }
        if (band->data) {
          zor_matrix_destroy(band->data);
        }
        zor_free(band->prcs);
      }
      zor_free(rlvl->bands);
    }
    zor_free(tcomp->rlvls);
    tcomp->rlvls = nullptr;
    tcomp->numrlvls = 0;
    if (tcomp->data) {
      zor_matrix_destroy(tcomp->data);
      tcomp->data = nullptr;
    }
    if (tcomp->tsfb) {
      jpc_tsfb_destroy(tcomp->tsfb);
      tcomp->tsfb = nullptr;
    }
    tcomp->coded = false;
  }
  dec->livecharge -= tile->charge;
  tile->charge = 0;
  if (tile->pi) {
    jpc_pi_destroy(tile->pi);
    tile->pi = nullptr;
  }
}

int jpc_dec_tilefini(jpc_dec_t *dec, jpc_dec_tile_t *tile) {
  release_tcomps(dec, tile);
  if (tile->tcomps) {
    zor_free(tile->tcomps);
    tile->tcomps = nullptr;
    dec->numlivetcomps -= dec->numcomps;
  }
  if (tile->cp) {
    jpc_dec_cp_destroy(tile->cp);
    tile->cp = nullptr;
  }
  if (tile->pkthdrstream) {
    zor_stream_close(tile->pkthdrstream);
    tile->pkthdrstream = nullptr;
  }
  if (tile->pptstab) {
    jpc_ppxstab_destroy(tile->pptstab);
    tile->pptstab = nullptr;
  }
  tile->state = JPC_TILE_DONE;
  return 0;
}

/******************************************************************************\
* Debug output.
\******************************************************************************/

static void dumpgeom(FILE *out, int64_t xs, int64_t ys, int64_t xe, int64_t ye) {
  fprintf(out, "xs =%d, ys = %d, xe = %d, ye = %d, w = %d, h = %d\n", static_cast<int>(xs),
          static_cast<int>(ys), static_cast<int>(xe), static_cast<int>(ye),
          static_cast<int>(xe - xs), static_cast<int>(ye - ys));
}

void jpc_dec_dump(jpc_dec_t *dec, FILE *out) {
  for (int t = 0; t < dec->numtiles; ++t) {
    const jpc_dec_tile_t *tile = dec->tiles[t];
    if (!tile || !tile->tcomps) {
      continue;
    }
    for (int compno = 0; compno < dec->numcomps; ++compno) {
      const jpc_dec_tcomp_t *tcomp = &tile->tcomps[compno];
      for (int r = 0; tcomp->rlvls && r < tcomp->numrlvls; ++r) {
        const jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[r];
        fprintf(out, "RESOLUTION LEVEL %d\n", r);
        dumpgeom(out, rlvl->xstart, rlvl->ystart, rlvl->xend, rlvl->yend);
        for (int b = 0; b < rlvl->numbands; ++b) {
          const jpc_dec_band_t *band = &rlvl->bands[b];
          fprintf(out, "BAND %d\n", b);
          if (band->prcs) {
            dumpgeom(out, band->xstart, band->ystart, band->xend, band->yend);
          }
          for (int p = 0; band->prcs && p < rlvl->numprcs; ++p) {
            const jpc_dec_prc_t *prc = &band->prcs[p];
            fprintf(out, "CODE BLOCK GROUP %d\n", p);
            dumpgeom(out, prc->xstart, prc->ystart, prc->xend, prc->yend);
            for (int c = 0; prc->cblks && c < prc->numcblks; ++c) {
              const jpc_dec_cblk_t *cblk = &prc->cblks[c];
              fprintf(out, "CODE BLOCK %d\n", c);
              dumpgeom(out, cblk->xstart, cblk->ystart, cblk->xend, cblk->yend);
            }
          }
        }
      }
    }
  }
}
