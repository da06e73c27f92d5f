// Faults of other writers' code streams that the other decoders read
// through: fill bits of empty packet headers that are not zero, code blocks
// lacking more bit-planes than their band has, more coding passes than the
// bit-planes allow, and non-terminated segments of more passes than any band
// can have. Each kind is built here, by hand or from the library's encoder,
// and must decode as opj_decompress decodes it, with its warning once per
// code stream; then the real-world examples of each kind are decoded against
// opj_decompress.
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "jpc/jpc_cod.h"
#include "jpc/jpc_enc.h"
#include "refimage.h"
#include "zortest.h"
#include "zortest_image.h"
#include "zorvik/zor_image.h"

namespace {

using zortest::ImagePtr;

// A code stream under construction: one 8-bit unsigned component, the 5/3
// filter without decomposition levels, 4 x 4 code blocks.
class Cs {
 public:
  std::string b;

  Cs &u8(uint32_t v) {
    b += static_cast<char>(v & 0xff);
    return *this;
  }
  Cs &u16(uint32_t v) { return u8(v >> 8).u8(v); }
  Cs &u32(uint32_t v) { return u16(v >> 16).u16(v); }
  Cs &seg(int marker, const Cs &p) {
    u16(marker).u16(static_cast<uint32_t>(p.b.size() + 2));
    b += p.b;
    return *this;
  }
  // SOC, SIZ, COD and QCD (no quantisation, 2 guard bits, exponent 9: the
  // band has 10 bit-planes).
  Cs &mainhdr(uint32_t w, uint32_t h, uint32_t tw, uint32_t th, int numlyrs) {
    u16(0xff4f);
    Cs siz;
    siz.u16(0).u32(w).u32(h).u32(0).u32(0).u32(tw).u32(th).u32(0).u32(0).u16(1).u8(7).u8(1).u8(1);
    seg(0xff51, siz);
    Cs cod;
    cod.u8(0).u8(0).u16(numlyrs).u8(0).u8(0).u8(0).u8(0).u8(0).u8(1);
    seg(0xff52, cod);
    return seg(0xff5c, Cs().u8(2 << 5).u8(9 << 3));
  }
  Cs &tilepart(int tileno, const std::string &data) {
    seg(0xff90, Cs().u16(tileno).u32(static_cast<uint32_t>(14 + data.size())).u8(0).u8(1));
    u16(0xff93);
    b += data;
    return *this;
  }
  Cs &eoc() { return u16(0xffd9); }
};

// Packs header bits given as '0' and '1' characters, with a 0 bit stuffed
// after every 0xff byte and the last byte filled with 0 bits.
std::string bits(const std::string &pattern) {
  std::string out;
  int acc = 0, n = 0, room = 8;
  for (char c : pattern) {
    if (c != '0' && c != '1') continue;
    acc = (acc << 1) | (c == '1');
    if (++n == room) {
      out += static_cast<char>(acc);
      room = static_cast<unsigned char>(out.back()) == 0xff ? 7 : 8;
      acc = n = 0;
    }
  }
  if (n) out += static_cast<char>(acc << (room - n));
  return out;
}

std::string zeros(int n) {
  return std::string(static_cast<size_t>(n), '0');
}
template <size_t N>
std::string num(unsigned v) {
  return std::bitset<N>(v).to_string();
}

// Arbitrary arithmetic-coded bytes, free of 0xff so that no marker can form.
std::string body(size_t n, uint32_t seed) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    out += static_cast<char>((seed >> 24) % 255);
  }
  return out;
}

using Decoded = zortest::Decoded;

Decoded decode(const std::string &bytes) {
  return zortest::decode_captured(jpc_decode, bytes);
}

int count(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Lines of err that begin "warning: ".
int warnings(const std::string &err) {
  return count("\n" + err, "\nwarning: ");
}

// Component 0 as opj_decompress decodes the bytes, or false with a reason
// in *why (the test skips when the tool is absent).
bool opj_plane(const std::string &bytes, zortest::RefPlane *plane, std::string *why) {
  zortest::TempDir tmp;
  zortest::write_file(tmp.file("s.j2k"), bytes);
  auto r = zortest::run({"opj_decompress", "-i", tmp.file("s.j2k"), "-o", tmp.file("o.pgx")});
  if (r.status != 0) {
    *why = "opj_decompress failed: " + r.err + r.out;
    return false;
  }
  return zortest::read_pgx(tmp.file("o_0.pgx"), plane, why);
}

// The decode equals opj_decompress's sample for sample; skipped without the
// tool.
void expect_as_opj(const std::string &bytes, zor_image_t *image) {
  if (!zortest::have_tool("opj_decompress")) {
    GTEST_SKIP() << "opj_decompress not installed: decoded, not compared";
  }
  zortest::RefPlane want;
  std::string why;
  ASSERT_TRUE(opj_plane(bytes, &want, &why)) << why;
  ASSERT_EQ(want.width, zor_image_cmptwidth(image, 0));
  ASSERT_EQ(want.height, zor_image_cmptheight(image, 0));
  const std::vector<int32_t> got = zortest::samples(image, 0);
  ASSERT_EQ(got.size(), want.samples.size());
  int64_t peak = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const int64_t d = got[i] - want.samples[i];
    peak = std::max(peak, d < 0 ? -d : d);
  }
  EXPECT_EQ(peak, 0);
}

// Empty packets whose header bytes carry garbage after the first bit, in two
// tiles of two layers: the fill bits are not data, so every packet is empty
// and the image is flat; one warning for the stream.
TEST(RealFaults, FillBitsOfEmptyPacketsAreIgnored) {
  Cs cs;
  cs.mainhdr(8, 4, 4, 4, 2).tilepart(0, "\x1c\x7f").tilepart(1, "\x40\x01").eoc();
  Decoded d = decode(cs.b);
  ASSERT_TRUE(d.image) << d.err;
  for (int32_t s : zortest::samples(d.image.get(), 0)) ASSERT_EQ(s, 128);
  EXPECT_EQ(count(d.err,
                  "warning: non-zero fill bits after an empty packet header (tile 0, "
                  "component 0, resolution 0, precinct 0, layer 0)\n"),
            1)
      << d.err;
  EXPECT_EQ(warnings(d.err), 1) << d.err;
  expect_as_opj(cs.b, d.image.get());
}

// One tile's packet of two side-by-side blocks of a band of 10 bit-planes:
// block 0 lacks 16 of them yet brings a pass and 3 bytes, block 1 lacks 2
// and brings 10 passes in 20 bytes.
std::string beyond_planes_packet(uint32_t seed) {
  const std::string hdr = bits(
      "1"    // not empty
      "1 1"  // block 0 included (root, leaf)
      "001" +
      zeros(14) +
      "1"                        // its missing planes: root 2, leaf 16
      "0 0 011"                  // 1 pass, Lblock 3, 3 bytes
      "1"                        // block 1 included
      "1"                        // missing planes 2
      "1111 00100 10 0010100");  // 10 passes, Lblock 4, 20 bytes
  return hdr + body(3, seed) + body(20, seed + 1);
}

// The blocks of two tiles lack more bit-planes than their band has: they
// decode as zeros, the packets' other blocks as usual, with one warning.
TEST(RealFaults, BlocksLackingMorePlanesThanTheBandDecodeAsZeros) {
  Cs cs;
  cs.mainhdr(16, 4, 8, 4, 1);
  cs.tilepart(0, beyond_planes_packet(3)).tilepart(1, beyond_planes_packet(5)).eoc();
  Decoded d = decode(cs.b);
  ASSERT_TRUE(d.image) << d.err;
  const std::vector<int32_t> s = zortest::samples(d.image.get(), 0);
  bool coded = false;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 16; ++x) {
      const int32_t v = s[static_cast<size_t>(y * 16 + x)];
      if (x % 8 < 4) {
        ASSERT_EQ(v, 128) << "block 0 of tile " << x / 8 << " at " << x % 8 << "," << y;
      } else {
        coded |= v != 128;
      }
    }
  }
  EXPECT_TRUE(coded) << "the other blocks decode their data";
  EXPECT_EQ(count(d.err,
                  "warning: missing bit-planes beyond the band's 10 (16 in code block 0 "
                  "of tile 0, component 0, resolution 0, precinct 0, layer 0)"),
            1)
      << d.err;
  EXPECT_EQ(warnings(d.err), 1) << d.err;
  expect_as_opj(cs.b, d.image.get());
}

// A block lacking more planes than any band can have is impossible data.
TEST(RealFaults, MissingPlanesBeyondAnyBandFail) {
  for (int n : {292, 293}) {
    SCOPED_TRACE(n);
    Cs cs;
    cs.mainhdr(4, 4, 4, 4, 1);
    cs.tilepart(0, bits("1 1" + zeros(n) + "1 0 0 000")).eoc();
    Decoded d = decode(cs.b);
    EXPECT_EQ(static_cast<bool>(d.image), n == 292) << d.err;
    if (n == 293) {
      EXPECT_NE(d.err.find("error: code block 0 lacks more than 292 bit-planes\n"
                           "error: packet 0 of tile 0 (component 0, resolution 0, "
                           "precinct 0, layer 0) in tile-part 0 cannot be decoded"),
                std::string::npos)
          << d.err;
    }
  }
}

// The library's own lossless stream, told afterwards that its bands have
// two guard bits fewer: every block then holds more passes than its planes
// allow, as in streams whose samples exceed the nominal range. The passes
// beyond the last plane are ignored, which the other decoders do too.
TEST(RealFaults, PassesBeyondTheBitPlanesAreIgnored) {
  ImagePtr original = zortest::make_image(1, 64, 48, 8, false);
  int status = 0;
  std::string stream = zortest::encode_bytes(
      jpc_encode, original.get(), "mode=int numgbits=2 cblkwidth=16 cblkheight=16", &status);
  ASSERT_EQ(status, 0);
  const size_t qcd = stream.find("\xff\x5c");
  ASSERT_NE(qcd, std::string::npos);
  ASSERT_EQ(static_cast<uint8_t>(stream[qcd + 4]) >> 5, 2);
  stream[qcd + 4] = static_cast<char>(stream[qcd + 4] & 0x1f);

  Decoded d = decode(stream);
  ASSERT_TRUE(d.image) << d.err;
  EXPECT_EQ(count(d.err, "warning: more coding passes than the code block's bit-planes allow ("), 1)
      << d.err;
  EXPECT_EQ(warnings(d.err), 1) << d.err;
  EXPECT_FALSE(zortest::images_equal(d.image.get(), original.get()));
  expect_as_opj(stream, d.image.get());
}

// Without a terminating style a block's passes form one codeword segment of
// at most 109 passes (the most that any band allows), counted from the
// block's first pass; further passes begin a segment with its own length.
// Here layer 0 brings 100 passes, layer 1 another 20 (9 to finish the
// segment, 11 in a new one: two lengths) and layer 2 nothing, so the
// tile-part is consumed exactly as written, whether the block lacks no
// bit-plane or two.
TEST(RealFaults, SegmentsEndAfter109Passes) {
  for (int numimsbs : {0, 2}) {
    SCOPED_TRACE(numimsbs);
    const std::string hdr0 = bits("1 1" + zeros(numimsbs) +
                                  "1"  // not empty, included, missing planes
                                  "1111 11111" +
                                  num<7>(100 - 37) +  // 100 passes
                                  "0" + num<9>(30));  // Lblock 3: 3 + 6 bits, 30 bytes
    const std::string hdr1 = bits(
        "1 1"  // not empty, included
        "1111" +
        num<5>(20 - 6) +   // 20 passes
        "0" + num<6>(7) +  // 9 passes: 3 + 3 bits, 7 bytes
        num<6>(5));        // 11 passes: 3 + 3 bits, 5 bytes
    Cs cs;
    cs.mainhdr(4, 4, 4, 4, 3);
    cs.tilepart(0, hdr0 + body(30, 7) + hdr1 + body(7, 8) + "\x80" + body(4, 9) + '\0').eoc();
    Decoded d = decode(cs.b);
    ASSERT_TRUE(d.image) << d.err;
    EXPECT_EQ(d.err.find("trailing garbage"), std::string::npos) << d.err;
    EXPECT_EQ(count(d.err,
                    "warning: more coding passes than the code block's bit-planes allow "
                    "(100 for " +
                        std::to_string(10 - numimsbs) + " bit-planes in code block 0 of tile 0"),
              1)
        << d.err;
    EXPECT_EQ(warnings(d.err), 1) << d.err;
    expect_as_opj(cs.b, d.image.get());
  }
}

}  // namespace
