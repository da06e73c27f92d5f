// JP2 encoding: signature, file type and header boxes around the code stream
// that the code-stream encoder writes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jp2/jp2_cod.h"
#include "jpc/jpc_enc.h"
#include "zorvik/zor_clrspc.h"
#include "zorvik/zor_cm.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_icc.h"
#include "zorvik/zor_malloc.h"

namespace {

struct BoxDeleter {
  void operator()(jp2_box_t *box) const { jp2_box_destroy(box); }
};
using BoxPtr = std::unique_ptr<jp2_box_t, BoxDeleter>;

struct StreamCloser {
  void operator()(zor_stream_t *stream) const { zor_stream_close(stream); }
};
using StreamPtr = std::unique_ptr<zor_stream_t, StreamCloser>;

// The most components a code stream can have.
constexpr int kMaxCmpts = 16384;

uint8_t bpc_byte(const zor_image_t *image, int cmptno) {
  return static_cast<uint8_t>(
      JP2_BPC_MAKE(zor_image_cmptsgnd(image, cmptno) != 0, zor_image_cmptprec(image, cmptno)));
}

bool same_data_type(const zor_image_t *image) {
  for (int i = 1; i < zor_image_numcmpts(image); ++i) {
    if (zor_image_cmptprec(image, i) != zor_image_cmptprec(image, 0) ||
        (zor_image_cmptsgnd(image, i) != 0) != (zor_image_cmptsgnd(image, 0) != 0)) {
      return false;
    }
  }
  return true;
}

// How the header describes the image's colours.
struct ColourPlan {
  // The enumerated colour space written, or ZOR_CLRSPC_UNKNOWN for the
  // image's own ICC profile.
  int enumcs;
  // The colour space the channel definitions are read against.
  int clrspc;
  // The image's colour space is not what the header states (ihdr UnkC).
  bool unknown;
  // Colour channels of that space: 1 or 3.
  int numchans;
};

int family_channels(int clrspc) {
  switch (zor_clrspc_fam(clrspc)) {
    case ZOR_CLRSPC_FAM_GRAY:
      return 1;
    case ZOR_CLRSPC_FAM_RGB:
    case ZOR_CLRSPC_FAM_YCBCR:
      return 3;
    default:
      return 0;
  }
}

int specific_space(int family) {
  switch (family) {
    case ZOR_CLRSPC_FAM_GRAY:
      return ZOR_CLRSPC_SGRAY;
    case ZOR_CLRSPC_FAM_RGB:
      return ZOR_CLRSPC_SRGB;
    default:
      return ZOR_CLRSPC_SYCBCR;
  }
}

int count_non_opacity(const zor_image_t *image) {
  int n = 0;
  for (int i = 0; i < zor_image_numcmpts(image); ++i) {
    n += zor_image_cmpttype(image, i) != ZOR_IMAGE_CT_OPACITY;
  }
  return n;
}

// The three enumerated spaces are written as such and a colour profile of a
// grey, RGB or YCbCr family as ICC data. A space of those families without a
// profile is written as the family's enumerated space, and a space JP2
// cannot name at all (MIF images, for one) as sRGB for three channels or
// more and greyscale otherwise, the further channels left unspecified: in
// both cases the header says that the colour space is not known, and every
// component is still kept.
ColourPlan plan_colour(const zor_image_t *image) {
  const int clrspc = zor_image_clrspc(image);
  const int numchans = family_channels(clrspc);
  if (clrspc == ZOR_CLRSPC_SGRAY || clrspc == ZOR_CLRSPC_SRGB || clrspc == ZOR_CLRSPC_SYCBCR) {
    return {clrspc, clrspc, false, numchans};
  }
  if (numchans > 0 && zor_image_cmprof(image)) {
    return {ZOR_CLRSPC_UNKNOWN, clrspc, false, numchans};
  }
  if (numchans > 0) {
    const int cs = specific_space(zor_clrspc_fam(clrspc));
    return {cs, cs, true, numchans};
  }
  const int cs = count_non_opacity(image) >= 3 ? ZOR_CLRSPC_SRGB : ZOR_CLRSPC_SGRAY;
  return {cs, cs, true, family_channels(cs)};
}

// The type each component is described by. In a colour space the image
// itself does not know, component types say nothing of colour: the
// components that are not opacities become the colour channels in order,
// and any beyond those are unspecified.
std::vector<int> cmpt_types(const zor_image_t *image, const ColourPlan &plan) {
  const int numcmpts = zor_image_numcmpts(image);
  std::vector<int> types(static_cast<size_t>(numcmpts));
  const bool relabel = family_channels(zor_image_clrspc(image)) == 0;
  int next = 0;
  for (int i = 0; i < numcmpts; ++i) {
    const int type = zor_image_cmpttype(image, i);
    if (!relabel || type == ZOR_IMAGE_CT_OPACITY) {
      types[i] = type;
    } else {
      types[i] = next < plan.numchans ? ZOR_IMAGE_CT_COLOR(next++) : ZOR_IMAGE_CT_UNKNOWN;
    }
  }
  return types;
}

// Without a channel definition a reader takes component i as colour channel
// i and nothing else, so one is written unless that is exactly the image:
// the family's channels, in order, and no further component.
bool needs_cdef(const std::vector<int> &types, int numchans) {
  if (static_cast<int>(types.size()) != numchans) {
    return true;
  }
  for (int i = 0; i < numchans; ++i) {
    if (types[i] != ZOR_IMAGE_CT_COLOR(i)) {
      return true;
    }
  }
  return false;
}

int put_colr(const zor_image_t *image, const ColourPlan &plan, zor_stream_t *out) {
  BoxPtr box(jp2_box_create(JP2_BOX_COLR));
  if (!box) {
    return -1;
  }
  jp2_colr_t *colr = &box->data.colr;
  colr->pri = JP2_COLR_PRI;
  colr->approx = 0;
  if (!zor_clrspc_isunknown(plan.enumcs)) {
    colr->method = JP2_COLR_METHOD_ENUMCS;
    colr->csid = static_cast<uint32_t>(clrspctojp2(plan.enumcs));
  } else {
    colr->method = JP2_COLR_METHOD_ICC;
    zor_iccprof_t *iccprof = zor_iccprof_createfromcmprof(zor_image_cmprof(image));
    if (!iccprof) {
      zor_eprintf("error: cannot copy the image's ICC profile\n");
      return -1;
    }
    StreamPtr iccstream(zor_stream_memopen(nullptr, 0));
    const bool saved = iccstream && zor_iccprof_save(iccprof, iccstream.get()) == 0;
    zor_iccprof_destroy(iccprof);
    if (!saved) {
      zor_eprintf("error: cannot write the image's ICC profile\n");
      return -1;
    }
    const int64_t len = zor_stream_tell(iccstream.get());
    if (len <= 0 || len > INT32_MAX || zor_stream_rewind(iccstream.get()) < 0 ||
        !(colr->iccp = static_cast<uint8_t *>(zor_malloc(static_cast<size_t>(len))))) {
      zor_eprintf("error: cannot write the image's ICC profile\n");
      return -1;
    }
    colr->iccplen = static_cast<int32_t>(len);
    if (zor_stream_read(iccstream.get(), colr->iccp, colr->iccplen) != colr->iccplen) {
      return -1;
    }
  }
  return jp2_box_put(box.get(), out);
}

int put_bpcc(const zor_image_t *image, zor_stream_t *out) {
  BoxPtr box(jp2_box_create(JP2_BOX_BPCC));
  const int numcmpts = zor_image_numcmpts(image);
  if (!box || !(box->data.bpcc.bpcs = static_cast<uint8_t *>(zor_malloc(numcmpts)))) {
    return -1;
  }
  box->data.bpcc.numcmpts = static_cast<uint32_t>(numcmpts);
  for (int i = 0; i < numcmpts; ++i) {
    box->data.bpcc.bpcs[i] = bpc_byte(image, i);
  }
  return jp2_box_put(box.get(), out);
}

int put_cdef(const std::vector<int> &types, int clrspc, zor_stream_t *out) {
  BoxPtr box(jp2_box_create(JP2_BOX_CDEF));
  if (!box) {
    return -1;
  }
  jp2_cdef_t *cdef = &box->data.cdef;
  const size_t numcmpts = types.size();
  if (!(cdef->ents =
            static_cast<jp2_cdefchan_t *>(zor_malloc(sizeof(jp2_cdefchan_t) * numcmpts)))) {
    return -1;
  }
  cdef->numchans = static_cast<uint32_t>(numcmpts);
  for (size_t i = 0; i < numcmpts; ++i) {
    const int typeasoc = jp2_gettypeasoc(clrspc, types[i]);
    cdef->ents[i].channo = static_cast<uint16_t>(i);
    cdef->ents[i].type = static_cast<uint16_t>((typeasoc >> 16) & 0xffff);
    // All 16 bits: 0xffff is "no association".
    cdef->ents[i].assoc = static_cast<uint16_t>(typeasoc & 0xffff);
  }
  return jp2_box_put(box.get(), out);
}

// The contents of the JP2 header box.
int put_header(const zor_image_t *image, zor_stream_t *out) {
  const bool same = same_data_type(image);
  const ColourPlan plan = plan_colour(image);
  BoxPtr ihdr(jp2_box_create(JP2_BOX_IHDR));
  if (!ihdr) {
    return -1;
  }
  jp2_ihdr_t *h = &ihdr->data.ihdr;
  h->width = static_cast<uint32_t>(zor_image_width(image));
  h->height = static_cast<uint32_t>(zor_image_height(image));
  h->numcmpts = static_cast<uint16_t>(zor_image_numcmpts(image));
  h->bpc = same ? bpc_byte(image, 0) : JP2_IHDR_BPCNULL;
  h->comptype = JP2_IHDR_COMPTYPE;
  h->csunk = plan.unknown ? 1 : 0;
  h->ipr = 0;
  if (jp2_box_put(ihdr.get(), out)) {
    return -1;
  }
  if (!same && put_bpcc(image, out)) {
    return -1;
  }
  if (put_colr(image, plan, out)) {
    return -1;
  }
  const std::vector<int> types = cmpt_types(image, plan);
  if (needs_cdef(types, plan.numchans) && put_cdef(types, plan.clrspc, out)) {
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" int jp2_encode(zor_image_t *image, zor_stream_t *out, const char *optstr) {
  const int numcmpts = zor_image_numcmpts(image);
  if (numcmpts < 1 || numcmpts > kMaxCmpts) {
    zor_eprintf("error: a JP2 file holds 1 to %d components, not %d\n", kMaxCmpts, numcmpts);
    return -1;
  }

  BoxPtr box(jp2_box_create(JP2_BOX_JP));
  if (!box) {
    return -1;
  }
  box->data.jp.magic = JP2_JP_MAGIC;
  if (jp2_box_put(box.get(), out)) {
    return -1;
  }

  box.reset(jp2_box_create(JP2_BOX_FTYP));
  if (!box) {
    return -1;
  }
  jp2_ftyp_t *ftyp = &box->data.ftyp;
  ftyp->majver = JP2_FTYP_MAJVER;
  ftyp->minver = JP2_FTYP_MINVER;
  ftyp->numcompatcodes = 1;
  ftyp->compatcodes[0] = JP2_FTYP_COMPATCODE;
  if (jp2_box_put(box.get(), out)) {
    return -1;
  }

  // The header box's length is known once its contents are assembled.
  StreamPtr hdr(zor_stream_memopen(nullptr, 0));
  if (!hdr || put_header(image, hdr.get())) {
    return -1;
  }
  const int64_t hdrlen = zor_stream_tell(hdr.get());
  if (hdrlen < 0 || hdrlen > int64_t{0xffffffffu} - JP2_BOX_HDRLEN(0) ||
      zor_stream_rewind(hdr.get()) < 0) {
    return -1;
  }
  box.reset(jp2_box_create(JP2_BOX_JP2H));
  if (!box) {
    return -1;
  }
  box->len = static_cast<uint32_t>(hdrlen + JP2_BOX_HDRLEN(0));
  if (jp2_box_put(box.get(), out) ||
      zor_stream_copy(out, hdr.get(), static_cast<int32_t>(hdrlen))) {
    return -1;
  }
  hdr.reset();

  // The code stream runs to the end of the file.
  box.reset(jp2_box_create(JP2_BOX_JP2C));
  if (!box) {
    return -1;
  }
  box->len = 0;
  if (jp2_box_put(box.get(), out)) {
    return -1;
  }
  box.reset();

  // Rate control counts the bytes the wrapping has taken. The option text is
  // built to its full length, however long the caller's options are.
  std::string opts = optstr ? optstr : "";
  opts += "\n_jp2overhead=" + std::to_string(out->rwcnt_) + "\n";
  return jpc_encode(image, out, opts.c_str()) ? -1 : 0;
}
