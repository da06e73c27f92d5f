/*
 * Checks the order in which the packet iterator visits a tile's packets, and the list of
 * progression changes. A Geometry describes the tile; make_pi turns it into the iterator's own
 * records, while Oracle works from the same Geometry with slow nested loops. The tests give both
 * the same progression volumes in the same order and compare the packet sequences. An iterator has
 * to be initialised before its first packet, and the test that made it destroys it. Further tests
 * damage the geometry and expect a lasting error, or append changes while the iteration runs.
 */
#include "jpc/jpc_t2cod.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "zorvik/zor_malloc.h"

namespace {

using Packet = std::tuple<int, int, int, int>;  // component, level, precinct, layer

struct Level {
  int pw, ph;  // precinct size exponents in the level's coordinates
};

struct Comp {
  int hsamp, vsamp;
  std::vector<Level> levels;  // from the lowest resolution level
};

struct Geometry {
  const char *name;
  // Coordinates are 64-bit because a tile edge may be 2^32, one past what 32 unsigned bits hold.
  // The end coordinates are exclusive.
  int64_t x0, y0, x1, y1;  // tile on the reference grid
  int numlyrs;
  std::vector<Comp> comps;
};

// Holds for a >= 0 and b > 0, as the grid coordinates and steps are: ceildiv(37, 2) is 19.
int64_t ceildiv(int64_t a, int64_t b) {
  return (a + b - 1) / b;
}
int64_t floordiv(int64_t a, int64_t b) {
  return a / b;
}
int64_t pow2(int e) {
  return int64_t{1} << e;
}

// A resolution level's extent in its own coordinates and its precinct grid.
struct LevelGrid {
  int64_t trx0, try0, trx1, try1;
  int64_t numhprcs, numvprcs;
};

LevelGrid levelgrid(const Geometry &g, const Comp &c, int r) {
  // Halvings between level r and the full-size component. For the 2x2 component of the offset tile
  // at r 0, rr is 2: x 3 gives ceil(3/2) = 2 then ceil(2/4) = 1, and 37 gives 19 then 5. Precincts
  // of width 2 then number 3 - 0 = 3.
  int rr = static_cast<int>(c.levels.size()) - 1 - r;
  LevelGrid lg;
  lg.trx0 = ceildiv(ceildiv(g.x0, c.hsamp), pow2(rr));
  lg.try0 = ceildiv(ceildiv(g.y0, c.vsamp), pow2(rr));
  lg.trx1 = ceildiv(ceildiv(g.x1, c.hsamp), pow2(rr));
  lg.try1 = ceildiv(ceildiv(g.y1, c.vsamp), pow2(rr));
  const Level &l = c.levels[static_cast<size_t>(r)];
  // An empty level needs its own case: with both edges at 1 and width 2 the formula would give 1 -
  // 0 = 1.
  lg.numhprcs =
      lg.trx1 > lg.trx0 ? ceildiv(lg.trx1, pow2(l.pw)) - floordiv(lg.trx0, pow2(l.pw)) : 0;
  lg.numvprcs =
      lg.try1 > lg.try0 ? ceildiv(lg.try1, pow2(l.ph)) - floordiv(lg.try0, pow2(l.ph)) : 0;
  return lg;
}

// Builds an iterator the way the coders do, from the tile's geometry.
jpc_pi_t *make_pi(const Geometry &g, int prg) {
  jpc_pi_t *pi = jpc_pi_create0();
  pi->numlyrs = g.numlyrs;
  pi->numcomps = static_cast<int>(g.comps.size());
  pi->picomps = static_cast<jpc_picomp_t *>(zor_calloc(g.comps.size(), sizeof(jpc_picomp_t)));
  pi->maxrlvls = 0;
  for (size_t c = 0; c < g.comps.size(); ++c) {
    const Comp &comp = g.comps[c];
    jpc_picomp_t *picomp = &pi->picomps[c];
    picomp->hsamp = comp.hsamp;
    picomp->vsamp = comp.vsamp;
    picomp->numrlvls = static_cast<int>(comp.levels.size());
    pi->maxrlvls = std::max(pi->maxrlvls, picomp->numrlvls);
    // At least one element is allocated so that a count of zero does not turn into a zero-size
    // request.
    picomp->pirlvls = static_cast<jpc_pirlvl_t *>(
        zor_calloc(comp.levels.size() ? comp.levels.size() : 1, sizeof(jpc_pirlvl_t)));
    for (int r = 0; r < picomp->numrlvls; ++r) {
      LevelGrid lg = levelgrid(g, comp, r);
      jpc_pirlvl_t *pirlvl = &picomp->pirlvls[r];
      pirlvl->prcwidthexpn = comp.levels[static_cast<size_t>(r)].pw;
      pirlvl->prcheightexpn = comp.levels[static_cast<size_t>(r)].ph;
      pirlvl->numhprcs = static_cast<int>(lg.numhprcs);
      pirlvl->numprcs = static_cast<int>(lg.numhprcs * lg.numvprcs);
      // One zeroed int per precinct; the size follows levelgrid, so numprcs and this array agree
      // until a test spoils the count.
      pirlvl->prclyrnos = static_cast<int *>(
          zor_calloc(pirlvl->numprcs ? static_cast<size_t>(pirlvl->numprcs) : 1, sizeof(int)));
    }
  }
  pi->xstart = g.x0;
  pi->ystart = g.y0;
  pi->xend = g.x1;
  pi->yend = g.y1;
  // Covers the whole tile, so it needs maxrlvls from the finished loop. The fields are the order,
  // level start and end, component start and end, and layer end; the ends are exclusive.
  pi->defaultpchg = {prg, 0, pi->maxrlvls, 0, pi->numcomps, pi->numlyrs};
  return pi;
}

// Hands the iterator a heap copy, so the same constant can also go to the Oracle. A failed
// assertion returns only from this helper.
void addpchg(jpc_pi_t *pi, const jpc_pchg_t &pchg) {
  jpc_pchg_t *copy = jpc_pchg_copy(&pchg);
  ASSERT_EQ(jpc_pi_addpchg(pi, copy), 0);
}

// Restarts the iterator and collects packets while jpc_pi_next returns 0; 1 marks the regular end.
// The limit stops an endless iteration, and ret is then still 0, so the final check fails as well.
// The iterator stays alive for another run.
std::vector<Packet> run(jpc_pi_t *pi) {
  std::vector<Packet> seq;
  jpc_pi_init(pi);
  int ret;
  while ((ret = jpc_pi_next(pi)) == 0) {
    seq.emplace_back(jpc_pi_cmptno(pi), jpc_pi_rlvlno(pi), jpc_pi_prcno(pi), jpc_pi_lyrno(pi));
    if (seq.size() > 100000) {
      ADD_FAILURE() << "iterator does not end";
      break;
    }
  }
  EXPECT_EQ(ret, 1);
  return seq;
}

// The expected order, straight from the progression rules of ISO/IEC 15444-1
// B.12: nested loops in the order's letter sequence, where the position
// orders visit every reference-grid point of the tile and a precinct starts
// at a point x when x is a multiple of hsamp * 2^(PPx + NL - r), or x is the
// tile's left edge and the level's left edge is not on its precinct grid
// (likewise for y). Each volume yields only packets no earlier one yielded.
class Oracle {
 public:
  // Keeps a reference, so the Geometry must outlive the Oracle.
  explicit Oracle(const Geometry &g) : g_(g) {
    for (const Comp &c : g.comps) {
      maxrlvls_ = std::max(maxrlvls_, static_cast<int>(c.levels.size()));
    }
  }

  void volume(const jpc_pchg_t &v) {
    // Ends beyond the tile are clipped, so a volume may ask for 65535 layers. Layers always start
    // at 0; those already yielded drop out in yield().
    int numlyrs = std::min(g_.numlyrs, v.lyrnoend);
    int numcomps = std::min(static_cast<int>(g_.comps.size()), v.compnoend);
    int rend = std::min(maxrlvls_, v.rlvlnoend);
    switch (v.prgord) {
      case JPC_PRG_LRCP:
        for (int l = 0; l < numlyrs; ++l)
          for (int r = v.rlvlnostart; r < rend; ++r)
            for (int c = v.compnostart; c < numcomps; ++c) allprecincts(c, r, l);
        break;
      case JPC_PRG_RLCP:
        for (int r = v.rlvlnostart; r < rend; ++r)
          for (int l = 0; l < numlyrs; ++l)
            for (int c = v.compnostart; c < numcomps; ++c) allprecincts(c, r, l);
        break;
      case JPC_PRG_RPCL:
        for (int r = v.rlvlnostart; r < rend; ++r)
          for (int64_t y = g_.y0; y < g_.y1; ++y)
            for (int64_t x = g_.x0; x < g_.x1; ++x)
              for (int c = v.compnostart; c < numcomps; ++c) at(c, r, x, y, numlyrs);
        break;
      case JPC_PRG_PCRL:
        for (int64_t y = g_.y0; y < g_.y1; ++y)
          for (int64_t x = g_.x0; x < g_.x1; ++x)
            for (int c = v.compnostart; c < numcomps; ++c)
              for (int r = v.rlvlnostart; r < rend; ++r) at(c, r, x, y, numlyrs);
        break;
      case JPC_PRG_CPRL:
        for (int c = v.compnostart; c < numcomps; ++c)
          for (int64_t y = g_.y0; y < g_.y1; ++y)
            for (int64_t x = g_.x0; x < g_.x1; ++x)
              for (int r = v.rlvlnostart; r < rend; ++r) at(c, r, x, y, numlyrs);
        break;
      default:
        break;
    }
  }

  const std::vector<Packet> &seq() const { return seq_; }

 private:
  void yield(int c, int r, int p, int l) {
    Packet pkt{c, r, p, l};
    if (done_.insert(pkt).second) {
      seq_.push_back(pkt);
    }
  }

  void allprecincts(int c, int r, int l) {
    const Comp &comp = g_.comps[static_cast<size_t>(c)];
    // Level ranges follow the component with the most levels, so one with fewer has nothing at the
    // higher r.
    if (r >= static_cast<int>(comp.levels.size())) return;
    LevelGrid lg = levelgrid(g_, comp, r);
    for (int p = 0; p < lg.numhprcs * lg.numvprcs; ++p) yield(c, r, p, l);
  }

  // Yields the layers of the precinct of component c, level r that starts at (x, y), if there is
  // one.
  void at(int c, int r, int64_t x, int64_t y, int numlyrs) {
    const Comp &comp = g_.comps[static_cast<size_t>(c)];
    int nl = static_cast<int>(comp.levels.size()) - 1;
    if (r > nl) return;
    LevelGrid lg = levelgrid(g_, comp, r);
    if (lg.numhprcs * lg.numvprcs == 0) return;
    const Level &lv = comp.levels[static_cast<size_t>(r)];
    // For the first component of the offset tile at r 2, the step is 8. x 3 counts as the tile's
    // left edge, since 3 % 8 is not 0, then come 8, 16, 24 and 32: five starts for the five
    // precincts in a row.
    bool xs = x % (comp.hsamp * pow2(lv.pw + nl - r)) == 0 ||
              (x == g_.x0 && (lg.trx0 * pow2(nl - r)) % pow2(lv.pw + nl - r) != 0);
    bool ys = y % (comp.vsamp * pow2(lv.ph + nl - r)) == 0 ||
              (y == g_.y0 && (lg.try0 * pow2(nl - r)) % pow2(lv.ph + nl - r) != 0);
    if (!xs || !ys) return;
    // The precinct holding the point, numbered in raster order.
    int64_t u = ceildiv(x, comp.hsamp * pow2(nl - r));
    int64_t v = ceildiv(y, comp.vsamp * pow2(nl - r));
    // In that example, with precinct height 4, the point (16, 8) gives i = 2 - 0 and j = 2 - 1, so
    // the precinct is 1 * 5 + 2 = 7.
    int64_t i = floordiv(u, pow2(lv.pw)) - floordiv(lg.trx0, pow2(lv.pw));
    int64_t j = floordiv(v, pow2(lv.ph)) - floordiv(lg.try0, pow2(lv.ph));
    ASSERT_TRUE(i >= 0 && i < lg.numhprcs && j >= 0 && j < lg.numvprcs) << g_.name;
    for (int l = 0; l < numlyrs; ++l) yield(c, r, static_cast<int>(j * lg.numhprcs + i), l);
  }

  const Geometry &g_;
  int maxrlvls_ = 0;
  // Lives across volumes, which is how later ones skip packets already yielded.
  std::set<Packet> done_;
  std::vector<Packet> seq_;
};

// The last tile ends at 2^32 but spans only 6 by 16 points, since the Oracle's position orders
// visit each one. Its 33 levels and factor 255 need steps up to 255 * 2^47, which 64 bits hold.
const Geometry kGeometries[] = {
    {"one precinct per level",
     0,
     0,
     8,
     8,
     1,
     {{1, 1, {{15, 15}, {15, 15}, {15, 15}}}, {1, 1, {{15, 15}, {15, 15}, {15, 15}}}}},
    {"offset tile, 4:2:0-like sampling",
     3,
     5,
     37,
     29,
     2,
     {{1, 1, {{1, 1}, {2, 1}, {3, 2}}}, {2, 2, {{1, 1}, {1, 2}, {2, 2}}}}},
    {"sampling factors 1, 2 and 3, unequal level counts",
     5,
     2,
     41,
     30,
     2,
     {{1, 1, {{1, 1}, {1, 1}, {2, 2}}}, {2, 3, {{1, 1}, {1, 1}}}, {3, 2, {{1, 1}}}}},
    {"factor 3 alone, precincts of one sample",
     1,
     1,
     20,
     14,
     1,
     {{3, 3, {{0, 0}, {1, 1}}}, {1, 1, {{1, 1}, {1, 1}}}}},
    {"tiny tile with empty levels",
     5,
     3,
     7,
     4,
     2,
     {{1, 1, {{1, 1}, {1, 1}, {1, 1}}}, {2, 1, {{0, 0}, {1, 1}}}}},
    {"tile at the end of the 32-bit grid",
     4294967290,
     4294967280,
     4294967296,
     4294967296,
     1,
     {{255, 255, std::vector<Level>(33, Level{15, 15})}, {1, 2, {{2, 2}, {1, 1}}}}},
};

// Indexed by the JPC_PRG_ value, so it must keep their numeric order.
const char *const kOrderNames[] = {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};

TEST(PacketIterator, TileProgressionMatchesTheRules) {
  for (const Geometry &g : kGeometries) {
    for (int prg = JPC_PRG_LRCP; prg <= JPC_PRG_CPRL; ++prg) {
      SCOPED_TRACE(std::string(g.name) + ", " + kOrderNames[prg]);
      jpc_pi_t *pi = make_pi(g, prg);
      Oracle want(g);
      want.volume(pi->defaultpchg);
      EXPECT_EQ(run(pi), want.seq());
      // Initialising again restarts the whole tile.
      EXPECT_EQ(run(pi), want.seq());
      jpc_pi_destroy(pi);
    }
  }
}

TEST(PacketIterator, SmallLrcpTileInComponentOrder) {
  jpc_pi_t *pi = make_pi(kGeometries[0], JPC_PRG_LRCP);
  // Written out by hand, so this check does not rest on the Oracle. With one layer and one
  // precinct per level, only level and component vary.
  std::vector<Packet> want = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0},
                              {1, 1, 0, 0}, {0, 2, 0, 0}, {1, 2, 0, 0}};
  EXPECT_EQ(run(pi), want);
  jpc_pi_destroy(pi);
}

// Progression changes run as volumes in the order they were appended, the
// tile's own progression last, and no packet comes twice.
TEST(PacketIterator, ProgressionVolumesRunInAppendOrder) {
  struct Case {
    const char *name;
    int geometry;
    int prg;
    std::vector<jpc_pchg_t> pchgs;  // prgord, rlvl start/end, comp start/end, layer end
  };
  // Order value 5 lies past the five known ones. Level range 1 to 1 is empty, and 255, 16384 and
  // 65535 exceed the tile and are clipped.
  const Case kCases[] = {
      {"layer 0 of level 0 first", 1, JPC_PRG_LRCP, {{JPC_PRG_LRCP, 0, 1, 0, 2, 1}}},
      {"position volumes then LRCP",
       2,
       JPC_PRG_LRCP,
       {{JPC_PRG_RPCL, 0, 2, 0, 3, 1},
        {JPC_PRG_CPRL, 1, 3, 1, 2, 2},
        {JPC_PRG_PCRL, 0, 33, 0, 3, 1}}},
      {"same volumes swapped",
       2,
       JPC_PRG_LRCP,
       {{JPC_PRG_CPRL, 1, 3, 1, 2, 2},
        {JPC_PRG_RPCL, 0, 2, 0, 3, 1},
        {JPC_PRG_PCRL, 0, 33, 0, 3, 1}}},
      {"unknown order yields nothing",
       1,
       JPC_PRG_RLCP,
       {{5, 0, 3, 0, 2, 2}, {JPC_PRG_RLCP, 2, 3, 1, 2, 2}}},
      {"empty and oversized ranges",
       3,
       JPC_PRG_CPRL,
       {{JPC_PRG_PCRL, 1, 1, 0, 2, 1}, {JPC_PRG_RPCL, 0, 255, 1, 16384, 65535}}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const Geometry &g = kGeometries[c.geometry];
    jpc_pi_t *pi = make_pi(g, c.prg);
    Oracle want(g);
    for (const jpc_pchg_t &pchg : c.pchgs) {
      addpchg(pi, pchg);
      want.volume(pchg);
    }
    want.volume(pi->defaultpchg);
    std::vector<Packet> got = run(pi);
    EXPECT_EQ(got, want.seq());
    EXPECT_EQ(std::set<Packet>(got.begin(), got.end()).size(), got.size());
    jpc_pi_destroy(pi);
  }
}

TEST(PacketIterator, ChangesAppendedWhileRunning) {
  const Geometry &g = kGeometries[1];
  const jpc_pchg_t first = {JPC_PRG_RLCP, 0, 2, 0, 2, 1};
  const jpc_pchg_t later = {JPC_PRG_CPRL, 0, 3, 1, 2, 2};

  // Appended while an earlier volume runs: it still comes before the tile's
  // own progression.
  jpc_pi_t *pi = make_pi(g, JPC_PRG_LRCP);
  addpchg(pi, first);
  jpc_pi_init(pi);
  // Taking one packet makes the first volume the running one before the second is appended. That
  // packet is stored by hand, and the loop below collects the rest without a new jpc_pi_init,
  // which would restart the tile.
  ASSERT_EQ(jpc_pi_next(pi), 0);
  std::vector<Packet> got = {
      {jpc_pi_cmptno(pi), jpc_pi_rlvlno(pi), jpc_pi_prcno(pi), jpc_pi_lyrno(pi)}};
  addpchg(pi, later);
  while (jpc_pi_next(pi) == 0) {
    got.emplace_back(jpc_pi_cmptno(pi), jpc_pi_rlvlno(pi), jpc_pi_prcno(pi), jpc_pi_lyrno(pi));
  }
  Oracle want(g);
  want.volume(first);
  want.volume(later);
  want.volume(pi->defaultpchg);
  EXPECT_EQ(got, want.seq());
  jpc_pi_destroy(pi);

  // Appended once the tile's own progression has started: passed over.
  pi = make_pi(g, JPC_PRG_LRCP);
  jpc_pi_init(pi);
  got.clear();
  while (jpc_pi_next(pi) == 0) {
    got.emplace_back(jpc_pi_cmptno(pi), jpc_pi_rlvlno(pi), jpc_pi_prcno(pi), jpc_pi_lyrno(pi));
    // True once, as got grows with each step; by then the tile's own volume has yielded two
    // packets.
    if (got.size() == 2) addpchg(pi, later);
  }
  Oracle alone(g);
  alone.volume(pi->defaultpchg);
  EXPECT_EQ(got, alone.seq());
  jpc_pi_destroy(pi);
}

// Geometry that contradicts the precinct counts fails the iteration, and
// keeps failing, instead of yielding a precinct that does not exist.
TEST(PacketIterator, InconsistentGeometryFails) {
  struct Case {
    const char *name;
    int prg;
    void (*spoil)(jpc_pi_t *);
    const char *message;
  };
  const Case kCases[] = {
      {"too few precincts (RPCL)", JPC_PRG_RPCL,
       [](jpc_pi_t *pi) { pi->picomps[0].pirlvls[2].numprcs = 1; },
       "error: precinct number out of range in packet iterator\n"},
      {"too few precincts per row (PCRL)", JPC_PRG_PCRL,
       [](jpc_pi_t *pi) { pi->picomps[1].pirlvls[2].numhprcs = 1; },
       "error: precinct number out of range in packet iterator\n"},
      {"zero sampling factor (CPRL)", JPC_PRG_CPRL, [](jpc_pi_t *pi) { pi->picomps[1].hsamp = 0; },
       "error: inconsistent tile geometry in packet iterator\n"},
      {"component without levels (CPRL)", JPC_PRG_CPRL,
       [](jpc_pi_t *pi) {
         // The levels are freed before the count is cleared, while the count still describes them.
         jpc_picomp_destroy(&pi->picomps[0]);
         pi->picomps[0].numrlvls = 0;
       },
       "error: zero position step in packet iterator\n"},
      {"precinct exponent too large (RPCL)", JPC_PRG_RPCL,
       [](jpc_pi_t *pi) { pi->picomps[0].pirlvls[0].prcwidthexpn = 40; },
       "error: inconsistent tile geometry in packet iterator\n"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    jpc_pi_t *pi = make_pi(kGeometries[1], c.prg);
    c.spoil(pi);
    jpc_pi_init(pi);
    testing::internal::CaptureStderr();
    int ret;
    int count = 0;
    while ((ret = jpc_pi_next(pi)) == 0 && count < 100000) {
      ++count;
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(err, c.message);
    EXPECT_EQ(jpc_pi_next(pi), -1);
    jpc_pi_destroy(pi);
  }
}

TEST(ProgressionChangeList, InsertRemoveCopy) {
  jpc_pchglist_t *list = jpc_pchglist_create();
  ASSERT_NE(list, nullptr);
  auto make = [](int prg) {
    jpc_pchg_t p = {prg, 0, 1, 0, 1, 1};
    return jpc_pchg_copy(&p);
  };
  // Index -1 appends and 0 puts the entry in front, giving 3, 1, 2. The 200 entries go in at index
  // 1, so 1 and 2 move to 201 and 202.
  ASSERT_EQ(jpc_pchglist_insert(list, -1, make(1)), 0);
  ASSERT_EQ(jpc_pchglist_insert(list, -1, make(2)), 0);
  ASSERT_EQ(jpc_pchglist_insert(list, 0, make(3)), 0);
  // Enough entries to grow the pointer array past its first block.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(jpc_pchglist_insert(list, 1, make(4)), 0);
  ASSERT_EQ(jpc_pchglist_numpchgs(list), 203);
  EXPECT_EQ(jpc_pchglist_get(list, 0)->prgord, 3);
  EXPECT_EQ(jpc_pchglist_get(list, 201)->prgord, 1);
  EXPECT_EQ(jpc_pchglist_get(list, 202)->prgord, 2);

  jpc_pchglist_t *copy = jpc_pchglist_copy(list);
  ASSERT_NE(copy, nullptr);
  // Removing hands the entry to the caller, who destroys it; the entries left in the list go with
  // the list.
  jpc_pchg_t *first = jpc_pchglist_remove(list, 0);
  EXPECT_EQ(first->prgord, 3);
  jpc_pchg_destroy(first);
  EXPECT_EQ(jpc_pchglist_numpchgs(list), 202);
  EXPECT_EQ(jpc_pchglist_get(list, 0)->prgord, 4);
  // The copy is deep: it still has every entry.
  EXPECT_EQ(jpc_pchglist_numpchgs(copy), 203);
  EXPECT_EQ(jpc_pchglist_get(copy, 0)->prgord, 3);
  // Entry 1 of the copy matches entry 0 of the list after the removal, so the pointers must differ
  // for the copy to be deep.
  EXPECT_NE(jpc_pchglist_get(copy, 1), jpc_pchglist_get(list, 0));
  jpc_pchglist_destroy(copy);
  jpc_pchglist_destroy(list);
}

}  // namespace
