// MQ coding throughput: symbols per second decoding a code word made by the
// encoder, and encoding the same symbols into the encoder's buffer, with a
// context mix and skew close to tier-1's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "jpc/jpc_mqdec.h"
#include "jpc/jpc_mqenc.h"
#include "zorvik/zor_stream.h"

namespace {

constexpr int kNumCtxs = 19;

struct Word {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> ctxs;
};

// pone: probability that a symbol is the less likely value of its context.
Word make_word(int numsyms, double pone) {
  std::mt19937 rng(1);
  std::discrete_distribution<int> pickctx(
      {4, 30, 12, 8, 6, 5, 4, 3, 3, 3, 6, 3, 8, 4, 2, 2, 2, 1, 3});
  std::bernoulli_distribution lps(pone);
  Word w;
  zor_stream_t *s = zor_stream_memopen(nullptr, 0);
  jpc_mqenc_t *enc = jpc_mqenc_create(kNumCtxs, s);
  for (int i = 0; i < numsyms; ++i) {
    int ctx = pickctx(rng);
    w.ctxs.push_back(static_cast<uint8_t>(ctx));
    jpc_mqenc_setcurctx(enc, ctx);
    jpc_mqenc_putbit(enc, lps(rng) ^ (ctx & 1));
  }
  jpc_mqenc_flush(enc, JPC_MQENC_DEFTERM);
  jpc_mqenc_destroy(enc);
  zor_stream_flush(s);
  zor_stream_rewind(s);
  for (int c; (c = zor_stream_getc(s)) != EOF;) w.bytes.push_back(static_cast<uint8_t>(c));
  zor_stream_close(s);
  return w;
}

void BM_MqDecode(benchmark::State &state) {
  const int numsyms = 1 << 20;
  Word w = make_word(numsyms, static_cast<double>(state.range(0)) / 1000.0);
  zor_stream_t *s = zor_stream_memopen(reinterpret_cast<char *>(w.bytes.data()),
                                       static_cast<int32_t>(w.bytes.size()));
  jpc_mqdec_t *dec = jpc_mqdec_create(kNumCtxs, nullptr);
  jpc_mqdec_setinput(dec, s);
  int sum = 0;
  for (auto _ : state) {
    zor_stream_rewind(s);
    jpc_mqdec_setctxs(dec, 0, nullptr);
    jpc_mqdec_init(dec);
    for (int i = 0; i < numsyms; ++i) {
      jpc_mqdec_setcurctx(dec, w.ctxs[i]);
      sum += jpc_mqdec_getbit(dec);
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * numsyms);
  state.counters["bits/symbol"] = 8.0 * static_cast<double>(w.bytes.size()) / numsyms;
  jpc_mqdec_destroy(dec);
  zor_stream_close(s);
}

// The symbols of make_word again, coded with the registers held in locals
// as tier-1 codes them.
void BM_MqEncode(benchmark::State &state) {
  const int numsyms = 1 << 20;
  const double pone = static_cast<double>(state.range(0)) / 1000.0;
  std::mt19937 rng(1);
  std::discrete_distribution<int> pickctx(
      {4, 30, 12, 8, 6, 5, 4, 3, 3, 3, 6, 3, 8, 4, 2, 2, 2, 1, 3});
  std::bernoulli_distribution lps(pone);
  std::vector<uint8_t> ctxs(numsyms), bits(numsyms);
  for (int i = 0; i < numsyms; ++i) {
    ctxs[i] = static_cast<uint8_t>(pickctx(rng));
    bits[i] = static_cast<uint8_t>(lps(rng) ^ (ctxs[i] & 1));
  }
  jpc_mqenc_t *enc = jpc_mqenc_create(kNumCtxs, nullptr);
  int64_t bytes = 0;
  for (auto _ : state) {
    jpc_mqenc_clearbuf(enc);
    jpc_mqenc_setctxs(enc, 0, nullptr);
    jpc_mqenc_init(enc);
    jpc_mqcoder coder(enc);
    for (int i = 0; i < numsyms; ++i) {
      coder.put(ctxs[i], bits[i]);
    }
    coder.save();
    jpc_mqenc_flush(enc, JPC_MQENC_DEFTERM);
    bytes = jpc_mqenc_numbytes(enc);
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * numsyms);
  state.counters["bits/symbol"] = 8.0 * static_cast<double>(bytes) / numsyms;
  jpc_mqenc_destroy(enc);
}

// LPS rates of 2%, 10% and 30%.
BENCHMARK(BM_MqDecode)->Arg(20)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MqEncode)->Arg(20)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
