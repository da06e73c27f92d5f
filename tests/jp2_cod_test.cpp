/*
 * Checks reading, writing, dumping and code mapping of single JP2 boxes against byte strings
 * written out by hand. The bytes go into a memory stream, one box is parsed from it with stderr
 * captured, and the test compares the box fields, the printed text and sometimes the stream
 * position. Writable types make the trip in both directions, while palette and component mapping
 * boxes are only read. Boxes and streams are held by smart pointers, so an assertion that leaves a
 * test early still releases them. The debug level is shared by the whole program, so the test that
 * raises it puts it back.
 */
#include "jp2/jp2_cod.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zortest.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_malloc.h"

namespace {

using namespace std::string_literals;

// Big-endian, as JP2 stores its integers: be(0x0102, 4) gives 00 00 01 02. Bits above the n-th
// byte are dropped without notice, and n may be at most 8, the width of v.
std::string be(uint64_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) {
    s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  return s;
}

// The length field counts its own four bytes and the four of the type, so 14 bytes of data give a
// length of 22. The type has to be four characters without a NUL, since it is appended as a C
// string.
std::string box(const char *type, const std::string &data) {
  return be(data.size() + 8, 4) + type + data;
}

struct BoxDeleter {
  void operator()(jp2_box_t *b) const { jp2_box_destroy(b); }
};
using BoxPtr = std::unique_ptr<jp2_box_t, BoxDeleter>;

struct StreamCloser {
  void operator()(zor_stream_t *s) const { zor_stream_close(s); }
};
using StreamPtr = std::unique_ptr<zor_stream_t, StreamCloser>;

// Starts from an empty memory stream and fills it by writing, so the stream does not refer to the
// caller's string. Without the rewind, reading would begin at the end of the data.
StreamPtr memstream(const std::string &bytes) {
  auto *s = zor_stream_memopen(nullptr, 0);
  zor_stream_write(s, bytes.data(), static_cast<int32_t>(bytes.size()));
  zor_stream_rewind(s);
  return StreamPtr(s);
}

// The flush has to come first: bytes still in the stream's buffer are not yet in the memory
// object, and buf_ and len_ would miss them. The result is a copy that outlives the stream.
std::string contents(zor_stream_t *s) {
  zor_stream_flush(s);
  const auto *obj = static_cast<const zor_stream_memobj_t *>(s->obj_);
  return std::string(reinterpret_cast<const char *>(obj->buf_), size_t(obj->len_));
}

// Reads one box from bytes; *err receives what was printed.
BoxPtr get(const std::string &bytes, std::string *err, int64_t *pos = nullptr) {
  // The stream is prepared before the capture begins, so *err holds what was printed while the box
  // was being read. Captures cannot be nested, so a caller must not have one open. The stream
  // closes on return, and the box is used after that.
  StreamPtr in = memstream(bytes);
  testing::internal::CaptureStderr();
  BoxPtr b(jp2_box_get(in.get()));
  *err = testing::internal::GetCapturedStderr();
  // Asked for while the stream is still open, and also when no box was returned.
  if (pos) *pos = zor_stream_tell(in.get());
  return b;
}

// Writes a box and reads it back; the bytes written go to *bytes.
BoxPtr round_trip(jp2_box_t *b, std::string *bytes) {
  // The caller keeps ownership of b. The checks here do not stop the test, so a box that fails to
  // read back arrives at the caller as null and has to be tested there.
  StreamPtr out(zor_stream_memopen(nullptr, 0));
  EXPECT_EQ(jp2_box_put(b, out.get()), 0);
  *bytes = contents(out.get());
  std::string err;
  BoxPtr back = get(*bytes, &err);
  EXPECT_EQ(err, "");
  return back;
}

// Copies the values into memory from the library's allocator, because the result is handed to a
// box that jp2_box_destroy releases. The bytes are copied with memcpy, so T must be trivially
// copyable.
template <typename T>
T *alloc(std::vector<T> v) {
  void *p = zor_malloc(v.size() * sizeof(T));
  memcpy(p, v.data(), v.size() * sizeof(T));
  return static_cast<T *>(p);
}

TEST(Jp2Box, RoundTripEveryWritableType) {
  // 18 bytes: four for the leading number and 14 of text. The s suffix matters here and below,
  // since a plain literal would end at the first zero byte.
  const std::string icc = "\x00\x00\x00\x10profile-bytes!"s;
  struct Case {
    const char *what;
    uint32_t type;
    // A plain function pointer takes only lambdas without captures, which is why the profile is
    // passed as an argument.
    void (*fill)(jp2_box_t *, const std::string &icc);
    std::string data;  // the data bytes expected after the header
    // Runs on the box that was read back. A failed ASSERT inside it leaves the lambda, not the
    // loop over the cases.
    void (*check)(const jp2_box_t *);
  };
  const Case kCases[] = {
      {"signature", JP2_BOX_JP,
       [](jp2_box_t *b, const std::string &) { b->data.jp.magic = JP2_JP_MAGIC; },
       "\x0d\x0a\x87\x0a",
       [](const jp2_box_t *b) { EXPECT_EQ(b->data.jp.magic, uint32_t{JP2_JP_MAGIC}); }},
      {"file type", JP2_BOX_FTYP,
       [](jp2_box_t *b, const std::string &) {
         // The count 2 has to agree with the number of codes listed. The data is then 4 + 4 + 2 *
         // 4 = 16 bytes; the number of codes is not stored and follows from the length.
         b->data.ftyp = {JP2_FTYP_MAJVER, 5, 2, {JP2_FTYP_COMPATCODE, 0x6a707820}};
       },
       "jp2 \x00\x00\x00\x05jp2 jpx "s,
       [](const jp2_box_t *b) {
         EXPECT_EQ(b->data.ftyp.majver, uint32_t{JP2_FTYP_MAJVER});
         EXPECT_EQ(b->data.ftyp.minver, 5u);
         ASSERT_EQ(b->data.ftyp.numcompatcodes, 2u);
         EXPECT_EQ(b->data.ftyp.compatcodes[1], 0x6a707820u);
       }},
      {"image header, height before width", JP2_BOX_IHDR,
       [](jp2_box_t *b, const std::string &) { b->data.ihdr = {0x0102, 0x0304, 3, 0x87, 7, 1, 1}; },
       "\x00\x00\x03\x04\x00\x00\x01\x02\x00\x03\x87\x07\x01\x01"s,
       [](const jp2_box_t *b) {
         // The record is filled with width 0x0102 first, but the expected bytes begin with height
         // 0x0304. Different values for the two make a swap in either the writer or the reader
         // visible.
         const jp2_ihdr_t &h = b->data.ihdr;
         EXPECT_EQ(h.width, 0x0102u);
         EXPECT_EQ(h.height, 0x0304u);
         EXPECT_EQ(h.numcmpts, 3);
         EXPECT_EQ(h.bpc, 0x87);
         EXPECT_EQ(h.comptype, 7);
         EXPECT_EQ(h.csunk + h.ipr, 2);
       }},
      {"bits per component", JP2_BOX_BPCC,
       [](jp2_box_t *b, const std::string &) {
         // In a depth byte the top bit marks signed samples and the rest is the depth minus one:
         // 0x8b is signed, 11 + 1 = 12 bits.
         b->data.bpcc = {3, alloc<uint8_t>({7, 7, 0x8b})};
       },
       "\x07\x07\x8b",
       [](const jp2_box_t *b) {
         ASSERT_EQ(b->data.bpcc.numcmpts, 3u);
         EXPECT_EQ(b->data.bpcc.bpcs[2], 0x8b);
       }},
      {"enumerated colour", JP2_BOX_COLR,
       [](jp2_box_t *b, const std::string &) {
         b->data.colr = {JP2_COLR_METHOD_ENUMCS, 0, 1, JP2_ENUMCS_SYCC, nullptr, 0};
       },
       "\x01\x00\x01\x00\x00\x00\x12"s,
       [](const jp2_box_t *b) {
         EXPECT_EQ(b->data.colr.method, JP2_COLR_METHOD_ENUMCS);
         EXPECT_EQ(b->data.colr.approx, 1);
         EXPECT_EQ(b->data.colr.csid, uint32_t{JP2_ENUMCS_SYCC});
       }},
      {"ICC colour", JP2_BOX_COLR,
       [](jp2_box_t *b, const std::string &icc) {
         // The profile has no length field of its own in the box. After three bytes for method,
         // priority and approximation it fills the rest, so 21 data bytes read back as a profile
         // of 21 - 3 = 18.
         b->data.colr = {JP2_COLR_METHOD_ICC,
                         0,
                         0,
                         0,
                         alloc<uint8_t>(std::vector<uint8_t>(icc.begin(), icc.end())),
                         static_cast<int32_t>(icc.size())};
       },
       "\x02\x00\x00"s + icc,
       [](const jp2_box_t *b) {
         ASSERT_EQ(b->data.colr.iccplen, 18);
         EXPECT_EQ(std::string(reinterpret_cast<char *>(b->data.colr.iccp), 18),
                   "\x00\x00\x00\x10profile-bytes!"s);
       }},
      {"other colour method: three bytes only", JP2_BOX_COLR,
       [](jp2_box_t *b, const std::string &) { b->data.colr = {3, 2, 0, 99, nullptr, 0}; },
       "\x03\x02\x00"s,
       [](const jp2_box_t *b) {
         // The csid of 99 set by the fill function must not reach the bytes, as that field belongs
         // to the enumerated method.
         EXPECT_EQ(b->data.colr.method, 3);
         EXPECT_EQ(b->data.colr.pri, 2);
         EXPECT_EQ(b->datalen, 3u);
       }},
      {"channel definition", JP2_BOX_CDEF,
       [](jp2_box_t *b, const std::string &) {
         b->data.cdef = {2, alloc<jp2_cdefchan_t>({{0, 0, 1}, {1, 1, 0}})};
       },
       "\x00\x02\x00\x00\x00\x00\x00\x01\x00\x01\x00\x01\x00\x00"s,
       [](const jp2_box_t *b) {
         // The lookup goes by channel number, not by position, and gives null for a channel
         // without a definition.
         ASSERT_EQ(b->data.cdef.numchans, 2u);
         const jp2_cdefchan_t *ch = jp2_cdef_lookup(&b->data.cdef, 1);
         ASSERT_NE(ch, nullptr);
         EXPECT_EQ(ch->type, JP2_CHTYPE_OPACITY);
         EXPECT_EQ(jp2_cdef_lookup(&b->data.cdef, 2), nullptr);
       }},
      {"XML: no record", JP2_BOX_XML, [](jp2_box_t *, const std::string &) {}, "",
       [](const jp2_box_t *b) { EXPECT_STREQ(b->info->name, "XML"); }},
      {"unknown type", 0x61626364, [](jp2_box_t *, const std::string &) {}, "",
       [](const jp2_box_t *b) { EXPECT_EQ(b->info, &jp2_boxinfo_unk); }},
  };
  // The last two rows fill in nothing and so write a bare 8-byte header. They show that a type
  // without a record still gets its name, and that a type not in the table shares the entry for
  // unknown boxes.
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    BoxPtr b(jp2_box_create(k.type));
    ASSERT_TRUE(b);
    k.fill(b.get(), icc);
    std::string bytes;
    BoxPtr back = round_trip(b.get(), &bytes);
    // Comparing the raw bytes as well catches an error that the writer and the reader make alike,
    // which the round trip alone would hide.
    EXPECT_EQ(bytes, be(k.data.size() + 8, 4) + be(k.type, 4) + k.data);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, k.type);
    EXPECT_EQ(back->len, k.data.size() + 8);
    k.check(back.get());
  }
}

// One entry takes 1 + 2 + 2 + 4 = 9 bytes, as a value fills whole bytes. In entry 0, ff as signed
// 8 bits is -1, ff ff cut to 12 unsigned bits is 4095, and 08 00 has the sign bit of a 12-bit
// value set, giving -2048.
TEST(Jp2Box, PaletteAndMappingAreReadNotWritten) {
  // 2 entries, channels: 8-bit signed, 12-bit unsigned, 12-bit signed, 32-bit signed.
  std::string pclr = "\x00\x02\x04\x87\x0b\x8b\x9f"s +
                     "\xff\xff\xff\x08\x00\xff\xff\xff\xff"s +  // entry 0
                     "\x05\x0a\xbc\x07\xff\x7f\xff\xff\xff"s;   // entry 1
  std::string err;
  BoxPtr b = get(box("pclr", pclr), &err);
  ASSERT_TRUE(b) << err;
  const jp2_pclr_t &p = b->data.pclr;
  ASSERT_EQ(p.numlutents, 2);
  ASSERT_EQ(p.numchans, 4);
  // The table is stored entry by entry: the four channels of entry 0 come first, then those of
  // entry 1.
  const std::vector<int32_t> expect = {-1, 4095, -2048, -1, 5, 0xabc, 2047, 0x7fffffff};
  EXPECT_EQ(std::vector<int32_t>(p.lutdata, p.lutdata + 8), expect);

  // Assigning to b destroys the palette box, so p must not be used from here on. A mapping entry
  // is two bytes of component, one of mapping type and one of palette column, so 8 bytes make two
  // channels.
  b = get(box("cmap", "\x00\x00\x01\x02\x00\x03\x00\x00"s), &err);
  ASSERT_TRUE(b) << err;
  ASSERT_EQ(b->data.cmap.numchans, 2u);
  EXPECT_EQ(b->data.cmap.ents[0].map, JP2_MAP_PALETTE);
  EXPECT_EQ(b->data.cmap.ents[0].pcol, 2);
  EXPECT_EQ(b->data.cmap.ents[1].cmptno, 3);

  // These types have no writer, so putting even an empty one has to report failure.
  for (uint32_t type : {JP2_BOX_PCLR, JP2_BOX_CMAP}) {
    BoxPtr w(jp2_box_create(type));
    StreamPtr out(zor_stream_memopen(nullptr, 0));
    EXPECT_EQ(jp2_box_put(w.get(), out.get()), -1);
  }
}

TEST(Jp2Box, Lengths) {
  std::string err;
  int64_t pos;
  // Length 0 on a data-bearing box: its data runs to the end.
  BoxPtr b =
      get("\x00\x00\x00\x00"s
          "colr\x01\x00\x00\x00\x00\x00\x11"s,
          &err);
  ASSERT_TRUE(b) << err;
  // The stored length stays 0, as in the file, although the data was found by reading on to the
  // end.
  EXPECT_EQ(b->len, 0u);
  EXPECT_EQ(b->data.colr.csid, 17u);
  // Length 0 on the code-stream box leaves the stream at the code stream.
  b = get("\x00\x00\x00\x00jp2c\xff\x4f"s, &err, &pos);
  ASSERT_TRUE(b);
  // Just the 8 header bytes are consumed, so the code stream can be decoded from here.
  EXPECT_EQ(pos, 8);
  // A super box is returned at once; the next box read is its first child.
  StreamPtr in = memstream(be(8 + 22, 4) + "jp2h" + box("ihdr", std::string(14, '\0')));
  // Both reads need the same stream, so the get helper, which opens a new one per call, does not
  // serve here. The super box's length is 8 + 22 = 30, the 22 being the whole child: 8 of header
  // and 14 of data.
  BoxPtr super(jp2_box_get(in.get()));
  ASSERT_TRUE(super);
  EXPECT_EQ(super->type, uint32_t{JP2_BOX_JP2H});
  BoxPtr child(jp2_box_get(in.get()));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->type, uint32_t{JP2_BOX_IHDR});
  // An extended length beyond 32 bits is clipped with a warning.
  b = get("\x00\x00\x00\x01jp2c"s + be((uint64_t{1} << 32) + 100, 8) + "\xff\x4f", &err, &pos);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->len, 0xffffffffu);
  // 8 bytes of ordinary header and 8 of extended length.
  EXPECT_EQ(pos, 16);
  EXPECT_EQ(err, "warning: cannot handle large 64-bit box length\n");
  // An extended length of exactly a header is an empty box.
  b = get("\x00\x00\x00\x01xml "s + be(16, 8), &err);
  ASSERT_TRUE(b) << err;
  // The extended length counts all 16 header bytes, and 16 - 16 leaves no data.
  EXPECT_EQ(b->datalen, 0u);
  // Boxes nobody reads are skipped whatever their size.
  b = get(box("uuid", std::string(100000, 'u')) + box("xml ", "x"), &err, &pos);
  ASSERT_TRUE(b) << err;
  // 100000 bytes of data and 8 of header: the stream stands at the start of the next box.
  EXPECT_EQ(pos, 100008);
}

TEST(Jp2Box, MalformedBoxes) {
  // The messages tell the stages apart: the length field is refused, the data cannot be fetched
  // from the stream, or the fetched data does not make a valid record.
  const std::string kParse = "cannot parse box data\n";
  const std::string kCopy = "cannot copy box data\n";
  const std::string kLength = "error: invalid box length\n";
  struct Case {
    const char *what;
    std::string bytes;
    std::string err;
  };
  // A complete image header's worth of data, so the cases that use it fail because of their length
  // field.
  const std::string ihdr14(14, '\0');
  // Limits are tried just past the edge: length 7 is below the 8-byte header, an extended length
  // of 15 is below 16, and depth byte 0x20 means 32 + 1 = 33 bits. The palette that is cut short
  // needs 2 entries of 2 bytes and has 3 bytes. A stream that ends inside the header yields no box
  // and no message.
  const Case kCases[] = {
      {"empty", "", ""},
      {"short header", "\x00\x00\x00", ""},
      {"length 7", "\x00\x00\x00\x07ihdr"s + ihdr14, kLength},
      {"length 2", "\x00\x00\x00\x02jp2c"s, kLength},
      {"extended length below 16", "\x00\x00\x00\x01jp2c"s + be(15, 8), kLength},
      {"extended length 0", "\x00\x00\x00\x01xml "s + be(0, 8), kLength},
      {"short extended length", "\x00\x00\x00\x01xml \x00\x00"s, ""},
      {"data beyond the stream", be(1000, 4) + "ihdr" + ihdr14, kCopy},
      {"skipped data beyond the stream", be(0x7fffffff, 4) + "xml abc", kCopy},
      {"extended length beyond the stream",
       "\x00\x00\x00\x01uuid"s + be((uint64_t{1} << 40), 8) + "abc",
       "warning: cannot handle large 64-bit box length\n" + kCopy},
      {"data length beyond 31 bits", be(0xfffffff0u, 4) + "colr\x01\x00\x00",
       "error: box too large\n"},
      {"short image header", box("ihdr", std::string(13, '\0')), kParse},
      {"short enumerated colour", box("colr", "\x01\x00\x00\x00\x00"s), kParse},
      {"empty ICC profile", box("colr", "\x02\x00\x00"s), kParse},
      {"file type without versions", box("ftyp", "jp2 "), kParse},
      {"palette of 0 entries", box("pclr", "\x00\x00\x01\x07"s), kParse},
      {"palette of 1025 entries", box("pclr", "\x04\x01\x01\x07"s + std::string(1025, 'p')),
       kParse},
      {"palette of 0 channels", box("pclr", "\x00\x01\x00"s), kParse},
      {"palette of 33-bit values", box("pclr", "\x00\x01\x01\x20\x00\x00\x00\x00\x01"s), kParse},
      {"palette values missing", box("pclr", "\x04\x00\xff"s + std::string(255, '\x07')), kParse},
      {"palette values cut short", box("pclr", "\x00\x02\x01\x0f\x00\x01\x00"s), kParse},
      {"mapping of 16385 channels", box("cmap", std::string(4 * 16385, '\0')), kParse},
      {"channel definition cut short", box("cdef", "\x00\x02\x00\x00\x00\x00\x00\x01"s), kParse},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    std::string err;
    BoxPtr b = get(k.bytes, &err);
    EXPECT_FALSE(b);
    // The whole captured text is compared, so an extra or missing message fails the case too.
    EXPECT_EQ(err, k.err);
  }
}

TEST(Jp2Box, LongFileTypeListIsAccepted) {
  std::string codes;
  // 40 different codes, counting up from the one that spells "jp2 " in ASCII.
  for (int i = 0; i < 40; ++i) codes += be(0x6a703220 + i, 4);
  std::string err;
  BoxPtr b = get(box("ftyp", "jp2 \x00\x00\x00\x00"s + codes), &err);
  ASSERT_TRUE(b) << err;
  // Codes beyond the capacity are dropped without an error. The kept ones are the first in file
  // order, so index 31 holds the 32nd code.
  EXPECT_EQ(b->data.ftyp.numcompatcodes, uint32_t{JP2_FTYP_MAXCOMPATCODES});
  EXPECT_EQ(b->data.ftyp.compatcodes[31], 0x6a703220u + 31);
}

TEST(Jp2Box, Dump) {
  BoxPtr b(jp2_box_create(JP2_BOX_COLR));
  b->data.colr = {JP2_COLR_METHOD_ENUMCS, 0, 0, JP2_ENUMCS_SRGB, nullptr, 0};
  // Set by hand because this box was not read from a stream: 8 header bytes and 7 of enumerated
  // colour.
  b->len = 15;
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  jp2_box_dump(b.get(), f);
  // With open_memstream, buf and size are settled by a flush or close, so the file is closed
  // before they are read. The buffer then belongs to the test and goes back with free.
  fclose(f);
  EXPECT_EQ(std::string(buf, size),
            "JP2 box: type=\"COLR\" (0x636f6c72); length=15\n"
            "method=1; pri=0; approx=0\ncsid=16\n");
  free(buf);

  // Reading dumps each box at debug levels above 0, and only then.
  std::string err;
  const std::string bytes = box("cdef", "\x00\x01\x00\x00\x00\x01\x00\x00"s);
  get(bytes, &err);
  EXPECT_EQ(err, "");
  // The level is put back before the comparison, so the raised setting does not carry over into
  // later tests.
  const int32_t old = zor_setdbglevel(1);
  get(bytes, &err);
  zor_setdbglevel(old);
  EXPECT_EQ(err,
            "JP2 box: type=\"CDEF\" (0x63646566); length=16\nnumchans=1\n"
            "channo=0; type=1; assoc=0\n");
}

TEST(Jp2Box, CodeMappings) {
  struct CtCase {
    int type, assoc, ct;
  };
  // Associations count colour channels from 1 and types from 0, so association 3 is colour 2 and
  // 32768 is 32767, the highest accepted. Association 0 stands for the whole image: it suits
  // opacity but names no colour, while opacity tied to one colour is unknown.
  const CtCase kCt[] = {
      {1, 0, ZOR_IMAGE_CT_OPACITY},
      {0, 3, ZOR_IMAGE_CT_COLOR(2)},
      {0, 32768, 32767},
      {0, 32769, ZOR_IMAGE_CT_UNKNOWN},
      {0, 65534, ZOR_IMAGE_CT_UNKNOWN},
      {0, 0, ZOR_IMAGE_CT_UNKNOWN},
      {0, 65535, ZOR_IMAGE_CT_UNKNOWN},
      {1, 2, ZOR_IMAGE_CT_UNKNOWN},
      {2, 0, ZOR_IMAGE_CT_UNKNOWN},
  };
  for (const CtCase &k : kCt) {
    EXPECT_EQ(jp2_getct(k.type, k.assoc), k.ct) << k.type << "," << k.assoc;
  }

  // The result packs the channel type into the upper 16 bits and the association into the lower
  // 16. Opacity of the whole image is 1 << 16 | 0 = 65536, and the third colour is 0 << 16 | 3 =
  // 3.
  constexpr int kUnspec = 0xffff << 16 | 0xffff;
  struct TaCase {
    int clrspc, cmpttype, result;
  };
  // A component type has to exist in its colour space: grey has no second colour and RGB no
  // fourth, so both come out unspecified.
  const TaCase kTa[] = {
      {ZOR_CLRSPC_SRGB, ZOR_IMAGE_CT_OPACITY, 65536},
      {ZOR_CLRSPC_SGRAY, ZOR_IMAGE_CT_OPACITY, 65536},
      {ZOR_CLRSPC_SGRAY, ZOR_IMAGE_CT_GRAY_Y, 1},
      {ZOR_CLRSPC_SGRAY, 1, kUnspec},
      {ZOR_CLRSPC_SRGB, ZOR_IMAGE_CT_RGB_B, 3},
      {ZOR_CLRSPC_GENYCBCR, ZOR_IMAGE_CT_YCBCR_Y, 1},
      {ZOR_CLRSPC_SRGB, 3, kUnspec},
      {ZOR_CLRSPC_SRGB, ZOR_IMAGE_CT_UNKNOWN, kUnspec},
      {ZOR_CLRSPC_CIELAB, 0, kUnspec},
      {ZOR_CLRSPC_UNKNOWN, 0, kUnspec},
  };
  for (const TaCase &k : kTa) {
    EXPECT_EQ(jp2_gettypeasoc(k.clrspc, k.cmpttype), k.result) << k.clrspc << "," << k.cmpttype;
  }

  jp2_colr_t colr = {JP2_COLR_METHOD_ENUMCS, 0, 0, 0, nullptr, 0};
  const std::pair<uint32_t, int> kCs[] = {{16, ZOR_CLRSPC_SRGB},
                                          {17, ZOR_CLRSPC_SGRAY},
                                          {18, ZOR_CLRSPC_SYCBCR},
                                          {20, ZOR_CLRSPC_UNKNOWN}};
  for (auto [csid, clrspc] : kCs) {
    colr.csid = csid;
    EXPECT_EQ(jp2_getcs(&colr), clrspc);
    // The reverse mapping is checked where a JP2 number exists; an unknown space has none to
    // return to.
    if (clrspc != ZOR_CLRSPC_UNKNOWN) {
      EXPECT_EQ(clrspctojp2(clrspc), static_cast<int>(csid));
    }
  }
  // The csid of 16 would mean sRGB under the enumerated method, so this shows that the method is
  // looked at first.
  colr = {JP2_COLR_METHOD_ICC, 0, 0, 16, nullptr, 0};
  EXPECT_EQ(jp2_getcs(&colr), ZOR_CLRSPC_UNKNOWN);
  // A profile's colour family gives the generic space, not the standard one such as sRGB, because
  // the exact colours are the profile's to define.
  EXPECT_EQ(fromiccpcs(ZOR_ICC_CS_RGB), ZOR_CLRSPC_GENRGB);
  EXPECT_EQ(fromiccpcs(ZOR_ICC_CS_GRAY), ZOR_CLRSPC_GENGRAY);
  EXPECT_EQ(fromiccpcs(ZOR_ICC_CS_YCBCR), ZOR_CLRSPC_GENYCBCR);
  EXPECT_EQ(fromiccpcs(ZOR_ICC_SIG('C', 'M', 'Y', 'K')), ZOR_CLRSPC_UNKNOWN);
}

}  // namespace
