// MIF codec: a text header describing components on their own grids, each
// component's samples held by an ordinary image embedded after the header or
// kept in a file the header names.
#ifndef ZORVIK_MIF_MIF_COD_H
#define ZORVIK_MIF_MIF_COD_H

#include <cstdint>

#include "zorvik/zor_image.h"

extern "C" {
zor_image_t *mif_decode(zor_stream_t *in, const char *optstr);
int mif_encode(zor_image_t *image, zor_stream_t *out, const char *optstr);
int mif_validate(zor_stream_t *in);
}

// "MIF" and a line feed.
constexpr uint32_t MIF_MAGIC = 0x4D49460A;
constexpr int MIF_MAGICLEN = 4;

// Header lines hold at most this many characters, line feed included.
constexpr int MIF_MAXLINELEN = 4095;

// Bounds on data images that are themselves MIF images: how many MIF decodes
// may be active at once (the outermost counts), and how many data files one
// outermost decode may open in all. Together they keep a file that names
// itself, or files that name each other many times over, from recursing
// without end or multiplying the work.
constexpr int MIF_MAXDEPTH = 4;
constexpr int MIF_MAXDATAFILES = 4096;

// First words of header lines.
enum { MIF_END = 0, MIF_CMPT = 1 };

// Keywords of a component line.
enum {
  MIF_TLX = 0,
  MIF_TLY = 1,
  MIF_WIDTH = 2,
  MIF_HEIGHT = 3,
  MIF_HSAMP = 4,
  MIF_VSAMP = 5,
  MIF_PREC = 6,
  MIF_SGND = 7,
  MIF_DATA = 8
};

struct mif_cmpt_t {
  int32_t tlx;
  int32_t tly;
  int32_t width;    /* 0: taken from the data image */
  int32_t height;   /* 0: taken from the data image */
  int32_t sampperx; /* the component's hstep_ */
  int32_t samppery; /* the component's vstep_ */
  int32_t prec;     /* 0: taken from the data image */
  int32_t sgnd;     /* -1: taken from the data image */
  char *data;       /* owned name of the data image's file, or null: embedded */
};

struct mif_hdr_t {
  uint32_t magic;
  int32_t numcmpts;
  int32_t maxcmpts;
  mif_cmpt_t **cmpts; /* owned, in header order */
};

#endif
