// The colour transforms of JPEG 2000 across the first three components of a
// tile: the reversible RCT on integers and the irreversible ICT on jpc_fix_t
// samples, each in both directions, and their synthesis weights.
#ifndef ZORVIK_JPC_JPC_MCT_H
#define ZORVIK_JPC_JPC_MCT_H

#include <cstdint>

#include "jpc/jpc_fix.h"
#include "zorvik/zor_seq.h"

#define JPC_MCT_NONE 0
#define JPC_MCT_ICT 1
#define JPC_MCT_RCT 2

// Each works in place on components c0, c1, c2 (R, G, B on the forward
// side) and returns 0, or -1 without touching the data when the three
// matrices differ in size.
int jpc_rct(zor_matrix_t *c0, zor_matrix_t *c1, zor_matrix_t *c2);
int jpc_irct(zor_matrix_t *c0, zor_matrix_t *c1, zor_matrix_t *c2);
int jpc_ict(zor_matrix_t *c0, zor_matrix_t *c1, zor_matrix_t *c2);
int jpc_iict(zor_matrix_t *c0, zor_matrix_t *c1, zor_matrix_t *c2);

// The inverse ICT on count real samples of each of three arrays, in place,
// with the transform's exact coefficients.
void jpc_iict_real(double *c0, double *c1, double *c2, int64_t count);

// The synthesis weight of component cmptno under a transform kind; 1.0 for
// no transform or a component past the third.
jpc_fix_t jpc_mct_getsynweight(int mctid, int cmptno);

#endif
