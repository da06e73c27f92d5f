// Fixed-point numbers of the JPEG-2000 coder: signed 32-bit values with 13
// fraction bits (value = integer / 8192), used by the 9/7 filter, the
// irreversible colour transform, weights and step sizes.
#ifndef ZORVIK_JPC_JPC_FIX_H
#define ZORVIK_JPC_JPC_FIX_H

#include <cstdint>

typedef int32_t jpc_fix_t;

#define JPC_FIX_FRACBITS 13
#define JPC_FIX_ONE (1 << JPC_FIX_FRACBITS)

// The 64-bit product c × v, shifted right arithmetically by the fraction bits
// and truncated to 32 bits (C++20 makes the narrowing conversion modular).
// v may be any sum of two 32-bit values.
inline jpc_fix_t jpc_fix_mul(jpc_fix_t c, int64_t v) {
  return static_cast<jpc_fix_t>((static_cast<int64_t>(c) * v) >> JPC_FIX_FRACBITS);
}

// jpc_fix_mul(C, x) for a constant |C| < 2^15, in 32-bit arithmetic that
// vectorises: with x = 2^16 xh + xl (0 <= xl < 2^16), floor(C x / 2^13) =
// 8 C xh + floor(C xl / 2^13) exactly, both partial products fit 32 bits,
// and the sum is taken modulo 2^32 like the truncation of the 64-bit result.
template <jpc_fix_t C>
inline jpc_fix_t jpc_fix_mulparts(int32_t xh, int32_t xl) {
  static_assert(C > -(1 << 15) && C < (1 << 15), "partial products must fit 32 bits");
  return static_cast<jpc_fix_t>(static_cast<uint32_t>(C * xh) * 8u +
                                static_cast<uint32_t>((C * xl) >> JPC_FIX_FRACBITS));
}
template <jpc_fix_t C>
inline jpc_fix_t jpc_fix_mulconst(int32_t x) {
  return jpc_fix_mulparts<C>(x >> 16, x & 0xffff);
}

// Conversion of a real value (within the range of jpc_fix_t), truncating
// towards zero.
inline jpc_fix_t jpc_dbltofix(double x) {
  return static_cast<jpc_fix_t>(x * JPC_FIX_ONE);
}
inline double jpc_fixtodbl(jpc_fix_t x) {
  return static_cast<double>(x) / JPC_FIX_ONE;
}

// Sums and differences that wrap modulo 2^32 instead of overflowing: the
// lifting steps add a value and later subtract the same value, so wrapping
// keeps them exact inverses even for extreme samples.
inline int32_t jpc_wrapadd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t jpc_wrapsub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

#endif
