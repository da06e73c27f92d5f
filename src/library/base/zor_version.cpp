/*
 * Hands callers the version string that the build compiled in.
 */
#include "zorvik/zor_version.h"

#ifndef ZORVIK_VERSION_STRING
#error "the build defines ZORVIK_VERSION_STRING from the project version"
#endif

extern "C" const char *zor_getversion(void) {
  return ZORVIK_VERSION_STRING;
}
