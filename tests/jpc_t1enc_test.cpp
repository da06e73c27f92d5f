// Tier-1 encoding against two decoders: a plain reference written here from
// the coding rules, which keeps the significance of every sample in its own
// array and derives each context from the neighbours directly, and the
// library's tier-1 decoding passes. Every block is decoded again from each of
// its truncation points, for every combination of code-block style flags.
#include "jpc/jpc_t1enc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "jpc/jpc_bs.h"
#include "jpc/jpc_cs.h"
#include "jpc/jpc_enc.h"
#include "jpc/jpc_mqdec.h"
#include "jpc/jpc_t1cod.h"
#include "jpc/jpc_t1dec.h"
#include "jpc/jpc_tsfb.h"
#include "refmq.h"
#include "zorvik/zor_malloc.h"
#include "zorvik/zor_seq.h"
#include "zorvik/zor_stream.h"

namespace {

// A neighbour's offset, the flag bit for its being significant and the sign bit added when it is
// negative. The diagonals carry sgn 0 because sign coding looks only at horizontal and vertical
// neighbours.
struct Neighbour {
  int dx, dy, sig, sgn;
};
const Neighbour kNeighbours[8] = {
    {0, -1, JPC_T1F_NSIG, JPC_T1F_NSGN}, {1, 0, JPC_T1F_ESIG, JPC_T1F_ESGN},
    {0, 1, JPC_T1F_SSIG, JPC_T1F_SSGN},  {-1, 0, JPC_T1F_WSIG, JPC_T1F_WSGN},
    {1, -1, JPC_T1F_NESIG, 0},           {1, 1, JPC_T1F_SESIG, 0},
    {-1, 1, JPC_T1F_SWSIG, 0},           {-1, -1, JPC_T1F_NWSIG, 0},
};

// Decodes the first numpasses passes of a block from the bytes the encoder
// produced, cut at the last pass's truncation point. Segments start after
// each terminated pass, as a decoder learns from the code-block style. With
// library set, the passes are the library decoder's.
class RefDecoder {
 public:
  // The vectors start as all false or zero, one entry per sample in row order. The flag matrix has
  // two extra rows and columns as a border. A non-null data_ is what later selects the library's
  // passes.
  RefDecoder(int w, int h, int orient, int sty, bool library)
      : w_(w),
        h_(h),
        orient_(orient),
        sty_(sty),
        sig_(w * h),
        neg_(w * h),
        mag_(w * h),
        refined_(w * h),
        visited_(w * h) {
    if (library) {
      flags_ = zor_matrix_create(h + 2, w + 2);
      data_ = zor_matrix_create(h, w);
    }
  }
  ~RefDecoder() {
    zor_matrix_destroy(flags_);
    zor_matrix_destroy(data_);
  }
  RefDecoder(const RefDecoder &) = delete;
  RefDecoder &operator=(const RefDecoder &) = delete;

  // False when a segmentation symbol is wrong.
  bool decode(const std::string &bytes, const jpc_enc_pass_t *passes, int numpasses, int numbps) {
    // numpasses must be at least 1, since the last pass supplies the cut.
    const int32_t cut = passes[numpasses - 1].end;
    // One MQ decoder serves all arithmetic segments. Its contexts are loaded once here, and after
    // that only the reset style reloads them.
    jpc_mqdec_t *mq = jpc_mqdec_create(JPC_CTX_COUNT, nullptr);
    jpc_mqdec_setctxs(mq, JPC_CTX_COUNT, jpc_mqctxs);
    bool ok = true;
    int32_t segstart = 0;
    zor_stream_t *seg = nullptr;
    jpc_bitstream_t *raw = nullptr;
    for (int k = 0; k < numpasses; ++k) {
      if (!seg) {
        // A segment runs to its terminated pass, or to the cut.
        int last = k;
        // With the pass pattern mmmmmmmmmMrRM, numpasses 11 and k 10, the search stops at pass 10,
        // which is not terminated, so the segment runs to the cut. With numpasses 13 it goes on to
        // pass 11 and uses that pass's end.
        while (last < numpasses - 1 && !passes[last].term) {
          ++last;
        }
        int32_t segend = passes[last].term ? passes[last].end : cut;
        std::string part = bytes.substr(segstart, segend - segstart);
        seg = zor_stream_memopen(nullptr, 0);
        zor_stream_write(seg, part.data(), static_cast<int32_t>(part.size()));
        zor_stream_rewind(seg);
        if (passes[k].type == JPC_SEG_RAW) {
          raw = jpc_bitstream_sopen(seg, "r");
        } else {
          jpc_mqdec_setinput(mq, seg);
          jpc_mqdec_init(mq);
        }
      }
      // The top plane has only a cleanup pass, so passes group as 0, then 1 to 3, then 4 to 6.
      // With numbps 5, pass 0 gives plane 4, passes 1 to 3 plane 3 and pass 4 plane 2.
      int bp = numbps - 1 - (k + 2) / 3;
      if (data_) {
        // The library's passes take the bit position in the coefficient.
        const int vc = (sty_ & JPC_CBLKSTY_VSC) != 0;
        switch (k % 3) {
          case 0:
            dec_clnpass(mq, bp + 6, orient_, vc, (sty_ & JPC_CBLKSTY_SEGSYM) != 0, flags_, data_);
            break;
          case 1:
            if (raw) {
              dec_rawsigpass(raw, bp + 6, vc, flags_, data_);
            } else {
              dec_sigpass(mq, bp + 6, orient_, vc, flags_, data_);
            }
            break;
          default:
            if (raw) {
              dec_rawrefpass(raw, bp + 6, flags_, data_);
            } else {
              dec_refpass(mq, bp + 6, flags_, data_);
            }
            break;
        }
      } else {
        switch (k % 3) {
          case 0:
            // The pass stands before && ok so that it still runs, and consumes its bits, after an
            // earlier symbol was wrong.
            ok = clnpass(mq, bp) && ok;
            break;
          case 1:
            sigpass(mq, raw, bp);
            break;
          default:
            refpass(mq, raw, bp);
            break;
        }
      }
      // Raw passes use no contexts, so only arithmetic passes are followed by a reload.
      if ((sty_ & JPC_CBLKSTY_RESET) && passes[k].type == JPC_SEG_MQ) {
        jpc_mqdec_setctxs(mq, JPC_CTX_COUNT, jpc_mqctxs);
      }
      if (passes[k].term) {
        // The bit reader goes before the stream it reads from. Clearing seg afterwards makes the
        // next pass open a new segment at this pass's end.
        if (raw) {
          jpc_bitstream_close(raw);
          raw = nullptr;
        }
        zor_stream_close(seg);
        seg = nullptr;
        segstart = passes[k].end;
      }
    }
    if (raw) {
      jpc_bitstream_close(raw);
    }
    if (seg) {
      zor_stream_close(seg);
    }
    jpc_mqdec_destroy(mq);
    return ok;
  }

  // The value decoded so far, in the coefficients' units (6 fraction bits):
  // its magnitude bits from the lowest decoded plane up are exact.
  int32_t value(int x, int y) const {
    if (data_) {
      return zor_matrix_get(data_, y, x);
    }
    int i = y * w_ + x;
    int32_t v = static_cast<int32_t>(mag_[i] << 6);
    return neg_[i] ? -v : v;
  }
  bool significant(int x, int y) const { return data_ ? value(x, y) != 0 : sig_[y * w_ + x]; }

 private:
  // The state word the rules define for (x, y): neighbours outside the block
  // and, in vertically causal mode, below the stripe count as insignificant.
  int flagsof(int x, int y) const {
    int f = 0;
    for (const Neighbour &n : kNeighbours) {
      int nx = x + n.dx, ny = y + n.dy;
      if (nx < 0 || ny < 0 || nx >= w_ || ny >= h_) {
        continue;
      }
      if ((sty_ & JPC_CBLKSTY_VSC) && n.dy > 0 && (y % 4) == 3) {
        continue;
      }
      if (sig_[ny * w_ + nx]) {
        f |= n.sig;
        if (neg_[ny * w_ + nx]) {
          f |= n.sgn;
        }
      }
    }
    return f;
  }

  int getbit(jpc_mqdec_t *mq, int ctx) {
    jpc_mqdec_setcurctx(mq, ctx);
    return jpc_mqdec_getbit(mq);
  }

  // Decodes the sign that follows a sample's first 1 bit and records that bit. A raw sign comes as
  // it is; an arithmetic one is the decoded bit XORed with the sign predicted from the neighbours,
  // so a decoded 1 with a prediction of 1 means positive.
  void becomesig(jpc_mqdec_t *mq, jpc_bitstream_t *raw, int x, int y, int bp) {
    int i = y * w_ + x;
    int f = flagsof(x, y);
    int s;
    if (raw) {
      s = jpc_bitstream_getbit(raw);
    } else {
      s = getbit(mq, jpc_getscctxno(f)) ^ jpc_getspb(f);
    }
    sig_[i] = true;
    neg_[i] = s != 0;
    mag_[i] |= 1u << bp;
  }

  // Visits samples in coding order: stripes of four rows, each column by column from top to
  // bottom. The last stripe is shorter when the height is no multiple of four.
  template <typename Fn>
  void scan(Fn fn) {
    for (int y0 = 0; y0 < h_; y0 += 4) {
      for (int x = 0; x < w_; ++x) {
        for (int y = y0; y < y0 + 4 && y < h_; ++y) {
          fn(x, y);
        }
      }
    }
  }

  // Reads a bit for each insignificant sample that has a significant neighbour. Flags are worked
  // out afresh at each sample, so one that turns significant can bring later samples into the same
  // pass.
  void sigpass(jpc_mqdec_t *mq, jpc_bitstream_t *raw, int bp) {
    scan([&](int x, int y) {
      int i = y * w_ + x;
      if (sig_[i] || !(flagsof(x, y) & JPC_T1F_SIGMASK)) {
        return;
      }
      int bit =
          raw ? jpc_bitstream_getbit(raw) : getbit(mq, jpc_getzcctxno(flagsof(x, y), orient_));
      if (bit) {
        becomesig(mq, raw, x, y, bp);
      }
      // Set for a 0 bit too, since the cleanup pass must not read this sample's bit again.
      visited_[i] = true;
    });
  }

  // Adds one magnitude bit to samples significant from an earlier plane; visited_ rules out those
  // that the significance pass has just found, whose bit in this plane is already set. refined_
  // lets a sample's first refinement choose its context differently from later ones.
  void refpass(jpc_mqdec_t *mq, jpc_bitstream_t *raw, int bp) {
    scan([&](int x, int y) {
      int i = y * w_ + x;
      if (!sig_[i] || visited_[i]) {
        return;
      }
      int bit;
      if (raw) {
        bit = jpc_bitstream_getbit(raw);
      } else {
        bit = getbit(mq, jpc_getmagctxno(flagsof(x, y) | (refined_[i] ? JPC_T1F_REFINE : 0)));
      }
      mag_[i] |= static_cast<uint32_t>(bit) << bp;
      refined_[i] = true;
    });
  }

  // Reads the samples that the plane's other two passes left out, then ends the plane. Returns
  // false only when the segmentation symbol is in use and wrong.
  bool clnpass(jpc_mqdec_t *mq, int bp) {
    for (int y0 = 0; y0 < h_; y0 += 4) {
      for (int x = 0; x < w_; ++x) {
        int y = y0;
        // Run mode needs a full column of four. With h 5, the stripe at row 4 fails 4 + 4 <= 5 and
        // is read sample by sample.
        bool run = y0 + 4 <= h_;
        for (int k = y0; k < y0 + 4 && run; ++k) {
          int i = k * w_ + x;
          run = !sig_[i] && !visited_[i] && !(flagsof(x, k) & JPC_T1F_SIGMASK);
        }
        if (run) {
          if (!getbit(mq, JPC_CTX_AGG)) {
            continue;
          }
          // Two bits, high one first, give the first significant row. Bits 1 and 0 give r 2: rows
          // 0 and 1 are zero, row 2 needs only its sign, and reading goes on at row 3.
          int r = getbit(mq, JPC_CTX_UNI) << 1;
          r |= getbit(mq, JPC_CTX_UNI);
          becomesig(mq, nullptr, x, y0 + r, bp);
          y = y0 + r + 1;
        }
        for (; y < y0 + 4 && y < h_; ++y) {
          int i = y * w_ + x;
          // The order of the tests matters: getbit consumes input, so it must come last and only
          // for samples not yet coded in this plane.
          if (!sig_[i] && !visited_[i] && getbit(mq, jpc_getzcctxno(flagsof(x, y), orient_))) {
            becomesig(mq, nullptr, x, y, bp);
          }
        }
      }
    }
    // The marks last for one plane. Left set, they would keep the next plane's refinement pass
    // from these samples.
    visited_.assign(visited_.size(), false);
    if (sty_ & JPC_CBLKSTY_SEGSYM) {
      int sym = 0;
      for (int i = 0; i < 4; ++i) {
        sym = (sym << 1) | getbit(mq, JPC_CTX_UNI);
      }
      return sym == 0xa;
    }
    return true;
  }

  int w_, h_, orient_, sty_;
  std::vector<bool> sig_, neg_;
  // Bit n belongs to plane n; the six fraction bits are left out and value() shifts them in as
  // zeros.
  std::vector<uint32_t> mag_;
  std::vector<bool> refined_, visited_;
  zor_matrix_t *flags_ = nullptr;
  zor_matrix_t *data_ = nullptr;
};

// A code block with its coefficients and the records its coding needs.
struct Coded {
  zor_matrix_t *data = nullptr;
  jpc_enc_cblk_t cblk{};
  jpc_enc_band_t band{};
  jpc_enc_tcmpt_t tcmpt{};

  Coded(int w, int h, int orient, int sty) {
    data = zor_matrix_create(h, w);
    cblk.data = data;
    band.orient = orient;
    // In these fixed-point fields 8192 stands for 1.0, so the weights have no effect unless a test
    // changes them.
    band.synweight = 8192;
    band.absstepsize = 8192;
    tcmpt.synweight = 8192;
    tcmpt.cblksty = sty;
  }
  ~Coded() {
    zor_stream_close(cblk.stream);
    jpc_mqenc_destroy(cblk.mqenc);
    zor_matrix_destroy(cblk.flags);
    zor_free(cblk.passes);
    zor_matrix_destroy(data);
  }
  Coded(const Coded &) = delete;
  Coded &operator=(const Coded &) = delete;

  int32_t &at(int x, int y) { return *zor_matrix_getref(data, y, x); }
  int width() const { return zor_matrix_numcols(data); }
  int height() const { return zor_matrix_numrows(data); }

  // Bit-planes counted as the encoder's driver counts them, then coded.
  int encode() {
    uint32_t m = 0;
    for (int y = 0; y < height(); ++y) {
      for (int x = 0; x < width(); ++x) {
        m = std::max(m, static_cast<uint32_t>(std::abs(at(x, y))));
      }
    }
    // Planes are counted above the six fraction bits: a largest magnitude of 64 gives 6 - 5 = 1,
    // 256 gives 8 - 5 = 3, and anything below 64 gives none.
    cblk.numbps = m >= 64 ? jpc_firstone(static_cast<int32_t>(m)) - 5 : 0;
    return jpc_enc_enccblk(nullptr, nullptr, &tcmpt, &band, &cblk);
  }

  std::string bytes() const {
    std::string s;
    zor_stream_rewind(cblk.stream);
    for (int c; (c = zor_stream_getc(cblk.stream)) != EOF;) {
      s.push_back(static_cast<char>(c));
    }
    return s;
  }
};

// Coefficients with magnitudes spread over many bit-planes, runs of zeros
// (so run mode is taken and interrupted) and, unless integral, random
// fraction bits.
void fill(Coded &c, unsigned seed, int maxbits, bool integral = false) {
  std::mt19937 rng(seed);
  for (int y = 0; y < c.height(); ++y) {
    for (int x = 0; x < c.width(); ++x) {
      int32_t v = 0;
      if (rng() % 3 != 0) {
        // The width is drawn before the value, so small magnitudes come up far more often than in
        // a uniform draw. With maxbits 0 the mask is 0 and only fraction bits can remain.
        int bits = static_cast<int>(rng() % (maxbits + 1));
        v = static_cast<int32_t>(rng() & ((1u << bits) - 1));
      }
      v = (v << 6) | (integral ? 0 : static_cast<int32_t>(rng() & 63));
      c.at(x, y) = (rng() & 1) ? -v : v;
    }
  }
}

class T1EncTest : public ::testing::Test {
 protected:
  void SetUp() override { jpc_initluts(); }
};

struct Shape {
  int w, h, maxbits;
};
// The heights reach the stripe edge cases: 3 and 1 never fill a stripe, and 9 and 6 leave a short
// last one. With 24 bits the largest value is 2^24 - 1 shifted by 6, which still fits 32 bits.
const Shape kShapes[] = {{32, 32, 9}, {5, 3, 12}, {1, 1, 4}, {4, 4, 20}, {17, 9, 7}, {64, 6, 24}};

TEST_F(T1EncTest, EveryTruncationPointDecodesForEveryStyle) {
  // The low six bits of t run through the style flags and the upper half selects the library
  // decoder: t 70 is style 6 with the library.
  for (int t = 0; t < 128; ++t) {
    const int sty = t % 64;
    const bool library = t >= 64;
    for (size_t s = 0; s < std::size(kShapes); ++s) {
      const Shape &shape = kShapes[s];
      const int orient = static_cast<int>((sty + s) % 4);
      SCOPED_TRACE(std::string(library ? "library" : "reference") + " decoder, style " +
                   std::to_string(sty) + " shape " + std::to_string(s));
      Coded c(shape.w, shape.h, orient, sty);
      fill(c, static_cast<unsigned>(sty * 31 + s), shape.maxbits);
      c.at(0, 0) += c.at(0, 0) < 0 ? -64 : 64;  // never an all-zero block
      ASSERT_EQ(c.encode(), 0);
      // One cleanup pass for the top plane and three passes for each plane below: 5 planes give
      // 13. The formula needs at least one plane, hence the 64 added above.
      ASSERT_EQ(c.cblk.numpasses, 3 * c.cblk.numbps - 2);
      const std::string bytes = c.bytes();
      const jpc_enc_pass_t *passes = c.cblk.passes;
      const int n = c.cblk.numpasses;
      ASSERT_TRUE(passes[n - 1].term);
      EXPECT_EQ(passes[n - 1].end, static_cast<int32_t>(bytes.size()));
      for (int k = 0; k < n; ++k) {
        SCOPED_TRACE("pass " + std::to_string(k));
        // An unterminated pass ends at a truncation point that must not lie past its segment's
        // end. The search for that end stops at the last pass at the latest, as that one is
        // asserted to be terminated. A final 0xff is ruled out because it could form a marker code
        // with the byte that follows the cut.
        if (!passes[k].term) {
          int t = k + 1;
          while (!passes[t].term) {
            ++t;
          }
          EXPECT_LE(passes[k].end, passes[t].end);
          ASSERT_GT(passes[k].end, 0);
          EXPECT_NE(static_cast<unsigned char>(bytes[passes[k].end - 1]), 0xff);
        }
        if (k > 0) {
          EXPECT_GE(passes[k].end, passes[k - 1].end);
          if (passes[k - 1].term) {
            EXPECT_EQ(passes[k].start, passes[k - 1].end);
          }
        }
        RefDecoder dec(shape.w, shape.h, orient, sty, library);
        ASSERT_TRUE(dec.decode(bytes, passes, k + 1, c.cblk.numbps));
        // After the cleanup of plane p every magnitude bit from p up is
        // known; after the other passes of p, the bits above p are.
        int p = c.cblk.numbps - 1 - (k + 2) / 3;
        // With 5 planes, pass 4 is the significance pass of plane 2, so only bits from plane 3 up
        // are settled; pass 6 is that plane's cleanup and settles plane 2 too.
        int known = (k % 3 == 0) ? p : p + 1;
        for (int y = 0; y < shape.h; ++y) {
          for (int x = 0; x < shape.w; ++x) {
            int32_t v = c.at(x, y);
            // Both sides lose the bits below the known plane, so what a decoder holds there is not
            // judged. With known 3 the shift is 9.
            uint32_t want = (static_cast<uint32_t>(std::abs(v)) >> (6 + known)) << (6 + known);
            uint32_t got = static_cast<uint32_t>(std::abs(dec.value(x, y)));
            ASSERT_EQ(got >> (6 + known) << (6 + known), want) << x << "," << y;
            if (dec.significant(x, y)) {
              ASSERT_EQ(dec.value(x, y) < 0, v < 0) << x << "," << y;
            }
          }
        }
      }
    }
  }
}

// Tier-1 encoding written plainly from the coding rules, every sample's state
// in arrays of its own, contexts from the rule functions, the reference MQ
// coder: the bytes and segment ends that the library's tuned passes must
// reproduce exactly. Arithmetic-coded styles only (lazy blocks are checked
// by decoding above).
struct RefT1Encoder {
  // Declared before the vectors because the constructor sizes them with w and h, and members are
  // initialised in declaration order.
  int w, h, orient, sty;
  std::vector<bool> sig, neg, refined, visited;
  std::vector<uint32_t> mag;
  zortest::RefMqEncoder mq{jpc_mqctxs, JPC_CTX_COUNT};
  std::vector<int32_t> termends;

  RefT1Encoder(int w_, int h_, int orient_, int sty_, const Coded &c)
      : w(w_), h(h_), orient(orient_), sty(sty_), sig(w * h), neg(w * h), refined(w * h),
        visited(w * h), mag(w * h) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        int32_t v = const_cast<Coded &>(c).at(x, y);
        mag[y * w + x] = static_cast<uint32_t>(std::abs(v));
        neg[y * w + x] = v < 0;
      }
    }
  }
  int flagsof(int x, int y) const {
    int f = 0;
    for (const Neighbour &n : kNeighbours) {
      int nx = x + n.dx, ny = y + n.dy;
      if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
      // Vertically causal: the last row of a stripe sees nothing below it.
      if ((sty & JPC_CBLKSTY_VSC) && n.dy > 0 && (y % 4) == 3) continue;
      if (sig[ny * w + nx]) f |= n.sig | (neg[ny * w + nx] ? n.sgn : 0);
    }
    return f;
  }
  int bitof(int x, int y, int bp) const { return (mag[y * w + x] >> (bp + 6)) & 1; }
  // Writes the sign as a difference from the prediction: a negative sample predicted negative
  // gives 1 ^ 1 = 0. The decoder's becomesig undoes this with the same XOR.
  void becomesig(int x, int y) {
    int f = flagsof(x, y);
    mq.put(jpc_getscctxno(f), (neg[y * w + x] ? 1 : 0) ^ jpc_getspb(f));
    sig[y * w + x] = true;
  }
  template <typename Fn>
  void scan(Fn fn) {
    for (int y0 = 0; y0 < h; y0 += 4)
      for (int x = 0; x < w; ++x)
        for (int y = y0; y < y0 + 4 && y < h; ++y) fn(x, y);
  }
  // Whether a sample is coded, and in which context, depends only on state the decoder also has at
  // that point. The sample's own bit is looked at after that choice.
  void sigpass(int bp) {
    scan([&](int x, int y) {
      int i = y * w + x;
      if (sig[i] || !(flagsof(x, y) & JPC_T1F_SIGMASK)) return;
      int bit = bitof(x, y, bp);
      mq.put(jpc_getzcctxno(flagsof(x, y), orient), bit);
      if (bit) becomesig(x, y);
      visited[i] = true;
    });
  }
  void refpass(int bp) {
    scan([&](int x, int y) {
      int i = y * w + x;
      if (!sig[i] || visited[i]) return;
      mq.put(jpc_getmagctxno(flagsof(x, y) | (refined[i] ? JPC_T1F_REFINE : 0)), bitof(x, y, bp));
      refined[i] = true;
    });
  }
  void clnpass(int bp) {
    for (int y0 = 0; y0 < h; y0 += 4) {
      for (int x = 0; x < w; ++x) {
        int y = y0;
        bool run = y0 + 4 <= h;
        // The run test must match the decoder's, since nothing in the output tells which mode a
        // column is in.
        for (int k = y0; k < y0 + 4 && run; ++k) {
          run = !sig[k * w + x] && !visited[k * w + x] && !(flagsof(x, k) & JPC_T1F_SIGMASK);
        }
        if (run) {
          // r is the row of the first 1 bit, or 4 when there is none. For bits 0, 0, 1, 0 it is 2:
          // the coder gets 1 for the run, then 1 and 0 for the position, then the sign, and row 3
          // is coded on its own.
          int r = 0;
          while (r < 4 && !bitof(x, y0 + r, bp)) ++r;
          mq.put(JPC_CTX_AGG, r < 4);
          if (r == 4) continue;
          mq.put(JPC_CTX_UNI, r >> 1);
          mq.put(JPC_CTX_UNI, r & 1);
          becomesig(x, y0 + r);
          y = y0 + r + 1;
        }
        for (; y < y0 + 4 && y < h; ++y) {
          int i = y * w + x;
          if (sig[i] || visited[i]) continue;
          int bit = bitof(x, y, bp);
          mq.put(jpc_getzcctxno(flagsof(x, y), orient), bit);
          if (bit) becomesig(x, y);
        }
      }
    }
    visited.assign(visited.size(), false);
    if (sty & JPC_CBLKSTY_SEGSYM) {
      for (int b : {1, 0, 1, 0}) mq.put(JPC_CTX_UNI, b);
    }
  }
  void encode(int numbps) {
    // No planes means no passes; the formula alone would give -2.
    const int numpasses = numbps > 0 ? 3 * numbps - 2 : 0;
    const int termmode = (sty & JPC_CBLKSTY_PTERM) ? JPC_MQENC_PTERM : JPC_MQENC_DEFTERM;
    int bp = numbps - 1;
    for (int k = 0; k < numpasses; ++k) {
      switch (JPC_PASSTYPE(k)) {
        case JPC_PASS_SIG: sigpass(bp); break;
        case JPC_PASS_REF: refpass(bp); break;
        default: clnpass(bp); break;
      }
      if (JPC_ISTERMINATED(k, 0, numpasses, (sty & JPC_CBLKSTY_TERMALL) != 0, 0)) {
        // The size is taken after the flush so that the end covers the bytes the flush writes.
        mq.flush(termmode);
        mq.restart();
        termends.push_back(static_cast<int32_t>(mq.out.size()));
      } else {
        termends.push_back(-1);
      }
      if (sty & JPC_CBLKSTY_RESET) mq.reset(jpc_mqctxs, JPC_CTX_COUNT);
      if (JPC_PASSTYPE(k) == JPC_PASS_CLN) --bp;
    }
  }
};

TEST_F(T1EncTest, BytesMatchAPlainEncoderForEveryArithmeticStyle) {
  const int kStyles[] = {0,
                         JPC_CBLKSTY_TERMALL,
                         JPC_CBLKSTY_PTERM,
                         JPC_CBLKSTY_TERMALL | JPC_CBLKSTY_PTERM,
                         JPC_CBLKSTY_RESET | JPC_CBLKSTY_SEGSYM,
                         JPC_CBLKSTY_VSC,
                         JPC_CBLKSTY_VSC | JPC_CBLKSTY_TERMALL | JPC_CBLKSTY_RESET | JPC_CBLKSTY_SEGSYM};
  const Shape kMore[] = {{64, 64, 14}, {32, 8, 3}, {7, 13, 10}};
  std::vector<Shape> shapes(std::begin(kShapes), std::end(kShapes));
  shapes.insert(shapes.end(), std::begin(kMore), std::end(kMore));
  for (int sty : kStyles) {
    for (size_t s = 0; s < shapes.size(); ++s) {
      const Shape &shape = shapes[s];
      for (int orient = 0; orient < 4; ++orient) {
        SCOPED_TRACE("style " + std::to_string(sty) + " shape " + std::to_string(s) + " orient " +
                     std::to_string(orient));
        Coded c(shape.w, shape.h, orient, sty);
        fill(c, static_cast<unsigned>(sty * 7 + s * 3 + orient), shape.maxbits);
        c.at(0, 0) += c.at(0, 0) < 0 ? -64 : 64;
        ASSERT_EQ(c.encode(), 0);
        RefT1Encoder ref(shape.w, shape.h, orient, sty, c);
        ref.encode(c.cblk.numbps);
        const std::string bytes = c.bytes();
        ASSERT_EQ(bytes, std::string(ref.mq.out.begin(), ref.mq.out.end()));
        ASSERT_EQ(static_cast<int>(ref.termends.size()), c.cblk.numpasses);
        for (int k = 0; k < c.cblk.numpasses; ++k) {
          // Only terminated ends have to agree; truncation points within a segment are checked by
          // decoding in the test above.
          if (ref.termends[k] >= 0) {
            EXPECT_TRUE(c.cblk.passes[k].term) << "pass " << k;
            EXPECT_EQ(c.cblk.passes[k].end, ref.termends[k]) << "pass " << k;
          }
        }
      }
    }
  }
}

// The segments a style yields, as the standard's examples describe them.
TEST_F(T1EncTest, PassTypesAndTerminations) {
  struct Case {
    int sty, numbps;
    const char *types;  // per pass: m arithmetic, r raw; upper case terminated
  };
  // With 5 planes the lazy style codes passes 0 to 9, planes 4 to 1, arithmetically and terminates
  // the last of them before the raw passes. Plane 0 then has raw significance and refinement
  // passes, the second terminated, and an arithmetic cleanup.
  const Case kCases[] = {
      {0, 1, "M"},
      {0, 3, "mmmmmmM"},
      {JPC_CBLKSTY_LAZY, 5, "mmmmmmmmmMrRM"},
      {JPC_CBLKSTY_TERMALL, 3, "MMMMMMM"},
      {JPC_CBLKSTY_LAZY | JPC_CBLKSTY_TERMALL, 5, "MMMMMMMMMMRRM"},
  };
  for (const Case &tc : kCases) {
    Coded c(8, 8, JPC_TSFB_LL, tc.sty);
    // maxbits 0 leaves magnitudes below 64, so the two samples set next decide the plane count:
    // for 5 planes the larger one is 16 << 6 = 1024, and 10 - 5 = 5.
    fill(c, 7, 0);
    c.at(3, 3) = (1 << (tc.numbps - 1)) << 6;
    c.at(0, 7) = -(1 << 6);
    ASSERT_EQ(c.encode(), 0);
    ASSERT_EQ(c.cblk.numbps, tc.numbps);
    std::string got;
    for (int k = 0; k < c.cblk.numpasses; ++k) {
      char ch = c.cblk.passes[k].type == JPC_SEG_RAW ? 'r' : 'm';
      got.push_back(c.cblk.passes[k].term ? static_cast<char>(ch - 'a' + 'A') : ch);
    }
    EXPECT_EQ(got, tc.types) << "style " << tc.sty;
  }
}

TEST_F(T1EncTest, ZeroBlockHasNoPassesAndNoBytes) {
  Coded c(7, 5, JPC_TSFB_HH, 0);
  fill(c, 3, 0);  // fraction bits only
  ASSERT_EQ(c.encode(), 0);
  EXPECT_EQ(c.cblk.numbps, 0);
  EXPECT_EQ(c.cblk.numpasses, 0);
  EXPECT_EQ(c.bytes(), "");
}

// The distortion decreases add up to the energy that coding removes: with
// integral coefficients of at most 6 bits the tables see every bit, and after
// the last plane no error is left, so the sum is the squared coefficients'
// sum (up to the rounding of the last plane's entries), scaled by the three
// weights.
TEST_F(T1EncTest, DistortionDecreasesSumToTheCodedEnergy) {
  // Energy grows with the square of each weight: the second row scales it by 4 * 1 * 9 = 36, the
  // third by 0.25 * 2.25 * 1 = 0.5625.
  const struct {
    jpc_fix_t wc, wb, step;
  } kWeights[] = {{8192, 8192, 8192}, {2 * 8192, 8192, 3 * 8192}, {4096, 12288, 8192}};
  for (const auto &w : kWeights) {
    Coded c(32, 32, JPC_TSFB_HL, 0);
    fill(c, 11, 6, true);
    c.tcmpt.synweight = w.wc;
    c.band.synweight = w.wb;
    c.band.absstepsize = w.step;
    ASSERT_EQ(c.encode(), 0);
    double energy = 0;
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        energy += std::pow(c.at(x, y) / 64.0, 2);
      }
    }
    const double scale =
        std::pow(w.wc / 8192.0, 2) * std::pow(w.wb / 8192.0, 2) * std::pow(w.step / 8192.0, 2);
    double sum = 0;
    for (int k = 0; k < c.cblk.numpasses; ++k) {
      sum += c.cblk.passes[k].wmsedec;
      EXPECT_DOUBLE_EQ(c.cblk.passes[k].cumwmsedec, sum);
    }
    EXPECT_EQ(c.cblk.numbps, 6);
    // Dividing by the scale lets one tolerance serve all weights: 1024 samples at 1/128 each allow
    // 8 in total.
    EXPECT_NEAR(sum / scale, energy, 32 * 32 / 128.0);
  }
}

}  // namespace
