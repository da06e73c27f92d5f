// Decodes arbitrary bytes as PGX, then re-encodes what was decoded.
#include "fuzz_roundtrip.h"
#include "pgx/pgx_cod.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const zor_image_fmtops_t ops = {pgx_decode, pgx_encode, pgx_validate};
  return zor_fuzz_roundtrip(data, size, ops, nullptr);
}
