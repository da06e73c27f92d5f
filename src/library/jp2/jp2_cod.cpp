// JP2 boxes: reading, writing and dumping single boxes and their records.
#include "jp2/jp2_cod.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/zor_checked.h"
#include "zorvik/zor_clrspc.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_malloc.h"

namespace {

struct StreamCloser {
  void operator()(zor_stream_t *stream) const { zor_stream_close(stream); }
};
using StreamPtr = std::unique_ptr<zor_stream_t, StreamCloser>;

// Bytes left of a box's data in the memory stream that holds it, so that a
// record is only allocated once the data it claims is known to be there.
int64_t remaining(const jp2_box_t *box, zor_stream_t *in) {
  const int64_t pos = zor_stream_tell(in);
  return (pos < 0 || pos > box->datalen) ? 0 : box->datalen - pos;
}

int getuint(zor_stream_t *in, int n, uint64_t *v) {
  uint64_t x = 0;
  for (int i = 0; i < n; ++i) {
    const int c = zor_stream_getc(in);
    if (c == EOF) {
      return -1;
    }
    x = (x << 8) | static_cast<unsigned>(c);
  }
  if (v) {
    *v = x;
  }
  return 0;
}

int putuint(zor_stream_t *out, int n, uint64_t v) {
  for (int i = n - 1; i >= 0; --i) {
    if (zor_stream_putc(out, static_cast<int>((v >> (8 * i)) & 0xff)) == EOF) {
      return -1;
    }
  }
  return 0;
}

// Consumes n bytes (n < 0: up to the end of the stream) a block at a time, so
// that boxes nobody reads cost no memory whatever length they claim.
int skip(zor_stream_t *in, int64_t n) {
  char buf[4096];
  while (n != 0) {
    const int32_t want =
        (n < 0 || n > int64_t{sizeof buf}) ? int32_t{sizeof buf} : static_cast<int32_t>(n);
    const int32_t got = zor_stream_read(in, buf, want);
    if (n < 0) {
      if (got < want) {
        return zor_stream_error(in) ? -1 : 0;
      }
      continue;
    }
    if (got != want) {
      return -1;
    }
    n -= got;
  }
  return 0;
}

/******************************************************************************\
* Record operations.
\******************************************************************************/

int jp2_jp_getdata(jp2_box_t *box, zor_stream_t *in) {
  return jp2_getuint32(in, &box->data.jp.magic);
}

int jp2_jp_putdata(jp2_box_t *box, zor_stream_t *out) {
  return jp2_putuint32(out, box->data.jp.magic);
}

int jp2_ftyp_getdata(jp2_box_t *box, zor_stream_t *in) {
  jp2_ftyp_t *ftyp = &box->data.ftyp;
  if (jp2_getuint32(in, &ftyp->majver) || jp2_getuint32(in, &ftyp->minver)) {
    return -1;
  }
  // Only the leading codes are kept: nothing needs more, and a long list is
  // still a valid file-type box.
  const int64_t numcodes = remaining(box, in) / 4;
  ftyp->numcompatcodes = 0;
  for (int64_t i = 0; i < numcodes; ++i) {
    uint32_t code;
    if (jp2_getuint32(in, &code)) {
      return -1;
    }
    if (ftyp->numcompatcodes < JP2_FTYP_MAXCOMPATCODES) {
      ftyp->compatcodes[ftyp->numcompatcodes++] = code;
    }
  }
  return 0;
}

int jp2_ftyp_putdata(jp2_box_t *box, zor_stream_t *out) {
  const jp2_ftyp_t *ftyp = &box->data.ftyp;
  if (jp2_putuint32(out, ftyp->majver) || jp2_putuint32(out, ftyp->minver)) {
    return -1;
  }
  for (uint32_t i = 0; i < ftyp->numcompatcodes && i < JP2_FTYP_MAXCOMPATCODES; ++i) {
    if (jp2_putuint32(out, ftyp->compatcodes[i])) {
      return -1;
    }
  }
  return 0;
}

int jp2_ihdr_getdata(jp2_box_t *box, zor_stream_t *in) {
  jp2_ihdr_t *ihdr = &box->data.ihdr;
  return (jp2_getuint32(in, &ihdr->height) || jp2_getuint32(in, &ihdr->width) ||
          jp2_getuint16(in, &ihdr->numcmpts) || jp2_getuint8(in, &ihdr->bpc) ||
          jp2_getuint8(in, &ihdr->comptype) || jp2_getuint8(in, &ihdr->csunk) ||
          jp2_getuint8(in, &ihdr->ipr))
             ? -1
             : 0;
}

int jp2_ihdr_putdata(jp2_box_t *box, zor_stream_t *out) {
  const jp2_ihdr_t *ihdr = &box->data.ihdr;
  return (jp2_putuint32(out, ihdr->height) || jp2_putuint32(out, ihdr->width) ||
          jp2_putuint16(out, ihdr->numcmpts) || jp2_putuint8(out, ihdr->bpc) ||
          jp2_putuint8(out, ihdr->comptype) || jp2_putuint8(out, ihdr->csunk) ||
          jp2_putuint8(out, ihdr->ipr))
             ? -1
             : 0;
}

void jp2_bpcc_destroy(jp2_box_t *box) {
  zor_free(box->data.bpcc.bpcs);
  box->data.bpcc.bpcs = nullptr;
}

int jp2_bpcc_getdata(jp2_box_t *box, zor_stream_t *in) {
  jp2_bpcc_t *bpcc = &box->data.bpcc;
  const int64_t n = remaining(box, in);
  bpcc->numcmpts = 0;
  if (n > 0) {
    if (!(bpcc->bpcs = static_cast<uint8_t *>(zor_malloc(static_cast<size_t>(n))))) {
      return -1;
    }
    if (zor_stream_read(in, bpcc->bpcs, static_cast<int32_t>(n)) != n) {
      return -1;
    }
  }
  bpcc->numcmpts = static_cast<uint32_t>(n);
  return 0;
}

int jp2_bpcc_putdata(jp2_box_t *box, zor_stream_t *out) {
  const jp2_bpcc_t *bpcc = &box->data.bpcc;
  for (uint32_t i = 0; i < bpcc->numcmpts; ++i) {
    if (jp2_putuint8(out, bpcc->bpcs[i])) {
      return -1;
    }
  }
  return 0;
}

void jp2_colr_destroy(jp2_box_t *box) {
  zor_free(box->data.colr.iccp);
  box->data.colr.iccp = nullptr;
}

int jp2_colr_getdata(jp2_box_t *box, zor_stream_t *in) {
  jp2_colr_t *colr = &box->data.colr;
  if (jp2_getuint8(in, &colr->method) || jp2_getuint8(in, &colr->pri) ||
      jp2_getuint8(in, &colr->approx)) {
    return -1;
  }
  switch (colr->method) {
    case JP2_COLR_METHOD_ENUMCS:
      return jp2_getuint32(in, &colr->csid);
    case JP2_COLR_METHOD_ICC: {
      const int64_t n = remaining(box, in);
      if (n <= 0) {
        return -1;
      }
      if (!(colr->iccp = static_cast<uint8_t *>(zor_malloc(static_cast<size_t>(n))))) {
        return -1;
      }
      colr->iccplen = static_cast<int32_t>(n);
      return zor_stream_read(in, colr->iccp, colr->iccplen) == colr->iccplen ? 0 : -1;
    }
    default:
      return 0;
  }
}

int jp2_colr_putdata(jp2_box_t *box, zor_stream_t *out) {
  const jp2_colr_t *colr = &box->data.colr;
  if (jp2_putuint8(out, colr->method) || jp2_putuint8(out, colr->pri) ||
      jp2_putuint8(out, colr->approx)) {
    return -1;
  }
  switch (colr->method) {
    case JP2_COLR_METHOD_ENUMCS:
      return jp2_putuint32(out, colr->csid);
    case JP2_COLR_METHOD_ICC:
      if (colr->iccplen < 0 || (colr->iccplen > 0 && !colr->iccp)) {
        return -1;
      }
      return zor_stream_write(out, colr->iccp, colr->iccplen) == colr->iccplen ? 0 : -1;
    default:
      return 0;
  }
}

void jp2_colr_dumpdata(jp2_box_t *box, FILE *out) {
  const jp2_colr_t *colr = &box->data.colr;
  fprintf(out, "method=%d; pri=%d; approx=%d\n", colr->method, colr->pri, colr->approx);
  switch (colr->method) {
    case JP2_COLR_METHOD_ENUMCS:
      fprintf(out, "csid=%d\n", static_cast<int>(colr->csid));
      break;
    case JP2_COLR_METHOD_ICC: {
      fprintf(out, "iccplen=%d\n", colr->iccplen);
      zor_iccprof_t *prof = zor_iccprof_createfrombuf(colr->iccp, colr->iccplen);
      if (prof) {
        zor_iccprof_dump(prof, out);
        zor_iccprof_destroy(prof);
      }
      break;
    }
    default:
      break;
  }
}

void jp2_pclr_destroy(jp2_box_t *box) {
  zor_free(box->data.pclr.lutdata);
  zor_free(box->data.pclr.bpc);
  box->data.pclr.lutdata = nullptr;
  box->data.pclr.bpc = nullptr;
}

int jp2_pclr_getdata(jp2_box_t *box, zor_stream_t *in) {
  jp2_pclr_t *pclr = &box->data.pclr;
  uint16_t numlutents;
  uint8_t numchans;
  if (jp2_getuint16(in, &numlutents) || jp2_getuint8(in, &numchans)) {
    return -1;
  }
  if (numlutents < 1 || numlutents > JP2_PCLR_MAXLUTENTS || numchans < 1) {
    return -1;
  }
  if (!(pclr->bpc = static_cast<uint8_t *>(zor_malloc(numchans)))) {
    return -1;
  }
  pclr->numchans = numchans;
  int64_t entbytes = 0;
  for (int j = 0; j < numchans; ++j) {
    if (jp2_getuint8(in, &pclr->bpc[j])) {
      return -1;
    }
    if (JP2_BPC_PREC(pclr->bpc[j]) > JP2_PCLR_MAXPREC) {
      return -1;
    }
    entbytes += (JP2_BPC_PREC(pclr->bpc[j]) + 7) / 8;
  }
  // Every value must be in the box before the table is allocated.
  if (entbytes * numlutents > remaining(box, in)) {
    return -1;
  }
  size_t bytes;
  if (!zor::checked_bytes(int64_t{numlutents} * numchans, sizeof(int32_t), &bytes) ||
      !(pclr->lutdata = static_cast<int32_t *>(zor_malloc(bytes)))) {
    return -1;
  }
  pclr->numlutents = numlutents;
  for (int i = 0; i < numlutents; ++i) {
    for (int j = 0; j < numchans; ++j) {
      if (jp2_getint(in, JP2_BPC_SGND(pclr->bpc[j]), JP2_BPC_PREC(pclr->bpc[j]),
                     &pclr->lutdata[i * numchans + j])) {
        return -1;
      }
    }
  }
  return 0;
}

int jp2_pclr_putdata(jp2_box_t *, zor_stream_t *) {
  // Palettes are never written.
  return -1;
}

void jp2_pclr_dumpdata(jp2_box_t *box, FILE *out) {
  const jp2_pclr_t *pclr = &box->data.pclr;
  fprintf(out, "numents=%d; numchans=%d\n", pclr->numlutents, pclr->numchans);
  for (int i = 0; i < pclr->numlutents; ++i) {
    for (int j = 0; j < pclr->numchans; ++j) {
      fprintf(out, "LUT[%d][%d]=%d\n", i, j, pclr->lutdata[i * pclr->numchans + j]);
    }
  }
}

void jp2_cmap_destroy(jp2_box_t *box) {
  zor_free(box->data.cmap.ents);
  box->data.cmap.ents = nullptr;
}

int jp2_cmap_getdata(jp2_box_t *box, zor_stream_t *in) {
  jp2_cmap_t *cmap = &box->data.cmap;
  const int64_t n = remaining(box, in) / 4;
  if (n > JP2_CMAP_MAXCHANS) {
    return -1;
  }
  cmap->numchans = 0;
  if (n > 0 && !(cmap->ents = static_cast<jp2_cmapent_t *>(
                     zor_malloc(static_cast<size_t>(n) * sizeof(jp2_cmapent_t))))) {
    return -1;
  }
  for (int64_t i = 0; i < n; ++i) {
    jp2_cmapent_t *ent = &cmap->ents[i];
    if (jp2_getuint16(in, &ent->cmptno) || jp2_getuint8(in, &ent->map) ||
        jp2_getuint8(in, &ent->pcol)) {
      return -1;
    }
    ++cmap->numchans;
  }
  return 0;
}

int jp2_cmap_putdata(jp2_box_t *, zor_stream_t *) {
  // Component mappings are never written.
  return -1;
}

void jp2_cmap_dumpdata(jp2_box_t *box, FILE *out) {
  const jp2_cmap_t *cmap = &box->data.cmap;
  fprintf(out, "numchans=%d\n", static_cast<int>(cmap->numchans));
  for (uint32_t i = 0; i < cmap->numchans; ++i) {
    const jp2_cmapent_t *ent = &cmap->ents[i];
    fprintf(out, "cmptno=%d; map=%d; pcol=%d\n", ent->cmptno, ent->map, ent->pcol);
  }
}

void jp2_cdef_destroy(jp2_box_t *box) {
  zor_free(box->data.cdef.ents);
  box->data.cdef.ents = nullptr;
}

int jp2_cdef_getdata(jp2_box_t *box, zor_stream_t *in) {
  jp2_cdef_t *cdef = &box->data.cdef;
  uint16_t numchans;
  if (jp2_getuint16(in, &numchans)) {
    return -1;
  }
  cdef->numchans = 0;
  if (int64_t{numchans} * 6 > remaining(box, in)) {
    return -1;
  }
  if (numchans > 0 && !(cdef->ents = static_cast<jp2_cdefchan_t *>(
                            zor_malloc(size_t{numchans} * sizeof(jp2_cdefchan_t))))) {
    return -1;
  }
  for (int i = 0; i < numchans; ++i) {
    jp2_cdefchan_t *ent = &cdef->ents[i];
    if (jp2_getuint16(in, &ent->channo) || jp2_getuint16(in, &ent->type) ||
        jp2_getuint16(in, &ent->assoc)) {
      return -1;
    }
    ++cdef->numchans;
  }
  return 0;
}

int jp2_cdef_putdata(jp2_box_t *box, zor_stream_t *out) {
  const jp2_cdef_t *cdef = &box->data.cdef;
  if (cdef->numchans > 0xffff || jp2_putuint16(out, static_cast<uint16_t>(cdef->numchans))) {
    return -1;
  }
  for (uint32_t i = 0; i < cdef->numchans; ++i) {
    const jp2_cdefchan_t *ent = &cdef->ents[i];
    if (jp2_putuint16(out, ent->channo) || jp2_putuint16(out, ent->type) ||
        jp2_putuint16(out, ent->assoc)) {
      return -1;
    }
  }
  return 0;
}

void jp2_cdef_dumpdata(jp2_box_t *box, FILE *out) {
  const jp2_cdef_t *cdef = &box->data.cdef;
  fprintf(out, "numchans=%d\n", static_cast<int>(cdef->numchans));
  for (uint32_t i = 0; i < cdef->numchans; ++i) {
    const jp2_cdefchan_t *ent = &cdef->ents[i];
    fprintf(out, "channo=%d; type=%d; assoc=%d\n", ent->channo, ent->type, ent->assoc);
  }
}

}  // namespace

/******************************************************************************\
* The box table.
\******************************************************************************/

const jp2_boxinfo_t jp2_boxinfos[] = {
    {JP2_BOX_JP, "JP", 0, {nullptr, nullptr, jp2_jp_getdata, jp2_jp_putdata, nullptr}},
    {JP2_BOX_FTYP, "FTYP", 0, {nullptr, nullptr, jp2_ftyp_getdata, jp2_ftyp_putdata, nullptr}},
    {JP2_BOX_JP2H, "JP2H", JP2_BOX_SUPER, {}},
    {JP2_BOX_IHDR, "IHDR", 0, {nullptr, nullptr, jp2_ihdr_getdata, jp2_ihdr_putdata, nullptr}},
    {JP2_BOX_BPCC,
     "BPCC",
     0,
     {nullptr, jp2_bpcc_destroy, jp2_bpcc_getdata, jp2_bpcc_putdata, nullptr}},
    {JP2_BOX_COLR,
     "COLR",
     0,
     {nullptr, jp2_colr_destroy, jp2_colr_getdata, jp2_colr_putdata, jp2_colr_dumpdata}},
    {JP2_BOX_PCLR,
     "PCLR",
     0,
     {nullptr, jp2_pclr_destroy, jp2_pclr_getdata, jp2_pclr_putdata, jp2_pclr_dumpdata}},
    {JP2_BOX_CMAP,
     "CMAP",
     0,
     {nullptr, jp2_cmap_destroy, jp2_cmap_getdata, jp2_cmap_putdata, jp2_cmap_dumpdata}},
    {JP2_BOX_CDEF,
     "CDEF",
     0,
     {nullptr, jp2_cdef_destroy, jp2_cdef_getdata, jp2_cdef_putdata, jp2_cdef_dumpdata}},
    {JP2_BOX_RES, "RES", JP2_BOX_SUPER, {}},
    {JP2_BOX_RESC, "RESC", 0, {}},
    {JP2_BOX_RESD, "RESD", 0, {}},
    {JP2_BOX_JP2C, "JP2C", JP2_BOX_NODATA, {}},
    {JP2_BOX_JP2I, "JP2I", 0, {}},
    {JP2_BOX_XML, "XML", 0, {}},
    {JP2_BOX_UUID, "UUID", 0, {}},
    {JP2_BOX_UINF, "UINF", JP2_BOX_SUPER, {}},
    {JP2_BOX_ULST, "ULST", 0, {}},
    {JP2_BOX_URL, "URL", 0, {}},
    {0, nullptr, 0, {}},
};

const jp2_boxinfo_t jp2_boxinfo_unk = {0, "Unknown", 0, {}};

const jp2_boxinfo_t *jp2_boxinfolookup(uint32_t type) {
  for (const jp2_boxinfo_t *info = jp2_boxinfos; info->name; ++info) {
    if (info->type == type) {
      return info;
    }
  }
  return &jp2_boxinfo_unk;
}

/******************************************************************************\
* Boxes.
\******************************************************************************/

jp2_box_t *jp2_box_create(uint32_t type) {
  auto *box = static_cast<jp2_box_t *>(zor_calloc(1, sizeof(jp2_box_t)));
  if (!box) {
    return nullptr;
  }
  box->info = jp2_boxinfolookup(type);
  box->ops = &box->info->ops;
  box->type = type;
  return box;
}

void jp2_box_destroy(jp2_box_t *box) {
  if (!box) {
    return;
  }
  if (box->ops->destroy) {
    box->ops->destroy(box);
  }
  zor_free(box);
}

jp2_box_t *jp2_box_get(zor_stream_t *in) {
  uint32_t lbox, tbox;
  if (jp2_getuint32(in, &lbox) || jp2_getuint32(in, &tbox)) {
    return nullptr;
  }
  jp2_box_t *box = jp2_box_create(tbox);
  if (!box) {
    return nullptr;
  }
  std::unique_ptr<jp2_box_t, void (*)(jp2_box_t *)> guard(box, jp2_box_destroy);

  // The data length is kept in 64 bits until it is known to be sound: a
  // header can claim anything, and nothing is sized from it.
  int64_t datalen;
  if (lbox == 1) {
    uint64_t xlbox;
    if (jp2_getuint64(in, &xlbox)) {
      return nullptr;
    }
    if (xlbox < JP2_BOX_HDRLEN(1)) {
      zor_eprintf("error: invalid box length\n");
      return nullptr;
    }
    // The box records hold 32-bit lengths; a box that is skipped is still
    // skipped by its true length, so the boxes after it are found.
    if (xlbox > 0xffffffffu) {
      zor_eprintf("warning: cannot handle large 64-bit box length\n");
    }
    box->len = static_cast<uint32_t>(std::min<uint64_t>(xlbox, 0xffffffffu));
    datalen =
        xlbox > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(xlbox) - JP2_BOX_HDRLEN(1);
  } else {
    if (lbox != 0 && lbox < JP2_BOX_HDRLEN(0)) {
      zor_eprintf("error: invalid box length\n");
      return nullptr;
    }
    box->len = lbox;
    datalen = lbox ? int64_t{lbox} - JP2_BOX_HDRLEN(0) : 0;
  }
  // Length 0: the data runs to the end of the stream.
  const bool toend = box->len == 0;

  if (box->info->flags & (JP2_BOX_SUPER | JP2_BOX_NODATA)) {
    box->datalen = static_cast<uint32_t>(std::min<int64_t>(datalen, 0xffffffffu));
    return guard.release();
  }

  if (!box->ops->getdata) {
    if (skip(in, toend ? -1 : datalen)) {
      zor_eprintf("cannot copy box data\n");
      return nullptr;
    }
    box->datalen = static_cast<uint32_t>(std::min<int64_t>(datalen, 0xffffffffu));
  } else {
    // A memory stream holds at most INT32_MAX bytes.
    if (datalen > INT32_MAX) {
      zor_eprintf("error: box too large\n");
      return nullptr;
    }
    StreamPtr tmp(zor_stream_memopen(nullptr, 0));
    if (!tmp || zor_stream_copy(tmp.get(), in, toend ? -1 : static_cast<int32_t>(datalen))) {
      zor_eprintf("cannot copy box data\n");
      return nullptr;
    }
    const int64_t got = zor_stream_tell(tmp.get());
    if (got < 0 || zor_stream_rewind(tmp.get()) < 0) {
      zor_eprintf("cannot copy box data\n");
      return nullptr;
    }
    box->datalen = static_cast<uint32_t>(got);
    if (box->ops->getdata(box, tmp.get())) {
      zor_eprintf("cannot parse box data\n");
      return nullptr;
    }
  }

  if (zor_getdbglevel() > 0) {
    jp2_box_dump(box, zor_errfile());
  }
  return guard.release();
}

int jp2_box_put(jp2_box_t *box, zor_stream_t *out) {
  const bool hasdata = !(box->info->flags & (JP2_BOX_SUPER | JP2_BOX_NODATA));
  StreamPtr tmp;
  if (hasdata) {
    tmp.reset(zor_stream_memopen(nullptr, 0));
    if (!tmp) {
      return -1;
    }
    if (box->ops->putdata && box->ops->putdata(box, tmp.get())) {
      return -1;
    }
    const int64_t n = zor_stream_tell(tmp.get());
    if (n < 0 || n > int64_t{0xffffffffu} - JP2_BOX_HDRLEN(0)) {
      return -1;
    }
    box->datalen = static_cast<uint32_t>(n);
    box->len = static_cast<uint32_t>(n + JP2_BOX_HDRLEN(0));
  }
  if (jp2_putuint32(out, box->len) || jp2_putuint32(out, box->type)) {
    return -1;
  }
  if (hasdata) {
    if (zor_stream_rewind(tmp.get()) < 0 ||
        zor_stream_copy(out, tmp.get(), static_cast<int32_t>(box->datalen))) {
      return -1;
    }
  }
  return 0;
}

void jp2_box_dump(jp2_box_t *box, FILE *out) {
  fprintf(out, "JP2 box: ");
  fprintf(out, "type=%c%s%c (0x%08x); length=%u\n", '"', box->info->name, '"',
          static_cast<unsigned>(box->type), static_cast<unsigned>(box->len));
  if (box->ops->dumpdata) {
    box->ops->dumpdata(box, out);
  }
}

/******************************************************************************\
* Numbers.
\******************************************************************************/

int jp2_getuint8(zor_stream_t *in, uint8_t *v) {
  uint64_t x;
  if (getuint(in, 1, &x)) {
    return -1;
  }
  if (v) {
    *v = static_cast<uint8_t>(x);
  }
  return 0;
}

int jp2_getuint16(zor_stream_t *in, uint16_t *v) {
  uint64_t x;
  if (getuint(in, 2, &x)) {
    return -1;
  }
  if (v) {
    *v = static_cast<uint16_t>(x);
  }
  return 0;
}

int jp2_getuint32(zor_stream_t *in, uint32_t *v) {
  uint64_t x;
  if (getuint(in, 4, &x)) {
    return -1;
  }
  if (v) {
    *v = static_cast<uint32_t>(x);
  }
  return 0;
}

int jp2_getuint64(zor_stream_t *in, uint64_t *v) {
  return getuint(in, 8, v);
}

int jp2_putuint8(zor_stream_t *out, uint8_t v) {
  return putuint(out, 1, v);
}

int jp2_putuint16(zor_stream_t *out, uint16_t v) {
  return putuint(out, 2, v);
}

int jp2_putuint32(zor_stream_t *out, uint32_t v) {
  return putuint(out, 4, v);
}

int jp2_putuint64(zor_stream_t *out, uint64_t v) {
  return putuint(out, 8, v);
}

int jp2_getint(zor_stream_t *in, int sgnd, int prec, int32_t *v) {
  if (prec < 1 || prec > JP2_PCLR_MAXPREC) {
    return -1;
  }
  uint64_t x;
  if (getuint(in, (prec + 7) / 8, &x)) {
    return -1;
  }
  x &= (uint64_t{1} << prec) - 1;
  // The sign is the value's own top bit, not that of the bytes holding it.
  int64_t value = static_cast<int64_t>(x);
  if (sgnd && (x >> (prec - 1)) & 1) {
    value -= int64_t{1} << prec;
  }
  if (v) {
    *v = static_cast<int32_t>(value);
  }
  return 0;
}

const jp2_cdefchan_t *jp2_cdef_lookup(const jp2_cdef_t *cdef, int channo) {
  for (uint32_t i = 0; i < cdef->numchans; ++i) {
    if (cdef->ents[i].channo == channo) {
      return &cdef->ents[i];
    }
  }
  return nullptr;
}

/******************************************************************************\
* Code mappings.
\******************************************************************************/

int jp2_getcs(const jp2_colr_t *colr) {
  if (colr->method == JP2_COLR_METHOD_ENUMCS) {
    switch (colr->csid) {
      case JP2_ENUMCS_SRGB:
        return ZOR_CLRSPC_SRGB;
      case JP2_ENUMCS_GREY:
        return ZOR_CLRSPC_SGRAY;
      case JP2_ENUMCS_SYCC:
        return ZOR_CLRSPC_SYCBCR;
      default:
        break;
    }
  }
  return ZOR_CLRSPC_UNKNOWN;
}

int fromiccpcs(zor_iccsig_t sig) {
  switch (sig) {
    case ZOR_ICC_CS_GRAY:
      return ZOR_CLRSPC_GENGRAY;
    case ZOR_ICC_CS_RGB:
      return ZOR_CLRSPC_GENRGB;
    case ZOR_ICC_CS_YCBCR:
      return ZOR_CLRSPC_GENYCBCR;
    default:
      return ZOR_CLRSPC_UNKNOWN;
  }
}

int clrspctojp2(int clrspc) {
  switch (clrspc) {
    case ZOR_CLRSPC_SGRAY:
      return JP2_ENUMCS_GREY;
    case ZOR_CLRSPC_SRGB:
      return JP2_ENUMCS_SRGB;
    case ZOR_CLRSPC_SYCBCR:
      return JP2_ENUMCS_SYCC;
    default:
      return -1;
  }
}

int jp2_getct(int type, int assoc) {
  if (type == JP2_CHTYPE_OPACITY && assoc == JP2_CHASSOC_WHOLE) {
    return ZOR_IMAGE_CT_OPACITY;
  }
  // Channel numbers beyond 15 bits have no component type: they would alias
  // the low channels.
  if (type == JP2_CHTYPE_COLOR && assoc >= 1 && assoc - 1 <= ZOR_IMAGE_CT_COLOR(0x7fff)) {
    return ZOR_IMAGE_CT_COLOR(assoc - 1);
  }
  return ZOR_IMAGE_CT_UNKNOWN;
}

int jp2_gettypeasoc(int clrspc, int cmpttype) {
  constexpr int kUnspec = (JP2_CHTYPE_UNSPEC << 16) | JP2_CHASSOC_NONE;
  if (cmpttype & ZOR_IMAGE_CT_UNKNOWN) {
    // Unknown is a code of its own, not a colour channel whose number
    // happens to be 0.
    return kUnspec;
  }
  if (cmpttype & ZOR_IMAGE_CT_OPACITY) {
    return (JP2_CHTYPE_OPACITY << 16) | JP2_CHASSOC_WHOLE;
  }
  const int chan = cmpttype & 0x7fff;
  switch (zor_clrspc_fam(clrspc)) {
    case ZOR_CLRSPC_FAM_GRAY:
      return chan == ZOR_IMAGE_CT_GRAY_Y ? (JP2_CHTYPE_COLOR << 16) | 1 : kUnspec;
    case ZOR_CLRSPC_FAM_RGB:
    case ZOR_CLRSPC_FAM_YCBCR:
      return chan <= 2 ? (JP2_CHTYPE_COLOR << 16) | (chan + 1) : kUnspec;
    default:
      return kUnspec;
  }
}
