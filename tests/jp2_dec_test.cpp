// JP2 decoding: the header boxes against the decoded code stream, palettes,
// component mappings, channel definitions and colour specifications. Files
// are assembled here around code streams of empty packets, whose decode is a
// flat image at the level shift (128 for 8-bit unsigned samples); files with
// real data come from independent encoders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jp2/jp2_cod.h"
#include "pnm/pnm_cod.h"
#include "refimage.h"
#include "zortest.h"
#include "zortest_image.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_icc.h"

namespace {

using namespace std::string_literals;
using zortest::ImagePtr;

// The n low bytes of v, highest first: be(5, 4) is 00 00 00 05.
std::string be(uint64_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

// The length includes the 8 header bytes, so boxes can be nested by passing finished ones as data.
std::string box(const std::string &type, const std::string &data) {
  return be(data.size() + 8, 4) + type + data;
}

// The defaults describe an 8-bit unsigned component, so Comp{} is the ordinary case.
struct Comp {
  int prec = 8;
  bool sgnd = false;
};

// One tile, no decomposition, one layer: one empty packet per component.
std::string codestream(const std::vector<Comp> &comps, uint32_t w = 5, uint32_t h = 3) {
  // The image size is written again as the tile size and both offsets are zero, which is what
  // makes it a single tile. The default of 5 by 3 has to agree with the size that ihdr writes.
  std::string siz = be(0, 2) + be(w, 4) + be(h, 4) + be(0, 8) + be(w, 4) + be(h, 4) + be(0, 8) +
                    be(comps.size(), 2);
  // The sign goes into the top bit and the depth is stored minus one: 12 bits unsigned gives 0x0b.
  // The two ones are the horizontal and vertical sample spacing.
  for (const Comp &c : comps) siz += be((c.sgnd ? 0x80 : 0) | (c.prec - 1), 1) + "\x01\x01";
  // A segment's length counts its own two bytes but not the marker before it, hence the + 2.
  auto seg = [](int marker, const std::string &p) {
    return be(marker, 2) + be(p.size() + 2, 2) + p;
  };
  const std::string cod = "\x00\x00\x00\x01\x00\x00\x02\x02\x00\x01"s;
  const std::string qcd = "\x40\x48"s;
  // One zero byte per component: a packet header that starts with a 0 bit declares the packet
  // empty.
  const std::string data(comps.size(), '\0');
  std::string cs = be(0xff4f, 2) + seg(0xff51, siz) + seg(0xff52, cod) + seg(0xff5c, qcd);
  // The tile-part length runs from the first byte of its own marker: 12 bytes for this segment, 2
  // for the start-of-data marker and then the packets. With one component that is 15.
  cs += seg(0xff90, be(0, 2) + be(12 + 2 + data.size(), 4) + "\x00\x01"s) + be(0xff93, 2) + data;
  return cs + be(0xffd9, 2);
}

// Height 3 comes before width 5, matching the default code stream. The bpc argument is the raw
// byte: 7 means 8 bits unsigned, and 255 says that the depths differ and are given in a bpcc box.
std::string ihdr(int numcmpts, int bpc = 7, int comptype = 7) {
  return box("ihdr",
             be(3, 4) + be(5, 4) + be(numcmpts, 2) + be(bpc, 1) + be(comptype, 1) + "\x00\x00"s);
}
// Method 1 with a number for the colour space; colr_icc writes method 2 with the profile itself as
// the rest of the box.
std::string colr(int csid) {
  return box("colr", "\x01\x00\x00"s + be(csid, 4));
}
std::string colr_icc(const std::string &icc) {
  return box("colr", "\x02\x00\x00"s + icc);
}
// Channels of bpc bytes; values entry by entry.
std::string pclr(int numents, const std::vector<int> &bpcs, const std::string &values) {
  // The bpcs entries are raw depth bytes, so 0x8b is signed 12 bits. Nothing here checks that
  // values holds numents entries of the right width; the caller has to see to that.
  std::string d = be(numents, 2) + be(bpcs.size(), 1);
  for (int b : bpcs) d += be(b, 1);
  return box("pclr", d + values);
}
struct MapEnt {
  int cmptno, map, pcol;
};
std::string cmap(const std::vector<MapEnt> &ents) {
  // No count is written, unlike in cdef, since the reader gets the number of channels from the box
  // length at 4 bytes an entry.
  std::string d;
  for (const MapEnt &e : ents) d += be(e.cmptno, 2) + be(e.map, 1) + be(e.pcol, 1);
  return box("cmap", d);
}
struct DefEnt {
  int channo, type, assoc;
};
std::string cdef(const std::vector<DefEnt> &ents) {
  // This box does begin with a count, followed by 6 bytes per entry.
  std::string d = be(ents.size(), 2);
  for (const DefEnt &e : ents) d += be(e.channo, 2) + be(e.type, 2) + be(e.assoc, 2);
  return box("cdef", d);
}

const std::string kSig = box("jP  ", "\x0d\x0a\x87\x0a");
// The s suffix keeps the zero bytes of the minor version, at which a plain literal would end. The
// signature above has no zero byte and needs none.
const std::string kFtyp = box("ftyp", "jp2 \x00\x00\x00\x00jp2 "s);

// The header argument is the child boxes joined in file order, and before goes between the file
// type box and the header box.
std::string jp2(const std::string &header, const std::string &cs, const std::string &before = "") {
  return kSig + kFtyp + before + box("jp2h", header) + box("jp2c", cs);
}

// A palette of 256 entries of three 8-bit channels: entry k is (k, 255 - k, k / 2).
std::string rgb_palette(int numents = 256) {
  // The three channels differ at index 128, the value of each sample in the flat code stream:
  // (128, 127, 64). That way a mix-up of columns shows in the decoded samples.
  std::string v;
  for (int k = 0; k < numents; ++k) v += be(k, 1) + be(255 - k, 1) + be(k / 2, 1);
  return pclr(numents, {7, 7, 7}, v);
}

std::string srgb_profile() {
  return std::string(reinterpret_cast<const char *>(zor_iccprofdata_srgb), zor_iccprofdata_srgblen);
}

using Result = zortest::Decoded;

// The result carries both the image and the text printed while decoding. The image is null after a
// failure.
Result decode(const std::string &bytes, const char *opts = nullptr) {
  return zortest::decode_captured(jp2_decode, bytes, opts);
}

TEST(Jp2Dec, Reconciliation) {
  const Comp u8{}, u12{12, false};
  const std::vector<Comp> one{u8}, two{u8, u8}, three{u8, u8, u8}, four{u8, u8, u8, u8};
  // One value is enough for a component because the decoded planes are flat.
  struct Out {
    int type;
    // The level shift is half the range: 128 for 8 bits and 2048 for 12.
    int value;
    int prec = 8;
    bool sgnd = false;
  };
  struct Case {
    const char *what;
    std::string bytes;
    int clrspc;
    std::vector<Out> cmpts;
    // All the text the decoder prints, so an empty string also asserts that there was no warning.
    std::string err;
    const char *opts = nullptr;
  };
  // In the palette cases the samples are all index 128. With 100 entries that is clamped to entry
  // 99, which is (99, 156, 49), and the mapping picks columns 2, 1, 0 to give 49, 156, 99. In the
  // signed palette, 128 is the first entry of the half that holds -1. The budget of 60 is the 15
  // index samples plus 3 * 15 expanded ones. Mismatches between the header boxes and the code
  // stream give a warning, and the code stream's values are kept.
  const Case kCases[] = {
      {"grey", jp2(ihdr(1) + colr(17), codestream(one)), ZOR_CLRSPC_SGRAY, {{0, 128}}, ""},
      {"boxes nobody reads are skipped",
       jp2(ihdr(1) + box("res ", box("resc", "0123456789")) + colr(17), codestream(one),
           box("xml ", "<x/>") + box("uuid", std::string(5000, 'u')) + box("abcd", "?")),
       ZOR_CLRSPC_SGRAY,
       {{0, 128}},
       ""},
      {"first of two colour boxes",
       jp2(ihdr(3) + colr(16) + colr(17), codestream(three)),
       ZOR_CLRSPC_SRGB,
       {{0, 128}, {1, 128}, {2, 128}},
       ""},
      {"sYCC",
       jp2(ihdr(3) + colr(18), codestream(three)),
       ZOR_CLRSPC_SYCBCR,
       {{0, 128}, {1, 128}, {2, 128}},
       ""},
      {"unknown enumerated space",
       jp2(ihdr(1) + colr(12), codestream(one)),
       ZOR_CLRSPC_UNKNOWN,
       {{0, 128}},
       ""},
      {"four components without cdef are four colour channels",
       jp2(ihdr(4) + colr(16), codestream(four)),
       ZOR_CLRSPC_SRGB,
       {{0, 128}, {1, 128}, {2, 128}, {3, 128}},
       ""},
      {"grey and opacity",
       jp2(ihdr(2) + colr(17) + cdef({{0, 0, 1}, {1, 1, 0}}), codestream(two)),
       ZOR_CLRSPC_SGRAY,
       {{0, 128}, {ZOR_IMAGE_CT_OPACITY, 128}},
       ""},
      {"a channel the definitions leave out is an extra component",
       jp2(ihdr(2) + colr(17) + cdef({{1, 1, 0}}), codestream(two)),
       ZOR_CLRSPC_SGRAY,
       {{ZOR_IMAGE_CT_UNKNOWN, 128}, {ZOR_IMAGE_CT_OPACITY, 128}},
       ""},
      {"premultiplied opacity is an opacity",
       jp2(ihdr(2) + colr(17) + cdef({{0, 0, 1}, {1, 2, 0}}), codestream(two)),
       ZOR_CLRSPC_SGRAY,
       {{0, 128}, {ZOR_IMAGE_CT_OPACITY, 128}},
       ""},
      // The components come out in colour-channel order (the samples that
      // show it are in jp2_channels_test).
      {"channel order from cdef",
       jp2(ihdr(3) + colr(16) + cdef({{0, 0, 3}, {1, 0, 2}, {2, 0, 1}, {7, 0, 1}}),
           codestream(three)),
       ZOR_CLRSPC_SRGB,
       {{0, 128}, {1, 128}, {2, 128}},
       ""},
      {"palette",
       jp2(ihdr(1) + rgb_palette() + cmap({{0, 1, 0}, {0, 1, 1}, {0, 1, 2}}) + colr(16),
           codestream(one)),
       ZOR_CLRSPC_SRGB,
       {{0, 128}, {1, 127}, {2, 64}},
       ""},
      {"palette expansion up to the sample budget",
       jp2(ihdr(1) + rgb_palette() + cmap({{0, 1, 0}, {0, 1, 1}, {0, 1, 2}}) + colr(16),
           codestream(one)),
       ZOR_CLRSPC_SRGB,
       {{0, 128}, {1, 127}, {2, 64}},
       "",
       "maxsamples=60"},
      {"indices beyond the palette take its last entry",
       jp2(ihdr(1) + rgb_palette(100) + cmap({{0, 1, 2}, {0, 1, 1}, {0, 1, 0}}) + colr(16),
           codestream(one)),
       ZOR_CLRSPC_SRGB,
       {{0, 49}, {1, 156}, {2, 99}},
       ""},
      {"signed 12-bit palette values",
       jp2(ihdr(1) + pclr(256, {0x8b}, std::string(128 * 2, '\0') + std::string(128 * 2, '\xff')) +
               cmap({{0, 1, 0}}) + colr(17),
           codestream(one)),
       ZOR_CLRSPC_SGRAY,
       {{0, -1, 12, true}},
       ""},
      {"palette and direct channels",
       jp2(ihdr(2) + rgb_palette() + cmap({{1, 0, 0}, {0, 1, 1}}) + colr(17) +
               cdef({{0, 0, 1}, {1, 1, 0}}),
           codestream({u8, u12})),
       ZOR_CLRSPC_SGRAY,
       {{0, 2048, 12}, {ZOR_IMAGE_CT_OPACITY, 127}},
       "warning: component data type mismatch\n"},
      {"unknown mapping type leaves its channel without a component",
       jp2(ihdr(1) + rgb_palette() + cmap({{0, 1, 0}, {0, 2, 1}}) + colr(17) +
               cdef({{0, 0, 1}, {1, 1, 0}}),
           codestream(one)),
       ZOR_CLRSPC_SGRAY,
       {{0, 128}},
       ""},
      {"mapping without palette is dropped",
       jp2(ihdr(1) + cmap({{0, 1, 0}}) + colr(17), codestream(one)),
       ZOR_CLRSPC_SGRAY,
       {{0, 128}},
       "warning: missing PCLR box or superfluous CMAP box\n"},
      {"palette without mapping is dropped",
       jp2(ihdr(1) + rgb_palette() + colr(17), codestream(one)),
       ZOR_CLRSPC_SGRAY,
       {{0, 128}},
       "warning: missing CMAP box or superfluous PCLR box\n"},
      {"component count mismatch",
       jp2(ihdr(2) + colr(17), codestream(one)),
       ZOR_CLRSPC_SGRAY,
       {{0, 128}},
       "warning: number of components mismatch\n"},
      {"bit depth mismatch",
       jp2(ihdr(1, 15) + colr(17), codestream(one)),
       ZOR_CLRSPC_SGRAY,
       {{0, 128}},
       "warning: component data type mismatch\n"},
      {"differing depths with bpcc",
       jp2(ihdr(2, 255) + box("bpcc", "\x07\x0b"s) + colr(17) + cdef({{0, 0, 1}, {1, 1, 0}}),
           codestream({u8, u12})),
       ZOR_CLRSPC_SGRAY,
       {{0, 128}, {ZOR_IMAGE_CT_OPACITY, 2048, 12}},
       ""},
      {"bpcc disagreeing",
       jp2(ihdr(2, 255) + box("bpcc", "\x07\x07\x07"s) + colr(17) + cdef({{0, 0, 1}, {1, 1, 0}}),
           codestream({u8, u12})),
       ZOR_CLRSPC_SGRAY,
       {{0, 128}, {ZOR_IMAGE_CT_OPACITY, 2048, 12}},
       "warning: number of components mismatch\nwarning: component data type mismatch\n"},
      {"superfluous bpcc",
       jp2(ihdr(1) + box("bpcc", "\x07"s) + colr(17), codestream(one)),
       ZOR_CLRSPC_SGRAY,
       {{0, 128}},
       "warning: superfluous BPCC box\n"},
      {"ICC profile",
       jp2(ihdr(3) + colr_icc(srgb_profile()), codestream(three)),
       ZOR_CLRSPC_GENRGB,
       {{0, 128}, {1, 128}, {2, 128}},
       ""},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    Result r = decode(k.bytes, k.opts);
    // Stops before the image is used, and prints the decoder's messages as the reason.
    ASSERT_TRUE(r.image) << r.err;
    EXPECT_EQ(r.err, k.err);
    zor_image_t *image = r.image.get();
    EXPECT_EQ(zor_image_clrspc(image), k.clrspc);
    // The ICC case is the one row that expects the generic RGB space, so that space serves as the
    // sign that a profile must be attached.
    EXPECT_EQ(zor_image_cmprof(image) != nullptr, k.clrspc == ZOR_CLRSPC_GENRGB);
    // Ends the test on a wrong count, as the loop below would otherwise ask for components that do
    // not exist.
    ASSERT_EQ(zor_image_numcmpts(image), static_cast<int>(k.cmpts.size()));
    for (size_t c = 0; c < k.cmpts.size(); ++c) {
      SCOPED_TRACE(c);
      EXPECT_EQ(zor_image_cmpttype(image, c), k.cmpts[c].type);
      EXPECT_EQ(zor_image_cmptprec(image, c), k.cmpts[c].prec);
      EXPECT_EQ(zor_image_cmptsgnd(image, c) != 0, k.cmpts[c].sgnd);
      // 15 samples, from 5 columns by 3 rows.
      EXPECT_EQ(zortest::samples(image, c), std::vector<int32_t>(15, k.cmpts[c].value));
    }
  }
}

TEST(Jp2Dec, Failures) {
  const std::vector<Comp> one{Comp{}};
  const std::string cs = codestream(one);
  // A valid header for the grey code stream, so the cases built on it fail for the one thing they
  // change.
  const std::string hdr = ihdr(1) + colr(17);
  struct Case {
    const char *what;
    std::string bytes;
    std::string err;  // the last line printed
    const char *opts = nullptr;
  };
  // The file type box is cut at 14 bytes, leaving 6 of its 12 data bytes. Columns are numbered
  // from 0, so 3 is out of range for a three-column palette. The mapping with four entries names
  // valid columns throughout and is still refused, because it has more palette channels than there
  // are columns. The last budget of 59 is one below the 60 samples that the expansion needs.
  const Case kCases[] = {
      {"empty", "", "error: cannot get box\n"},
      {"file type first", kFtyp + kSig + box("jp2h", hdr) + box("jp2c", cs),
       "error: expecting signature box\n"},
      {"bad magic", box("jP  ", "\x0d\x0a\x87\x0b") + kFtyp + box("jp2h", hdr) + box("jp2c", cs),
       "incorrect magic number\n"},
      {"no file type", kSig + box("jp2h", hdr) + box("jp2c", cs), "expecting file type box\n"},
      // The box reader's message is the last: the file-type step adds none.
      {"file type cut short", kSig + kFtyp.substr(0, 14), "cannot copy box data\n"},
      {"no code stream", kSig + kFtyp + box("jp2h", hdr), "error: no code stream found\n"},
      {"truncated box before the code stream",
       kSig + kFtyp + box("jp2h", hdr) + be(100, 4) + "xml abc", "error: no code stream found\n"},
      {"bad code stream", jp2(hdr, "\xff\x4f\xff\x51\x00\x02"s),
       "error: cannot decode code stream\n"},
      {"no image header", jp2(colr(17), cs), "error: missing IHDR box\n"},
      {"compression type", jp2(ihdr(1, 7, 6) + colr(17), cs),
       "error: unsupported compression type\n"},
      {"no colour box", jp2(ihdr(1), cs), "error: no COLR box\n"},
      {"component out of range", jp2(ihdr(1) + rgb_palette() + cmap({{5, 1, 0}}) + colr(16), cs),
       "error: invalid component number in CMAP box\n"},
      {"palette column out of range",
       jp2(ihdr(1) + rgb_palette() + cmap({{0, 1, 0}, {0, 1, 3}}) + colr(16), cs),
       "error: invalid CMAP LUT index\n"},
      {"more palette channels than columns",
       jp2(ihdr(1) + rgb_palette() + cmap({{0, 1, 0}, {0, 1, 1}, {0, 1, 2}, {0, 1, 0}}) + colr(16),
           cs),
       "error: invalid CMAP LUT index\n"},
      {"32-bit palette values",
       jp2(ihdr(1) + pclr(1, {31}, "\x00\x00\x00\x01"s) + cmap({{0, 1, 0}}) + colr(17), cs),
       "error: cannot expand palette\n"},
      // 15 index samples and three 15-sample palette channels.
      {"palette expansion beyond the sample budget",
       jp2(ihdr(1) + rgb_palette() + cmap({{0, 1, 0}, {0, 1, 1}, {0, 1, 2}}) + colr(16), cs),
       "error: palette expansion to 60 samples exceeds the limit of 59 (maxsamples)\n",
       "maxsamples=59"},
      {"no channel reaches a component",
       jp2(ihdr(1) + rgb_palette() + cmap({{0, 2, 0}}) + colr(17), cs), "error: no components\n"},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    Result r = decode(k.bytes, k.opts);
    EXPECT_FALSE(r.image);
    // Has to stop the test here: with shorter output the subtraction below would wrap around and
    // substr would throw.
    ASSERT_GE(r.err.size(), k.err.size());
    // Lower layers may print their own messages first, so the end of the output is compared and
    // the whole of it is shown on failure.
    EXPECT_EQ(r.err.substr(r.err.size() - k.err.size()), k.err) << r.err;
  }
}

// The built-in sRGB profile with one tag's data (after its type header)
// overwritten.
std::string srgb_with(const char tag[5], const std::string &data) {
  // An ICC profile has a 128-byte header, then the number of tags at 128, then entries of 12 bytes
  // from 132 on: signature, offset and size.
  std::string p = srgb_profile();
  // Big-endian read from the working copy. The cast to uint8_t keeps bytes of 0x80 and above from
  // being sign-extended into the upper bits.
  auto get32 = [&p](size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(p[at + i]);
    return v;
  };
  for (uint32_t i = 0; i < get32(128); ++i) {
    // The entry's offset leads to the element, and 8 more bytes skip its type signature and
    // reserved field. As many bytes are replaced as are put in, so the other offsets stay right,
    // but data must not be longer than the element. If no entry has the tag, the profile comes
    // back unchanged.
    if (p.compare(132 + 12 * i, 4, tag) == 0)
      p.replace(get32(132 + 12 * i + 4) + 8, data.size(), data);
  }
  return p;
}

// A small RGB profile: one gamma curve for all three channels and the sRGB
// colorants. With padded, the curve's length counts its two bytes of padding.
std::string rgb_profile(bool padded) {
  std::string p(128, '\0');
  // The total size: 128 of header, 4 + 6 * 12 = 76 of tag table, 16 of curve and 3 * 20 of
  // colorants make 280. The offsets below are fixed numbers, so a change in the layout means
  // working them out again.
  p.replace(0, 4, be(280, 4));
  // Display class, RGB data and XYZ as the connection space, in the header's three consecutive
  // four-byte fields.
  p.replace(12, 12, "mntrRGB XYZ ");
  p.replace(36, 4, "acsp");
  p += be(6, 4);
  // The three entries share one element at 204, directly after the tag table (128 + 76). The
  // padding bytes are in the file either way; only the length that is declared changes, 16 or 14.
  for (const char *t : {"rTRC", "gTRC", "bTRC"}) p += t + be(204, 4) + be(padded ? 16 : 14, 4);
  const char *colorants[] = {"rXYZ", "gXYZ", "bXYZ"};
  for (int i = 0; i < 3; ++i) p += colorants[i] + be(220 + 20 * i, 4) + be(20, 4);
  // A curve with a count of 1 holds a gamma in 8.8 fixed point: 563 / 256 is about 2.2. The two
  // zero bytes bring the element to a multiple of four.
  p += "curv"s + be(0, 4) + be(1, 4) + be(563, 2) + be(0, 2);
  // Fixed-point numbers with 16 fraction bits, so 28578 is about 0.436. The middle values, the
  // luminances, add up to 65534, just about 1.0 as white requires.
  const int xyz[3][3] = {{28578, 14581, 912}, {25241, 46981, 6362}, {9376, 3972, 46799}};
  for (const auto &c : xyz) p += "XYZ "s + be(0, 4) + be(c[0], 4) + be(c[1], 4) + be(c[2], 4);
  return p;
}

// A profile that cannot be read or used costs the image its profile, not its
// samples: the colour space comes from an enumerated colour box, or else from
// the profile's family or the number of colour channels.
TEST(Jp2Dec, UnusableProfilesAreSetAside) {
  const Comp u8{};
  const std::vector<Comp> one{u8}, two{u8, u8}, three{u8, u8, u8};
  std::string cmyk = srgb_profile();
  // Bytes 16 to 19 of the header name the data colour space. The rest stays readable, so the
  // profile loads and is turned down for its space.
  cmyk.replace(16, 4, "CMYK");
  // Twelve zero bytes cover the X, Y and Z values of one colorant, four bytes each.
  const std::string zero(12, '\0');
  // A colorant of nothing: no transform can be built.
  const std::string singular = srgb_with("gXYZ", zero);
  // Here profile says whether the image keeps its ICC profile, and types lists the component types
  // in order.
  struct Case {
    const char *what;
    std::string bytes;
    int clrspc;
    bool profile;
    std::vector<int> types;
    std::string err;
  };
  // The replacement space depends on what else is known. One colour channel gives generic grey and
  // three give generic RGB, but an enumerated box after the profile wins, as 17 does for the CMYK
  // case. With grey and opacity there is one colour channel, since opacity does not count, so a
  // three-channel profile cannot fit.
  const Case kCases[] = {
      {"unreadable, one component",
       jp2(ihdr(1) + colr_icc("not a profile at all"), codestream(one)),
       ZOR_CLRSPC_GENGRAY,
       false,
       {0},
       "cannot get header\nwarning: cannot load ICC profile; decoding without it\n"},
      {"unreadable, three components",
       jp2(ihdr(3) + colr_icc("not a profile at all"), codestream(three)),
       ZOR_CLRSPC_GENRGB,
       false,
       {0, 1, 2},
       "cannot get header\nwarning: cannot load ICC profile; decoding without it\n"},
      {"CMYK, then an enumerated space",
       jp2(ihdr(1) + colr_icc(cmyk) + colr(17), codestream(one)),
       ZOR_CLRSPC_SGRAY,
       false,
       {0},
       "warning: unsupported ICC profile (CMYK data); decoding without it\n"},
      {"singular colorants",
       jp2(ihdr(3) + colr_icc(singular), codestream(three)),
       ZOR_CLRSPC_GENRGB,
       false,
       {0, 1, 2},
       "warning: unsupported ICC profile (RGB data); decoding without it\n"},
      {"RGB profile for grey and opacity",
       jp2(ihdr(2) + colr_icc(srgb_profile()) + cdef({{0, 0, 1}, {1, 1, 0}}), codestream(two)),
       ZOR_CLRSPC_GENGRAY,
       false,
       {0, ZOR_IMAGE_CT_OPACITY},
       "warning: ICC profile of 3 channels for 1 colour channels; decoding without it\n"},
      // Without channel definitions the fourth channel may be an extra one.
      {"RGB profile and a fourth channel",
       jp2(ihdr(4) + colr_icc(srgb_profile()), codestream({u8, u8, u8, u8})),
       ZOR_CLRSPC_GENRGB,
       true,
       {0, 1, 2, 3},
       ""},
      {"element lengths with padding",
       jp2(ihdr(3) + colr_icc(rgb_profile(true)), codestream(three)),
       ZOR_CLRSPC_GENRGB,
       true,
       {0, 1, 2},
       ""},
      {"element lengths without padding",
       jp2(ihdr(3) + colr_icc(rgb_profile(false)), codestream(three)),
       ZOR_CLRSPC_GENRGB,
       true,
       {0, 1, 2},
       ""},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    Result r = decode(k.bytes);
    ASSERT_TRUE(r.image) << r.err;
    EXPECT_EQ(r.err, k.err);
    EXPECT_EQ(zor_image_clrspc(r.image.get()), k.clrspc);
    EXPECT_EQ(zor_image_cmprof(r.image.get()) != nullptr, k.profile);
    ASSERT_EQ(zor_image_numcmpts(r.image.get()), static_cast<int>(k.types.size()));
    for (size_t c = 0; c < k.types.size(); ++c) {
      EXPECT_EQ(zor_image_cmpttype(r.image.get(), c), k.types[c]) << c;
      // The samples stay at 128 in all cases, whether or not the profile was kept: decoding
      // attaches a profile but does not convert with it.
      EXPECT_EQ(zortest::samples(r.image.get(), c), std::vector<int32_t>(15, 128)) << c;
    }
  }
}

TEST(Jp2Dec, ProfileSpaceIsPrintedOnlyWhenDebugging) {
  const std::string bytes =
      jp2(ihdr(3) + colr_icc(srgb_profile()), codestream({Comp{}, Comp{}, Comp{}}));
  // The level holds for the whole program. It is restored before the first ASSERT, which could
  // otherwise leave the test with debugging still on.
  const int32_t old = zor_setdbglevel(1);
  Result r = decode(bytes);
  zor_setdbglevel(old);
  ASSERT_TRUE(r.image) << r.err;
  // 52474220 is "RGB " in ASCII, printed in hexadecimal. The other debug output around it is not
  // fixed here, hence the search.
  EXPECT_NE(r.err.find("ICC Profile CS 52474220\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("box type COLR\n"), std::string::npos) << r.err;
}

TEST(Jp2Dec, Validate) {
  const std::string good = kSig + kFtyp;
  // 16 bytes are the 12-byte signature box and the first 4 of the file type box. At 15 the
  // signature is complete, yet validation still refuses.
  for (size_t len : {size_t{0}, size_t{15}, size_t{16}}) {
    std::string bytes = good.substr(0, len);
    zor_stream_t *in = zor_stream_memopen(nullptr, 0);
    zor_stream_write(in, bytes.data(), static_cast<int32_t>(bytes.size()));
    zor_stream_rewind(in);
    EXPECT_EQ(jp2_validate(in), len == 16 ? 0 : -1) << len;
    // Validation may look but not consume, because a decoder has to start from the same first byte
    // afterwards.
    EXPECT_EQ(zor_stream_tell(in), 0);
    // Reading a byte confirms that the data itself is still there, not just the position. It is 0,
    // the top byte of the signature box's length, or EOF for the empty stream.
    EXPECT_EQ(zor_stream_getc(in), bytes.empty() ? EOF : 0);
    zor_stream_close(in);
  }
  // At 20 bytes this is long enough, so it is turned down for its contents. The stream is opened
  // on the string's own buffer, which therefore has to outlive it.
  std::string other = kFtyp;
  zor_stream_t *in = zor_stream_memopen(other.data(), static_cast<int32_t>(other.size()));
  EXPECT_EQ(jp2_validate(in), -1);
  zor_stream_close(in);
}

// Files from independent encoders decode to the samples they were made from.
TEST(Jp2Dec, IndependentEncodersLossless) {
  zortest::TempDir dir;
  // Counts the encoders found, so the test is skipped rather than passed when it compared nothing.
  int tools = 0;
  for (const char *tool : {"opj_compress", "grk_compress"}) {
    if (!zortest::have_tool(tool)) continue;
    ++tools;
    for (int numcmpts : {1, 3}) {
      for (int prec : {8, 16}) {
        SCOPED_TRACE(std::string(tool) + " " + std::to_string(numcmpts) + " components, " +
                     std::to_string(prec) + " bits");
        // 67 by 41 is no multiple of the 32 by 32 tiles: it takes 3 by 2 of them, with the last
        // column 3 wide and the last row 9 high, so partial tiles are covered.
        ImagePtr original = zortest::make_image(numcmpts, 67, 41, prec, false);
        int status = 0;
        const std::string pnm = zortest::encode_bytes(pnm_encode, original.get(), nullptr, &status);
        ASSERT_EQ(status, 0);
        // The extension has to suit the PNM variant written, grey or colour, because the encoders
        // choose their reader by it.
        const std::string in = dir.file(numcmpts == 1 ? "in.pgm" : "in.ppm");
        zortest::write_file(in, pnm);
        zortest::RunResult rr =
            zortest::run({tool, "-i", in, "-o", dir.file("out.jp2"), "-n", "3", "-t", "32,32"});
        ASSERT_EQ(rr.status, 0) << rr.err;
        Result r = decode(zortest::read_file(dir.file("out.jp2")));
        ASSERT_TRUE(r.image) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(zortest::images_equal(r.image.get(), original.get()));
        EXPECT_EQ(zor_image_clrspc(r.image.get()),
                  numcmpts == 1 ? ZOR_CLRSPC_SGRAY : ZOR_CLRSPC_SRGB);
      }
    }
  }
  // One installed encoder is enough for the test to count.
  if (tools == 0) GTEST_SKIP() << "neither opj_compress nor grk_compress installed";
}

// An alpha channel from PNG input becomes a channel definition that marks it
// as opacity.
TEST(Jp2Dec, IndependentEncodersOpacity) {
  if (!zortest::have_tool("convert") || !zortest::have_tool("opj_decompress")) {
    GTEST_SKIP() << "ImageMagick convert or opj_decompress not installed";
  }
  zortest::TempDir dir;
  const int w = 23, h = 17;
  // The header repeats w and h as text, so a change to the constants above has to be made here
  // too.
  std::string pam = "P7\nWIDTH 23\nHEIGHT 17\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  // A pattern that varies from byte to byte, so the four channels differ and a swapped or constant
  // plane shows up.
  for (int i = 0; i < w * h * 4; ++i) pam.push_back(static_cast<char>((i * 13 + i / 7) & 0xff));
  zortest::write_file(dir.file("in.pam"), pam);
  // The PNG32 prefix makes ImageMagick write 8-bit RGB with alpha whatever the pixel values are.
  ASSERT_EQ(zortest::run({"convert", dir.file("in.pam"), "PNG32:" + dir.file("in.png")}).status, 0);
  for (const char *tool : {"opj_compress", "grk_compress"}) {
    if (!zortest::have_tool(tool)) continue;
    SCOPED_TRACE(tool);
    zortest::RunResult rr =
        zortest::run({tool, "-i", dir.file("in.png"), "-o", dir.file("out.jp2"), "-n", "2"});
    ASSERT_EQ(rr.status, 0) << rr.err;
    // The decoder writes one PGX file per component and adds the number to the name: ref_0.pgx to
    // ref_3.pgx.
    rr = zortest::run({"opj_decompress", "-i", dir.file("out.jp2"), "-o", dir.file("ref.pgx")});
    ASSERT_EQ(rr.status, 0) << rr.err;
    Result r = decode(zortest::read_file(dir.file("out.jp2")));
    ASSERT_TRUE(r.image) << r.err;
    // Checked before the loop, which goes through four components by index.
    ASSERT_EQ(zor_image_numcmpts(r.image.get()), 4);
    for (int c = 0; c < 4; ++c) {
      // The colour types are numbered 0, 1, 2 like their components; the fourth must be opacity,
      // not a fourth colour.
      EXPECT_EQ(zor_image_cmpttype(r.image.get(), c), c == 3 ? ZOR_IMAGE_CT_OPACITY : c);
      // The samples ImageMagick put in the PNG, as an independent decoder
      // reads them back.
      zortest::RefPlane ref;
      std::string why;
      ASSERT_TRUE(zortest::read_pgx(dir.file("ref_" + std::to_string(c) + ".pgx"), &ref, &why))
          << why;
      const std::vector<int32_t> got = zortest::samples(r.image.get(), c);
      // Widened to 64 bits because that is the element type of the reference samples.
      EXPECT_EQ(std::vector<int64_t>(got.begin(), got.end()), ref.samples) << "component " << c;
    }
  }
}

}  // namespace
