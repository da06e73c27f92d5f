// Decodes arbitrary bytes as BMP, then re-encodes what was decoded.
#include "bmp/bmp_cod.h"
#include "fuzz_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const zor_image_fmtops_t ops = {bmp_decode, bmp_encode, bmp_validate};
  return zor_fuzz_roundtrip(data, size, ops, nullptr);
}
