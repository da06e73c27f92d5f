// Image helpers shared by the codec tests: generated images, sample-by-sample
// comparison, and running a codec's decode or encode on memory streams.
#ifndef ZORVIK_TESTS_ZORTEST_IMAGE_H
#define ZORVIK_TESTS_ZORTEST_IMAGE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zorvik/zor_image.h"

namespace zortest {

struct ImageDeleter {
  void operator()(zor_image_t *image) const { zor_image_destroy(image); }
};
using ImagePtr = std::unique_ptr<zor_image_t, ImageDeleter>;

enum class Pattern {
  kPhoto,   // smooth gradients and blobs with a little noise, like a photograph
  kRandom,  // every sample drawn uniformly from the component's range
};

// An image of numcmpts components of width x height samples at the given
// precision and signedness, filled deterministically from seed. One component
// gives an sGray image (type grey), three give sRGB (red, green, blue); other
// counts leave the colour space unknown.
ImagePtr make_image(int numcmpts, int32_t width, int32_t height, int prec, bool sgnd,
                    Pattern pattern = Pattern::kPhoto, uint32_t seed = 1);

// Equal component counts, geometry, precision, signedness and every sample.
::testing::AssertionResult images_equal(zor_image_t *a, zor_image_t *b);

// Runs a codec on memory streams.
using DecodeFn = zor_image_t *(*)(zor_stream_t *, const char *);
using EncodeFn = int (*)(zor_image_t *, zor_stream_t *, const char *);
ImagePtr decode_bytes(DecodeFn decode, const std::string &bytes, const char *opts = nullptr);
// A decode with what it printed on standard error.
struct Decoded {
  ImagePtr image;
  std::string err;
};
Decoded decode_captured(DecodeFn decode, const std::string &bytes, const char *opts = nullptr);
// A decode, or an encode, with what it printed on standard error in *err.
ImagePtr decode_err(DecodeFn decode, const std::string &bytes, std::string *err,
                    const char *opts = nullptr);
std::string encode_err(EncodeFn encode, zor_image_t *image, const char *opts, int *status,
                       std::string *err);
// A grey (one colour) or RGB (three) image of random samples, with an
// opacity component last when alpha is set.
ImagePtr make_layered(int numcolour, bool alpha, int32_t width, int32_t height, int prec,
                      bool sgnd = false, uint32_t seed = 1);
// The bytes written; *status receives the encoder's result.
std::string encode_bytes(EncodeFn encode, zor_image_t *image, const char *opts, int *status);
// Runs an encoder on a file stream that no byte can be written to
// (/dev/full), so that only a flush reveals buffered failures; its result,
// with what it printed in *err.
int encode_to_full(EncodeFn encode, zor_image_t *image, const char *opts, std::string *err);

// All samples of one component in raster order.
std::vector<int32_t> samples(zor_image_t *image, int cmptno);
// The three colour planes of a PNM file's bytes (a grey plane repeated), as
// other programs write them; empty when the bytes do not decode.
std::vector<std::vector<int32_t>> pnm_rgb_planes(const std::string &bytes);

}  // namespace zortest

#endif
