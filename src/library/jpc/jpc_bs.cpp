/*
 * Moves bits through a byte stream, keeping two bytes in buf_ because the earlier one decides how
 * many data bits the later one holds. The inline getbit and putbit count cnt_ down and fall into
 * fillbuf or emit once it drops below zero. A writer sends a byte only when the next one begins,
 * so writing must end with an align or a close, or the last byte stays behind in buf_.
 */
#include "jpc/jpc_bs.h"

#include <cassert>
#include <cstdio>

#include "zorvik/zor_malloc.h"

jpc_bitstream_t *jpc_bitstream_alloc(void) {
  auto *bs = static_cast<jpc_bitstream_t *>(zor_malloc(sizeof(jpc_bitstream_t)));
  if (bs) {
    bs->stream_ = nullptr;
    bs->openmode_ = 0;
    bs->buf_ = 0;
    bs->cnt_ = 0;
    bs->flags_ = 0;
  }
  return bs;
}

jpc_bitstream_t *jpc_bitstream_sopen(zor_stream_t *stream, const char *mode) {
  assert(stream && mode);
  assert(mode[0] == 'r' || mode[0] == 'w');
  assert(mode[1] == '\0' || (mode[1] == '+' && mode[2] == '\0'));
  jpc_bitstream_t *bs = jpc_bitstream_alloc();
  if (!bs) {
    return nullptr;
  }
  bs->stream_ = stream;
  bs->openmode_ = (mode[0] == 'w') ? JPC_BITSTREAM_WRITE : JPC_BITSTREAM_READ;
  // A reader has nothing buffered; a writer has a whole byte free.
  bs->cnt_ = (bs->openmode_ == JPC_BITSTREAM_READ) ? 0 : 8;
  return bs;
}

int jpc_bitstream_close(jpc_bitstream_t *bs) {
  // For a writer this sends the byte still held back. The record is freed even when that fails, so
  // bs is unusable after either result.
  int ret = jpc_bitstream_align(bs) ? -1 : 0;
  zor_free(bs);
  return ret;
}

int jpc_bitstream_fillbuf(jpc_bitstream_t *bs) {
  assert(bs->openmode_ & JPC_BITSTREAM_READ);
  assert(bs->cnt_ < 0);
  if (bs->flags_ & JPC_BITSTREAM_EOF) {
    // Supplies further 1 bits without reading the stream again. The low byte differs from 0xff, so
    // inalign expects no stuffed byte after it.
    bs->buf_ = 0x7f;
    bs->cnt_ = 7;
    return 1;
  }
  bs->buf_ = (bs->buf_ << 8) & 0xffff;
  int c = zor_stream_getc(bs->stream_);
  if (c == EOF) {
    bs->flags_ |= JPC_BITSTREAM_EOF;
    return 1;
  }
  // A byte after 0xFF carries seven data bits behind a stuffed 0.
  if (bs->buf_ == 0xff00) {
    bs->cnt_ = 6;
    bs->buf_ |= static_cast<uint32_t>(c) & 0x7f;
  } else {
    bs->cnt_ = 7;
    bs->buf_ |= static_cast<uint32_t>(c);
  }
  return static_cast<int>((bs->buf_ >> bs->cnt_) & 1);
}

int jpc_bitstream_emit(jpc_bitstream_t *bs, int bit) {
  assert(bs->openmode_ & JPC_BITSTREAM_WRITE);
  assert(bs->cnt_ < 0);
  // The finished byte moves to the high half: 0x00ff becomes 0xff00, cnt_ becomes 6, and a 1 bit
  // gives 0xff40, from which 0xff is sent.
  bs->buf_ = (bs->buf_ << 8) & 0xffff;
  bs->cnt_ = (bs->buf_ == 0xff00) ? 6 : 7;
  bs->buf_ |= static_cast<uint32_t>(bit & 1) << bs->cnt_;
  // The completed byte goes out only now, once it is known whether the next
  // one needs stuffing.
  if (zor_stream_putc(bs->stream_, static_cast<int>(bs->buf_ >> 8)) == EOF) {
    return -1;
  }
  return bit & 1;
}

int jpc_bitstream_getbit_func(jpc_bitstream_t *bs) {
  return jpc_bitstream_getbit(bs);
}

int jpc_bitstream_putbit_func(jpc_bitstream_t *bs, int bit) {
  return jpc_bitstream_putbit(bs, bit);
}

long jpc_bitstream_getbits(jpc_bitstream_t *bs, int n) {
  assert(n >= 0 && n < 32);
  unsigned long v = 0;
  while (--n >= 0) {
    v = (v << 1) | static_cast<unsigned long>(jpc_bitstream_getbit(bs));
  }
  return static_cast<long>(v);
}

int jpc_bitstream_putbits(jpc_bitstream_t *bs, int n, long v) {
  assert(n >= 0 && n < 32);
  assert(!(v & ~((1L << n) - 1)));
  while (--n >= 0) {
    if (jpc_bitstream_putbit(bs, static_cast<int>((v >> n) & 1)) == EOF) {
      return -1;
    }
  }
  return 0;
}

int jpc_bitstream_align(jpc_bitstream_t *bs) {
  if (bs->openmode_ & JPC_BITSTREAM_READ) {
    // A reader skips whatever the fill bits are.
    return jpc_bitstream_inalign(bs, 0, 0);
  }
  return jpc_bitstream_outalign(bs, 0);
}

int jpc_bitstream_inalign(jpc_bitstream_t *bs, int fillmask, int filldata) {
  assert(bs->openmode_ & JPC_BITSTREAM_READ);
  assert(!(filldata & ~0x7f) && !(fillmask & ~0x7f));
  int n;
  if (bs->cnt_ > 0) {
    n = bs->cnt_;
  } else if (bs->cnt_ == 0) {
    // A fully read 0xff still has its stuffed byte ahead, so seven more bits are skipped; after
    // another value the reader is already aligned.
    n = ((bs->buf_ & 0xff) == 0xff) ? 7 : 0;
  } else {
    n = 0;
  }
  int m = n;
  long v = jpc_bitstream_getbits(bs, n);
  // A 0xFF byte is always followed by a stuffed byte that belongs to the
  // alignment.
  if ((bs->buf_ & 0xff) == 0xff) {
    v = (v << 7) | jpc_bitstream_getbits(bs, 7);
    m += 7;
  }
  // At most the first seven skipped bits are compared. With three bits left in a 0xff byte, m is
  // 10 and v loses its last three; with m at 3, the patterns keep only their top three bits.
  if (m > 7) {
    v >>= m - 7;
  } else {
    filldata >>= 7 - m;
    fillmask >>= 7 - m;
  }
  return ((filldata ^ v) & fillmask) ? 1 : 0;
}

int jpc_bitstream_outalign(jpc_bitstream_t *bs, int filldata) {
  assert(bs->openmode_ & JPC_BITSTREAM_WRITE);
  assert(!(filldata & ~0x3f));
  if (bs->cnt_ == 0) {
    if ((bs->buf_ & 0xff) == 0xff) {
      if (jpc_bitstream_putbits(bs, 7, filldata)) {
        return -1;
      }
    }
  } else if (bs->cnt_ > 0 && bs->cnt_ < 8) {
    // With three positions free, filldata >> 4 puts a 0 ahead of two pattern bits, so the
    // completed byte cannot be 0xff.
    if (jpc_bitstream_putbits(bs, bs->cnt_, filldata >> (7 - bs->cnt_))) {
      return -1;
    }
  } else if (bs->cnt_ >= 8) {
    return 0;
  }
  if (bs->cnt_ < 8) {
    assert((bs->buf_ & 0xff) != 0xff);
    if (zor_stream_putc(bs->stream_, static_cast<int>(bs->buf_ & 0xff)) == EOF) {
      return -1;
    }
    bs->cnt_ = 8;
    bs->buf_ = (bs->buf_ << 8) & 0xffff;
  }
  return 0;
}

int jpc_bitstream_needalign(jpc_bitstream_t *bs) {
  bool prevff = ((bs->buf_ >> 8) & 0xff) == 0xff;
  if (bs->openmode_ & JPC_BITSTREAM_READ) {
    return ((bs->cnt_ > 0 && bs->cnt_ < 8) || prevff) ? 1 : 0;
  }
  // A writer at cnt_ 0 holds a full byte not yet sent, so it counts as unaligned.
  return ((bs->cnt_ >= 0 && bs->cnt_ < 8) || prevff) ? 1 : 0;
}

int jpc_bitstream_pending(jpc_bitstream_t *bs) {
  if (bs->openmode_ & JPC_BITSTREAM_WRITE) {
    return (bs->cnt_ < 8) ? 1 : 0;
  }
  return -1;
}
