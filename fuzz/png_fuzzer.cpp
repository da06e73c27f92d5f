// Decodes arbitrary bytes as PNG, then re-encodes what was decoded
// (interlaced, by the input's length).
#include "fuzz_roundtrip.h"
#include "png/png_cod.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const zor_image_fmtops_t ops = {png_decode, png_encode, png_validate};
  return zor_fuzz_roundtrip(data, size, ops, size % 2 ? "interlace" : nullptr);
}
