// JPEG-2000 code-stream syntax: marker codes, the in-memory form of every
// marker segment, and reading, writing and dumping segments.
#ifndef ZORVIK_JPC_JPC_CS_H
#define ZORVIK_JPC_JPC_CS_H

#include <cstdint>
#include <cstdio>

#include "zorvik/zor_stream.h"

// Marker codes.
#define JPC_MS_SOC 0xff4f
#define JPC_MS_SOT 0xff90
#define JPC_MS_SOD 0xff93
#define JPC_MS_EOC 0xffd9
#define JPC_MS_SIZ 0xff51
#define JPC_MS_COD 0xff52
#define JPC_MS_COC 0xff53
#define JPC_MS_RGN 0xff5e
#define JPC_MS_QCD 0xff5c
#define JPC_MS_QCC 0xff5d
#define JPC_MS_POC 0xff5f
#define JPC_MS_TLM 0xff55
#define JPC_MS_PLM 0xff57
#define JPC_MS_PLT 0xff58
#define JPC_MS_PPM 0xff60
#define JPC_MS_PPT 0xff61
#define JPC_MS_SOP 0xff91
#define JPC_MS_EPH 0xff92
#define JPC_MS_CRG 0xff63
#define JPC_MS_COM 0xff64

#define JPC_MS_INMIN 0xff30
#define JPC_MS_INMAX 0xff3f
#define JPC_MS_MIN 0xff00
#define JPC_MS_MAX 0xffff

// Whether a marker is followed by a length field and parameters.
#define JPC_MS_HASPARMS(x)                                                               \
  (!((x) == JPC_MS_SOC || (x) == JPC_MS_SOD || (x) == JPC_MS_EOC || (x) == JPC_MS_EPH || \
     ((x) >= JPC_MS_INMIN && (x) <= JPC_MS_INMAX)))

// Limits of the syntax: 32 decomposition levels give 33 resolution levels and
// 3 × 33 + 1 = 100 band slots, the size of every per-band table.
#define JPC_MAXDLVLS 32
#define JPC_MAXRLVLS 33
#define JPC_MAXBANDS (3 * JPC_MAXRLVLS + 1)
#define JPC_MAXCOMPS 16384
#define JPC_MAXPREC 38
// Isot is 16 bits and 65535 is not a tile index.
#define JPC_MAXTILES 65535

// Coding-style bits (Scod, Scoc).
#define JPC_CSTY_PRC 0x01
#define JPC_CSTY_SOP 0x02
#define JPC_CSTY_EPH 0x04

// Code-block style bits.
#define JPC_CBLKSTY_LAZY 0x01
#define JPC_CBLKSTY_RESET 0x02
#define JPC_CBLKSTY_TERMALL 0x04
#define JPC_CBLKSTY_VSC 0x08
#define JPC_CBLKSTY_PTERM 0x10
#define JPC_CBLKSTY_SEGSYM 0x20

// Wavelet filter banks.
#define JPC_COX_NS 0
#define JPC_COX_RFT 1

// Progression orders; the first letter varies slowest.
#define JPC_PRG_LRCP 0
#define JPC_PRG_RLCP 1
#define JPC_PRG_RPCL 2
#define JPC_PRG_PCRL 3
#define JPC_PRG_CPRL 4

// Quantisation styles.
#define JPC_QNTSTY_NONE 0
#define JPC_QNTSTY_IMPLICIT 1
#define JPC_QNTSTY_EXPLICIT 2

// The 16-bit step-size word: 5-bit exponent above an 11-bit mantissa.
#define JPC_QCX_GETEXPN(x) ((x) >> 11)
#define JPC_QCX_GETMANT(x) ((x)&0x07ff)

struct jpc_cstate_t {
  int numcomps;  // 0 until a SIZ passes; fixes the width of component numbers
};

struct jpc_sot_t {
  uint16_t tileno;
  uint32_t len;  // whole tile-part from the SOT marker; 0: up to EOC
  uint8_t partno;
  uint8_t numparts;  // 0: unknown
};

struct jpc_siz_comp_t {
  int prec;  // 1 to 38 bits
  int sgnd;
  int hsamp;
  int vsamp;
};

struct jpc_siz_t {
  uint16_t caps;
  uint32_t width, height;  // right and bottom edges of the image area
  uint32_t xoff, yoff;
  uint32_t tilewidth, tileheight;
  uint32_t tilexoff, tileyoff;
  int numcomps;
  jpc_siz_comp_t *comps;
};

struct jpc_coxrlvl_t {
  uint8_t prcwidth;  // base-2 exponents of the precinct size
  uint8_t prcheight;
};

struct jpc_cox_compparms_t {
  uint8_t csty;
  uint8_t numdlvls;
  uint8_t cblkwidthval;  // code-block width exponent minus 2
  uint8_t cblkheightval;
  uint8_t cblksty;
  uint8_t qmfbid;
  int numrlvls;  // numdlvls + 1
  jpc_coxrlvl_t rlvls[JPC_MAXRLVLS];
};

struct jpc_cod_t {
  uint8_t csty;
  uint8_t prg;
  uint16_t numlyrs;
  uint8_t mctrans;
  jpc_cox_compparms_t compparms;
};

struct jpc_coc_t {
  uint16_t compno;
  jpc_cox_compparms_t compparms;
};

struct jpc_rgn_t {
  uint16_t compno;
  uint8_t roisty;
  uint8_t roishift;
};

struct jpc_qcx_compparms_t {
  uint8_t qntsty;
  uint8_t numguard;
  int numstepsizes;
  uint16_t *stepsizes;  // null when there are none
};

struct jpc_qcd_t {
  jpc_qcx_compparms_t compparms;
};

struct jpc_qcc_t {
  uint16_t compno;
  jpc_qcx_compparms_t compparms;
};

// One progression change; starts inclusive, ends exclusive, layers from 0.
struct jpc_pchg_t {
  int prgord;
  int rlvlnostart;
  int rlvlnoend;
  int compnostart;
  int compnoend;
  int lyrnoend;
};

struct jpc_poc_t {
  int numpchgs;
  jpc_pchg_t *pchgs;
};

struct jpc_ppm_t {
  uint8_t ind;
  uint32_t len;
  uint8_t *data;
};

struct jpc_ppt_t {
  uint8_t ind;
  uint32_t len;
  uint8_t *data;
};

struct jpc_sop_t {
  uint16_t seqno;
};

struct jpc_crgcomp_t {
  uint16_t hoff;
  uint16_t voff;
};

struct jpc_crg_t {
  int numcomps;
  jpc_crgcomp_t *comps;
};

struct jpc_com_t {
  uint16_t regid;  // 0: bytes, 1: Latin text
  uint32_t len;
  uint8_t *data;  // not terminated
};

struct jpc_unk_t {
  uint32_t len;
  uint8_t *data;
};

union jpc_msparms_t {
  jpc_sot_t sot;
  jpc_siz_t siz;
  jpc_cod_t cod;
  jpc_coc_t coc;
  jpc_rgn_t rgn;
  jpc_qcd_t qcd;
  jpc_qcc_t qcc;
  jpc_poc_t poc;
  jpc_ppm_t ppm;
  jpc_ppt_t ppt;
  jpc_sop_t sop;
  jpc_crg_t crg;
  jpc_com_t com;
  jpc_unk_t unk;
};

struct jpc_ms_t;

struct jpc_ms_ops_t {
  void (*destroyparms)(jpc_ms_t *ms);
  int (*getparms)(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *in);
  int (*putparms)(jpc_ms_t *ms, jpc_cstate_t *cstate, zor_stream_t *out);
  int (*dumpparms)(jpc_ms_t *ms, FILE *out);
};

struct jpc_ms_t {
  uint16_t id;
  uint32_t len;  // parameter bytes: the length field minus 2
  jpc_msparms_t parms;
  const jpc_ms_ops_t *ops;
};

struct jpc_mstab_entry_t {
  int id;
  const char *name;
  jpc_ms_ops_t ops;
};

// Rows in marker order, closed by a sentinel with id -1 ("UNKNOWN").
extern const jpc_mstab_entry_t jpc_mstab[];

jpc_cstate_t *jpc_cstate_create(void);
void jpc_cstate_destroy(jpc_cstate_t *cstate);

jpc_ms_t *jpc_ms_create(int type);
void jpc_ms_destroy(jpc_ms_t *ms);
const jpc_mstab_entry_t *jpc_mstab_lookup(int id);

// Reads one whole segment; null on any failure (with a message for malformed
// data).
jpc_ms_t *jpc_getms(zor_stream_t *in, jpc_cstate_t *cstate);
int jpc_putms(zor_stream_t *out, jpc_cstate_t *cstate, jpc_ms_t *ms);
void jpc_ms_dump(jpc_ms_t *ms, FILE *out);

// 0 when the next two bytes are an SOC marker; the bytes are put back.
int jpc_validate(zor_stream_t *in);

// Big-endian integers; 0, or -1 at end of data or on a stream error. A null
// destination discards the value.
int jpc_getuint8(zor_stream_t *in, uint8_t *val);
int jpc_getuint16(zor_stream_t *in, uint16_t *val);
int jpc_getuint32(zor_stream_t *in, uint32_t *val);
int jpc_putuint8(zor_stream_t *out, uint32_t val);
int jpc_putuint16(zor_stream_t *out, uint32_t val);
int jpc_putuint32(zor_stream_t *out, uint32_t val);
int jpc_getdata(zor_stream_t *in, zor_stream_t *out, long len);
int jpc_putdata(zor_stream_t *out, zor_stream_t *in, long len);

// Step-size word for absdelta (fixed point, 13 fraction bits, not negative)
// relative to exponent scaleexpn.
uint16_t jpc_abstorelstepsize(int32_t absdelta, int scaleexpn);

#endif
