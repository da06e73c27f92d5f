// Reads marker segments from arbitrary bytes until one fails, dumps each, and
// checks that whatever can be written back reads back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "jpc/jpc_cs.h"
#include "zorvik/zor_debug.h"
#include "zorvik/zor_stream.h"

static FILE *devnull() {
  static FILE *f = fopen("/dev/null", "w");
  return f;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > (1 << 20)) {
    return 0;
  }
  // The first byte picks the component count in force before any SIZ, so
  // that two-byte component numbers are reached too.
  static const int kNumComps[] = {0, 1, 3, 256, 257, 16384};
  jpc_cstate_t *cstate = jpc_cstate_create();
  cstate->numcomps = kNumComps[data[0] % 6];
  std::vector<char> bytes(data + 1, data + size);
  zor_stream_t *in = zor_stream_memopen(nullptr, 0);
  zor_stream_write(in, bytes.data(), static_cast<int32_t>(bytes.size()));
  zor_stream_rewind(in);
  zor_setdbglevel(0);
  FILE *sink = devnull();

  for (int count = 0; count < 1000; ++count) {
    int before = cstate->numcomps;
    jpc_ms_t *ms = jpc_getms(in, cstate);
    if (!ms) {
      break;
    }
    if (sink) {
      jpc_ms_dump(ms, sink);
    }
    jpc_cstate_t wstate{before};
    zor_stream_t *out = zor_stream_memopen(nullptr, 0);
    if (jpc_putms(out, &wstate, ms) == 0) {
      jpc_cstate_t rstate{before};
      zor_stream_rewind(out);
      jpc_ms_t *again = jpc_getms(out, &rstate);
      if (!again || again->id != ms->id || again->len != ms->len) {
        abort();
      }
      jpc_ms_destroy(again);
    }
    zor_stream_close(out);
    jpc_ms_destroy(ms);
  }
  zor_stream_close(in);
  jpc_cstate_destroy(cstate);
  return 0;
}
