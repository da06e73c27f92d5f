/*
 * Checks JPEG 2000 marker segments in both directions: tables pair filled-in parameters with the
 * exact bytes and debug text they must give, and hand-written hex with what the reader must make
 * of it. Bytes travel through a memory stream, on which jpc_putms or jpc_getms works together with
 * a coding state whose component count fixes how wide component numbers are. The put and get
 * helpers build a fresh state per call, so table cases cannot influence each other, while
 * StateFollowsSiz carries one state across calls. Buffers attached to a segment come from
 * zor_malloc and are left to the segment to release.
 */
#include "jpc/jpc_cs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zorvik/zor_debug.h"
#include "zorvik/zor_malloc.h"
#include "zorvik/zor_stream.h"

namespace {

// Drops the spaces first and then converts digit pairs, so table entries may be grouped freely:
// "ff90 000a" gives the four bytes ff 90 00 0a. An unpaired last digit is ignored, and std::stoi
// throws when a pair does not start with a hex digit.
std::string unhex(const std::string &hex) {
  std::string bytes;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Gives lower-case digits without spaces, so text from the tables has to pass through unhex and
// back before it can be compared with this result.
std::string tohex(const std::string &bytes) {
  std::string hex;
  char buf[4];
  // The unsigned type matters: a negative char would be widened to int and print as ffffffff
  // instead of ff.
  for (unsigned char c : bytes) {
    snprintf(buf, sizeof(buf), "%02x", c);
    hex += buf;
  }
  return hex;
}

// Rewinds after writing so that the caller reads from the first byte. The caller has to close the
// stream.
zor_stream_t *stream_on(const std::string &bytes) {
  zor_stream_t *s = zor_stream_memopen(nullptr, 0);
  zor_stream_write(s, bytes.data(), static_cast<int32_t>(bytes.size()));
  zor_stream_rewind(s);
  return s;
}

// Rewinds first, because after a write the position is at the end, and leaves the stream open and
// read to its end.
std::string contents(zor_stream_t *s) {
  std::string bytes;
  zor_stream_rewind(s);
  // Kept as int so that the byte 0xff stays distinct from EOF; as a signed char the two would
  // compare equal and cut the result short.
  int c;
  while ((c = zor_stream_getc(s)) != EOF) bytes.push_back(static_cast<char>(c));
  return bytes;
}

// Writes a segment and returns its bytes, or "failed".
std::string put(jpc_ms_t *ms, int numcomps) {
  // A state of its own for this one write: a SIZ updates the component count in it, and that must
  // not reach the next case.
  jpc_cstate_t cstate{numcomps};
  zor_stream_t *s = zor_stream_memopen(nullptr, 0);
  int ret = jpc_putms(s, &cstate, ms);
  // The bytes have to be copied out before the stream is closed.
  std::string bytes = contents(s);
  zor_stream_close(s);
  // On failure the bytes already written are dropped, so a partial segment cannot pass for a
  // result.
  return ret ? "failed" : bytes;
}

// Reads one segment at the given debug level, capturing what it prints.
struct Got {
  // Stays null when reading fails. The segment belongs to this struct, which is handed around by
  // pointer because a copy would destroy the same segment twice.
  jpc_ms_t *ms = nullptr;
  std::string err;
  // Releasing here covers the tests' early returns too, since a failing ASSERT leaves the function
  // at once.
  ~Got() {
    if (ms) jpc_ms_destroy(ms);
  }
};

// Reads with the debug level changed for the duration of the call. Level 1 makes the reader dump
// what it parsed; level 0 is used where just the error text is wanted.
void get(const std::string &bytes, int numcomps, int dbglevel, Got *got) {
  jpc_cstate_t cstate{numcomps};
  zor_stream_t *s = stream_on(bytes);
  // The setter hands back the previous level, which is put back below so that later tests run with
  // the level they expect.
  int32_t old = zor_setdbglevel(dbglevel);
  testing::internal::CaptureStderr();
  got->ms = jpc_getms(s, &cstate);
  got->err = testing::internal::GetCapturedStderr();
  zor_setdbglevel(old);
  zor_stream_close(s);
}

// Copies the list into zor_malloc memory that a segment can take over. The items are assigned into
// raw storage, so T has to be a plain data type such as uint16_t or jpc_siz_comp_t.
template <typename T>
T *owned(std::initializer_list<T> items) {
  auto *p = static_cast<T *>(zor_malloc(items.size() * sizeof(T)));
  std::copy(items.begin(), items.end(), p);
  return p;
}

// Copies up to, and without, the terminating zero. The data therefore cannot contain a zero byte,
// and the caller states the length separately in the segment.
uint8_t *owned_bytes(const char *s) {
  size_t n = strlen(s);
  // Asks for at least one byte so that empty text does not lead to a zero-sized request.
  auto *p = static_cast<uint8_t *>(zor_malloc(n ? n : 1));
  memcpy(p, s, n);
  return p;
}

// Fills the coding parameters shared by COD and COC. Code-block sizes are passed as coded, two
// below the exponent: 4 stands for 2^6 samples. When csty has JPC_CSTY_PRC set, prcs needs one
// pair per resolution level, which is numdlvls + 1 pairs; nothing here checks that.
void cox(jpc_cox_compparms_t *cp, int csty, int numdlvls, int cbw, int cbh, int cblksty, int qmfbid,
         std::initializer_list<std::pair<int, int>> prcs = {}) {
  cp->csty = static_cast<uint8_t>(csty);
  cp->numdlvls = static_cast<uint8_t>(numdlvls);
  // There is one resolution level more than there are decompositions, as level 0 is what remains
  // after the last one.
  cp->numrlvls = numdlvls + 1;
  cp->cblkwidthval = static_cast<uint8_t>(cbw);
  cp->cblkheightval = static_cast<uint8_t>(cbh);
  cp->cblksty = static_cast<uint8_t>(cblksty);
  cp->qmfbid = static_cast<uint8_t>(qmfbid);
  int r = 0;
  // Pairs go to resolution levels from 0 upwards. Each is written as one byte with the height in
  // the upper four bits, so {14, 13} appears as de and {5, 4} as 45.
  for (auto [w, h] : prcs) {
    cp->rlvls[r].prcwidth = static_cast<uint8_t>(w);
    cp->rlvls[r].prcheight = static_cast<uint8_t>(h);
    ++r;
  }
}

// One segment in three forms that must agree: parameters, bytes and debug text.
struct RoundTrip {
  const char *name;
  int type;
  int numcomps;  // fixes the width of component numbers
  // Works on a newly created segment. Fields it leaves alone are expected to be zero, and whatever
  // it allocates passes to the segment.
  std::function<void(jpc_ms_t *)> fill;
  const char *hex;   // the whole segment, as laid out by ISO/IEC 15444-1 Annex A
  const char *dump;  // what reading it prints at debug level 1
};

// The two bytes after the marker code count themselves but not the marker. For SOT that is 2 + 2 +
// 4 + 1 + 1 = 10, hence 000a. Markers without parameters, SOC and EPH, have no length field and
// their dump shows no len.
const RoundTrip kRoundTrips[] = {
    {"SOC", JPC_MS_SOC, 1, [](jpc_ms_t *) {}, "ff4f", "type = 0xff4f (SOC);\n"},
    {"EPH", JPC_MS_EPH, 1, [](jpc_ms_t *) {}, "ff92", "type = 0xff92 (EPH);\n"},
    {"SOT", JPC_MS_SOT, 1,
     [](jpc_ms_t *ms) {
       ms->parms.sot = {3, 1000, 0, 1};
     },
     "ff90 000a 0003 000003e8 00 01",
     "type = 0xff90 (SOT); len = 10;tileno = 3; len = 1000; partno = 0; numparts = 1\n"},
    {"SIZ", JPC_MS_SIZ, 0,
     [](jpc_ms_t *ms) {
       // Each component takes three bytes, so the length is 38 + 2 * 3 = 44. The first of them
       // holds the precision less one, with the top bit set for signed samples: 8 unsigned gives
       // 07 and 12 signed gives 8b.
       ms->parms.siz = {
           0, 64, 48, 1, 2, 32, 32, 0, 0, 2, owned<jpc_siz_comp_t>({{8, 0, 1, 1}, {12, 1, 2, 3}})};
     },
     "ff51 002c 0000 00000040 00000030 00000001 00000002 00000020 00000020 00000000 00000000 "
     "0002 07 01 01 8b 02 03",
     "type = 0xff51 (SIZ); len = 44;caps = 0x00;\n"
     "width = 64; height = 48; xoff = 1; yoff = 2;\n"
     "tilewidth = 32; tileheight = 32; tilexoff = 0; tileyoff = 0;\n"
     "prec[0] = 8; sgnd[0] = 0; hsamp[0] = 1; vsamp[0] = 1\n"
     "prec[1] = 12; sgnd[1] = 1; hsamp[1] = 2; vsamp[1] = 3\n"},
    {"COD with precincts, SOP and EPH", JPC_MS_COD, 3,
     [](jpc_ms_t *ms) {
       jpc_cod_t *cod = &ms->parms.cod;
       // All three flags make the style byte 07, yet the dump shows csty = 0x01, because it prints
       // the component part, where reading keeps just the precinct bit.
       cod->csty = JPC_CSTY_PRC | JPC_CSTY_SOP | JPC_CSTY_EPH;
       cod->prg = JPC_PRG_RPCL;
       cod->numlyrs = 3;
       cod->mctrans = 1;
       cox(&cod->compparms, cod->csty, 2, 4, 4, JPC_CBLKSTY_LAZY, JPC_COX_RFT,
           {{15, 15}, {14, 13}, {5, 4}});
     },
     "ff52 000f 07 02 0003 01 02 04 04 01 01 ff de 45",
     "type = 0xff52 (COD); len = 15;csty = 0x01;\n"
     "numdlvls = 2; qmfbid = 1; mctrans = 1\n"
     "prg = 2; numlyrs = 3;\n"
     "cblkwidthval = 4; cblkheightval = 4; cblksty = 0x01;\n"
     "prcwidth[0] = 15, prcheight[0] = 15\n"
     "prcwidth[1] = 14, prcheight[1] = 13\n"
     "prcwidth[2] = 5, prcheight[2] = 4\n"},
    {"COD, 32 levels, no precincts", JPC_MS_COD, 3,
     [](jpc_ms_t *ms) {
       jpc_cod_t *cod = &ms->parms.cod;
       cod->prg = JPC_PRG_CPRL;
       // This case sits at the limits: the largest 16-bit layer count, the most levels accepted,
       // and a block of 2^10 x 2^2, whose exponents add up to the permitted 12. The style and
       // mctrans bytes are not set and must come out as 00.
       cod->numlyrs = 65535;
       cox(&cod->compparms, 0, 32, 8, 0, 0x3e, JPC_COX_NS);
     },
     "ff52 000c 00 04 ffff 00 20 08 00 3e 00",
     "type = 0xff52 (COD); len = 12;csty = 0x00;\n"
     "numdlvls = 32; qmfbid = 0; mctrans = 0\n"
     "prg = 4; numlyrs = 65535;\n"
     "cblkwidthval = 8; cblkheightval = 0; cblksty = 0x3e;\n"},
    {"COC, one-byte component number", JPC_MS_COC, 256,
     [](jpc_ms_t *ms) {
       // With 256 components the highest number, 255, still fits in one byte; the next case has
       // 257 and switches to two.
       ms->parms.coc.compno = 255;
       cox(&ms->parms.coc.compparms, 0, 5, 3, 3, 0x3f, JPC_COX_NS);
     },
     "ff53 0009 ff 00 05 03 03 3f 00",
     "type = 0xff53 (COC); len = 9;compno = 255; csty = 0x00; numdlvls = 5;\n"
     "cblkwidthval = 3; cblkheightval = 3; cblksty = 0x3f; qmfbid = 0;\n"},
    {"COC, two-byte component number", JPC_MS_COC, 257,
     [](jpc_ms_t *ms) {
       ms->parms.coc.compno = 256;
       // A zero precinct exponent is accepted at resolution level 0; MalformedSegmentsFail shows
       // it rejected at level 1.
       cox(&ms->parms.coc.compparms, JPC_CSTY_PRC, 1, 4, 4, 0, JPC_COX_RFT, {{0, 0}, {1, 1}});
     },
     "ff53 000c 0100 01 01 04 04 00 01 00 11",
     "type = 0xff53 (COC); len = 12;compno = 256; csty = 0x01; numdlvls = 1;\n"
     "cblkwidthval = 4; cblkheightval = 4; cblksty = 0x00; qmfbid = 1;\n"},
    {"RGN, two-byte component number", JPC_MS_RGN, 300,
     [](jpc_ms_t *ms) {
       ms->parms.rgn = {299, 0, 7};
     },
     "ff5e 0006 012b 00 07",
     "type = 0xff5e (RGN); len = 6;compno = 299; roisty = 0; roishift = 7\n"},
    {"QCD, explicit", JPC_MS_QCD, 3,
     [](jpc_ms_t *ms) {
       // The style byte combines 2 guard bits, shifted up by 5, with style 2 to give 42. A step
       // size has its exponent in the top five bits and its mantissa in the lower eleven: 0x4a10
       // splits into 9 and 0x210.
       ms->parms.qcd.compparms = {JPC_QNTSTY_EXPLICIT, 2, 3,
                                  owned<uint16_t>({0x4800, 0x4a10, 0x5fff})};
     },
     "ff5c 0009 42 4800 4a10 5fff",
     "type = 0xff5c (QCD); len = 9;qntsty = 2; numguard = 2; numstepsizes = 3\n"
     "expn[0] = 0x0009; mant[0] = 0x0000;\n"
     "expn[1] = 0x0009; mant[1] = 0x0210;\n"
     "expn[2] = 0x000b; mant[2] = 0x07ff;\n"},
    {"QCD, no quantisation", JPC_MS_QCD, 3,
     [](jpc_ms_t *ms) {
       // Without quantisation a step size has no mantissa and is written as its upper byte alone,
       // so 0x4800 becomes 48 and reads back as 0x4800.
       ms->parms.qcd.compparms = {JPC_QNTSTY_NONE, 1, 2, owned<uint16_t>({0x4800, 0x5000})};
     },
     "ff5c 0005 20 48 50",
     "type = 0xff5c (QCD); len = 5;qntsty = 0; numguard = 1; numstepsizes = 2\n"
     "expn[0] = 0x0009; mant[0] = 0x0000;\n"
     "expn[1] = 0x000a; mant[1] = 0x0000;\n"},
    {"QCC, implicit, two-byte component number", JPC_MS_QCC, 1000,
     [](jpc_ms_t *ms) {
       ms->parms.qcc.compno = 999;
       ms->parms.qcc.compparms = {JPC_QNTSTY_IMPLICIT, 3, 1, owned<uint16_t>({0x8123})};
     },
     "ff5d 0007 03e7 61 8123",
     "type = 0xff5d (QCC); len = 7;compno = 999; qntsty = 1; numguard = 3; numstepsizes = 1\n"
     "expn[0] = 0x0010; mant[0] = 0x0123;\n"},
    {"POC, one-byte component numbers", JPC_MS_POC, 3,
     [](jpc_ms_t *ms) {
       // The initialiser gives the order, then resolution start and end, component start and end,
       // and layer end, whereas the bytes put the order last. The component end of 256 does not
       // fit in one byte and is written as 00.
       ms->parms.poc = {
           2, owned<jpc_pchg_t>({{JPC_PRG_LRCP, 0, 1, 0, 3, 1}, {JPC_PRG_CPRL, 1, 3, 1, 256, 5}})};
     },
     "ff5f 0010 00 00 0001 01 03 00 01 01 0005 03 00 04",
     "type = 0xff5f (POC); len = 16;"
     "po[0] = 0; cs[0] = 0; ce[0] = 3; rs[0] = 0; re[0] = 1; le[0] = 1\n"
     "po[1] = 4; cs[1] = 1; ce[1] = 256; rs[1] = 1; re[1] = 3; le[1] = 5\n"},
    {"POC, two-byte component numbers", JPC_MS_POC, 20000,
     [](jpc_ms_t *ms) {
       // With two-byte component numbers the end 16384 fits and is written as 4000.
       ms->parms.poc = {1, owned<jpc_pchg_t>({{JPC_PRG_RPCL, 0, 33, 300, 16384, 2}})};
     },
     "ff5f 000b 00 012c 0002 21 4000 02",
     "type = 0xff5f (POC); len = 11;"
     "po[0] = 2; cs[0] = 300; ce[0] = 16384; rs[0] = 0; re[0] = 33; le[0] = 2\n"},
    {"PPM", JPC_MS_PPM, 1,
     [](jpc_ms_t *ms) {
       ms->parms.ppm = {0, 3, owned_bytes("\x01\x02\x03")};
     },
     "ff60 0006 00 010203",
     "type = 0xff60 (PPM); len = 6;ind=0; len = 3;\ndata =\n0000: 01 02 03\n"},
    {"PPT without data", JPC_MS_PPT, 1,
     [](jpc_ms_t *ms) {
       // A null pointer goes with length 0, and the dump then leaves out its data lines.
       ms->parms.ppt = {1, 0, nullptr};
     },
     "ff61 0003 01", "type = 0xff61 (PPT); len = 3;ind=1; len = 0;\n"},
    {"SOP", JPC_MS_SOP, 1, [](jpc_ms_t *ms) { ms->parms.sop.seqno = 0x1234; }, "ff91 0004 1234",
     "type = 0xff91 (SOP); len = 4;seqno = 4660;\n"},
    {"CRG", JPC_MS_CRG, 2,
     [](jpc_ms_t *ms) {
       ms->parms.crg = {2, owned<jpc_crgcomp_t>({{1, 2}, {3, 65535}})};
     },
     "ff63 000a 0001 0002 0003 ffff",
     "type = 0xff63 (CRG); len = 10;hoff[0] = 1; voff[0] = 2\nhoff[1] = 3; voff[1] = 65535\n"},
    {"COM, text", JPC_MS_COM, 1,
     [](jpc_ms_t *ms) {
       // Registration value 1 marks text, which the dump prints; the binary comment below, with
       // value 0, gets no data line.
       ms->parms.com = {1, 2, owned_bytes("hi")};
     },
     "ff64 0006 0001 6869", "type = 0xff64 (COM); len = 6;regid = 1;\ndata = hi\n"},
    {"COM, binary", JPC_MS_COM, 1,
     [](jpc_ms_t *ms) {
       // The literal is split because a hex escape takes in all hex digits that follow: written as
       // one piece, \x01A would be a single character.
       ms->parms.com = {0, 2,
                        owned_bytes("\x01"
                                    "A")};
     },
     "ff64 0006 0000 0141", "type = 0xff64 (COM); len = 6;regid = 0;\n"},
};

// Writes the filled segment, compares the bytes, reads them back at debug level 1, compares the
// dump, and writes the segment that was read. The last step catches values that are lost on
// reading without showing in the dump.
TEST(MarkerSegments, RoundTrip) {
  for (const RoundTrip &c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    jpc_ms_t *ms = jpc_ms_create(c.type);
    ASSERT_NE(ms, nullptr);
    c.fill(ms);
    std::string bytes = put(ms, c.numcomps);
    EXPECT_EQ(tohex(bytes), tohex(unhex(c.hex)));
    // The second half works purely from the bytes, so the original can go before anything is read.
    jpc_ms_destroy(ms);

    Got got;
    get(bytes, c.numcomps, 1, &got);
    ASSERT_NE(got.ms, nullptr);
    EXPECT_EQ(got.ms->id, c.type);
    EXPECT_EQ(got.err, c.dump);
    // The encoder keeps a COD's style byte in both places; reading keeps
    // only the precinct bit in the component part.
    if (c.type == JPC_MS_COD) got.ms->parms.cod.compparms.csty = got.ms->parms.cod.csty;
    EXPECT_EQ(tohex(put(got.ms, c.numcomps)), tohex(bytes));
  }
}

// What reading makes of segments the writer would not produce.
TEST(MarkerSegments, ReadSemantics) {
  // The length 0x99 is 153: two bytes for itself, one for the style and 150 step sizes.
  std::string manysteps = "ff5c 0099 00";  // 150 one-byte step sizes
  // The first 100 steps have exponent 9 and the other 50 a different value, so expn[99] = 0x0009
  // together with 50 leftover bytes shows exactly where reading stops.
  for (int i = 0; i < 150; ++i) manysteps += (i < 100) ? " 48" : " f8";
  struct Case {
    const char *name;
    int numcomps;
    std::string hex;
    std::vector<std::string> expect;  // pieces of the debug output, in order
  };
  // These segments are odd but accepted, and unused parameter bytes bring a warning with their
  // number. The explicit QCD has 7 bytes after its style: three two-byte steps and 1 left over. In
  // POC an end component of 0 stands for the value that does not fit: 256 with one-byte numbers,
  // 16384 with two-byte ones.
  const Case kCases[] = {
      {"SOP with trailing bytes",
       1,
       "ff91 0006 1234 abcd",
       {"seqno = 4660;\n", "warning: trailing garbage in marker segment (2 bytes)\n"}},
      {"COM with no data", 1, "ff64 0004 0001", {"regid = 1;\ndata = \n"}},
      {"unknown marker kept raw", 1, "ff58 0005 010203", {"(UNKNOWN); len = 5;01 02 03 "}},
      {"TLM kept raw, no dump", 1, "ff55 0004 0102", {"type = 0xff55 (TLM); len = 4;\n"}},
      {"marker without parameters in the reserved range", 1, "ff30", {"(UNKNOWN);\n"}},
      {"explicit QCD with an odd byte",
       1,
       "ff5c 000a 42 4800 4800 4800 00",
       {"numstepsizes = 3\n", "warning: trailing garbage in marker segment (1 bytes)\n"}},
      {"QCD of an unknown style", 1, "ff5c 0006 03 112233", {"numstepsizes = 0\n", "(3 bytes)\n"}},
      {"QCD with more step sizes than bands",
       1,
       manysteps,
       {"numstepsizes = 100\n", "expn[99] = 0x0009;", "(50 bytes)\n"}},
      {"POC end component 0 is 256", 3, "ff5f 0009 00 00 0001 01 00 01", {"ce[0] = 256;"}},
      {"POC end component 0 is 16384",
       300,
       "ff5f 000b 00 0000 0001 01 0000 01",
       {"ce[0] = 16384;"}},
      {"POC with an empty level range",
       3,
       "ff5f 0009 02 00 0001 02 03 01",
       {"rs[0] = 2; re[0] = 2"}},
      {"CRG before any SIZ has no entries",
       0,
       "ff63 0006 00010002",
       {"(CRG); len = 6;", "warning: trailing garbage in marker segment (4 bytes)\n"}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Got got;
    get(unhex(c.hex), c.numcomps, 1, &got);
    ASSERT_NE(got.ms, nullptr) << got.err;
    // Each search starts behind the previous match, which is what enforces the order of the
    // pieces.
    size_t pos = 0;
    for (const std::string &piece : c.expect) {
      size_t at = got.err.find(piece, pos);
      EXPECT_NE(at, std::string::npos) << "missing \"" << piece << "\" in\n" << got.err;
      // After a miss the position stays put, so the remaining pieces are still checked.
      if (at != std::string::npos) pos = at + piece.size();
    }
  }
}

// Every malformed segment fails with its message and leaves nothing behind
// (the sanitizer preset checks the latter).
TEST(MarkerSegments, MalformedSegmentsFail) {
  // A SIZ complete up to its component count of 1; cases append the component bytes. The string
  // must end in the four count digits and one space, because some cases cut off these 5 characters
  // to insert another count.
  const std::string siz =
      "ff51 0029 0000 00000040 00000040 00000000 00000000 00000020 00000020 "
      "00000000 00000000 0001 ";
  struct Case {
    const char *name;
    int numcomps;
    std::string hex;
    const char *message;
  };
  // Several cases fix the order of the checks. A SIZ claiming 16385 components with bytes for one
  // must fail on the count and not as too short. The tile case has a first tile spanning 0x08 to
  // 0x28 while the image starts at 0x30. In the zero-precinct case the byte 00 belongs to level 0
  // and passes, and f0, with width exponent 0, fails at level 1.
  const Case kCases[] = {
      {"marker code below 0xFF00", 1, "0012 0004 0000", "error: invalid marker code 0x0012\n"},
      {"nothing at all", 1, "", ""},
      {"length 0", 1, "ff90 0000", "error: invalid SOT marker segment length (0)\n"},
      {"length 2", 1, "ff64 0002", "error: invalid COM marker segment length (2)\n"},
      {"length field cut off", 1, "ff90 00", "error: SOT marker segment too short\n"},
      {"length beyond the data", 1, "ff90 000a 0001 0000",
       "error: SOT marker segment extends past the end of data\n"},
      {"SOT shorter than its fields", 1, "ff90 0006 0001 0000",
       "error: SOT marker segment too short\n"},
      {"SIZ zero width", 1,
       "ff51 0029 0000 00000000 00000040 00000000 00000000 00000020 00000020 00000000 00000000 "
       "0001 07 01 01",
       "error: zero image or tile size in SIZ marker segment\n"},
      {"SIZ zero tile height", 1,
       "ff51 0029 0000 00000040 00000040 00000000 00000000 00000020 00000000 00000000 00000000 "
       "0001 07 01 01",
       "error: zero image or tile size in SIZ marker segment\n"},
      {"SIZ offset beyond the image", 1,
       "ff51 0029 0000 00000040 00000040 00000040 00000000 00000020 00000020 00000000 00000000 "
       "0001 07 01 01",
       "error: image offset outside the reference grid in SIZ marker segment\n"},
      {"SIZ tiles not covering the image", 1,
       "ff51 0029 0000 00000040 00000040 00000030 00000000 00000020 00000020 00000008 00000000 "
       "0001 07 01 01",
       "error: tile grid does not cover the image area in SIZ marker segment\n"},
      {"SIZ with 2^32 tiles", 1,
       "ff51 0029 0000 ffffffff ffffffff 00000000 00000000 00000001 00000001 00000000 00000000 "
       "0001 07 01 01",
       "error: too many tiles in SIZ marker segment\n"},
      {"SIZ without components", 1, siz.substr(0, siz.size() - 5) + "0000 070101",
       "error: invalid number of components (0) in SIZ marker segment\n"},
      {"SIZ with 16385 components", 1, siz.substr(0, siz.size() - 5) + "4001 070101",
       "error: invalid number of components (16385) in SIZ marker segment\n"},
      {"SIZ precision 39", 1, siz + "26 01 01",
       "error: invalid precision (39) of component 0 in SIZ marker segment\n"},
      {"SIZ zero sampling factor", 1, siz + "07 00 01",
       "error: invalid sampling factors of component 0 in SIZ marker segment\n"},
      {"SIZ components cut short", 1, siz.substr(0, siz.size() - 5) + "0002 070101",
       "error: SIZ marker segment too short\n"},
      {"COD progression order 5", 1, "ff52 000c 00 05 0001 00 05 04 04 00 00",
       "error: invalid progression order (5)\n"},
      {"COD without layers", 1, "ff52 000c 00 00 0000 00 05 04 04 00 00",
       "error: invalid number of layers (0)\n"},
      {"COD with 33 levels", 1, "ff52 000c 00 00 0001 00 21 04 04 00 00",
       "error: too many decomposition levels (33)\n"},
      {"COD code blocks 2^11 wide", 1, "ff52 000c 00 00 0001 00 05 09 00 00 00",
       "error: invalid code-block size (2^11 x 2^2)\n"},
      {"COD code blocks of 2^13 samples", 1, "ff52 000c 00 00 0001 00 05 04 05 00 00",
       "error: invalid code-block size (2^6 x 2^7)\n"},
      {"COD wavelet 2", 1, "ff52 000c 00 00 0001 00 05 04 04 00 02",
       "error: invalid wavelet transform (2)\n"},
      {"COD zero precinct above level 0", 1, "ff52 000e 01 00 0001 00 01 04 04 00 00 00 f0",
       "error: invalid precinct size at resolution level 1\n"},
      {"COD precinct sizes cut short", 1, "ff52 000e 01 00 0001 00 02 04 04 00 00 00 ff",
       "error: COD marker segment too short\n"},
      {"COC with 33 levels", 1, "ff53 0009 00 00 21 04 04 00 00",
       "error: too many decomposition levels (33)\n"},
      {"COC cut short", 300, "ff53 0008 0001 00 05 04 04", "error: COC marker segment too short\n"},
      {"QCD implicit without its step size", 1, "ff5c 0003 21",
       "error: QCD marker segment too short\n"},
      {"QCC with only a component number", 1, "ff5d 0003 00",
       "error: QCC marker segment too short\n"},
      {"QCC two-byte number, no style", 300, "ff5d 0004 0001",
       "error: QCC marker segment too short\n"},
      {"POC shorter than one entry", 1, "ff5f 0008 00 00 0001 01 03",
       "error: POC marker segment too short\n"},
      {"POC level end below start", 3, "ff5f 0009 02 00 0001 01 03 00",
       "error: invalid resolution level range in POC marker segment\n"},
      {"POC component end below start", 3, "ff5f 0009 00 02 0001 01 01 00",
       "error: invalid component range in POC marker segment\n"},
      {"POC progression order 7", 3, "ff5f 0009 00 00 0001 01 03 07",
       "error: invalid progression order (7)\n"},
      {"POC second entry bad", 3, "ff5f 0010 00 00 0001 01 03 00 00 00 0001 01 03 09",
       "error: invalid progression order (9)\n"},
      {"COM shorter than its registration value", 1, "ff64 0003 00",
       "error: COM marker segment too short\n"},
      {"CRG missing an entry", 2, "ff63 0006 0001 0002", "error: CRG marker segment too short\n"},
      {"RGN cut short", 1, "ff5e 0004 00 00", "error: RGN marker segment too short\n"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Got got;
    get(unhex(c.hex), c.numcomps, 0, &got);
    EXPECT_EQ(got.ms, nullptr);
    // Compares the whole output, so a second message or an added warning fails the case as well.
    EXPECT_EQ(got.err, c.message);
  }
}

// Writes a SIZ and a COC through one state, then reads both back through another.
TEST(MarkerSegments, StateFollowsSiz) {
  // The component count of a SIZ that is written or read fixes the width of
  // later component numbers.
  jpc_cstate_t *cstate = jpc_cstate_create();
  ASSERT_NE(cstate, nullptr);
  // A new state knows no components until a SIZ passes through it.
  EXPECT_EQ(cstate->numcomps, 0);
  jpc_ms_t *siz = jpc_ms_create(JPC_MS_SIZ);
  // More than 256 components are needed here, otherwise the COC would use a one-byte number and
  // the test would show nothing.
  std::vector<jpc_siz_comp_t> comps(300, jpc_siz_comp_t{8, 0, 1, 1});
  siz->parms.siz = {0,
                    16,
                    16,
                    0,
                    0,
                    16,
                    16,
                    0,
                    0,
                    300,
                    static_cast<jpc_siz_comp_t *>(zor_malloc(300 * sizeof(jpc_siz_comp_t)))};
  // The segment needs memory it can release itself, so the vector serves just as the source of the
  // copy.
  memcpy(siz->parms.siz.comps, comps.data(), 300 * sizeof(jpc_siz_comp_t));
  jpc_ms_t *coc = jpc_ms_create(JPC_MS_COC);
  coc->parms.coc.compno = 7;
  cox(&coc->parms.coc.compparms, 0, 1, 4, 4, 0, 1);

  zor_stream_t *s = zor_stream_memopen(nullptr, 0);
  ASSERT_EQ(jpc_putms(s, cstate, siz), 0);
  EXPECT_EQ(cstate->numcomps, 300);
  ASSERT_EQ(jpc_putms(s, cstate, coc), 0);
  // Here len counts the parameters alone, 2 + 1 + 5 = 8; the length field in the stream holds 2
  // more.
  EXPECT_EQ(coc->len, 8u);  // two-byte component number
  jpc_ms_destroy(siz);
  jpc_ms_destroy(coc);

  // The reader starts from its own empty state, so the count of 300 can come from nowhere but the
  // SIZ in the stream.
  jpc_cstate_t *rstate = jpc_cstate_create();
  zor_stream_rewind(s);
  // The SIZ has to be read first. With a count below 257 the COC bytes 00 07 would be taken as
  // component 0 followed by style 7.
  siz = jpc_getms(s, rstate);
  ASSERT_NE(siz, nullptr);
  EXPECT_EQ(rstate->numcomps, 300);
  coc = jpc_getms(s, rstate);
  ASSERT_NE(coc, nullptr);
  EXPECT_EQ(coc->parms.coc.compno, 7);
  jpc_ms_destroy(siz);
  jpc_ms_destroy(coc);
  zor_stream_close(s);
  jpc_cstate_destroy(rstate);
  jpc_cstate_destroy(cstate);
}

// Covers segments that have no writer, exceed the length field, or have contents the writer
// refuses.
TEST(MarkerSegments, WritesThatFail) {
  jpc_ms_t *unk = jpc_ms_create(JPC_MS_PLT);
  // A marker without an entry of its own still gets a usable one named UNKNOWN, so the lookup
  // result can be read directly.
  EXPECT_EQ(std::string(jpc_mstab_lookup(JPC_MS_PLT)->name), "UNKNOWN");
  EXPECT_EQ(put(unk, 1), "failed");
  jpc_ms_destroy(unk);

  // TLM has its own name in the table, as its dump shows, but writing it fails just the same.
  jpc_ms_t *tlm = jpc_ms_create(JPC_MS_TLM);
  EXPECT_EQ(put(tlm, 1), "failed");
  jpc_ms_destroy(tlm);

  // The length field cannot describe more than 65533 parameter bytes.
  jpc_ms_t *com = jpc_ms_create(JPC_MS_COM);
  // With the two-byte registration value this makes 65534 parameter bytes, one more than fit.
  std::string text(65532, 'x');
  com->parms.com = {1, 65532, owned_bytes(text.c_str())};
  testing::internal::CaptureStderr();
  EXPECT_EQ(put(com, 1), "failed");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: COM marker segment too long (65534 bytes)\n");
  // One byte less is the longest comment that can be written: 2 for the marker, 2 for the length,
  // 2 for the registration value and 65531 of text make 65537. The buffer stays as it was; its
  // last byte goes unused.
  com->parms.com.len = 65531;
  EXPECT_EQ(put(com, 1).size(), 65537u);
  jpc_ms_destroy(com);

  // Without entries the length field would be 2, which no reader accepts.
  jpc_ms_t *crg = jpc_ms_create(JPC_MS_CRG);
  testing::internal::CaptureStderr();
  EXPECT_EQ(put(crg, 0), "failed");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: CRG marker segment without parameters\n");
  jpc_ms_destroy(crg);

  jpc_ms_t *cod = jpc_ms_create(JPC_MS_COD);
  // The layer count is left at zero, which is the reason the write has to fail.
  cox(&cod->parms.cod.compparms, 0, 2, 4, 4, 0, 1);
  EXPECT_EQ(put(cod, 1), "failed");  // no layers
  jpc_ms_destroy(cod);
}

// A stream that refuses a byte fails the write, wherever the byte falls.
TEST(MarkerSegments, RefusedWritesFail) {
  struct Case {
    const char *name;
    int type;
    int64_t limit;  // bytes the stream takes before refusing
  };
  // Each limit ends inside the named part: after one of the marker's two bytes, after the first
  // length byte, and after two of the comment's six characters (2 + 2 + 2 + 2 = 8).
  const Case kCases[] = {
      {"bare marker", JPC_MS_SOC, 1},
      {"length field", JPC_MS_SOT, 3},
      {"parameters", JPC_MS_COM, 8},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    jpc_ms_t *ms = jpc_ms_create(c.type);
    if (c.type == JPC_MS_SOT) ms->parms.sot = {0, 14, 0, 1};
    if (c.type == JPC_MS_COM) ms->parms.com = {1, 6, owned_bytes("abcdef")};
    jpc_cstate_t cstate{1};
    zor_stream_t *s = zor_stream_memopen(nullptr, 0);
    zor_stream_setrwlimit(s, c.limit);
    EXPECT_EQ(jpc_putms(s, &cstate, ms), -1);
    zor_stream_close(s);
    jpc_ms_destroy(ms);
  }
  // Ordered by width, 1, 2 and 4 bytes, because the loop below derives the width by doubling.
  const std::function<int(zor_stream_t *)> kWriters[] = {
      [](zor_stream_t *s) { return jpc_putuint8(s, 0x12); },
      [](zor_stream_t *s) { return jpc_putuint16(s, 0x1234); },
      [](zor_stream_t *s) { return jpc_putuint32(s, 0x12345678); },
  };
  int64_t width = 1;
  for (const auto &write : kWriters) {
    zor_stream_t *s = zor_stream_memopen(nullptr, 0);
    // One byte short of what the writer needs, so it is the last byte that is refused, or the sole
    // one for the 8-bit writer.
    zor_stream_setrwlimit(s, width - 1);
    EXPECT_EQ(write(s), -1) << width << "-byte writer";
    zor_stream_close(s);
    width *= 2;
  }
}

// Checks that validation accepts SOC followed by SIZ, refuses input that is too short or starts
// with another marker, and does not use up the stream's data.
TEST(MarkerSegments, Validate) {
  struct Case {
    std::string bytes;
    int want;
  };
  const Case kCases[] = {
      {"\xff\x4f\xff\x51", 0},
      {"\xff", -1},
      {"\xff\x51", -1},
      {"", -1},
  };
  for (const Case &c : kCases) {
    zor_stream_t *s = stream_on(c.bytes);
    EXPECT_EQ(jpc_validate(s), c.want) << tohex(c.bytes);
    // The bytes are still there to read.
    EXPECT_EQ(contents(s), c.bytes);
    zor_stream_close(s);
  }
}

// The input is a fixed-point number with 13 fractional bits, so 8192 is 1.0. The result has the
// exponent, scaleexpn less the power of two of the value, in the top five bits and the fraction
// after the leading 1 in the lower eleven.
TEST(MarkerSegments, RelativeStepSize) {
  struct Case {
    int32_t absdelta;
    int scaleexpn;
    uint16_t want;
  };
  // For 8192 * 3 the value is 2^1 * 1.5: the exponent is 4 - 1 = 3 and the fraction 0.5 * 2048 =
  // 0x400. The largest input has power 30 - 13 = 17, giving 20 - 17 = 3, and its fraction is cut
  // to 0x7ff; rounding up would spill into the exponent.
  const Case kCases[] = {
      {8192, 0, 0x0000},                 // 1.0
      {12288, 0, 0x0400},                // 1.5
      {1, 0, 13 << 11},                  // 2^-13
      {8192 * 3, 4, (3 << 11) | 0x400},  // 3.0 = 2^1 * 1.5
      {0x7fffffff, 20, (3 << 11) | 0x7ff},
  };
  for (const Case &c : kCases) {
    EXPECT_EQ(jpc_abstorelstepsize(c.absdelta, c.scaleexpn), c.want) << c.absdelta;
  }
}

}  // namespace
