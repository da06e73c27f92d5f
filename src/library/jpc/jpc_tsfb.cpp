// Tree-structured filter bank over the in-place lifting filters.

#include "jpc/jpc_tsfb.h"

#include <cstdint>

#include "jpc/jpc_cs.h"
#include "zorvik/zor_malloc.h"

namespace {

// Division by 2 rounding up or down, for any sign, without overflow.
int32_t ceil2(int32_t x) {
  return static_cast<int32_t>((static_cast<int64_t>(x) + 1) >> 1);
}
int32_t floor2(int32_t x) {
  return x >> 1;
}

// One level's input rectangle.
struct Rect {
  int32_t x0, y0, x1, y1;
  int32_t width() const { return x1 - x0; }
  int32_t height() const { return y1 - y0; }
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  Rect lowpass() const { return {ceil2(x0), ceil2(y0), ceil2(x1), ceil2(y1)}; }
};

int64_t tofix(double w) {
  return static_cast<int64_t>(w * 8192.0);
}

// The levels' input rectangles, finest first, for a transform of numlvls
// levels of r; returns how many are not empty (the rest are never run).
int levelrects(Rect r, int numlvls, Rect *rects) {
  int n = 0;
  for (; n < numlvls && !r.empty(); ++n) {
    rects[n] = r;
    r = r.lowpass();
  }
  return n;
}

}  // namespace

jpc_tsfb_t *jpc_cod_gettsfb(int qmfbid, int numlvls) {
  if (numlvls > JPC_TSFB_MAXLVLS) return nullptr;
  auto *tsfb = static_cast<jpc_tsfb_t *>(zor_malloc(sizeof(jpc_tsfb_t)));
  if (!tsfb) return nullptr;
  if (numlvls < 1) {
    tsfb->numlvls = 0;
    tsfb->qmfb = nullptr;
  } else {
    tsfb->numlvls = numlvls;
    tsfb->qmfb = qmfbid == JPC_COX_NS ? &jpc_ns_qmfb2d : &jpc_ft_qmfb2d;
  }
  return tsfb;
}

void jpc_tsfb_destroy(jpc_tsfb_t *tsfb) {
  zor_free(tsfb);
}

int jpc_tsfb_analyze(const jpc_tsfb_t *tsfb, zor_matrix_t *x) {
  if (tsfb->numlvls <= 0 || zor_matrix_numrows(x) <= 0 || zor_matrix_numcols(x) <= 0) return 0;
  Rect rects[JPC_TSFB_MAXLVLS];
  const int n =
      levelrects({zor_seq2d_xstart(x), zor_seq2d_ystart(x), zor_seq2d_xend(x), zor_seq2d_yend(x)},
                 tsfb->numlvls, rects);
  zor_seqent_t *a = zor_matrix_getref(x, 0, 0);
  const int stride = static_cast<int>(zor_matrix_rowstep(x));
  // Each level works on the low-pass corner that the previous one left at the
  // top left of the array.
  for (int i = 0; i < n; ++i) {
    const Rect &r = rects[i];
    if (tsfb->qmfb->analyze(a, r.x0, r.y0, r.width(), r.height(), stride)) return -1;
  }
  return 0;
}

int jpc_tsfb_synthesize(const jpc_tsfb_t *tsfb, zor_matrix_t *x) {
  if (tsfb->numlvls <= 0 || zor_matrix_numrows(x) <= 0 || zor_matrix_numcols(x) <= 0) return 0;
  Rect rects[JPC_TSFB_MAXLVLS];
  const int n =
      levelrects({zor_seq2d_xstart(x), zor_seq2d_ystart(x), zor_seq2d_xend(x), zor_seq2d_yend(x)},
                 tsfb->numlvls, rects);
  zor_seqent_t *a = zor_matrix_getref(x, 0, 0);
  const int stride = static_cast<int>(zor_matrix_rowstep(x));
  for (int i = n - 1; i >= 0; --i) {
    const Rect &r = rects[i];
    if (tsfb->qmfb->synthesize(a, r.x0, r.y0, r.width(), r.height(), stride)) return -1;
  }
  return 0;
}

int jpc_tsfb_getbands(const jpc_tsfb_t *tsfb, int32_t xstart, int32_t ystart, int32_t xend,
                      int32_t yend, jpc_tsfb_band_t *bands) {
  // Every level keeps its low-pass corner at the array origin.
  const int32_t ox = xstart;
  const int32_t oy = ystart;
  const int numlvls = tsfb->numlvls > 0 ? tsfb->numlvls : 0;
  Rect rects[JPC_TSFB_MAXLVLS + 1];
  rects[0] = {xstart, ystart, xend, yend};
  for (int j = 0; j < numlvls; ++j) rects[j + 1] = rects[j].lowpass();

  jpc_tsfb_band_t *band = bands;
  auto put = [&band](const Rect &range, int orient, int32_t lx, int32_t ly, int64_t wt) {
    *band++ = {range.x0,
               range.y0,
               range.x1,
               range.y1,
               orient,
               lx,
               ly,
               lx + range.width(),
               ly + range.height(),
               wt};
  };
  const double *lpwts = numlvls > 0 ? tsfb->qmfb->lpenergywts : nullptr;
  const double *hpwts = numlvls > 0 ? tsfb->qmfb->hpenergywts : nullptr;
  put(rects[numlvls], JPC_TSFB_LL, ox, oy,
      numlvls > 0 ? tofix(lpwts[numlvls - 1] * lpwts[numlvls - 1]) : JPC_FIX_ONE);
  for (int j = numlvls - 1; j >= 0; --j) {
    const Rect &r = rects[j];
    const Rect &lo = rects[j + 1];
    const Rect hi = {floor2(r.x0), floor2(r.y0), floor2(r.x1), floor2(r.y1)};
    // The high-pass halves follow the low-pass ones in each direction.
    const int32_t hx = ox + lo.width();
    const int32_t hy = oy + lo.height();
    put({hi.x0, lo.y0, hi.x1, lo.y1}, JPC_TSFB_HL, hx, oy, tofix(hpwts[j] * lpwts[j]));
    put({lo.x0, hi.y0, lo.x1, hi.y1}, JPC_TSFB_LH, ox, hy, tofix(hpwts[j] * lpwts[j]));
    put(hi, JPC_TSFB_HH, hx, hy, tofix(hpwts[j] * hpwts[j]));
  }
  return static_cast<int>(band - bands);
}
