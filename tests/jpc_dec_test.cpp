// The code-stream decoder's driver: marker order, coding-parameter override
// rules, tile-parts, packed packet headers, the decoder options and the
// checks on SIZ. Streams are built here byte by byte with empty packets
// (header byte 0x00, no body), whose decode is a flat image at the level
// shift; streams with real data come from an independent encoder.
#include "jpc/jpc_dec.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "jpc/jpc_cod.h"
#include "jpc/jpc_enc.h"
#include "pnm/pnm_cod.h"
#include "refimage.h"
#include "zortest.h"
#include "zortest_image.h"
#include "zorvik/zor_image.h"

namespace {

using zortest::ImagePtr;

struct Comp {
  int prec = 8;
  bool sgnd = false;
  int hs = 1, vs = 1;
};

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
  // A marker segment with the parameters p.
  Cs &seg(int marker, const Cs &p) {
    u16(marker).u16(static_cast<uint32_t>(p.b.size() + 2));
    return raw(p.b);
  }
  Cs &soc() { return u16(0xff4f); }
  Cs &sod() { return u16(0xff93); }
  Cs &eoc() { return u16(0xffd9); }

  struct Siz {
    uint32_t w = 8, h = 8, xoff = 0, yoff = 0;
    uint32_t tw = 8, th = 8, txoff = 0, tyoff = 0;
    std::vector<Comp> comps{Comp{}};
  };
  Cs &siz(const Siz &s) {
    Cs p;
    p.u16(0).u32(s.w).u32(s.h).u32(s.xoff).u32(s.yoff).u32(s.tw).u32(s.th).u32(s.txoff).u32(
        s.tyoff);
    p.u16(static_cast<uint32_t>(s.comps.size()));
    for (const Comp &c : s.comps) {
      p.u8((c.sgnd ? 0x80 : 0) | (c.prec - 1)).u8(c.hs).u8(c.vs);
    }
    return seg(0xff51, p);
  }
  // COD with default precincts, 4 x 4 code blocks and the 5/3 filter.
  Cs &cod(int numdlvls, int numlyrs = 1, int prg = 0, int mct = 0, int cblksty = 0, int csty = 0) {
    Cs p;
    p.u8(csty).u8(prg).u16(numlyrs).u8(mct).u8(numdlvls).u8(0).u8(0).u8(cblksty).u8(1);
    return seg(0xff52, p);
  }
  Cs &coc(int compno, int numdlvls) {
    Cs p;
    p.u8(compno).u8(0).u8(numdlvls).u8(0).u8(0).u8(0).u8(1);
    return seg(0xff53, p);
  }
  // No quantisation: one exponent byte per band.
  Cs &qcd(int numsteps) {
    Cs p;
    p.u8(2 << 5);
    for (int i = 0; i < numsteps; ++i) p.u8(9 << 3);
    return seg(0xff5c, p);
  }
  Cs &qcc(int compno, int numsteps) {
    Cs p;
    p.u8(compno).u8(2 << 5);
    for (int i = 0; i < numsteps; ++i) p.u8(9 << 3);
    return seg(0xff5d, p);
  }
  // A tile-part: SOT, header segments, SOD and data; Psot exact unless given.
  Cs &tilepart(int tileno, int partno, int numparts, const std::string &hdr,
               const std::string &data, int64_t psot = -1) {
    const uint32_t len =
        static_cast<uint32_t>(psot >= 0 ? psot : 12 + hdr.size() + 2 + data.size());
    Cs p;
    p.u16(tileno).u32(len).u8(partno).u8(numparts);
    seg(0xff90, p);
    raw(hdr);
    sod();
    return raw(data);
  }
};

// Packs a packet header given as '0' and '1' characters, most significant bit
// first, with a 0 bit stuffed after every 0xff byte and the last byte filled
// with 0 bits.
std::string bits(const std::string &pattern) {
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
  if (n) {
    out += static_cast<char>(acc << (room - n));
  }
  return out;
}

// A 1-component 8 x 8 stream with numdlvls levels and one tile.
std::string simple(int numdlvls = 0) {
  Cs cs;
  cs.soc().siz({}).cod(numdlvls).qcd(3 * numdlvls + 1);
  cs.tilepart(0, 0, 1, "", std::string(numdlvls + 1, '\0'));
  return cs.eoc().b;
}

using Result = zortest::Decoded;

Result decode(const std::string &bytes, const char *opts = nullptr) {
  return zortest::decode_captured(jpc_decode, bytes, opts);
}

// Every sample of every component equals v.
::testing::AssertionResult flat(zor_image_t *image, int v) {
  for (int c = 0; c < zor_image_numcmpts(image); ++c) {
    for (int32_t s : zortest::samples(image, c)) {
      if (s != v) {
        return ::testing::AssertionFailure() << "component " << c << " holds " << s;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

int count(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
    ++n;
  }
  return n;
}

TEST(JpcDec, DecodesEmptyPacketsToTheLevelShift) {
  Result r = decode(simple(2));
  ASSERT_TRUE(r.image) << r.err;
  EXPECT_EQ(zor_image_cmptwidth(r.image.get(), 0), 8);
  EXPECT_EQ(zor_image_cmptheight(r.image.get(), 0), 8);
  EXPECT_TRUE(flat(r.image.get(), 128));
  EXPECT_EQ(zor_image_clrspc(r.image.get()), ZOR_CLRSPC_SGRAY);
  EXPECT_EQ(r.err, "");
}

TEST(JpcDec, DeepDecompositions) {
  // 32 levels, the most COD can give: all but the finest few are empty.
  Result r = decode(simple(32));
  ASSERT_TRUE(r.image) << r.err;
  EXPECT_TRUE(flat(r.image.get(), 128));
  r = decode(simple(32), "reduce=2");
  ASSERT_TRUE(r.image) << r.err;
  EXPECT_EQ(zor_image_cmptwidth(r.image.get(), 0), 2);
}

TEST(JpcDec, LabelsByComponentCount) {
  for (int n : {2, 4}) {
    Cs cs;
    Cs::Siz s;
    s.comps.assign(n, Comp{});
    cs.soc().siz(s).cod(0).qcd(1).tilepart(0, 0, 1, "", std::string(n, '\0')).eoc();
    Result r = decode(cs.b);
    ASSERT_TRUE(r.image) << r.err;
    if (n == 2) {
      EXPECT_EQ(zor_image_clrspc(r.image.get()), ZOR_CLRSPC_SGRAY);
      EXPECT_EQ(zor_image_cmpttype(r.image.get(), 0), ZOR_IMAGE_CT_GRAY_Y);
    } else {
      EXPECT_EQ(zor_image_clrspc(r.image.get()), ZOR_CLRSPC_SRGB);
      EXPECT_EQ(zor_image_cmpttype(r.image.get(), 2), ZOR_IMAGE_CT_RGB_B);
      EXPECT_NE(zor_image_cmpttype(r.image.get(), 3), ZOR_IMAGE_CT_RGB_R);
    }
  }
}

// Streams that must fail, with the message they must print ("" where the
// failure is silent).
TEST(JpcDec, MalformedStreamsFail) {
  const std::string body(1, '\0');
  auto main = [](Cs &cs) -> Cs & { return cs.soc().siz({}).cod(0).qcd(1); };
  // Every failure names its cause and, on a line of its own, where in the
  // code stream it lies (and an offset).
  struct Case {
    const char *name;
    std::string bytes;
    const char *message;
    const char *opts = nullptr;
    const char *where = nullptr;
  };
  std::vector<Case> cases;
  {
    Cs cs;
    cs.siz({}).cod(0).qcd(1).tilepart(0, 0, 1, "", body).eoc();
    cases.push_back({"SIZ before SOC", cs.b, "unexpected marker segment type", nullptr,
                     "SIZ marker (0xff51) at offset 0 not allowed at the start"});
  }
  {
    Cs cs;
    main(cs).seg(0xff91, Cs().u16(0)).tilepart(0, 0, 1, "", body).eoc();
    cases.push_back({"SOP in the main header", cs.b, "unexpected marker segment type", nullptr,
                     "SOP marker (0xff91) at offset 65 not allowed in the main header"});
  }
  {
    Cs cs;
    main(cs).eoc();
    cases.push_back({"no tile-part", cs.b, "unexpected marker segment type", nullptr,
                     "EOC marker (0xffd9) at offset 65 not allowed in the main header"});
  }
  {
    Cs cs;
    main(cs);
    cases.push_back({"end in the main header", cs.b, "cannot get marker segment", nullptr,
                     "the code stream ends at offset 65 in the main header"});
  }
  {
    Cs cs;
    main(cs).seg(0xff90, Cs().u16(0).u32(0).u8(0).u8(1));
    cases.push_back({"end in a tile-part header", cs.b, "cannot get marker segment", nullptr,
                     "the code stream ends at offset 77 in tile-part 0 of tile 0"});
  }
  {
    Cs cs;
    main(cs).tilepart(0, 0, 1, "", body).u16(0xff52).u16(12).u8(0);
    cases.push_back({"marker segment cut short", cs.b, "COD marker segment extends past", nullptr,
                     "unreadable marker segment at offset 80 after tile-part 0 of tile 0"});
  }
  {
    // Without EOC, a stream that stops before every tile has come whole was
    // cut short.
    Cs::Siz two;
    two.tw = 4;
    Cs cs;
    cs.soc().siz(two).cod(0).qcd(1).tilepart(0, 0, 1, "", body);
    cases.push_back({"no EOC, a tile missing", cs.b, "without EOC, before tile 1", nullptr,
                     "ends at offset 80 after tile-part 0 of tile 0"});
    Cs cs2;
    main(cs2).tilepart(0, 0, 2, "", body);
    cases.push_back({"no EOC, a tile-part missing", cs2.b, "without EOC, before tile-part 1",
                     nullptr, "ends at offset 80 after tile-part 0 of tile 0"});
  }
  {
    Cs cs;
    main(cs).coc(1, 0).tilepart(0, 0, 1, "", body).eoc();
    cases.push_back({"COC of a missing component", cs.b, "invalid component number in COC"});
  }
  {
    Cs cs;
    main(cs).seg(0xff5e, Cs().u8(1).u8(0).u8(2)).tilepart(0, 0, 1, "", body).eoc();
    cases.push_back({"RGN of a missing component", cs.b, "invalid component number in RGN"});
  }
  {
    Cs cs;
    main(cs).qcc(1, 1).tilepart(0, 0, 1, "", body).eoc();
    cases.push_back({"QCC of a missing component", cs.b, "invalid component number in QCC"});
  }
  {
    Cs cs;
    main(cs).tilepart(1, 0, 1, "", body).eoc();
    cases.push_back({"tile number equal to the tile count", cs.b, "invalid tile number", nullptr,
                     "SOT marker at offset 65, in the main header"});
  }
  {
    Cs cs;
    cs.soc().siz({}).cod(0).tilepart(0, 0, 1, "", body).eoc();
    cases.push_back({"no QCD", cs.b, "no QCD marker segment for tile 0", nullptr,
                     "SOD marker at offset 71, in tile-part 0 of tile 0"});
  }
  {
    Cs cs;
    cs.soc().siz({}).qcd(1).tilepart(0, 0, 1, "", body).eoc();
    cases.push_back({"no COD", cs.b, "no COD marker segment for tile 0", nullptr,
                     "SOD marker at offset 63, in tile-part 0 of tile 0"});
  }
  {
    Cs cs;
    main(cs).tilepart(0, 1, 2, "", body).eoc();
    cases.push_back({"tile-part out of order", cs.b,
                     "tile-part 1 of tile 0 out of order: tile-part 0 expected"});
  }
  {
    Cs cs;
    main(cs).tilepart(0, 0, 0, "", body).tilepart(0, 1, 0, Cs().cod(0, 1, 0, 0, 0x40).b, "").eoc();
    cases.push_back({"COD in a later tile-part with a value not decodable", cs.b,
                     "unsupported code-block style", nullptr,
                     "COD marker at offset 92, in tile-part 1 of tile 0"});
  }
  {
    // Empty tile-parts that change the coding parameters again and again
    // before any packet: each makes the tile be built anew, within the
    // sample budget only.
    Cs::Siz big;
    big.w = big.h = big.tw = big.th = 64;
    Cs cs;
    cs.soc().siz(big).cod(1).qcd(7).tilepart(0, 0, 0, "", "");
    for (int k = 1; k < 8; ++k) cs.tilepart(0, k, 0, Cs().cod(1 + k % 2).b, "");
    cases.push_back({"parameters changed again and again before any packet", cs.eoc().b,
                     "tiles built anew for changed coding parameters exceed the limit",
                     "maxsamples=10000", "SOD marker at offset"});
  }
  {
    Cs cs;
    cs.soc().siz({}).cod(0, 1, 0, 2).qcd(1).tilepart(0, 0, 1, "", body).eoc();
    cases.push_back({"unknown colour transform", cs.b, "unsupported multicomponent transform"});
  }
  {
    Cs cs;
    Cs::Siz s;
    s.comps = {Comp{}, Comp{}, Comp{8, false, 2, 1}};
    cs.soc().siz(s).cod(0, 1, 0, 1).qcd(1).tilepart(0, 0, 1, "", std::string(3, '\0')).eoc();
    cases.push_back({"colour transform of unequal components", cs.b, "equal size"});
  }
  {
    Cs cs;
    cs.soc().siz({}).cod(0, 1, 0, 0, 0x40).qcd(1).tilepart(0, 0, 1, "", body).eoc();
    cases.push_back({"unknown code-block style", cs.b, "unsupported code-block style"});
  }
  {
    Cs cs;
    cs.soc().siz({}).cod(0, 1, 5).qcd(1).tilepart(0, 0, 1, "", body).eoc();
    cases.push_back({"unknown progression order", cs.b, "progression order"});
  }
  {
    Cs cs;
    main(cs).tilepart(0, 0, 1, "", std::string(2, '\0'), 0).eoc();
    cases.push_back(
        {"data after the last packet, length unknown", cs.b, "after the tile's last packet"});
  }
  {
    // Implicit quantisation whose derived exponent would drop below 0.
    Cs cs;
    cs.soc().siz({}).cod(2).seg(0xff5c, Cs().u8(1 | (2 << 5)).u16(0));
    cs.tilepart(0, 0, 1, "", std::string(3, '\0')).eoc();
    cases.push_back({"implicit exponent below 0", cs.b, "exponent below 0"});
  }
  {
    // SOP is announced and present, but its length field is broken.
    Cs cs;
    cs.soc().siz({}).cod(0, 1, 0, 0, 0, 0x02).qcd(1);
    cs.tilepart(0, 0, 1, "", Cs().u16(0xff91).u16(0).u16(0).b + body).eoc();
    cases.push_back(
        {"SOP with a bad length", cs.b,
         "invalid SOP marker segment length (0)\nerror: packet 0 of tile 0 (component 0, "
         "resolution 0, precinct 0, layer 0) in tile-part 0 cannot be decoded (offset 83)\n"
         "jpc_dec_decodepkts failed"});
  }
  {
    Cs cs;
    main(cs).tilepart(0, 0, 1, "", "\xff\x85").eoc();
    cases.push_back({"marker 0xFF85 in the tile data", cs.b, "unexpected data in tile-part"});
  }
  {
    // After the one packet, Psot promises 100 bytes more than the stream has.
    Cs cs;
    main(cs).tilepart(0, 0, 1, "", std::string(3, '\0'), 12 + 2 + 3 + 100);
    cases.push_back({"Psot beyond the end of the stream", cs.b,
                     "ignoring trailing garbage (102 bytes)\nerror: the code stream ends inside "
                     "tile-part 0 of tile 0\nread error"});
  }
  const std::pair<const char *, const char *> kCut[] = {
      {"packet body cut short", "maxlyrs=16384"}, {"packet body to skip cut short", "maxlyrs=0"}};
  for (auto [name, opts] : kCut) {
    // The header 0xe2 announces a 2-byte body, copied or (layer 0 beyond
    // maxlyrs) skipped; only one byte follows.
    Cs::Siz four;
    four.w = four.h = four.tw = four.th = 4;
    Cs cs;
    cs.soc().siz(four).cod(0).qcd(1).tilepart(0, 0, 1, "", "\xe2\x12", 0);
    cases.push_back({name, cs.b, "packet body extends past the end of data", opts});
  }
  // Packet headers of the single 4 x 4 code block of a 4 x 4 image whose band
  // has 10 bit-planes: present, included, then the rest.
  struct Hdr {
    const char *name;
    std::string bits;
    const char *message;
    bool eoc;
  };
  const Hdr hdrs[] = {
      {"293 missing bit-planes",
       "11" + std::string(293, '0') +
           "1"
           "0"
           "0"
           "000",
       "lacks more than 292 bit-planes", true},
      {"32-bit segment length",
       "11"
       "1"
       "0"
       "11111111111111111111111111111"
       "0",
       "length field too wide", true},
      {"header cut short",
       "11"
       "1"
       "1111",
       "packet header extends past the end", false},
  };
  for (const Hdr &h : hdrs) {
    Cs::Siz four;
    four.w = four.h = four.tw = four.th = 4;
    Cs cs;
    cs.soc().siz(four).cod(0).qcd(1).tilepart(0, 0, 1, "", bits(h.bits), 0);
    if (h.eoc) {
      cs.eoc();
    }
    cases.push_back({h.name, cs.b, h.message});
  }
  {
    // 7 guard bits and exponent 31 give 37 bit-planes.
    Cs cs;
    cs.soc().siz({}).cod(0).seg(0xff5c, Cs().u8(7 << 5).u8(31 << 3));
    cs.tilepart(0, 0, 1, "", std::string(1, '\0')).eoc();
    cases.push_back({"37 bit-planes", cs.b, "37 bit-planes"});
  }
  for (const Case &c : cases) {
    Result r = decode(c.bytes, c.opts);
    EXPECT_FALSE(r.image) << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("offset"), std::string::npos) << c.name << ": " << r.err;
    if (c.where) {
      EXPECT_NE(r.err.find(c.where), std::string::npos) << c.name << ": " << r.err;
    }
  }
}

// Departures that other writers make and other readers accept decode with
// one warning naming what was tolerated (the flat image of these empty
// streams). The encoded counterparts, judged against another decoder, are
// in jpc_lenient_test.cpp.
TEST(JpcDec, ToleratedDepartures) {
  const std::string body(1, '\0');
  auto main = [](Cs &cs) -> Cs & { return cs.soc().siz({}).cod(0).qcd(1); };
  struct Case {
    const char *name;
    std::string bytes;
    const char *warning;
  };
  std::vector<Case> cases;
  {
    Cs cs;
    main(cs).tilepart(0, 0, 1, "", body);
    cases.push_back({"no EOC", cs.b,
                     "missing EOC marker: the code stream ends at offset 80 "
                     "after tile-part 0 of tile 0"});
  }
  {
    Cs cs;
    main(cs).tilepart(0, 0, 2, "", body).tilepart(0, 1, 2, "", "").tilepart(0, 2, 2, "", "").eoc();
    cases.push_back({"tile-part index equal to the declared count", cs.b,
                     "tile 0 has 3 tile-parts, more than the 2"});
    Cs cs2;
    main(cs2).tilepart(0, 0, 2, "", body).tilepart(0, 1, 2, "", "").tilepart(0, 2, 2, "", "");
    cs2.tilepart(0, 3, 2, "", "").eoc();
    cases.push_back({"tile-part indices beyond the declared count", cs2.b,
                     "tile 0 has 4 tile-parts, more than the 2"});
  }
  {
    Cs cs;
    main(cs).tilepart(0, 0, 0, "", "").tilepart(0, 1, 0, Cs().cod(0).b, body).eoc();
    cases.push_back({"COD in a later tile-part", cs.b,
                     "COD marker segment in tile-part 1 of tile 0, where only a tile's first "
                     "tile-part may carry one: it repeats"});
  }
  {
    Cs cs;
    main(cs)
        .tilepart(0, 0, 0, "", "")
        .tilepart(0, 1, 0, Cs().cod(2).qcd(7).b, std::string(3, '\0'))
        .eoc();
    cases.push_back({"COD and QCD in a later tile-part before any packet", cs.b,
                     "applied, as no packet of the tile has been read"});
  }
  {
    Cs cs;
    main(cs).tilepart(0, 0, 0, "", body).tilepart(0, 1, 0, Cs().cod(2).qcd(7).b, "").eoc();
    cases.push_back({"COD and QCD in a later tile-part after the packets", cs.b,
                     "ignored, as packets of the tile were read before it"});
  }
  {
    Cs cs;
    cs.soc().siz({}).cod(0, 1, 0, 1).qcd(1).tilepart(0, 0, 1, "", body).eoc();
    cases.push_back({"colour transform of one component", cs.b,
                     "multicomponent transform of 1 component skipped: it needs three"});
  }
  {
    // Four tiles, each with two empty packets whose fill bits are not 0.
    Cs::Siz four;
    four.w = four.h = 16;
    Cs cs;
    cs.soc().siz(four).cod(1).qcd(4);
    for (int t = 0; t < 4; ++t) cs.tilepart(t, 0, 1, "", "\x40\x7f");
    cases.push_back({"empty packets with non-zero fill bits", cs.eoc().b,
                     "non-zero fill bits after an empty packet header"});
  }
  for (const Case &c : cases) {
    Result r = decode(c.bytes);
    ASSERT_TRUE(r.image) << c.name << ": " << r.err;
    EXPECT_TRUE(flat(r.image.get(), 128)) << c.name;
    EXPECT_EQ(count(r.err, "warning: "), 1) << c.name << ": " << r.err;
    EXPECT_EQ(count(r.err, "\n"), 1) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << c.name << ": " << r.err;
  }
}

// SIZ checks that come before anything is allocated from it.
TEST(JpcDec, SizValidation) {
  struct Case {
    const char *name;
    Cs::Siz siz;
    const char *opts;
    bool ok;
  };
  auto mk = [](auto f) {
    Cs::Siz s;
    f(s);
    return s;
  };
  const Case cases[] = {
      {"offset at the extent", mk([](Cs::Siz &s) { s.xoff = 8; }), nullptr, false},
      {"zero tile width", mk([](Cs::Siz &s) { s.tw = 0; }), nullptr, false},
      {"tile offset beyond the image offset", mk([](Cs::Siz &s) { s.xoff = 2, s.txoff = 3; }),
       nullptr, false},
      {"first tile short of the image", mk([](Cs::Siz &s) { s.xoff = 4, s.tw = 4, s.txoff = 0; }),
       nullptr, false},
      {"65536 tiles", mk([](Cs::Siz &s) { s.w = 65536, s.h = 1, s.tw = 1, s.th = 1; }), nullptr,
       false},
      {"sampling factor 0", mk([](Cs::Siz &s) { s.comps[0].hs = 0; }), nullptr, false},
      {"32-bit samples", mk([](Cs::Siz &s) { s.comps[0].prec = 32; }), nullptr, false},
      {"31-bit signed samples", mk([](Cs::Siz &s) {
         s.comps[0] = {31, true, 1, 1};
       }),
       nullptr, true},
      {"more samples than maxsamples", {}, "maxsamples=63", false},
      {"samples at maxsamples", {}, "maxsamples=64", true},
      {"2^31 samples under the default limit",
       mk([](Cs::Siz &s) { s.w = 1 << 16, s.h = 1 << 15, s.tw = 8, s.th = 8; }), nullptr, false},
  };
  for (const Case &c : cases) {
    Cs cs;
    cs.soc().siz(c.siz).cod(0).qcd(1).tilepart(0, 0, 1, "", std::string(1, '\0')).eoc();
    Result r = decode(cs.b, c.opts);
    EXPECT_EQ(static_cast<bool>(r.image), c.ok) << c.name << ": " << r.err;
    if (!c.ok) {
      EXPECT_NE(r.err.find("error: "), std::string::npos) << c.name << ": " << r.err;
    }
  }
}

// ROI descaling: coefficients at or above 2^roishift lose the shift, the
// others (background) gain bgshift; background bits pushed beyond the band's
// bit-planes cannot have been coded and are dropped with a warning.
TEST(JpcDec, UndoRoi) {
  struct Case {
    const char *name;
    int roishift, bgshift, numbps;
    std::vector<int32_t> in, want;
    bool warns;
  };
  const Case kCases[] = {
      {"no shift", 0, 0, 8, {-40, 7, 0}, {-40, 7, 0}, false},
      {"ROI and background", 3, 0, 8, {-40, 40, 8, 7, -5, 0}, {-5, 5, 1, 7, -5, 0}, false},
      {"band shift cut short", 1, 4, 8, {3, 1, -1, 0}, {1, 16, -16, 0}, false},
      {"background overflow", 21, 4, 10, {0x41, -(1 << 20), 1 << 21}, {0x10, 0, 1}, true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    zor_matrix_t *m = zor_matrix_create(1, static_cast<int32_t>(c.in.size()));
    ASSERT_NE(m, nullptr);
    for (size_t i = 0; i < c.in.size(); ++i) zor_matrix_set(m, 0, static_cast<int32_t>(i), c.in[i]);
    testing::internal::CaptureStderr();
    jpc_undo_roi(m, c.roishift, c.bgshift, c.numbps);
    const std::string err = testing::internal::GetCapturedStderr();
    std::vector<int32_t> got;
    for (size_t i = 0; i < c.in.size(); ++i)
      got.push_back(zor_matrix_get(m, 0, static_cast<int32_t>(i)));
    zor_matrix_destroy(m);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(err, c.warns ? "warning: possibly corrupt code stream\n" : "");
  }
}

TEST(JpcDec, ManyTilesFewReceived) {
  // 65535 tiles are allowed; only tile 7 arrives, the rest is reported.
  Cs cs;
  Cs::Siz s;
  s.w = 65535, s.h = 1, s.tw = 1, s.th = 1;
  cs.soc().siz(s).cod(0).qcd(1).tilepart(7, 0, 1, "", std::string(1, '\0')).eoc();
  Result r = decode(cs.b);
  ASSERT_TRUE(r.image) << r.err;
  EXPECT_NE(r.err.find("warning: 65534 of 65535 tiles never received"), std::string::npos) << r.err;
}

TEST(JpcDec, TilesHeldUntilEocAreBounded) {
  // Four 4 x 4 tiles of one component. maxsamples=2048 lets two tile records
  // be held at once: tiles completed by their tile-part are released at once,
  // tiles of unknown tile-part count wait for EOC.
  auto stream = [](int numparts) {
    Cs cs;
    Cs::Siz s;
    s.tw = s.th = 4;
    cs.soc().siz(s).cod(0).qcd(1);
    for (int t = 0; t < 4; ++t) cs.tilepart(t, 0, numparts, "", std::string(1, '\0'));
    return cs.eoc().b;
  };
  EXPECT_TRUE(decode(stream(1), "maxsamples=2048").image);
  Result r = decode(stream(0), "maxsamples=2048");
  EXPECT_FALSE(r.image);
  EXPECT_NE(r.err.find("error: too many tiles held at once"), std::string::npos) << r.err;
  EXPECT_TRUE(decode(stream(0)).image);
}

TEST(JpcDec, CodeBlockRecordsAreBounded) {
  // One tile of 4 x 4 code blocks whose packet, not empty but including no
  // block, makes the precinct's records: at 1024 x 1024 its 65536 block
  // records weigh more than the million samples the budget allows, at 256 x
  // 256 not.
  auto stream = [](uint32_t size) {
    Cs cs;
    Cs::Siz s;
    s.w = s.h = s.tw = s.th = size;
    cs.soc().siz(s).cod(0).qcd(1).tilepart(0, 0, 1, "", std::string(1, '\x80')).eoc();
    return cs.b;
  };
  EXPECT_TRUE(decode(stream(256), "maxsamples=1048576").image);
  Result r = decode(stream(1024), "maxsamples=1048576");
  EXPECT_FALSE(r.image);
  EXPECT_NE(r.err.find("error: too many precincts and code blocks"), std::string::npos) << r.err;
  EXPECT_TRUE(decode(stream(1024), "maxsamples=0").image);
}

TEST(JpcDec, CodingPassesAreBounded) {
  // 65536 samples of 16-bit noise coded losslessly take many more passes
  // per sample than a budget of as many samples allows; with no limit the
  // stream decodes exactly.
  ImagePtr original = zortest::make_image(1, 256, 256, 16, false);
  int status = 0;
  const std::string stream = zortest::encode_bytes(jpc_encode, original.get(), "mode=int", &status);
  ASSERT_EQ(status, 0);
  Result r = decode(stream, "maxsamples=65536");
  EXPECT_FALSE(r.image);
  EXPECT_NE(r.err.find("error: too many coding passes for the limit of 65536 samples"),
            std::string::npos)
      << r.err;
  r = decode(stream, "maxsamples=0");
  ASSERT_TRUE(r.image) << r.err;
  EXPECT_TRUE(zortest::images_equal(r.image.get(), original.get()));
  EXPECT_TRUE(decode(stream).image);
}

// One size x size tile (5/3, no levels, 8-bit) of 2^cblkexp-square code
// blocks, every block in one packet claiming 25 passes with the given bytes
// per segment: one segment, or one per pass with termall.
std::string claimed_passes(int size, int cblkexp, bool termall, int bytes) {
  const int nblk = size >> cblkexp;
  std::string hdr = "1";
  // Both tag trees hold zeros: each node not yet known codes a 1.
  std::vector<std::pair<int, int>> levels;
  for (int w = nblk;; w = (w + 1) / 2) {
    levels.push_back({w, w});
    if (w == 1) break;
  }
  std::vector<std::vector<bool>> known[2];
  for (auto &k : known) {
    for (auto [w, h] : levels) k.push_back(std::vector<bool>(static_cast<size_t>(w * h)));
  }
  const int numpasses = 25;
  int numsegs = 0;
  for (int y = 0; y < nblk; ++y) {
    for (int x = 0; x < nblk; ++x) {
      for (auto &k : known) {
        for (int l = static_cast<int>(levels.size()) - 1; l >= 0; --l) {
          const size_t i = static_cast<size_t>((y >> l) * levels[l].first + (x >> l));
          if (!k[l][i]) {
            k[l][i] = true;
            hdr += '1';
          }
        }
      }
      hdr +=
          "1111"
          "10011"
          "0";  // 25 passes, Lblock stays 3
      const std::string len = std::bitset<7>(bytes).to_string();
      for (int seg = 0; seg < (termall ? numpasses : 1); ++seg, ++numsegs) {
        hdr += termall ? len.substr(4) : len;
      }
    }
  }
  Cs cod;
  cod.u8(0).u8(0).u16(1).u8(0).u8(0).u8(cblkexp - 2).u8(cblkexp - 2).u8(termall ? 4 : 0).u8(1);
  Cs cs;
  Cs::Siz siz;
  siz.w = siz.h = siz.tw = siz.th = static_cast<uint32_t>(size);
  cs.soc().siz(siz).seg(0xff52, cod).qcd(1);
  return cs
      .tilepart(0, 0, 1, "", bits(hdr) + std::string(static_cast<size_t>(numsegs * bytes), 'U'))
      .eoc()
      .b;
}

TEST(JpcDec, ClaimedPassesAreBounded) {
  // Headers of a few bits a block claim passes whose decoding costs time, and
  // segments whose records cost memory, out of proportion to the data.
  struct Case {
    int cblkexp;
    bool termall;
    int bytes;
    const char *error;
  };
  const Case kCases[] = {
      {6, false, 1, "error: too many coding passes for the limit of 262144 samples"},
      {6, true, 1, "error: too many coding passes for the limit of 262144 samples"},
      {4, true, 0, "error: too many precincts and code blocks for the limit of 262144 samples"},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.cblkexp);
    const std::string stream = claimed_passes(512, k.cblkexp, k.termall, k.bytes);
    Result r = decode(stream, "maxsamples=262144");
    EXPECT_FALSE(r.image);
    EXPECT_NE(r.err.find(k.error), std::string::npos) << r.err;
    r = decode(stream, "maxsamples=0");
    EXPECT_TRUE(r.image) << r.err;
  }
}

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

TEST(JpcDec, DefaultBudgetBoundsMemory) {
  if (kSanitized) {
    GTEST_SKIP() << "resident sizes mean nothing under the sanitizers";
  }
  // 62500 tiles of 32 x 32, each with an empty packet: decodes.
  Cs tiles;
  Cs::Siz siz;
  siz.w = siz.h = 8000;
  siz.tw = siz.th = 32;
  tiles.soc().siz(siz).cod(0).qcd(1);
  for (int t = 0; t < 62500; ++t) tiles.tilepart(t, 0, 1, "", std::string(1, '\0'));
  Result r = decode(tiles.eoc().b);
  ASSERT_TRUE(r.image) << r.err;
  EXPECT_TRUE(flat(r.image.get(), 128));
  r.image.reset();
  // 2^26 samples in blocks of one-byte segments claiming 25 passes each.
  r = decode(claimed_passes(8192, 6, true, 1));
  EXPECT_FALSE(r.image);
  EXPECT_NE(r.err.find("error: too many coding passes"), std::string::npos) << r.err;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  EXPECT_LT(ru.ru_maxrss, 1024 * 1024) << "kilobytes";
}

TEST(JpcDec, EmptyTileComponents) {
  // Component 1 is sub-sampled by 4 and has no samples in tiles 1 and 3.
  Cs cs;
  Cs::Siz s;
  s.tw = 2, s.th = 8;
  s.comps = {Comp{}, Comp{8, false, 4, 1}};
  cs.soc().siz(s).cod(0).qcd(1);
  for (int t = 0; t < 4; ++t) cs.tilepart(t, 0, 1, "", std::string(t % 2 ? 1 : 2, '\0'));
  Result r = decode(cs.eoc().b);
  ASSERT_TRUE(r.image) << r.err;
  EXPECT_EQ(zor_image_cmptwidth(r.image.get(), 1), 2);
  EXPECT_TRUE(flat(r.image.get(), 128));
}

TEST(JpcDec, TilePartsAndTheirLengths) {
  // Three tile-parts of one tile: with an unknown count the tile is decoded
  // at EOC; packets may sit in any of them.
  Cs cs;
  cs.soc().siz({}).cod(1).qcd(4);
  cs.tilepart(0, 0, 0, "", std::string(1, '\0')).tilepart(0, 1, 0, "", "");
  cs.tilepart(0, 2, 0, "", std::string(1, '\0')).eoc();
  Result r = decode(cs.b);
  ASSERT_TRUE(r.image) << r.err;
  EXPECT_TRUE(flat(r.image.get(), 128));

  // A Psot beyond the packets: the rest is skipped with a warning.
  Cs more;
  more.soc().siz({}).cod(0).qcd(1).tilepart(0, 0, 1, "", std::string(1, '\0') + "junk", 12 + 2 + 5);
  r = decode(more.eoc().b);
  ASSERT_TRUE(r.image) << r.err;
  EXPECT_NE(r.err.find("warning: ignoring trailing garbage (4 bytes)"), std::string::npos) << r.err;

  // A packet whose body runs past Psot draws the other warning. The header
  // 0xe2 includes the single code block with one pass of 2 bytes.
  Cs less;
  Cs::Siz four;
  four.w = four.h = four.tw = four.th = 4;
  less.soc().siz(four).cod(0).qcd(1).tilepart(0, 0, 1, "", "\xe2\x12\x34", 12 + 2 + 1);
  r = decode(less.eoc().b);
  ASSERT_TRUE(r.image) << r.err;
  EXPECT_NE(r.err.find("warning: not enough tile data (2 bytes)"), std::string::npos) << r.err;
}

TEST(JpcDec, UnknownMarkerIsSkipped) {
  Cs cs;
  cs.soc().siz({}).cod(0).qcd(1).seg(0xff6f, Cs().u16(0xabcd));
  cs.tilepart(0, 0, 1, "", std::string(1, '\0')).eoc();
  Result r = decode(cs.b);
  ASSERT_TRUE(r.image) << r.err;
  EXPECT_NE(r.err.find("warning: ignoring unknown marker segment"), std::string::npos);
}

// Which COD/COC applies to component 1 shows in whether it can be reduced by
// one level; which QCD/QCC applies shows in whether its step-size count fits.
TEST(JpcDec, CodingParameterOverrides) {
  Cs::Siz two;
  two.comps = {Comp{}, Comp{}};
  struct Case {
    const char *name;
    std::string mainhdr, tilehdr;
    int packets;
    bool reducible;  // every component has a decomposition level
    bool valid;
  };
  const Case cases[] = {
      {"main COC wins over main COD", Cs().cod(1).coc(1, 0).qcd(4).b, "", 3, false, true},
      {"main COC wins whatever the order", Cs().coc(1, 0).cod(1).qcd(4).b, "", 3, false, true},
      {"tile COD overrides main COC", Cs().cod(1).coc(1, 0).qcd(4).b, Cs().cod(1).b, 4, true, true},
      {"tile COC wins over tile COD", Cs().cod(1).qcd(4).b, Cs().coc(1, 0).cod(1).b, 3, false,
       true},
      {"main QCC wins over main QCD", Cs().cod(1).qcc(0, 1).qcd(4).b, "", 4, true, false},
      {"tile QCD overrides main QCC", Cs().cod(1).qcc(0, 1).qcd(4).b, Cs().qcd(4).b, 4, true, true},
      {"tile QCC wins over tile QCD", Cs().cod(1).qcd(4).b, Cs().qcd(4).qcc(1, 1).b, 4, true,
       false},
  };
  for (const Case &c : cases) {
    Cs cs;
    cs.soc().siz(two).raw(c.mainhdr).tilepart(0, 0, 1, c.tilehdr, std::string(c.packets, '\0'));
    cs.eoc();
    Result full = decode(cs.b);
    EXPECT_EQ(static_cast<bool>(full.image), c.valid) << c.name << ": " << full.err;
    if (c.valid) {
      Result reduced = decode(cs.b, "reduce=1");
      EXPECT_EQ(static_cast<bool>(reduced.image), c.reducible) << c.name << ": " << reduced.err;
    }
  }
}

TEST(JpcDec, ReduceShrinksEveryComponent) {
  // 13 x 8 samples from offset (3, 0), component 1 sub-sampled by 2.
  Cs cs;
  Cs::Siz s;
  s.w = 16, s.h = 8, s.xoff = 3, s.tw = 16, s.th = 8;
  s.comps = {Comp{}, Comp{8, true, 2, 2}};
  cs.soc().siz(s).cod(2).qcd(7).tilepart(0, 0, 1, "", std::string(6, '\0')).eoc();
  struct Case {
    const char *opts;
    int w0, h0, w1, h1;
  };
  // ceil(16 / 2^n) - ceil(3 / 2^n) and ceil(8 / 2^n), steps included.
  const Case cases[] = {
      {"reduce=0", 13, 8, 6, 4},
      {"reduce=1", 6, 4, 3, 2},
      {"reduce=2", 3, 2, 1, 1},
  };
  for (const Case &c : cases) {
    Result r = decode(cs.b, c.opts);
    ASSERT_TRUE(r.image) << c.opts << ": " << r.err;
    EXPECT_EQ(zor_image_cmptwidth(r.image.get(), 0), c.w0) << c.opts;
    EXPECT_EQ(zor_image_cmptheight(r.image.get(), 0), c.h0) << c.opts;
    EXPECT_EQ(zor_image_cmptwidth(r.image.get(), 1), c.w1) << c.opts;
    EXPECT_EQ(zor_image_cmptheight(r.image.get(), 1), c.h1) << c.opts;
    EXPECT_EQ(zortest::samples(r.image.get(), 0)[0], 128) << c.opts;
    EXPECT_EQ(zortest::samples(r.image.get(), 1)[0], 0) << c.opts;  // signed: no level shift
  }
  Result r = decode(cs.b, "reduce=3");
  EXPECT_FALSE(r.image);
  EXPECT_NE(r.err.find("error: component 1 has no samples"), std::string::npos) << r.err;

  // The tile-component is held at full size even when the image is reduced.
  Cs big;
  Cs::Siz b;
  b.w = 20, b.h = 20, b.tw = 20, b.th = 20;
  big.soc().siz(b).cod(1).qcd(4).tilepart(0, 0, 1, "", std::string(2, '\0')).eoc();
  r = decode(big.b, "reduce=2");
  EXPECT_FALSE(r.image);
  EXPECT_NE(r.err.find("error: cannot reduce by 2 levels"), std::string::npos) << r.err;
  r = decode(big.b, "reduce=1 maxsamples=150");
  EXPECT_FALSE(r.image);
  EXPECT_NE(r.err.find("error: tile-component of 400 samples"), std::string::npos) << r.err;
  EXPECT_TRUE(decode(big.b, "reduce=1 maxsamples=400").image);
}

TEST(JpcDec, PacketLimitAndOptions) {
  // maxpkts stops every tile-part's packets, with one warning each.
  Cs cs;
  cs.soc().siz({}).cod(0).qcd(1);
  cs.tilepart(0, 0, 0, "", std::string(1, '\x40')).tilepart(0, 1, 0, "", std::string(1, '\x40'));
  Result r = decode(cs.eoc().b, "maxpkts=0 bogus=1");
  ASSERT_TRUE(r.image) << r.err;
  EXPECT_EQ(count(r.err, "warning: stopping decode prematurely as requested"), 2) << r.err;
  EXPECT_NE(r.err.find("warning: ignoring invalid option bogus"), std::string::npos);
  EXPECT_FALSE(decode(simple(), "reduce=-1").image);
}

// Every option value is checked whole: nothing is read as 0 or as its
// numeric prefix, and a value outside its range fails the decoding.
TEST(JpcDec, OptionValues) {
  struct Case {
    const char *opts;
    const char *err;  // "" when the options are accepted
  };
  const Case kCases[] = {
      {"maxlyrs=0 maxpkts=-1 maxpkts=10 reduce=32 reduce=0 maxsamples=0 debug=2", ""},
      {"maxlyrs=abc", "error: maxlyrs=abc: expected an integer from 0 to 2147483647\n"},
      {"maxlyrs=-1", "error: maxlyrs=-1: expected an integer from 0 to 2147483647\n"},
      {"maxlyrs=2147483648",
       "error: maxlyrs=2147483648: expected an integer from 0 to 2147483647\n"},
      {"maxlyrs=1x", "error: maxlyrs=1x: expected an integer from 0 to 2147483647\n"},
      {"maxpkts=-2",
       "error: maxpkts=-2: expected an integer from 0 to 2147483647, or -1 for no limit\n"},
      {"maxpkts=",
       "error: maxpkts=: expected an integer from 0 to 2147483647, or -1 for no limit\n"},
      {"reduce=-1", "error: reduce=-1: expected an integer from 0 to 32\n"},
      {"reduce=33", "error: reduce=33: expected an integer from 0 to 32\n"},
      {"reduce=1.5", "error: reduce=1.5: expected an integer from 0 to 32\n"},
      {"maxsamples=1e6", "error: maxsamples=1e6: expected a sample count from 0 (no limit) up\n"},
      {"maxsamples=-5", "error: maxsamples=-5: expected a sample count from 0 (no limit) up\n"},
      {"debug=on", "error: debug=on: expected an integer from 0 to 2147483647\n"},
      // The first bad value ends the parsing; a syntax error fails too.
      {"reduce=x maxlyrs=y", "error: reduce=x: expected an integer from 0 to 32\n"},
      {"maxlyrs=1 !", "error: syntax error in the decoder options: expected tag or tag=value\n"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.opts);
    Result r = decode(simple(), c.opts);
    EXPECT_EQ(r.image != nullptr, !*c.err);
    EXPECT_EQ(r.err, c.err);
  }
}

// Packed packet headers: PPM records per tile-part, joined in index order;
// PPT data of a tile-part header.
TEST(JpcDec, PackedPacketHeaders) {
  auto ppm = [](int ind, const std::string &data) {
    Cs p;
    p.u8(ind).raw(data);
    return Cs().seg(0xff60, p).b;
  };
  auto ppt = [](int ind, const std::string &data) {
    Cs p;
    p.u8(ind).raw(data);
    return Cs().seg(0xff61, p).b;
  };
  const std::string rec = Cs().u32(1).u8(0).b;     // one empty packet header
  const std::string bad = Cs().u32(1).u8(0x40).b;  // one header with a stray bit
  struct Case {
    const char *name;
    std::string mainhdr, tilehdr;
    bool ok;
    const char *message;
  };
  const Case cases[] = {
      {"PPM record", ppm(0, rec), "", true, ""},
      {"PPM segments in reverse file order", ppm(1, rec.substr(4)) + ppm(0, rec.substr(0, 4)), "",
       true, ""},
      {"PPM length field across segments", ppm(0, rec.substr(0, 2)) + ppm(1, rec.substr(2)), "",
       false, "PPM marker segments do not split into a record for each tile-part"},
      // Only a header read from the PPM or PPT data can show their fill bit.
      {"PPM headers are read from the PPM data", ppm(0, bad), "", true, "non-zero fill bits"},
      {"PPT data", "", ppt(0, std::string(1, '\0')), true, ""},
      {"PPT headers are read from the PPT data", "", ppt(0, std::string(1, '\x40')), true,
       "non-zero fill bits"},
  };
  for (const Case &c : cases) {
    Cs cs;
    cs.soc().siz({}).cod(0).qcd(1).raw(c.mainhdr).tilepart(0, 0, 1, c.tilehdr, "").eoc();
    Result r = decode(cs.b);
    EXPECT_EQ(static_cast<bool>(r.image), c.ok) << c.name << ": " << r.err;
    if (*c.message) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    }
  }
  // Records are taken one per tile-part; running out of them fails.
  Cs cs;
  cs.soc().siz({}).cod(0).qcd(1).raw(ppm(0, rec));
  cs.tilepart(0, 0, 0, "", "").tilepart(0, 1, 0, "", "").eoc();
  Result r = decode(cs.b);
  EXPECT_FALSE(r.image);
  EXPECT_NE(r.err.find("no PPM packet headers left for tile-part 1 of tile 0"), std::string::npos)
      << r.err;
}

/******************************************************************************\
* Streams from an independent encoder.
\******************************************************************************/

class JpcDecEncoded : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zortest::have_tool("opj_compress") || !zortest::have_tool("opj_decompress")) {
      GTEST_SKIP() << "opj_compress/opj_decompress not installed";
    }
    original_ = zortest::make_image(1, 61, 47, 8, false);
    int status = 0;
    const std::string pgm = zortest::encode_bytes(pnm_encode, original_.get(), nullptr, &status);
    ASSERT_EQ(status, 0);
    zortest::write_file(dir_.file("in.pgm"), pgm);
  }

  // Encodes in.pgm with the encoder's extra arguments and returns the stream.
  std::string encode(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"opj_compress", "-i", dir_.file("in.pgm"), "-o",
                                     dir_.file("out.j2k")};
    argv.insert(argv.end(), args.begin(), args.end());
    zortest::RunResult rr = zortest::run(argv);
    EXPECT_EQ(rr.status, 0) << rr.err;
    return zortest::read_file(dir_.file("out.j2k"));
  }

  zortest::TempDir dir_;
  ImagePtr original_;
};

TEST_F(JpcDecEncoded, LosslessStreamsDecodeExactly) {
  const std::vector<std::vector<std::string>> variants = {
      {"-n", "4", "-p", "RPCL", "-c", "[32,32],[16,16]", "-SOP", "-EPH"},
      {"-t", "16,16", "-TP", "R", "-n", "3", "-p", "PCRL", "-M", "63"},
      {"-n", "3", "-r", "20,5,1", "-POC", "T0=0,0,3,1,2,LRCP/T0=0,0,3,1,3,RLCP"},
  };
  for (const auto &v : variants) {
    Result r = decode(encode(v));
    ASSERT_TRUE(r.image) << v[1] << ": " << r.err;
    EXPECT_TRUE(zortest::images_equal(r.image.get(), original_.get())) << v[1];
  }
}

TEST_F(JpcDecEncoded, ReduceMatchesTheIndependentDecoder) {
  zortest::write_file(dir_.file("x.j2k"), encode({"-n", "4"}));
  for (int n : {1, 3}) {
    zortest::RunResult rr = zortest::run({"opj_decompress", "-i", dir_.file("x.j2k"), "-o",
                                          dir_.file("ref.pgx"), "-r", std::to_string(n)});
    ASSERT_EQ(rr.status, 0) << rr.err;
    zortest::RefPlane ref;
    std::string why;
    ASSERT_TRUE(zortest::read_pgx(dir_.file("ref_0.pgx"), &ref, &why)) << why;
    Result r =
        decode(zortest::read_file(dir_.file("x.j2k")), ("reduce=" + std::to_string(n)).c_str());
    ASSERT_TRUE(r.image) << r.err;
    zortest::RefPlane got;
    got.width = zor_image_cmptwidth(r.image.get(), 0);
    got.height = zor_image_cmptheight(r.image.get(), 0);
    for (int32_t s : zortest::samples(r.image.get(), 0)) got.samples.push_back(s);
    zortest::PlaneDiff diff;
    ASSERT_TRUE(zortest::compare_planes(got, ref, &diff, &why)) << why;
    EXPECT_EQ(diff.peak, 0) << "reduce=" << n;
  }
}

// maxlyrs=1 decodes what a stream cut after its first layer holds: with LRCP
// order and SOP markers, layer 1 begins at the SOP numbered by the packets of
// one layer.
TEST_F(JpcDecEncoded, MaxLayersEqualsTruncatedStream) {
  std::string full = encode({"-n", "3", "-r", "40,10,1", "-p", "LRCP", "-SOP"});
  const int packetsperlayer = 3;
  const std::string sop = Cs().u16(0xff91).u16(4).u16(packetsperlayer).b;
  const size_t cut = full.find(sop);
  ASSERT_NE(cut, std::string::npos);
  const size_t sot = full.find(Cs().u16(0xff90).u16(10).b);
  ASSERT_NE(sot, std::string::npos);
  std::string truncated = full.substr(0, cut) + Cs().eoc().b;
  truncated.replace(sot + 6, 4, std::string(4, '\0'));  // Psot unknown

  Result one = decode(full, "maxlyrs=1");
  Result cutoff = decode(truncated);
  Result all = decode(full);
  ASSERT_TRUE(one.image && cutoff.image && all.image) << one.err << cutoff.err << all.err;
  EXPECT_TRUE(zortest::images_equal(one.image.get(), cutoff.image.get()));
  EXPECT_FALSE(zortest::images_equal(one.image.get(), all.image.get()));
  EXPECT_TRUE(zortest::images_equal(all.image.get(), original_.get()));
}

}  // namespace
