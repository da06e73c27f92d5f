// JPEG decoder: the input stream is copied to a temporary file, libjpeg
// decompresses it with its default output parameters, and the rows it
// delivers are stored in an 8-bit grey or sRGB image.

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "jpg/jpg_cod.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_seq.h"

// jerror.h lists the library's message codes.
#include <jerror.h>

namespace {

// Where the decompressed rows go.
struct jpg_dest_t {
  zor_image_t *image;
  zor_matrix_t *data;  // one row of the output width
  JSAMPARRAY buffer;   // one row of interleaved samples, from libjpeg's image pool
  JDIMENSION buffer_height;
  uint32_t row;  // rows delivered so far
  bool error;
};

// Everything one decode owns, plain data only: it outlives the jumps of the
// error manager, and the caller releases it whatever happened.
struct jpg_decctx_t {
  FILE *file;
  struct jpeg_decompress_struct cinfo;
  jpg_errmgr_t err;
  bool created;
  jpg_dest_t dest;
};

void jpg_error_exit(j_common_ptr cinfo) {
  auto *err = reinterpret_cast<jpg_errmgr_t *>(cinfo->err);
  char msg[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, msg);
  zor_eprintf("error: JPEG library: %s\n", msg);
  std::longjmp(err->jmp, 1);
}

void jpg_output_message(j_common_ptr cinfo) {
  char msg[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, msg);
  zor_eprintf("warning: JPEG library: %s\n", msg);
}

// Warnings (level -1) report corrupt data. Data that end early make libjpeg
// invent the rest of the image, so that one fails while rows are still to
// come; the others are shown once, as the standard manager does.
void jpg_emit_message(j_common_ptr cinfo, int msg_level) {
  auto *err = reinterpret_cast<jpg_errmgr_t *>(cinfo->err);
  if (msg_level >= 0) {
    if (cinfo->err->trace_level >= msg_level) {
      (*cinfo->err->output_message)(cinfo);
    }
    return;
  }
  if (err->eoffatal && cinfo->err->msg_code == JWRN_JPEG_EOF) {
    (*cinfo->err->error_exit)(cinfo);
  }
  if (cinfo->err->num_warnings == 0) {
    (*cinfo->err->output_message)(cinfo);
  }
  ++cinfo->err->num_warnings;
}

void jpg_start_output(jpg_dest_t *dest) {
  dest->row = 0;
}

void jpg_put_pixel_rows(struct jpeg_decompress_struct *cinfo, jpg_dest_t *dest, JDIMENSION rows) {
  if (dest->error) {
    return;
  }
  const int numcmpts = cinfo->output_components;
  const auto width = static_cast<int32_t>(cinfo->output_width);
  zor_seqent_t *p = zor_matrix_getref(dest->data, 0, 0);
  for (int c = 0; c < numcmpts; ++c) {
    const JSAMPLE *q = dest->buffer[0] + c;
    for (int32_t x = 0; x < width; ++x, q += numcmpts) {
      p[x] = GETJSAMPLE(*q);
    }
    if (zor_image_writecmpt(dest->image, c, 0, static_cast<int32_t>(dest->row), width, 1,
                            dest->data)) {
      dest->error = true;
      return;
    }
  }
  dest->row += rows;
}

void jpg_finish_output(jpg_dest_t * /*dest*/) {}

// The image for a decompressor that has started: 8-bit unsigned components,
// three of them sRGB, otherwise grey.
zor_image_t *jpg_mkimage(struct jpeg_decompress_struct *cinfo) {
  const int numcmpts = cinfo->output_components;
  zor_image_cmptparm_t parms[MAX_COMPONENTS];
  if (numcmpts < 1 || numcmpts > MAX_COMPONENTS) {
    return nullptr;
  }
  for (int c = 0; c < numcmpts; ++c) {
    parms[c] = {0,
                0,
                1,
                1,
                static_cast<int32_t>(cinfo->image_width),
                static_cast<int32_t>(cinfo->image_height),
                8,
                0};
  }
  const int clrspc = numcmpts == 3 ? ZOR_CLRSPC_SRGB : ZOR_CLRSPC_SGRAY;
  zor_image_t *image = zor_image_create(numcmpts, parms, clrspc);
  if (!image) {
    return nullptr;
  }
  if (numcmpts == 3) {
    zor_image_setcmpttype(image, 0, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_RGB_R));
    zor_image_setcmpttype(image, 1, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_RGB_G));
    zor_image_setcmpttype(image, 2, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_RGB_B));
  } else {
    zor_image_setcmpttype(image, 0, ZOR_IMAGE_CT_COLOR(ZOR_IMAGE_CT_GRAY_Y));
  }
  return image;
}

// The libjpeg part of a decode. An error inside the library lands at the
// setjmp below; nothing here needs unwinding, the caller releases ctx.
int jpg_decode_run(jpg_decctx_t *ctx) {
  struct jpeg_decompress_struct *cinfo = &ctx->cinfo;
  if (setjmp(ctx->err.jmp)) {
    return -1;
  }
  cinfo->err = jpg_errmgr_init(&ctx->err);
  jpeg_CreateDecompress(cinfo, JPEG_LIB_VERSION, sizeof(struct jpeg_decompress_struct));
  ctx->created = true;
  cinfo->mem->max_memory_to_use = JPG_MAXMEM;
  jpeg_stdio_src(cinfo, ctx->file);
  jpeg_read_header(cinfo, TRUE);
  // The default output of these is four components with no meaning for an
  // image of grey or RGB samples.
  if (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK) {
    zor_eprintf("error: CMYK and YCCK JPEG images are not supported\n");
    return -1;
  }
  jpeg_start_decompress(cinfo);
  if (!(ctx->dest.image = jpg_mkimage(cinfo)) ||
      !(ctx->dest.data = zor_matrix_create(1, static_cast<int32_t>(cinfo->output_width)))) {
    return -1;
  }
  ctx->dest.buffer = (*cinfo->mem->alloc_sarray)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
      cinfo->output_width * static_cast<JDIMENSION>(cinfo->output_components), 1);
  ctx->dest.buffer_height = 1;
  ctx->dest.error = false;
  jpg_start_output(&ctx->dest);
  while (cinfo->output_scanline < cinfo->output_height) {
    const JDIMENSION rows = jpeg_read_scanlines(cinfo, ctx->dest.buffer, ctx->dest.buffer_height);
    // A file source never suspends, so no row means no progress.
    if (rows == 0) {
      return -1;
    }
    jpg_put_pixel_rows(cinfo, &ctx->dest, rows);
    // A row that cannot be stored fails the decode; reading on would only
    // produce rows to throw away.
    if (ctx->dest.error) {
      return -1;
    }
  }
  jpg_finish_output(&ctx->dest);
  ctx->err.eoffatal = false;
  jpeg_finish_decompress(cinfo);
  return 0;
}

}  // namespace

struct jpeg_error_mgr *jpg_errmgr_init(jpg_errmgr_t *err) {
  jpeg_std_error(&err->pub);
  err->pub.error_exit = jpg_error_exit;
  err->pub.emit_message = jpg_emit_message;
  err->pub.output_message = jpg_output_message;
  err->eoffatal = true;
  return &err->pub;
}

int jpg_copystreamtofile(FILE *file, zor_stream_t *stream) {
  char buf[8192];
  int32_t n;
  while ((n = zor_stream_read(stream, buf, sizeof buf)) > 0) {
    if (std::fwrite(buf, 1, static_cast<size_t>(n), file) != static_cast<size_t>(n)) {
      return -1;
    }
  }
  return zor_stream_error(stream) ? -1 : 0;
}

extern "C" zor_image_t *jpg_decode(zor_stream_t *in, const char * /*optstr*/) {
  jpg_decctx_t ctx;
  std::memset(&ctx, 0, sizeof ctx);
  if (!(ctx.file = std::tmpfile())) {
    return nullptr;
  }
  int r = -1;
  if (!jpg_copystreamtofile(ctx.file, in) && std::fflush(ctx.file) == 0 &&
      std::fseek(ctx.file, 0, SEEK_SET) == 0) {
    r = jpg_decode_run(&ctx);
  }
  if (ctx.created) {
    jpeg_destroy_decompress(&ctx.cinfo);
  }
  if (ctx.dest.data) {
    zor_matrix_destroy(ctx.dest.data);
  }
  std::fclose(ctx.file);
  if (r) {
    if (ctx.dest.image) {
      zor_image_destroy(ctx.dest.image);
    }
    return nullptr;
  }
  return ctx.dest.image;
}
