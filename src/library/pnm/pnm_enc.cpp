// PNM encoder: grey (P5/P2) and colour (P6/P3), raw unless the option "text"
// is given; signed samples are written with a negative maximum value.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "pnm/pnm_cod.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_seq.h"
#include "zorvik/zor_tvp.h"

namespace {

// Columns handled per step, which bounds the row matrices and the raw buffer however wide the
// image is.
constexpr int32_t kChunk = 4096;

struct pnm_encopts_t {
  bool bin;
};

enum { PNM_OPT_TEXT = 0 };

const zor_taginfo_t pnm_opttab[] = {
    {PNM_OPT_TEXT, "text"},
    {-1, nullptr},
};

// Fills opts from optstr, where null counts as no options and raw output is the default. An
// unknown tag only draws a warning, while a value given to the text flag or a parse error returns
// -1. Once created, the parser is destroyed on every way out.
int pnm_parseencopts(const char *optstr, pnm_encopts_t *opts) {
  opts->bin = true;
  zor_tvparser_t *tvp = zor_tvparser_create(optstr ? optstr : "");
  if (!tvp) {
    return -1;
  }
  int r;
  // Any nonzero r ends the loop: a negative one is a parse error, reported below once the parser
  // is gone, and a positive one is the normal end.
  while ((r = zor_tvparser_next(tvp)) == 0) {
    const char *tag = zor_tvparser_gettag(tvp);
    switch (zor_taginfo_nonull(zor_taginfos_lookup(pnm_opttab, tag))->id) {
      // A flag: "text=0" must not silently mean text.
      case PNM_OPT_TEXT:
        if (zor_tvp_noval(tag, zor_tvparser_getval(tvp))) {
          zor_tvparser_destroy(tvp);
          return -1;
        }
        opts->bin = false;
        break;
      default:
        zor_eprintf("warning: ignoring invalid option %s\n", tag);
        break;
    }
  }
  zor_tvparser_destroy(tvp);
  if (r < 0) {
    zor_eprintf("invalid PNM encoder options specified\n");
    return -1;
  }
  return 0;
}

// Decimal text of v into buf (at least 12 bytes, no terminator); returns the
// length.
inline int pnm_fmtint(int64_t v, char *buf) {
  char tmp[24];
  int n = 0;
  // The negation is done in unsigned arithmetic because the magnitude of the lowest int64_t has no
  // signed form.
  uint64_t u = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  // Digits come out lowest first: -120 fills tmp with 0, 2, 1, and the copy below reverses them
  // behind the sign. The body runs once even for 0, which therefore gives one digit and not an
  // empty text.
  do {
    tmp[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  int len = 0;
  if (v < 0) buf[len++] = '-';
  while (n) buf[len++] = tmp[--n];
  return len;
}

// Writes the magic, the size and the maximum value, which is 255 for prec 8, or -255 for signed
// samples. The decoder takes the signed flag from that minus sign and the depth from the
// magnitude. Single writes are not checked; the stream's error state is read once at the end.
int pnm_puthdr(zor_stream_t *out, bool bin, int numcmpts, int32_t width, int32_t height, int prec,
               bool sgnd) {
  const int magic = numcmpts == 1 ? (bin ? PNM_MT_PGMRAW : PNM_MT_PGMPLAIN)
                                  : (bin ? PNM_MT_PPMRAW : PNM_MT_PPMPLAIN);
  const long maxval = (1L << prec) - 1;
  // The magic holds both characters: 0x5036 goes out as 0x50, "P", then 0x36, "6".
  zor_stream_putc(out, (magic >> 8) & 0xff);
  zor_stream_putc(out, magic & 0xff);
  zor_stream_printf(out, "\n%lu %lu\n%ld\n", static_cast<unsigned long>(width),
                    static_cast<unsigned long>(height), sgnd ? -maxval : maxval);
  return zor_stream_error(out) ? -1 : 0;
}

// Packs n pixels of NumCmpts interleaved samples as raw words of NB bytes
// (or nbytes, up to 4, when NB is 4), clamped, most significant byte first.
template <int NumCmpts, int NB>
unsigned char *pnm_packraw(zor_seqent_t *const *p, int32_t n, int64_t minval, int64_t maxval,
                           unsigned char *q, int nbytes = NB) {
  // The caller provides room at q for n * NumCmpts * nbytes bytes; the pointer returned is one
  // past the last byte written, from which the caller gets the length.
  for (int32_t x = 0; x < n; ++x) {
    for (int c = 0; c < NumCmpts; ++c) {
      const auto v = static_cast<uint32_t>(std::clamp<int64_t>(p[c][x], minval, maxval));
      if constexpr (NB == 1) {
        *q++ = static_cast<unsigned char>(v);
      } else if constexpr (NB == 2) {
        *q++ = static_cast<unsigned char>(v >> 8);
        *q++ = static_cast<unsigned char>(v);
      } else {
        // With nbytes 3 the shifts are 16, 8 and 0.
        for (int k = nbytes - 1; k >= 0; --k) *q++ = static_cast<unsigned char>(v >> (8 * k));
      }
    }
  }
  return q;
}

// Lets the matrices be released on each early return of pnm_putdata.
struct MatrixDeleter {
  void operator()(zor_matrix_t *m) const { zor_matrix_destroy(m); }
};
using MatrixPtr = std::unique_ptr<zor_matrix_t, MatrixDeleter>;

// Writes the rows from the top in chunks of columns. Components are read through cmpts, so the
// sample order in the file follows that array and not the order in the image. Raw chunks are
// packed and written whole, text samples one by one. The header must already be out; after a -1
// part of the data may have been written.
int pnm_putdata(zor_stream_t *out, zor_image_t *image, const int *cmpts, int numcmpts, bool bin,
                int32_t width, int32_t height, int prec, bool sgnd) {
  const int64_t maxval = (int64_t{1} << prec) - 1;
  const int64_t minval = sgnd ? -maxval - 1 : 0;
  // Rounded up to whole bytes, so prec 12 takes 2; the decoder gets the same count from the
  // header's maximum value.
  const int nbytes = (prec + 7) / 8;
  const int32_t chunk = std::min(kChunk, width);
  MatrixPtr rows[3];
  zor_seqent_t *p[3];
  // Sized for a full chunk: 4096 columns of three 16-bit samples need 24576 bytes. Text output
  // leaves it empty.
  std::vector<unsigned char> rawbuf(bin ? size_t(chunk) * numcmpts * nbytes : 0);
  for (int c = 0; c < numcmpts; ++c) {
    rows[c].reset(zor_matrix_create(1, chunk));
    if (!rows[c]) {
      return -1;
    }
  }
  for (int32_t y = 0; y < height; ++y) {
    int linelen = 0;
    for (int32_t x0 = 0; x0 < width; x0 += kChunk) {
      const int32_t n = std::min(kChunk, width - x0);
      for (int c = 0; c < numcmpts; ++c) {
        if (zor_image_readcmpt(image, cmpts[c], x0, y, n, 1, rows[c].get())) {
          return -1;
        }
        p[c] = zor_matrix_getref(rows[c].get(), 0, 0);
      }
      if (bin) {
        // Raw words go out a chunk at a time; signed values keep their low
        // bits, that is two's complement.
        unsigned char *q = rawbuf.data();
        if (numcmpts == 3) {
          q = nbytes == 1 ? pnm_packraw<3, 1>(p, n, minval, maxval, q)
                          : (nbytes == 2 ? pnm_packraw<3, 2>(p, n, minval, maxval, q)
                                         : pnm_packraw<3, 4>(p, n, minval, maxval, q, nbytes));
        } else {
          q = nbytes == 1 ? pnm_packraw<1, 1>(p, n, minval, maxval, q)
                          : (nbytes == 2 ? pnm_packraw<1, 2>(p, n, minval, maxval, q)
                                         : pnm_packraw<1, 4>(p, n, minval, maxval, q, nbytes));
        }
        const auto len = static_cast<int32_t>(q - rawbuf.data());
        // A short write counts as a failure, since a gap would shift all the samples after it.
        if (zor_stream_write(out, rawbuf.data(), len) != len) {
          return -1;
        }
        continue;
      }
      for (int32_t x = 0; x < n; ++x) {
        for (int c = 0; c < numcmpts; ++c) {
          const int32_t v = static_cast<int32_t>(std::clamp<int64_t>(p[c][x], minval, maxval));
          char text[16];
          int len = 0;
          // The space goes before each sample but the first of the row. Testing x0 + x, not x,
          // keeps the space at a chunk border, where two numbers would otherwise run together.
          if (x0 + x > 0 || c > 0) {
            text[len++] = ' ';
          }
          len += pnm_fmtint(v, text + len);
          // The break comes before the sample that would pass the limit. With three-digit samples
          // the first line takes 3 + 19 * 4 = 79 characters, and the next sample would make 83, so
          // it starts a new line with its space in front. The test for linelen > 0 avoids an empty
          // line.
          if (linelen > 0 && linelen + len > PNM_MAXLINELEN) {
            zor_stream_putc(out, '\n');
            linelen = 0;
          }
          zor_stream_write(out, text, len);
          linelen += len;
        }
      }
    }
    if (!bin) {
      zor_stream_putc(out, '\n');
    }
    // The results of the text writes above are not looked at, so their failure is noticed here, at
    // the end of the row.
    if (zor_stream_error(out)) {
      return -1;
    }
  }
  return 0;
}

}  // namespace

// Checks options, colour space, components and geometry before the first byte is written, so an
// image refused by them puts nothing into out. Returns 0, or -1 on failure.
extern "C" int pnm_encode(zor_image_t *image, zor_stream_t *out, const char *optstr) {
  pnm_encopts_t opts;
  if (pnm_parseencopts(optstr, &opts)) {
    return -1;
  }
  int cmpts[3];
  int numcmpts;
  const int clrspc = zor_image_clrspc(image);
  switch (zor_clrspc_fam(clrspc)) {
    case ZOR_CLRSPC_FAM_GRAY:
      if (clrspc != ZOR_CLRSPC_SGRAY) {
        zor_eprintf("warning: inaccurate color\n");
      }
      numcmpts = 1;
      // Components are looked up by type, so the image may hold them in any order and have others
      // in between.
      cmpts[0] = zor_image_getcmptbytype(image, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_GRAY_Y));
      break;
    case ZOR_CLRSPC_FAM_RGB:
      if (clrspc != ZOR_CLRSPC_SRGB) {
        zor_eprintf("warning: inaccurate color\n");
      }
      numcmpts = 3;
      cmpts[0] = zor_image_getcmptbytype(image, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_RGB_R));
      cmpts[1] = zor_image_getcmptbytype(image, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_RGB_G));
      cmpts[2] = zor_image_getcmptbytype(image, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_RGB_B));
      break;
    default:
      zor_eprintf("error: unsupported color space\n");
      return -1;
  }
  for (int c = 0; c < numcmpts; ++c) {
    // A negative index means that no component has the type; it must be caught before the indices
    // are used to query the image below.
    if (cmpts[c] < 0) {
      zor_eprintf("error: missing color component\n");
      return -1;
    }
  }
  const int32_t width = zor_image_cmptwidth(image, cmpts[0]);
  const int32_t height = zor_image_cmptheight(image, cmpts[0]);
  const int prec = zor_image_cmptprec(image, cmpts[0]);
  const bool sgnd = zor_image_cmptsgnd(image, cmpts[0]) != 0;
  // The header has room for one size, one precision and one sign, and the samples of a pixel are
  // stored side by side. A colour component of half the width, for example, could not be
  // expressed, so it is refused here and not resampled.
  for (int c = 0; c < numcmpts; ++c) {
    const int k = cmpts[c];
    if (zor_image_cmptwidth(image, k) != width || zor_image_cmptheight(image, k) != height ||
        zor_image_cmptprec(image, k) != prec || (zor_image_cmptsgnd(image, k) != 0) != sgnd ||
        zor_image_cmpthstep(image, k) != zor_image_cmpthstep(image, 0) ||
        zor_image_cmptvstep(image, k) != zor_image_cmptvstep(image, 0) ||
        zor_image_cmpttlx(image, k) != zor_image_cmpttlx(image, 0) ||
        zor_image_cmpttly(image, k) != zor_image_cmpttly(image, 0)) {
      zor_eprintf("The PNM format cannot be used to represent an image with this geometry.\n");
      return -1;
    }
  }
  // Opacity and extra channels have no place in the format: the picture
  // still goes out, and the user learns what stays behind.
  if (zor_image_numcmpts(image) > numcmpts) {
    zor_eprintf(
        "warning: PNM format cannot hold components beyond the colour "
        "channels; %d not written\n",
        zor_image_numcmpts(image) - numcmpts);
  }
  if (sgnd) {
    zor_eprintf(
        "warning: support for signed sample data requires use of nonstandard extension to PNM "
        "format\n");
    zor_eprintf(
        "You may not be able to read or correctly display the resulting PNM data with other "
        "software.\n");
  }
  // The short circuit keeps the order: data follow only a header that was written without error.
  if (pnm_puthdr(out, opts.bin, numcmpts, width, height, prec, sgnd) ||
      pnm_putdata(out, image, cmpts, numcmpts, opts.bin, width, height, prec, sgnd)) {
    return -1;
  }
  // Bytes may still sit in the stream's buffer, so success is reported only after the flush.
  return zor_stream_flush(out) == EOF ? -1 : 0;
}
