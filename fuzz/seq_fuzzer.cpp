// Reads arbitrary bytes as the text form of a two-dimensional sequence; any
// sequence accepted must survive writing and reading back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "zorvik/zor_seq.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "r");
  if (!in) {
    return 0;
  }
  zor_seq2d_t *seq = zor_seq2d_input(in);
  fclose(in);
  if (!seq) {
    return 0;
  }
  char *text = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&text, &len);
  bool written = false;
  if (out) {
    written = zor_seq2d_output(seq, out) == 0;
    written = fclose(out) == 0 && written;
  }
  if (written) {
    FILE *again = fmemopen(text, len, "r");
    zor_seq2d_t *back = again ? zor_seq2d_input(again) : nullptr;
    if (again) {
      fclose(again);
    }
    if (!back || zor_matrix_cmp(seq, back) != 0 || back->xstart_ != seq->xstart_ ||
        back->ystart_ != seq->ystart_) {
      abort();
    }
    zor_matrix_destroy(back);
  }
  free(text);
  zor_matrix_destroy(seq);
  return 0;
}
