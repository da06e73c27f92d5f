// Tier-1 decoding of code blocks. The code-block driver and the segment
// helpers are declared with the decoder's structures in jpc_dec.h; the
// coding passes are declared here so that they can be driven on their own.
#ifndef ZORVIK_JPC_JPC_T1DEC_H
#define ZORVIK_JPC_JPC_T1DEC_H

#include "jpc/jpc_bs.h"
#include "jpc/jpc_dec.h"
#include "jpc/jpc_mqdec.h"
#include "zorvik/zor_seq.h"

// Each pass decodes bit-plane bpno (0 to 30) of a whole block. data is the
// block's values; flags its (rows + 2) x (columns + 2) state words, sample
// (r, c) at element (r + 1, c + 1). orient is the band's orientation (its
// zero-coding contexts), vcausal the vertically causal mode, segsym whether a
// segmentation symbol follows the cleanup pass. 0, or -1 when a raw read
// fails or the arrays do not fit together.
int dec_sigpass(jpc_mqdec_t *mqdec, int bpno, int orient, int vcausal, zor_matrix_t *flags,
                zor_matrix_t *data);
int dec_rawsigpass(jpc_bitstream_t *in, int bpno, int vcausal, zor_matrix_t *flags,
                   zor_matrix_t *data);
int dec_refpass(jpc_mqdec_t *mqdec, int bpno, zor_matrix_t *flags, zor_matrix_t *data);
int dec_rawrefpass(jpc_bitstream_t *in, int bpno, zor_matrix_t *flags, zor_matrix_t *data);
int dec_clnpass(jpc_mqdec_t *mqdec, int bpno, int orient, int vcausal, int segsym,
                zor_matrix_t *flags, zor_matrix_t *data);

#endif
