/*
 * Exercises the C matrix and sequence functions through gtest: creation, windows, resizing,
 * arithmetic, comparison and the text form. Sequences and matrices share one struct, so the tests
 * build an object through one family of calls and often check it through the other, absolute x, y
 * coordinates against 0-based row, column ones. Objects are held in an owning pointer that
 * destroys them at scope end, windows included. Known contents come from a formula of row and
 * column, which lets a test tell where an element came from after it was windowed, reflowed, or
 * written out and read back.
 */
#include "zorvik/zor_seq.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Lets unique_ptr release the C objects. It is not called for a null pointer, so a refused
// creation can be held in a Matrix and tested like any other.
struct MatrixDeleter {
  void operator()(zor_matrix_t *m) const { zor_matrix_destroy(m); }
};
using Matrix = std::unique_ptr<zor_matrix_t, MatrixDeleter>;

// Element (i, j) of a test matrix: distinct, negative in places.
zor_seqent_t pattern(int32_t i, int32_t j) {
  // The sign flips where i + j is a multiple of 3: (1, 1) gives 101 and (1, 2) gives -102. Values
  // stay distinct only while there are at most 100 columns; the widest matrix filled here has 30.
  return (i * 100 + j) * ((i + j) % 3 == 0 ? -1 : 1);
}

// Indexes by 0-based row and column whatever the bounds are, so the contents do not depend on
// xstart and ystart.
void fill(zor_matrix_t *m) {
  for (int32_t i = 0; i < zor_matrix_numrows(m); ++i) {
    for (int32_t j = 0; j < zor_matrix_numcols(m); ++j) zor_matrix_set(m, i, j, pattern(i, j));
  }
}

std::string output_text(const zor_seq2d_t *s) {
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  EXPECT_EQ(zor_seq2d_output(s, f), 0);
  // The stream must be closed before buf and size are read, since open_memstream only brings them
  // up to date on a flush or close. The buffer then belongs to the caller and is released with
  // free.
  fclose(f);
  std::string text(buf, size);
  free(buf);
  return text;
}

Matrix input_text(const std::string &text) {
  // fmemopen refuses an empty buffer on some C libraries; /dev/null is empty.
  FILE *f = text.empty() ? fopen("/dev/null", "r")
                         : fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  // The stream reads straight from the string's memory, so text must outlive it; it does, as the
  // stream is closed before returning. The result is null when the input is refused.
  Matrix m(zor_seq2d_input(f));
  fclose(f);
  return m;
}

TEST(Matrix, CreateGeometry) {
  struct Case {
    int32_t rows, cols;
    bool ok;
    int32_t rowstep;
  };
  // The row step is the distance between rows, so it is 0 with fewer than two rows or with no
  // columns. The large sizes are refused because of their element count: 46341 * 46341 is
  // 2147488281, just above the 32-bit maximum of 2147483647, and 65536 * 65536 is 2^32, which
  // would wrap to 0.
  const Case kCases[] = {
      {3, 4, true, 4},          {1, 4, true, 0},          {4, 1, true, 1},
      {0, 5, true, 0},          {5, 0, true, 0},          {0, 0, true, 0},
      {-1, 3, false, 0},        {3, -1, false, 0},        {kMin, kMin, false, 0},
      {65536, 65536, false, 0}, {46341, 46341, false, 0}, {kMax, 2, false, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols);
    Matrix m(zor_matrix_create(c.rows, c.cols));
    ASSERT_EQ(m != nullptr, c.ok);
    if (!m) continue;
    EXPECT_EQ(zor_matrix_numrows(m.get()), c.rows);
    EXPECT_EQ(zor_matrix_numcols(m.get()), c.cols);
    EXPECT_EQ(zor_seq2d_xstart(m.get()), 0);
    EXPECT_EQ(zor_seq2d_ystart(m.get()), 0);
    EXPECT_EQ(zor_seq2d_xend(m.get()), c.cols);
    EXPECT_EQ(zor_seq2d_yend(m.get()), c.rows);
    EXPECT_EQ(zor_matrix_rowstep(m.get()), c.rowstep);
    // New elements are expected to be zero, and the loop does nothing for the empty shapes.
    for (int32_t i = 0; i < c.rows; ++i) {
      for (int32_t j = 0; j < c.cols; ++j) EXPECT_EQ(zor_matrix_get(m.get(), i, j), 0);
    }
  }
}

TEST(Seq2d, CreateBoundsAndAbsoluteAccess) {
  // Arguments are xstart, ystart, xend, yend with exclusive ends: the width is 5 - (-3) = 8 and
  // the height 23 - 20 = 3.
  Matrix s(zor_seq2d_create(-3, 20, 5, 23));
  ASSERT_TRUE(s);
  EXPECT_EQ(zor_seq2d_width(s.get()), 8);
  EXPECT_EQ(zor_seq2d_height(s.get()), 3);
  EXPECT_EQ(zor_seq2d_rowstep(s.get()), 8);
  *zor_seq2d_getref(s.get(), -3, 20) = 7;
  *zor_seq2d_getref(s.get(), 4, 22) = 9;
  // Absolute (x, y) maps to row y - ystart and column x - xstart, so (4, 22) is row 2, column 7.
  EXPECT_EQ(zor_matrix_get(s.get(), 0, 0), 7);
  EXPECT_EQ(zor_matrix_get(s.get(), 2, 7), 9);

  // Widths that do not fit 32 bits fail instead of wrapping.
  EXPECT_EQ(zor_seq2d_create(kMin, 0, kMax, 1), nullptr);
  // The height here is 2147483647 - (-2147483648) = 4294967295, which would become -1 in 32 bits.
  EXPECT_EQ(zor_seq2d_create(0, kMin, 1, kMax), nullptr);

  // A one-dimensional sequence is a matrix with a single row, so index 2 with start -2 is column 4
  // of row 0.
  Matrix seq(zor_seq_create(-2, 3));
  ASSERT_TRUE(seq);
  EXPECT_EQ(zor_seq_start(seq.get()), -2);
  EXPECT_EQ(zor_seq_end(seq.get()), 3);
  EXPECT_EQ(zor_matrix_numrows(seq.get()), 1);
  zor_seq_set(seq.get(), -2, 11);
  zor_seq_set(seq.get(), 2, 12);
  EXPECT_EQ(zor_seq_get(seq.get(), -2), 11);
  EXPECT_EQ(zor_matrix_get(seq.get(), 0, 4), 12);
}

TEST(Matrix, WindowsShareTheParentsElements) {
  Matrix parent(zor_seq2d_create(10, 20, 14, 23));
  ASSERT_TRUE(parent);
  fill(parent.get());
  Matrix rel(zor_matrix_create(2, 2));
  Matrix abs(zor_matrix_create(0, 0));
  ASSERT_TRUE(rel && abs);
  // The two calls describe the same rectangle differently. The matrix form takes the first and
  // last row and column, both inclusive: rows 1 to 2, columns 1 to 3. The seq2d form takes
  // absolute bounds with exclusive ends: x from 10 + 1 = 11 up to 14, y from 20 + 1 = 21 up to 23.
  // One destination starts with elements of its own and the other empty, so both kinds are
  // rebound.
  zor_matrix_bindsub(rel.get(), parent.get(), 1, 1, 2, 3);
  zor_seq2d_bindsub(abs.get(), parent.get(), 11, 21, 14, 23);
  for (const zor_matrix_t *w : {rel.get(), abs.get()}) {
    EXPECT_TRUE(w->flags_ & ZOR_MATRIX_REF);
    EXPECT_EQ(w->data_, nullptr);
    EXPECT_EQ(zor_matrix_numrows(w), 2);
    EXPECT_EQ(zor_matrix_numcols(w), 3);
    EXPECT_EQ(zor_seq2d_xstart(w), 11);
    EXPECT_EQ(zor_seq2d_ystart(w), 21);
    EXPECT_EQ(zor_seq2d_xend(w), 14);
    EXPECT_EQ(zor_seq2d_yend(w), 23);
    // The step is the parent's width of 4, not the window's 3, because the rows still lie in the
    // parent's block.
    EXPECT_EQ(zor_matrix_rowstep(w), 4);
    EXPECT_EQ(zor_matrix_getref(w, 0, 0), zor_matrix_getref(parent.get(), 1, 1));
    EXPECT_EQ(zor_matrix_get(w, 1, 2), pattern(2, 3));
  }
  EXPECT_EQ(zor_matrix_cmp(rel.get(), abs.get()), 0);

  // Writes and element-wise operations through the window reach the parent's
  // rectangle and nothing outside it.
  zor_matrix_set(rel.get(), 0, 0, 555);
  EXPECT_EQ(*zor_seq2d_getref(parent.get(), 11, 21), 555);
  zor_matrix_setall(abs.get(), -1);
  for (int32_t i = 0; i < 3; ++i) {
    for (int32_t j = 0; j < 4; ++j) {
      const bool inside = i >= 1 && j >= 1;
      EXPECT_EQ(zor_matrix_get(parent.get(), i, j), inside ? -1 : pattern(i, j)) << i << "," << j;
    }
  }

  // A window of a window still steps by the owner's row length; a copy owns
  // contiguous rows with 0-based bounds, zor_seq2d_copy keeps the bounds.
  Matrix inner(zor_matrix_create(1, 1));
  zor_seq2d_bindsub(inner.get(), abs.get(), 12, 21, 14, 23);
  EXPECT_EQ(zor_matrix_rowstep(inner.get()), 4);
  EXPECT_EQ(zor_seq2d_xstart(inner.get()), 12);
  EXPECT_EQ(zor_matrix_getref(inner.get(), 1, 1), zor_matrix_getref(parent.get(), 2, 3));
  Matrix copy(zor_matrix_copy(inner.get()));
  Matrix scopy(zor_seq2d_copy(inner.get()));
  ASSERT_TRUE(copy && scopy);
  EXPECT_EQ(zor_matrix_rowstep(copy.get()), 2);
  EXPECT_EQ(zor_seq2d_xstart(copy.get()), 0);
  EXPECT_EQ(zor_seq2d_yend(copy.get()), 2);
  EXPECT_EQ(zor_seq2d_xstart(scopy.get()), 12);
  EXPECT_EQ(zor_seq2d_yend(scopy.get()), 23);
  EXPECT_EQ(zor_matrix_cmp(copy.get(), inner.get()), 0);
  // The copy has its own elements, so this write must not show in the window, which still holds
  // the -1 set through abs.
  zor_matrix_set(copy.get(), 0, 0, 1);
  EXPECT_EQ(zor_matrix_get(inner.get(), 0, 0), -1);

  // Empty windows at the parent's far edge are valid.
  zor_matrix_bindsub(inner.get(), parent.get(), 3, 4, 2, 3);
  EXPECT_EQ(zor_matrix_numrows(inner.get()), 0);
  EXPECT_EQ(zor_matrix_numcols(inner.get()), 0);
  EXPECT_EQ(zor_seq2d_xstart(inner.get()), 14);
  EXPECT_EQ(zor_seq2d_ystart(inner.get()), 23);

  // Rebinding a window onto another parent, and destroying the parent first,
  // never frees elements the window does not own (checked by ASan).
  Matrix other(zor_matrix_create(2, 2));
  zor_matrix_bindsub(rel.get(), other.get(), 0, 0, 1, 1);
  EXPECT_EQ(zor_matrix_getref(rel.get(), 1, 1), zor_matrix_getref(other.get(), 1, 1));
  // abs and inner still point into the parent here, so from now on they may only be destroyed, not
  // read. At scope end other also goes before rel, its window, as locals are destroyed in reverse
  // order.
  parent.reset();
  abs.reset();
}

TEST(MatrixDeathTest, ProgrammingErrorsStop) {
  Matrix parent(zor_matrix_create(3, 4));
  Matrix w(zor_matrix_create(0, 0));
  // Each statement runs in a child process, and the text is matched against what it prints to
  // stderr. The last row and column are inclusive, so row 3 of 3 rows and column 4 of 4 columns
  // are already one too far.
  EXPECT_DEATH(zor_matrix_bindsub(w.get(), parent.get(), 1, 1, 3, 3), "outside its parent");
  EXPECT_DEATH(zor_matrix_bindsub(w.get(), parent.get(), 0, 2, 2, 4), "outside its parent");
  EXPECT_DEATH(zor_seq2d_bindsub(w.get(), parent.get(), -1, 0, 2, 2), "outside its parent");
  EXPECT_DEATH(zor_seq2d_create(5, 0, 4, 1), "out of order");
  EXPECT_DEATH(zor_matrix_asr(parent.get(), -1), "negative shift");
}

TEST(Matrix, Resize) {
  struct Case {
    int32_t rows, cols;
    int result;
  };
  // The matrix under test is 4 x 4, so it has 4 rows and 16 elements. Both limit a resize: 5 x 2
  // needs only 10 elements but too many rows, while 3 x 6 has few enough rows but needs 18
  // elements.
  const Case kCases[] = {
      {2, 8, 0},   {4, 4, 0},        {1, 16, 0},         {4, 0, 0},   {0, 0, 0},
      {5, 2, -1},  {3, 6, -1},       {-1, 2, -1},        {2, -1, -1}, {kMin, kMin, -1},
      {1, 17, -1}, {kMax, kMax, -1}, {65536, 65536, -1},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols);
    Matrix m(zor_seq2d_create(5, 6, 9, 10));
    ASSERT_TRUE(m);
    fill(m.get());
    ASSERT_EQ(zor_matrix_resize(m.get(), c.rows, c.cols), c.result);
    if (c.result < 0) {
      // A refused resize must leave the old shape in place.
      EXPECT_EQ(zor_matrix_numrows(m.get()), 4);
      EXPECT_EQ(zor_matrix_numcols(m.get()), 4);
      continue;
    }
    EXPECT_EQ(zor_matrix_numrows(m.get()), c.rows);
    EXPECT_EQ(zor_matrix_numcols(m.get()), c.cols);
    EXPECT_EQ(zor_matrix_rowstep(m.get()), c.rows > 1 ? c.cols : 0);
    EXPECT_EQ(zor_seq2d_xstart(m.get()), 5);
    // The bounds are not recomputed: yend is expected to stay 10 even with 2 rows, so after a
    // resize the size comes from numrows and numcols.
    EXPECT_EQ(zor_seq2d_yend(m.get()), 10);
    // Rows are re-pointed onto the same block, so the elements reflow.
    for (int32_t k = 0; k < c.rows * c.cols; ++k) {
      // Element k of the block keeps its value. In the 2 x 8 case, k = 9 is read at (1, 1) and was
      // filled at (2, 1), giving -201. With no columns the loop does not run, so there is no
      // division by zero.
      EXPECT_EQ(zor_matrix_get(m.get(), k / c.cols, k % c.cols), pattern(k / 4, k % 4));
    }
  }

  Matrix parent(zor_matrix_create(4, 4));
  Matrix w(zor_matrix_create(1, 1));
  zor_matrix_bindsub(w.get(), parent.get(), 0, 0, 1, 1);
  // A window has no elements of its own to re-point, so even a smaller shape is refused unless it
  // needs none, as 2 x 0 does.
  EXPECT_EQ(zor_matrix_resize(w.get(), 1, 1), -1);
  EXPECT_EQ(zor_matrix_resize(w.get(), 2, 0), 0);
}

TEST(Matrix, ElementwiseOperations) {
  const std::vector<zor_seqent_t> in = {-3, 3, -1, 1, 0, 7, -8, kMin, kMax};
  struct Case {
    const char *name;
    void (*op)(zor_matrix_t *);
    std::vector<zor_seqent_t> want;
  };
  // divpow2 rounds toward zero and asr toward minus infinity, so -3 by one bit gives -1 and -2.
  // Shifts of 32 or more are defined: divpow2 and asl give 0, while asr leaves only the sign, -1
  // or 0. asl drops the high bits, so the largest value shifted by 2 becomes -4.
  const Case kCases[] = {
      {"divpow2 1",
       [](zor_matrix_t *m) { zor_matrix_divpow2(m, 1); },
       {-1, 1, 0, 0, 0, 3, -4, kMin / 2, kMax / 2}},
      {"divpow2 40",
       [](zor_matrix_t *m) { zor_matrix_divpow2(m, 40); },
       {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"asr 1",
       [](zor_matrix_t *m) { zor_matrix_asr(m, 1); },
       {-2, 1, -1, 0, 0, 3, -4, kMin / 2, kMax / 2}},
      {"asr 40", [](zor_matrix_t *m) { zor_matrix_asr(m, 40); }, {-1, 0, -1, 0, 0, 0, -1, -1, 0}},
      {"asl 2", [](zor_matrix_t *m) { zor_matrix_asl(m, 2); }, {-12, 12, -4, 4, 0, 28, -32, 0, -4}},
      {"asl 32", [](zor_matrix_t *m) { zor_matrix_asl(m, 32); }, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"clip", [](zor_matrix_t *m) { zor_matrix_clip(m, -2, 5); }, {-2, 3, -1, 1, 0, 5, -2, -2, 5}},
      {"setall",
       [](zor_matrix_t *m) { zor_matrix_setall(m, 42); },
       {42, 42, 42, 42, 42, 42, 42, 42, 42}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // Applied to a column window of a 3-row parent: the other columns stay.
    Matrix parent(zor_matrix_create(3, static_cast<int32_t>(in.size()) + 2));
    Matrix w(zor_matrix_create(0, 0));
    zor_matrix_setall(parent.get(), 99);
    // The window covers columns 1 to 9 of 11, leaving columns 0 and 10 as guards that must still
    // hold 99 afterwards.
    zor_matrix_bindsub(w.get(), parent.get(), 0, 1, 2, static_cast<int32_t>(in.size()));
    for (int32_t i = 0; i < 3; ++i) {
      for (size_t j = 0; j < in.size(); ++j)
        zor_matrix_set(w.get(), i, static_cast<int32_t>(j), in[j]);
    }
    c.op(w.get());
    for (int32_t i = 0; i < 3; ++i) {
      for (size_t j = 0; j < in.size(); ++j) {
        EXPECT_EQ(zor_matrix_get(w.get(), i, static_cast<int32_t>(j)), c.want[j])
            << "input " << in[j];
      }
      EXPECT_EQ(zor_matrix_get(parent.get(), i, 0), 99);
      EXPECT_EQ(zor_matrix_get(parent.get(), i, static_cast<int32_t>(in.size()) + 1), 99);
    }
  }
}

TEST(Matrix, Compare) {
  Matrix a(zor_matrix_create(2, 3));
  Matrix b(zor_matrix_create(2, 3));
  Matrix c(zor_matrix_create(3, 2));
  Matrix e1(zor_matrix_create(0, 3));
  Matrix e2(zor_matrix_create(0, 3));
  fill(a.get());
  fill(b.get());
  EXPECT_EQ(zor_matrix_cmp(a.get(), b.get()), 0);
  // Both have 6 elements, but a different shape alone makes them unequal. The result says equal or
  // not, with no ordering.
  EXPECT_EQ(zor_matrix_cmp(a.get(), c.get()), 1);
  EXPECT_EQ(zor_matrix_cmp(e1.get(), e2.get()), 0);
  zor_matrix_set(b.get(), 1, 2, 1 + zor_matrix_get(b.get(), 1, 2));
  EXPECT_EQ(zor_matrix_cmp(a.get(), b.get()), 1);
}

TEST(Seq2d, TextFormRoundTrip) {
  Matrix small(zor_seq2d_create(1, 2, 4, 3));
  zor_matrix_set(small.get(), 0, 0, 1);
  zor_matrix_set(small.get(), 0, 1, -2);
  zor_matrix_set(small.get(), 0, 2, 12345);
  // The first line is xstart and ystart, the second width and height. Elements are padded to 4
  // characters with a space between them, and a longer one such as 12345 widens its field instead
  // of being cut.
  EXPECT_EQ(output_text(small.get()), "1 2\n3 1\n   1   -2 12345\n");

  // A line takes as many elements as fit in 80 characters (16 of width 4)
  // and every row starts a new line.
  Matrix ones(zor_seq2d_create(0, 0, 20, 2));
  zor_matrix_setall(ones.get(), 1);
  std::string full, rest;
  // Sixteen elements take 4 + 15 * 5 = 79 characters; a seventeenth would make 84.
  for (int k = 0; k < 16; ++k) full += k ? "    1" : "   1";
  for (int k = 0; k < 4; ++k) rest += k ? "    1" : "   1";
  EXPECT_EQ(output_text(ones.get()),
            "0 0\n20 2\n" + full + "\n" + rest + "\n" + full + "\n" + rest + "\n");

  Matrix wide(zor_seq2d_create(-5, 7, 25, 10));
  fill(wide.get());
  // The extreme values need up to 11 characters, so line breaks must follow the actual field
  // widths, not a fixed count per line.
  zor_matrix_set(wide.get(), 1, 3, kMin);
  zor_matrix_set(wide.get(), 2, 29, kMax);
  std::istringstream lines(output_text(wide.get()));
  std::string line;
  while (std::getline(lines, line)) EXPECT_LE(line.size(), 80u) << line;

  for (const zor_matrix_t *src : {small.get(), wide.get()}) {
    Matrix back = input_text(output_text(src));
    ASSERT_TRUE(back);
    // Bounds are checked one by one because zor_matrix_cmp ignores them: a 0-based copy compares
    // equal to its window.
    EXPECT_EQ(zor_seq2d_xstart(back.get()), zor_seq2d_xstart(src));
    EXPECT_EQ(zor_seq2d_ystart(back.get()), zor_seq2d_ystart(src));
    EXPECT_EQ(zor_seq2d_xend(back.get()), zor_seq2d_xend(src));
    EXPECT_EQ(zor_seq2d_yend(back.get()), zor_seq2d_yend(src));
    EXPECT_EQ(zor_matrix_cmp(back.get(), src), 0);
  }

  // A window is written with its own bounds and elements.
  Matrix w(zor_matrix_create(0, 0));
  zor_seq2d_bindsub(w.get(), wide.get(), 0, 8, 3, 10);
  EXPECT_EQ(output_text(w.get()).substr(0, 8), "0 8\n3 2\n");
}

TEST(Seq2d, TextFormInput) {
  struct Case {
    const char *text;
    bool ok;
  };
  // Input is four numbers, xstart, ystart, width and height, then the elements; any whitespace
  // separates them and a plus sign is accepted. Zero sizes are valid, but every number must fit 32
  // bits, and so must the computed ends: start 2147483647 with width 1 is refused because xend
  // would be 2147483648.
  const Case kCases[] = {
      {"0 0 2 1 5 -6", true},
      {"\t-3\n+4  2 2\r\n1 2\n3\v4\f", true},
      {"7 8 0 0", true},
      {"0 0 0 5", true},
      {"0 0 5 0", true},
      {"0 0 1 1 -2147483648", true},
      {"0 0 1 1 2147483647", true},
      {"", false},
      {"1 2 3", false},
      {"0 0 2 2 1 2 3", false},
      {"0 0 2 x", false},
      {"0 0 1 1 z", false},
      {"0 0 1 1 -", false},
      {"0 0 1 1 2147483648", false},
      {"0 0 1 1 -2147483649", false},
      {"0 0 1 1 99999999999999999999", false},
      {"0 0 -1 2", false},
      {"0 0 2 -1", false},
      {"2147483647 0 1 1 5", false},
      {"0 -2147483648 1 -1", false},
      {"0 0 65536 65536 1", false},
      {"0 0 2147483647 2", false},
      // Sizes claimed far beyond the text present fail without allocating
      // them, and so does a huge row count with no columns.
      {"0 0 40000 40000 1 2 3", false},
      {"0 0 0 2000000000", false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    Matrix m = input_text(c.text);
    EXPECT_EQ(m != nullptr, c.ok);
  }
  Matrix m = input_text("\t-3\n+4  2 2\r\n1 2\n3\v4\f");
  ASSERT_TRUE(m);
  EXPECT_EQ(zor_seq2d_xstart(m.get()), -3);
  EXPECT_EQ(zor_seq2d_ystart(m.get()), 4);
  // With start (-3, 4) and width 2, absolute (-2, 5) is row 1, column 1, the last of the four
  // elements read.
  EXPECT_EQ(*zor_seq2d_getref(m.get(), -2, 5), 4);
  EXPECT_EQ(*zor_seq2d_getref(m.get(), -3, 4), 1);
}

}  // namespace
