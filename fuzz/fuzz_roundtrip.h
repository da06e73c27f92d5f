// The body the decode-then-re-encode fuzz targets share: decode arbitrary
// bytes from a memory stream with one codec, then re-encode small results so
// that the encoder sees every shape the decoder produces.
#ifndef ZORVIK_FUZZ_ROUNDTRIP_H
#define ZORVIK_FUZZ_ROUNDTRIP_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zorvik/zor_image.h"

// maxrawsize bounds the re-encoding: decoders accept huge, mostly empty
// images, and packed pixels widen to bytes when decoded.
inline int zor_fuzz_roundtrip(const uint8_t *data, size_t size, const zor_image_fmtops_t &ops,
                              const char *encopts, uint32_t maxrawsize = 1u << 18) {
  if (size > (1 << 20)) {
    return 0;
  }
  std::vector<char> bytes(data, data + size);
  zor_stream_t *in = size ? zor_stream_memopen(bytes.data(), static_cast<int32_t>(size))
                          : zor_stream_memopen(nullptr, 0);
  if (!in) {
    return 0;
  }
  ops.validate_(in);
  zor_image_t *image = ops.decode_(in, nullptr);
  zor_stream_close(in);
  if (image) {
    if (zor_image_rawsize(image) <= maxrawsize) {
      zor_stream_t *out = zor_stream_memopen(nullptr, 0);
      if (out) {
        ops.encode_(image, out, encopts);
        zor_stream_close(out);
      }
    }
    zor_image_destroy(image);
  }
  return 0;
}

#endif
