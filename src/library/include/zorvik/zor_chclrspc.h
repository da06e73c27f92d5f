/* Conversion of a whole image into the colour space of another profile. */
#ifndef ZORVIK_ZOR_CHCLRSPC_H
#define ZORVIK_ZOR_CHCLRSPC_H

#include "zorvik/zor_cm.h"
#include "zorvik/zor_image.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* A new image of 8-bit unsigned components in outprof's colour space, made
   from the colour channels of image (which must carry a profile and have one
   unsigned component per channel of its colour space, of type 0, 1, ...);
   intent 0 to 3. Null on failure. The source image and outprof are not
   changed. */
zor_image_t *zor_image_chclrspc(zor_image_t *image, const zor_cmprof_t *outprof, int intent);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
