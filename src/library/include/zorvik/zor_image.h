/* The in-memory image: components of packed integer samples on a common
   reference grid, a colour-space code and a colour profile; and the format
   registry through which images are recognised, decoded and encoded. */
#ifndef ZORVIK_ZOR_IMAGE_H
#define ZORVIK_ZOR_IMAGE_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "zorvik/zor_clrspc.h"
#include "zorvik/zor_cm.h"
#include "zorvik/zor_seq.h"
#include "zorvik/zor_stream.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Images whose estimated size reaches this many bytes keep their components
   in temporary files. */
#define ZOR_IMAGE_INMEMTHRESH (16 * 1024 * 1024)

/* Capacity of the format registry. */
#define ZOR_IMAGE_MAXFMTS 32

typedef struct {
  int32_t tlx_; /* position of the first sample on the reference grid */
  int32_t tly_;
  int32_t hstep_; /* sample spacing on the grid */
  int32_t vstep_;
  int32_t width_; /* samples per row, number of rows */
  int32_t height_;
  int32_t prec_;         /* bits per sample, 1..31 */
  int32_t sgnd_;         /* non-zero: two's-complement samples */
  zor_stream_t *stream_; /* packed samples, big-endian, cps_ bytes each; owned */
  int32_t cps_;          /* bytes per stored sample: (prec_ + 7) / 8 */
  int32_t type_;         /* ZOR_IMAGE_CT_... */
} zor_image_cmpt_t;

typedef struct {
  int32_t tlx_; /* bounding box on the reference grid; br exclusive */
  int32_t tly_;
  int32_t brx_;
  int32_t bry_;
  int32_t numcmpts_;
  int32_t maxcmpts_;
  zor_image_cmpt_t **cmpts_; /* owned */
  int32_t clrspc_;
  zor_cmprof_t *cmprof_; /* owned, or null */
  bool inmem_;
} zor_image_t;

typedef struct {
  int32_t tlx;
  int32_t tly;
  int32_t hstep;
  int32_t vstep;
  int32_t width;
  int32_t height;
  int32_t prec;
  int32_t sgnd;
} zor_image_cmptparm_t;

/* Images and components. */
zor_image_t *zor_image_create(int numcmpts, const zor_image_cmptparm_t *cmptparms, int clrspc);
zor_image_t *zor_image_create0(void);
zor_image_t *zor_image_copy(const zor_image_t *image);
void zor_image_destroy(zor_image_t *image);

/* A negative position appends. The new component is held in memory. */
int zor_image_addcmpt(zor_image_t *image, int cmptno, const zor_image_cmptparm_t *cmptparm);
void zor_image_delcmpt(zor_image_t *image, int cmptno);
int zor_image_copycmpt(zor_image_t *dstimage, int dstcmptno, const zor_image_t *srcimage,
                       int srccmptno);

/* Rectangular transfers between a component and a matrix (read resizes the
   matrix; write requires it to be exactly height x width). */
int zor_image_readcmpt(zor_image_t *image, int cmptno, int32_t x, int32_t y, int32_t width,
                       int32_t height, zor_matrix_t *data);
int zor_image_writecmpt(zor_image_t *image, int cmptno, int32_t x, int32_t y, int32_t width,
                        int32_t height, zor_matrix_t *data);
/* The same with a flat array in row order. */
int zor_image_readcmpt2(zor_image_t *image, int cmptno, int32_t x, int32_t y, int32_t width,
                        int32_t height, int64_t *buf);
int zor_image_writecmpt2(zor_image_t *image, int cmptno, int32_t x, int32_t y, int32_t width,
                         int32_t height, const int64_t *buf);

/* Single samples; the coordinates are not checked beyond the stream's extent. */
int32_t zor_image_readcmptsample(zor_image_t *image, int cmptno, int32_t x, int32_t y);
void zor_image_writecmptsample(zor_image_t *image, int cmptno, int32_t x, int32_t y, int32_t v);

int zor_image_getcmptbytype(const zor_image_t *image, int ctype);
int zor_image_ishomosamp(const zor_image_t *image);
void zor_image_calcbbox2(const zor_image_t *image, int32_t *tlx, int32_t *tly, int32_t *brx,
                         int32_t *bry);
void zor_image_setbbox(zor_image_t *image);
int zor_image_growcmpts(zor_image_t *image, int maxcmpts);

/* Adds, at newcmptno, a component holding table[sample of cmptno] (clamped
   to the table); dtype gives its precision (bits 0-6) and signedness (bit 7). */
int zor_image_depalettize(zor_image_t *image, int cmptno, int numlutents, const int32_t *lutents,
                          int dtype, int newcmptno);
/* Adds, at newcmptno, component cmptno resampled onto the grid ho, vo, hs, vs. */
int zor_image_sampcmpt(zor_image_t *image, int cmptno, int newcmptno, int32_t ho, int32_t vo,
                       int32_t hs, int32_t vs, int sgnd, int prec);

/* Exact bit count of all samples rounded up to bytes (saturates at UINT32_MAX). */
uint32_t zor_image_rawsize(const zor_image_t *image);
int zor_image_dump(zor_image_t *image, FILE *out);

/* Accessors. */
static inline int zor_image_numcmpts(const zor_image_t *image) {
  return image->numcmpts_;
}
static inline int zor_image_clrspc(const zor_image_t *image) {
  return image->clrspc_;
}
static inline void zor_image_setclrspc(zor_image_t *image, int clrspc) {
  image->clrspc_ = clrspc;
}
static inline zor_cmprof_t *zor_image_cmprof(const zor_image_t *image) {
  return image->cmprof_;
}
/* Replaces the profile; the image owns the new one. */
void zor_image_setcmprof(zor_image_t *image, zor_cmprof_t *cmprof);
static inline int32_t zor_image_tlx(const zor_image_t *image) {
  return image->tlx_;
}
static inline int32_t zor_image_tly(const zor_image_t *image) {
  return image->tly_;
}
static inline int32_t zor_image_brx(const zor_image_t *image) {
  return image->brx_;
}
static inline int32_t zor_image_bry(const zor_image_t *image) {
  return image->bry_;
}
static inline int32_t zor_image_width(const zor_image_t *image) {
  return image->brx_ - image->tlx_;
}
static inline int32_t zor_image_height(const zor_image_t *image) {
  return image->bry_ - image->tly_;
}
static inline int32_t zor_image_cmpttlx(const zor_image_t *image, int cmptno) {
  return image->cmpts_[cmptno]->tlx_;
}
static inline int32_t zor_image_cmpttly(const zor_image_t *image, int cmptno) {
  return image->cmpts_[cmptno]->tly_;
}
static inline int32_t zor_image_cmpthstep(const zor_image_t *image, int cmptno) {
  return image->cmpts_[cmptno]->hstep_;
}
static inline int32_t zor_image_cmptvstep(const zor_image_t *image, int cmptno) {
  return image->cmpts_[cmptno]->vstep_;
}
static inline int32_t zor_image_cmptwidth(const zor_image_t *image, int cmptno) {
  return image->cmpts_[cmptno]->width_;
}
static inline int32_t zor_image_cmptheight(const zor_image_t *image, int cmptno) {
  return image->cmpts_[cmptno]->height_;
}
static inline int32_t zor_image_cmptprec(const zor_image_t *image, int cmptno) {
  return image->cmpts_[cmptno]->prec_;
}
static inline int32_t zor_image_cmptsgnd(const zor_image_t *image, int cmptno) {
  return image->cmpts_[cmptno]->sgnd_;
}
static inline int zor_image_cmpttype(const zor_image_t *image, int cmptno) {
  return image->cmpts_[cmptno]->type_;
}
static inline void zor_image_setcmpttype(zor_image_t *image, int cmptno, int type) {
  image->cmpts_[cmptno]->type_ = type;
}

/* Format registry. */

typedef struct {
  /* New image from the stream, or null. */
  zor_image_t *(*decode_)(zor_stream_t *in, const char *optstr);
  /* 0 or -1. */
  int (*encode_)(zor_image_t *image, zor_stream_t *out, const char *optstr);
  /* 0 when the stream, from its current position, holds this format; the
     bytes read are put back. */
  int (*validate_)(zor_stream_t *in);
} zor_image_fmtops_t;

typedef struct {
  int id; /* several entries (extensions) may share one id */
  char *name;
  char *ext;
  char *desc;
  zor_image_fmtops_t ops;
} zor_image_fmtinfo_t;

int zor_image_addfmt(int id, const char *name, const char *ext, const char *desc,
                     const zor_image_fmtops_t *ops);
void zor_image_clearfmts(void);
const zor_image_fmtinfo_t *zor_image_lookupfmtbyid(int id);
/* The first entry of that name, compared without regard to ASCII case, or null. */
const zor_image_fmtinfo_t *zor_image_lookupfmtbyname(const char *name);
int zor_image_strtofmt(const char *name);
const char *zor_image_fmttostr(int id);
/* Id of the first registered format whose validator accepts the stream, or -1. */
int zor_image_getfmt(zor_stream_t *in);
/* Id of the first format whose extension is the text after the name's last
 * dot, compared without regard to ASCII case; failing that, of the format
 * that one of the common extensions j2k, j2c (jpc), jpeg, jpe (jpg) and pbm
 * (pnm) stands for. -1 when none fits. */
int zor_image_fmtfromname(const char *name);
/* A negative id recognises the format. Images of a specific colour space get a
   profile made from its code. */
zor_image_t *zor_image_decode(zor_stream_t *in, int fmt, const char *optstr);
int zor_image_encode(zor_image_t *image, zor_stream_t *out, int fmt, const char *optstr);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
