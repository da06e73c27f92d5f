// JPEG encoder: unsigned grey, RGB or YCbCr images are fed to libjpeg row by
// row, samples of other precisions than 8 (up to 16 bits) scaled to 8 bits on
// the way; the compressed data go to a temporary file and from there to the
// output stream.

#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/zor_sample8.h"
#include "jpg/jpg_cod.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_seq.h"
#include "zorvik/zor_tvp.h"

namespace {

enum { OPT_QUALITY = 0 };

const zor_taginfo_t jpg_opttab[] = {
    {OPT_QUALITY, "quality"},
    {-1, nullptr},
};

struct jpg_encopts_t {
  int qual;  // -1: the library's default
};

// Where the rows to compress come from.
struct jpg_src_t {
  zor_image_t *image;
  int cmpts[3];  // component of each colour channel
  int numcmpts;
  zor_matrix_t *data;  // one row of the image width
  JSAMPARRAY buffer;   // one row of interleaved samples, from libjpeg's image pool
  JDIMENSION buffer_height;
  zor::Sample8 scale;  // the components' common precision to 8 bits
  int32_t row;         // the next row to deliver
  bool error;
};

// Everything one encode owns, plain data only (see the decoder).
struct jpg_encctx_t {
  FILE *file;
  struct jpeg_compress_struct cinfo;
  jpg_errmgr_t err;
  bool created;
  jpg_src_t src;
  J_COLOR_SPACE colorspace;
  int32_t width;
  int32_t height;
  int qual;
};

// quality: libjpeg's scale, on which 1 is the smallest file and 100 the
// best picture; it would quietly take anything else as the nearest of them.
int jpg_parseencopts(const char *optstr, jpg_encopts_t *opts) {
  opts->qual = -1;
  zor_tvparser_t *tvp = zor_tvparser_create(optstr ? optstr : "");
  if (!tvp) {
    return -1;
  }
  int ret = 0;
  int r = 0;
  while (ret == 0 && (r = zor_tvparser_next(tvp)) == 0) {
    const char *tag = zor_tvparser_gettag(tvp);
    switch (zor_taginfo_nonull(zor_taginfos_lookup(jpg_opttab, tag))->id) {
      case OPT_QUALITY: {
        int64_t q = -1;
        ret = zor_tvp_getint(tag, zor_tvparser_getval(tvp), 1, 100, nullptr, &q);
        opts->qual = static_cast<int>(q);
        break;
      }
      default:
        zor_eprintf("warning: ignoring invalid option %s\n", tag);
        break;
    }
  }
  if (ret == 0 && r < 0) {
    zor_eprintf("error: syntax error in the JPG encoder options: expected tag or tag=value\n");
    ret = -1;
  }
  zor_tvparser_destroy(tvp);
  return ret;
}

J_COLOR_SPACE tojpgcs(int clrspc) {
  switch (zor_clrspc_fam(clrspc)) {
    case ZOR_CLRSPC_FAM_RGB:
      return JCS_RGB;
    case ZOR_CLRSPC_FAM_YCBCR:
      return JCS_YCbCr;
    default:
      return JCS_GRAYSCALE;
  }
}

void jpg_start_input(jpg_src_t *src) {
  src->row = 0;
  src->error = false;
}

// One row of interleaved samples, brought to 8 bits; 0 rows once a component
// row could not be read.
JDIMENSION jpg_get_pixel_rows(jpg_src_t *src, int32_t width) {
  if (src->error) {
    return 0;
  }
  for (int c = 0; c < src->numcmpts; ++c) {
    if (zor_image_readcmpt(src->image, src->cmpts[c], 0, src->row, width, 1, src->data)) {
      src->error = true;
      return 0;
    }
    zor_seqent_t *p = zor_matrix_getref(src->data, 0, 0);
    if (src->scale.scales()) {
      src->scale.row(p, width);
    }
    JSAMPLE *q = src->buffer[0] + c;
    for (int32_t x = 0; x < width; ++x, q += src->numcmpts) {
      *q = static_cast<JSAMPLE>(p[x] & 0xff);
    }
  }
  ++src->row;
  return 1;
}

void jpg_finish_input(jpg_src_t * /*src*/) {}

// The libjpeg part of an encode; errors land at the setjmp, the caller
// releases ctx.
int jpg_encode_run(jpg_encctx_t *ctx) {
  struct jpeg_compress_struct *cinfo = &ctx->cinfo;
  if (setjmp(ctx->err.jmp)) {
    return -1;
  }
  cinfo->err = jpg_errmgr_init(&ctx->err);
  jpeg_CreateCompress(cinfo, JPEG_LIB_VERSION, sizeof(struct jpeg_compress_struct));
  ctx->created = true;
  cinfo->mem->max_memory_to_use = JPG_MAXMEM;
  jpeg_stdio_dest(cinfo, ctx->file);
  cinfo->in_color_space = ctx->colorspace;
  cinfo->image_width = static_cast<JDIMENSION>(ctx->width);
  cinfo->image_height = static_cast<JDIMENSION>(ctx->height);
  cinfo->input_components = ctx->src.numcmpts;
  jpeg_set_defaults(cinfo);

  if (!(ctx->src.data = zor_matrix_create(1, ctx->width))) {
    return -1;
  }
  ctx->src.buffer = (*cinfo->mem->alloc_sarray)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
      static_cast<JDIMENSION>(ctx->width) * static_cast<JDIMENSION>(ctx->src.numcmpts), 1);
  ctx->src.buffer_height = 1;
  jpg_start_input(&ctx->src);

  if (ctx->qual >= 0) {
    jpeg_set_quality(cinfo, ctx->qual, TRUE);
  }
  jpeg_default_colorspace(cinfo);
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    // A source that runs short leaves the compression unfinished: finishing
    // would write a file with made-up rows, so the caller only destroys it.
    if (jpg_get_pixel_rows(&ctx->src, ctx->width) == 0) {
      zor_eprintf("error: cannot read image row %ld\n", static_cast<long>(ctx->src.row));
      return -1;
    }
    jpeg_write_scanlines(cinfo, ctx->src.buffer, ctx->src.buffer_height);
  }
  jpg_finish_input(&ctx->src);
  jpeg_finish_compress(cinfo);
  return 0;
}

// Picks the components of each colour channel; -1 with a message when the
// colour space or a component is missing.
int jpg_selectcmpts(zor_image_t *image, jpg_src_t *src) {
  const int clrspc = zor_image_clrspc(image);
  int exact;
  switch (zor_clrspc_fam(clrspc)) {
    case ZOR_CLRSPC_FAM_GRAY:
      src->numcmpts = 1;
      exact = ZOR_CLRSPC_SGRAY;
      break;
    case ZOR_CLRSPC_FAM_RGB:
      src->numcmpts = 3;
      exact = ZOR_CLRSPC_SRGB;
      break;
    case ZOR_CLRSPC_FAM_YCBCR:
      src->numcmpts = 3;
      exact = ZOR_CLRSPC_SYCBCR;
      break;
    default:
      zor_eprintf("error: JPG format does not support color space\n");
      return -1;
  }
  if (clrspc != exact) {
    zor_eprintf("warning: inaccurate color\n");
  }
  // Types 0, 1 and 2 are Y, R or Y; G or Cb; B or Cr.
  for (int c = 0; c < src->numcmpts; ++c) {
    if ((src->cmpts[c] = zor_image_getcmptbytype(image, ZOR_IMAGE_CT_COLOR(c))) < 0) {
      zor_eprintf("error: missing color component\n");
      return -1;
    }
  }
  return 0;
}

}  // namespace

int jpg_copyfiletostream(zor_stream_t *stream, FILE *file) {
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) {
    if (zor_stream_write(stream, buf, static_cast<int32_t>(n)) != static_cast<int32_t>(n)) {
      return -1;
    }
  }
  // A buffered stream takes the last bytes without writing them; only the
  // flush says whether they could be.
  return std::ferror(file) || zor_stream_flush(stream) == EOF ? -1 : 0;
}

extern "C" int jpg_encode(zor_image_t *image, zor_stream_t *out, const char *optstr) {
  jpg_encopts_t opts;
  if (jpg_parseencopts(optstr, &opts)) {
    return -1;
  }
  jpg_encctx_t ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.src.image = image;
  if (jpg_selectcmpts(image, &ctx.src)) {
    return -1;
  }
  ctx.width = zor_image_brx(image) - zor_image_tlx(image);
  ctx.height = zor_image_bry(image) - zor_image_tly(image);
  // One precision for all channels, as in the other 8-bit formats' encoders.
  const int prec = zor_image_cmptprec(image, ctx.src.cmpts[0]);
  for (int c = 0; c < ctx.src.numcmpts; ++c) {
    const int k = ctx.src.cmpts[c];
    if (zor_image_cmptwidth(image, k) != ctx.width ||
        zor_image_cmptheight(image, k) != ctx.height || zor_image_cmpttlx(image, k) != 0 ||
        zor_image_cmpttly(image, k) != 0 || zor_image_cmpthstep(image, k) != 1 ||
        zor_image_cmptvstep(image, k) != 1 || zor_image_cmptprec(image, k) != prec ||
        zor_image_cmptsgnd(image, k)) {
      zor_eprintf("error: The JPG encoder cannot handle an image with this geometry.\n");
      return -1;
    }
  }
  // Baseline JPEG has 8-bit samples only.
  if (!ctx.src.scale.init(prec)) {
    zor_eprintf(
        "error: JPG holds 8-bit samples; %d-bit samples are beyond the %d bits that can "
        "be scaled to them\n",
        prec, zor::kSample8MaxPrec);
    return -1;
  }
  if (ctx.src.scale.scales()) {
    zor_eprintf("warning: JPG holds 8-bit samples; %d-bit samples are scaled to 8 bits\n", prec);
  }
  // Opacity and extra channels have no place in the format: the picture
  // still goes out, and the user learns what stays behind.
  if (zor_image_numcmpts(image) > ctx.src.numcmpts) {
    zor_eprintf(
        "warning: JPG format cannot hold components beyond the colour "
        "channels; %d not written\n",
        zor_image_numcmpts(image) - ctx.src.numcmpts);
  }
  if (!(ctx.file = std::tmpfile())) {
    return -1;
  }
  ctx.colorspace = tojpgcs(zor_image_clrspc(image));
  ctx.qual = opts.qual;
  int r = jpg_encode_run(&ctx);
  if (ctx.created) {
    jpeg_destroy_compress(&ctx.cinfo);
  }
  if (ctx.src.data) {
    zor_matrix_destroy(ctx.src.data);
  }
  if (!r && (std::fflush(ctx.file) || std::fseek(ctx.file, 0, SEEK_SET) ||
             jpg_copyfiletostream(out, ctx.file))) {
    r = -1;
  }
  std::fclose(ctx.file);
  return r;
}
