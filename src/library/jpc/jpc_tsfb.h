// Tree-structured filter bank: a wavelet filter applied recursively to a
// tile-component, each level splitting the current low-pass rectangle into
// four bands, and the description of the resulting bands.
#ifndef ZORVIK_JPC_JPC_TSFB_H
#define ZORVIK_JPC_JPC_TSFB_H

#include <cstdint>

#include "jpc/jpc_qmfb.h"
#include "zorvik/zor_seq.h"

// Band orientations: LH is horizontally low-pass and vertically high-pass.
#define JPC_TSFB_LL 0
#define JPC_TSFB_LH 1
#define JPC_TSFB_HL 2
#define JPC_TSFB_HH 3

// The code stream allows at most 32 decomposition levels (33 resolution
// levels), hence at most 3 × 32 + 1 bands.
#define JPC_TSFB_MAXLVLS 32
#define JPC_TSFB_MAXBANDS (3 * JPC_TSFB_MAXLVLS + 1)

typedef struct {
  int32_t numlvls;
  const jpc_qmfb2d_t *qmfb;  // null when numlvls is 0
} jpc_tsfb_t;

typedef struct {
  // The band's own coordinate range at its level (end exclusive).
  int32_t xstart, ystart, xend, yend;
  int32_t orient;
  // Where its coefficients lie in the transformed array, in the array's own
  // coordinates (end exclusive).
  int32_t locxstart, locystart, locxend, locyend;
  // Synthesis energy weight with 13 fraction bits. 64 bits wide: the weights
  // of the deepest decompositions exceed 2^31 / 8192.
  int64_t synenergywt;
} jpc_tsfb_band_t;

// A new filter bank for a wavelet identifier (JPC_COX_NS selects the 9/7
// filter, anything else the 5/3 one), or null when memory runs out or numlvls
// exceeds JPC_TSFB_MAXLVLS. A negative count means no levels.
jpc_tsfb_t *jpc_cod_gettsfb(int qmfbid, int numlvls);
void jpc_tsfb_destroy(jpc_tsfb_t *tsfb);

// Transform the matrix in place: its bounds give the rectangle on the
// tile-component grid. 0, or -1 when a level failed.
int jpc_tsfb_analyze(const jpc_tsfb_t *tsfb, zor_matrix_t *x);
int jpc_tsfb_synthesize(const jpc_tsfb_t *tsfb, zor_matrix_t *x);

// The synthesis on real coefficients: a holds the rectangle [xstart, xend) ×
// [ystart, yend) of the tile-component grid, rows stride doubles apart.
int jpc_tsfb_synthesize_real(const jpc_tsfb_t *tsfb, double *a, int32_t xstart, int32_t ystart,
                             int32_t xend, int32_t yend, int stride);

// Describes the 3 × numlvls + 1 bands of the rectangle [xstart, xend) ×
// [ystart, yend) into bands: LL of the coarsest level, then HL, LH, HH of each
// level from the coarsest to the finest. Returns the number written.
int jpc_tsfb_getbands(const jpc_tsfb_t *tsfb, int32_t xstart, int32_t ystart, int32_t xend,
                      int32_t yend, jpc_tsfb_band_t *bands);

#endif
