// Probability state table and context settings shared by the MQ decoder and
// encoder.
#ifndef ZORVIK_JPC_JPC_MQCOD_H
#define ZORVIK_JPC_JPC_MQCOD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One entry of the state table. Each of the coder's 47 probability states
// appears twice, once per MPS value, so that the MPS switch after an LPS is
// folded into nlps and a transition is a single pointer load.
typedef struct jpc_mqstate_s {
  uint32_t qeval;                    // LPS probability estimate Qe
  int mps;                           // more probable symbol of this entry
  const struct jpc_mqstate_s *nmps;  // successor after a renormalising MPS
  const struct jpc_mqstate_s *nlps;  // successor after an LPS
} jpc_mqstate_t;

#define JPC_MQ_NUMSTATES 47

// Entry 2 * i + m is state i with MPS m.
extern const jpc_mqstate_t jpc_mqstates[2 * JPC_MQ_NUMSTATES];

// An initial context setting: the context starts at entry 2 * ind + mps.
typedef struct {
  int mps;  // 0 or 1
  int ind;  // state index, 0 to 46
} jpc_mqctx_t;

// The table entry a context setting selects.
static inline const jpc_mqstate_t *jpc_mqctx_state(const jpc_mqctx_t *ctx) {
  return &jpc_mqstates[2 * ctx->ind + ctx->mps];
}

#ifdef __cplusplus
}
#endif

#endif
