// Parses arbitrary bytes as a tag=value option text. Every pair read must
// be a non-empty run of tag characters and a value without white space, and
// the parser must stop within one step per byte.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zorvik/zor_tvp.h"

namespace {

const zor_taginfo_t kTags[] = {{0, "rate"}, {1, "mode"}, {2, "numrlvls"}, {-1, nullptr}};

bool is_tagchar(unsigned char c) {
  return isalnum(c) || c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The parser takes a C string: the text ends at the first NUL byte.
  const std::string text(reinterpret_cast<const char *>(data), size);
  zor_tvparser_t *tvp = zor_tvparser_create(text.c_str());
  if (!tvp) {
    return 0;
  }
  size_t steps = 0;
  int r;
  while ((r = zor_tvparser_next(tvp)) == 0) {
    const char *tag = zor_tvparser_gettag(tvp);
    const char *val = zor_tvparser_getval(tvp);
    if (!tag || !val || !*tag || ++steps > size) {
      abort();
    }
    for (const char *p = tag; *p; ++p) {
      if (!is_tagchar(static_cast<unsigned char>(*p))) {
        abort();
      }
    }
    for (const char *p = val; *p; ++p) {
      if (isspace(static_cast<unsigned char>(*p))) {
        abort();
      }
    }
    if (zor_taginfo_nonull(zor_taginfos_lookup(kTags, tag))->id > 2) {
      abort();
    }
  }
  if (r != 1 && r != -1) {
    abort();
  }
  zor_tvparser_destroy(tvp);
  return 0;
}
