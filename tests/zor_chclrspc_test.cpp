/*
 * Converts small synthetic images to sRGB through zor_image_chclrspc and checks either the samples
 * and layout that come back or that the conversion refuses. The tests build their sources with
 * make_image or by hand, hand them to to_srgb, and on success run expect_srgb_layout before they
 * look at samples. Images and the target profile sit in unique_ptr wrappers, so a failed assertion
 * still frees them.
 */
#include "zorvik/zor_chclrspc.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "zorvik/zor_clrspc.h"
#include "zorvik/zor_cm.h"
#include "zorvik/zor_icc.h"
#include "zorvik/zor_image.h"

namespace {

// unique_ptr skips its deleter for a null pointer, so an ImagePtr can also hold the null result of
// a refused conversion.
struct ImageDeleter {
  void operator()(zor_image_t *image) const { zor_image_destroy(image); }
};
using ImagePtr = std::unique_ptr<zor_image_t, ImageDeleter>;

struct ProfDeleter {
  void operator()(zor_cmprof_t *prof) const { zor_cmprof_destroy(prof); }
};
using ProfPtr = std::unique_ptr<zor_cmprof_t, ProfDeleter>;

// All fields but type go, in this order, into zor_image_cmptparm_t in make_image, which adds 0 for
// unsigned samples. The type is set by a separate call.
struct Cmpt {
  int tlx, tly, hstep, vstep, width, height, prec, type;
};

// An image of the given components, filled with fill(component, x, y),
// carrying the profile of clrspc (none for ZOR_CLRSPC_UNKNOWN).
ImagePtr make_image(const std::vector<Cmpt> &cmpts, int clrspc, int (*fill)(int c, int x, int y)) {
  ImagePtr image(zor_image_create0());
  for (size_t i = 0; i < cmpts.size(); ++i) {
    const Cmpt &c = cmpts[i];
    zor_image_cmptparm_t parm = {c.tlx, c.tly, c.hstep, c.vstep, c.width, c.height, c.prec, 0};
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
    EXPECT_EQ(zor_image_addcmpt(image.get(), -1, &parm), 0);
    zor_image_setcmpttype(image.get(), static_cast<int>(i), c.type);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        zor_image_writecmptsample(image.get(), static_cast<int>(i), x, y,
                                  fill(static_cast<int>(i), x, y));
      }
    }
  }
  zor_image_setclrspc(image.get(), clrspc);
  if (clrspc != ZOR_CLRSPC_UNKNOWN) {
    // No pointer to the profile is kept here, so releasing it is left to the image.
    zor_image_setcmprof(image.get(), zor_cmprof_createfromclrspc(clrspc));
  }
  return image;
}

// The target profile is destroyed on return while the result lives on. A refused conversion comes
// back as an empty ImagePtr, and the source stays with the caller.
ImagePtr to_srgb(zor_image_t *image) {
  ProfPtr srgb(zor_cmprof_createfromclrspc(ZOR_CLRSPC_SRGB));
  EXPECT_NE(srgb, nullptr);
  return ImagePtr(zor_image_chclrspc(image, srgb.get(), 0));
}

// A failed ASSERT leaves this helper but not the test that called it. Component i must have type
// i, so the channel order is fixed as well as the set.
void expect_srgb_layout(zor_image_t *out, int width, int height) {
  ASSERT_EQ(zor_image_numcmpts(out), 3);
  EXPECT_EQ(zor_image_clrspc(out), ZOR_CLRSPC_SRGB);
  ASSERT_NE(zor_image_cmprof(out), nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(zor_image_cmpttype(out, i), i);
    EXPECT_EQ(zor_image_cmptwidth(out, i), width);
    EXPECT_EQ(zor_image_cmptheight(out, i), height);
    EXPECT_EQ(zor_image_cmptprec(out, i), 8);
    EXPECT_EQ(zor_image_cmptsgnd(out, i), 0);
    EXPECT_EQ(zor_image_cmpttlx(out, i), 0);
    EXPECT_EQ(zor_image_cmpttly(out, i), 0);
  }
}

TEST(ChClrSpc, SixteenBitSrgbBecomesEightBit) {
  auto image =
      make_image({{0, 0, 1, 1, 2, 1, 16, 0}, {0, 0, 1, 1, 2, 1, 16, 1}, {0, 0, 1, 1, 2, 1, 16, 2}},
                 ZOR_CLRSPC_SRGB, [](int, int x, int) { return x ? 65535 : 0; });
  auto out = to_srgb(image.get());
  ASSERT_NE(out, nullptr);
  expect_srgb_layout(out.get(), 2, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(zor_image_readcmptsample(out.get(), i, 0, 0), 0);
    // Full scale may lose one level to truncation, so 254 passes as well as 255.
    EXPECT_GE(zor_image_readcmptsample(out.get(), i, 1, 0), 254);
  }
  // The source is left as it was.
  EXPECT_EQ(zor_image_cmptprec(image.get(), 0), 16);
  EXPECT_EQ(zor_image_readcmptsample(image.get(), 2, 1, 0), 65535);
}

TEST(ChClrSpc, SyccWithSubsampledChromaBecomesFullSizeSrgb) {
  // 4 x 4 luma, 2 x 2 chroma at step 2: grey levels only (Cb = Cr = 128).
  auto image =
      make_image({{0, 0, 1, 1, 4, 4, 8, 0}, {0, 0, 2, 2, 2, 2, 8, 1}, {0, 0, 2, 2, 2, 2, 8, 2}},
                 ZOR_CLRSPC_SYCBCR, [](int c, int x, int y) { return c ? 128 : (y * 4 + x) * 17; });
  auto out = to_srgb(image.get());
  ASSERT_NE(out, nullptr);
  expect_srgb_layout(out.get(), 4, 4);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      for (int c = 0; c < 3; ++c) {
        // Neutral chroma makes all three channels follow luma, which runs from 0 to (3 * 4 + 3) *
        // 17 = 255. The margin of 2 covers truncation and 128 being slightly off neutral.
        EXPECT_NEAR(zor_image_readcmptsample(out.get(), c, x, y), (y * 4 + x) * 17, 2);
      }
    }
  }
}

TEST(ChClrSpc, ChannelsComeFromTheProfileAndTypes) {
  // Grey: one channel in, three out.
  auto grey = make_image({{0, 0, 1, 1, 3, 1, 8, 0}}, ZOR_CLRSPC_SGRAY,
                         [](int, int x, int) { return x * 127; });
  auto out = to_srgb(grey.get());
  ASSERT_NE(out, nullptr);
  expect_srgb_layout(out.get(), 3, 1);
  EXPECT_EQ(zor_image_readcmptsample(out.get(), 1, 0, 0), 0);
  // The source sample is 2 * 127 = 254, and one level may be lost.
  EXPECT_GE(zor_image_readcmptsample(out.get(), 1, 2, 0), 253);

  // An opacity component placed first, and smaller, is neither carried over
  // nor taken for the geometry.
  auto rgba = make_image({{0, 0, 1, 1, 2, 2, 8, ZOR_IMAGE_CT_OPACITY},
                          {0, 0, 1, 1, 5, 3, 8, 0},
                          {0, 0, 1, 1, 5, 3, 8, 1},
                          {0, 0, 1, 1, 5, 3, 8, 2}},
                         ZOR_CLRSPC_SRGB, [](int c, int x, int) { return c * 60 + x; });
  out = to_srgb(rgba.get());
  ASSERT_NE(out, nullptr);
  expect_srgb_layout(out.get(), 5, 3);
  // Red is source component 1, so x = 4 holds 1 * 60 + 4 = 64; blue is component 3 with 184.
  // Picking channels by position would give 4 and 124 instead.
  EXPECT_NEAR(zor_image_readcmptsample(out.get(), 0, 4, 2), 64, 1);
  EXPECT_NEAR(zor_image_readcmptsample(out.get(), 2, 4, 2), 184, 1);
}

TEST(ChClrSpc, UnsuitableImagesGiveNull) {
  // The value 7 fits 8 bits, so a refusal has to come from the layout or the profile and not from
  // the samples.
  auto fill = [](int, int, int) { return 7; };
  struct Case {
    const char *what;
    std::vector<Cmpt> cmpts;
    int clrspc;
  };
  const Case kCases[] = {
      {"no profile", {{0, 0, 1, 1, 2, 2, 8, 0}}, ZOR_CLRSPC_UNKNOWN},
      {"no blue channel", {{0, 0, 1, 1, 2, 2, 8, 0}, {0, 0, 1, 1, 2, 2, 8, 1}}, ZOR_CLRSPC_SRGB},
      {"channels of unequal size",
       {{0, 0, 1, 1, 4, 4, 8, 0}, {0, 0, 1, 1, 4, 3, 8, 1}, {0, 0, 1, 1, 4, 4, 8, 2}},
       ZOR_CLRSPC_SRGB},
      {"resampling a component away from the origin",
       {{0, 0, 1, 1, 4, 4, 8, 0}, {1, 1, 2, 2, 2, 2, 8, 1}, {0, 0, 2, 2, 2, 2, 8, 2}},
       ZOR_CLRSPC_SYCBCR},
  };
  for (const auto &c : kCases) {
    auto image = make_image(c.cmpts, c.clrspc, fill);
    EXPECT_EQ(to_srgb(image.get()), nullptr) << c.what;
  }

  // Signed colour channels cannot be read as rows.
  zor_image_cmptparm_t parm = {0, 0, 1, 1, 2, 2, 8, 1};
  zor_image_cmptparm_t parms[3] = {parm, parm, parm};
  // Built by hand, since make_image creates unsigned components.
  ImagePtr sgnd(zor_image_create(3, parms, ZOR_CLRSPC_SRGB));
  ASSERT_NE(sgnd, nullptr);
  for (int i = 0; i < 3; ++i) zor_image_setcmpttype(sgnd.get(), i, i);
  zor_image_setcmprof(sgnd.get(), zor_cmprof_createfromclrspc(ZOR_CLRSPC_SRGB));
  EXPECT_EQ(to_srgb(sgnd.get()), nullptr);

  // No transform leads from a Lab-referenced profile to the XYZ-referenced sRGB.
  auto lab =
      make_image({{0, 0, 1, 1, 2, 2, 8, 0}, {0, 0, 1, 1, 2, 2, 8, 1}, {0, 0, 1, 1, 2, 2, 8, 2}},
                 ZOR_CLRSPC_SRGB, fill);
  zor_iccprof_t *icc = zor_iccprof_createfromclrspc(ZOR_CLRSPC_SRGB);
  ASSERT_NE(icc, nullptr);
  icc->hdr.refcolorspc = ZOR_ICC_SIG('L', 'a', 'b', ' ');
  zor_image_setcmprof(lab.get(), zor_cmprof_createfromiccprof(icc));
  zor_iccprof_destroy(icc);
  // Without this check a failed profile creation would also end in null, for the same reason as
  // the "no profile" case above.
  ASSERT_NE(zor_image_cmprof(lab.get()), nullptr);
  EXPECT_EQ(to_srgb(lab.get()), nullptr);
}

}  // namespace
