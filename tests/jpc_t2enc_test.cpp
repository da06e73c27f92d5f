// Packet encoding and rate allocation on a hand-built tile: one component,
// one resolution level, one band and one precinct whose code blocks carry
// pass records as tier-1 would leave them. Expected packet headers are
// written out bit by bit.
#include "jpc/jpc_t2enc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jpc/jpc_bs.h"
#include "jpc/jpc_cs.h"
#include "jpc/jpc_enc.h"
#include "jpc/jpc_enc_rate.h"
#include "jpc/jpc_t1cod.h"
#include "jpc/jpc_tsfb.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_malloc.h"
#include "zorvik/zor_seq.h"
#include "zorvik/zor_stream.h"

namespace {

// A pass as the fixture describes it: where it ends, whether it ends a
// segment, and the distortion decrease up to it.
struct PassSpec {
  int32_t end;
  bool term;
  double cumwmsedec;
};

std::string readall(zor_stream_t *s) {
  std::string out;
  zor_stream_rewind(s);
  for (int c; (c = zor_stream_getc(s)) != EOF;) {
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Bytes from a string of '0' and '1' (spaces ignored), the last byte padded
// with 0 bits.
std::string bits(const std::string &text) {
  std::string out;
  int n = 0, acc = 0;
  for (char ch : text) {
    if (ch != '0' && ch != '1') {
      continue;
    }
    acc = (acc << 1) | (ch - '0');
    if (++n == 8) {
      out.push_back(static_cast<char>(acc));
      n = acc = 0;
    }
  }
  if (n) {
    out.push_back(static_cast<char>(acc << (8 - n)));
  }
  return out;
}

class Tile {
 public:
  // numcblks code blocks in one row, each with its passes; the band has
  // bandbps bit-planes, every block blockbps.
  Tile(const std::vector<std::vector<PassSpec>> &blocks, int numlyrs, int csty = 0, int bandbps = 5,
       int blockbps = 5) {
    const uint32_t n = static_cast<uint32_t>(blocks.size());
    data_ = zor_matrix_create(4, static_cast<int32_t>(4 * n));
    cblks_.resize(n);
    for (uint32_t k = 0; k < n; ++k) {
      jpc_enc_cblk_t *cblk = &cblks_[k];
      cblk->prc = &prc_;
      cblk->numbps = blockbps;
      cblk->stream = zor_stream_memopen(nullptr, 0);
      cblk->numpasses = static_cast<int32_t>(blocks[k].size());
      cblk->passes =
          static_cast<jpc_enc_pass_t *>(zor_calloc(blocks[k].size() + 1, sizeof(jpc_enc_pass_t)));
      int32_t start = 0;
      for (size_t i = 0; i < blocks[k].size(); ++i) {
        jpc_enc_pass_t *pass = &cblk->passes[i];
        pass->start = start;
        pass->end = blocks[k][i].end;
        pass->term = blocks[k][i].term;
        pass->type = JPC_SEG_MQ;
        pass->lyrno = -1;
        pass->cumwmsedec = blocks[k][i].cumwmsedec;
        start = pass->end;
      }
      // Each block's bytes are distinct: block k, byte i is 16 k + i.
      for (int32_t i = 0; i < start; ++i) {
        zor_stream_putc(cblk->stream, static_cast<int>((16 * k + static_cast<uint32_t>(i)) & 0x7f));
      }
    }
    prc_.tlx = prc_.tly = 0;
    prc_.brx = 4 * n;
    prc_.bry = 4;
    prc_.numhcblks = n;
    prc_.numvcblks = 1;
    prc_.numcblks = n;
    prc_.cblks = cblks_.data();
    prc_.band = &band_;
    prc_.incltree = jpc_tagtree_create(static_cast<int32_t>(n), 1);
    prc_.nlibtree = jpc_tagtree_create(static_cast<int32_t>(n), 1);
    prc_.savincltree = jpc_tagtree_create(static_cast<int32_t>(n), 1);
    prc_.savnlibtree = jpc_tagtree_create(static_cast<int32_t>(n), 1);
    band_.prcs = &prc_;
    band_.data = data_;
    band_.orient = JPC_TSFB_LL;
    band_.numbps = bandbps;
    band_.rlvl = &rlvl_;
    rlvl_.prcwidthexpn = rlvl_.prcheightexpn = 15;
    rlvl_.numhprcs = rlvl_.numvprcs = rlvl_.numprcs = 1;
    rlvl_.numbands = 1;
    rlvl_.bands = &band_;
    rlvl_.tcmpt = &tcmpt_;
    rlvl_.brx = 4 * n;
    rlvl_.bry = 4;
    tcmpt_.numrlvls = 1;
    tcmpt_.rlvls = &rlvl_;
    tcmpt_.tile = &tile_;
    tile_.brx = 4 * n;
    tile_.bry = 4;
    tile_.csty = static_cast<uint8_t>(csty);
    tile_.prg = JPC_PRG_LRCP;
    tile_.numlyrs = numlyrs;
    tile_.numtcmpts = 1;
    tile_.tcmpts = &tcmpt_;
    ccp_.sampgrdstepx = ccp_.sampgrdstepy = 1;
    cp_.numcmpts = 1;
    cp_.ccps = &ccp_;
    tile_.pi = jpc_enc_pi_create(&cp_, &tile_);
    enc_.cp = &cp_;
    enc_.curtile = &tile_;
    enc_.cstate = jpc_cstate_create();
    out_ = zor_stream_memopen(nullptr, 0);
    jpc_init_t2state(&enc_, 0);
  }
  ~Tile() {
    for (jpc_enc_cblk_t &cblk : cblks_) {
      zor_stream_close(cblk.stream);
      zor_free(cblk.passes);
    }
    jpc_tagtree_destroy(prc_.incltree);
    jpc_tagtree_destroy(prc_.nlibtree);
    jpc_tagtree_destroy(prc_.savincltree);
    jpc_tagtree_destroy(prc_.savnlibtree);
    jpc_pi_destroy(tile_.pi);
    jpc_cstate_destroy(enc_.cstate);
    zor_stream_close(out_);
    zor_matrix_destroy(data_);
  }
  Tile(const Tile &) = delete;
  Tile &operator=(const Tile &) = delete;

  // Gives passes [first, last) of block k to a layer.
  void assign(int k, int first, int last, int lyrno) {
    for (int i = first; i < last; ++i) {
      cblks_[k].passes[i].lyrno = lyrno;
    }
  }
  int packet(int lyrno) { return jpc_enc_encpkt(&enc_, out_, 0, 0, 0, lyrno); }
  std::string output() { return readall(out_); }
  // The bytes block k holds in [from, to).
  std::string body(int k, int from, int to) const {
    std::string s;
    for (int i = from; i < to; ++i) {
      s.push_back(static_cast<char>((16 * k + i) & 0x7f));
    }
    return s;
  }
  jpc_enc_cblk_t &cblk(int k) { return cblks_[k]; }
  jpc_enc_t *enc() { return &enc_; }
  zor_stream_t *out() { return out_; }

 private:
  zor_matrix_t *data_ = nullptr;
  std::vector<jpc_enc_cblk_t> cblks_;
  jpc_enc_prc_t prc_{};
  jpc_enc_band_t band_{};
  jpc_enc_rlvl_t rlvl_{};
  jpc_enc_tcmpt_t tcmpt_{};
  jpc_enc_tile_t tile_{};
  jpc_enc_ccp_t ccp_{};
  jpc_enc_cp_t cp_{};
  jpc_enc_t enc_{};
  zor_stream_t *out_ = nullptr;
};

// Read back through the bit reader, which undoes the stuffing after 0xff.
TEST(T2EncTest, NumberOfNewPassesCodes) {
  const struct {
    int n;
    const char *code;
  } kCases[] = {
      {1, "0"},
      {2, "10"},
      {3, "1100"},
      {5, "1110"},
      {6, "111100000"},
      {12, "111100110"},
      {36, "111111110"},
      {37, "1111111110000000"},
      {164, "1111111111111111"},
  };
  for (const auto &tc : kCases) {
    zor_stream_t *s = zor_stream_memopen(nullptr, 0);
    jpc_bitstream_t *bs = jpc_bitstream_sopen(s, "w");
    ASSERT_EQ(jpc_putnumnewpasses(bs, tc.n), 0);
    jpc_bitstream_close(bs);
    zor_stream_rewind(s);
    bs = jpc_bitstream_sopen(s, "r");
    std::string got;
    for (size_t i = 0; i < std::string(tc.code).size(); ++i) {
      got.push_back(static_cast<char>('0' + jpc_bitstream_getbit(bs)));
    }
    EXPECT_EQ(got, tc.code) << tc.n;
    jpc_bitstream_close(bs);
    zor_stream_close(s);
  }
  zor_stream_t *s = zor_stream_memopen(nullptr, 0);
  jpc_bitstream_t *bs = jpc_bitstream_sopen(s, "w");
  EXPECT_EQ(jpc_putnumnewpasses(bs, 0), -1);
  EXPECT_EQ(jpc_putnumnewpasses(bs, 165), -1);
  jpc_bitstream_close(bs);
  zor_stream_close(s);
}

TEST(T2EncTest, PacketHeaders) {
  struct Case {
    const char *what;
    std::vector<PassSpec> passes;
    int numpasses;  // given to layer 0
    int bandbps;
    const char *header;
    int bodylen;
  };
  const Case kCases[] = {
      {"not included", {{5, true, 1}}, 0, 5, "1 0", 0},
      // packet, inclusion, no missing plane, one pass, no Lblock increase,
      // length 5 in 3 bits.
      {"one pass of 5 bytes", {{5, true, 1}}, 1, 5, "1 1 1 0 0 101", 5},
      // Two missing planes: the tag tree says 0, 0, 1.
      {"missing bit-planes", {{5, true, 1}}, 1, 7, "1 1 001 0 0 101", 5},
      // 12 passes in one segment of 40 bytes: 3 + floorlog2(12) = 6 bits are
      // enough.
      {"twelve passes",
       {{3, false, 1},
        {6, false, 2},
        {9, false, 3},
        {12, false, 4},
        {15, false, 5},
        {18, false, 6},
        {21, false, 7},
        {24, false, 8},
        {27, false, 9},
        {30, false, 10},
        {33, false, 11},
        {40, true, 12}},
       12,
       5,
       "1 1 1 111100110 0 101000",
       40},
      // Two passes, 100 bytes: the length needs 7 bits, so Lblock grows by 3.
      {"longer length", {{60, false, 1}, {100, true, 2}}, 2, 5, "1 1 1 10 1110 1100100", 100},
      // Terminated passes are segments of their own, each with its length.
      {"two segments", {{9, true, 1}, {20, true, 2}}, 2, 5, "1 1 1 10 10 1001 1011", 20},
  };
  for (const Case &tc : kCases) {
    Tile tile({tc.passes}, 1, 0, tc.bandbps);
    tile.assign(0, 0, tc.numpasses, 0);
    ASSERT_EQ(tile.packet(0), 0) << tc.what;
    EXPECT_EQ(tile.output(), bits(tc.header) + tile.body(0, 0, tc.bodylen)) << tc.what;
  }
}

// A block included in layer 0 sends a single inclusion bit in layer 1; one
// first included in layer 1 goes through the tag tree.
TEST(T2EncTest, LaterLayers) {
  Tile tile({{{4, false, 1}, {7, true, 2}}, {{6, true, 1}}}, 2);
  tile.assign(0, 0, 1, 0);
  tile.assign(0, 1, 2, 1);
  tile.assign(1, 0, 1, 1);
  ASSERT_EQ(tile.packet(0), 0);
  // Layer 0: block 0 in (tree bits 1 1: root and leaf), no missing planes
  // (root and leaf again), one pass of 4 bytes; block 1 not yet (leaf bit 0).
  std::string want = bits("1 11 11 0 0 100 0") + tile.body(0, 0, 4);
  ASSERT_EQ(tile.packet(1), 0);
  // Layer 1: block 0 by one bit, one pass of 3 bytes; block 1 by the tree
  // (its leaf now says 1), no missing planes, one pass of 6 bytes.
  want += bits("1 1 0 0 011 1 1 0 0 110") + tile.body(0, 4, 7) + tile.body(1, 0, 6);
  EXPECT_EQ(tile.output(), want);
  EXPECT_EQ(tile.cblk(0).curpass, nullptr);
  EXPECT_EQ(tile.cblk(0).numencpasses, 2);
  EXPECT_EQ(tile.cblk(1).numencpasses, 1);
}

TEST(T2EncTest, PacketsWithMarkers) {
  Tile tile({{{3, true, 1}}}, 2, JPC_CSTY_SOP | JPC_CSTY_EPH);
  tile.assign(0, 0, 1, 0);
  ASSERT_EQ(jpc_enc_encpkts(tile.enc(), tile.out()), 0);
  std::string want = std::string("\xff\x91\x00\x04\x00\x00", 6) + bits("1 1 1 0 0 011") +
                     "\xff\x92" + tile.body(0, 0, 3) + std::string("\xff\x91\x00\x04\x00\x01", 6) +
                     bits("1 0") + "\xff\x92";
  EXPECT_EQ(tile.output(), want);
}

// Writing a trial layer between save and restore leaves nothing behind: the
// same packet comes out again.
TEST(T2EncTest, SaveAndRestoreUndoATrial) {
  Tile tile({{{4, false, 1}, {9, true, 2}}, {{6, true, 1}}}, 2);
  tile.assign(0, 0, 1, 0);
  ASSERT_EQ(tile.packet(0), 0);
  tile.assign(0, 1, 2, 1);
  tile.assign(1, 0, 1, 1);
  const int64_t mark = zor_stream_tell(tile.out());
  jpc_save_t2state(tile.enc());
  ASSERT_EQ(tile.packet(1), 0);
  const std::string first = tile.output().substr(mark);
  jpc_restore_t2state(tile.enc());
  EXPECT_EQ(tile.cblk(0).curpass, &tile.cblk(0).passes[1]);
  EXPECT_EQ(tile.cblk(0).numencpasses, 1);
  EXPECT_EQ(tile.cblk(1).numencpasses, 0);
  zor_stream_seek(tile.out(), mark, SEEK_SET);
  ASSERT_EQ(tile.packet(1), 0);
  EXPECT_EQ(tile.output().substr(mark), first);
}

TEST(RateTest, ConvexHullSlopes) {
  struct Case {
    std::vector<PassSpec> passes;
    std::vector<double> slopes;
  };
  const Case kCases[] = {
      // The second pass is steeper than the first, which leaves the hull.
      {{{10, false, 50}, {20, false, 120}, {30, true, 140}}, {0, 6, 2}},
      {{{10, false, 100}, {20, false, 150}, {40, true, 170}}, {10, 5, 1}},
      // No decrease: -1.0; a pass without bytes drops the hull point before.
      {{{10, false, 0}, {20, false, 40}, {20, false, 60}, {30, true, 70}}, {-1, 0, 3, 1}},
  };
  for (const Case &tc : kCases) {
    Tile tile({tc.passes}, 1);
    calcrdslopes(&tile.cblk(0));
    for (size_t i = 0; i < tc.slopes.size(); ++i) {
      EXPECT_DOUBLE_EQ(tile.cblk(0).passes[i].rdslope, tc.slopes[i]) << i;
    }
  }
}

// Three blocks whose passes lower the distortion at different slopes.
std::vector<std::vector<PassSpec>> blocks() {
  return {
      {{20, false, 400}, {40, false, 600}, {70, true, 660}},
      {{10, false, 300}, {30, false, 380}, {60, false, 420}, {90, true, 430}},
      {{15, false, 0}, {30, true, 0}},  // lowers nothing
  };
}

TEST(RateTest, LayersTakeThePassesTheirBudgetsAllow) {
  struct Case {
    std::vector<uint32_t> budgets;
    // Per block, the layer of each pass.
    std::vector<std::vector<int>> layers;
    bool empty;  // the warning about an empty layer
  };
  const Case kCases[] = {
      {{JPC_ENC_NOLIMIT}, {{0, 0, 0}, {0, 0, 0, 0}, {0, 0}}, false},
      {{0}, {{-1, -1, -1}, {-1, -1, -1, -1}, {-1, -1}}, true},
      // Slopes: block 0 20, 10, 2; block 1 30, 4, 1.33, 0.33. 70 bytes hold
      // the passes down to slope 10 (50 bytes) and the header, not those
      // down to 4 (70 bytes); the rest goes into the unlimited last layer.
      {{70, JPC_ENC_NOLIMIT}, {{0, 0, 1}, {0, 1, 1, 1}, {1, 1}}, false},
      // A budget below its predecessor's is raised to it.
      {{70, 10, JPC_ENC_NOLIMIT}, {{0, 0, 2}, {0, 2, 2, 2}, {2, 2}}, false},
      // 120 bytes add slopes 4 and 2 (107 bytes with headers), not 1.33 (137).
      // 300 bytes take the rest, down to the smallest slope; passes that
      // lower nothing stay out of budgeted layers.
      {{70, 120, 300}, {{0, 0, 1}, {0, 1, 2, 2}, {-1, -1}}, false},
  };
  for (const Case &tc : kCases) {
    const int numlyrs = static_cast<int>(tc.budgets.size());
    Tile tile(blocks(), numlyrs);
    std::vector<uint32_t> budgets = tc.budgets;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(rateallocate(tile.enc(), numlyrs, budgets.data()), 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("warning: empty layer generated\n") != std::string::npos, tc.empty) << err;
    for (size_t k = 0; k < tc.layers.size(); ++k) {
      for (size_t i = 0; i < tc.layers[k].size(); ++i) {
        EXPECT_EQ(tile.cblk(static_cast<int>(k)).passes[i].lyrno, tc.layers[k][i])
            << "budgets " << tc.budgets[0] << " block " << k << " pass " << i;
      }
    }
    // The final packets fit every budgeted layer.
    ASSERT_EQ(jpc_enc_encpkts(tile.enc(), tile.out()), 0);
    if (tc.budgets.back() != JPC_ENC_NOLIMIT && !tc.empty) {
      EXPECT_LE(tile.output().size(), tc.budgets.back());
    }
  }
}

}  // namespace
