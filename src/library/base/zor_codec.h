// Pieces that the codecs of grey and colour images with an optional alpha
// channel share (PNG, TIFF, PAM): choosing the components to write, checking
// that they can share one sample layout, the decoders' sample budget, and the
// passage between an image's colour profile and embedded ICC data.
#ifndef ZORVIK_BASE_ZOR_CODEC_H
#define ZORVIK_BASE_ZOR_CODEC_H

#include <cstddef>
#include <cstdint>

#include "zorvik/zor_image.h"

// The components an encoder writes, in file order: the grey or red, green and
// blue channels, then the opacity component when the image has one.
struct zor_codec_cmpts_t {
  int numcolour;  // 1 (grey) or 3 (RGB)
  bool alpha;
  int numcmpts;  // numcolour, plus one with alpha
  int cmpts[4];
  int32_t width;
  int32_t height;
  int prec;
  bool sgnd;
  // The image's colour space is sRGB or sGray exactly.
  bool standard;
  // Not standard, but the image carries a profile whose ICC data describe it.
  bool hasprofile;
};

// Picks the components of a grey or RGB image and checks that they all have
// the first one's size, precision and signedness, lie at the origin with
// steps 1, and have a precision from 1 to maxprec. fmt names the format in
// the messages; embeds tells whether it can carry ICC data. Prints
// "warning: inaccurate color\n" for a colour space that is neither standard
// nor described by a profile the file will carry. 0, or -1 with a message.
int zor_codec_selectcmpts(zor_image_t *image, const char *fmt, int maxprec, bool allowsgnd,
                          bool embeds, zor_codec_cmpts_t *sel);

// The decoders' budget of samples: a small file of a compressed format can
// describe an image of billions of samples. 0 means no limit.
constexpr int64_t ZOR_CODEC_DEFMAXSAMPLES = int64_t{1} << 26;

// Reads a decoder option text that knows only "maxsamples"; other tags are
// warned about one by one, or with the one message ignoredmsg when it is
// given. 0, or -1 with a message for a bad value.
int zor_codec_parsedecopts(const char *optstr, int64_t *maxsamples,
                           const char *ignoredmsg = nullptr);

// 0 when width x height x numcmpts samples fit the budget; -1 with the
// decoders' message otherwise.
int zor_codec_checksamples(int64_t width, int64_t height, int64_t numcmpts, int64_t maxsamples);

// Gives a decoded image the colour space and profile of embedded ICC data for
// numcolour channels. A profile the colour engine cannot use, or one for
// other channels, is reported and dropped, leaving the image in the standard
// space (sRGB or sGray) that files without colour information get. Returns 0,
// or -1 when memory runs out.
int zor_codec_setprofile(zor_image_t *image, const uint8_t *data, size_t len, int numcolour);

// The ICC data of the image's profile in a new zor_malloc buffer (*len
// bytes), or -1 when there is none or it cannot be written.
int zor_codec_getprofile(const zor_image_t *image, uint8_t **data, int32_t *len);

// Sets the standard colour space and component types of a decoded image of
// numcolour channels (1: sGray, 3: sRGB) followed by an opacity component
// when alpha is set.
void zor_codec_settypes(zor_image_t *image, int numcolour, bool alpha);

#endif
