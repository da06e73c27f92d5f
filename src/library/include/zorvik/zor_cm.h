/* Placeholder for the colour-profile interface until that module lands. */
#ifndef ZORVIK_ZOR_CM_H
#define ZORVIK_ZOR_CM_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int clrspc;
  int numchans;
  int refclrspc;
  int numrefchans;
} zor_cmprof_t;

zor_cmprof_t *zor_cmprof_createfromclrspc(int clrspc);
zor_cmprof_t *zor_cmprof_copy(const zor_cmprof_t *prof);
void zor_cmprof_destroy(zor_cmprof_t *prof);

#ifdef __cplusplus
}
#endif

#endif
