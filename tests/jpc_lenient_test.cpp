// Code streams that depart from the syntax in ways other writers commonly
// do, where the intent is plain and other decoders agree: tile-part counts
// one short, a missing EOC, coding-parameter segments in a later tile-part,
// the colour-transform flag on fewer than three components, non-zero fill
// bits in empty packet headers. Each fixture is a stream from the library's
// encoder with its bytes patched; each must decode with one warning naming
// what was tolerated, to the image of the unpatched stream and to
// opj_decompress's decode. The real-world examples of these kinds are
// decoded against opj_decompress too.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "jp2/jp2_cod.h"
#include "jpc/jpc_cod.h"
#include "jpc/jpc_enc.h"
#include "refimage.h"
#include "zortest.h"
#include "zortest_image.h"
#include "zorvik/zor_image.h"

namespace {

using zortest::ImagePtr;

uint32_t be(const std::string &s, size_t pos, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(s[pos + i]);
  return v;
}
std::string bytes_be(uint32_t v, int n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int i = n - 1; i >= 0; --i, v >>= 8) s[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
  return s;
}

// A code stream taken apart: the main header (SOC to the first SOT), each
// tile-part's header segments and data, and whether EOC closes it.
struct TilePart {
  int tileno, partno, numparts;
  std::string hdr;   // the segments between SOT and SOD
  std::string data;  // after SOD
};
struct Parsed {
  std::string mainhdr;
  std::vector<TilePart> parts;
};

Parsed parse(const std::string &s) {
  Parsed p;
  size_t pos = s.find(std::string("\xff\x90\x00\x0a", 4));
  EXPECT_NE(pos, std::string::npos);
  p.mainhdr = s.substr(0, pos);
  while (pos + 2 <= s.size() && be(s, pos, 2) == 0xff90) {
    TilePart tp;
    tp.tileno = static_cast<int>(be(s, pos + 4, 2));
    const uint32_t psot = be(s, pos + 6, 4);
    tp.partno = static_cast<uint8_t>(s[pos + 10]);
    tp.numparts = static_cast<uint8_t>(s[pos + 11]);
    EXPECT_GT(psot, 0u);
    const size_t end = pos + psot;
    size_t q = pos + 12;
    while (be(s, q, 2) != 0xff93) q += 2 + be(s, q + 2, 2);
    tp.hdr = s.substr(pos + 12, q - pos - 12);
    tp.data = s.substr(q + 2, end - q - 2);
    p.parts.push_back(tp);
    pos = end;
  }
  EXPECT_EQ(s.substr(pos), "\xff\xd9");
  return p;
}

std::string sot(int tileno, uint32_t psot, int partno, int numparts) {
  return std::string("\xff\x90\x00\x0a", 4) + bytes_be(static_cast<uint32_t>(tileno), 2) +
         bytes_be(psot, 4) + static_cast<char>(partno) + static_cast<char>(numparts);
}

std::string tilepart(const TilePart &tp) {
  const uint32_t len = static_cast<uint32_t>(12 + tp.hdr.size() + 2 + tp.data.size());
  return sot(tp.tileno, len, tp.partno, tp.numparts) + tp.hdr + "\xff\x93" + tp.data;
}

std::string join(const std::string &mainhdr, const std::vector<TilePart> &parts, bool eoc = true) {
  std::string s = mainhdr;
  for (const TilePart &tp : parts) s += tilepart(tp);
  return eoc ? s + "\xff\xd9" : s;
}

// Splits every tile-part in two at the packet whose SOP marker is nearest its
// middle; second parts follow all first parts when interleaved, like a writer
// that sends the tiles layer by layer. numparts is what the SOT marker
// segments declare; hdr1 goes into each second tile-part's header.
std::vector<TilePart> split(const Parsed &p, int numparts, bool interleaved,
                            const std::string &hdr1 = "") {
  std::vector<TilePart> first, second;
  const std::string sopcode("\xff\x91\x00\x04", 4);
  for (const TilePart &tp : p.parts) {
    std::vector<size_t> sops;
    for (size_t at = tp.data.find(sopcode); at != std::string::npos;
         at = tp.data.find(sopcode, at + 1)) {
      sops.push_back(at);
    }
    EXPECT_GE(sops.size(), 2u) << "tile " << tp.tileno;
    const size_t cut = sops.size() >= 2 ? sops[sops.size() / 2] : tp.data.size();
    first.push_back({tp.tileno, 0, numparts, tp.hdr, tp.data.substr(0, cut)});
    second.push_back({tp.tileno, 1, numparts, hdr1, tp.data.substr(cut)});
  }
  std::vector<TilePart> out;
  if (interleaved) {
    out = first;
    out.insert(out.end(), second.begin(), second.end());
  } else {
    for (size_t i = 0; i < first.size(); ++i) {
      out.push_back(first[i]);
      out.push_back(second[i]);
    }
  }
  return out;
}

// The main header's marker segment of the given code, or "".
std::string main_segment(const Parsed &p, uint32_t marker) {
  for (size_t q = 2; q + 4 <= p.mainhdr.size(); q += 2 + be(p.mainhdr, q + 2, 2)) {
    if (be(p.mainhdr, q, 2) == marker) return p.mainhdr.substr(q, 2 + be(p.mainhdr, q + 2, 2));
  }
  return "";
}

// Offsets within a COD marker segment, from its marker.
constexpr size_t kCodMct = 8;
constexpr size_t kCodCblkWidth = 10;

std::string encode(int numcmpts, const char *opts, uint32_t seed = 3) {
  ImagePtr image = zortest::make_image(numcmpts, 45, 38, 8, false, zortest::Pattern::kPhoto, seed);
  int status = -1;
  // Layers too small for any pass draw the encoder's warnings.
  ::testing::internal::CaptureStderr();
  std::string s = zortest::encode_bytes(jpc_encode, image.get(), opts, &status);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0) << err;
  return s;
}

// Reversible, so that every decoder must give the same samples; SOP markers
// show where packets begin, so that tile-parts can be split between them.
constexpr char kOpts[] = "mode=int tilewidth=16 tileheight=16 numrlvls=3 sop prg=lrcp";
constexpr char kLayered[] =
    "mode=int tilewidth=16 tileheight=16 numrlvls=3 sop prg=lrcp rate=0.6 "
    "ilyrrates=0.01,0.1,0.3";

// Layers so small that many precincts never get a code block in any: their
// budgets hold little more than the packet headers of their 16 x 16 tiles.
constexpr char kSparse[] =
    "mode=int tilewidth=16 tileheight=16 numrlvls=3 sop prg=lrcp rate=0.5 "
    "ilyrrates=0.14,0.26";

// Rewrites as empty packets, whose header is a 0 bit and seven fill bits
// (given), the packets of every precinct that no layer gives a code block:
// the encoder writes those as a 1 bit and inclusion bits of 0 (the header
// byte 0x80, no body). A kSparse stream from three components: packets come
// in LRCP order, one precinct a level, each behind its SOP segment.
std::string empty_packets(const std::string &stream, int fill) {
  constexpr int kLevels = 3, kCmpts = 3;
  Parsed p = parse(stream);
  int rewritten = 0;
  const std::string sopcode("\xff\x91\x00\x04", 4);
  for (TilePart &tp : p.parts) {
    std::vector<size_t> sops;
    for (size_t at = tp.data.find(sopcode); at != std::string::npos;
         at = tp.data.find(sopcode, at + 1)) {
      sops.push_back(at);
    }
    // Whether every packet of a precinct is 0x80 alone.
    std::vector<bool> never(kLevels * kCmpts, true);
    for (size_t k = 0; k < sops.size(); ++k) {
      const size_t next = k + 1 < sops.size() ? sops[k + 1] : tp.data.size();
      const bool bare = next - sops[k] == 7 && static_cast<uint8_t>(tp.data[sops[k] + 6]) == 0x80;
      never[k % (kLevels * kCmpts)] = never[k % (kLevels * kCmpts)] && bare;
    }
    for (size_t k = 0; k < sops.size(); ++k) {
      if (never[k % (kLevels * kCmpts)]) {
        tp.data[sops[k] + 6] = static_cast<char>(fill);
        ++rewritten;
      }
    }
  }
  EXPECT_GE(rewritten, 20) << "the fixture has too few empty precincts";
  return join(p.mainhdr, p.parts);
}

using Decoded = zortest::Decoded;

Decoded decode(const std::string &bytes) {
  return zortest::decode_captured(jpc_decode, bytes);
}

std::vector<std::string> warnings(const std::string &err) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t end = err.find('\n', pos);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(pos, end - pos);
    if (line.rfind("warning: ", 0) == 0) out.push_back(line);
    pos = end + 1;
  }
  return out;
}

// Compares each component of image with opj_decompress's decode of the same
// stream; samples must agree exactly (reversible streams) or within the
// given peak error and mean squared error.
void expect_as_opj(const std::string &stream, zor_image_t *image, const std::string &what,
                   int64_t peak = 0, double mse = 0.0, bool percmpt = false) {
  if (!zortest::have_tool("opj_decompress")) return;
  zortest::TempDir tmp;
  const std::string in = tmp.file(what.find(".jp2") != std::string::npos ? "s.jp2" : "s.j2k");
  zortest::write_file(in, stream);
  const int numcmpts = zor_image_numcmpts(image);
  for (int c = 0; c < numcmpts; ++c) {
    std::string ref;
    if (percmpt) {
      // Decoding one component keeps opj_decompress from turning sub-sampled
      // components into RGB.
      const std::string out = tmp.file("c" + std::to_string(c) + ".pgx");
      auto rr = zortest::run({"opj_decompress", "-i", in, "-o", out, "-c", std::to_string(c)});
      ASSERT_EQ(rr.status, 0) << what << ": " << rr.err << rr.out;
      ref = tmp.file("c" + std::to_string(c) + "_0.pgx");
    } else {
      if (c == 0) {
        auto rr = zortest::run({"opj_decompress", "-i", in, "-o", tmp.file("ref.pgx")});
        ASSERT_EQ(rr.status, 0) << what << ": " << rr.err << rr.out;
      }
      ref = tmp.file("ref_" + std::to_string(c) + ".pgx");
    }
    zortest::RefPlane want, got;
    std::string why;
    ASSERT_TRUE(zortest::read_pgx(ref, &want, &why)) << what << ": " << why;
    got.width = zor_image_cmptwidth(image, c);
    got.height = zor_image_cmptheight(image, c);
    for (int32_t v : zortest::samples(image, c)) got.samples.push_back(v);
    zortest::PlaneDiff diff;
    ASSERT_TRUE(zortest::compare_planes(got, want, &diff, &why))
        << what << " component " << c << ": " << why;
    EXPECT_LE(diff.peak, peak) << what << " component " << c;
    EXPECT_LE(diff.mse, mse) << what << " component " << c;
  }
}

struct Case {
  const char *name;
  // Builds the patched stream and the valid stream whose decode it must equal.
  std::function<void(std::string *patched, std::string *valid)> make;
  const char *warning;  // the one warning expected, or nullptr for none
  bool opj;             // opj_decompress decodes the patched stream too
};

const Case kCases[] = {
    {"last tile-part index equal to the count, tiles interleaved",
     [](std::string *patched, std::string *valid) {
       const Parsed p = parse(encode(3, kOpts));
       *valid = join(p.mainhdr, split(p, 2, true));
       *patched = join(p.mainhdr, split(p, 1, true));
     },
     "tile-parts, more than the 1 its SOT marker segments count", true},
    {"last tile-part index equal to the count, tiles in order",
     [](std::string *patched, std::string *valid) {
       const Parsed p = parse(encode(1, kLayered));
       *valid = join(p.mainhdr, split(p, 2, false));
       *patched = join(p.mainhdr, split(p, 1, false));
     },
     "tile-parts, more than the 1 its SOT marker segments count", true},
    {"tile-part count 0 (unknown) everywhere",
     [](std::string *patched, std::string *valid) {
       const Parsed p = parse(encode(3, kOpts));
       *valid = join(p.mainhdr, split(p, 2, true));
       *patched = join(p.mainhdr, split(p, 0, true));
     },
     nullptr, true},
    {"no EOC",
     [](std::string *patched, std::string *valid) {
       *valid = encode(3, kOpts);
       *patched = valid->substr(0, valid->size() - 2);
     },
     "missing EOC marker", false},
    {"no EOC, the last tile-part of unknown length",
     [](std::string *patched, std::string *valid) {
       *valid = encode(1, kLayered);
       Parsed p = parse(*valid);
       std::string s = join(p.mainhdr, {p.parts.begin(), p.parts.end() - 1}, false);
       const TilePart &last = p.parts.back();
       *patched =
           s + sot(last.tileno, 0, last.partno, last.numparts) + last.hdr + "\xff\x93" + last.data;
     },
     "missing EOC marker", false},
    {"no EOC, other data after the code stream",
     [](std::string *patched, std::string *valid) {
       *valid = encode(3, kOpts);
       *patched = valid->substr(0, valid->size() - 2) + std::string(
                                                            "\0\0\0\x08"
                                                            "free",
                                                            8);
     },
     "missing EOC marker", false},
    {"COD and QCD repeated in later tile-parts",
     [](std::string *patched, std::string *valid) {
       const Parsed p = parse(encode(3, kOpts));
       *valid = join(p.mainhdr, split(p, 2, false));
       const std::string hdr = main_segment(p, 0xff52) + main_segment(p, 0xff5c);
       *patched = join(p.mainhdr, split(p, 2, false, hdr));
     },
     "it repeats the tile's parameters", true},
    {"COD in a later tile-part before any packet of its tile",
     [](std::string *patched, std::string *valid) {
       *valid = encode(3, kOpts);
       Parsed p = parse(*valid);
       // Each tile's packets all move to a second tile-part, whose COD mends
       // the main header's code-block width; the first tile-parts are empty.
       const std::string cod = main_segment(p, 0xff52);
       std::string badcod = cod;
       badcod[kCodCblkWidth] = 0;
       std::vector<TilePart> parts;
       for (const TilePart &tp : p.parts) {
         parts.push_back({tp.tileno, 0, 2, tp.hdr, ""});
         parts.push_back({tp.tileno, 1, 2, cod, tp.data});
       }
       std::string mainhdr = p.mainhdr;
       mainhdr.replace(mainhdr.find(cod), cod.size(), badcod);
       *patched = join(mainhdr, parts);
     },
     "applied, as no packet of the tile has been read", true},
    {"COD changing the parameters after packets were read",
     [](std::string *patched, std::string *valid) {
       const Parsed p = parse(encode(3, kOpts));
       *valid = join(p.mainhdr, split(p, 2, false));
       std::string cod = main_segment(p, 0xff52);
       cod[kCodCblkWidth] = 0;
       *patched = join(p.mainhdr, split(p, 2, false, cod));
     },
     "ignored, as packets of the tile were read before it", false},
    {"colour-transform flag on one component",
     [](std::string *patched, std::string *valid) {
       *valid = encode(1, kOpts);
       const Parsed p = parse(*valid);
       const size_t at = valid->find(main_segment(p, 0xff52));
       *patched = *valid;
       ASSERT_EQ((*patched)[at + kCodMct], 0);
       (*patched)[at + kCodMct] = 1;
     },
     "multicomponent transform of 1 component skipped", true},
    {"colour-transform flag on two components",
     [](std::string *patched, std::string *valid) {
       *valid = encode(2, kLayered);
       const Parsed p = parse(*valid);
       const size_t at = valid->find(main_segment(p, 0xff52));
       *patched = *valid;
       (*patched)[at + kCodMct] = 1;
     },
     "multicomponent transform of 2 components skipped", true},
    {"non-zero fill bits in empty packet headers",
     [](std::string *patched, std::string *valid) {
       *valid = empty_packets(encode(3, kSparse), 0);
       *patched = empty_packets(encode(3, kSparse), 0x15);
     },
     "non-zero fill bits after an empty packet header", true},
};

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

class Lenient : public ::testing::TestWithParam<Case> {};

TEST_P(Lenient, DecodesWithOneWarningAsTheValidStream) {
  const Case &c = GetParam();
  std::string patched, valid;
  c.make(&patched, &valid);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(patched, valid);
  Decoded want = decode(valid);
  ASSERT_TRUE(want.image) << want.err;
  ASSERT_TRUE(warnings(want.err).empty()) << want.err;
  Decoded got = decode(patched);
  ASSERT_TRUE(got.image) << got.err;
  const std::vector<std::string> w = warnings(got.err);
  if (c.warning) {
    ASSERT_EQ(w.size(), 1u) << got.err;
    EXPECT_NE(w[0].find(c.warning), std::string::npos) << w[0];
  } else {
    EXPECT_TRUE(w.empty()) << got.err;
  }
  EXPECT_EQ(got.err.find("error"), std::string::npos) << got.err;
  EXPECT_TRUE(zortest::images_equal(got.image.get(), want.image.get()));
  if (c.opj) expect_as_opj(patched, got.image.get(), c.name);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Lenient, ::testing::ValuesIn(kCases), [](const auto &info) {
  std::string name;
  for (const char *p = info.param.name; *p; ++p) {
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  }
  return name;
});

// A tile-part count found short is only learnt by looking ahead; from a pipe
// the decoder cannot, so the extra tile-parts are passed over with a
// warning, and the tiles decode from what came before them.
TEST(LenientPipe, ExtraTilePartsFromAPipeArePassedOver) {
  const Parsed p = parse(encode(3, kOpts));
  const std::string patched = join(p.mainhdr, split(p, 1, true));
  zortest::TempDir tmp;
  auto rr = zortest::run(
      {zortest::program("zorvik"), "-t", "jpc", "-T", "pnm", "-F", tmp.file("out.ppm")}, patched);
  ASSERT_EQ(rr.status, 0) << rr.err;
  const std::vector<std::string> w = warnings(rr.err);
  ASSERT_EQ(w.size(), 1u) << rr.err;
  EXPECT_NE(w[0].find("ignoring tile-part 1 of tile 0"), std::string::npos) << w[0];
  // From a file the same stream decodes whole.
  zortest::write_file(tmp.file("s.j2k"), patched);
  rr = zortest::run({zortest::program("zorvik"), "-f", tmp.file("s.j2k"), "-T", "pnm", "-F",
                     tmp.file("out2.ppm")});
  ASSERT_EQ(rr.status, 0) << rr.err;
  EXPECT_NE(rr.err.find("all are decoded"), std::string::npos) << rr.err;
  EXPECT_NE(zortest::read_file(tmp.file("out.ppm")), zortest::read_file(tmp.file("out2.ppm")));
}

}  // namespace
