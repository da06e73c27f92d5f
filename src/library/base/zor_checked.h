// Checked arithmetic on 64-bit values for every size computed from outside
// data: each helper stores the result and returns true, or returns false when
// the exact result does not fit.
#ifndef ZORVIK_BASE_ZOR_CHECKED_H
#define ZORVIK_BASE_ZOR_CHECKED_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>

namespace zor {

inline bool checked_mul(int64_t a, int64_t b, int64_t *out) {
  return !__builtin_mul_overflow(a, b, out);
}
inline bool checked_add(int64_t a, int64_t b, int64_t *out) {
  return !__builtin_add_overflow(a, b, out);
}
inline bool checked_sub(int64_t a, int64_t b, int64_t *out) {
  return !__builtin_sub_overflow(a, b, out);
}

// Product of non-negative factors, failing when any is negative or the product
// exceeds limit. A zero factor makes the product 0 whatever precedes it, so a
// partial product above the limit only fails once no zero factor is left.
inline bool checked_product(std::initializer_list<int64_t> factors, int64_t limit, int64_t *out) {
  int64_t acc = 1;
  bool zero = false;
  for (int64_t f : factors) {
    if (f < 0) {
      return false;
    }
    zero = zero || f == 0;
  }
  if (zero) {
    if (limit < 0) {
      return false;
    }
    *out = 0;
    return true;
  }
  for (int64_t f : factors) {
    if (!checked_mul(acc, f, &acc) || acc > limit) {
      return false;
    }
  }
  *out = acc;
  return true;
}

// Size in bytes of count elements of elemsize bytes, as a size_t, when it fits
// within limit.
inline bool checked_bytes(int64_t count, int64_t elemsize, size_t *out,
                          int64_t limit = std::numeric_limits<int64_t>::max()) {
  int64_t bytes;
  if (count < 0 || elemsize < 0 || !checked_mul(count, elemsize, &bytes) || bytes > limit) {
    return false;
  }
  *out = static_cast<size_t>(bytes);
  return true;
}

inline bool fits_int32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

}  // namespace zor

#endif
