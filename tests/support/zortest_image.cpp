/*
 * Makes repeatable test images, compares images sample by sample and runs codecs on memory
 * streams. Pixels move through matrices: make_image writes one row at a time, and samples reads a
 * whole component back, which images_equal then compares. The variants that return printed text
 * start gtest's standard error capture before the codec runs and collect it afterwards. Captures
 * cannot be nested, so don't call them while another capture is open. Images passed as raw
 * pointers stay the caller's, while returned ones belong to their ImagePtr.
 */
#include "zortest_image.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "pnm/pnm_cod.h"
#include "zorvik/zor_seq.h"
#include "zorvik/zor_stream.h"

namespace zortest {

namespace {

// Frees matrices on early returns too, such as a failed component write in make_image.
struct MatrixDeleter {
  void operator()(zor_matrix_t *m) const { zor_matrix_destroy(m); }
};

}  // namespace

ImagePtr make_image(int numcmpts, int32_t width, int32_t height, int prec, bool sgnd,
                    Pattern pattern, uint32_t seed) {
  std::vector<zor_image_cmptparm_t> parms(numcmpts, {0, 0, 1, 1, width, height, prec, sgnd});
  const int clrspc =
      numcmpts == 1 ? ZOR_CLRSPC_SGRAY : (numcmpts == 3 ? ZOR_CLRSPC_SRGB : ZOR_CLRSPC_UNKNOWN);
  ImagePtr image(zor_image_create(numcmpts, parms.data(), clrspc));
  if (!image) {
    return nullptr;
  }
  // The range is inclusive: 8 bits give -128..127 signed and 0..255 unsigned. The shifts are done
  // in 64 bits so that high precisions do not overflow.
  const int64_t lo = sgnd ? -(int64_t{1} << (prec - 1)) : 0;
  const int64_t hi = sgnd ? (int64_t{1} << (prec - 1)) - 1 : (int64_t{1} << prec) - 1;
  // One generator serves all components in component, row, column order, so a changed loop order
  // or an extra draw changes the image that a seed gives. The standard leaves the distributions'
  // algorithms open, so exact samples may differ between standard libraries; don't store them as
  // expected values.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int64_t> any(lo, hi);
  std::normal_distribution<double> noise(0.0, 0.01);
  std::unique_ptr<zor_matrix_t, MatrixDeleter> row(zor_matrix_create(1, width));
  for (int c = 0; c < numcmpts; ++c) {
    if (numcmpts == 1 || numcmpts == 3) {
      zor_image_setcmpttype(image.get(), c, ZOR_IMAGE_CT_COLOR(c));
    }
    // Shifts the wave per component, so that colour planes differ from each other.
    const double phase = 0.7 * c + (seed % 7);
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        int64_t v;
        if (pattern == Pattern::kRandom) {
          v = any(rng);
        } else {
          const double u = double(x) / width;
          const double t = double(y) / height;
          // A diagonal ramp up to 0.9, a wave of at most 0.25 either way, a blob centred at (0.6,
          // 0.4) and slight noise.
          double f = 0.45 * (u + t) + 0.25 * std::sin(6.0 * u + phase) * std::cos(5.0 * t - phase) +
                     0.15 * std::exp(-40.0 * ((u - 0.6) * (u - 0.6) + (t - 0.4) * (t - 0.4))) +
                     noise(rng);
          // The sum can leave 0..1: in the top left corner ramp and wave are zero, so negative
          // noise alone takes it below.
          f = std::clamp(f, 0.0, 1.0);
          // For signed 8 bits, f = 0.5 gives -128 + llround(127.5) = 0.
          v = lo + std::llround(f * double(hi - lo));
        }
        zor_matrix_set(row.get(), 0, x, static_cast<zor_seqent_t>(v));
      }
      if (zor_image_writecmpt(image.get(), c, 0, y, width, 1, row.get())) {
        return nullptr;
      }
    }
  }
  return image;
}

// Returns an empty vector when the matrix cannot be made or the read fails, so callers must check
// the size.
std::vector<int32_t> samples(zor_image_t *image, int cmptno) {
  const int32_t w = zor_image_cmptwidth(image, cmptno);
  const int32_t h = zor_image_cmptheight(image, cmptno);
  std::unique_ptr<zor_matrix_t, MatrixDeleter> m(zor_matrix_create(h, w));
  std::vector<int32_t> out;
  if (!m || zor_image_readcmpt(image, cmptno, 0, 0, w, h, m.get())) {
    return out;
  }
  out.reserve(size_t(w) * size_t(h));
  for (int32_t i = 0; i < h; ++i) {
    for (int32_t j = 0; j < w; ++j) out.push_back(zor_matrix_get(m.get(), i, j));
  }
  return out;
}

::testing::AssertionResult images_equal(zor_image_t *a, zor_image_t *b) {
  // Two missing images also count as a failure, so a pair of failed decodes never passes as equal.
  if (!a || !b) {
    return ::testing::AssertionFailure() << "missing image";
  }
  if (zor_image_numcmpts(a) != zor_image_numcmpts(b)) {
    return ::testing::AssertionFailure()
           << zor_image_numcmpts(a) << " vs " << zor_image_numcmpts(b) << " components";
  }
  for (int c = 0; c < zor_image_numcmpts(a); ++c) {
    const zor_image_cmpt_t *ca = a->cmpts_[c];
    const zor_image_cmpt_t *cb = b->cmpts_[c];
    if (ca->tlx_ != cb->tlx_ || ca->tly_ != cb->tly_ || ca->hstep_ != cb->hstep_ ||
        ca->vstep_ != cb->vstep_ || ca->width_ != cb->width_ || ca->height_ != cb->height_ ||
        ca->prec_ != cb->prec_ || (ca->sgnd_ != 0) != (cb->sgnd_ != 0)) {
      return ::testing::AssertionFailure()
             << "component " << c << ": geometry " << ca->width_ << "x" << ca->height_ << " prec "
             << ca->prec_ << " sgnd " << ca->sgnd_ << " vs " << cb->width_ << "x" << cb->height_
             << " prec " << cb->prec_ << " sgnd " << cb->sgnd_;
    }
    const std::vector<int32_t> sa = samples(a, c);
    const std::vector<int32_t> sb = samples(b, c);
    // Checked against the geometry as well, since two failed reads would both be empty and compare
    // equal.
    if (sa.size() != size_t(ca->width_) * size_t(ca->height_) || sa.size() != sb.size()) {
      return ::testing::AssertionFailure() << "component " << c << ": samples unreadable";
    }
    for (size_t i = 0; i < sa.size(); ++i) {
      // Stops at the first difference. With width 23, index 50 is reported as (4, 2).
      if (sa[i] != sb[i]) {
        return ::testing::AssertionFailure()
               << "component " << c << " sample (" << i % ca->width_ << ", " << i / ca->width_
               << "): " << sa[i] << " vs " << sb[i];
      }
    }
  }
  return ::testing::AssertionSuccess();
}

ImagePtr decode_bytes(DecodeFn decode, const std::string &bytes, const char *opts) {
  // The stream takes a writable buffer, and this copy outlives it.
  std::string copy = bytes;
  // An empty text opens an empty growable stream.
  zor_stream_t *in = copy.empty()
                         ? zor_stream_memopen(nullptr, 0)
                         : zor_stream_memopen(copy.data(), static_cast<int32_t>(copy.size()));
  ImagePtr image(decode(in, opts));
  zor_stream_close(in);
  return image;
}

Decoded decode_captured(DecodeFn decode, const std::string &bytes, const char *opts) {
  Decoded d;
  ::testing::internal::CaptureStderr();
  d.image = decode_bytes(decode, bytes, opts);
  d.err = ::testing::internal::GetCapturedStderr();
  return d;
}

ImagePtr decode_err(DecodeFn decode, const std::string &bytes, std::string *err, const char *opts) {
  Decoded d = decode_captured(decode, bytes, opts);
  *err = d.err;
  // A member is not moved implicitly on return, and a unique_ptr cannot be copied.
  return std::move(d.image);
}

std::string encode_err(EncodeFn encode, zor_image_t *image, const char *opts, int *status,
                       std::string *err) {
  ::testing::internal::CaptureStderr();
  std::string bytes = encode_bytes(encode, image, opts, status);
  *err = ::testing::internal::GetCapturedStderr();
  return bytes;
}

ImagePtr make_layered(int numcolour, bool alpha, int32_t width, int32_t height, int prec, bool sgnd,
                      uint32_t seed) {
  ImagePtr image =
      make_image(numcolour + (alpha ? 1 : 0), width, height, prec, sgnd, Pattern::kRandom, seed);
  if (!image) {
    return image;
  }
  // With opacity there are 2 or 4 components, for which make_image sets neither a colour space nor
  // types.
  zor_image_setclrspc(image.get(), numcolour == 1 ? ZOR_CLRSPC_SGRAY : ZOR_CLRSPC_SRGB);
  for (int c = 0; c < numcolour; ++c) zor_image_setcmpttype(image.get(), c, ZOR_IMAGE_CT_COLOR(c));
  if (alpha) zor_image_setcmpttype(image.get(), numcolour, ZOR_IMAGE_CT_OPACITY);
  return image;
}

std::string encode_bytes(EncodeFn encode, zor_image_t *image, const char *opts, int *status) {
  zor_stream_t *out = zor_stream_memopen(nullptr, 0);
  *status = encode(image, out, opts);
  // Bytes still in the stream's buffer would otherwise be absent from the memory object. They are
  // copied out before the stream is closed.
  zor_stream_flush(out);
  const auto *obj = static_cast<const zor_stream_memobj_t *>(out->obj_);
  std::string bytes(reinterpret_cast<const char *>(obj->buf_), size_t(obj->len_));
  zor_stream_close(out);
  return bytes;
}

int encode_to_full(EncodeFn encode, zor_image_t *image, const char *opts, std::string *err) {
  zor_stream_t *out = zor_stream_fopen("/dev/full", "wb");
  if (!out) {
    *err = "cannot open /dev/full";
    return 1;  // neither result of an encoder
  }
  ::testing::internal::CaptureStderr();
  const int status = encode(image, out, opts);
  *err = ::testing::internal::GetCapturedStderr();
  zor_stream_close(out);
  return status;
}

std::vector<std::vector<int32_t>> pnm_rgb_planes(const std::string &bytes) {
  ImagePtr image = decode_bytes(pnm_decode, bytes);
  std::vector<std::vector<int32_t>> planes;
  if (image) {
    for (int c = 0; c < 3; ++c) {
      // The remainder maps a grey image to planes 0, 0, 0 and an RGB one to 0, 1, 2.
      planes.push_back(samples(image.get(), c % zor_image_numcmpts(image.get())));
    }
  }
  return planes;
}

}  // namespace zortest
