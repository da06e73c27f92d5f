// PNG encoder: grey or RGB images, with an opacity component written as the
// alpha channel, of 1 to 16 bits. Precisions that PNG cannot store directly
// are widened to the next bit depth it allows by bit replication, with an
// sBIT chunk giving the true precision, so that a reader restores the
// samples exactly. sRGB and sGray images get the sRGB chunks; other images
// with a colour profile get its ICC data as an iCCP chunk.

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "base/zor_checked.h"
#include "base/zor_codec.h"
#include "png/png_cod.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_malloc.h"
#include "zorvik/zor_seq.h"
#include "zorvik/zor_tvp.h"

namespace {

constexpr int32_t kChunk = 4096;

enum { OPT_INTERLACE = 0, OPT_COMPRESSION };

const zor_taginfo_t png_opttab[] = {
    {OPT_INTERLACE, "interlace"},
    {OPT_COMPRESSION, "compression"},
    {-1, nullptr},
};

struct png_encopts_t {
  bool interlace;
  int level;  // zlib level, -1: libpng's default
};

// Everything one encode owns, plain data only (see the decoder).
struct png_encctx_t {
  zor_stream_t *out;
  png_structp png;
  png_infop info;
  zor_image_t *image;
  zor_codec_cmpts_t sel;
  png_encopts_t opts;
  int depth;  // the file's bit depth
  uint8_t *icc;
  int32_t icclen;
  png_bytep row;
  zor_matrix_t *data[4];
  // Sample to file value, for precisions below 8 (bit replication).
  uint16_t lut[256];
};

int png_parseencopts(const char *optstr, png_encopts_t *opts) {
  opts->interlace = false;
  opts->level = -1;
  zor_tvparser_t *tvp = zor_tvparser_create(optstr ? optstr : "");
  if (!tvp) {
    return -1;
  }
  int ret = 0;
  int r;
  while ((r = zor_tvparser_next(tvp)) == 0) {
    const char *val = zor_tvparser_getval(tvp);
    switch (zor_taginfo_nonull(zor_taginfos_lookup(png_opttab, zor_tvparser_gettag(tvp)))->id) {
      case OPT_INTERLACE:
        if (zor_tvp_noval(zor_tvparser_gettag(tvp), val)) {
          ret = -1;
        }
        opts->interlace = true;
        break;
      case OPT_COMPRESSION: {
        int64_t v;
        if (zor_tvp_getint(zor_tvparser_gettag(tvp), val, 0, 9, "a zlib level from 0 to 9", &v)) {
          ret = -1;
        } else {
          opts->level = static_cast<int>(v);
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
    zor_eprintf("error: invalid PNG encoder options\n");
    ret = -1;
  }
  return ret;
}

// The prec-bit value v widened to depth bits by repeating its bits.
uint32_t png_replicate(uint32_t v, int prec, int depth) {
  uint32_t out = 0;
  int bits = 0;
  while (bits < depth) {
    out = (out << prec) | v;
    bits += prec;
  }
  return out >> (bits - depth);
}

png_voidp png_zor_malloc(png_structp /*png*/, png_alloc_size_t size) {
  return zor_malloc(size);
}

void png_zor_free(png_structp /*png*/, png_voidp ptr) {
  zor_free(ptr);
}

void png_writedata(png_structp png, png_bytep buf, size_t len) {
  auto *ctx = static_cast<png_encctx_t *>(png_get_io_ptr(png));
  while (len > 0) {
    const auto n = static_cast<int32_t>(std::min<size_t>(len, INT32_MAX));
    if (zor_stream_write(ctx->out, buf, n) != n) {
      png_error(png, "cannot write the output");
    }
    buf += n;
    len -= static_cast<size_t>(n);
  }
}

void png_flushdata(png_structp png) {
  auto *ctx = static_cast<png_encctx_t *>(png_get_io_ptr(png));
  if (zor_stream_flush(ctx->out) == EOF) {
    png_error(png, "cannot write the output");
  }
}

// Row y of the selected components, interleaved in the file's layout.
int png_getrow(png_encctx_t *ctx, int32_t y) {
  const zor_codec_cmpts_t &sel = ctx->sel;
  const int nc = sel.numcmpts;
  const int prec = sel.prec;
  const int depth = ctx->depth;
  for (int32_t x0 = 0; x0 < sel.width; x0 += kChunk) {
    const int32_t n = std::min(kChunk, sel.width - x0);
    for (int c = 0; c < nc; ++c) {
      if (zor_image_readcmpt(ctx->image, sel.cmpts[c], x0, y, n, 1, ctx->data[c])) {
        return -1;
      }
    }
    if (depth == 16) {
      png_bytep p = ctx->row + size_t{2} * nc * x0;
      const int up = 16 - prec;
      const int down = 2 * prec - 16;  // prec > 8: one copy of the top bits fills the gap
      for (int32_t x = 0; x < n; ++x) {
        for (int c = 0; c < nc; ++c) {
          const auto v = static_cast<uint32_t>(zor_matrix_getref(ctx->data[c], 0, 0)[x]);
          const uint32_t u = up ? (v << up) | (v >> down) : v;
          *p++ = static_cast<png_byte>(u >> 8);
          *p++ = static_cast<png_byte>(u);
        }
      }
    } else {
      // One byte per sample; packed depths are packed by libpng.
      png_bytep p = ctx->row + size_t{1} * nc * x0;
      for (int32_t x = 0; x < n; ++x) {
        for (int c = 0; c < nc; ++c) {
          *p++ = static_cast<png_byte>(ctx->lut[zor_matrix_getref(ctx->data[c], 0, 0)[x] & 0xff]);
        }
      }
    }
  }
  return 0;
}

// The libpng part of an encode; errors land at the setjmp, the caller
// releases ctx.
int png_encode_run(png_encctx_t *ctx) {
  png_structp png = ctx->png;
  png_infop info = ctx->info;
  if (setjmp(png_jmpbuf(png))) {
    return -1;
  }
  const zor_codec_cmpts_t &sel = ctx->sel;
  png_set_write_fn(png, ctx, png_writedata, png_flushdata);
  int colortype;
  switch (sel.numcmpts) {
    case 1:
      colortype = PNG_COLOR_TYPE_GRAY;
      break;
    case 2:
      colortype = PNG_COLOR_TYPE_GRAY_ALPHA;
      break;
    case 3:
      colortype = PNG_COLOR_TYPE_RGB;
      break;
    default:
      colortype = PNG_COLOR_TYPE_RGB_ALPHA;
      break;
  }
  png_set_IHDR(png, info, static_cast<png_uint_32>(sel.width), static_cast<png_uint_32>(sel.height),
               ctx->depth, colortype,
               ctx->opts.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (ctx->opts.level >= 0) {
    png_set_compression_level(png, ctx->opts.level);
  }
  if (sel.standard) {
    png_set_sRGB_gAMA_and_cHRM(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  } else if (ctx->icc) {
    png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, ctx->icc,
                 static_cast<png_uint_32>(ctx->icclen));
  }
  if (sel.prec != ctx->depth) {
    png_color_8 sbit;
    const auto p = static_cast<png_byte>(sel.prec);
    sbit.red = sbit.green = sbit.blue = sbit.gray = sbit.alpha = p;
    png_set_sBIT(png, info, &sbit);
  }
  png_write_info(png, info);
  if (ctx->depth < 8) {
    png_set_packing(png);
  }
  const int passes = png_set_interlace_handling(png);
  // With interlacing libpng takes every row once per pass and keeps the
  // pixels of the pass.
  for (int pass = 0; pass < passes; ++pass) {
    for (int32_t y = 0; y < sel.height; ++y) {
      if (png_getrow(ctx, y)) {
        zor_eprintf("error: cannot read image row %ld\n", static_cast<long>(y));
        return -1;
      }
      png_write_row(png, ctx->row);
    }
  }
  png_write_end(png, nullptr);
  return 0;
}

}  // namespace

extern "C" int png_encode(zor_image_t *image, zor_stream_t *out, const char *optstr) {
  png_encctx_t ctx;
  std::memset(&ctx, 0, sizeof ctx);
  if (png_parseencopts(optstr, &ctx.opts) ||
      zor_codec_selectcmpts(image, "PNG", 16, false, true, &ctx.sel)) {
    return -1;
  }
  const zor_codec_cmpts_t &sel = ctx.sel;
  // Packed depths exist for grey alone.
  const int prec = sel.prec;
  if (prec > 8) {
    ctx.depth = 16;
  } else if (sel.numcmpts > 1 || prec > 4) {
    ctx.depth = 8;
  } else {
    ctx.depth = prec == 3 ? 4 : prec;
  }
  for (uint32_t v = 0; v < 256; ++v) {
    ctx.lut[v] = prec <= 8 ? static_cast<uint16_t>(png_replicate(v & ((1u << prec) - 1), prec,
                                                                 std::min(ctx.depth, 8)))
                           : 0;
  }
  if (sel.hasprofile && zor_codec_getprofile(image, &ctx.icc, &ctx.icclen)) {
    zor_eprintf("error: cannot write the image's ICC profile\n");
    return -1;
  }
  ctx.out = out;
  ctx.image = image;
  int r = -1;
  size_t rowbytes;
  const int32_t chunk = std::min(kChunk, sel.width);
  bool ok =
      zor::checked_bytes(sel.width, int64_t{sel.numcmpts} * (ctx.depth == 16 ? 2 : 1), &rowbytes) &&
      (ctx.row = static_cast<png_bytep>(zor_malloc(rowbytes)));
  for (int c = 0; ok && c < sel.numcmpts; ++c) {
    ok = (ctx.data[c] = zor_matrix_create(1, chunk)) != nullptr;
  }
  if (ok) {
    ctx.png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &ctx, png_zor_error, png_zor_warning,
                                        &ctx, png_zor_malloc, png_zor_free);
    if (ctx.png && (ctx.info = png_create_info_struct(ctx.png))) {
      r = png_encode_run(&ctx);
    } else {
      zor_eprintf("error: cannot create PNG encoder\n");
    }
    if (ctx.png) {
      png_destroy_write_struct(&ctx.png, ctx.info ? &ctx.info : nullptr);
    }
  }
  for (zor_matrix_t *m : ctx.data) {
    if (m) {
      zor_matrix_destroy(m);
    }
  }
  zor_free(ctx.row);
  zor_free(ctx.icc);
  if (!r && zor_stream_flush(out) == EOF) {
    r = -1;
  }
  return r;
}
