#include "zorvik/zor_init.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bmp/bmp_cod.h"
#include "jp2/jp2_cod.h"
#include "jpc/jpc_cod.h"
#include "jpc/jpc_enc.h"
#include "jpg/jpg_cod.h"
#include "mif/mif_cod.h"
#include "pgx/pgx_cod.h"
#include "png/png_cod.h"
#include "pnm/pnm_cod.h"
#include "ras/ras_cod.h"
#include "tif/tif_cod.h"
#include "zorvik/zor_image.h"

namespace {

struct FmtRow {
  int id;
  const char *name;
  const char *ext;
  const char *desc;
  zor_image_fmtops_t ops;
};

// The registration order is the order in which formats are recognised, and
// the ids are the formats' numbers in that order. Each codec adds its row(s)
// at its place:
//   0 "mif"  "mif"  "My Image Format (MIF)"
//   1 "pnm"  (rows below)
//   2 "bmp"  "bmp"  "Microsoft Bitmap (BMP)"
//   3 "ras"  "ras"  "Sun Rasterfile (RAS)"
//   4 "jp2"  "jp2"  "JPEG-2000 JP2 File Format Syntax (ISO/IEC 15444-1)"
//   5 "jpc"  "jpc"  "JPEG-2000 Code Stream Syntax (ISO/IEC 15444-1)"
//   6 "jpg"  "jpg"  "JPEG (ISO/IEC 10918-1)"
//   7 "pgx"  (row below)
//   8 "png", 9 "tif" (two extensions), 10 "pam": the formats added later, after
//     every older one so that the older numbers stay. PAM files begin like
//     PNM ones; the PNM validator leaves "P7" to the PAM entry.
const FmtRow kFormats[] = {
    {0, "mif", "mif", "My Image Format (MIF)", {mif_decode, mif_encode, mif_validate}},
    {1, "pnm", "pnm", "Portable Graymap/Pixmap (PNM)", {pnm_decode, pnm_encode, pnm_validate}},
    {1, "pnm", "pgm", "Portable Graymap/Pixmap (PNM)", {pnm_decode, pnm_encode, pnm_validate}},
    {1, "pnm", "ppm", "Portable Graymap/Pixmap (PNM)", {pnm_decode, pnm_encode, pnm_validate}},
    {2, "bmp", "bmp", "Microsoft Bitmap (BMP)", {bmp_decode, bmp_encode, bmp_validate}},
    {3, "ras", "ras", "Sun Rasterfile (RAS)", {ras_decode, ras_encode, ras_validate}},
    {4,
     "jp2",
     "jp2",
     "JPEG-2000 JP2 File Format Syntax (ISO/IEC 15444-1)",
     {jp2_decode, jp2_encode, jp2_validate}},
    {5,
     "jpc",
     "jpc",
     "JPEG-2000 Code Stream Syntax (ISO/IEC 15444-1)",
     {jpc_decode, jpc_encode, jpc_validate}},
    {6, "jpg", "jpg", "JPEG (ISO/IEC 10918-1)", {jpg_decode, jpg_encode, jpg_validate}},
    {7, "pgx", "pgx", "JPEG-2000 VM Format (PGX)", {pgx_decode, pgx_encode, pgx_validate}},
    {8, "png", "png", "Portable Network Graphics (PNG)", {png_decode, png_encode, png_validate}},
    {9, "tif", "tif", "Tagged Image File Format (TIFF)", {tif_decode, tif_encode, tif_validate}},
    {9, "tif", "tiff", "Tagged Image File Format (TIFF)", {tif_decode, tif_encode, tif_validate}},
    {10, "pam", "pam", "Portable Arbitrary Map (PAM)", {pam_decode, pam_encode, pam_validate}},
};

// zor_init and zor_cleanup may run on any thread, and the application
// interface starts the library on every call; the lock makes each of them
// whole with respect to the other.
std::mutex g_initlock;
bool g_atexit = false;

// Whether a row is in the registry already: its extension names its id, and
// the id its name.
bool registered(const FmtRow &row) {
  char name[32];
  std::snprintf(name, sizeof name, "x.%s", row.ext);
  if (zor_image_fmtfromname(name) != row.id) {
    return false;
  }
  const char *regname = zor_image_fmttostr(row.id);
  return regname && std::strcmp(regname, row.name) == 0;
}

}  // namespace

extern "C" {

int zor_init(void) {
  std::lock_guard<std::mutex> lock(g_initlock);
  // Starting twice adds nothing: only the rows that are missing (none, or all
  // of them after zor_cleanup) are registered. A failed registration (no
  // memory) only leaves that format unknown.
  for (const FmtRow &row : kFormats) {
    if (!registered(row)) {
      zor_image_addfmt(row.id, row.name, row.ext, row.desc, &row.ops);
    }
  }
  if (!g_atexit) {
    g_atexit = std::atexit(zor_cleanup) == 0;
  }
  return 0;
}

void zor_cleanup(void) {
  std::lock_guard<std::mutex> lock(g_initlock);
  zor_image_clearfmts();
}

}  // extern "C"
