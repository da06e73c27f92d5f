// PNG decoder: libpng reads the file through a callback on the input stream
// and delivers one row at a time. Palettes are expanded to RGB and a
// transparency chunk to an alpha channel; grey samples of 1, 2 and 4 bits
// keep their precision, and an sBIT chunk that gives every channel the same
// count of significant bits restores that precision. Interlaced files are
// read pass by pass, each pass row scattered into the image's rows, so that
// no whole-image buffer is needed.

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include "base/zor_codec.h"
#include "png/png_cod.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_malloc.h"
#include "zorvik/zor_seq.h"

namespace {

constexpr int32_t kChunk = 4096;

// Everything one decode owns, plain data only: it outlives libpng's jumps,
// and the caller releases it whatever happened.
struct png_decctx_t {
  zor_stream_t *in;
  png_structp png;
  png_infop info;
  int64_t maxsamples;
  zor_image_t *image;
  png_bytep row;  // one row as libpng delivers it
  zor_matrix_t *data[4];
  int numcmpts;
  int depth;  // bits per sample in row: 8 or 16 (packed depths arrive one per byte)
  int shift;  // insignificant low bits (sBIT)
};

png_voidp png_zor_malloc(png_structp /*png*/, png_alloc_size_t size) {
  return zor_malloc(size);
}

void png_zor_free(png_structp /*png*/, png_voidp ptr) {
  zor_free(ptr);
}

void png_readdata(png_structp png, png_bytep buf, size_t len) {
  auto *ctx = static_cast<png_decctx_t *>(png_get_io_ptr(png));
  while (len > 0) {
    const auto n = static_cast<int32_t>(std::min<size_t>(len, INT32_MAX));
    if (zor_stream_read(ctx->in, buf, n) != n) {
      png_error(png, "data end early");
    }
    buf += n;
    len -= static_cast<size_t>(n);
  }
}

// Chunks the codec has no use for are dropped unread (text may be
// compressed, and is the usual carrier of bulky metadata).
const png_byte kIgnoredChunks[] = {'t', 'E', 'X', 't', 0, 'z', 'T', 'X', 't', 0, 'i', 'T', 'X',
                                   't', 0, 'e', 'X', 'I', 'f', 0, 's', 'P', 'L', 'T', 0, 'h',
                                   'I', 'S', 'T', 0, 'b', 'K', 'G', 'D', 0, 't', 'I', 'M', 'E',
                                   0,   'p', 'H', 'Y', 's', 0, 'o', 'F', 'F', 's', 0, 'p', 'C',
                                   'A', 'L', 0,   's', 'C', 'A', 'L', 0};

// The colour space that the chunks say exactly: sRGB for the sRGB chunk, for
// the sRGB gamma with sRGB primaries (or none), and for no colour chunk at
// all (the customary assumption); generic otherwise. Called without an iCCP.
int png_getclrspc(png_structp png, png_infop info, int numcolour) {
  const int standard = numcolour == 1 ? ZOR_CLRSPC_SGRAY : ZOR_CLRSPC_SRGB;
  const int generic = numcolour == 1 ? ZOR_CLRSPC_GENGRAY : ZOR_CLRSPC_GENRGB;
  int intent;
  if (png_get_sRGB(png, info, &intent)) {
    return standard;
  }
  png_fixed_point gamma;
  if (!png_get_gAMA_fixed(png, info, &gamma)) {
    return standard;
  }
  if (std::abs(gamma - 45455) > 1) {
    return generic;
  }
  png_fixed_point wx, wy, rx, ry, gx, gy, bx, by;
  if (png_get_valid(png, info, PNG_INFO_cHRM) &&
      png_get_cHRM_fixed(png, info, &wx, &wy, &rx, &ry, &gx, &gy, &bx, &by)) {
    const png_fixed_point got[] = {wx, wy, rx, ry, gx, gy, bx, by};
    const png_fixed_point srgb[] = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
    for (int i = 0; i < 8; ++i) {
      if (std::abs(got[i] - srgb[i]) > 100) {
        return generic;
      }
    }
  }
  return standard;
}

template <int Bytes>
inline zor_seqent_t png_sample(png_const_bytep p) {
  if constexpr (Bytes == 1) {
    return p[0];
  } else {
    return (zor_seqent_t{p[0]} << 8) | p[1];
  }
}

// Moves pass pixels i0 .. i0 + n - 1 of the row into the matrices, pixel i at
// column (i - i0) * step + off.
template <int Bytes>
void png_unpack(const png_decctx_t *ctx, png_uint_32 i0, int32_t n, int32_t step, int32_t off) {
  const int nc = ctx->numcmpts;
  const int shift = ctx->shift;
  png_const_bytep p = ctx->row + size_t{i0} * nc * Bytes;
  zor_seqent_t *q[4];
  for (int c = 0; c < nc; ++c) {
    q[c] = zor_matrix_getref(ctx->data[c], 0, 0) + off;
  }
  for (int32_t i = 0; i < n; ++i) {
    for (int c = 0; c < nc; ++c, p += Bytes) {
      q[c][static_cast<ptrdiff_t>(i) * step] = png_sample<Bytes>(p) >> shift;
    }
  }
}

void png_unpackn(const png_decctx_t *ctx, png_uint_32 i0, int32_t n, int32_t step, int32_t off) {
  if (ctx->depth == 16) {
    png_unpack<2>(ctx, i0, n, step, off);
  } else {
    png_unpack<1>(ctx, i0, n, step, off);
  }
}

int png_resize(png_decctx_t *ctx, int32_t n) {
  for (int c = 0; c < ctx->numcmpts; ++c) {
    if (zor_matrix_numcols(ctx->data[c]) != n && zor_matrix_resize(ctx->data[c], 1, n)) {
      return -1;
    }
  }
  return 0;
}

// A whole row of a file without interlacing.
int png_putrow(png_decctx_t *ctx, int32_t y, int32_t width) {
  for (int32_t x0 = 0; x0 < width; x0 += kChunk) {
    const int32_t n = std::min(kChunk, width - x0);
    if (png_resize(ctx, n)) {
      return -1;
    }
    png_unpackn(ctx, static_cast<png_uint_32>(x0), n, 1, 0);
    for (int c = 0; c < ctx->numcmpts; ++c) {
      if (zor_image_writecmpt(ctx->image, c, x0, y, n, 1, ctx->data[c])) {
        return -1;
      }
    }
  }
  return 0;
}

// A row of one interlace pass: its pixels sit at columns x0 + k * step of
// image row y, between the pixels of other passes, so each stretch of the
// image row is read, completed and written back.
int png_putpassrow(png_decctx_t *ctx, int32_t y, int32_t width, int32_t start, int32_t step) {
  for (int32_t x0 = 0; x0 < width; x0 += kChunk) {
    const int32_t n = std::min(kChunk, width - x0);
    // The pass pixels inside [x0, x0 + n).
    const int32_t first = x0 <= start ? 0 : (x0 - start + step - 1) / step;
    const int64_t firstx = int64_t{start} + int64_t{first} * step;
    if (firstx >= x0 + n) {
      continue;
    }
    const auto count = static_cast<int32_t>((x0 + n - 1 - firstx) / step + 1);
    for (int c = 0; c < ctx->numcmpts; ++c) {
      if (zor_image_readcmpt(ctx->image, c, x0, y, n, 1, ctx->data[c])) {
        return -1;
      }
    }
    png_unpackn(ctx, static_cast<png_uint_32>(first), count, step,
                static_cast<int32_t>(firstx - x0));
    for (int c = 0; c < ctx->numcmpts; ++c) {
      if (zor_image_writecmpt(ctx->image, c, x0, y, n, 1, ctx->data[c])) {
        return -1;
      }
    }
  }
  return 0;
}

// The libpng part of a decode. An error inside the library lands at the
// setjmp below; nothing here needs unwinding, the caller releases ctx.
int png_decode_run(png_decctx_t *ctx) {
  png_structp png = ctx->png;
  png_infop info = ctx->info;
  if (setjmp(png_jmpbuf(png))) {
    return -1;
  }
  png_set_read_fn(png, ctx, png_readdata);
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#endif
  png_set_user_limits(png, PNG_MAXDIM, PNG_MAXDIM);
  png_set_chunk_malloc_max(png, PNG_MAXCHUNK);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kIgnoredChunks,
                              static_cast<int>(sizeof kIgnoredChunks / 5));
  png_read_info(png, info);
  png_uint_32 width, height;
  int bitdepth, colortype, interlace;
  png_get_IHDR(png, info, &width, &height, &bitdepth, &colortype, &interlace, nullptr, nullptr);
  const bool palette = colortype == PNG_COLOR_TYPE_PALETTE;
  if (palette) {
    png_set_palette_to_rgb(png);
  }
  const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (trns) {
    png_set_tRNS_to_alpha(png);
  }
  if (bitdepth < 8) {
    png_set_packing(png);
  }
  png_read_update_info(png, info);
  const int channels = png_get_channels(png, info);
  ctx->depth = png_get_bit_depth(png, info);
  if (channels < 1 || channels > 4 || (ctx->depth != 16 && ctx->depth > 8)) {
    zor_eprintf("error: unsupported PNG sample layout\n");
    return -1;
  }
  const int numcolour = channels <= 2 ? 1 : 3;
  const bool alpha = channels == 2 || channels == 4;
  // Without expansion, packed grey keeps its own depth.
  const int depth = (bitdepth < 8 && !palette && !trns) ? bitdepth : ctx->depth;
  int prec = depth;
  ctx->shift = 0;
  png_color_8p sbit;
  if (!palette && png_get_sBIT(png, info, &sbit)) {
    // The alpha a transparency chunk adds has the full depth.
    const int s = numcolour == 1 ? sbit->gray : sbit->red;
    bool same = (numcolour == 1 || (sbit->green == s && sbit->blue == s)) &&
                (!alpha || (!trns && sbit->alpha == s));
    if (same && s > 0 && s < depth) {
      prec = s;
      ctx->shift = depth - s;
    }
  }
  if (zor_codec_checksamples(width, height, channels, ctx->maxsamples)) {
    return -1;
  }
  if (width > INT32_MAX || height > INT32_MAX) {
    zor_eprintf("error: image too large\n");
    return -1;
  }
  const auto w = static_cast<int32_t>(width);
  const auto h = static_cast<int32_t>(height);
  zor_image_cmptparm_t parms[4];
  for (int c = 0; c < channels; ++c) {
    parms[c] = {0, 0, 1, 1, w, h, prec, 0};
  }
  if (!(ctx->image = zor_image_create(channels, parms, ZOR_CLRSPC_UNKNOWN))) {
    zor_eprintf("error: cannot create image\n");
    return -1;
  }
  zor_codec_settypes(ctx->image, numcolour, alpha);
  png_charp name;
  int comptype;
  png_bytep prof;
  png_uint_32 proflen;
  if (png_get_iCCP(png, info, &name, &comptype, &prof, &proflen)) {
    if (zor_codec_setprofile(ctx->image, prof, proflen, numcolour)) {
      return -1;
    }
  } else {
    zor_image_setclrspc(ctx->image, png_getclrspc(png, info, numcolour));
  }
  ctx->numcmpts = channels;
  const size_t rowbytes = png_get_rowbytes(png, info);
  if (!(ctx->row = static_cast<png_bytep>(zor_malloc(rowbytes ? rowbytes : 1)))) {
    return -1;
  }
  const int32_t chunk = std::min(kChunk, w);
  for (int c = 0; c < channels; ++c) {
    if (!(ctx->data[c] = zor_matrix_create(1, chunk))) {
      return -1;
    }
  }
  if (interlace == PNG_INTERLACE_NONE) {
    for (int32_t y = 0; y < h; ++y) {
      png_read_row(png, ctx->row, nullptr);
      if (png_putrow(ctx, y, w)) {
        return -1;
      }
    }
    return 0;
  }
  // Without interlace handling libpng delivers each pass as an image of its
  // own, skipping the passes that hold no pixel.
  for (int pass = 0; pass < PNG_INTERLACE_ADAM7_PASSES; ++pass) {
    const png_uint_32 cols = PNG_PASS_COLS(width, pass);
    const png_uint_32 rows = PNG_PASS_ROWS(height, pass);
    if (cols == 0 || rows == 0) {
      continue;
    }
    const auto x0 = static_cast<int32_t>(PNG_PASS_START_COL(pass));
    const auto xstep = static_cast<int32_t>(1 << PNG_PASS_COL_SHIFT(pass));
    const auto y0 = static_cast<int32_t>(PNG_PASS_START_ROW(pass));
    const auto ystep = static_cast<int32_t>(1 << PNG_PASS_ROW_SHIFT(pass));
    for (png_uint_32 r = 0; r < rows; ++r) {
      png_read_row(png, ctx->row, nullptr);
      if (png_putpassrow(ctx, y0 + static_cast<int32_t>(r) * ystep, w, x0, xstep)) {
        return -1;
      }
    }
  }
  return 0;
}

}  // namespace

extern "C" zor_image_t *png_decode(zor_stream_t *in, const char *optstr) {
  png_decctx_t ctx;
  std::memset(&ctx, 0, sizeof ctx);
  if (zor_codec_parsedecopts(optstr, &ctx.maxsamples)) {
    return nullptr;
  }
  ctx.in = in;
  ctx.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &ctx, png_zor_error, png_zor_warning,
                                     &ctx, png_zor_malloc, png_zor_free);
  if (!ctx.png || !(ctx.info = png_create_info_struct(ctx.png))) {
    if (ctx.png) {
      png_destroy_read_struct(&ctx.png, nullptr, nullptr);
    }
    zor_eprintf("error: cannot create PNG decoder\n");
    return nullptr;
  }
  const int r = png_decode_run(&ctx);
  png_destroy_read_struct(&ctx.png, &ctx.info, nullptr);
  for (zor_matrix_t *m : ctx.data) {
    if (m) {
      zor_matrix_destroy(m);
    }
  }
  zor_free(ctx.row);
  if (r) {
    if (ctx.image) {
      zor_image_destroy(ctx.image);
    }
    return nullptr;
  }
  return ctx.image;
}
