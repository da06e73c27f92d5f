// ICC profiles: the built-in profiles, save/load round trips, the element
// types and malformed profiles.
#include "zorvik/zor_icc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zorvik/zor_clrspc.h"

namespace {

// Packs the first four characters into a big-endian number, as signatures are stored: "XYZ "
// becomes 0x58595a20. The casts to uint8_t come first so that a negative char cannot spread sign
// bits over its neighbours. A trailing space is part of the signature.
constexpr uint32_t sig(const char s[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// Gives the four bytes, highest first, whatever the host's byte order: 0x01020304 becomes 01 02 03
// 04. Negative ints passed in arrive modulo 2^32, that is, in two's complement.
std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string be16(uint32_t v) {
  return {char(v >> 8), char(v)};
}

// The inverse of be32 at a byte offset; off + 3 must lie inside the string, as operator[] does not
// check it.
uint32_t get32(const std::string &b, size_t off) {
  return (uint32_t(uint8_t(b[off])) << 24) | (uint32_t(uint8_t(b[off + 1])) << 16) |
         (uint32_t(uint8_t(b[off + 2])) << 8) | uint32_t(uint8_t(b[off + 3]));
}

// Returns null when the profile is refused; otherwise the caller has to destroy the result.
zor_iccprof_t *load(const std::string &bytes) {
  return zor_iccprof_createfrombuf(reinterpret_cast<const uint8_t *>(bytes.data()),
                                   static_cast<int>(bytes.size()));
}

// Writes to a memory stream and reads it back from the start. A failed save is recorded by the
// EXPECT, but the bytes written so far are still returned. As a side effect the save stores the
// new total length in prof->hdr.size.
std::string save(zor_iccprof_t *prof) {
  zor_stream_t *s = zor_stream_memopen(nullptr, 0);
  EXPECT_EQ(zor_iccprof_save(prof, s), 0);
  std::string out;
  zor_stream_rewind(s);
  // c is an int so that a data byte 0xff stays distinct from EOF.
  for (int c; (c = zor_stream_getc(s)) != EOF;) {
    out.push_back(char(c));
  }
  zor_stream_close(s);
  return out;
}

// The text form lets two profiles be compared as strings. The stream is closed before buf and len
// are read, since open_memstream sets them at a flush or close.
std::string dump(const zor_iccprof_t *prof) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  zor_iccprof_dump(prof, f);
  fclose(f);
  std::string out(buf, len);
  free(buf);
  return out;
}

// Elements of a test profile.
std::string xyz(int32_t x, int32_t y, int32_t z) {
  // Takes 20 bytes: the signature, four zero bytes and three numbers in 16.16 fixed point, where
  // 65536 stands for 1.0.
  return "XYZ " + be32(0) + be32(x) + be32(y) + be32(z);
}
// Takes 12 + 2n bytes for n entries, so curv({461}) is 14 bytes long. The count is derived from
// ents; a test that needs a false count builds the element by hand.
std::string curv(const std::vector<uint16_t> &ents) {
  std::string e = "curv" + be32(0) + be32(uint32_t(ents.size()));
  for (uint16_t v : ents) {
    e += be16(v);
  }
  return e;
}
// Takes 9 bytes more than s: eight before it and the closing NUL.
std::string text(const std::string &s) {
  return "text" + be32(0) + s + std::string(1, '\0');
}
// asclen as given, then the ASCII bytes (NUL included by the caller).
std::string desc(uint32_t asclen, const std::string &ascii) {
  // The fixed fields add up to 90 bytes, so one ASCII byte makes 91. asclen is written as passed
  // and need not match the length of ascii, which lets a test claim a count the element cannot
  // hold.
  return "desc" + be32(0) + be32(asclen) + ascii + be32(0) + be32(0) + be16(0) +
         std::string(1, '\0') + std::string(67, '\0');
}

struct Tag {
  const char *name;
  uint32_t off;  // from the start of the profile
  // Goes into the table unchanged, so it may disagree with the bytes really placed at off.
  uint32_t len;
};

// A header (sizes not filled in), the tag table, then data placed right after
// the table.
std::string profile(const std::vector<Tag> &tags, const std::string &data) {
  // The total size at offset 0 stays zero along with the fields not set here, so the tests that
  // expect a load also require the loader to accept that.
  std::string p(128, '\0');
  p.replace(12, 4, "mntr");
  p.replace(16, 4, "RGB ");
  p.replace(20, 4, "XYZ ");
  p.replace(36, 4, "acsp");
  p += be32(uint32_t(tags.size()));
  for (const Tag &t : tags) {
    p += be32(sig(t.name)) + be32(t.off) + be32(t.len);
  }
  return p + data;
}

// Offset of the data area of a profile with n tags.
uint32_t data0(size_t n) {
  // 128 header bytes, 4 for the tag count and 12 for each table entry: one tag gives 144, four
  // give 180.
  return uint32_t(132 + 12 * n);
}

TEST(ZorIcc, BuiltinSrgbLoadsSavesAndReloads) {
  ASSERT_EQ(zor_iccprofdata_srgblen, 3144);
  std::string raw(reinterpret_cast<const char *>(zor_iccprofdata_srgb), zor_iccprofdata_srgblen);
  EXPECT_EQ(get32(raw, 0), 3144u);
  // Of these 17 tags 14 are kept; "view", "meas" and "tech" are dropped on loading, as checked
  // below.
  EXPECT_EQ(get32(raw, 128), 17u);

  zor_iccprof_t *prof = zor_iccprof_createfromclrspc(ZOR_CLRSPC_SRGB);
  ASSERT_NE(prof, nullptr);
  zor_icchdr_t hdr;
  zor_iccprof_gethdr(prof, &hdr);
  EXPECT_EQ(hdr.version, 0x02100000u);
  EXPECT_EQ(hdr.devclass, sig("mntr"));
  EXPECT_EQ(hdr.colorspc, sig("RGB "));
  EXPECT_EQ(hdr.refcolorspc, sig("XYZ "));
  // Fixed point with 16 fraction bits: 63190 / 65536 is about 0.9642, 65536 is 1.0 and 54061 /
  // 65536 is about 0.8249.
  EXPECT_EQ(hdr.illum.x, 63190);
  EXPECT_EQ(hdr.illum.y, 65536);
  EXPECT_EQ(hdr.illum.z, 54061);
  EXPECT_EQ(prof->attrtab->numattrs, 14);
  for (const char *gone : {"view", "meas", "tech"}) {
    EXPECT_EQ(zor_iccprof_getattr(prof, sig(gone)), nullptr) << gone;
  }

  // zor_iccprof_getattr hands out a counted reference, so each non-null result needs its own
  // zor_iccattrval_destroy.
  zor_iccattrval_t *r = zor_iccprof_getattr(prof, sig("rTRC"));
  zor_iccattrval_t *g = zor_iccprof_getattr(prof, sig("gTRC"));
  zor_iccattrval_t *b = zor_iccprof_getattr(prof, sig("bTRC"));
  ASSERT_TRUE(r && g && b);
  // The three tags must come out as one shared value, not as three equal copies.
  EXPECT_TRUE(r == g && g == b);
  EXPECT_EQ(r->refcnt, 6);  // three attributes and our three references
  ASSERT_EQ(r->type, sig("curv"));
  ASSERT_EQ(r->data.curv.numents, 1024u);
  const int *e = r->data.curv.ents;
  EXPECT_EQ(std::vector<int>(e, e + 4), (std::vector<int>{0, 5, 10, 15}));
  EXPECT_EQ(e[1023], 65535);
  // The curve must not fall at any step; ASSERT stops at the first bad pair instead of reporting
  // up to 1023 of them.
  for (int i = 1; i < 1024; ++i) {
    ASSERT_LE(e[i - 1], e[i]);
  }
  for (auto *v : {r, g, b}) {
    zor_iccattrval_destroy(v);
  }
  zor_iccattrval_t *gx = zor_iccprof_getattr(prof, sig("gXYZ"));
  ASSERT_NE(gx, nullptr);
  EXPECT_EQ(gx->type, sig("XYZ "));
  EXPECT_EQ(gx->data.xyz.x, 25241);  // 0.385147
  EXPECT_EQ(gx->data.xyz.y, 46981);  // 0.716873
  EXPECT_EQ(gx->data.xyz.z, 6362);   // 0.097076
  zor_iccattrval_destroy(gx);

  std::string saved = save(prof);
  EXPECT_EQ(prof->hdr.size, saved.size());
  EXPECT_EQ(get32(saved, 0), saved.size());
  ASSERT_EQ(get32(saved, 128), 14u);
  std::vector<uint32_t> trcoffs;
  for (int i = 0; i < 14; ++i) {
    // Table entries start at 132 and hold the tag, the offset and the length, four bytes apiece.
    size_t at = 132 + 12 * size_t(i);
    uint32_t tag = get32(saved, at), off = get32(saved, at + 4);
    if (tag == sig("rTRC") || tag == sig("gTRC") || tag == sig("bTRC")) {
      trcoffs.push_back(off);
    }
    EXPECT_EQ(off % 4, 0u);
  }
  ASSERT_EQ(trcoffs.size(), 3u);
  // The shared curve must be written once, with three entries pointing to it.
  EXPECT_TRUE(trcoffs[0] == trcoffs[1] && trcoffs[1] == trcoffs[2]);

  zor_iccprof_t *again = load(saved);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(dump(again), dump(prof));
  // Saving what was just loaded must give the same bytes again, so repeated load and save cannot
  // drift.
  EXPECT_EQ(save(again), saved);
  zor_iccprof_destroy(again);
  zor_iccprof_destroy(prof);
}

TEST(ZorIcc, BuiltinGreyLoadsSavesAndReloads) {
  ASSERT_EQ(zor_iccprofdata_sgraylen, 2448);
  zor_iccprof_t *prof = zor_iccprof_createfromclrspc(ZOR_CLRSPC_SGRAY);
  ASSERT_NE(prof, nullptr);
  EXPECT_EQ(prof->hdr.version, 0x02200000u);
  EXPECT_EQ(prof->hdr.devclass, sig("scnr"));
  EXPECT_EQ(prof->hdr.colorspc, sig("GRAY"));
  EXPECT_EQ(prof->hdr.flags, 1u);
  ASSERT_EQ(prof->attrtab->numattrs, 4);
  const char *names[] = {"desc", "cprt", "wtpt", "kTRC"};
  const char *types[] = {"desc", "text", "XYZ ", "curv"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(prof->attrtab->attrs[i].name, sig(names[i]));
    EXPECT_EQ(prof->attrtab->attrs[i].val->type, sig(types[i]));
  }
  // Borrowed from the profile without a counted reference, so k is valid until prof is destroyed.
  const zor_icccurv_t &k = prof->attrtab->attrs[3].val->data.curv;
  // The sRGB tone curve, as the JP2 greyscale space defines it.
  ASSERT_EQ(k.numents, 1024u);
  EXPECT_EQ(k.ents[0], 0);
  EXPECT_EQ(k.ents[1023], 65535);

  std::string saved = save(prof);
  EXPECT_EQ(saved.size(), 2448u);  // nothing dropped, same layout
  zor_iccprof_t *again = load(saved);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(dump(again), dump(prof));
  zor_iccprof_destroy(again);
  zor_iccprof_destroy(prof);

  // These spaces have no built-in ICC profile, and the answer is null, not a substitute.
  EXPECT_EQ(zor_iccprof_createfromclrspc(ZOR_CLRSPC_GENRGB), nullptr);
  EXPECT_EQ(zor_iccprof_createfromclrspc(ZOR_CLRSPC_SYCBCR), nullptr);
}

TEST(ZorIcc, LoadsFromTheStreamPositionAndFromPipes) {
  const std::string grey(reinterpret_cast<const char *>(zor_iccprofdata_sgray),
                         zor_iccprofdata_sgraylen);
  std::string bytes = "abc" + grey + "tail";
  zor_stream_t *s = zor_stream_memopen(bytes.data(), int(bytes.size()));
  // Moves past "abc", so the profile starts at stream offset 3 while its element offsets still
  // count from its own first byte.
  for (int i = 0; i < 3; ++i) {
    zor_stream_getc(s);
  }
  zor_iccprof_t *prof = zor_iccprof_load(s);
  ASSERT_NE(prof, nullptr);
  EXPECT_EQ(prof->attrtab->numattrs, 4);
  EXPECT_EQ(zor_stream_getc(s), 't');  // the data after the profile is left
  zor_stream_close(s);
  zor_iccprof_destroy(prof);

  // A pipe has no length to check counts against; its bytes are taken first.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The whole profile is written before anything reads, so it must fit into the pipe's buffer.
  ASSERT_EQ(write(fds[1], grey.data(), grey.size()), ssize_t(grey.size()));
  // Without this close the reader would wait for more data instead of seeing the end.
  close(fds[1]);
  s = zor_stream_fdopen(fds[0], "rb");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(zor_stream_isseekable(s), 0);
  prof = zor_iccprof_load(s);
  zor_stream_close(s);
  ASSERT_NE(prof, nullptr);
  EXPECT_EQ(prof->attrtab->numattrs, 4);
  zor_iccprof_destroy(prof);
}

// Element lengths that count the padding to a 4-byte boundary, as many
// writers give them, load; so does a last element that claims padding the
// profile does not carry.
TEST(ZorIcc, PaddedElementLengthsLoad) {
  // d is 180. The elements follow at d, d + 16, d + 28 and d + 592, since 16 + 12 + 564 = 592. The
  // last one claims 22 bytes although its 20 end the profile.
  const uint32_t d = data0(4);
  const std::string gamma = curv({461}) + std::string(2, '\0');  // 14 bytes, padded to 16
  const std::string txt = text("ab") + std::string(1, '\0');     // 11 bytes, padded to 12
  const std::string lut = "mft1" + be32(0) + std::string{1, 1, 2, 0} + std::string(36, '\0') +
                          std::string(256, 'i') + "\x10\x20" + std::string(256, 'o') +
                          std::string(2, '\0');  // 562 bytes, padded to 564
  const std::string bytes = profile(
      {{"kTRC", d, 16}, {"cprt", d + 16, 12}, {"A2B0", d + 28, 564}, {"wtpt", d + 592, 20 + 2}},
      gamma + txt + lut + xyz(1, 2, 3));
  // A tolerated length must not cause a message either.
  testing::internal::CaptureStderr();
  zor_iccprof_t *prof = load(bytes);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_NE(prof, nullptr);
  ASSERT_EQ(prof->attrtab->numattrs, 4);
  const zor_icccurv_t &k = prof->attrtab->attrs[0].val->data.curv;
  ASSERT_EQ(k.numents, 1u);
  EXPECT_EQ(k.ents[0], 461);
  EXPECT_STREQ(prof->attrtab->attrs[1].val->data.txt.string, "ab");
  const zor_icclut8_t &l = prof->attrtab->attrs[2].val->data.lut8;
  EXPECT_EQ(l.clutlen, 2);
  EXPECT_EQ(l.clut[0], 0x10);
  EXPECT_EQ(l.clut[1], 0x20);
  const zor_iccxyz_t &w = prof->attrtab->attrs[3].val->data.xyz;
  EXPECT_EQ(w.x, 1);
  EXPECT_EQ(w.z, 3);
  zor_iccprof_destroy(prof);
}

TEST(ZorIcc, MalformedProfilesFail) {
  const uint32_t d1 = data0(1);
  // The count would need about 4 GiB of entries, while the element is 12 bytes long.
  const std::string hugecurv = "curv" + be32(0) + be32(0x7fffffff);
  // mft2: 15 inputs of 255 grid points each overflow any 64-bit count.
  const std::string hugelut = "mft2" + be32(0) + std::string{15, 3, char(255), 0} +
                              std::string(36, '\0') + be16(2) + be16(2) + std::string(64, '\0');
  const std::string manychans = "mft1" + be32(0) + std::string{16, 1, 2, 0} + std::string(2000, 0);
  // Counts that agree with their element lengths but not with the bytes there.
  const uint32_t bigcurvlen = 8 + 4 + 2 * 0x7ffffff0u;
  // Three inputs with 255 grid points and 15 outputs need 255^3 * 15 = 248720625 grid entries,
  // while 64 bytes follow the table sizes.
  const std::string biglut = "mft2" + be32(0) + std::string{3, 15, char(255), 0} +
                             std::string(36, '\0') + be16(2) + be16(2) + std::string(64, '\0');
  // Eight bytes before the LUT fields, 44 for the fields before the tables, then two bytes per
  // entry: 52 + 2 * 248720661 = 497441374. The length thus fits the counts, and the refusal has to
  // come from the bytes being absent.
  const uint32_t biglutlen = 8 + 44 + 2 * (2 * 3 + 255 * 255 * 255 * 15 + 2 * 15);
  // A well-formed profile of 128 + 4 + 12 + 20 = 164 bytes. Several cases cut it short or replace
  // the tag count at offsets 128 to 131.
  std::string valid = profile({{"wtpt", d1, 20}}, xyz(1, 2, 3));
  // One input, one output, two grid points; four bytes more than the tables,
  // more than any padding to a 4-byte boundary.
  const std::string lut8long = "mft1" + be32(0) + std::string{1, 1, 2, 0} + std::string(36, '\0') +
                               std::string(256 + 2 + 256 + 4, '\0');
  // The tables end after 52 + 12 = 64 bytes. The stated length is 68, and padding to a 4-byte
  // boundary adds at most 3.
  const std::string lut16long = "mft2" + be32(0) + std::string{1, 1, 2, 0} + std::string(36, '\0') +
                                be16(2) + be16(2) + std::string(2 * (2 + 2 + 2) + 4, '\0');
  struct Case {
    const char *what;
    std::string bytes;
    const char *message;  // printed to standard error, or null
  } cases[] = {
      {"empty", "", "cannot get header"},
      {"truncated header", valid.substr(0, 100), "cannot get header"},
      {"tag count beyond the data", valid.substr(0, 128) + be32(1000000) + valid.substr(132),
       "cannot get tab table"},
      {"tag count near 2^32", valid.substr(0, 128) + be32(0xffffffff), "cannot get tab table"},
      {"truncated tag table", valid.substr(0, 136), "cannot get tab table"},
      {"element shorter than its header", profile({{"wtpt", d1, 4}}, xyz(1, 2, 3)), nullptr},
      {"element beyond the data", profile({{"wtpt", d1, 0xfffffff0}}, xyz(1, 2, 3)), nullptr},
      {"truncated element", valid.substr(0, valid.size() - 1), nullptr},
      {"huge curv count", profile({{"rTRC", d1, 12}}, hugecurv), nullptr},
      {"huge curv count, length to match",
       profile({{"rTRC", d1, bigcurvlen}}, "curv" + be32(0) + be32(0x7ffffff0) + "abcd"), nullptr},
      {"huge LUT, length to match", profile({{"A2B0", d1, biglutlen}}, biglut), nullptr},
      {"curv length beyond padding", profile({{"rTRC", d1, 20}}, curv({1, 2}) + "xxxx"), nullptr},
      {"huge LUT", profile({{"A2B0", d1, uint32_t(hugelut.size())}}, hugelut), nullptr},
      {"mft1 longer than its tables", profile({{"A2B0", d1, uint32_t(lut8long.size())}}, lut8long),
       nullptr},
      {"mft2 longer than its tables",
       profile({{"A2B0", d1, uint32_t(lut16long.size())}}, lut16long), nullptr},
      {"LUT with 16 channels", profile({{"A2B0", d1, uint32_t(manychans.size())}}, manychans),
       nullptr},
      {"XYZ of wrong length", profile({{"wtpt", d1, 24}}, xyz(1, 2, 3) + "abcd"), nullptr},
      {"text of count 0", profile({{"cprt", d1, 8}}, "text" + be32(0)), nullptr},
      // Padding is zeros; text after the terminating NUL is not padding.
      {"text with an early NUL", profile({{"cprt", d1, 13}}, text("ab") + "cd"), nullptr},
      {"element reaching 4 bytes beyond the data", profile({{"wtpt", d1, 24}}, xyz(1, 2, 3)),
       nullptr},
      {"desc shorter than its fields", profile({{"desc", d1, 8 + 80}}, desc(1, std::string(1, 0))),
       nullptr},
      {"desc ASCII count beyond the element",
       profile({{"desc", d1, 8 + 83}}, desc(0x7fffffff, std::string(1, 0))), nullptr},
      {"overlapping elements",
       profile({{"wtpt", data0(2), 20}, {"bkpt", data0(2) + 4, 20}}, xyz(1, 2, 3) + xyz(4, 5, 6)),
       nullptr},
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    zor_iccprof_t *prof = load(c.bytes);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(prof, nullptr) << c.what;
    if (prof) {
      zor_iccprof_destroy(prof);
    }
    if (c.message) {
      EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    } else {
      // Cases without a message must fail silently, so stray output counts as an error too.
      EXPECT_EQ(err, "") << c.what;
    }
  }
}

// Every write is checked: a stream that stops taking bytes anywhere in the
// profile fails the save.
TEST(ZorIcc, SaveReportsTheFirstFailedWrite) {
  zor_iccprof_t *prof = zor_iccprof_createfromclrspc(ZOR_CLRSPC_SGRAY);
  ASSERT_NE(prof, nullptr);
  // An unlimited save comes first, because the last two limits are taken from its length.
  const std::string full = save(prof);
  // In the header, the tag table, the first element, padding, the last byte.
  for (int64_t limit : {int64_t{0}, int64_t{100}, int64_t{140}, int64_t{data0(4)} + 9,
                        int64_t(full.size()) - 1, int64_t(full.size())}) {
    SCOPED_TRACE(limit);
    zor_stream_t *s = zor_stream_memopen(nullptr, 0);
    zor_stream_setrwlimit(s, limit);
    // With four tags the header ends at 128 and the table at 180, so limit 189 stops 9 bytes into
    // the first element. Only the limit equal to the full size may succeed.
    EXPECT_EQ(zor_iccprof_save(prof, s), limit == int64_t(full.size()) ? 0 : -1);
    // The stream must have taken the bytes up to the limit and none beyond, so a failed save
    // leaves a cut-off profile behind.
    EXPECT_EQ(zor_stream_getrwcount(s), limit);
    zor_stream_close(s);
  }
  zor_iccprof_destroy(prof);
}

TEST(ZorIcc, TagTableQuirks) {
  // Out of order, an offset-0 entry, two entries sharing an unsupported
  // element, and a shared supported element.
  const uint32_t d = data0(6);
  // The parts take 20, 12, 12 and 14 bytes, which puts the elements at d, d + 20, d + 32 and d +
  // 44.
  std::string data = xyz(1, 2, 3) + "sig " + be32(0) + "CRT " + curv({}) + curv({512});
  std::string bytes = profile({{"kTRC", d + 32 + 12, 14},
                               {"tech", d + 20, 12},
                               {"wtpt", d, 20},
                               {"zero", 0, 20},
                               {"rTRC", d + 32, 12},
                               {"tec2", d + 20, 12}},
                              data);
  zor_iccprof_t *prof = load(bytes);
  ASSERT_NE(prof, nullptr);
  // Six entries leave three: "zero" has offset 0, and "tech" and "tec2" point to an element of an
  // unsupported type. The rest come out in order of offset, so kTRC moves from first to last.
  ASSERT_EQ(prof->attrtab->numattrs, 3);
  EXPECT_EQ(prof->attrtab->attrs[0].name, sig("wtpt"));
  EXPECT_EQ(prof->attrtab->attrs[1].name, sig("rTRC"));
  EXPECT_EQ(prof->attrtab->attrs[1].val->data.curv.numents, 0u);
  EXPECT_EQ(prof->attrtab->attrs[2].name, sig("kTRC"));
  EXPECT_EQ(prof->attrtab->attrs[2].val->data.curv.ents[0], 512);
  zor_iccprof_destroy(prof);
}

TEST(ZorIcc, TextDescriptionsKeepTheirStoredCount) {
  const uint32_t d = data0(3);
  // ASCII count 10 with a NUL after "ab"; count 0; and 5 surplus bytes. The
  // XYZ element after them must still be read from its own offset.
  std::string d1 = desc(10, std::string("ab\0cdefgh", 9) + std::string(1, '\0'));
  // Count 0 means that not even a NUL is stored; the five extra bytes follow the fixed fields.
  std::string d2 = desc(0, "") + "12345";
  std::string data = d1 + d2 + std::string(1, '\0') + xyz(7, -8, 9);
  // d is 168, d1 takes 100 bytes and d2 takes 95, so off2 is 268 and off3, after one byte of
  // padding, is 364.
  uint32_t off2 = d + uint32_t(d1.size()), off3 = off2 + uint32_t(d2.size()) + 1;
  std::string bytes = profile(
      {{"desc", d, uint32_t(d1.size())}, {"dmnd", off2, uint32_t(d2.size())}, {"wtpt", off3, 20}},
      data);
  zor_iccprof_t *prof = load(bytes);
  ASSERT_NE(prof, nullptr);
  ASSERT_EQ(prof->attrtab->numattrs, 3);
  const zor_icctxtdesc_t &t1 = prof->attrtab->attrs[0].val->data.txtdesc;
  // The count stays 10 although the string ends after two characters; saving strlen + 1 instead
  // would change the element's length.
  EXPECT_EQ(t1.asclen, 10u);
  EXPECT_STREQ(t1.ascdata, "ab");
  const zor_icctxtdesc_t &t2 = prof->attrtab->attrs[1].val->data.txtdesc;
  EXPECT_EQ(t2.asclen, 0u);
  EXPECT_STREQ(t2.ascdata, "");
  const zor_iccxyz_t &w = prof->attrtab->attrs[2].val->data.xyz;
  EXPECT_EQ(w.x, 7);
  EXPECT_EQ(w.y, -8);
  EXPECT_EQ(w.z, 9);

  // Written back with the same counts, and read again to the same values.
  std::string saved = save(prof);
  zor_iccprof_t *again = load(saved);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(dump(again), dump(prof));
  EXPECT_EQ(again->attrtab->attrs[0].val->data.txtdesc.asclen, 10u);
  zor_iccprof_destroy(again);
  zor_iccprof_destroy(prof);
}

TEST(ZorIcc, LutsRoundTrip) {
  // mft1 and mft2 with 2 inputs, 1 output, 3 grid points and negative matrix
  // entries.
  std::string m;
  // Odd positions are negative: in 16.16 fixed point entry 1 is -1.0 and entry 7 is -7.0, checked
  // below as e[0][1] and e[2][1].
  for (int i = 0; i < 9; ++i) {
    m += be32(uint32_t(i % 2 ? -65536 * i : 65536 * i));
  }
  std::string l8 = "mft1" + be32(0) + std::string{2, 1, 3, 0} + m;
  // Two input tables of 256, 3^2 * 1 = 9 grid values and one output table of 256; the values wrap
  // modulo 256.
  for (int i = 0; i < 256 * 3 + 9; ++i) {
    l8 += char(i * 7);
  }
  std::string l16 = "mft2" + be32(0) + std::string{2, 1, 3, 0} + m + be16(4) + be16(5);
  // Two input tables of 4, 9 grid values and one output table of 5 make 22 entries. The largest,
  // 21 * 2999 = 62979, still fits 16 bits.
  for (int i = 0; i < 2 * 4 + 9 + 5; ++i) {
    l16 += be16(uint32_t(i * 2999));
  }
  // 156 + 825 + 1 = 982 is not a multiple of 4, so loading must not demand aligned elements.
  uint32_t d = data0(2), off2 = d + uint32_t(l8.size()) + 1;
  std::string bytes =
      profile({{"A2B0", d, uint32_t(l8.size())}, {"B2A0", off2, uint32_t(l16.size())}},
              l8 + std::string(1, '\0') + l16);
  zor_iccprof_t *prof = load(bytes);
  ASSERT_NE(prof, nullptr);
  ASSERT_EQ(prof->attrtab->numattrs, 2);
  const zor_icclut8_t &a = prof->attrtab->attrs[0].val->data.lut8;
  EXPECT_EQ(a.e[0][1], -65536);
  EXPECT_EQ(a.intabs[1][0], uint8_t(256 * 7));
  // The grid follows both input tables, so its last value is byte 520 of the tables: 3640 modulo
  // 256 is 56.
  EXPECT_EQ(a.clut[8], uint8_t((512 + 8) * 7));
  const zor_icclut16_t &b = prof->attrtab->attrs[1].val->data.lut16;
  EXPECT_EQ(b.numintabents, 4);
  EXPECT_EQ(b.numouttabents, 5);
  EXPECT_EQ(b.e[2][1], -65536 * 7);
  EXPECT_EQ(b.outtabs[0][4], 21 * 2999);

  std::string saved = save(prof);
  EXPECT_EQ(saved.substr(data0(2), l8.size()), l8);
  zor_iccprof_t *again = load(saved);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(save(again), saved);
  zor_iccprof_destroy(again);
  zor_iccprof_destroy(prof);
}

TEST(ZorIcc, AttributesAndValues) {
  zor_iccprof_t *prof = zor_iccprof_create();
  ASSERT_NE(prof, nullptr);
  EXPECT_EQ(save(prof).size(), 132u);  // header and an empty tag table

  zor_iccattrval_t *t = zor_iccattrval_create(sig("text"));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(zor_iccattrval_create(sig("view")), nullptr);
  t->data.txt.string = strdup("abcde");
  EXPECT_EQ(zor_iccprof_setattr(prof, sig("cprt"), t), 0);
  EXPECT_EQ(zor_iccprof_setattr(prof, sig("targ"), t), 0);
  // One reference is ours and one belongs to each attribute; zor_iccprof_setattr takes its own and
  // leaves the caller's.
  EXPECT_EQ(t->refcnt, 3);
  // A shared value is copied before it is changed; the profile keeps its own.
  zor_iccattrval_t *mine = t;
  // Our reference moves from t to the new copy in mine, so t drops from 3 to 2 and lives on
  // through the profile.
  ASSERT_EQ(zor_iccattrval_allowmodify(&mine), 0);
  EXPECT_NE(mine, t);
  EXPECT_EQ(t->refcnt, 2);
  EXPECT_STREQ(mine->data.txt.string, "abcde");
  mine->data.txt.string[0] = 'X';
  EXPECT_STREQ(t->data.txt.string, "abcde");
  // Replacing "targ" releases its hold on t, which leaves "cprt" as the last owner.
  EXPECT_EQ(zor_iccprof_setattr(prof, sig("targ"), mine), 0);
  zor_iccattrval_destroy(mine);
  EXPECT_EQ(t->refcnt, 1);

  // Saved: two elements, the first padded to 4 bytes with zeros.
  std::string saved = save(prof);
  // Each text takes 8 + 5 + 1 = 14 bytes. The first is padded to 16 and the last gets no padding:
  // 156 + 16 + 14 = 186.
  EXPECT_EQ(saved.size(), size_t(data0(2)) + 16 + 14);
  EXPECT_EQ(saved.substr(data0(2) + 14, 2), std::string(2, '\0'));
  EXPECT_EQ(get32(saved, 132 + 12 + 4), data0(2) + 16);

  // A null value deletes the attribute, and deleting a name that is not there also succeeds.
  EXPECT_EQ(zor_iccprof_setattr(prof, sig("cprt"), nullptr), 0);
  EXPECT_EQ(zor_iccprof_setattr(prof, sig("none"), nullptr), 0);
  EXPECT_EQ(prof->attrtab->numattrs, 1);
  EXPECT_EQ(zor_iccprof_getattr(prof, sig("cprt")), nullptr);

  // Copies share values; a curve cannot be copied, so a shared one is fixed.
  zor_iccattrval_t *c = zor_iccattrval_create(sig("curv"));
  ASSERT_NE(c, nullptr);
  zor_iccprof_setattr(prof, sig("kTRC"), c);
  // With two references a private copy would be needed, which this type cannot give. c must still
  // hold our reference after the failure, because it is released next.
  EXPECT_EQ(zor_iccattrval_allowmodify(&c), -1);
  zor_iccattrval_destroy(c);
  zor_iccprof_t *copy = zor_iccprof_copy(prof);
  ASSERT_NE(copy, nullptr);
  // Index 0 is "targ" and index 1 the curve. The same pointer and a count of 2 show that copying
  // added a reference instead of duplicating the value.
  EXPECT_EQ(copy->attrtab->attrs[1].val, prof->attrtab->attrs[1].val);
  EXPECT_EQ(prof->attrtab->attrs[1].val->refcnt, 2);
  zor_iccprof_destroy(prof);
  EXPECT_EQ(copy->attrtab->attrs[1].val->refcnt, 1);
  zor_iccprof_destroy(copy);

  char buf[8];
  EXPECT_STREQ(zor_iccsigtostr(sig("sig "), buf), "sig");
  EXPECT_STREQ(zor_iccsigtostr(sig("XYZ "), buf), "XYZ");
  EXPECT_EQ(zor_iccpadtomult(13, 4), 16);
  EXPECT_EQ(zor_iccpowi(3, 4), 81);
  EXPECT_EQ(zor_iccpowi(7, 0), 1);
}

}  // namespace
