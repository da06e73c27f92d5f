// Small integer helpers of the code-stream modules.
#ifndef ZORVIK_JPC_JPC_MATH_H
#define ZORVIK_JPC_JPC_MATH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The n low bits set (0 <= n <= 32).
#ifndef ZOR_ONES
#define ZOR_ONES(n) ((int32_t)(uint32_t)((1ULL << (n)) - 1))
#endif

// The largest n with 2^n <= x; x > 0.
int jpc_floorlog2(int32_t x);
// Position of the most significant 1 bit of x >= 0; -1 for 0.
int jpc_firstone(int32_t x);
// 2 to the power n, also for negative n.
double jpc_pow2i(int n);

#ifdef __cplusplus
}
#endif

#endif
