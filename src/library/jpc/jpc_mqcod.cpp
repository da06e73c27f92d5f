#include "jpc/jpc_mqcod.h"

extern "C" {

// Each row is one probability state (Qe, NMPS, NLPS, SWITCH) and expands to
// its MPS-0 and MPS-1 entries. With SWITCH set, an LPS also flips the MPS, so
// nlps then points at the entry of the other MPS value.
#define JPC_MQSTATE(qe, nmps, nlps, sw)                                        \
  {qe, 0, &jpc_mqstates[2 * (nmps)], &jpc_mqstates[2 * (nlps) + (sw)]}, {      \
    qe, 1, &jpc_mqstates[2 * (nmps) + 1], &jpc_mqstates[2 * (nlps) + 1 - (sw)] \
  }

const jpc_mqstate_t jpc_mqstates[2 * JPC_MQ_NUMSTATES] = {
    JPC_MQSTATE(0x5601, 1, 1, 1),   JPC_MQSTATE(0x3401, 2, 6, 0),   JPC_MQSTATE(0x1801, 3, 9, 0),
    JPC_MQSTATE(0x0ac1, 4, 12, 0),  JPC_MQSTATE(0x0521, 5, 29, 0),  JPC_MQSTATE(0x0221, 38, 33, 0),
    JPC_MQSTATE(0x5601, 7, 6, 1),   JPC_MQSTATE(0x5401, 8, 14, 0),  JPC_MQSTATE(0x4801, 9, 14, 0),
    JPC_MQSTATE(0x3801, 10, 14, 0), JPC_MQSTATE(0x3001, 11, 17, 0), JPC_MQSTATE(0x2401, 12, 18, 0),
    JPC_MQSTATE(0x1c01, 13, 20, 0), JPC_MQSTATE(0x1601, 29, 21, 0), JPC_MQSTATE(0x5601, 15, 14, 1),
    JPC_MQSTATE(0x5401, 16, 14, 0), JPC_MQSTATE(0x5101, 17, 15, 0), JPC_MQSTATE(0x4801, 18, 16, 0),
    JPC_MQSTATE(0x3801, 19, 17, 0), JPC_MQSTATE(0x3401, 20, 18, 0), JPC_MQSTATE(0x3001, 21, 19, 0),
    JPC_MQSTATE(0x2801, 22, 19, 0), JPC_MQSTATE(0x2401, 23, 20, 0), JPC_MQSTATE(0x2201, 24, 21, 0),
    JPC_MQSTATE(0x1c01, 25, 22, 0), JPC_MQSTATE(0x1801, 26, 23, 0), JPC_MQSTATE(0x1601, 27, 24, 0),
    JPC_MQSTATE(0x1401, 28, 25, 0), JPC_MQSTATE(0x1201, 29, 26, 0), JPC_MQSTATE(0x1101, 30, 27, 0),
    JPC_MQSTATE(0x0ac1, 31, 28, 0), JPC_MQSTATE(0x09c1, 32, 29, 0), JPC_MQSTATE(0x08a1, 33, 30, 0),
    JPC_MQSTATE(0x0521, 34, 31, 0), JPC_MQSTATE(0x0441, 35, 32, 0), JPC_MQSTATE(0x02a1, 36, 33, 0),
    JPC_MQSTATE(0x0221, 37, 34, 0), JPC_MQSTATE(0x0141, 38, 35, 0), JPC_MQSTATE(0x0111, 39, 36, 0),
    JPC_MQSTATE(0x0085, 40, 37, 0), JPC_MQSTATE(0x0049, 41, 38, 0), JPC_MQSTATE(0x0025, 42, 39, 0),
    JPC_MQSTATE(0x0015, 43, 40, 0), JPC_MQSTATE(0x0009, 44, 41, 0), JPC_MQSTATE(0x0005, 45, 42, 0),
    JPC_MQSTATE(0x0001, 45, 43, 0), JPC_MQSTATE(0x5601, 46, 46, 0),
};

#undef JPC_MQSTATE
}
