// The two wavelet filters of JPEG 2000 as in-place lifting transforms: the
// reversible 5/3 filter on integers and the irreversible 9/7 filter on
// jpc_fix_t samples. A one-dimensional sequence starts at an absolute
// coordinate whose parity decides which samples are low-pass (even
// coordinates) and high-pass (odd); after analysis it is stored split, the L
// low-pass coefficients first and the H high-pass ones after them.
#ifndef ZORVIK_JPC_JPC_QMFB_H
#define ZORVIK_JPC_JPC_QMFB_H

#include "jpc/jpc_fix.h"
#include "zorvik/zor_seq.h"

// Columns advance this many at a time; the rest of a rectangle's columns
// (1 to 15) go through the residue variants.
#define JPC_QMFB_COLGRPSIZE 16

// One filter as the filter bank drives it, level by level. Each operation
// works on a rectangle given by its first sample, the absolute coordinates of
// that sample (only their parities matter), its size and its row stride in
// samples, and returns 0, or -1 when scratch memory runs out.
typedef struct {
  int (*analyze)(zor_seqent_t *a, int xstart, int ystart, int width, int height, int stride);
  int (*synthesize)(zor_seqent_t *a, int xstart, int ystart, int width, int height, int stride);
  // Entry j: L2 norm of the synthesis basis function of the channel at
  // decomposition level j + 1.
  const double *lpenergywts;
  const double *hpenergywts;
  // Synthesis of real-valued coefficients, for the decoder's irreversible
  // path; same contract as synthesize.
  int (*synthesize_real)(double *a, int xstart, int ystart, int width, int height, int stride);
} jpc_qmfb2d_t;

#define JPC_QMFB_NUMENERGYWTS 32

extern const double jpc_ft_lpenergywts[JPC_QMFB_NUMENERGYWTS];
extern const double jpc_ft_hpenergywts[JPC_QMFB_NUMENERGYWTS];
extern const double jpc_ns_lpenergywts[JPC_QMFB_NUMENERGYWTS];
extern const double jpc_ns_hpenergywts[JPC_QMFB_NUMENERGYWTS];

extern const jpc_qmfb2d_t jpc_ft_qmfb2d;
extern const jpc_qmfb2d_t jpc_ns_qmfb2d;

// One level of separable analysis (columns, then rows) or synthesis (rows,
// then columns).
int jpc_ft_analyze(zor_seqent_t *a, int xstart, int ystart, int width, int height, int stride);
int jpc_ft_synthesize(zor_seqent_t *a, int xstart, int ystart, int width, int height, int stride);
int jpc_ns_analyze(zor_seqent_t *a, int xstart, int ystart, int width, int height, int stride);
int jpc_ns_synthesize(zor_seqent_t *a, int xstart, int ystart, int width, int height, int stride);
// The same synthesis on doubles with the filters' exact coefficients and no
// rounding between steps (the 5/3 one without its floors).
int jpc_ft_synthesize_real(double *a, int xstart, int ystart, int width, int height, int stride);
int jpc_ns_synthesize_real(double *a, int xstart, int ystart, int width, int height, int stride);

// Split (interleaved to low-then-high) and join (the inverse) of a row, a
// column, a group of JPC_QMFB_COLGRPSIZE columns or numcols (1 to 15) columns.
// They return 0, or -1 when the scratch buffer cannot be allocated (the data
// are then untouched).
int jpc_qmfb_split_row(zor_seqent_t *a, int numcols, int parity);
int jpc_qmfb_split_col(zor_seqent_t *a, int numrows, int stride, int parity);
int jpc_qmfb_split_colgrp(zor_seqent_t *a, int numrows, int stride, int parity);
int jpc_qmfb_split_colres(zor_seqent_t *a, int numrows, int numcols, int stride, int parity);
int jpc_qmfb_join_row(zor_seqent_t *a, int numcols, int parity);
int jpc_qmfb_join_col(zor_seqent_t *a, int numrows, int stride, int parity);
int jpc_qmfb_join_colgrp(zor_seqent_t *a, int numrows, int stride, int parity);
int jpc_qmfb_join_colres(zor_seqent_t *a, int numrows, int numcols, int stride, int parity);

// Lifting steps on split sequences.
void jpc_ft_fwdlift_row(zor_seqent_t *a, int numcols, int parity);
void jpc_ft_fwdlift_col(zor_seqent_t *a, int numrows, int stride, int parity);
void jpc_ft_fwdlift_colgrp(zor_seqent_t *a, int numrows, int stride, int parity);
void jpc_ft_fwdlift_colres(zor_seqent_t *a, int numrows, int numcols, int stride, int parity);
void jpc_ft_invlift_row(zor_seqent_t *a, int numcols, int parity);
void jpc_ft_invlift_col(zor_seqent_t *a, int numrows, int stride, int parity);
void jpc_ft_invlift_colgrp(zor_seqent_t *a, int numrows, int stride, int parity);
void jpc_ft_invlift_colres(zor_seqent_t *a, int numrows, int numcols, int stride, int parity);
void jpc_ns_fwdlift_row(zor_seqent_t *a, int numcols, int parity);
void jpc_ns_fwdlift_col(zor_seqent_t *a, int numrows, int stride, int parity);
void jpc_ns_fwdlift_colgrp(zor_seqent_t *a, int numrows, int stride, int parity);
void jpc_ns_fwdlift_colres(zor_seqent_t *a, int numrows, int numcols, int stride, int parity);
void jpc_ns_invlift_row(zor_seqent_t *a, int numcols, int parity);
void jpc_ns_invlift_col(zor_seqent_t *a, int numrows, int stride, int parity);
void jpc_ns_invlift_colgrp(zor_seqent_t *a, int numrows, int stride, int parity);
void jpc_ns_invlift_colres(zor_seqent_t *a, int numrows, int numcols, int stride, int parity);

#endif
