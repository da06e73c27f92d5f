// Integer matrices, windows onto them, element-wise operations and the text
// form of two-dimensional sequences.
#include "zorvik/zor_seq.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/zor_checked.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_malloc.h"

namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// Misuse that only a programming error can cause. Checked in every build: a
// window bound outside its parent would otherwise hand out stray pointers.
void require(bool ok, const char *what) {
  if (!ok) {
    zor_eprintf("zor_matrix: %s\n", what);
    abort();
  }
}

// Lays an owning matrix's rows out as consecutive stretches of numcols
// elements of its block.
void point_rows(zor_matrix_t *m) {
  m->base_ = m->data_;
  m->stride_ = m->data_ ? m->numcols_ : 0;
}

// Applies op to every element, row by row at the matrix's stride, so that
// windows are handled like owning matrices.
template <typename Op>
void for_each_element(zor_matrix_t *m, Op op) {
  const int32_t numcols = m->numcols_;
  if (numcols <= 0) {
    return;
  }
  for (int32_t i = 0; i < m->numrows_; ++i) {
    zor_seqent_t *row = zor_matrix_getref(m, i, 0);
    for (int32_t j = 0; j < numcols; ++j) {
      row[j] = op(row[j]);
    }
  }
}

void copy_elements(zor_matrix_t *dst, const zor_matrix_t *src) {
  if (src->numcols_ == 0) {
    return;
  }
  for (int32_t i = 0; i < src->numrows_; ++i) {
    memcpy(zor_matrix_getref(dst, i, 0), zor_matrix_getref(src, i, 0),
           sizeof(zor_seqent_t) * static_cast<size_t>(src->numcols_));
  }
}

// The text form is read with a reader of its own rather than fscanf, whose
// behaviour on out-of-range numbers is undefined: a decimal integer with an
// optional sign after optional white space, which must fit 32 bits.
bool read_int(FILE *in, int32_t *out) {
  int c;
  do {
    c = getc(in);
  } while (c != EOF && isspace(static_cast<unsigned char>(c)));
  bool negative = false;
  if (c == '-' || c == '+') {
    negative = c == '-';
    c = getc(in);
  }
  if (c == EOF || !isdigit(static_cast<unsigned char>(c))) {
    return false;
  }
  int64_t v = 0;
  while (c != EOF && isdigit(static_cast<unsigned char>(c))) {
    v = v * 10 + (c - '0');
    if (v > kInt32Max + 1) {
      return false;
    }
    c = getc(in);
  }
  if (c != EOF) {
    ungetc(c, in);
  }
  if (negative) {
    v = -v;
  }
  if (!zor::fits_int32(v)) {
    return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

// A sequence read from text with no columns has rows that no element in the
// text vouches for: their number is capped.
constexpr int32_t kMaxEmptyRows = 1 << 20;

}  // namespace

zor_matrix_t *zor_matrix_create(int32_t numrows, int32_t numcols) {
  int64_t size;
  if (!zor::checked_product({numrows, numcols}, kInt32Max, &size)) {
    return nullptr;
  }
  auto *m = static_cast<zor_matrix_t *>(zor_malloc(sizeof(zor_matrix_t)));
  if (!m) {
    return nullptr;
  }
  m->flags_ = 0;
  m->xstart_ = 0;
  m->ystart_ = 0;
  m->xend_ = numcols;
  m->yend_ = numrows;
  m->numrows_ = numrows;
  m->numcols_ = numcols;
  m->maxrows_ = numrows;
  m->datasize_ = static_cast<int32_t>(size);
  m->data_ = nullptr;
  if (size > 0) {
    m->data_ =
        static_cast<zor_seqent_t *>(zor_calloc(static_cast<size_t>(size), sizeof(zor_seqent_t)));
    if (!m->data_) {
      zor_free(m);
      return nullptr;
    }
  }
  point_rows(m);
  return m;
}

zor_seq2d_t *zor_seq2d_create(int32_t xstart, int32_t ystart, int32_t xend, int32_t yend) {
  require(xstart <= xend && ystart <= yend, "sequence bounds out of order");
  const int64_t width = static_cast<int64_t>(xend) - xstart;
  const int64_t height = static_cast<int64_t>(yend) - ystart;
  if (width > kInt32Max || height > kInt32Max) {
    return nullptr;
  }
  zor_seq2d_t *s = zor_matrix_create(static_cast<int32_t>(height), static_cast<int32_t>(width));
  if (!s) {
    return nullptr;
  }
  s->xstart_ = xstart;
  s->ystart_ = ystart;
  s->xend_ = xend;
  s->yend_ = yend;
  return s;
}

zor_seq_t *zor_seq_create(int32_t start, int32_t end) {
  return zor_seq2d_create(start, 0, end, 1);
}

void zor_matrix_destroy(zor_matrix_t *matrix) {
  if (!matrix) {
    return;
  }
  require(!((matrix->flags_ & ZOR_MATRIX_REF) && matrix->data_), "reference matrix owns storage");
  if (!(matrix->flags_ & ZOR_MATRIX_REF)) {
    zor_free(matrix->data_);
  }
  zor_free(matrix);
}

zor_matrix_t *zor_matrix_copy(const zor_matrix_t *matrix) {
  zor_matrix_t *m = zor_matrix_create(matrix->numrows_, matrix->numcols_);
  if (m) {
    copy_elements(m, matrix);
  }
  return m;
}

zor_seq2d_t *zor_seq2d_copy(const zor_seq2d_t *seq) {
  zor_seq2d_t *s = zor_seq2d_create(seq->xstart_, seq->ystart_, seq->xend_, seq->yend_);
  if (s) {
    copy_elements(s, seq);
  }
  return s;
}

void zor_matrix_bindsub(zor_matrix_t *window, const zor_matrix_t *parent, int32_t r0, int32_t c0,
                        int32_t r1, int32_t c1) {
  // An empty range (r1 = r0 - 1) is allowed anywhere up to the parent's end.
  require(r0 >= 0 && c0 >= 0 && r1 < parent->numrows_ && c1 < parent->numcols_ &&
              static_cast<int64_t>(r1) >= static_cast<int64_t>(r0) - 1 &&
              static_cast<int64_t>(c1) >= static_cast<int64_t>(c0) - 1,
          "window outside its parent");
  require(window != parent, "matrix bound as a window onto itself");
  // A window never owned the elements it points at; only owned ones go.
  if (!(window->flags_ & ZOR_MATRIX_REF)) {
    zor_free(window->data_);
  }
  window->data_ = nullptr;
  window->datasize_ = 0;

  window->flags_ |= ZOR_MATRIX_REF;
  window->numrows_ = r1 - r0 + 1;
  window->numcols_ = c1 - c0 + 1;
  window->xstart_ = parent->xstart_ + c0;
  window->ystart_ = parent->ystart_ + r0;
  window->maxrows_ = window->numrows_;
  // A window onto a parent without elements has none either.
  if (parent->base_ && window->numrows_ > 0 && window->numcols_ > 0) {
    window->base_ = parent->base_ + static_cast<ptrdiff_t>(r0) * parent->stride_ + c0;
    window->stride_ = parent->stride_;
  } else {
    window->base_ = nullptr;
    window->stride_ = 0;
  }
  window->xend_ = window->xstart_ + window->numcols_;
  window->yend_ = window->ystart_ + window->numrows_;
}

void zor_seq2d_bindsub(zor_seq2d_t *window, const zor_seq2d_t *parent, int32_t xstart,
                       int32_t ystart, int32_t xend, int32_t yend) {
  require(xstart <= xend && ystart <= yend, "sequence bounds out of order");
  const int64_t r0 = static_cast<int64_t>(ystart) - parent->ystart_;
  const int64_t c0 = static_cast<int64_t>(xstart) - parent->xstart_;
  const int64_t r1 = static_cast<int64_t>(yend) - parent->ystart_ - 1;
  const int64_t c1 = static_cast<int64_t>(xend) - parent->xstart_ - 1;
  require(r0 >= 0 && c0 >= 0 && r1 < parent->numrows_ && c1 < parent->numcols_,
          "window outside its parent");
  zor_matrix_bindsub(window, parent, static_cast<int32_t>(r0), static_cast<int32_t>(c0),
                     static_cast<int32_t>(r1), static_cast<int32_t>(c1));
}

int zor_matrix_resize(zor_matrix_t *matrix, int32_t numrows, int32_t numcols) {
  int64_t size;
  if (!zor::checked_product({numrows, numcols}, matrix->datasize_, &size) ||
      numrows > matrix->maxrows_) {
    return -1;
  }
  matrix->numrows_ = numrows;
  matrix->numcols_ = numcols;
  point_rows(matrix);
  return 0;
}

int zor_matrix_cmp(const zor_matrix_t *a, const zor_matrix_t *b) {
  if (a->numrows_ != b->numrows_ || a->numcols_ != b->numcols_) {
    return 1;
  }
  if (a->numcols_ == 0) {
    return 0;
  }
  const size_t rowbytes = sizeof(zor_seqent_t) * static_cast<size_t>(a->numcols_);
  for (int32_t i = 0; i < a->numrows_; ++i) {
    if (memcmp(zor_matrix_getref(a, i, 0), zor_matrix_getref(b, i, 0), rowbytes) != 0) {
      return 1;
    }
  }
  return 0;
}

void zor_matrix_setall(zor_matrix_t *matrix, zor_seqent_t value) {
  for_each_element(matrix, [value](zor_seqent_t) { return value; });
}

void zor_matrix_clip(zor_matrix_t *matrix, zor_seqent_t low, zor_seqent_t high) {
  for_each_element(matrix, [low, high](zor_seqent_t v) {
    if (v < low) {
      return low;
    }
    return v > high ? high : v;
  });
}

// Shifts of 32 bits or more are given the values a wider shift would have
// rather than left undefined.
void zor_matrix_asl(zor_matrix_t *matrix, int n) {
  require(n >= 0, "negative shift count");
  if (n >= 32) {
    zor_matrix_setall(matrix, 0);
    return;
  }
  for_each_element(matrix, [n](zor_seqent_t v) {
    return static_cast<zor_seqent_t>(static_cast<uint32_t>(v) << n);
  });
}

void zor_matrix_asr(zor_matrix_t *matrix, int n) {
  require(n >= 0, "negative shift count");
  const int s = n < 31 ? n : 31;
  for_each_element(matrix, [s](zor_seqent_t v) { return v >> s; });
}

void zor_matrix_divpow2(zor_matrix_t *matrix, int n) {
  require(n >= 0, "negative shift count");
  const int s = n < 32 ? n : 32;
  // Negated in 64 bits: -INT32_MIN does not fit 32.
  for_each_element(matrix, [s](zor_seqent_t v) {
    const int64_t w = v;
    return static_cast<zor_seqent_t>(w >= 0 ? w >> s : -((-w) >> s));
  });
}

zor_seq2d_t *zor_seq2d_input(FILE *in) {
  int32_t xstart, ystart, width, height;
  if (!read_int(in, &xstart) || !read_int(in, &ystart) || !read_int(in, &width) ||
      !read_int(in, &height)) {
    return nullptr;
  }
  int64_t count;
  if (width < 0 || height < 0 || !zor::fits_int32(static_cast<int64_t>(xstart) + width) ||
      !zor::fits_int32(static_cast<int64_t>(ystart) + height) ||
      !zor::checked_product({width, height}, kInt32Max, &count) ||
      (width == 0 && height > kMaxEmptyRows)) {
    return nullptr;
  }
  // The elements are gathered before the sequence is made, so that the memory
  // taken grows with the text actually present, not with the sizes it claims.
  zor_seqent_t *values = nullptr;
  int64_t capacity = 0;
  for (int64_t k = 0; k < count; ++k) {
    if (k == capacity) {
      const int64_t grown =
          capacity ? (capacity * 2 < count ? capacity * 2 : count) : (count < 4096 ? count : 4096);
      auto *p = static_cast<zor_seqent_t *>(
          zor_realloc(values, sizeof(zor_seqent_t) * static_cast<size_t>(grown)));
      if (!p) {
        zor_free(values);
        return nullptr;
      }
      values = p;
      capacity = grown;
    }
    if (!read_int(in, &values[k])) {
      zor_free(values);
      return nullptr;
    }
  }
  zor_seq2d_t *s = zor_seq2d_create(xstart, ystart, xstart + width, ystart + height);
  if (s && count > 0) {
    memcpy(s->data_, values, sizeof(zor_seqent_t) * static_cast<size_t>(count));
  }
  zor_free(values);
  return s;
}

int zor_seq2d_output(const zor_seq2d_t *seq, FILE *out) {
  // Lines stay within this many characters; every row starts a new line.
  constexpr int kMaxLineLen = 80;
  fprintf(out, "%d %d\n", seq->xstart_, seq->ystart_);
  fprintf(out, "%d %d\n", seq->numcols_, seq->numrows_);
  for (int32_t i = 0; i < seq->numrows_; ++i) {
    int linelen = 0;
    for (int32_t j = 0; j < seq->numcols_; ++j) {
      char elem[16];
      const int n =
          snprintf(elem, sizeof elem, "%4ld", static_cast<long>(zor_matrix_get(seq, i, j)));
      if (linelen > 0 && linelen + 1 + n > kMaxLineLen) {
        fputc('\n', out);
        linelen = 0;
      }
      if (linelen > 0) {
        fputc(' ', out);
        ++linelen;
      }
      fputs(elem, out);
      linelen += n;
    }
    if (linelen > 0) {
      fputc('\n', out);
    }
  }
  return ferror(out) ? -1 : 0;
}
