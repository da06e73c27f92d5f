// Colour-space conversion of whole images: the colour channels of the source
// are brought onto one grid and fed row by row through a colour transform.
#include "zorvik/zor_chclrspc.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "zorvik/zor_clrspc.h"
#include "zorvik/zor_cm.h"
#include "zorvik/zor_image.h"

namespace {

struct ImageDeleter {
  void operator()(zor_image_t *image) const { zor_image_destroy(image); }
};
using ImagePtr = std::unique_ptr<zor_image_t, ImageDeleter>;

struct XformDeleter {
  void operator()(zor_cmxform_t *xform) const { zor_cmxform_destroy(xform); }
};
using XformPtr = std::unique_ptr<zor_cmxform_t, XformDeleter>;

// Replaces every component by a copy resampled onto the finest grid found
// among them, anchored at the origin.
bool homogenize(zor_image_t *image) {
  int numcmpts = zor_image_numcmpts(image);
  int32_t hstep = zor_image_cmpthstep(image, 0);
  int32_t vstep = zor_image_cmptvstep(image, 0);
  for (int i = 0; i < numcmpts; ++i) {
    // Resampling is defined only for components that start at the origin.
    if (zor_image_cmpttlx(image, i) != 0 || zor_image_cmpttly(image, i) != 0) {
      return false;
    }
    hstep = std::min(hstep, zor_image_cmpthstep(image, i));
    vstep = std::min(vstep, zor_image_cmptvstep(image, i));
  }
  for (int i = 0; i < numcmpts; ++i) {
    int type = zor_image_cmpttype(image, i);
    if (zor_image_sampcmpt(image, i, i + 1, 0, 0, hstep, vstep, zor_image_cmptsgnd(image, i),
                           zor_image_cmptprec(image, i))) {
      return false;
    }
    zor_image_setcmpttype(image, i + 1, type);
    zor_image_delcmpt(image, i);
  }
  return true;
}

}  // namespace

zor_image_t *zor_image_chclrspc(zor_image_t *image, const zor_cmprof_t *outprof, int intent) {
  const zor_cmprof_t *inprof = zor_image_cmprof(image);
  if (!inprof || zor_image_numcmpts(image) < 1) {
    return nullptr;
  }
  ImagePtr work(zor_image_copy(image));
  if (!work) {
    return nullptr;
  }
  if (!zor_image_ishomosamp(work.get()) && !homogenize(work.get())) {
    return nullptr;
  }

  // The copy's own colour-space code is unknown; the channels are those of
  // its profile.
  const int numinchans = zor_clrspc_numchans(inprof->clrspc);
  const int numoutchans = zor_clrspc_numchans(outprof->clrspc);
  std::vector<int> incmpts(numinchans);
  for (int i = 0; i < numinchans; ++i) {
    incmpts[i] = zor_image_getcmptbytype(work.get(), ZOR_IMAGE_CT_COLOR(i));
    if (incmpts[i] < 0 || zor_image_cmptsgnd(work.get(), incmpts[i])) {
      return nullptr;
    }
  }
  // The geometry is that of the first colour channel, which need not be
  // component 0 (an opacity component may come first); every channel must
  // share it.
  const int first = incmpts[0];
  const int32_t width = zor_image_cmptwidth(work.get(), first);
  const int32_t height = zor_image_cmptheight(work.get(), first);
  const int32_t hstep = zor_image_cmpthstep(work.get(), first);
  const int32_t vstep = zor_image_cmptvstep(work.get(), first);
  for (int c : incmpts) {
    if (zor_image_cmptwidth(work.get(), c) != width ||
        zor_image_cmptheight(work.get(), c) != height) {
      return nullptr;
    }
  }

  ImagePtr outimage(zor_image_create0());
  if (!outimage) {
    return nullptr;
  }
  for (int i = 0; i < numoutchans; ++i) {
    zor_image_cmptparm_t parm = {0, 0, hstep, vstep, width, height, 8, 0};
    if (zor_image_addcmpt(outimage.get(), i, &parm)) {
      return nullptr;
    }
    zor_image_setcmpttype(outimage.get(), i, ZOR_IMAGE_CT_COLOR(i));
  }
  zor_cmprof_t *profcopy = zor_cmprof_copy(outprof);
  if (!profcopy) {
    return nullptr;
  }
  zor_image_setcmprof(outimage.get(), profcopy);
  zor_image_setclrspc(outimage.get(), outprof->clrspc);

  XformPtr xform(zor_cmxform_create(inprof, outprof, nullptr, 0, intent, 0));
  if (!xform) {
    return nullptr;
  }

  // One row of every channel at a time.
  std::vector<long> inbuf(static_cast<size_t>(numinchans) * width);
  std::vector<long> outbuf(static_cast<size_t>(numoutchans) * width);
  std::vector<zor_cmcmptfmt_t> infmts(numinchans);
  std::vector<zor_cmcmptfmt_t> outfmts(numoutchans);
  for (int i = 0; i < numinchans; ++i) {
    infmts[i].buf = inbuf.data() + static_cast<size_t>(i) * width;
    infmts[i].prec = zor_image_cmptprec(work.get(), incmpts[i]);
    infmts[i].sgnd = 0;
    infmts[i].width = width;
    infmts[i].height = 1;
  }
  for (int i = 0; i < numoutchans; ++i) {
    outfmts[i].buf = outbuf.data() + static_cast<size_t>(i) * width;
    outfmts[i].prec = 8;
    outfmts[i].sgnd = 0;
    outfmts[i].width = width;
    outfmts[i].height = 1;
  }
  zor_cmpixmap_t inpixmap = {numinchans, infmts.data()};
  zor_cmpixmap_t outpixmap = {numoutchans, outfmts.data()};

  static_assert(sizeof(long) == sizeof(int64_t), "row buffers are shared with the image");
  for (int32_t y = 0; y < height; ++y) {
    for (int i = 0; i < numinchans; ++i) {
      if (zor_image_readcmpt2(work.get(), incmpts[i], 0, y, width, 1,
                              reinterpret_cast<int64_t *>(infmts[i].buf))) {
        return nullptr;
      }
    }
    if (zor_cmxform_apply(xform.get(), &inpixmap, &outpixmap)) {
      return nullptr;
    }
    for (int i = 0; i < numoutchans; ++i) {
      if (zor_image_writecmpt2(outimage.get(), i, 0, y, width, 1,
                               reinterpret_cast<const int64_t *>(outfmts[i].buf))) {
        return nullptr;
      }
    }
  }
  return outimage.release();
}
