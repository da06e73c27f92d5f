#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "jpc/jpc_mqdec.h"
#include "jpc/jpc_mqenc.h"
#include "refmq.h"
#include "zorvik/zor_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The 19 contexts of tier-1 with their initial states, plus MPS-1 starts.
constexpr int kNumCtxs = 19;
const jpc_mqctx_t kInitCtxs[kNumCtxs] = {{0, 3}, {0, 4}, {0, 0},  {0, 0}, {0, 0}, {0, 0}, {0, 0},
                                         {0, 0}, {0, 0}, {0, 0},  {0, 0}, {0, 0}, {0, 0}, {0, 0},
                                         {1, 0}, {1, 9}, {1, 30}, {0, 0}, {0, 46}};

// Everything written to a memory stream so far.
Bytes contents(zor_stream_t *s) {
  EXPECT_EQ(zor_stream_flush(s), 0);
  zor_stream_rewind(s);
  Bytes out;
  for (int c; (c = zor_stream_getc(s)) != EOF;) out.push_back(static_cast<uint8_t>(c));
  return out;
}

zor_stream_t *reader(Bytes &bytes) {
  // A zero-size caller buffer would make the stream growable and empty.
  static char empty[1];
  if (bytes.empty()) return zor_stream_memopen(empty, 0);
  return zor_stream_memopen(reinterpret_cast<char *>(bytes.data()),
                            static_cast<int32_t>(bytes.size()));
}

struct Symbol {
  int ctx;
  int bit;
};

// One code word per segment, encoded with contexts that carry over from one
// segment to the next as tier-1 does.
std::vector<Bytes> encode(const std::vector<std::vector<Symbol>> &segs, int termmode,
                          const jpc_mqctx_t *init) {
  std::vector<Bytes> out;
  jpc_mqenc_t *enc = jpc_mqenc_create(kNumCtxs, nullptr);
  jpc_mqenc_setctxs(enc, kNumCtxs, init);
  for (const auto &seg : segs) {
    zor_stream_t *s = zor_stream_memopen(nullptr, 0);
    enc->out = s;
    jpc_mqenc_init(enc);
    for (const Symbol &sym : seg) {
      jpc_mqenc_setcurctx(enc, sym.ctx);
      EXPECT_EQ(jpc_mqenc_putbit(enc, sym.bit), 0);
    }
    EXPECT_EQ(jpc_mqenc_flush(enc, termmode), 0);
    out.push_back(contents(s));
    zor_stream_close(s);
  }
  jpc_mqenc_destroy(enc);
  return out;
}

std::vector<std::vector<int>> decode(std::vector<Bytes> &words,
                                     const std::vector<std::vector<Symbol>> &segs,
                                     const jpc_mqctx_t *init) {
  std::vector<std::vector<int>> out;
  jpc_mqdec_t *dec = jpc_mqdec_create(kNumCtxs, nullptr);
  jpc_mqdec_setctxs(dec, kNumCtxs, init);
  for (size_t i = 0; i < segs.size(); ++i) {
    zor_stream_t *s = reader(words[i]);
    jpc_mqdec_setinput(dec, s);
    jpc_mqdec_init(dec);
    std::vector<int> bits;
    for (const Symbol &sym : segs[i]) {
      jpc_mqdec_setcurctx(dec, sym.ctx);
      bits.push_back(jpc_mqdec_getbit(dec));
    }
    out.push_back(bits);
    zor_stream_close(s);
  }
  jpc_mqdec_destroy(dec);
  return out;
}

// The 256-bit test sequence for this arithmetic coder and its code word, all
// in one context that starts at state 0 (ITU-T T.88, H.2). That code word ends
// in the two-byte marker 0xff 0xac of its own format.
const Bytes kVectorIn = {0x00, 0x02, 0x00, 0x51, 0x00, 0x00, 0x00, 0xc0, 0x03, 0x52, 0x87,
                         0x2a, 0xaa, 0xaa, 0xaa, 0xaa, 0x82, 0xc0, 0x20, 0x00, 0xfc, 0xd7,
                         0x9e, 0xf6, 0xbf, 0x7f, 0xed, 0x90, 0x4f, 0x46, 0xa3, 0xbf};
const Bytes kVectorOut = {0x84, 0xc7, 0x3b, 0xfc, 0xe1, 0xa1, 0x43, 0x04, 0x02, 0x20,
                          0x00, 0x00, 0x41, 0x0d, 0xbb, 0x86, 0xf4, 0x31, 0x7f, 0xff,
                          0x88, 0xff, 0x37, 0x47, 0x1a, 0xdb, 0x6a, 0xdf, 0xff, 0xac};

std::vector<Symbol> vector_symbols() {
  std::vector<Symbol> syms;
  for (uint8_t byte : kVectorIn) {
    for (int b = 7; b >= 0; --b) syms.push_back({0, (byte >> b) & 1});
  }
  return syms;
}

TEST(MqCoder, MatchesPublishedTestSequence) {
  jpc_mqctx_t zero[kNumCtxs] = {};
  std::vector<std::vector<Symbol>> segs = {vector_symbols()};
  std::vector<Bytes> words = encode(segs, JPC_MQENC_DEFTERM, zero);
  // The final 0xff is left for the decoder's fill, then the marker follows.
  Bytes expected(kVectorOut.begin(), kVectorOut.end() - 2);
  EXPECT_EQ(words[0], expected);

  // The published word, marker included, decodes to the sequence.
  std::vector<Bytes> published = {kVectorOut};
  std::vector<std::vector<int>> bits = decode(published, segs, zero);
  for (size_t i = 0; i < segs[0].size(); ++i) {
    ASSERT_EQ(bits[0][i], segs[0][i].bit) << "bit " << i;
  }
}

TEST(MqCoder, FreshEncoderTerminations) {
  std::vector<std::vector<Symbol>> one_empty = {{}};
  EXPECT_EQ(encode(one_empty, JPC_MQENC_DEFTERM, kInitCtxs)[0], (Bytes{0xff, 0x7f}));
  EXPECT_EQ(encode(one_empty, JPC_MQENC_PTERM, kInitCtxs)[0], Bytes{});
}

struct RoundTripCase {
  const char *name;
  int numctxs;  // contexts drawn from 0..numctxs-1
  double pone;  // probability of a 1 bit
  int numsegs;
  int symspersegs;
};

const RoundTripCase kRoundTrips[] = {
    {"one context, long run", 1, 0.0, 1, 200000},
    {"every context, balanced", kNumCtxs, 0.5, 4, 20000},
    {"every context, skewed", kNumCtxs, 0.002, 3, 50000},
    {"every context, mostly ones", kNumCtxs, 0.97, 3, 20000},
    {"short segments", kNumCtxs, 0.3, 200, 7},
    {"single symbols", 3, 0.5, 100, 1},
};

class MqRoundTrip : public testing::TestWithParam<std::tuple<RoundTripCase, int>> {};

TEST_P(MqRoundTrip, DecodesEncodedSymbols) {
  const auto &[c, termmode] = GetParam();
  std::mt19937 rng(12345 + c.numsegs);
  std::uniform_int_distribution<int> pickctx(0, c.numctxs - 1);
  std::bernoulli_distribution pickbit(c.pone);
  std::vector<std::vector<Symbol>> segs(c.numsegs);
  for (auto &seg : segs) {
    for (int i = 0; i < c.symspersegs; ++i) {
      int ctx = pickctx(rng);
      // Per-context skew, so contexts settle in different states.
      int bit = pickbit(rng) ^ (ctx % 5 == 4);
      seg.push_back({ctx, bit});
    }
  }
  std::vector<Bytes> words = encode(segs, termmode, kInitCtxs);
  for (const Bytes &w : words) {
    // A written 0xff is never last, and the byte after it holds 7 bits plus
    // at most a carry, so no marker code (0xff90 and above) can appear.
    ASSERT_TRUE(w.empty() || w.back() != 0xff);
    for (size_t i = 0; i + 1 < w.size(); ++i) {
      if (w[i] == 0xff) {
        ASSERT_LE(w[i + 1], 0x8f) << "at " << i;
      }
    }
  }
  std::vector<std::vector<int>> bits = decode(words, segs, kInitCtxs);
  for (size_t s = 0; s < segs.size(); ++s) {
    for (size_t i = 0; i < segs[s].size(); ++i) {
      ASSERT_EQ(bits[s][i], segs[s][i].bit) << "segment " << s << " symbol " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MqRoundTrip,
                         testing::Combine(testing::ValuesIn(kRoundTrips),
                                          testing::Values(JPC_MQENC_DEFTERM, JPC_MQENC_PTERM)),
                         [](const auto &info) {
                           std::string name =
                               std::string(std::get<0>(info.param).name) +
                               (std::get<1>(info.param) == JPC_MQENC_PTERM ? "_pterm" : "_default");
                           for (char &ch : name) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST(MqDecoder, ByteInAfterFF) {
  struct Case {
    Bytes in;
    uint32_t creg;  // after INITDEC
    uint32_t ctreg;
    int eof;
  };
  const Case cases[] = {
      // 0x7f after 0xff carries 7 bits: C = (0xff << 16 + 0x7f << 9) << 7.
      {{0xff, 0x7f}, 0x7fff0000, 0, 0},
      // 0x90 after 0xff is a marker: 0xff00 is fed instead.
      {{0xff, 0x90}, 0x7fff8000, 1, 0},
      {{0x12, 0x34}, 0x091a0000, 1, 0},
      // Nothing to read: 0xff fill from the start.
      {{}, 0x7fff8000, 1, 1},
  };
  for (const Case &c : cases) {
    Bytes in = c.in;
    zor_stream_t *s = reader(in);
    jpc_mqdec_t *dec = jpc_mqdec_create(1, s);
    EXPECT_EQ(dec->creg, c.creg);
    EXPECT_EQ(dec->ctreg, c.ctreg);
    EXPECT_EQ(dec->areg, 0x8000u);
    EXPECT_EQ(dec->eof, c.eof);
    jpc_mqdec_destroy(dec);
    zor_stream_close(s);
  }
}

// The fill after the end keeps the decoder deterministic: the same empty
// input always yields the same bits, and a truncated word decodes without
// running off its stream.
TEST(MqDecoder, DeterministicPastEnd) {
  auto run = [](Bytes in, int n) {
    zor_stream_t *s = reader(in);
    jpc_mqdec_t *dec = jpc_mqdec_create(kNumCtxs, s);
    std::vector<int> bits;
    for (int i = 0; i < n; ++i) {
      jpc_mqdec_setcurctx(dec, i % kNumCtxs);
      bits.push_back(jpc_mqdec_getbit(dec));
    }
    EXPECT_TRUE(dec->eof);
    jpc_mqdec_destroy(dec);
    zor_stream_close(s);
    return bits;
  };
  EXPECT_EQ(run({}, 5000), run({}, 5000));
  Bytes truncated = {0x84, 0xc7, 0x3b};
  EXPECT_EQ(run(truncated, 5000), run(truncated, 5000));
}

TEST(MqCoder, ContextSettings) {
  const jpc_mqctx_t settings[3] = {{1, 46}, {0, 5}, {1, 2}};
  jpc_mqdec_t *dec = jpc_mqdec_create(2, nullptr);
  jpc_mqenc_t *enc = jpc_mqenc_create(4, nullptr);
  // More settings than contexts: only the first two are used.
  jpc_mqdec_setctxs(dec, 3, settings);
  EXPECT_EQ(dec->ctxs[0], &jpc_mqstates[93]);
  EXPECT_EQ(dec->ctxs[1], &jpc_mqstates[10]);
  // Fewer: the rest go to entry 0.
  enc->ctxs[3] = &jpc_mqstates[7];
  jpc_mqenc_setctxs(enc, 3, settings);
  EXPECT_EQ(enc->ctxs[2], &jpc_mqstates[5]);
  EXPECT_EQ(enc->ctxs[3], &jpc_mqstates[0]);
  jpc_mqdec_setctx(dec, 1, &settings[2]);
  EXPECT_EQ(dec->ctxs[1], &jpc_mqstates[5]);

  // Entry 93 (state 46, MPS 1) never moves, whatever is coded in it.
  zor_stream_t *s = zor_stream_memopen(nullptr, 0);
  enc->out = s;
  jpc_mqenc_init(enc);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(jpc_mqenc_putbit(enc, i % 3 == 0), 0);
  EXPECT_EQ(enc->ctxs[0], &jpc_mqstates[93]);
  jpc_mqenc_destroy(enc);
  zor_stream_close(s);
  jpc_mqdec_destroy(dec);
}

TEST(MqEncoder, WriteFailureIsSticky) {
  // Opened for reading only, so the first byte written is refused.
  zor_stream_t *s = zor_stream_fopen("/dev/null", "rb");
  ASSERT_NE(s, nullptr);
  jpc_mqenc_t *enc = jpc_mqenc_create(1, s);
  std::vector<int> results;
  for (int i = 0; i < 200; ++i) results.push_back(jpc_mqenc_putbit(enc, (i * 7) % 3 == 0));
  EXPECT_EQ(results.front(), 0);  // the first byte-out writes nothing
  EXPECT_EQ(results.back(), -1);
  size_t first_fail = 0;
  while (results[first_fail] == 0) ++first_fail;
  for (size_t i = first_fail; i < results.size(); ++i) ASSERT_EQ(results[i], -1);
  EXPECT_EQ(jpc_mqenc_flush(enc, JPC_MQENC_DEFTERM), 0);

  jpc_mqenc_init(enc);
  EXPECT_EQ(enc->err, 0u);
  EXPECT_EQ(enc->outbuf, -1);
  EXPECT_EQ(enc->lastbyte, -1);
  EXPECT_EQ(jpc_mqenc_putbit(enc, 1), 0);
  jpc_mqenc_destroy(enc);
  zor_stream_close(s);
}


// Random symbols under random contexts, with a per-context skew, in
// segments terminated in turn with both modes: the library's coder, into
// its own buffer through the register-held coder and into a stream through
// the out-of-line calls, writes what the reference writes, and leaves the
// same registers after every segment. Long runs of skewed symbols make
// carries that turn pending 0xfe bytes into 0xff, which the check counts.
TEST(MqEncoder, BufferAndStreamMatchTheReference) {
  struct Case {
    const char *name;
    double pone;
    int numsegs, symspersegs;
  };
  const Case kCases[] = {
      {"balanced", 0.5, 3, 30000},   {"skewed", 0.03, 3, 60000}, {"mostly ones", 0.9, 2, 30000},
      {"short segments", 0.2, 300, 9}, {"empty segments", 0.5, 20, 0},
  };
  size_t ffbytes = 0;
  for (const Case &tc : kCases) {
    SCOPED_TRACE(tc.name);
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> pickctx(0, kNumCtxs - 1);
    std::bernoulli_distribution pickbit(tc.pone);
    zortest::RefMqEncoder ref(kInitCtxs, kNumCtxs);
    jpc_mqenc_t *buffered = jpc_mqenc_create(kNumCtxs, nullptr);
    jpc_mqenc_t *streamed = jpc_mqenc_create(kNumCtxs, nullptr);
    jpc_mqenc_setctxs(buffered, kNumCtxs, kInitCtxs);
    jpc_mqenc_setctxs(streamed, kNumCtxs, kInitCtxs);
    zor_stream_t *s = zor_stream_memopen(nullptr, 0);
    streamed->out = s;
    for (int seg = 0; seg < tc.numsegs; ++seg) {
      const int termmode = seg % 2 ? JPC_MQENC_PTERM : JPC_MQENC_DEFTERM;
      ref.restart();
      jpc_mqenc_init(buffered);
      jpc_mqenc_init(streamed);
      {
        jpc_mqcoder coder(buffered);
        for (int i = 0; i < tc.symspersegs; ++i) {
          const int ctx = pickctx(rng);
          const int bit = pickbit(rng) ^ (ctx % 3 == 0);
          ref.put(ctx, bit);
          coder.put(ctx, bit);
          jpc_mqenc_setcurctx(streamed, ctx);
          ASSERT_EQ(jpc_mqenc_putbit(streamed, bit), 0);
        }
        coder.save();
      }
      EXPECT_EQ(buffered->areg, ref.a);
      EXPECT_EQ(buffered->creg, ref.c);
      EXPECT_EQ(static_cast<int>(buffered->ctreg), ref.ct);
      EXPECT_EQ(buffered->lastbyte, ref.lastbyte);
      EXPECT_EQ(streamed->areg, ref.a);
      EXPECT_EQ(streamed->creg, ref.c);
      EXPECT_EQ(streamed->lastbyte, ref.lastbyte);
      ref.flush(termmode);
      EXPECT_EQ(jpc_mqenc_flush(buffered, termmode), 0);
      EXPECT_EQ(jpc_mqenc_flush(streamed, termmode), 0);
    }
    const Bytes got(jpc_mqenc_bytes(buffered), jpc_mqenc_bytes(buffered) + jpc_mqenc_numbytes(buffered));
    EXPECT_EQ(got, ref.out);
    EXPECT_EQ(contents(s), ref.out);
    for (size_t i = 0; i + 1 < got.size(); ++i) {
      if (got[i] == 0xff) {
        ++ffbytes;
        ASSERT_LE(got[i + 1], 0x8f) << "at " << i;
      }
    }
    for (int i = 0; i < kNumCtxs; ++i) {
      EXPECT_EQ(buffered->ctxs[i], ref.ctxs[i]) << "context " << i;
    }
    jpc_mqenc_destroy(buffered);
    jpc_mqenc_destroy(streamed);
    zor_stream_close(s);
  }
  EXPECT_GT(ffbytes, 10u) << "no stuffing exercised";
}

// The buffer keeps its bytes across code words until cleared; raw bytes
// appended between code words land in order.
TEST(MqEncoder, BufferAppendAndClear) {
  jpc_mqenc_t *enc = jpc_mqenc_create(kNumCtxs, nullptr);
  jpc_mqenc_setctxs(enc, kNumCtxs, kInitCtxs);
  EXPECT_EQ(jpc_mqenc_flush(enc, JPC_MQENC_DEFTERM), 0);
  const uint8_t raw[3] = {0x12, 0xff, 0x55};
  EXPECT_EQ(jpc_mqenc_append(enc, raw, 3), 0);
  jpc_mqenc_init(enc);
  EXPECT_EQ(jpc_mqenc_flush(enc, JPC_MQENC_DEFTERM), 0);
  EXPECT_EQ(Bytes(jpc_mqenc_bytes(enc), jpc_mqenc_bytes(enc) + jpc_mqenc_numbytes(enc)),
            (Bytes{0xff, 0x7f, 0x12, 0xff, 0x55, 0xff, 0x7f}));
  jpc_mqenc_clearbuf(enc);
  EXPECT_EQ(jpc_mqenc_numbytes(enc), 0);
  jpc_mqenc_init(enc);
  for (int i = 0; i < 100000; ++i) {
    jpc_mqenc_setcurctx(enc, i % kNumCtxs);
    EXPECT_EQ(jpc_mqenc_putbit(enc, (i * 7919) % 11 < 4), 0);
  }
  EXPECT_EQ(jpc_mqenc_flush(enc, JPC_MQENC_PTERM), 0);
  // Many bytes: the buffer grew, and decoding gives the symbols back.
  Bytes word(jpc_mqenc_bytes(enc), jpc_mqenc_bytes(enc) + jpc_mqenc_numbytes(enc));
  EXPECT_GT(word.size(), 4096u);
  zor_stream_t *s = reader(word);
  jpc_mqdec_t *dec = jpc_mqdec_create(kNumCtxs, nullptr);
  jpc_mqdec_setctxs(dec, kNumCtxs, kInitCtxs);
  jpc_mqdec_setinput(dec, s);
  jpc_mqdec_init(dec);
  for (int i = 0; i < 100000; ++i) {
    jpc_mqdec_setcurctx(dec, i % kNumCtxs);
    ASSERT_EQ(jpc_mqdec_getbit(dec), (i * 7919) % 11 < 4 ? 1 : 0) << i;
  }
  jpc_mqdec_destroy(dec);
  zor_stream_close(s);
  jpc_mqenc_destroy(enc);
}

}  // namespace

namespace {

std::string dumped(const std::function<void(FILE *)> &dump) {
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  dump(f);
  fclose(f);
  std::string text(buf, size);
  free(buf);
  return text;
}

TEST(MqCoder, Dumps) {
  Bytes none;
  zor_stream_t *s = reader(none);
  jpc_mqdec_t *dec = jpc_mqdec_create(3, s);
  jpc_mqdec_setctx(dec, 2, &kInitCtxs[15]);
  jpc_mqdec_setcurctx(dec, 2);
  EXPECT_EQ(dumped([&](FILE *f) { jpc_mqdec_dump(dec, f); }),
            "MQDEC A = 00008000, C = 7fff8000, CT=00000001, CTX = 2, IND 19, MPS 1, QEVAL 3801\n");
  jpc_mqenc_t *enc = jpc_mqenc_create(1, nullptr);
  EXPECT_EQ(dumped([&](FILE *f) { jpc_mqenc_dump(enc, f); }),
            "AREG = 00008000, CREG = 00000000, CTREG = 12\nIND = 00, MPS = 0, QEVAL = 5601\n");
  jpc_mqenc_destroy(enc);
  jpc_mqdec_destroy(dec);
  zor_stream_close(s);
}

}  // namespace
