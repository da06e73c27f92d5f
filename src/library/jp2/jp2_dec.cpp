// JP2 decoding: the boxes up to the code stream, the code stream itself, and
// the reconciliation of the decoded image with the header boxes.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/zor_checked.h"
#include "jp2/jp2_cod.h"
#include "jpc/jpc_cod.h"
#include "jpc/jpc_dec.h"
#include "zorvik/zor_clrspc.h"
#include "zorvik/zor_cm.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_icc.h"
#include "zorvik/zor_malloc.h"
#include "zorvik/zor_tvp.h"

namespace {

struct jp2_dec_t {
  jp2_box_t *pclr;
  jp2_box_t *cdef;
  jp2_box_t *ihdr;
  jp2_box_t *bpcc;
  jp2_box_t *cmap;
  jp2_box_t *colr;
  zor_image_t *image;
  int numchans;
  // Component of each channel; -1 for a channel that no supported mapping
  // reaches.
  int *chantocmpt;
};

jp2_dec_t *jp2_dec_create() {
  return static_cast<jp2_dec_t *>(zor_calloc(1, sizeof(jp2_dec_t)));
}

void jp2_dec_destroy(jp2_dec_t *dec) {
  jp2_box_destroy(dec->pclr);
  jp2_box_destroy(dec->cdef);
  jp2_box_destroy(dec->ihdr);
  jp2_box_destroy(dec->bpcc);
  jp2_box_destroy(dec->cmap);
  jp2_box_destroy(dec->colr);
  if (dec->image) {
    zor_image_destroy(dec->image);
  }
  zor_free(dec->chantocmpt);
  zor_free(dec);
}

struct DecDeleter {
  void operator()(jp2_dec_t *dec) const { jp2_dec_destroy(dec); }
};
struct BoxDeleter {
  void operator()(jp2_box_t *box) const { jp2_box_destroy(box); }
};
using BoxPtr = std::unique_ptr<jp2_box_t, BoxDeleter>;

int cmpt_dtype(const zor_image_t *image, int cmptno) {
  return ZOR_IMAGE_CDT_SETSGND(zor_image_cmptsgnd(image, cmptno)) |
         ZOR_IMAGE_CDT_SETPREC(zor_image_cmptprec(image, cmptno));
}

// Reads the boxes up to the code stream, keeping the first of each type the
// header needs; the stream is left at the code stream. -1 on failure.
int read_header(jp2_dec_t *dec, zor_stream_t *in) {
  BoxPtr box(jp2_box_get(in));
  if (!box) {
    zor_eprintf("error: cannot get box\n");
    return -1;
  }
  if (box->type != JP2_BOX_JP) {
    zor_eprintf("error: expecting signature box\n");
    return -1;
  }
  if (box->data.jp.magic != JP2_JP_MAGIC) {
    zor_eprintf("incorrect magic number\n");
    return -1;
  }
  box.reset(jp2_box_get(in));
  if (!box) {
    return -1;
  }
  if (box->type != JP2_BOX_FTYP) {
    zor_eprintf("expecting file type box\n");
    return -1;
  }

  bool found = false;
  while ((box.reset(jp2_box_get(in)), box)) {
    if (zor_getdbglevel() > 0) {
      zor_eprintf("box type %s\n", box->info->name);
    }
    jp2_box_t **slot = nullptr;
    switch (box->type) {
      case JP2_BOX_JP2C:
        found = true;
        break;
      case JP2_BOX_BPCC:
        slot = &dec->bpcc;
        break;
      case JP2_BOX_CDEF:
        slot = &dec->cdef;
        break;
      case JP2_BOX_CMAP:
        slot = &dec->cmap;
        break;
      case JP2_BOX_COLR:
        slot = &dec->colr;
        break;
      case JP2_BOX_IHDR:
        slot = &dec->ihdr;
        break;
      case JP2_BOX_PCLR:
        slot = &dec->pclr;
        break;
      default:
        break;
    }
    if (found) {
      break;
    }
    if (slot && !*slot) {
      *slot = box.release();
    }
  }
  if (!found) {
    zor_eprintf("error: no code stream found\n");
    return -1;
  }
  return 0;
}

// Warns where the decoded components disagree with the header's bit depths.
void check_data_types(const jp2_dec_t *dec) {
  const zor_image_t *image = dec->image;
  const int numcmpts = zor_image_numcmpts(image);
  const int dtype0 = cmpt_dtype(image, 0);
  bool same = true;
  for (int i = 1; i < numcmpts; ++i) {
    same = same && cmpt_dtype(image, i) == dtype0;
  }
  const int bpc = dec->ihdr->data.ihdr.bpc;
  if ((same && bpc != ((dtype0 & 0x80) | ((dtype0 & 0x7f) - 1))) ||
      (!same && bpc != JP2_IHDR_BPCNULL)) {
    zor_eprintf("warning: component data type mismatch\n");
  }
  if (dec->bpcc) {
    const jp2_bpcc_t &bpcc = dec->bpcc->data.bpcc;
    if (bpcc.numcmpts != static_cast<uint32_t>(numcmpts)) {
      zor_eprintf("warning: number of components mismatch\n");
    }
    if (same) {
      zor_eprintf("warning: superfluous BPCC box\n");
    } else {
      for (int i = 0; i < numcmpts && static_cast<uint32_t>(i) < bpcc.numcmpts; ++i) {
        const int b = bpcc.bpcs[i];
        if (cmpt_dtype(image, i) != ((b & 0x80) | ((b + 1) & 0x7f))) {
          zor_eprintf("warning: component data type mismatch\n");
        }
      }
    }
  }
}

// Sets the colour space, and for an embedded ICC profile the colour profile.
int apply_colour(jp2_dec_t *dec) {
  const jp2_colr_t &colr = dec->colr->data.colr;
  switch (colr.method) {
    case JP2_COLR_METHOD_ENUMCS:
      zor_image_setclrspc(dec->image, jp2_getcs(&colr));
      return 0;
    case JP2_COLR_METHOD_ICC: {
      zor_iccprof_t *iccprof = zor_iccprof_createfrombuf(colr.iccp, colr.iccplen);
      if (!iccprof) {
        zor_eprintf("error: cannot load ICC profile\n");
        return -1;
      }
      zor_icchdr_t hdr;
      zor_iccprof_gethdr(iccprof, &hdr);
      if (zor_getdbglevel() > 0) {
        zor_eprintf("ICC Profile CS %08x\n", static_cast<unsigned>(hdr.colorspc));
      }
      zor_image_setclrspc(dec->image, fromiccpcs(hdr.colorspc));
      zor_cmprof_t *cmprof = zor_cmprof_createfromiccprof(iccprof);
      zor_iccprof_destroy(iccprof);
      if (!cmprof) {
        zor_eprintf("error: unsupported ICC profile\n");
        return -1;
      }
      zor_image_setcmprof(dec->image, cmprof);
      return 0;
    }
    default:
      return 0;
  }
}

// The code-stream decoder's sample budget ("maxsamples", 0: none), which
// palette expansion must respect as well: a tiny index image could otherwise
// grow by up to 255 full-size components of 32-bit values. The code-stream
// decoder has already reported anything wrong with the options.
int64_t sample_budget(const char *optstr) {
  int64_t budget = JPC_DEC_DEFMAXSAMPLES;
  zor_tvparser_t *tvp = zor_tvparser_create(optstr ? optstr : "");
  if (!tvp) {
    return budget;
  }
  while (zor_tvparser_next(tvp) == 0) {
    if (!strcmp(zor_tvparser_gettag(tvp), "maxsamples")) {
      budget = strtoll(zor_tvparser_getval(tvp), nullptr, 10);
    }
  }
  zor_tvparser_destroy(tvp);
  return budget;
}

int64_t cmpt_samples(const zor_image_t *image, int cmptno) {
  return int64_t{zor_image_cmptwidth(image, cmptno)} * zor_image_cmptheight(image, cmptno);
}

// Maps channels to components, expanding palette columns into new
// components.
int map_channels(jp2_dec_t *dec, int64_t maxsamples) {
  zor_image_t *image = dec->image;
  const int numcmpts = zor_image_numcmpts(image);
  const jp2_cmap_t *cmap = dec->cmap ? &dec->cmap->data.cmap : nullptr;
  const jp2_pclr_t *pclr = dec->pclr ? &dec->pclr->data.pclr : nullptr;
  dec->numchans = cmap ? static_cast<int>(cmap->numchans) : numcmpts;

  if (cmap) {
    // Each palette-mapped channel adds a full-size component, so their number
    // is held to the palette's columns (at most 255), whatever the box claims.
    int numpalchans = 0;
    // Saturates rather than wraps: only the comparison with the budget counts.
    int64_t total = 0;
    auto add = [&total](int64_t n) {
      if (!zor::checked_add(total, n, &total)) {
        total = INT64_MAX;
      }
    };
    for (int i = 0; i < numcmpts; ++i) {
      add(cmpt_samples(image, i));
    }
    for (uint32_t i = 0; i < cmap->numchans; ++i) {
      const jp2_cmapent_t &ent = cmap->ents[i];
      if (ent.cmptno >= numcmpts) {
        zor_eprintf("error: invalid component number in CMAP box\n");
        return -1;
      }
      if (ent.map == JP2_MAP_PALETTE &&
          (ent.pcol >= pclr->numchans || ++numpalchans > pclr->numchans)) {
        zor_eprintf("error: invalid CMAP LUT index\n");
        return -1;
      }
      if (ent.map == JP2_MAP_PALETTE) {
        add(cmpt_samples(image, ent.cmptno));
      }
    }
    if (maxsamples > 0 && total > maxsamples) {
      zor_eprintf(
          "error: palette expansion to %lld samples exceeds the limit of %lld (maxsamples)\n",
          static_cast<long long>(total), static_cast<long long>(maxsamples));
      return -1;
    }
  }

  if (dec->numchans > 0 &&
      !(dec->chantocmpt = static_cast<int *>(zor_malloc(sizeof(int) * dec->numchans)))) {
    zor_eprintf("error: no memory\n");
    return -1;
  }
  if (!cmap) {
    for (int i = 0; i < dec->numchans; ++i) {
      dec->chantocmpt[i] = i;
    }
    return 0;
  }
  std::vector<int32_t> table(pclr ? pclr->numlutents : 0);
  for (int i = 0; i < dec->numchans; ++i) {
    const jp2_cmapent_t &ent = cmap->ents[i];
    switch (ent.map) {
      case JP2_MAP_DIRECT:
        dec->chantocmpt[i] = ent.cmptno;
        break;
      case JP2_MAP_PALETTE: {
        for (int k = 0; k < pclr->numlutents; ++k) {
          table[k] = pclr->lutdata[k * pclr->numchans + ent.pcol];
        }
        const int b = pclr->bpc[ent.pcol];
        const int dtype =
            ZOR_IMAGE_CDT_SETSGND(JP2_BPC_SGND(b)) | ZOR_IMAGE_CDT_SETPREC(JP2_BPC_PREC(b));
        const int newcmptno = zor_image_numcmpts(image);
        if (zor_image_depalettize(image, ent.cmptno, pclr->numlutents, table.data(), dtype,
                                  newcmptno)) {
          zor_eprintf("error: cannot expand palette\n");
          return -1;
        }
        dec->chantocmpt[i] = newcmptno;
        break;
      }
      default:
        // A mapping this decoder does not know gives its channel no
        // component.
        dec->chantocmpt[i] = -1;
        break;
    }
  }
  return 0;
}

void set_channel_types(jp2_dec_t *dec) {
  zor_image_t *image = dec->image;
  for (int i = 0; i < zor_image_numcmpts(image); ++i) {
    zor_image_setcmpttype(image, i, ZOR_IMAGE_CT_UNKNOWN);
  }
  if (dec->cdef) {
    const jp2_cdef_t &cdef = dec->cdef->data.cdef;
    for (uint32_t i = 0; i < cdef.numchans && static_cast<int>(i) < dec->numchans; ++i) {
      const jp2_cdefchan_t &ent = cdef.ents[i];
      if (ent.channo >= dec->numchans || dec->chantocmpt[ent.channo] < 0) {
        continue;
      }
      zor_image_setcmpttype(image, dec->chantocmpt[ent.channo], jp2_getct(ent.type, ent.assoc));
    }
  } else {
    for (int i = 0; i < dec->numchans; ++i) {
      if (dec->chantocmpt[i] >= 0) {
        zor_image_setcmpttype(image, dec->chantocmpt[i], jp2_getct(JP2_CHTYPE_COLOR, i + 1));
      }
    }
  }
  // Palette indices, components no channel reaches and channels of an
  // unsupported kind go.
  for (int i = zor_image_numcmpts(image) - 1; i >= 0; --i) {
    if (zor_image_cmpttype(image, i) == ZOR_IMAGE_CT_UNKNOWN) {
      zor_image_delcmpt(image, i);
    }
  }
}

}  // namespace

extern "C" {

int jp2_validate(zor_stream_t *in) {
  unsigned char buf[16];
  int n = 0;
  while (n < 16) {
    const int c = zor_stream_getc(in);
    if (c == EOF) {
      break;
    }
    buf[n++] = static_cast<unsigned char>(c);
  }
  for (int i = n - 1; i >= 0; --i) {
    if (zor_stream_ungetc(in, buf[i]) == EOF) {
      return -1;
    }
  }
  if (n < 16) {
    return -1;
  }
  const uint32_t type = (uint32_t{buf[4]} << 24) | (uint32_t{buf[5]} << 16) |
                        (uint32_t{buf[6]} << 8) | uint32_t{buf[7]};
  return type == JP2_BOX_JP ? 0 : -1;
}

zor_image_t *jp2_decode(zor_stream_t *in, const char *optstr) {
  std::unique_ptr<jp2_dec_t, DecDeleter> dec(jp2_dec_create());
  if (!dec || read_header(dec.get(), in)) {
    return nullptr;
  }
  if (!(dec->image = jpc_decode(in, optstr))) {
    zor_eprintf("error: cannot decode code stream\n");
    return nullptr;
  }
  zor_image_t *image = dec->image;
  if (!dec->ihdr) {
    zor_eprintf("error: missing IHDR box\n");
    return nullptr;
  }
  if (dec->ihdr->data.ihdr.numcmpts != zor_image_numcmpts(image)) {
    zor_eprintf("warning: number of components mismatch\n");
  }
  if (zor_image_numcmpts(image) < 1) {
    zor_eprintf("error: no components\n");
    return nullptr;
  }
  check_data_types(dec.get());
  if (dec->ihdr->data.ihdr.comptype != JP2_IHDR_COMPTYPE) {
    zor_eprintf("error: unsupported compression type\n");
    return nullptr;
  }
  if (!dec->colr) {
    zor_eprintf("error: no COLR box\n");
    return nullptr;
  }
  if (apply_colour(dec.get())) {
    return nullptr;
  }
  if (dec->cmap && !dec->pclr) {
    zor_eprintf("warning: missing PCLR box or superfluous CMAP box\n");
    jp2_box_destroy(dec->cmap);
    dec->cmap = nullptr;
  }
  if (dec->pclr && !dec->cmap) {
    zor_eprintf("warning: missing CMAP box or superfluous PCLR box\n");
    jp2_box_destroy(dec->pclr);
    dec->pclr = nullptr;
  }
  if (map_channels(dec.get(), sample_budget(optstr))) {
    return nullptr;
  }
  set_channel_types(dec.get());
  if (zor_image_numcmpts(image) < 1) {
    zor_eprintf("error: no components\n");
    return nullptr;
  }
  dec->image = nullptr;
  return image;
}

}  // extern "C"
