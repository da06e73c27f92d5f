// Streams that claim much and carry little: the decoder's work and memory
// follow the data, not the claims, at the default sample budget. Each stream
// is decoded in a child process, so that its time and peak resident size are
// its own (wait4's accounting); under the sanitizers only the outcome is
// checked. Also: a photograph of over a hundred million pixels decodes with
// the default options, and the packet iterator passes over what has nothing
// due at no cost.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jpc/jpc_dec.h"
#include "jpc/jpc_t2cod.h"
#include "jpc_bounds_fixtures.h"
#include "zortest.h"
#include "zortest_image.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_image.h"
#include "zorvik/zor_malloc.h"
#include "zorvik/zor_stream.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr double kMaxSeconds = 10;
constexpr long kMaxKilobytes = 1024 * 1024;  // 1 GiB

struct Outcome {
  int status = -1;  // the child's exit status; 128 + signal when killed
  double seconds = 0;
  long maxrss = 0;  // kilobytes
  std::string err;
};

// Decodes bytes with the options in a child process; check, given the
// decoded image (or null), gives the child's exit status.
Outcome decode_in_child(const std::string &bytes, const char *opts,
                        const std::function<int(zor_image_t *)> &check) {
  zortest::TempDir dir;
  const std::string errpath = dir.file("stderr");
  const auto start = std::chrono::steady_clock::now();
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(errpath.c_str(), "w", stderr)) _exit(99);
    std::string copy = bytes;
    zor_stream_t *in = zor_stream_memopen(copy.data(), static_cast<int32_t>(copy.size()));
    zor_image_t *image = jpc_decode(in, opts);
    zor_stream_close(in);
    const int status = check(image);
    if (image) zor_image_destroy(image);
    fflush(stderr);
    _exit(status);
  }
  Outcome out;
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return out;
  }
  // A child that runs far too long is stopped: that is a finding too.
  const double limit = kSanitized ? 600 : 120;
  int wstatus = 0;
  rusage ru{};
  for (;;) {
    const pid_t done = wait4(pid, &wstatus, WNOHANG, &ru);
    if (done == pid) break;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (out.seconds > limit) {
      kill(pid, SIGKILL);
      wait4(pid, &wstatus, 0, &ru);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.maxrss = ru.ru_maxrss;
  out.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  out.err = zortest::read_file(errpath);
  return out;
}

int decoded(zor_image_t *image) {
  return image ? 0 : 1;
}

// Every line of what the decoder printed, each once: no warning floods.
::testing::AssertionResult lines_distinct(const std::string &text) {
  std::set<std::string> seen;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!seen.insert(line).second) {
      return ::testing::AssertionFailure() << "repeated line: " << line;
    }
  }
  return ::testing::AssertionSuccess();
}

// Encoded pieces for the streams made of repeated parts, built once.
const bounds::Encoded &grey_tile_8x8_blocks() {
  static const bounds::Encoded e = [] {
    auto image = zortest::make_image(1, 512, 512, 8, false);
    return bounds::encode(image.get(), "cblkwidth=8 cblkheight=8 rate=0.05");
  }();
  return e;
}
const bounds::Encoded &small_component() {
  static const bounds::Encoded e = [] {
    auto image = zortest::make_image(1, 64, 64, 8, false);
    return bounds::encode(image.get(), "prg=cprl rate=0.04");
  }();
  return e;
}
const bounds::Encoded &photo_tile() {
  static const bounds::Encoded e = [] {
    auto image = zortest::make_image(3, 2048, 2048, 8, false);
    return bounds::encode(image.get(), "rate=0.001");
  }();
  return e;
}

struct Family {
  const char *name;
  std::function<std::string()> stream;
  bool decodes;
  // Printed by the decode (every one, each on a line of its own).
  std::vector<std::string> messages;
};

void PrintTo(const Family &f, std::ostream *os) {
  *os << f.name;
}

const std::string kLift = "; use -o maxsamples=0 for no limit\n";

std::vector<Family> families() {
  using namespace bounds;
  const std::string notiles = "warning: 16383 of 16384 tiles never received\n";
  const std::string setup =
      "error: setting up the tile-components of so many tiles exceeds the limit of 536870912 "
      "samples (maxsamples)" +
      kLift;
  return {
      {"empty tile, 1024 components, LRCP",
       [] { return empty_tile_walk(1024, JPC_PRG_LRCP); },
       true,
       {notiles}},
      {"empty tile, 1024 components, RLCP",
       [] { return empty_tile_walk(1024, JPC_PRG_RLCP); },
       true,
       {notiles}},
      {"empty tile, 16384 components, LRCP",
       [] { return empty_tile_walk(16384, JPC_PRG_LRCP); },
       true,
       {notiles}},
      {"empty tile, 16384 components, RLCP",
       [] { return empty_tile_walk(16384, JPC_PRG_RLCP); },
       true,
       {notiles}},
      {"empty tile, one POC segment of 9361 changes",
       [] { return empty_tile_pocs(1); },
       true,
       {notiles}},
      {"empty tile, sixteen POC segments in sixteen tile-parts",
       [] { return empty_tile_pocs(16); },
       true,
       {notiles}},
      {"65535 tiles of 1 x 1, 256 components, 33 levels",
       [] { return tiny_tiles(256); },
       false,
       {setup}},
      {"65535 tiles of 1 x 1, 1024 components, 33 levels",
       [] { return tiny_tiles(1024); },
       false,
       {setup}},
      {"thin image 1 x 67108863", [] { return thin_empty(1, 67108863); }, true, {}},
      {"thin image 2 x 33554432", [] { return thin_empty(2, 1u << 25); }, true, {}},
      {"thin image 1 x 67108863 with coded blocks", [] { return thin_coded(67108863); }, true, {}},
      {"thin image 1 x 67108863, cut short",
       [] { return thin_coded(67108863, true); },
       false,
       {"error: packet body extends past the end of data\n"}},
      {"segmentation symbols all bad, 8 x 8 blocks",
       [] { return segsym_flood(grey_tile_8x8_blocks(), 5120, 512); },
       true,
       {"warning: bad segmentation symbol\n"}},
      {"16384 components of 64 x 64",
       [] { return many_components(small_component(), 64, 16384); },
       true,
       {}},
  };
}

class Bounds : public ::testing::TestWithParam<Family> {};

TEST_P(Bounds, DecodeOrFailWithinTimeAndMemory) {
  const Family &f = GetParam();
  const std::string stream = f.stream();
  ASSERT_FALSE(stream.empty());
  const Outcome out = decode_in_child(stream, nullptr, decoded);
  EXPECT_EQ(out.status, f.decodes ? 0 : 1) << out.err;
  for (const std::string &m : f.messages) {
    EXPECT_NE(out.err.find(m), std::string::npos) << "missing: " << m << "in:\n" << out.err;
  }
  EXPECT_TRUE(lines_distinct(out.err));
  if (!kSanitized) {
    EXPECT_LT(out.seconds, kMaxSeconds);
    EXPECT_LT(out.maxrss, kMaxKilobytes) << "kilobytes";
  }
  RecordProperty("seconds", std::to_string(out.seconds));
  RecordProperty("maxrss_kb", std::to_string(out.maxrss));
}

INSTANTIATE_TEST_SUITE_P(Hostile, Bounds, ::testing::ValuesIn(families()),
                         [](const ::testing::TestParamInfo<Family> &info) {
                           std::string name;
                           for (const char *p = info.param.name; *p; ++p) {
                             name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// A flood of one warning is reported once, with its count at the end; at the
// debug level that asks for detail, every one is printed.
TEST(BoundsWarnings, RepeatedWarningIsCountedOnce) {
  const std::string stream = bounds::segsym_flood(grey_tile_8x8_blocks(), 1024, 512);
  testing::internal::CaptureStderr();
  zortest::ImagePtr image = zortest::decode_bytes(jpc_decode, stream);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(image) << err;
  const std::string first = "warning: bad segmentation symbol\n";
  ASSERT_EQ(err.find(first), err.rfind(first)) << err;
  const size_t count = err.find("warning: bad segmentation symbol: ");
  ASSERT_NE(count, std::string::npos) << err;
  const long long n = std::atoll(err.c_str() + count + 34);
  EXPECT_GT(n, 100);

  const int32_t old = zor_getdbglevel();
  zor_setdbglevel(JPC_DEC_DBG_EVERYWARNING);
  testing::internal::CaptureStderr();
  image = zortest::decode_bytes(jpc_decode, stream);
  const std::string all = testing::internal::GetCapturedStderr();
  zor_setdbglevel(old);
  int lines = 0;
  for (size_t p = all.find(first); p != std::string::npos; p = all.find(first, p + 1)) ++lines;
  EXPECT_EQ(lines, n);
}

// The tiles of a stream that repeats one encoded tile decode as that tile does
// alone.
::testing::AssertionResult tiles_match(zor_image_t *big, zor_image_t *tile) {
  const int32_t tw = zor_image_width(tile);
  const int32_t th = zor_image_height(tile);
  for (int c = 0; c < zor_image_numcmpts(big); ++c) {
    const int tc = c % zor_image_numcmpts(tile);
    zor_matrix_t *want = zor_matrix_create(th, tw);
    zor_matrix_t *got = zor_matrix_create(th, tw);
    bool ok = want && got && zor_image_readcmpt(tile, tc, 0, 0, tw, th, want) == 0;
    for (int32_t y = 0; ok && y < zor_image_height(big); y += th) {
      for (int32_t x = 0; ok && x < zor_image_width(big); x += tw) {
        ok = zor_image_readcmpt(big, c, x, y, tw, th, got) == 0 && zor_matrix_cmp(got, want) == 0;
        if (!ok) {
          zor_matrix_destroy(want);
          zor_matrix_destroy(got);
          return ::testing::AssertionFailure()
                 << "component " << c << ", tile at " << x << ", " << y;
        }
      }
    }
    zor_matrix_destroy(want);
    zor_matrix_destroy(got);
    if (!ok) return ::testing::AssertionFailure() << "component " << c;
  }
  return ::testing::AssertionSuccess();
}

zortest::ImagePtr decode_alone(const bounds::Encoded &e, uint32_t side, int numcomps) {
  bounds::Cs cs = bounds::header(e, side, side, side, side, numcomps);
  return zortest::decode_bytes(jpc_decode, cs.tilepart(0, 0, 1, "", e.data).eoc().b);
}

// 10240 x 10240 RGB, 3.1 x 10^8 samples in 25 tiles of a smooth image coded
// with few bits: decodes with the default options, every tile as the tile
// does alone.
TEST(BoundsPhotograph, HundredMegapixelsDecodeByDefault) {
  const bounds::Encoded &e = photo_tile();
  ASSERT_FALSE(e.data.empty());
  zortest::ImagePtr alone = decode_alone(e, 2048, 3);
  ASSERT_TRUE(alone);
  zor_image_t *tile = alone.get();
  const Outcome out =
      decode_in_child(bounds::repeated_tiles(e, 10240, 2048), nullptr, [tile](zor_image_t *image) {
        if (!image || zor_image_numcmpts(image) != 3 || zor_image_width(image) != 10240 ||
            zor_image_height(image) != 10240) {
          return 1;
        }
        const ::testing::AssertionResult r = tiles_match(image, tile);
        if (!r) fprintf(stderr, "%s\n", r.message());
        return r ? 0 : 2;
      });
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.err, "");
  RecordProperty("seconds", std::to_string(out.seconds));
  RecordProperty("maxrss_kb", std::to_string(out.maxrss));
}

// Each of the 16384 components decodes as the component does alone.
TEST(BoundsComponents, ManyComponentsDecodeAsOne) {
  const bounds::Encoded &e = small_component();
  ASSERT_FALSE(e.data.empty());
  zortest::ImagePtr alone = decode_alone(e, 64, 1);
  ASSERT_TRUE(alone);
  zor_image_t *one = alone.get();
  const Outcome out =
      decode_in_child(bounds::many_components(e, 64, 16384), nullptr, [one](zor_image_t *image) {
        if (!image || zor_image_numcmpts(image) != 16384) return 1;
        return tiles_match(image, one) ? 0 : 2;
      });
  EXPECT_EQ(out.status, 0) << out.err;
}

// The budget's refusals say how to lift it; a claim beyond the default
// budget is refused before anything is allocated for it.
TEST(BoundsBudget, RefusalsSayHowToLiftTheLimit) {
  bounds::Cs cs;
  bounds::Cs::Siz siz;
  siz.w = siz.tw = 32768;
  siz.h = siz.th = 16385;  // just over 2^29 samples
  cs.soc().siz(siz).cod({}).qcd(5).tilepart(0, 0, 1, "", std::string(6, '\0')).eoc();
  testing::internal::CaptureStderr();
  zortest::ImagePtr image = zortest::decode_bytes(jpc_decode, cs.b);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(image);
  EXPECT_NE(err.find("error: image of 536903680 samples exceeds the limit of 536870912 "
                     "(maxsamples)" +
                     kLift),
            std::string::npos)
      << err;
  if (!kSanitized) {
    // Without the limit the claim decodes: it has no data, so its samples
    // are the level shift and no sample array is made for it.
    const Outcome out = decode_in_child(cs.b, "maxsamples=0", decoded);
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_LT(out.seconds, kMaxSeconds);
  }
}

// Progression volumes that repeat what earlier ones covered, and levels and
// components without precincts, cost the iterator nothing: 150000 volumes
// over one component of 33 levels and 65535 layers, and 16384 components
// without precincts, run in well under a second.
TEST(BoundsIterator, RepeatedVolumesAndEmptyComponentsCostNothing) {
  constexpr int kComps = 16384;
  jpc_pi_t *pi = jpc_pi_create(kComps);
  ASSERT_TRUE(pi);
  for (int c = 0; c < kComps; ++c) {
    ASSERT_EQ(jpc_pi_initcomp(pi, c, 1, 1, 33), 0);
    for (int r = 0; r < 33; ++r) {
      ASSERT_EQ(jpc_pi_initrlvl(pi, c, r, c == 0 ? 1 : 0, 15, 15, c == 0 ? 1 : 0), 0);
    }
  }
  jpc_pi_inittile(pi, 65535, JPC_PRG_LRCP, 0, 0, 1, 1);
  for (int v = 0; v < 150000; ++v) {
    jpc_pchg_t *pchg = static_cast<jpc_pchg_t *>(zor_malloc(sizeof(jpc_pchg_t)));
    *pchg = {v % 5, 0, 33, 0, kComps, 65535};
    ASSERT_EQ(jpc_pi_addpchg(pi, pchg), 0);
  }
  const auto start = std::chrono::steady_clock::now();
  jpc_pi_init(pi);
  int64_t n = 0;
  int ret;
  while ((ret = jpc_pi_next(pi)) == 0) {
    ASSERT_EQ(jpc_pi_cmptno(pi), 0);
    ++n;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(ret, 1);
  EXPECT_EQ(n, int64_t{33} * 65535);
  if (!kSanitized) {
    EXPECT_LT(seconds, 2.0);
  }
  jpc_pi_destroy(pi);
}

}  // namespace
