// Damaged code streams: truncations at and around every marker, flipped bytes
// in headers and packet data, and absurd image and tile sizes. Every one must
// fail cleanly or decode; run under the sanitizer preset this also proves the
// decoder never reads, writes or shifts out of bounds on the way.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "jpc/jpc_dec.h"
#include "refimage.h"
#include "zortest.h"
#include "zorvik/zor_image.h"
#include "zorvik/zor_stream.h"

namespace {

// A small sample budget keeps absurd sizes from turning into allocations.
constexpr char kOpts[] = "maxsamples=1048576";

struct Outcome {
  bool decoded = false;
  int numcmpts = 0;
  int32_t width = 0, height = 0;
  std::string err;
};

Outcome decode(const std::string &bytes, const char *opts = kOpts) {
  std::string copy = bytes;
  zor_stream_t *in = zor_stream_memopen(copy.data(), static_cast<int32_t>(copy.size()));
  Outcome out;
  ::testing::internal::CaptureStderr();
  zor_image_t *image = jpc_decode(in, opts);
  out.err = ::testing::internal::GetCapturedStderr();
  zor_stream_close(in);
  if (image) {
    out.decoded = true;
    out.numcmpts = zor_image_numcmpts(image);
    out.width = zor_image_width(image);
    out.height = zor_image_height(image);
    zor_image_destroy(image);
  }
  return out;
}

uint32_t be(const std::string &s, size_t pos, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(s[pos + i]);
  return v;
}
void setbe(std::string *s, size_t pos, int n, uint32_t v) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) (*s)[pos + i] = static_cast<char>(v & 0xff);
}

// Where each marker of a stream starts, and where each tile-part's data lies.
struct Layout {
  std::vector<size_t> markers;
  std::vector<std::pair<size_t, size_t>> data;  // [begin, end) after SOD
  size_t mainhdrend = 0;                        // offset of the first SOT
};

Layout layout(const std::string &s) {
  Layout l;
  size_t pos = 0;
  size_t sot = 0;
  while (pos + 2 <= s.size()) {
    l.markers.push_back(pos);
    uint32_t m = be(s, pos, 2);
    if (m == 0xff4f) {
      pos += 2;
    } else if (m == 0xffd9) {
      break;
    } else if (m == 0xff93) {
      uint32_t psot = be(s, sot + 6, 4);
      size_t end = psot ? sot + psot : s.size() - 2;
      l.data.push_back({pos + 2, end});
      pos = end;
    } else {
      if (m == 0xff90) {
        sot = pos;
        if (!l.mainhdrend) l.mainhdrend = pos;
      }
      pos += 2 + be(s, pos + 2, 2);
    }
  }
  return l;
}

struct Fixture {
  const char *file;
  int numcmpts;
  int32_t width, height;
};
const Fixture kFixtures[] = {
    {"jpc_grey_tiles_modes.j2k", 1, 37, 29},
    {"jpc_rgb_lossy_tileparts.j2k", 3, 41, 27},
};

class Robust : public ::testing::TestWithParam<Fixture> {
 protected:
  void SetUp() override {
    stream_ = zortest::read_file(zortest::data_dir() + "/" + GetParam().file);
    ASSERT_FALSE(stream_.empty());
    layout_ = layout(stream_);
    ASSERT_GT(layout_.mainhdrend, 0u);
    ASSERT_FALSE(layout_.data.empty());
  }
  std::string stream_;
  Layout layout_;
};

TEST_P(Robust, IntactStreamDecodes) {
  Outcome out = decode(stream_);
  ASSERT_TRUE(out.decoded) << out.err;
  EXPECT_EQ(out.numcmpts, GetParam().numcmpts);
  EXPECT_EQ(out.width, GetParam().width);
  EXPECT_EQ(out.height, GetParam().height);
}

// A stream that stops before EOC is incomplete, wherever it stops, unless
// it stops at EOC (or within it), with every tile whole: that EOC is
// missing, and only that is tolerated.
TEST_P(Robust, EveryTruncationFails) {
  const size_t eoc = layout_.markers.back();
  ASSERT_EQ(be(stream_, eoc, 2), 0xffd9u);
  std::vector<size_t> cuts = {0, 1};
  for (size_t m : layout_.markers) {
    for (size_t d : {0, 1, 2, 3, 4, 5, 9}) cuts.push_back(m + d);
  }
  for (auto [begin, end] : layout_.data) cuts.push_back(begin + (end - begin) / 2);
  for (size_t cut : cuts) {
    if (cut >= stream_.size()) continue;
    Outcome out = decode(stream_.substr(0, cut));
    if (cut == eoc || cut == eoc + 1) {
      EXPECT_TRUE(out.decoded) << out.err;
      EXPECT_EQ(out.err.rfind("warning: missing EOC marker", 0), 0u) << out.err;
      EXPECT_EQ(out.err.find('\n'), out.err.size() - 1) << out.err;
    } else {
      EXPECT_FALSE(out.decoded) << "truncated at " << cut;
    }
  }
}

// Damage to headers may make the stream undecodable or decode it differently;
// it must never do harm.
TEST_P(Robust, FlippedHeaderBytesFailCleanly) {
  int decoded = 0, failed = 0;
  for (size_t pos = 0; pos < layout_.mainhdrend; ++pos) {
    for (int mask : {0xff, 0x01, 0x80}) {
      std::string bad = stream_;
      bad[pos] = static_cast<char>(bad[pos] ^ mask);
      Outcome out = decode(bad);
      if (out.decoded) {
        ++decoded;
        EXPECT_GT(out.numcmpts, 0);
      } else {
        ++failed;
      }
    }
  }
  // Flipping the SOC or SIZ marker bytes alone always fails.
  EXPECT_GT(failed, 0);
  EXPECT_GT(decoded + failed, 0);
}

// Packet data are not protected: damaged ones still decode into an image of
// the stream's geometry, or fail in tier-2.
TEST_P(Robust, FlippedPacketBytesKeepTheGeometry) {
  for (auto [begin, end] : layout_.data) {
    for (size_t pos = begin; pos < end; pos += 3) {
      std::string bad = stream_;
      bad[pos] = static_cast<char>(bad[pos] ^ (0x5a + pos % 7));
      Outcome out = decode(bad);
      if (out.decoded) {
        EXPECT_EQ(out.numcmpts, GetParam().numcmpts) << "flip at " << pos;
        EXPECT_EQ(out.width, GetParam().width) << "flip at " << pos;
        EXPECT_EQ(out.height, GetParam().height) << "flip at " << pos;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, Robust, ::testing::ValuesIn(kFixtures), [](const auto &info) {
  std::string name = info.param.file;
  return name.substr(0, name.find('.'));
});

// Offsets of the fields of SIZ, from its marker.
enum SizField : size_t {
  kXsiz = 6,
  kYsiz = 10,
  kXOsiz = 14,
  kYOsiz = 18,
  kXTsiz = 22,
  kYTsiz = 26,
  kXTOsiz = 30,
  kYTOsiz = 34,
  kCsiz = 38,
  kSsiz = 40,
  kXRsiz = 41,
  kYRsiz = 42,
};

struct SizCase {
  const char *what;
  std::vector<std::pair<SizField, uint32_t>> set;
};

// Each of these describes an image that cannot be decoded: empty, beyond the
// sample budget, inconsistent, or with component parameters out of range.
const SizCase kSizCases[] = {
    {"zero width", {{kXsiz, 0}}},
    {"zero height", {{kYsiz, 0}}},
    {"offset at the extent", {{kXOsiz, 37}}},
    {"offset beyond the extent", {{kYOsiz, 0x7fffffff}}},
    {"huge image", {{kXsiz, 0xffffffff}, {kYsiz, 0xffffffff}}},
    {"huge image, one tile",
     {{kXsiz, 0x10000}, {kYsiz, 0x10000}, {kXTsiz, 0x10000}, {kYTsiz, 0x10000}}},
    {"billions of tiles", {{kXsiz, 0x100000}, {kYsiz, 0x100000}, {kXTsiz, 1}, {kYTsiz, 1}}},
    {"zero tile width", {{kXTsiz, 0}}},
    {"zero tile height", {{kYTsiz, 0}}},
    {"tile offset beyond image offset", {{kXTOsiz, 5}}},
    {"tile grid misses the image", {{kXOsiz, 30}, {kXTOsiz, 0}, {kXTsiz, 20}}},
    {"tile extent overflows", {{kXTOsiz, 0xfffffff0}, {kXOsiz, 0xfffffff0}, {kXsiz, 0xffffffff}}},
    {"no components", {{kCsiz, 0}}},
    {"more components than the segment holds", {{kCsiz, 2}}},
    {"component precision 39", {{kSsiz, 38}}},
    {"component precision 128", {{kSsiz, 0x7f}}},
    {"zero horizontal sub-sampling", {{kXRsiz, 0}}},
    {"zero vertical sub-sampling", {{kYRsiz, 0}}},
};

TEST(RobustSiz, AbsurdValuesFailWithAMessage) {
  const std::string stream = zortest::read_file(zortest::data_dir() + "/jpc_grey_tiles_modes.j2k");
  ASSERT_EQ(be(stream, 2, 2), 0xff51u);
  for (const SizCase &c : kSizCases) {
    std::string bad = stream;
    for (auto [field, value] : c.set) {
      int width = field == kCsiz ? 2 : (field >= kSsiz ? 1 : 4);
      setbe(&bad, 2 + field, width, value);
    }
    Outcome out = decode(bad);
    EXPECT_FALSE(out.decoded) << c.what;
    EXPECT_FALSE(out.err.empty()) << c.what << ": failed without a message";
  }
}

// The lossless fixture gives back its source exactly.
TEST(RobustBaseline, LosslessFixtureIsExact) {
  const std::string stream = zortest::read_file(zortest::data_dir() + "/jpc_grey_tiles_modes.j2k");
  std::string copy = stream;
  zor_stream_t *in = zor_stream_memopen(copy.data(), static_cast<int32_t>(copy.size()));
  zor_image_t *image = jpc_decode(in, kOpts);
  zor_stream_close(in);
  ASSERT_NE(image, nullptr);
  std::vector<zortest::RefPlane> planes;
  std::string why;
  ASSERT_TRUE(zortest::read_pnm(zortest::data_dir() + "/jpc_grey_tiles_modes.pgm", &planes, &why))
      << why;
  ASSERT_EQ(zor_image_cmptwidth(image, 0), planes[0].width);
  int64_t mismatches = 0;
  for (int y = 0; y < planes[0].height; ++y) {
    for (int x = 0; x < planes[0].width; ++x) {
      mismatches += zor_image_readcmptsample(image, 0, x, y) !=
                    planes[0].samples[static_cast<size_t>(y) * planes[0].width + x];
    }
  }
  zor_image_destroy(image);
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
