// Unsigned samples brought to 8 bits for the formats that hold nothing else
// (BMP, JPEG, colour Sun raster): v * 255 / (2^prec - 1) rounded to the
// nearest integer, so that 0 stays 0, the largest value becomes 255 and
// low precisions spread over the whole byte. Rows are scaled in place as the
// encoders write them; nothing is allocated.
#ifndef ZORVIK_BASE_ZOR_SAMPLE8_H
#define ZORVIK_BASE_ZOR_SAMPLE8_H

#include <cstdint>

#include "zorvik/zor_seq.h"

namespace zor {

// Above this an 8-bit rendering would drop most of what the samples say;
// such images are refused rather than quietly flattened.
constexpr int kSample8MaxPrec = 16;

// The exact rounding: floor((510 v + m) / 2m) with m = 2^prec - 1. m is odd,
// so v * 255 / m never falls halfway between two integers.
constexpr uint32_t sample8_scale(uint32_t v, int prec) {
  const uint64_t m = (uint64_t{1} << prec) - 1;
  return static_cast<uint32_t>((uint64_t{v} * 510 + m) / (2 * m));
}

// The same quotient without a division in the row loop: with the numerator
// below 2^n (n = prec + 9) and the divisor d = 2m below 2^l (l = prec + 1),
// multiplying by ceil(2^(n+l) / d) and shifting by n + l is exact, the
// rounding error staying below 1/d. The product stays below 2^51.
// Plain data, so that it can sit in records cleared with memset: a
// value-initialised one ({}) passes samples through.
class Sample8 {
 public:
  // False for a precision outside 1..kSample8MaxPrec. 8-bit samples are
  // left as they are, so their files stay byte for byte what they were.
  bool init(int prec) {
    *this = Sample8{};
    if (prec < 1 || prec > kSample8MaxPrec) {
      return false;
    }
    if (prec != 8) {
      m_ = (uint64_t{1} << prec) - 1;
      shift_ = 2 * prec + 10;
      const uint64_t d = 2 * m_;
      recip_ = ((uint64_t{1} << shift_) + d - 1) / d;
    }
    return true;
  }
  bool scales() const { return recip_ != 0; }
  // Scales n samples of an unsigned component (hence within 0..m) in place;
  // for use when scales() says so.
  void row(zor_seqent_t *p, int32_t n) const {
    for (int32_t i = 0; i < n; ++i) {
      const uint64_t num = static_cast<uint64_t>(static_cast<uint32_t>(p[i]) & m_) * 510 + m_;
      p[i] = static_cast<zor_seqent_t>((num * recip_) >> shift_);
    }
  }

 private:
  uint64_t m_;
  int shift_;
  uint64_t recip_;  // 0: no scaling
};

}  // namespace zor

#endif
