// Rate allocation of the current tile; the entry point rateallocate is
// declared with the encoder's records in jpc_enc.h.
#ifndef ZORVIK_JPC_JPC_ENC_RATE_H
#define ZORVIK_JPC_JPC_ENC_RATE_H

#include "jpc/jpc_enc.h"

// Sets the rdslope of every pass of one code block: a positive slope for a
// point of the lower convex hull of its rate-distortion curve (strictly
// decreasing along the passes), 0 for a pass inside the hull, -1.0 for one
// that lowers no distortion.
void calcrdslopes(jpc_enc_cblk_t *cblk);
// Lists the passes of every layer on standard error.
void dump_layeringinfo(jpc_enc_t *enc);

#endif
