// Decodes arbitrary bytes as Sun raster from a memory stream, then re-encodes what
// was decoded so that the encoder sees every shape the decoder produces.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ras/ras_cod.h"
#include "zorvik/zor_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1 << 20)) {
    return 0;
  }
  std::vector<char> bytes(data, data + size);
  zor_stream_t *in = size ? zor_stream_memopen(bytes.data(), static_cast<int32_t>(size))
                          : zor_stream_memopen(nullptr, 0);
  if (!in) {
    return 0;
  }
  ras_validate(in);
  zor_image_t *image = ras_decode(in, nullptr);
  zor_stream_close(in);
  if (image) {
    // Keep the re-encoding cheap.
    if (zor_image_rawsize(image) <= (1u << 18)) {
      zor_stream_t *out = zor_stream_memopen(nullptr, 0);
      if (out) {
        ras_encode(image, out, nullptr);
        zor_stream_close(out);
      }
    }
    zor_image_destroy(image);
  }
  return 0;
}
