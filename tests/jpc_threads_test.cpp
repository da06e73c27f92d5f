// The `threads` option of the JPEG-2000 coders: every thread count gives the
// bytes, samples, messages and failures of one thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "base/zor_pool.h"
#include "jp2/jp2_cod.h"
#include "jpc/jpc_cod.h"
#include "jpc/jpc_enc.h"
#include "zortest.h"
#include "zortest_image.h"
#include "zorvik/zor_image.h"
#include "zorvik/zor_init.h"

namespace {

using zortest::ImagePtr;

const int kCounts[] = {2, 3, 8};

std::string withthreads(const std::string &opts, int n) {
  return (opts.empty() ? "" : opts + " ") + "threads=" + std::to_string(n);
}

// The decode with n threads: the same image (or none) and the same messages
// as with one; what one thread printed.
std::string expect_same_decode(zortest::DecodeFn decode, const std::string &bytes,
                        const std::string &opts, const std::string &what) {
  zortest::Decoded one = zortest::decode_captured(decode, bytes, withthreads(opts, 1).c_str());
  for (int n : kCounts) {
    zortest::Decoded many = zortest::decode_captured(decode, bytes, withthreads(opts, n).c_str());
    EXPECT_EQ(many.err, one.err) << what << " threads=" << n;
    EXPECT_EQ(many.image == nullptr, one.image == nullptr) << what << " threads=" << n;
    if (one.image && many.image) {
      EXPECT_TRUE(zortest::images_equal(many.image.get(), one.image.get()))
          << what << " threads=" << n;
    }
  }
  return one.err;
}

struct EncodeRow {
  const char *name;
  int numcmpts;
  int width, height, prec;
  zortest::Pattern pattern;
  const char *opts;
};

const EncodeRow kEncodeRows[] = {
    {"lossless_rgb", 3, 200, 150, 8, zortest::Pattern::kPhoto, ""},
    {"lossy_rgb", 3, 200, 150, 8, zortest::Pattern::kPhoto, "mode=real rate=0.1"},
    {"lossy_layers", 1, 180, 130, 12, zortest::Pattern::kPhoto,
     "mode=real rate=0.2 ilyrrates=0.02,0.05,0.1"},
    {"tiles", 3, 190, 170, 8, zortest::Pattern::kRandom,
     "tilewidth=64 tileheight=48 rate=0.3"},
    {"cblk_styles", 1, 160, 160, 10, zortest::Pattern::kRandom,
     "cblkwidth=16 cblkheight=16 lazy termall segsym vcausal pterm resetprob"},
    {"lazy_lossy", 3, 150, 100, 8, zortest::Pattern::kPhoto,
     "mode=real lazy rate=0.05 cblkwidth=32 cblkheight=32"},
    {"small_blocks", 1, 300, 90, 16, zortest::Pattern::kPhoto,
     "cblkwidth=4 cblkheight=4 prg=rpcl numrlvls=3"},
};

class ThreadsEncode : public ::testing::TestWithParam<EncodeRow> {
 protected:
  static void SetUpTestSuite() { zor_init(); }
};

// Encoded bytes, and what decoding them gives, do not depend on the count.
TEST_P(ThreadsEncode, SameBytesAndSamples) {
  const EncodeRow &row = GetParam();
  ImagePtr image =
      zortest::make_image(row.numcmpts, row.width, row.height, row.prec, false, row.pattern, 7);
  ASSERT_TRUE(image);
  int status = -1;
  const std::string one =
      zortest::encode_bytes(jpc_encode, image.get(), withthreads(row.opts, 1).c_str(), &status);
  ASSERT_EQ(status, 0);
  ASSERT_FALSE(one.empty());
  for (int n : kCounts) {
    int st = -1;
    const std::string many =
        zortest::encode_bytes(jpc_encode, image.get(), withthreads(row.opts, n).c_str(), &st);
    ASSERT_EQ(st, 0) << "threads=" << n;
    EXPECT_TRUE(many == one) << "threads=" << n << ": " << many.size() << " bytes, "
                             << one.size() << " with one thread";
  }
  expect_same_decode(jpc_decode, one, "", row.name);
  if (std::string(row.opts).empty()) {
    // Lossless: the round trip itself is the oracle.
    ImagePtr back = zortest::decode_bytes(jpc_decode, one, "threads=3");
    ASSERT_TRUE(back);
    EXPECT_TRUE(zortest::images_equal(back.get(), image.get()));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ThreadsEncode, ::testing::ValuesIn(kEncodeRows),
                         [](const auto &info) { return std::string(info.param.name); });

// JP2 passes the option on to the code stream's coders.
TEST(Threads, Jp2PassesItOn) {
  zor_init();
  ImagePtr image = zortest::make_image(3, 120, 90, 8, false, zortest::Pattern::kPhoto, 3);
  int st1 = -1, st4 = -1;
  const std::string one = zortest::encode_bytes(jp2_encode, image.get(), "threads=1", &st1);
  const std::string four = zortest::encode_bytes(jp2_encode, image.get(), "threads=4", &st4);
  ASSERT_EQ(st1, 0);
  ASSERT_EQ(st4, 0);
  EXPECT_TRUE(one == four);
  expect_same_decode(jp2_decode, one, "", "jp2");
  ImagePtr back = zortest::decode_bytes(jp2_decode, one, "threads=0");
  ASSERT_TRUE(back);
  EXPECT_TRUE(zortest::images_equal(back.get(), image.get()));
}

// Damaged streams: the warnings (each printed once, with their counts at the
// end) and the failures are those of one thread.
TEST(Threads, DamagedStreamsSameMessages) {
  zor_init();
  ImagePtr image = zortest::make_image(3, 160, 120, 8, false, zortest::Pattern::kRandom, 5);
  int status = -1;
  const std::string good = zortest::encode_bytes(
      jpc_encode, image.get(), "segsym pterm lazy termall cblkwidth=16 cblkheight=16", &status);
  ASSERT_EQ(status, 0);
  // Bytes changed from a third of the way in, where only tile data lie.
  std::string said;
  for (size_t step : {97u, 331u, 1201u}) {
    std::string bad = good;
    for (size_t at = good.size() / 3; at + 2 < good.size(); at += step) {
      bad[at] = static_cast<char>(bad[at] ^ 0x5a);
    }
    said += expect_same_decode(jpc_decode, bad, "", "damaged every " + std::to_string(step));
  }
  // The damage reaches the code blocks' own checks, whose messages the
  // threads defer.
  EXPECT_NE(said.find("warning: bad segmentation symbol\n"), std::string::npos) << said;
  // Cut short: the blocks decode what arrived.
  expect_same_decode(jpc_decode, good.substr(0, good.size() * 2 / 3), "", "truncated");
}

// A stream that claims more coding passes than the budget pays for fails
// with the same message, and the same earlier output, at every count.
TEST(Threads, PassBudgetFailsTheSame) {
  zor_init();
  ImagePtr image = zortest::make_image(1, 256, 256, 12, false, zortest::Pattern::kRandom, 9);
  int status = -1;
  const std::string bytes =
      zortest::encode_bytes(jpc_encode, image.get(), "cblkwidth=16 cblkheight=16", &status);
  ASSERT_EQ(status, 0);
  zortest::Decoded one = zortest::decode_captured(jpc_decode, bytes, "maxsamples=65536");
  ASSERT_FALSE(one.image);
  ASSERT_NE(one.err.find("error: too many coding passes for the limit of 65536 samples"),
            std::string::npos)
      << one.err;
  expect_same_decode(jpc_decode, bytes, "maxsamples=65536", "budget");
  // A budget that holds decodes at every count.
  expect_same_decode(jpc_decode, bytes, "maxsamples=0", "no budget");
}

// Option values.
TEST(Threads, OptionValues) {
  zor_init();
  ImagePtr image = zortest::make_image(1, 32, 32, 8, false, zortest::Pattern::kPhoto, 1);
  int status = -1;
  const std::string bytes = zortest::encode_bytes(jpc_encode, image.get(), "", &status);
  ASSERT_EQ(status, 0);
  for (const char *bad : {"threads=-1", "threads=1025", "threads=2x", "threads="}) {
    std::string err;
    EXPECT_FALSE(zortest::decode_err(jpc_decode, bytes, &err, bad)) << bad;
    EXPECT_NE(err.find("expected a thread count from 1 to 1024, or 0 for every core"),
              std::string::npos)
        << bad << ": " << err;
    int st = 0;
    zortest::encode_err(jpc_encode, image.get(), bad, &st, &err);
    EXPECT_NE(st, 0) << bad;
  }
  EXPECT_GE(zor::pool_threads(0), 1);
  EXPECT_EQ(zor::pool_threads(5), 5);
}

// The pool calls every index once, each worker never twice at a time.
TEST(Threads, PoolCoversEveryIndex) {
  for (int n : {1, 2, 3, 8}) {
    zor::Pool pool(n);
    for (size_t count : {0u, 1u, 7u, 1000u}) {
      std::vector<int> hits(count, 0);
      std::vector<int> busy(static_cast<size_t>(pool.size()), 0);
      bool overlap = false;
      pool.run(count, [&](size_t i, int w) {
        if (busy[static_cast<size_t>(w)]++) overlap = true;
        ++hits[i];
        --busy[static_cast<size_t>(w)];
      });
      EXPECT_FALSE(overlap);
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i], 1) << n << " " << count << " " << i;
    }
  }
}

// Every thread joins the pool's very first loop, however late it started:
// each call waits for the other, so the loop ends only if both ran at once.
TEST(Threads, PoolFirstLoopUsesEveryThread) {
  for (int round = 0; round < 20; ++round) {
    zor::Pool pool(2);
    ASSERT_EQ(pool.size(), 2);
    std::atomic<int> arrived{0};
    std::atomic<bool> timedout{false};
    pool.run(2, [&](size_t, int) {
      ++arrived;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (arrived.load() < 2) {
        if (std::chrono::steady_clock::now() > until) {
          timedout = true;
          return;
        }
        std::this_thread::yield();
      }
    });
    ASSERT_FALSE(timedout) << "round " << round << ": one thread did all the work";
  }
}

// The conformance code streams decode the same at every count.
TEST(Threads, ConformanceStreams) {
  const std::string dir = zortest::conformance_dir() + "/codestreams";
  if (!std::filesystem::is_directory(dir)) {
    GTEST_SKIP() << "conformance code streams not found at " << dir;
  }
  zor_init();
  int seen = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".j2k") continue;
    const std::string bytes = zortest::read_file(entry.path().string());
    expect_same_decode(jpc_decode, bytes, "", entry.path().filename().string());
    expect_same_decode(jpc_decode, bytes, "reduce=1 maxlyrs=1",
                       entry.path().filename().string() + " reduced");
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
