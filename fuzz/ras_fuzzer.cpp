// Decodes arbitrary bytes as Sun raster, then re-encodes what was decoded.
#include "fuzz_roundtrip.h"
#include "ras/ras_cod.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const zor_image_fmtops_t ops = {ras_decode, ras_encode, ras_validate};
  return zor_fuzz_roundtrip(data, size, ops, nullptr);
}
