// Tag trees: progressive coding of a 2-D array of non-negative integers (code
// block inclusion and missing bit-planes in packet headers).
#ifndef ZORVIK_JPC_JPC_TAGTREE_H
#define ZORVIK_JPC_JPC_TAGTREE_H

#include <stdint.h>
#include <stdio.h>

#include "jpc/jpc_bs.h"

#ifdef __cplusplus
extern "C" {
#endif

// A value_ of this marks a node whose value is not set (encoder) or not yet
// learned (decoder).
#define JPC_TAGTREE_MAXVAL INT32_MAX
// Halving 32-bit leaf counts reaches one node within 32 levels.
#define JPC_TAGTREE_MAXDEPTH 32

typedef struct jpc_tagtreenode_s {
  struct jpc_tagtreenode_s *parent_;  // null at the root
  int32_t value_;                     // leaf: its value; inner node: the minimum below it
  int32_t low_;                       // lower bound on value_ already conveyed or learned
  int32_t known_;                     // encoder only: value_ has been signalled
} jpc_tagtreenode_t;

typedef struct {
  int32_t numleafsh_;  // leaves per row
  int32_t numleafsv_;  // leaves per column
  int32_t numnodes_;
  jpc_tagtreenode_t *nodes_;  // leaves first, level by level, root last
} jpc_tagtree_t;

// A reset tree with numleafsh by numleafsv leaves (both at least 1); null when
// memory runs out or the node count does not fit 32 bits.
jpc_tagtree_t *jpc_tagtree_create(int32_t numleafsh, int32_t numleafsv);
void jpc_tagtree_destroy(jpc_tagtree_t *tree);
// Copies the node state of one tree into another of the same shape.
void jpc_tagtree_copy(jpc_tagtree_t *dsttree, const jpc_tagtree_t *srctree);
void jpc_tagtree_reset(jpc_tagtree_t *tree);
void jpc_tagtree_setvalue(jpc_tagtree_t *tree, jpc_tagtreenode_t *leaf, int32_t value);
jpc_tagtreenode_t *jpc_tagtree_getleaf(jpc_tagtree_t *tree, int32_t n);
// Codes whether the leaf's value is below threshold: 1 if it is, 0 if not,
// -1 when the bit stream fails.
int jpc_tagtree_encode(jpc_tagtree_t *tree, jpc_tagtreenode_t *leaf, int32_t threshold,
                       jpc_bitstream_t *out);
int jpc_tagtree_decode(jpc_tagtree_t *tree, jpc_tagtreenode_t *leaf, int32_t threshold,
                       jpc_bitstream_t *in);
void jpc_tagtree_dump(const jpc_tagtree_t *tree, FILE *out);

#ifdef __cplusplus
}
#endif

#endif
