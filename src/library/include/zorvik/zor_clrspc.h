/* Colour-space codes (family × 256 + member) and component-type codes. */
#ifndef ZORVIK_ZOR_CLRSPC_H
#define ZORVIK_ZOR_CLRSPC_H

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Component types: what a component means within its image's colour space. */
#define ZOR_IMAGE_CT_UNKNOWN 0x10000
#define ZOR_IMAGE_CT_OPACITY 0x08000
/* The mask keeps the number below the opacity and unknown bits: 0x8001 becomes 1. */
#define ZOR_IMAGE_CT_COLOR(n) ((n) & 0x7fff)

/* These numbers repeat across families: type 0 is red, luma or grey, so a type means something
   only together with the image's colour space. */
#define ZOR_IMAGE_CT_RGB_R 0
#define ZOR_IMAGE_CT_RGB_G 1
#define ZOR_IMAGE_CT_RGB_B 2
#define ZOR_IMAGE_CT_YCBCR_Y 0
#define ZOR_IMAGE_CT_YCBCR_CB 1
#define ZOR_IMAGE_CT_YCBCR_CR 2
#define ZOR_IMAGE_CT_GRAY_Y 0

/* Colour-space families. */
#define ZOR_CLRSPC_FAM_UNKNOWN 0
#define ZOR_CLRSPC_FAM_XYZ 1
#define ZOR_CLRSPC_FAM_LAB 2
#define ZOR_CLRSPC_FAM_GRAY 3
#define ZOR_CLRSPC_FAM_RGB 4
#define ZOR_CLRSPC_FAM_YCBCR 5

/* A flag above the family numbers in use. Test it with zor_clrspc_isunknown: the family of 0x4000
   comes out as 0x40, not ZOR_CLRSPC_FAM_UNKNOWN. */
#define ZOR_CLRSPC_UNKNOWNMASK 0x4000

#define ZOR_CLRSPC_UNKNOWN 0x4000
#define ZOR_CLRSPC_CIEXYZ 0x101
#define ZOR_CLRSPC_CIELAB 0x201
#define ZOR_CLRSPC_SGRAY 0x301
#define ZOR_CLRSPC_GENGRAY 0x300
#define ZOR_CLRSPC_SRGB 0x401
#define ZOR_CLRSPC_GENRGB 0x400
#define ZOR_CLRSPC_SYCBCR 0x501
#define ZOR_CLRSPC_GENYCBCR 0x500

/* mbr must be 0 to 255, as nothing masks it: (4, 1) gives 0x401, but (4, 256) would give 0x500, a
   YCbCr code. */
static inline int zor_clrspc_create(int fam, int mbr) { return fam * 256 + mbr; }
static inline int zor_clrspc_fam(int clrspc) { return clrspc >> 8; }
static inline int zor_clrspc_mbr(int clrspc) { return clrspc & 0xff; }
static inline int zor_clrspc_isgeneric(int clrspc) { return zor_clrspc_mbr(clrspc) == 0; }
static inline int zor_clrspc_isunknown(int clrspc) {
  return (clrspc & ZOR_CLRSPC_UNKNOWNMASK) != 0;
}

/* Component data type (palettes): bit 7 signedness, bits 0-6 precision. */
#define ZOR_IMAGE_CDT_SETSGND(dtype) (((dtype) & 1) << 7)
/* Combine with SETSGND by OR: signed 8-bit is 0x80 | 0x08 = 0x88. */
#define ZOR_IMAGE_CDT_SETPREC(dtype) ((dtype) & 0x7f)
#define ZOR_IMAGE_CDT_GETSGND(dtype) (((dtype) >> 7) & 1)
#define ZOR_IMAGE_CDT_GETPREC(dtype) ((dtype) & 0x7f)

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
