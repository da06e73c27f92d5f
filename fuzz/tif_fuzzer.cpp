// Decodes arbitrary bytes as TIFF, then re-encodes what was decoded
// (deflate-compressed, by the input's length).
#include "fuzz_roundtrip.h"
#include "tif/tif_cod.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const zor_image_fmtops_t ops = {tif_decode, tif_encode, tif_validate};
  return zor_fuzz_roundtrip(data, size, ops, size % 2 ? "compression=deflate" : nullptr);
}
