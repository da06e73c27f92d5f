// Decodes arbitrary bytes as MIF from a memory stream (data images through
// the registry, so every registered format is reached), then re-encodes what
// was decoded.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mif/mif_cod.h"
#include "zorvik/zor_image.h"
#include "zorvik/zor_init.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const int init = zor_init();
  (void)init;
  if (size > (1 << 20)) {
    return 0;
  }
  std::vector<char> bytes(data, data + size);
  zor_stream_t *in = size ? zor_stream_memopen(bytes.data(), static_cast<int32_t>(size))
                          : zor_stream_memopen(nullptr, 0);
  if (!in) {
    return 0;
  }
  mif_validate(in);
  zor_image_t *image = mif_decode(in, nullptr);
  zor_stream_close(in);
  if (image) {
    // Data images may describe huge, mostly empty components.
    if (zor_image_rawsize(image) <= (1u << 18)) {
      zor_stream_t *out = zor_stream_memopen(nullptr, 0);
      if (out) {
        mif_encode(image, out, nullptr);
        zor_stream_close(out);
      }
    }
    zor_image_destroy(image);
  }
  return 0;
}
