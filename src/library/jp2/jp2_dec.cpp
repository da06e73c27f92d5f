// JP2 decoding: the boxes up to the code stream, the code stream itself, and
// the reconciliation of the decoded image with the header boxes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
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
  // The first enumerated colour specification when the first colour box is
  // not one: the label to fall back on when an embedded profile is unusable.
  jp2_box_t *enumcolr;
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
  jp2_box_destroy(dec->enumcolr);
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
    } else if (slot == &dec->colr && !dec->enumcolr &&
               box->data.colr.method == JP2_COLR_METHOD_ENUMCS &&
               dec->colr->data.colr.method != JP2_COLR_METHOD_ENUMCS) {
      dec->enumcolr = box.release();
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

// Whether a colour space of numchans channels describes the image's colour
// channels: as many of them, or, when no channel definitions tell colour
// channels from extra ones, at most as many.
bool fits(const jp2_dec_t *dec, int numchans, int numcolour) {
  return numchans == numcolour || (!dec->cdef && numchans < numcolour);
}

// Colour space for an image whose embedded profile cannot be used: the
// file's enumerated colour specification when it has one; else the family
// the profile names, when it fits the colour channels; else the family of
// that many channels.
int fallback_clrspc(const jp2_dec_t *dec, int numcolour, zor_iccsig_t iccspace) {
  if (dec->enumcolr) {
    const int clrspc = jp2_getcs(&dec->enumcolr->data.colr);
    if (!zor_clrspc_isunknown(clrspc)) {
      return clrspc;
    }
  }
  const int fromicc = fromiccpcs(iccspace);
  if (!zor_clrspc_isunknown(fromicc) && fits(dec, zor_clrspc_numchans(fromicc), numcolour)) {
    return fromicc;
  }
  return numcolour >= 3 ? ZOR_CLRSPC_GENRGB : ZOR_CLRSPC_GENGRAY;
}

// Sets the colour space, and for an embedded ICC profile the colour profile.
// A profile that cannot be read or used costs the image its profile, never
// its samples.
void apply_colour(jp2_dec_t *dec, int numcolour) {
  const jp2_colr_t &colr = dec->colr->data.colr;
  switch (colr.method) {
    case JP2_COLR_METHOD_ENUMCS:
      zor_image_setclrspc(dec->image, jp2_getcs(&colr));
      return;
    case JP2_COLR_METHOD_ICC: {
      zor_iccprof_t *iccprof = zor_iccprof_createfrombuf(colr.iccp, colr.iccplen);
      if (!iccprof) {
        zor_eprintf("warning: cannot load ICC profile; decoding without it\n");
        zor_image_setclrspc(dec->image, fallback_clrspc(dec, numcolour, 0));
        return;
      }
      zor_icchdr_t hdr;
      zor_iccprof_gethdr(iccprof, &hdr);
      if (zor_getdbglevel() > 0) {
        zor_eprintf("ICC Profile CS %08x\n", static_cast<unsigned>(hdr.colorspc));
      }
      zor_cmprof_t *cmprof = zor_cmprof_createfromiccprof(iccprof);
      zor_iccprof_destroy(iccprof);
      if (!cmprof) {
        char sig[5];
        zor_eprintf("warning: unsupported ICC profile (%s data); decoding without it\n",
                    zor_iccsigtostr(hdr.colorspc, sig));
        zor_image_setclrspc(dec->image, fallback_clrspc(dec, numcolour, hdr.colorspc));
        return;
      }
      // A transform through a profile of another channel count could only
      // fail later, on every conversion.
      if (numcolour > 0 && !fits(dec, cmprof->numchans, numcolour)) {
        zor_eprintf(
            "warning: ICC profile of %d channels for %d colour channels; decoding without it\n",
            cmprof->numchans, numcolour);
        zor_cmprof_destroy(cmprof);
        zor_image_setclrspc(dec->image, fallback_clrspc(dec, numcolour, 0));
        return;
      }
      zor_image_setclrspc(dec->image, fromiccpcs(hdr.colorspc));
      zor_image_setcmprof(dec->image, cmprof);
      return;
    }
    default:
      return;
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
    // A component that carries two channels is copied for the second.
    std::vector<char> direct(static_cast<size_t>(numcmpts), 0);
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
      if (ent.map == JP2_MAP_PALETTE ||
          (ent.map == JP2_MAP_DIRECT && std::exchange(direct[ent.cmptno], 1))) {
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

// What a channel is to the image: a colour channel (of number slot once
// known), an opacity, or an extra channel of no colour meaning.
enum class Role { kColour, kOpacity, kExtra };

struct Channel {
  int cmptno;  // the component that carries it; -1 for none
  Role role;
  int slot;  // colour channels: the colour channel number, -1 until assigned
};

// Each channel's definition: the first entry of the channel-definition box
// for it, or, without that box, colour channel i for channel i. A channel the
// box leaves out has no meaning the box gives, so it is an extra channel.
std::vector<Channel> read_channels(const jp2_dec_t *dec) {
  std::vector<const jp2_cdefchan_t *> def(dec->numchans, nullptr);
  if (dec->cdef) {
    const jp2_cdef_t &cdef = dec->cdef->data.cdef;
    for (uint32_t i = 0; i < cdef.numchans; ++i) {
      const jp2_cdefchan_t &ent = cdef.ents[i];
      if (ent.channo < dec->numchans && !def[ent.channo]) {
        def[ent.channo] = &ent;
      }
    }
  }
  std::vector<Channel> chans(dec->numchans);
  for (int i = 0; i < dec->numchans; ++i) {
    int type = JP2_CHTYPE_COLOR;
    int assoc = i + 1;
    if (dec->cdef) {
      type = def[i] ? def[i]->type : JP2_CHTYPE_UNSPEC;
      assoc = def[i] ? def[i]->assoc : JP2_CHASSOC_NONE;
    }
    Channel &ch = chans[i];
    ch.cmptno = dec->chantocmpt[i];
    ch.slot = -1;
    const int ct = jp2_getct(type, assoc);
    if (type == JP2_CHTYPE_OPACITY || type == JP2_CHTYPE_PREMULT) {
      // The image model has one opacity type: an opacity for one colour
      // channel and a premultiplied one are opacities too.
      ch.role = Role::kOpacity;
    } else if (type == JP2_CHTYPE_COLOR) {
      // Associated with the whole image (0), with nothing (0xffff) or with a
      // channel number the model cannot hold: the slot is assigned later.
      ch.role = Role::kColour;
      ch.slot = ct == ZOR_IMAGE_CT_UNKNOWN ? -1 : ct;
    } else {
      ch.role = Role::kExtra;
    }
  }
  return chans;
}

int count_colour(const std::vector<Channel> &chans) {
  int n = 0;
  for (const Channel &ch : chans) {
    n += ch.cmptno >= 0 && ch.role == Role::kColour;
  }
  return n;
}

// Colour channels the colour space has; for a space the model does not know,
// as many as the file defines.
int colour_slots(int clrspc, int numcolour) {
  switch (zor_clrspc_fam(clrspc)) {
    case ZOR_CLRSPC_FAM_GRAY:
      return 1;
    case ZOR_CLRSPC_FAM_RGB:
    case ZOR_CLRSPC_FAM_YCBCR:
    case ZOR_CLRSPC_FAM_XYZ:
    case ZOR_CLRSPC_FAM_LAB:
      return 3;
    default:
      return numcolour;
  }
}

// Colour channels without a number of their own take, in channel order, the
// colour space's channels that no other channel names; once those run out
// they are extra channels.
void assign_slots(std::vector<Channel> &chans, int numslots) {
  std::vector<char> taken(static_cast<size_t>(numslots), 0);
  for (const Channel &ch : chans) {
    if (ch.cmptno >= 0 && ch.role == Role::kColour && ch.slot >= 0 && ch.slot < numslots) {
      taken[ch.slot] = 1;
    }
  }
  int next = 0;
  for (Channel &ch : chans) {
    if (ch.cmptno < 0 || ch.role != Role::kColour || ch.slot >= 0) {
      continue;
    }
    while (next < numslots && taken[next]) {
      ++next;
    }
    if (next < numslots) {
      ch.slot = next;
      taken[next] = 1;
    } else {
      ch.role = Role::kExtra;
    }
  }
}

// Makes the image's components the channels, in order: the colour channels
// by number, then the others in channel order. A component that carries two
// channels is copied for the second; components no channel reaches (palette
// indices) go. -1 when memory runs out.
int arrange_channels(jp2_dec_t *dec, const std::vector<Channel> &chans) {
  zor_image_t *image = dec->image;
  struct Out {
    int cmptno;
    int type;
    int slot;
  };
  std::vector<Out> out;
  for (const Channel &ch : chans) {
    if (ch.cmptno < 0) {
      continue;
    }
    switch (ch.role) {
      case Role::kColour:
        out.push_back({ch.cmptno, ZOR_IMAGE_CT_COLOR(ch.slot), ch.slot});
        break;
      case Role::kOpacity:
        out.push_back({ch.cmptno, ZOR_IMAGE_CT_OPACITY, INT32_MAX});
        break;
      case Role::kExtra:
        out.push_back({ch.cmptno, ZOR_IMAGE_CT_UNKNOWN, INT32_MAX});
        break;
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Out &a, const Out &b) { return a.slot < b.slot; });

  const int numcmpts = zor_image_numcmpts(image);
  std::vector<char> used(static_cast<size_t>(numcmpts), 0);
  for (Out &o : out) {
    if (o.cmptno < numcmpts && !used[o.cmptno]) {
      used[o.cmptno] = 1;
      continue;
    }
    if (zor_image_copycmpt(image, -1, image, o.cmptno)) {
      zor_eprintf("error: no memory\n");
      return -1;
    }
    o.cmptno = zor_image_numcmpts(image) - 1;
  }
  for (const Out &o : out) {
    zor_image_setcmpttype(image, o.cmptno, o.type);
  }
  // Every component left after the deletions carries exactly one channel;
  // index[c] is where component c then stands.
  std::vector<int> index(static_cast<size_t>(zor_image_numcmpts(image)), -1);
  for (int c = zor_image_numcmpts(image) - 1; c >= 0; --c) {
    if (c < numcmpts && !used[c]) {
      zor_image_delcmpt(image, c);
    }
  }
  int kept = 0;
  for (size_t c = 0; c < index.size(); ++c) {
    if (c >= static_cast<size_t>(numcmpts) || used[c]) {
      index[c] = kept++;
    }
  }
  std::vector<zor_image_cmpt_t *> cmpts(image->cmpts_, image->cmpts_ + kept);
  for (size_t k = 0; k < out.size(); ++k) {
    image->cmpts_[k] = cmpts[index[out[k].cmptno]];
  }
  return 0;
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
  std::vector<Channel> chans = read_channels(dec.get());
  const int numcolour = count_colour(chans);
  apply_colour(dec.get(), numcolour);
  assign_slots(chans, colour_slots(zor_image_clrspc(image), numcolour));
  if (arrange_channels(dec.get(), chans)) {
    return nullptr;
  }
  if (zor_image_numcmpts(image) < 1) {
    zor_eprintf("error: no components\n");
    return nullptr;
  }
  dec->image = nullptr;
  return image;
}

}  // extern "C"
