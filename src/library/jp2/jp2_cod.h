// JP2 boxes: the box header, the table of known box types, the data records
// of the boxes the JP2 decoder and encoder use, and the mappings between box
// codes and the image model's colour-space and component-type codes. Also the
// registry entry points of the "jp2" format.
#ifndef ZORVIK_JP2_JP2_COD_H
#define ZORVIK_JP2_JP2_COD_H

#include <cstdint>
#include <cstdio>

#include "zorvik/zor_icc.h"
#include "zorvik/zor_image.h"
#include "zorvik/zor_stream.h"

/******************************************************************************\
* Box types and box-record constants.
\******************************************************************************/

#define JP2_BOX_JP 0x6a502020    // jP
#define JP2_BOX_FTYP 0x66747970  // ftyp
#define JP2_BOX_JP2H 0x6a703268  // jp2h
#define JP2_BOX_IHDR 0x69686472  // ihdr
#define JP2_BOX_BPCC 0x62706363  // bpcc
#define JP2_BOX_COLR 0x636f6c72  // colr
#define JP2_BOX_PCLR 0x70636c72  // pclr
#define JP2_BOX_CMAP 0x636d6170  // cmap
#define JP2_BOX_CDEF 0x63646566  // cdef
#define JP2_BOX_RES 0x72657320   // res
#define JP2_BOX_RESC 0x72657363  // resc
#define JP2_BOX_RESD 0x72657364  // resd
#define JP2_BOX_JP2C 0x6a703263  // jp2c
#define JP2_BOX_JP2I 0x6a703269  // jp2i
#define JP2_BOX_XML 0x786d6c20   // xml
#define JP2_BOX_UUID 0x75756964  // uuid
#define JP2_BOX_UINF 0x75696e66  // uinf
#define JP2_BOX_ULST 0x756c7374  // ulst
#define JP2_BOX_URL 0x75726c20   // url

// Box-table flags.
#define JP2_BOX_SUPER 0x01   // contains other boxes
#define JP2_BOX_NODATA 0x02  // contents are not read as box data

// Header sizes: LBox and TBox, then XLBox when LBox is 1.
#define JP2_BOX_HDRLEN(ext) ((ext) ? 16 : 8)

#define JP2_JP_MAGIC 0x0d0a870a
#define JP2_JP_LEN 12

#define JP2_FTYP_MAJVER 0x6a703220  // "jp2 "
#define JP2_FTYP_MINVER 0
#define JP2_FTYP_COMPATCODE JP2_FTYP_MAJVER
// Compatibility codes kept from a file-type box; further ones are skipped.
#define JP2_FTYP_MAXCOMPATCODES 32

#define JP2_IHDR_COMPTYPE 7   // JPEG 2000 compression
#define JP2_IHDR_BPCNULL 255  // bit depths differ: a bpcc box gives them

#define JP2_COLR_METHOD_ENUMCS 1
#define JP2_COLR_METHOD_ICC 2
#define JP2_COLR_PRI 0

#define JP2_ENUMCS_SRGB 16
#define JP2_ENUMCS_GREY 17
#define JP2_ENUMCS_SYCC 18

// Palette bounds: entries per channel, and bits per value (values are held
// in 32 bits).
#define JP2_PCLR_MAXLUTENTS 1024
#define JP2_PCLR_MAXPREC 32

#define JP2_MAP_DIRECT 0
#define JP2_MAP_PALETTE 1
// A component-mapping box names at most as many channels as a code stream
// can have components.
#define JP2_CMAP_MAXCHANS 16384

#define JP2_CHTYPE_COLOR 0
#define JP2_CHTYPE_OPACITY 1
#define JP2_CHTYPE_PREMULT 2  // premultiplied opacity
#define JP2_CHTYPE_UNSPEC 0xffff
#define JP2_CHASSOC_WHOLE 0
#define JP2_CHASSOC_NONE 0xffff

// A bit-depth byte: the precision minus one in bits 0-6, signedness in bit 7.
#define JP2_BPC_SGND(b) (((b) >> 7) & 1)
#define JP2_BPC_PREC(b) (((b)&0x7f) + 1)
#define JP2_BPC_MAKE(sgnd, prec) (((((prec)-1) & 0x7f)) | (((sgnd)&1) << 7))

/******************************************************************************\
* Box records.
\******************************************************************************/

struct jp2_jp_t {
  uint32_t magic;
};

struct jp2_ftyp_t {
  uint32_t majver;
  uint32_t minver;
  uint32_t numcompatcodes;  // codes kept, at most JP2_FTYP_MAXCOMPATCODES
  uint32_t compatcodes[JP2_FTYP_MAXCOMPATCODES];
};

struct jp2_ihdr_t {
  uint32_t width;
  uint32_t height;
  uint16_t numcmpts;
  uint8_t bpc;
  uint8_t comptype;
  uint8_t csunk;
  uint8_t ipr;
};

struct jp2_bpcc_t {
  uint32_t numcmpts;
  uint8_t *bpcs;  // owned
};

struct jp2_colr_t {
  uint8_t method;
  uint8_t pri;
  uint8_t approx;
  uint32_t csid;
  uint8_t *iccp;  // owned; method 2 only
  int32_t iccplen;
};

struct jp2_pclr_t {
  int32_t numlutents;
  int32_t numchans;
  int32_t *lutdata;  // owned; entry * numchans + channel
  uint8_t *bpc;      // owned; one bit-depth byte per channel
};

struct jp2_cmapent_t {
  uint16_t cmptno;
  uint8_t map;
  uint8_t pcol;
};

struct jp2_cmap_t {
  uint32_t numchans;
  jp2_cmapent_t *ents;  // owned
};

struct jp2_cdefchan_t {
  uint16_t channo;
  uint16_t type;
  uint16_t assoc;
};

struct jp2_cdef_t {
  uint32_t numchans;
  jp2_cdefchan_t *ents;  // owned
};

/******************************************************************************\
* Boxes and the box table.
\******************************************************************************/

struct jp2_box_t;

struct jp2_boxops_t {
  void (*init)(jp2_box_t *box);
  void (*destroy)(jp2_box_t *box);
  // Reads the record from a stream holding exactly the box's data.
  int (*getdata)(jp2_box_t *box, zor_stream_t *in);
  int (*putdata)(jp2_box_t *box, zor_stream_t *out);
  void (*dumpdata)(jp2_box_t *box, FILE *out);
};

struct jp2_boxinfo_t {
  uint32_t type;
  const char *name;
  int flags;
  jp2_boxops_t ops;
};

struct jp2_box_t {
  const jp2_boxops_t *ops;
  const jp2_boxinfo_t *info;
  uint32_t type;
  // Box length as read or to be written; 0: the box runs to the end of the
  // stream.
  uint32_t len;
  // Length of the data after the header. For a box read with len 0 it is the
  // number of data bytes found (data-bearing types) or 0.
  uint32_t datalen;
  union {
    jp2_jp_t jp;
    jp2_ftyp_t ftyp;
    jp2_ihdr_t ihdr;
    jp2_bpcc_t bpcc;
    jp2_colr_t colr;
    jp2_pclr_t pclr;
    jp2_cmap_t cmap;
    jp2_cdef_t cdef;
  } data;
};

// The known types, ended by a row of type 0; unknown types get
// jp2_boxinfo_unk.
extern const jp2_boxinfo_t jp2_boxinfos[];
extern const jp2_boxinfo_t jp2_boxinfo_unk;

const jp2_boxinfo_t *jp2_boxinfolookup(uint32_t type);

// A new box of the type with a zeroed record, or null.
jp2_box_t *jp2_box_create(uint32_t type);
void jp2_box_destroy(jp2_box_t *box);
// Reads one box. Super boxes and the code-stream box are returned with the
// stream at the start of their contents. Null at the end of the stream or on
// failure.
jp2_box_t *jp2_box_get(zor_stream_t *in);
// Writes one box; super and no-data boxes get only a header with the len the
// caller set. 0 or -1.
int jp2_box_put(jp2_box_t *box, zor_stream_t *out);
void jp2_box_dump(jp2_box_t *box, FILE *out);

// Big-endian numbers; the readers return 0, or -1 at the end of data, and
// with a null destination only consume the bytes.
int jp2_getuint8(zor_stream_t *in, uint8_t *v);
int jp2_getuint16(zor_stream_t *in, uint16_t *v);
int jp2_getuint32(zor_stream_t *in, uint32_t *v);
int jp2_getuint64(zor_stream_t *in, uint64_t *v);
int jp2_putuint8(zor_stream_t *out, uint8_t v);
int jp2_putuint16(zor_stream_t *out, uint16_t v);
int jp2_putuint32(zor_stream_t *out, uint32_t v);
int jp2_putuint64(zor_stream_t *out, uint64_t v);

// A palette value of prec bits (1 to 32) in (prec + 7) / 8 bytes; signed
// values are sign-extended from bit prec - 1. Unsigned 32-bit values keep
// their bit pattern. 0, or -1 at the end of data.
int jp2_getint(zor_stream_t *in, int sgnd, int prec, int32_t *v);

// The first entry for the channel, or null.
const jp2_cdefchan_t *jp2_cdef_lookup(const jp2_cdef_t *cdef, int channo);

// Code mappings.
int jp2_getcs(const jp2_colr_t *colr);
int fromiccpcs(zor_iccsig_t sig);
// For ZOR_CLRSPC_SGRAY, ZOR_CLRSPC_SRGB and ZOR_CLRSPC_SYCBCR only.
int clrspctojp2(int clrspc);
int jp2_getct(int type, int assoc);
// Channel type << 16 | association.
int jp2_gettypeasoc(int clrspc, int cmpttype);

/******************************************************************************\
* Registry entry points.
\******************************************************************************/

extern "C" {
zor_image_t *jp2_decode(zor_stream_t *in, const char *optstr);
int jp2_encode(zor_image_t *image, zor_stream_t *out, const char *optstr);
int jp2_validate(zor_stream_t *in);
}

#endif
