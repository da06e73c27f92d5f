// JPEG codec through libjpeg: registry entry points and the pieces the
// decoder and the encoder share. libjpeg reads and writes standard I/O
// files, so the data pass through an anonymous temporary file.
#ifndef ZORVIK_JPG_JPG_COD_H
#define ZORVIK_JPG_JPG_COD_H

#include <csetjmp>
#include <cstdint>
#include <cstdio>

// jpeglib.h needs stdio's declarations first.
#include <jpeglib.h>

#include "zorvik/zor_image.h"

static_assert(JPEG_LIB_VERSION == 62, "the JPEG codec is written for libjpeg interface 62");

extern "C" {
zor_image_t *jpg_decode(zor_stream_t *in, const char *optstr);
int jpg_encode(zor_image_t *image, zor_stream_t *out, const char *optstr);
int jpg_validate(zor_stream_t *in);
}

// The start-of-image marker.
constexpr int JPG_MAGIC = 0xffd8;
constexpr int JPG_MAGICLEN = 2;

// libjpeg may use at most this much memory for one image. Only multi-scan
// (progressive) data need the whole coefficient buffer; without a bound a
// few hundred bytes that claim 65500 x 65500 samples would have it allocate
// and clear tens of gigabytes.
constexpr long JPG_MAXMEM = 1L << 30;

// Error manager that returns control to the codec instead of ending the
// process: error_exit prints the library's message and jumps to jmp. The
// frames it jumps over are libjpeg's and the codec's plain ones; none holds
// an object with a destructor.
struct jpg_errmgr_t {
  struct jpeg_error_mgr pub;
  std::jmp_buf jmp;
  // A premature end of the data is fatal while this is set (samples would be
  // made up), and only a warning once every row has been read.
  bool eoffatal;
};

// Installs the manager in place of jpeg_std_error's handlers.
struct jpeg_error_mgr *jpg_errmgr_init(jpg_errmgr_t *err);

// Copies every byte of the stream to the file: 0, or -1 when the file refuses
// a byte or the stream ends with its error flag set.
int jpg_copystreamtofile(FILE *file, zor_stream_t *stream);
// Copies every byte of the file to the stream: 0, or -1 when a byte cannot be
// read or written.
int jpg_copyfiletostream(zor_stream_t *stream, FILE *file);

#endif
