// Registry entry points of the JPEG-2000 code-stream format.
#ifndef ZORVIK_JPC_JPC_COD_H
#define ZORVIK_JPC_JPC_COD_H

#include "jpc/jpc_cs.h"  // jpc_validate
#include "zorvik/zor_image.h"
#include "zorvik/zor_stream.h"

extern "C" {
// A new image from the code stream at the stream's position, or null.
zor_image_t *jpc_decode(zor_stream_t *in, const char *optstr);
}

#endif
