// Code streams that claim far more than they carry, built byte by byte (or
// from a small encoded piece repeated), for the decoder's bounds tests: empty
// tiles of many components and layers, progression changes that repeat,
// many tiles of many components, thin images, warning floods, many coded
// components and a large photograph of repeated tiles.
#ifndef ZORVIK_TESTS_JPC_BOUNDS_FIXTURES_H
#define ZORVIK_TESTS_JPC_BOUNDS_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "jpc/jpc_cod.h"
#include "jpc/jpc_enc.h"
#include "zortest_image.h"

namespace bounds {

// A code stream under construction.
class Cs {
 public:
  std::string b;

  Cs &u8(uint32_t v) {
    b += static_cast<char>(v & 0xff);
    return *this;
  }
  Cs &u16(uint32_t v) { return u8(v >> 8).u8(v); }
  Cs &u32(uint32_t v) { return u16(v >> 16).u16(v); }
  Cs &raw(const std::string &s) {
    b += s;
    return *this;
  }
  Cs &seg(int marker, const Cs &p) {
    u16(marker).u16(static_cast<uint32_t>(p.b.size() + 2));
    return raw(p.b);
  }
  Cs &soc() { return u16(0xff4f); }
  Cs &eoc() { return u16(0xffd9); }

  struct Comp {
    int prec = 8;
    int hs = 1, vs = 1;
  };
  struct Siz {
    uint32_t w = 8, h = 8, xoff = 0, yoff = 0;
    uint32_t tw = 8, th = 8, txoff = 0, tyoff = 0;
    int numcomps = 1;
    Comp comp;  // every component alike
  };
  Cs &siz(const Siz &s) {
    Cs p;
    p.u16(0).u32(s.w).u32(s.h).u32(s.xoff).u32(s.yoff).u32(s.tw).u32(s.th).u32(s.txoff).u32(
        s.tyoff);
    p.u16(static_cast<uint32_t>(s.numcomps));
    for (int i = 0; i < s.numcomps; ++i) p.u8(s.comp.prec - 1).u8(s.comp.hs).u8(s.comp.vs);
    return seg(0xff51, p);
  }
  struct Cod {
    int prg = 0;
    uint32_t numlyrs = 1;
    int numdlvls = 5;
    int cblkw = 4, cblkh = 4;  // exponents less 2
    int cblksty = 0;
    int qmfbid = 1;
  };
  Cs &cod(const Cod &c) {
    Cs p;
    p.u8(0)
        .u8(c.prg)
        .u16(c.numlyrs)
        .u8(0)
        .u8(c.numdlvls)
        .u8(c.cblkw)
        .u8(c.cblkh)
        .u8(c.cblksty)
        .u8(c.qmfbid);
    return seg(0xff52, p);
  }
  // No quantisation, exponent 9 and two guard bits for every band.
  Cs &qcd(int numdlvls) {
    Cs p;
    p.u8(2 << 5);
    for (int i = 0; i < 3 * numdlvls + 1; ++i) p.u8(9 << 3);
    return seg(0xff5c, p);
  }
  // Progression changes over every layer, level and component, the orders
  // taking turns, as many as one segment holds for fewer than 257 components.
  Cs &poc_fullrange(int numentries) {
    Cs p;
    for (int i = 0; i < numentries; ++i) p.u8(0).u8(0).u16(65535).u8(33).u8(255).u8(i % 5);
    return seg(0xff5f, p);
  }
  Cs &tilepart(int tileno, int partno, int numparts, const std::string &hdr,
               const std::string &data) {
    Cs p;
    p.u16(tileno)
        .u32(static_cast<uint32_t>(12 + hdr.size() + 2 + data.size()))
        .u8(partno)
        .u8(numparts);
    seg(0xff90, p);
    raw(hdr);
    u16(0xff93);
    return raw(data);
  }
};

// The largest number of full-range progression changes in one POC segment.
constexpr int kMaxPocEntries = (65535 - 2) / 7;

// An empty tile: image offset (1, 1), tiles of 2 x 2 and sampling factors of
// 255, so that tile 0 holds no sample of any component; 65535 layers and 32
// decomposition levels; one data byte in the only tile-part.
inline std::string empty_tile_walk(int numcomps, int prg) {
  Cs cs;
  Cs::Siz siz;
  siz.w = siz.h = 256;
  siz.xoff = siz.yoff = 1;
  siz.tw = siz.th = 2;
  siz.numcomps = numcomps;
  siz.comp.hs = siz.comp.vs = 255;
  Cs::Cod cod;
  cod.prg = prg;
  cod.numlyrs = 65535;
  cod.numdlvls = 32;
  cs.soc().siz(siz).cod(cod).qcd(32);
  return cs.tilepart(0, 0, 1, "", std::string(1, '\0')).eoc().b;
}

// The same empty tile of one component under progression changes: one full
// POC segment in the main header and one more in each of numparts - 1
// further tile-parts, each tile-part with one data byte.
inline std::string empty_tile_pocs(int numparts) {
  Cs cs;
  Cs::Siz siz;
  siz.w = siz.h = 256;
  siz.xoff = siz.yoff = 1;
  siz.tw = siz.th = 2;
  siz.comp.hs = siz.comp.vs = 255;
  Cs::Cod cod;
  cod.numlyrs = 65535;
  cod.numdlvls = 32;
  cs.soc().siz(siz).cod(cod).qcd(32).poc_fullrange(kMaxPocEntries);
  for (int part = 0; part < numparts; ++part) {
    Cs hdr;
    if (part > 0) hdr.poc_fullrange(kMaxPocEntries);
    cs.tilepart(0, part, numparts, hdr.b, std::string(1, '\0'));
  }
  return cs.eoc().b;
}

// 65535 tiles of 1 x 1 sample with numcomps components and 33 resolution
// levels, each tile-part one empty packet.
inline std::string tiny_tiles(int numcomps) {
  Cs cs;
  Cs::Siz siz;
  siz.w = 65535;
  siz.h = 1;
  siz.tw = siz.th = 1;
  siz.numcomps = numcomps;
  Cs::Cod cod;
  cod.numdlvls = 32;
  cs.soc().siz(siz).cod(cod).qcd(32);
  for (int t = 0; t < 65535; ++t) cs.tilepart(t, 0, 1, "", std::string(1, '\0'));
  return cs.eoc().b;
}

// A thin image of width x height samples in one tile with 5 decomposition
// levels and six empty packets (102 bytes for a width of 1).
inline std::string thin_empty(uint32_t width, uint32_t height) {
  Cs cs;
  Cs::Siz siz;
  siz.w = siz.tw = width;
  siz.h = siz.th = height;
  cs.soc().siz(siz).cod({}).qcd(5);
  return cs.tilepart(0, 0, 1, "", std::string(6, '\0')).eoc().b;
}

// Packs a packet header given as '0' and '1' characters, with a 0 bit
// stuffed after every 0xff byte and the last byte filled with 0 bits.
inline std::string bits(const std::string &pattern) {
  std::string out;
  int acc = 0, n = 0, room = 8;
  for (char c : pattern) {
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

// A thin image of 1 x height samples with real coefficients: 15 levels, code
// blocks of 4 x 1024, and a first packet (the lowest level's single
// precinct) that includes its two code blocks with one pass of two bytes
// each; the other packets are left out. With cut, the second block claims
// seven bytes where the stream has four left, so decoding fails after the
// tile is set up.
inline std::string thin_coded(uint32_t height, bool cut = false) {
  Cs cs;
  Cs::Siz siz;
  siz.w = siz.tw = 1;
  siz.h = siz.th = height;
  Cs::Cod cod;
  cod.numdlvls = 15;
  cod.cblkw = 0;
  cod.cblkh = 8;
  cs.soc().siz(siz).cod(cod).qcd(15);
  // Block 0: inclusion and bit-planes known from the two tag-tree levels,
  // block 1 from its leaf; one pass each, lengths of 3 bits.
  const std::string hdr = bits(std::string("1") + "11" + "11" + "0" + "0" + "010" + "1" + "1" +
                               "0" + "0" + (cut ? "111" : "010"));
  const std::string data = hdr + "\x5a\xa5\x3c\xc3";
  return cs.tilepart(0, 0, 1, "", data).eoc().b;
}

// The parts of a code stream from the encoder: its main-header segments and
// the data of its single tile-part.
struct Encoded {
  std::string siz, cod, qcd, data;
};
inline uint32_t be(const std::string &s, size_t pos, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(s[pos + i]);
  return v;
}
inline Encoded split(const std::string &s) {
  Encoded e;
  size_t pos = 2;
  while (pos + 4 <= s.size()) {
    const uint32_t m = be(s, pos, 2);
    const uint32_t len = be(s, pos + 2, 2);
    if (m == 0xff90) {
      const uint32_t psot = be(s, pos + 6, 4);
      const size_t sod = pos + 2 + len;  // no tile-part header segments
      e.data = s.substr(sod + 2, pos + psot - sod - 2);
      break;
    }
    const std::string segment = s.substr(pos, 2 + len);
    if (m == 0xff51) e.siz = segment;
    if (m == 0xff52) e.cod = segment;
    if (m == 0xff5c) e.qcd = segment;
    pos += 2 + len;
  }
  return e;
}
inline Encoded encode(zor_image_t *image, const char *opts) {
  int status = 0;
  const std::string s = zortest::encode_bytes(jpc_encode, image, opts, &status);
  return status ? Encoded{} : split(s);
}

// The main header of an image of w x h samples of numcomps 8-bit components
// in tiles of tw x th, with the coding segments of e.
inline Cs header(const Encoded &e, uint32_t w, uint32_t h, uint32_t tw, uint32_t th, int numcomps) {
  Cs cs;
  Cs::Siz siz;
  siz.w = w;
  siz.h = h;
  siz.tw = tw;
  siz.th = th;
  siz.numcomps = numcomps;
  cs.soc().siz(siz).raw(e.cod).raw(e.qcd);
  return cs;
}

// A grey image of side x side in tiles of tilesize, every tile the encoded
// tile of one image, with the segmentation-symbol style set although the
// encoder wrote none: every cleanup pass ends with a bad symbol. The tile
// size must be a multiple of the code-block size times 2^levels, so that
// every tile is partitioned alike.
inline std::string segsym_flood(const Encoded &tile, uint32_t side, uint32_t tilesize) {
  Encoded e = tile;
  e.cod[2 + 2 + 8] = static_cast<char>(e.cod[2 + 2 + 8] | 0x20);
  Cs cs = header(e, side, side, tilesize, tilesize, 1);
  const uint32_t n = (side / tilesize) * (side / tilesize);
  for (uint32_t t = 0; t < n; ++t) cs.tilepart(static_cast<int>(t), 0, 1, "", e.data);
  return cs.eoc().b;
}

// numcomps components of one encoded component each (progression CPRL and
// one precinct a level, so that the tile data are the component's packets
// repeated).
inline std::string many_components(const Encoded &cmpt, uint32_t side, int numcomps) {
  Cs cs = header(cmpt, side, side, side, side, numcomps);
  std::string data;
  data.reserve(cmpt.data.size() * static_cast<size_t>(numcomps));
  for (int c = 0; c < numcomps; ++c) data += cmpt.data;
  return cs.tilepart(0, 0, 1, "", data).eoc().b;
}

// An RGB image of side x side in tiles of tilesize, each the encoded tile of
// one image (its COD carries the colour transform); the tile size as for
// segsym_flood.
inline std::string repeated_tiles(const Encoded &tile, uint32_t side, uint32_t tilesize) {
  Cs cs = header(tile, side, side, tilesize, tilesize, 3);
  const uint32_t across = (side + tilesize - 1) / tilesize;
  for (uint32_t t = 0; t < across * across; ++t) {
    cs.tilepart(static_cast<int>(t), 0, 1, "", tile.data);
  }
  return cs.eoc().b;
}

}  // namespace bounds

#endif
