// Decodes arbitrary bytes as a JP2 file from a memory stream, with a small
// sample budget so that headers claiming huge images fail fast.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "jp2/jp2_cod.h"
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
  jp2_validate(in);
  zor_image_t *image = jp2_decode(in, "maxsamples=1048576");
  zor_stream_close(in);
  if (image) {
    zor_image_destroy(image);
  }
  return 0;
}
