// TIFF decoder: the first image of the file, grey (black or white at zero),
// RGB, palette (expanded to RGB) or JPEG-compressed YCbCr (converted to RGB
// by libtiff), with extra samples, of 1 to 16 bits, unsigned or signed
// integers, in strips or tiles, interleaved or in separate planes, in any
// compression libtiff decodes. The first alpha sample (or a lone extra
// sample of unspecified meaning) becomes an opacity component; other extra
// samples become components of unknown type.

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

namespace {

constexpr int32_t kChunk = 4096;
constexpr int kMaxCmpts = 64;

struct MatrixDeleter {
  void operator()(zor_matrix_t *m) const { zor_matrix_destroy(m); }
};
struct ImageDeleter {
  void operator()(zor_image_t *image) const { zor_image_destroy(image); }
};
struct StreamDeleter {
  void operator()(zor_stream_t *s) const { zor_stream_close(s); }
};
struct TiffDeleter {
  void operator()(TIFF *tif) const { TIFFClose(tif); }
};
struct FreeDeleter {
  void operator()(void *p) const { zor_free(p); }
};

// What the directory says about the samples, and how they map to components.
struct tif_layout_t {
  uint32_t width;
  uint32_t height;
  uint16_t spp;  // samples per pixel
  uint16_t bps;  // bits per sample
  bool sgnd;
  bool separate;  // one plane per sample
  bool miniswhite;
  bool palette;
  int numcolour;  // colour components: 1 or 3
  int alpha;      // sample number of the alpha sample, or -1
  int numcmpts;
  int prec;
  // Palette: the colour of every index, already in the components' precision.
  std::vector<uint16_t> cmap[3];
};

// The component that file sample s feeds; a palette index feeds the first
// three.
inline int tif_cmptofsample(const tif_layout_t &l, int s) {
  if (l.palette) {
    return s == 0 ? 0 : s + 2;
  }
  return s;
}

// Unpacks samples first .. first + count - 1 of a row: MSB-first bit strings
// for depths other than 8 and 16, which libtiff hands over in host order.
void tif_unpackrow(const uint8_t *row, int bps, int64_t first, int32_t count, uint32_t *out) {
  if (bps == 8) {
    const uint8_t *p = row + first;
    for (int32_t i = 0; i < count; ++i) out[i] = p[i];
    return;
  }
  if (bps == 16) {
    const uint8_t *p = row + 2 * first;
    for (int32_t i = 0; i < count; ++i) {
      uint16_t v;
      std::memcpy(&v, p + 2 * i, 2);
      out[i] = v;
    }
    return;
  }
  const int64_t bit = first * bps;
  const uint8_t *p = row + bit / 8;
  uint32_t acc = *p++;
  int nbits = 8 - static_cast<int>(bit % 8);
  acc &= (1u << nbits) - 1;
  const uint32_t mask = (1u << bps) - 1;
  for (int32_t i = 0; i < count; ++i) {
    while (nbits < bps) {
      acc = (acc << 8) | *p++;
      nbits += 8;
    }
    nbits -= bps;
    out[i] = (acc >> nbits) & mask;
    acc &= (1u << nbits) - 1;
  }
}

struct tif_dec_t {
  TIFF *tif;
  tif_layout_t l;
  zor_image_t *image;
  std::unique_ptr<zor_matrix_t, MatrixDeleter> rows[kMaxCmpts];
  std::vector<uint32_t> vals;
};

// Stores n pixels of one row of a strip or tile at image column x, row y.
// Interleaved data hold every sample (plane < 0), separate planes one.
int tif_putrow(tif_dec_t *dec, const uint8_t *row, int plane, int32_t x, int32_t y, int32_t n) {
  const tif_layout_t &l = dec->l;
  const int spb = plane < 0 ? l.spp : 1;  // samples per pixel in the block
  const uint32_t top = (1u << l.bps) - 1;
  for (int32_t x0 = 0; x0 < n; x0 += kChunk) {
    const int32_t m = std::min(kChunk, n - x0);
    tif_unpackrow(row, l.bps, int64_t{x0} * spb, m * spb, dec->vals.data());
    for (int k = 0; k < spb; ++k) {
      const int s = plane < 0 ? k : plane;
      const int c = tif_cmptofsample(l, s);
      if (c >= l.numcmpts) {
        continue;
      }
      const uint32_t *v = dec->vals.data() + k;
      if (l.palette && s == 0) {
        for (int j = 0; j < 3; ++j) {
          if (zor_matrix_numcols(dec->rows[j].get()) != m &&
              zor_matrix_resize(dec->rows[j].get(), 1, m)) {
            return -1;
          }
          zor_seqent_t *q = zor_matrix_getref(dec->rows[j].get(), 0, 0);
          const uint16_t *map = l.cmap[j].data();
          for (int32_t i = 0; i < m; ++i) q[i] = map[v[static_cast<ptrdiff_t>(i) * spb]];
          if (zor_image_writecmpt(dec->image, j, x + x0, y, m, 1, dec->rows[j].get())) {
            return -1;
          }
        }
        continue;
      }
      zor_matrix_t *mat = dec->rows[c].get();
      if (zor_matrix_numcols(mat) != m && zor_matrix_resize(mat, 1, m)) {
        return -1;
      }
      zor_seqent_t *q = zor_matrix_getref(mat, 0, 0);
      if (l.sgnd) {
        const uint32_t sign = 1u << (l.bps - 1);
        for (int32_t i = 0; i < m; ++i) {
          const uint32_t u = v[static_cast<ptrdiff_t>(i) * spb];
          q[i] = static_cast<zor_seqent_t>(static_cast<int32_t>((u ^ sign)) -
                                           static_cast<int32_t>(sign));
        }
      } else {
        for (int32_t i = 0; i < m; ++i) q[i] = static_cast<zor_seqent_t>(v[static_cast<ptrdiff_t>(i) * spb]);
      }
      if (l.miniswhite && c < l.numcolour) {
        for (int32_t i = 0; i < m; ++i) {
          q[i] = l.sgnd ? -1 - q[i] : static_cast<zor_seqent_t>(top - static_cast<uint32_t>(q[i]));
        }
      }
      if (zor_image_writecmpt(dec->image, c, x + x0, y, m, 1, mat)) {
        return -1;
      }
    }
  }
  return 0;
}

int tif_getstrips(tif_dec_t *dec) {
  TIFF *tif = dec->tif;
  const tif_layout_t &l = dec->l;
  uint32_t rps;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
  rps = std::min(std::max<uint32_t>(rps, 1), l.height);
  const uint64_t linebytes = TIFFScanlineSize64(tif);
  const uint64_t stripbytes = TIFFStripSize64(tif);
  if (linebytes == 0 || stripbytes == 0 || stripbytes > static_cast<uint64_t>(TIF_MAXALLOC) ||
      stripbytes < linebytes * rps) {
    zor_eprintf("error: TIFF strips of %llu bytes are not supported\n",
                static_cast<unsigned long long>(stripbytes));
    return -1;
  }
  std::unique_ptr<uint8_t, FreeDeleter> buf(static_cast<uint8_t *>(zor_malloc(stripbytes)));
  if (!buf) {
    return -1;
  }
  const int planes = l.separate ? l.spp : 1;
  for (int plane = 0; plane < planes; ++plane) {
    for (uint32_t y0 = 0; y0 < l.height; y0 += rps) {
      const uint32_t nrows = std::min(rps, l.height - y0);
      const tmsize_t want = static_cast<tmsize_t>(linebytes * nrows);
      const uint32_t strip =
          TIFFComputeStrip(tif, y0, static_cast<uint16_t>(l.separate ? plane : 0));
      if (TIFFReadEncodedStrip(tif, strip, buf.get(), want) != want) {
        zor_eprintf("error: cannot read TIFF strip %u\n", strip);
        return -1;
      }
      for (uint32_t r = 0; r < nrows; ++r) {
        if (tif_putrow(dec, buf.get() + r * linebytes, l.separate ? plane : -1, 0,
                       static_cast<int32_t>(y0 + r), static_cast<int32_t>(l.width))) {
          return -1;
        }
      }
    }
  }
  return 0;
}

int tif_gettiles(tif_dec_t *dec) {
  TIFF *tif = dec->tif;
  const tif_layout_t &l = dec->l;
  uint32_t tw = 0, th = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
  const uint64_t rowbytes = TIFFTileRowSize64(tif);
  const uint64_t tilebytes = TIFFTileSize64(tif);
  // Tile sizes are multiples of 16; tinier tiles would make a few bytes of
  // directory cost a call per handful of samples.
  if (tw == 0 || th == 0 || tw % 16 || th % 16 || rowbytes == 0 ||
      tilebytes > static_cast<uint64_t>(TIF_MAXALLOC) || tilebytes < rowbytes * th) {
    zor_eprintf("error: TIFF tiles of %u x %u samples are not supported\n", tw, th);
    return -1;
  }
  std::unique_ptr<uint8_t, FreeDeleter> buf(static_cast<uint8_t *>(zor_malloc(tilebytes)));
  if (!buf) {
    return -1;
  }
  const int planes = l.separate ? l.spp : 1;
  for (int plane = 0; plane < planes; ++plane) {
    for (uint32_t y0 = 0; y0 < l.height; y0 += th) {
      for (uint32_t x0 = 0; x0 < l.width; x0 += tw) {
        const uint32_t tile =
            TIFFComputeTile(tif, x0, y0, 0, static_cast<uint16_t>(l.separate ? plane : 0));
        if (TIFFReadEncodedTile(tif, tile, buf.get(), static_cast<tmsize_t>(tilebytes)) !=
            static_cast<tmsize_t>(tilebytes)) {
          zor_eprintf("error: cannot read TIFF tile %u\n", tile);
          return -1;
        }
        const uint32_t nrows = std::min(th, l.height - y0);
        const uint32_t ncols = std::min(tw, l.width - x0);
        for (uint32_t r = 0; r < nrows; ++r) {
          if (tif_putrow(dec, buf.get() + r * rowbytes, l.separate ? plane : -1,
                         static_cast<int32_t>(x0), static_cast<int32_t>(y0 + r),
                         static_cast<int32_t>(ncols))) {
            return -1;
          }
        }
      }
    }
  }
  return 0;
}

// The palette in the components' precision: 8 bits when every entry is an
// 8-bit value scaled by 257, or (as some writers store them) below 256.
void tif_getcmap(tif_layout_t *l, const uint16_t *const map[3]) {
  const size_t n = size_t{1} << l->bps;
  bool scaled = true;
  bool small = true;
  for (int j = 0; j < 3; ++j) {
    for (size_t i = 0; i < n; ++i) {
      scaled = scaled && map[j][i] % 257 == 0;
      small = small && map[j][i] < 256;
    }
  }
  l->prec = scaled || small ? 8 : 16;
  for (int j = 0; j < 3; ++j) {
    l->cmap[j].resize(n);
    for (size_t i = 0; i < n; ++i) {
      l->cmap[j][i] = scaled && !small ? static_cast<uint16_t>(map[j][i] / 257) : map[j][i];
    }
  }
}

// Reads the directory into the layout; -1 with a message for what the
// decoder does not take.
int tif_getlayout(TIFF *tif, tif_layout_t *l) {
  uint16_t photometric = 0, sampleformat = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
  uint16_t compression = COMPRESSION_NONE;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l->width) ||
      !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l->height) || l->width == 0 || l->height == 0) {
    zor_eprintf("error: TIFF image without size\n");
    return -1;
  }
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l->spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l->bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleformat);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) {
    zor_eprintf("error: TIFF image without photometric interpretation\n");
    return -1;
  }
  if (!TIFFIsCODECConfigured(compression)) {
    zor_eprintf("error: TIFF compression %u not supported\n", compression);
    return -1;
  }
  if (sampleformat != SAMPLEFORMAT_UINT && sampleformat != SAMPLEFORMAT_INT) {
    zor_eprintf("error: TIFF sample format %u not supported\n", sampleformat);
    return -1;
  }
  if (l->bps < 1 || l->bps > 16) {
    zor_eprintf("error: TIFF samples of %u bits not supported\n", l->bps);
    return -1;
  }
  l->sgnd = sampleformat == SAMPLEFORMAT_INT;
  l->separate = planar == PLANARCONFIG_SEPARATE;
  l->miniswhite = photometric == PHOTOMETRIC_MINISWHITE;
  l->palette = photometric == PHOTOMETRIC_PALETTE;
  l->prec = l->bps;
  switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
      l->numcolour = 1;
      break;
    case PHOTOMETRIC_RGB:
      l->numcolour = 3;
      break;
    case PHOTOMETRIC_PALETTE: {
      const uint16_t *map[3];
      if (l->sgnd || l->bps > 16 ||
          !TIFFGetField(tif, TIFFTAG_COLORMAP, &map[0], &map[1], &map[2])) {
        zor_eprintf("error: TIFF palette image without a usable colour map\n");
        return -1;
      }
      tif_getcmap(l, map);
      l->numcolour = 3;
      break;
    }
    case PHOTOMETRIC_YCBCR:
      // libtiff's JPEG codec converts to RGB; other YCbCr data are left alone.
      if (compression == COMPRESSION_JPEG && l->bps == 8 && !l->separate &&
          TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) {
        l->numcolour = 3;
        break;
      }
      [[fallthrough]];
    default:
      zor_eprintf("error: TIFF photometric interpretation %u not supported\n", photometric);
      return -1;
  }
  const int colorsamples = l->palette ? 1 : l->numcolour;
  if (l->spp < colorsamples || l->spp > kMaxCmpts - 2) {
    zor_eprintf("error: TIFF image of %u samples per pixel not supported\n", l->spp);
    return -1;
  }
  l->numcmpts = l->numcolour + (l->spp - colorsamples);
  l->alpha = -1;
  uint16_t numextra = 0;
  uint16_t *extra = nullptr;
  if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &numextra, &extra)) {
    for (int i = 0; i < numextra && colorsamples + i < l->spp; ++i) {
      if (extra[i] == EXTRASAMPLE_ASSOCALPHA || extra[i] == EXTRASAMPLE_UNASSALPHA) {
        l->alpha = colorsamples + i;
        break;
      }
    }
  }
  // A lone extra sample of unspecified meaning (libtiff gives that type to
  // samples a file leaves undeclared) is alpha, as writers that omit the tag
  // mean it and other readers take it.
  if (l->alpha < 0 && l->spp == colorsamples + 1 &&
      (numextra == 0 || extra[0] == EXTRASAMPLE_UNSPECIFIED)) {
    l->alpha = colorsamples;
  }
  uint16_t orientation = ORIENTATION_TOPLEFT;
  if (TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation) && orientation != ORIENTATION_TOPLEFT) {
    zor_eprintf("warning: TIFF orientation %u ignored\n", orientation);
  }
  return 0;
}

zor_image_t *tif_decode_tiff(TIFF *tif, int64_t maxsamples) {
  tif_dec_t dec;
  dec.tif = tif;
  if (tif_getlayout(tif, &dec.l)) {
    return nullptr;
  }
  const tif_layout_t &l = dec.l;
  if (zor_codec_checksamples(l.width, l.height, l.numcmpts, maxsamples)) {
    return nullptr;
  }
  if (l.width > INT32_MAX || l.height > INT32_MAX) {
    zor_eprintf("error: image too large\n");
    return nullptr;
  }
  std::vector<zor_image_cmptparm_t> parms(l.numcmpts);
  for (int c = 0; c < l.numcmpts; ++c) {
    // Extra samples keep the file's precision when a palette widens the
    // colour ones.
    const int prec = c < l.numcolour ? l.prec : l.bps;
    parms[c] = {0, 0, 1, 1, static_cast<int32_t>(l.width), static_cast<int32_t>(l.height), prec,
                l.sgnd ? 1 : 0};
  }
  std::unique_ptr<zor_image_t, ImageDeleter> image(
      zor_image_create(l.numcmpts, parms.data(), ZOR_CLRSPC_UNKNOWN));
  if (!image) {
    zor_eprintf("error: cannot create image\n");
    return nullptr;
  }
  dec.image = image.get();
  zor_codec_settypes(dec.image, l.numcolour, false);
  if (l.alpha >= 0) {
    zor_image_setcmpttype(dec.image, tif_cmptofsample(l, l.alpha), ZOR_IMAGE_CT_OPACITY);
  }
  uint32_t icclen = 0;
  void *icc = nullptr;
  if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &icclen, &icc) && icc && icclen > 0) {
    if (zor_codec_setprofile(dec.image, static_cast<const uint8_t *>(icc), icclen, l.numcolour)) {
      return nullptr;
    }
  }
  const int32_t chunk = static_cast<int32_t>(std::min<uint32_t>(kChunk, l.width));
  for (int c = 0; c < l.numcmpts; ++c) {
    dec.rows[c].reset(zor_matrix_create(1, chunk));
    if (!dec.rows[c]) {
      return nullptr;
    }
  }
  dec.vals.resize(static_cast<size_t>(chunk) * l.spp);
  const int r = TIFFIsTiled(tif) ? tif_gettiles(&dec) : tif_getstrips(&dec);
  return r ? nullptr : image.release();
}

}  // namespace

extern "C" zor_image_t *tif_decode(zor_stream_t *in, const char *optstr) {
  int64_t maxsamples;
  if (zor_codec_parsedecopts(optstr, &maxsamples)) {
    return nullptr;
  }
  // libtiff seeks in its file; data from a pipe go through a temporary file.
  std::unique_ptr<zor_stream_t, StreamDeleter> tmp;
  tif_io_t io = {in, 0, 0};
  if (!zor_stream_isseekable(in)) {
    tmp.reset(zor_stream_tmpfile());
    if (!tmp || zor_stream_copy(tmp.get(), in, -1) || zor_stream_flush(tmp.get()) == EOF ||
        zor_stream_rewind(tmp.get()) < 0) {
      zor_eprintf("error: cannot copy the TIFF data to a temporary file\n");
      return nullptr;
    }
    io.stream = tmp.get();
  }
  if ((io.base = zor_stream_tell(io.stream)) < 0) {
    return nullptr;
  }
  std::unique_ptr<TIFF, TiffDeleter> tif(tif_open(&io, "rm"));
  if (!tif) {
    return nullptr;
  }
  return tif_decode_tiff(tif.get(), maxsamples);
}
