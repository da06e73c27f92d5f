// Decodes arbitrary bytes as PGX from a memory stream and re-encodes the result.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pgx/pgx_cod.h"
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
  pgx_validate(in);
  zor_image_t *image = pgx_decode(in, nullptr);
  zor_stream_close(in);
  if (image) {
    zor_stream_t *out = zor_stream_memopen(nullptr, 0);
    if (out) {
      pgx_encode(image, out, nullptr);
      zor_stream_close(out);
    }
    zor_image_destroy(image);
  }
  return 0;
}
