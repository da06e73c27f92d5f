// Number lists and sequence helpers.

#include "jpc/jpc_util.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/zor_checked.h"
#include "zorvik/zor_malloc.h"

namespace {

constexpr size_t kAtoafBufSize = 4096;

bool isdelim(char c) {
  return c == ',' || c == ' ' || c == '\t' || c == '\n';
}

// Calls f(token) for every non-empty token of the NUL-terminated buf,
// terminating each token in place.
template <class F>
int fortokens(char *buf, F f) {
  int count = 0;
  char *p = buf;
  for (;;) {
    while (*p && isdelim(*p)) ++p;
    if (!*p) break;
    char *tok = p;
    while (*p && !isdelim(*p)) ++p;
    const bool last = !*p;
    *p = '\0';
    f(tok);
    ++count;
    if (last) break;
    ++p;
  }
  return count;
}

}  // namespace

int jpc_atoaf(const char *s, int *numvalues, double **values) {
  char buf[kAtoafBufSize];
  strncpy(buf, s, kAtoafBufSize - 1);
  buf[kAtoafBufSize - 1] = '\0';
  char work[kAtoafBufSize];
  memcpy(work, buf, kAtoafBufSize);
  const int n = fortokens(work, [](char *) {});
  double *vs = nullptr;
  if (n > 0) {
    vs = static_cast<double *>(zor_calloc(n, sizeof(double)));
    if (!vs) return -1;
    int i = 0;
    fortokens(buf, [&](char *tok) { vs[i++] = strtod(tok, nullptr); });
  }
  *numvalues = n;
  *values = vs;
  return 0;
}

zor_seq_t *jpc_seq_upsample(const zor_seq_t *x, int m) {
  if (m < 1) return nullptr;
  const int64_t start = static_cast<int64_t>(zor_seq_start(x)) * m;
  const int64_t n = zor_seq_end(x) - zor_seq_start(x);
  const int64_t end = n > 0 ? static_cast<int64_t>(zor_seq_end(x) - 1) * m + 1 : start;
  if (!zor::fits_int32(start) || !zor::fits_int32(end)) return nullptr;
  zor_seq_t *z = zor_seq_create(static_cast<int>(start), static_cast<int>(end));
  if (!z) return nullptr;
  // The new sequence is zero-filled; only the multiples of m are set.
  for (int i = zor_seq_start(x); i < zor_seq_end(x); ++i) {
    zor_seq_set(z, static_cast<int32_t>(static_cast<int64_t>(i) * m), zor_seq_get(x, i));
  }
  return z;
}

jpc_fix_t jpc_seq_norm(const zor_seq_t *x) {
  // Squares in 64 bits summed in double precision: exact up to 2^53, where
  // a 32-bit sum would long since have overflowed.
  double sum = 0;
  for (int i = zor_seq_start(x); i < zor_seq_end(x); ++i) {
    const int64_t v = zor_seq_get(x, i);
    sum += static_cast<double>((v * v) >> JPC_FIX_FRACBITS);
  }
  const double norm = std::floor(std::sqrt(sum / JPC_FIX_ONE) * JPC_FIX_ONE);
  constexpr double kMax = std::numeric_limits<jpc_fix_t>::max();
  return norm >= kMax ? std::numeric_limits<jpc_fix_t>::max() : static_cast<jpc_fix_t>(norm);
}

zor_seq_t *jpc_seq_conv(const zor_seq_t *x, const zor_seq_t *y) {
  const int xs = zor_seq_start(x), xe = zor_seq_end(x);
  const int ys = zor_seq_start(y), ye = zor_seq_end(y);
  const int64_t start = static_cast<int64_t>(xs) + ys;
  // An empty operand gives an empty result.
  const int64_t end = (xe > xs && ye > ys) ? static_cast<int64_t>(xe) + ye - 1 : start;
  if (!zor::fits_int32(start) || !zor::fits_int32(end)) return nullptr;
  zor_seq_t *z = zor_seq_create(static_cast<int>(start), static_cast<int>(end));
  if (!z) return nullptr;
  for (int64_t i = start; i < end; ++i) {
    // Only the j with i - j inside x contribute.
    const int64_t jlo = i - (xe - 1) > ys ? i - (xe - 1) : ys;
    const int64_t jhi = i - xs + 1 < ye ? i - xs + 1 : ye;
    jpc_fix_t s = 0;
    for (int64_t j = jlo; j < jhi; ++j) {
      s = jpc_wrapadd(s, jpc_fix_mul(zor_seq_get(y, static_cast<int>(j)),
                                     zor_seq_get(x, static_cast<int>(i - j))));
    }
    zor_seq_set(z, static_cast<int>(i), s);
  }
  return z;
}
