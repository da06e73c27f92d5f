// Decodes arbitrary bytes as MIF (data images through the registry, so every
// registered format is reached), then re-encodes what was decoded.
#include "fuzz_roundtrip.h"
#include "mif/mif_cod.h"
#include "zorvik/zor_init.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const int init = zor_init();
  (void)init;
  static const zor_image_fmtops_t ops = {mif_decode, mif_encode, mif_validate};
  return zor_fuzz_roundtrip(data, size, ops, nullptr);
}
