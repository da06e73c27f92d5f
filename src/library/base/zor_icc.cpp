// ICC profiles: the version-2 layout (128-byte header, tag table, tagged
// elements, big-endian numbers) read into an attribute table of typed,
// reference-counted values, and written back from it.
#include "zorvik/zor_icc.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "base/zor_checked.h"
#include "zorvik/zor_clrspc.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_malloc.h"

namespace {

// Every element type has a table of functions that read, write, measure and dump it, and the
// profile code handles elements through that table. Loading reads the header and tag table, sorts
// the entries by offset, then in one forward pass creates a value per element, lets its input
// function fill it and stores it in the attribute table. Saving asks each value for its size, lays
// out a new tag table, then writes header, table and elements in that order. Values are shared by
// reference count: the attribute table holds its own references, and callers release theirs with
// zor_iccattrval_destroy.
constexpr int64_t kHdrLen = 128;
// Slots of a new attribute table, and the step by which zor_iccattrtab_add enlarges a full one:
// the 33rd attribute takes the table from 32 to 64 slots.
constexpr int kAttrTabGrowth = 32;

// A count of 0 still asks for one item, so that callers can treat a null result as failure without
// looking at the count. The memory comes zeroed.
template <typename T>
T *alloc_array(int64_t n) {
  size_t bytes;
  if (!zor::checked_bytes(std::max<int64_t>(n, 1), sizeof(T), &bytes)) {
    return nullptr;
  }
  return static_cast<T *>(zor_calloc(1, bytes));
}

// Running out of input is an error, and buf then holds the bytes read so far. With n of 0 the
// buffer is not touched.
int get_bytes(zor_stream_t *in, uint8_t *buf, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    int c = zor_stream_getc(in);
    if (c == EOF) {
      return -1;
    }
    buf[i] = static_cast<uint8_t>(c);
  }
  return 0;
}

// With n of 0 buf is not read, which lets txtdesc_output pass a null ucdata when there is no
// Unicode text.
int put_bytes(zor_stream_t *out, const uint8_t *buf, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    if (zor_stream_putc(out, buf[i]) == EOF) {
      return -1;
    }
  }
  return 0;
}

int put_zeros(zor_stream_t *out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    if (zor_stream_putc(out, 0) == EOF) {
      return -1;
    }
  }
  return 0;
}

// Skips by reading rather than seeking, so it also works on a stream that cannot seek, and an end
// inside the skipped range is noticed.
int skip_bytes(zor_stream_t *in, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    if (zor_stream_getc(in) == EOF) {
      return -1;
    }
  }
  return 0;
}

// Writers commonly count the zero bytes that pad an element to a 4-byte
// boundary in the element's length, and other readers accept that: an
// element of need bytes may be given up to 3 more.
bool padded_size_ok(int64_t cnt, int64_t need) {
  // For an XYZ element, where need is 12, counts 12 to 15 pass while 11 and 16 fail.
  return cnt >= need && cnt - need < 4;
}

// Passes over the padding of an element; a profile whose last element claims
// padding it does not carry has still given all its data.
int skip_padding(zor_stream_t *in, int64_t n) {
  while (n-- > 0) {
    if (zor_stream_getc(in) == EOF) {
      break;
    }
  }
  return 0;
}

// Reads n 16-bit entries into 32-bit integers.
int get_u16s(zor_stream_t *in, int *dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    uint16_t v;
    if (zor_iccgetuint16(in, &v)) {
      return -1;
    }
    dst[i] = v;
  }
  return 0;
}

// The mask keeps the low 16 bits, so entries must lie in 0 to 65535 to read back unchanged.
int put_u16s(zor_stream_t *out, const int *src, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    if (zor_iccputuint(out, 2, static_cast<uint64_t>(src[i]) & 0xffff)) {
      return -1;
    }
  }
  return 0;
}

// Nine signed 32-bit numbers, row by row, 36 bytes in all. They are kept as raw integers; lut_dump
// divides by 65536 to show them as fractions.
int get_matrix(zor_stream_t *in, int32_t e[3][3]) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (zor_iccgetsint32(in, &e[i][j])) {
        return -1;
      }
    }
  }
  return 0;
}

int put_matrix(zor_stream_t *out, const int32_t e[3][3]) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (zor_iccputsint(out, 4, e[i][j])) {
        return -1;
      }
    }
  }
  return 0;
}

// Entries of a LUT's lookup table, clutlen^numinchans x numoutchans, or -1
// when that exceeds limit (the element's own length bounds every table).
int64_t clut_entries(int clutlen, int numinchans, int numoutchans, int64_t limit) {
  // The limit is tested after each factor, so a large channel count stops early. With clutlen 33
  // and 3 channels each way, n goes 33, 1089, 35937 and then 107811; a limit of 50000 would turn
  // the last step into -1.
  int64_t n = 1;
  for (int i = 0; i < numinchans; ++i) {
    if (!zor::checked_mul(n, clutlen, &n) || n > limit) {
      return -1;
    }
  }
  if (!zor::checked_mul(n, numoutchans, &n) || n > limit) {
    return -1;
  }
  return n;
}

// This has to pass before the counts are used: it bounds the loop in clut_entries and keeps the
// row pointer arrays of lut_alloc from being empty.
bool lut_chans_ok(int numinchans, int numoutchans) {
  return numinchans >= 1 && numinchans <= ZOR_ICC_MAXCHANS && numoutchans >= 1 &&
         numoutchans <= ZOR_ICC_MAXCHANS;
}

// ---- XYZ ----

int xyz_copy(zor_iccattrval_t *dst, const zor_iccattrval_t *src) {
  // Plain assignment is a complete copy because the three numbers own no memory, which is also why
  // kXyzOps has no destroy function.
  dst->data.xyz = src->data.xyz;
  return 0;
}

// Here and in the other input functions cnt is the element's length without its 8-byte type and
// reserved prefix, which load_bounded has already read. On success the function must have consumed
// cnt bytes, because load_bounded advances its own position by the full length without asking the
// stream.
int xyz_input(zor_iccattrval_t *val, zor_stream_t *in, int64_t cnt) {
  if (!padded_size_ok(cnt, 12) || zor_iccgetxyz(in, &val->data.xyz)) {
    return -1;
  }
  return skip_padding(in, cnt - 12);
}

int xyz_output(zor_iccattrval_t *val, zor_stream_t *out) {
  return zor_iccputxyz(out, &val->data.xyz);
}

int64_t xyz_getsize(const zor_iccattrval_t *) {
  return 12;
}

// The numbers are fixed point with 16 fraction bits, so a stored 65536 prints as 1.000000.
void xyz_dump(const zor_iccattrval_t *val, FILE *out) {
  const zor_iccxyz_t &xyz = val->data.xyz;
  fprintf(out, "(%f, %f, %f)\n", xyz.x / 65536.0, xyz.y / 65536.0, xyz.z / 65536.0);
}

// ---- curv ----

void curv_destroy(zor_iccattrval_t *val) {
  // Destroy functions also run on values whose input failed halfway. That works because
  // zor_iccattrval_create zeroes the value, so a table not yet allocated is a null pointer.
  zor_free(val->data.curv.ents);
  val->data.curv.ents = nullptr;
}

int curv_input(zor_iccattrval_t *val, zor_stream_t *in, int64_t cnt) {
  zor_icccurv_t &curv = val->data.curv;
  if (cnt < 4 || zor_iccgetuint32(in, &curv.numents)) {
    return -1;
  }
  // The count is widened before it is doubled. In 32 bits, 0x80000000 entries would double to 0,
  // and an element of 4 bytes would appear long enough.
  const int64_t need = 4 + 2 * static_cast<int64_t>(curv.numents);
  if (!padded_size_ok(cnt, need)) {
    return -1;
  }
  // A curve without entries is valid and keeps ents null; curv_output then writes just the count,
  // since put_u16s does nothing for 0 entries.
  if (curv.numents > 0) {
    if (!(curv.ents = alloc_array<int>(curv.numents))) {
      return -1;
    }
    if (get_u16s(in, curv.ents, curv.numents)) {
      return -1;
    }
  }
  return skip_padding(in, cnt - need);
}

int curv_output(zor_iccattrval_t *val, zor_stream_t *out) {
  const zor_icccurv_t &curv = val->data.curv;
  if (zor_iccputuint(out, 4, curv.numents)) {
    return -1;
  }
  return put_u16s(out, curv.ents, curv.numents);
}

// Padding read with the element is not counted: 3 entries give 10 bytes, even if the profile
// stored 12.
int64_t curv_getsize(const zor_iccattrval_t *val) {
  return 4 + 2 * static_cast<int64_t>(val->data.curv.numents);
}

void curv_dump(const zor_iccattrval_t *val, FILE *out) {
  const zor_icccurv_t &curv = val->data.curv;
  fprintf(out, "number of entires = %d\n", static_cast<int>(curv.numents));
  // A single entry is a gamma with 8 fraction bits, so 512 prints as 2.0. In longer curves the
  // entries are samples, scaled so that 65535 prints as 1.0.
  if (curv.numents == 1) {
    fprintf(out, "gamma = %f\n", curv.ents[0] / 256.0);
    return;
  }
  for (uint32_t i = 0; i < curv.numents; ++i) {
    // Long curves show just their ends: of 10 entries, 0 to 2 and 7 to 9 are printed. The test
    // adds 3 to i because numents - 3 would wrap around for a curve of 2 entries.
    if (i < 3 || i + 3 >= curv.numents) {
      fprintf(out, "entry[%d] = %f\n", static_cast<int>(i), curv.ents[i] / 65535.0);
    }
  }
}

// ---- desc ----

void txtdesc_destroy(zor_iccattrval_t *val) {
  zor_icctxtdesc_t &d = val->data.txtdesc;
  zor_free(d.ascdata);
  zor_free(d.ucdata);
  d.ascdata = nullptr;
  d.ucdata = nullptr;
}

// The fields take asclen + 2 x uclen + 82 bytes; asclen stays as stored, so
// that the size check and the skip of surplus bytes follow the element.
int txtdesc_input(zor_iccattrval_t *val, zor_stream_t *in, int64_t cnt) {
  // The 82 fixed bytes are asclen, uclangcode and uclen at 4 bytes each, sccode at 2, maclen at 1
  // and the 67 bytes of macdata.
  zor_icctxtdesc_t &d = val->data.txtdesc;
  if (cnt < 82 || zor_iccgetuint32(in, &d.asclen)) {
    return -1;
  }
  // asclen comes from the profile, so it is held against the element's length before it decides
  // the size of an allocation.
  if (static_cast<int64_t>(d.asclen) + 82 > cnt) {
    return -1;
  }
  if (!(d.ascdata = alloc_array<char>(d.asclen))) {
    return -1;
  }
  if (get_bytes(in, reinterpret_cast<uint8_t *>(d.ascdata), d.asclen)) {
    return -1;
  }
  // The last byte is forced to NUL so that txtdesc_dump can print the text with %s. With asclen 0
  // the buffer is a single zero byte, which already is an empty string.
  if (d.asclen > 0) {
    d.ascdata[d.asclen - 1] = '\0';
  }
  if (zor_iccgetuint32(in, &d.uclangcode) || zor_iccgetuint32(in, &d.uclen)) {
    return -1;
  }
  // Now that uclen is known too, the full size is checked, in 64 bits because doubling uclen could
  // overflow 32. An asclen of 5 and uclen of 3 need 5 + 6 + 82 = 93 bytes.
  int64_t size = static_cast<int64_t>(d.asclen) + 2 * static_cast<int64_t>(d.uclen) + 82;
  if (size > cnt) {
    return -1;
  }
  if (d.uclen > 0) {
    if (!(d.ucdata = alloc_array<uint8_t>(2 * static_cast<int64_t>(d.uclen)))) {
      return -1;
    }
    if (get_bytes(in, d.ucdata, 2 * static_cast<int64_t>(d.uclen))) {
      return -1;
    }
  }
  if (zor_iccgetuint16(in, &d.sccode) || zor_iccgetuint8(in, &d.maclen) ||
      get_bytes(in, d.macdata, sizeof d.macdata)) {
    return -1;
  }
  // Surplus of any length is accepted here, not just up to 3 bytes, but it has to be present: an
  // end of the stream inside it fails the element.
  return skip_bytes(in, cnt - size);
}

int txtdesc_output(zor_iccattrval_t *val, zor_stream_t *out) {
  const zor_icctxtdesc_t &d = val->data.txtdesc;
  if (zor_iccputuint(out, 4, d.asclen) ||
      put_bytes(out, reinterpret_cast<const uint8_t *>(d.ascdata), d.asclen) ||
      zor_iccputuint(out, 4, d.uclangcode) || zor_iccputuint(out, 4, d.uclen) ||
      put_bytes(out, d.ucdata, 2 * static_cast<int64_t>(d.uclen)) ||
      zor_iccputuint(out, 2, d.sccode) || zor_iccputuint(out, 1, d.maclen)) {
    return -1;
  }
  // With maclen 0 the area goes out as zeros whatever macdata holds. It keeps its full width in
  // both cases, as the 82 in txtdesc_getsize requires.
  return d.maclen ? put_bytes(out, d.macdata, sizeof d.macdata) : put_zeros(out, 67);
}

// This must match what txtdesc_output writes to the byte, since zor_iccprof_save places the
// following elements by it.
int64_t txtdesc_getsize(const zor_iccattrval_t *val) {
  const zor_icctxtdesc_t &d = val->data.txtdesc;
  return static_cast<int64_t>(d.asclen) + 2 * static_cast<int64_t>(d.uclen) + 82;
}

void txtdesc_dump(const zor_iccattrval_t *val, FILE *out) {
  const zor_icctxtdesc_t &d = val->data.txtdesc;
  fprintf(out, "ascii = \"%s\"\n", d.ascdata ? d.ascdata : "");
  fprintf(out, "uclangcode = %d; uclen = %d\n", static_cast<int>(d.uclangcode),
          static_cast<int>(d.uclen));
  fprintf(out, "sccode = %d\n", d.sccode);
  fprintf(out, "maclen = %d\n", d.maclen);
}

// ---- text ----

void txt_destroy(zor_iccattrval_t *val) {
  zor_free(val->data.txt.string);
  val->data.txt.string = nullptr;
}

// The copy gets a string of its own, so that each value can free its own in txt_destroy. A source
// without a string yields an empty one, not null.
int txt_copy(zor_iccattrval_t *dst, const zor_iccattrval_t *src) {
  const char *s = src->data.txt.string ? src->data.txt.string : "";
  size_t n = strlen(s) + 1;
  if (!(dst->data.txt.string = static_cast<char *>(zor_malloc(n)))) {
    return -1;
  }
  memcpy(dst->data.txt.string, s, n);
  return 0;
}

int txt_input(zor_iccattrval_t *val, zor_stream_t *in, int64_t cnt) {
  // The count includes the terminating NUL, so an empty element is malformed.
  if (cnt < 1) {
    return -1;
  }
  char *s = alloc_array<char>(cnt);
  // The buffer is handed to the value at once, so the error returns below need no cleanup: the
  // caller destroys the value and txt_destroy frees the string.
  if (!(val->data.txt.string = s)) {
    return -1;
  }
  if (get_bytes(in, reinterpret_cast<uint8_t *>(s), cnt)) {
    return -1;
  }
  // Forcing the last byte to NUL keeps strlen inside the buffer when the text came without a
  // terminator.
  s[cnt - 1] = '\0';
  // The text ends at its NUL; only padding may follow it.
  const auto len = static_cast<int64_t>(strlen(s));
  // For the text sRGB, len is 4 and counts 5 to 8 are accepted, while 9 is refused.
  if (!padded_size_ok(cnt, len + 1)) {
    return -1;
  }
  // The length test alone would let through the 5 bytes a, b, NUL, c, NUL, where len is 2 and the
  // surplus 2. The c after the first NUL makes this loop refuse them.
  for (int64_t i = len + 1; i < cnt; ++i) {
    if (s[i] != '\0') {
      return -1;
    }
  }
  return 0;
}

// The text is written up to and including its first NUL, the same length txt_getsize reports, so
// padding from a loaded profile is dropped.
int txt_output(zor_iccattrval_t *val, zor_stream_t *out) {
  const char *s = val->data.txt.string ? val->data.txt.string : "";
  return put_bytes(out, reinterpret_cast<const uint8_t *>(s), strlen(s) + 1);
}

int64_t txt_getsize(const zor_iccattrval_t *val) {
  const char *s = val->data.txt.string ? val->data.txt.string : "";
  return static_cast<int64_t>(strlen(s)) + 1;
}

void txt_dump(const zor_iccattrval_t *val, FILE *out) {
  fprintf(out, "string = \"%s\"\n", val->data.txt.string ? val->data.txt.string : "");
}

// ---- mft1 / mft2 ----

template <typename Lut>
void lut_destroy(Lut &lut) {
  // intabs and outtabs are arrays of pointers into intabsbuf and outtabsbuf, so the buffers are
  // freed as a whole and the row pointers are not freed one by one.
  zor_free(lut.clut);
  zor_free(lut.intabs);
  zor_free(lut.intabsbuf);
  zor_free(lut.outtabs);
  zor_free(lut.outtabsbuf);
  lut.clut = nullptr;
  lut.intabs = lut.outtabs = nullptr;
  lut.intabsbuf = lut.outtabsbuf = nullptr;
}

// Allocates the tables of a LUT whose counts have been checked.
template <typename Lut, typename Ent>
int lut_alloc(Lut &lut, int64_t clutents) {
  // When an allocation fails, the earlier ones stay in the lut, and lut_destroy frees them when
  // the value is released.
  if (!(lut.clut = alloc_array<Ent>(clutents)) ||
      !(lut.intabsbuf = alloc_array<Ent>(int64_t{lut.numinchans} * lut.numintabents)) ||
      !(lut.intabs = alloc_array<Ent *>(lut.numinchans)) ||
      !(lut.outtabsbuf = alloc_array<Ent>(int64_t{lut.numoutchans} * lut.numouttabents)) ||
      !(lut.outtabs = alloc_array<Ent *>(lut.numoutchans))) {
    return -1;
  }
  for (int i = 0; i < lut.numinchans; ++i) {
    // Each row pointer marks the start of one channel's table: with 256 entries per table,
    // intabs[2] points at intabsbuf[512].
    lut.intabs[i] = &lut.intabsbuf[int64_t{i} * lut.numintabents];
  }
  for (int i = 0; i < lut.numoutchans; ++i) {
    lut.outtabs[i] = &lut.outtabsbuf[int64_t{i} * lut.numouttabents];
  }
  return 0;
}

// Prints the geometry and the matrix but not the table contents.
template <typename Lut>
void lut_dump(const Lut &lut, FILE *out) {
  fprintf(out, "numinchans=%d, numoutchans=%d, clutlen=%d\n", lut.numinchans, lut.numoutchans,
          lut.clutlen);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      fprintf(out, "e[%d][%d]=%f ", i, j, lut.e[i][j] / 65536.0);
    }
    fprintf(out, "\n");
  }
  fprintf(out, "numintabents=%d, numouttabents=%d\n", lut.numintabents, lut.numouttabents);
}

void lut8_destroy(zor_iccattrval_t *val) {
  lut_destroy(val->data.lut8);
}

int lut8_input(zor_iccattrval_t *val, zor_stream_t *in, int64_t cnt) {
  zor_icclut8_t &lut = val->data.lut8;
  uint8_t reserved;
  // The 40 bytes are the three counts, one reserved byte and the 36 bytes of the matrix.
  if (cnt < 40 || zor_iccgetuint8(in, &lut.numinchans) || zor_iccgetuint8(in, &lut.numoutchans) ||
      zor_iccgetuint8(in, &lut.clutlen) || zor_iccgetuint8(in, &reserved) ||
      get_matrix(in, lut.e)) {
    return -1;
  }
  if (!lut_chans_ok(lut.numinchans, lut.numoutchans)) {
    return -1;
  }
  // An entry takes one byte, so no valid table can have more entries than the element has bytes,
  // and cnt serves as the limit.
  int64_t clutents = clut_entries(lut.clutlen, lut.numinchans, lut.numoutchans, cnt);
  // With 3 channels each way and clutlen 2 there are 8 x 3 = 24 entries, so need is 40 + 1536 + 24
  // = 1600. If clutents is -1 the sum means nothing, which is why the next test looks at clutents
  // first.
  const int64_t need = 40 + 256 * (lut.numinchans + lut.numoutchans) + int64_t{clutents};
  if (clutents < 0 || !padded_size_ok(cnt, need)) {
    return -1;
  }
  // This type stores no table lengths: they are fixed at 256 and have to be set before lut_alloc,
  // which sizes the tables from them.
  lut.numintabents = lut.numouttabents = 256;
  if (lut_alloc<zor_icclut8_t, uint8_t>(lut, clutents)) {
    return -1;
  }
  // The stream order is input tables, lookup table, output tables, which is not the order of
  // allocation in lut_alloc. lut8_output must write the same order.
  if (get_bytes(in, lut.intabsbuf, int64_t{lut.numinchans} * 256) ||
      get_bytes(in, lut.clut, clutents) ||
      get_bytes(in, lut.outtabsbuf, int64_t{lut.numoutchans} * 256)) {
    return -1;
  }
  return skip_padding(in, cnt - need);
}

// The entries of a table already in memory (its geometry was checked when read).
template <class Lut>
int64_t clutents_of(const Lut &lut) {
  // The limit leaves room for the sums and the doubling that the getsize functions do on the
  // result.
  return clut_entries(lut.clutlen, lut.numinchans, lut.numoutchans, INT64_MAX / 4);
}

int lut8_output(zor_iccattrval_t *val, zor_stream_t *out) {
  const zor_icclut8_t &lut = val->data.lut8;
  int64_t clutents = clutents_of(lut);
  // clutents is tested before the first byte goes out, and the fourth byte, which lut8_input reads
  // and discards, is written as 0.
  if (clutents < 0 || zor_iccputuint(out, 1, lut.numinchans) ||
      zor_iccputuint(out, 1, lut.numoutchans) || zor_iccputuint(out, 1, lut.clutlen) ||
      zor_iccputuint(out, 1, 0) || put_matrix(out, lut.e) ||
      put_bytes(out, lut.intabsbuf, int64_t{lut.numinchans} * 256) ||
      put_bytes(out, lut.clut, clutents) ||
      put_bytes(out, lut.outtabsbuf, int64_t{lut.numoutchans} * 256)) {
    return -1;
  }
  return 0;
}

int64_t lut8_getsize(const zor_iccattrval_t *val) {
  const zor_icclut8_t &lut = val->data.lut8;
  int64_t clutents = clutents_of(lut);
  // The -1 makes zor_iccprof_save give up while it is still planning the layout, before anything
  // is written.
  return clutents < 0 ? -1 : 40 + 256 * (lut.numinchans + lut.numoutchans) + clutents;
}

void lut8_dump(const zor_iccattrval_t *val, FILE *out) {
  lut_dump(val->data.lut8, out);
}

void lut16_destroy(zor_iccattrval_t *val) {
  lut_destroy(val->data.lut16);
}

int lut16_input(zor_iccattrval_t *val, zor_stream_t *in, int64_t cnt) {
  zor_icclut16_t &lut = val->data.lut16;
  uint8_t reserved;
  uint16_t nin, nout;
  // The 44 bytes are the 40 that lut8_input reads plus the two 16-bit table lengths that follow
  // the matrix.
  if (cnt < 44 || zor_iccgetuint8(in, &lut.numinchans) || zor_iccgetuint8(in, &lut.numoutchans) ||
      zor_iccgetuint8(in, &lut.clutlen) || zor_iccgetuint8(in, &reserved) ||
      get_matrix(in, lut.e) || zor_iccgetuint16(in, &nin) || zor_iccgetuint16(in, &nout)) {
    return -1;
  }
  if (!lut_chans_ok(lut.numinchans, lut.numoutchans)) {
    return -1;
  }
  lut.numintabents = nin;
  lut.numouttabents = nout;
  int64_t clutents = clut_entries(lut.clutlen, lut.numinchans, lut.numoutchans, cnt);
  // Entries take two bytes each. With 3 channels each way, clutlen 2 and tables of 2 entries, need
  // is 44 + 2 x (6 + 24 + 6) = 116. The products are made in 64 bits because the lengths come from
  // the profile.
  const int64_t need =
      44 + 2 * (int64_t{nin} * lut.numinchans + clutents + int64_t{nout} * lut.numoutchans);
  if (clutents < 0 || !padded_size_ok(cnt, need)) {
    return -1;
  }
  // The 16-bit entries are held as int in memory, hence the entry type int here and get_u16s below
  // instead of get_bytes.
  if (lut_alloc<zor_icclut16_t, int>(lut, clutents)) {
    return -1;
  }
  if (get_u16s(in, lut.intabsbuf, int64_t{nin} * lut.numinchans) ||
      get_u16s(in, lut.clut, clutents) ||
      get_u16s(in, lut.outtabsbuf, int64_t{nout} * lut.numoutchans)) {
    return -1;
  }
  return skip_padding(in, cnt - need);
}

int lut16_output(zor_iccattrval_t *val, zor_stream_t *out) {
  const zor_icclut16_t &lut = val->data.lut16;
  int64_t clutents = clutents_of(lut);
  // The fields must follow the order in which lut16_input reads them, with the two table lengths
  // after the matrix.
  if (clutents < 0 || zor_iccputuint(out, 1, lut.numinchans) ||
      zor_iccputuint(out, 1, lut.numoutchans) || zor_iccputuint(out, 1, lut.clutlen) ||
      zor_iccputuint(out, 1, 0) || put_matrix(out, lut.e) ||
      zor_iccputuint(out, 2, lut.numintabents) || zor_iccputuint(out, 2, lut.numouttabents) ||
      put_u16s(out, lut.intabsbuf, int64_t{lut.numintabents} * lut.numinchans) ||
      put_u16s(out, lut.clut, clutents) ||
      put_u16s(out, lut.outtabsbuf, int64_t{lut.numouttabents} * lut.numoutchans)) {
    return -1;
  }
  return 0;
}

int64_t lut16_getsize(const zor_iccattrval_t *val) {
  const zor_icclut16_t &lut = val->data.lut16;
  int64_t clutents = clutents_of(lut);
  // The terms mirror need in lut16_input, so a table that was read without padding reports the
  // length it was read with.
  return clutents < 0 ? -1
                      : 44 + 2 * (int64_t{lut.numintabents} * lut.numinchans + clutents +
                                  int64_t{lut.numouttabents} * lut.numoutchans);
}

void lut16_dump(const zor_iccattrval_t *val, FILE *out) {
  lut_dump(val->data.lut16, out);
}

// The members are destroy, copy, input, output, getsize and dump, in that order. A null destroy
// means that the value owns nothing beyond itself.
const zor_iccattrvalops_t kXyzOps = {nullptr,    xyz_copy,    xyz_input,
                                     xyz_output, xyz_getsize, xyz_dump};
// A null copy means that a shared value of this type cannot be made private:
// zor_iccattrval_allowmodify fails for it while another reference exists.
const zor_iccattrvalops_t kCurvOps = {curv_destroy, nullptr,      curv_input,
                                      curv_output,  curv_getsize, curv_dump};
const zor_iccattrvalops_t kTxtDescOps = {txtdesc_destroy, nullptr,         txtdesc_input,
                                         txtdesc_output,  txtdesc_getsize, txtdesc_dump};
const zor_iccattrvalops_t kTxtOps = {txt_destroy, txt_copy,    txt_input,
                                     txt_output,  txt_getsize, txt_dump};
const zor_iccattrvalops_t kLut8Ops = {lut8_destroy, nullptr,      lut8_input,
                                      lut8_output,  lut8_getsize, lut8_dump};
const zor_iccattrvalops_t kLut16Ops = {lut16_destroy, nullptr,       lut16_input,
                                       lut16_output,  lut16_getsize, lut16_dump};

// ---- header ----

int get_hdr(zor_stream_t *in, zor_icchdr_t *hdr) {
  // The named fields take 84 bytes and the 44 skipped ones complete the 128 of kHdrLen.
  // load_bounded counts its position from that sum, so a field added here must shorten the skip.
  if (zor_iccgetuint32(in, &hdr->size) || zor_iccgetuint32(in, &hdr->cmmtype) ||
      zor_iccgetuint32(in, &hdr->version) || zor_iccgetuint32(in, &hdr->devclass) ||
      zor_iccgetuint32(in, &hdr->colorspc) || zor_iccgetuint32(in, &hdr->refcolorspc) ||
      zor_iccgettime(in, &hdr->ctime) || zor_iccgetuint32(in, &hdr->magic) ||
      zor_iccgetuint32(in, &hdr->platform) || zor_iccgetuint32(in, &hdr->flags) ||
      zor_iccgetuint32(in, &hdr->maker) || zor_iccgetuint32(in, &hdr->model) ||
      zor_iccgetuint64(in, &hdr->attr) || zor_iccgetuint32(in, &hdr->intent) ||
      zor_iccgetxyz(in, &hdr->illum) || zor_iccgetuint32(in, &hdr->creator) || skip_bytes(in, 44)) {
    return -1;
  }
  return 0;
}

// Has to write the fields in the order get_hdr reads them and fill exactly kHdrLen bytes, because
// zor_iccprof_save starts its offsets from that length.
int put_hdr(zor_stream_t *out, const zor_icchdr_t *hdr) {
  if (zor_iccputuint(out, 4, hdr->size) || zor_iccputuint(out, 4, hdr->cmmtype) ||
      zor_iccputuint(out, 4, hdr->version) || zor_iccputuint(out, 4, hdr->devclass) ||
      zor_iccputuint(out, 4, hdr->colorspc) || zor_iccputuint(out, 4, hdr->refcolorspc) ||
      zor_iccputtime(out, &hdr->ctime) || zor_iccputuint(out, 4, hdr->magic) ||
      zor_iccputuint(out, 4, hdr->platform) || zor_iccputuint(out, 4, hdr->flags) ||
      zor_iccputuint(out, 4, hdr->maker) || zor_iccputuint(out, 4, hdr->model) ||
      zor_iccputuint(out, 8, hdr->attr) || zor_iccputuint(out, 4, hdr->intent) ||
      zor_iccputxyz(out, &hdr->illum) || zor_iccputuint(out, 4, hdr->creator) ||
      put_zeros(out, 44)) {
    return -1;
  }
  return 0;
}

// Leaves an empty table that can be filled or freed again. The values its entries point to are not
// released, as the entries hold no references.
void free_tagtab(zor_icctagtab_t *tab) {
  zor_free(tab->ents);
  tab->ents = nullptr;
  tab->numents = 0;
}

// Loads a profile of which at most avail bytes (from its first byte) exist;
// every count read is checked against that before anything is allocated.
zor_iccprof_t *load_bounded(zor_stream_t *in, int64_t avail) {
  zor_iccprof_t *prof = zor_iccprof_create();
  if (!prof) {
    return nullptr;
  }
  zor_iccattrval_t *prevval = nullptr;  // one reference held while in use
  // Destroying the profile gives back the references its attribute table took; the one in prevval
  // is separate and has to be given back on its own.
  auto fail = [&]() -> zor_iccprof_t * {
    if (prevval) {
      zor_iccattrval_destroy(prevval);
    }
    zor_iccprof_destroy(prof);
    return nullptr;
  };

  if (avail < kHdrLen || get_hdr(in, &prof->hdr)) {
    zor_eprintf("cannot get header\n");
    return fail();
  }

  uint32_t numtags;
  int64_t tabend = 0;
  // The table ends after the header, the 4-byte count and 12 bytes per tag: 3 tags give 132 + 36 =
  // 168. A count whose table would not fit in avail is refused before the allocation.
  if (zor_iccgetuint32(in, &numtags) ||
      !zor::checked_add(kHdrLen + 4, 12 * static_cast<int64_t>(numtags), &tabend) ||
      tabend > avail) {
    zor_eprintf("cannot get tab table\n");
    return fail();
  }
  zor_icctagtab_t &tab = prof->tagtab;
  if (numtags > 0 && !(tab.ents = alloc_array<zor_icctagtabent_t>(numtags))) {
    zor_eprintf("cannot get tab table\n");
    return fail();
  }
  tab.numents = static_cast<int>(numtags);
  for (int i = 0; i < tab.numents; ++i) {
    zor_icctagtabent_t &ent = tab.ents[i];
    if (zor_iccgetuint32(in, &ent.tag) || zor_iccgetuint32(in, &ent.off) ||
        zor_iccgetuint32(in, &ent.len)) {
      zor_eprintf("cannot get tab table\n");
      return fail();
    }
  }
  // Elements are read in a single forward pass, so the entries must be in offset order. Sorting
  // also brings tags that share an element next to each other, which the loop below relies on.
  std::sort(tab.ents, tab.ents + tab.numents,
            [](const zor_icctagtabent_t &a, const zor_icctagtabent_t &b) { return a.off < b.off; });

  // Where each tag already sits in the attribute table, so that a profile
  // with many tags loads in linear time.
  std::unordered_map<zor_icctagsig_t, int> where;
  auto store = [&](zor_icctagsig_t tag, zor_iccattrval_t *val) -> int {
    // A tag that occurs twice keeps its first place in the table, but takes the value of the entry
    // that comes later in offset order.
    auto it = where.find(tag);
    if (it != where.end()) {
      return zor_iccattrtab_replace(prof->attrtab, it->second, tag, val);
    }
    if (zor_iccattrtab_add(prof->attrtab, -1, tag, val)) {
      return -1;
    }
    where.emplace(tag, prof->attrtab->numattrs - 1);
    return 0;
  };

  // curoff is the stream position counted from the profile's first byte. It is advanced by hand
  // and has to stay in step with the bytes the input functions consume.
  int64_t curoff = tabend;
  uint32_t prevoff = 0;
  for (int i = 0; i < tab.numents; ++i) {
    const zor_icctagtabent_t &ent = tab.ents[i];
    // An entry at the previous offset gets the same value under its own tag, and its length is not
    // looked at. If that element was of an unknown type, prevval is null and this tag is passed
    // over too. As prevoff starts at 0, so is an entry with offset 0.
    if (ent.off == prevoff) {
      if (prevval && store(ent.tag, prevval)) {
        return fail();
      }
      continue;
    }
    // Only the padding of the last element may lie beyond the data.
    if (ent.off < curoff || ent.len < 8 || int64_t{ent.off} + ent.len - avail >= 4) {
      // An element may not begin before the current position, nor be shorter than its 8-byte
      // prefix. With avail 200, an element ending at 203 passes and one ending at 204 does not.
      return fail();
    }
    if (skip_bytes(in, ent.off - curoff)) {
      return fail();
    }
    curoff = ent.off;
    prevoff = ent.off;
    // The attribute table holds its own reference, so letting go of this one does not free a
    // stored value.
    if (prevval) {
      zor_iccattrval_destroy(prevval);
      prevval = nullptr;
    }
    uint32_t type, reserved;
    if (zor_iccgetuint32(in, &type) || zor_iccgetuint32(in, &reserved)) {
      return fail();
    }
    const zor_iccattrvalinfo_t *info = zor_iccattrvalinfo_lookup(type);
    // Elements of unknown type are left out of the attribute table and will not be saved again.
    // Just the prefix has been read, so curoff moves by 8 and the next skip_bytes passes over the
    // rest.
    if (!info) {
      curoff += 8;
      continue;
    }
    zor_iccattrval_t *val = zor_iccattrval_create(type);
    if (!val) {
      return fail();
    }
    // val is not in prevval yet, so fail would not release it; it has to be destroyed here, along
    // with whatever its input function had allocated.
    if (info->ops->input(val, in, int64_t{ent.len} - 8) || store(ent.tag, val)) {
      zor_iccattrval_destroy(val);
      return fail();
    }
    // The reference from zor_iccattrval_create is kept rather than dropped, so that following
    // entries with the same offset can store the value again.
    prevval = val;
    curoff += ent.len;
  }
  if (prevval) {
    zor_iccattrval_destroy(prevval);
  }
  return prof;
}

}  // namespace

extern "C" {

// The row with type 0 ends the search in zor_iccattrvalinfo_lookup, so new types must be added
// above it.
const zor_iccattrvalinfo_t zor_iccattrvalinfos[] = {{ZOR_ICC_TYPE_CURV, &kCurvOps},
                                                    {ZOR_ICC_TYPE_XYZ, &kXyzOps},
                                                    {ZOR_ICC_TYPE_TXTDESC, &kTxtDescOps},
                                                    {ZOR_ICC_TYPE_TXT, &kTxtOps},
                                                    {ZOR_ICC_TYPE_LUT8, &kLut8Ops},
                                                    {ZOR_ICC_TYPE_LUT16, &kLut16Ops},
                                                    {0, nullptr}};

// ---- numbers ----

int zor_iccgetuint(zor_stream_t *in, int n, uint64_t *v) {
  // The most significant byte comes first: 0x12 then 0x34 gives 0x1234. The result is stored after
  // all n bytes have arrived, so a failed read leaves v unchanged; n may be at most 8.
  uint64_t x = 0;
  for (int i = 0; i < n; ++i) {
    int c = zor_stream_getc(in);
    if (c == EOF) {
      return -1;
    }
    x = (x << 8) | static_cast<unsigned>(c);
  }
  *v = x;
  return 0;
}

int zor_iccgetuint8(zor_stream_t *in, uint8_t *v) {
  int c = zor_stream_getc(in);
  if (c == EOF) {
    return -1;
  }
  *v = static_cast<uint8_t>(c);
  return 0;
}

int zor_iccgetuint16(zor_stream_t *in, uint16_t *v) {
  uint64_t x;
  if (zor_iccgetuint(in, 2, &x)) {
    return -1;
  }
  *v = static_cast<uint16_t>(x);
  return 0;
}

int zor_iccgetuint32(zor_stream_t *in, uint32_t *v) {
  uint64_t x;
  if (zor_iccgetuint(in, 4, &x)) {
    return -1;
  }
  *v = static_cast<uint32_t>(x);
  return 0;
}

int zor_iccgetuint64(zor_stream_t *in, uint64_t *v) {
  return zor_iccgetuint(in, 8, v);
}

int zor_iccgetsint32(zor_stream_t *in, int32_t *v) {
  uint32_t x;
  if (zor_iccgetuint32(in, &x)) {
    return -1;
  }
  *v = static_cast<int32_t>(x);  // two's complement
  return 0;
}

int zor_iccgettime(zor_stream_t *in, zor_icctime_t *t) {
  // The braces below fill the members of zor_icctime_t in the order they are declared, so that
  // order must remain year to second to match zor_iccputtime, which names them.
  uint16_t f[6];
  for (auto &x : f) {
    if (zor_iccgetuint16(in, &x)) {
      return -1;
    }
  }
  *t = {f[0], f[1], f[2], f[3], f[4], f[5]};
  return 0;
}

int zor_iccgetxyz(zor_stream_t *in, zor_iccxyz_t *xyz) {
  if (zor_iccgetsint32(in, &xyz->x) || zor_iccgetsint32(in, &xyz->y) ||
      zor_iccgetsint32(in, &xyz->z)) {
    return -1;
  }
  return 0;
}

int zor_iccputuint(zor_stream_t *out, int n, uint64_t v) {
  // Writes the n low bytes, highest first: 0x1234 with n of 4 goes out as 00 00 12 34. Higher bits
  // of v are dropped.
  for (int i = n - 1; i >= 0; --i) {
    if (zor_stream_putc(out, static_cast<int>((v >> (8 * i)) & 0xff)) == EOF) {
      return -1;
    }
  }
  return 0;
}

// The conversion extends the sign over all 64 bits, so the low n bytes are the two's complement
// form: -1 with n of 4 goes out as four bytes of ff.
int zor_iccputsint(zor_stream_t *out, int n, int64_t v) {
  return zor_iccputuint(out, n, static_cast<uint64_t>(v));
}

int zor_iccputtime(zor_stream_t *out, const zor_icctime_t *t) {
  const int f[6] = {t->year, t->month, t->day, t->hour, t->min, t->sec};
  for (int x : f) {
    if (zor_iccputuint(out, 2, static_cast<uint64_t>(x))) {
      return -1;
    }
  }
  return 0;
}

int zor_iccputxyz(zor_stream_t *out, const zor_iccxyz_t *xyz) {
  if (zor_iccputsint(out, 4, xyz->x) || zor_iccputsint(out, 4, xyz->y) ||
      zor_iccputsint(out, 4, xyz->z)) {
    return -1;
  }
  return 0;
}

// buf needs room for 5 characters. Bytes that are not letters or digits are left out, so a
// signature made of X, Y, Z and a space becomes XYZ, and the text alone need not identify the
// signature.
char *zor_iccsigtostr(zor_iccsig_t sig, char *buf) {
  char *p = buf;
  for (int i = 3; i >= 0; --i) {
    int c = static_cast<int>((sig >> (8 * i)) & 0xff);
    if (isalnum(c)) {
      *p++ = static_cast<char>(c);
    }
  }
  *p = '\0';
  return buf;
}

// Rounds up by integer division: 167 to a multiple of 4 is 170 / 4 = 42, times 4, so 168, while
// 168 stays as it is. x must not be negative and y must be above 0.
int64_t zor_iccpadtomult(int64_t x, int64_t y) {
  return ((x + y - 1) / y) * y;
}

int64_t zor_iccpowi(int64_t x, int n) {
  int64_t y = 1;
  while (n-- > 0) {
    y *= x;
  }
  return y;
}

// ---- attribute values ----

const zor_iccattrvalinfo_t *zor_iccattrvalinfo_lookup(zor_iccsig_t type) {
  for (const zor_iccattrvalinfo_t *info = zor_iccattrvalinfos; info->type; ++info) {
    if (info->type == type) {
      return info;
    }
  }
  return nullptr;
}

// The caller owns the single reference of the new value. Its data is all zero, which the input and
// destroy functions count on; an unknown type gives null.
zor_iccattrval_t *zor_iccattrval_create(zor_iccsig_t type) {
  const zor_iccattrvalinfo_t *info = zor_iccattrvalinfo_lookup(type);
  if (!info) {
    return nullptr;
  }
  auto *val = static_cast<zor_iccattrval_t *>(zor_calloc(1, sizeof(zor_iccattrval_t)));
  if (!val) {
    return nullptr;
  }
  val->refcnt = 1;
  val->type = type;
  val->ops = info->ops;
  return val;
}

// Adds a reference and returns the same pointer, so a change made through one holder is seen by
// the others unless zor_iccattrval_allowmodify is called first.
zor_iccattrval_t *zor_iccattrval_clone(zor_iccattrval_t *val) {
  ++val->refcnt;
  return val;
}

void zor_iccattrval_destroy(zor_iccattrval_t *val) {
  // Gives back one reference; the data and the value itself are freed when the last one goes.
  if (--val->refcnt > 0) {
    return;
  }
  if (val->ops->destroy) {
    val->ops->destroy(val);
  }
  zor_free(val);
}

// Makes the caller's value private before a change. The address of the pointer is passed because
// the caller may end up with a different value; on failure the pointer and its reference stay as
// they were.
int zor_iccattrval_allowmodify(zor_iccattrval_t **valp) {
  zor_iccattrval_t *val = *valp;
  if (val->refcnt < 2) {
    return 0;
  }
  if (!val->ops->copy) {
    return -1;
  }
  zor_iccattrval_t *copy = zor_iccattrval_create(val->type);
  if (!copy) {
    return -1;
  }
  if (val->ops->copy(copy, val)) {
    zor_iccattrval_destroy(copy);
    return -1;
  }
  // The caller's reference moves to the copy, so the one on the shared value is given back; it was
  // not the last, and the other holders keep the old value.
  zor_iccattrval_destroy(val);
  *valp = copy;
  return 0;
}

void zor_iccattrval_dump(const zor_iccattrval_t *val, FILE *out) {
  char buf[8];
  fprintf(out, "refcnt = %d; type = 0x%08x %s\n", val->refcnt, static_cast<unsigned>(val->type),
          zor_iccsigtostr(val->type, buf));
  if (val->ops->dump) {
    val->ops->dump(val, out);
  }
}

// ---- attribute tables ----

zor_iccattrtab_t *zor_iccattrtab_create(void) {
  auto *tab = static_cast<zor_iccattrtab_t *>(zor_calloc(1, sizeof(zor_iccattrtab_t)));
  if (!tab) {
    return nullptr;
  }
  // The zeroed table has a null attrs, so the first resize acts as its allocation.
  if (zor_iccattrtab_resize(tab, kAttrTabGrowth)) {
    zor_free(tab);
    return nullptr;
  }
  return tab;
}

// The new table has its own array but shares the values, taking one more reference to each. This
// also works for types without a copy function.
zor_iccattrtab_t *zor_iccattrtab_copy(const zor_iccattrtab_t *tab) {
  zor_iccattrtab_t *copy = zor_iccattrtab_create();
  if (!copy) {
    return nullptr;
  }
  if (tab->numattrs > copy->maxattrs && zor_iccattrtab_resize(copy, tab->numattrs)) {
    zor_iccattrtab_destroy(copy);
    return nullptr;
  }
  for (int i = 0; i < tab->numattrs; ++i) {
    copy->attrs[i].name = tab->attrs[i].name;
    copy->attrs[i].val = zor_iccattrval_clone(tab->attrs[i].val);
  }
  copy->numattrs = tab->numattrs;
  return copy;
}

void zor_iccattrtab_destroy(zor_iccattrtab_t *tab) {
  if (!tab) {
    return;
  }
  // Deleting from the end means that no remaining entries have to be moved down.
  while (tab->numattrs > 0) {
    zor_iccattrtab_delete(tab, tab->numattrs - 1);
  }
  zor_free(tab->attrs);
  zor_free(tab);
}

// On failure the old array and maxattrs stay valid. n must not be below numattrs, since entries
// past the new end would be lost without their references being released.
int zor_iccattrtab_resize(zor_iccattrtab_t *tab, int n) {
  size_t bytes;
  if (!zor::checked_bytes(n, sizeof(zor_iccattr_t), &bytes)) {
    return -1;
  }
  auto *attrs = static_cast<zor_iccattr_t *>(zor_realloc(tab->attrs, bytes));
  if (!attrs) {
    return -1;
  }
  tab->attrs = attrs;
  tab->maxattrs = n;
  return 0;
}

int zor_iccattrtab_add(zor_iccattrtab_t *tab, int i, zor_icctagsig_t name, zor_iccattrval_t *val) {
  // A negative i appends; otherwise the entries from i on move up by one. The table takes its own
  // reference, so the caller still has to release the one it holds.
  if (i < 0) {
    i = tab->numattrs;
  }
  assert(i <= tab->numattrs);
  // Growing comes before the move, which needs one free slot at the end. If it fails, the table is
  // unchanged and no reference has been taken.
  if (tab->numattrs >= tab->maxattrs) {
    if (tab->maxattrs > INT32_MAX - kAttrTabGrowth ||
        zor_iccattrtab_resize(tab, tab->maxattrs + kAttrTabGrowth)) {
      return -1;
    }
  }
  memmove(&tab->attrs[i + 1], &tab->attrs[i],
          static_cast<size_t>(tab->numattrs - i) * sizeof(zor_iccattr_t));
  tab->attrs[i].name = name;
  tab->attrs[i].val = zor_iccattrval_clone(val);
  ++tab->numattrs;
  return 0;
}

int zor_iccattrtab_replace(zor_iccattrtab_t *tab, int i, zor_icctagsig_t name,
                           zor_iccattrval_t *val) {
  // Take the new reference first: val may be the value being replaced.
  zor_iccattrval_t *newval = zor_iccattrval_clone(val);
  zor_iccattrval_destroy(tab->attrs[i].val);
  tab->attrs[i].name = name;
  tab->attrs[i].val = newval;
  return 0;
}

void zor_iccattrtab_delete(zor_iccattrtab_t *tab, int i) {
  // The reference is given back while the slot still holds the pointer; the move then overwrites
  // it.
  zor_iccattrval_destroy(tab->attrs[i].val);
  memmove(&tab->attrs[i], &tab->attrs[i + 1],
          static_cast<size_t>(tab->numattrs - i - 1) * sizeof(zor_iccattr_t));
  --tab->numattrs;
}

int zor_iccattrtab_get(const zor_iccattrtab_t *tab, int i, zor_icctagsig_t *name,
                       zor_iccattrval_t **val) {
  // On success the caller receives a reference of its own and must destroy it. An index outside
  // the table leaves both outputs untouched.
  if (i < 0 || i >= tab->numattrs) {
    return -1;
  }
  *name = tab->attrs[i].name;
  *val = zor_iccattrval_clone(tab->attrs[i].val);
  return 0;
}

int zor_iccattrtab_lookup(const zor_iccattrtab_t *tab, zor_icctagsig_t name) {
  // Returns the first match in table order. The search is linear, which is why load_bounded keeps
  // a map of its own while adding tags.
  for (int i = 0; i < tab->numattrs; ++i) {
    if (tab->attrs[i].name == name) {
      return i;
    }
  }
  return -1;
}

void zor_iccattrtab_dump(const zor_iccattrtab_t *tab, FILE *out) {
  fprintf(out, "numattrs=%d\n", tab->numattrs);
  fprintf(out, "---\n");
  for (int i = 0; i < tab->numattrs; ++i) {
    const zor_iccattr_t &attr = tab->attrs[i];
    char namebuf[8], typebuf[8];
    fprintf(out, "attrno=%d; attrname=\"%s\"(0x%08x); attrtype=\"%s\"(0x%08x)\n", i,
            zor_iccsigtostr(attr.name, namebuf), static_cast<unsigned>(attr.name),
            zor_iccsigtostr(attr.val->type, typebuf), static_cast<unsigned>(attr.val->type));
    zor_iccattrval_dump(attr.val, out);
    fprintf(out, "---\n");
  }
}

// ---- profiles ----

zor_iccprof_t *zor_iccprof_create(void) {
  auto *prof = static_cast<zor_iccprof_t *>(zor_calloc(1, sizeof(zor_iccprof_t)));
  if (!prof) {
    return nullptr;
  }
  if (!(prof->attrtab = zor_iccattrtab_create())) {
    zor_free(prof);
    return nullptr;
  }
  return prof;
}

// The tag table's entries may point to values without owning them, so they are just freed and not
// followed.
void zor_iccprof_destroy(zor_iccprof_t *prof) {
  if (!prof) {
    return;
  }
  zor_iccattrtab_destroy(prof->attrtab);
  free_tagtab(&prof->tagtab);
  zor_free(prof);
}

zor_iccprof_t *zor_iccprof_copy(const zor_iccprof_t *prof) {
  auto *copy = static_cast<zor_iccprof_t *>(zor_calloc(1, sizeof(zor_iccprof_t)));
  if (!copy) {
    return nullptr;
  }
  // The header is copied and the values are shared, but the tag table stays empty:
  // zor_iccprof_save builds a new one from the attributes anyway.
  copy->hdr = prof->hdr;
  if (!(copy->attrtab = zor_iccattrtab_copy(prof->attrtab))) {
    zor_free(copy);
    return nullptr;
  }
  return copy;
}

zor_iccprof_t *zor_iccprof_load(zor_stream_t *in) {
  // The profile starts at the stream's current position, so its bound is what remains from there.
  // If position or length cannot be had, control falls through to reading everything.
  if (zor_stream_isseekable(in)) {
    int64_t pos = zor_stream_tell(in);
    int64_t len = zor_stream_length(in);
    if (pos >= 0 && len >= pos) {
      return load_bounded(in, len - pos);
    }
  }
  // A stream without a known length is taken in whole first, so that the
  // counts in the profile can be checked against the bytes that exist.
  std::vector<uint8_t> bytes;
  for (int c; (c = zor_stream_getc(in)) != EOF;) {
    bytes.push_back(static_cast<uint8_t>(c));
    // The length is passed on as an int, so larger input is refused.
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
      return nullptr;
    }
  }
  return zor_iccprof_createfrombuf(bytes.data(), static_cast<int>(bytes.size()));
}

zor_iccprof_t *zor_iccprof_createfrombuf(const uint8_t *buf, int len) {
  if (len < 0) {
    return nullptr;
  }
  if (len == 0) {
    zor_eprintf("cannot get header\n");
    return nullptr;
  }
  // The stream only reads, so the bytes are never written through.
  zor_stream_t *in = zor_stream_memopen(reinterpret_cast<char *>(const_cast<uint8_t *>(buf)), len);
  if (!in) {
    return nullptr;
  }
  // The input functions copy what they need into memory of their own, so the stream can be closed
  // at once and the profile does not refer to buf.
  zor_iccprof_t *prof = load_bounded(in, len);
  zor_stream_close(in);
  return prof;
}

// The built-in profile is parsed anew on each call, so the caller owns the result and can change
// it freely. Other colour spaces give null.
zor_iccprof_t *zor_iccprof_createfromclrspc(int clrspc) {
  switch (clrspc) {
    case ZOR_CLRSPC_SRGB:
      return zor_iccprof_createfrombuf(zor_iccprofdata_srgb, zor_iccprofdata_srgblen);
    case ZOR_CLRSPC_SGRAY:
      return zor_iccprof_createfrombuf(zor_iccprofdata_sgray, zor_iccprofdata_sgraylen);
    default:
      return nullptr;
  }
}

// Works in two passes: the first fixes offset and length of each entry, the second writes. The
// profile's tag table and the size in its header are replaced on the way, even if writing fails
// later.
int zor_iccprof_save(zor_iccprof_t *prof, zor_stream_t *out) {
  const zor_iccattrtab_t *attrtab = prof->attrtab;
  const int n = attrtab->numattrs;
  zor_icctagtab_t &tab = prof->tagtab;
  free_tagtab(&tab);
  if (n > 0 && !(tab.ents = alloc_array<zor_icctagtabent_t>(n))) {
    return -1;
  }
  tab.numents = n;

  // Entries standing for one value share its element: the first one places it.
  std::unordered_map<const zor_iccattrval_t *, int> firstof;
  // Elements begin right after the tag table: with 2 attributes at 128 + 4 + 24 = 156.
  int64_t curoff = kHdrLen + 4 + 12 * static_cast<int64_t>(n);
  for (int i = 0; i < n; ++i) {
    zor_icctagtabent_t &ent = tab.ents[i];
    zor_iccattrval_t *val = attrtab->attrs[i].val;
    ent.tag = attrtab->attrs[i].name;
    ent.data = val;
    ent.first = nullptr;
    // Values are compared by pointer, so two equal but separately created values get an element
    // each. The pointer to the first entry stays valid because the array is not resized.
    auto [it, fresh] = firstof.emplace(val, i);
    if (!fresh) {
      ent.first = &tab.ents[it->second];
      ent.off = ent.first->off;
      ent.len = ent.first->len;
      continue;
    }
    // The 8 bytes added are the type and reserved prefix. Offsets and lengths are 32-bit fields in
    // the profile, so larger ones end the save here.
    int64_t len = val->ops->getsize(val);
    if (len < 0 || !zor::checked_add(len, 8, &len) || len > UINT32_MAX ||
        curoff + len > UINT32_MAX) {
      return -1;
    }
    ent.off = static_cast<uint32_t>(curoff);
    ent.len = static_cast<uint32_t>(len);
    curoff += len;
    // Elements start on multiples of 4: a text of 3 bytes at 156 is 11 long, ends at 167, and the
    // next one goes to 168. The last entry's element is not padded.
    if (i < n - 1) {
      curoff = zor_iccpadtomult(curoff, 4);
    }
  }
  if (curoff > UINT32_MAX) {
    return -1;
  }
  // The size has to be known before the header goes out, since the stream is written front to
  // back.
  prof->hdr.size = static_cast<uint32_t>(curoff);

  if (put_hdr(out, &prof->hdr) || zor_iccputuint(out, 4, static_cast<uint64_t>(n))) {
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    const zor_icctagtabent_t &ent = tab.ents[i];
    if (zor_iccputuint(out, 4, ent.tag) || zor_iccputuint(out, 4, ent.off) ||
        zor_iccputuint(out, 4, ent.len)) {
      return -1;
    }
  }
  int64_t pos = kHdrLen + 4 + 12 * static_cast<int64_t>(n);
  for (int i = 0; i < n; ++i) {
    const zor_icctagtabent_t &ent = tab.ents[i];
    if (ent.first) {
      continue;
    }
    zor_iccattrval_t *val = ent.data;
    if (zor_iccputuint(out, 4, val->type) || put_zeros(out, 4) || val->ops->output(val, out)) {
      return -1;
    }
    pos += ent.len;
    // The gap to fill reaches to the next entry that places an element of its own, or to the end
    // of the profile if there is none. Entries sharing an earlier element are passed over, as
    // their offsets point back.
    int64_t next = prof->hdr.size;
    for (int j = i + 1; j < n; ++j) {
      if (!tab.ents[j].first) {
        next = tab.ents[j].off;
        break;
      }
    }
    // In the example above this writes the one zero byte between 167 and 168, keeping the stream
    // in step with the offsets already written.
    if (put_zeros(out, next - pos)) {
      return -1;
    }
    pos = next;
  }
  return 0;
}

int zor_iccprof_gethdr(const zor_iccprof_t *prof, zor_icchdr_t *hdr) {
  *hdr = prof->hdr;
  return 0;
}

int zor_iccprof_sethdr(zor_iccprof_t *prof, const zor_icchdr_t *hdr) {
  prof->hdr = *hdr;
  return 0;
}

zor_iccattrval_t *zor_iccprof_getattr(const zor_iccprof_t *prof, zor_icctagsig_t name) {
  int i = zor_iccattrtab_lookup(prof->attrtab, name);
  if (i < 0) {
    return nullptr;
  }
  // The caller gets a reference of its own and must destroy it; it stays valid if the attribute is
  // later replaced or the profile destroyed.
  return zor_iccattrval_clone(prof->attrtab->attrs[i].val);
}

int zor_iccprof_setattr(zor_iccprof_t *prof, zor_icctagsig_t name, zor_iccattrval_t *val) {
  int i = zor_iccattrtab_lookup(prof->attrtab, name);
  // A null val removes the attribute, and removing one that is not there counts as success.
  // Otherwise an existing entry is replaced in place, so names set through here stay unique.
  if (!val) {
    if (i >= 0) {
      zor_iccattrtab_delete(prof->attrtab, i);
    }
    return 0;
  }
  if (i >= 0) {
    return zor_iccattrtab_replace(prof->attrtab, i, name, val);
  }
  return zor_iccattrtab_add(prof->attrtab, -1, name, val);
}

void zor_iccprof_dump(const zor_iccprof_t *prof, FILE *out) {
  zor_iccattrtab_dump(prof->attrtab, out);
}

}  // extern "C"
