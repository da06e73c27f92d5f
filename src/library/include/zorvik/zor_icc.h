/* ICC colour profiles in memory: loading from and saving to byte streams,
 * typed reference-counted attribute values, and the built-in profiles. */
#ifndef ZORVIK_ZOR_ICC_H
#define ZORVIK_ZOR_ICC_H

#include <stdint.h>
#include <stdio.h>

#include "zorvik/zor_stream.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* A signature: four ASCII characters, the first in the most significant byte. */
typedef uint32_t zor_iccsig_t;
typedef uint32_t zor_icctagtype_t;
typedef uint32_t zor_icctagsig_t;

#define ZOR_ICC_SIG(a, b, c, d)                                      \
  (((uint32_t)(uint8_t)(a) << 24) | ((uint32_t)(uint8_t)(b) << 16) | \
   ((uint32_t)(uint8_t)(c) << 8) | (uint32_t)(uint8_t)(d))

/* Element types. */
#define ZOR_ICC_TYPE_CURV ZOR_ICC_SIG('c', 'u', 'r', 'v')
#define ZOR_ICC_TYPE_XYZ ZOR_ICC_SIG('X', 'Y', 'Z', ' ')
#define ZOR_ICC_TYPE_TXTDESC ZOR_ICC_SIG('d', 'e', 's', 'c')
#define ZOR_ICC_TYPE_TXT ZOR_ICC_SIG('t', 'e', 'x', 't')
#define ZOR_ICC_TYPE_LUT8 ZOR_ICC_SIG('m', 'f', 't', '1')
#define ZOR_ICC_TYPE_LUT16 ZOR_ICC_SIG('m', 'f', 't', '2')

/* Colour-space and class signatures of the header. */
#define ZOR_ICC_CS_XYZ ZOR_ICC_SIG('X', 'Y', 'Z', ' ')
#define ZOR_ICC_CS_LAB ZOR_ICC_SIG('L', 'a', 'b', ' ')
#define ZOR_ICC_CS_RGB ZOR_ICC_SIG('R', 'G', 'B', ' ')
#define ZOR_ICC_CS_GRAY ZOR_ICC_SIG('G', 'R', 'A', 'Y')
#define ZOR_ICC_CS_YCBCR ZOR_ICC_SIG('Y', 'C', 'b', 'r')
#define ZOR_ICC_CLAS_MNTR ZOR_ICC_SIG('m', 'n', 't', 'r')
#define ZOR_ICC_CLAS_SCNR ZOR_ICC_SIG('s', 'c', 'n', 'r')
#define ZOR_ICC_MAGIC ZOR_ICC_SIG('a', 'c', 's', 'p')

/* Tags the colour-management layer uses. */
#define ZOR_ICC_TAG_GRYTRC ZOR_ICC_SIG('k', 'T', 'R', 'C')
#define ZOR_ICC_TAG_REDTRC ZOR_ICC_SIG('r', 'T', 'R', 'C')
#define ZOR_ICC_TAG_GRNTRC ZOR_ICC_SIG('g', 'T', 'R', 'C')
#define ZOR_ICC_TAG_BLUTRC ZOR_ICC_SIG('b', 'T', 'R', 'C')
#define ZOR_ICC_TAG_REDMATCOL ZOR_ICC_SIG('r', 'X', 'Y', 'Z')
#define ZOR_ICC_TAG_GRNMATCOL ZOR_ICC_SIG('g', 'X', 'Y', 'Z')
#define ZOR_ICC_TAG_BLUMATCOL ZOR_ICC_SIG('b', 'X', 'Y', 'Z')
#define ZOR_ICC_TAG_WTPT ZOR_ICC_SIG('w', 't', 'p', 't')

/* The largest channel count of a LUT element. */
#define ZOR_ICC_MAXCHANS 15

typedef struct {
  int32_t x, y, z; /* s15.16 */
} zor_iccxyz_t;

typedef struct {
  int year, month, day, hour, min, sec;
} zor_icctime_t;

typedef struct {
  uint32_t size;
  zor_iccsig_t cmmtype;
  uint32_t version;
  zor_iccsig_t devclass;
  zor_iccsig_t colorspc;
  zor_iccsig_t refcolorspc;
  zor_icctime_t ctime;
  zor_iccsig_t magic;
  zor_iccsig_t platform;
  uint32_t flags;
  zor_iccsig_t maker;
  zor_iccsig_t model;
  uint64_t attr;
  uint32_t intent;
  zor_iccxyz_t illum;
  zor_iccsig_t creator;
} zor_icchdr_t;

struct zor_iccattrval_s;

typedef struct zor_icctagtabent_s {
  zor_icctagsig_t tag;
  uint32_t off;
  uint32_t len;
  struct zor_iccattrval_s *data;
  struct zor_icctagtabent_s *first;
} zor_icctagtabent_t;

typedef struct {
  int numents;
  zor_icctagtabent_t *ents;
} zor_icctagtab_t;

/* No entry: identity; one entry: gamma in u8.8; more: samples over [0, 1]. */
typedef struct {
  uint32_t numents;
  int *ents;
} zor_icccurv_t;

typedef struct {
  uint32_t asclen; /* ASCII count as stored, the terminating NUL included */
  char *ascdata;   /* asclen bytes (at least one), NUL-terminated */
  uint32_t uclangcode;
  uint32_t uclen;
  uint8_t *ucdata; /* 2 x uclen bytes as read */
  uint16_t sccode;
  uint8_t maclen;
  uint8_t macdata[67];
} zor_icctxtdesc_t;

typedef struct {
  char *string;
} zor_icctxt_t;

typedef struct {
  uint8_t numinchans;
  uint8_t numoutchans;
  int32_t e[3][3];
  uint8_t clutlen;
  uint8_t *clut;
  int numintabents;
  uint8_t **intabs;
  uint8_t *intabsbuf;
  int numouttabents;
  uint8_t **outtabs;
  uint8_t *outtabsbuf;
} zor_icclut8_t;

typedef struct {
  uint8_t numinchans;
  uint8_t numoutchans;
  int32_t e[3][3];
  uint8_t clutlen;
  int *clut;
  int numintabents;
  int **intabs;
  int *intabsbuf;
  int numouttabents;
  int **outtabs;
  int *outtabsbuf;
} zor_icclut16_t;

typedef struct zor_iccattrvalops_s {
  void (*destroy)(struct zor_iccattrval_s *);
  int (*copy)(struct zor_iccattrval_s *, const struct zor_iccattrval_s *);
  int (*input)(struct zor_iccattrval_s *, zor_stream_t *, int64_t cnt);
  int (*output)(struct zor_iccattrval_s *, zor_stream_t *);
  int64_t (*getsize)(const struct zor_iccattrval_s *);
  void (*dump)(const struct zor_iccattrval_s *, FILE *);
} zor_iccattrvalops_t;

typedef struct zor_iccattrval_s {
  int refcnt;
  zor_iccsig_t type;
  const zor_iccattrvalops_t *ops;
  union {
    zor_iccxyz_t xyz;
    zor_icccurv_t curv;
    zor_icctxtdesc_t txtdesc;
    zor_icctxt_t txt;
    zor_icclut8_t lut8;
    zor_icclut16_t lut16;
  } data;
} zor_iccattrval_t;

typedef struct {
  zor_iccsig_t type;
  const zor_iccattrvalops_t *ops;
} zor_iccattrvalinfo_t;

/* The supported element types, ended by a row of type 0. */
extern const zor_iccattrvalinfo_t zor_iccattrvalinfos[];

typedef struct {
  zor_icctagsig_t name;
  zor_iccattrval_t *val;
} zor_iccattr_t;

typedef struct {
  int numattrs;
  int maxattrs;
  zor_iccattr_t *attrs;
} zor_iccattrtab_t;

typedef struct {
  zor_icchdr_t hdr;
  zor_icctagtab_t tagtab;
  zor_iccattrtab_t *attrtab;
} zor_iccprof_t;

/* Profiles. */
zor_iccprof_t *zor_iccprof_create(void);
void zor_iccprof_destroy(zor_iccprof_t *prof);
zor_iccprof_t *zor_iccprof_copy(const zor_iccprof_t *prof);
/* Reads one profile at the stream's position; null on malformed data. */
zor_iccprof_t *zor_iccprof_load(zor_stream_t *in);
/* Writes the profile and sets hdr.size to the bytes written; 0 or -1. */
int zor_iccprof_save(zor_iccprof_t *prof, zor_stream_t *out);
zor_iccprof_t *zor_iccprof_createfrombuf(const uint8_t *buf, int len);
/* The built-in profile of sRGB or sGray; null for any other code. */
zor_iccprof_t *zor_iccprof_createfromclrspc(int clrspc);
int zor_iccprof_gethdr(const zor_iccprof_t *prof, zor_icchdr_t *hdr);
int zor_iccprof_sethdr(zor_iccprof_t *prof, const zor_icchdr_t *hdr);
/* A new reference to the value under name, or null. */
zor_iccattrval_t *zor_iccprof_getattr(const zor_iccprof_t *prof, zor_icctagsig_t name);
/* Replaces or appends with a value; deletes with null. 0 or -1. */
int zor_iccprof_setattr(zor_iccprof_t *prof, zor_icctagsig_t name, zor_iccattrval_t *val);
void zor_iccprof_dump(const zor_iccprof_t *prof, FILE *out);

/* Attribute values. */
zor_iccattrval_t *zor_iccattrval_create(zor_iccsig_t type);
zor_iccattrval_t *zor_iccattrval_clone(zor_iccattrval_t *val);
void zor_iccattrval_destroy(zor_iccattrval_t *val);
int zor_iccattrval_allowmodify(zor_iccattrval_t **valp);
void zor_iccattrval_dump(const zor_iccattrval_t *val, FILE *out);
const zor_iccattrvalinfo_t *zor_iccattrvalinfo_lookup(zor_iccsig_t type);

/* Attribute tables. */
zor_iccattrtab_t *zor_iccattrtab_create(void);
zor_iccattrtab_t *zor_iccattrtab_copy(const zor_iccattrtab_t *tab);
void zor_iccattrtab_destroy(zor_iccattrtab_t *tab);
int zor_iccattrtab_add(zor_iccattrtab_t *tab, int i, zor_icctagsig_t name, zor_iccattrval_t *val);
int zor_iccattrtab_replace(zor_iccattrtab_t *tab, int i, zor_icctagsig_t name,
                           zor_iccattrval_t *val);
void zor_iccattrtab_delete(zor_iccattrtab_t *tab, int i);
int zor_iccattrtab_get(const zor_iccattrtab_t *tab, int i, zor_icctagsig_t *name,
                       zor_iccattrval_t **val);
int zor_iccattrtab_lookup(const zor_iccattrtab_t *tab, zor_icctagsig_t name);
int zor_iccattrtab_resize(zor_iccattrtab_t *tab, int n);
void zor_iccattrtab_dump(const zor_iccattrtab_t *tab, FILE *out);

/* Big-endian numbers on streams; the readers return 0 or -1. */
int zor_iccgetuint(zor_stream_t *in, int n, uint64_t *v);
int zor_iccgetuint8(zor_stream_t *in, uint8_t *v);
int zor_iccgetuint16(zor_stream_t *in, uint16_t *v);
int zor_iccgetuint32(zor_stream_t *in, uint32_t *v);
int zor_iccgetuint64(zor_stream_t *in, uint64_t *v);
int zor_iccgetsint32(zor_stream_t *in, int32_t *v);
int zor_iccgettime(zor_stream_t *in, zor_icctime_t *t);
int zor_iccgetxyz(zor_stream_t *in, zor_iccxyz_t *xyz);
int zor_iccputuint(zor_stream_t *out, int n, uint64_t v);
int zor_iccputsint(zor_stream_t *out, int n, int64_t v);
int zor_iccputtime(zor_stream_t *out, const zor_icctime_t *t);
int zor_iccputxyz(zor_stream_t *out, const zor_iccxyz_t *xyz);

/* The letters and digits of sig, most significant first; buf holds 5 bytes. */
char *zor_iccsigtostr(zor_iccsig_t sig, char *buf);
int64_t zor_iccpadtomult(int64_t x, int64_t y);
int64_t zor_iccpowi(int64_t x, int n);

/* The built-in profile images. */
extern const uint8_t zor_iccprofdata_srgb[];
extern const int zor_iccprofdata_srgblen;
extern const uint8_t zor_iccprofdata_sgray[];
extern const int zor_iccprofdata_sgraylen;

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
