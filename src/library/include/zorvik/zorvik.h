/* The application interface of libzorvik: decode an image in any supported
   format into a caller's buffer, and encode a caller's buffer into any
   supported format, through opaque decoder and encoder handles. Every call
   returns a zor_status; every failure also sends a message to the handle's
   log callback (standard error when there is none). Nothing needs zor_init
   first. docs/API.md describes the interface in full. */
#ifndef ZORVIK_ZORVIK_H
#define ZORVIK_ZORVIK_H

#include <stddef.h>
#include <stdint.h>

#include "zorvik/zor_clrspc.h"
#include "zorvik/zor_malloc.h"
#include "zorvik/zor_version.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Results. The values are stable: new ones are only ever added. */
typedef enum zor_status {
  ZOR_STATUS_OK = 0,
  ZOR_STATUS_INVALID_ARGUMENT = 1, /* a null pointer, a record of bad size, a value out of range */
  ZOR_STATUS_OUT_OF_MEMORY = 2,
  ZOR_STATUS_IO_ERROR = 3, /* a file that cannot be opened, read or written; a callback's failure */
  ZOR_STATUS_UNKNOWN_FORMAT = 4,   /* no format recognises the input */
  ZOR_STATUS_UNSUPPORTED = 5,      /* a format, setting or image this build cannot handle */
  ZOR_STATUS_CORRUPT_DATA = 6,     /* the decoder refused the input: malformed or truncated */
  ZOR_STATUS_LIMIT_EXCEEDED = 7,   /* the image is beyond the sample budget (max_samples) */
  ZOR_STATUS_BUFFER_TOO_SMALL = 8, /* the caller's buffer cannot hold the image */
  ZOR_STATUS_ENCODE_FAILED = 9,    /* the encoder refused the image or could not write it */
  ZOR_STATUS_NO_INPUT = 10         /* the decoder has no input: open one first */
} zor_status;

/* A short English description of a status ("invalid argument"); constant. */
const char *zor_status_str(zor_status status);

/* Image formats. ZOR_FORMAT_AUTO recognises the input from its bytes. */
typedef enum zor_format {
  ZOR_FORMAT_AUTO = 0,
  ZOR_FORMAT_JP2 = 1, /* JP2 file */
  ZOR_FORMAT_JPC = 2, /* JPEG-2000 code stream */
  ZOR_FORMAT_PNM = 3, /* PBM, PGM, PPM */
  ZOR_FORMAT_PGX = 4,
  ZOR_FORMAT_BMP = 5,
  ZOR_FORMAT_RAS = 6, /* Sun raster */
  ZOR_FORMAT_JPG = 7, /* baseline JPEG */
  ZOR_FORMAT_MIF = 8,
  ZOR_FORMAT_PNG = 9,  /* when the build has the PNG codec */
  ZOR_FORMAT_TIFF = 10, /* when the build has the TIFF codec */
  ZOR_FORMAT_PAM = 11   /* PNM P7, with alpha */
} zor_format;

/* The format's name ("jp2"), or null for ZOR_FORMAT_AUTO and unknown values. */
const char *zor_format_name(zor_format format);
/* 1 when this build reads and writes the format, else 0. */
int zor_format_available(zor_format format);

/* Sample layouts of a caller's buffer. */
typedef enum zor_layout {
  /* uint8_t samples, the components of a pixel next to each other. */
  ZOR_LAYOUT_INTERLEAVED_8 = 1,
  /* uint16_t samples in the machine's byte order, interleaved likewise. */
  ZOR_LAYOUT_INTERLEAVED_16 = 2,
  /* int32_t samples, one plane per component, each plane its component's
     width x height in row order, the planes one after another. */
  ZOR_LAYOUT_PLANAR_32 = 3
} zor_layout;

/* Receives each message the library prints, as it would print it (trailing
   newline included). Messages that let processing go on begin "warning: ",
   errors mostly "error: ". */
typedef void (*zor_log_fn)(void *user, const char *message);
/* Fills buf with up to size bytes of input; returns the number stored, 0 at
   the end of the input, a negative value on failure. */
typedef ptrdiff_t (*zor_read_fn)(void *user, void *buf, size_t size);
/* Takes size bytes of output; returns 0, or non-zero on failure. */
typedef int (*zor_write_fn)(void *user, const void *data, size_t size);

/* Settings of a handle, copied when the handle is created. Start from
   zor_settings_init; the record begins with its own size so that it can grow
   without breaking programs built against an older one. */
typedef struct zor_settings {
  size_t size;    /* sizeof(zor_settings) */
  zor_log_fn log; /* null: messages go to standard error */
  void *log_user; /* passed to log */
  /* Decoding. */
  int64_t max_samples; /* sample budget: images (and, in JPEG-2000 streams, tile-components
                          and their coding work) beyond it are refused; 0: no limit.
                          Default 2^29 (a 100-megapixel RGB image). */
  int reduce;          /* JPEG-2000: resolution levels to discard (0 to 32): the image at
                          1/2^reduce of its size. Other formats decode at full size. */
  int layers;          /* JPEG-2000: quality layers to decode; 0: all */
  /* JPEG-2000: decode only this window of the reference grid (x from region_x
     to region_x + region_width, exclusive; likewise y), which must lie in the
     image area; all four 0: the whole image. Other formats give
     ZOR_STATUS_UNSUPPORTED. */
  uint32_t region_x, region_y, region_width, region_height;
  int tile;    /* JPEG-2000: decode only this tile (not with a region); -1: every tile */
  int threads; /* JPEG-2000 tier-1 threads: 0 or 1 one (no thread started), 2 to 1024 that many */
} zor_settings;

void zor_settings_init(zor_settings *settings);

/* One component of an image. */
typedef struct zor_component_info {
  uint32_t width;  /* samples per row */
  uint32_t height; /* rows */
  uint32_t hstep;  /* sampling steps on the image's reference grid (1: full size) */
  uint32_t vstep;
  int precision; /* bits per sample */
  int is_signed; /* 1: two's-complement samples */
} zor_component_info;

/* What zor_decoder_read_header reports. Set size to sizeof(zor_info) before
   the call; only that many bytes are written. */
typedef struct zor_info {
  size_t size;
  zor_format format;       /* ZOR_FORMAT_AUTO for a format this header does not name */
  const char *format_name; /* the registered name ("jp2"); constant */
  uint32_t width;          /* extent of the image on its reference grid */
  uint32_t height;
  int num_components;
  int colour_space; /* a ZOR_CLRSPC_... code (zorvik/zor_clrspc.h) */
  /* num_components entries, owned by the decoder: valid until its next open
     or its destruction. */
  const zor_component_info *components;
  /* JPEG-2000 inputs (0 for other formats), from the main header. */
  int levels; /* decomposition levels */
  int layers; /* quality layers */
  uint32_t tile_width;
  uint32_t tile_height;
  uint32_t tiles_across;
  uint32_t tiles_down;
} zor_info;

/* Decoding. A decoder reads one input at a time, opened with one of the
   zor_decoder_open_ calls (each replaces the previous input). */
typedef struct zor_decoder zor_decoder;

/* settings may be null (the defaults). */
zor_status zor_decoder_create(const zor_settings *settings, zor_decoder **decoder);
/* Releases the decoder and everything it holds; null is allowed. */
void zor_decoder_destroy(zor_decoder *decoder);

/* The file is opened at once (and each time it is decoded); the path is copied. */
zor_status zor_decoder_open_file(zor_decoder *decoder, const char *path, zor_format format);
/* The bytes are not copied: they must stay valid and unchanged until the
   decoder's next open or its destruction. At most 2^31 - 1 bytes. */
zor_status zor_decoder_open_memory(zor_decoder *decoder, const void *data, size_t size,
                                   zor_format format);
/* The callback is read to the end of the input at once; the decoder keeps the bytes. */
zor_status zor_decoder_open_callback(zor_decoder *decoder, zor_read_fn read, void *user,
                                     zor_format format);

/* Describes the image without decoding it where the format allows (JPEG-2000
   main headers and JP2 header boxes); otherwise the image is decoded and
   kept for the next zor_decoder_decode. */
zor_status zor_decoder_read_header(zor_decoder *decoder, zor_info *info);
/* Bytes that zor_decoder_decode needs for the layout with packed rows. */
zor_status zor_decoder_buffer_size(zor_decoder *decoder, zor_layout layout, size_t *size);
/* Decodes into buffer (size bytes). stride is the distance in bytes between
   the starts of two rows of an interleaved layout, 0 for packed rows; it must
   be 0 for ZOR_LAYOUT_PLANAR_32. Interleaved layouts need components of one
   size and give unsigned samples scaled to the layout's full range:
   a b-bit component's sample v (shifted by 2^(b-1) when signed, then clamped
   to 0 ... 2^b - 1) becomes round(v x (2^n - 1) / (2^b - 1)) for n = 8 or 16,
   so 8-bit samples stay as they are in ZOR_LAYOUT_INTERLEAVED_8. The planar
   layout gives the samples as decoded. */
zor_status zor_decoder_decode(zor_decoder *decoder, zor_layout layout, void *buffer, size_t size,
                              size_t stride);

/* Encoding. */

/* A caller's image. Start from zor_pixels_init. */
typedef struct zor_pixels {
  size_t size; /* sizeof(zor_pixels) */
  zor_layout layout;
  const void *data;
  size_t stride; /* bytes from one row to the next (interleaved); 0: packed */
  uint32_t width;
  uint32_t height;
  int num_components; /* all of one size */
  int precision;      /* bits per sample: up to 8 (INTERLEAVED_8), 16 (INTERLEAVED_16) or
                         31 (PLANAR_32); 0: 8, 16 or 16 */
  int is_signed;      /* PLANAR_32 only */
  int colour_space;   /* a ZOR_CLRSPC_... code; 0: grey for 1 and 2 components, sRGB for 3
                         and 4 (the second or fourth component being opacity), none else */
} zor_pixels;

void zor_pixels_init(zor_pixels *pixels);

typedef enum zor_coding_mode {
  ZOR_MODE_REVERSIBLE = 0,  /* 5/3 wavelet, lossless without a rate */
  ZOR_MODE_IRREVERSIBLE = 1 /* 9/7 wavelet; needs a rate or a ratio */
} zor_coding_mode;

typedef enum zor_progression {
  ZOR_PROGRESSION_LRCP = 0,
  ZOR_PROGRESSION_RLCP = 1,
  ZOR_PROGRESSION_RPCL = 2,
  ZOR_PROGRESSION_PCRL = 3,
  ZOR_PROGRESSION_CPRL = 4
} zor_progression;

/* zor_encode_params.markers */
#define ZOR_MARKER_SOP 0x01 /* a start-of-packet marker before every packet */
#define ZOR_MARKER_EPH 0x02 /* an end-of-packet-header marker after every packet header */

/* How to encode. Start from zor_encode_params_init. The JPEG-2000 fields
   apply to ZOR_FORMAT_JP2 and ZOR_FORMAT_JPC, quality to ZOR_FORMAT_JPG; a
   field changed for a format it does not apply to draws a warning. */
typedef struct zor_encode_params {
  size_t size;          /* sizeof(zor_encode_params) */
  zor_format format;    /* required */
  zor_coding_mode mode; /* default reversible */
  double rate;          /* size as a fraction of the raw size, above 0 and at most 1;
                           0: none */
  double ratio;         /* raw size / size, at least 1; 0: none. Not with rate. */
  int levels;           /* decomposition levels, 0 to 32; -1: 5 */
  uint32_t cblk_width;  /* code-block size, powers of two from 4 to 1024 with
                           width x height at most 4096; 0: 64 */
  uint32_t cblk_height;
  uint32_t precinct_width; /* precinct size, powers of two from 2 to 32768; 0: as large as the
                              resolution level */
  uint32_t precinct_height;
  uint32_t tile_width;         /* 0: one tile across the image */
  uint32_t tile_height;        /* 0: one tile down the image */
  zor_progression progression; /* default LRCP */
  int layers;                  /* quality layers, 1 to 256 */
  const double *layer_rates;   /* layers - 1 rates of the layers before the last, increasing,
                                  each above 0 and (with a rate) below the total rate;
                                  required for more than one layer */
  unsigned markers;            /* ZOR_MARKER_ flags */
  int quality;                 /* JPEG: 0 to 100; -1: the codec's default */
} zor_encode_params;

void zor_encode_params_init(zor_encode_params *params);

typedef struct zor_encoder zor_encoder;

/* settings may be null; the encoder uses the log callback and threads. */
zor_status zor_encoder_create(const zor_settings *settings, zor_encoder **encoder);
void zor_encoder_destroy(zor_encoder *encoder);

/* Writes the file (replacing it); a failed encoding leaves no file behind. */
zor_status zor_encoder_encode_file(zor_encoder *encoder, const zor_pixels *pixels,
                                   const zor_encode_params *params, const char *path);
/* *data receives a new buffer of *size bytes, to be released with zor_free.
   On failure *data is null and *size 0. */
zor_status zor_encoder_encode_memory(zor_encoder *encoder, const zor_pixels *pixels,
                                     const zor_encode_params *params, void **data, size_t *size);
/* The finished output goes to the callback in one or more calls. */
zor_status zor_encoder_encode_callback(zor_encoder *encoder, const zor_pixels *pixels,
                                       const zor_encode_params *params, zor_write_fn write,
                                       void *user);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
