// Component choice, sample budget and ICC glue shared by the PNG, TIFF and
// PAM codecs.

#include "base/zor_codec.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/zor_checked.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_icc.h"
#include "zorvik/zor_malloc.h"
#include "zorvik/zor_tvp.h"

// Encoders and decoders meet here from opposite sides. For writing, one routine maps a grey or RGB
// image to an ordered component list with a single shared layout, and another serialises the
// image's profile to ICC bytes. For reading, the option text yields a sample limit that the
// dimensions are tested against, and decoded components then get a standard colour space that
// usable ICC data can replace. No state is kept between calls; results travel through the image
// and the output parameters, which may be partly filled when a call returns -1.
int zor_codec_selectcmpts(zor_image_t *image, const char *fmt, int maxprec, bool allowsgnd,
                          bool embeds, zor_codec_cmpts_t *sel) {
  const int clrspc = zor_image_clrspc(image);
  switch (zor_clrspc_fam(clrspc)) {
    case ZOR_CLRSPC_FAM_GRAY:
      sel->numcolour = 1;
      sel->standard = clrspc == ZOR_CLRSPC_SGRAY;
      break;
    case ZOR_CLRSPC_FAM_RGB:
      sel->numcolour = 3;
      sel->standard = clrspc == ZOR_CLRSPC_SRGB;
      break;
    default:
      zor_eprintf("error: %s format does not support color space\n", fmt);
      return -1;
  }
  // A standard space never counts as having a profile, even if one is attached, so an sRGB image
  // gives false here and no warning below.
  sel->hasprofile = embeds && !sel->standard && zor_image_cmprof(image) != nullptr;
  if (!sel->standard && !sel->hasprofile) {
    zor_eprintf("warning: inaccurate color\n");
  }
  for (int c = 0; c < sel->numcolour; ++c) {
    if ((sel->cmpts[c] = zor_image_getcmptbytype(image, ZOR_IMAGE_CT_COLOR(c))) < 0) {
      zor_eprintf("error: missing color component\n");
      return -1;
    }
  }
  const int alpha = zor_image_getcmptbytype(image, ZOR_IMAGE_CT_OPACITY);
  sel->alpha = alpha >= 0;
  sel->numcmpts = sel->numcolour;
  // Opacity goes after the colours, so RGB with alpha fills all four slots and grey with alpha
  // uses slots 0 and 1.
  if (sel->alpha) {
    sel->cmpts[sel->numcmpts++] = alpha;
  }
  const int first = sel->cmpts[0];
  sel->width = zor_image_cmptwidth(image, first);
  sel->height = zor_image_cmptheight(image, first);
  sel->prec = zor_image_cmptprec(image, first);
  sel->sgnd = zor_image_cmptsgnd(image, first) != 0;
  // Starts at 0 although the first component trivially matches itself, because its origin and
  // steps need checking too.
  for (int i = 0; i < sel->numcmpts; ++i) {
    const int c = sel->cmpts[i];
    if (zor_image_cmptwidth(image, c) != sel->width ||
        zor_image_cmptheight(image, c) != sel->height ||
        zor_image_cmptprec(image, c) != sel->prec ||
        (zor_image_cmptsgnd(image, c) != 0) != sel->sgnd || zor_image_cmpttlx(image, c) != 0 ||
        zor_image_cmpttly(image, c) != 0 || zor_image_cmpthstep(image, c) != 1 ||
        zor_image_cmptvstep(image, c) != 1) {
      zor_eprintf("error: The %s format cannot be used to represent an image with this geometry.\n",
                  fmt);
      return -1;
    }
  }
  if (sel->prec > maxprec) {
    zor_eprintf("error: the %s format holds samples of at most %d bits\n", fmt, maxprec);
    return -1;
  }
  if (sel->sgnd && !allowsgnd) {
    zor_eprintf("error: the %s format holds unsigned samples only\n", fmt);
    return -1;
  }
  return 0;
}

int zor_codec_parsedecopts(const char *optstr, int64_t *maxsamples, const char *ignoredmsg) {
  *maxsamples = ZOR_CODEC_DEFMAXSAMPLES;
  if (!optstr || !*optstr) {
    return 0;
  }
  zor_tvparser_t *tvp = zor_tvparser_create(optstr);
  if (!tvp) {
    return -1;
  }
  bool ignored = false;
  int ret = 0;
  int r;
  // Zero means another tag was read; a negative result is a syntax error, and any other value ends
  // the loop normally.
  while ((r = zor_tvparser_next(tvp)) == 0) {
    const char *tag = zor_tvparser_gettag(tvp);
    if (std::strcmp(tag, "maxsamples") != 0) {
      if (!ignoredmsg) {
        zor_eprintf("warning: ignoring invalid option %s\n", tag);
      }
      ignored = true;
      continue;
    }
    if (zor_tvp_getint(tag, zor_tvparser_getval(tvp), 0, INT64_MAX,
                       "a number of samples, or 0 for no limit", maxsamples)) {
      // Parsing goes on so that later tags are still examined, and a later good value does not
      // clear the failure.
      ret = -1;
    }
  }
  zor_tvparser_destroy(tvp);
  // With ignoredmsg, unknown tags and malformed text share one message and do not cause failure
  // themselves; ret is -1 only if a maxsamples value was bad.
  if (ignoredmsg && (ignored || r < 0)) {
    zor_eprintf("%s", ignoredmsg);
  } else if (r < 0) {
    zor_eprintf("error: invalid decoder options\n");
    ret = -1;
  }
  return ret;
}

int zor_codec_checksamples(int64_t width, int64_t height, int64_t numcmpts, int64_t maxsamples) {
  int64_t total;
  // Overflow is rejected even when maxsamples is 0. With a limit of 67108864, 8192 x 8192 x 1 just
  // fits, while three components give 201326592 and fail below.
  if (!zor::checked_product({width, height, numcmpts}, INT64_MAX, &total)) {
    zor_eprintf("error: image too large\n");
    return -1;
  }
  if (maxsamples > 0 && total > maxsamples) {
    zor_eprintf("error: image of %lld samples exceeds the limit of %lld (maxsamples)\n",
                static_cast<long long>(total), static_cast<long long>(maxsamples));
    return -1;
  }
  return 0;
}

int zor_codec_setprofile(zor_image_t *image, const uint8_t *data, size_t len, int numcolour) {
  // Bounds len before the cast to int below.
  if (len > INT32_MAX) {
    zor_eprintf("warning: ICC profile too large, ignored\n");
    return 0;
  }
  zor_iccprof_t *iccprof = zor_iccprof_createfrombuf(data, static_cast<int>(len));
  if (!iccprof) {
    zor_eprintf("warning: cannot load ICC profile, ignored\n");
    return 0;
  }
  zor_icchdr_t hdr;
  zor_iccprof_gethdr(iccprof, &hdr);
  const zor_iccsig_t want = numcolour == 1 ? ZOR_ICC_CS_GRAY : ZOR_ICC_CS_RGB;
  if (hdr.colorspc != want) {
    zor_iccprof_destroy(iccprof);
    zor_eprintf("warning: ICC profile for other colour channels, ignored\n");
    return 0;
  }
  zor_cmprof_t *cmprof = zor_cmprof_createfromiccprof(iccprof);
  // Released before the result is tested, so both outcomes free it.
  zor_iccprof_destroy(iccprof);
  if (!cmprof) {
    zor_eprintf("warning: unsupported ICC profile, ignored\n");
    return 0;
  }
  zor_image_setclrspc(image, numcolour == 1 ? ZOR_CLRSPC_GENGRAY : ZOR_CLRSPC_GENRGB);
  zor_image_setcmprof(image, cmprof);
  return 0;
}

int zor_codec_getprofile(const zor_image_t *image, uint8_t **data, int32_t *len) {
  const zor_cmprof_t *cmprof = zor_image_cmprof(image);
  if (!cmprof) {
    return -1;
  }
  zor_iccprof_t *iccprof = zor_iccprof_createfromcmprof(cmprof);
  if (!iccprof) {
    return -1;
  }
  zor_stream_t *s = zor_stream_memopen(nullptr, 0);
  const bool saved = s && zor_iccprof_save(iccprof, s) == 0 && zor_stream_flush(s) == 0;
  zor_iccprof_destroy(iccprof);
  int64_t n;
  // The order matters: the position after saving gives the byte count, and allocation comes last,
  // so a failure here leaves no buffer to free.
  if (!saved || (n = zor_stream_tell(s)) <= 0 || n > INT32_MAX || zor_stream_rewind(s) < 0 ||
      !(*data = static_cast<uint8_t *>(zor_malloc(static_cast<size_t>(n))))) {
    if (s) {
      zor_stream_close(s);
    }
    return -1;
  }
  *len = static_cast<int32_t>(n);
  const bool read = zor_stream_read(s, *data, *len) == *len;
  zor_stream_close(s);
  // A short read frees the buffer and nulls the pointer, so the caller owns data only on success.
  if (!read) {
    zor_free(*data);
    *data = nullptr;
    return -1;
  }
  return 0;
}

// Relies on components being stored in channel order: for RGB with alpha, indices 0 to 2 become
// colours and index 3 opacity.
void zor_codec_settypes(zor_image_t *image, int numcolour, bool alpha) {
  zor_image_setclrspc(image, numcolour == 1 ? ZOR_CLRSPC_SGRAY : ZOR_CLRSPC_SRGB);
  for (int c = 0; c < numcolour; ++c) {
    zor_image_setcmpttype(image, c, ZOR_IMAGE_CT_COLOR(c));
  }
  if (alpha) {
    zor_image_setcmpttype(image, numcolour, ZOR_IMAGE_CT_OPACITY);
  }
}
