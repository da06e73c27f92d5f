// PNG codec through libpng: registry entry points and the pieces the decoder
// and the encoder share. libpng reads and writes through callbacks, so the
// data pass straight between the library and the codec's streams.
#ifndef ZORVIK_PNG_PNG_COD_H
#define ZORVIK_PNG_PNG_COD_H

#include <png.h>

#include <cstdint>

#include "zorvik/zor_image.h"

extern "C" {
zor_image_t *png_decode(zor_stream_t *in, const char *optstr);
int png_encode(zor_image_t *image, zor_stream_t *out, const char *optstr);
int png_validate(zor_stream_t *in);
}

constexpr int PNG_MAGICLEN = 8;

// libpng's own bounds on a file's width and height, beside the sample
// budget: the library keeps two rows of the widest pixels.
constexpr uint32_t PNG_MAXDIM = uint32_t{1} << 24;
// The largest ancillary chunk libpng may hold or inflate (an ICC profile,
// compressed text): a compressed chunk cannot expand past it.
constexpr png_alloc_size_t PNG_MAXCHUNK = png_alloc_size_t{16} << 20;

// Error and warning functions that print libpng's message as the codec's own
// ("error: PNG library: ..."); the error function ends with libpng's jump to
// the setjmp of the caller, which the codecs keep in a function free of
// objects with destructors.
void png_zor_error(png_structp png, png_const_charp msg);
void png_zor_warning(png_structp png, png_const_charp msg);

#endif
