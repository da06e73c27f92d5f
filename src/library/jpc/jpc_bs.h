// Bit streams over byte streams, most significant bit first, with the
// JPEG-2000 stuffing rule: after a 0xFF byte the next byte carries only seven
// data bits and starts with a 0, so no marker code can appear in the data.
#ifndef ZORVIK_JPC_JPC_BS_H
#define ZORVIK_JPC_JPC_BS_H

#include <cassert>
#include <cstdint>

#include "zorvik/zor_stream.h"

#define JPC_BITSTREAM_READ 0x01
#define JPC_BITSTREAM_WRITE 0x02

// Set by a reader that found the byte stream exhausted.
#define JPC_BITSTREAM_EOF 0x02

struct jpc_bitstream_t {
  zor_stream_t *stream_;  // not owned
  int openmode_;
  // Reading: low byte being consumed, high byte the one before it.
  // Writing: low byte being assembled, high byte the one already emitted.
  uint32_t buf_;
  // Reading: bits of the low byte not yet consumed. Writing: free positions.
  int cnt_;
  int flags_;
};

// Opens a bit stream on stream; mode "r", "r+", "w" or "w+". Null when memory
// is exhausted.
jpc_bitstream_t *jpc_bitstream_sopen(zor_stream_t *stream, const char *mode);
jpc_bitstream_t *jpc_bitstream_alloc(void);
// Aligns, then releases the record (not the byte stream); 0, or -1 when the
// alignment failed.
int jpc_bitstream_close(jpc_bitstream_t *bs);

// Slow paths of the single-bit operations.
int jpc_bitstream_fillbuf(jpc_bitstream_t *bs);
int jpc_bitstream_emit(jpc_bitstream_t *bs, int bit);

// The next bit, 0 or 1. Past the end of data every bit reads 1 and the
// end-of-data mark is set: a loop that waits for a 0 bit must test
// jpc_bitstream_eof after each bit.
inline int jpc_bitstream_getbit(jpc_bitstream_t *bs) {
  assert(bs->openmode_ & JPC_BITSTREAM_READ);
  if (--bs->cnt_ >= 0) {
    return static_cast<int>((bs->buf_ >> bs->cnt_) & 1);
  }
  return jpc_bitstream_fillbuf(bs);
}

// Writes the low bit of bit; returns it, or -1 when the byte stream refused a
// byte.
inline int jpc_bitstream_putbit(jpc_bitstream_t *bs, int bit) {
  assert(bs->openmode_ & JPC_BITSTREAM_WRITE);
  if (--bs->cnt_ >= 0) {
    bs->buf_ |= static_cast<uint32_t>(bit & 1) << bs->cnt_;
    return bit & 1;
  }
  return jpc_bitstream_emit(bs, bit);
}

int jpc_bitstream_getbit_func(jpc_bitstream_t *bs);
int jpc_bitstream_putbit_func(jpc_bitstream_t *bs, int bit);

// n bits (0 <= n <= 31), the first read as the most significant.
long jpc_bitstream_getbits(jpc_bitstream_t *bs, int n);
// The n low bits of v, most significant first; 0 or -1.
int jpc_bitstream_putbits(jpc_bitstream_t *bs, int n, long v);

inline bool jpc_bitstream_eof(const jpc_bitstream_t *bs) {
  return (bs->flags_ & JPC_BITSTREAM_EOF) != 0;
}

int jpc_bitstream_align(jpc_bitstream_t *bs);
// Skips to the next byte boundary; 0 when the skipped bits match filldata
// under fillmask (7-bit patterns), 1 when they do not.
int jpc_bitstream_inalign(jpc_bitstream_t *bs, int fillmask, int filldata);
// Completes the current byte with fill bits (filldata fits in 6 bits, so the
// first fill bit is 0) and emits it; 0 or -1.
int jpc_bitstream_outalign(jpc_bitstream_t *bs, int filldata);
int jpc_bitstream_needalign(jpc_bitstream_t *bs);
// Writer: 1 when a byte is still held back, else 0. Reader: -1.
int jpc_bitstream_pending(jpc_bitstream_t *bs);

#endif
