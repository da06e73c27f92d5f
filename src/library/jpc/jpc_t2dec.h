// Tier-2 decoding: packet headers and bodies of a tile-part into the code
// blocks' segments, and the tile's packet iterator.
#ifndef ZORVIK_JPC_JPC_T2DEC_H
#define ZORVIK_JPC_JPC_T2DEC_H

#include "jpc/jpc_bs.h"
#include "jpc/jpc_dec.h"
#include "jpc/jpc_t2cod.h"
#include "zorvik/zor_stream.h"

// The packets of the current tile-part; headers come from pkthdrstream
// (which may be in itself), bodies from in. 0 when the tile-part ends
// normally or maxpkts stops decoding, non-zero on failure.
int jpc_dec_decodepkts(jpc_dec_t *dec, zor_stream_t *pkthdrstream, zor_stream_t *in);
int jpc_dec_decodepkt(jpc_dec_t *dec, zor_stream_t *pkthdrstream, zor_stream_t *in, int compno,
                      int rlvlno, int prcno, int lyrno);
// The next two bytes of in, not consumed: the value when it is a marker
// (0xff80 or more), 0 when it is not, -1 when they cannot be read or put back.
long jpc_dec_lookahead(zor_stream_t *in);
// The next two bytes of in as a big-endian code, not consumed; -1 when fewer
// than two remain or they cannot be put back.
long jpc_dec_peekcode(zor_stream_t *in);
// Number of 1 bits before a 0 bit, or -1 at the end of data.
int jpc_getcommacode(jpc_bitstream_t *in);
// Number of new coding passes (1 to 164), or -1 at the end of data.
int jpc_getnumnewpasses(jpc_bitstream_t *in);
jpc_pi_t *jpc_dec_pi_create(jpc_dec_t *dec, jpc_dec_tile_t *tile);

#endif
