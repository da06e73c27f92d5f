// Decodes arbitrary bytes as a JPEG-2000 code stream. A small sample budget
// keeps the fuzzer on parsing and coding paths rather than on allocating
// whatever size a header claims.
#include <cstdint>
#include <cstdlib>

#include "jpc/jpc_dec.h"
#include "zorvik/zor_image.h"
#include "zorvik/zor_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 24)) {
    return 0;
  }
  // A memory stream over a caller buffer may write into it; give it a copy.
  char *copy = static_cast<char *>(std::malloc(size ? size : 1));
  if (!copy) {
    return 0;
  }
  for (size_t i = 0; i < size; ++i) {
    copy[i] = static_cast<char>(data[i]);
  }
  zor_stream_t *in = zor_stream_memopen(copy, static_cast<int32_t>(size));
  if (in) {
    zor_image_t *image = jpc_decode(in, "maxsamples=1048576");
    if (image) {
      zor_image_destroy(image);
    }
    zor_stream_close(in);
  }
  std::free(copy);
  return 0;
}
