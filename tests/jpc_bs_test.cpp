/*
 * Exercises a bit-level reader and writer layered on a byte stream, in which the byte after 0xFF
 * carries a stuffed 0 and seven data bits. Writing tests fill a growable memory stream, close the
 * bit stream to flush its last byte, and only then look at the bytes; reading tests start from
 * given bytes. The byte stream outlives the bit stream on it, so its position and contents can be
 * checked before it is closed separately.
 */
#include "jpc/jpc_bs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "zorvik/zor_stream.h"

namespace {

std::string contents(zor_stream_t *s) {
  std::string bytes;
  zor_stream_rewind(s);
  // An int keeps a 0xFF byte, frequent in these streams, distinct from EOF.
  int c;
  while ((c = zor_stream_getc(s)) != EOF) bytes.push_back(static_cast<char>(c));
  return bytes;
}

// Writes fields of n bits through a fresh bit stream and returns the bytes.
std::string write_bits(const std::vector<std::pair<int, long>> &fields, int fill = -1) {
  zor_stream_t *s = zor_stream_memopen(nullptr, 0);
  jpc_bitstream_t *bs = jpc_bitstream_sopen(s, "w+");
  for (auto [n, v] : fields) EXPECT_EQ(jpc_bitstream_putbits(bs, n, v), 0);
  // A negative fill skips the explicit alignment, so that closing alone has to pad and emit the
  // last partial byte.
  if (fill >= 0) {
    EXPECT_EQ(jpc_bitstream_outalign(bs, fill), 0);
  }
  EXPECT_EQ(jpc_bitstream_close(bs), 0);
  std::string bytes = contents(s);
  zor_stream_close(s);
  return bytes;
}

// Writes the bytes to a memory stream and rewinds it, so that zor_stream_tell later counts the
// bytes consumed. The caller closes the stream.
zor_stream_t *reader_on(const std::string &bytes) {
  zor_stream_t *s = zor_stream_memopen(nullptr, 0);
  zor_stream_write(s, bytes.data(), static_cast<int32_t>(bytes.size()));
  zor_stream_rewind(s);
  return s;
}

TEST(BitStream, KnownLayouts) {
  struct Case {
    const char *name;
    std::vector<std::pair<int, long>> fields;
    int fill;
    std::string bytes;
  };
  // Expected bytes that contain a NUL need the explicit length, as a plain literal would stop
  // there. In the first case the ninth one follows the stuffed 0, giving 01 and six padding zeros,
  // 0x40. In the third, 101 is followed by the pattern's 01010, giving 10101010, 0xAA.
  const Case kCases[] = {
      {"nine ones: the byte after 0xFF starts with 0", {{8, 0xff}, {1, 1}}, -1, "\xff\x40"},
      {"0xFF then alignment emits a stuffed fill byte", {{8, 0xff}}, 0, std::string("\xff\x00", 2)},
      {"three bits padded with the pattern 0x2A", {{3, 5}}, 0x2a, "\xaa"},
      {"a whole byte is emitted at alignment", {{8, 0x5a}}, 0, "\x5a"},
      {"nothing written, nothing emitted", {}, 0, ""},
      {"fields across bytes", {{4, 0xa}, {12, 0x123}, {7, 0x7f}}, 0, "\xa1\x23\xfe"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_bits(c.fields, c.fill), c.bytes);
  }
}

TEST(BitStream, ReadsStuffedBytes) {
  // FF 7F: eight ones, the stuffed 0 skipped, seven more ones.
  zor_stream_t *s = reader_on("\xff\x7f");
  jpc_bitstream_t *bs = jpc_bitstream_sopen(s, "r");
  // Two bytes yield 15 bits, not 16; taking the last one must not set the end mark.
  EXPECT_EQ(jpc_bitstream_getbits(bs, 15), 0x7fff);
  EXPECT_FALSE(jpc_bitstream_eof(bs));
  EXPECT_EQ(jpc_bitstream_close(bs), 0);
  EXPECT_EQ(zor_stream_tell(s), 2);
  zor_stream_close(s);
}

TEST(BitStream, RandomFieldsRoundTrip) {
  // The fixed seed makes a failing trial repeatable.
  std::mt19937 rng(12345);
  for (int trial = 0; trial < 200; ++trial) {
    // Runs of ones are frequent so that many 0xFF bytes and stuffing occur;
    // an n of 0 marks an alignment point.
    std::vector<std::pair<int, long>> fields;
    int count = static_cast<int>(rng() % 60);
    for (int i = 0; i < count; ++i) {
      // Widths run from 0 to 31, so a value fits in 31 bits and the mask below never shifts by the
      // full width of a long.
      int n = static_cast<int>(rng() % 32);
      long v =
          (rng() % 3 == 0) ? static_cast<long>(rng() & 0x7fffffff) : static_cast<long>(0x7fffffff);
      // Cuts the value to its field, since the reader returns just n bits: with n = 3, 0x7fffffff
      // becomes 7.
      fields.emplace_back(n, n ? v & ((1L << n) - 1) : 0);
    }
    zor_stream_t *s = zor_stream_memopen(nullptr, 0);
    jpc_bitstream_t *bs = jpc_bitstream_sopen(s, "w");
    for (auto [n, v] : fields) {
      if (n == 0) {
        ASSERT_EQ(jpc_bitstream_outalign(bs, 0), 0);
      } else {
        ASSERT_EQ(jpc_bitstream_putbits(bs, n, v), 0);
      }
    }
    ASSERT_EQ(jpc_bitstream_close(bs), 0);
    std::string bytes = contents(s);
    zor_stream_close(s);
    // Stuffing keeps the top bit clear after 0xFF, so no such pair reaches 0xFF80 or above.
    // Writing the bound as i + 1 also copes with an empty string, where size() - 1 would wrap.
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
      if (static_cast<unsigned char>(bytes[i]) == 0xff) {
        ASSERT_LT(static_cast<unsigned char>(bytes[i + 1]), 0x80) << "at byte " << i;
      }
    }
    // Alignment adds a stuffed byte after a final 0xFF, so the output cannot end in one.
    ASSERT_NE(bytes.empty() ? 0 : static_cast<unsigned char>(bytes.back()), 0xff);

    s = reader_on(bytes);
    bs = jpc_bitstream_sopen(s, "r+");
    for (auto [n, v] : fields) {
      if (n == 0) {
        // The same alignment points are replayed with the fill of 0 used in writing, so all seven
        // mask bits can be compared. Two in a row are harmless: the second has nothing to skip.
        ASSERT_EQ(jpc_bitstream_inalign(bs, 0x7f, 0), 0);
      } else {
        ASSERT_EQ(jpc_bitstream_getbits(bs, n), v);
      }
    }
    EXPECT_FALSE(jpc_bitstream_eof(bs));
    ASSERT_EQ(jpc_bitstream_close(bs), 0);
    // Closing leaves the byte stream just past the bits' last byte.
    EXPECT_EQ(zor_stream_tell(s), static_cast<int64_t>(bytes.size()));
    zor_stream_close(s);
  }
}

// Past the end every bit reads 1; the mark is set by the first bit that has
// no data, never earlier, so a reader waiting for a 0 bit can stop there.
TEST(BitStream, EndOfData) {
  zor_stream_t *s = reader_on("\x80");
  jpc_bitstream_t *bs = jpc_bitstream_sopen(s, "r");
  EXPECT_EQ(jpc_bitstream_getbit(bs), 1);
  EXPECT_EQ(jpc_bitstream_getbits(bs, 7), 0);
  EXPECT_FALSE(jpc_bitstream_eof(bs));
  // The eight bits of 0x80 are used up, so this ninth read is the first without data.
  EXPECT_EQ(jpc_bitstream_getbit_func(bs), 1);
  EXPECT_TRUE(jpc_bitstream_eof(bs));
  EXPECT_EQ(jpc_bitstream_getbits(bs, 20), 0xfffff);
  EXPECT_TRUE(jpc_bitstream_eof(bs));
  jpc_bitstream_close(bs);
  zor_stream_close(s);
}

TEST(BitStream, PendingAndAlignmentState) {
  zor_stream_t *s = zor_stream_memopen(nullptr, 0);
  jpc_bitstream_t *bs = jpc_bitstream_sopen(s, "w");
  EXPECT_EQ(jpc_bitstream_pending(bs), 0);
  EXPECT_EQ(jpc_bitstream_needalign(bs), 0);
  ASSERT_EQ(jpc_bitstream_putbits(bs, 8, 0x12), 0);
  // The completed byte is held back until the next bit or the alignment.
  EXPECT_EQ(jpc_bitstream_pending(bs), 1);
  EXPECT_EQ(jpc_bitstream_needalign(bs), 1);
  EXPECT_EQ(zor_stream_tell(s), 0);
  ASSERT_EQ(jpc_bitstream_outalign(bs, 0), 0);
  EXPECT_EQ(jpc_bitstream_pending(bs), 0);
  EXPECT_EQ(zor_stream_tell(s), 1);
  // The put functions for a single bit return the bit written, hence 1 here, while putbits returns
  // 0 on success.
  ASSERT_EQ(jpc_bitstream_putbit_func(bs, 1), 1);
  EXPECT_EQ(jpc_bitstream_pending(bs), 1);
  EXPECT_EQ(jpc_bitstream_close(bs), 0);
  EXPECT_EQ(contents(s), "\x12\x80");
  zor_stream_close(s);

  s = reader_on("\x12");
  bs = jpc_bitstream_sopen(s, "r");
  // A reader has no pending output to report and answers -1.
  EXPECT_EQ(jpc_bitstream_pending(bs), -1);
  jpc_bitstream_getbits(bs, 3);
  EXPECT_EQ(jpc_bitstream_needalign(bs), 1);
  jpc_bitstream_getbits(bs, 5);
  // Eight bits read end the byte 0x12, which is not 0xFF, so no stuffed byte remains to be
  // skipped.
  EXPECT_EQ(jpc_bitstream_needalign(bs), 0);
  jpc_bitstream_close(bs);
  zor_stream_close(s);
}

TEST(BitStream, InputAlignmentChecksFill) {
  struct Case {
    const char *name;
    std::string bytes;
    int skip;  // bits read before aligning
    int want;
  };
  // The fill is compared from bit 6 of the pattern downwards: 0x2A is 0101010 in seven bits, so
  // four remaining bits must be 0101. A mismatch returns 1 but still moves past the byte, as the
  // position check shows.
  const Case kCases[] = {
      {"four fill bits 0101 match 0x2A", "\xa5", 4, 0},
      {"four fill bits 1111 do not", "\xaf", 4, 1},
      {"stuffed byte after 0xFF matches", std::string("\xff\x2a", 2), 8, 0},
      {"stuffed byte after 0xFF differs", std::string("\xff\x2b", 2), 8, 1},
      {"nothing to skip", "\xa5", 8, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    zor_stream_t *s = reader_on(c.bytes);
    jpc_bitstream_t *bs = jpc_bitstream_sopen(s, "r");
    jpc_bitstream_getbits(bs, c.skip);
    EXPECT_EQ(jpc_bitstream_inalign(bs, 0x7f, 0x2a), c.want);
    EXPECT_EQ(zor_stream_tell(s), static_cast<int64_t>(c.bytes.size()));
    jpc_bitstream_close(bs);
    zor_stream_close(s);
  }
}

TEST(BitStream, WriteFailureIsReported) {
  zor_stream_t *s = zor_stream_memopen(nullptr, 0);
  // Allows two bytes through, so that the third one written fails.
  zor_stream_setrwlimit(s, 2);
  jpc_bitstream_t *bs = jpc_bitstream_sopen(s, "w");
  // Bytes go out one bit late: the third byte's first bit emits the second.
  EXPECT_EQ(jpc_bitstream_putbits(bs, 16, 0x1234), 0);
  // Emits 0x34, the last byte within the limit, and leaves one bit in the third byte.
  EXPECT_EQ(jpc_bitstream_putbit(bs, 1), 1);
  // Seven of these bits complete the third byte; the eighth has to emit it and fails.
  EXPECT_EQ(jpc_bitstream_putbits(bs, 8, 0x56), -1);
  // Closing reports the failure too, so a caller that checks only the close still learns of it.
  EXPECT_EQ(jpc_bitstream_close(bs), -1);
  zor_stream_close(s);
}

}  // namespace
