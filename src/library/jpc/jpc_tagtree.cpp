#include "jpc/jpc_tagtree.h"

#include <cassert>

#include "base/zor_checked.h"
#include "zorvik/zor_malloc.h"

namespace {

// Fills stack with the path from the leaf up to (not including) the root and
// returns the root; *depth receives the number of nodes stacked.
jpc_tagtreenode_t *pathtoroot(jpc_tagtreenode_t *leaf, jpc_tagtreenode_t **stack, int *depth) {
  int n = 0;
  jpc_tagtreenode_t *node = leaf;
  while (node->parent_) {
    assert(n < JPC_TAGTREE_MAXDEPTH - 1);
    stack[n++] = node;
    node = node->parent_;
  }
  *depth = n;
  return node;
}

}  // namespace

extern "C" {

jpc_tagtree_t *jpc_tagtree_create(int32_t numleafsh, int32_t numleafsv) {
  assert(numleafsh > 0 && numleafsv > 0);
  // The caller derives the leaf counts from the code stream's geometry, so the
  // node count is computed in 64 bits and refused when it outgrows 32.
  int64_t numnodes = 0;
  int64_t w = numleafsh;
  int64_t h = numleafsv;
  for (;;) {
    int64_t n = w * h;
    if (!zor::checked_add(numnodes, n, &numnodes) || !zor::fits_int32(numnodes)) {
      return nullptr;
    }
    if (n <= 1) {
      break;
    }
    w = (w + 1) / 2;
    h = (h + 1) / 2;
  }
  size_t bytes;
  if (!zor::checked_bytes(numnodes, sizeof(jpc_tagtreenode_t), &bytes)) {
    return nullptr;
  }
  auto *tree = static_cast<jpc_tagtree_t *>(zor_malloc(sizeof(jpc_tagtree_t)));
  if (!tree) {
    return nullptr;
  }
  tree->nodes_ = static_cast<jpc_tagtreenode_t *>(zor_malloc(bytes));
  if (!tree->nodes_) {
    zor_free(tree);
    return nullptr;
  }
  tree->numleafsh_ = numleafsh;
  tree->numleafsv_ = numleafsv;
  tree->numnodes_ = static_cast<int32_t>(numnodes);

  // Node (x, y) of a level has parent (x / 2, y / 2) in the level after it.
  jpc_tagtreenode_t *level = tree->nodes_;
  w = numleafsh;
  h = numleafsv;
  while (w * h > 1) {
    int64_t pw = (w + 1) / 2;
    jpc_tagtreenode_t *parents = level + w * h;
    for (int64_t y = 0; y < h; ++y) {
      for (int64_t x = 0; x < w; ++x) {
        level[y * w + x].parent_ = &parents[(y / 2) * pw + x / 2];
      }
    }
    level = parents;
    w = pw;
    h = (h + 1) / 2;
  }
  level->parent_ = nullptr;
  jpc_tagtree_reset(tree);
  return tree;
}

void jpc_tagtree_destroy(jpc_tagtree_t *tree) {
  if (tree) {
    zor_free(tree->nodes_);
    zor_free(tree);
  }
}

void jpc_tagtree_copy(jpc_tagtree_t *dsttree, const jpc_tagtree_t *srctree) {
  assert(srctree->numleafsh_ == dsttree->numleafsh_ && srctree->numleafsv_ == dsttree->numleafsv_);
  for (int32_t i = 0; i < srctree->numnodes_; ++i) {
    dsttree->nodes_[i].value_ = srctree->nodes_[i].value_;
    dsttree->nodes_[i].low_ = srctree->nodes_[i].low_;
    dsttree->nodes_[i].known_ = srctree->nodes_[i].known_;
  }
}

void jpc_tagtree_reset(jpc_tagtree_t *tree) {
  for (int32_t i = 0; i < tree->numnodes_; ++i) {
    tree->nodes_[i].value_ = JPC_TAGTREE_MAXVAL;
    tree->nodes_[i].low_ = 0;
    tree->nodes_[i].known_ = 0;
  }
}

// Inner nodes keep the minimum of the leaves below them, so the walk up stops
// at the first ancestor that is already no larger.
void jpc_tagtree_setvalue(jpc_tagtree_t *, jpc_tagtreenode_t *leaf, int32_t value) {
  assert(value >= 0);
  for (jpc_tagtreenode_t *node = leaf; node && node->value_ > value; node = node->parent_) {
    node->value_ = value;
  }
}

jpc_tagtreenode_t *jpc_tagtree_getleaf(jpc_tagtree_t *tree, int32_t n) {
  return &tree->nodes_[n];
}

// From the root down, each node continues from the larger of its own bound
// and its parent's, so bits already sent for a shared ancestor or an earlier
// threshold are not sent again.
int jpc_tagtree_encode(jpc_tagtree_t *, jpc_tagtreenode_t *leaf, int32_t threshold,
                       jpc_bitstream_t *out) {
  assert(leaf);
  assert(threshold >= 0);
  jpc_tagtreenode_t *stack[JPC_TAGTREE_MAXDEPTH - 1];
  int depth;
  jpc_tagtreenode_t *node = pathtoroot(leaf, stack, &depth);
  int32_t low = 0;
  for (;;) {
    if (low > node->low_) {
      node->low_ = low;
    } else {
      low = node->low_;
    }
    while (low < threshold) {
      if (low >= node->value_) {
        if (!node->known_) {
          if (jpc_bitstream_putbit(out, 1) < 0) {
            return -1;
          }
          node->known_ = 1;
        }
        break;
      }
      if (jpc_bitstream_putbit(out, 0) < 0) {
        return -1;
      }
      ++low;
    }
    node->low_ = low;
    if (depth == 0) {
      break;
    }
    node = stack[--depth];
  }
  return leaf->low_ < threshold ? 1 : 0;
}

// Mirrors the encoder; a 1 bit reveals that the node's value is the current
// bound. Past the end of the data the bit reader yields 1 bits, so a
// truncated header ends the loops instead of running them to the threshold.
int jpc_tagtree_decode(jpc_tagtree_t *, jpc_tagtreenode_t *leaf, int32_t threshold,
                       jpc_bitstream_t *in) {
  assert(threshold >= 0);
  jpc_tagtreenode_t *stack[JPC_TAGTREE_MAXDEPTH - 1];
  int depth;
  jpc_tagtreenode_t *node = pathtoroot(leaf, stack, &depth);
  int32_t low = 0;
  for (;;) {
    if (low > node->low_) {
      node->low_ = low;
    } else {
      low = node->low_;
    }
    while (low < threshold && low < node->value_) {
      int bit = jpc_bitstream_getbit(in);
      if (bit < 0) {
        return -1;
      }
      if (bit) {
        node->value_ = low;
      } else {
        ++low;
      }
    }
    node->low_ = low;
    if (depth == 0) {
      break;
    }
    node = stack[--depth];
  }
  return leaf->value_ < threshold ? 1 : 0;
}

void jpc_tagtree_dump(const jpc_tagtree_t *tree, FILE *out) {
  for (int32_t i = 0; i < tree->numnodes_; ++i) {
    const jpc_tagtreenode_t *node = &tree->nodes_[i];
    fprintf(out, "node %p, parent %p, value %d, lower %d, known %d\n",
            static_cast<const void *>(node), static_cast<const void *>(node->parent_),
            static_cast<int>(node->value_), static_cast<int>(node->low_),
            static_cast<int>(node->known_));
  }
}
}
