// TIFF pieces shared by the decoder and the encoder: the signature test and
// libtiff's client procedures and message handlers.

#include "tif/tif_cod.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "zorvik/zor_debug.h"

namespace {

// A switch between reading and writing needs a seek in between.
bool tif_switch(tif_io_t *io, int op) {
  // A lastop of 0 means no transfer since the last seek, so either direction may start at once.
  // Otherwise a seek to the current position satisfies the stream without moving it.
  if (io->lastop != 0 && io->lastop != op) {
    const int64_t pos = zor_stream_tell(io->stream);
    if (pos < 0 || zor_stream_seek(io->stream, pos, 0) < 0) {
      return false;
    }
  }
  io->lastop = op;
  return true;
}

// Loops over short reads until size bytes have arrived or the stream gives no more. At the end of
// the data libtiff therefore gets a short count, while a stream error yields -1 even if some bytes
// were read.
tmsize_t tif_readproc(thandle_t h, void *buf, tmsize_t size) {
  auto *io = static_cast<tif_io_t *>(h);
  if (size < 0 || !tif_switch(io, 1)) {
    return -1;
  }
  auto *p = static_cast<char *>(buf);
  tmsize_t done = 0;
  while (done < size) {
    // The stream counts in 32 bits but tmsize_t may be wider, so large requests go in pieces of at
    // most INT32_MAX bytes.
    const auto n = static_cast<int32_t>(std::min<tmsize_t>(size - done, INT32_MAX));
    const int32_t got = zor_stream_read(io->stream, p + done, n);
    if (got <= 0) {
      break;
    }
    done += got;
  }
  return zor_stream_error(io->stream) ? -1 : done;
}

tmsize_t tif_writeproc(thandle_t h, void *buf, tmsize_t size) {
  auto *io = static_cast<tif_io_t *>(h);
  if (size < 0 || !tif_switch(io, 2)) {
    return -1;
  }
  const auto *p = static_cast<const char *>(buf);
  tmsize_t done = 0;
  while (done < size) {
    const auto n = static_cast<int32_t>(std::min<tmsize_t>(size - done, INT32_MAX));
    const int32_t put = zor_stream_write(io->stream, p + done, n);
    done += put;
    // A short write ends the loop, and libtiff sees the failure as a count below size.
    if (put != n) {
      break;
    }
  }
  return done;
}

// Maps libtiff's offsets, counted from base, to stream positions and back: with base 100, SEEK_SET
// to 8 seeks to 108 and returns 8.
toff_t tif_seekproc(thandle_t h, toff_t off, int whence) {
  auto *io = static_cast<tif_io_t *>(h);
  int64_t pos;
  // libtiff passes negative relative offsets as their two's complement.
  const auto soff = static_cast<int64_t>(off);
  switch (whence) {
    case SEEK_SET:
      // Keeps base + soff from overflowing, and rejects offsets that would turn negative as
      // int64_t.
      if (off > static_cast<toff_t>(INT64_MAX - io->base)) {
        return static_cast<toff_t>(-1);
      }
      pos = zor_stream_seek(io->stream, io->base + soff, 0);
      break;
    case SEEK_CUR:
      pos = zor_stream_seek(io->stream, soff, 1);
      break;
    case SEEK_END:
      pos = zor_stream_seek(io->stream, soff, 2);
      break;
    default:
      return static_cast<toff_t>(-1);
  }
  io->lastop = 0;
  // Catches a failed seek, whose negative result lies below a non-negative base, as well as a move
  // to before the TIFF data.
  if (pos < io->base) {
    return static_cast<toff_t>(-1);
  }
  return static_cast<toff_t>(pos - io->base);
}

// TIFFClose ends up here; the stream stays open because it belongs to the caller of tif_open.
int tif_closeproc(thandle_t /*h*/) {
  return 0;
}

toff_t tif_sizeproc(thandle_t h) {
  auto *io = static_cast<tif_io_t *>(h);
  io->lastop = 0;
  const int64_t len = zor_stream_length(io->stream);
  return len < io->base ? 0 : static_cast<toff_t>(len - io->base);
}

// Returning 0 reports that no mapping is available, so libtiff falls back on the read and seek
// procedures.
int tif_mapproc(thandle_t /*h*/, void ** /*base*/, toff_t * /*size*/) {
  return 0;
}

void tif_unmapproc(thandle_t /*h*/, void * /*base*/, toff_t /*size*/) {}

int tif_message(const char *kind, const char *module, const char *fmt, va_list ap) {
  char msg[1024];
  // Longer messages are cut to 1023 characters plus the terminator.
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  if (module && *module) {
    zor_eprintf("%s: TIFF library: %s: %s\n", kind, module, msg);
  } else {
    zor_eprintf("%s: TIFF library: %s\n", kind, msg);
  }
  return 1;  // handled: libtiff's process-wide handler is not called
}

int tif_error(TIFF * /*tif*/, void * /*data*/, const char *module, const char *fmt, va_list ap) {
  return tif_message("error", module, fmt, ap);
}

int tif_warning(TIFF * /*tif*/, void * /*data*/, const char *module, const char *fmt,
                va_list ap) {
  return tif_message("warning", module, fmt, ap);
}

}  // namespace

// The TIFF handle keeps io as its client data, so io and its stream must outlive it. Returns null
// on failure.
TIFF *tif_open(tif_io_t *io, const char *mode) {
  TIFFOpenOptions *opts = TIFFOpenOptionsAlloc();
  if (!opts) {
    return nullptr;
  }
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, TIF_MAXALLOC);
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tif_error, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tif_warning, nullptr);
  TIFF *tif = TIFFClientOpenExt("TIFF data", mode, io, tif_readproc, tif_writeproc, tif_seekproc,
                                tif_closeproc, tif_sizeproc, tif_mapproc, tif_unmapproc, opts);
  // libtiff copies the settings while opening, so the options can go whether or not the open
  // succeeded.
  TIFFOpenOptionsFree(opts);
  return tif;
}

extern "C" int tif_validate(zor_stream_t *in) {
  int buf[TIF_MAGICLEN];
  int n = 0;
  int c;
  while (n < TIF_MAGICLEN && (c = zor_stream_getc(in)) != EOF) {
    buf[n++] = c;
  }
  // Pushed back last byte first, so the next reader gets them in their original order. This
  // precedes the length test so that short input is restored too.
  for (int i = n - 1; i >= 0; --i) {
    zor_stream_ungetc(in, buf[i]);
  }
  if (n < TIF_MAGICLEN) {
    return -1;
  }
  // Classic TIFF (42) and BigTIFF (43), in either byte order.
  const bool le = buf[0] == 'I' && buf[1] == 'I' && (buf[2] == 42 || buf[2] == 43) && buf[3] == 0;
  const bool be = buf[0] == 'M' && buf[1] == 'M' && buf[2] == 0 && (buf[3] == 42 || buf[3] == 43);
  return le || be ? 0 : -1;
}
