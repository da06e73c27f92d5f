// PAM decoder: "P7", a header of named fields up to ENDHDR, then the tuples
// of the image in raster order, each sample one byte (maximum value below
// 256) or two, most significant first. Grey and RGB tuple types, with or
// without alpha, of up to 16 bits.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/zor_checked.h"
#include "base/zor_codec.h"
#include "pnm/pnm_cod.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_seq.h"

namespace {

// The header fields collected by pam_gethdr drive everything that follows: pam_decode checks their
// ranges, pam_tupltype turns them into channels, and only then is an image created and filled by
// pam_getdata. The stream position is the state these steps share, so the header must be consumed
// exactly through the newline after ENDHDR, where the first sample begins. Rows pass through
// matrices of at most kChunk columns, which bounds the working memory for very wide images. A
// failure at any step gives a null image, and the smart pointers release what was built so far.
constexpr int32_t kChunk = 4096;
// Header lines are short; these bounds keep a header of junk from being
// read for long.
constexpr size_t kMaxLine = 1024;
// Blank and comment lines count too, so with kMaxLine this caps the header at about a million
// characters.
constexpr int kMaxLines = 1024;
// The limit is tested with one separating space added even for the first word, so a single word
// can have 255 characters at most.
constexpr size_t kMaxTuplType = 256;

struct MatrixDeleter {
  void operator()(zor_matrix_t *m) const { zor_matrix_destroy(m); }
};
struct ImageDeleter {
  void operator()(zor_image_t *image) const { zor_image_destroy(image); }
};

// The -1 marks a field not seen yet. pam_getnum never yields a negative number, so the tests for
// values below 1 in pam_decode catch missing and zero fields alike.
struct pam_hdr_t {
  int64_t width = -1;
  int64_t height = -1;
  int64_t depth = -1;
  int64_t maxval = -1;
  std::string tupltype;
};

// One header line without its end; false at the end of the data or for a
// line beyond kMaxLine.
bool pam_getline(zor_stream_t *in, std::string *line) {
  // A last line without a newline counts as a failure, so ENDHDR must be followed by one. A
  // carriage return stays in the line and is trimmed as a blank by pam_gethdr.
  line->clear();
  for (;;) {
    const int c = zor_stream_getc(in);
    if (c == EOF) {
      return false;
    }
    if (c == '\n') {
      return true;
    }
    // The newline is tested first, so a line of exactly 1024 characters still passes and the next
    // character fails it.
    if (line->size() >= kMaxLine) {
      return false;
    }
    line->push_back(static_cast<char>(c));
  }
}

inline bool pam_isspace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// A decimal number filling the text; false when it is not one or exceeds
// INT32_MAX.
bool pam_getnum(const std::string &text, int64_t *val) {
  // INT32_MAX has ten digits, and ten digits always fit an int64_t, so the loop cannot overflow.
  // Leading zeros count towards the ten.
  if (text.empty() || text.size() > 10) {
    return false;
  }
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    v = v * 10 + (c - '0');
  }
  if (v > INT32_MAX) {
    return false;
  }
  *val = v;
  return true;
}

// Returns 0 only at ENDHDR, with the stream at the first sample byte. Fields may come in any
// order, and a repeated numeric field keeps its last value; whether all were given is left to
// pam_decode.
int pam_gethdr(zor_stream_t *in, pam_hdr_t *hdr) {
  const int c0 = zor_stream_getc(in);
  const int c1 = zor_stream_getc(in);
  if (c0 != 'P' || c1 != '7') {
    zor_eprintf("error: not a PAM file\n");
    return -1;
  }
  std::string line;
  // The rest of the signature line must be blank.
  if (!pam_getline(in, &line) ||
      !std::all_of(line.begin(), line.end(), [](char c) { return pam_isspace(c); })) {
    zor_eprintf("error: bad PAM header\n");
    return -1;
  }
  for (int n = 0; n < kMaxLines; ++n) {
    if (!pam_getline(in, &line)) {
      zor_eprintf("error: PAM header without ENDHDR\n");
      return -1;
    }
    // Key and value are cut out by index: for two blanks, WIDTH, two blanks, 640 and a blank, b is
    // 2, e first stops at 7 and then moves to 9, and end is 12, giving "WIDTH" and "640".
    size_t b = 0;
    while (b < line.size() && pam_isspace(line[b])) ++b;
    // Only a # that starts the line makes a comment; after a number it becomes part of the value,
    // which pam_getnum then rejects.
    if (b == line.size() || line[b] == '#') {
      continue;
    }
    size_t e = b;
    while (e < line.size() && !pam_isspace(line[e])) ++e;
    const std::string key = line.substr(b, e - b);
    while (e < line.size() && pam_isspace(line[e])) ++e;
    // Stopping at e leaves an empty value for a key that stands alone, which is an error for the
    // numeric fields.
    size_t end = line.size();
    while (end > e && pam_isspace(line[end - 1])) --end;
    const std::string val = line.substr(e, end - e);
    if (key == "ENDHDR") {
      return 0;
    }
    int64_t *num = key == "WIDTH"    ? &hdr->width
                   : key == "HEIGHT" ? &hdr->height
                   : key == "DEPTH"  ? &hdr->depth
                   : key == "MAXVAL" ? &hdr->maxval
                                     : nullptr;
    if (num) {
      if (!pam_getnum(val, num)) {
        zor_eprintf("error: bad PAM %s value\n", key.c_str());
        return -1;
      }
    } else if (key == "TUPLTYPE") {
      // Repeated lines add words to the type.
      if (hdr->tupltype.size() + val.size() + 1 > kMaxTuplType) {
        zor_eprintf("error: PAM tuple type too long\n");
        return -1;
      }
      // Two lines "RGB" and "ALPHA" give "RGB ALPHA", which is not the RGB_ALPHA of the table and
      // is refused by pam_tupltype.
      if (!hdr->tupltype.empty()) {
        hdr->tupltype += ' ';
      }
      hdr->tupltype += val;
    } else {
      zor_eprintf("error: unknown PAM header field %s\n", key.c_str());
      return -1;
    }
  }
  zor_eprintf("error: PAM header without ENDHDR\n");
  return -1;
}

// Colour channels and alpha of a tuple type; without one the depth decides.
bool pam_tupltype(const pam_hdr_t &hdr, int *numcolour, bool *alpha) {
  struct Type {
    const char *name;
    int numcolour;
    bool alpha;
  };
  static const Type kTypes[] = {
      {"GRAYSCALE", 1, false}, {"GRAYSCALE_ALPHA", 1, true},     {"RGB", 3, false},
      {"RGB_ALPHA", 3, true},  {"BLACKANDWHITE", 1, false}, {"BLACKANDWHITE_ALPHA", 1, true},
  };
  if (hdr.tupltype.empty()) {
    if (hdr.depth < 1 || hdr.depth > 4) {
      return false;
    }
    *numcolour = hdr.depth <= 2 ? 1 : 3;
    *alpha = hdr.depth == 2 || hdr.depth == 4;
    return true;
  }
  for (const Type &t : kTypes) {
    if (hdr.tupltype == t.name) {
      *numcolour = t.numcolour;
      *alpha = t.alpha;
      // The depth has to agree with the name, 4 for RGB_ALPHA for example. Together with the range
      // test above this keeps the depth within 1 to 4, which the four-element arrays in pam_decode
      // and pam_getdata rely on.
      return hdr.depth == t.numcolour + (t.alpha ? 1 : 0);
    }
  }
  return false;
}

// Needs a width and height of at least 1 and a depth of 1 to 4. On failure the image may be partly
// filled, and the caller discards it.
int pam_getdata(zor_stream_t *in, zor_image_t *image, int32_t width, int32_t height, int depth,
                int maxval) {
  const int32_t chunk = std::min(kChunk, width);
  std::unique_ptr<zor_matrix_t, MatrixDeleter> rows[4];
  zor_seqent_t *p[4];
  for (int c = 0; c < depth; ++c) {
    rows[c].reset(zor_matrix_create(1, chunk));
    if (!rows[c]) {
      return -1;
    }
  }
  const bool wide = maxval > 255;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x0 = 0; x0 < width; x0 += kChunk) {
      const int32_t n = std::min(kChunk, width - x0);
      for (int c = 0; c < depth; ++c) {
        // With a width of 5000 the stretches have 4096 and 904 columns, so the matrices shrink at
        // the end of each row and grow again for the next. The pointer is fetched after the
        // resize, so that it refers to the current storage.
        if (zor_matrix_numcols(rows[c].get()) != n && zor_matrix_resize(rows[c].get(), 1, n)) {
          return -1;
        }
        p[c] = zor_matrix_getref(rows[c].get(), 0, 0);
      }
      for (int32_t x = 0; x < n; ++x) {
        for (int c = 0; c < depth; ++c) {
          int v = zor_stream_getc(in);
          // Bytes 0x12 and 0x34 give 0x1234, or 4660. Data ending between the two bytes is treated
          // like data ending before the sample.
          if (wide && v != EOF) {
            const int lo = zor_stream_getc(in);
            v = lo == EOF ? EOF : (v << 8) | lo;
          }
          if (v == EOF) {
            zor_eprintf("error: PAM data end early\n");
            return -1;
          }
          // The bytes can hold more than the header allows: with a maximum of 100, a byte of 101
          // to 255 is an error. Accepted samples are stored unscaled.
          if (v > maxval) {
            zor_eprintf("error: PAM sample %d above the maximum value %d\n", v, maxval);
            return -1;
          }
          p[c][x] = v;
        }
      }
      for (int c = 0; c < depth; ++c) {
        if (zor_image_writecmpt(image, c, x0, y, n, 1, rows[c].get())) {
          return -1;
        }
      }
    }
  }
  return 0;
}

}  // namespace

// The caller owns the returned image; the stream is left open.
extern "C" zor_image_t *pam_decode(zor_stream_t *in, const char *optstr) {
  if (optstr && *optstr) {
    zor_eprintf("warning: ignoring PAM decoder options\n");
  }
  pam_hdr_t hdr;
  if (pam_gethdr(in, &hdr)) {
    return nullptr;
  }
  if (hdr.width < 1 || hdr.height < 1 || hdr.depth < 1 || hdr.maxval < 1 ||
      hdr.maxval > 65535) {
    zor_eprintf("error: PAM header without a valid WIDTH, HEIGHT, DEPTH and MAXVAL\n");
    return nullptr;
  }
  int numcolour;
  bool alpha;
  if (!pam_tupltype(hdr, &numcolour, &alpha)) {
    zor_eprintf("error: unsupported PAM tuple type \"%s\" of depth %lld\n", hdr.tupltype.c_str(),
                static_cast<long long>(hdr.depth));
    return nullptr;
  }
  const int depth = static_cast<int>(hdr.depth);
  const int bytes = hdr.maxval > 255 ? 2 : 1;
  int64_t need;
  // Width and height may each be near 2^31, so with four channels of two bytes the product can
  // pass 64 bits and needs the checked form. For 640 x 480 RGB with one-byte samples it is 921600.
  if (!zor::checked_product({hdr.width, hdr.height, hdr.depth, bytes}, INT64_MAX, &need)) {
    zor_eprintf("error: image too large\n");
    return nullptr;
  }
  // A file that cannot hold the samples fails before the image is made.
  if (zor_stream_isseekable(in)) {
    // A negative position or length skips this test, as does a stream that cannot seek; short data
    // is then found by pam_getdata while reading.
    const int64_t pos = zor_stream_tell(in);
    const int64_t len = zor_stream_length(in);
    if (pos >= 0 && len >= 0 && len - pos < need) {
      zor_eprintf("error: PAM data end early\n");
      return nullptr;
    }
  }
  const int prec = pnm_maxvaltodepth(static_cast<uint32_t>(hdr.maxval));
  zor_image_cmptparm_t parms[4];
  for (int c = 0; c < depth; ++c) {
    parms[c] = {0,    0, 1, 1, static_cast<int32_t>(hdr.width), static_cast<int32_t>(hdr.height),
                prec, 0};
  }
  std::unique_ptr<zor_image_t, ImageDeleter> image(
      zor_image_create(depth, parms, ZOR_CLRSPC_UNKNOWN));
  if (!image) {
    zor_eprintf("error: cannot create image\n");
    return nullptr;
  }
  zor_codec_settypes(image.get(), numcolour, alpha);
  if (pam_getdata(in, image.get(), static_cast<int32_t>(hdr.width),
                  static_cast<int32_t>(hdr.height), depth, static_cast<int>(hdr.maxval))) {
    return nullptr;
  }
  return image.release();
}
