// Decodes arbitrary bytes as JPEG from a memory stream, then re-encodes what
// was decoded.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "jpg/jpg_cod.h"
#include "zorvik/zor_image.h"

namespace {

// True when some frame header in the data claims more than limit samples,
// counted over all its components.
// Every SOFn-looking byte pair counts, so the first frame libjpeg reads is
// among them; progressive frames make libjpeg hold every coefficient, and
// the fuzzer is meant to find faults, not to wait for large buffers.
bool claims_large_frame(const uint8_t *data, size_t size, uint64_t limit) {
  for (size_t i = 0; i + 10 <= size; ++i) {
    if (data[i] != 0xff || (data[i + 1] & 0xf0) != 0xc0 || data[i + 1] == 0xc4 ||
        data[i + 1] == 0xc8 || data[i + 1] == 0xcc) {
      continue;
    }
    const uint64_t height = (uint64_t{data[i + 5]} << 8) | data[i + 6];
    const uint64_t width = (uint64_t{data[i + 7]} << 8) | data[i + 8];
    const uint64_t numcomps = data[i + 9] ? data[i + 9] : 1;
    if (width * height * numcomps > limit) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1 << 20) || claims_large_frame(data, size, uint64_t{1} << 22)) {
    return 0;
  }
  std::vector<char> bytes(data, data + size);
  zor_stream_t *in = size ? zor_stream_memopen(bytes.data(), static_cast<int32_t>(size))
                          : zor_stream_memopen(nullptr, 0);
  if (!in) {
    return 0;
  }
  jpg_validate(in);
  zor_image_t *image = jpg_decode(in, nullptr);
  zor_stream_close(in);
  if (image) {
    // Keep the re-encoding cheap.
    if (zor_image_rawsize(image) <= (1u << 18)) {
      zor_stream_t *out = zor_stream_memopen(nullptr, 0);
      if (out) {
        jpg_encode(image, out, size % 2 ? "quality=50" : nullptr);
        zor_stream_close(out);
      }
    }
    zor_image_destroy(image);
  }
  return 0;
}
