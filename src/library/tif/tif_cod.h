// TIFF codec through libtiff: registry entry points and the pieces the
// decoder and the encoder share. libtiff reads and writes through client
// procedures on a seekable stream: the codec's own stream when it can seek,
// otherwise a temporary file that the data are copied through.
#ifndef ZORVIK_TIF_TIF_COD_H
#define ZORVIK_TIF_TIF_COD_H

#include <tiffio.h>

#include <cstdint>

#include "zorvik/zor_image.h"

extern "C" {
zor_image_t *tif_decode(zor_stream_t *in, const char *optstr);
int tif_encode(zor_image_t *image, zor_stream_t *out, const char *optstr);
int tif_validate(zor_stream_t *in);
}

constexpr int TIF_MAGICLEN = 4;

// The most libtiff may allocate at once (a strip, a tile, a tag's values),
// and the most the codec allocates for one strip or tile.
constexpr tmsize_t TIF_MAXALLOC = tmsize_t{256} << 20;

// A stream as libtiff's file: the TIFF data start at stream position base,
// and offsets are counted from there. Reading and writing are separated by
// a seek, as the stream requires.
struct tif_io_t {
  zor_stream_t *stream;
  int64_t base;
  int lastop;  // 0 none, 1 read, 2 write
};

// Opens libtiff on io with the given mode ("r" or "w"); its errors and
// warnings are printed as the codec's own ("error: TIFF library: ...").
TIFF *tif_open(tif_io_t *io, const char *mode);

#endif
