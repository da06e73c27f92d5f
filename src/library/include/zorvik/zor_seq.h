/* Integer matrices and the two-dimensional and one-dimensional sequences built
   on them. A matrix owns its elements or is a window onto a rectangle of
   another matrix; every element is reached from the first one and the
   distance between rows, so windows share the parent's storage without
   copying, and a matrix of many rows costs no more than its elements. */
#ifndef ZORVIK_ZOR_SEQ_H
#define ZORVIK_ZOR_SEQ_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef int32_t zor_seqent_t;

/* The rows point into another matrix and data_ is not owned. */
#define ZOR_MATRIX_REF 0x01

typedef struct {
  int32_t flags_;
  /* Absolute index bounds: first column/row and one past the last. */
  int32_t xstart_;
  int32_t ystart_;
  int32_t xend_;
  int32_t yend_;
  int32_t numrows_;
  int32_t numcols_;
  /* Element (0, 0), or null when the matrix has no elements. */
  zor_seqent_t *base_;
  /* Elements from the start of one row to the start of the next: numcols_
     for an owning matrix, the parent's for a window. */
  int32_t stride_;
  /* The most rows a resize may give. */
  int32_t maxrows_;
  /* The elements row after row when owned, null for a window. */
  zor_seqent_t *data_;
  int32_t datasize_;
} zor_matrix_t;

typedef zor_matrix_t zor_seq2d_t;
typedef zor_matrix_t zor_seq_t;

/* A zero-filled rows × columns matrix, or null when a size is negative, the
   element count does not fit 32 bits or memory runs out. */
zor_matrix_t *zor_matrix_create(int32_t numrows, int32_t numcols);
/* A zero-filled sequence over [xstart, xend) × [ystart, yend), or null. */
zor_seq2d_t *zor_seq2d_create(int32_t xstart, int32_t ystart, int32_t xend, int32_t yend);
/* zor_seq2d_create(start, 0, end, 1). */
zor_seq_t *zor_seq_create(int32_t start, int32_t end);
void zor_matrix_destroy(zor_matrix_t *matrix);

/* Owning copy with 0-based bounds, or null. */
zor_matrix_t *zor_matrix_copy(const zor_matrix_t *matrix);
/* Owning copy with the source's bounds, or null. */
zor_seq2d_t *zor_seq2d_copy(const zor_seq2d_t *seq);

/* Makes window a reference to parent rows r0..r1 and columns c0..c1
   (inclusive, relative to the parent). The window must not outlive it. */
void zor_matrix_bindsub(zor_matrix_t *window, const zor_matrix_t *parent, int32_t r0, int32_t c0,
                        int32_t r1, int32_t c1);
/* The same with absolute bounds, end exclusive. */
void zor_seq2d_bindsub(zor_seq2d_t *window, const zor_seq2d_t *parent, int32_t xstart,
                       int32_t ystart, int32_t xend, int32_t yend);

/* Reshapes within the existing storage: 0, or -1 when it does not fit. */
int zor_matrix_resize(zor_matrix_t *matrix, int32_t numrows, int32_t numcols);

/* 0 when equal in size and every element, else 1. */
int zor_matrix_cmp(const zor_matrix_t *a, const zor_matrix_t *b);

void zor_matrix_setall(zor_matrix_t *matrix, zor_seqent_t value);
void zor_matrix_clip(zor_matrix_t *matrix, zor_seqent_t low, zor_seqent_t high);
/* Shifts left by n bits. */
void zor_matrix_asl(zor_matrix_t *matrix, int n);
/* Arithmetic shift right by n >= 0 bits: rounds toward minus infinity. */
void zor_matrix_asr(zor_matrix_t *matrix, int n);
/* Divides by 2^n rounding toward zero. */
void zor_matrix_divpow2(zor_matrix_t *matrix, int n);

/* Reads the text form written by zor_seq2d_output: a new sequence, or null on
   malformed or incomplete text. */
zor_seq2d_t *zor_seq2d_input(FILE *in);
/* Writes the text form: bounds, size, then the elements row by row. Returns
   0, or -1 when the output reports a write error. */
int zor_seq2d_output(const zor_seq2d_t *seq, FILE *out);

/* Accessors, inline: they sit in every codec's inner loops. Indices of
   zor_matrix_* are relative to the first row and column; those of zor_seq2d_*
   and zor_seq_* are absolute. */

static inline int32_t zor_matrix_numrows(const zor_matrix_t *m) {
  return m->numrows_;
}
static inline int32_t zor_matrix_numcols(const zor_matrix_t *m) {
  return m->numcols_;
}

/* The address of element (i, j); j may be numcols_, one past the row's end. */
static inline zor_seqent_t *zor_matrix_getref(const zor_matrix_t *m, int32_t i, int32_t j) {
  assert(i >= 0 && i < m->numrows_ && j >= 0 && j <= m->numcols_);
  /* Without elements the stride is 0 too, so the offset is 0. */
  return m->base_ + (ptrdiff_t)i * m->stride_ + j;
}
static inline zor_seqent_t zor_matrix_get(const zor_matrix_t *m, int32_t i, int32_t j) {
  assert(i >= 0 && i < m->numrows_ && j >= 0 && j < m->numcols_);
  return m->base_[(ptrdiff_t)i * m->stride_ + j];
}
static inline void zor_matrix_set(zor_matrix_t *m, int32_t i, int32_t j, zor_seqent_t v) {
  assert(i >= 0 && i < m->numrows_ && j >= 0 && j < m->numcols_);
  m->base_[(ptrdiff_t)i * m->stride_ + j] = v;
}

/* Elements between the starts of consecutive rows: the row length of the
   matrix that owns the storage, or 0 below two rows. */
static inline int32_t zor_matrix_rowstep(const zor_matrix_t *m) {
  return m->numrows_ > 1 ? m->stride_ : 0;
}

static inline int32_t zor_seq2d_xstart(const zor_seq2d_t *s) {
  return s->xstart_;
}
static inline int32_t zor_seq2d_ystart(const zor_seq2d_t *s) {
  return s->ystart_;
}
static inline int32_t zor_seq2d_xend(const zor_seq2d_t *s) {
  return s->xend_;
}
static inline int32_t zor_seq2d_yend(const zor_seq2d_t *s) {
  return s->yend_;
}
static inline int32_t zor_seq2d_width(const zor_seq2d_t *s) {
  return s->xend_ - s->xstart_;
}
static inline int32_t zor_seq2d_height(const zor_seq2d_t *s) {
  return s->yend_ - s->ystart_;
}
static inline int32_t zor_seq2d_rowstep(const zor_seq2d_t *s) {
  return zor_matrix_rowstep(s);
}
static inline zor_seqent_t *zor_seq2d_getref(const zor_seq2d_t *s, int32_t x, int32_t y) {
  return zor_matrix_getref(s, y - s->ystart_, x - s->xstart_);
}

static inline int32_t zor_seq_start(const zor_seq_t *s) {
  return s->xstart_;
}
static inline int32_t zor_seq_end(const zor_seq_t *s) {
  return s->xend_;
}
static inline zor_seqent_t zor_seq_get(const zor_seq_t *s, int32_t i) {
  return zor_matrix_get(s, 0, i - s->xstart_);
}
static inline void zor_seq_set(zor_seq_t *s, int32_t i, zor_seqent_t v) {
  zor_matrix_set(s, 0, i - s->xstart_, v);
}

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
