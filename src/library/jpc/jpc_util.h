// Small numeric helpers of the code-stream modules: a parser for lists of
// real numbers and one-dimensional sequence utilities.
#ifndef ZORVIK_JPC_JPC_UTIL_H
#define ZORVIK_JPC_JPC_UTIL_H

#include "jpc/jpc_fix.h"
#include "zorvik/zor_seq.h"

// Splits s (at most its first 4095 characters) at commas, spaces, tabs and
// newlines and converts each token to a double (text that is not a number
// gives 0). Stores the count and a new array owned by the caller (null for a
// count of 0); returns 0, or -1 when memory runs out.
int jpc_atoaf(const char *s, int *numvalues, double **values);

// x upsampled by m >= 1: indices m × start to m × (end - 1), x[i / m] at the
// multiples of m and 0 elsewhere. Null when memory runs out or the indices do
// not fit.
zor_seq_t *jpc_seq_upsample(const zor_seq_t *x, int m);

// The L2 norm of a fixed-point sequence, in fixed point.
jpc_fix_t jpc_seq_norm(const zor_seq_t *x);

// The fixed-point convolution of x and y, indices start(x) + start(y) to
// end(x) + end(y) - 2; null when memory runs out.
zor_seq_t *jpc_seq_conv(const zor_seq_t *x, const zor_seq_t *y);

#endif
