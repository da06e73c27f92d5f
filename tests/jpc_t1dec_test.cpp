// Tier-1 decoding against a plain reference encoder written here from the
// coding rules: it keeps a significance map and derives every context from
// the neighbours directly, while the decoder under test updates packed state
// words incrementally. Each block is decoded from every prefix of its passes
// and must match the encoder's record of what a decoder knows at that point.
#include "jpc/jpc_t1dec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "jpc/jpc_bs.h"
#include "jpc/jpc_dec.h"
#include "jpc/jpc_mqenc.h"
#include "jpc/jpc_t1cod.h"
#include "zorvik/zor_seq.h"
#include "zorvik/zor_stream.h"

namespace {

struct Neighbour {
  int dx, dy, sig, sgn;
};
const Neighbour kNeighbours[8] = {
    {0, -1, JPC_T1F_NSIG, JPC_T1F_NSGN}, {1, 0, JPC_T1F_ESIG, JPC_T1F_ESGN},
    {0, 1, JPC_T1F_SSIG, JPC_T1F_SSGN},  {-1, 0, JPC_T1F_WSIG, JPC_T1F_WSGN},
    {1, -1, JPC_T1F_NESIG, 0},           {1, 1, JPC_T1F_SESIG, 0},
    {-1, 1, JPC_T1F_SWSIG, 0},           {-1, -1, JPC_T1F_NWSIG, 0},
};

struct Segment {
  int passno, numpasses, type;
  std::string bytes;
  int fillbits;  // raw segments: fill bits in the last byte
};

// What can go wrong on purpose at the end of the encoding.
enum Fault { kNone, kBadSegSym, kBadRawFill };

// V holds the values: int, or int64_t for blocks whose planes reach beyond
// 30 under an ROI shift.
template <typename V>
class RefEncoderT {
 public:
  RefEncoderT(int w, int h, int orient, int sty, const std::vector<V> &val)
      : w_(w),
        h_(h),
        orient_(orient),
        sty_(sty),
        val_(val),
        sig_(w * h),
        refined_(w * h),
        coded_(w * h),
        expect_(w * h) {}

  // Codes planes numbps - 1 down to 0; returns the segments and, per pass
  // count k (0 to all), the values a decoder of the first k passes knows.
  void encode(int numbps, Fault fault, std::vector<Segment> *segs,
              std::vector<std::vector<V>> *snaps) {
    out_ = zor_stream_memopen(nullptr, 0);
    mq_ = jpc_mqenc_create(JPC_CTX_COUNT, out_);
    jpc_mqenc_setctxs(mq_, JPC_CTX_COUNT, jpc_mqctxs);
    const int total = 1 + 3 * (numbps - 1);
    const bool lazy = sty_ & JPC_CBLKSTY_LAZY, termall = sty_ & JPC_CBLKSTY_TERMALL;
    snaps->push_back(expect_);
    int passno = 0;
    while (passno < total) {
      Segment seg;
      seg.passno = passno;
      seg.numpasses = jpc_segpasscnt(passno, 0, total, lazy, termall);
      seg.type = jpc_segtype(passno, 0, lazy);
      seg.fillbits = 0;
      int64_t start = zor_stream_tell(out_);
      if (seg.type == JPC_SEG_RAW) {
        raw_ = jpc_bitstream_sopen(out_, "w");
      } else {
        jpc_mqenc_init(mq_);
      }
      for (int i = 0; i < seg.numpasses; ++i, ++passno) {
        int bpno = numbps - 1 - (passno + 2) / 3;
        switch (jpc_passtype(passno)) {
          case JPC_PASS_SIG:
            sigpass(bpno);
            break;
          case JPC_PASS_REF:
            refpass(bpno);
            break;
          default:
            clnpass(bpno, fault == kBadSegSym && passno == total - 1);
        }
        if (sty_ & JPC_CBLKSTY_RESET) {
          jpc_mqenc_setctxs(mq_, JPC_CTX_COUNT, jpc_mqctxs);
        }
        snaps->push_back(expect_);
      }
      if (seg.type == JPC_SEG_RAW) {
        seg.fillbits = raw_->cnt_ > 0 && raw_->cnt_ < 8 ? raw_->cnt_ : 0;
        jpc_bitstream_outalign(raw_, (sty_ & JPC_CBLKSTY_PTERM) ? 0x2a : 0);
        jpc_bitstream_close(raw_);
        raw_ = nullptr;
      } else {
        jpc_mqenc_flush(mq_, (sty_ & JPC_CBLKSTY_PTERM) ? JPC_MQENC_PTERM : JPC_MQENC_DEFTERM);
      }
      seg.bytes.resize(static_cast<size_t>(zor_stream_tell(out_) - start));
      segs->push_back(seg);
    }
    // The segments lie end to end in the output.
    zor_stream_rewind(out_);
    for (Segment &seg : *segs) {
      zor_stream_read(out_, seg.bytes.data(), static_cast<int32_t>(seg.bytes.size()));
      if (fault == kBadRawFill && seg.fillbits > 0) {
        seg.bytes.back() = static_cast<char>(seg.bytes.back() | ((1 << seg.fillbits) - 1));
      }
    }
    jpc_mqenc_destroy(mq_);
    zor_stream_close(out_);
  }

 private:
  bool vcausal() const { return sty_ & JPC_CBLKSTY_VSC; }

  // The state word of (x, y) as the coding rules define it.
  int flagword(int x, int y) const {
    int f = 0;
    for (const Neighbour &n : kNeighbours) {
      int nx = x + n.dx, ny = y + n.dy;
      if (nx < 0 || ny < 0 || nx >= w_ || ny >= h_) continue;
      // Vertically causal: the stripe below is unknown to a stripe's last row.
      if (vcausal() && n.dy == 1 && y % 4 == 3) continue;
      if (!sig_[ny * w_ + nx]) continue;
      f |= n.sig;
      if (val_[ny * w_ + nx] < 0) f |= n.sgn;
    }
    return f;
  }
  int bit(int i, int bpno) const { return static_cast<int>((std::abs(val_[i]) >> bpno) & 1); }

  void put(int ctx, int b) {
    if (raw_) {
      jpc_bitstream_putbit(raw_, b);
    } else {
      jpc_mqenc_setcurctx(mq_, ctx);
      jpc_mqenc_putbit(mq_, b);
    }
  }
  void becomesig(int x, int y, int bpno) {
    int i = y * w_ + x;
    int f = flagword(x, y);
    int neg = val_[i] < 0;
    put(jpc_getscctxno(f), raw_ ? neg : neg ^ jpc_getspb(f));
    sig_[i] = 1;
    V mag = bpno > 0 ? V{3} << (bpno - 1) : V{1};
    expect_[i] = neg ? -mag : mag;
  }
  void zc(int x, int y, int bpno) {
    int i = y * w_ + x;
    int b = bit(i, bpno);
    put(jpc_getzcctxno(flagword(x, y), orient_), b);
    if (b) becomesig(x, y, bpno);
  }

  template <typename F>
  void scan(F f) {
    for (int y0 = 0; y0 < h_; y0 += 4)
      for (int x = 0; x < w_; ++x)
        for (int y = y0; y < y0 + 4 && y < h_; ++y) f(x, y);
  }

  void sigpass(int bpno) {
    scan([&](int x, int y) {
      int i = y * w_ + x;
      if (sig_[i] || !(flagword(x, y) & JPC_T1F_SIGMASK)) return;
      zc(x, y, bpno);
      coded_[i] = 1;
    });
  }
  void refpass(int bpno) {
    scan([&](int x, int y) {
      int i = y * w_ + x;
      if (!sig_[i] || coded_[i]) return;
      int ctx = refined_[i] ? 12 : ((flagword(x, y) & JPC_T1F_SIGMASK) ? 11 : 10);
      put(ctx, bit(i, bpno));
      refined_[i] = 1;
      V mag = ((std::abs(val_[i]) >> bpno) << bpno) + (bpno > 0 ? V{1} << (bpno - 1) : V{0});
      expect_[i] = val_[i] < 0 ? -mag : mag;
    });
  }
  void clnpass(int bpno, bool badsegsym) {
    for (int y0 = 0; y0 < h_; y0 += 4) {
      for (int x = 0; x < w_; ++x) {
        int y = y0;
        bool run = y0 + 4 <= h_;
        for (int k = 0; k < 4 && run; ++k) {
          int i = (y0 + k) * w_ + x;
          run = !sig_[i] && !coded_[i] && !(flagword(x, y0 + k) & JPC_T1F_SIGMASK);
        }
        if (run) {
          int r = 0;
          while (r < 4 && !bit((y0 + r) * w_ + x, bpno)) ++r;
          put(JPC_CTX_AGG, r < 4);
          if (r == 4) continue;
          put(JPC_CTX_UNI, r >> 1);
          put(JPC_CTX_UNI, r & 1);
          becomesig(x, y0 + r, bpno);
          y = y0 + r + 1;
        }
        for (; y < y0 + 4 && y < h_; ++y) {
          int i = y * w_ + x;
          if (!sig_[i] && !coded_[i]) zc(x, y, bpno);
        }
      }
    }
    if (sty_ & JPC_CBLKSTY_SEGSYM) {
      int sym = badsegsym ? 0xb : 0xa;
      for (int k = 3; k >= 0; --k) put(JPC_CTX_UNI, (sym >> k) & 1);
    }
    std::fill(coded_.begin(), coded_.end(), 0);
  }

  int w_, h_, orient_, sty_;
  std::vector<V> val_;
  std::vector<char> sig_, refined_, coded_;
  std::vector<V> expect_;
  zor_stream_t *out_ = nullptr;
  jpc_mqenc_t *mq_ = nullptr;
  jpc_bitstream_t *raw_ = nullptr;
};
using RefEncoder = RefEncoderT<int>;

// The decoder records one code block needs, with its values in a window of a
// larger array so that row strides differ from the block width.
class BlockDecoder {
 public:
  BlockDecoder(int w, int h, int orient, int numbps, int sty, int numimsbs) {
    parent_ = zor_matrix_create(h + 5, w + 7);
    zor_matrix_setall(parent_, 0);
    data_ = zor_matrix_create(0, 0);
    zor_matrix_bindsub(data_, parent_, 2, 3, h + 1, w + 2);
    ccp_ = {};
    ccp_.cblksty = static_cast<uint8_t>(sty);
    cp_ = {};
    cp_.numcomps = 1;
    cp_.ccps = &ccp_;
    tcomp_ = {};
    tile_ = {};
    tile_.cp = &cp_;
    tile_.tcomps = &tcomp_;
    dec_ = {};
    dec_.numcomps = 1;
    dec_.maxlyrs = -1;
    band_ = {};
    band_.orient = orient;
    band_.numbps = numbps + numimsbs;
    cblk_ = {};
    cblk_.data = data_;
    cblk_.numimsbs = numimsbs;
    cblk_.firstpassno = 3 * numimsbs;
    cblk_.numlenbits = 3;
  }
  ~BlockDecoder() {
    while (cblk_.segs.head) {
      jpc_dec_seg_t *seg = cblk_.segs.head;
      jpc_seglist_remove(&cblk_.segs, seg);
      jpc_seg_destroy(seg);
    }
    if (cblk_.mqdec) jpc_mqdec_destroy(cblk_.mqdec);
    if (cblk_.nulldec) jpc_bitstream_close(cblk_.nulldec);
    if (cblk_.flags) zor_matrix_destroy(cblk_.flags);
    zor_matrix_destroy(data_);
    zor_matrix_destroy(parent_);
  }

  void add(const Segment &s, int numpasses) {
    jpc_dec_seg_t *seg = jpc_seg_alloc();
    seg->passno = cblk_.firstpassno + s.passno;
    seg->numpasses = numpasses;
    seg->maxpasses = s.numpasses;
    seg->type = s.type;
    seg->lyrno = 0;
    seg->stream = zor_stream_memopen(nullptr, 0);
    zor_stream_write(seg->stream, s.bytes.data(), static_cast<int32_t>(s.bytes.size()));
    jpc_seglist_insert(&cblk_.segs, cblk_.segs.tail, seg);
  }
  int decode() { return jpc_dec_decodecblk(&dec_, &tile_, &tcomp_, &band_, &cblk_, 1, -1); }
  // The component's ROI shift, applied to the band in full.
  void set_roishift(int roishift) {
    ccp_.roishift = static_cast<uint8_t>(roishift);
    band_.roishift = roishift;
  }

  std::vector<int> values() const {
    std::vector<int> v;
    for (int r = 0; r < zor_matrix_numrows(data_); ++r)
      for (int c = 0; c < zor_matrix_numcols(data_); ++c) v.push_back(zor_matrix_get(data_, r, c));
    return v;
  }
  // Everything outside the window must stay untouched.
  bool border_clean() const {
    int64_t sum = 0;
    for (int r = 0; r < zor_matrix_numrows(parent_); ++r)
      for (int c = 0; c < zor_matrix_numcols(parent_); ++c)
        sum += zor_matrix_get(parent_, r, c) != 0;
    for (int v : values()) sum -= v != 0;
    return sum == 0;
  }

 private:
  zor_matrix_t *parent_, *data_;
  jpc_dec_ccp_t ccp_;
  jpc_dec_cp_t cp_;
  jpc_dec_tcomp_t tcomp_;
  jpc_dec_tile_t tile_;
  jpc_dec_t dec_;
  jpc_dec_band_t band_;
  jpc_dec_cblk_t cblk_;
};

struct Case {
  const char *name;
  int w, h, numbps, orient, sty;
  double density;  // share of non-zero values
  int numimsbs;
};

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

constexpr int kAll = 0x3f;
const Case kCases[] = {
    {"dense64", 64, 64, 9, JPC_TSFB_LL, 0, 0.9, 0},
    {"sparse64", 64, 64, 11, JPC_TSFB_HH, 0, 0.05, 0},
    {"fiverows", 7, 5, 6, JPC_TSFB_LH, 0, 0.5, 0},
    {"onesample", 1, 1, 5, JPC_TSFB_HL, 0, 1.0, 0},
    {"onerow", 33, 1, 7, JPC_TSFB_HL, 0, 0.6, 0},
    {"onecolumn", 1, 37, 7, JPC_TSFB_LH, 0, 0.6, 0},
    {"wide", 128, 6, 8, JPC_TSFB_HL, 0, 0.3, 0},
    {"missingplanes", 16, 12, 6, JPC_TSFB_HH, 0, 0.7, 2},
    {"lazy", 32, 32, 10, JPC_TSFB_HL, JPC_CBLKSTY_LAZY, 0.5, 0},
    {"lazypterm", 23, 17, 12, JPC_TSFB_LH, JPC_CBLKSTY_LAZY | JPC_CBLKSTY_PTERM, 0.5, 0},
    {"lazyoffset", 20, 20, 9, JPC_TSFB_HH, JPC_CBLKSTY_LAZY, 0.6, 1},
    {"reset", 32, 16, 8, JPC_TSFB_LL, JPC_CBLKSTY_RESET, 0.4, 0},
    {"termall", 16, 16, 8, JPC_TSFB_HH, JPC_CBLKSTY_TERMALL, 0.4, 0},
    {"vcausal", 24, 19, 8, JPC_TSFB_LH, JPC_CBLKSTY_VSC, 0.3, 0},
    {"segsym", 13, 9, 7, JPC_TSFB_HL, JPC_CBLKSTY_SEGSYM, 0.5, 0},
    {"pterm", 17, 13, 7, JPC_TSFB_LL, JPC_CBLKSTY_PTERM, 0.5, 0},
    {"everything", 32, 32, 12, JPC_TSFB_HH, kAll, 0.5, 0},
    {"highplanes", 8, 8, 30, JPC_TSFB_LL, 0, 0.8, 0},
};

std::vector<int> make_values(const Case &c, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> share(0.0, 1.0);
  std::uniform_int_distribution<int> plane(0, c.numbps - 1);
  std::vector<int> v(c.w * c.h);
  for (int &x : v) {
    if (share(rng) >= c.density) continue;
    // Magnitudes spread over all planes, so significance arrives late too.
    int top = plane(rng);
    int64_t mag = (int64_t{1} << top) | (rng() & ((int64_t{1} << top) - 1));
    x = static_cast<int>(rng() & 1 ? -mag : mag);
  }
  return v;
}

class T1Decode : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { jpc_initluts(); }
};

TEST_P(T1Decode, EveryPrefixOfPassesMatchesTheEncoder) {
  const Case &c = GetParam();
  std::vector<int> val = make_values(c, 1234u + static_cast<unsigned>(c.w * 97 + c.h));
  std::vector<Segment> segs;
  std::vector<std::vector<int>> snaps;
  RefEncoder(c.w, c.h, c.orient, c.sty, val).encode(c.numbps, kNone, &segs, &snaps);
  ASSERT_EQ(snaps.back(), val) << "reference encoder does not reach the exact values";
  const int total = static_cast<int>(snaps.size()) - 1;
  for (int k = 0; k <= total; ++k) {
    BlockDecoder dec(c.w, c.h, c.orient, c.numbps, c.sty, c.numimsbs);
    for (const Segment &s : segs) {
      if (s.passno >= k) break;
      dec.add(s, std::min(s.numpasses, k - s.passno));
    }
    ::testing::internal::CaptureStderr();
    int rc = dec.decode();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0) << "after " << k << " passes";
    // Cut segments carry no termination to check, so nothing is reported.
    EXPECT_EQ(err, "") << "after " << k << " passes";
    ASSERT_EQ(dec.values(), snaps[k]) << "after " << k << " of " << total << " passes";
    ASSERT_TRUE(dec.border_clean());
  }
}

INSTANTIATE_TEST_SUITE_P(Blocks, T1Decode, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Passes announced beyond the last bit-plane end the block without error.
TEST(T1DecodeEnd, PassesBeyondTheLastPlaneAreIgnored) {
  jpc_initluts();
  const Case c = {"", 9, 9, 4, JPC_TSFB_LL, 0, 0.8, 0};
  std::vector<int> val = make_values(c, 7);
  std::vector<Segment> segs;
  std::vector<std::vector<int>> snaps;
  RefEncoder(c.w, c.h, c.orient, c.sty, val).encode(c.numbps, kNone, &segs, &snaps);
  ASSERT_EQ(segs.size(), 1u);
  BlockDecoder dec(c.w, c.h, c.orient, c.numbps, c.sty, 0);
  dec.add(segs[0], segs[0].numpasses + 3);
  EXPECT_EQ(dec.decode(), 0);
  EXPECT_EQ(dec.values(), val);
}

// Damaged terminations are reported and decoding goes on.
TEST(T1DecodeWarnings, BadSegmentationSymbolAndFillBits) {
  jpc_initluts();
  struct W {
    int sty;
    Fault fault;
    const char *msg;
  };
  const W kWarnings[] = {
      {JPC_CBLKSTY_SEGSYM, kBadSegSym, "warning: bad segmentation symbol\n"},
      {JPC_CBLKSTY_LAZY | JPC_CBLKSTY_PTERM, kBadRawFill,
       "warning: bad termination pattern detected\n"},
  };
  for (const W &w : kWarnings) {
    const Case c = {"", 15, 11, 12, JPC_TSFB_HL, w.sty, 0.7, 0};
    std::vector<int> val = make_values(c, 99);
    std::vector<Segment> segs;
    std::vector<std::vector<int>> snaps;
    RefEncoder(c.w, c.h, c.orient, c.sty, val).encode(c.numbps, w.fault, &segs, &snaps);
    BlockDecoder dec(c.w, c.h, c.orient, c.numbps, c.sty, 0);
    for (const Segment &s : segs) dec.add(s, s.numpasses);
    ::testing::internal::CaptureStderr();
    int rc = dec.decode();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0);
    EXPECT_NE(err.find(w.msg), std::string::npos) << err;
    EXPECT_EQ(dec.values(), val);
  }
}

// Segments that cannot belong to the block fail it; a block lacking more
// bit-planes than its band has, outside what an ROI shift explains, draws a
// warning and decoding goes on.
TEST(T1DecodeFaults, ImpossibleSegmentsAndBitPlanes) {
  jpc_initluts();
  struct F {
    const char *name;
    int numbps, numimsbs, roishift;  // the band has numbps + numimsbs planes
    int type, passno;                // of the one segment, from the first pass
    int rc;
    const char *err;
  };
  const F kFaults[] = {
      {"segment of no known type", 4, 0, 0, 0, 0, -1, "coding pass failed passtype=-1 segtype=0\n"},
      {"segment before the first pass", 4, 1, 0, JPC_SEG_MQ, -1, -1,
       "coding pass failed passtype=-1 segtype=1\n"},
      {"more missing planes than the band has", -1, 3, 0, JPC_SEG_MQ, 0, 0,
       "warning: corrupt code stream\n"},
      // Its values are background beyond the band's planes, which the
      // block's ROI descaling drops.
      {"top plane between background and ROI", -1, 3, 10, JPC_SEG_MQ, 0, 0,
       "warning: corrupt code stream\nwarning: possibly corrupt code stream\n"},
      {"background block under an ROI shift", -1, 10, 10, JPC_SEG_MQ, 0, 0, ""},
      {"background block under the largest shift", -248, 258, 255, JPC_SEG_MQ, 0, 0, ""},
      // Values of bit-plane 62 still fit 64 bits; those of plane 63 do not.
      {"top plane 62 under an ROI shift", 12, 0, 51, JPC_SEG_MQ, 0, 0, ""},
      {"top plane 63 under an ROI shift", 12, 0, 52, JPC_SEG_MQ, 0, -1,
       "error: ROI shift of 52 needs 64 bit-planes in a code block; at most 63 can be decoded\n"},
  };
  for (const F &f : kFaults) {
    SCOPED_TRACE(f.name);
    BlockDecoder dec(6, 5, JPC_TSFB_LL, f.numbps, 0, f.numimsbs);
    dec.set_roishift(f.roishift);
    dec.add(Segment{f.passno, 1, f.type, "\x12\x34", 0}, 1);
    ::testing::internal::CaptureStderr();
    const int rc = dec.decode();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, f.rc);
    EXPECT_EQ(err, f.err);
  }
}

// ROI shifts: region coefficients are coded lifted by the shift, background
// ones as they are, so a block of both codes the band's planes plus the
// shift. At every prefix of its passes the decoder must hold what the
// encoder's record says a decoder knows, with the shift undone: a value of
// at least 2^roishift loses it, a smaller one is background. Blocks whose top
// plane lies above 30 take the 64-bit path.
struct RoiCase {
  const char *name;
  int w, h, orient, sty;
  int numbps;        // the band's magnitude bit-planes
  int roishift;
  double roishare;   // share of region coefficients (1: all, 0: none)
  int missing;       // top planes of the band the block's values leave empty
};

void PrintTo(const RoiCase &c, std::ostream *os) {
  *os << c.name;
}

const RoiCase kRoiCases[] = {
    {"shiftwithin32bits", 16, 16, JPC_TSFB_HL, 0, 10, 12, 0.5, 0},
    {"topplane30", 16, 12, JPC_TSFB_HH, 0, 12, 19, 0.5, 0},
    {"topplane31", 16, 12, JPC_TSFB_HH, 0, 12, 20, 0.5, 0},
    {"shift22at8bits", 32, 9, JPC_TSFB_LH, JPC_CBLKSTY_LAZY, 11, 22, 0.4, 1},
    {"shift37at16bits", 13, 11, JPC_TSFB_HL, kAll, 19, 37, 0.6, 2},
    {"topplane62", 8, 8, JPC_TSFB_LL, 0, 12, 51, 0.5, 0},
    {"regiononly", 20, 7, JPC_TSFB_LL, JPC_CBLKSTY_TERMALL, 10, 30, 1.0, 1},
    {"backgroundonly", 16, 16, JPC_TSFB_HH, 0, 12, 40, 0.0, 2},
};

class T1DecodeRoi : public ::testing::TestWithParam<RoiCase> {
 protected:
  void SetUp() override { jpc_initluts(); }
};

TEST_P(T1DecodeRoi, EveryPrefixOfPassesComesBackUnshifted) {
  const RoiCase &c = GetParam();
  std::mt19937 rng(77u + static_cast<unsigned>(c.roishift * 31 + c.numbps));
  std::uniform_real_distribution<double> share(0.0, 1.0);
  const int valplanes = c.numbps - c.missing;
  std::vector<int64_t> coded(static_cast<size_t>(c.w) * c.h);
  bool anyroi = false;
  for (int64_t &x : coded) {
    if (share(rng) >= 0.7) continue;
    const int top = static_cast<int>(rng() % static_cast<unsigned>(valplanes));
    int64_t mag = (int64_t{1} << top) | (rng() & ((int64_t{1} << top) - 1));
    if (share(rng) < c.roishare) {
      mag <<= c.roishift;
      anyroi = true;
    }
    x = rng() & 1 ? -mag : mag;
  }
  // The block's coded planes, and those of the band plus shift it lacks.
  const int planes = valplanes + (anyroi ? c.roishift : 0);
  const int numimsbs = c.numbps + c.roishift - planes;
  std::vector<Segment> segs;
  std::vector<std::vector<int64_t>> snaps;
  RefEncoderT<int64_t>(c.w, c.h, c.orient, c.sty, coded).encode(planes, kNone, &segs, &snaps);
  ASSERT_EQ(snaps.back(), coded);
  const int64_t thresh = int64_t{1} << c.roishift;
  auto unshifted = [&](const std::vector<int64_t> &v) {
    std::vector<int> out;
    for (int64_t x : v) {
      const int64_t mag = std::abs(x) >= thresh ? std::abs(x) >> c.roishift : std::abs(x);
      out.push_back(static_cast<int>(x < 0 ? -mag : mag));
    }
    return out;
  };
  const int total = static_cast<int>(snaps.size()) - 1;
  for (int k = 0; k <= total; ++k) {
    BlockDecoder dec(c.w, c.h, c.orient, c.numbps - numimsbs, c.sty, numimsbs);
    dec.set_roishift(c.roishift);
    for (const Segment &s : segs) {
      if (s.passno >= k) break;
      dec.add(s, std::min(s.numpasses, k - s.passno));
    }
    ::testing::internal::CaptureStderr();
    const int rc = dec.decode();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0) << "after " << k << " passes: " << err;
    EXPECT_EQ(err, "") << "after " << k << " passes";
    ASSERT_EQ(dec.values(), unshifted(snaps[k])) << "after " << k << " of " << total << " passes";
    ASSERT_TRUE(dec.border_clean());
  }
}

INSTANTIATE_TEST_SUITE_P(Blocks, T1DecodeRoi, ::testing::ValuesIn(kRoiCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Arbitrary bytes decode to something bounded by the block's bit-planes,
// whatever the segment layout, and never fail.
TEST(T1DecodeGarbage, RandomSegmentsStayInRange) {
  jpc_initluts();
  std::mt19937 rng(5);
  for (int sty : {0, JPC_CBLKSTY_LAZY, kAll}) {
    for (int trial = 0; trial < 20; ++trial) {
      const int numbps = 1 + static_cast<int>(rng() % 30);
      const int total = 1 + 3 * (numbps - 1) + static_cast<int>(rng() % 4);
      BlockDecoder dec(13, 10, static_cast<int>(rng() % 4), numbps, sty, 0);
      const bool lazy = sty & JPC_CBLKSTY_LAZY, termall = sty & JPC_CBLKSTY_TERMALL;
      for (int passno = 0; passno < total;) {
        Segment s;
        s.passno = passno;
        s.numpasses = jpc_segpasscnt(passno, 0, total, lazy, termall);
        s.type = jpc_segtype(passno, 0, lazy);
        s.bytes.resize(rng() % 40);
        for (char &b : s.bytes) b = static_cast<char>(rng() % 4 ? rng() : 0xff);
        dec.add(s, s.numpasses);
        passno += s.numpasses;
      }
      ::testing::internal::CaptureStderr();
      int rc = dec.decode();
      ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(rc, 0);
      for (int v : dec.values()) {
        ASSERT_LT(std::abs(static_cast<int64_t>(v)), int64_t{1} << numbps);
      }
    }
  }
}

// The same under ROI shifts, on both the 32-bit and the 64-bit path: once
// the shift is undone every value lies within the band's bit-planes, and
// background bits beyond them are dropped with a warning rather than kept.
TEST(T1DecodeGarbage, RandomSegmentsUnderRoiShiftsStayInRange) {
  jpc_initluts();
  std::mt19937 rng(11);
  for (int sty : {0, JPC_CBLKSTY_LAZY, kAll}) {
    for (int trial = 0; trial < 30; ++trial) {
      const int numbps = 1 + static_cast<int>(rng() % 31);
      const int roishift = 1 + static_cast<int>(rng() % static_cast<unsigned>(63 - numbps));
      const int planes = numbps + roishift;
      const int total = 1 + 3 * (planes - 1);
      BlockDecoder dec(11, 9, static_cast<int>(rng() % 4), numbps, sty, 0);
      dec.set_roishift(roishift);
      const bool lazy = sty & JPC_CBLKSTY_LAZY, termall = sty & JPC_CBLKSTY_TERMALL;
      for (int passno = 0; passno < total;) {
        Segment s;
        s.passno = passno;
        s.numpasses = jpc_segpasscnt(passno, 0, total, lazy, termall);
        s.type = jpc_segtype(passno, 0, lazy);
        s.bytes.resize(rng() % 40);
        for (char &b : s.bytes) b = static_cast<char>(rng() % 4 ? rng() : 0xff);
        dec.add(s, s.numpasses);
        passno += s.numpasses;
      }
      ::testing::internal::CaptureStderr();
      const int rc = dec.decode();
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(rc, 0) << err;
      // Damaged terminations draw their own warnings; nothing else is said.
      std::istringstream lines(err);
      for (std::string line; std::getline(lines, line);) {
        ASSERT_EQ(line.rfind("warning: ", 0), 0u) << err;
      }
      for (int v : dec.values()) {
        ASSERT_LT(std::abs(static_cast<int64_t>(v)), int64_t{1} << numbps);
      }
    }
  }
}

}  // namespace
