// Loads arbitrary bytes as an ICC profile, writes it back, and builds a colour
// profile from it and a transform to sRGB that converts a few samples.
#include <cstdint>
#include <cstdio>

#include "zorvik/zor_clrspc.h"
#include "zorvik/zor_cm.h"
#include "zorvik/zor_icc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1 << 20)) {
    return 0;
  }
  zor_iccprof_t *icc = zor_iccprof_createfrombuf(data, static_cast<int>(size));
  if (!icc) {
    return 0;
  }
  if (zor_stream_t *out = zor_stream_memopen(nullptr, 0)) {
    zor_iccprof_save(icc, out);
    zor_stream_close(out);
  }
  zor_cmprof_t *prof = zor_cmprof_createfromiccprof(icc);
  zor_iccprof_destroy(icc);
  if (!prof) {
    return 0;
  }
  zor_cmprof_t *srgb = zor_cmprof_createfromclrspc(ZOR_CLRSPC_SRGB);
  zor_cmxform_t *xform = srgb ? zor_cmxform_create(prof, srgb, nullptr, 0, 0, 0) : nullptr;
  if (xform) {
    long in[3][4] = {{0, 100, 200, 255}, {255, 128, 1, 0}, {7, 77, 177, 250}};
    long out[3][4];
    zor_cmcmptfmt_t infmts[3], outfmts[3];
    for (int i = 0; i < 3; ++i) {
      infmts[i] = {in[i], 8, 0, 4, 1};
      outfmts[i] = {out[i], 8, 0, 4, 1};
    }
    zor_cmpixmap_t inpm = {prof->numchans, infmts}, outpm = {3, outfmts};
    zor_cmxform_apply(xform, &inpm, &outpm);
    zor_cmxform_destroy(xform);
  }
  zor_cmprof_destroy(srgb);
  zor_cmprof_destroy(prof);
  return 0;
}
