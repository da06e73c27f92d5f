// Tier-2 encoding: packet headers and bodies of the current tile. The
// packet writers, the tier-2 state and the tile's packet iterator are
// declared with the encoder's records in jpc_enc.h; the header codes are
// declared here.
#ifndef ZORVIK_JPC_JPC_T2ENC_H
#define ZORVIK_JPC_JPC_T2ENC_H

#include "jpc/jpc_bs.h"
#include "jpc/jpc_enc.h"

// n 1 bits, then a 0 bit (n >= 0); 0 or -1.
int jpc_putcommacode(jpc_bitstream_t *out, int n);
// The code of a number of new passes, 1 to 164; 0, or -1 when n is out of
// range or a write fails.
int jpc_putnumnewpasses(jpc_bitstream_t *out, int n);

#endif
