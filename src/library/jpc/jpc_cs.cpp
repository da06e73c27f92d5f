#include "jpc/jpc_cs.h"

#include <cassert>
#include <cctype>
#include <cstring>

#include "base/zor_checked.h"
#include "jpc/jpc_math.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_malloc.h"

// Parameter operations of the marker table rows.
static int jpc_sot_getparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *in);
static int jpc_sot_putparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *out);
static int jpc_sot_dumpparms(jpc_ms_t *ms, FILE *out);
static void jpc_siz_destroyparms(jpc_ms_t *ms);
static int jpc_siz_getparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *in);
static int jpc_siz_putparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *out);
static int jpc_siz_dumpparms(jpc_ms_t *ms, FILE *out);
static void jpc_cod_destroyparms(jpc_ms_t *ms);
static int jpc_cod_getparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *in);
static int jpc_cod_putparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *out);
static int jpc_cod_dumpparms(jpc_ms_t *ms, FILE *out);
static void jpc_coc_destroyparms(jpc_ms_t *ms);
static int jpc_coc_getparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *in);
static int jpc_coc_putparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *out);
static int jpc_coc_dumpparms(jpc_ms_t *ms, FILE *out);
static int jpc_rgn_getparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *in);
static int jpc_rgn_putparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *out);
static int jpc_rgn_dumpparms(jpc_ms_t *ms, FILE *out);
static void jpc_qcd_destroyparms(jpc_ms_t *ms);
static int jpc_qcd_getparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *in);
static int jpc_qcd_putparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *out);
static int jpc_qcd_dumpparms(jpc_ms_t *ms, FILE *out);
static void jpc_qcc_destroyparms(jpc_ms_t *ms);
static int jpc_qcc_getparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *in);
static int jpc_qcc_putparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *out);
static int jpc_qcc_dumpparms(jpc_ms_t *ms, FILE *out);
static void jpc_poc_destroyparms(jpc_ms_t *ms);
static int jpc_poc_getparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *in);
static int jpc_poc_putparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *out);
static int jpc_poc_dumpparms(jpc_ms_t *ms, FILE *out);
static void jpc_ppm_destroyparms(jpc_ms_t *ms);
static int jpc_ppm_getparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *in);
static int jpc_ppm_putparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *out);
static int jpc_ppm_dumpparms(jpc_ms_t *ms, FILE *out);
static void jpc_ppt_destroyparms(jpc_ms_t *ms);
static int jpc_ppt_getparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *in);
static int jpc_ppt_putparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *out);
static int jpc_ppt_dumpparms(jpc_ms_t *ms, FILE *out);
static int jpc_sop_getparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *in);
static int jpc_sop_putparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *out);
static int jpc_sop_dumpparms(jpc_ms_t *ms, FILE *out);
static void jpc_crg_destroyparms(jpc_ms_t *ms);
static int jpc_crg_getparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *in);
static int jpc_crg_putparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *out);
static int jpc_crg_dumpparms(jpc_ms_t *ms, FILE *out);
static void jpc_com_destroyparms(jpc_ms_t *ms);
static int jpc_com_getparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *in);
static int jpc_com_putparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *out);
static int jpc_com_dumpparms(jpc_ms_t *ms, FILE *out);
static void jpc_unk_destroyparms(jpc_ms_t *ms);
static int jpc_unk_getparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *in);
static int jpc_unk_putparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *out);
static int jpc_unk_dumpparms(jpc_ms_t *ms, FILE *out);

const jpc_mstab_entry_t jpc_mstab[] = {
    {JPC_MS_SOC, "SOC", {nullptr, nullptr, nullptr, nullptr}},
    {JPC_MS_SOT, "SOT", {nullptr, jpc_sot_getparms, jpc_sot_putparms, jpc_sot_dumpparms}},
    {JPC_MS_SOD, "SOD", {nullptr, nullptr, nullptr, nullptr}},
    {JPC_MS_EOC, "EOC", {nullptr, nullptr, nullptr, nullptr}},
    {JPC_MS_SIZ,
     "SIZ",
     {jpc_siz_destroyparms, jpc_siz_getparms, jpc_siz_putparms, jpc_siz_dumpparms}},
    {JPC_MS_COD,
     "COD",
     {jpc_cod_destroyparms, jpc_cod_getparms, jpc_cod_putparms, jpc_cod_dumpparms}},
    {JPC_MS_COC,
     "COC",
     {jpc_coc_destroyparms, jpc_coc_getparms, jpc_coc_putparms, jpc_coc_dumpparms}},
    {JPC_MS_RGN, "RGN", {nullptr, jpc_rgn_getparms, jpc_rgn_putparms, jpc_rgn_dumpparms}},
    {JPC_MS_QCD,
     "QCD",
     {jpc_qcd_destroyparms, jpc_qcd_getparms, jpc_qcd_putparms, jpc_qcd_dumpparms}},
    {JPC_MS_QCC,
     "QCC",
     {jpc_qcc_destroyparms, jpc_qcc_getparms, jpc_qcc_putparms, jpc_qcc_dumpparms}},
    {JPC_MS_POC,
     "POC",
     {jpc_poc_destroyparms, jpc_poc_getparms, jpc_poc_putparms, jpc_poc_dumpparms}},
    {JPC_MS_TLM, "TLM", {jpc_unk_destroyparms, jpc_unk_getparms, jpc_unk_putparms, nullptr}},
    {JPC_MS_PLM, "PLM", {jpc_unk_destroyparms, jpc_unk_getparms, jpc_unk_putparms, nullptr}},
    {JPC_MS_PPM,
     "PPM",
     {jpc_ppm_destroyparms, jpc_ppm_getparms, jpc_ppm_putparms, jpc_ppm_dumpparms}},
    {JPC_MS_PPT,
     "PPT",
     {jpc_ppt_destroyparms, jpc_ppt_getparms, jpc_ppt_putparms, jpc_ppt_dumpparms}},
    {JPC_MS_SOP, "SOP", {nullptr, jpc_sop_getparms, jpc_sop_putparms, jpc_sop_dumpparms}},
    {JPC_MS_EPH, "EPH", {nullptr, nullptr, nullptr, nullptr}},
    {JPC_MS_CRG,
     "CRG",
     {jpc_crg_destroyparms, jpc_crg_getparms, jpc_crg_putparms, jpc_crg_dumpparms}},
    {JPC_MS_COM,
     "COM",
     {jpc_com_destroyparms, jpc_com_getparms, jpc_com_putparms, jpc_com_dumpparms}},
    {-1, "UNKNOWN", {jpc_unk_destroyparms, jpc_unk_getparms, jpc_unk_putparms, jpc_unk_dumpparms}},
};

// The parameters of a segment can never exceed what its 16-bit length field
// (which counts itself) describes.
static constexpr long kMaxParmLen = 0xffff - 2;

static const char *ms_name(const jpc_ms_t *ms) {
  return jpc_mstab_lookup(ms->id)->name;
}

static void tooshort(const jpc_ms_t *ms) {
  zor_eprintf("error: %s marker segment too short\n", ms_name(ms));
}

/******************************************************************************\
* Code-stream state and segment records.
\******************************************************************************/

jpc_cstate_t *jpc_cstate_create(void) {
  auto *cstate = static_cast<jpc_cstate_t *>(zor_malloc(sizeof(jpc_cstate_t)));
  if (cstate) {
    cstate->numcomps = 0;
  }
  return cstate;
}

void jpc_cstate_destroy(jpc_cstate_t *cstate) {
  zor_free(cstate);
}

const jpc_mstab_entry_t *jpc_mstab_lookup(int id) {
  const jpc_mstab_entry_t *ent = jpc_mstab;
  while (ent->id >= 0 && ent->id != id) {
    ++ent;
  }
  return ent;
}

jpc_ms_t *jpc_ms_create(int type) {
  auto *ms = static_cast<jpc_ms_t *>(zor_calloc(1, sizeof(jpc_ms_t)));
  if (!ms) {
    return nullptr;
  }
  ms->id = static_cast<uint16_t>(type);
  ms->len = 0;
  ms->ops = &jpc_mstab_lookup(type)->ops;
  return ms;
}

void jpc_ms_destroy(jpc_ms_t *ms) {
  if (ms->ops && ms->ops->destroyparms) {
    ms->ops->destroyparms(ms);
  }
  zor_free(ms);
}

/******************************************************************************\
* Reading and writing whole segments.
\******************************************************************************/

jpc_ms_t *jpc_getms(zor_stream_t *in, jpc_cstate_t *cstate) {
  jpc_ms_t *ms = jpc_ms_create(0);
  if (!ms) {
    return nullptr;
  }
  uint16_t id;
  if (jpc_getuint16(in, &id)) {
    zor_free(ms);
    return nullptr;
  }
  if (id < JPC_MS_MIN) {
    zor_eprintf("error: invalid marker code 0x%04x\n", id);
    zor_free(ms);
    return nullptr;
  }
  ms->id = id;
  ms->ops = &jpc_mstab_lookup(id)->ops;

  if (JPC_MS_HASPARMS(id)) {
    uint16_t lenfield;
    if (jpc_getuint16(in, &lenfield)) {
      tooshort(ms);
      zor_free(ms);
      return nullptr;
    }
    if (lenfield < 3) {
      zor_eprintf("error: invalid %s marker segment length (%u)\n", ms_name(ms),
                  static_cast<unsigned>(lenfield));
      zor_free(ms);
      return nullptr;
    }
    ms->len = lenfield - 2u;
    // The parameters are parsed from a private copy, so that no reader can
    // run past the segment whatever its fields claim.
    zor_stream_t *tmp = zor_stream_memopen(nullptr, 0);
    if (!tmp) {
      zor_free(ms);
      return nullptr;
    }
    if (jpc_getdata(in, tmp, ms->len) || zor_stream_rewind(tmp) < 0) {
      zor_eprintf("error: %s marker segment extends past the end of data\n", ms_name(ms));
      zor_stream_close(tmp);
      zor_free(ms);
      return nullptr;
    }
    if (ms->ops->getparms(ms, cstate, tmp)) {
      if (zor_stream_eof(tmp)) {
        tooshort(ms);
      }
      zor_stream_close(tmp);
      zor_free(ms);
      return nullptr;
    }
    if (zor_getdbglevel() > 0) {
      jpc_ms_dump(ms, zor_errfile());
    }
    long pos = static_cast<long>(zor_stream_tell(tmp));
    if (pos != static_cast<long>(ms->len)) {
      zor_eprintf("warning: trailing garbage in marker segment (%ld bytes)\n",
                  static_cast<long>(ms->len) - pos);
    }
    zor_stream_close(tmp);
  } else {
    ms->len = 0;
    if (zor_getdbglevel() > 0) {
      jpc_ms_dump(ms, zor_errfile());
    }
  }

  if (ms->id == JPC_MS_SIZ) {
    cstate->numcomps = ms->parms.siz.numcomps;
  }
  return ms;
}

int jpc_putms(zor_stream_t *out, jpc_cstate_t *cstate, jpc_ms_t *ms) {
  if (jpc_putuint16(out, ms->id)) {
    return -1;
  }
  if (ms->ops->putparms) {
    zor_stream_t *tmp = zor_stream_memopen(nullptr, 0);
    if (!tmp) {
      return -1;
    }
    if (ms->ops->putparms(ms, cstate, tmp)) {
      zor_stream_close(tmp);
      return -1;
    }
    long len = static_cast<long>(zor_stream_tell(tmp));
    // A segment with parameters has at least one byte of them: a length
    // field of 2 is not readable (a CRG or POC without entries).
    if (len == 0) {
      zor_eprintf("error: %s marker segment without parameters\n", ms_name(ms));
      zor_stream_close(tmp);
      return -1;
    }
    if (len < 0 || len > kMaxParmLen) {
      zor_eprintf("error: %s marker segment too long (%ld bytes)\n", ms_name(ms), len);
      zor_stream_close(tmp);
      return -1;
    }
    ms->len = static_cast<uint32_t>(len);
    if (zor_stream_rewind(tmp) < 0 || jpc_putuint16(out, ms->len + 2) ||
        jpc_putdata(out, tmp, ms->len)) {
      zor_stream_close(tmp);
      return -1;
    }
    zor_stream_close(tmp);
  }
  if (ms->id == JPC_MS_SIZ) {
    cstate->numcomps = ms->parms.siz.numcomps;
  }
  if (zor_getdbglevel() > 0) {
    jpc_ms_dump(ms, zor_errfile());
  }
  return 0;
}

void jpc_ms_dump(jpc_ms_t *ms, FILE *out) {
  fprintf(out, "type = 0x%04x (%s);", ms->id, ms_name(ms));
  if (JPC_MS_HASPARMS(ms->id)) {
    fprintf(out, " len = %d;", static_cast<int>(ms->len + 2));
    if (ms->ops->dumpparms) {
      ms->ops->dumpparms(ms, out);
    } else {
      fprintf(out, "\n");
    }
  } else {
    fprintf(out, "\n");
  }
}

int jpc_validate(zor_stream_t *in) {
  int buf[2];
  int n = 0;
  while (n < 2) {
    int c = zor_stream_getc(in);
    if (c == EOF) {
      break;
    }
    buf[n++] = c;
  }
  if (zor_stream_error(in)) {
    return -1;
  }
  for (int i = n - 1; i >= 0; --i) {
    if (zor_stream_ungetc(in, buf[i]) == EOF) {
      return -1;
    }
  }
  return (n == 2 && buf[0] == 0xff && buf[1] == 0x4f) ? 0 : -1;
}

/******************************************************************************\
* Big-endian integers and raw data.
\******************************************************************************/

int jpc_getuint8(zor_stream_t *in, uint8_t *val) {
  int c = zor_stream_getc(in);
  if (c == EOF) {
    return -1;
  }
  if (val) {
    *val = static_cast<uint8_t>(c);
  }
  return 0;
}

int jpc_getuint16(zor_stream_t *in, uint16_t *val) {
  uint32_t v = 0;
  for (int i = 0; i < 2; ++i) {
    int c = zor_stream_getc(in);
    if (c == EOF) {
      return -1;
    }
    v = (v << 8) | static_cast<uint32_t>(c);
  }
  if (val) {
    *val = static_cast<uint16_t>(v);
  }
  return 0;
}

int jpc_getuint32(zor_stream_t *in, uint32_t *val) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int c = zor_stream_getc(in);
    if (c == EOF) {
      return -1;
    }
    v = (v << 8) | static_cast<uint32_t>(c);
  }
  if (val) {
    *val = v;
  }
  return 0;
}

int jpc_putuint8(zor_stream_t *out, uint32_t val) {
  return zor_stream_putc(out, static_cast<int>(val & 0xff)) == EOF ? -1 : 0;
}

int jpc_putuint16(zor_stream_t *out, uint32_t val) {
  if (zor_stream_putc(out, static_cast<int>((val >> 8) & 0xff)) == EOF ||
      zor_stream_putc(out, static_cast<int>(val & 0xff)) == EOF) {
    return -1;
  }
  return 0;
}

int jpc_putuint32(zor_stream_t *out, uint32_t val) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (zor_stream_putc(out, static_cast<int>((val >> shift) & 0xff)) == EOF) {
      return -1;
    }
  }
  return 0;
}

int jpc_getdata(zor_stream_t *in, zor_stream_t *out, long len) {
  assert(len >= 0 && len <= 0x7fffffff);
  return zor_stream_copy(out, in, static_cast<int32_t>(len)) ? -1 : 0;
}

int jpc_putdata(zor_stream_t *out, zor_stream_t *in, long len) {
  assert(len >= 0 && len <= 0x7fffffff);
  return zor_stream_copy(out, in, static_cast<int32_t>(len)) ? -1 : 0;
}

// Reads len bytes into a new buffer (null for none); 0 or -1.
static int getbytes(zor_stream_t *in, long len, uint8_t **data) {
  *data = nullptr;
  if (len <= 0) {
    return 0;
  }
  auto *buf = static_cast<uint8_t *>(zor_malloc(static_cast<size_t>(len)));
  if (!buf) {
    return -1;
  }
  if (zor_stream_read(in, buf, static_cast<int32_t>(len)) != len) {
    zor_free(buf);
    return -1;
  }
  *data = buf;
  return 0;
}

static int putbytes(zor_stream_t *out, const uint8_t *data, long len) {
  if (len <= 0) {
    return 0;
  }
  return zor_stream_write(out, data, static_cast<int32_t>(len)) == len ? 0 : -1;
}

// Component numbers take two bytes once there are more than 256 components.
static int cmptno_width(const jpc_cstate_t *cstate) {
  return cstate->numcomps <= 256 ? 1 : 2;
}

static int getcmptno(zor_stream_t *in, const jpc_cstate_t *cstate, uint16_t *compno) {
  if (cmptno_width(cstate) == 1) {
    uint8_t v;
    if (jpc_getuint8(in, &v)) {
      return -1;
    }
    *compno = v;
    return 0;
  }
  return jpc_getuint16(in, compno);
}

static int putcmptno(zor_stream_t *out, const jpc_cstate_t *cstate, uint32_t compno) {
  return cmptno_width(cstate) == 1 ? jpc_putuint8(out, compno) : jpc_putuint16(out, compno);
}

/******************************************************************************\
* SOT.
\******************************************************************************/

static int jpc_sot_getparms(jpc_ms_t *ms, jpc_cstate_t *, zor_stream_t *in) {
  jpc_sot_t *sot = &ms->parms.sot;
  if (jpc_getuint16(in, &sot->tileno) || jpc_getuint32(in, &sot->len) ||
      jpc_getuint8(in, &sot->partno) || jpc_getuint8(in, &sot->numparts)) {
    return -1;
  }
  return 0;
}

static int jpc_sot_putparms(jpc_ms_t *ms, jpc_cstate_t *, zor_stream_t *out) {
  const jpc_sot_t *sot = &ms->parms.sot;
  if (jpc_putuint16(out, sot->tileno) || jpc_putuint32(out, sot->len) ||
      jpc_putuint8(out, sot->partno) || jpc_putuint8(out, sot->numparts)) {
    return -1;
  }
  return 0;
}

static int jpc_sot_dumpparms(jpc_ms_t *ms, FILE *out) {
  const jpc_sot_t *sot = &ms->parms.sot;
  fprintf(out, "tileno = %d; len = %d; partno = %d; numparts = %d\n", sot->tileno,
          static_cast<int>(sot->len), sot->partno, sot->numparts);
  return 0;
}

/******************************************************************************\
* SIZ.
\******************************************************************************/

static void jpc_siz_destroyparms(jpc_ms_t *ms) {
  zor_free(ms->parms.siz.comps);
  ms->parms.siz.comps = nullptr;
}

// The image area must lie inside the reference grid and the tile grid must
// cover it, with no more tiles than Isot can number.
static int siz_checkgrid(const jpc_siz_t *siz) {
  if (!siz->width || !siz->height || !siz->tilewidth || !siz->tileheight) {
    zor_eprintf("error: zero image or tile size in SIZ marker segment\n");
    return -1;
  }
  if (siz->xoff >= siz->width || siz->yoff >= siz->height) {
    zor_eprintf("error: image offset outside the reference grid in SIZ marker segment\n");
    return -1;
  }
  if (siz->tilexoff > siz->xoff || siz->tileyoff > siz->yoff ||
      int64_t{siz->tilexoff} + siz->tilewidth <= siz->xoff ||
      int64_t{siz->tileyoff} + siz->tileheight <= siz->yoff) {
    zor_eprintf("error: tile grid does not cover the image area in SIZ marker segment\n");
    return -1;
  }
  int64_t htiles = (int64_t{siz->width} - siz->tilexoff + siz->tilewidth - 1) / siz->tilewidth;
  int64_t vtiles = (int64_t{siz->height} - siz->tileyoff + siz->tileheight - 1) / siz->tileheight;
  int64_t numtiles;
  if (!zor::checked_mul(htiles, vtiles, &numtiles) || numtiles > JPC_MAXTILES) {
    zor_eprintf("error: too many tiles in SIZ marker segment\n");
    return -1;
  }
  return 0;
}

static int jpc_siz_getparms(jpc_ms_t *ms, jpc_cstate_t *, zor_stream_t *in) {
  jpc_siz_t *siz = &ms->parms.siz;
  uint16_t numcomps;
  if (jpc_getuint16(in, &siz->caps) || jpc_getuint32(in, &siz->width) ||
      jpc_getuint32(in, &siz->height) || jpc_getuint32(in, &siz->xoff) ||
      jpc_getuint32(in, &siz->yoff) || jpc_getuint32(in, &siz->tilewidth) ||
      jpc_getuint32(in, &siz->tileheight) || jpc_getuint32(in, &siz->tilexoff) ||
      jpc_getuint32(in, &siz->tileyoff) || jpc_getuint16(in, &numcomps)) {
    return -1;
  }
  if (siz_checkgrid(siz)) {
    return -1;
  }
  if (numcomps < 1 || numcomps > JPC_MAXCOMPS) {
    zor_eprintf("error: invalid number of components (%d) in SIZ marker segment\n", numcomps);
    return -1;
  }
  siz->numcomps = numcomps;
  siz->comps = static_cast<jpc_siz_comp_t *>(zor_calloc(numcomps, sizeof(jpc_siz_comp_t)));
  if (!siz->comps) {
    return -1;
  }
  for (int i = 0; i < siz->numcomps; ++i) {
    uint8_t ssiz, hsamp, vsamp;
    if (jpc_getuint8(in, &ssiz) || jpc_getuint8(in, &hsamp) || jpc_getuint8(in, &vsamp)) {
      jpc_siz_destroyparms(ms);
      return -1;
    }
    jpc_siz_comp_t *comp = &siz->comps[i];
    comp->sgnd = (ssiz >> 7) & 1;
    comp->prec = (ssiz & 0x7f) + 1;
    comp->hsamp = hsamp;
    comp->vsamp = vsamp;
    if (comp->prec > JPC_MAXPREC) {
      zor_eprintf("error: invalid precision (%d) of component %d in SIZ marker segment\n",
                  comp->prec, i);
      jpc_siz_destroyparms(ms);
      return -1;
    }
    if (!hsamp || !vsamp) {
      zor_eprintf("error: invalid sampling factors of component %d in SIZ marker segment\n", i);
      jpc_siz_destroyparms(ms);
      return -1;
    }
  }
  return 0;
}

static int jpc_siz_putparms(jpc_ms_t *ms, jpc_cstate_t *, zor_stream_t *out) {
  const jpc_siz_t *siz = &ms->parms.siz;
  if (!siz->width || !siz->height || !siz->tilewidth || !siz->tileheight || siz->numcomps <= 0 ||
      siz->numcomps > 0xffff || !siz->comps) {
    return -1;
  }
  if (jpc_putuint16(out, siz->caps) || jpc_putuint32(out, siz->width) ||
      jpc_putuint32(out, siz->height) || jpc_putuint32(out, siz->xoff) ||
      jpc_putuint32(out, siz->yoff) || jpc_putuint32(out, siz->tilewidth) ||
      jpc_putuint32(out, siz->tileheight) || jpc_putuint32(out, siz->tilexoff) ||
      jpc_putuint32(out, siz->tileyoff) ||
      jpc_putuint16(out, static_cast<uint32_t>(siz->numcomps))) {
    return -1;
  }
  for (int i = 0; i < siz->numcomps; ++i) {
    const jpc_siz_comp_t *comp = &siz->comps[i];
    uint32_t ssiz = ((static_cast<uint32_t>(comp->sgnd) & 1) << 7) |
                    ((static_cast<uint32_t>(comp->prec) - 1) & 0x7f);
    if (jpc_putuint8(out, ssiz) || jpc_putuint8(out, static_cast<uint32_t>(comp->hsamp)) ||
        jpc_putuint8(out, static_cast<uint32_t>(comp->vsamp))) {
      return -1;
    }
  }
  return 0;
}

static int jpc_siz_dumpparms(jpc_ms_t *ms, FILE *out) {
  const jpc_siz_t *siz = &ms->parms.siz;
  fprintf(out, "caps = 0x%02x;\n", siz->caps);
  fprintf(out, "width = %d; height = %d; xoff = %d; yoff = %d;\n", static_cast<int>(siz->width),
          static_cast<int>(siz->height), static_cast<int>(siz->xoff), static_cast<int>(siz->yoff));
  fprintf(out, "tilewidth = %d; tileheight = %d; tilexoff = %d; tileyoff = %d;\n",
          static_cast<int>(siz->tilewidth), static_cast<int>(siz->tileheight),
          static_cast<int>(siz->tilexoff), static_cast<int>(siz->tileyoff));
  for (int i = 0; i < siz->numcomps; ++i) {
    const jpc_siz_comp_t *comp = &siz->comps[i];
    fprintf(out, "prec[%d] = %d; sgnd[%d] = %d; hsamp[%d] = %d; vsamp[%d] = %d\n", i, comp->prec, i,
            comp->sgnd, i, comp->hsamp, i, comp->vsamp);
  }
  return 0;
}

/******************************************************************************\
* COD and COC.
\******************************************************************************/

static int check_prg(int prg) {
  if (prg > JPC_PRG_CPRL) {
    zor_eprintf("error: invalid progression order (%d)\n", prg);
    return -1;
  }
  return 0;
}

static void jpc_cox_destroycompparms(jpc_cox_compparms_t *) {}

static int jpc_cox_getcompparms(jpc_ms_t *, jpc_cstate_t *, zor_stream_t *in, int prcflag,
                                jpc_cox_compparms_t *compparms) {
  if (jpc_getuint8(in, &compparms->numdlvls) || jpc_getuint8(in, &compparms->cblkwidthval) ||
      jpc_getuint8(in, &compparms->cblkheightval) || jpc_getuint8(in, &compparms->cblksty) ||
      jpc_getuint8(in, &compparms->qmfbid)) {
    return -1;
  }
  if (compparms->numdlvls > JPC_MAXDLVLS) {
    zor_eprintf("error: too many decomposition levels (%d)\n", compparms->numdlvls);
    return -1;
  }
  // Code blocks are 4 to 1024 samples on a side and at most 4096 in area.
  int xcb = compparms->cblkwidthval + 2;
  int ycb = compparms->cblkheightval + 2;
  if (xcb > 10 || ycb > 10 || xcb + ycb > 12) {
    zor_eprintf("error: invalid code-block size (2^%d x 2^%d)\n", xcb, ycb);
    return -1;
  }
  if (compparms->qmfbid != JPC_COX_NS && compparms->qmfbid != JPC_COX_RFT) {
    zor_eprintf("error: invalid wavelet transform (%d)\n", compparms->qmfbid);
    return -1;
  }
  compparms->numrlvls = compparms->numdlvls + 1;
  if (prcflag) {
    for (int i = 0; i < compparms->numrlvls; ++i) {
      uint8_t v;
      if (jpc_getuint8(in, &v)) {
        return -1;
      }
      compparms->rlvls[i].prcwidth = v & 0x0f;
      compparms->rlvls[i].prcheight = (v >> 4) & 0x0f;
      // Only the lowest level may have one-sample precincts.
      if (i > 0 && (!compparms->rlvls[i].prcwidth || !compparms->rlvls[i].prcheight)) {
        zor_eprintf("error: invalid precinct size at resolution level %d\n", i);
        return -1;
      }
    }
    compparms->csty |= JPC_CSTY_PRC;
  }
  return 0;
}

static int jpc_cox_putcompparms(jpc_ms_t *, jpc_cstate_t *, zor_stream_t *out, int prcflag,
                                jpc_cox_compparms_t *compparms) {
  if (compparms->numdlvls > JPC_MAXDLVLS || compparms->numrlvls != compparms->numdlvls + 1) {
    return -1;
  }
  if (jpc_putuint8(out, compparms->numdlvls) || jpc_putuint8(out, compparms->cblkwidthval) ||
      jpc_putuint8(out, compparms->cblkheightval) || jpc_putuint8(out, compparms->cblksty) ||
      jpc_putuint8(out, compparms->qmfbid)) {
    return -1;
  }
  if (prcflag) {
    for (int i = 0; i < compparms->numrlvls; ++i) {
      const jpc_coxrlvl_t *rlvl = &compparms->rlvls[i];
      if (jpc_putuint8(out,
                       static_cast<uint32_t>(rlvl->prcheight << 4) | (rlvl->prcwidth & 0x0fu))) {
        return -1;
      }
    }
  }
  return 0;
}

static void jpc_cod_destroyparms(jpc_ms_t *ms) {
  jpc_cox_destroycompparms(&ms->parms.cod.compparms);
}

static int jpc_cod_getparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *in) {
  jpc_cod_t *cod = &ms->parms.cod;
  if (jpc_getuint8(in, &cod->csty) || jpc_getuint8(in, &cod->prg) ||
      jpc_getuint16(in, &cod->numlyrs) || jpc_getuint8(in, &cod->mctrans)) {
    return -1;
  }
  if (check_prg(cod->prg)) {
    return -1;
  }
  if (cod->numlyrs < 1) {
    zor_eprintf("error: invalid number of layers (%d)\n", cod->numlyrs);
    return -1;
  }
  if (jpc_cox_getcompparms(ms, cstate, in, cod->csty & JPC_CSTY_PRC, &cod->compparms)) {
    jpc_cod_destroyparms(ms);
    return -1;
  }
  return 0;
}

static int jpc_cod_putparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *out) {
  jpc_cod_t *cod = &ms->parms.cod;
  if (cod->numlyrs < 1) {
    return -1;
  }
  // The encoder keeps the style byte in both places; the component part's
  // copy is the one written.
  if (jpc_putuint8(out, cod->compparms.csty) || jpc_putuint8(out, cod->prg) ||
      jpc_putuint16(out, cod->numlyrs) || jpc_putuint8(out, cod->mctrans)) {
    return -1;
  }
  return jpc_cox_putcompparms(ms, cstate, out, cod->csty & JPC_CSTY_PRC, &cod->compparms);
}

static int jpc_cod_dumpparms(jpc_ms_t *ms, FILE *out) {
  const jpc_cod_t *cod = &ms->parms.cod;
  fprintf(out, "csty = 0x%02x;\n", cod->compparms.csty);
  fprintf(out, "numdlvls = %d; qmfbid = %d; mctrans = %d\n", cod->compparms.numdlvls,
          cod->compparms.qmfbid, cod->mctrans);
  fprintf(out, "prg = %d; numlyrs = %d;\n", cod->prg, cod->numlyrs);
  fprintf(out, "cblkwidthval = %d; cblkheightval = %d; cblksty = 0x%02x;\n",
          cod->compparms.cblkwidthval, cod->compparms.cblkheightval, cod->compparms.cblksty);
  if (cod->csty & JPC_CSTY_PRC) {
    for (int i = 0; i < cod->compparms.numrlvls && i < JPC_MAXRLVLS; ++i) {
      fprintf(out, "prcwidth[%d] = %d, prcheight[%d] = %d\n", i, cod->compparms.rlvls[i].prcwidth,
              i, cod->compparms.rlvls[i].prcheight);
    }
  }
  return 0;
}

static void jpc_coc_destroyparms(jpc_ms_t *ms) {
  jpc_cox_destroycompparms(&ms->parms.coc.compparms);
}

static int jpc_coc_getparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *in) {
  jpc_coc_t *coc = &ms->parms.coc;
  if (getcmptno(in, cstate, &coc->compno) || jpc_getuint8(in, &coc->compparms.csty)) {
    return -1;
  }
  if (jpc_cox_getcompparms(ms, cstate, in, coc->compparms.csty & JPC_CSTY_PRC, &coc->compparms)) {
    jpc_coc_destroyparms(ms);
    return -1;
  }
  return 0;
}

static int jpc_coc_putparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *out) {
  jpc_coc_t *coc = &ms->parms.coc;
  if (putcmptno(out, cstate, coc->compno) || jpc_putuint8(out, coc->compparms.csty)) {
    return -1;
  }
  return jpc_cox_putcompparms(ms, cstate, out, coc->compparms.csty & JPC_CSTY_PRC, &coc->compparms);
}

static int jpc_coc_dumpparms(jpc_ms_t *ms, FILE *out) {
  const jpc_coc_t *coc = &ms->parms.coc;
  fprintf(out, "compno = %d; csty = 0x%02x; numdlvls = %d;\n", coc->compno, coc->compparms.csty,
          coc->compparms.numdlvls);
  fprintf(out, "cblkwidthval = %d; cblkheightval = %d; cblksty = 0x%02x; qmfbid = %d;\n",
          coc->compparms.cblkwidthval, coc->compparms.cblkheightval, coc->compparms.cblksty,
          coc->compparms.qmfbid);
  return 0;
}

/******************************************************************************\
* RGN.
\******************************************************************************/

static int jpc_rgn_getparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *in) {
  jpc_rgn_t *rgn = &ms->parms.rgn;
  if (getcmptno(in, cstate, &rgn->compno) || jpc_getuint8(in, &rgn->roisty) ||
      jpc_getuint8(in, &rgn->roishift)) {
    return -1;
  }
  return 0;
}

static int jpc_rgn_putparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *out) {
  const jpc_rgn_t *rgn = &ms->parms.rgn;
  if (putcmptno(out, cstate, rgn->compno) || jpc_putuint8(out, rgn->roisty) ||
      jpc_putuint8(out, rgn->roishift)) {
    return -1;
  }
  return 0;
}

static int jpc_rgn_dumpparms(jpc_ms_t *ms, FILE *out) {
  const jpc_rgn_t *rgn = &ms->parms.rgn;
  fprintf(out, "compno = %d; roisty = %d; roishift = %d\n", rgn->compno, rgn->roisty,
          rgn->roishift);
  return 0;
}

/******************************************************************************\
* QCD and QCC.
\******************************************************************************/

static void jpc_qcx_destroycompparms(jpc_qcx_compparms_t *compparms) {
  zor_free(compparms->stepsizes);
  compparms->stepsizes = nullptr;
}

// len is the number of bytes the quantisation part may use.
static int jpc_qcx_getcompparms(jpc_qcx_compparms_t *compparms, jpc_cstate_t *, zor_stream_t *in,
                                long len) {
  uint8_t sqcx;
  if (len < 1 || jpc_getuint8(in, &sqcx)) {
    return -1;
  }
  compparms->qntsty = sqcx & 0x1f;
  compparms->numguard = (sqcx >> 5) & 7;
  long n;
  switch (compparms->qntsty) {
    case JPC_QNTSTY_NONE:
      n = len - 1;
      break;
    case JPC_QNTSTY_IMPLICIT:
      n = 1;
      break;
    case JPC_QNTSTY_EXPLICIT:
      n = (len - 1) / 2;
      break;
    default:
      n = 0;
      break;
  }
  // No component has more bands than the table holds; entries beyond it stay
  // unread and are reported as trailing bytes.
  if (n > JPC_MAXBANDS) {
    n = JPC_MAXBANDS;
  }
  compparms->numstepsizes = static_cast<int>(n);
  compparms->stepsizes = nullptr;
  if (n > 0) {
    compparms->stepsizes = static_cast<uint16_t *>(zor_malloc(n * sizeof(uint16_t)));
    if (!compparms->stepsizes) {
      return -1;
    }
    for (long i = 0; i < n; ++i) {
      if (compparms->qntsty == JPC_QNTSTY_NONE) {
        uint8_t v;
        if (jpc_getuint8(in, &v)) {
          break;
        }
        compparms->stepsizes[i] = static_cast<uint16_t>((v >> 3) << 11);
      } else if (jpc_getuint16(in, &compparms->stepsizes[i])) {
        break;
      }
    }
  }
  if (zor_stream_eof(in) || zor_stream_error(in)) {
    jpc_qcx_destroycompparms(compparms);
    return -1;
  }
  return 0;
}

static int jpc_qcx_putcompparms(jpc_qcx_compparms_t *compparms, jpc_cstate_t *, zor_stream_t *out) {
  if (jpc_putuint8(out, ((compparms->numguard & 7u) << 5) | compparms->qntsty)) {
    return -1;
  }
  for (int i = 0; i < compparms->numstepsizes; ++i) {
    uint32_t step = compparms->stepsizes[i];
    int ret = (compparms->qntsty == JPC_QNTSTY_NONE) ? jpc_putuint8(out, (step >> 11) << 3)
                                                     : jpc_putuint16(out, step);
    if (ret) {
      return -1;
    }
  }
  return 0;
}

static void dump_stepsizes(const jpc_qcx_compparms_t *compparms, FILE *out) {
  for (int i = 0; i < compparms->numstepsizes; ++i) {
    fprintf(out, "expn[%d] = 0x%04x; mant[%d] = 0x%04x;\n", i,
            JPC_QCX_GETEXPN(compparms->stepsizes[i]), i, JPC_QCX_GETMANT(compparms->stepsizes[i]));
  }
}

static void jpc_qcd_destroyparms(jpc_ms_t *ms) {
  jpc_qcx_destroycompparms(&ms->parms.qcd.compparms);
}

static int jpc_qcd_getparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *in) {
  return jpc_qcx_getcompparms(&ms->parms.qcd.compparms, cstate, in, ms->len);
}

static int jpc_qcd_putparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *out) {
  return jpc_qcx_putcompparms(&ms->parms.qcd.compparms, cstate, out);
}

static int jpc_qcd_dumpparms(jpc_ms_t *ms, FILE *out) {
  const jpc_qcx_compparms_t *qcx = &ms->parms.qcd.compparms;
  fprintf(out, "qntsty = %d; numguard = %d; numstepsizes = %d\n", qcx->qntsty, qcx->numguard,
          qcx->numstepsizes);
  dump_stepsizes(qcx, out);
  return 0;
}

static void jpc_qcc_destroyparms(jpc_ms_t *ms) {
  jpc_qcx_destroycompparms(&ms->parms.qcc.compparms);
}

static int jpc_qcc_getparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *in) {
  jpc_qcc_t *qcc = &ms->parms.qcc;
  long width = cmptno_width(cstate);
  if (static_cast<long>(ms->len) < width + 1) {
    tooshort(ms);
    return -1;
  }
  if (getcmptno(in, cstate, &qcc->compno)) {
    return -1;
  }
  return jpc_qcx_getcompparms(&qcc->compparms, cstate, in, static_cast<long>(ms->len) - width);
}

static int jpc_qcc_putparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *out) {
  jpc_qcc_t *qcc = &ms->parms.qcc;
  if (putcmptno(out, cstate, qcc->compno)) {
    return -1;
  }
  return jpc_qcx_putcompparms(&qcc->compparms, cstate, out);
}

static int jpc_qcc_dumpparms(jpc_ms_t *ms, FILE *out) {
  const jpc_qcc_t *qcc = &ms->parms.qcc;
  fprintf(out, "compno = %d; qntsty = %d; numguard = %d; numstepsizes = %d\n", qcc->compno,
          qcc->compparms.qntsty, qcc->compparms.numguard, qcc->compparms.numstepsizes);
  dump_stepsizes(&qcc->compparms, out);
  return 0;
}

/******************************************************************************\
* POC.
\******************************************************************************/

static void jpc_poc_destroyparms(jpc_ms_t *ms) {
  zor_free(ms->parms.poc.pchgs);
  ms->parms.poc.pchgs = nullptr;
}

static int jpc_poc_getparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *in) {
  jpc_poc_t *poc = &ms->parms.poc;
  int width = cmptno_width(cstate);
  long entsize = 5 + 2L * width;
  long numpchgs = static_cast<long>(ms->len) / entsize;
  if (numpchgs < 1) {
    tooshort(ms);
    return -1;
  }
  poc->pchgs = static_cast<jpc_pchg_t *>(zor_calloc(numpchgs, sizeof(jpc_pchg_t)));
  if (!poc->pchgs) {
    return -1;
  }
  poc->numpchgs = static_cast<int>(numpchgs);
  for (int i = 0; i < poc->numpchgs; ++i) {
    jpc_pchg_t *pchg = &poc->pchgs[i];
    uint8_t rlvlnostart, rlvlnoend, prgord;
    uint16_t compnostart, compnoend, lyrnoend;
    if (jpc_getuint8(in, &rlvlnostart) || getcmptno(in, cstate, &compnostart) ||
        jpc_getuint16(in, &lyrnoend) || jpc_getuint8(in, &rlvlnoend) ||
        getcmptno(in, cstate, &compnoend) || jpc_getuint8(in, &prgord)) {
      jpc_poc_destroyparms(ms);
      return -1;
    }
    pchg->rlvlnostart = rlvlnostart;
    pchg->compnostart = compnostart;
    pchg->lyrnoend = lyrnoend;
    pchg->rlvlnoend = rlvlnoend;
    // CEpoc 0 stands for the largest count its width can express.
    pchg->compnoend = compnoend ? compnoend : (width == 1 ? 256 : JPC_MAXCOMPS);
    pchg->prgord = prgord;
    const char *fault = nullptr;
    if (pchg->rlvlnoend < pchg->rlvlnostart) {
      fault = "resolution level";
    } else if (pchg->compnoend < pchg->compnostart) {
      fault = "component";
    }
    if (fault) {
      zor_eprintf("error: invalid %s range in POC marker segment\n", fault);
      jpc_poc_destroyparms(ms);
      return -1;
    }
    if (check_prg(pchg->prgord)) {
      jpc_poc_destroyparms(ms);
      return -1;
    }
  }
  return 0;
}

static int jpc_poc_putparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *out) {
  const jpc_poc_t *poc = &ms->parms.poc;
  for (int i = 0; i < poc->numpchgs; ++i) {
    const jpc_pchg_t *pchg = &poc->pchgs[i];
    // A component end of 256 (one byte) or 16384 (two bytes) is written as 0.
    if (jpc_putuint8(out, static_cast<uint32_t>(pchg->rlvlnostart)) ||
        putcmptno(out, cstate, static_cast<uint32_t>(pchg->compnostart)) ||
        jpc_putuint16(out, static_cast<uint32_t>(pchg->lyrnoend)) ||
        jpc_putuint8(out, static_cast<uint32_t>(pchg->rlvlnoend)) ||
        putcmptno(out, cstate, static_cast<uint32_t>(pchg->compnoend)) ||
        jpc_putuint8(out, static_cast<uint32_t>(pchg->prgord))) {
      return -1;
    }
  }
  return 0;
}

static int jpc_poc_dumpparms(jpc_ms_t *ms, FILE *out) {
  const jpc_poc_t *poc = &ms->parms.poc;
  for (int i = 0; i < poc->numpchgs; ++i) {
    const jpc_pchg_t *pchg = &poc->pchgs[i];
    fprintf(out, "po[%d] = %d; ", i, pchg->prgord);
    fprintf(out, "cs[%d] = %d; ce[%d] = %d; ", i, pchg->compnostart, i, pchg->compnoend);
    fprintf(out, "rs[%d] = %d; re[%d] = %d; ", i, pchg->rlvlnostart, i, pchg->rlvlnoend);
    fprintf(out, "le[%d] = %d\n", i, pchg->lyrnoend);
  }
  return 0;
}

/******************************************************************************\
* PPM and PPT.
\******************************************************************************/

static int getppx(jpc_ms_t *ms, zor_stream_t *in, uint8_t *ind, uint32_t *len, uint8_t **data) {
  if (jpc_getuint8(in, ind)) {
    return -1;
  }
  *len = ms->len - 1;
  return getbytes(in, *len, data);
}

static int putppx(zor_stream_t *out, uint8_t ind, uint32_t len, const uint8_t *data) {
  if (jpc_putuint8(out, ind) || putbytes(out, data, len)) {
    return -1;
  }
  return 0;
}

static void dumpppx(FILE *out, uint8_t ind, uint32_t len, const uint8_t *data) {
  fprintf(out, "ind=%d; len = %d;\n", ind, static_cast<int>(len));
  if (len > 0) {
    fprintf(out, "data =\n");
    zor_memdump(out, data, len);
  }
}

static void jpc_ppm_destroyparms(jpc_ms_t *ms) {
  zor_free(ms->parms.ppm.data);
  ms->parms.ppm.data = nullptr;
}

static int jpc_ppm_getparms(jpc_ms_t *ms, jpc_cstate_t *, zor_stream_t *in) {
  jpc_ppm_t *ppm = &ms->parms.ppm;
  return getppx(ms, in, &ppm->ind, &ppm->len, &ppm->data);
}

static int jpc_ppm_putparms(jpc_ms_t *ms, jpc_cstate_t *, zor_stream_t *out) {
  const jpc_ppm_t *ppm = &ms->parms.ppm;
  return putppx(out, ppm->ind, ppm->len, ppm->data);
}

static int jpc_ppm_dumpparms(jpc_ms_t *ms, FILE *out) {
  dumpppx(out, ms->parms.ppm.ind, ms->parms.ppm.len, ms->parms.ppm.data);
  return 0;
}

static void jpc_ppt_destroyparms(jpc_ms_t *ms) {
  zor_free(ms->parms.ppt.data);
  ms->parms.ppt.data = nullptr;
}

static int jpc_ppt_getparms(jpc_ms_t *ms, jpc_cstate_t *, zor_stream_t *in) {
  jpc_ppt_t *ppt = &ms->parms.ppt;
  return getppx(ms, in, &ppt->ind, &ppt->len, &ppt->data);
}

static int jpc_ppt_putparms(jpc_ms_t *ms, jpc_cstate_t *, zor_stream_t *out) {
  const jpc_ppt_t *ppt = &ms->parms.ppt;
  return putppx(out, ppt->ind, ppt->len, ppt->data);
}

static int jpc_ppt_dumpparms(jpc_ms_t *ms, FILE *out) {
  dumpppx(out, ms->parms.ppt.ind, ms->parms.ppt.len, ms->parms.ppt.data);
  return 0;
}

/******************************************************************************\
* SOP.
\******************************************************************************/

static int jpc_sop_getparms(jpc_ms_t *ms, jpc_cstate_t *, zor_stream_t *in) {
  return jpc_getuint16(in, &ms->parms.sop.seqno);
}

static int jpc_sop_putparms(jpc_ms_t *ms, jpc_cstate_t *, zor_stream_t *out) {
  return jpc_putuint16(out, ms->parms.sop.seqno);
}

static int jpc_sop_dumpparms(jpc_ms_t *ms, FILE *out) {
  fprintf(out, "seqno = %d;\n", ms->parms.sop.seqno);
  return 0;
}

/******************************************************************************\
* CRG.
\******************************************************************************/

static void jpc_crg_destroyparms(jpc_ms_t *ms) {
  zor_free(ms->parms.crg.comps);
  ms->parms.crg.comps = nullptr;
}

static int jpc_crg_getparms(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *in) {
  jpc_crg_t *crg = &ms->parms.crg;
  crg->numcomps = cstate->numcomps;
  crg->comps = nullptr;
  if (crg->numcomps <= 0) {
    return 0;
  }
  // One offset pair per component of the image, four bytes each.
  if (static_cast<int64_t>(ms->len) < 4 * int64_t{crg->numcomps}) {
    tooshort(ms);
    return -1;
  }
  crg->comps = static_cast<jpc_crgcomp_t *>(zor_calloc(crg->numcomps, sizeof(jpc_crgcomp_t)));
  if (!crg->comps) {
    return -1;
  }
  for (int i = 0; i < crg->numcomps; ++i) {
    if (jpc_getuint16(in, &crg->comps[i].hoff) || jpc_getuint16(in, &crg->comps[i].voff)) {
      jpc_crg_destroyparms(ms);
      return -1;
    }
  }
  return 0;
}

static int jpc_crg_putparms(jpc_ms_t *ms, jpc_cstate_t *, zor_stream_t *out) {
  const jpc_crg_t *crg = &ms->parms.crg;
  for (int i = 0; i < crg->numcomps; ++i) {
    if (jpc_putuint16(out, crg->comps[i].hoff) || jpc_putuint16(out, crg->comps[i].voff)) {
      return -1;
    }
  }
  return 0;
}

static int jpc_crg_dumpparms(jpc_ms_t *ms, FILE *out) {
  const jpc_crg_t *crg = &ms->parms.crg;
  for (int i = 0; i < crg->numcomps; ++i) {
    fprintf(out, "hoff[%d] = %d; voff[%d] = %d\n", i, crg->comps[i].hoff, i, crg->comps[i].voff);
  }
  return 0;
}

/******************************************************************************\
* COM.
\******************************************************************************/

static void jpc_com_destroyparms(jpc_ms_t *ms) {
  zor_free(ms->parms.com.data);
  ms->parms.com.data = nullptr;
}

static int jpc_com_getparms(jpc_ms_t *ms, jpc_cstate_t *, zor_stream_t *in) {
  jpc_com_t *com = &ms->parms.com;
  if (jpc_getuint16(in, &com->regid)) {
    return -1;
  }
  com->len = ms->len - 2;
  return getbytes(in, com->len, &com->data);
}

static int jpc_com_putparms(jpc_ms_t *ms, jpc_cstate_t *, zor_stream_t *out) {
  const jpc_com_t *com = &ms->parms.com;
  if (jpc_putuint16(out, com->regid) || putbytes(out, com->data, com->len)) {
    return -1;
  }
  return 0;
}

static int jpc_com_dumpparms(jpc_ms_t *ms, FILE *out) {
  const jpc_com_t *com = &ms->parms.com;
  fprintf(out, "regid = %d;\n", com->regid);
  bool printable = true;
  for (uint32_t i = 0; i < com->len; ++i) {
    if (!isprint(com->data[i])) {
      printable = false;
      break;
    }
  }
  if (printable) {
    fprintf(out, "data = ");
    if (com->len > 0) {
      fwrite(com->data, 1, com->len, out);
    }
    fprintf(out, "\n");
  }
  return 0;
}

/******************************************************************************\
* Segments without a reader of their own.
\******************************************************************************/

static void jpc_unk_destroyparms(jpc_ms_t *ms) {
  zor_free(ms->parms.unk.data);
  ms->parms.unk.data = nullptr;
}

static int jpc_unk_getparms(jpc_ms_t *ms, jpc_cstate_t *, zor_stream_t *in) {
  jpc_unk_t *unk = &ms->parms.unk;
  unk->len = ms->len;
  return getbytes(in, unk->len, &unk->data);
}

// Their meaning is unknown, so they are never written back.
static int jpc_unk_putparms(jpc_ms_t *, jpc_cstate_t *, zor_stream_t *) {
  return -1;
}

static int jpc_unk_dumpparms(jpc_ms_t *ms, FILE *out) {
  const jpc_unk_t *unk = &ms->parms.unk;
  for (uint32_t i = 0; i < unk->len; ++i) {
    fprintf(out, "%02x ", unk->data[i]);
  }
  return 0;
}

/******************************************************************************\
* Step sizes.
\******************************************************************************/

uint16_t jpc_abstorelstepsize(int32_t absdelta, int scaleexpn) {
  assert(absdelta >= 0);
  int f = jpc_firstone(absdelta);
  int p = f - 13;
  int n = 11 - f;
  uint32_t mant =
      (n >= 0) ? (static_cast<uint32_t>(absdelta) << n) : (static_cast<uint32_t>(absdelta) >> -n);
  mant &= 0x7ff;
  int expn = scaleexpn - p;
  assert(!((expn) & (~0x1f)));
  assert(!((mant) & (~0x7ff)));
  return static_cast<uint16_t>((static_cast<uint32_t>(expn) << 11) | mant);
}
