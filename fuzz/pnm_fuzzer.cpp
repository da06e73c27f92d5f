// Decodes arbitrary bytes as PNM, then re-encodes what was decoded (raw or as
// text, by the input's length). Inputs that begin as PAM files ("P7") go to
// the PAM codec.
#include "fuzz_roundtrip.h"
#include "pnm/pnm_cod.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const zor_image_fmtops_t pnm = {pnm_decode, pnm_encode, pnm_validate};
  static const zor_image_fmtops_t pam = {pam_decode, pam_encode, pam_validate};
  if (size >= 2 && data[0] == 'P' && data[1] == '7') {
    return zor_fuzz_roundtrip(data, size, pam, nullptr);
  }
  return zor_fuzz_roundtrip(data, size, pnm, size % 2 ? "text" : nullptr);
}
