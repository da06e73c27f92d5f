// Decodes arbitrary bytes as PNM, then re-encodes what was decoded (raw or as
// text, by the input's length).
#include "fuzz_roundtrip.h"
#include "pnm/pnm_cod.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const zor_image_fmtops_t ops = {pnm_decode, pnm_encode, pnm_validate};
  return zor_fuzz_roundtrip(data, size, ops, size % 2 ? "text" : nullptr);
}
