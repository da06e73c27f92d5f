// Placeholder for the colour-profile module until it lands.
#include "zorvik/zor_cm.h"

#include "zorvik/zor_clrspc.h"
#include "zorvik/zor_malloc.h"

extern "C" {

zor_cmprof_t *zor_cmprof_createfromclrspc(int clrspc) {
  if (clrspc != ZOR_CLRSPC_SRGB && clrspc != ZOR_CLRSPC_SGRAY && clrspc != ZOR_CLRSPC_SYCBCR) {
    return nullptr;
  }
  auto *p = static_cast<zor_cmprof_t *>(zor_malloc(sizeof(zor_cmprof_t)));
  if (p) {
    p->clrspc = clrspc;
    p->numchans = clrspc == ZOR_CLRSPC_SGRAY ? 1 : 3;
    p->refclrspc = ZOR_CLRSPC_CIEXYZ;
    p->numrefchans = 3;
  }
  return p;
}

zor_cmprof_t *zor_cmprof_copy(const zor_cmprof_t *prof) {
  auto *p = static_cast<zor_cmprof_t *>(zor_malloc(sizeof(zor_cmprof_t)));
  if (p) {
    *p = *prof;
  }
  return p;
}

void zor_cmprof_destroy(zor_cmprof_t *prof) {
  zor_free(prof);
}

}  // extern "C"
