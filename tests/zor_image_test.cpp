/*
 * Exercises images from creation to decoding: where samples are stored, how they are read and
 * written singly, as matrices or as flat arrays, and how components are added, copied, mapped
 * through tables and resampled. The later tests fill the process-wide format table and check
 * lookup, recognition and the colour profile attached on decoding; they derive from Registry,
 * which empties that table before and after. Besides calling functions, some checks look into the
 * fields and streams of an image, so a change of its layout reaches them too.
 */
#include "zorvik/zor_image.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "zortest.h"
#include "zortest_image.h"
#include "zorvik/zor_cm.h"
#include "zorvik/zor_init.h"
#include "zorvik/zor_seq.h"
#include "zorvik/zor_version.h"

namespace {

using zortest::ImagePtr;

struct MatrixDeleter {
  void operator()(zor_matrix_t *m) const { zor_matrix_destroy(m); }
};
using MatrixPtr = std::unique_ptr<zor_matrix_t, MatrixDeleter>;

// The struct starts with the origin and the steps while this function takes the size first, so the
// order in the braces must follow the struct, not the parameters.
zor_image_cmptparm_t parm(int32_t w, int32_t h, int prec = 8, bool sgnd = false, int32_t tlx = 0,
                          int32_t tly = 0, int32_t hs = 1, int32_t vs = 1) {
  return {tlx, tly, hs, vs, w, h, prec, sgnd ? 1 : 0};
}

// Large components live in temporary files, mapped or read and written.
bool in_memory(const zor_image_t *image, int c) {
  // Looks at the stream itself: the memory operations also serve a mapped file, which the myalloc_
  // marker sets apart. obj_ may be cast only after ops_ has matched, which the && ensures.
  const zor_stream_t *s = image->cmpts_[c]->stream_;
  return s->ops_ == &zor_stream_memops &&
         static_cast<const zor_stream_memobj_t *>(s->obj_)->myalloc_ != ZOR_STREAM_MAPPEDBUF;
}

// Points TMPDIR at a fresh folder for the test's lifetime.
class ScopedTmpdir {
 public:
  ScopedTmpdir() {
    const char *old = std::getenv("TMPDIR");
    // The value is copied before setenv runs, since that call may invalidate the pointer from
    // getenv.
    if (old) old_ = old, had_ = true;
    setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  // Members are destroyed after this body, so TMPDIR no longer points at dir_ by the time dir_
  // goes away.
  ~ScopedTmpdir() {
    if (had_) {
      setenv("TMPDIR", old_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  bool empty() const { return std::filesystem::is_empty(dir_.path()); }

 private:
  zortest::TempDir dir_;
  std::string old_;
  // Tells an unset variable from one set to an empty text, so that the destructor restores the
  // right state.
  bool had_ = false;
};

TEST(Image, StorageFollowsTheCreationEstimate) {
  struct Case {
    int32_t side;
    bool inmem;
  };
  // 3 x side^2 x 15/8 bytes against the 16 MiB threshold.
  const Case kCases[] = {{1000, true}, {1500, true}, {2000, false}};
  ScopedTmpdir tmp;
  // The estimates are about 5.6, 12.7 and 22.5 million bytes against 16777216, so only the last
  // image goes to files.
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.side);
    zor_image_cmptparm_t p[3] = {parm(k.side, k.side), parm(k.side, k.side), parm(k.side, k.side)};
    ImagePtr image(zor_image_create(3, p, ZOR_CLRSPC_SRGB));
    ASSERT_TRUE(image);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(in_memory(image.get(), c), k.inmem);
    // One byte per 8-bit sample, whatever the storage: 3 million bytes for side 1000.
    EXPECT_EQ(zor_image_rawsize(image.get()), 3u * k.side * k.side);
    // Data round trip at the far corner, and zeros elsewhere.
    zor_image_writecmptsample(image.get(), 2, k.side - 1, k.side - 1, 201);
    EXPECT_EQ(zor_image_readcmptsample(image.get(), 2, k.side - 1, k.side - 1), 201);
    EXPECT_EQ(zor_image_readcmptsample(image.get(), 1, k.side / 2, k.side / 3), 0);
    // A component added later is held in memory whatever its size.
    zor_image_cmptparm_t big = parm(k.side, k.side);
    // Position -1 appends, so the new component gets index 3.
    ASSERT_EQ(zor_image_addcmpt(image.get(), -1, &big), 0);
    EXPECT_TRUE(in_memory(image.get(), 3));
    // Temporary files have no name while open.
    EXPECT_TRUE(tmp.empty());
  }
  EXPECT_TRUE(tmp.empty());
}

// Components too large for memory need temporary files; when none can be made
// the image is held in memory instead, with one warning for the process. The
// check runs in a child, which alone sees whether it warned before.
TEST(Image, HeldInMemoryWithoutTemporaryFiles) {
  // The threadsafe style starts the test program again for the child, so a warning printed earlier
  // in this process cannot use up the single one expected here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto check = [] {
    setenv("TMPDIR", "/nonexistent/zorvik-test", 1);
    // The exit codes tell the failures apart: 2 if a temporary file could be made after all, 3 if
    // there is no image, 4 if the storage or a sample is wrong.
    if (zor_stream_tmpfile() != nullptr) {
      exit(2);
    }
    zor_image_cmptparm_t big[3] = {parm(2000, 2000), parm(2000, 2000), parm(2000, 2000)};
    // The second round would print again if the warning were not limited to one per process.
    for (int round = 0; round < 2; ++round) {
      ImagePtr image(zor_image_create(3, big, ZOR_CLRSPC_SRGB));
      if (!image) {
        exit(3);
      }
      for (int c = 0; c < 3; ++c) {
        zor_image_writecmptsample(image.get(), c, 1999, 1999, 77 + c);
        if (!in_memory(image.get(), c) ||
            zor_image_readcmptsample(image.get(), c, 1999, 1999) != 77 + c ||
            zor_image_readcmptsample(image.get(), c, 5, 5) != 0) {
          exit(4);
        }
      }
    }
    exit(0);
  };
  // The pattern is anchored at both ends, so other output, a second warning included, fails the
  // test.
  EXPECT_EXIT(check(), testing::ExitedWithCode(0),
              "^warning: cannot make a temporary file in /nonexistent/zorvik-test: No such file "
              "or directory; the image is held in memory\n$");
}

TEST(Image, ComponentsReadZeroAndLeaveUnfilledMemoryUntouched) {
  // 512 MiB in memory: a zeroing pass would show in the resident size.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  ImagePtr image(zor_image_create0());
  zor_image_cmptparm_t p = parm(16384, 16384, 16);
  // Added to an empty image because a component added this way is kept in memory at this size,
  // 16384 * 16384 * 2 bytes.
  ASSERT_EQ(zor_image_addcmpt(image.get(), 0, &p), 0);
  EXPECT_EQ(zor_image_readcmptsample(image.get(), 0, 16383, 16383), 0);
  EXPECT_EQ(zor_image_readcmptsample(image.get(), 0, 8000, 9000), 0);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // 128 * 1024 kilobytes are 128 MiB, a quarter of the component, so writing zeros to the whole of
  // it would pass the limit.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 128 * 1024) << "kilobytes";
}

TEST(Image, RejectsUnrepresentableComponents) {
  // Sizes and steps must be at least 1, the precision 1 to 31, and byte counts and positions must
  // fit 32 bits. With tlx at INT32_MAX - 5, the last of ten samples would lie at INT32_MAX + 4.
  const zor_image_cmptparm_t kBad[] = {
      parm(0, 4),
      parm(4, 0),
      parm(-4, 4),
      parm(4, 4, 0),
      parm(4, 4, 32),
      parm(4, 4, 8, false, 0, 0, 0, 1),
      parm(4, 4, 8, false, 0, 0, 1, -1),
      parm(50000, 50000),                          // 2.5e9 bytes: beyond INT32_MAX
      parm(40000, 40000, 12),                      // 3.2e9 bytes at 2 bytes per sample
      parm(10, 10, 8, false, INT32_MAX - 5),       // last sample beyond the grid
      parm(10, 10, 8, false, 0, 0, INT32_MAX, 1),  // step times width overflows
  };
  for (const zor_image_cmptparm_t &p : kBad) {
    SCOPED_TRACE(::testing::Message() << p.width << "x" << p.height << " prec " << p.prec << " tlx "
                                      << p.tlx << " steps " << p.hstep << "," << p.vstep);
    // Both ways in must refuse: creation returns null, and adding returns -1 with the image left
    // empty.
    EXPECT_EQ(zor_image_create(1, &p, ZOR_CLRSPC_SGRAY), nullptr);
    ImagePtr image(zor_image_create0());
    EXPECT_EQ(zor_image_addcmpt(image.get(), 0, &p), -1);
    EXPECT_EQ(zor_image_numcmpts(image.get()), 0);
  }
}

TEST(Image, SampleStorageIsBigEndianLowBits) {
  struct Case {
    int prec;
    bool sgnd;
    int32_t value;
    std::string bytes;
  };
  // A sample takes its precision rounded up to whole bytes: 12 bits use 2, 17 use 3 and 31 use 4.
  // Unused high bits are zero even for negative values, so -1 in 12 bits is 0f ff, and reading has
  // to extend the sign again.
  const Case kCases[] = {
      {12, true, -1, "\x0f\xff"},
      {12, false, 4095, "\x0f\xff"},
      {1, false, 1, "\x01"},
      {8, true, -128, "\x80"},
      {16, true, -32768, std::string("\x80\x00", 2)},
      {17, false, 0x1abcd, "\x01\xab\xcd"},
      {24, true, -2, "\xff\xff\xfe"},
      {31, false, INT32_MAX, "\x7f\xff\xff\xff"},
      {31, true, -(1 << 30), std::string("\x40\x00\x00\x00", 4)},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(::testing::Message() << "prec " << k.prec << " sgnd " << k.sgnd);
    zor_image_cmptparm_t p = parm(3, 2, k.prec, k.sgnd);
    ImagePtr image(zor_image_create(1, &p, ZOR_CLRSPC_SGRAY));
    ASSERT_TRUE(image);
    zor_image_writecmptsample(image.get(), 0, 1, 1, k.value);
    zor_stream_t *s = image->cmpts_[0]->stream_;
    const int64_t cps = static_cast<int64_t>(k.bytes.size());
    // Sample (1, 1) of a component 3 wide is number 1 * 3 + 1 = 4 in row order.
    ASSERT_EQ(zor_stream_seek(s, cps * 4, SEEK_SET), cps * 4);
    std::string got;
    for (int64_t i = 0; i < cps; ++i) got.push_back(static_cast<char>(zor_stream_getc(s)));
    EXPECT_EQ(got, k.bytes);
    EXPECT_EQ(zor_image_readcmptsample(image.get(), 0, 1, 1), k.value);
    int64_t flat[6];
    ASSERT_EQ(zor_image_readcmpt2(image.get(), 0, 0, 0, 3, 2, flat), 0);
    // Index 4 is the same sample (1, 1), read here through the block transfer instead of singly.
    EXPECT_EQ(flat[4], k.value);
    EXPECT_EQ(flat[0], 0);
  }
}

TEST(Image, BoundingBoxes) {
  // The second component has its samples at positions 1 and 3 in both directions.
  zor_image_cmptparm_t p[2] = {parm(4, 3), parm(2, 2, 8, false, 1, 1, 2, 2)};
  ImagePtr image(zor_image_create(2, p, ZOR_CLRSPC_UNKNOWN));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->tlx_, 0);
  EXPECT_EQ(image->tly_, 0);
  // The lower right corner lies one past the last sample: the largest position is 3, so it is 4.
  // zor_image_calcbbox2 below gives the last position itself.
  EXPECT_EQ(image->brx_, 4);
  EXPECT_EQ(image->bry_, 4);
  int32_t x0, y0, x1, y1;
  zor_image_calcbbox2(image.get(), &x0, &y0, &x1, &y1);
  EXPECT_EQ(x0, 0);
  EXPECT_EQ(y0, 0);
  EXPECT_EQ(x1, 3);
  EXPECT_EQ(y1, 3);
  zor_image_delcmpt(image.get(), 0);
  // Deleting recomputes the box from what is left, here the component that starts at 1.
  EXPECT_EQ(image->tlx_, 1);
  EXPECT_EQ(image->brx_, 4);
  zor_image_delcmpt(image.get(), 0);
  // Without components the corner falls back to 0, and the inclusive form gives -1.
  EXPECT_EQ(image->brx_, 0);
  zor_image_calcbbox2(image.get(), &x0, &y0, &x1, &y1);
  EXPECT_EQ(x1, -1);
  EXPECT_EQ(y1, -1);
}

TEST(Image, RectangularTransfers) {
  ImagePtr image = zortest::make_image(1, 4, 3, 10, true, zortest::Pattern::kRandom, 7);
  ASSERT_TRUE(image);
  // Samples come in row order, so (x, y) is all[y * 4 + x] for this image, 4 wide and 3 high.
  const std::vector<int32_t> all = zortest::samples(image.get(), 0);
  MatrixPtr m(zor_matrix_create(3, 4));
  // Out of range or negative windows fail without touching the matrix.
  struct Window {
    int32_t x, y, w, h;
  };
  // The windows cross an edge or have a negative size. In the last one x + width exceeds
  // INT32_MAX, so a wrapped 32-bit sum would look as if it fitted.
  const Window kBad[] = {{3, 0, 2, 2},  {0, 0, 5, 1},  {0, 3, 1, 1},        {-1, 0, 1, 1},
                         {0, 0, -1, 1}, {0, 0, 1, -2}, {2, 2, INT32_MAX, 1}};
  for (const Window &w : kBad) {
    SCOPED_TRACE(::testing::Message() << w.x << "," << w.y << " " << w.w << "x" << w.h);
    EXPECT_EQ(zor_image_readcmpt(image.get(), 0, w.x, w.y, w.w, w.h, m.get()), -1);
    EXPECT_EQ(zor_image_writecmpt(image.get(), 0, w.x, w.y, w.w, w.h, m.get()), -1);
    int64_t flat[16];
    EXPECT_EQ(zor_image_readcmpt2(image.get(), 0, w.x, w.y, w.w, w.h, flat), -1);
    EXPECT_EQ(zor_image_writecmpt2(image.get(), 0, w.x, w.y, w.w, w.h, flat), -1);
    // The matrix still has its old row count, so a bad window must be refused before any resizing.
    EXPECT_EQ(zor_matrix_numrows(m.get()), 3);
  }
  EXPECT_EQ(zor_image_readcmpt(image.get(), 1, 0, 0, 1, 1, m.get()), -1);
  // A 2 x 2 window at (2, 0) resizes the matrix.
  ASSERT_EQ(zor_image_readcmpt(image.get(), 0, 2, 0, 2, 2, m.get()), 0);
  EXPECT_EQ(zor_matrix_numrows(m.get()), 2);
  EXPECT_EQ(zor_matrix_numcols(m.get()), 2);
  // Row 1, column 1 of the window is x = 3, y = 1 in the component.
  EXPECT_EQ(zor_matrix_get(m.get(), 1, 1), all[1 * 4 + 3]);
  // Writing requires the exact size.
  EXPECT_EQ(zor_image_writecmpt(image.get(), 0, 0, 0, 2, 1, m.get()), -1);
  // A window into a larger matrix is filled in place through its row step.
  MatrixPtr parent(zor_matrix_create(5, 6));
  // Declared after parent, so it is destroyed first and does not outlive the rows it refers to.
  MatrixPtr win(zor_matrix_create(0, 0));
  // Covers rows 1 to 3 and columns 1 to 4 of parent, so (2, 3) in the window is (3, 4) there.
  zor_matrix_bindsub(win.get(), parent.get(), 1, 1, 3, 4);
  ASSERT_EQ(zor_image_readcmpt(image.get(), 0, 0, 0, 4, 3, win.get()), 0);
  EXPECT_EQ(zor_matrix_get(parent.get(), 3, 4), all[2 * 4 + 3]);
  EXPECT_EQ(zor_matrix_get(parent.get(), 0, 0), 0);
  // Writing through the window and the flat form agree.
  zor_matrix_setall(win.get(), -3);
  ASSERT_EQ(zor_image_writecmpt(image.get(), 0, 0, 0, 4, 3, win.get()), 0);
  int64_t flat[12];
  ASSERT_EQ(zor_image_readcmpt2(image.get(), 0, 0, 0, 4, 3, flat), 0);
  for (int64_t v : flat) EXPECT_EQ(v, -3);
  // Single samples outside the component fail and leave the stream usable.
  zor_image_writecmptsample(image.get(), 0, 4, 2, 5);
  // Column 4 is one past the edge. The read gives -1, a value that a signed component could also
  // hold, so the result alone does not prove a failure.
  EXPECT_EQ(zor_image_readcmptsample(image.get(), 0, 4, 2), -1);
  EXPECT_EQ(zor_image_readcmptsample(image.get(), 0, 3, 2), -3);
}

TEST(Image, WideComponentsCrossTransferChunks) {
  // Rows wider than the transfer chunk, through memory and temporary files.
  for (int32_t width : {10000, 3000}) {
    // 3 * 3000 * 1000 samples of 2 bytes are 18 million bytes, more than the 16 MiB threshold; the
    // image 10000 wide and 3 high stays far below it.
    ImagePtr a = zortest::make_image(3, width, width == 3000 ? 1000 : 3, 16, false,
                                     zortest::Pattern::kRandom, 3);
    ASSERT_TRUE(a);
    ImagePtr b(zor_image_copy(a.get()));
    ASSERT_TRUE(b);
    EXPECT_TRUE(zortest::images_equal(a.get(), b.get()));
    // Changes the last sample of a row, so the comparison has to reach the end of a long row. The
    // old value must differ from 1; the fixed seed keeps it the same in each run.
    zor_image_writecmptsample(b.get(), 2, width - 1, 2, 1);
    EXPECT_FALSE(zortest::images_equal(a.get(), b.get()));
  }
}

TEST(Image, AddDeleteCopyComponents) {
  ImagePtr image = zortest::make_image(1, 5, 4, 8, false, zortest::Pattern::kRandom, 11);
  ASSERT_TRUE(image);
  const std::vector<int32_t> first = zortest::samples(image.get(), 0);
  zor_image_cmptparm_t p = parm(2, 2, 4);
  // Inserting at 0 moves the old component to index 1.
  ASSERT_EQ(zor_image_addcmpt(image.get(), 0, &p), 0);
  EXPECT_EQ(zor_image_cmptwidth(image.get(), 0), 2);
  EXPECT_EQ(zortest::samples(image.get(), 1), first);
  // With two components the positions 0 to 2 are valid. Deleting an index that does not exist, as
  // below, is ignored.
  EXPECT_EQ(zor_image_addcmpt(image.get(), 3, &p), -1);
  zor_image_delcmpt(image.get(), 5);
  zor_image_delcmpt(image.get(), -1);
  EXPECT_EQ(zor_image_numcmpts(image.get()), 2);
  // Copies are deep.
  zor_image_setcmpttype(image.get(), 1, 42);
  ImagePtr copy(zor_image_copy(image.get()));
  ASSERT_TRUE(copy);
  EXPECT_TRUE(zortest::images_equal(image.get(), copy.get()));
  EXPECT_EQ(zor_image_cmpttype(copy.get(), 1), 42);
  EXPECT_EQ(zor_image_clrspc(copy.get()), ZOR_CLRSPC_SGRAY);
  // Flipping the lowest bit guarantees a different value that still fits 8 bits.
  zor_image_writecmptsample(copy.get(), 1, 0, 0, first[0] ^ 1);
  EXPECT_EQ(zortest::samples(image.get(), 1), first);
  // Inserts a new component instead of overwriting the one at 0, so the count goes from 2 to 3.
  ASSERT_EQ(zor_image_copycmpt(copy.get(), 0, image.get(), 1), 0);
  EXPECT_EQ(zortest::samples(copy.get(), 0), first);
  EXPECT_EQ(zor_image_numcmpts(copy.get()), 3);
  EXPECT_EQ(zor_image_copycmpt(copy.get(), 0, image.get(), 2), -1);
  // Growing past the first capacity keeps every component.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(zor_image_addcmpt(image.get(), 1, &p), 0);
  // Each insertion at index 1 moved the component one further: 1 + 200 = 201.
  EXPECT_EQ(zortest::samples(image.get(), 201), first);
}

TEST(Image, Depalettize) {
  zor_image_cmptparm_t p = parm(4, 1, 8, true);
  ImagePtr image(zor_image_create(1, &p, ZOR_CLRSPC_UNKNOWN));
  ASSERT_TRUE(image);
  // The samples are table indexes and get clamped to 0 to 3: -3 reads entry 0 and 9 reads entry 3,
  // which gives 100, 100, 400, 400.
  const int32_t src[4] = {-3, 0, 3, 9};
  for (int i = 0; i < 4; ++i) zor_image_writecmptsample(image.get(), 0, i, 0, src[i]);
  const int32_t table[4] = {100, 200, 300, 400};
  // Inserted in front of its source: 10 bits, unsigned.
  ASSERT_EQ(zor_image_depalettize(image.get(), 0, 4, table, 10, 0), 0);
  EXPECT_EQ(zortest::samples(image.get(), 0), (std::vector<int32_t>{100, 100, 400, 400}));
  EXPECT_EQ(zor_image_cmptprec(image.get(), 0), 10);
  EXPECT_EQ(zor_image_cmptsgnd(image.get(), 0), 0);
  // Signed output (bit 7 of the type code), appended.
  const int32_t neg[1] = {-7};
  // The source is now at index 1 because of the insertion above. With a single entry every index
  // clamps to it, and -7 fits the 5 signed bits, which hold -16 to 15.
  ASSERT_EQ(zor_image_depalettize(image.get(), 1, 1, neg, 0x80 | 5, -1), 0);
  EXPECT_EQ(zortest::samples(image.get(), 2), (std::vector<int32_t>(4, -7)));
  // An empty table has no entry to clamp to.
  EXPECT_EQ(zor_image_depalettize(image.get(), 0, 0, table, 8, -1), -1);
  // Three components exist, so source 3 is out of range; neither failure may leave a component
  // behind.
  EXPECT_EQ(zor_image_depalettize(image.get(), 3, 4, table, 8, -1), -1);
  EXPECT_EQ(zor_image_numcmpts(image.get()), 3);
}

TEST(Image, SampleComponentOntoFinerGrid) {
  // A 3 x 3 image whose second component has steps 2 (samples at 0 and 2).
  zor_image_cmptparm_t p[2] = {parm(3, 3), parm(2, 2, 8, false, 0, 0, 2, 2)};
  ImagePtr image(zor_image_create(2, p, ZOR_CLRSPC_UNKNOWN));
  ASSERT_TRUE(image);
  const int32_t v[4] = {10, 20, 30, 40};  // (0,0) (1,0) (0,1) (1,1)
  for (int i = 0; i < 4; ++i) zor_image_writecmptsample(image.get(), 1, i % 2, i / 2, v[i]);
  // The new component has step 1 from (0, 0). Position 1 is as far from 0 as from 2 and takes the
  // sample at 0, so the row 10 20 becomes 10 10 20.
  ASSERT_EQ(zor_image_sampcmpt(image.get(), 1, 2, 0, 0, 1, 1, 0, 8), 0);
  EXPECT_EQ(zor_image_cmptwidth(image.get(), 2), 3);
  EXPECT_EQ(zor_image_cmptheight(image.get(), 2), 3);
  // Ties go to the candidate below and left, so the centre takes (0, 0).
  EXPECT_EQ(zortest::samples(image.get(), 2),
            (std::vector<int32_t>{10, 10, 20, 10, 10, 20, 30, 30, 40}));
  // Inserted in front of its source, at a higher precision.
  ASSERT_EQ(zor_image_sampcmpt(image.get(), 1, 0, 0, 0, 2, 2, 0, 10), 0);
  // Going from 8 to 10 bits multiplies by 4: 10 becomes 40 and 40 becomes 160.
  EXPECT_EQ(zortest::samples(image.get(), 0), (std::vector<int32_t>{40, 80, 120, 160}));
  // A source not anchored at the origin is refused.
  zor_image_cmptparm_t off = parm(2, 2, 8, false, 1, 0);
  ASSERT_EQ(zor_image_addcmpt(image.get(), -1, &off), 0);
  const int last = zor_image_numcmpts(image.get()) - 1;
  EXPECT_EQ(zor_image_sampcmpt(image.get(), last, -1, 0, 0, 1, 1, 0, 8), -1);
  // The refused call must not leave a new component behind.
  EXPECT_EQ(zor_image_numcmpts(image.get()), last + 1);
}

TEST(Image, DumpShowsFirstAndLastSamples) {
  zor_image_cmptparm_t p = parm(2, 2, 5, true);
  ImagePtr image(zor_image_create(1, &p, ZOR_CLRSPC_SGRAY));
  ASSERT_TRUE(image);
  // -16 and 15 are the two extremes of 5 signed bits; the samples not written stay 0.
  zor_image_writecmptsample(image.get(), 0, 1, 0, -16);
  zor_image_writecmptsample(image.get(), 0, 1, 1, 15);
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  ASSERT_EQ(zor_image_dump(image.get(), f), 0);
  // buf and size are valid only after this close, and buf has to be freed by the test.
  fclose(f);
  EXPECT_EQ(std::string(buf, size),
            "prec=5, sgnd=1, cmpttype=65536\n f(0,0)=0 f(1,0)=-16\n f(0,1)=0 f(1,1)=15\n");
  free(buf);
}

// The format table belongs to the process, so it is emptied on both sides of a test; formats left
// by another test would change lookups and recognition.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override { zor_image_clearfmts(); }
  void TearDown() override { zor_image_clearfmts(); }
};

// Result 0 means recognised, so this accepts a stream without reading from it.
int accept_all(zor_stream_t *) {
  return 0;
}

TEST_F(Registry, LookupsAndLimits) {
  const zor_image_fmtops_t ops = {nullptr, nullptr, nullptr};
  ASSERT_EQ(zor_image_addfmt(3, "abc", "a", "first", &ops), 0);
  // An id and a name may be registered twice; lookups then find the entry added first.
  ASSERT_EQ(zor_image_addfmt(3, "abc", "b.c", "second", &ops), 0);
  // The extension "b.c" contains a dot, so the search by file name below, which looks for "c"
  // alone, cannot find it.
  ASSERT_EQ(zor_image_addfmt(4, "xyz", "b.c", "third", &ops), 0);
  EXPECT_STREQ(zor_image_lookupfmtbyid(3)->desc, "first");
  EXPECT_STREQ(zor_image_lookupfmtbyname("xyz")->ext, "b.c");
  EXPECT_STREQ(zor_image_lookupfmtbyname("ABC")->desc, "first");
  EXPECT_EQ(zor_image_strtofmt("xyz"), 4);
  // "a" is an extension, and this lookup compares names.
  EXPECT_EQ(zor_image_strtofmt("a"), -1);
  EXPECT_STREQ(zor_image_fmttostr(4), "xyz");
  EXPECT_EQ(zor_image_fmttostr(5), nullptr);
  // Only the text after the last dot counts, in either case.
  EXPECT_EQ(zor_image_fmtfromname("x.b.c"), -1);
  EXPECT_EQ(zor_image_fmtfromname("x.y.a"), 3);
  EXPECT_EQ(zor_image_fmtfromname("x.y.A"), 3);
  // A common extension guesses only a format that is registered.
  EXPECT_EQ(zor_image_fmtfromname("x.j2k"), -1);
  // No validator, decoder or encoder: nothing is recognised or coded.
  zor_stream_t *s = zor_stream_memopen(nullptr, 0);
  EXPECT_EQ(zor_image_getfmt(s), -1);
  EXPECT_EQ(zor_image_decode(s, -1, nullptr), nullptr);
  EXPECT_EQ(zor_image_decode(s, 3, nullptr), nullptr);
  // The missing encoder must be noticed before the image is used, because the image passed here is
  // null.
  EXPECT_EQ(zor_image_encode(nullptr, s, 4, nullptr), -1);
  const zor_image_fmtops_t yes = {nullptr, nullptr, accept_all};
  ASSERT_EQ(zor_image_addfmt(9, "any", "any", "", &yes), 0);
  EXPECT_EQ(zor_image_getfmt(s), 9);
  zor_stream_close(s);
  // Four entries exist by now, the repeated id 3 included. The loop fills the table, and the next
  // addition has to fail.
  for (int i = 4; i < ZOR_IMAGE_MAXFMTS; ++i) {
    ASSERT_EQ(zor_image_addfmt(i + 10, "n", "e", "d", &ops), 0);
  }
  EXPECT_EQ(zor_image_addfmt(99, "n", "e", "d", &ops), -1);
  zor_image_clearfmts();
  EXPECT_EQ(zor_image_lookupfmtbyid(3), nullptr);
}

// A global, since the decoder's parameters have no place for test data; it must be set before the
// decode that depends on it.
int g_clrspc = ZOR_CLRSPC_UNKNOWN;

// Stand-in decoders: one image of the colour space in g_clrspc, or nothing.
zor_image_t *decode_one(zor_stream_t *, const char *) {
  zor_image_cmptparm_t p = parm(2, 2);
  return zor_image_create(1, &p, g_clrspc);
}
zor_image_t *decode_none(zor_stream_t *, const char *) {
  return nullptr;
}

// Only the three standard spaces get a profile from their code; the others,
// reference spaces included, decode without one rather than failing.
TEST_F(Registry, DecodeResultsAndProfiles) {
  // Without a validator "one" is reached by its id alone, while "none" accepts any stream, so id
  // -1 selects it.
  const zor_image_fmtops_t one = {decode_one, nullptr, nullptr};
  const zor_image_fmtops_t none = {decode_none, nullptr, accept_all};
  ASSERT_EQ(zor_image_addfmt(1, "one", "one", "", &one), 0);
  ASSERT_EQ(zor_image_addfmt(2, "none", "none", "", &none), 0);
  zor_stream_t *s = zor_stream_memopen(nullptr, 0);
  EXPECT_EQ(zor_image_decode(s, 2, nullptr), nullptr);
  EXPECT_EQ(zor_image_decode(s, -1, nullptr), nullptr);  // recognised as "none"
  EXPECT_EQ(zor_image_decode(s, 77, nullptr), nullptr);
  struct Case {
    int clrspc;
    int profile;  // clrspc of the attached profile, or 0 for none
  };
  const Case kCases[] = {
      {ZOR_CLRSPC_SRGB, ZOR_CLRSPC_SRGB},
      {ZOR_CLRSPC_SGRAY, ZOR_CLRSPC_SGRAY},
      {ZOR_CLRSPC_SYCBCR, ZOR_CLRSPC_SYCBCR},
      {ZOR_CLRSPC_GENRGB, 0},
      {ZOR_CLRSPC_CIELAB, 0},
      {ZOR_CLRSPC_CIEXYZ, 0},
      {ZOR_CLRSPC_UNKNOWN, 0},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.clrspc);
    g_clrspc = k.clrspc;
    ImagePtr image(zor_image_decode(s, 1, nullptr));
    ASSERT_TRUE(image);
    EXPECT_EQ(zor_image_clrspc(image.get()), k.clrspc);
    const zor_cmprof_t *prof = zor_image_cmprof(image.get());
    EXPECT_EQ(prof ? prof->clrspc : 0, k.profile);
  }
  zor_stream_close(s);
}

TEST_F(Registry, StartUpTable) {
  // SetUp has just emptied the table, so the entries seen below come from this call.
  ASSERT_EQ(zor_init(), 0);
  EXPECT_STREQ(zor_image_fmttostr(1), "pnm");
  EXPECT_STREQ(zor_image_lookupfmtbyid(1)->desc, "Portable Graymap/Pixmap (PNM)");
  EXPECT_STREQ(zor_image_fmttostr(7), "pgx");
  EXPECT_STREQ(zor_image_lookupfmtbyid(7)->desc, "JPEG-2000 VM Format (PGX)");
  EXPECT_STREQ(zor_image_fmttostr(8), "png");
  EXPECT_STREQ(zor_image_fmttostr(9), "tif");
  EXPECT_STREQ(zor_image_fmttostr(10), "pam");
  EXPECT_EQ(zor_image_lookupfmtbyid(11), nullptr);
  EXPECT_EQ(zor_image_fmtfromname("a.png"), 8);
  EXPECT_EQ(zor_image_fmtfromname("a.tif"), 9);
  EXPECT_EQ(zor_image_fmtfromname("a.tiff"), 9);
  EXPECT_EQ(zor_image_fmtfromname("a.pam"), 10);
  // "pgm" is known as an extension but is not a format name; names themselves match in either
  // case.
  EXPECT_EQ(zor_image_strtofmt("pgm"), -1);
  EXPECT_EQ(zor_image_strtofmt("JP2"), 4);
  struct Name {
    const char *name;
    int id;
  };
  // A file name needs a dot and a known text after the last one: "pgm" has no dot, "x." has
  // nothing after it, and in "d.jp2/x" the text is "jp2/x".
  const Name kNames[] = {{"x.pgm", 1}, {"a.b.ppm", 1}, {"y.pnm", 1}, {"z.pgx", 7},   {"x.PGM", 1},
                         {"x.", -1},   {"pgm", -1},    {"x.J2K", 5}, {"x.j2c", 5},   {"x.Jpeg", 6},
                         {"x.jpe", 6}, {"x.pbm", 1},   {"x.j2", -1}, {"d.jp2/x", -1}};
  for (const Name &n : kNames) EXPECT_EQ(zor_image_fmtfromname(n.name), n.id) << n.name;
  // Three dot-separated decimal numbers.
  const std::string version = zor_getversion();
  int fields = 0;
  // fields counts the dots, as the loop breaks before the last increment; three numbers therefore
  // give 2.
  for (size_t pos = 0;; ++fields) {
    const size_t end = version.find('.', pos);
    // When no dot is left the length is npos, and substr takes the rest of the string.
    const std::string part = version.substr(pos, end == std::string::npos ? end : end - pos);
    EXPECT_FALSE(part.empty()) << version;
    EXPECT_EQ(part.find_first_not_of("0123456789"), std::string::npos) << version;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  EXPECT_EQ(fields, 2) << version;

  // Recognition puts the signature back; decoding attaches a profile to
  // images of a standard colour space.
  std::string bytes = "P5\n2 1\n255\n\x00\xff";
  zor_stream_t *s = zor_stream_memopen(bytes.data(), static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(zor_image_getfmt(s), 1);
  ImagePtr image(zor_image_decode(s, -1, nullptr));
  zor_stream_close(s);
  ASSERT_TRUE(image);
  ASSERT_NE(zor_image_cmprof(image.get()), nullptr);
  EXPECT_EQ(zor_image_cmprof(image.get())->clrspc, ZOR_CLRSPC_SGRAY);
  ImagePtr copy(zor_image_copy(image.get()));
  ASSERT_TRUE(copy && zor_image_cmprof(copy.get()));
  // The copy must have a profile object of its own, not share the pointer with the first image.
  EXPECT_NE(zor_image_cmprof(copy.get()), zor_image_cmprof(image.get()));

  s = zor_stream_memopen(nullptr, 0);
  EXPECT_EQ(zor_image_encode(image.get(), s, 7, nullptr), 0);
  // Recognition goes by the start of the data, so bytes after a whole image must not disturb it.
  zor_stream_write(s, "junk", 4);
  zor_stream_rewind(s);
  EXPECT_EQ(zor_image_getfmt(s), 7);
  zor_stream_close(s);

  std::string junk = "GIF89a";
  s = zor_stream_memopen(junk.data(), static_cast<int32_t>(junk.size()));
  EXPECT_EQ(zor_image_decode(s, -1, nullptr), nullptr);
  // After the registered formats have declined, the first byte must still be there for the caller.
  EXPECT_EQ(zor_stream_getc(s), 'G');
  zor_stream_close(s);
}

}  // namespace
