#include "jpc/jpc_tagtree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "jpc/jpc_bs.h"
#include "zorvik/zor_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs a sequence of encodes on a fresh bit stream and returns the bytes,
// the last one completed with the fill 0111111 so that a missing or extra
// bit changes the result.
Bytes written(const std::function<void(jpc_bitstream_t *)> &body) {
  zor_stream_t *s = zor_stream_memopen(nullptr, 0);
  jpc_bitstream_t *bs = jpc_bitstream_sopen(s, "w");
  body(bs);
  EXPECT_EQ(jpc_bitstream_outalign(bs, 0x3f), 0);
  EXPECT_EQ(jpc_bitstream_close(bs), 0);
  zor_stream_flush(s);
  zor_stream_rewind(s);
  Bytes out;
  for (int c; (c = zor_stream_getc(s)) != EOF;) out.push_back(static_cast<uint8_t>(c));
  zor_stream_close(s);
  return out;
}

// The bytes a bit string becomes under the same fill (no 0xff among them).
Bytes bits(std::string b) {
  if (b.size() % 8) b += std::string("0111111").substr(0, 8 - b.size() % 8);
  Bytes out;
  for (size_t i = 0; i < b.size(); i += 8) out.push_back(std::stoi(b.substr(i, 8), nullptr, 2));
  return out;
}

TEST(TagTree, Shapes) {
  struct Case {
    int32_t w, h, numnodes;
  };
  const Case cases[] = {{1, 1, 1},
                        {3, 2, 9},
                        {5, 1, 11},
                        {1, 5, 11},
                        {2, 1, 3},
                        {4, 4, 21},
                        {16, 9, 144 + 40 + 12 + 4 + 1}};
  for (const Case &c : cases) {
    jpc_tagtree_t *t = jpc_tagtree_create(c.w, c.h);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->numnodes_, c.numnodes) << c.w << "x" << c.h;
    jpc_tagtreenode_t *root = &t->nodes_[t->numnodes_ - 1];
    EXPECT_EQ(root->parent_, nullptr);
    // Every node reaches the root; every leaf's ancestors are the nodes
    // covering it at each level.
    for (int32_t y = 0; y < c.h; ++y) {
      for (int32_t x = 0; x < c.w; ++x) {
        jpc_tagtreenode_t *node = jpc_tagtree_getleaf(t, y * c.w + x);
        int32_t lw = c.w, lh = c.h, lx = x, ly = y;
        jpc_tagtreenode_t *level = t->nodes_;
        while (node != root) {
          EXPECT_EQ(node, &level[ly * lw + lx]);
          level += lw * lh;
          lw = (lw + 1) / 2;
          lh = (lh + 1) / 2;
          lx /= 2;
          ly /= 2;
          node = node->parent_;
        }
      }
    }
    jpc_tagtree_destroy(t);
  }
  jpc_tagtree_t *t = jpc_tagtree_create(3, 2);
  EXPECT_EQ(t->nodes_[5].parent_, &t->nodes_[7]);
  EXPECT_EQ(t->nodes_[7].parent_, &t->nodes_[8]);
  jpc_tagtree_destroy(t);
  // A node count that does not fit 32 bits is refused, not wrapped.
  EXPECT_EQ(jpc_tagtree_create(INT32_MAX, INT32_MAX), nullptr);
}

TEST(TagTree, EncodedBits) {
  jpc_tagtree_t *t = jpc_tagtree_create(1, 1);
  jpc_tagtree_setvalue(t, jpc_tagtree_getleaf(t, 0), 3);
  EXPECT_EQ(written([&](jpc_bitstream_t *bs) {
              EXPECT_EQ(jpc_tagtree_encode(t, jpc_tagtree_getleaf(t, 0), 4, bs), 1);
              // Already known: nothing more to send.
              EXPECT_EQ(jpc_tagtree_encode(t, jpc_tagtree_getleaf(t, 0), 9, bs), 1);
            }),
            bits("0001"));
  jpc_tagtree_destroy(t);

  t = jpc_tagtree_create(2, 1);
  jpc_tagtree_setvalue(t, jpc_tagtree_getleaf(t, 0), 1);
  jpc_tagtree_setvalue(t, jpc_tagtree_getleaf(t, 1), 2);
  EXPECT_EQ(t->nodes_[2].value_, 1);
  EXPECT_EQ(written([&](jpc_bitstream_t *bs) {
              EXPECT_EQ(jpc_tagtree_encode(t, jpc_tagtree_getleaf(t, 0), 3, bs), 1);
              EXPECT_EQ(jpc_tagtree_encode(t, jpc_tagtree_getleaf(t, 1), 3, bs), 1);
            }),
            bits("011"
                 "01"));
  // A larger value changes nothing.
  jpc_tagtree_setvalue(t, jpc_tagtree_getleaf(t, 0), 7);
  EXPECT_EQ(t->nodes_[0].value_, 1);
  jpc_tagtree_destroy(t);

  // No value set: the root's zeros are sent once for all leaves.
  t = jpc_tagtree_create(3, 2);
  EXPECT_EQ(written([&](jpc_bitstream_t *bs) {
              EXPECT_EQ(jpc_tagtree_encode(t, jpc_tagtree_getleaf(t, 4), 5, bs), 0);
              EXPECT_EQ(jpc_tagtree_encode(t, jpc_tagtree_getleaf(t, 1), 5, bs), 0);
            }),
            bits("00000"));
  jpc_tagtree_destroy(t);
}

// Encodes values layer by layer against rising thresholds, the way packet
// headers use the inclusion and bit-plane trees, and decodes the same calls.
TEST(TagTree, RoundTrip) {
  struct Case {
    int32_t w, h, maxval, layers;
  };
  const Case cases[] = {{1, 1, 6, 8},  {1, 7, 3, 5},  {7, 1, 9, 12},  {3, 2, 4, 6},
                        {5, 5, 12, 4}, {16, 9, 5, 7}, {33, 17, 20, 3}};
  std::mt19937 rng(7);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    int32_t n = c.w * c.h;
    std::uniform_int_distribution<int32_t> pick(0, c.maxval);
    std::vector<int32_t> values(n);
    for (auto &v : values) v = pick(rng);

    jpc_tagtree_t *enc = jpc_tagtree_create(c.w, c.h);
    for (int32_t i = 0; i < n; ++i)
      jpc_tagtree_setvalue(enc, jpc_tagtree_getleaf(enc, i), values[i]);
    std::vector<int> results;
    zor_stream_t *s = zor_stream_memopen(nullptr, 0);
    for (int32_t layer = 0; layer < c.layers; ++layer) {
      jpc_bitstream_t *bs = jpc_bitstream_sopen(s, "w");
      for (int32_t i = 0; i < n; ++i) {
        results.push_back(jpc_tagtree_encode(enc, jpc_tagtree_getleaf(enc, i), layer + 1, bs));
      }
      EXPECT_EQ(jpc_bitstream_close(bs), 0);
    }
    // The values themselves, as the bit-plane tree sends them: rising
    // thresholds on one leaf until it reports the value.
    jpc_tagtree_t *enc2 = jpc_tagtree_create(c.w, c.h);
    for (int32_t i = 0; i < n; ++i)
      jpc_tagtree_setvalue(enc2, jpc_tagtree_getleaf(enc2, i), values[i]);
    jpc_bitstream_t *bs = jpc_bitstream_sopen(s, "w");
    for (int32_t i = 0; i < n; ++i) {
      for (int32_t thr = 1; jpc_tagtree_encode(enc2, jpc_tagtree_getleaf(enc2, i), thr, bs) == 0;) {
        ++thr;
      }
    }
    EXPECT_EQ(jpc_bitstream_close(bs), 0);
    zor_stream_flush(s);
    zor_stream_rewind(s);

    jpc_tagtree_t *dec = jpc_tagtree_create(c.w, c.h);
    size_t k = 0;
    for (int32_t layer = 0; layer < c.layers; ++layer) {
      bs = jpc_bitstream_sopen(s, "r");
      for (int32_t i = 0; i < n; ++i, ++k) {
        int r = jpc_tagtree_decode(dec, jpc_tagtree_getleaf(dec, i), layer + 1, bs);
        ASSERT_EQ(r, results[k]) << "layer " << layer << " leaf " << i;
        ASSERT_EQ(r, values[i] <= layer ? 1 : 0);
        if (r) {
          ASSERT_EQ(dec->nodes_[i].value_, values[i]);
        }
      }
      EXPECT_EQ(jpc_bitstream_close(bs), 0);
    }
    jpc_tagtree_t *dec2 = jpc_tagtree_create(c.w, c.h);
    bs = jpc_bitstream_sopen(s, "r");
    for (int32_t i = 0; i < n; ++i) {
      int32_t thr = 1;
      while (jpc_tagtree_decode(dec2, jpc_tagtree_getleaf(dec2, i), thr, bs) == 0) ++thr;
      ASSERT_EQ(thr - 1, values[i]) << "leaf " << i;
    }
    EXPECT_FALSE(jpc_bitstream_eof(bs));
    jpc_bitstream_close(bs);
    zor_stream_close(s);
    for (jpc_tagtree_t *t : {enc, enc2, dec, dec2}) jpc_tagtree_destroy(t);
  }
}

// Saving and restoring around a trial encoding leaves the tree as if the
// trial had not happened.
TEST(TagTree, CopyRestoresState) {
  jpc_tagtree_t *t = jpc_tagtree_create(4, 3);
  jpc_tagtree_t *saved = jpc_tagtree_create(4, 3);
  for (int32_t i = 0; i < 12; ++i) jpc_tagtree_setvalue(t, jpc_tagtree_getleaf(t, i), (i * 5) % 7);
  auto layer = [&](int32_t thr) {
    return written([&](jpc_bitstream_t *bs) {
      for (int32_t i = 0; i < 12; ++i) jpc_tagtree_encode(t, jpc_tagtree_getleaf(t, i), thr, bs);
    });
  };
  Bytes zeroth = layer(1);
  jpc_tagtree_copy(saved, t);
  Bytes first = layer(3);
  jpc_tagtree_copy(t, saved);
  EXPECT_EQ(layer(3), first);
  // Reset forgets everything: the same values cost the same bits again.
  jpc_tagtree_reset(t);
  for (int32_t i = 0; i < 12; ++i) jpc_tagtree_setvalue(t, jpc_tagtree_getleaf(t, i), (i * 5) % 7);
  EXPECT_EQ(layer(1), zeroth);
  jpc_tagtree_destroy(t);
  jpc_tagtree_destroy(saved);
}

// A refused byte fails the encoding at once; the node does not record the
// bound whose bits were lost.
TEST(TagTree, EncodeWriteFailure) {
  jpc_tagtree_t *t = jpc_tagtree_create(1, 1);
  jpc_tagtree_setvalue(t, jpc_tagtree_getleaf(t, 0), 20);
  zor_stream_t *s = zor_stream_memopen(nullptr, 0);
  // The first byte goes out when the ninth bit arrives, the second (refused)
  // with the seventeenth.
  zor_stream_setrwlimit(s, 1);
  jpc_bitstream_t *bs = jpc_bitstream_sopen(s, "w");
  EXPECT_EQ(jpc_tagtree_encode(t, jpc_tagtree_getleaf(t, 0), 21, bs), -1);
  EXPECT_EQ(t->nodes_[0].low_, 0);
  EXPECT_EQ(t->nodes_[0].known_, 0);
  jpc_bitstream_close(bs);
  zor_stream_close(s);
  jpc_tagtree_destroy(t);
}

// At the end of the data the bit reader yields 1 bits: decoding stops at the
// current bound instead of failing or looping to the threshold.
TEST(TagTree, DecodeAtEndOfData) {
  static char empty[1];
  zor_stream_t *s = zor_stream_memopen(empty, 0);
  jpc_bitstream_t *bs = jpc_bitstream_sopen(s, "r");
  jpc_tagtree_t *t = jpc_tagtree_create(5, 3);
  for (int32_t i = 0; i < 15; ++i) {
    EXPECT_EQ(jpc_tagtree_decode(t, jpc_tagtree_getleaf(t, i), INT32_MAX, bs), 1);
    EXPECT_EQ(t->nodes_[i].value_, 0);
  }
  EXPECT_TRUE(jpc_bitstream_eof(bs));
  jpc_bitstream_close(bs);
  zor_stream_close(s);

  // A header cut short after a few zero bits.
  Bytes cut = {0x00};
  s = zor_stream_memopen(reinterpret_cast<char *>(cut.data()), 1);
  bs = jpc_bitstream_sopen(s, "r");
  jpc_tagtree_reset(t);
  EXPECT_EQ(jpc_tagtree_decode(t, jpc_tagtree_getleaf(t, 14), 1000, bs), 1);
  EXPECT_EQ(t->nodes_[14].value_, 8);
  jpc_bitstream_close(bs);
  zor_stream_close(s);
  jpc_tagtree_destroy(t);
}

}  // namespace
