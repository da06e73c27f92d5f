// The image model and the format registry.
//
// Samples live packed in one byte stream per component: cps_ bytes per
// sample, most significant first, holding the low prec_ bits of the value.
// Every transfer seeks to the start of each row (skipping the seek when the
// stream is already there in the right direction) and then moves the row in
// chunks through a small stack buffer, so neither seeks nor allocations
// happen per sample.

#include "zorvik/zor_image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/zor_checked.h"
#include "base/zor_tmpdir.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_malloc.h"
#include "zorvik/zor_string.h"

namespace {

// Columns moved per chunk; bounds the scratch space of every row loop.
constexpr int32_t kChunk = 4096;
constexpr int kMaxCps = 4;

inline uint32_t precmask(int prec) {
  return prec >= 32 ? 0xffffffffu : ((1u << prec) - 1);
}

inline uint32_t inttobits(int64_t v, int prec) {
  return static_cast<uint32_t>(static_cast<uint64_t>(v)) & precmask(prec);
}

inline int32_t bitstoint(uint32_t bits, int prec, bool sgnd) {
  bits &= precmask(prec);
  if (sgnd && ((bits >> (prec - 1)) & 1)) {
    return static_cast<int32_t>(static_cast<int64_t>(bits) - (int64_t{1} << prec));
  }
  return static_cast<int32_t>(bits);
}

bool cmpt_valid(const zor_image_t *image, int cmptno) {
  return cmptno >= 0 && cmptno < image->numcmpts_;
}

// Positions the component's stream at offset for reading or writing. A seek
// discards the stream's buffer, so it is skipped when the stream is already
// at offset and in the same direction: sequential rows then stream through.
int cmpt_seek(zor_image_cmpt_t *cmpt, int64_t offset, bool write) {
  zor_stream_t *s = cmpt->stream_;
  const int dirflag = write ? ZOR_STREAM_WRBUF : ZOR_STREAM_RDBUF;
  if ((s->bufmode_ & dirflag) && !(s->flags_ & ZOR_STREAM_ERRMASK) &&
      zor_stream_tell(s) == offset) {
    return 0;
  }
  return zor_stream_seek(s, offset, SEEK_SET) < 0 ? -1 : 0;
}

// Reads n samples of row y from column x. The caller has checked the range.
int cmpt_readrow(zor_image_cmpt_t *cmpt, int32_t x, int32_t y, int32_t n, int32_t *out) {
  const int cps = cmpt->cps_;
  const int prec = cmpt->prec_;
  const bool sgnd = cmpt->sgnd_ != 0;
  const int64_t offset = int64_t{cps} * (int64_t{y} * cmpt->width_ + x);
  if (cmpt_seek(cmpt, offset, false)) {
    return -1;
  }
  unsigned char buf[kChunk * kMaxCps];
  while (n > 0) {
    const int32_t m = std::min(n, kChunk);
    if (zor_stream_read(cmpt->stream_, reinterpret_cast<char *>(buf), m * cps) != m * cps) {
      return -1;
    }
    const unsigned char *p = buf;
    switch (cps) {
      case 1:
        for (int32_t i = 0; i < m; ++i) out[i] = bitstoint(p[i], prec, sgnd);
        break;
      case 2:
        for (int32_t i = 0; i < m; ++i, p += 2) out[i] = bitstoint((p[0] << 8) | p[1], prec, sgnd);
        break;
      default:
        for (int32_t i = 0; i < m; ++i) {
          uint32_t v = 0;
          for (int k = 0; k < cps; ++k) v = (v << 8) | *p++;
          out[i] = bitstoint(v, prec, sgnd);
        }
        break;
    }
    out += m;
    n -= m;
  }
  return 0;
}

// Writes n samples to row y from column x. The caller has checked the range.
int cmpt_writerow(zor_image_cmpt_t *cmpt, int32_t x, int32_t y, int32_t n, const int32_t *in) {
  const int cps = cmpt->cps_;
  const int prec = cmpt->prec_;
  const int64_t offset = int64_t{cps} * (int64_t{y} * cmpt->width_ + x);
  if (cmpt_seek(cmpt, offset, true)) {
    return -1;
  }
  unsigned char buf[kChunk * kMaxCps];
  while (n > 0) {
    const int32_t m = std::min(n, kChunk);
    unsigned char *p = buf;
    switch (cps) {
      case 1:
        for (int32_t i = 0; i < m; ++i) p[i] = static_cast<unsigned char>(inttobits(in[i], prec));
        break;
      case 2:
        for (int32_t i = 0; i < m; ++i, p += 2) {
          const uint32_t v = inttobits(in[i], prec);
          p[0] = static_cast<unsigned char>(v >> 8);
          p[1] = static_cast<unsigned char>(v);
        }
        break;
      default:
        for (int32_t i = 0; i < m; ++i) {
          const uint32_t v = inttobits(in[i], prec);
          for (int k = cps - 1; k >= 0; --k) *p++ = static_cast<unsigned char>(v >> (8 * k));
        }
        break;
    }
    if (zor_stream_write(cmpt->stream_, reinterpret_cast<char *>(buf), m * cps) != m * cps) {
      return -1;
    }
    in += m;
    n -= m;
  }
  return 0;
}

// Whether a transfer covers whole rows so narrow that moving them one by one
// would cost more than the samples: the rows are contiguous in the stream.
bool narrow_full_rows(const zor_image_cmpt_t *cmpt, int32_t x, int32_t width) {
  return x == 0 && width == cmpt->width_ && width > 0 && width <= kChunk / 8;
}

// The window checks shared by every rectangular transfer, in 64-bit.
bool window_valid(const zor_image_t *image, int cmptno, int64_t x, int64_t y, int64_t width,
                  int64_t height) {
  if (!cmpt_valid(image, cmptno)) {
    return false;
  }
  const zor_image_cmpt_t *cmpt = image->cmpts_[cmptno];
  return x >= 0 && x < cmpt->width_ && y >= 0 && y < cmpt->height_ && width >= 0 && height >= 0 &&
         x + width <= cmpt->width_ && y + height <= cmpt->height_;
}

void cmpt_destroy(zor_image_cmpt_t *cmpt) {
  if (cmpt->stream_) {
    zor_stream_close(cmpt->stream_);
  }
  zor_free(cmpt);
}

// A plain temporary file of size zero bytes, or null with errno saying why.
zor_stream_t *tmpfile_of(int64_t size) {
  errno = 0;
  zor_stream_t *stream = zor_stream_tmpfile();
  if (stream && (zor_stream_seek(stream, size - 1, SEEK_SET) < 0 ||
                 zor_stream_putc(stream, 0) == EOF || zor_stream_seek(stream, 0, SEEK_SET) < 0)) {
    const int err = errno ? errno : EIO;
    zor_stream_close(stream);
    errno = err;
    return nullptr;
  }
  return stream;
}

// A large image without a temporary file (TMPDIR missing, read-only or
// full) is held in memory, where it may still fit. The reason is the same
// for every component and every later image, so it is given once.
void tmpfile_failed(int err) {
  static bool warned = false;
  if (!warned) {
    warned = true;
    zor_eprintf("warning: cannot make a temporary file in %s: %s; the image is held in memory\n",
                zor::tmpdir(), std::strerror(err));
  }
}

// A component record without storage; *size receives the bytes its samples
// take. Geometry that cannot be represented is refused here, so every later
// size computation on a component fits its types: the data fit INT32_MAX
// bytes (stream positions are 32-bit) and the last sample's grid position
// plus one fits int32.
zor_image_cmpt_t *cmpt_alloc(const zor_image_cmptparm_t *parm, int64_t *size) {
  if (parm->width <= 0 || parm->height <= 0 || parm->hstep <= 0 || parm->vstep <= 0 ||
      parm->prec < 1 || parm->prec > 31) {
    return nullptr;
  }
  const int32_t cps = (parm->prec + 7) / 8;
  int64_t brx;
  int64_t bry;
  if (!zor::checked_product({parm->width, parm->height, cps}, std::numeric_limits<int32_t>::max(),
                            size) ||
      !zor::fits_int32(brx = int64_t{parm->tlx} + int64_t{parm->hstep} * (parm->width - 1) + 1) ||
      !zor::fits_int32(bry = int64_t{parm->tly} + int64_t{parm->vstep} * (parm->height - 1) + 1)) {
    return nullptr;
  }
  auto *cmpt = static_cast<zor_image_cmpt_t *>(zor_malloc(sizeof(zor_image_cmpt_t)));
  if (!cmpt) {
    return nullptr;
  }
  cmpt->tlx_ = parm->tlx;
  cmpt->tly_ = parm->tly;
  cmpt->hstep_ = parm->hstep;
  cmpt->vstep_ = parm->vstep;
  cmpt->width_ = parm->width;
  cmpt->height_ = parm->height;
  cmpt->prec_ = parm->prec;
  cmpt->sgnd_ = parm->sgnd;
  cmpt->cps_ = cps;
  cmpt->type_ = ZOR_IMAGE_CT_UNKNOWN;
  cmpt->stream_ = nullptr;
  return cmpt;
}

// A zero-filled component: in memory, or in a mapped (else plain) temporary
// file; without a temporary file, in memory after all.
zor_image_cmpt_t *cmpt_create(const zor_image_cmptparm_t *parm, bool inmem) {
  int64_t size;
  zor_image_cmpt_t *cmpt = cmpt_alloc(parm, &size);
  if (!cmpt) {
    return nullptr;
  }
  if (!inmem) {
    // Mapped, a component's transfers avoid a seek and a write per row; where
    // no mapping can be had, one byte at the end makes the whole area of a
    // plain temporary file exist (sparsely) and read as zeros.
    cmpt->stream_ = zor_stream_tmpmap(static_cast<int32_t>(size));
    if (!cmpt->stream_ && !(cmpt->stream_ = tmpfile_of(size))) {
      tmpfile_failed(errno);
    }
  }
  if (!cmpt->stream_) {
    // The zeroed buffer becomes the stream's initial contents, so nothing is
    // written until samples arrive: a large calloc stays untouched until then.
    auto *buf = static_cast<char *>(zor_calloc(static_cast<size_t>(size), 1));
    if (!buf) {
      zor_free(cmpt);
      return nullptr;
    }
    cmpt->stream_ = zor_stream_memopen(buf, static_cast<int>(size));
    if (!cmpt->stream_) {
      zor_free(buf);
      zor_free(cmpt);
      return nullptr;
    }
    static_cast<zor_stream_memobj_t *>(cmpt->stream_->obj_)->myalloc_ = 1;
  }
  return cmpt;
}

// The temporary storage of a large image's components [first, end): they
// share mapped temporary files, each component a page-aligned part of a
// mapping that its own stream releases, so that an image of many components
// costs one file (per gigabyte) rather than one file each, and pages no
// sample reaches cost nothing. Components that a mapping cannot take get a
// temporary file of their own. 0, or -1 when a component cannot be created
// (those made so far stay in the image).
int create_mapped(zor_image_t *image, const zor_image_cmptparm_t *parms, int first, int end) {
  constexpr int64_t kMaxMapping = int64_t{1} << 30;
  const int64_t page = std::max<long>(sysconf(_SC_PAGESIZE), 1);
  for (int i = first; i < end;) {
    // The next group of components, with their page-rounded sizes.
    int64_t total = 0;
    int j = i;
    for (; j < end; ++j) {
      int64_t size;
      zor_image_cmpt_t *probe = cmpt_alloc(&parms[j], &size);
      if (!probe) {
        return -1;
      }
      zor_free(probe);
      const int64_t slice = (size + page - 1) / page * page;
      if (j > i && total + slice > kMaxMapping) {
        break;
      }
      total += slice;
    }
    zor_stream_t *whole = j - i > 1 && total <= std::numeric_limits<int32_t>::max() - page
                              ? zor_stream_tmpmap(static_cast<int32_t>(total))
                              : nullptr;
    if (!whole) {
      // One component, or no shared mapping to be had.
      for (; i < j; ++i) {
        zor_image_cmpt_t *cmpt = cmpt_create(&parms[i], false);
        if (!cmpt) {
          return -1;
        }
        image->cmpts_[image->numcmpts_++] = cmpt;
      }
      continue;
    }
    // The components take the mapping over, part by part.
    auto *mem = static_cast<zor_stream_memobj_t *>(whole->obj_);
    unsigned char *base = mem->buf_;
    mem->myalloc_ = 0;
    zor_stream_close(whole);
    int64_t off = 0;
    for (; i < j; ++i) {
      int64_t size;
      zor_image_cmpt_t *cmpt = cmpt_alloc(&parms[i], &size);
      const int64_t slice = (size + page - 1) / page * page;
      if (cmpt) {
        cmpt->stream_ =
            zor_stream_memopen(reinterpret_cast<char *>(base + off), static_cast<int32_t>(size));
      }
      if (!cmpt || !cmpt->stream_) {
        zor_free(cmpt);
        munmap(base + off, static_cast<size_t>(total - off));
        return -1;
      }
      static_cast<zor_stream_memobj_t *>(cmpt->stream_->obj_)->myalloc_ = ZOR_STREAM_MAPPEDBUF;
      image->cmpts_[image->numcmpts_++] = cmpt;
      off += slice;
    }
  }
  return 0;
}

zor_image_cmpt_t *cmpt_copy(const zor_image_cmpt_t *src) {
  auto *cmpt = static_cast<zor_image_cmpt_t *>(zor_malloc(sizeof(zor_image_cmpt_t)));
  if (!cmpt) {
    return nullptr;
  }
  *cmpt = *src;
  cmpt->stream_ = zor_stream_memopen(nullptr, 0);
  if (!cmpt->stream_ || zor_stream_seek(src->stream_, 0, SEEK_SET) < 0 ||
      zor_stream_copy(cmpt->stream_, src->stream_, -1) < 0 ||
      zor_stream_seek(cmpt->stream_, 0, SEEK_SET) < 0) {
    cmpt_destroy(cmpt);
    return nullptr;
  }
  return cmpt;
}

// Inserts a component that the image then owns; on failure the caller still
// owns it.
int image_insert(zor_image_t *image, int cmptno, zor_image_cmpt_t *cmpt) {
  if (image->numcmpts_ >= image->maxcmpts_ && zor_image_growcmpts(image, image->maxcmpts_ + 128)) {
    return -1;
  }
  std::memmove(&image->cmpts_[cmptno + 1], &image->cmpts_[cmptno],
               sizeof(zor_image_cmpt_t *) * (image->numcmpts_ - cmptno));
  image->cmpts_[cmptno] = cmpt;
  ++image->numcmpts_;
  zor_image_setbbox(image);
  return 0;
}

// Scratch buffer for row loops, released with the scope.
struct Scratch {
  int32_t *p = nullptr;
  explicit Scratch(int64_t n) {
    size_t bytes;
    if (zor::checked_bytes(n, sizeof(int32_t), &bytes)) {
      p = static_cast<int32_t *>(zor_malloc(bytes));
    }
  }
  ~Scratch() { zor_free(p); }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
};

}  // namespace

extern "C" {

zor_image_t *zor_image_create0(void) {
  auto *image = static_cast<zor_image_t *>(zor_malloc(sizeof(zor_image_t)));
  if (!image) {
    return nullptr;
  }
  image->tlx_ = image->tly_ = image->brx_ = image->bry_ = 0;
  image->numcmpts_ = 0;
  image->maxcmpts_ = 0;
  image->cmpts_ = nullptr;
  image->clrspc_ = ZOR_CLRSPC_UNKNOWN;
  image->cmprof_ = nullptr;
  image->inmem_ = true;
  return image;
}

zor_image_t *zor_image_create(int numcmpts, const zor_image_cmptparm_t *cmptparms, int clrspc) {
  if (numcmpts < 0) {
    return nullptr;
  }
  zor_image_t *image = zor_image_create0();
  if (!image) {
    return nullptr;
  }
  image->clrspc_ = clrspc;
  if (numcmpts > 0 && zor_image_growcmpts(image, numcmpts)) {
    zor_image_destroy(image);
    return nullptr;
  }
  // The estimate counts (prec + 7) / 8 bytes per sample, applied to the whole
  // product; an estimate that overflows is simply large (the component
  // creation below refuses such geometry).
  int64_t estimate = 0;
  for (int i = 0; i < numcmpts; ++i) {
    const zor_image_cmptparm_t &p = cmptparms[i];
    int64_t bits;
    if (!zor::checked_product({p.width, p.height, int64_t{p.prec} + 7},
                              std::numeric_limits<int64_t>::max(), &bits) ||
        !zor::checked_add(estimate, bits / 8, &estimate)) {
      estimate = std::numeric_limits<int64_t>::max();
      break;
    }
  }
  const bool inmem = estimate < ZOR_IMAGE_INMEMTHRESH;
  if (!inmem) {
    if (create_mapped(image, cmptparms, 0, numcmpts)) {
      zor_image_destroy(image);
      return nullptr;
    }
  }
  for (int i = 0; inmem && i < numcmpts; ++i) {
    zor_image_cmpt_t *cmpt = cmpt_create(&cmptparms[i], inmem);
    if (!cmpt) {
      zor_image_destroy(image);
      return nullptr;
    }
    image->cmpts_[image->numcmpts_++] = cmpt;
  }
  zor_image_setbbox(image);
  return image;
}

zor_image_t *zor_image_copy(const zor_image_t *src) {
  zor_image_t *image = zor_image_create0();
  if (!image) {
    return nullptr;
  }
  if (src->numcmpts_ > 0 && zor_image_growcmpts(image, src->numcmpts_)) {
    zor_image_destroy(image);
    return nullptr;
  }
  for (int i = 0; i < src->numcmpts_; ++i) {
    zor_image_cmpt_t *cmpt = cmpt_copy(src->cmpts_[i]);
    if (!cmpt) {
      zor_image_destroy(image);
      return nullptr;
    }
    image->cmpts_[image->numcmpts_++] = cmpt;
  }
  zor_image_setbbox(image);
  // The copy keeps the colour space with its profile: a copy without it
  // could not be encoded as the original is.
  image->clrspc_ = src->clrspc_;
  if (src->cmprof_ && !(image->cmprof_ = zor_cmprof_copy(src->cmprof_))) {
    zor_image_destroy(image);
    return nullptr;
  }
  return image;
}

void zor_image_destroy(zor_image_t *image) {
  for (int i = 0; i < image->numcmpts_; ++i) {
    cmpt_destroy(image->cmpts_[i]);
  }
  zor_free(image->cmpts_);
  if (image->cmprof_) {
    zor_cmprof_destroy(image->cmprof_);
  }
  zor_free(image);
}

void zor_image_setcmprof(zor_image_t *image, zor_cmprof_t *cmprof) {
  if (image->cmprof_ && image->cmprof_ != cmprof) {
    zor_cmprof_destroy(image->cmprof_);
  }
  image->cmprof_ = cmprof;
}

int zor_image_growcmpts(zor_image_t *image, int maxcmpts) {
  if (maxcmpts < image->numcmpts_) {
    return -1;
  }
  size_t bytes;
  if (!zor::checked_bytes(maxcmpts, sizeof(zor_image_cmpt_t *), &bytes)) {
    return -1;
  }
  auto *cmpts = static_cast<zor_image_cmpt_t **>(image->cmpts_ ? zor_realloc(image->cmpts_, bytes)
                                                               : zor_malloc(bytes));
  if (!cmpts) {
    return -1;
  }
  for (int i = image->maxcmpts_; i < maxcmpts; ++i) {
    cmpts[i] = nullptr;
  }
  image->cmpts_ = cmpts;
  image->maxcmpts_ = maxcmpts;
  return 0;
}

int zor_image_addcmpt(zor_image_t *image, int cmptno, const zor_image_cmptparm_t *cmptparm) {
  if (cmptno < 0) {
    cmptno = image->numcmpts_;
  }
  if (cmptno > image->numcmpts_) {
    return -1;
  }
  zor_image_cmpt_t *cmpt = cmpt_create(cmptparm, true);
  if (!cmpt) {
    return -1;
  }
  if (image_insert(image, cmptno, cmpt)) {
    cmpt_destroy(cmpt);
    return -1;
  }
  return 0;
}

int zor_image_copycmpt(zor_image_t *dstimage, int dstcmptno, const zor_image_t *srcimage,
                       int srccmptno) {
  if (dstcmptno < 0) {
    dstcmptno = dstimage->numcmpts_;
  }
  if (dstcmptno > dstimage->numcmpts_ || !cmpt_valid(srcimage, srccmptno)) {
    return -1;
  }
  zor_image_cmpt_t *cmpt = cmpt_copy(srcimage->cmpts_[srccmptno]);
  if (!cmpt) {
    return -1;
  }
  if (image_insert(dstimage, dstcmptno, cmpt)) {
    cmpt_destroy(cmpt);
    return -1;
  }
  return 0;
}

void zor_image_delcmpt(zor_image_t *image, int cmptno) {
  if (!cmpt_valid(image, cmptno)) {
    return;
  }
  cmpt_destroy(image->cmpts_[cmptno]);
  std::memmove(&image->cmpts_[cmptno], &image->cmpts_[cmptno + 1],
               sizeof(zor_image_cmpt_t *) * (image->numcmpts_ - cmptno - 1));
  --image->numcmpts_;
  image->cmpts_[image->numcmpts_] = nullptr;
  zor_image_setbbox(image);
}

int zor_image_readcmpt(zor_image_t *image, int cmptno, int32_t x, int32_t y, int32_t width,
                       int32_t height, zor_matrix_t *data) {
  if (!window_valid(image, cmptno, x, y, width, height)) {
    return -1;
  }
  if ((zor_matrix_numrows(data) != height || zor_matrix_numcols(data) != width) &&
      zor_matrix_resize(data, height, width)) {
    return -1;
  }
  zor_image_cmpt_t *cmpt = image->cmpts_[cmptno];
  if (narrow_full_rows(cmpt, x, width)) {
    // Whole narrow rows lie one after the other: many go in one transfer.
    int32_t tmp[kChunk];
    const int32_t per = kChunk / width;
    for (int32_t i = 0; i < height; i += per) {
      const int32_t n = std::min(per, height - i);
      if (cmpt_readrow(cmpt, 0, y + i, n * width, tmp)) {
        return -1;
      }
      for (int32_t k = 0; k < n; ++k) {
        std::copy(tmp + k * width, tmp + (k + 1) * width, zor_matrix_getref(data, i + k, 0));
      }
    }
    return 0;
  }
  for (int32_t i = 0; i < height && width > 0; ++i) {
    if (cmpt_readrow(cmpt, x, y + i, width, zor_matrix_getref(data, i, 0))) {
      return -1;
    }
  }
  return 0;
}

int zor_image_writecmpt(zor_image_t *image, int cmptno, int32_t x, int32_t y, int32_t width,
                        int32_t height, zor_matrix_t *data) {
  if (!window_valid(image, cmptno, x, y, width, height) || zor_matrix_numrows(data) != height ||
      zor_matrix_numcols(data) != width) {
    return -1;
  }
  zor_image_cmpt_t *cmpt = image->cmpts_[cmptno];
  if (narrow_full_rows(cmpt, x, width)) {
    int32_t tmp[kChunk];
    const int32_t per = kChunk / width;
    for (int32_t i = 0; i < height; i += per) {
      const int32_t n = std::min(per, height - i);
      for (int32_t k = 0; k < n; ++k) {
        const zor_seqent_t *row = zor_matrix_getref(data, i + k, 0);
        std::copy(row, row + width, tmp + k * width);
      }
      if (cmpt_writerow(cmpt, 0, y + i, n * width, tmp)) {
        return -1;
      }
    }
    return 0;
  }
  for (int32_t i = 0; i < height && width > 0; ++i) {
    if (cmpt_writerow(cmpt, x, y + i, width, zor_matrix_getref(data, i, 0))) {
      return -1;
    }
  }
  return 0;
}

// The flat-array forms convert signed components as the matrix forms do.
int zor_image_readcmpt2(zor_image_t *image, int cmptno, int32_t x, int32_t y, int32_t width,
                        int32_t height, int64_t *buf) {
  if (!window_valid(image, cmptno, x, y, width, height)) {
    return -1;
  }
  zor_image_cmpt_t *cmpt = image->cmpts_[cmptno];
  int32_t tmp[kChunk];
  for (int32_t i = 0; i < height; ++i) {
    for (int32_t j = 0; j < width; j += kChunk) {
      const int32_t n = std::min(kChunk, width - j);
      if (cmpt_readrow(cmpt, x + j, y + i, n, tmp)) {
        return -1;
      }
      std::copy(tmp, tmp + n, buf);
      buf += n;
    }
  }
  return 0;
}

int zor_image_writecmpt2(zor_image_t *image, int cmptno, int32_t x, int32_t y, int32_t width,
                         int32_t height, const int64_t *buf) {
  if (!window_valid(image, cmptno, x, y, width, height)) {
    return -1;
  }
  zor_image_cmpt_t *cmpt = image->cmpts_[cmptno];
  int32_t tmp[kChunk];
  for (int32_t i = 0; i < height; ++i) {
    for (int32_t j = 0; j < width; j += kChunk) {
      const int32_t n = std::min(kChunk, width - j);
      // Only the low prec bits are kept, so truncating to 32 bits loses nothing.
      for (int32_t k = 0; k < n; ++k) tmp[k] = static_cast<int32_t>(inttobits(buf[k], 32));
      if (cmpt_writerow(cmpt, x + j, y + i, n, tmp)) {
        return -1;
      }
      buf += n;
    }
  }
  return 0;
}

// Coordinates outside the component fail (-1) or write nothing, rather than
// running the stream past its fixed end.
int32_t zor_image_readcmptsample(zor_image_t *image, int cmptno, int32_t x, int32_t y) {
  int32_t v;
  if (!window_valid(image, cmptno, x, y, 1, 1) ||
      cmpt_readrow(image->cmpts_[cmptno], x, y, 1, &v)) {
    return -1;
  }
  return v;
}

void zor_image_writecmptsample(zor_image_t *image, int cmptno, int32_t x, int32_t y, int32_t v) {
  if (window_valid(image, cmptno, x, y, 1, 1)) {
    cmpt_writerow(image->cmpts_[cmptno], x, y, 1, &v);
  }
}

int zor_image_getcmptbytype(const zor_image_t *image, int ctype) {
  for (int i = 0; i < image->numcmpts_; ++i) {
    if (image->cmpts_[i]->type_ == ctype) {
      return i;
    }
  }
  return -1;
}

int zor_image_ishomosamp(const zor_image_t *image) {
  for (int i = 1; i < image->numcmpts_; ++i) {
    if (image->cmpts_[i]->hstep_ != image->cmpts_[0]->hstep_ ||
        image->cmpts_[i]->vstep_ != image->cmpts_[0]->vstep_) {
      return 0;
    }
  }
  return 1;
}

void zor_image_calcbbox2(const zor_image_t *image, int32_t *tlx, int32_t *tly, int32_t *brx,
                         int32_t *bry) {
  if (image->numcmpts_ == 0) {
    *tlx = *tly = 0;
    *brx = *bry = -1;
    return;
  }
  int32_t x0 = std::numeric_limits<int32_t>::max();
  int32_t y0 = x0;
  int32_t x1 = std::numeric_limits<int32_t>::min();
  int32_t y1 = x1;
  for (int i = 0; i < image->numcmpts_; ++i) {
    const zor_image_cmpt_t *c = image->cmpts_[i];
    x0 = std::min(x0, c->tlx_);
    y0 = std::min(y0, c->tly_);
    x1 = std::max(x1, c->tlx_ + c->hstep_ * (c->width_ - 1));
    y1 = std::max(y1, c->tly_ + c->vstep_ * (c->height_ - 1));
  }
  *tlx = x0;
  *tly = y0;
  *brx = x1;
  *bry = y1;
}

void zor_image_setbbox(zor_image_t *image) {
  if (image->numcmpts_ == 0) {
    image->tlx_ = image->tly_ = image->brx_ = image->bry_ = 0;
    return;
  }
  zor_image_calcbbox2(image, &image->tlx_, &image->tly_, &image->brx_, &image->bry_);
  ++image->brx_;
  ++image->bry_;
}

int zor_image_depalettize(zor_image_t *image, int cmptno, int numlutents, const int32_t *lutents,
                          int dtype, int newcmptno) {
  if (!cmpt_valid(image, cmptno) || numlutents <= 0 || !lutents) {
    return -1;
  }
  const zor_image_cmpt_t *src = image->cmpts_[cmptno];
  const zor_image_cmptparm_t parm = {src->tlx_,
                                     src->tly_,
                                     src->hstep_,
                                     src->vstep_,
                                     src->width_,
                                     src->height_,
                                     ZOR_IMAGE_CDT_GETPREC(dtype),
                                     ZOR_IMAGE_CDT_GETSGND(dtype)};
  if (newcmptno < 0) {
    newcmptno = image->numcmpts_;
  }
  if (zor_image_addcmpt(image, newcmptno, &parm)) {
    return -1;
  }
  if (newcmptno <= cmptno) {
    ++cmptno;
  }
  zor_image_cmpt_t *from = image->cmpts_[cmptno];
  zor_image_cmpt_t *to = image->cmpts_[newcmptno];
  int32_t row[kChunk];
  for (int32_t j = 0; j < from->height_; ++j) {
    for (int32_t i = 0; i < from->width_; i += kChunk) {
      const int32_t n = std::min(kChunk, from->width_ - i);
      if (cmpt_readrow(from, i, j, n, row)) {
        return -1;
      }
      for (int32_t k = 0; k < n; ++k) {
        const int32_t v = row[k];
        row[k] = lutents[v < 0 ? 0 : (v >= numlutents ? numlutents - 1 : v)];
      }
      if (cmpt_writerow(to, i, j, n, row)) {
        return -1;
      }
    }
  }
  return 0;
}

int zor_image_sampcmpt(zor_image_t *image, int cmptno, int newcmptno, int32_t ho, int32_t vo,
                       int32_t hs, int32_t vs, int sgnd, int prec) {
  if (!cmpt_valid(image, cmptno) || image->cmpts_[cmptno]->tlx_ != 0 ||
      image->cmpts_[cmptno]->tly_ != 0 || hs <= 0 || vs <= 0) {
    return -1;
  }
  int32_t tlx;
  int32_t tly;
  int32_t brx;
  int32_t bry;
  zor_image_calcbbox2(image, &tlx, &tly, &brx, &bry);
  const int64_t width = (int64_t{brx} - ho + hs) / hs;
  const int64_t height = (int64_t{bry} - vo + vs) / vs;
  if (!zor::fits_int32(width) || !zor::fits_int32(height)) {
    return -1;
  }
  const zor_image_cmptparm_t parm = {
      ho, vo, hs, vs, static_cast<int32_t>(width), static_cast<int32_t>(height), prec, sgnd};
  if (newcmptno < 0) {
    newcmptno = image->numcmpts_;
  }
  if (zor_image_addcmpt(image, newcmptno, &parm)) {
    return -1;
  }
  if (newcmptno <= cmptno) {
    ++cmptno;
  }
  zor_image_cmpt_t *old = image->cmpts_[cmptno];
  zor_image_cmpt_t *cmpt = image->cmpts_[newcmptno];
  const int64_t cbx = int64_t{old->hstep_} * (old->width_ - 1);
  const int64_t cby = int64_t{old->vstep_} * (old->height_ - 1);

  // The two candidate rows of the old component, each read once per new row
  // that needs it.
  Scratch rows(2 * int64_t{old->width_});
  if (!rows.p) {
    return -1;
  }
  int32_t *rowa = rows.p;
  int32_t *rowb = rows.p + old->width_;
  int32_t loada = -1;
  int32_t loadb = -1;
  const int shift = prec - old->prec_;
  const bool convert = prec != old->prec_ || (sgnd != 0) != (old->sgnd_ != 0);
  int32_t out[kChunk];

  // Nearest old grid position, clamped into the old component where the new
  // grid reaches beyond it.
  auto lower = [](int64_t v, int64_t step, int64_t last) {
    const int64_t m = v < 0 ? 0 : (v / step) * step;
    return std::min(m, last);
  };
  auto upper = [](int64_t v, int64_t step, int64_t last) {
    const int64_t m = v < 0 ? 0 : ((v + step - 1) / step) * step;
    return std::min(m, last);
  };
  for (int32_t i = 0; i < cmpt->height_; ++i) {
    const int64_t y = int64_t{vo} + int64_t{vs} * i;
    const int64_t ay = lower(y, old->vstep_, cby);
    const int64_t by = upper(y, old->vstep_, cby);
    const auto ira = static_cast<int32_t>(ay / old->vstep_);
    const auto irb = static_cast<int32_t>(by / old->vstep_);
    if (ira != loada) {
      if (cmpt_readrow(old, 0, ira, old->width_, rowa)) {
        return -1;
      }
      loada = ira;
    }
    if (irb != loadb) {
      if (cmpt_readrow(old, 0, irb, old->width_, rowb)) {
        return -1;
      }
      loadb = irb;
    }
    for (int32_t j0 = 0; j0 < cmpt->width_; j0 += kChunk) {
      const int32_t n = std::min(kChunk, cmpt->width_ - j0);
      for (int32_t k = 0; k < n; ++k) {
        const int64_t x = int64_t{ho} + int64_t{hs} * (j0 + k);
        const int64_t ax = lower(x, old->hstep_, cbx);
        const int64_t bx = upper(x, old->hstep_, cbx);
        const int64_t dya = (y - ay) * (y - ay);
        const int64_t dyb = (y - by) * (y - by);
        const int64_t dxa = (x - ax) * (x - ax);
        const int64_t dxb = (x - bx) * (x - bx);
        // Candidates in the order (ax, ay), (bx, ay), (bx, by), (ax, by); the
        // earliest of equal distances wins.
        const int64_t d[4] = {dxa + dya, dxb + dya, dxb + dyb, dxa + dyb};
        int best = 0;
        for (int c = 1; c < 4; ++c) {
          if (d[c] < d[best]) best = c;
        }
        const int64_t px = (best == 0 || best == 3) ? ax : bx;
        const int32_t *row = (best <= 1) ? rowa : rowb;
        int64_t v = row[px / old->hstep_];
        if (convert) {
          v = shift > 0 ? v * (int64_t{1} << shift) : v >> -shift;
        }
        out[k] = static_cast<int32_t>(inttobits(v, 32));
      }
      if (cmpt_writerow(cmpt, j0, i, n, out)) {
        return -1;
      }
    }
  }
  return 0;
}

uint32_t zor_image_rawsize(const zor_image_t *image) {
  // Components are bounded at creation, so each term fits; the sum saturates.
  uint64_t total = 0;
  for (int i = 0; i < image->numcmpts_; ++i) {
    const zor_image_cmpt_t *c = image->cmpts_[i];
    total += (uint64_t(c->width_) * uint64_t(c->height_) * uint64_t(c->prec_) + 7) / 8;
  }
  return total > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                      : static_cast<uint32_t>(total);
}

int zor_image_dump(zor_image_t *image, FILE *out) {
  int64_t buf[16];
  for (int c = 0; c < image->numcmpts_; ++c) {
    const zor_image_cmpt_t *cmpt = image->cmpts_[c];
    std::fprintf(out, "prec=%d, sgnd=%d, cmpttype=%d\n", cmpt->prec_, cmpt->sgnd_, cmpt->type_);
    const int32_t n = std::min<int32_t>(16, cmpt->width_);
    const int32_t rows[2] = {0, cmpt->height_ - 1};
    const int32_t cols[2] = {0, cmpt->width_ - n};
    for (int k = 0; k < 2; ++k) {
      if (zor_image_readcmpt2(image, c, cols[k], rows[k], n, 1, buf)) {
        return -1;
      }
      for (int32_t i = 0; i < n; ++i) {
        std::fprintf(out, " f(%d,%d)=%ld", cols[k] + i, rows[k], static_cast<long>(buf[i]));
      }
      std::fprintf(out, "\n");
    }
  }
  return 0;
}

}  // extern "C"

// The format registry: a fixed table filled at start-up, walked in
// registration order.
namespace {

zor_image_fmtinfo_t zor_image_fmtinfos[ZOR_IMAGE_MAXFMTS];
int zor_image_numfmts = 0;

// Format names and extensions are compared without regard to ASCII case
// (x.JP2, -T PGX), independently of the locale.
bool zor_image_sameword(const char *a, const char *b) {
  for (;; ++a, ++b) {
    unsigned char ca = static_cast<unsigned char>(*a);
    unsigned char cb = static_cast<unsigned char>(*b);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
    if (ca != cb) {
      return false;
    }
    if (!ca) {
      return true;
    }
  }
}

// Extensions in common use beside the one each format is registered with;
// they name a format by its registered name, so a format that is not
// registered is not guessed either.
struct zor_image_extalias_t {
  const char *ext;
  const char *name;
};
constexpr zor_image_extalias_t zor_image_extaliases[] = {
    {"j2k", "jpc"}, {"j2c", "jpc"}, {"jpeg", "jpg"}, {"jpe", "jpg"}, {"pbm", "pnm"},
};

}  // namespace

extern "C" {

int zor_image_addfmt(int id, const char *name, const char *ext, const char *desc,
                     const zor_image_fmtops_t *ops) {
  assert(id >= 0 && name && ext && ops);
  if (zor_image_numfmts >= ZOR_IMAGE_MAXFMTS) {
    return -1;
  }
  zor_image_fmtinfo_t &info = zor_image_fmtinfos[zor_image_numfmts];
  info.name = zor_strdup(name);
  info.ext = zor_strdup(ext);
  info.desc = zor_strdup(desc ? desc : "");
  if (!info.name || !info.ext || !info.desc) {
    zor_free(info.name);
    zor_free(info.ext);
    zor_free(info.desc);
    info.name = info.ext = info.desc = nullptr;
    return -1;
  }
  info.id = id;
  info.ops = *ops;
  ++zor_image_numfmts;
  return 0;
}

void zor_image_clearfmts(void) {
  for (int i = 0; i < zor_image_numfmts; ++i) {
    zor_image_fmtinfo_t &info = zor_image_fmtinfos[i];
    zor_free(info.name);
    zor_free(info.ext);
    zor_free(info.desc);
    info.name = info.ext = info.desc = nullptr;
  }
  zor_image_numfmts = 0;
}

const zor_image_fmtinfo_t *zor_image_lookupfmtbyid(int id) {
  for (int i = 0; i < zor_image_numfmts; ++i) {
    if (zor_image_fmtinfos[i].id == id) {
      return &zor_image_fmtinfos[i];
    }
  }
  return nullptr;
}

const zor_image_fmtinfo_t *zor_image_lookupfmtbyname(const char *name) {
  for (int i = 0; i < zor_image_numfmts; ++i) {
    if (zor_image_sameword(zor_image_fmtinfos[i].name, name)) {
      return &zor_image_fmtinfos[i];
    }
  }
  return nullptr;
}

int zor_image_strtofmt(const char *name) {
  const zor_image_fmtinfo_t *info = zor_image_lookupfmtbyname(name);
  return info ? info->id : -1;
}

const char *zor_image_fmttostr(int id) {
  const zor_image_fmtinfo_t *info = zor_image_lookupfmtbyid(id);
  return info ? info->name : nullptr;
}

int zor_image_getfmt(zor_stream_t *in) {
  for (int i = 0; i < zor_image_numfmts; ++i) {
    const zor_image_fmtinfo_t &info = zor_image_fmtinfos[i];
    if (info.ops.validate_ && info.ops.validate_(in) == 0) {
      return info.id;
    }
  }
  return -1;
}

int zor_image_fmtfromname(const char *name) {
  const char *dot = std::strrchr(name, '.');
  if (!dot || !dot[1]) {
    return -1;
  }
  const char *ext = dot + 1;
  for (int i = 0; i < zor_image_numfmts; ++i) {
    if (zor_image_sameword(zor_image_fmtinfos[i].ext, ext)) {
      return zor_image_fmtinfos[i].id;
    }
  }
  for (const zor_image_extalias_t &alias : zor_image_extaliases) {
    if (zor_image_sameword(alias.ext, ext)) {
      return zor_image_strtofmt(alias.name);
    }
  }
  return -1;
}

zor_image_t *zor_image_decode(zor_stream_t *in, int fmt, const char *optstr) {
  if (fmt < 0 && (fmt = zor_image_getfmt(in)) < 0) {
    return nullptr;
  }
  const zor_image_fmtinfo_t *info = zor_image_lookupfmtbyid(fmt);
  if (!info || !info->ops.decode_) {
    return nullptr;
  }
  zor_image_t *image = info->ops.decode_(in, optstr);
  if (!image) {
    return nullptr;
  }
  // The colour spaces with a standard definition get a profile made from
  // their code; the others (unknown, generic, the reference spaces) carry none.
  const int clrspc = image->clrspc_;
  if (!image->cmprof_ &&
      (clrspc == ZOR_CLRSPC_SRGB || clrspc == ZOR_CLRSPC_SGRAY || clrspc == ZOR_CLRSPC_SYCBCR)) {
    if (!(image->cmprof_ = zor_cmprof_createfromclrspc(clrspc))) {
      zor_image_destroy(image);
      return nullptr;
    }
  }
  return image;
}

int zor_image_encode(zor_image_t *image, zor_stream_t *out, int fmt, const char *optstr) {
  const zor_image_fmtinfo_t *info = zor_image_lookupfmtbyid(fmt);
  if (!info || !info->ops.encode_) {
    return -1;
  }
  return info->ops.encode_(image, out, optstr);
}

}  // extern "C"
