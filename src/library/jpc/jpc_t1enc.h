// Tier-1 encoding of code blocks: the coding passes and, for the encoder's
// tile structures, the code-block driver that records every pass's
// truncation point and distortion decrease.
#ifndef ZORVIK_JPC_JPC_T1ENC_H
#define ZORVIK_JPC_JPC_T1ENC_H

#include <cstdint>

#include "jpc/jpc_bs.h"
#include "jpc/jpc_enc.h"
#include "jpc/jpc_mqenc.h"
#include "zorvik/zor_seq.h"

// Termination requested of a pass coder.
#define JPC_T1ENC_NOTERM 0
#define JPC_T1ENC_DEFTERM 1  // MQ: the standard's flush; raw: pad the last byte
#define JPC_T1ENC_PTERM 2    // MQ: predictable termination

// Each pass codes the magnitude bit bitpos of |x| (the bit-plane plus the
// coefficients' 6 fraction bits) for a whole block. data holds the block's
// coefficients; flags its (rows + 2) x (columns + 2) state words, sample
// (r, c) at element (r + 1, c + 1), all 0 before the first pass. orient is the
// band's orientation, vcausal selects vertically causal contexts, segsym a
// segmentation symbol after the cleanup pass. *nmsedec receives the pass's
// normalised distortion decrease (a sum of jpc_fix_t table entries). 0, or -1
// when a byte could not be written or the arrays do not fit together.
int jpc_encsigpass(jpc_mqenc_t *mqenc, int bitpos, int orient, int vcausal, zor_matrix_t *flags,
                   zor_matrix_t *data, int term, int64_t *nmsedec);
int jpc_encrawsigpass(jpc_bitstream_t *out, int bitpos, int vcausal, zor_matrix_t *flags,
                      zor_matrix_t *data, int term, int64_t *nmsedec);
int jpc_encrefpass(jpc_mqenc_t *mqenc, int bitpos, int vcausal, zor_matrix_t *flags,
                   zor_matrix_t *data, int term, int64_t *nmsedec);
int jpc_encrawrefpass(jpc_bitstream_t *out, int bitpos, int vcausal, zor_matrix_t *flags,
                      zor_matrix_t *data, int term, int64_t *nmsedec);
int jpc_encclnpass(jpc_mqenc_t *mqenc, int bitpos, int orient, int vcausal, int segsym,
                   zor_matrix_t *flags, zor_matrix_t *data, int term, int64_t *nmsedec);

// Codes one block into a memory stream of its own (out is not used) and
// fills its pass records: truncation points, terminations and distortion
// decreases. 0, or -1 with a message when memory runs out or a write fails.
int jpc_enc_enccblk(jpc_enc_t *enc, zor_stream_t *out, jpc_enc_tcmpt_t *tcmpt, jpc_enc_band_t *band,
                    jpc_enc_cblk_t *cblk);
// One line per pass on standard error.
void dump_passes(const jpc_enc_pass_t *passes, int numpasses, jpc_enc_cblk_t *cblk);

// The byte at pos of stream, or EOF; the stream's position is kept.
int getthebyte(zor_stream_t *stream, int64_t pos);

#endif
