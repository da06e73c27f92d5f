/* Colour management: profiles made of sequences of primitive transforms
 * (shaper-matrices) between a device space and a reference space, and
 * transforms between two profiles that convert integer samples. */
#ifndef ZORVIK_ZOR_CM_H
#define ZORVIK_ZOR_CM_H

#include "zorvik/zor_icc.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Slots of a profile's sequences: forward and reverse per intent, simulation
 * per intent, and the gamut check. */
#define ZOR_CMPROF_NUMPXFORMSEQS 13
#define ZOR_CMPROF_FWDSEQ(intent) (intent)
#define ZOR_CMPROF_REVSEQ(intent) (4 + (intent))
#define ZOR_CMPROF_SIMSEQ(intent) (8 + (intent))
#define ZOR_CMPROF_GAMSEQ 12

/* Transform operations. */
#define ZOR_CMXFORM_OP_FWD 0
#define ZOR_CMXFORM_OP_REV 1
#define ZOR_CMXFORM_OP_PROOF 2
#define ZOR_CMXFORM_OP_GAMUT 3

/* Samples of a function on [0, 1] at size equally spaced points. */
typedef struct {
  double *data;
  int size;
} zor_cmshapmatlut_t;

typedef struct {
  int mono;  /* one channel in and three out, or the reverse */
  int order; /* 0: tables before the matrix; 1: after it */
  int useluts;
  int usemat;
  zor_cmshapmatlut_t luts[3];
  double mat[3][4];
} zor_cmshapmat_t;

struct zor_cmpxform_s;

typedef struct {
  void (*destroy)(struct zor_cmpxform_s *pxform);
  int (*apply)(struct zor_cmpxform_s *pxform, double *in, double *out, int cnt);
} zor_cmpxformops_t;

typedef struct zor_cmpxform_s {
  int refcnt;
  const zor_cmpxformops_t *ops;
  int numinchans;
  int numoutchans;
  zor_cmshapmat_t shapmat;
} zor_cmpxform_t;

typedef struct {
  int numpxforms;
  int maxpxforms;
  zor_cmpxform_t **pxforms;
} zor_cmpxformseq_t;

typedef struct {
  int clrspc;
  int numchans;
  int refclrspc;
  int numrefchans;
  zor_iccprof_t *iccprof;
  zor_cmpxformseq_t *pxformseqs[ZOR_CMPROF_NUMPXFORMSEQS];
} zor_cmprof_t;

typedef struct {
  int numinchans;
  int numoutchans;
  zor_cmpxformseq_t *pxformseq;
  /* Non-zero when the input (output) is YCbCr, whose chroma channels 1 and 2
     are centred at 2^(prec-1) code values rather than half the range. */
  int inycc;
  int outycc;
} zor_cmxform_t;

typedef struct {
  long *buf;
  int prec;
  int sgnd;
  int width;
  int height;
} zor_cmcmptfmt_t;

typedef struct {
  int numcmpts;
  zor_cmcmptfmt_t *cmptfmts;
} zor_cmpixmap_t;

/* Profiles. */
zor_cmprof_t *zor_cmprof_createfromclrspc(int clrspc);
zor_cmprof_t *zor_cmprof_createfromiccprof(const zor_iccprof_t *iccprof);
zor_cmprof_t *zor_cmprof_copy(const zor_cmprof_t *prof);
void zor_cmprof_destroy(zor_cmprof_t *prof);
zor_iccprof_t *zor_iccprof_createfromcmprof(const zor_cmprof_t *prof);

/* Transforms; optimize is accepted and has no effect. */
zor_cmxform_t *zor_cmxform_create(const zor_cmprof_t *inprof, const zor_cmprof_t *outprof,
                                  const zor_cmprof_t *prfprof, int op, int intent, int optimize);
int zor_cmxform_apply(zor_cmxform_t *xform, zor_cmpixmap_t *in, zor_cmpixmap_t *out);
void zor_cmxform_destroy(zor_cmxform_t *xform);

/* 1 for the grey family, 3 for XYZ, CIELAB, RGB and YCbCr. */
int zor_clrspc_numchans(int clrspc);

/* Building blocks of profiles and transforms. */
zor_cmprof_t *zor_cmprof_create(void);
zor_cmpxformseq_t *zor_cmpxformseq_create(void);
zor_cmpxformseq_t *zor_cmpxformseq_copy(const zor_cmpxformseq_t *seq);
void zor_cmpxformseq_destroy(zor_cmpxformseq_t *seq);
int zor_cmpxformseq_delete(zor_cmpxformseq_t *seq, int i);
int zor_cmpxformseq_insertpxform(zor_cmpxformseq_t *seq, int i, zor_cmpxform_t *pxform);
int zor_cmpxformseq_append(zor_cmpxformseq_t *seq, const zor_cmpxformseq_t *other);
int zor_cmpxformseq_appendcnvt(zor_cmpxformseq_t *seq, int from, int to);
int zor_cmpxformseq_resize(zor_cmpxformseq_t *seq, int n);
zor_cmpxform_t *zor_cmpxform_create0(void);
zor_cmpxform_t *zor_cmpxform_copy(zor_cmpxform_t *pxform);
void zor_cmpxform_destroy(zor_cmpxform_t *pxform);
zor_cmpxform_t *zor_cmpxform_createshapmat(void);
int zor_cmshapmat_invmat(double out[3][4], const double in[3][4]);
void zor_cmshapmatlut_init(zor_cmshapmatlut_t *lut);
void zor_cmshapmatlut_cleanup(zor_cmshapmatlut_t *lut);
int zor_cmshapmatlut_set(zor_cmshapmatlut_t *lut, const zor_icccurv_t *curv);
double zor_cmshapmatlut_lookup(const zor_cmshapmatlut_t *lut, double x);
/* invlut gets n points (at most ZOR_CMSHAPMATLUT_MAXINV); 0 or -1. */
int zor_cmshapmatlut_invert(zor_cmshapmatlut_t *invlut, const zor_cmshapmatlut_t *lut, int n);

/* The most points an inverted table has. */
#define ZOR_CMSHAPMATLUT_MAXINV 4096

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
