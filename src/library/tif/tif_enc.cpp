// TIFF encoder: grey or RGB images with an optional opacity component (an
// unassociated alpha sample), 1 to 16 bits per sample, unsigned or signed,
// in interleaved strips, uncompressed or deflate-compressed. Images other
// than sRGB or sGray carry their colour profile as an ICC profile tag.

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/zor_checked.h"
#include "base/zor_codec.h"
#include "tif/tif_cod.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_malloc.h"
#include "zorvik/zor_seq.h"
#include "zorvik/zor_tvp.h"

namespace {

constexpr int32_t kChunk = 4096;
// Rows per strip are chosen for strips of about this many bytes.
constexpr int64_t kStripBytes = 64 * 1024;

enum { OPT_COMPRESSION = 0 };

const zor_taginfo_t tif_opttab[] = {
    {OPT_COMPRESSION, "compression"},
    {-1, nullptr},
};

// The compressions the encoder writes.
const zor_taginfo_t tif_compressions[] = {
    {COMPRESSION_NONE, "none"},
    {COMPRESSION_ADOBE_DEFLATE, "deflate"},
    {-1, nullptr},
};

struct MatrixDeleter {
  void operator()(zor_matrix_t *m) const { zor_matrix_destroy(m); }
};
struct StreamDeleter {
  void operator()(zor_stream_t *s) const { zor_stream_close(s); }
};
struct FreeDeleter {
  void operator()(void *p) const { zor_free(p); }
};

int tif_parseencopts(const char *optstr, uint16_t *compression) {
  *compression = COMPRESSION_NONE;
  zor_tvparser_t *tvp = zor_tvparser_create(optstr ? optstr : "");
  if (!tvp) {
    return -1;
  }
  int ret = 0;
  int r;
  while ((r = zor_tvparser_next(tvp)) == 0) {
    const char *val = zor_tvparser_getval(tvp);
    switch (zor_taginfo_nonull(zor_taginfos_lookup(tif_opttab, zor_tvparser_gettag(tvp)))->id) {
      case OPT_COMPRESSION: {
        int32_t id;
        if (zor_tvp_getenum(zor_tvparser_gettag(tvp), val, tif_compressions, &id)) {
          ret = -1;
        } else {
          *compression = static_cast<uint16_t>(id);
        }
        break;
      }
      default:
        zor_eprintf("warning: ignoring invalid option %s\n", zor_tvparser_gettag(tvp));
        break;
    }
  }
  zor_tvparser_destroy(tvp);
  if (r < 0) {
    zor_eprintf("error: invalid TIFF encoder options\n");
    ret = -1;
  }
  return ret;
}

struct tif_enc_t {
  zor_image_t *image;
  zor_codec_cmpts_t sel;
  std::unique_ptr<zor_matrix_t, MatrixDeleter> rows[4];
  std::unique_ptr<uint8_t, FreeDeleter> line;
  size_t linebytes;
};

// Row y of the selected components, interleaved and packed as TIFF stores
// them: bytes, 16-bit words in host order (libtiff records the byte order),
// or MSB-first bit strings for other depths.
int tif_getrow(tif_enc_t *enc, int32_t y) {
  const zor_codec_cmpts_t &sel = enc->sel;
  const int nc = sel.numcmpts;
  const int bps = sel.prec;
  const uint32_t mask = (1u << bps) - 1;
  uint8_t *line = enc->line.get();
  uint8_t *out = line;
  uint32_t acc = 0;  // bits not yet stored: fewer than 8 plus one sample
  int nbits = 0;
  for (int32_t x0 = 0; x0 < sel.width; x0 += kChunk) {
    const int32_t n = std::min(kChunk, sel.width - x0);
    const zor_seqent_t *p[4];
    for (int c = 0; c < nc; ++c) {
      if (zor_image_readcmpt(enc->image, sel.cmpts[c], x0, y, n, 1, enc->rows[c].get())) {
        return -1;
      }
      p[c] = zor_matrix_getref(enc->rows[c].get(), 0, 0);
    }
    for (int32_t x = 0; x < n; ++x) {
      for (int c = 0; c < nc; ++c) {
        const uint32_t v = static_cast<uint32_t>(p[c][x]) & mask;
        const size_t k = (static_cast<size_t>(x0) + x) * nc + c;
        if (bps == 8) {
          line[k] = static_cast<uint8_t>(v);
        } else if (bps == 16) {
          const auto w = static_cast<uint16_t>(v);
          std::memcpy(line + 2 * k, &w, 2);
        } else {
          acc = (acc << bps) | v;
          nbits += bps;
          while (nbits >= 8) {
            nbits -= 8;
            *out++ = static_cast<uint8_t>(acc >> nbits);
          }
          acc &= (1u << nbits) - 1;
        }
      }
    }
  }
  if (nbits > 0) {  // the row ends on a byte boundary, zero bits after the last sample
    *out = static_cast<uint8_t>(acc << (8 - nbits));
  }
  return 0;
}

int tif_encode_tiff(TIFF *tif, tif_enc_t *enc, uint16_t compression, const uint8_t *icc,
                    int32_t icclen) {
  const zor_codec_cmpts_t &sel = enc->sel;
  const auto width = static_cast<uint32_t>(sel.width);
  const auto height = static_cast<uint32_t>(sel.height);
  bool ok =
      TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) &&
      TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) &&
      TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(sel.numcmpts)) &&
      TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(sel.prec)) &&
      TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, sel.sgnd ? SAMPLEFORMAT_INT : SAMPLEFORMAT_UINT) &&
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                   sel.numcolour == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB) &&
      TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
      TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
      TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  if (ok && sel.alpha) {
    const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    ok = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  // Differencing suits photographic data; libtiff does it for 8 and 16 bits.
  if (ok && compression != COMPRESSION_NONE && (sel.prec == 8 || sel.prec == 16)) {
    ok = TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  }
  if (ok && icc) {
    ok = TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(icclen), icc);
  }
  const int64_t rps =
      std::clamp<int64_t>(kStripBytes / static_cast<int64_t>(enc->linebytes), 1, height);
  ok = ok && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(rps));
  if (!ok) {
    return -1;
  }
  for (int32_t y = 0; y < sel.height; ++y) {
    if (tif_getrow(enc, y)) {
      zor_eprintf("error: cannot read image row %ld\n", static_cast<long>(y));
      return -1;
    }
    if (TIFFWriteScanline(tif, enc->line.get(), static_cast<uint32_t>(y), 0) != 1) {
      return -1;
    }
  }
  return TIFFWriteDirectory(tif) ? 0 : -1;
}

}  // namespace

extern "C" int tif_encode(zor_image_t *image, zor_stream_t *out, const char *optstr) {
  uint16_t compression;
  tif_enc_t enc;
  enc.image = image;
  if (tif_parseencopts(optstr, &compression) ||
      zor_codec_selectcmpts(image, "TIFF", 16, true, true, &enc.sel)) {
    return -1;
  }
  const zor_codec_cmpts_t &sel = enc.sel;
  // One row's bits, rounded up to bytes.
  int64_t bits;
  if (!zor::checked_product({sel.width, sel.numcmpts, sel.prec}, INT64_MAX, &bits) ||
      bits / 8 + 1 > TIF_MAXALLOC) {
    zor_eprintf("error: image too large for the TIFF format\n");
    return -1;
  }
  enc.linebytes = static_cast<size_t>((bits + 7) / 8);
  enc.line.reset(static_cast<uint8_t *>(zor_malloc(enc.linebytes)));
  if (!enc.line) {
    return -1;
  }
  const int32_t chunk = std::min(kChunk, sel.width);
  for (int c = 0; c < sel.numcmpts; ++c) {
    enc.rows[c].reset(zor_matrix_create(1, chunk));
    if (!enc.rows[c]) {
      return -1;
    }
  }
  uint8_t *iccdata = nullptr;
  int32_t icclen = 0;
  if (sel.hasprofile && zor_codec_getprofile(image, &iccdata, &icclen)) {
    zor_eprintf("error: cannot write the image's ICC profile\n");
    return -1;
  }
  std::unique_ptr<uint8_t, FreeDeleter> icc(iccdata);
  // libtiff goes back to the header once the directory is written; output
  // that cannot seek is written to a temporary file first.
  std::unique_ptr<zor_stream_t, StreamDeleter> tmp;
  tif_io_t io = {out, 0, 0};
  if (!zor_stream_isseekable(out)) {
    tmp.reset(zor_stream_tmpfile());
    if (!tmp) {
      return -1;
    }
    io.stream = tmp.get();
  }
  if ((io.base = zor_stream_tell(io.stream)) < 0) {
    return -1;
  }
  TIFF *tif = tif_open(&io, "w");
  if (!tif) {
    return -1;
  }
  int r = tif_encode_tiff(tif, &enc, compression, icc.get(), icclen);
  TIFFClose(tif);
  if (!r && tmp) {
    r = zor_stream_rewind(tmp.get()) < 0 || zor_stream_copy(out, tmp.get(), -1) ? -1 : 0;
  }
  if (!r && zor_stream_flush(out) == EOF) {
    r = -1;
  }
  return r;
}
