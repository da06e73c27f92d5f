#include "jpc/jpc_math.h"

#include <cassert>

extern "C" {

int jpc_floorlog2(int32_t x) {
  assert(x > 0);
  return jpc_firstone(x);
}

// Counted on the unsigned value, so even a negative argument (which the
// callers never pass) gives an answer instead of a shift loop that never ends.
int jpc_firstone(int32_t x) {
  assert(x >= 0);
  uint32_t v = static_cast<uint32_t>(x);
  return v ? 31 - __builtin_clz(v) : -1;
}

// By repeated multiplication, so that every power is exact.
double jpc_pow2i(int n) {
  double x = 1.0;
  if (n >= 0) {
    while (n-- > 0) {
      x *= 2.0;
    }
  } else {
    while (n++ < 0) {
      x *= 0.5;
    }
  }
  return x;
}
}
